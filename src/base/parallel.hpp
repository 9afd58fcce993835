// Splitting one large job over the machine's cores: big files are read and
// parsed in pieces at once. Small jobs stay on the calling thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "base/thread_start.hpp"

namespace vm {

// How many pieces of at least `min_piece` bytes to cut `bytes` into: one per
// core at most, one when the job is small.
inline size_t piece_count(size_t bytes, size_t min_piece) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min(cores, bytes / min_piece));
}

// Runs job(k) for every k in [0, count) and returns when all are done: on
// up to `count` threads, the calling thread among them. The pieces do not
// depend on the threads: where fewer threads can be started (a process
// limit, no memory for a stack), the ones there are take the rest, down to
// the calling thread alone, with the same result. An exception from a job
// (std::bad_alloc on any thread) reaches the caller once every thread is
// joined: the first by k.
template <class Job>
void run_parallel(size_t count, Job&& job) {
  if (count == 0) return;
  std::vector<std::exception_ptr> failed(count);
  std::atomic<size_t> next{0};
  auto drain = [&]() noexcept {
    for (size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
      try {
        job(k);
      } catch (...) {
        failed[k] = std::current_exception();
      }
    }
  };
  {
    JoinedThreads helpers;
    for (size_t t = 1; t < count; ++t)
      if (!try_start_thread(helpers.threads, drain)) break;
    drain();
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace vm
