// MemoryDAG checkout, branches and tags. None of these touches the staging
// list; checkout moves only the current agent's head, branch and tag write
// only their own ref. Each makes its answer, and hands it over, before it
// takes the refs lock; it moves its ref only if the refs the answer was made
// from read the same under the lock, and otherwise makes the answer again.
// The current agent is read before the lock is taken: commit holds the
// DAG's mutex while it waits for the refs lock, never the reverse.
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

Json MemoryDAG::checkout(std::string_view sha, const BeforeStore<Json>& before_store) const {
  const std::string agent = current_agent();
  // Not const: returned by a move, as nothing may allocate once the head moved.
  Json out = checkout_answer(sha);
  if (before_store) before_store(out);
  if (out.contains("error")) return out;
  const store::PathLock refs = store_->lock_refs();
  store_->set_agent_head(refs, agent, sha);
  return out;
}

Json MemoryDAG::checkout_answer(std::string_view sha) const {
  // Only a full commit id is accepted; the lookup comes before anything else.
  // Objects are never rewritten, so what is read here before the refs lock
  // is what a read under it would find.
  const std::optional<MemoryCommit> commit = store_->get_commit(sha);
  if (!commit) return Json{{"error", "Commit not found"}};
  const std::optional<CognitiveTree> tree = store_->get_tree(gate_text(commit->tree_sha, "sha"));
  Json out = Json::object();
  out["checked_out"] = std::string(sha);
  out["message"] = commit->message;
  out["entries"] = tree ? tree->entries.size() : 0;
  out["timestamp"] = commit->timestamp;
  return out;
}

std::string MemoryDAG::branch(std::string_view name, const std::optional<std::string>& from_sha,
                              const BeforeStore<std::string>& before_store) const {
  const std::string agent = current_agent();
  return move_named_ref(from_sha, agent, "No commit to branch from", before_store,
                        [&](const store::PathLock& refs, const std::string& value) {
                          store_->set_branch(refs, name, value);
                        });
}

Json MemoryDAG::checkout_branch(std::string_view name, const BeforeStore<Json>& before_store) const {
  const std::string agent = current_agent();
  // The answer is made from the branch as read without the lock; the head
  // moves only if the branch still names that commit under it, else the
  // answer is made again.
  for (;;) {
    const std::optional<std::string> tip = store_->get_branch(name);
    Json out = tip && !tip->empty() ? checkout_answer(*tip)
                                    : Json{{"error", "Branch '" + std::string(name) + "' not found"}};
    if (before_store) before_store(out);
    if (out.contains("error")) return out;
    const store::PathLock refs = store_->lock_refs();
    if (store_->get_branch(name) != tip) continue;
    store_->set_agent_head(refs, agent, *tip);
    return out;
  }
}

std::string MemoryDAG::tag(std::string_view name, const std::optional<std::string>& sha,
                           const BeforeStore<std::string>& before_store) const {
  const std::string agent = current_agent();
  return move_named_ref(sha, agent, "No commit to tag", before_store,
                        [&](const store::PathLock& refs, const std::string& value) {
                          store_->create_tag(refs, name, value);
                        });
}

std::string MemoryDAG::move_named_ref(const std::optional<std::string>& given, const std::string& agent,
                                      const char* error, const BeforeStore<std::string>& before_store,
                                      const std::function<void(const store::PathLock&, const std::string&)>& move)
    const {
  // The commit named is read and handed over without the lock; under it,
  // the ref moves only if the agent's head (when that is the value) is
  // still that commit, else the value is read and handed over again.
  for (;;) {
    std::string value = start_point(given, agent, error);
    if (before_store) before_store(value);
    const store::PathLock refs = store_->lock_refs();
    if (!given && store_->get_agent_head(agent) != value) continue;
    move(refs, value);
    return value;
  }
}

}  // namespace vm::blobvault
