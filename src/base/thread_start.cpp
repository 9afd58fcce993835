/*
 * Keeps one thread-start budget shared by all threads: a negative count means no limit, and each
 * allowed start takes one off by compare-exchange.
 */
#include "base/thread_start.hpp"

#include <atomic>

namespace vm {
namespace {
std::atomic<long> g_starts_left{-1};
}  // namespace

bool detail::thread_start_allowed() noexcept {
  for (long n = g_starts_left.load(); n >= 0;) {
    if (n == 0) return false;
    if (g_starts_left.compare_exchange_weak(n, n - 1)) return true;
  }
  return true;
}

void set_thread_start_limit(long count) noexcept { g_starts_left = count; }

}  // namespace vm
