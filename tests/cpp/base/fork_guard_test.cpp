#include "base/fork_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/child_processes.hpp"

namespace {

using vmtest::wait_bounded;

// Forks while a thread keeps every kind of guarded mutex busy: nested (the
// inner one registered after the outer, so the fork meets them in the order
// that would deadlock a fork holding one while waiting for the other),
// re-entered, shared, and mutexes made and dropped under a lock. Each child
// must find every mutex free and every guarded pair whole.
TEST(ForkGuard, AChildFindsEveryMutexFreeAndNoChangeHalfDone) {
  vm::ForkGuardedMutex outer;
  vm::ForkGuardedRecursiveMutex inner;
  vm::ForkGuardedSharedMutex shared;
  long a = 0, b = 0;  // equal outside `outer`'s critical sections
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (long i = 0; !stop; ++i) {
      {
        std::lock_guard g(outer);
        a = i;
        std::lock_guard g1(inner);
        std::lock_guard g2(inner);
        auto made = std::make_unique<vm::ForkGuardedMutex>();
        b = i;
      }
      { std::lock_guard g(shared); }
      std::this_thread::yield();  // a gap, as between two calls
    }
  });
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok;
      {
        std::lock_guard g(outer);
        ok = a == b;
        std::lock_guard g1(inner);
        std::lock_guard g2(inner);
        std::shared_lock s(shared);
      }
      std::lock_guard g(shared);
      vm::ForkGuardedMutex made;  // the registry is usable too
      _exit(ok ? 0 : 3);
    }
    ASSERT_EQ(wait_bounded(child), 0) << "round " << round;
  }
  stop = true;
  busy.join();
}

}  // namespace
