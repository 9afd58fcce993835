// A call that must wait for a lock the test holds: started on its own
// thread, watched while the test holds the lock, joined once it is
// released. A call that ignores the lock shows its effect almost at once;
// the watch is bounded, so under load a broken call may go unseen, but a
// correct one never fails the test.
#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace vmtest {

class WaitingCall {
 public:
  explicit WaitingCall(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          try {
            call();
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  ~WaitingCall() {
    if (thread_.joinable()) thread_.join();
  }
  WaitingCall(const WaitingCall&) = delete;
  WaitingCall& operator=(const WaitingCall&) = delete;

  // True when `effect()` stayed false through the watch (about 100 ms).
  bool held_off(const std::function<bool()>& effect) {
    for (int i = 0; i < 50; ++i) {
      if (effect()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !effect();
  }
  // Waits for the call (the test has released the lock); rethrows its error.
  void join() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace vmtest
