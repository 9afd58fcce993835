// Codeembeds: the code vector store. For each agent, a map from chunk hash to
// embedding vector, kept in memory and in <root>/agents/<safe id>/vectors.json.
//
// Thread safety: every member may be called from any thread. One re-entrant
// mutex covers each whole read-modify-write of an agent's map and file, and
// the agent folder's PathLock covers it among processes: a change is applied
// to the file as it is on disk now (the map is read again whenever the
// file's stamp differs from the one last seen), so concurrent writers never
// lose each other's vectors. Readers get values
// that never change (StoredVectorPtr) or an immutable snapshot of the map
// (load_vectors); nothing hands out a map another thread mutates.
//
// The in-memory maps are keyed by the safe agent id, i.e. by the file they
// mirror: ids that share a directory (a/b, a.b, a_b) share one map.
//
// Files: every save leaves a file that json.load reads as the map. A change
// that only adds or replaces vectors is saved by a crash-safe append of
// those entries (store/vector_file.hpp; the later entry of a hash wins);
// a removal is a full rewrite through a temporary file, with json.dump's
// bytes of the map. The vectors an edit took out of use may stay until the
// file is compacted (retire_vectors), listed beside it (retired_ids.hpp) so
// that any process's compaction drops them and nothing else. Another
// process's appends are read alone, the rest of the map kept. A file that fails to load is moved aside before a save
// replaces it, under the lock and after reading it again; so is one a load
// took back only in part, which that load logs (store/partial_load.hpp).
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/before_store.hpp"
#include "base/diag.hpp"
#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "coding/codeembeds/code_embedder.hpp"
#include "coding/codeembeds/retired_ids.hpp"
#include "coding/codeembeds/stored_vector.hpp"
#include "coding/codeembeds/vector_file.hpp"
#include "coding/codeembeds/vector_index.hpp"
#include "store/file_stamp.hpp"
#include "store/vector_file.hpp"

namespace vm::codeembeds {

inline constexpr const char* kLoggerName = "velmora_mcp.zonvik_coding.codeembeds";

class Codeembeds : public ICodeVectorIndex {
 public:
  // `root_path` is made absolute (pathlib's rules) against the current
  // directory. Without an embedder the process-wide embedding client is used,
  // with <root>/.embedding_cache as its cache directory.
  explicit Codeembeds(std::string_view root_path = "./.zonvik_coding",
                      std::shared_ptr<ICodeEmbedder> embedder = nullptr);

  const std::string& root_path() const { return root_path_; }
  std::string cache_directory() const;
  std::string agent_path(std::string_view agent_id) const;
  std::string vectors_path(std::string_view agent_id) const;

  // The agent's vectors at this moment (an empty map when it has none, or
  // when its file cannot be read: that failure is logged).
  VectorSnapshot load_vectors(const std::string& agent_id);
  // Replaces the agent's whole map and rewrites its file.
  void save_vectors(const std::string& agent_id, VectorMap vectors);

  // Embeds `text` and stores the vector; returns the vector, or nullptr after a
  // failure (logged). A zero vector from a failed embedding is returned but
  // not stored, so the chunk is embedded again next time. `before_store`
  // gets the vector before it is stored.
  StoredVectorPtr add_vector(const std::string& agent_id, const std::string& hash_id, const std::string& text,
                             const BeforeStore<StoredVectorPtr>& before_store = {});
  void add_vector_raw(const std::string& agent_id, const std::string& hash_id, StoredVectorPtr vector) override;
  // Stores the vectors in order under one lock with one save; false when
  // that save failed (logged).
  bool add_vectors_raw(const std::string& agent_id, const VectorList& vectors) override;
  // nullptr when absent.
  StoredVectorPtr get_vector(const std::string& agent_id, const std::string& hash_id);
  bool has_vector(const std::string& agent_id, const std::string& hash_id) override;
  VectorMap get_vectors_batch(const std::string& agent_id, const std::vector<std::string>& hash_ids);
  // Whether a vector was removed and the file saved.
  bool delete_vector(const std::string& agent_id, const std::string& hash_id);
  // The number of vectors removed, 0 when the file could not be saved.
  // Every count it may answer goes to `before_store` before anything is
  // removed.
  int64_t delete_vectors(const std::string& agent_id, const std::vector<std::string>& hash_ids,
                         const BeforeStore<std::vector<Json>>& before_store = {});
  // The same, but nullopt when the file could not be saved (logged), so a
  // caller can tell a failed save from ids that had no vector.
  std::optional<int64_t> remove_vectors(const std::string& agent_id, const std::vector<std::string>& hash_ids);
  // Takes the vectors of `ids` out of use (those `named` says no stored
  // file names) without removing them: they stay in the file, where nothing
  // reads them, and are added to the agent's list of retired vectors. The
  // file is compacted once the bytes no live entry uses outgrow the live
  // ones (store::should_compact, its live bytes taken from the file's mean
  // entry size): rewritten without the listed vectors that no stored file
  // names then, and the list emptied. Only listed vectors are dropped, so a
  // vector stored through this store under a hash no file names stays. The
  // caller holds the agent's lock across naming the hashes and this call.
  // False when the list or the rewrite could not be saved (logged).
  bool retire_vectors(const std::string& agent_id, const std::vector<std::string>& ids,
                      const std::function<bool(const std::string&)>& named);
  void clear_vectors(const std::string& agent_id);
  // {"agent_id", "vector_count", "dimension"}.
  Json get_stats(const std::string& agent_id);

  std::shared_ptr<ICodeEmbedder> embedder() override { return embedder_; }

  // Time spent writing vector files since construction, for benchmarks.
  struct WriteStats {
    double seconds = 0;
    uint64_t full_writes = 0, appends = 0;
  };
  WriteStats write_stats();

 private:
  struct Agent {
    std::string dir, path;
    bool cached = false;  // `map` mirrors the file as stamped in `seen`
    std::optional<store::FileStamp> seen;
    VectorMap map;
    VectorSnapshot snapshot;  // built on demand, dropped by every change
    store::VectorFileWriter writer;
    std::optional<store::VectorFileMark> mark;  // of the file as `map` mirrors it, for read_appended
    size_t file_entries = 0;  // entries the file holds, those a later one replaced included
    bool move_aside_first = false;  // the file failed to load: keep it
    bool unconfirmed = false;       // `map` is part of the file, read without the folder's lock
    std::exception_ptr unread;      // the file could not be read: never written over
    RetiredIds retired;             // the vectors calls took out of use, on disk beside the file
  };

  Agent& agent(const std::string& agent_id);  // under lock_
  // Under lock_: the map, read again when the file changed since last seen.
  // `folder_locked`: the caller holds the folder's PathLock; without it, a
  // file that fails to load is read once more under that lock.
  VectorMap& loaded(Agent& a, bool folder_locked = false);
  // Under lock_, without the folder's PathLock: the loaded map, read again
  // under that lock when it is only part of the file read without it.
  VectorMap& confirmed(Agent& a);
  // Runs `change` (which returns whether it only appended new keys, or
  // nullopt for no change) on the loaded map under lock_ and the folder's
  // PathLock, then saves.
  template <class Change>
  auto mutate(const std::string& agent_id, Change&& change);
  // Applies puts and deletes (null vectors) in order with one save; returns
  // the number of vectors deleted, or nullopt when the save failed.
  std::optional<int64_t> apply(const std::string& agent_id, const VectorList& ops);
  // Under lock_: applies the entries appended to the file since `a.mark`
  // when it only grew by appends; false when it must be read whole.
  bool read_appended_part(Agent& a);
  // Saves after a change. `put_keys`: the keys the change added or
  // replaced, when it removed nothing, so they may be appended in place;
  // nullptr for a whole rewrite. Returns false after a failure, which it
  // has logged.
  bool save(Agent& a, const std::vector<std::string>* put_keys);
  // Under the folder's PathLock, before a change stores or removes the
  // vectors of `ops`: they are taken off the retired list, so no compaction
  // drops a vector stored after its retirement. False after a failure,
  // which it has logged (the change is then not made).
  bool take_off_retired(Agent& a, const VectorList& ops);

  std::string root_path_;
  std::shared_ptr<ICodeEmbedder> embedder_;
  Logger log_{kLoggerName};
  ForkGuardedRecursiveMutex lock_;
  std::unordered_map<std::string, std::unique_ptr<Agent>> agents_;  // by safe id
};

}  // namespace vm::codeembeds
