// What the code tools use of the services a Codedesk owns, besides the
// coding context store (chunkvault::ICodingContextStore). Each port names only
// the calls the tools make, so the facade can be driven by the real services
// (see services.hpp) or by test doubles. Values are JSON as callers pass them.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/before_store.hpp"
#include "base/json.hpp"
#include "coding/codeembeds/vector_index.hpp"

namespace vm::codedesk {

// The code embedding index (codeembeds).
struct CodeembedsPort {
  virtual ~CodeembedsPort() = default;
  // `hash_ids` must be a list (a type error otherwise); answers the count
  // removed, or nullopt when the index could not save the change (logged).
  virtual std::optional<int64_t> delete_vectors(const std::string& agent_id, const Json& hash_ids) = 0;
  // `unused` (a list of hashes) are named by no stored context any more,
  // and `named` tells whether a stored context names a text hash: the index
  // may keep the unused vectors until it compacts its file, which drops
  // those retired so and named by no context then. False when the index
  // could not save a change (logged). An index that cannot wait deletes
  // them now.
  virtual bool retire_vectors(const std::string& agent_id, const Json& unused,
                              const std::function<bool(const std::string&)>& named) {
    (void)named;
    return delete_vectors(agent_id, unused).has_value();
  }
};

// The code ingestion service (codeingest).
struct CodeingestPort {
  virtual ~CodeingestPort() = default;
  // Stores one file's chunks; answers the store's map or null. Hands every
  // answer it may give to `before_store` before its first write, unless its
  // store tells its answer only by storing. `source`: the stamp of the
  // content the chunks were made from, taken when it was read; nullopt for
  // chunks the caller handed in.
  // `ready`: what embed_ahead gave for these chunks, or null.
  virtual Json process_file_chunks(const std::string& agent_id, const std::string& file_path, const Json& chunks,
                                   const std::string& language, const std::optional<Json>& source,
                                   const BeforeStore<std::vector<Json>>& before_store = {},
                                   const codeembeds::ReadyVectors* ready = nullptr) = 0;
  // Embeds the chunks' new vectors before the agent's lock is taken
  // (Codeingest::embed_ahead); nothing by default.
  virtual codeembeds::ReadyVectors embed_ahead(const std::string& /*agent_id*/, const Json& /*chunks*/) { return {}; }
};

// The code search (codefinder).
struct CodefinderPort {
  virtual ~CodefinderPort() = default;
  virtual Json search(const std::string& agent_id, const std::string& query, int64_t top_k,
                      const std::optional<Json>& file_paths_filter) = 0;
};

// The coding file system (codefolders).
struct CodefoldersPort {
  virtual ~CodefoldersPort() = default;
  virtual Json list_dir(const std::string& agent_id, const std::string& path) = 0;
  // The new snapshot's id, or a false value (null, false, "") when none was
  // made; the id goes to `before_store` before the snapshot is written.
  virtual Json commit_snapshot(const std::string& agent_id, const std::string& message,
                               const BeforeStore<std::string>& before_store = {}) = 0;
  // The difference, or null when the snapshots cannot be compared.
  virtual Json get_diff(const std::string& agent_id, const std::string& sha_a, const std::string& sha_b) = 0;
};

// The chunking engine, loaded inside the calls that need it.
struct ChunkEnginePort {
  virtual ~ChunkEnginePort() = default;
  // Makes language detection available; an engine that cannot be loaded, or
  // has no detect_language, raises here.
  virtual void load() {}
  // Makes the chunker class available; an engine without one raises here.
  virtual void load_chunker() {}
  // The language as the engine names it: normally text, but a foreign
  // engine's answer is passed on as it is (the ingestion refuses non-text).
  virtual Json detect_language(const std::string& file_path) = 0;
  // The chunk maps (to_dict() of each chunk object) of the whole file text.
  virtual std::vector<Json> chunk_file(const Json& language, const std::string& content,
                                       const std::string& file_path) = 0;
};

}  // namespace vm::codedesk
