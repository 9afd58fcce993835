// Owner files made the named way, as on a file system that cannot make a
// file unnamed: locked before they take their owner name, and the ".new"
// name and making lock a killed maker leaves cleared only when no maker is
// between its steps.
#include "store/temp_names.hpp"

#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>

#include "base/files.hpp"
#include "store/atomic_write.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmtest::TempDir;

// From here on, this process's opens of an unnamed file (O_TMPFILE) fail
// with EOPNOTSUPP, as on a file system without them.
bool refuse_unnamed_files() {
  constexpr unsigned kUnnamedBit = 020000000;  // O_TMPFILE without O_DIRECTORY
  constexpr unsigned kFlagsLow = offsetof(seccomp_data, args[2]) + (BYTE_ORDER == BIG_ENDIAN ? 4 : 0);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamedBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs `body` in a forked child that cannot make unnamed files; the child's
// exit status (0 when every check held, else the number of the first that
// failed; 99 when the filter could not be set).
int without_unnamed_files(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    int code = 99;
    if (refuse_unnamed_files()) {
      try {
        code = body();
      } catch (...) {
        code = 98;
      }
    }
    _exit(code);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names = vm::list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Whether another open of `path` can take its lock now.
bool lockable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool got = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return got;
}

TEST(TempNames, AnOwnerFileMadeTheNamedWayIsLockedUnderItsNameAndLeavesNoOtherName) {
  TempDir dir;
  const int code = without_unnamed_files([&] {
    if (::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666) >= 0 || errno != EOPNOTSUPP) return 1;
    vm::store::TempName name(dir.path(), dir / "x");
    vm::store::atomic_write_file(dir / "data.json", "{}");  // a write takes names of its own too
    const std::string owner = name.path().substr(0, name.path().rfind('-'));
    // Only the owner file: no ".new" name, and the making lock is gone.
    std::vector<std::string> want{vm::py_basename(owner), "data.json"};
    std::sort(want.begin(), want.end());
    if (sorted_names(dir.path()) != want) return 2;
    if (lockable(owner)) return 3;
    // A clean-up here leaves what a live owner holds.
    vm::store::remove_stale_temps(dir.path());
    if (!vm::py_exists(owner)) return 4;
    name.reset();
    if (sorted_names(dir.path()) != std::vector<std::string>{"data.json"}) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(TempNames, AKilledMakersNewNameIsClearedOnlyWhileNoMakerIsBetweenItsSteps) {
  // The making lock: held (shared) by a maker between its steps, there but
  // free (made before this process, or since), or missing; with a ".new"
  // name beside it or not.
  enum class Making { kHeld, kFreeOld, kFreeNew, kMissing };
  const std::string fresh_name = ".tmp-0123456789abcdef.new";
  for (const Making making : {Making::kHeld, Making::kFreeOld, Making::kFreeNew, Making::kMissing}) {
    for (const bool fresh : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(making)) + (fresh ? " with .new" : ""));
      TempDir dir;
      if (fresh) vm::store::atomic_write_file(dir / fresh_name, "");
      int fd = -1;
      if (making != Making::kMissing) {
        fd = ::open((dir / ".tmp-making").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        if (making == Making::kHeld) {
          ASSERT_EQ(::flock(fd, LOCK_SH), 0);
        }
        if (making != Making::kFreeNew) {
          const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
          ASSERT_EQ(::futimens(fd, old), 0);
        }
      }
      vm::store::remove_stale_temps(dir.path());
      // A free making lock goes with the ".new" names; alone, only when made
      // before this process (a maker may be about to lock one made since). A
      // held one stays, and so do the ".new" names beside it.
      std::vector<std::string> kept;
      if (making == Making::kHeld) kept = fresh ? std::vector<std::string>{fresh_name, ".tmp-making"}
                                                : std::vector<std::string>{".tmp-making"};
      if (making == Making::kFreeNew && !fresh) kept = {".tmp-making"};
      EXPECT_EQ(sorted_names(dir.path()), kept);
      if (fd >= 0) ::close(fd);
    }
  }
  // Both names are the store's own, skipped by listings.
  EXPECT_TRUE(vm::store::is_temp_name(".tmp-making"));
  EXPECT_TRUE(vm::store::is_temp_name(".tmp-0123456789abcdef.new"));
  EXPECT_FALSE(vm::store::is_temp_name(".tmp-0123456789abcdeg.new"));
  EXPECT_FALSE(vm::store::is_temp_name(".tmp-notes.new"));
}

}  // namespace
