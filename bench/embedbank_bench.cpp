// The memory vector store and the retriever on one agent with N memories
// (400-character texts, 768-dimension float32 vectors already stored, query
// vectors cached): p50/p95 of each search, against a flat brute-force
// reference (the N x dim matrix times the query, then a top-k) and against
// the Python rendering (bench/embedbank_bench_ref.py). Then 10,000 single
// add_vector calls against one write of the final file.
//
// Then the same searches through the Python API (bench/embedbank_api_side.py),
// each beside the C++ core's figure and a numpy floor from the same run.
//
// Then load_vectors of a file of N vectors (each size of `loads`, `dim`
// numbers each): the first call, which reads the file, and a second one
// served by what the store holds, each in all and per entry; the time per
// entry should not grow with N.
//
//   embedbank_bench [sizes=1000,10000,50000] [dim=768] [python_reps=5] [adds=10000] [api_reps=15]
//                   [loads=10000,40000,80000]
// ("" for sizes or loads, 0 for adds, leaves that part out.)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "bench_args.hpp"
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "memory/blendseek/blendseek.hpp"
#include "memory/embedbank/embedbank.hpp"
#include "store/atomic_write.hpp"
#include "store/keyed_vector_file.hpp"

using vm::Json;
namespace eb = vm::embedbank;
namespace bs = vm::blendseek;

namespace {

struct QuietSink : vm::DiagSink {
  void err_line(const std::string&) override {}
  void out_line(const std::string&) override {}
  void log(const std::string&, vm::LogLevel, const std::string&) override {}
};

// Vectors from a table (the query vectors, cached); random unit vectors for
// any other text.
class TableEmbedder final : public eb::IMemoryEmbedder {
 public:
  explicit TableEmbedder(int dim) : dim_(dim) {}
  std::unordered_map<std::string, std::vector<double>> table;
  eb::Embedding embed(const std::string& text) override {
    eb::Embedding e;
    auto it = table.find(text);
    e.values = it != table.end() ? it->second : random_unit(std::hash<std::string>{}(text));
    return e;
  }
  bool native_cosine() const override { return true; }
  double cosine(const eb::Embedding&, const vm::embedding::VectorPtr&) override { return 0; }
  int64_t dimension() override { return dim_; }
  int64_t cache_size() override { return static_cast<int64_t>(table.size()); }
  // float32 elements widened, as a real client's vectors are.
  std::vector<double> random_unit(uint64_t seed) const {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(dim_);
    float s = 0;
    for (float& x : v) {
      x = n(rng);
      s += x * x;
    }
    s = std::sqrt(s);
    std::vector<double> out(dim_);
    for (int i = 0; i < dim_; ++i) out[i] = static_cast<double>(v[i] / s);
    return out;
  }

 private:
  int dim_;
};

std::vector<std::string> vocabulary(std::mt19937_64& rng) {
  std::vector<std::string> words = {"project", "deadline", "meeting", "pizza",  "garden", "budget", "python",
                                    "review",  "travel",   "berlin",  "coffee", "design", "launch", "report"};
  std::uniform_int_distribution<int> len(3, 9), ch(0, 25);
  while (words.size() < 3000) {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += static_cast<char>('a' + ch(rng));
    words.push_back(w);
  }
  return words;
}

Json make_memories(size_t n, const std::vector<std::string>& words, std::mt19937_64& rng) {
  const char* names[] = {"Alice", "Bob", "Carol", "Dana", "Eve"};
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> small(0, 4);
  std::string now = vm::now_iso();
  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    while (text.size() < 400) text += words[pick(rng)] + " ";
    text.resize(400);
    Json m = Json::object();
    m["id"] = "mem-" + std::to_string(i);
    m["content"] = text;
    m["lossless_restatement"] = text;
    m["memory_type"] = "fact";
    m["keywords"] = Json::array({words[pick(rng)], words[pick(rng)]});
    m["persons"] = Json::array({names[small(rng)]});
    m["entities"] = Json::array();
    m["topic"] = words[pick(rng)];
    m["importance"] = 0.5;
    m["metadata"] = Json::object();
    m["agent_id"] = "agent";
    m["created_at"] = now;
    m["updated_at"] = now;
    out.push_back(std::move(m));
  }
  return out;
}

struct Figures {
  double p50, p95;
};

Figures time_it(int reps, const std::function<void(int)>& op) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    double s = vm::perf_ms();
    op(i);
    t.push_back(vm::perf_ms() - s);
  }
  std::sort(t.begin(), t.end());
  size_t p95 = static_cast<size_t>(std::max<long>(0, (static_cast<long>(t.size()) * 95 + 99) / 100 - 1));
  return {t[t.size() / 2], t[p95]};
}

// The flat reference: a contiguous N x dim float matrix times the query,
// cosine by precomputed norms, then the top k.
struct Flat {
  std::vector<float> matrix, norms;
  int dim;
  // Every row's score and the top k (score, row), best first.
  std::vector<std::pair<double, size_t>> search(const std::vector<float>& q, size_t k,
                                                std::vector<std::pair<double, size_t>>* all = nullptr) const {
    size_t n = norms.size();
    std::vector<std::pair<double, size_t>> scores(n);
    float qn = 0;
    for (float x : q) qn += x * x;
    qn = std::sqrt(qn);
    for (size_t r = 0; r < n; ++r) {
      const float* row = &matrix[r * dim];
      float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int i = 0; i < dim; i += 8)
        for (int j = 0; j < 8; ++j) acc[j] += row[i + j] * q[i + j];
      float dot = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
      scores[r] = {static_cast<double>(dot) / (static_cast<double>(qn) * norms[r]), r};
    }
    if (all) *all = scores;
    k = std::min(k, n);
    std::partial_sort(scores.begin(), scores.begin() + static_cast<long>(k), scores.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    scores.resize(k);
    return scores;
  }
};

// Runs a Python program of bench/ and answers what it printed.
std::string run_python(const std::string& script_and_args) {
  std::string cmd = std::string("python3 ") + VM_SOURCE_DIR + "/bench/" + script_and_args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

void bench_size(size_t n, int dim, int python_reps, int api_reps, const std::string& base) {
  std::mt19937_64 rng(42 + n);
  auto words = vocabulary(rng);
  Json memories = make_memories(n, words, rng);
  auto embedder = std::make_shared<TableEmbedder>(dim);
  std::string root = base + "/n" + std::to_string(n);
  std::filesystem::remove_all(root);

  // The stored vectors: written once as the agent's file, and as a raw
  // float32 matrix for the flat reference and the Python rendering.
  Flat flat;
  flat.dim = dim;
  flat.matrix.resize(n * dim);
  flat.norms.resize(n);
  {
    std::vector<std::pair<std::string, vm::store::VectorEntryPtr>> entries;
    entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::vector<double> v = embedder->random_unit(1000003 * i + 7);
      float s = 0;
      for (int j = 0; j < dim; ++j) {
        flat.matrix[i * dim + j] = static_cast<float>(v[j]);
        s += flat.matrix[i * dim + j] * flat.matrix[i * dim + j];
      }
      flat.norms[i] = std::sqrt(s);
      vm::NumberList numbers;
      numbers.values = std::move(v);
      entries.emplace_back(memories[i]["id"].get<std::string>(), vm::store::make_vector_entry(std::move(numbers)));
    }
    vm::store::KeyedVectorFile file(root + "/agents/agent/vectors.json");
    file.update([&](vm::store::KeyedVectorFile::Changes& c) {
      for (const auto& [id, e] : entries) c.put(id, e);
    });
  }
  std::vector<std::string> queries;
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  Json qjson = Json::array();
  for (int i = 0; i < 8; ++i) {
    std::string q = words[pick(rng)] + " " + words[i] + " " + words[pick(rng)] + (i % 2 ? " with Alice" : " today");
    queries.push_back(q);
    embedder->table[q] = embedder->random_unit(99 + i);
    Json vec = Json::array();
    for (double x : embedder->table[q]) vec.push_back(x);
    qjson.push_back({{"text", q}, {"vector", vec}});
  }
  std::string data = root + "/bench_data";
  std::filesystem::create_directories(data);
  vm::store::atomic_write_file(data + "/memories.json", vm::json_dumps(memories));
  vm::store::atomic_write_file(data + "/queries.json", vm::json_dumps(qjson));
  {
    std::ofstream f(data + "/vectors.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(flat.matrix.data()), static_cast<std::streamsize>(flat.matrix.size() * 4));
  }

  auto bank = std::make_shared<eb::LocalEmbedbank>(root, embedder);
  bs::Blendseek seek(std::make_shared<bs::EmbedbankSearch>(bank));
  bank->get_stats("agent");  // the first access reads the file
  int reps = n >= 50000 ? 15 : 40;
  auto q = [&](int i) { return queries[static_cast<size_t>(i) % queries.size()]; };
  Figures kw = time_it(reps, [&](int i) { bank->keyword_search(q(i), memories, 10); });
  Figures sem = time_it(reps, [&](int i) { bank->semantic_search("agent", q(i), memories, 10); });
  Figures hyb = time_it(reps, [&](int i) { bank->hybrid_search("agent", q(i), memories, 10); });
  Figures ret = time_it(reps, [&](int i) { seek.retrieve("agent", q(i), memories, 10); });
  std::vector<std::vector<float>> qf;
  for (const auto& s : queries) qf.emplace_back(embedder->table[s].begin(), embedder->table[s].end());
  Figures ref = time_it(reps, [&](int i) { flat.search(qf[static_cast<size_t>(i) % qf.size()], 10); });
  // The same plus the records' copy: a copy of every record the search
  // keeps (similarity >= 0), as a search over caller-given records makes.
  Figures ref_copy = time_it(reps, [&](int i) {
    std::vector<std::pair<double, size_t>> all;
    flat.search(qf[static_cast<size_t>(i) % qf.size()], 10, &all);
    Json copies = Json::array();
    for (const auto& [s, r] : all)
      if (s >= 0.0) copies.push_back(memories[r]);
  });
  std::printf("N=%zu dim=%d (ms, p50/p95)\n", n, dim);
  std::printf("  keyword_search    %9.3f %9.3f\n", kw.p50, kw.p95);
  std::printf("  semantic_search   %9.3f %9.3f   (%.2fx the flat reference; %.2fx it plus the records' copy)\n",
              sem.p50, sem.p95, sem.p50 / ref.p50, sem.p50 / ref_copy.p50);
  std::printf("  hybrid_search     %9.3f %9.3f\n", hyb.p50, hyb.p95);
  std::printf("  Blendseek.retrieve%9.3f %9.3f\n", ret.p50, ret.p95);
  std::printf("  flat reference    %9.3f %9.3f   (matrix x query + top-k)\n", ref.p50, ref.p95);
  std::printf("  flat + copy       %9.3f %9.3f   (the same + a copy of every record it keeps)\n", ref_copy.p50,
              ref_copy.p95);
  std::fflush(stdout);
  if (python_reps > 0) {
    std::string line = run_python("embedbank_bench_ref.py " + data + " " + std::to_string(python_reps));
    try {
      Json py = vm::json_loads(line);
      const std::pair<const char*, Figures> ours[] = {
          {"keyword_search", kw}, {"semantic_search", sem}, {"hybrid_search", hyb}, {"retrieve", ret}};
      for (const auto& [name, f] : ours) {
        double p50 = py[name][0].get<double>(), p95 = py[name][1].get<double>();
        std::printf("  python %-16s %9.3f %9.3f   (native is %.1fx faster at p50)\n", name, p50, p95, p50 / f.p50);
      }
    } catch (const std::exception& e) {
      std::printf("  python rendering failed: %s\n", line.c_str());
    }
  }
  if (api_reps > 0) {
    // The same searches through the Python API, each beside the C++ core's
    // figure above and the numpy floor measured in that process.
    std::string line = run_python("embedbank_api_side.py " + data + " " + root + " " + std::to_string(api_reps));
    try {
      Json py = vm::json_loads(line);
      double numpy = py["numpy"][0].get<double>();
      std::printf("  numpy floor               %9.3f %9.3f   (matrix @ query / norms + top-k, float32)\n", numpy,
                  py["numpy"][1].get<double>());
      // The memory database's searches beside the core's search they end in.
      const std::pair<const char*, Figures> ours[] = {{"semantic_search", sem},
                                                      {"hybrid_search", hyb},
                                                      {"retrieve", ret},
                                                      {"semantic_search_memory", sem},
                                                      {"hybrid_search_memory", ret}};
      for (const auto& [name, f] : ours) {
        double p50 = py[name][0].get<double>(), p95 = py[name][1].get<double>();
        std::printf("  API %-22s%9.3f %9.3f   (%.2fx the C++ core at p50, %.2fx numpy)\n", name, p50, p95,
                    p50 / f.p50, p50 / numpy);
      }
    } catch (const std::exception& e) {
      std::printf("  Python API run failed: %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  std::filesystem::remove_all(root);
}

void bench_adds(int adds, int dim, const std::string& base) {
  auto embedder = std::make_shared<TableEmbedder>(dim);
  std::string root = base + "/adds";
  std::filesystem::remove_all(root);
  eb::LocalEmbedbank bank(root, embedder);
  double start = vm::perf_ms();
  for (int i = 0; i < adds; ++i) bank.add_vector("agent", "mem-" + std::to_string(i), "text " + std::to_string(i));
  double total = vm::perf_ms() - start;
  // One write of the final file: the same numbers, formatted and written whole.
  auto final_entries = vm::store::KeyedVectorFile(root + "/agents/agent/vectors.json").snapshot();
  double w = vm::perf_ms();
  vm::store::KeyedVectorFile copy(root + "/copy/vectors.json");
  copy.update([&](vm::store::KeyedVectorFile::Changes& c) {
    for (const auto& [id, e] : *final_entries) c.put(id, vm::store::make_vector_entry(e->numbers));
  });
  double one_write = vm::perf_ms() - w;
  std::printf(
      "%d single add_vector calls: %.1f ms in all; one write of the final file (%.1f MB, formatting "
      "included): %.1f ms; ratio %.2f\n",
      adds, total, static_cast<double>(std::filesystem::file_size(root + "/copy/vectors.json")) / 1e6, one_write,
      total / one_write);
  std::filesystem::remove_all(root);
}

void bench_loads(size_t n, int dim, const std::string& base) {
  auto embedder = std::make_shared<TableEmbedder>(dim);
  std::string root = base + "/loads";
  std::filesystem::remove_all(root);
  vm::store::KeyedVectorFile(root + "/agents/agent/vectors.json").update([&](vm::store::KeyedVectorFile::Changes& c) {
    for (size_t i = 0; i < n; ++i) {
      vm::NumberList numbers;
      numbers.values = embedder->random_unit(i);
      c.put("mem-" + std::to_string(i), vm::store::make_vector_entry(std::move(numbers)));
    }
  });
  eb::LocalEmbedbank bank(root, embedder);
  double start = vm::perf_ms();
  size_t first = bank.load_vectors("agent").size();
  double read = vm::perf_ms() - start;
  start = vm::perf_ms();
  size_t second = bank.load_vectors("agent").size();
  double held = vm::perf_ms() - start;
  if (first != n || second != n) std::printf("  load_vectors gave %zu and %zu entries of %zu\n", first, second, n);
  std::printf("load_vectors of %zu vectors (dim %d): %9.1f ms (%.2f us each) reading the file, %9.1f ms (%.2f us "
              "each) from the store\n",
              n, dim, read, read * 1000 / static_cast<double>(n), held, held * 1000 / static_cast<double>(n));
  std::fflush(stdout);
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {"sizes", "dim", "python_reps", "adds", "api_reps", "loads"});
  std::vector<size_t> sizes = args.numbers(1, {1000, 10000, 50000});
  int dim = args.number(2, 768);
  int python_reps = args.number(3, 5);
  int adds = args.number(4, 10000, 0);
  int api_reps = args.number(5, 15);
  std::vector<size_t> loads = args.numbers(6, {10000, 40000, 80000});
  vm::set_diag_sink(std::make_shared<QuietSink>());
  std::string base =
      (std::filesystem::temp_directory_path() / ("vm_embedbank_bench_" + std::to_string(getpid()))).string();
  for (size_t n : sizes) bench_size(n, dim, python_reps, api_reps, base);
  if (adds > 0) bench_adds(adds, dim, base);
  for (size_t n : loads) bench_loads(n, dim, base);
  std::filesystem::remove_all(base);
}
