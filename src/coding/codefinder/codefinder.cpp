/*
 * Answers code searches over one agent's stored chunks. search splits the query into a file token,
 * route tokens and the rest, raises top_k for broad queries and calls hybrid_search_chunks, which
 * embeds the query, builds a query plan and ranks the chunks. prepare supplies the search index
 * and vector table and caches them per agent in a list of at most four entries guarded by
 * cache_mutex_. An entry's index is reused only while the store returns the same records pointer.
 * Its vector table is reused only while the vector source also reports the same identity.
 * Otherwise a new index is built from the previous one, on a thread of its own when it covers many
 * contexts.
 */
#include "coding/codefinder/codefinder.hpp"
#include "base/json_gates.hpp"

#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/json.hpp"
#include "base/thread_start.hpp"

namespace vm::codefinder {

const char* const kLoggerName = "velmora_mcp.zonvik_coding.codefinder";

namespace {
// The cache never holds more than this many entries. Pushing a fifth entry drops the one at the
// back of the list.
constexpr size_t kCachedAgents = 4;

// Turns a JSON list of strings into a vector. Null gives an empty vector. Any non-string entry
// raises a Type error that names `what` and the entry's type; for example, ["a", 3] fails on 3.
std::vector<std::string> text_list(const Json& v, const char* what) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  for (const Json& e : v) {
    if (!e.is_string()) {
      throw Error(ErrorKind::Type, std::string(what) + " entries must be str, not " + py_type_name(e));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

Codefinder::Codefinder(CodefinderServices services) : services_(std::move(services)) {}

Json Codefinder::search(const std::string& agent_id, const std::string& query, int64_t top_k, double hybrid_alpha,
                        const Json& file_paths_filter) const {
  SearchTokens tokens = parse_search_query(query);
  Json routes = Json::array();
  for (const std::string& r : tokens.route_tokens) routes.push_back(r);
  Json results = hybrid_search_chunks(agent_id, tokens.clean_query, effective_top_k(top_k, tokens.is_broad),
                                      hybrid_alpha, tokens.file_filter, routes, file_paths_filter);
  Json out = Json::object();
  out["status"] = "search_results";
  out["query"] = tokens.clean_query;
  out["filter"] = tokens.file_filter ? Json(*tokens.file_filter) : Json();
  // count is read here, before the move on the next line empties `results`.
  out["count"] = results.size();
  out["results"] = std::move(results);
  // Key order of the response: status, query, filter, results, count.
  Json ordered = Json::object();
  // Moving the values out of `out` is harmless because `out` is discarded after this loop.
  for (const char* k : {"status", "query", "filter", "results", "count"}) ordered[k] = std::move(out[k]);
  return ordered;
}

Json Codefinder::hybrid_search_chunks(const std::string& agent_id, const std::string& query, int64_t top_k,
                                      double alpha, const std::optional<std::string>& file_filter,
                                      const Json& route_tokens, const Json& file_paths_filter, const WordMap* concepts,
                                      const WordMap* synonyms) const {
  std::vector<double> query_vector;
  try {
    // Only a vm::Error is caught. The query vector then stays empty, and ranking goes on without
    // the semantic score.
    query_vector = services_.embed(query);
  } catch (const Error& e) {
    Logger(kLoggerName).warning("Embedding generation failed for query '" + query + "': " + error_text(e));
    query_vector.clear();
  }
  std::vector<std::string> routes;
  // Null route tokens iterate as an empty list. A non-string entry raises the same
  // missing-attribute error that calling strip on it would raise.
  for (const Json& r : route_tokens.is_null() ? Json::array() : route_tokens) {
    if (!r.is_string()) {
      throw_no_attribute(r, "strip");
    }
    routes.push_back(r.get<std::string>());
  }
  // Maps passed by the caller replace the built-in concept and synonym maps for this query only.
  QueryPlan plan =
      prepare_query(query, &routes, concepts ? *concepts : concept_map(), synonyms ? *synonyms : synonym_map());
  Prepared data = prepare(agent_id);

  RankRequest req;
  req.plan = &plan;
  req.query_vector = query_vector;
  req.top_k = top_k;
  req.alpha = alpha;
  req.file_filter = file_filter;
  // An empty list counts as no filter, just like null, so it never narrows the candidates down to
  // nothing.
  if (!file_paths_filter.is_null() && !file_paths_filter.empty()) {
    req.file_paths_filter = text_list(file_paths_filter, "file_paths_filter");
  }
  return rank_chunks(*data.index, *data.vectors, req);
}

Codefinder::Prepared Codefinder::prepare(const std::string& agent_id) const {
  // The records as the store shares them one by one, else as one list.
  std::shared_ptr<const ContextRecords> records = services_.load_records ? services_.load_records(agent_id) : nullptr;
  std::shared_ptr<const Json> list;
  if (!records) {
    list = services_.load_contexts(agent_id);
    // A missing list is treated as an agent with no contexts.
    if (!list) list = std::make_shared<const Json>(Json::array());
  }
  // This pointer is the cache key for the records. The store returns the same pointer while the
  // data are unchanged, so a pointer comparison detects any write.
  std::shared_ptr<const void> contexts = records ? std::shared_ptr<const void>(records) : list;

  Prepared found, previous;
  const void* cached_vectors = nullptr;  // identity of the vectors the cached table was built over
  {
    std::lock_guard lock(cache_mutex_);
    // Only the first entry for the agent is looked at. Its prepared data become the base for an
    // incremental build, and its index is reused outright only when the contexts pointer matches.
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->agent_id != agent_id) continue;
      previous = it->prepared;
      if (it->contexts == contexts) {
        found.index = it->prepared.index;
        // The vector identity is remembered so that a changed vector source alone rebuilds only
        // the vector table.
        cached_vectors = it->vectors->identity();
      }
      break;
    }
  }
  // A new version is built from the one before: what did not change is reused.
  // A large one is built on a thread of its own while the vectors load (the
  // build calls no service; the services are called on this thread only).
  std::shared_ptr<const SearchIndex> built;
  std::exception_ptr build_failed;
  JoinedThreads aside;
  if (!found.index) {
    // The lambda captures shared_ptr copies, so the records, the list and the previous index stay
    // alive while the build runs on another thread.
    auto build = [records, list, prev = previous.index] {
      return records ? SearchIndex::build(records, prev.get()) : SearchIndex::build(list, prev.get());
    };
    constexpr size_t kBuildAside = 256;  // file contexts
    // With at least 256 contexts the index is built on a thread of its own. For example, 300
    // records go to a thread and 100 are built inline. A list that is not an array counts as
    // small.
    const bool large = records ? records->size() >= kBuildAside : list->is_array() && list->size() >= kBuildAside;
    // Without a thread to spare, the build is done on this thread.
    if (!large || !try_start_thread(aside.threads, [&, build]() noexcept {
          try {
            built = build();
          } catch (...) {
            build_failed = std::current_exception();
          }
        }))
      found.index = build();
  }
  // The vectors load on this thread while the build may be running. A null source is replaced by
  // an empty MapVectorSource.
  std::shared_ptr<const VectorSource> vectors = services_.load_vectors ? services_.load_vectors(agent_id) : nullptr;
  if (!vectors) vectors = std::make_shared<const MapVectorSource>();
  if (!aside.threads.empty()) {
    // The join must come before `built` is read. A build exception is rethrown here, on the
    // caller's thread.
    aside.join();
    if (build_failed) std::rethrow_exception(build_failed);
    found.index = std::move(built);
  }
  // The index and the vector identity are both unchanged, so the cached pair is returned without
  // touching the cache. With no earlier entry, previous.index is null and never equals the new
  // index.
  if (found.index == previous.index && cached_vectors == vectors->identity()) return previous;
  // The previous table, possibly null, is passed so that the new table can reuse what it already
  // holds.
  found.vectors = std::make_shared<const VectorTable>(*found.index, vectors, previous.vectors.get());
  // Drops this call's hold on the old data, so that data is freed as soon as its cache entry goes.
  previous = {};

  std::lock_guard lock(cache_mutex_);
  // Any entry left for this agent, even one placed by a concurrent search, is removed before the
  // fresh one goes to the front.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->agent_id == agent_id) {
      cache_.erase(it);
      break;
    }
  }
  cache_.push_front(CacheEntry{agent_id, contexts, vectors, found});
  if (cache_.size() > kCachedAgents) cache_.pop_back();
  return found;
}

}  // namespace vm::codefinder
