// What the agent memory database needs of the memory vector store and the
// memory retriever: the calls it makes, JSON in and JSON out. The wiring to
// the real services lives in one adapter beside the binding; tests use
// fakes.
//
// A port call may run foreign code; the store never holds one of its locks
// while calling a port.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/before_store.hpp"
#include "base/json.hpp"
#include "memory/memory_source.hpp"

namespace vm::recallbase {

// The agent's memory records a search runs over, borrowed for the call.
using MemoryRefs = std::vector<const Json*>;

// The vector store of the database's data folder: its vectors stay under
// the database's own root (get_embedbank's store when that is this folder's).
//
// The writes, and the search (which stores the vectors it computes for
// records that had none), store vectors of memory records stored or read
// before, from the agent's folder held since (`source`,
// memory/memory_source.hpp): our own store writes them into that very
// folder only, and makes none, so an agent deleted since stays deleted and
// one made again meanwhile gets nothing of the old one's; and it stores a
// memory's vector only while the memory holds the text embedded. A store of
// another kind is called as it stands.
struct VectorStorePort {
  virtual ~VectorStorePort() = default;
  // Embeds `text` and stores the vector under `entry_id`; catches its own failures.
  virtual Json add_vector(const std::string& agent_id, const std::string& entry_id, const std::string& text,
                          const memory::MemorySource& source) = 0;
  // Hits with "semantic_score", best first. Our own store raises when the
  // query cannot be embedded, so the database answers from keywords instead.
  virtual Json semantic_search(const std::string& agent_id, const std::string& query, const MemoryRefs& memories,
                               int64_t top_k, const memory::MemorySource& source) = 0;
  // The number of vectors added for records that had none. Our own store
  // hands every count it may answer to `before_store` before it stores; a
  // store of another kind answers only once it has stored.
  virtual Json add_vectors_batch(const std::string& agent_id, const Json& entries,
                                 const memory::MemorySource& source,
                                 const BeforeStore<std::vector<Json>>& before_store) = 0;
  virtual Json get_stats(const std::string& agent_id) = 0;
};

// A blend other than the retriever's configured one, for one call.
struct BlendWeights {
  double semantic = 0.6;
  double keyword = 0.4;
};

// The retriever over that store (get_retriever's when it searches that
// store).
struct RetrieverPort {
  virtual ~RetrieverPort() = default;
  // Hits with "hybrid_score", "semantic_score" and "keyword_score". `weights`
  // is set only when the caller asked for a blend other than 0.6 / 0.4.
  // `source`: as for the vector store's search.
  virtual Json retrieve(const std::string& agent_id, const std::string& query, const MemoryRefs& memories,
                        int64_t top_k, const std::optional<BlendWeights>& weights,
                        const memory::MemorySource& source) = 0;
};

// Brings the services up on first use. Each call raises an Error of kind
// Import when the service's module cannot be loaded; any other error is a
// real failure and propagates.
struct VectorServicesPort {
  virtual ~VectorServicesPort() = default;
  // The store whose vectors live under `root_path`.
  virtual std::shared_ptr<VectorStorePort> get_embedbank(const std::string& root_path) = 0;
  // Loads the retriever's module (before the vector store is asked for).
  virtual void load_retriever() = 0;
  // The retriever over `embedbank` (null: the retriever picks the default
  // store), configured with weights 0.6 / 0.4 and no reflection.
  virtual std::shared_ptr<RetrieverPort> get_retriever(const std::shared_ptr<VectorStorePort>& embedbank) = 0;
};

}  // namespace vm::recallbase
