#include "base/stop_point.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/fork_guard.hpp"
#include "base/thread_start.hpp"

namespace vm {
namespace {

// The host's check, answering for the thread that installed it only, as the
// binding answers for the main thread only.
std::atomic<std::thread::id> g_stopped_thread{};
std::atomic<int> g_checks{0};
bool stop_here() {
  ++g_checks;
  return std::this_thread::get_id() == g_stopped_thread.load();
}

struct StopCheckInstalled : ::testing::Test {
  void SetUp() override {
    g_checks = 0;
    g_stopped_thread = std::thread::id();
    set_stop_check(stop_here);
  }
  void TearDown() override {
    set_stop_check(nullptr);
    clear_stop();
  }
};

TEST_F(StopCheckInstalled, AStoppedCallStopsItsWorkersAndTheWaitForThem) {
  std::atomic<int> stopped_workers{0};
  bool caught = false;
  const auto started = std::chrono::steady_clock::now();
  try {
    StoppableThreads pool;
    for (int w = 0; w < 3; ++w)
      ASSERT_TRUE(pool.try_start([&]() noexcept {
        try {
          for (;;) {  // a wait without end but for its stop points
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stop_point();
          }
        } catch (const Stopped&) {
          ++stopped_workers;
        }
      }));
    g_stopped_thread = std::this_thread::get_id();
    pool.wait();
  } catch (const Stopped&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(stopped_workers.load(), 3);  // joined when the pool went
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The stop is the call's until it is delivered; the next call starts afresh.
  EXPECT_THROW(stop_point(), Stopped);
  clear_stop();
  g_stopped_thread = std::thread::id();
  EXPECT_NO_THROW(stop_point());
}

TEST_F(StopCheckInstalled, ACallOnAnotherThreadGoesOn) {
  g_stopped_thread = std::this_thread::get_id();
  std::thread other([] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NO_THROW(stop_point());
      std::this_thread::sleep_for(std::chrono::milliseconds(110));
    }
  });
  other.join();
  EXPECT_GE(g_checks.load(), 3);
}

TEST_F(StopCheckInstalled, NoCheckWhileALockOfOursIsHeld) {
  g_stopped_thread = std::this_thread::get_id();
  ForkGuardedMutex mutex;
  {
    std::lock_guard g(mutex);
    EXPECT_NO_THROW(stop_point());
  }
  EXPECT_EQ(g_checks.load(), 0);
  EXPECT_THROW(stop_point(), Stopped);  // the first point outside it
}

}  // namespace
}  // namespace vm
