// AgentLock: one agent's lock over a step that spans several stores, such as
// deciding from the stored file contexts which code vectors no file uses any
// more and deleting them, or storing a file's vectors and then its context.
// Each store locks only its own files, so without this lock another thread
// or process could store a context between the decision and the deletion.
//
// It is a PathLock on a folder of its own, <root>/agents/<safe id>/.agent_lock
// (made when missing; it stays empty), so it never shares a lock with any
// store's folder. Lock order: take it before any store's lock, never while
// holding one.
//
// The first lock of an agent in a process also clears the left-overs of
// killed steps in the agent's folder (temp_names.hpp), so the next step on
// the agent finds none, whichever store's write was cut short.
//
// Re-entrant per thread: a guard made while this thread already holds the
// agent's lock (a tool calling another tool) takes nothing and releases
// nothing. Construction blocks until the lock is held; it throws OSError
// when the folder cannot be made or opened.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "store/path_lock.hpp"

namespace vm::store {

class AgentLock {
 public:
  AgentLock(std::string_view root, std::string_view agent_id);
  ~AgentLock();
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;

 private:
  std::string folder_;
  std::optional<PathLock> held_;  // empty when an outer guard of this thread holds it
};

}  // namespace vm::store
