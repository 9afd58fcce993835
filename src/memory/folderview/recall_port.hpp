// The calls the folder view and the session desk make on an agent memory
// database. Our own store answers them through a forwarding adapter; any
// other object answering the same calls (a Python store handed in by the
// host, a test fake) does through its own adapter.
//
// Values are JSON-like, as the store's public methods take and return them.
// "Not found" is whatever the store answers (null, false, an empty list); the
// callers test it the way Python would. Errors of the store propagate.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/before_store.hpp"
#include "base/diag.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "store/held_folder.hpp"

namespace vm::memory {

// A limit that keeps every record of a listing.
inline constexpr int64_t kWholeList = std::numeric_limits<int64_t>::max();

// Arguments of add_memory. Each field is passed by name when set; an unset
// one keeps the store's default. Values go to the store unchecked: the store
// refuses a value of the wrong kind.
struct NewMemory {
  std::string agent_id;
  Json content;
  std::optional<Json> memory_type;
  std::optional<Json> lossless_restatement;
  std::optional<Json> keywords;
  std::optional<Json> persons;
  std::optional<Json> entities;
  std::optional<Json> topic;
  std::optional<Json> importance;
  std::optional<Json> metadata;
};

class RecallPort {
 public:
  virtual ~RecallPort() = default;

  // Listings, newest first; `filter` is the type or folder to keep (unset:
  // all). The offset is passed only when it is not 0.
  virtual Json list_memories(const std::string& agent_id, const std::optional<std::string>& filter, int64_t limit,
                             int64_t offset = 0) = 0;
  virtual Json list_documents(const std::string& agent_id, const std::optional<std::string>& filter, int64_t limit) = 0;
  virtual Json list_checkpoints(const std::string& agent_id, const std::optional<std::string>& filter,
                                int64_t limit) = 0;
  virtual Json list_logs(const std::string& agent_id, const std::optional<std::string>& filter, int64_t limit) = 0;
  virtual Json list_agents() = 0;
  // The agent's documents in the order they were stored (oldest first).
  virtual Json documents_in_file_order(const std::string& agent_id) = 0;

  // Lookups: the first record whose id equals `id` or starts with it.
  virtual Json get_memory_by_id(const std::string& agent_id, const std::string& id) = 0;
  virtual Json get_document_by_id(const std::string& agent_id, const std::string& id) = 0;
  virtual Json get_checkpoint_by_id(const std::string& agent_id, const std::string& id) = 0;
  virtual Json get_log_by_id(const std::string& agent_id, const std::string& id) = 0;

  // Additions answer the new record's id.
  virtual Json add_memory(const NewMemory& memory) = 0;
  // add_memory of each (a batch of one agent's memories), all or none: the
  // new ids in order, handed to `before_store` before the batch is stored.
  // A call that raises has stored none of them. A store without a batch of
  // its own gets one add_memory per memory and learns the ids only from
  // them: its hook runs after the last (see stored_then_handed).
  virtual Json add_memories(const std::vector<NewMemory>& memories, const BeforeStore<Json>& before_store = {}) {
    Json ids = Json::array();
    stored_then_handed(memories.empty() ? std::string() : memories.front().agent_id, ids, &RecallPort::delete_memory,
                       "batch", "memories", [&] {
                         for (const NewMemory& m : memories) ids.push_back(add_memory(m));
                         if (before_store) before_store(ids);
                       });
    return ids;
  }
  // add_memory, add_document and create_checkpoint with their answer (the
  // new id) handed to `before_store` before the record is stored: a call
  // that raises has stored nothing. Our own store makes the id first; any
  // other store only answers once it has stored, so its hook runs after
  // (see stored_then_handed).
  virtual Json store_memory(const NewMemory& memory, const BeforeStore<Json>& before_store) {
    return stored_one(memory.agent_id, &RecallPort::delete_memory, before_store, [&] { return add_memory(memory); });
  }
  virtual Json store_document(const std::string& agent_id, const std::string& filename, const std::string& content,
                              const std::string& folder, const Json& metadata, const BeforeStore<Json>& before_store) {
    return stored_one(agent_id, &RecallPort::delete_document, before_store,
                      [&] { return add_document(agent_id, filename, content, folder, metadata); });
  }
  virtual Json store_checkpoint(const std::string& agent_id, const std::string& name,
                                const std::string& checkpoint_type, const std::string& description,
                                const Json& metadata, const BeforeStore<Json>& before_store) {
    return stored_one(agent_id, &RecallPort::delete_checkpoint, before_store,
                      [&] { return create_checkpoint(agent_id, name, checkpoint_type, description, metadata); });
  }
  virtual Json add_document(const std::string& agent_id, const std::string& filename, const std::string& content,
                            const std::string& folder, const Json& metadata) = 0;
  virtual Json create_checkpoint(const std::string& agent_id, const std::string& name,
                                 const std::string& checkpoint_type, const std::string& description,
                                 const Json& metadata) = 0;

  // Deletions by exact id: whether a record was removed (as the store says).
  // The id is the found record's "id" as stored; the store judges its kind.
  virtual Json delete_memory(const std::string& agent_id, const Json& id) = 0;
  virtual Json delete_document(const std::string& agent_id, const Json& id) = 0;
  virtual Json delete_checkpoint(const std::string& agent_id, const Json& id) = 0;
  virtual Json delete_log(const std::string& agent_id, const Json& id) = 0;

  // Counts with the same filter rule as the listings.
  virtual Json count_memories(const std::string& agent_id, const std::optional<std::string>& filter) = 0;
  virtual Json count_documents(const std::string& agent_id, const std::optional<std::string>& filter) = 0;
  virtual Json count_checkpoints(const std::string& agent_id, const std::optional<std::string>& filter) = 0;
  virtual Json count_logs(const std::string& agent_id, const std::optional<std::string>& filter) = 0;

  // The session desk's further calls.
  virtual void ensure_agent(const std::string& agent_id) = 0;
  virtual void log_activity(const std::string& agent_id, const std::string& log_type, const std::string& action,
                            const std::string& resource_type, const std::string& resource_id,
                            const std::string& actor_type, const std::string& actor_id) = 0;
  virtual Json search_memory(const std::string& agent_id, const std::string& query, int64_t top_k) = 0;

  // A session's steps that write after its start read the agent: the
  // start's activity-log entry and the end's checkpoint. Our own store holds
  // the folder the start read (`held`, store/held_folder.hpp) and writes
  // into that very folder or nowhere, so an agent deleted meanwhile stays
  // deleted and one made again gets nothing of a session opened on the old
  // one. Any other store (a host's store object, a test fake) holds nothing:
  // `held` stays empty and each write goes to the agent by its id.
  //
  // The start's read: ensure_agent, then for `newest` > 0 that many newest
  // memories (list_memories).
  virtual Json open_agent(const std::string& agent_id, int64_t newest, store::HeldFolder& /*held*/) {
    ensure_agent(agent_id);
    return newest > 0 ? list_memories(agent_id, std::nullopt, newest) : Json::array();
  }
  // Whether `held` is still the agent's folder (always, when it holds nothing).
  virtual bool holds_agent(const std::string& /*agent_id*/, const store::HeldFolder& /*held*/) { return true; }
  virtual void log_activity_into(const store::HeldFolder& /*held*/, const std::string& agent_id,
                                 const std::string& log_type, const std::string& action,
                                 const std::string& resource_type, const std::string& resource_id,
                                 const std::string& actor_type, const std::string& actor_id) {
    log_activity(agent_id, log_type, action, resource_type, resource_id, actor_type, actor_id);
  }
  virtual Json create_checkpoint_into(const store::HeldFolder& /*held*/, const std::string& agent_id,
                                      const std::string& name, const std::string& checkpoint_type,
                                      const std::string& description, const Json& metadata) {
    return create_checkpoint(agent_id, name, checkpoint_type, description, metadata);
  }

  virtual Json get_agent_stats(const std::string& agent_id) = 0;
  virtual Json export_memories(const std::string& agent_id) = 0;
  virtual Json import_memories(const std::string& agent_id, const Json& export_data, const std::string& merge_mode) = 0;

 private:
  using Delete = Json (RecallPort::*)(const std::string&, const Json&);

  // The one exception to handing an answer over before the store: a store
  // that makes its ids itself and takes no hook (a foreign store object, a
  // test fake) tells them only once it has stored. `step` stores, pushing
  // each new id onto `ids`, and then hands its answer over; when it raises
  // (the store or the hook), every record of `ids` is deleted again by
  // `remove` before the error is passed on. A delete that fails too leaves
  // its record stored: a line on standard error names every such id, so
  // the caller learns what the raised error alone would hide.
  template <class Step>
  void stored_then_handed(const std::string& agent_id, const Json& ids, Delete remove, const char* call,
                          const char* noun, Step&& step) {
    try {
      step();
    } catch (...) {
      std::string stayed, why;
      size_t count = 0;
      for (const Json& id : ids) {
        const auto note = [&](std::string text) {
          stayed += (count++ ? ", " : "") + py_str(id);
          if (why.empty()) why = std::move(text);
        };
        try {
          (this->*remove)(agent_id, id);
        } catch (const std::exception& e) {
          note(error_text(e));
        } catch (...) {
          note("interrupted");
        }
      }
      if (count)
        diag_err(std::string("[Sessiondesk] A failed ") + call + " left " + std::to_string(count) + " of its " + noun +
                 " stored for " + agent_id + ", as deleting them failed (" + why + "): " + stayed);
      throw;
    }
  }
  // One record added by `add` (which answers its id), as above.
  template <class Add>
  Json stored_one(const std::string& agent_id, Delete remove, const BeforeStore<Json>& before_store, Add&& add) {
    Json ids = Json::array();
    stored_then_handed(agent_id, ids, remove, "write", "records", [&] {
      ids.push_back(add());
      if (before_store) before_store(ids.back());
    });
    return ids.back();
  }
};

}  // namespace vm::memory
