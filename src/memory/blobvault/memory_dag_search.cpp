// MemoryDAG state export and text search over the committed memories of one
// commit. Neither sees the staging list, and neither writes.
#include <algorithm>
#include <numeric>

#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"
#include "memory/blobvault/memory_dag.hpp"

namespace vm::blobvault {

// A given id is used as is, so an empty one gives "No commits yet" just as a missing head does;
// the three error maps are checked in order: no id, then no commit, then no tree.
Json MemoryDAG::export_state(const std::optional<std::string>& sha_arg) const {
  const std::optional<std::string> sha = sha_arg ? sha_arg : store_->get_agent_head(current_agent());
  if (!sha || sha->empty()) return Json{{"error", "No commits yet"}};
  const std::optional<MemoryCommit> commit = store_->get_commit(*sha);
  if (!commit) return Json{{"error", "Commit not found"}};
  const std::optional<CognitiveTree> tree = store_->get_tree(gate_text(commit->tree_sha, "sha"));
  if (!tree) return Json{{"error", "Tree not found"}};

  Json memories = Json::array();
  // Each tree entry is listed, repeats included, and one whose blob cannot be read is dropped, so
  // memory_count can be below the tree's entry count.
  for (const auto& entry : tree->entries) {
    const std::optional<MemoryBlob> blob = store_->get_blob(gate_text(entry.sha, "sha"));
    if (!blob) continue;
    Json m = Json::object();
    m["sha"] = entry.sha;
    m["path"] = entry.path;
    m["type"] = blob->memory_type;
    m["content"] = blob->content;
    m["importance"] = blob->importance;
    m["tags"] = blob->tags;
    m["keywords"] = blob->keywords;
    m["persons"] = blob->persons;
    m["created_at"] = blob->created_at;
    memories.push_back(std::move(m));
  }
  Json out = Json::object();
  out["commit"] = *sha;
  out["message"] = commit->message;
  out["timestamp"] = commit->timestamp;
  out["agent"] = commit->agent_id;
  out["memory_count"] = memories.size();
  out["memories"] = std::move(memories);
  return out;
}

// Searches only the current agent's head commit; no head, or a commit or tree that cannot be read,
// gives an empty list, not an error map.
Json MemoryDAG::search(std::string_view query, const std::optional<std::string>& memory_type, int64_t limit) const {
  const std::optional<std::string> sha = store_->get_agent_head(current_agent());
  if (!sha || sha->empty()) return Json::array();
  const std::optional<CognitiveTree> tree = tree_of(*sha);
  if (!tree) return Json::array();

  // Both query and content are lowered, so matching ignores case.
  const std::string query_lower = py_lower(query);
  const bool filter = memory_type && !memory_type->empty();
  std::vector<Json> hits;
  std::vector<double> scores;
  for (const auto& entry : tree->entries) {
    // The type filter reads the entry's mode, before the blob is read.
    if (filter && !(entry.mode.is_string() && entry.mode.get_ref<const std::string&>() == *memory_type)) {
      continue;
    }
    const std::optional<MemoryBlob> blob = store_->get_blob(gate_text(entry.sha, "sha"));
    if (!blob) continue;
    // A stored content that is not text raises AttributeError here rather than being skipped.
    const std::string content_lower = py_lower(text_for_method(blob->content, "lower"));
    // An empty content holds nothing to find; only the empty query would
    // "occur" in it, and its density would divide by zero.
    if (content_lower.empty()) continue;
    const size_t occurrences = py_count(content_lower, query_lower);
    if (occurrences == 0) continue;
    Json hit = Json::object();
    hit["sha"] = entry.sha;
    hit["content"] = blob->content;
    hit["type"] = blob->memory_type;
    hit["importance"] = blob->importance;
    hit["tags"] = blob->tags;
    hit["keywords"] = blob->keywords;
    // The score is occurrences per code point of lowered content: "cat cat" searched for "cat"
    // gives 2 / 7, about 0.286, so short memories outrank long ones with the same count.
    const double score = static_cast<double>(occurrences) / static_cast<double>(cp_len(content_lower));
    hit["score"] = score;
    hits.push_back(std::move(hit));
    scores.push_back(score);
  }

  // Stable, descending: equal scores keep tree order.
  std::vector<size_t> order(hits.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Indices are sorted, not the hits, so the comparator compares plain doubles and each hit is
  // moved only once.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return scores[x] > scores[y]; });
  const SliceBounds kept = py_slice(order.size(), std::nullopt, limit);
  Json out = Json::array();
  // Each index appears once in order, so every kept hit is moved out exactly once.
  for (size_t i = kept.begin; i < kept.end; ++i) out.push_back(std::move(hits[order[i]]));
  return out;
}

}  // namespace vm::blobvault
