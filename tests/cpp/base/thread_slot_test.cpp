#include "base/thread_slot.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_alive{0};
struct Counted {
  Counted() { ++g_alive; }
  ~Counted() { --g_alive; }
  int value = 0;
};

TEST(ThreadSlot, EachThreadHasItsOwnObjectFreedWhenTheThreadEnds) {
  vm::ThreadSlot<Counted> slot;
  EXPECT_EQ(slot.find(), nullptr);
  slot.get().value = -1;
  std::set<Counted*> seen{&slot.get()};
  std::vector<std::thread> threads;
  std::vector<Counted*> made(8);
  std::latch all_made(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      EXPECT_EQ(slot.find(), nullptr);
      slot.get().value = t;
      made[t] = slot.find();
      all_made.arrive_and_wait();  // every object alive at once
      EXPECT_EQ(slot.get().value, t);
    });
  for (auto& t : threads) t.join();
  seen.insert(made.begin(), made.end());
  EXPECT_EQ(seen.size(), 9u);  // never shared
  EXPECT_EQ(g_alive.load(), 1);  // only the main thread's remains
  EXPECT_EQ(slot.get().value, -1);
}

// The key is made on first use: a slot whose key cannot be made loads all the
// same, refuses get() with OSError(EAGAIN) and works once keys are free again.
TEST(ThreadSlot, NoThreadKeyLeftFailsTheUseNotTheMaking) {
  std::vector<pthread_key_t> taken;
  pthread_key_t k;
  int rc = 0;
  while ((rc = pthread_key_create(&k, nullptr)) == 0) taken.push_back(k);
  ASSERT_EQ(rc, EAGAIN);
  vm::ThreadSlot<Counted> slot;
  EXPECT_EQ(slot.find(), nullptr);
  try {
    slot.get();
    ADD_FAILURE() << "get() made an object without a key";
  } catch (const vm::OSErrorEx& e) {
    EXPECT_EQ(e.err(), EAGAIN);
  }
  for (pthread_key_t key : taken) pthread_key_delete(key);
  slot.get().value = 7;
  EXPECT_EQ(slot.find()->value, 7);
}

}  // namespace
