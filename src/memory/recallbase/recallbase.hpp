// LocalRecallbase: the agent memory database. Per agent it keeps memories,
// documents, checkpoints and an activity log as JSON record files under the
// memory root (see RecordFiles), searches memories by keywords or through
// the vector services, and stages each new memory in the memory history.
//
// Every operation first checks the agent id: an empty id, or one the history
// refuses as a ref name, is a ValueError before anything touches the disk.
//
// Thread safety: any number of threads and store objects may use one root.
// Each load-change-save of an agent's file holds that agent folder's lock
// (shared in the process and, through an advisory file lock, with other
// processes). The history is kept as one MemoryDAG per agent id, so one
// agent's checkpoint commits exactly the memories that agent staged here;
// each history step (making the agent current, then adding, committing,
// reading or checking out) runs under that DAG's mutex, and commits also
// under the agent folder's lock. The vector services are called with no
// lock held.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/before_store.hpp"
#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "memory/blobvault/memory_dag.hpp"
#include "memory/recallbase/ports.hpp"
#include "memory/recallbase/record_files.hpp"
#include "memory/replaced_vectors.hpp"

namespace vm::recallbase {

class LocalRecallbase {
 public:
  // `services` brings up the vector store and the retriever on first use;
  // without it the vector modules count as not available.
  explicit LocalRecallbase(std::string_view root_path = "./.zonvik_data", bool enable_vectors = true,
                           std::shared_ptr<VectorServicesPort> services = nullptr);

  // ---- foundation ----
  const std::string& root_path() const { return files_.root(); }
  const std::string& agents_path() const { return files_.agents_path(); }
  const std::string& index_path() const { return files_.index_path(); }
  const std::string& config_path() const { return files_.config_path(); }
  bool enable_vectors() const { return enable_vectors_.load(); }
  void set_enable_vectors(bool on) { enable_vectors_.store(on); }
  const Json& config() const { return config_; }
  // The history of the agent whose history was used last ("default" at first).
  std::shared_ptr<blobvault::MemoryDAG> dag() const;

  void ensure_dirs() const { files_.ensure_dirs(); }
  void load_config();
  void save_config() const { files_.save_config(config_); }
  std::string get_agent_path(const std::string& agent_id) const;
  void ensure_agent(const std::string& agent_id);
  // For a call that writes after it reads the agent (the session desk's):
  // the agent's folder, made when missing as ensure_agent makes it, held for
  // that call's writes (store/held_folder.hpp). With `newest` > 0,
  // `memories` gets list_memories(agent_id, nullopt, newest), read under the
  // same lock.
  store::HeldFolder hold_agent(const std::string& agent_id, int64_t newest, Json& memories);
  // Whether `folder` (as hold_agent held it) is still the agent's folder:
  // false once the agent was deleted since, whether or not it was made
  // again. True when it holds nothing. Makes nothing.
  bool holds_agent(const std::string& agent_id, const store::HeldFolder& folder);
  Json load_agent_data(const std::string& agent_id, const std::string& data_type);
  void save_agent_data(const std::string& agent_id, const std::string& data_type, const Json& data);
  // Given a held folder `into` (hold_agent's), the entry goes into that very
  // folder or nowhere; otherwise the agent's folder is made when missing.
  void log_activity(const std::string& agent_id, const std::string& log_type, const std::string& action,
                    const std::string& resource_type, const std::string& resource_id, const std::string& actor_type,
                    const std::string& actor_id, const Json& details = nullptr, const store::HeldFolder& into = {});

  // ---- memories ----
  // `keywords`, `persons` and `entities` are lists of text or null; any other
  // value or item is a TypeError before anything is written (add_document
  // holds its `tags` to the same rule). The writing calls below hand their
  // answer (the new ids) to `before_store` before they store anything.
  std::string add_memory(const std::string& agent_id, const std::string& content,
                         const std::string& memory_type = "episodic",
                         const std::optional<std::string>& lossless_restatement = std::nullopt,
                         const Json& keywords = nullptr, const Json& persons = nullptr, const Json& entities = nullptr,
                         const std::optional<std::string>& topic = std::nullopt, double importance = 0.5,
                         const Json& metadata = nullptr, const BeforeStore<std::string>& before_store = {});
  // The arguments of one add_memory after the agent id.
  struct MemoryArgs {
    std::string content;
    std::string memory_type = "episodic";
    std::optional<std::string> lossless_restatement;
    Json keywords = nullptr, persons = nullptr, entities = nullptr;
    std::optional<std::string> topic;
    double importance = 0.5;
    Json metadata = nullptr;
  };
  // add_memory of each, all or none: every argument is checked first, and
  // the records go to the file in one write, so a call that raises has
  // stored none of them. The new ids, in order.
  std::vector<std::string> add_memories(const std::string& agent_id, const std::vector<MemoryArgs>& memories,
                                        const BeforeStore<std::vector<std::string>>& before_store = {});
  // The first memory whose id equals `memory_id` or starts with it; null when
  // none does, and always for an empty id.
  Json get_memory_by_id(const std::string& agent_id, const std::string& memory_id);
  // Copies `updates` (but "id") into the memory whose id equals `memory_id`.
  // A value for a field add_memory fills from an argument must have that
  // argument's kind, null refused but for the metadata: text, a number, a
  // list of text or a map; anything else is a TypeError before anything is
  // written. When the content changes, a restatement that was a copy of the
  // old content (and is not set by `updates`) follows it. A changed
  // restatement is embedded again. False, writing nothing, when there is no
  // such memory.
  bool update_memory(const std::string& agent_id, const std::string& memory_id, const Json& updates);
  bool delete_memory(const std::string& agent_id, const std::string& memory_id);
  Json list_memories(const std::string& agent_id, const std::optional<std::string>& memory_type = std::nullopt,
                     int64_t limit = 50, int64_t offset = 0);
  int64_t count_memories(const std::string& agent_id, const std::optional<std::string>& memory_type = std::nullopt);

  // ---- search ----
  Json search_memory(const std::string& agent_id, const std::string& query, int64_t top_k = 5,
                     const std::optional<std::string>& memory_type = std::nullopt);
  Json hybrid_search_memory(const std::string& agent_id, const std::string& query, int64_t top_k = 5,
                            const std::optional<std::string>& memory_type = std::nullopt, double semantic_weight = 0.6,
                            double keyword_weight = 0.4);
  Json semantic_search_memory(const std::string& agent_id, const std::string& query, int64_t top_k = 5,
                              const std::optional<std::string>& memory_type = std::nullopt);
  // The number of vectors added; `before_store` as for the vector store's batch.
  Json ensure_memory_vectors(const std::string& agent_id, const BeforeStore<std::vector<Json>>& before_store = {});
  Json get_vector_stats(const std::string& agent_id);
  // The lazily obtained services (null while vectors are off or unavailable).
  std::shared_ptr<VectorStorePort> embedbank();
  std::shared_ptr<RetrieverPort> blendseek();
  // What the two above have obtained so far, without obtaining anything.
  std::shared_ptr<VectorStorePort> loaded_embedbank() const;
  std::shared_ptr<RetrieverPort> loaded_blendseek() const;

  // ---- documents ----
  std::string add_document(const std::string& agent_id, const std::string& filename, const std::string& content,
                           const std::string& folder = "knowledge", const std::string& content_type = "markdown",
                           const std::string& description = "", const Json& tags = nullptr,
                           const Json& metadata = nullptr, const BeforeStore<std::string>& before_store = {});
  Json get_document_by_id(const std::string& agent_id, const std::string& doc_id);
  Json list_documents(const std::string& agent_id, const std::optional<std::string>& folder = std::nullopt,
                      int64_t limit = 50);
  bool delete_document(const std::string& agent_id, const std::string& doc_id);
  int64_t count_documents(const std::string& agent_id, const std::optional<std::string>& folder = std::nullopt);

  // ---- checkpoints and history ----
  // Given a held folder `into` (hold_agent's), the checkpoint is stored into
  // that very folder or, when the agent was deleted since, not at all (its
  // id is answered all the same).
  std::string create_checkpoint(const std::string& agent_id, const std::string& name,
                                const std::string& checkpoint_type = "snapshot", const std::string& description = "",
                                const Json& metadata = nullptr, const BeforeStore<std::string>& before_store = {},
                                const store::HeldFolder& into = {});
  Json get_checkpoint_by_id(const std::string& agent_id, const std::string& cp_id);
  Json list_checkpoints(const std::string& agent_id, const std::optional<std::string>& checkpoint_type = std::nullopt,
                        int64_t limit = 20);
  bool delete_checkpoint(const std::string& agent_id, const std::string& cp_id);
  int64_t count_checkpoints(const std::string& agent_id,
                            const std::optional<std::string>& checkpoint_type = std::nullopt);
  // The new commit's sha, or null when this agent had nothing staged;
  // handed to `before_store` before the commit is written.
  Json commit_state(const std::string& agent_id, const std::string& message,
                    const BeforeStore<Json>& before_store = {});
  Json get_history(const std::string& agent_id, int64_t limit = 10);
  Json rollback(const std::string& agent_id, const std::string& commit_sha, const BeforeStore<Json>& before_store = {});

  // ---- activity log ----
  Json get_log_by_id(const std::string& agent_id, const std::string& log_id);
  Json list_logs(const std::string& agent_id, const std::optional<std::string>& log_type = std::nullopt,
                 int64_t limit = 100);
  bool delete_log(const std::string& agent_id, const std::string& log_id);
  int64_t count_logs(const std::string& agent_id, const std::optional<std::string>& log_type = std::nullopt);

  // ---- agents ----
  Json list_agents() const;
  Json get_agent_stats(const std::string& agent_id);
  bool delete_agent(const std::string& agent_id);
  Json export_memories(const std::string& agent_id);
  // The same bundle in parts: its head ("version", "agent_id",
  // "exported_at") and snapshots of the three record lists, which a caller
  // may read without a lock and without copying the records.
  struct ExportParts {
    Json head;
    std::shared_ptr<const std::vector<Json>> memories, documents, checkpoints;
  };
  ExportParts export_parts(const std::string& agent_id);
  // Gives each imported memory its new "id" and "imported_at" in
  // `export_data` itself, as the caller's bundle shows them afterwards; both
  // are set, and the answer handed to `before_store`, before anything is
  // stored (a caller copying them into its own bundle does so there).
  Json import_memories(const std::string& agent_id, Json& export_data, const std::string& merge_mode = "append",
                       const BeforeStore<Json>& before_store = {});

 private:
  struct AgentHistory {
    ForkGuardedMutex mutex;
    std::shared_ptr<blobvault::MemoryDAG> dag;
  };

  // The agent's history, made current for it; the DAG's mutex is held while
  // the returned lock lives.
  struct HistoryStep {
    std::unique_lock<ForkGuardedMutex> lock;
    blobvault::MemoryDAG& dag;
  };
  HistoryStep history(const std::string& agent_id);
  // A new history over the store's history folder (I/O: may throw).
  std::shared_ptr<AgentHistory> new_history() const;
  // commit() of the agent's staged memories: null when none were staged
  // (`before_move` and `after_move` are then not called; `before_store`
  // gets the null).
  Json commit_staged(const std::string& agent_id, const std::string& message,
                     const std::function<void(const std::string&)>& before_move = {},
                     const std::function<void()>& after_move = {}, const BeforeStore<Json>& before_store = {});

  // The record kinds share their lookups.
  Json get_by_id(const std::string& agent_id, const char* data_type, const std::string& id);
  // `folder`, when given, is set to the agent's folder held for the call's
  // later steps (RecordFiles::AgentLock::hold).
  bool delete_by_id(const std::string& agent_id, const char* data_type, const std::string& id,
                    store::HeldFolder* folder = nullptr);
  int64_t count_by(const std::string& agent_id, const char* data_type, const char* key,
                   const std::optional<std::string>& filter);
  Json list_by(const std::string& agent_id, const char* data_type, const char* key,
               const std::optional<std::string>& filter, std::optional<int64_t> start, int64_t stop);
  // The agent's folder the record went into, held for the call's later steps.
  store::HeldFolder append_record(const std::string& agent_id, const char* data_type, Json record);
  // The memories passing a type filter (for the vector services), shared
  // with the record file's snapshot: not copied.
  struct AgentMemories {
    std::shared_ptr<const std::vector<Json>> snapshot;
    MemoryRefs refs;
    memory::MemorySource source;  // the agent's folder they were read from, and its memories
  };
  AgentMemories filtered_memories(const std::string& agent_id, const std::optional<std::string>& memory_type);
  // The memories of the agent's folder `folder` for the vector steps that
  // follow a call's record step (ports.hpp): a memory's vector is stored
  // only while the memory holds the text embedded. `position`: where the
  // call stored the memory the step is for, looked at first. `replaces`:
  // the text replaced the memory's older one.
  memory::MemorySource memory_source(const std::string& agent_id, const store::HeldFolder& folder,
                                     std::optional<size_t> position, bool replaces);
  // Stores the vector of one memory's text; failures print one line. The
  // record is stored by now, into `folder` at `position` (`replaces`: as
  // for memory_source): the vector goes into that very folder or nowhere,
  // so an agent deleted since stays deleted and one made again meanwhile
  // gets nothing of it, and only while the memory holds `text` (ports.hpp).
  // With `replaces`, where no vector of `text` is stored (an empty text,
  // vectors off, no vector store), the older text's vector is removed.
  void embed_memory(const std::string& agent_id, const store::HeldFolder& folder, size_t position, bool replaces,
                    const std::string& id, const std::string& text);
  // log_activity's entry appended to the agent's log. Given a held folder
  // (the change's record step used it), into that very folder or nowhere;
  // otherwise the agent's folder is made when missing.
  void append_log(const std::string& agent_id, const std::string& log_type, const std::string& action,
                  const std::string& resource_type, const std::string& resource_id, const std::string& actor_type,
                  const std::string& actor_id, const Json& details, const store::HeldFolder& folder);
  // The activity-log entry ("mutation", the agent as actor id) of a change
  // already stored: a failure prints one line and is not raised, so a call
  // that raises has stored nothing and a caller who retries never stores
  // the change twice. The entry goes into `folder`, the folder the change
  // was stored into, or nowhere: an agent deleted since stays deleted, and
  // one made again meanwhile gets no entry of a change it never held.
  void log_stored_change(const std::string& agent_id, const store::HeldFolder& folder, const char* action,
                         const char* resource_type, const std::string& resource_id, const char* actor_type);

  RecordFiles files_;
  memory::ReplacedVectors replaced_vectors_{files_.root()};
  std::atomic<bool> enable_vectors_;
  Json config_;
  std::shared_ptr<VectorServicesPort> services_;

  mutable ForkGuardedMutex services_mutex_;  // guards the two pointers below
  std::shared_ptr<VectorStorePort> embedbank_;
  std::shared_ptr<RetrieverPort> blendseek_;

  mutable ForkGuardedMutex histories_mutex_;  // guards the map and last_dag_
  std::map<std::string, std::shared_ptr<AgentHistory>> histories_;
  std::shared_ptr<blobvault::MemoryDAG> last_dag_;
};

// ValueError "Invalid agent id: '<id>'" for an empty id or one the history
// refuses as a ref name.
void check_agent_id(std::string_view agent_id);

}  // namespace vm::recallbase
