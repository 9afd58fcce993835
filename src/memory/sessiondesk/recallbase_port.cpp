/*
 * Adapts a shared LocalRecallbase to the RecallPort interface used by the folder view and the
 * session desk. Each override forwards to the store method for the same job, and recallbase_port()
 * at the end wraps a store in one adapter. Before a memory fact is handed on, checked() puts every
 * field through the gate functions, so a field of the wrong type fails before anything is written.
 * Store calls that take a hook on the made id go through answered_as with the port's Json hook.
 * Calls ending in _into pass on a folder that open_agent filled, so they write into that held
 * folder.
 */
#include "memory/sessiondesk/recallbase_port.hpp"

#include "base/json_gates.hpp"

namespace vm::memory {
namespace {

using recallbase::LocalRecallbase;

// An absent value and a JSON null both give no text. Any other value that is not text fails the
// gate, naming the argument and "str or None".
std::optional<std::string> text_or_none(const std::optional<Json>& v, const char* name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw_gate(name, "str or None", *v);
  return v->get<std::string>();
}

// An absent or null value gives a JSON null, not an empty array. A list is passed on as given, and
// anything else fails the gate with "list or None".
Json list_or_none(const std::optional<Json>& v, const char* name) {
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) throw_gate(name, "list or None", *v);
  return *v;
}

// The store's argument rules: content and type text, restatement and topic
// text or None, the lists lists or None, importance a number, metadata a
// map or None.
LocalRecallbase::MemoryArgs checked(const NewMemory& m) {
  // Optional fields are set only when the fact carries them, so an absent memory_type, importance
  // or metadata keeps MemoryArgs' default. A metadata of JSON null counts as absent.
  LocalRecallbase::MemoryArgs a;
  a.content = gate_text(m.content, "content");
  if (m.memory_type) a.memory_type = gate_text(*m.memory_type, "memory_type");
  a.lossless_restatement = text_or_none(m.lossless_restatement, "lossless_restatement");
  a.keywords = list_or_none(m.keywords, "keywords");
  a.persons = list_or_none(m.persons, "persons");
  a.entities = list_or_none(m.entities, "entities");
  a.topic = text_or_none(m.topic, "topic");
  // When importance is given it must pass gate_finite_float. Absent importance is not checked.
  if (m.importance) a.importance = gate_finite_float(*m.importance, "importance");
  if (m.metadata && !m.metadata->is_null()) a.metadata = gate_map(*m.metadata, "metadata");
  return a;
}

// Holds only the shared store pointer and keeps no state of its own, so every call acts on the
// store as it is at that moment.
class RecallbasePort final : public RecallPort {
 public:
  explicit RecallbasePort(std::shared_ptr<LocalRecallbase> s) : s_(std::move(s)) {}

  Json list_memories(const std::string& a, const std::optional<std::string>& f, int64_t limit,
                     int64_t offset) override {
    return s_->list_memories(a, f, limit, offset);
  }
  Json list_documents(const std::string& a, const std::optional<std::string>& f, int64_t limit) override {
    return s_->list_documents(a, f, limit);
  }
  Json list_checkpoints(const std::string& a, const std::optional<std::string>& f, int64_t limit) override {
    return s_->list_checkpoints(a, f, limit);
  }
  Json list_logs(const std::string& a, const std::optional<std::string>& f, int64_t limit) override {
    return s_->list_logs(a, f, limit);
  }
  Json list_agents() override { return s_->list_agents(); }
  // Returns the agent's raw "documents" data from load_agent_data, without the sorting, filtering
  // or limit that list_documents applies.
  Json documents_in_file_order(const std::string& a) override { return s_->load_agent_data(a, "documents"); }

  Json get_memory_by_id(const std::string& a, const std::string& id) override { return s_->get_memory_by_id(a, id); }
  Json get_document_by_id(const std::string& a, const std::string& id) override {
    return s_->get_document_by_id(a, id);
  }
  Json get_checkpoint_by_id(const std::string& a, const std::string& id) override {
    return s_->get_checkpoint_by_id(a, id);
  }
  Json get_log_by_id(const std::string& a, const std::string& id) override { return s_->get_log_by_id(a, id); }

  // The same as store_memory with an empty hook.
  Json add_memory(const NewMemory& m) override { return store_memory(m, {}); }
  Json store_memory(const NewMemory& m, const BeforeStore<Json>& before_store) override {
    // The one fact is stored through the batch call. Since one memory is passed, made.front() is
    // the id of that memory and goes to the text hook.
    return answered_as<Json, std::string>(before_store, [&](const BeforeStore<std::string>& hook) {
      s_->add_memories(m.agent_id, {checked(m)}, [&](const std::vector<std::string>& made) { hook(made.front()); });
    });
  }
  // One write for the batch: every fact is checked before any is stored.
  Json add_memories(const std::vector<NewMemory>& memories, const BeforeStore<Json>& before_store) override {
    // The callback fills ids, so the hook sees the very array that this method returns.
    Json ids = Json::array();
    // An empty batch never reaches the store. The hook is still called with [], and [] is
    // returned.
    if (memories.empty()) {
      if (before_store) before_store(ids);
      return ids;
    }
    std::vector<LocalRecallbase::MemoryArgs> args;
    // All facts are checked before add_memories is called, so a bad field in the last fact throws
    // before any fact is written.
    for (const NewMemory& m : memories) args.push_back(checked(m));
    // The whole batch goes to the first fact's agent_id. The agent_id of every later fact is not
    // read.
    s_->add_memories(memories.front().agent_id, args, [&](const std::vector<std::string>& made) {
      for (const std::string& id : made) ids.push_back(id);
      if (before_store) before_store(ids);
    });
    return ids;
  }
  Json add_document(const std::string& a, const std::string& filename, const std::string& content,
                    const std::string& folder, const Json& metadata) override {
    return store_document(a, filename, content, folder, metadata, {});
  }
  Json store_document(const std::string& a, const std::string& filename, const std::string& content,
                      const std::string& folder, const Json& metadata, const BeforeStore<Json>& before_store) override {
    return answered_as<Json, std::string>(before_store, [&](const BeforeStore<std::string>& hook) {
      // The document is always passed with the fixed arguments "markdown", "" and nullptr. Only
      // filename, content, folder and metadata come from the caller.
      s_->add_document(a, filename, content, folder, "markdown", "", nullptr, metadata, hook);
    });
  }
  Json create_checkpoint(const std::string& a, const std::string& name, const std::string& type,
                         const std::string& description, const Json& metadata) override {
    return store_checkpoint(a, name, type, description, metadata, {});
  }
  Json store_checkpoint(const std::string& a, const std::string& name, const std::string& type,
                        const std::string& description, const Json& metadata,
                        const BeforeStore<Json>& before_store) override {
    return answered_as<Json, std::string>(before_store, [&](const BeforeStore<std::string>& hook) {
      s_->create_checkpoint(a, name, type, description, metadata, hook);
    });
  }

  // The store's ids are text: any other id fails its argument check.
  Json delete_memory(const std::string& a, const Json& id) override {
    return s_->delete_memory(a, gate_text(id, "memory_id"));
  }
  Json delete_document(const std::string& a, const Json& id) override {
    return s_->delete_document(a, gate_text(id, "doc_id"));
  }
  Json delete_checkpoint(const std::string& a, const Json& id) override {
    return s_->delete_checkpoint(a, gate_text(id, "cp_id"));
  }
  Json delete_log(const std::string& a, const Json& id) override { return s_->delete_log(a, gate_text(id, "log_id")); }

  Json count_memories(const std::string& a, const std::optional<std::string>& f) override {
    return s_->count_memories(a, f);
  }
  Json count_documents(const std::string& a, const std::optional<std::string>& f) override {
    return s_->count_documents(a, f);
  }
  Json count_checkpoints(const std::string& a, const std::optional<std::string>& f) override {
    return s_->count_checkpoints(a, f);
  }
  Json count_logs(const std::string& a, const std::optional<std::string>& f) override { return s_->count_logs(a, f); }

  void ensure_agent(const std::string& a) override { s_->ensure_agent(a); }
  void log_activity(const std::string& a, const std::string& log_type, const std::string& action,
                    const std::string& resource_type, const std::string& resource_id, const std::string& actor_type,
                    const std::string& actor_id) override {
    s_->log_activity(a, log_type, action, resource_type, resource_id, actor_type, actor_id);
  }
  // hold_agent fills memories and returns the held folder, which is written into `held`. The
  // caller keeps that folder for holds_agent and the _into calls.
  Json open_agent(const std::string& a, int64_t newest, store::HeldFolder& held) override {
    Json memories = Json::array();
    held = s_->hold_agent(a, newest, memories);
    return memories;
  }
  bool holds_agent(const std::string& a, const store::HeldFolder& held) override { return s_->holds_agent(a, held); }
  void log_activity_into(const store::HeldFolder& held, const std::string& a, const std::string& log_type,
                         const std::string& action, const std::string& resource_type, const std::string& resource_id,
                         const std::string& actor_type, const std::string& actor_id) override {
    // The same log call as log_activity, except that it carries nullptr and the held folder, so
    // the entry goes into that folder.
    s_->log_activity(a, log_type, action, resource_type, resource_id, actor_type, actor_id, nullptr, held);
  }
  Json create_checkpoint_into(const store::HeldFolder& held, const std::string& a, const std::string& name,
                              const std::string& type, const std::string& description, const Json& metadata) override {
    // No caller hook exists here, so answered_as gets an empty one and only the returned value
    // carries the id.
    return answered_as<Json, std::string>({}, [&](const BeforeStore<std::string>& hook) {
      s_->create_checkpoint(a, name, type, description, metadata, hook, held);
    });
  }
  // Always the plain keyword search with no type filter, never the hybrid or semantic search.
  Json search_memory(const std::string& a, const std::string& q, int64_t top_k) override {
    return s_->search_memory(a, q, top_k);
  }
  Json get_agent_stats(const std::string& a) override { return s_->get_agent_stats(a); }
  Json export_memories(const std::string& a) override { return s_->export_memories(a); }
  Json import_memories(const std::string& a, const Json& data, const std::string& mode) override {
    // data is copied first, so the caller's const value is untouched whatever import_memories does
    // with its argument.
    Json bundle = data;
    return s_->import_memories(a, bundle, mode);
  }

 private:
  std::shared_ptr<LocalRecallbase> s_;
};

}  // namespace

// Each call makes a new adapter. Adapters that wrap the same store share it through the
// shared_ptr.
std::shared_ptr<RecallPort> recallbase_port(std::shared_ptr<recallbase::LocalRecallbase> store) {
  return std::make_shared<RecallbasePort>(std::move(store));
}

}  // namespace vm::memory
