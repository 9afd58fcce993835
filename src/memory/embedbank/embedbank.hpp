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
//   - The in-memory copy is keyed by the safe agent id, i.e. by the file it
//     mirrors, and is reloaded whenever the file changed on disk since this
//     store last read or wrote it (another process, another store).
//
// Failures: a failed embedding (an all-zero vector) is never stored; a failed
// save is reported (add_vector gives nullopt, delete_vector false, the batch
// 0); a file that failed to load is moved aside before a save replaces it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "memory/embedbank/memory_embedder.hpp"
#include "memory/embedbank/vector_storage.hpp"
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
  // rewrites the file; false after a failed save (printed). A value that is
  // not a number list throws before anything changes.
  bool save_vectors(const std::string& agent_id, const Json& vectors);
  // Embeds `text` and stores the vector under `entry_id` (an existing entry
  // keeps its place). The stored list, or nullopt after a failure (printed).
  std::optional<std::vector<double>> add_vector(const std::string& agent_id, const std::string& entry_id,
                                                const std::string& text);
  // Embeds every record with an id and a text but no stored vector; saves
  // once. The number added (0 after a failed save).
  int64_t add_vectors_batch(const std::string& agent_id, const Json& entries);
  // The stored vector, or nullptr.
  embedding::VectorPtr get_vector(const std::string& agent_id, const std::string& entry_id);
  bool delete_vector(const std::string& agent_id, const std::string& entry_id);
  // {"agent_id", "vector_count", "dimension", "cache_size"}.
  Json get_stats(const std::string& agent_id);
  // Deletes the agent's file (errors propagate) and forgets its vectors.
  void clear_vectors(const std::string& agent_id);

  // ---- Searches (hits are copies of the records with score keys) ----
  Json keyword_search(std::string_view query, const Json& memories, int64_t top_k = 5) const;
  Json semantic_search(const std::string& agent_id, const std::string& query, const Json& memories,
                       int64_t top_k = 5, double threshold = 0.0);
  Json hybrid_search(const std::string& agent_id, const std::string& query, const Json& memories,
                     int64_t top_k = 5, double semantic_weight = 0.6, double keyword_weight = 0.4,
                     double threshold = 0.0);

  // Summed over every agent file this store wrote, for benchmarks.
  VectorStorage::WriteStats write_stats();

 private:
  struct Row {
    embedding::VectorPtr vec;  // what a search compares (create_vector of the list)
    double norm = 0;
    const float* f32 = nullptr;  // vec's elements in the array backing
    size_t size = 0;             // vec's length
  };
  // One agent's vectors: the file's entries and, in the same order, their rows.
  struct Vectors {
    VectorMap file;
    std::vector<Row> rows;
    std::vector<size_t> unsettled;  // entries whose file form may differ from their row's
    bool all_unsettled = false;
  };
  using Snapshot = std::shared_ptr<const Vectors>;
  struct Agent {
    explicit Agent(VectorStorage s) : storage(std::move(s)) {}
    VectorStorage storage;
    std::shared_ptr<Vectors> data;  // null until read or written
    bool load_failed = false;       // `data` is a stand-in for an unreadable file
    // Snapshots handed out and not yet released: while any is held, a
    // writer changes a copy, never the vectors a reader may be reading.
    std::shared_ptr<std::atomic<int>> readers = std::make_shared<std::atomic<int>>(0);
  };
  struct SemanticHit {
    size_t index;
    double score;
  };

  Agent& agent(const std::string& agent_id);  // under lock_
  // The agent's current vectors (reloaded when the file changed), under lock_;
  // `from_file` tells whether this call read the file.
  const std::shared_ptr<Vectors>& current(Agent& a, bool* from_file = nullptr);
  Vectors& writable(Agent& a);  // current(), copied first when a reader holds it
  Snapshot snapshot(const std::string& agent_id, bool* from_file = nullptr);
  // Saves after a change; false after a failure (printed).
  bool save(Agent& a, bool appended_only);
  static Row make_row(const NumberList& numbers);
  // Sets `id` to the vector; true when it was appended.
  static bool put(Vectors& v, const std::string& id, StoredVectorPtr stored, Row row);
  // The records with a vector and a similarity >= threshold, best first,
  // cut to the slice [:limit]; empty when the query cannot be embedded
  // (printed).
  std::vector<SemanticHit> semantic_rank(const std::string& agent_id, const std::string& query,
                                         const Json& memories, double threshold, std::optional<int64_t> limit);

  std::string root_path_;
  bool auto_embed_;
  std::shared_ptr<IMemoryEmbedder> embedder_;
  std::recursive_mutex lock_;
  std::unordered_map<std::string, std::unique_ptr<Agent>> agents_;  // by safe id
};

using EmbedbankPtr = std::shared_ptr<LocalEmbedbank>;

// The process-wide store, created on first use with that root (later calls
// ignore theirs). Construction errors reach the caller and leave the slot
// empty. Safe from any thread.
EmbedbankPtr get_embedbank(std::string_view root_path = "./.zonvik_data");
// Empties the slot; holders keep their store.
void reset_embedbank();
// The store in the slot, or nullptr.
EmbedbankPtr peek_embedbank();

}  // namespace vm::embedbank
