#include "store/agent_lock.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/thread_slot.hpp"
#include "store/agent_layout.hpp"
#include "store/data_files.hpp"

namespace vm::store {
namespace {

// The lock folders this thread holds, by canonical path.
ThreadSlot<std::unordered_set<std::string>> g_held;

}  // namespace

AgentLock::AgentLock(std::string_view root, std::string_view agent_id) {
  const std::string folder = path_join(agent_dir(root, agent_id), ".agent_lock");
  auto make = [&] { make_data_dirs(folder, std::string(root)); };  // a planted link on the way is refused
  make();
  folder_ = real_path(folder);
  if (const auto* held = g_held.find(); held && held->count(folder_)) return;
  held_.emplace(folder_, make);
  // The first step on the agent's code in this process clears what a killed
  // step left in its folder (a vector file's temporary name), whichever
  // store wrote it. Before the guard counts as held: should the clearing
  // throw, the lock is released and nothing says this thread holds it.
  clear_left_overs_once(py_dirname(folder_));
  g_held.get().insert(folder_);
}

AgentLock::~AgentLock() {
  if (!held_) return;
  if (auto* held = g_held.find()) held->erase(folder_);
  held_.reset();
}

}  // namespace vm::store
