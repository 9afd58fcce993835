// What the code ingestion needs of a code vector index: whether a chunk hash
// already has a vector, storing one, and the index's embedding client.
// Codeembeds implements it; the Python binding adapts foreign objects.
#pragma once
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "coding/codeembeds/code_embedder.hpp"
#include "coding/codeembeds/stored_vector.hpp"

namespace vm::codeembeds {

// Hash ids and their vectors, in the order they are stored.
using VectorList = std::vector<std::pair<std::string, StoredVectorPtr>>;
// Vectors embedded ahead of a step, by hash id; null for a hash whose
// embedding failed (the step stores nothing for it, as after a failed
// batch, so it is embedded again next time).
using ReadyVectors = std::unordered_map<std::string, StoredVectorPtr>;

class ICodeVectorIndex {
 public:
  virtual ~ICodeVectorIndex() = default;
  // Truth value of get_vector(agent_id, hash_id): absent and empty are false.
  virtual bool has_vector(const std::string& agent_id, const std::string& hash_id) = 0;
  // Stores a copy of `vector` under the hash.
  virtual void add_vector_raw(const std::string& agent_id, const std::string& hash_id, StoredVectorPtr vector) = 0;
  // Stores several vectors in order, as one change where the index can: the
  // default stores them one by one. False when the index could not save
  // them (it has logged why); its other errors propagate.
  virtual bool add_vectors_raw(const std::string& agent_id, const VectorList& vectors) {
    for (const auto& [hash_id, vector] : vectors) add_vector_raw(agent_id, hash_id, vector);
    return true;
  }
  // The embedding client that batch embedding for this index goes through.
  virtual std::shared_ptr<ICodeEmbedder> embedder() = 0;
};

}  // namespace vm::codeembeds
