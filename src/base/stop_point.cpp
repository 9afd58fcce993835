#include "base/stop_point.hpp"

#include <chrono>

#include "base/exit_guard.hpp"

namespace vm {
namespace {

std::atomic<StopCheck> g_check{nullptr};
thread_local std::atomic<bool> t_own_state{false};
thread_local std::atomic<bool>* t_state = nullptr;  // a starting thread's, on its workers
thread_local std::chrono::steady_clock::rep t_next_check = 0;

constexpr auto kCheckEvery = std::chrono::milliseconds(100);

}  // namespace

thread_local int detail::t_locks_held = 0;

std::atomic<bool>* detail::stop_state() noexcept { return t_state ? t_state : &t_own_state; }

void detail::adopt_stop_state(std::atomic<bool>* state) noexcept { t_state = state; }

void set_stop_check(StopCheck check) noexcept { g_check.store(check); }

void clear_stop() noexcept { detail::stop_state()->store(false); }

void stop_point() {
  park_if_exiting();
  std::atomic<bool>* state = detail::stop_state();
  if (state->load(std::memory_order_relaxed)) throw Stopped{};
  const StopCheck check = g_check.load(std::memory_order_relaxed);
  if (!check || detail::t_locks_held > 0) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now < t_next_check) return;
  t_next_check = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCheckEvery).count();
  if (check()) {
    state->store(true);
    throw Stopped{};
  }
}

}  // namespace vm
