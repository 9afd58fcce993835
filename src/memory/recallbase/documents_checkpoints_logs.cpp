// LocalRecallbase: documents, checkpoints and the activity log queries.
#include "base/clock.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "memory/recallbase/recallbase.hpp"
#include "memory/recallbase/record_queries.hpp"

namespace vm::recallbase {

// ---- documents ----

std::string LocalRecallbase::add_document(const std::string& agent_id, const std::string& filename,
                                          const std::string& content, const std::string& folder,
                                          const std::string& content_type, const std::string& description,
                                          const Json& tags, const Json& metadata,
                                          const BeforeStore<std::string>& before_store) {
  check_agent_id(agent_id);
  gate_text_list_or_none(tags, "tags");
  const std::string id = uuid4();
  Json doc = Json::object();
  doc["id"] = id;
  doc["filename"] = filename;
  doc["content"] = content;
  doc["folder"] = folder;
  doc["content_type"] = content_type;
  doc["size_bytes"] = static_cast<int64_t>(content.size());  // UTF-8 bytes
  doc["description"] = description;
  doc["tags"] = tags.is_array() && !tags.empty() ? tags : Json::array();
  doc["metadata"] = metadata.is_object() && !metadata.empty() ? metadata : Json::object();
  doc["agent_id"] = agent_id;
  doc["created_at"] = now_iso();
  doc["updated_at"] = now_iso();
  if (before_store) before_store(id);
  const store::HeldFolder stored_in = append_record(agent_id, "documents", std::move(doc));
  log_stored_change(agent_id, stored_in, "create", "document", id, "user");
  return id;
}

Json LocalRecallbase::get_document_by_id(const std::string& agent_id, const std::string& doc_id) {
  return get_by_id(agent_id, "documents", doc_id);
}

Json LocalRecallbase::list_documents(const std::string& agent_id, const std::optional<std::string>& folder,
                                     int64_t limit) {
  return list_by(agent_id, "documents", "folder", folder, std::nullopt, limit);
}

bool LocalRecallbase::delete_document(const std::string& agent_id, const std::string& doc_id) {
  store::HeldFolder stored_in;
  if (!delete_by_id(agent_id, "documents", doc_id, &stored_in)) return false;
  log_stored_change(agent_id, stored_in, "delete", "document", doc_id, "user");
  return true;
}

int64_t LocalRecallbase::count_documents(const std::string& agent_id, const std::optional<std::string>& folder) {
  return count_by(agent_id, "documents", "folder", folder);
}

// ---- checkpoints ----

std::string LocalRecallbase::create_checkpoint(const std::string& agent_id, const std::string& name,
                                               const std::string& checkpoint_type, const std::string& description,
                                               const Json& metadata, const BeforeStore<std::string>& before_store,
                                               const store::HeldFolder& into) {
  check_agent_id(agent_id);
  const std::string id = uuid4();
  if (before_store) before_store(id);
  store::HeldFolder stored_in;
  {
    // Held from the counts to the stored record: the four counts read one
    // version of the file, and the checkpoint list is read before the history
    // commit, so a list that fails to load fails the call before anything is
    // committed.
    RecordFiles::AgentLock lock(files_, agent_id, into);
    if (!lock.held()) return id;
    stored_in = lock.hold();
    Json counts = typed_memory_counts(lock.load("memories").records());
    RecordList& checkpoints = lock.edit("checkpoints");
    Json cp = Json::object();
    cp["id"] = id;
    cp["agent_id"] = agent_id;
    cp["checkpoint_type"] = checkpoint_type;
    cp["name"] = name;
    cp["description"] = description;
    cp["commit_hash"] = nullptr;
    cp["memory_counts"] = std::move(counts);
    cp["metadata"] = metadata.is_object() && !metadata.empty() ? metadata : Json::object();
    // The record naming the commit is written whole before the head moves to
    // the commit, and renamed into place after: a record that cannot be
    // written (a full disk) fails the call with the head where it was and
    // the memories still staged, and one that cannot be renamed into place
    // (nor the head's move flushed) moves the head back. Only the
    // nothing-staged case leaves the hash null; any other history error
    // reaches the caller and no checkpoint is recorded.
    std::optional<RecordFiles::AgentLock::PreparedSave> record;
    commit_staged(
        agent_id, "Checkpoint: " + name,
        [&](const std::string& commit_id) {
          cp["commit_hash"] = commit_id;
          cp["created_at"] = now_iso();  // read after the commit's own time
          checkpoints.append(std::move(cp));
          record.emplace(lock, "checkpoints");
        },
        [&] { record->commit(false); });
    if (record) {
      // A failed flush now raises with the checkpoint in place.
      record->flush_folder();
    } else {
      cp["created_at"] = now_iso();
      checkpoints.append(std::move(cp));
      lock.save("checkpoints");
    }
  }
  log_stored_change(agent_id, stored_in, "create", "checkpoint", id, "agent");
  return id;
}

Json LocalRecallbase::get_checkpoint_by_id(const std::string& agent_id, const std::string& cp_id) {
  return get_by_id(agent_id, "checkpoints", cp_id);
}

Json LocalRecallbase::list_checkpoints(const std::string& agent_id, const std::optional<std::string>& checkpoint_type,
                                       int64_t limit) {
  return list_by(agent_id, "checkpoints", "checkpoint_type", checkpoint_type, std::nullopt, limit);
}

bool LocalRecallbase::delete_checkpoint(const std::string& agent_id, const std::string& cp_id) {
  return delete_by_id(agent_id, "checkpoints", cp_id);
}

int64_t LocalRecallbase::count_checkpoints(const std::string& agent_id,
                                           const std::optional<std::string>& checkpoint_type) {
  return count_by(agent_id, "checkpoints", "checkpoint_type", checkpoint_type);
}

// ---- activity log ----

Json LocalRecallbase::get_log_by_id(const std::string& agent_id, const std::string& log_id) {
  return get_by_id(agent_id, "logs", log_id);
}

Json LocalRecallbase::list_logs(const std::string& agent_id, const std::optional<std::string>& log_type,
                                int64_t limit) {
  return list_by(agent_id, "logs", "log_type", log_type, std::nullopt, limit);
}

bool LocalRecallbase::delete_log(const std::string& agent_id, const std::string& log_id) {
  return delete_by_id(agent_id, "logs", log_id);
}

int64_t LocalRecallbase::count_logs(const std::string& agent_id, const std::optional<std::string>& log_type) {
  return count_by(agent_id, "logs", "log_type", log_type);
}

}  // namespace vm::recallbase
