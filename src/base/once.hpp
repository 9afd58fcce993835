// Work done once, on first need, where the work may fail: a failure leaves
// it undone, and the next caller tries again.
//
// Not std::call_once: an exception leaving its function unwinds through the
// C library's pthread_once, and that unwinding loads the unwinder library on
// its first use, which ends the process when memory has run out, the very
// time a std::bad_alloc comes through.
#pragma once
#include <atomic>
#include <mutex>

namespace vm {

class OnceFlag {
 public:
  // Runs `f` unless a call has already completed; callers that meet a call
  // running wait for it. What `f` throws reaches its caller, the flag unset.
  template <class F>
  void run(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard g(mutex_);
    if (done_.load(std::memory_order_relaxed)) return;
    f();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
};

}  // namespace vm
