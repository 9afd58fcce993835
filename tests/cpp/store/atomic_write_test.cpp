#include "store/atomic_write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/data_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmtest::TempDir;

TEST(AtomicWrite, TakesTheLongestNameAFolderAllows) {
  TempDir dir;
  for (size_t len : {233u, 255u}) {
    const std::string name(len, 'r');
    vm::store::atomic_write_file(dir / name, "0123\n");
    EXPECT_EQ(vm::read_file(dir / name), "0123\n");
  }
  auto names = vm::list_dir(dir.path());
  EXPECT_EQ(names.size(), 2u);  // no temporary file left
}

// Makes a file, or a folder holding one, under `name`.
void fill(const std::string& name, bool folder) {
  if (!folder) {
    vm::store::atomic_write_file(name, "left");
    return;
  }
  vm::make_dirs(name + "/sub");
  vm::store::atomic_write_file(name + "/sub/f.json", "[]");
}

TEST(AtomicWrite, StaleTemporaryNamesAreRemovedOnlyOnceTheirOwnerHasEnded) {
  TempDir dir;
  // This process's name, in use.
  vm::store::TempName live(dir.path(), dir / "x");
  fill(live.path(), false);
  // A forked child makes names of its own (never the parent's owner) and
  // ends without giving them up, as a killed writer would.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    vm::store::TempName file(dir.path(), dir / "x"), folder(dir.path(), dir / "x");
    fill(file.path(), false);
    fill(folder.path(), true);
    _exit(file.path().substr(0, file.path().rfind('-')) == live.path().substr(0, live.path().rfind('-')) ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child used its parent's token";
  vm::store::atomic_write_file(dir / "data.json", "{}");
  vm::store::atomic_write_file(dir / ".tmp-notes", "");  // not one of ours
  vm::store::atomic_write_file(dir / ".tmp-4-0", "");    // an earlier version's, without an owner
  ASSERT_EQ(vm::list_dir(dir.path()).size(), 8u);  // two owner files among them

  vm::store::remove_stale_temps(dir.path());
  auto names = vm::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  const std::string live_name = vm::py_basename(live.path());
  const std::string owner = live_name.substr(0, live_name.rfind('-'));
  EXPECT_EQ(names, (std::vector<std::string>{owner, live_name, ".tmp-notes", "data.json"}));
  EXPECT_TRUE(vm::store::is_temp_name(live_name));
  EXPECT_TRUE(vm::store::is_temp_name(owner));
  EXPECT_TRUE(vm::store::is_temp_name(".tmp-4-0"));
  EXPECT_FALSE(vm::store::is_temp_name(".tmp-notes"));
  EXPECT_FALSE(vm::store::is_temp_name(".tmp-12-"));
  EXPECT_FALSE(vm::store::is_temp_name(".tmp-12"));
  // Given up, the name and its owner file go; the file left under it goes
  // with the next clean-up.
  live.reset();
  vm::store::remove_stale_temps(dir.path());
  names = vm::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tmp-notes", "data.json"}));
  vm::store::remove_stale_temps(dir / "missing");  // fine
}

TEST(AtomicWriteStream, PiecesLandInOrderAcrossManyBuffers) {
  TempDir dir;
  const std::string path = dir / "big.json";
  vm::store::atomic_write_file(path, "old");
  // Small pieces through text() and write(), and pieces far larger than the
  // buffer, in turn: several megabytes in all.
  std::string want;
  vm::store::atomic_write_stream(
      path,
      [&](vm::store::AtomicWriteStream& out) {
        for (int i = 0; i < 4000; ++i) {
          const std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 1500), 'a' + i % 26);
          if (i % 3 == 0) {
            out.text() += piece;
            out.spill();
          } else {
            out.write(piece);
          }
          want += piece;
          if (i % 1000 == 999) {
            const std::string large(700 * 1024 + static_cast<size_t>(i), 'L');
            out.write(large);
            want += large;
          }
        }
      },
      vm::store::Durability::Bulk);
  EXPECT_EQ(vm::read_file(path), want);
  EXPECT_EQ(vm::list_dir(dir.path()), std::vector<std::string>{"big.json"});
}

TEST(AtomicWriteStream, AFailureAfterPartOfTheFileIsWrittenLeavesTheOldOne) {
  TempDir dir;
  const std::string path = dir / "data.json";
  vm::store::atomic_write_file(path, "old bytes");
  // Both fail after megabytes went to the temporary file.
  const auto produce = [](vm::store::AtomicWriteStream& out) {
    for (int i = 0; i < 40; ++i) out.write(std::string(100 * 1024, 'n'));
    throw std::runtime_error("the producer failed");
  };
  EXPECT_THROW(vm::store::atomic_write_stream(path, produce), std::runtime_error);
  EXPECT_EQ(vm::read_file(path), "old bytes");

  // The file size limit is hit midway: OSError, as for any failed write.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 1024 * 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      vm::store::atomic_write_stream(path, [](vm::store::AtomicWriteStream& out) {
        for (int i = 0; i < 40; ++i) {
          out.text() += std::string(100 * 1024, 'n');
          out.spill();
        }
      });
    } catch (const vm::OSErrorEx& e) {
      _exit(e.err() == EFBIG ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(vm::read_file(path), "old bytes");
  EXPECT_EQ(vm::list_dir(dir.path()), std::vector<std::string>{"data.json"});  // no temporary file left
}

TEST(PreparedWrite, NothingIsInPlaceUntilTheRename) {
  TempDir dir;
  const std::string a = dir / "a.json", b = dir / "b.json";
  vm::store::atomic_write_file(a, "old a");
  vm::store::atomic_write_file(b, "old b");
  {
    // Both written, one put in place: the other is dropped with its temporary file.
    vm::store::PreparedWrite new_a(a, std::string_view("new a"));
    vm::store::PreparedWrite new_b(b, std::string_view("new b"));
    EXPECT_EQ(vm::read_file(a), "old a");
    EXPECT_EQ(vm::read_file(b), "old b");
    EXPECT_EQ(vm::list_dir(dir.path()).size(), 5u);  // and one owner file for both temporary names
    new_a.put_in_place(false);
  }
  EXPECT_EQ(vm::read_file(a), "new a");
  EXPECT_EQ(vm::read_file(b), "old b");
  auto names = vm::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(PreparedWrite, UndoPutsBackTheReplacedFile) {
  TempDir dir;
  const std::string a = dir / "a.json", b = dir / "b.json";
  vm::store::atomic_write_file(a, "old a");
  {
    vm::store::PreparedWrite new_a(a, std::string_view("new a"));
    vm::store::PreparedWrite new_b(b, std::string_view("new b"));
    new_a.put_in_place_undoable("");
    new_b.put_in_place_undoable("");  // no file before it
    EXPECT_EQ(vm::read_file(a), "new a");
    new_a.undo();
    new_b.undo();
  }
  EXPECT_EQ(vm::read_file(a), "old a");
  EXPECT_EQ(vm::list_dir(dir.path()), std::vector<std::string>{"a.json"});  // nothing else left
  {
    // Not undone: the new file stays, and the kept name goes with the write.
    vm::store::PreparedWrite new_a(a, std::string_view("new a"));
    new_a.put_in_place_undoable("");
  }
  EXPECT_EQ(vm::read_file(a), "new a");
  EXPECT_EQ(vm::list_dir(dir.path()), std::vector<std::string>{"a.json"});
}

// Every stderr line the diagnostics sink gets.
struct ErrLines : vm::DiagSink {
  std::vector<std::string> all;
  void err_line(const std::string& line) override { all.push_back(line); }
  void out_line(const std::string&) override {}
  void log(const std::string&, vm::LogLevel, const std::string&) override {}
};

TEST(PreparedWrite, AFailedUndoKeepsTheReplacedFileUnderANameOfItsOwn) {
  TempDir dir;
  const std::string a = dir / "a.json";
  vm::store::atomic_write_file(a, "old a");
  auto lines = std::make_shared<ErrLines>();
  auto before = vm::set_diag_sink(lines);
  try {
    vm::store::PreparedWrite new_a(a, std::string_view("new a"));
    new_a.put_in_place_undoable("[Test] ");
    // A folder now stands where the old file would go back: the rename fails.
    ASSERT_EQ(::unlink(a.c_str()), 0);
    ASSERT_EQ(::mkdir(a.c_str(), 0777), 0);
    EXPECT_THROW(new_a.undo(), vm::OSErrorEx);
  } catch (...) {
    vm::set_diag_sink(before);
    throw;
  }
  vm::set_diag_sink(before);
  // The old file outlives the write, under a name no clean-up of temporary
  // files removes, and the line names it.
  vm::store::remove_stale_temps(dir.path());
  std::vector<std::string> names = vm::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "a.json");
  EXPECT_EQ(names[1].rfind("a.json.kept-", 0), 0u) << names[1];
  EXPECT_EQ(vm::read_file(dir / names[1]), "old a");
  ASSERT_EQ(lines->all.size(), 1u);
  EXPECT_EQ(lines->all[0].rfind("[Test] Failed to put back " + a + ": [Errno 21]", 0), 0u) << lines->all[0];
  EXPECT_NE(lines->all[0].find("kept as " + (dir / names[1])), std::string::npos) << lines->all[0];
}

TEST(Durability, ClassDefaultsAndTheSetting) {
  using vm::store::Durability;
  vm::store::set_durable_writes(std::nullopt);
  EXPECT_TRUE(vm::store::is_durable(Durability::Record));
  EXPECT_FALSE(vm::store::is_durable(Durability::Bulk));
  vm::store::set_durable_writes(true);
  EXPECT_TRUE(vm::store::is_durable(Durability::Bulk));
  TempDir dir;
  vm::store::atomic_write_file(dir / "f", "durable", Durability::Bulk);
  EXPECT_EQ(vm::read_file(dir / "f"), "durable");
  vm::store::set_durable_writes(false);
  EXPECT_FALSE(vm::store::is_durable(Durability::Record));
  vm::store::set_durable_writes(std::nullopt);
}

}  // namespace
