/*
 * Implements the stop checkpoint. Each thread owns a stop flag, or shares its starting thread's
 * flag once adopt_stop_state installs it, and stop_point reads and sets it atomically. The host's
 * check is a global function pointer, polled per thread no sooner than a steady-clock deadline.
 */
#include "base/stop_point.hpp"

#include <chrono>
#include <cstdint>

#include "base/exit_guard.hpp"

namespace vm {
namespace {

std::atomic<StopCheck> g_check{nullptr};
// Read and set through std::atomic_ref: the workers of a call read their
// starting thread's.
thread_local bool t_own_state = false;
thread_local bool* t_state = nullptr;  // a starting thread's, on its workers
thread_local int64_t t_next_check = 0;  // steady clock ticks

constexpr auto kCheckEvery = std::chrono::milliseconds(100);

}  // namespace

thread_local int detail::t_locks_held = 0;
thread_local int detail::t_stops_deferred = 0;

bool* detail::stop_state() noexcept { return t_state ? t_state : &t_own_state; }

void detail::adopt_stop_state(bool* state) noexcept { t_state = state; }

void set_stop_check(StopCheck check) noexcept { g_check.store(check); }

void clear_stop() noexcept { std::atomic_ref<bool>(*detail::stop_state()).store(false); }

void stop_point() {
  park_if_exiting();
  // Deferral skips even a stop already recorded, so it stays pending until the deferred step ends.
  if (detail::t_stops_deferred > 0) return;
  std::atomic_ref<bool> state(*detail::stop_state());
  if (state.load(std::memory_order_relaxed)) throw Stopped{};
  const StopCheck check = g_check.load(std::memory_order_relaxed);
  if (!check || detail::t_locks_held > 0) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now < t_next_check) return;
  // The deadline moves before check runs, so the next poll comes at least 100 ms later whatever
  // check answers.
  t_next_check = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCheckEvery).count();
  if (check()) {
    // Once true, every later stop point sharing this flag throws without asking the host again,
    // until clear_stop.
    state.store(true);
    throw Stopped{};
  }
}

}  // namespace vm
