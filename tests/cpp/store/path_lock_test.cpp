#include "store/path_lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmtest::TempDir;
using vmtest::wait_bounded;

// Whether `fd` has something to read, without waiting.
bool readable_now(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval now{0, 0};
  return select(fd + 1, &set, nullptr, nullptr, &now) == 1;
}

TEST(PathLock, TwoStoresOnOneFolderShareItsLock) {
  TempDir dir;
  vm::make_dirs(dir / "agents/a");
  // Two spellings of one folder, as two store objects might hold them.
  const std::string one = dir / "agents/a", two = dir / "agents/../agents/a/.";
  std::atomic<int> inside{0}, most{0};
  auto worker = [&](const std::string& folder) {
    for (int i = 0; i < 200; ++i) {
      vm::store::PathLock lock(folder);
      const int n = ++inside;
      most = std::max(most.load(), n);
      std::this_thread::yield();
      --inside;
    }
  };
  std::thread t1(worker, one), t2(worker, two), t3(worker, one);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(PathLock, ExcludesAnotherProcessUntilReleased) {
  // Held exclusive or shared by a child: an exclusive lock waits for it, a
  // shared one is taken beside a shared hold at once.
  TempDir dir;
  const std::function<void()> made = [] {};
  for (vm::store::LockMode mode : {vm::store::LockMode::Exclusive, vm::store::LockMode::Shared}) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        vm::store::PathLock lock(dir.path(), made, mode);
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!write(done[1], &c, 1);  // released right after this
      }
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    if (mode == vm::store::LockMode::Shared) {
      vm::store::PathLock lock(dir.path(), made, mode);
      EXPECT_FALSE(readable_now(done[0]));  // the child still holds it
    }
    {
      vm::store::PathLock lock(dir.path());  // waits for the child
      EXPECT_TRUE(readable_now(done[0]));  // the child had finished
    }
    EXPECT_EQ(wait_bounded(child), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
}

TEST(PathLock, AMissingFolderIsAnError) {
  TempDir dir;
  try {
    vm::store::PathLock lock(dir / "missing");
    ADD_FAILURE();
  } catch (const vm::OSErrorEx& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
}

TEST(PathLock, AChildForkedWhileAThreadHoldsTheLockTakesItAgain) {
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      vm::store::PathLock lock(dir.path());
      held = true;
      while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    int checked[2];
    ASSERT_EQ(pipe(checked), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Its copy of the holder's descriptor is closed, yet the parent's
      // lock stands; once the parent lets go, the lock is the child's to take.
      const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
      const bool parent_holds = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      char c = 'x';
      (void)!write(checked[1], &c, 1);
      if (!parent_holds) _exit(2);
      vm::store::PathLock lock(dir.path());
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(checked[0], &c, 1), 1);
    release = true;
    holder.join();
    ASSERT_EQ(wait_bounded(child), 0) << "round " << round;
    close(checked[0]);
    close(checked[1]);
  }
}

TEST(PathLock, AFolderRemovedWhileWaitingIsLockedAsItIsNow) {
  // One process waits for the lock of a folder another removes and makes
  // again: it must end up holding the lock of the folder now at the path.
  TempDir dir;
  const std::string folder = dir / "agent";
  vm::make_dirs(folder);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(3);
    vm::store::PathLock lock(folder);  // waits while the parent holds it
    // Held: no other descriptor of the folder at the path can take it.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  {
    vm::store::PathLock lock(folder);
    char c = 'x';
    ASSERT_EQ(write(go[1], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the child start waiting
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  }
  EXPECT_EQ(wait_bounded(child), 0);
  close(go[0]);
  close(go[1]);
}

TEST(PathLock, SharedHoldersMeetEachOtherButNeverAnExclusiveOne) {
  // Threads of one process; ExcludesAnotherProcessUntilReleased has processes.
  TempDir dir;
  const std::function<void()> made = [] {};
  using vm::store::LockMode;
  std::atomic<int> shared{0}, exclusive{0}, most_shared{0};
  std::atomic<bool> overlap{false};
  auto reader = [&] {
    for (int i = 0; i < 300; ++i) {
      vm::store::PathLock lock(dir.path(), made, LockMode::Shared);
      const int n = ++shared;
      most_shared = std::max(most_shared.load(), n);
      if (exclusive) overlap = true;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      --shared;
    }
  };
  auto writer = [&] {
    for (int i = 0; i < 100; ++i) {
      vm::store::PathLock lock(dir.path());
      ++exclusive;
      if (shared) overlap = true;
      std::this_thread::yield();
      --exclusive;
    }
  };
  std::thread r1(reader), r2(reader), r3(reader), w(writer);
  for (std::thread* t : {&r1, &r2, &r3, &w}) t->join();
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(most_shared.load(), 1);
}

}  // namespace
