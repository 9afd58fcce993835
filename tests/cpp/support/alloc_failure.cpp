/*
 * Replaces the global operator new so that tests can make allocations fail. While `left` is
 * non-negative, each counted allocation takes one from it, and the one that finds it at zero
 * throws std::bad_alloc; every later one throws too, unless `once` is set, which puts `left` to -1
 * instead. allocations_of counts down from the maximum, and ending_with_failing_allocation sets
 * the count in a forked child, so the parent's counters stay untouched.
 */
#include "support/alloc_failure.hpp"

#ifdef VM_TEST_ALLOC_FAILURES
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <new>

namespace test_alloc {
std::atomic<long> left{-1};
std::atomic<bool> once{false};
std::atomic<pid_t> spared{0};

long allocations_of(const std::function<void()>& f) {
  left = std::numeric_limits<long>::max();
  f();
  // The count is the distance fallen from the maximum; exchange(-1) also stops counting.
  return std::numeric_limits<long>::max() - left.exchange(-1);
}

std::string ending_with_failing_allocation(long n, bool once_only, const std::function<bool()>& f) {
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    once = once_only;
    left = n;
    try {
      const bool right = f();
      left = -1;
      ::_exit(right ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "not waited";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return code == 2 ? "raised" : code == 0 ? "right" : code == 1 ? "wrong" : "exit " + std::to_string(code);
}
}  // namespace test_alloc

void* operator new(std::size_t size) {
  if (test_alloc::left.load() >= 0) {
    const pid_t spared = test_alloc::spared.load();
    if (spared == 0 || spared != ::gettid()) {
      // On a lost race, compare_exchange_weak reloads n, so concurrent threads each take exactly
      // one unit.
      for (long n = test_alloc::left.load(); n >= 0;) {
        if (n == 0) {
          if (!test_alloc::once.load()) throw std::bad_alloc();
          if (test_alloc::left.compare_exchange_weak(n, -1)) throw std::bad_alloc();
          continue;
        }
        if (test_alloc::left.compare_exchange_weak(n, n - 1)) break;
      }
    }
  }
  // A zero-byte request asks malloc for 1 byte, so a null result always means failure.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The pair of the operator new above, which takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
