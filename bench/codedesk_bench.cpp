// The code tools over a generated corpus of real source files on disk,
// against the loopback embedding service: index_file throughput (chunked
// from disk), delta_update over edited files, search_codebase latency next to
// the bare retriever's, dependency_graph of ten files and the cycle check over
// a long import chain.
//
// index_file is also timed per file: the mean of the first and of the last
// tenth of the files (flat as the repository grows: ratio near 1); the system
// calls per stored chunk are counted with strace attached to the indexing
// thread while up to 200 files are indexed again for a second agent.
//
// Vectors are dense like a real model's; delta_update is set against one
// write of vectors.json in the same run, timed between the edits.
//
//   codedesk_bench [files=2000] [functions_per_file=10] [dim=768] [queries=300] [edits=100]
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_args.hpp"
#include "../tests/cpp/support/embed_service.hpp"
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "coding/codedesk/services.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "store/atomic_write.hpp"

namespace cd = vm::codedesk;
using vm::Json;

namespace {

struct QuietSink : vm::DiagSink {
  void err_line(const std::string&) override {}
  void out_line(const std::string&) override {}
  void log(const std::string&, vm::LogLevel, const std::string&) override {}
};

std::string module_source(int file, int functions, int revision) {
  std::string s = "import os\nfrom lib import mod" + std::to_string((file + 1) % 50) + "\n\n";
  s += "class Service" + std::to_string(file) + ":\n    \"\"\"Serves module " + std::to_string(file) + ".\"\"\"\n\n";
  s += "    def save(self, item):\n        self.db.insert(item)\n        return self.flush()\n\n";
  for (int f = 0; f < functions; ++f) {
    s += "def handle_" + std::to_string(f) + "(request, page):\n";
    s += "    rows = mod" + std::to_string((file + 1) % 50) + ".query('table_" + std::to_string(f % 7) +
         "', request.id)\n";
    s += "    return render(rows, page=" + std::to_string(file * 100 + f + (f == 0 ? revision : 0)) + ")\n\n";
  }
  return s;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

size_t embed_requests(vmtest::LoopbackEmbedService& service) { return service.requests().size(); }

// The loopback service's vectors made dense like a real model's: every
// element a float32 value (about 17 printed digits), drawn from a generator
// seeded by the text, so the same text always gets the same vector.
class DenseEmbedder final : public vm::codeembeds::ICodeEmbedder {
 public:
  explicit DenseEmbedder(std::shared_ptr<vm::codeembeds::ICodeEmbedder> inner) : inner_(std::move(inner)) {}
  vm::codeembeds::EmbeddedVector embed(const std::string& text) override { return dense(inner_->embed(text), text); }
  std::vector<vm::codeembeds::EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override {
    auto out = inner_->embed_batch(texts);
    for (size_t i = 0; i < out.size() && i < texts.size(); ++i) out[i] = dense(std::move(out[i]), texts[i]);
    return out;
  }

 private:
  static vm::codeembeds::EmbeddedVector dense(vm::codeembeds::EmbeddedVector v, const std::string& text) {
    std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>()(text)));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (double& x : v.numbers) x = static_cast<double>(u(rng));
    return v;
  }
  std::shared_ptr<vm::codeembeds::ICodeEmbedder> inner_;
};

// Counts the system calls of this thread over a span of the run: strace -c
// attached to it (when strace is installed and may attach).
class SyscallCount {
 public:
  SyscallCount() {
    if (std::system("command -v strace > /dev/null 2>&1") != 0) return;
    out_ = (std::filesystem::temp_directory_path() / ("vm_codedesk_strace_" + std::to_string(getpid()))).string();
    const std::string self = std::to_string(getpid());
    tracer_ = fork();
    if (tracer_ == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, 2);
      execlp("strace", "strace", "-c", "-o", out_.c_str(), "-p", self.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until it is attached.
    for (int i = 0; i < 300 && !traced(); ++i) usleep(10000);
  }
  // The calls made since the start, or -1 when they could not be counted.
  long long stop() {
    if (tracer_ <= 0) return -1;
    const bool was_traced = traced();
    kill(tracer_, SIGINT);
    waitpid(tracer_, nullptr, 0);
    tracer_ = -1;
    std::ifstream in(out_);
    std::string line;
    long long total = -1;
    while (std::getline(in, line)) {
      if (line.find(" total") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string pct, secs, usecs, calls;
      fields >> pct >> secs >> usecs >> calls;
      total = std::atoll(calls.c_str());
    }
    std::filesystem::remove(out_);
    return was_traced ? total : -1;
  }

 private:
  static bool traced() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
    return false;
  }
  pid_t tracer_ = -1;
  std::string out_;
};

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {"files", "functions_per_file", "dim", "queries", "edits"});
  const int files = args.number(1, 2000);
  const int functions = args.number(2, 10);
  const int dim = args.number(3, 768);
  const int queries = args.number(4, 300);
  const int edit_count = args.number(5, 100);
  vm::set_diag_sink(std::make_shared<QuietSink>());

  vmtest::EmbedServiceOptions so;
  so.dim = dim;
  vmtest::LoopbackEmbedService service(so);
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("vm_codedesk_bench_" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "src");
  std::vector<std::string> paths;
  for (int f = 0; f < files; ++f) {
    std::string p = (base / "src" / ("mod" + std::to_string(f) + ".py")).string();
    std::ofstream(p) << module_source(f, functions, 0);
    paths.push_back(p);
  }

  vm::embedding::ClientOptions o;
  o.api_url = service.rest_url();
  o.timeout = 30;
  auto client = std::make_shared<vm::embedding::RemoteEmbeddingClient>(
      o, [](const char*) { return std::optional<std::string>(); });
  std::string root = (base / ".zonvik_coding").string();
  cd::NativeServices native;
  auto store = std::make_shared<vm::chunkvault::CodingContextStore>(root);
  native.store = store;
  native.vectors = std::make_shared<vm::codeembeds::Codeembeds>(
      root, std::make_shared<DenseEmbedder>(std::make_shared<vm::codeembeds::ClientEmbedder>(client)));
  native.ingest = std::make_shared<vm::codeingest::Codeingest>(native.store, native.vectors);
  native.finder = cd::make_codefinder(native.store, native.vectors);
  native.folders = std::make_shared<vm::outside::Codefolders>(
      root, [store](const std::string& a) { return store->load_agent_data(a, "file_contexts"); });
  cd::Codedesk desk(cd::desk_services(native));
  const std::string agent = "bench-agent";

  // index_file, chunked from disk; the first files once more under strace.
  double t0 = vm::perf_ms();
  std::vector<double> per_file;
  for (const auto& p : paths) {
    double f0 = vm::perf_ms();
    desk.index_file(agent, p, std::nullopt);
    per_file.push_back(vm::perf_ms() - f0);
  }
  double index_s = (vm::perf_ms() - t0) / 1000.0;
  size_t chunks = 0;
  for (const Json& c : store->load_agent_data(agent, "file_contexts")) chunks += c["chunks"].size();
  // The context store's share of index_file alone (no chunking, no
  // embedding): storing each file's chunks as the repository grows.
  {
    vm::chunkvault::CodingContextStore alone((base / "store_alone").string());
    std::vector<double> store_ms;
    Json two = Json::array({Json{{"name", "f"}, {"content", "import os\nfrom lib import mod1\n"}, {"start_line", 1}},
                            Json{{"name", "g"}, {"content", "def g():\n    return 1\n"}, {"start_line", 3}}});
    for (const auto& p : paths) {
      double f0 = vm::perf_ms();
      alone.store_file_chunks(agent, p, two, "python", "");
      store_ms.push_back(vm::perf_ms() - f0);
    }
    const size_t n = std::max<size_t>(1, store_ms.size() / 10);
    double a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
      a += store_ms[i];
      b += store_ms[store_ms.size() - 1 - i];
    }
    std::printf("context store alone, per file: first %zu files %.3f ms, last %zu files %.3f ms, ratio %.2f\n", n,
                a / n, n, b / n, b / a);
  }
  const std::string traced_agent = "bench-agent-traced";
  const int traced_files = std::min(files, 200);
  SyscallCount counting;
  for (int f = 0; f < traced_files; ++f) desk.index_file(traced_agent, paths[f], std::nullopt);
  const long long calls = counting.stop();
  size_t traced_chunks = 0;
  for (const Json& c : store->load_agent_data(traced_agent, "file_contexts")) traced_chunks += c["chunks"].size();
  std::printf("index_file: %d files, %zu chunks in %.2f s: %.1f files/s, %.1f chunks/s\n", files, chunks, index_s,
              files / index_s, static_cast<double>(chunks) / index_s);
  const size_t tenth = std::max<size_t>(1, per_file.size() / 10);
  double first = 0, last = 0;
  for (size_t i = 0; i < tenth; ++i) {
    first += per_file[i];
    last += per_file[per_file.size() - 1 - i];
  }
  std::printf("index_file per file: first %zu files %.2f ms, last %zu files %.2f ms, ratio %.2f\n", tenth,
              first / tenth, tenth, last / tenth, last / first);
  if (calls >= 0) {
    std::printf(
        "system calls of the indexing thread (strace -c), %d files again for another agent: %lld, %.1f per chunk\n",
        traced_files, calls, static_cast<double>(calls) / static_cast<double>(traced_chunks));
  }

  // delta_update of an unchanged file, then of 100 edited files.
  size_t before = embed_requests(service);
  Json same = desk.delta_update(agent, paths[0]);
  std::printf("delta_update unchanged file: added %lld, removed %lld, embedding requests sent: %zu\n",
              static_cast<long long>(same["chunks_added"].get<int64_t>()),
              static_cast<long long>(same["chunks_removed"].get<int64_t>()), embed_requests(service) - before);
  const int edits = std::min(edit_count, files);
  for (int f = 0; f < edits; ++f) std::ofstream(paths[f]) << module_source(f, functions, 1);
  before = embed_requests(service);
  // The floor: one write of vectors.json as it stands, its bytes in hand,
  // to a new file in the same folder that replaces the one written before
  // it, timed after every tenth edit (and after the last). Before each edit
  // and each floor write the files written so far are flushed to disk
  // (untimed): each would otherwise be slowed by the kernel's write-back of
  // what the one before it wrote.
  //
  // Each edit replaces the vector file the edit before it wrote a moment
  // earlier, so its write fills memory that was freed just before. The
  // floor meets the same: it is the second of two writes of the probe file
  // in a row. A lone write every tenth edit would fill memory that stayed
  // free for seconds, which a virtual machine's host may have taken back
  // (free page reporting): copying into it then costs up to 1 s more for
  // 350 MB, a cost the edits never meet.
  const std::string vectors = native.vectors->vectors_path(agent);
  const std::string probe = vectors + ".floor_probe";
  auto settle = [&] {
    for (const std::string& p : {vectors, probe}) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::fdatasync(fd);
      ::close(fd);
    }
  };
  std::vector<double> floor;
  size_t floor_bytes = 0;
  auto time_floor = [&] {
    const std::string bytes = vm::read_file(vectors);
    floor_bytes = bytes.size();
    settle();
    vm::store::atomic_write_file(probe, bytes, vm::store::Durability::Bulk);
    settle();
    double w0 = vm::perf_ms();
    vm::store::atomic_write_file(probe, bytes, vm::store::Durability::Bulk);
    floor.push_back(vm::perf_ms() - w0);
  };
  double delta_ms = 0, write_ms = 0;
  uint64_t files_written = 0;
  int64_t added = 0;
  std::vector<double> per_edit;
  for (int f = 0; f < edits; ++f) {
    settle();
    const auto writes_before = native.vectors->write_stats();
    double e0 = vm::perf_ms();
    added += desk.delta_update(agent, paths[f])["chunks_added"].get<int64_t>();
    per_edit.push_back(vm::perf_ms() - e0);
    delta_ms += per_edit.back();
    const auto writes_after = native.vectors->write_stats();
    write_ms += (writes_after.seconds - writes_before.seconds) * 1000.0;
    files_written +=
        (writes_after.full_writes - writes_before.full_writes) + (writes_after.appends - writes_before.appends);
    if (f % 10 == 9 || f == edits - 1) time_floor();
  }
  fs::remove(probe);
  const double delta_s = delta_ms / 1000.0;
  std::printf(
      "delta_update: %d edited files in %.3f s (%.2f ms/file), %lld chunks re-embedded, %zu embedding requests\n",
      edits, delta_s, delta_s * 1000.0 / edits, static_cast<long long>(added), embed_requests(service) - before);
  if (edits > 0) {
    std::printf(
        "delta_update per edited file: p50 %.2f ms; one write of vectors.json (%zu chunks, %.1f MB), p50 of %zu "
        "between the edits: %.2f ms; ratio %.2f (goal 1.5); vector file writes per edit %.2f, %.2f ms of it writing "
        "the vector file\n",
        pct(per_edit, 0.5), native.vectors->load_vectors(agent)->size(), floor_bytes / 1e6, floor.size(),
        pct(floor, 0.5), pct(per_edit, 0.5) / pct(floor, 0.5), static_cast<double>(files_written) / edits,
        write_ms / edits);
  }

  // search_codebase against the bare retriever, query vectors cached first.
  const char* words[] = {"save item to database", "handle request page", "render rows", "query table_3",
                         "Service12 save",        "flush the store",     "handle_7",    "line 9 of mod3.py"};
  std::vector<std::string> qs;
  for (int i = 0; i < queries; ++i) qs.push_back(std::string(words[i % 8]) + (i % 3 ? "" : " mod" + std::to_string(i)));
  for (const auto& q : qs) desk.search_codebase(agent, q, 5, std::nullopt, false, std::nullopt);
  std::vector<double> bare, facade;
  for (const auto& q : qs) {
    double a = vm::perf_ms();
    native.finder->search(agent, q, 5, 0.55, Json());
    bare.push_back(vm::perf_ms() - a);
    double b = vm::perf_ms();
    desk.search_codebase(agent, q, 5, std::nullopt, true, std::string("semantic_purpose"));
    facade.push_back(vm::perf_ms() - b);
  }
  if (!qs.empty())
    std::printf(
        "search_codebase (trace_calls, group_by): p50 %.2f ms, p95 %.2f ms; bare retriever: p50 %.2f ms, p95 %.2f ms; "
        "p50 ratio %.3f\n",
        pct(facade, 0.5), pct(facade, 0.95), pct(bare, 0.5), pct(bare, 0.95), pct(facade, 0.5) / pct(bare, 0.5));

  // Peak memory of the calls that drop vectors, against the memory held
  // before each (the open search data included): the resident size before
  // the call (VmRSS), then the kernel's high-water mark (VmHWM), reset to the
  // resident size through /proc/self/clear_refs just before the call and
  // read after it, so every page touched in the call is counted.
  auto status_kb = [](const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    return 0LL;
  };
  auto peak_of = [&](const char* what, const std::function<void()>& call) {
    const long long before = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    call();
    const long long peak = status_kb("VmHWM:");
    std::printf("peak memory of %s: %.0f MB over %.0f MB held before it, ratio %.2f (goal 1.3)\n", what, peak / 1024.0,
                before / 1024.0, static_cast<double>(peak) / static_cast<double>(before));
  };
  if (files >= 3) {
    std::ofstream(paths[files - 1]) << module_source(files - 1, functions, 2);
    peak_of("delta_update (one edited file)", [&] { desk.delta_update(agent, paths[files - 1]); });
    peak_of("invalidate_cache (one file)", [&] { desk.invalidate_cache(agent, paths[files - 2], "file"); });
    peak_of("remove_index (one file)", [&] { desk.remove_index(agent, paths[files - 3]); });
  }

  // dependency_graph of ten files.
  Json ten = Json::array();
  for (int f = 0; f < 10 && f < files; ++f) ten.push_back(paths[f]);
  t0 = vm::perf_ms();
  desk.dependency_graph(agent, ten, 2);
  std::printf("dependency_graph of 10 files (depth 2): %.2f ms\n", vm::perf_ms() - t0);

  t0 = vm::perf_ms();
  Json cycles = desk.circular_dependency_check(agent);
  std::printf("circular_dependency_check over the corpus (%lld modules): %.2f ms, %zu cycles\n",
              static_cast<long long>(cycles["module_count"].get<int64_t>()), vm::perf_ms() - t0,
              cycles["cycles_found"].size());
  std::vector<std::pair<std::string, std::vector<std::string>>> chain;
  for (int i = 0; i < 100000; ++i) chain.push_back({"m" + std::to_string(i), {"m" + std::to_string(i + 1)}});
  chain.back().second = {"m0"};
  t0 = vm::perf_ms();
  Json long_chain = cd::cycle_report(chain);
  std::printf("cycle check over a chain of 100000 modules: %.2f ms, cycle length %zu\n", vm::perf_ms() - t0,
              long_chain["cycles_found"][0].size());

  fs::remove_all(base);
  return 0;
}
