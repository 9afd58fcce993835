// Codeingest: turns one file's chunks into stored chunk records for an agent.
// Each chunk (a copy; the caller's maps are never changed) gets enriched
// keywords and its content hash; a hash that has no vector in the code
// vector index takes the chunk cache's vector or joins the file's single
// embedding batch. Hashed records go to the chunk cache, and the whole list
// to the coding context store, whose answer is returned.
//
// Starts no threads and takes no lock of its own; the index and the store
// guard themselves.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/before_store.hpp"
#include "base/diag.hpp"
#include "base/json.hpp"
#include "coding/codeembeds/code_embedder.hpp"
#include "coding/codeembeds/vector_index.hpp"
#include "outside/chunkvault/context_store.hpp"

namespace vm::codeingest {

inline constexpr const char* kLoggerName = "velmora_mcp.zonvik_coding.codeingest";

// 64 lower-case hex digits: SHA-256 of the content with every white-space run
// collapsed to one blank and the ends trimmed.
std::string content_hash(std::string_view content);

class Codeingest {
 public:
  // Without an embedder, the index's own embedding client is used.
  Codeingest(std::shared_ptr<chunkvault::ICodingContextStore> store,
             std::shared_ptr<codeembeds::ICodeVectorIndex> embedbank,
             std::shared_ptr<codeembeds::ICodeEmbedder> embedder = nullptr);

  // The store's answer to store_file_chunks: a map or null (anything else is
  // a TypeError). `chunks` must be a list; each element a map. When the
  // index could not save some vectors, a map answer has "status" "partial"
  // and a "chunks_stored" that leaves out the chunks lacking their vector.
  // `before_store` gets both answers (the second: no vector saved) before
  // the first write, unless the store tells its answer only by storing.
  // `source`: the stamp of the content the chunks were made from, taken
  // when it was read (the store's source_stamp_now form); without it, the
  // file's stamp when this call begins.
  // `ready`: vectors embed_ahead made for these chunks; a chunk whose hash
  // has none yet takes its ready one instead of being embedded here, and a
  // chunk without a hash (whose vector nothing stores) is not embedded.
  Json process_file_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                           const std::string& language = "auto", const std::string& session_id = "",
                           const BeforeStore<std::vector<Json>>& before_store = {},
                           const std::optional<Json>& source = std::nullopt,
                           const codeembeds::ReadyVectors* ready = nullptr);
  // Embeds, in one batch, the chunks process_file_chunks would embed now
  // (those whose hash has neither a vector nor a chunk cache record), and
  // stores nothing. A step calls it before taking the agent's lock, so no
  // other process waits on the embedding service or the embedding cache's
  // writes; under the lock, process_file_chunks decides again which hashes
  // need a vector and stores the ready ones. Chunks it cannot read give no
  // vector (process_file_chunks tells their error); a failed batch is
  // logged, and its hashes are ready as failed.
  codeembeds::ReadyVectors embed_ahead(const std::string& agent_id, const Json& chunks);

  const std::shared_ptr<chunkvault::ICodingContextStore>& store() const { return store_; }
  const std::shared_ptr<codeembeds::ICodeVectorIndex>& embedbank() const { return embedbank_; }
  const std::shared_ptr<codeembeds::ICodeEmbedder>& embedder() const { return embedder_; }

 private:
  std::shared_ptr<chunkvault::ICodingContextStore> store_;
  std::shared_ptr<codeembeds::ICodeVectorIndex> embedbank_;
  std::shared_ptr<codeembeds::ICodeEmbedder> embedder_;
  Logger log_{kLoggerName};
};

}  // namespace vm::codeingest
