// Splitting one large job over the machine's cores: big files are read and
// parsed in pieces at once. Small jobs stay on the calling thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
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

// The failure of the lowest index among jobs that run at once, which is the
// one a caller sees, as if the jobs had run in order. Only that exception is
// kept: when memory has run out each one held comes from the runtime's small
// emergency pool, and thousands held at once (one a failed file) exhaust it
// and end the process. A job after a failed one need not run where the call
// raises anyway (passed()).
class FirstFailure {
 public:
  void record(size_t index, std::exception_ptr error) noexcept {
    std::lock_guard g(mutex_);
    if (index >= index_) return;
    index_ = index;
    first_.store(index, std::memory_order_relaxed);
    error_.swap(error);  // the one it replaces is released with `error`
  }
  // True once a job before `index` has failed.
  bool passed(size_t index) const noexcept { return index > first_.load(std::memory_order_relaxed); }
  // Call once every job has finished.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  size_t index_ = std::numeric_limits<size_t>::max();
  std::atomic<size_t> first_{std::numeric_limits<size_t>::max()};
  std::exception_ptr error_;
};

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
  FirstFailure failure;
  std::atomic<size_t> next{0};
  auto drain = [&]() noexcept {
    for (size_t k = next.fetch_add(1); k < count && !failure.passed(k); k = next.fetch_add(1)) {
      try {
        job(k);
      } catch (...) {
        failure.record(k, std::current_exception());
      }
    }
  };
  {
    JoinedThreads helpers;
    for (size_t t = 1; t < count; ++t)
      if (!try_start_thread(helpers.threads, drain)) break;
    drain();
  }
  failure.rethrow();
}

}  // namespace vm
