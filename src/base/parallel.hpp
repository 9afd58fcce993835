// Splitting one large job over the machine's cores: big files are read and
// parsed in pieces at once. Small jobs stay on the calling thread.
#pragma once
#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace vm {

// How many pieces of at least `min_piece` bytes to cut `bytes` into: one per
// core at most, one when the job is small.
inline size_t piece_count(size_t bytes, size_t min_piece) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min(cores, bytes / min_piece));
}

// Runs job(k) for every k in [0, count), each on its own thread (the calling
// thread takes k = 0), and returns when all are done. `job` must not throw.
template <class Job>
void run_parallel(size_t count, Job&& job) {
  std::vector<std::thread> threads;
  threads.reserve(count > 0 ? count - 1 : 0);
  for (size_t k = 1; k < count; ++k) threads.emplace_back([&job, k] { job(k); });
  if (count > 0) job(0);
  for (auto& t : threads) t.join();
}

}  // namespace vm
