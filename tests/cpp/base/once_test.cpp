/*
 * Tests vm::OnceFlag::run. A callable that throws leaves the work undone, so the next run performs
 * it, and once a run completes, later calls do nothing. Threads that arrive during a run block
 * until it finishes and then return without running their own callable.
 */
#include "base/once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace {

TEST(OnceFlag, AFailedRunLeavesTheWorkForTheNextCallerAndADoneOneRunsNoMore) {
  vm::OnceFlag once;
  int runs = 0;
  EXPECT_THROW(once.run([&] {
    ++runs;
    throw std::bad_alloc();
  }),
               std::bad_alloc);
  once.run([&] { ++runs; });
  once.run([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(OnceFlag, CallersThatMeetARunWaitForItAndRunNothingThemselves) {
  vm::OnceFlag once;
  std::atomic<int> runs{0};
  std::atomic<bool> seen_done{true};
  bool done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      once.run([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++runs;
        done = true;
      });
      // done is a plain bool, so reading it here also checks that each waiter sees the worker's
      // write once run returns.
      if (!done) seen_done = false;  // every caller returns after the work is done
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(seen_done);
}

}  // namespace
