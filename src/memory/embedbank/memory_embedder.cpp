/*
 * Adapts the native embedding client to the store's embedder interface, and tells a failed
 * embedding (no element, or all zeros) from a real one.
 */
#include "memory/embedbank/memory_embedder.hpp"

namespace vm::embedbank {

// An empty vector counts as failed too: the loop finds no nonzero element.
bool embedding_failed(const Embedding& e) {
  for (double x : e.values)
    if (x != 0.0) return false;
  return true;
}

Embedding ClientMemoryEmbedder::embed(const std::string& text) {
  Embedding e;
  e.values = client_->embed(text)->tolist();
  return e;
}

double ClientMemoryEmbedder::cosine(const Embedding& query, const embedding::VectorPtr& stored) {
  // The query's list is turned into a client vector again on each call.
  return client_->cosine_similarity(*embedding::create_vector(query.values), *stored);
}

}  // namespace vm::embedbank
