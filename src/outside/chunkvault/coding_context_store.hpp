// CodingContextStore: our file-backed coding context store.
//
// Layout under the root (all JSON, each file rewritten whole through a
// temporary file and a rename):
//   agents/<safe id>/file_contexts/<sha256 of the normalised path>.json
//       {"order", "context", "imports", "source"}: "context" is the file
//       context {"file_path", "chunks", "language", "external_imports"};
//       "order" keeps the agents' list stable; "imports" holds the import
//       records found in the chunks; "source" the size and change time of
//       the file the chunks were made from, taken when it was read (null
//       when no file was there), against which freshness is judged: a
//       context is fresh while its file has that stamp
//   chunk_cache/<sha256 of hash_id>.json   one cached chunk record
//   .chunk_cache_lock/                     the chunk cache's clean-up lock (empty)
//   global_index.json                      the index over all agents
// File names are digests, so no caller text ever becomes a path component
// beyond the safe agent id.
//
// One file per context keeps indexing a file a small write, whatever the
// number of files the agent has. Thread-safe: one mutex covers each
// read-modify-write, and among processes every change holds the PathLock of
// the folder it writes (the agent's contexts folder, the chunk cache, the
// root for the global index), applied to the files as they are then. The
// first change in each folder clears temporary files killed writers left.
//
// The chunk cache is written by every agent's indexing and cleaned by every
// agent's edits: a writer holds .chunk_cache_lock shared (hold_chunk_cache)
// from before it writes its records until the context naming them is
// stored, and drop_cached_chunks holds it exclusive across its "is it
// named?" check and its removals. Lock order: the agent's lock (AgentLock),
// then .chunk_cache_lock, then the store's mutex, then a folder's PathLock;
// nothing holding one of these takes one before it in that order.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tsl/ordered_map.h>

#include "base/fork_guard.hpp"
#include "outside/chunkvault/context_store.hpp"
#include "outside/chunkvault/store_sources.hpp"
#include "store/file_stamp.hpp"
#include "store/path_lock.hpp"

namespace vm::chunkvault {

class CodingContextStore : public ICodingContextStore {
 public:
  // `root_path` is made absolute against the current directory.
  explicit CodingContextStore(std::string_view root_path = "./.zonvik_coding");

  const std::string& root_path() const { return root_; }

  Json store_file_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                         const std::string& language, const std::string& session_id) override;
  // The same, handing its answer to `before_store` before anything is
  // written; with `source`, the context keeps that stamp (of the content
  // the chunks were made from) rather than the file's at the time of storing.
  Json store_file_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                         const std::string& language, const std::string& session_id,
                         const BeforeStore<Json>& before_store, const std::optional<Json>& source = std::nullopt);
  std::optional<Json> source_stamp_now(const std::string& file_path) override;
  Json store_stamped_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                            const std::string& language, const std::string& session_id, const Json& source) override;
  void cache_chunk(const Json& chunk) override;
  Json get_cached_chunk(const std::string& hash_id) override;
  void drop_cached_chunks(const std::vector<std::string>& hash_ids) override;
  std::optional<store::PathLock> hold_chunk_cache() override;
  Json load_agent_data(const std::string& agent_id, const std::string& kind) override;
  void save_agent_data(const std::string& agent_id, const std::string& kind, const Json& data) override;
  std::shared_ptr<const Json> file_contexts_snapshot(const std::string& agent_id) override;
  std::shared_ptr<const ContextRecords> file_context_records(const std::string& agent_id) override;
  std::optional<std::shared_ptr<const Json>> file_context_record(const std::string& agent_id,
                                                                 const std::string& norm_path) override;
  std::shared_ptr<const HashUses> hash_id_uses(const std::string& agent_id) override;
  bool walk_file_contexts(const std::string& agent_id, const std::function<void(const Json&)>& f) override;
  Json global_index() override;
  void set_global_index(Json index) override;
  void save_global_index() override;

  Json retrieve_file_context(const std::string& agent_id, const std::string& path) override;
  Json get_file_imports(const std::string& agent_id, const std::string& path) override;
  Json find_importers(const std::string& agent_id, const std::string& module_name) override;
  Json invalidate_with_vectors(const std::string& agent_id, const std::string& file_path,
                               const BeforeStore<Json>& before_store = {}) override;
  Json invalidate_stale(const std::string& agent_id, const BeforeStore<Json>& before_store = {}) override;
  std::optional<Json> stored_answer(const std::string& file_path, const Json& chunks,
                                    const std::string& language) override;
  Json get_detailed_cache_stats(const std::string& agent_id) override;
  Json get_token_savings_report(const std::string& agent_id) override;
  Json get_usage_report(const std::string& agent_id) override;
  Json list_code_mems(const std::string& agent_id, int64_t limit, int64_t offset) override;
  Json delete_code_mem(const std::string& agent_id, const std::string& file_path) override;

 private:
  // One agent's contexts: normalised path -> record, in list order.
  struct Entry {
    int64_t order = 0;
    // Shared with the record lists handed out; replaced, never changed.
    std::shared_ptr<const Json> record;
    Json imports = Json::array();  // import records found in the chunks
    Json source;                   // {"size", "mtime_ns"} of the content's file as read, or null
  };
  // What identifies a version of an agent's contexts directory (its stamp,
  // nullopt when missing): any file written, replaced or removed in it (by
  // this process or another) changes its modification time, but only in
  // the time unit the file system keeps: an equal stamp tells "no change"
  // only once settled (store::FolderStamp); before, the files are looked at.
  struct Contexts {
    bool loaded = false;
    store::FolderStamp stamp;  // of the directory as last read or written by us
    tsl::ordered_map<std::string, Entry> by_path;
    StemCounts stems;  // of the paths in by_path, kept with it
    int64_t next_order = 0;
    // The list as last handed out, kept up to date by the changes while only
    // the store holds it, dropped by a change otherwise.
    std::shared_ptr<Json> snapshot;
    // The records as last handed out, dropped by any change: made again,
    // they cost one pointer each.
    std::shared_ptr<const ContextRecords> records;
    // The hash ids of by_path's records, counted on first need and then
    // kept with them while only the store holds the count (a change drops
    // one handed out and still held).
    std::shared_ptr<HashUses> hash_uses;
    // The stamp of each context file as read or written (by file name):
    // when the directory changed, a file still so stamped keeps its entry,
    // so another process's edit is read, not every context again.
    std::unordered_map<std::string, store::FileStamp> read_stamps;
  };
  // Under mu_: the agent's contexts, read again when the directory changed
  // since we last read or wrote it. `locked`: the caller holds the agent
  // folder's PathLock (a failed file is then set aside without taking it).
  Contexts& contexts(const std::string& agent_id, bool locked = false);
  // Under mu_, for a change to the context of `norm_path` (empty: to any):
  // takes the agent folder's PathLock into `lock` (making the folder when
  // `create`; no lock when it is missing and not made) and returns the
  // contexts as on disk now. A change another process made within the
  // folder stamp's time resolution is caught by the file of `norm_path`
  // being there or not against what we hold.
  Contexts& contexts_for_change(const std::string& agent_id, const std::string& norm_path, bool create,
                                std::optional<store::PathLock>& lock);
  store::FolderStamp dir_stamp(const std::string& agent_id) const;
  // Whether the folder holds the very files `c` was read from or wrote, and
  // no other: for a folder stamp that is equal but not settled.
  bool files_as_held(const Contexts& c, const std::string& agent_id) const;
  // After `norm_path`'s context file was written or removed: its stamp now
  // in `c.read_stamps`.
  void note_file(Contexts& c, const std::string& agent_id, const std::string& norm_path) const;
  // After a change is in place: `c` holds the folder as it now is. A stat
  // that fails drops what `c` holds (the folder is read again next time)
  // rather than fail the change made.
  void restamp(Contexts& c, const std::string& agent_id) const;
  std::string contexts_dir(const std::string& agent_id) const;
  std::string context_file(const std::string& agent_id, const std::string& norm_path) const;
  void write_context(const std::string& agent_id, const std::string& norm_path, const Entry& entry);
  // Sets the entry of `norm_path`, counting its stem when the path is new.
  static void put_entry(Contexts& c, const std::string& norm_path, Entry entry);
  // The hash id count a change may bring up to date, or null (it is then
  // dropped, or was never made). Under mu_.
  static HashUses* own_hash_uses(Contexts& c);
  // The hash id count of `c`, made on first need. Under mu_.
  static const std::shared_ptr<HashUses>& counted_hash_uses(Contexts& c);
  // The snapshot a change may edit in place, or null (it is then dropped):
  // only while no reader holds it, so none sees it change, and the change
  // saves a copy of every record. Every change to one context calls it
  // first; it drops the record list handed out. Under mu_.
  static Json* own_snapshot(Contexts& c);
  // After a change is in place: brings `c` up to date through `update`.
  // Should that fail (no memory), `c` is dropped and read again next time:
  // refreshing a cache never turns the change made into a raise.
  template <class Update>
  static void after_change(Contexts& c, Update&& update) noexcept {
    try {
      update();
    } catch (...) {
      c.loaded = false;
      c.snapshot.reset();
      c.records.reset();
      c.hash_uses.reset();
    }
  }
  // Removes one context, its file `file` (named before, so that nothing
  // from the removal on allocates) and its entry; under mu_.
  void remove_context(const std::string& agent_id, Contexts& c, const std::string& norm_path,
                      const std::string& file);
  // The context files of `norms`, in order: named before the first of them
  // is removed, so a removal of many never stops partway for lack of memory.
  std::vector<std::string> context_files(const std::string& agent_id, const std::vector<std::string>& norms) const;
  bool is_stale(const Entry& entry) const;
  // Hands `answer` over, then removes the contexts of `norms` still stored
  // (a change to the context of `norm_path`, empty: to any).
  void remove_after_hand_over(const std::string& agent_id, const std::string& norm_path,
                              const std::vector<std::string>& norms, const Json& answer,
                              const BeforeStore<Json>& before_store);
  static void require_kind(const std::string& kind);
  // The chunk cache's clean-up lock in `mode`, its folder made when missing:
  // a folder of its own beside the cache, so the cache's listing never shows
  // it and setting a record aside (under the cache folder's own lock) never
  // waits on it.
  std::optional<store::PathLock> chunk_cache_lock(store::LockMode mode) const;

  std::string root_;
  ForkGuardedMutex mu_;
  std::unordered_map<std::string, Contexts> agents_;  // by safe id
  bool global_loaded_ = false;
  bool global_unsaved_ = false;                  // set_global_index() since the last save
  std::optional<store::FileStamp> global_seen_;  // of global_index.json as last read or written
  Json global_index_;
};

}  // namespace vm::chunkvault
