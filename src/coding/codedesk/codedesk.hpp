// Codedesk: the facade behind every code tool. It owns the services the tools
// work through (coding context store, code embedding index, ingestion,
// retrieval, coding file system, chunking engine) and the performance
// counters, and nothing else: it writes no files of its own.
//
// Arguments arrive already checked by the binding's argument gates (exact
// text, list or map; integers truncated). Expected failures are answered with
// {"status": "error", "message": ...}; every other error propagates, leaving
// what was already written. Tools declared to return a map apply the result
// test (map or null) to what they pass on.
//
// Thread safety: the counters take a lock; the tools keep no other state.
// Each step that reads one store to decide what to write to another (storing
// a file's vectors and then its context; deciding from the stored contexts
// which vectors no file uses any more, deleting them and dropping contexts)
// runs under the agent's lock (store/agent_lock.hpp), among threads and
// processes, so another call can never store a context that uses a vector
// between the decision to delete it and its deletion. Tools are called
// without the interpreter lock held, so waiting for an agent lock never
// blocks one that holds it.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/before_store.hpp"
#include "base/diag.hpp"
#include "base/json.hpp"
#include "coding/codedesk/perf.hpp"
#include "coding/codedesk/ports.hpp"
#include "outside/chunkvault/context_store.hpp"
#include "store/agent_lock.hpp"

namespace vm::codedesk {

using chunkvault::ICodingContextStore;

struct DeskServices {
  std::shared_ptr<ICodingContextStore> store;
  std::shared_ptr<CodeembedsPort> vectors;
  std::shared_ptr<CodeingestPort> ingest;
  std::shared_ptr<CodefinderPort> finder;
  std::shared_ptr<CodefoldersPort> folders;
  std::shared_ptr<ChunkEnginePort> engine;
  // The data folder whose per-agent locks serialise the tools' steps that
  // span the stores (see AgentStep); empty: no such lock (test doubles).
  std::string data_root;
};

class Codedesk {
 public:
  // The writing tools hand every answer they may give to `before_store`
  // before their first write (see base/before_store.hpp) and then answer
  // one of them. The one exception: a foreign store object as the store,
  // which tells what it removed only by removing it.
  using Answers = BeforeStore<std::vector<Json>>;

  explicit Codedesk(DeskServices services);

  const DeskServices& services() const { return s_; }
  // The coding context store the tools use. A host may swap in another store
  // object (a test double); the swap is atomic, so tools running meanwhile
  // finish with the store they started with.
  std::shared_ptr<ICodingContextStore> store() const { return store_.load(); }
  void set_store(std::shared_ptr<ICodingContextStore> store) { store_.store(std::move(store)); }
  PerfTracker& perf() { return perf_; }

  // Internal operations.
  void record_perf(std::string_view op, double elapsed_ms) { perf_.record(op, elapsed_ms); }
  Json ingest_file(const std::string& agent_id, const std::string& file_path, std::optional<Json> chunks,
                   const Answers& before_store = {});
  static int64_t estimate_file_tokens(const std::string& file_path);

  // Indexing (index_file, reindex_file, create_mem, update_mem all ingest).
  Json index_file(const std::string& agent_id, const std::string& file_path, std::optional<Json> chunks,
                  const Answers& before_store = {});

  // Search.
  Json search_codebase(const std::string& agent_id, const std::string& query, int64_t top_k,
                       const std::optional<Json>& file_paths, bool trace_calls,
                       const std::optional<std::string>& group_by);

  Json summarize_context(const std::string& agent_id, const std::string& file_path, const std::string& verbosity);
  Json delta_update(const std::string& agent_id, const std::string& file_path, const Answers& before_store = {});

  // Cache tools.
  Json cache_stats(const std::string& agent_id);
  Json invalidate_cache(const std::string& agent_id, const std::optional<std::string>& file_path,
                        const std::string& scope, const Answers& before_store = {});

  // Store reports and index listing.
  Json get_token_savings(const std::string& agent_id);
  Json usage_report(const std::string& agent_id);
  Json list_indexed_files(const std::string& agent_id, int64_t limit, int64_t offset);
  Json remove_index(const std::string& agent_id, const std::string& file_path);

  // Code structure.
  Json dependency_graph(const std::string& agent_id, const Json& file_paths, int64_t depth);
  Json usage_analysis(const std::string& agent_id, const std::string& file_path);
  Json circular_dependency_check(const std::string& agent_id);

  // Folder view and snapshots.
  Json list_directory(const std::string& agent_id, const std::string& path);
  Json create_snapshot(const std::string& agent_id, const std::string& message, const Answers& before_store = {});
  Json compare_snapshots(const std::string& agent_id, const std::string& sha_a, const std::string& sha_b);

  Json performance_profile(const std::string& agent_id);

 private:
  // The agent's file contexts: the store's immutable snapshot when it offers
  // one (no copy), else its list.
  std::shared_ptr<const Json> contexts_of(const std::string& agent_id) const;
  // The hash ids (the truthy ones) of the chunks the agent's stored context
  // of `normalized` names, in their order; empty when none is stored. Read
  // by path where the store keeps shared records, else from its list.
  Json stored_hash_ids(const std::string& agent_id, const std::string& normalized) const;
  // Deletes those of `ids` that no stored context of the agent still holds;
  // false when the vector file could not be saved (logged). Under the
  // agent's lock. Not `at_once` (an edit's old chunks), they are retired
  // instead: left where nothing reads them until the vector file is
  // compacted, so an edit writes only what it added. Either way their chunk
  // cache records go too, unless another agent's context names them.
  bool delete_unreferenced_vectors(const std::string& agent_id, const Json& ids, bool at_once = true);
  // The same as a step after the call's change is stored: running out of
  // memory there is told on the vector store's logger and answered as a
  // failed save, never raised (the vectors stay, named by no context).
  bool drop_unused_vectors(const std::string& agent_id, const Json& ids, bool at_once = true);

  // One agent's multi-store step: the agent lock (re-entrant, so a tool that
  // calls another takes it once), with log lines held until it is released
  // so no logging handler runs under it.
  struct AgentStep {
    AgentStep(const std::string& data_root, const std::string& agent_id) {
      if (!data_root.empty()) lock.emplace(data_root, agent_id);
    }
    DiagHold hold;  // declared first, released last
    std::optional<store::AgentLock> lock;
  };

  DeskServices s_;
  std::atomic<std::shared_ptr<ICodingContextStore>> store_;
  PerfTracker perf_;
};

// Pure parts of the tools, exposed for direct tests.
// Appends "call_chain" to a search answer.
void add_call_chain(Json& answer);
// Appends "grouped_results" to a search answer.
void add_purpose_groups(Json& answer);
// The brief summary line of a file's chunks.
std::string brief_summary(const std::string& file, const Json& language, const Json& chunks);
// The cycle report over a module graph built from (stem, imports) pairs.
Json cycle_report(const std::vector<std::pair<std::string, std::vector<std::string>>>& graph);

}  // namespace vm::codedesk
