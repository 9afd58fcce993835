// What the code index and the code ingestion need of an embedding client:
// one text or a batch of texts turned into vectors. The process-wide
// RemoteEmbeddingClient is the usual one; the Python binding adapts any
// object with `embed` / `embed_batch` methods to the same interface.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "memory/embedding/client.hpp"

namespace vm::codeembeds {

// One embedding as a plain list: numbers (the usual case), or another JSON
// value a foreign client gave. `bad_type` names a value that is not a list at
// all (only foreign clients produce it).
struct EmbeddedVector {
  std::vector<double> numbers;
  std::shared_ptr<const Json> other;
  std::string bad_type;
};

class ICodeEmbedder {
 public:
  virtual ~ICodeEmbedder() = default;
  virtual EmbeddedVector embed(const std::string& text) = 0;
  // One result per text, in input order (a foreign client may give fewer).
  virtual std::vector<EmbeddedVector> embed_batch(const std::vector<std::string>& texts) = 0;
};

// The native client, called directly.
class ClientEmbedder final : public ICodeEmbedder {
 public:
  explicit ClientEmbedder(embedding::ClientPtr client) : client_(std::move(client)) {}
  EmbeddedVector embed(const std::string& text) override;
  std::vector<EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override;
  const embedding::ClientPtr& client() const { return client_; }

 private:
  embedding::ClientPtr client_;
};

}  // namespace vm::codeembeds
