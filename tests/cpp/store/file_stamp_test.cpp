// When a stamp tells that a file is the one seen before: only with the file
// system's handle, never by its stat fields alone, which a later file on a
// freed inode number meets again within one unit of the file system's times.
#include "store/file_stamp.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/files.hpp"
#include "store/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

using vm::store::FileStamp;
using vmtest::TempDir;

// The test-only switches, restored at scope end.
struct Seams {
  Seams(bool whole_seconds, bool no_handles) {
    vm::store::set_whole_second_stamps_for_tests(whole_seconds);
    vm::store::set_no_stamp_handles_for_tests(no_handles);
  }
  ~Seams() {
    vm::store::set_whole_second_stamps_for_tests(false);
    vm::store::set_no_stamp_handles_for_tests(false);
  }
};

void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// `text` renamed over `path` from a new file.
void rename_over(const std::string& path, const std::string& text) {
  write_file(path + ".new", text);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

bool same_stat_fields(const FileStamp& a, const FileStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns && a.mode == b.mode;
}

TEST(FileStamp, EqualOnlyForTheSameHandleAndStat) {
  TempDir dir;
  const std::string p = dir / "f";
  write_file(p, "one");
  const FileStamp seen = *vm::store::file_stamp(p);
  ASSERT_TRUE(seen.handle.known()) << "this file system gives no handles";

  FileStamp other_file = seen;  // another file, every stat field the same
  other_file.handle.bytes[0] ^= 1;
  FileStamp no_handle = seen;
  no_handle.handle = {};
  FileStamp grown = seen;
  grown.size += 1;
  const struct {
    const char* name;
    FileStamp now;
    bool same, shows_change;
  } cases[] = {
      {"the same file, unchanged", *vm::store::file_stamp(p), true, false},
      {"the same file, through a descriptor", vm::store::fd_stamp(vm::store::UniqueFd(::open(p.c_str(), O_RDONLY)).get(), p),
       true, false},
      {"another handle, the same stat", other_file, false, true},
      {"no handle", no_handle, false, false},
      {"the same handle, another size", grown, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen == c.now, c.same);
    EXPECT_EQ(c.now == seen, c.same);
    EXPECT_EQ(vm::store::shows_change(seen, c.now), c.shows_change);
  }
  FileStamp none = seen;
  none.handle = {};
  EXPECT_FALSE(none == none) << "without a handle no stamp equals another, itself included";
}

TEST(FileStamp, AFileBackOnTheInodeNumberWithinTheSecondIsAnother) {
  // Whole-second times, as ext4 with 128-byte inodes keeps them: a file
  // renamed over twice lands on the first one's inode number at its size.
  Seams seams(true, false);
  TempDir dir;
  const std::string p = dir / "f";
  for (int round = 0; round < 20; ++round) {
    rename_over(p, "aaaa");
    const FileStamp seen = *vm::store::file_stamp(p);
    rename_over(p, "bbbb");
    rename_over(p, "cccc");
    const FileStamp now = *vm::store::file_stamp(p);
    if (!same_stat_fields(seen, now)) continue;  // another inode number, or the second turned
    EXPECT_FALSE(seen == now);
    EXPECT_TRUE(vm::store::shows_change(seen, now));
    return;
  }
  GTEST_SKIP() << "this file system does not hand a freed inode number out again";
}

TEST(FileStamp, WithoutHandlesNothingIsTakenForUnchanged) {
  Seams seams(false, true);
  TempDir dir;
  const std::string p = dir / "f";
  write_file(p, "one");
  const auto a = vm::store::file_stamp(p), b = vm::store::file_stamp(p);
  EXPECT_FALSE(a->handle.known());
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(vm::store::shows_change(*a, *b));

  // A held file's name is told by its inode number, handles or not: a wait
  // for it never turns into a retry without end.
  vm::store::UniqueFd fd(::open(p.c_str(), O_RDONLY));
  EXPECT_TRUE(vm::store::held_file_is_at(fd.get(), p, false, p));
  EXPECT_TRUE(vm::store::held_file_is_at_if_known(fd.get(), p));
  rename_over(p, "two");
  EXPECT_FALSE(vm::store::held_file_is_at(fd.get(), p, false, p));
  EXPECT_FALSE(vm::store::held_file_is_at_if_known(fd.get(), p));
  EXPECT_FALSE(vm::store::held_file_is_at(fd.get(), dir / "missing", false, p));
}

TEST(FileStamp, AFolderStampTellsNoChangeOnlyOnceItsTimesAreSettled) {
  Seams seams(true, false);
  TempDir dir;
  const std::string sub = dir / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  write_file(sub + "/f", "x");
  EXPECT_FALSE(vm::store::folder_stamp(sub).settled) << "changed this very second";
  const struct timespec old[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sub.c_str(), old, 0), 0);
  // The change time stays now: the folder is settled only once both are past.
  EXPECT_FALSE(vm::store::folder_stamp(sub).settled);
  EXPECT_TRUE(vm::store::folder_stamp(dir / "missing").settled);
  // Finer times: settled once the clock is a few ticks past them (at once
  // where every change after a stat gets a later time).
  vm::store::set_whole_second_stamps_for_tests(false);
  write_file(sub + "/g", "y");
  ::usleep(50000);
  EXPECT_TRUE(vm::store::folder_stamp(sub).settled);
  EXPECT_FALSE(vm::store::folder_stamp(dir / "missing").stamp);
}

}  // namespace
