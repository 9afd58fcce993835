// Figures for the shared helpers that sit on hot paths: whole-file atomic
// rewrites (durable and not), the folder lock, SHA-256 keys and zlib objects.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "bench_args.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/zlib_codec.hpp"
#include "store/atomic_write.hpp"
#include "store/path_lock.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the total wall time of all `reps` calls on the steady clock, not the time per call, so
// each caller divides by its own rep count.
template <class Fn>
double seconds(int reps, Fn fn) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) fn(i);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The seed is fixed at 7, so a given size always yields the same bytes and the sizes and
// compression ratios repeat from run to run. About one word in eight ends with a newline, and the
// text is cut to exactly `size` bytes.
std::string sample_text(size_t size) {
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < size) s += "token" + std::to_string(rng() % 5000) + (rng() % 8 ? " " : "\n");
  s.resize(size);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {});
  char tmpl[] = "/tmp/vm-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in `tmpl` itself, so `dir` below holds the real folder name.
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  for (bool durable : {false, true}) {
    vm::store::set_durable_writes(durable);
    for (size_t size : {size_t{200}, size_t{64} << 10, size_t{4} << 20}) {
      const std::string bytes = sample_text(size);
      // The 4 MiB file gets 20 reps in both passes, while smaller files get 100 reps with durable
      // writes on and 500 with them off.
      const int reps = size > (1 << 20) ? 20 : durable ? 100 : 500;
      const double s = seconds(
          reps, [&](int) { vm::store::atomic_write_file(dir + "/file.json", bytes, vm::store::Durability::Record); });
      std::printf("atomic_write_file %8zu bytes (durable %s): %8.3f ms/write  %8.1f MB/s\n", size,
                  durable ? "on " : "off", 1000 * s / reps, size * reps / s / 1e6);
    }
  }
  vm::store::set_durable_writes(std::nullopt);
  {
    const int reps = 20000;
    const double s = seconds(reps, [&](int) { vm::store::PathLock lock(dir); });
    std::printf("PathLock take+release (folder):  %8.2f us\n", 1e6 * s / reps);
  }
  {
    // Reads the 4 MiB file left by the last write pass. With 10 reps, 1000 * s / 10 ms per read
    // comes to 100 * s.
    const double s = seconds(10, [&](int) { (void)vm::read_file(dir + "/file.json"); });
    std::printf("read_file         %8d bytes: %8.3f ms/read   %8.1f MB/s\n", 4 << 20, 100 * s,
                (4 << 20) * 10 / s / 1e6);
  }
  {
    const std::string text = "def handler(request):\n    return respond(request.body)\n";
    const int reps = 200000;
    const double s = seconds(reps, [&](int) { (void)vm::sha256_hex(text); });
    std::printf("sha256_hex        %8zu bytes: %8.3f us/key\n", text.size(), 1e6 * s / reps);
    const std::string big = sample_text(16 << 20);
    const double sb = seconds(3, [&](int) { (void)vm::sha256_hex(big); });
    std::printf("sha256_hex        %8d bytes: %8.1f MB/s\n", 16 << 20, big.size() * 3 / sb / 1e6);
  }
  {
    const std::string small = sample_text(2000), big = sample_text(4 << 20);
    // Compressed once outside the timing, so the decompress figures measure only inflation.
    const std::string small_z = vm::zlib_compress(small), big_z = vm::zlib_compress(big);
    const double c1 = seconds(5000, [&](int) { (void)vm::zlib_compress(small); });
    const double d1 = seconds(5000, [&](int) { (void)vm::zlib_decompress(small_z); });
    const double c2 = seconds(5, [&](int) { (void)vm::zlib_compress(big); });
    const double d2 = seconds(5, [&](int) { (void)vm::zlib_decompress(big_z); });
    std::printf("zlib 2000 bytes:   compress %7.2f us  decompress %7.2f us\n", 1e6 * c1 / 5000, 1e6 * d1 / 5000);
    std::printf("zlib 4 MiB:        compress %7.1f MB/s decompress %7.1f MB/s (ratio %.2f)\n",
                big.size() * 5 / c2 / 1e6, big.size() * 5 / d2 / 1e6, double(big.size()) / big_z.size());
  }
  // Removes the scratch folder with everything the runs left in it.
  vm::remove_tree(dir);
  return 0;
}
