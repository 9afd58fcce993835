#include "store/agent_lock.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/fork_guard.hpp"
#include "store/agent_layout.hpp"
#include "store/data_files.hpp"
#include "store/temp_names.hpp"

namespace vm::store {
namespace {

// The lock folders this thread holds, by canonical path.
thread_local std::unordered_set<std::string> t_held;

std::string canonical(const std::string& folder) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) throw_os(errno, folder);
  return real.get();
}

// Whether this process has yet to clear the left-overs in the agent's
// folder `dir` (the first lock of it does).
bool first_in_process(const std::string& dir) {
  static ForkGuardedMutex mutex;
  static auto* cleared = new std::unordered_set<std::string>;  // never destroyed, like the locks
  std::lock_guard g(mutex);
  return cleared->insert(dir).second;
}

}  // namespace

AgentLock::AgentLock(std::string_view root, std::string_view agent_id) {
  const std::string folder = path_join(agent_dir(root, agent_id), ".agent_lock");
  auto make = [&] { make_data_dirs(folder, std::string(root)); };  // a planted link on the way is refused
  make();
  folder_ = canonical(folder);
  if (t_held.count(folder_)) return;
  held_.emplace(folder_, make);
  t_held.insert(folder_);
  // Every step on the agent's code clears what a killed step left in its
  // folder (a vector file's temporary name), whichever store wrote it.
  const std::string agent = py_dirname(folder_);
  if (first_in_process(agent)) remove_stale_temps(agent);
}

AgentLock::~AgentLock() {
  if (!held_) return;
  t_held.erase(folder_);
  held_.reset();
}

}  // namespace vm::store
