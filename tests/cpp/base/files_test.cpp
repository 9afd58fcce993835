/*
 * Tests the file helpers that atomic_write_file and its neighbours rely on. They cover how a
 * replacing write handles modes, failures, symlinks and concurrent writers, and the OSError-style
 * messages from reads. They also cover move_aside's numbered names, make_dirs, the link-following
 * existence checks, remove_tree, list_dir's UTF-8 filter, and the refusal of paths that contain
 * NUL. Each case works inside its own TempDir. Tests that change the umask, resource limits,
 * permissions or the injected clock put them back before checking results.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "support/temp_dir.hpp"
#include "support/tz_scope.hpp"

namespace {

using vmtest::TempDir;

// Keeps the permission and special bits (07777) from stat, which follows symlinks. A failed stat
// is recorded as a test failure and leaves the zeroed struct, giving 0.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs fn, expecting an OSErrorEx with this errno; returns its message.
std::string os_error_of(const std::function<void()>& fn, int want_errno) {
  // Exceptions other than OSErrorEx pass through. If nothing is thrown, the failure is recorded
  // and an empty message is returned.
  try {
    fn();
  } catch (const vm::OSErrorEx& e) {
    EXPECT_EQ(e.err(), want_errno) << e.what();
    EXPECT_EQ(e.kind(), vm::ErrorKind::OS);
    return e.what();
  }
  ADD_FAILURE() << "no OSErrorEx";
  return "";
}

TEST(AtomicWrite, CreatesWithUmaskModeAndKeepsAnOldMode) {
  TempDir dir;
  // Under umask 027 the expected 0640 is 0666 with group write and every bit for others cleared.
  // The umask is restored at once, so other tests keep the old one.
  const mode_t old_umask = umask(027);
  vm::store::atomic_write_file(dir / "new.json", "{}");
  umask(old_umask);
  EXPECT_EQ(vm::read_file(dir / "new.json"), "{}");
  EXPECT_EQ(mode_of(dir / "new.json"), 0640u);

  // After a chmod to 0604, a rewrite keeps 0604 instead of taking the umask mode again.
  chmod((dir / "new.json").c_str(), 0604);
  // The length 4 is given explicitly so the embedded NUL and the 0xff byte both reach the file.
  vm::store::atomic_write_file(dir / "new.json", std::string("a\0b\xff", 4));
  EXPECT_EQ(vm::read_file(dir / "new.json"), std::string("a\0b\xff", 4));
  EXPECT_EQ(mode_of(dir / "new.json"), 0604u);

  vm::store::atomic_write_file(dir / "new.json", "");
  EXPECT_EQ(vm::read_file(dir / "new.json"), "");
  EXPECT_EQ(vm::list_dir(dir.path()), std::vector<std::string>{"new.json"});  // no temp files left
}

TEST(AtomicWrite, FailuresLeaveTheOldFileAndNoTempFile) {
  TempDir dir;
  const std::string target = dir / "data.json";
  vm::store::atomic_write_file(target, "old bytes");

  // The target is a directory.
  vm::make_dirs(dir / "sub");
  // The message takes the Python form "[Errno N] text: 'path'", and the existing directory is left
  // in place.
  EXPECT_EQ(os_error_of([&] { vm::store::atomic_write_file(dir / "sub", "x"); }, EISDIR),
            "[Errno 21] Is a directory: '" + (dir / "sub") + "'");
  EXPECT_TRUE(vm::is_dir(dir / "sub"));
  // The directory does not exist.
  os_error_of([&] { vm::store::atomic_write_file(dir / "missing/data.json", "x"); }, ENOENT);

  // A write that fails half-way (the file size limit is hit).
  struct rlimit old_limit {};
  // RLIMIT_FSIZE drops to 4096 bytes so the 100000-byte write fails partway with EFBIG. SIGXFSZ is
  // ignored because its default action would kill the test process. Both are restored afterwards.
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  os_error_of([&] { vm::store::atomic_write_file(target, std::string(100000, 'n')); }, EFBIG);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(vm::read_file(target), "old bytes");

  // Root bypasses permission checks, so both EACCES cases run only for other users.
  if (geteuid() != 0) {  // root writes anywhere
    chmod(dir.path().c_str(), 0555);
    os_error_of([&] { vm::store::atomic_write_file(target, "new"); }, EACCES);
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(vm::read_file(target), "old bytes");
    // The directory is writable again here, yet a 0444 target is still refused with EACCES and
    // keeps its bytes.
    chmod(target.c_str(), 0444);  // a read-only file is not replaced either
    os_error_of([&] { vm::store::atomic_write_file(target, "new"); }, EACCES);
    chmod(target.c_str(), 0644);
    EXPECT_EQ(vm::read_file(target), "old bytes");
  }
  auto names = vm::list_dir(dir.path());
  // The names are sorted before comparing, so the check does not depend on list_dir's order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data.json", "sub"}));
}

TEST(AtomicWrite, ReplacesASymlinkAndNeverTearsUnderConcurrency) {
  TempDir dir;
  vm::store::atomic_write_file(dir / "real.txt", "one");
  ASSERT_EQ(symlink("real.txt", (dir / "link.txt").c_str()), 0);
  // Writing through the link path replaces the link itself with a regular file (lstat shows
  // S_ISREG), and real.txt keeps "one".
  vm::store::atomic_write_file(dir / "link.txt", "two");
  EXPECT_EQ(vm::read_file(dir / "real.txt"), "one");  // never written through
  EXPECT_EQ(vm::read_file(dir / "link.txt"), "two");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  const std::string target = dir / "shared.bin";
  std::vector<std::thread> writers;
  // Eight writers each write 20000 copies of their own letter 50 times. Any read that mixes two
  // letters or sees a short file breaks the two ASSERTs below.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) vm::store::atomic_write_file(target, std::string(20000, static_cast<char>('a' + t)));
    });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto bytes = vm::read_file_if_exists(target);
      // The reader may run before the first write has landed.
      if (!bytes) continue;
      ASSERT_EQ(bytes->size(), 20000u);
      ASSERT_EQ(std::count(bytes->begin(), bytes->end(), (*bytes)[0]), 20000);
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  // Only real.txt, link.txt and shared.bin remain, so no writer left a temporary file behind.
  EXPECT_EQ(vm::list_dir(dir.path()).size(), 3u);
}

TEST(ReadFile, ErrorsAndAbsence) {
  TempDir dir;
  vm::store::atomic_write_file(dir / "f", "x");
  EXPECT_EQ(os_error_of([&] { vm::read_file(dir / "nope"); }, ENOENT),
            "[Errno 2] No such file or directory: '" + (dir / "nope") + "'");
  os_error_of([&] { vm::read_file(dir.path()); }, EISDIR);
  os_error_of([&] { vm::read_file(dir / "f/child"); }, ENOTDIR);
  EXPECT_EQ(vm::read_file_if_exists(dir / "nope"), std::nullopt);
  EXPECT_EQ(vm::read_file_if_exists(dir / "f/child"), std::nullopt);
  os_error_of([&] { vm::read_file_if_exists(dir.path()); }, EISDIR);
}

TEST(MoveAside, KeepsTheBytesUnderAFreshName) {
  TempDir dir;
  vmtest::TzScope tz("UTC");
  // With the clock fixed, every move_aside gets the same stamp. The first takes the plain suffix
  // and the next ones add -1 and -2 because the earlier names are taken.
  vm::set_clock_for_tests([] { return vm::WallTime{1735787045, 678901}; });
  const std::string p = dir / "vectors.json";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    vm::store::atomic_write_file(p, "bad " + std::to_string(i));
    names.push_back(vm::store::move_aside(p));
  }
  vm::set_clock_for_tests(nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{p + ".corrupt-20250102T030405", p + ".corrupt-20250102T030405-1",
                                             p + ".corrupt-20250102T030405-2"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vm::read_file(names[i]), "bad " + std::to_string(i));
  EXPECT_FALSE(vm::py_exists(p));
  os_error_of([&] { vm::store::move_aside(p); }, ENOENT);
}

TEST(MakeDirs, CreatesParentsAndRefusesFiles) {
  TempDir dir;
  vm::make_dirs(dir / "a/b/c/");
  EXPECT_TRUE(vm::is_dir(dir / "a/b/c"));
  vm::make_dirs(dir / "a/b/c");  // exists: fine
  vm::make_dirs(dir / "a/./d");
  EXPECT_TRUE(vm::is_dir(dir / "a/d"));
  vm::store::atomic_write_file(dir / "file", "x");
  // A file where a directory is wanted gives EEXIST; a file partway along the path gives ENOTDIR,
  // however deep the rest goes.
  os_error_of([&] { vm::make_dirs(dir / "file"); }, EEXIST);
  os_error_of([&] { vm::make_dirs(dir / "file/sub"); }, ENOTDIR);
  os_error_of([&] { vm::make_dirs(dir / "file/sub/deeper"); }, ENOTDIR);
}

TEST(FileTests, FollowLinksLikeOsPath) {
  TempDir dir;
  vm::store::atomic_write_file(dir / "f", "x");
  vm::make_dirs(dir / "d");
  ASSERT_EQ(symlink("gone", (dir / "broken").c_str()), 0);
  ASSERT_EQ(symlink("d", (dir / "dlink").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // All three checks follow links: a broken link does not exist, and a link to a directory is a
  // directory. A fifo exists but is neither a directory nor a regular file.
  const struct {
    std::string name;
    bool exists, dir, file;
  } cases[] = {
      {"f", true, false, true},     {"d", true, true, false},     {"broken", false, false, false},
      {"dlink", true, true, false}, {"fifo", true, false, false}, {"none", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vm::py_exists(dir / c.name), c.exists) << c.name;
    EXPECT_EQ(vm::is_dir(dir / c.name), c.dir) << c.name;
    EXPECT_EQ(vm::is_regular_file(dir / c.name), c.file) << c.name;
  }
  const std::string with_nul = (dir / "f") + std::string("\0x", 2);
  EXPECT_FALSE(vm::py_exists(with_nul));
  EXPECT_FALSE(vm::is_dir(with_nul));
  EXPECT_FALSE(vm::is_regular_file(with_nul));
}

TEST(RemoveTree, RemovesContentsButNeverFollowsLinks) {
  TempDir dir;
  vm::make_dirs(dir / "outside");
  vm::store::atomic_write_file(dir / "outside/keep", "k");
  vm::make_dirs(dir / "tree/x/y");
  vm::store::atomic_write_file(dir / "tree/x/y/f", "f");
  vm::store::atomic_write_file(dir / "tree/g", "g");
  // An absolute link inside the tree points at outside. outside/keep surviving shows the link was
  // removed without following it.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/x/link").c_str()), 0);
  vm::remove_tree(dir / "tree");
  EXPECT_FALSE(vm::py_exists(dir / "tree"));
  EXPECT_EQ(vm::read_file(dir / "outside/keep"), "k");
  vm::remove_tree(dir / "tree");  // missing: fine
  os_error_of([&] { vm::remove_tree(dir / "outside/keep"); }, ENOTDIR);
}

TEST(ListDir, SkipsNamesWithoutUtf8Form) {
  TempDir dir;
  // Three names hold bytes that are not valid UTF-8: a stray 0xff, an overlong form and an encoded
  // surrogate. Only the other three, dot file included, are listed.
  for (const std::string name : {"a.txt", "caf\xc3\xa9", "bad\xff", "over\xc0\xaf", "sur\xed\xa0\x80", ".hidden"})
    vm::store::atomic_write_file(dir / name, "");
  auto names = vm::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.txt", "caf\xc3\xa9"}));
  os_error_of([&] { vm::list_dir(dir / "none"); }, ENOENT);
  os_error_of([&] { vm::list_dir(dir / "a.txt"); }, ENOTDIR);
}

TEST(PathsWithNul, AreRefusedBeforeAnyCall) {
  // The length 7 keeps the NUL inside the std::string.
  const std::string p("dir/a\0b", 7);
  const std::vector<std::function<void()>> calls = {
      [&] { vm::store::atomic_write_file(p, "x"); },
      [&] { vm::read_file(p); },
      [&] { vm::read_file_if_exists(p); },
      [&] { vm::store::move_aside(p); },
      [&] { vm::make_dirs(p); },
      [&] { vm::remove_tree(p); },
      [&] { vm::list_dir(p); },
      [&] { vm::check_no_nul(p); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << " accepted a NUL";
    } catch (const vm::Error& e) {
      EXPECT_EQ(e.kind(), vm::ErrorKind::Value) << i;
      EXPECT_STREQ(e.what(), "embedded null byte") << i;
    }
  }
  // make_dirs would otherwise have created "dir", so its absence shows the NUL check runs before
  // any filesystem call.
  EXPECT_FALSE(vm::py_exists("dir"));  // nothing was created
}

}  // namespace
