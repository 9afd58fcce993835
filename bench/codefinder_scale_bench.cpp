// Code search at scale with dense vectors like a real model's (random float32
// values, 768 dimensions):
//   - building the search data from scratch at n and 4n chunks (linear: the
//     ratio should stay near 4);
//   - building it again after one file changed (the previous version reused);
//   - search latency at n chunks against its floor measured in the same run:
//     a flat float32 matrix-vector product over the same vectors plus a top-k;
//   - the responses of the index rebuilt after the edit against those of an
//     index built from scratch over the same records (must be identical).
//
//   codefinder_scale_bench [chunks=20000] [queries=200] [runs=3]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench_args.hpp"
#include "base/json.hpp"
#include "coding/codefinder/codefinder.hpp"
#include "coding/codefinder/snapshot_vectors.hpp"

using namespace vm;
using namespace vm::codefinder;

namespace {

const char* const kWords[] = {"user",    "login",    "token",   "cache",   "parser", "config",   "route",    "handler",
                              "session", "database", "query",   "json",    "api",    "auth",     "password", "reset",
                              "render",  "save",     "load",    "service", "client", "request",  "response", "validate",
                              "schema",  "order",    "invoice", "payment", "email",  "template", "upload",   "file",
                              "path",    "error",    "retry",   "timeout", "queue",  "worker"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
// kDim must be a multiple of 32, because FlatMatrix::top consumes 32 floats per step (768 gives 24
// steps).
constexpr size_t kDim = 768;
constexpr int kChunksPerFile = 10;

std::string word(std::mt19937_64& rng) { return kWords[rng() % kWordCount]; }

// Gaussian samples normalised to unit length and rounded to float32. Random directions give dot
// products near zero, unlike the word-hash vectors of the corpus benchmark.
std::vector<double> dense_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> f(kDim);
  double norm = 0;
  for (float& x : f) {
    x = g(rng);
    norm += double(x) * x;
  }
  std::vector<double> v(kDim);
  for (size_t j = 0; j < kDim; ++j) v[j] = static_cast<double>(static_cast<float>(f[j] / std::sqrt(norm)));
  return v;
}

// Vectors as the code vector store hands them out: a copy of the map shares
// every unchanged value.
using codeembeds::VectorMap;

// revision is part of each hash, so an edited file's chunks get new keys while every other file's
// keys stay the same. Each chunk also stores its vector in vectors under its hash.
Json file_record(std::mt19937_64& rng, int file, int revision, VectorMap& vectors) {
  Json chunks = Json::array();
  for (int k = 0; k < kChunksPerFile; ++k) {
    // Every third chunk (k = 0, 3, 6, 9) gets a dotted name such as "user_cache.token".
    std::string name = word(rng) + "_" + word(rng) + (k % 3 == 0 ? "." + word(rng) : "");
    std::string content = "def " + name + "(self, " + word(rng) + "):\n";
    for (int line = 0; line < 12; ++line)
      content += "    " + word(rng) + " = " + word(rng) + "." + word(rng) + "(" + word(rng) + ")\n";
    std::string hash = "h" + std::to_string(file) + "_" + std::to_string(k) + "_" + std::to_string(revision);
    chunks.push_back({{"name", name},
                      {"type", k % 2 ? "function" : "method"},
                      {"content", content},
                      {"summary", "Handles the " + word(rng) + " " + word(rng) + " of " + word(rng)},
                      {"keywords", Json::array({word(rng), word(rng)})},
                      {"start_line", k * 14 + 1},
                      {"end_line", k * 14 + 13},
                      {"hash_id", hash},
                      {"embedding_id", hash}});
    vectors[hash] = codeembeds::make_stored(dense_vector(rng));
  }
  // Files are spread over 40 package folders, e.g. file 57 goes to "src/pkg17/mod57.py".
  return {{"file_path", "src/pkg" + std::to_string(file % 40) + "/mod" + std::to_string(file) + ".py"},
          {"chunks", chunks},
          {"language", "python"}};
}

// map stays mutable for the edit step. vectors is a snapshot over a const copy of it, so later
// changes to map reach the finder only after a new snapshot is made.
struct Corpus {
  std::shared_ptr<const Json> contexts;
  VectorMap map;
  std::shared_ptr<const VectorSource> vectors;
};

Corpus make_corpus(size_t chunks, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Corpus c;
  Json list = Json::array();
  for (int f = 0; f < static_cast<int>(chunks / kChunksPerFile); ++f) list.push_back(file_record(rng, f, 0, c.map));
  c.contexts = std::make_shared<const Json>(std::move(list));
  c.vectors = std::make_shared<SnapshotVectorSource>(std::make_shared<const VectorMap>(c.map));
  return c;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// For an even count this takes the upper middle, e.g. index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The lambdas keep the pointers and dereference them on every call. Assigning new values to the
// pointed-to contexts, vectors or query vector therefore changes what an existing finder sees. The
// pointees must outlive the finder.
Codefinder finder_over(const std::shared_ptr<const Json>* contexts, const std::shared_ptr<const VectorSource>* vectors,
                       const std::vector<double>* query_vector) {
  CodefinderServices s;
  s.load_contexts = [contexts](const std::string&) { return *contexts; };
  s.load_vectors = [vectors](const std::string&) { return *vectors; };
  s.embed = [query_vector](const std::string&) { return *query_vector; };
  return Codefinder(std::move(s));
}

// Best time of a full build (search data over records and vectors) at `chunks`.
double full_build_ms(size_t chunks, int runs) {
  // Both sizes use seed 11. Only the build is timed, not corpus generation, and the best of runs
  // is kept.
  Corpus c = make_corpus(chunks, 11);
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto index = SearchIndex::build(c.contexts);
    // The vector table is built over the index, so the index has to exist first, and both count as
    // the build.
    VectorTable table(*index, c.vectors);
    best = std::min(best, ms_since(t0));
  }
  return best;
}

// The floor: scores of a row-major float32 matrix against a float32 query
// (eight independent sums per row, as a vectorised BLAS would), then top k.
struct FlatMatrix {
  // Rows are stored contiguously, row i starting at float i*kDim.
  std::vector<float> rows;
  size_t n = 0;
  std::vector<std::pair<float, uint32_t>> top(const std::vector<float>& q, size_t k) const {
    // A compiler vector extension type holding 8 floats (32 bytes).
    typedef float v8f __attribute__((vector_size(32)));
    std::vector<float> scores(n);
    for (size_t i = 0; i < n; ++i) {
      const float* r = &rows[i * kDim];
      // Four 8-lane accumulators cover 32 consecutive floats per step. Their lanes are added
      // together only after the row is done.
      v8f acc[4] = {};
      for (size_t j = 0; j < kDim; j += 32) {
        for (int u = 0; u < 4; ++u) {
          v8f a, b;
          // memcpy loads without assuming the row or query address is 32-byte aligned.
          std::memcpy(&a, r + j + 8 * u, sizeof a);
          std::memcpy(&b, &q[j + 8 * u], sizeof b);
          acc[u] += a * b;
        }
      }
      // Lanes are combined in a fixed order, so a given row and query always give the same score.
      v8f s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
      float t = 0;
      for (int l = 0; l < 8; ++l) t += s[l];
      scores[i] = t;
    }
    // A min-heap of at most k entries built with greater<>, so front() is the smallest kept score.
    // A new score replaces it only if strictly larger, so on ties the earlier row stays. Fewer
    // than k rows give fewer results.
    std::vector<std::pair<float, uint32_t>> best;
    for (uint32_t i = 0; i < n; ++i) {
      if (best.size() < k) {
        best.push_back({scores[i], i});
        std::push_heap(best.begin(), best.end(), std::greater<>());
      } else if (scores[i] > best.front().first) {
        std::pop_heap(best.begin(), best.end(), std::greater<>());
        best.back() = {scores[i], i};
        std::push_heap(best.begin(), best.end(), std::greater<>());
      }
    }
    // Best first: highest score, and for equal scores the higher row index.
    std::sort(best.begin(), best.end(), std::greater<>());
    return best;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bench_args::Args args(argc, argv, {"chunks", "queries", "runs"});
  const size_t n = args.number(1, 20000);
  const int nq = args.number(2, 200);
  const int runs = args.number(3, 3);

  // Linear build.
  const double small = full_build_ms(n, runs);
  // Four times the chunks. With linear cost the printed ratio is near 4.
  const double large = full_build_ms(4 * n, runs);
  std::printf("full build, best of %d: %zu chunks %.0f ms, %zu chunks %.0f ms, ratio %.2f (linear: 4)\n", runs, n,
              small, 4 * n, large, large / small);

  // Search at n chunks, and its floor.
  Corpus c = make_corpus(n, 11);
  // A reference, not a copy: reassigning vectors at the edit replaces c.vectors itself, which the
  // finder reads through its pointer.
  std::shared_ptr<const VectorSource>& vectors = c.vectors;
  std::mt19937_64 rng(5);
  std::vector<std::string> queries;
  std::vector<std::vector<double>> qvecs;
  for (int i = 0; i < nq; ++i) {
    switch (i % 4) {
      case 0: queries.push_back(word(rng) + " " + word(rng)); break;
      case 1: queries.push_back("how does the " + word(rng) + " " + word(rng) + " work"); break;
      case 2: queries.push_back(word(rng) + "_" + word(rng)); break;
      default: queries.push_back("where is " + word(rng) + " used"); break;
    }
    qvecs.push_back(dense_vector(rng));
  }
  // qv must exist before the finder, because the finder keeps its address. Each search returns
  // whatever qv holds at that moment.
  std::vector<double> qv;
  Codefinder finder = finder_over(&c.contexts, &vectors, &qv);
  qv = qvecs[0];
  // Builds the search data once, so the timed searches measure search alone.
  finder.search("a", "warm up");

  FlatMatrix flat;
  flat.n = n;
  flat.rows.reserve(n * kDim);
  // Rows follow the records' chunk order, and each stored vector is narrowed to float32.
  for (const Json& ctx : *c.contexts)
    for (const Json& ch : ctx["chunks"]) {
      auto v = vectors->find(ch["hash_id"].get<std::string>());
      for (double x : *v) flat.rows.push_back(static_cast<float>(x));
    }
  std::vector<double> search_ms, floor_ms;
  size_t sink = 0;
  for (int round = 0; round < runs; ++round) {
    for (int i = 0; i < nq; ++i) {
      // qv is set before the timed search because s.embed returns it. The float copy for the floor
      // is made outside both timings.
      qv = qvecs[i];
      auto t0 = std::chrono::steady_clock::now();
      finder.search("a", queries[i], 5);
      search_ms.push_back(ms_since(t0));
      std::vector<float> qf(qv.begin(), qv.end());
      t0 = std::chrono::steady_clock::now();
      // Adding the top row index to sink, and printing sink % 2, keeps the floor's result in use
      // so its work cannot be skipped.
      sink += flat.top(qf, 5)[0].second;
      floor_ms.push_back(ms_since(t0));
    }
  }
  std::printf(
      "search at %zu chunks, %d queries x %d: p50 %.2f ms; floor (float32 matrix-vector + top-5) p50 %.2f ms;"
      " ratio %.2f (%zu)\n",
      n, nq, runs, median(search_ms), median(floor_ms), median(search_ms) / median(floor_ms), sink % 2);

  // One file edited: its record and vectors replaced, then the next search.
  Json list = *c.contexts;
  // The middle file is edited.
  const size_t file = list.size() / 2;
  // The old hashes are removed so the map holds only current chunks. The new record's hashes carry
  // revision 1, so none of them collide with the old ones.
  for (const Json& ch : list[file]["chunks"]) c.map.erase(ch["hash_id"].get<std::string>());
  list[file] = file_record(rng, static_cast<int>(file), 1, c.map);
  std::shared_ptr<const Json> edited = std::make_shared<const Json>(std::move(list));
  c.contexts = edited;
  // Both pointers seen by the finder now point at new data. Its next search has to rebuild from
  // the previous version, and that search is what is timed.
  vectors = std::make_shared<SnapshotVectorSource>(std::make_shared<const VectorMap>(c.map));
  qv = qvecs[0];
  auto t0 = std::chrono::steady_clock::now();
  finder.search("a", queries[0], 5);
  const double incremental = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  // A from-scratch build over the same edited records, timed for comparison.
  auto index = SearchIndex::build(edited);
  VectorTable fresh_table(*index, vectors);
  const double fresh = ms_since(t0);
  std::printf(
      "after one edited file: first search (rebuild from the previous version + search) %.0f ms;"
      " full build of the same data %.0f ms\n",
      incremental, fresh);

  // The rebuilt search data answers exactly as data built from scratch.
  Codefinder scratch = finder_over(&c.contexts, &vectors, &qv);
  size_t same = 0;
  for (int i = 0; i < nq; ++i) {
    qv = qvecs[i];
    // Both finders get the same query vector through qv, so any difference comes from the rebuilt
    // search data.
    same += json_dumps(finder.search("a", queries[i], 5)) == json_dumps(scratch.search("a", queries[i], 5));
  }
  std::printf("responses after the edit identical to a fresh build: %zu of %d\n", same, nq);
  return same == static_cast<size_t>(nq) ? 0 : 1;
}
