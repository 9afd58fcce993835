// Memory history benchmark: one agent, N single-memory add+commit cycles
// (each tree repeats every earlier entry, so the work grows with the line),
// then log(limit=1000), export_state and search over the final tree. As a
// reference, the same canonical object texts are written and read back with
// git's batch plumbing (hash-object -w --stdin-paths, cat-file --batch) in
// scratch repositories, at git's loose-object zlib level (1) and at the
// level the history store writes (6).
//
// Every phase prints wall time and CPU time (user + system, this process and
// its finished children), so figures stay comparable on a busy machine.
//
// Usage: blobvault_bench [cycles=2000]
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_args.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zlib_codec.hpp"
#include "memory/blobvault/memory_dag.hpp"

using namespace vm;
using namespace vm::blobvault;

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpu_s() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru {};
    ::getrusage(who, &ru);
    total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Span {
  double wall = 0, cpu = 0;
};

// Measures one stretch of work and adds it to a span.
class Timer {
 public:
  explicit Timer(Span& into) : into_(into), wall0_(now_s()), cpu0_(cpu_s()) {}
  ~Timer() {
    into_.wall += now_s() - wall0_;
    into_.cpu += cpu_s() - cpu0_;
  }

 private:
  Span& into_;
  double wall0_, cpu0_;
};

void report(const std::string& what, const Span& s, size_t ops) {
  const double n = ops ? static_cast<double>(ops) : 1.0;
  std::printf("  %-50s wall %8.3f s %9.1f us/op | cpu %8.3f s %9.1f us/op  (%zu ops)\n", what.c_str(), s.wall,
              s.wall * 1e6 / n, s.cpu, s.cpu * 1e6 / n, ops);
}

int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

// Every object id of the store with its decompressed canonical text.
std::vector<std::pair<std::string, std::string>> all_objects(const Blobvault& store) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& fan : list_dir(store.objects_path())) {
    const std::string dir = path_join(store.objects_path(), fan);
    for (const auto& rest : list_dir(dir)) {
      out.emplace_back(fan + rest, zlib_decompress(read_file(path_join(dir, rest))));
    }
  }
  return out;
}

NewMemory bench_memory(int i) {
  NewMemory m;
  m.content = "Memory " + std::to_string(i) +
              ": the user prefers tea over coffee in the morning, works on the billing service "
              "and reviews code after lunch.";
  m.keywords = Json::array({"tea", "billing", "m" + std::to_string(i % 97)});
  m.metadata = Json{{"entry_id", "id-" + std::to_string(i)}};
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {"cycles"});
  const int cycles = args.number(1, 2000);
  std::string scratch = "/tmp/blobvault-bench-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  std::printf("blobvault benchmark: %d add+commit cycles, scratch %s\n", cycles, scratch.c_str());

  // ---- ours ----
  std::printf("ours (MemoryDAG over Blobvault):\n");
  MemoryDAG dag(scratch + "/.zonvik");
  dag.set_agent("bench-agent");
  Span add, commit;
  for (int i = 0; i < cycles; ++i) {
    NewMemory m = bench_memory(i);
    {
      Timer t(add);
      dag.add(std::move(m));
    }
    Timer t(commit);
    dag.commit("Checkpoint: " + std::to_string(i), std::nullopt);
  }
  report("add (blob write)", add, cycles);
  report("commit (parent read, tree+commit write, ref)", commit, cycles);
  report("add+commit cycle", Span{add.wall + commit.wall, add.cpu + commit.cpu}, cycles);

  Span log_span, export_span, search_span;
  Json log, state, hits;
  {
    Timer t(log_span);
    log = dag.log(1000);
  }
  report("log(limit=1000)", log_span, log.size());
  {
    Timer t(export_span);
    state = dag.export_state(std::nullopt);
  }
  const size_t memories = state["memory_count"].get<size_t>();
  report("export_state (final tree)", export_span, memories);
  {
    Timer t(search_span);
    hits = dag.search("tea over coffee", std::nullopt, 10);
  }
  report("search (final tree)", search_span, memories);
  if (hits.size() != 10) std::fprintf(stderr, "unexpected search result size %zu\n", hits.size());

  const auto objects = all_objects(*dag.store());
  size_t bytes = 0, unsound = 0;
  for (const auto& [id, text] : objects) {
    bytes += text.size();
    // Untimed: each file must be the one-shot zlib stream of a text hashing to its id.
    if (sha256_hex(text) != id || zlib_compress(text) != read_file(dag.store()->object_path(id))) ++unsound;
  }
  std::printf("  store holds %zu objects, %.1f MB of canonical text; %zu differ from one-shot zlib or id\n",
              objects.size(), bytes / 1e6, unsound);

  // The bare object store on exactly these texts, for the per-object figure.
  {
    Blobvault fresh(scratch + "/.zonvik-raw");
    std::vector<Json> maps;
    maps.reserve(objects.size());
    for (const auto& [id, text] : objects) maps.push_back(json_loads(text));  // untimed setup
    Span write, read;
    {
      Timer t(write);
      for (const auto& m : maps) fresh.store_object(m);
    }
    report("store_object, all texts (encode+hash+zlib+write)", write, maps.size());
    size_t n = 0;
    {
      Timer t(read);
      for (const auto& [id, text] : objects) n += fresh.read_object(id).has_value();
    }
    report("read_object, all objects (read+inflate+parse)", read, n);
  }

  // ---- git reference ----
  std::printf("git reference (same canonical texts, batch plumbing):\n");
  const std::string texts = scratch + "/texts";
  make_dirs(texts);
  {
    std::ofstream paths(scratch + "/paths.txt");
    for (size_t i = 0; i < objects.size(); ++i) {
      const std::string p = texts + "/" + std::to_string(i);
      std::ofstream(p, std::ios::binary) << objects[i].second;
      paths << p << "\n";
    }
  }
  for (int level : {1, 6}) {
    const std::string repo = scratch + "/git" + std::to_string(level);
    const std::string git = "git --git-dir=" + repo + " -c core.looseCompression=" + std::to_string(level);
    if (run("git init -q --bare " + repo) != 0) return 1;
    Span write;
    {
      Timer t(write);
      run(git + " hash-object -w --no-filters --stdin-paths < " + scratch + "/paths.txt > " + repo + "/ids.txt");
    }
    const std::string lv = ", zlib level " + std::to_string(level);
    report("hash-object -w, all texts" + lv, write, objects.size());
    report("  the same per add+commit cycle (3 objects)" + lv, write, static_cast<size_t>(cycles));
    if (level != 6) continue;

    // Read back, by git id, the objects each of our read phases reads.
    std::vector<std::string> git_ids;
    {
      std::ifstream in(repo + "/ids.txt");
      for (std::string line; std::getline(in, line);) git_ids.push_back(line);
    }
    std::unordered_map<std::string, std::string> git_id_of;
    for (size_t i = 0; i < objects.size() && i < git_ids.size(); ++i) git_id_of[objects[i].first] = git_ids[i];
    auto cat = [&](const std::string& what, const std::vector<std::string>& ours) {
      {
        std::ofstream list(scratch + "/batch.txt");
        for (const auto& id : ours) list << git_id_of[id] << "\n";
      }
      Span read;
      {
        Timer t(read);
        run(git + " cat-file --batch < " + scratch + "/batch.txt > /dev/null");
      }
      report(what, read, ours.size());
    };
    std::vector<std::string> log_ids, export_ids{state["commit"].get<std::string>()};
    for (const auto& e : log) log_ids.push_back(e["sha"]);
    export_ids.push_back(dag.show(export_ids[0])["tree"]["sha"]);
    for (const auto& m : state["memories"]) export_ids.push_back(m["sha"]);
    cat("cat-file --batch: the commits log read", log_ids);
    cat("cat-file --batch: the objects export_state read", export_ids);
    std::vector<std::string> all;
    for (const auto& [id, text] : objects) all.push_back(id);
    cat("cat-file --batch: all objects", all);
  }

  remove_tree(scratch);
  return 0;
}
