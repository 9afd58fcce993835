// MemoryDAG checkout, branches and tags. None of these touches the staging
// list; checkout moves only the current agent's head, branch and tag write
// only their own ref. Each holds the refs lock from the refs it reads to the
// ref it moves. The current agent is read before the lock is taken: commit
// holds the DAG's mutex while it waits for the refs lock, never the reverse.
#include "base/errors.hpp"
#include "base/json_gates.hpp"
#include "memory/blobvault/memory_dag.hpp"

namespace vm::blobvault {

// The explicit value when given, else the agent's head (read only then);
// missing or empty is the fixed ValueError.
std::string MemoryDAG::start_point(const std::optional<std::string>& given, const std::string& agent,
                                   const char* error) const {
  std::optional<std::string> value = given ? given : store_->get_agent_head(agent);
  if (!value || value->empty()) throw_value(error);
  return *value;
}

Json MemoryDAG::checkout(std::string_view sha) const {
  const std::string agent = current_agent();
  const store::PathLock refs = store_->lock_refs();
  return checkout_locked(refs, agent, sha);
}

Json MemoryDAG::checkout_locked(const store::PathLock& refs, const std::string& agent, std::string_view sha) const {
  // Only a full commit id is accepted; the lookup comes before anything else.
  const std::optional<MemoryCommit> commit = store_->get_commit(sha);
  if (!commit) return Json{{"error", "Commit not found"}};
  // Everything the answer needs is read before the head moves, so a failed
  // read raises with the head where it was.
  const std::optional<CognitiveTree> tree = store_->get_tree(gate_text(commit->tree_sha, "sha"));
  store_->set_agent_head(refs, agent, sha);
  Json out = Json::object();
  out["checked_out"] = std::string(sha);
  out["message"] = commit->message;
  out["entries"] = tree ? tree->entries.size() : 0;
  out["timestamp"] = commit->timestamp;
  return out;
}

std::string MemoryDAG::branch(std::string_view name, const std::optional<std::string>& from_sha) const {
  const std::string agent = current_agent();
  const store::PathLock refs = store_->lock_refs();
  std::string value = start_point(from_sha, agent, "No commit to branch from");
  store_->set_branch(refs, name, value);
  return value;
}

Json MemoryDAG::checkout_branch(std::string_view name) const {
  const std::string agent = current_agent();
  const store::PathLock refs = store_->lock_refs();
  const std::optional<std::string> tip = store_->get_branch(name);
  if (!tip || tip->empty()) {
    return Json{{"error", "Branch '" + std::string(name) + "' not found"}};
  }
  return checkout_locked(refs, agent, *tip);
}

std::string MemoryDAG::tag(std::string_view name, const std::optional<std::string>& sha) const {
  const std::string agent = current_agent();
  const store::PathLock refs = store_->lock_refs();
  std::string value = start_point(sha, agent, "No commit to tag");
  store_->create_tag(refs, name, value);
  return value;
}

}  // namespace vm::blobvault
