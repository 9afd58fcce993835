// LocalRecallbase: adding, reading, changing, listing and counting memories.
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/pynum.hpp"
#include "base/stop_point.hpp"
#include "memory/recallbase/recallbase.hpp"
#include "memory/recallbase/record_queries.hpp"

#include <unordered_map>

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
void importance_gate(const Json& v, const std::string& name) { gate_finite_float(v, name); }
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
// an importance that is not finite, OverflowError for one float() cannot
// hold.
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

// The record's id when it is text, else an empty view (which no memory id
// matches).
std::string_view text_id(const Json& record) {
  const Json& v = get_ref(record, "id", kNull);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// One agent's memories as a vector step asks for them, under the folder's
// lock: the record file as it is on disk now, through its parse cached
// while the file is unchanged. A memory is looked for first where the call
// stored it (`hint`), else by a scan of the ids the first time; a search or
// a batch that asks again gets an index of the ids, made once per state of
// the records.
class StoredTexts final : public memory::MemoryTexts {
 public:
  StoredTexts(RecordFiles& files, std::string agent_id, std::optional<size_t> hint)
      : files_(files), agent_id_(std::move(agent_id)), hint_(hint) {}

  bool holds(std::string_view id, std::string_view text) override {
    if (id.empty()) return false;
    const RecordList& list = files_.load_under_lock(agent_id_, "memories");
    const std::vector<Json>& records = list.records();
    std::optional<size_t> at;
    if (hint_ && *hint_ < records.size() && text_id(records[*hint_]) == id) {
      at = hint_;
    } else if (!scanned_) {
      scanned_ = true;
      at = find_exact_id(records, id);
    } else {
      if (indexed_.get() != &records) {
        // Holding the records keeps them as they are: a change of the list
        // copies them first, so the index is of this state only.
        indexed_ = list.snapshot();
        index_.clear();
        for (size_t i = 0; i < records.size(); ++i) index_.emplace(text_id(records[i]), i);  // the first one wins
      }
      if (auto it = index_.find(id); it != index_.end()) at = it->second;
    }
    return at && memory_text(records[*at]) == text;
  }

  void held_ids(const std::function<void(std::string_view id)>& visit) override {
    for (const Json& r : files_.load_under_lock(agent_id_, "memories").records())
      if (std::string_view id = text_id(r); !id.empty()) visit(id);
  }

  std::optional<uint64_t> held_ids_version() override {
    return files_.load_under_lock(agent_id_, "memories").ids_version();
  }

 private:
  RecordFiles& files_;
  const std::string agent_id_;
  const std::optional<size_t> hint_;
  bool scanned_ = false;  // a lookup scanned the records once
  std::shared_ptr<const std::vector<Json>> indexed_;  // the records index_ is of
  std::unordered_map<std::string_view, size_t> index_;
};

}  // namespace

memory::MemorySource LocalRecallbase::memory_source(const std::string& agent_id, const store::HeldFolder& folder,
                                                    std::optional<size_t> position, bool replaces) {
  return {folder, std::make_shared<StoredTexts>(files_, agent_id, position), replaces};
}

std::string LocalRecallbase::add_memory(const std::string& agent_id, const std::string& content,
                                        const std::string& memory_type,
                                        const std::optional<std::string>& lossless_restatement, const Json& keywords,
                                        const Json& persons, const Json& entities,
                                        const std::optional<std::string>& topic, double importance,
                                        const Json& metadata, const BeforeStore<std::string>& before_store) {
  // Moved out, never copied: nothing allocates once the memory is stored.
  return std::move(add_memories(agent_id,
                      {MemoryArgs{content, memory_type, lossless_restatement, keywords, persons, entities, topic,
                                  importance, metadata}},
                      [&](const std::vector<std::string>& ids) {
                        if (before_store) before_store(ids.front());
                      })
                       .front());
}

std::vector<std::string> LocalRecallbase::add_memories(const std::string& agent_id,
                                                       const std::vector<MemoryArgs>& memories,
                                                       const BeforeStore<std::vector<std::string>>& before_store) {
  check_agent_id(agent_id);
  for (const MemoryArgs& m : memories) {
    gate_text_list_or_none(m.keywords, "keywords");
    gate_text_list_or_none(m.persons, "persons");
    gate_text_list_or_none(m.entities, "entities");
    gate_finite(m.importance, "importance");
  }
  std::vector<std::string> ids, texts;
  std::vector<Json> records;
  std::vector<blobvault::NewMemory> blobs;
  for (const MemoryArgs& m : memories) {
    const std::string id = uuid4();
    const std::string text = m.lossless_restatement && !m.lossless_restatement->empty() ? *m.lossless_restatement
                                                                                         : m.content;
    const std::string now = now_iso();
    Json record = Json::object();
    record["id"] = id;
    record["content"] = m.content;
    record["lossless_restatement"] = text;
    record["memory_type"] = m.memory_type;
    record["keywords"] = list_or_empty(m.keywords);
    record["persons"] = list_or_empty(m.persons);
    record["entities"] = list_or_empty(m.entities);
    record["topic"] = m.topic && !m.topic->empty() ? *m.topic : std::string();
    record["importance"] = m.importance;
    record["metadata"] = map_or_empty(m.metadata);
    record["agent_id"] = agent_id;
    record["created_at"] = now;
    record["updated_at"] = now;
    blobvault::NewMemory staged;
    staged.content = text;
    staged.memory_type = m.memory_type;
    staged.importance = m.importance;
    staged.keywords = m.keywords.is_array() ? m.keywords : Json::array();
    staged.persons = m.persons.is_array() ? m.persons : Json::array();
    staged.metadata = Json::object();
    staged.metadata["entry_id"] = id;
    if (m.metadata.is_object())
      for (auto it = m.metadata.begin(); it != m.metadata.end(); ++it) staged.metadata[it.key()] = it.value();
    ids.push_back(id);
    texts.push_back(text);
    records.push_back(std::move(record));
    blobs.push_back(std::move(staged));
  }
  if (before_store) before_store(ids);
  if (memories.empty()) return ids;

  // What may fail is done before the records are stored: obtaining the
  // vector store, and writing the history's blobs (a full disk fails them as
  // it would the records). After the records, stored in one write, only
  // steps that cannot fail (staging) or that report a failure as a printed
  // line follow, so a call that raises has stored nothing and one that
  // answers has stored each memory once.
  const bool with_vector = enable_vectors() && embedbank();
  std::vector<blobvault::MemoryDAG::Staged> written;
  store::HeldFolder stored_in;  // the later steps write into this folder only
  size_t first = 0;             // where the first record went in the file
  {
    // The agent's folder and default files are made first, as for any
    // change of its records.
    RecordFiles::AgentLock lock(files_, agent_id);
    stored_in = lock.hold();
    for (blobvault::NewMemory& blob : blobs) written.push_back(history(agent_id).dag.write(std::move(blob)));
    RecordList& list = lock.edit("memories");
    first = list.size();
    list.append_all(std::move(records));
    lock.save("memories");
  }
  {
    HistoryStep step = history(agent_id);
    for (auto& w : written) step.dag.stage(std::move(w));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (with_vector) embed_memory(agent_id, stored_in, first + i, false, ids[i], texts[i]);
    log_stored_change(agent_id, stored_in, "create", "memory", ids[i], "agent");
  }
  return ids;
}

void LocalRecallbase::embed_memory(const std::string& agent_id, const store::HeldFolder& folder, size_t position,
                                   bool replaces, const std::string& id, const std::string& text) {
  StopsDeferred stored_already;  // the memory is stored: a Ctrl-C waits for the call's end
  try {
    auto bank = enable_vectors() && !text.empty() ? embedbank() : nullptr;
    if (bank) {
      // The store removes the older text's vector itself when it cannot
      // embed this one.
      bank->add_vector(agent_id, id, text, memory_source(agent_id, folder, position, replaces));
      return;
    }
  } catch (const std::exception& e) {
    tell_failure({"[Recallbase] Failed to generate vector for ", id}, e);
  }
  // No vector of this text is stored: the memory keeps none of its older
  // text either, whoever stored it (another process with vectors on). The
  // memory is stored by now, so this step's arguments are made inside the
  // part that tells its failures: running out of memory here raises nothing.
  if (!replaces) return;
  try {
    replaced_vectors_.remove(agent_id, id, text, memory_source(agent_id, folder, position, true));
  } catch (const std::exception& e) {
    tell_failure({"[Recallbase] Failed to remove vector for ", id}, e);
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
  store::HeldFolder stored_in;
  size_t position = 0;
  {
    RecordFiles::AgentLock lock(files_, agent_id);
    RecordList& list = lock.edit("memories");
    const auto at = find_exact_id(list.records(), memory_id);
    if (!at) return false;
    stored_in = lock.hold();
    position = *at;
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
  // again, so vector search ranks it by what it now says; when the new text
  // is not embedded (it cannot be, it is empty, or vectors are off here),
  // the old text's vector goes. The update is stored by now: obtaining the
  // vector store (a failed first load included) is part of that logged
  // step, never the call's error.
  if (new_text != old_text) embed_memory(agent_id, stored_in, position, true, memory_id, new_text);
  log_stored_change(agent_id, stored_in, "update", "memory", memory_id, "agent");
  return true;
}

bool LocalRecallbase::delete_memory(const std::string& agent_id, const std::string& memory_id) {
  store::HeldFolder stored_in;
  if (!delete_by_id(agent_id, "memories", memory_id, &stored_in)) return false;
  log_stored_change(agent_id, stored_in, "delete", "memory", memory_id, "agent");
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
