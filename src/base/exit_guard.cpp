#include "base/exit_guard.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vm {
namespace {

std::atomic<bool> g_exiting{false};
std::atomic<long> g_inside{0};  // threads inside LibraryWork
thread_local long t_inside = 0;
thread_local bool t_runs_exit = false;

// Long enough for a certificate store to load under a loaded machine; the
// stop points of a transfer come every 100 ms.
constexpr auto kExitWait = std::chrono::seconds(5);

[[noreturn]] void park() noexcept {
  // A parked thread touches nothing: it no longer counts as inside.
  if (t_inside) g_inside.fetch_sub(t_inside);
  t_inside = 0;
  for (;;) ::pause();
}

void on_exit() {
  t_runs_exit = true;
  g_exiting.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (g_inside.load() > t_inside && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void park_if_exiting() noexcept {
  if (g_exiting.load() && !t_runs_exit) park();
}

// Counted before the flag is read, and the hook sets the flag before it
// reads the count: either the hook waits for this thread, or the thread
// sees the flag and parks.
LibraryWork::LibraryWork() noexcept {
  g_inside.fetch_add(1);
  ++t_inside;
  park_if_exiting();
}

LibraryWork::~LibraryWork() {
  --t_inside;
  g_inside.fetch_sub(1);
  park_if_exiting();
}

void install_exit_hook() noexcept {
  static std::atomic<bool> installed{false};
  if (!installed.exchange(true)) std::atexit(on_exit);
}

}  // namespace vm
