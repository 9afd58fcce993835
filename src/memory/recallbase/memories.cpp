// LocalRecallbase: adding, reading, changing, listing and counting memories.
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/pynum.hpp"
#include "memory/recallbase/recallbase.hpp"
#include "memory/recallbase/record_queries.hpp"

namespace vm::recallbase {

namespace {

Json list_or_empty(const Json& v) { return v.is_array() && !v.empty() ? v : Json::array(); }
Json map_or_empty(const Json& v) { return v.is_object() && !v.empty() ? v : Json::object(); }

// The record fields add_memory fills from its arguments, each with the kind
// its argument has there. update_memory holds a value for one of these keys
// to the same gate as add_memory's argument, and refuses null too where
// add_memory would store something else for it: search, listings and
// summaries read these fields as their kinds (the texts as text, importance
// as a finite number, the lists' items as text), so one stored value of
// another kind would break every later read. Metadata may be null, as there;
// no read of a memory's metadata needs a map. Other keys are the caller's own
// and stay free.
void text_gate(const Json& v, const std::string& name) { gate_text(v, name.c_str()); }
void importance_gate(const Json& v, const std::string& name) {
  gate_float(v, name.c_str());
  gate_finite(v, name);
}
void map_or_none_gate(const Json& v, const std::string& name) { gate_map_or_none(v, name.c_str()); }
void text_list_gate(const Json& v, const std::string& name) { gate_text_list(v, name); }

struct ArgumentField {
  const char* key;
  void (*gate)(const Json& value, const std::string& name);
};
constexpr ArgumentField kArgumentFields[] = {
    {"content", text_gate},       {"lossless_restatement", text_gate}, {"memory_type", text_gate},
    {"keywords", text_list_gate}, {"persons", text_list_gate},         {"entities", text_list_gate},
    {"topic", text_gate},         {"importance", importance_gate},     {"metadata", map_or_none_gate},
    {"agent_id", text_gate},
};

// TypeError "updates['<key>'] must be <kind>, not <type>" (for a list, at its
// first item that is not text) for the first of these fields, in the order
// above, that `changes` holds with a value of another kind; ValueError for
// an importance that is not finite.
void gate_memory_updates(const Json& changes) {
  for (const ArgumentField& field : kArgumentFields)
    if (auto it = changes.find(field.key); it != changes.end())
      field.gate(*it, std::string("updates['") + field.key + "']");
}

// Whether the record's restatement is a copy of its content, as add_memory
// makes it when the caller gives none.
bool restatement_is_content(const Json& record) {
  auto r = record.find("lossless_restatement");
  auto c = record.find("content");
  return r != record.end() && c != record.end() && *r == *c;
}

// The text a memory is searched and embedded by: its restatement when that
// is non-empty text, else its content.
std::string memory_text(const Json& record) {
  const Json& r = get_ref(record, "lossless_restatement", kEmptyText);
  if (r.is_string() && !r.get_ref<const std::string&>().empty()) return r.get<std::string>();
  const Json& c = get_ref(record, "content", kEmptyText);
  return c.is_string() ? c.get<std::string>() : std::string();
}

}  // namespace

std::string LocalRecallbase::add_memory(const std::string& agent_id, const std::string& content,
                                        const std::string& memory_type,
                                        const std::optional<std::string>& lossless_restatement, const Json& keywords,
                                        const Json& persons, const Json& entities,
                                        const std::optional<std::string>& topic, double importance,
                                        const Json& metadata) {
  check_agent_id(agent_id);
  gate_text_list_or_none(keywords, "keywords");
  gate_text_list_or_none(persons, "persons");
  gate_text_list_or_none(entities, "entities");
  gate_finite(importance, "importance");
  const std::string id = uuid4();
  const std::string text = lossless_restatement && !lossless_restatement->empty() ? *lossless_restatement : content;
  const std::string now = now_iso();
  Json record = Json::object();
  record["id"] = id;
  record["content"] = content;
  record["lossless_restatement"] = text;
  record["memory_type"] = memory_type;
  record["keywords"] = list_or_empty(keywords);
  record["persons"] = list_or_empty(persons);
  record["entities"] = list_or_empty(entities);
  record["topic"] = topic && !topic->empty() ? *topic : std::string();
  record["importance"] = importance;
  record["metadata"] = map_or_empty(metadata);
  record["agent_id"] = agent_id;
  record["created_at"] = now;
  record["updated_at"] = now;
  blobvault::NewMemory staged;
  staged.content = text;
  staged.memory_type = memory_type;
  staged.importance = importance;
  staged.keywords = keywords.is_array() ? keywords : Json::array();
  staged.persons = persons.is_array() ? persons : Json::array();
  staged.metadata = Json::object();
  staged.metadata["entry_id"] = id;
  if (metadata.is_object())
    for (auto it = metadata.begin(); it != metadata.end(); ++it) staged.metadata[it.key()] = it.value();

  // What may fail is done before the record is stored: obtaining the vector
  // store, and writing the history's blob (a full disk fails it as it would
  // the record). After the record only steps that cannot fail (staging) or
  // that report a failure as a printed line follow, so a call that raises
  // has stored nothing and one that answers has stored the memory once.
  const bool with_vector = enable_vectors() && embedbank();
  std::optional<blobvault::MemoryDAG::Staged> written;
  {
    // The agent's folder and default files are made first, as for any
    // change of its records.
    RecordFiles::AgentLock lock(files_, agent_id);
    written = history(agent_id).dag.write(std::move(staged));
    lock.edit("memories").append(std::move(record));
    lock.save("memories");
  }
  {
    HistoryStep step = history(agent_id);
    step.dag.stage(std::move(*written));
  }

  if (with_vector) embed_memory(agent_id, id, text);
  log_stored_change(agent_id, "create", "memory", id, "agent");
  return id;
}

void LocalRecallbase::embed_memory(const std::string& agent_id, const std::string& id, const std::string& text) {
  try {
    auto bank = embedbank();
    if (bank && !text.empty()) bank->add_vector(agent_id, id, text);
  } catch (const std::exception& e) {
    diag_err("[Recallbase] Failed to generate vector for " + id + ": " + error_text(e));
  }
}

Json LocalRecallbase::get_memory_by_id(const std::string& agent_id, const std::string& memory_id) {
  Json found = get_by_id(agent_id, "memories", memory_id);
  // Every id starts with "", so an empty id would find an arbitrary memory
  // (a tool passing a missing field); it names none, as in update and delete.
  return memory_id.empty() ? Json() : found;
}

bool LocalRecallbase::update_memory(const std::string& agent_id, const std::string& memory_id, const Json& updates) {
  check_agent_id(agent_id);
  const Json& changes = as_map(updates);
  gate_memory_updates(changes);
  // New content carries a restatement that was only its copy along; a
  // restatement the caller wrote, or one this update sets, stays as given.
  const bool content_changes = changes.contains("content") && !changes.contains("lossless_restatement");
  std::string old_text, new_text;
  {
    RecordFiles::AgentLock lock(files_, agent_id);
    RecordList& list = lock.edit("memories");
    const auto at = find_exact_id(list.records(), memory_id);
    if (!at) return false;
    Json record = list.records()[*at];
    old_text = memory_text(record);
    const bool restatement_follows = content_changes && restatement_is_content(record);
    for (auto it = changes.begin(); it != changes.end(); ++it)
      if (it.key() != "id") record[it.key()] = it.value();
    if (restatement_follows) record["lossless_restatement"] = record["content"];
    record["updated_at"] = now_iso();
    new_text = memory_text(record);
    list.replace(*at, std::move(record));
    lock.save("memories");
  }
  // A memory whose searched text (its restatement) changed is embedded
  // again, so vector search ranks it by what it now says.
  if (new_text != old_text && enable_vectors() && embedbank()) embed_memory(agent_id, memory_id, new_text);
  log_stored_change(agent_id, "update", "memory", memory_id, "agent");
  return true;
}

bool LocalRecallbase::delete_memory(const std::string& agent_id, const std::string& memory_id) {
  if (!delete_by_id(agent_id, "memories", memory_id)) return false;
  log_stored_change(agent_id, "delete", "memory", memory_id, "agent");
  return true;
}

Json LocalRecallbase::list_memories(const std::string& agent_id, const std::optional<std::string>& memory_type,
                                    int64_t limit, int64_t offset) {
  return list_by(agent_id, "memories", "memory_type", memory_type, offset, sat_add(offset, limit));
}

int64_t LocalRecallbase::count_memories(const std::string& agent_id, const std::optional<std::string>& memory_type) {
  return count_by(agent_id, "memories", "memory_type", memory_type);
}

}  // namespace vm::recallbase
