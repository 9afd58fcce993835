/*
 * Adapts the native embedding client to ICodeEmbedder: each vector the client returns is turned
 * into a plain list with tolist() and kept as numbers, leaving other and bad_type empty.
 */
#include "coding/codeembeds/code_embedder.hpp"

namespace vm::codeembeds {

EmbeddedVector ClientEmbedder::embed(const std::string& text) {
  EmbeddedVector out;
  out.numbers = client_->embed(text)->tolist();
  return out;
}

std::vector<EmbeddedVector> ClientEmbedder::embed_batch(const std::vector<std::string>& texts) {
  std::vector<EmbeddedVector> out;
  for (const auto& v : client_->embed_batch(texts)) {
    EmbeddedVector e;
    e.numbers = v->tolist();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vm::codeembeds
