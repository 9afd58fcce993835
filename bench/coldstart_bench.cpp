// Cold start of the code side on a stored agent with dense vectors like a real
// model's (random float32 values, 768 dimensions): fresh store objects open
// the data folder and answer a first search. Measured in the same run against
// the time to read vectors.json's bytes (the floor), best of a few runs, with
// the steps also timed alone: parsing the vectors, loading them, loading the
// file contexts, building the search data.
//
//   coldstart_bench [chunks=20000] [runs=3]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_args.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codefinder/codefinder.hpp"
#include "coding/codefinder/snapshot_vectors.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

using namespace vm;
namespace ce = vm::codeembeds;

namespace {

constexpr size_t kDim = 768;
constexpr int kChunksPerFile = 10;

// Returns empty results. Nothing here embeds through it, because the query vector comes from
// s.embed.
struct NoEmbedder : ce::ICodeEmbedder {
  ce::EmbeddedVector embed(const std::string&) override { return {}; }
  std::vector<ce::EmbeddedVector> embed_batch(const std::vector<std::string>&) override { return {}; }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Like the scale benchmark's vectors but accumulated in double, then rounded to float32 after
// normalising.
std::vector<double> dense_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<double> v(kDim);
  double norm = 0;
  for (double& x : v) {
    x = g(rng);
    norm += x * x;
  }
  for (double& x : v) x = static_cast<double>(static_cast<float>(x / std::sqrt(norm)));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bench_args::Args args(argc, argv, {"chunks", "runs"});
  const size_t chunks = args.number(1, 20000, kChunksPerFile);  // whole files of kChunksPerFile chunks
  const int runs = args.number(2, 3);
  namespace fs = std::filesystem;
  const std::string root = (fs::temp_directory_path() / ("vm_coldstart_bench_" + std::to_string(getpid()))).string();
  fs::remove_all(root);
  const std::string agent = "bench-agent";

  // The data folder, written through the stores themselves.
  {
    // The writers live only inside this block, so each timed step below starts from objects
    // created after the data was written.
    std::mt19937_64 rng(3);
    ce::VectorMap vectors;
    chunkvault::CodingContextStore store(root);
    for (size_t f = 0; f < chunks / kChunksPerFile; ++f) {
      Json list = Json::array();
      for (int k = 0; k < kChunksPerFile; ++k) {
        // The hash is unique per file f and chunk k, e.g. file 2, chunk 5 gives "c2x5" followed by
        // forty 'a' characters.
        std::string hash = "c" + std::to_string(f) + "x" + std::to_string(k) + std::string(40, 'a');
        std::string name = "handler_" + std::to_string(f) + "_" + std::to_string(k);
        list.push_back(
            {{"name", name},
             {"type", "function"},
             {"content", "def " + name + "(request):\n    return render(request, page=" + std::to_string(k) + ")\n"},
             {"summary", "Handles request " + std::to_string(k) + " of module " + std::to_string(f)},
             {"keywords", Json::array({"handler", "request"})},
             {"start_line", k * 3 + 1},
             {"end_line", k * 3 + 3},
             {"hash_id", hash},
             {"embedding_id", hash}});
        vectors[hash] = ce::make_stored(dense_vector(rng));
      }
      store.store_file_chunks(agent, root + "/src/mod" + std::to_string(f) + ".py", list, "python", "");
    }
    // All vectors are saved in one call after every file's records are stored.
    ce::Codeembeds(root, std::make_shared<NoEmbedder>()).save_vectors(agent, std::move(vectors));
  }
  // Used only to find the vectors file and its size.
  ce::Codeembeds probe(root, std::make_shared<NoEmbedder>());
  const std::string vectors_file = probe.vectors_path(agent);
  const double mb = static_cast<double>(fs::file_size(vectors_file)) / 1e6;
  // A separate seed keeps the query vector independent of the corpus vectors.
  std::mt19937_64 qrng(9);
  const std::vector<double> query = dense_vector(qrng);

  // Each measure keeps the minimum over runs, starting from a value any real time beats.
  double best_read = 1e300, best_parse = 1e300, best_cold = 1e300, best_vec = 1e300, best_ctx = 1e300;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    // The floor: one read() of the whole file into a buffer of its size, as
    // a plain program (or Python's f.read()) reads it.
    auto t0 = std::chrono::steady_clock::now();
    // read() may return fewer bytes than asked for, so the loop continues until the whole size has
    // arrived, and stops at end of file or on an error.
    std::string bytes;
    {
      const int fd = ::open(vectors_file.c_str(), O_RDONLY);
      struct stat st {};
      ::fstat(fd, &st);
      std::unique_ptr<char[]> buf(new char[st.st_size]);
      size_t got = 0;
      while (got < static_cast<size_t>(st.st_size)) {
        const ssize_t r = ::read(fd, buf.get() + got, st.st_size - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      ::close(fd);
      // The timer stops before the bytes are copied into the string, so the floor covers the read
      // alone.
      best_read = std::min(best_read, ms_since(t0));
      bytes.assign(buf.get(), got);
    }
    t0 = std::chrono::steady_clock::now();
    ce::VectorMap parsed;
    // Parsing is timed over bytes already in memory, apart from file access.
    ce::parse_vector_file(bytes, parsed);
    best_parse = std::min(best_parse, ms_since(t0));
    sink += parsed.size();
    // Both are reset to fresh empty objects, so this run's memory is released before the cold
    // start.
    bytes = std::string();
    parsed = ce::VectorMap();

    t0 = std::chrono::steady_clock::now();
    // New store objects each run, so the cold time covers opening, loading records and vectors,
    // building the search data and answering one search.
    auto store = std::make_shared<chunkvault::CodingContextStore>(root);
    auto embeds = std::make_shared<ce::Codeembeds>(root, std::make_shared<NoEmbedder>());
    codefinder::CodefinderServices s;
    s.load_contexts = [store](const std::string& a) { return store->file_contexts_snapshot(a); };
    s.load_vectors = [embeds](const std::string& a) -> std::shared_ptr<const codefinder::VectorSource> {
      return std::make_shared<codefinder::SnapshotVectorSource>(embeds->load_vectors(a));
    };
    s.embed = [&](const std::string&) { return query; };
    codefinder::Codefinder finder(std::move(s));
    // The hit count goes into sink, so the search result is used.
    sink += finder.search(agent, "render the request handler", 5)["count"].get<size_t>();
    best_cold = std::min(best_cold, ms_since(t0));

    // The steps alone, each on fresh objects.
    ce::Codeembeds alone(root, std::make_shared<NoEmbedder>());
    // Both objects are constructed outside their timers, so each time covers only the load call.
    auto t1 = std::chrono::steady_clock::now();
    alone.load_vectors(agent);
    best_vec = std::min(best_vec, ms_since(t1));
    chunkvault::CodingContextStore store_alone(root);
    t1 = std::chrono::steady_clock::now();
    store_alone.file_contexts_snapshot(agent);
    best_ctx = std::min(best_ctx, ms_since(t1));
  }
  // The first search's share: building the search data over what was loaded.
  double best_index = 1e300, best_table = 1e300;
  {
    // Records and vectors are loaded once outside the timers, then the index and the table over it
    // are timed separately. The table needs the index, so the index is built first.
    chunkvault::CodingContextStore store(root);
    ce::Codeembeds embeds(root, std::make_shared<NoEmbedder>());
    auto records = store.file_contexts_snapshot(agent);
    auto vectors = std::make_shared<codefinder::SnapshotVectorSource>(embeds.load_vectors(agent));
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      auto index = codefinder::SearchIndex::build(records);
      best_index = std::min(best_index, ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      codefinder::VectorTable table(*index, vectors);
      best_table = std::min(best_table, ms_since(t0));
    }
  }
  std::printf("vectors.json: %zu chunks, %.0f MB\n", chunks, mb);
  std::printf("search data alone, best of %d: index %.0f ms, vector table %.0f ms\n", runs, best_index, best_table);
  std::printf("read the file's bytes (floor), best of %d: %.0f ms; parsing them alone: %.0f ms\n", runs, best_read,
              best_parse);
  std::printf("loading alone, best of %d: vectors %.0f ms, file contexts %.0f ms\n", runs, best_vec, best_ctx);
  std::printf(
      "cold start to the first search (open, load, build, search), best of %d: %.0f ms; ratio to the floor"
      " %.2f (%zu)\n",
      runs, best_cold, best_cold / best_read, sink % 2);
  fs::remove_all(root);
  return 0;
}
