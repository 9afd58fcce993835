// Starting threads where the machine may refuse them: a container's process
// limit, or no memory left for a stack. A thread that cannot be started is
// no error; the work is done on the threads there are, down to the caller's.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/stop_point.hpp"

namespace vm {

namespace detail {
bool thread_start_allowed() noexcept;
}  // namespace detail

// Starts `fn` on a new thread added to `threads`; false when none could be
// started, and `threads` is as it was. The thread works for the starting
// thread's call: it stops with it (base/stop_point.hpp).
template <class Fn>
bool try_start_thread(std::vector<std::thread>& threads, Fn&& fn) noexcept {
  if (!detail::thread_start_allowed()) return false;
  try {
    bool* stop = detail::stop_state();
    threads.emplace_back([stop, fn = std::forward<Fn>(fn)]() mutable {
      detail::adopt_stop_state(stop);
      fn();
    });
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

// Threads the starting thread waits for with stop points (wait()): a wait of
// seconds (workers on a slow service) stops with the call, and the threads,
// which share its stop state, stop at their own next stop point. They are
// joined when this goes, whatever ended the wait.
class StoppableThreads {
 public:
  StoppableThreads() = default;
  StoppableThreads(const StoppableThreads&) = delete;
  StoppableThreads& operator=(const StoppableThreads&) = delete;

  template <class Fn>
  bool try_start(Fn&& fn) noexcept {
    {
      std::lock_guard g(mutex_);
      ++running_;
    }
    if (try_start_thread(pool_.threads, [this, fn = std::forward<Fn>(fn)]() mutable noexcept {
          fn();
          finished();
        }))
      return true;
    std::lock_guard g(mutex_);
    --running_;
    return false;
  }
  size_t size() const noexcept { return pool_.threads.size(); }

  // Returns once every thread has run its function; Stopped when the call
  // stops first.
  void wait() {
    std::unique_lock lock(mutex_);
    while (running_ > 0) {
      done_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      stop_point();
      lock.lock();
    }
  }

 private:
  void finished() noexcept {
    std::lock_guard g(mutex_);
    if (--running_ == 0) done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  size_t running_ = 0;
  JoinedThreads pool_;  // joined first, while the rest is still whole
};

// For tests: from now on at most `count` more threads start, as under a
// process limit; a negative count lifts the limit.
void set_thread_start_limit(long count) noexcept;

}  // namespace vm
