// Starting threads where the machine may refuse them: a container's process
// limit, or no memory left for a stack. A thread that cannot be started is
// no error; the work is done on the threads there are, down to the caller's.
#pragma once
#include <thread>
#include <utility>
#include <vector>

namespace vm {

namespace detail {
bool thread_start_allowed() noexcept;
}  // namespace detail

// Starts `fn` on a new thread added to `threads`; false when none could be
// started, and `threads` is as it was.
template <class Fn>
bool try_start_thread(std::vector<std::thread>& threads, Fn&& fn) noexcept {
  if (!detail::thread_start_allowed()) return false;
  try {
    threads.emplace_back(std::forward<Fn>(fn));
    return true;
  } catch (...) {  // std::system_error (no thread), std::bad_alloc
    return false;
  }
}

// Threads that are joined when this goes, also when an exception leaves the
// scope that started them: a thread destroyed unjoined ends the process.
struct JoinedThreads {
  std::vector<std::thread> threads;
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() { join(); }
  void join() noexcept {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// For tests: from now on at most `count` more threads start, as under a
// process limit; a negative count lifts the limit.
void set_thread_start_limit(long count) noexcept;

}  // namespace vm
