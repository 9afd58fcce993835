// MemoryDAG history reading: log, show and diff. Nothing here writes.
#include <unordered_set>

#include "base/json_gates.hpp"
#include "memory/blobvault/memory_dag.hpp"

namespace vm::blobvault {
namespace {

// The distinct blob ids of a tree, in first-appearance order.
struct IdSet {
  std::vector<std::string> order;
  std::unordered_set<std::string> members;
  void insert(const std::string& id) {
    if (members.insert(id).second) order.push_back(id);
  }
  bool contains(const std::string& id) const { return members.count(id) != 0; }
};

}  // namespace

Json MemoryDAG::log(int64_t limit) const {
  Json out = Json::array();
  std::optional<std::string> sha = store_->get_agent_head(current_agent());
  while (sha && !sha->empty() && static_cast<int64_t>(out.size()) < limit) {
    const std::optional<MemoryCommit> commit = store_->get_commit(*sha);
    if (!commit) break;  // a missing or foreign object ends the walk
    Json entry = Json::object();
    entry["sha"] = *sha;
    entry["message"] = commit->message;
    entry["author"] = commit->author;
    entry["timestamp"] = commit->timestamp;
    entry["stats"] = commit->stats;
    entry["parents"] = commit->parents;
    out.push_back(std::move(entry));
    // Only first parents are followed.
    if (commit->parents.is_array() && !commit->parents.empty()) {
      sha = gate_text(commit->parents.front(), "sha");
    } else {
      sha.reset();
    }
  }
  return out;
}

Json MemoryDAG::show(std::string_view sha) const {
  const std::optional<MemoryCommit> commit = store_->get_commit(sha);
  if (!commit) return Json{{"error", "Commit not found"}};
  const std::optional<CognitiveTree> tree = store_->get_tree(gate_text(commit->tree_sha, "sha"));
  Json entries = Json::array();
  if (tree) {
    for (const auto& e : tree->entries) entries.push_back(e.to_dict());
  }
  Json view = Json::object();
  view["sha"] = std::string(sha);
  view["message"] = commit->message;
  view["author"] = commit->author;
  view["agent_id"] = commit->agent_id;
  view["timestamp"] = commit->timestamp;
  view["parents"] = commit->parents;
  view["stats"] = commit->stats;
  Json tree_view = Json::object();
  tree_view["sha"] = commit->tree_sha;
  tree_view["entries"] = std::move(entries);
  view["tree"] = std::move(tree_view);
  return view;
}

Json MemoryDAG::diff(std::string_view sha_a, std::string_view sha_b) const {
  // Empty text, an id naming no commit and an unreadable tree are all the
  // empty state.
  auto state = [this](std::string_view sha) {
    IdSet ids;
    if (sha.empty()) return ids;
    if (std::optional<CognitiveTree> tree = tree_of(sha)) {
      for (const auto& e : tree->entries) ids.insert(gate_text(e.sha, "sha"));
    }
    return ids;
  };
  const IdSet a = state(sha_a);
  const IdSet b = state(sha_b);

  // Items follow the order in which each id first appears in its tree; an id
  // whose blob cannot be read is counted but not listed.
  auto items = [this](const IdSet& from, const IdSet& other, size_t& count) {
    Json list = Json::array();
    count = 0;
    for (const std::string& id : from.order) {
      if (other.contains(id)) continue;
      ++count;
      const std::optional<MemoryBlob> blob = store_->get_blob(id);
      if (!blob) continue;
      Json item = Json::object();
      item["sha"] = id;
      item["content"] = blob->content;
      item["type"] = blob->memory_type;
      item["importance"] = blob->importance;
      list.push_back(std::move(item));
    }
    return list;
  };
  size_t added_count = 0, removed_count = 0;
  Json added = items(b, a, added_count);
  Json removed = items(a, b, removed_count);

  Json summary = Json::object();
  summary["added"] = added_count;
  summary["removed"] = removed_count;
  summary["total_a"] = a.order.size();
  summary["total_b"] = b.order.size();
  Json out = Json::object();
  out["from"] = std::string(sha_a);
  out["to"] = std::string(sha_b);
  out["summary"] = std::move(summary);
  out["added"] = std::move(added);
  out["removed"] = std::move(removed);
  return out;
}

}  // namespace vm::blobvault
