// The embedding client against the loopback service: 5,000 distinct texts
// embedded with 10 workers and the cache file on, then the same texts again
// (all cache hits). Prints request and hit rates and what writing the cache
// file cost over the run, against one full write of the final file.
//
//   embedding_bench [texts=5000] [dim=768]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_args.hpp"
#include "../tests/cpp/support/embed_service.hpp"
#include "base/diag.hpp"
#include "memory/embedding/client.hpp"

namespace E = vm::embedding;
using Clock = std::chrono::steady_clock;

namespace {
// Status lines of the client are not part of the figures.
struct QuietSink : vm::DiagSink {
  void err_line(const std::string&) override {}
  void out_line(const std::string&) override {}
  void log(const std::string&, vm::LogLevel, const std::string&) override {}
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {"texts", "dim"});
  const int n = args.number(1, 5000);
  const int dim = args.number(2, 768);
  vm::set_diag_sink(std::make_shared<QuietSink>());
  vmtest::EmbedServiceOptions so;
  so.dim = dim;
  vmtest::LoopbackEmbedService svc(so);
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("vm_embedding_bench_" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);

  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i)
    texts.push_back("benchmark text " + std::to_string(i) + " about topic " + std::to_string(i % 97));

  E::ClientOptions o;
  o.api_url = svc.rest_url();
  o.cache_path = dir;
  E::RemoteEmbeddingClient client(o);

  auto t0 = Clock::now();
  auto first = client.embed_batch(texts, 10);
  const double miss_s = seconds_since(t0);
  t0 = Clock::now();
  auto second = client.embed_batch(texts, 10);
  const double hit_s = seconds_since(t0);
  t0 = Clock::now();
  for (const auto& t : texts) client.embed(t);
  const double hit1_s = seconds_since(t0);
  const auto run = client.cache_write_stats();

  // One write of the final file, from scratch: a client that loaded it.
  E::RemoteEmbeddingClient reloaded(o);
  reloaded.save_cache();
  const auto one = reloaded.cache_write_stats();
  const auto file_bytes = std::filesystem::file_size(E::cache_file_path(dir));

  std::printf("embedding_bench: %d texts, dimension %d, 10 workers, REST\n", n, dim);
  std::printf("  service round trips   %10.0f requests/s  (%.2f s)\n", n / miss_s, miss_s);
  std::printf("  cache hits, batch     %10.0f embeds/s    (%.3f s)\n", n / hit_s, hit_s);
  std::printf("  cache hits, 1 thread  %10.0f embeds/s    (%.3f s)\n", n / hit1_s, hit1_s);
  std::printf("  cache file writes     %zu (%zu full), %.3f s in all; final file %.1f MB\n", run.writes,
              run.full_writes, run.seconds, file_bytes / 1e6);
  std::printf("  one full write        %.3f s\n", one.seconds);
  std::printf("  writing cost ratio    %.2fx one write of the final file (target <= 3x)\n", run.seconds / one.seconds);
  std::filesystem::remove_all(dir);
  return first.size() == second.size() ? 0 : 1;
}
