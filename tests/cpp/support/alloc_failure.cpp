#include "support/alloc_failure.hpp"

#ifdef VM_TEST_ALLOC_FAILURES
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace test_alloc {
std::atomic<long> left{-1};
std::atomic<bool> once{false};
std::atomic<pid_t> spared{0};
}  // namespace test_alloc

void* operator new(std::size_t size) {
  if (test_alloc::left.load() >= 0) {
    const pid_t spared = test_alloc::spared.load();
    if (spared == 0 || spared != ::gettid()) {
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
