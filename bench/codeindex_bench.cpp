// Indexes a generated corpus for one agent through the whole ingestion path
// (keywords, hashes, one embedding batch per file from the loopback service,
// vector store, coding context store) and prints throughput and the time
// spent writing vectors.json, against one write of the final file.
//
//   codeindex_bench [files=2000] [chunks_per_file=10] [dim=768]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_args.hpp"
#include "../tests/cpp/support/embed_service.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeembeds/vector_file.hpp"
#include "coding/codeingest/codeingest.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace ce = vm::codeembeds;
using vm::Json;

namespace {

// Drops error and output lines and sends log messages to stderr, so stdout carries only the
// results.
struct QuietSink : vm::DiagSink {
  void err_line(const std::string&) override {}
  void out_line(const std::string&) override {}
  void log(const std::string&, vm::LogLevel, const std::string& m) override { std::fprintf(stderr, "%s\n", m.c_str()); }
};

// Chunks are deterministic per file and index. The page value file*100+c makes content differ per
// chunk, e.g. file 3, chunk 4 gives page=304, as long as c stays below 100.
Json make_chunks(int file, int per_file) {
  Json chunks = Json::array();
  for (int c = 0; c < per_file; ++c) {
    std::string name = "Service" + std::to_string(file) + ".handle_" + std::to_string(c);
    std::string content = "def handle_" + std::to_string(c) +
                          "(self, request):\n"
                          "    rows = self.db.query('table_" +
                          std::to_string(c % 7) +
                          "', request.id)\n"
                          "    return render(rows, page=" +
                          std::to_string(file * 100 + c) + ")\n";
    chunks.push_back({{"name", name},
                      {"type", "method"},
                      {"content", content},
                      {"summary", "Handles request " + std::to_string(c) + " of module " + std::to_string(file)},
                      {"start_line", c * 4 + 1},
                      {"end_line", c * 4 + 3}});
  }
  return chunks;
}

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {"files", "chunks_per_file", "dim"});
  const int files = args.number(1, 2000);
  const int per_file = args.number(2, 10);
  const int dim = args.number(3, 768);
  // Installed before any service is created, so their diagnostics already go to the quiet sink.
  vm::set_diag_sink(std::make_shared<QuietSink>());

  vmtest::EmbedServiceOptions so;
  so.dim = dim;
  vmtest::LoopbackEmbedService service(so);
  // The temporary folder is named per process so concurrent runs do not collide. It is removed
  // before the run and again at the end.
  std::string root =
      (std::filesystem::temp_directory_path() / ("vm_codeindex_bench_" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(root);

  vm::embedding::ClientOptions o;
  o.api_url = service.rest_url();
  o.timeout = 30;
  auto client = std::make_shared<vm::embedding::RemoteEmbeddingClient>(
      o, [](const char*) { return std::optional<std::string>(); });
  auto store = std::make_shared<vm::chunkvault::CodingContextStore>(root);
  auto index = std::make_shared<ce::Codeembeds>(root, std::make_shared<ce::ClientEmbedder>(client));
  vm::codeingest::Codeingest ingest(store, index);

  // Only ingestion is timed, not setup or the final checks.
  double start = vm::perf_ms();
  // One call per file, with the same agent and a unique path per file.
  for (int f = 0; f < files; ++f)
    ingest.process_file_chunks("bench-agent", "src/mod" + std::to_string(f) + ".py", make_chunks(f, per_file),
                               "python");
  double total_s = (vm::perf_ms() - start) / 1000.0;

  // Write statistics over the whole run: counts of full writes and appends, and the seconds spent.
  auto stats = index->write_stats();
  auto snap = index->load_vectors("bench-agent");
  std::string probe = root + "/final_write_probe.json";
  double w0 = vm::perf_ms();
  // One write of the complete final set of vectors, the baseline for the time spent writing during
  // ingestion.
  ce::write_vector_file(probe, *snap);
  double one_write_s = (vm::perf_ms() - w0) / 1000.0;
  uint64_t final_bytes = std::filesystem::file_size(index->vectors_path("bench-agent"));
  // A byte comparison of the incrementally maintained file with a single full write of the same
  // snapshot.
  bool same = vm::read_file(probe) == vm::read_file(index->vectors_path("bench-agent"));

  const double chunks = static_cast<double>(snap->size());
  std::printf("files: %d, chunks stored: %.0f, dimension: %d\n", files, chunks, dim);
  std::printf("total time: %.2f s, chunks/s: %.1f\n", total_s, chunks / total_s);
  std::printf("vectors.json: %.1f MB final; %llu full writes, %llu appends\n", final_bytes / 1e6,
              static_cast<unsigned long long>(stats.full_writes), static_cast<unsigned long long>(stats.appends));
  std::printf("time writing vectors.json over the run: %.3f s; one write of the final file: %.3f s; ratio %.2f\n",
              stats.seconds, one_write_s, stats.seconds / one_write_s);
  std::printf("final file identical to a full rewrite: %s\n", same ? "yes" : "NO");
  std::filesystem::remove_all(root);
  return same ? 0 : 1;
}
