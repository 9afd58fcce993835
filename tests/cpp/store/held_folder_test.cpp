// A step that follows a call's record step writes into the folder that step
// held, or nowhere: never into a folder made again at its path, and never
// making one.
#include "store/held_folder.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "memory/recallbase/record_files.hpp"
#include "store/keyed_vector_file.hpp"
#include "store/path_lock.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmtest::TempDir;

vm::store::HeldFolder held_under_lock(const std::string& folder) {
  vm::store::PathLock lock(folder);
  return lock.hold();
}

TEST(HeldFolder, ALaterStepWritesOnlyIntoTheFolderItsRecordStepHeld) {
  // Each later step: writes one entry into the agent's folder through a
  // held folder; answers whether it wrote.
  const struct {
    const char* name;
    std::function<bool(const std::string& root, const vm::store::HeldFolder&)> write;
    const char* file;  // what it writes
  } steps[] = {
      {"vector",
       [](const std::string& root, const vm::store::HeldFolder& into) {
         vm::store::KeyedVectorFile file(root + "/agents/a/vectors.json", vm::store::Durability::Bulk, root);
         return file.update([](auto& c) { c.put("m", vm::store::make_vector_entry(vm::NumberList{{1.0}, {}})); },
                            into);
       },
       "vectors.json"},
      {"log entry",
       [](const std::string& root, const vm::store::HeldFolder& same) {
         vm::recallbase::RecordFiles files(root);
         vm::recallbase::RecordFiles::AgentLock lock(files, "a", same);
         if (!lock.held()) return false;
         lock.replace("logs").append(vm::Json{{"id", "l"}});
         lock.save("logs");
         return true;
       },
       "logs.json"},
  };
  enum Meanwhile { Nothing, Deleted, MadeAgain };
  for (const auto& step : steps) {
    for (Meanwhile meanwhile : {Nothing, Deleted, MadeAgain}) {
      TempDir dir;
      const std::string root = dir.path(), folder = dir / "agents/a";
      vm::make_dirs(folder);
      const vm::store::HeldFolder held = held_under_lock(folder);
      if (meanwhile != Nothing) std::filesystem::remove_all(folder);
      if (meanwhile == MadeAgain) vm::make_dirs(folder);
      const bool wrote = step.write(root, held);
      EXPECT_EQ(wrote, meanwhile == Nothing) << step.name << " " << meanwhile;
      EXPECT_EQ(vm::py_exists(folder), meanwhile != Deleted) << step.name << " " << meanwhile;
      EXPECT_EQ(vm::py_exists(folder + "/" + step.file), meanwhile == Nothing) << step.name << " " << meanwhile;
    }
  }
}

TEST(HeldFolder, HoldsNoLockAndTiesNothingWhenEmpty) {
  TempDir dir;
  const std::string folder = dir / "agents/a";
  vm::make_dirs(folder);
  const vm::store::HeldFolder held = held_under_lock(folder);
  // The lock is released with its guard, though the folder stays held open.
  const int other = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  // A held folder that holds nothing ties a write to no earlier step: the
  // folder is made when missing.
  std::filesystem::remove_all(dir / "agents");
  vm::store::KeyedVectorFile file(folder + "/vectors.json", vm::store::Durability::Bulk, dir.path());
  EXPECT_TRUE(file.update([](auto& c) { c.put("m", vm::store::make_vector_entry(vm::NumberList{{1.0}, {}})); },
                          vm::store::HeldFolder()));
  EXPECT_TRUE(vm::py_exists(folder + "/vectors.json"));
}

}  // namespace
