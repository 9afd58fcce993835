// LocalEmbedbank: the memory vector store. For each agent, one embedding per
// memory id, kept in memory and in <root>/agents/<safe id>/vectors.json, and
// semantic, keyword and hybrid search over memory records the caller hands in
// (the store never reads the memory records' own files).
//
// Thread safety: every member may be called from any thread.
//   - One re-entrant mutex covers each whole read-modify-write of an agent's
//     vectors (load, change, save), so concurrent writers lose nothing. It is
//     never held across an embedding call or a call into a foreign client.
//   - Searches read an immutable snapshot of the agent's vectors.
//   - Each agent's file is one store::KeyedVectorFile: changes are applied
//     under the folder's lock to the file as it is on disk now (another
//     process, another store), and saved once (an append when the map only
//     grew). The in-memory state is keyed by the safe agent id, i.e. by the
//     file it mirrors.
//
// Failures: a failed embedding (an all-zero vector) is never stored; a failed
// save is reported (add_vector gives nullopt, delete_vector false, the batch
// 0); a file that failed to load is moved aside before a save replaces it.
#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/before_store.hpp"
#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "memory/embedbank/memory_embedder.hpp"
#include "memory/embedbank/memory_records.hpp"
#include "memory/memory_source.hpp"
#include "store/keyed_vector_file.hpp"
#include "memory/embedding/vector.hpp"

namespace vm::embedbank {

class LocalEmbedbank {
 public:
  // `root_path` is made absolute (pathlib's rules) and created with its
  // parents (errors propagate). Without an embedder the process-wide
  // embedding client is used, with <root>/.embedding_cache as its cache
  // directory.
  explicit LocalEmbedbank(std::string_view root_path = "./.zonvik_data",
                          std::shared_ptr<IMemoryEmbedder> embedder = nullptr, bool auto_embed = true);

  const std::string& root_path() const { return root_path_; }
  bool auto_embed() const { return auto_embed_; }
  const std::shared_ptr<IMemoryEmbedder>& embedder() const { return embedder_; }
  std::string cache_directory() const;
  std::string agent_path(std::string_view agent_id) const;
  std::string vectors_path(std::string_view agent_id) const;

  // ---- Vectors ----
  // The agent's vectors as a fresh map of number lists: the file's own
  // numbers when this call read the file, the stored vectors' elements
  // otherwise. Empty when there is no file or it cannot be read (printed).
  Json load_vectors(const std::string& agent_id);
  // Replaces the agent's vectors with `vectors` (a map of number lists) and
  // rewrites the file with the lists as given (true/false as 1/0); false
  // after a failed save (printed). A value that is not a number list throws
  // before anything changes.
  bool save_vectors(const std::string& agent_id, const Json& vectors);
  // Embeds `text` and stores the vector under `entry_id` (an existing entry
  // keeps its place). The stored list, or nullopt after a failure (printed).
  // Given the memory records `from` (memory/memory_source.hpp): with its
  // held folder (the agent's folder the memory record was stored into or
  // read from), the vector goes into that very folder only: when it is
  // missing, or another folder stands at its path (the agent was deleted,
  // perhaps made again), nullopt, nothing stored and nothing printed.
  // Without one, the agent's folder is made when missing. With its texts,
  // the vector is stored only while the memory holds `text`, asked under
  // the lock of the vector file; otherwise nothing is stored and the list
  // is still answered (the vector of the text the caller read). The vector
  // goes to `before_store` once it is made, before it is stored: what the
  // hook throws is the call's error, with nothing stored (a save that fails
  // after it still answers nullopt).
  std::optional<std::vector<double>> add_vector(const std::string& agent_id, const std::string& entry_id,
                                                const std::string& text, const memory::MemorySource& from = {},
                                                const BeforeStore<std::vector<double>>& before_store = {});
  // Embeds every record with an id and a text but no stored vector; saves
  // once. The number added (0 after a failed save, and given `from`'s held
  // folder, as above, when that folder is not the agent's folder any more;
  // given its texts, a record whose memory holds another text by then is
  // not added). Every count it may answer goes to `before_store` once the
  // vectors are made, before any is stored.
  int64_t add_vectors_batch(const std::string& agent_id, const Json& entries, const memory::MemorySource& from = {},
                            const BeforeStore<std::vector<Json>>& before_store = {});
  // The stored vector, or nullptr.
  embedding::VectorPtr get_vector(const std::string& agent_id, const std::string& entry_id);
  bool delete_vector(const std::string& agent_id, const std::string& entry_id);
  // {"agent_id", "vector_count", "dimension", "cache_size"}.
  Json get_stats(const std::string& agent_id);
  // Deletes the agent's file under its folder's lock, as every other change
  // of it (errors propagate), and forgets its vectors.
  void clear_vectors(const std::string& agent_id);

  // ---- Searches (hits are copies of the records with score keys) ----
  Json keyword_search(std::string_view query, const Json& memories, int64_t top_k = 5) const;
  Json semantic_search(const std::string& agent_id, const std::string& query, const Json& memories, int64_t top_k = 5,
                       double threshold = 0.0);
  Json hybrid_search(const std::string& agent_id, const std::string& query, const Json& memories, int64_t top_k = 5,
                     double semantic_weight = 0.6, double keyword_weight = 0.4, double threshold = 0.0);
  // The same searches over records in any form, as positions and scores
  // (the caller makes the copies): the records with a vector and a
  // similarity >= threshold, best first, cut to the slice [:limit], empty
  // when the query cannot be embedded (printed); and the blend's hits, where
  // such a query leaves the keyword part alone.
  std::vector<SemanticHit> semantic_rank(const std::string& agent_id, const std::string& query,
                                         MemoryRecords& memories, double threshold, std::optional<int64_t> limit);
  // semantic_rank, or nullopt when the query cannot be embedded: the client
  // raised, or the service failed it (a vector of zeros); printed.
  std::optional<std::vector<SemanticHit>> try_semantic_rank(const std::string& agent_id, const std::string& query,
                                                            MemoryRecords& memories, double threshold,
                                                            std::optional<int64_t> limit);
  std::vector<HybridHit> hybrid_rank(const std::string& agent_id, const std::string& query, MemoryRecords& memories,
                                     int64_t top_k, double semantic_weight, double keyword_weight, double threshold);

 private:
  struct Row {
    embedding::VectorPtr vec;  // what a search compares (create_vector of the list)
    double norm = 0;
    const float* f32 = nullptr;  // vec's elements in the array backing
    size_t size = 0;             // vec's length
    bool exact = true;           // the file's numbers are vec's elements
  };
  // One snapshot of an agent's file and, in the same order, its rows.
  // Immutable once built.
  struct Vectors {
    store::VectorEntriesSnapshot entries;
    std::vector<Row> rows;
  };
  using Snapshot = std::shared_ptr<const Vectors>;
  using EntryList = std::vector<std::pair<std::string, store::VectorEntryPtr>>;
  struct Agent {
    Agent(std::string path, std::string root)
        : file(std::move(path), store::Durability::Bulk, std::move(root), "[Embedbank] ") {}
    store::KeyedVectorFile file;
    ForkGuardedMutex mutex;  // guards the members below
    Snapshot vectors;  // the rows of the last snapshot read
    // The entries this store holds as vectors (read from the file or saved
    // by it, and unchanged on disk since) whose numbers in the file are not
    // their vector's elements: integers, or floats a 32-bit vector rounds.
    // The store hands these out as the vector's elements, while the file
    // keeps their numbers (a change writes only what it changed); an entry
    // read from the file by the same call is handed out as the file's
    // numbers.
    // Entries are matched by identity, so a re-read of the file drops them.
    std::unordered_map<std::string, store::VectorEntryPtr> unsettled;
    // The file as last read or written without error: an add over it needs
    // no load first to report a bad file. Nullopt when unknown (a failed
    // stat once the change is in place) or when there was no file, which
    // only costs that load.
    std::optional<store::FileStamp> good;
  };

  Agent& agent(const std::string& agent_id);
  // The entries of the agent's file now; throws the error of a failed load.
  store::VectorEntriesSnapshot load_entries(Agent& a);
  // The agent's vectors now; empty after a failed load (printed).
  Snapshot snapshot(const std::string& agent_id);
  // Prints the load failure of a file that changed since it was last read
  // well (what loading before a change would print). Throws OSError when
  // the file cannot be looked at.
  void report_bad_file(Agent& a);
  // What the agent held when a call began: its unsettled entries and the
  // file's read count.
  struct Held {
    uint64_t reads = 0;
  };
  Held held(Agent& a);
  // Applies `fn` to the file (it returns whether it changed anything); false
  // after a failed save (printed), or, given the records `from` with a held
  // folder, when the agent's folder is not that one (not printed); with
  // their texts, a rewrite drops the vectors of memories they no longer hold
  // (memory_source.hpp). Entries `fn` did not change stay as the file holds
  // them. `puts`: the entries `fn` stores.
  bool update(Agent& a, const Held& before, const std::function<bool(store::KeyedVectorFile::Changes&)>& fn,
              const EntryList& puts = {}, const memory::MemorySource& from = {});
  static Row make_row(const NumberList& numbers);
  // After `text` failed to embed for a memory whose text it replaces: the
  // memory's vector, of its older text, is removed while the memory holds
  // `text`. A failure prints a line.
  void drop_replaced(const std::string& agent_id, const std::string& entry_id, const std::string& text,
                     const memory::MemorySource& from);

  std::string root_path_;
  bool auto_embed_;
  std::shared_ptr<IMemoryEmbedder> embedder_;
  ForkGuardedMutex lock_;                                           // guards agents_
  std::unordered_map<std::string, std::unique_ptr<Agent>> agents_;  // by safe id
};

using EmbedbankPtr = std::shared_ptr<LocalEmbedbank>;

// The store of the data folder at `root_path`: one per folder in this
// process while anyone holds it, so that no two in-memory copies of an
// agent's vectors write one folder. A store made before a fork is not handed
// out in the child, which makes its own. Construction errors reach the
// caller and leave nothing behind. Safe from any thread.
EmbedbankPtr folder_embedbank(std::string_view root_path);
// The process-wide store, created on first use with that root (later calls
// ignore theirs): that folder's store (folder_embedbank). Construction errors
// reach the caller and leave the slot empty. Safe from any thread.
EmbedbankPtr get_embedbank(std::string_view root_path = "./.zonvik_data");
// Empties the slot; holders keep their store.
void reset_embedbank();
// The store in the slot, or nullptr.
EmbedbankPtr peek_embedbank();

}  // namespace vm::embedbank
