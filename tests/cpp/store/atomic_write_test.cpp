#include "store/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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

TEST(AtomicWrite, StaleTemporaryFilesAreRemovedOnlyForDeadWriters) {
  TempDir dir;
  // A writer killed mid-write leaves its temporary file behind.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string tmp = dir / (".tmp-" + std::to_string(getpid()) + "-0");
    FILE* f = fopen(tmp.c_str(), "w");
    _exit(f ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string dead = ".tmp-" + std::to_string(child) + "-0";
  const std::string live = ".tmp-" + std::to_string(getppid()) + "-3";  // a running process
  vm::store::atomic_write_file(dir / live, "");
  vm::store::atomic_write_file(dir / "data.json", "{}");
  vm::store::atomic_write_file(dir / ".tmp-notes", "");  // not one of ours

  vm::store::remove_stale_temps(dir.path());
  auto names = vm::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{live, ".tmp-notes", "data.json"}));
  EXPECT_TRUE(vm::store::is_temp_name(live));
  EXPECT_FALSE(vm::store::is_temp_name(".tmp-notes"));
  EXPECT_FALSE(vm::store::is_temp_name(".tmp-12-"));
  vm::store::remove_stale_temps(dir / "missing");  // fine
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
