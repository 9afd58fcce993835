// What the memory vector store needs of an embedding client: a text turned
// into a vector, the client's cosine similarity, its current dimension and
// the size of its cache. The process-wide RemoteEmbeddingClient is the usual
// one; the Python binding adapts any object with the client's methods.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "memory/embedding/client.hpp"

namespace vm::embedbank {

// One embedding: its list form (what the store keeps), plus the client's own
// vector object when the client is a foreign one (its cosine takes that).
struct Embedding {
  std::vector<double> values;
  std::shared_ptr<void> handle;
};

// Whether `e` is what a failed embedding gives: no element, or all zero (the
// client answers a call the service failed with zeros, not an error).
bool embedding_failed(const Embedding& e);

class IMemoryEmbedder {
 public:
  virtual ~IMemoryEmbedder() = default;
  // Errors of the client propagate; a service failure is an all-zero vector.
  virtual Embedding embed(const std::string& text) = 0;
  // True when cosine_similarity is ours (computed natively over the stored
  // vectors); a foreign client's own method is called otherwise.
  virtual bool native_cosine() const = 0;
  virtual double cosine(const Embedding& query, const embedding::VectorPtr& stored) = 0;
  virtual int64_t dimension() = 0;
  virtual int64_t cache_size() = 0;
};

// The native client, called directly.
class ClientMemoryEmbedder final : public IMemoryEmbedder {
 public:
  explicit ClientMemoryEmbedder(embedding::ClientPtr client) : client_(std::move(client)) {}
  Embedding embed(const std::string& text) override;
  bool native_cosine() const override { return true; }
  double cosine(const Embedding& query, const embedding::VectorPtr& stored) override;
  int64_t dimension() override { return client_->dimension(); }
  int64_t cache_size() override { return static_cast<int64_t>(client_->cache_size()); }
  const embedding::ClientPtr& client() const { return client_; }

 private:
  embedding::ClientPtr client_;
};

}  // namespace vm::embedbank
