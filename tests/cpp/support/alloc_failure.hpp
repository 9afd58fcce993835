// Allocation failures on demand, for the whole test program: its operator
// new counts allocations down and, from the n-th on, fails every one, as
// when memory has run out. Sanitizer builds keep their own operator new and
// have no such failures (VM_TEST_ALLOC_FAILURES is not defined there).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VM_TEST_ALLOC_FAILURES 1
namespace test_alloc {
// Allocations left before every one fails; negative: none fails.
extern std::atomic<long> left;
// Only the one allocation fails, the ones after it succeed: as when one
// large request cannot be met while small ones still can.
extern std::atomic<bool> once;
// A thread id (gettid) whose allocations neither count nor fail, so that
// only the other threads run out of memory; 0: every thread counts.
extern std::atomic<pid_t> spared;

// How many allocations f() makes.
long allocations_of(const std::function<void()>& f);
// How f() ends with its n-th allocation failing (n from 0; alone when `once`,
// else with every later one), run in a forked child so that a crash is seen:
// "raised" (std::bad_alloc), "right" or "wrong" (what f answered, checked
// once every allocation succeeds again), or "signal N".
std::string ending_with_failing_allocation(long n, bool once, const std::function<bool()>& f);
}  // namespace test_alloc
#endif
