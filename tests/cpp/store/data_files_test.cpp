#include "store/data_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/atomic_write.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmtest::TempDir;

// The error a call raises ("" when none).
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::OS) << e.what();
    return e.what();
  }
  return "";
}

TEST(ReadDataFile, RefusesAnythingButARegularFileAtOnce) {
  TempDir dir;
  vm::store::atomic_write_file(dir / "real.json", "{}");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a read would block
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real.json", (dir / "link.json").c_str()), 0);
  const struct {
    std::string path, error;
  } cases[] = {
      {dir / "fifo", "Not a regular file: '" + dir / "fifo" + "'"},
      {"/dev/null", "Not a regular file: '/dev/null'"},
      {dir / "folder", "[Errno 21] Is a directory: '" + dir / "folder" + "'"},
      {dir / "link.json", "Not a regular file: '" + dir / "link.json" + "'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { vm::store::read_data_file(c.path); }), c.error);
    EXPECT_EQ(error_of([&] { vm::store::read_data_file_if_exists(c.path); }), c.error);
    EXPECT_EQ(error_of([&] { vm::store::read_data_file_bytes_if_exists(c.path); }), c.error);
  }
  // A source the user names may be a link to a regular file, never to a FIFO.
  EXPECT_EQ(vm::store::read_user_file(dir / "link.json"), "{}");
  ASSERT_EQ(symlink("fifo", (dir / "fifo-link").c_str()), 0);
  EXPECT_EQ(error_of([&] { vm::store::read_user_file(dir / "fifo-link"); }),
            "Not a regular file: '" + dir / "fifo-link" + "'");

  EXPECT_EQ(vm::store::read_data_file(dir / "real.json"), "{}");
  EXPECT_FALSE(vm::store::read_data_file_if_exists(dir / "missing"));
  EXPECT_FALSE(vm::store::read_data_file_if_exists(dir / "real.json/below"));
  EXPECT_EQ(error_of([&] { vm::store::read_data_file(dir / "missing"); }),
            "[Errno 2] No such file or directory: '" + dir / "missing" + "'");
}

// The byte reader for large files (read in pieces on several threads) gives
// exactly the file's bytes, whatever their size.
TEST(ReadDataFile, BytesOfLargeAndSmallFiles) {
  TempDir dir;
  std::string big(size_t{70} << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::string& bytes : {std::string(), std::string("{}"), big}) {
    vm::store::atomic_write_file(dir / "f", bytes);
    auto read = vm::store::read_data_file_bytes_if_exists(dir / "f");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->view() == bytes) << bytes.size();
  }
  EXPECT_FALSE(vm::store::read_data_file_bytes_if_exists(dir / "missing"));
  EXPECT_FALSE(vm::store::read_data_file_bytes_if_exists(dir / "f/below"));
}

TEST(MakeDataDirs, RefusesALinkWhereAFolderShouldBe) {
  TempDir dir;
  vm::store::make_data_dirs(dir / "a/b");
  vm::store::make_data_dirs(dir / "a/b");  // existing: fine
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "agent").c_str()), 0);
  EXPECT_EQ(error_of([&] { vm::store::make_data_dirs(dir / "agent"); }),
            "[Errno 20] Not a directory: '" + dir / "agent" + "'");

  // Below a root, a link at any level is refused before anything is made
  // through it; the root itself may be a link.
  vm::make_dirs(dir / "outside");
  vm::make_dirs(dir / "data/agents");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "data/agents/x").c_str()), 0);
  EXPECT_EQ(error_of([&] { vm::store::make_data_dirs(dir / "data/agents/x/file_contexts", dir / "data"); }),
            "[Errno 20] Not a directory: '" + dir / "data/agents/x" + "'");
  EXPECT_TRUE(vm::list_dir(dir / "outside").empty());
  ASSERT_EQ(symlink((dir / "data").c_str(), (dir / "root-link").c_str()), 0);
  vm::store::make_data_dirs(dir / "root-link/agents/y/file_contexts", dir / "root-link/");
  EXPECT_TRUE(vm::is_dir(dir / "data/agents/y/file_contexts"));
}

TEST(MakeDataDirs, AFileInTheWayFailsAsOsMakedirsDoes) {
  // os.makedirs: mkdir of the folder itself meets the file (EEXIST), or
  // mkdir one level below the file fails (ENOTDIR on that level).
  TempDir dir;
  vm::make_dirs(dir / "data/refs/heads");
  vm::store::atomic_write_file(dir / "data/refs/heads/team", "sha");
  EXPECT_EQ(error_of([&] { vm::store::make_data_dirs(dir / "data/refs/heads/team", dir / "data"); }),
            "[Errno 17] File exists: '" + dir / "data/refs/heads/team" + "'");
  EXPECT_EQ(error_of([&] { vm::store::make_data_dirs(dir / "data/refs/heads/team/alpha/beta", dir / "data"); }),
            "[Errno 20] Not a directory: '" + dir / "data/refs/heads/team/alpha" + "'");
  EXPECT_EQ(vm::read_file(dir / "data/refs/heads/team"), "sha");
}

TEST(MoveAside, OnlyTheFileThatFailedIsSetAside) {
  TempDir dir;
  const std::string p = dir / "vectors.json";
  vm::store::atomic_write_file(p, "{bad");
  const auto bad = vm::store::file_stamp(p);
  ASSERT_TRUE(bad);
  vm::store::atomic_write_file(p, "{}");  // another process repaired it meanwhile
  EXPECT_FALSE(vm::store::move_aside_if_unchanged(p, *bad));
  EXPECT_EQ(vm::read_file(p), "{}");

  const auto now = vm::store::file_stamp(p);
  const auto aside = vm::store::move_aside_if_unchanged(p, *now);
  ASSERT_TRUE(aside);
  EXPECT_EQ(vm::read_file(*aside), "{}");
  EXPECT_FALSE(vm::py_exists(p));
}

TEST(ReplaceFailedFile, TheFailedFileStaysInPlaceUntilItsReplacementIsWritten) {
  TempDir dir;
  const std::string p = dir / "vectors.json";
  vm::store::atomic_write_file(p, "{bad");
  const auto bad = vm::store::file_stamp(p);
  // A replacement that cannot be written: the failed file stays, alone.
  EXPECT_THROW(vm::store::replace_failed_file(p, bad, [&] { vm::throw_os(ENOSPC, p); }), vm::OSErrorEx);
  EXPECT_EQ(vm::list_dir(dir.path()), std::vector<std::string>{"vectors.json"});
  EXPECT_EQ(vm::read_file(p), "{bad");
  // One written: the failed file is kept aside.
  vm::store::replace_failed_file(p, vm::store::file_stamp(p), [&] { vm::store::atomic_write_file(p, "{}"); });
  auto names = vm::list_dir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_EQ(vm::read_file(dir / n), n == "vectors.json" ? "{}" : "{bad");
  // A file that changed since it failed is not the failed one: nothing aside.
  vm::store::replace_failed_file(p, bad, [&] { vm::store::atomic_write_file(p, "{\"a\": [1]}"); });
  EXPECT_EQ(vm::list_dir(dir.path()).size(), 2u);
}

}  // namespace
