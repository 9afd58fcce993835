// The coding context store's operations as the code-context engine uses them.
// Codeingest, the code retrieval and the coding facade talk to this
// interface; CodingContextStore is our file-backed implementation, and the
// Python binding adapts a foreign store object to it.
//
// Values are JSON: chunk records and file contexts are maps, as callers pass
// them. Implementations are safe to call from any thread.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/before_store.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "outside/chunkvault/hash_uses.hpp"
#include "store/path_lock.hpp"

namespace vm::chunkvault {

// File context records, each shared and never changed once handed out.
using ContextRecords = std::vector<std::shared_ptr<const Json>>;

class ICodingContextStore {
 public:
  virtual ~ICodingContextStore() = default;

  // Stores (or replaces) the agent's file context for `file_path` with these
  // chunks and language. Returns a map or null, which callers pass on.
  virtual Json store_file_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                                 const std::string& language, const std::string& session_id) = 0;
  // The stamp a context of `file_path` made from the file as it is now
  // would keep (freshness is judged against it); nullopt from a store that
  // keeps none. Taken when an ingestion of chunks the caller hands in
  // begins, so that a file written while they are embedded compares stale.
  virtual std::optional<Json> source_stamp_now(const std::string& /*file_path*/) { return std::nullopt; }
  // store_file_chunks for chunks made from content whose stamp is `source`
  // (source_stamp_now's form, taken when the content was read, or then): a
  // store that keeps stamps keeps this one rather than the file's stamp at
  // the time of storing; one that keeps none stores as store_file_chunks.
  virtual Json store_stamped_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                                    const std::string& language, const std::string& session_id,
                                    const Json& /*source*/) {
    return store_file_chunks(agent_id, file_path, chunks, language, session_id);
  }
  // The answer store_file_chunks gives for these arguments, told before
  // anything is stored; nullopt from a store that tells it only by storing
  // (a foreign store object).
  virtual std::optional<Json> stored_answer(const std::string& /*file_path*/, const Json& /*chunks*/,
                                            const std::string& /*language*/) {
    return std::nullopt;
  }
  // Caches one chunk record under its "hash_id", shared by all agents.
  virtual void cache_chunk(const Json& chunk) = 0;
  // The cached record for the hash, or null (a foreign store may answer false).
  virtual Json get_cached_chunk(const std::string& hash_id) = 0;
  // Removes the cached records of those `hash_ids` no stored context of any
  // agent names, once the calls that took them out of a context are
  // stored, so the cache holds what the contexts name. A store that keeps
  // its cache otherwise does nothing here.
  virtual void drop_cached_chunks(const std::vector<std::string>& /*hash_ids*/) {}
  // Held by a writer from before it caches the records of a context's
  // chunks until that context is stored: drop_cached_chunks, in any
  // process, removes no record while a hold is out, so a record it finds
  // unnamed is never one a writer is about to name. Taken holding no lock
  // of the store (the agent's lock may be held). Nullopt from a store that
  // keeps its cache otherwise.
  virtual std::optional<store::PathLock> hold_chunk_cache() { return std::nullopt; }

  // The agent's data of one kind ("file_contexts": a list of file contexts,
  // never null, in a stable order) and its replacement.
  virtual Json load_agent_data(const std::string& agent_id, const std::string& kind) = 0;
  virtual void save_agent_data(const std::string& agent_id, const std::string& kind, const Json& data) = 0;
  // The agent's "file_contexts" as an immutable snapshot. A store that keeps
  // one returns the same pointer while the contexts are unchanged and a new
  // one after any change to a reader that holds the old one, so readers can
  // reuse what they derived from it (the code search's index); this default
  // copies on every call.
  virtual std::shared_ptr<const Json> file_contexts_snapshot(const std::string& agent_id) {
    return std::make_shared<const Json>(load_agent_data(agent_id, "file_contexts"));
  }
  // The agent's file contexts as shared records, in list order, or null from
  // a store that keeps none. While the contexts are unchanged the same
  // pointer comes back; after a change, every record that did not change is
  // the same object as before, so a reader can reuse what it derived from a
  // record it already saw without comparing its contents.
  virtual std::shared_ptr<const ContextRecords> file_context_records(const std::string& /*agent_id*/) {
    return nullptr;
  }
  // The agent's stored context of `norm_path` (a normalised path) as one of
  // those shared records, or null when none is stored; nullopt from a store
  // that keeps no shared records.
  virtual std::optional<std::shared_ptr<const Json>> file_context_record(const std::string& /*agent_id*/,
                                                                         const std::string& /*norm_path*/) {
    return std::nullopt;
  }
  // How many of the agent's stored chunks name each text hash id; null from
  // a store that keeps no such count, or while a stored context has a shape
  // it does not cover (the caller then walks the contexts). A count handed
  // out never changes.
  virtual std::shared_ptr<const HashUses> hash_id_uses(const std::string& /*agent_id*/) { return nullptr; }
  // Calls `f` with each of the agent's file contexts, in list order, without
  // making a snapshot, and answers true; a store that offers no such walk
  // answers false without calling `f`. `f` may run under the store's lock:
  // it must not call the store, nor keep references into the contexts.
  virtual bool walk_file_contexts(const std::string& /*agent_id*/, const std::function<void(const Json&)>& /*f*/) {
    return false;
  }

  // The global index over all agents, and its persistence.
  virtual Json global_index() = 0;
  virtual void set_global_index(Json index) = 0;
  virtual void save_global_index() = 0;

  // The calls below are the ones the coding tools add; a store that lacks
  // one fails there with AttributeError, as a duck-typed store would.
  // The agent's stored context of one file, as the summary tool reads it:
  // {"status": "cache_hit" | "cache_miss", "freshness": "fresh" | "stale",
  //  "code_flow": map, ...}; `path` is compared after normalisation.
  virtual Json retrieve_file_context(const std::string& /*agent_id*/, const std::string& /*path*/) {
    missing("retrieve_file_context");
  }
  // Import records {"module", ...} of the agent's stored file (empty when unknown).
  virtual Json get_file_imports(const std::string& /*agent_id*/, const std::string& /*path*/) {
    missing("get_file_imports");
  }
  // Records {"file_path", ...} of the agent's files that import `module_name`.
  virtual Json find_importers(const std::string& /*agent_id*/, const std::string& /*module_name*/) {
    missing("find_importers");
  }
  // Removes the file's context: {"removed": bool, "hash_ids": [...], ...}.
  // This and invalidate_stale hand their answer to `before_store` before
  // removing anything, when they remove something; a store that tells its
  // answer only by removing (a foreign store object) never runs it.
  virtual Json invalidate_with_vectors(const std::string& /*agent_id*/, const std::string& /*file_path*/,
                                       const BeforeStore<Json>& /*before_store*/ = {}) {
    missing("invalidate_with_vectors");
  }
  // Removes every context whose file changed or vanished since the content
  // it was made from was read:
  // {"invalidated": n, "files": [...], "hash_ids": [...]}.
  virtual Json invalidate_stale(const std::string& /*agent_id*/, const BeforeStore<Json>& /*before_store*/ = {}) {
    missing("invalidate_stale");
  }

  // Reports and listing: maps (or null), passed on unchanged by the tools.
  virtual Json get_detailed_cache_stats(const std::string& /*agent_id*/) { missing("get_detailed_cache_stats"); }
  virtual Json get_token_savings_report(const std::string& /*agent_id*/) { missing("get_token_savings_report"); }
  virtual Json get_usage_report(const std::string& /*agent_id*/) { missing("get_usage_report"); }
  virtual Json list_code_mems(const std::string& /*agent_id*/, int64_t /*limit*/, int64_t /*offset*/) {
    missing("list_code_mems");
  }
  // Removes the file's context; answers whether there was one (a boolean).
  virtual Json delete_code_mem(const std::string& /*agent_id*/, const std::string& /*file_path*/) {
    missing("delete_code_mem");
  }

 protected:
  [[noreturn]] static void missing(const char* name) {
    throw Error(ErrorKind::Attribute, std::string("'CodingContextStore' object has no attribute '") + name + "'");
  }
};

}  // namespace vm::chunkvault
