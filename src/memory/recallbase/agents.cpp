// LocalRecallbase: listing and removing agents, statistics, export and import.
#include <utility>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/json_numbers.hpp"
#include "memory/recallbase/recallbase.hpp"
#include "memory/recallbase/record_queries.hpp"

namespace vm::recallbase {

namespace {

// FiniteNumber: a number whose float() is finite (gate_finite).
enum class Kind { Text, TextList, Number, FiniteNumber, Map };

struct FieldRule {
  const char* key;
  Kind kind;
};

// The record keys an import stores as they come, with the kind each must
// have. "id" is not checked: every imported memory gets a new one.
constexpr FieldRule kMemoryFields[] = {
    {"content", Kind::Text},      {"lossless_restatement", Kind::Text}, {"memory_type", Kind::Text},
    {"keywords", Kind::TextList}, {"persons", Kind::TextList},          {"entities", Kind::TextList},
    {"topic", Kind::Text},        {"importance", Kind::FiniteNumber},   {"metadata", Kind::Map},
    {"agent_id", Kind::Text},     {"created_at", Kind::Text},           {"updated_at", Kind::Text},
};
constexpr FieldRule kDocumentFields[] = {
    {"id", Kind::Text},           {"filename", Kind::Text},     {"content", Kind::Text},     {"folder", Kind::Text},
    {"content_type", Kind::Text}, {"size_bytes", Kind::Number}, {"description", Kind::Text}, {"tags", Kind::TextList},
    {"metadata", Kind::Map},      {"agent_id", Kind::Text},     {"created_at", Kind::Text},  {"updated_at", Kind::Text},
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Text: return "str";
    case Kind::TextList: return "a list of str";
    case Kind::Number:
    case Kind::FiniteNumber: return "a number";
    case Kind::Map: return "dict";
  }
  return "";
}

bool has_kind(const Json& v, Kind k) {
  switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::Number:
    case Kind::FiniteNumber: return is_json_number(v);
    case Kind::Map: return v.is_object();
    case Kind::TextList: return is_text_list(v);
  }
  return false;
}

// The list under `key` of the bundle, every item a map whose known keys have
// their kinds; ValueError naming the item and the key otherwise (and
// OverflowError for a number float() cannot hold, as gate_finite raises).
template <size_t N>
const Json& checked_items(const Json& bundle, const char* key, const char* item_name, const FieldRule (&rules)[N]) {
  const Json& items = get_ref(bundle, key, kEmptyList);
  if (!items.is_array())
    throw_value(std::string("export_data['") + key + "'] must be a list, not " + py_type_name(items));
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    const std::string where = std::string(item_name) + " " + std::to_string(i) + " of the bundle";
    if (!item.is_object()) throw_value(where + " must be a dict, not " + py_type_name(item));
    for (const FieldRule& rule : rules) {
      auto it = item.find(rule.key);
      if (it == item.end()) continue;
      if (!has_kind(*it, rule.kind))
        throw_value(where + ": '" + rule.key + "' must be " + kind_name(rule.kind) + ", not " + py_type_name(*it));
      if (rule.kind == Kind::FiniteNumber) gate_finite(*it, where + ": '" + rule.key + "'");
    }
  }
  return items;
}

}  // namespace

Json LocalRecallbase::list_agents() const {
  Json out = Json::array();
  for (auto& name : files_.list_agents()) out.push_back(std::move(name));
  return out;
}

Json LocalRecallbase::get_agent_stats(const std::string& agent_id) {
  check_agent_id(agent_id);
  Json stats = Json::object();
  stats["agent_id"] = agent_id;
  {
    RecordFiles::AgentLock lock(files_, agent_id);
    const auto& memories = lock.load("memories").records();
    Json counts = Json::object();
    counts["total"] = static_cast<int64_t>(memories.size());
    counts.update(typed_memory_counts(memories));
    stats["memories"] = std::move(counts);
    stats["documents"] = static_cast<int64_t>(lock.load("documents").size());
    stats["checkpoints"] = static_cast<int64_t>(lock.load("checkpoints").size());
    stats["logs"] = static_cast<int64_t>(lock.load("logs").size());
  }
  HistoryStep step = history(agent_id);
  stats["dag_history"] = static_cast<int64_t>(step.dag.log(100).size());
  return stats;
}

bool LocalRecallbase::delete_agent(const std::string& agent_id) {
  check_agent_id(agent_id);
  return files_.delete_agent(agent_id);
}

LocalRecallbase::ExportParts LocalRecallbase::export_parts(const std::string& agent_id) {
  check_agent_id(agent_id);
  ExportParts parts;
  parts.head = Json::object();
  parts.head["version"] = "1.0.0";
  parts.head["agent_id"] = agent_id;
  parts.head["exported_at"] = now_iso();
  RecordFiles::AgentLock lock(files_, agent_id);
  parts.memories = lock.load("memories").snapshot();
  parts.documents = lock.load("documents").snapshot();
  parts.checkpoints = lock.load("checkpoints").snapshot();
  return parts;
}

Json LocalRecallbase::export_memories(const std::string& agent_id) {
  ExportParts parts = export_parts(agent_id);
  Json bundle = std::move(parts.head);
  bundle["memories"] = Json::array_t(parts.memories->begin(), parts.memories->end());
  bundle["documents"] = Json::array_t(parts.documents->begin(), parts.documents->end());
  bundle["checkpoints"] = Json::array_t(parts.checkpoints->begin(), parts.checkpoints->end());
  return bundle;
}

Json LocalRecallbase::import_memories(const std::string& agent_id, Json& export_data, const std::string& merge_mode,
                                      const BeforeStore<Json>& before_store) {
  check_agent_id(agent_id);
  // The whole bundle is checked before anything is written or cleared.
  checked_items(export_data, "memories", "memory", kMemoryFields);
  const bool replace = merge_mode == "replace";
  std::vector<Json> documents;
  if (replace) {
    const Json& docs = checked_items(export_data, "documents", "document", kDocumentFields);
    documents.assign(docs.begin(), docs.end());
  }

  // Every item gets its id and time, and the answer is handed over, before
  // the agent's folder is touched.
  std::vector<Json> items;
  if (auto it = export_data.find("memories"); it != export_data.end()) {
    for (Json& item : *it) {
      item["id"] = uuid4();
      item["imported_at"] = now_iso();
      items.push_back(item);
    }
  }
  Json result = Json::object();
  result["status"] = "success";
  result["imported"] = static_cast<int64_t>(items.size());
  if (before_store) before_store(result);
  // Appending nothing touches no record file, but the agent comes into being
  // as at any other read or write of it.
  if (!replace && items.empty()) {
    files_.ensure_agent(agent_id);
    return result;
  }
  RecordFiles::AgentLock lock(files_, agent_id);

  if (replace) {
    // "replace" clears the documents too, so the bundle's documents take
    // their place; files that failed to load are kept aside. Both new files
    // are written whole before either is renamed into place, so a failure
    // (a full disk) changes neither; the old documents file is kept until
    // the memories are in place and put back if their rename fails. Only a
    // crash between the two renames leaves the new documents beside the old
    // memories.
    lock.replace("documents").assign(std::move(documents));
    lock.replace("memories").assign(std::move(items));
    RecordFiles::AgentLock::PreparedSave new_documents(lock, "documents");
    RecordFiles::AgentLock::PreparedSave new_memories(lock, "memories");
    new_documents.commit_undoable();
    try {
      new_memories.commit(false);
    } catch (...) {
      new_documents.undo();  // when this fails too, its error is the one raised
      throw;
    }
    // A failed flush now raises with the import in place.
    new_memories.flush_folder();
    return result;
  }
  lock.edit("memories").append_all(std::move(items));
  lock.save("memories");
  return result;
}

}  // namespace vm::recallbase
