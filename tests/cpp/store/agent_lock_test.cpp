#include "store/agent_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/agent_layout.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmtest::TempDir;

TEST(AgentLock, ReentrantInItsThreadApartFromStoreFoldersExclusiveToOthers) {
  TempDir dir;
  const std::string root = dir / "root";
  std::atomic<bool> other_in{false};
  std::thread other;
  {
    vm::store::AgentLock outer(root, "ag");
    {
      // A tool calling another, and a store locking the agent's own folder
      // meanwhile: neither waits for the lock this thread holds.
      vm::store::AgentLock inner(root, "ag");
      vm::store::PathLock folder(vm::store::agent_dir(root, "ag"));
      vm::store::AgentLock other_agent(root, "other");
    }
    other = std::thread([&] {
      vm::store::AgentLock lock(root, "ag");
      other_in = true;
    });
    // The inner guard released nothing: the other thread still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_in.load());
  }
  other.join();
  EXPECT_TRUE(other_in.load());
  EXPECT_TRUE(vm::is_dir(vm::store::agent_dir(root, "ag") + "/.agent_lock"));
}

TEST(AgentLock, PlantedLinkIsRefused) {
  TempDir dir;
  vm::make_dirs(dir / "root/agents/ag");
  vm::make_dirs(dir / "elsewhere");
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "root/agents/ag/.agent_lock").c_str()), 0);
  try {
    vm::store::AgentLock lock(dir / "root", "ag");
    FAIL() << "a planted link was locked";
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::OS);
  }
}

}  // namespace
