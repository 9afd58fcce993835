/*
 * Checks remove_data_file_locked against a folder lock held by another process. A forked child
 * takes a PathLock on the agent folder, reports over one pipe that it holds it, and keeps it until
 * its read on a second pipe ends. The removal must leave the file in place while the child holds
 * the lock, and remove it once the lock is let go. A missing file or missing folder is a no-op
 * that creates nothing, and a symlink standing in for a folder on the way raises an OS error and
 * leaves the linked file intact.
 */
#include "store/locked_removal.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/atomic_write.hpp"
#include "store/path_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting_call.hpp"

namespace {

using vmtest::TempDir;

TEST(LockedRemoval, WaitsForTheFolderLockOfAnotherProcess) {
  TempDir dir;
  vm::make_dirs(dir / "agents/a");
  const std::string file = dir / "agents/a/vectors.json";
  vm::store::atomic_write_file(file, "{}");
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();  // before any thread of this test
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(locked[0]);
    close(release[1]);  // so the read below ends when the test closes its end
    try {
      vm::store::PathLock lock(dir / "agents/a");
      char c = 'x';
      (void)!write(locked[1], &c, 1);
      (void)!read(release[0], &c, 1);
    } catch (...) {
      // Any failure to take the lock ends the child at once with status 1, so it never returns
      // into the test framework's code.
      _exit(1);
    }
    _exit(0);
  }
  // The parent closes the ends it does not use, so the child's read on release ends only when the
  // holder closes release[1].
  close(locked[1]);
  close(release[0]);
  // Closing the pipe releases the child's lock, however this test ends.
  struct Holder {
    pid_t pid;
    int release;
    // Setting release to -1 makes a second call, such as the one from the destructor after an
    // explicit call, do nothing instead of closing and waiting again.
    void let_go() {
      if (release < 0) return;
      close(release);
      release = -1;
      waitpid(pid, nullptr, 0);
    }
    ~Holder() { let_go(); }
  } holder{child, release[1]};
  char c = 'x';
  // Blocks until the child has the lock, so the removal cannot start before the lock is held.
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  vmtest::WaitingCall removal([&] { vm::store::remove_data_file_locked(file, dir.path()); });
  EXPECT_TRUE(removal.held_off([&] { return !vm::py_exists(file); }));
  // Lets the child exit, and thereby drop its lock, before join waits for the removal.
  holder.let_go();
  removal.join();
  EXPECT_FALSE(vm::py_exists(file));

  // Nothing there, or not even the folder: nothing to do, nothing made.
  vm::store::remove_data_file_locked(file, dir.path());
  // The folder agents/b was never made; the call must not create it.
  vm::store::remove_data_file_locked(dir / "agents/b/vectors.json", dir.path());
  EXPECT_FALSE(vm::py_exists(dir / "agents/b"));
}

TEST(LockedRemoval, RefusesALinkPlantedOnTheWay) {
  TempDir dir, elsewhere;
  vm::make_dirs(dir / "agents");
  vm::store::atomic_write_file(elsewhere / "vectors.json", "{}");
  // agents/a is a link to a different folder that holds a real vectors.json.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "agents/a").c_str()), 0);
  try {
    vm::store::remove_data_file_locked(dir / "agents/a/vectors.json", dir.path());
    ADD_FAILURE() << "no error";
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::OS) << e.what();
  }
  EXPECT_TRUE(vm::py_exists(elsewhere / "vectors.json"));
}

}  // namespace
