// Codefinder: hybrid code search over one agent's stored chunks. A query is
// split into a file token, route tokens and the rest; the chunk search blends a
// semantic score (query vector against chunk vectors) with an IDF-weighted
// lexical score and a line-number boost, and returns the best hits.
//
// The instance reaches its three services through the functions below. The
// compact search data built from an agent's records is cached per agent and
// reused while the store and the vector index hand back the same snapshots
// (they return a new snapshot whenever the records change, also by another
// process), so a search sees every write. Thread-safe: searches may run
// concurrently; the cache has its own mutex.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "coding/codefinder/query_plan.hpp"
#include "coding/codefinder/ranking.hpp"
#include "coding/codefinder/search_index.hpp"
#include "coding/codefinder/vector_table.hpp"
#include "coding/codefinder/vocabulary.hpp"

namespace vm::codefinder {

extern const char* const kLoggerName;  // "velmora_mcp.zonvik_coding.codefinder"

struct CodefinderServices {
  // The agent's file context records (a list). Errors propagate.
  std::function<std::shared_ptr<const Json>(const std::string& agent_id)> load_contexts;
  // Optional: the same records shared one by one; null when the store keeps
  // none, and load_contexts is asked then. A new version of them is indexed
  // reading only the records that are new objects.
  std::function<std::shared_ptr<const ContextRecords>(const std::string& agent_id)> load_records;
  // The agent's chunk vectors; nullptr counts as none.
  std::function<std::shared_ptr<const VectorSource>(const std::string& agent_id)> load_vectors;
  // The query's embedding as a list of floats. A vm::Error is logged as a
  // warning and the search goes on without the semantic score; any other
  // exception propagates.
  std::function<std::vector<double>(const std::string& text)> embed;
};

class Codefinder {
 public:
  explicit Codefinder(CodefinderServices services);

  // The CodeSearchResponse: {status, query, filter, results, count}.
  // `file_paths_filter` is a list or null.
  Json search(const std::string& agent_id, const std::string& query, int64_t top_k = 5, double hybrid_alpha = 0.55,
              const Json& file_paths_filter = Json()) const;

  // The chunk search: the ranked hits. `route_tokens` and `file_paths_filter`
  // are lists or null. `concepts`/`synonyms` replace the built-in maps.
  Json hybrid_search_chunks(const std::string& agent_id, const std::string& query, int64_t top_k, double alpha,
                            const std::optional<std::string>& file_filter, const Json& route_tokens,
                            const Json& file_paths_filter, const WordMap* concepts = nullptr,
                            const WordMap* synonyms = nullptr) const;

 private:
  struct Prepared {
    std::shared_ptr<const SearchIndex> index;
    std::shared_ptr<const VectorTable> vectors;
  };
  Prepared prepare(const std::string& agent_id) const;

  struct CacheEntry {
    std::string agent_id;
    std::shared_ptr<const void> contexts;  // the records the index was built over
    std::shared_ptr<const VectorSource> vectors;
    Prepared prepared;
  };
  CodefinderServices services_;
  mutable ForkGuardedMutex cache_mutex_;
  mutable std::list<CacheEntry> cache_;  // most recently used first
};

}  // namespace vm::codefinder
