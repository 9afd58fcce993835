/*
 * Implements the adaptive retrieval pipeline. retrieve settles k from the argument or final_top_k,
 * analyses the query, and widens k by the query's complexity. It then runs one hybrid search
 * through the IMemorySearch store, reorders the hits through the symbolic filter when the query
 * names persons or a time window, optionally adds reflection rounds of follow-up searches, and
 * slices the result to k. Configuration values are read and checked at the moment of use, so a bad
 * value fails only the call that needs it. A process-wide instance lives in a ProcessSlot that
 * get_retriever fills on first use.
 */
#include "memory/blendseek/blendseek.hpp"

#include <unordered_set>

#include "base/errors.hpp"
#include "base/json_gates.hpp"
#include "base/json_numbers.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"
#include "memory/blendseek/query_analysis.hpp"
#include "memory/embedbank/memory_record.hpp"
#include "store/process_slot.hpp"

namespace vm::blendseek {

using embedbank::record_get;
using embedbank::score_of;

namespace {

store::ProcessSlot<Blendseek>& slot() {
  // The slot is allocated once and never destroyed, so it stays usable during static destruction
  // at program exit.
  static store::ProcessSlot<Blendseek>& s = *new store::ProcessSlot<Blendseek>();
  return s;
}

double float_value(const Json& v, const char* name) {
  // Any value is_py_number accepts is converted to a double. Other kinds throw a TypeError text
  // that names the parameter.
  if (!is_py_number(v)) throw_type(std::string(name) + " must be float, not " + py_type_name(v));
  return py_float_of(v);
}

// int(v) of a number, saturated beyond int64.
int64_t int_value(const Json& v) { return gate_int(v, "value"); }

Json first_n(const Json& list, int64_t n) {
  // Python slice rules apply. With 5 results, n = 3 keeps the first 3, n = -2 also keeps the first
  // 3, and n = 9 keeps all 5.
  SliceBounds b = py_slice(list.size(), std::nullopt, n);
  Json out = Json::array();
  for (size_t i = b.begin; i < b.end; ++i) out.push_back(list[i]);
  return out;
}

}  // namespace

// Null arguments are replaced: the store by the process-wide embedbank wrapped in EmbedbankSearch,
// and the configuration by all defaults.
Blendseek::Blendseek(std::shared_ptr<IMemorySearch> embedbank, std::shared_ptr<const RetrievalConfig> config)
    : embedbank_(embedbank ? std::move(embedbank) : std::make_shared<EmbedbankSearch>(embedbank::get_embedbank())),
      config_(config ? std::move(config) : std::make_shared<const RetrievalConfig>()) {}

Json Blendseek::hybrid(const std::string& agent_id, const std::string& query, embedbank::MemoryRecords& memories,
                       int64_t top_k) {
  // Both weights are checked on every search, so a non-number weight throws only once a search is
  // actually made.
  return embedbank_->hybrid_search(agent_id, query, memories, top_k,
                                   float_value(config_->semantic_weight, "semantic_weight"),
                                   float_value(config_->keyword_weight, "keyword_weight"));
}

Json Blendseek::retrieve(const std::string& agent_id, const std::string& query, const Json& memories,
                         std::optional<int64_t> top_k, std::optional<bool> enable_reflection) {
  embedbank::JsonRecords records(memories);
  return retrieve(agent_id, query, records, top_k, enable_reflection);
}

Json Blendseek::retrieve(const std::string& agent_id, const std::string& query, embedbank::MemoryRecords& memories,
                         std::optional<int64_t> top_k, std::optional<bool> enable_reflection) {
  // A top_k of null or 0 falls back to the configuration's final_top_k.
  bool have_k = top_k && *top_k != 0;
  int64_t k = have_k ? *top_k : 0;
  if (!have_k) {
    const Json& fallback = config_->final_top_k;
    // A numeric fallback goes through int(). A null fallback leaves k unset, which throws below
    // only when there are memories.
    if (is_py_number(fallback)) {
      k = int_value(fallback);
      have_k = true;
    } else if (!fallback.is_null()) {
      throw_type(std::string("Expected int, got ") + py_type_name(fallback));
    }
  }
  // Empty memories return before the query is analysed, so an unset k is never reported in that
  // case.
  if (memories.size() == 0) return Json::array();
  Json analysis = analyze_query(query);
  if (!have_k) throw_type("base_k must be int, not NoneType");
  int64_t adjusted_k = compute_dynamic_k(analysis, k);
  Json results = hybrid(agent_id, query, memories, adjusted_k);
  // The filter runs only when the analysis found persons or a time window.
  if (!analysis["persons"].empty() || !analysis["time_filter"].is_null())
    results = apply_symbolic_filter(results, analysis);
  bool use_reflection = enable_reflection ? *enable_reflection : py_truthy(config_->enable_reflection);
  // Reflection compares against the unwidened k, not adjusted_k, and runs only when fewer hits
  // than k came back.
  if (use_reflection && static_cast<int64_t>(results.size()) < k)
    results = retrieve_with_reflection(agent_id, query, memories, results, analysis, k);
  return first_n(results, k);
}

int64_t Blendseek::compute_dynamic_k(const Json& query_analysis, int64_t base_k) {
  // Complexity defaults to 0.5 when the analysis has none. For example, base_k 4 with complexity
  // 0.5 gives int(4 * 1.5) = 6, which lies within [4, 12].
  double complexity = 0.5;
  if (const Json* c = record_get(query_analysis, "complexity")) {
    if (!is_py_number(*c))
      throw_type(std::string("unsupported operand type(s) for *: 'float' and '") + py_type_name(*c) + "'");
    complexity = py_float_of(*c);
  }
  double delta = 1.0;
  int64_t k_dyn = py_int(static_cast<double>(base_k) * (1 + delta * complexity));
  // sat_mul keeps 3 * base_k from overflowing int64 before the clamp.
  return std::max(base_k, std::min(k_dyn, sat_mul(3, base_k)));
}

Json Blendseek::retrieve_with_reflection(const std::string& agent_id, const std::string& original_query,
                                         embedbank::MemoryRecords& memories, const Json& initial_results,
                                         const Json& query_analysis, int64_t target_k) {
  Json current = initial_results;
  std::unordered_set<std::string> seen_text;
  std::vector<Json> seen_other;
  // Text ids are looked up in a hash set. Ids of other kinds are compared one by one with py_equal
  // in a linear scan.
  auto seen = [&](const Json& id) {
    if (id.is_string()) return seen_text.count(id.get_ref<const std::string&>()) > 0;
    for (const Json& x : seen_other)
      if (py_equal(x, id)) return true;
    return false;
  };
  auto remember = [&](const Json& id) {
    if (id.is_string()) seen_text.insert(id.get<std::string>());
    else seen_other.push_back(id);
  };
  // Only truthy ids are remembered. A hit without one is never matched as a duplicate.
  for (const Json& r : current)
    if (const Json* id = record_get(r, "id"); id && py_truthy(*id)) remember(*id);

  const Json& rounds_value = config_->max_reflection_rounds;
  // The round count must be an integer kind; any other kind throws with Python's range() error
  // text.
  if (!is_py_int(rounds_value))
    throw_type(std::string("'") + py_type_name(rounds_value) + "' object cannot be interpreted as an integer");
  int64_t rounds = int_value(rounds_value);
  for (int64_t round = 0; round < rounds; ++round) {
    // The check runs before each round, so rounds stop as soon as target_k hits are held.
    if (static_cast<int64_t>(current.size()) >= target_k) break;
    Json queries = generate_additional_queries(query_analysis);
    // With no follow-up queries nothing new can be found, so the remaining rounds are skipped.
    if (queries.empty()) break;
    for (const Json& q : queries) {
      if (!q.is_string()) throw_type(std::string("query must be str, not ") + py_type_name(q));
      // Each follow-up search asks for target_k hits. Hits without a truthy id, or with an id
      // already held, are dropped.
      Json hits = hybrid(agent_id, q.get<std::string>(), memories, target_k);
      for (Json& hit : hits) {
        const Json* id = record_get(hit, "id");
        if (!id || !py_truthy(*id) || seen(*id)) continue;
        double score = score_of(hit, "hybrid_score");
        // New hits are down-weighted: a hybrid_score of 0.8 joins as 0.72.
        hit["hybrid_score"] = score * 0.9;
        // The id is copied before hit is moved into current, because a moved-from hit may no
        // longer hold it.
        Json key = *id;
        current.push_back(std::move(hit));
        remember(key);
      }
    }
    std::vector<double> scores;
    for (const Json& r : current) scores.push_back(score_of(r, "hybrid_score"));
    Json sorted = Json::array();
    // After each round every held hit is reordered by score, in the index order rank_descending
    // returns.
    for (size_t i : embedbank::rank_descending(scores)) sorted.push_back(std::move(current[i]));
    current = std::move(sorted);
  }
  (void)original_query;
  return current;
}

Json Blendseek::generate_additional_queries(const Json& query_analysis) {
  const Json* kw = record_get(query_analysis, "keywords");
  Json out = Json::array();
  // Missing or empty keywords give no queries, even when the query names persons.
  if (!kw || kw->empty()) return out;
  if (!kw->is_array()) throw_type(std::string("'") + py_type_name(*kw) + "' object is not subscriptable");
  std::vector<Json> additional;
  // Of the first three keywords, only those longer than three code points are kept.
  for (size_t i = 0; i < kw->size() && i < 3; ++i) {
    const Json& k = (*kw)[i];
    if (!k.is_string()) throw_type(std::string("object of type '") + py_type_name(k) + "' has no len()");
    if (cp_len(k.get_ref<const std::string&>()) > 3) additional.push_back(k);
  }
  // The first two keywords joined by a space form one more query. For example, ["project",
  // "deadline"] gives "project", "deadline" and "project deadline".
  if (kw->size() >= 2) {
    const Json &a = (*kw)[0], &b = (*kw)[1];
    if (!a.is_string() || !b.is_string())
      throw_type("can only concatenate str (not \"" + std::string(py_type_name(a.is_string() ? b : a)) + "\") to str");
    additional.push_back(a.get<std::string>() + " " + b.get<std::string>());
  }
  const Json* persons = record_get(query_analysis, "persons");
  if (persons && py_truthy(*persons)) {
    if (!persons->is_array()) throw_type(std::string("'") + py_type_name(*persons) + "' object is not subscriptable");
    for (size_t i = 0; i < persons->size() && i < 2; ++i) additional.push_back((*persons)[i]);
  }
  // Only the first three candidates are kept, so persons are added only when fewer than three
  // keyword queries come before them. In the example above, no person gets through.
  for (size_t i = 0; i < additional.size() && i < 3; ++i) out.push_back(additional[i]);
  return out;
}

Json Blendseek::search_semantic_only(const std::string& agent_id, const std::string& query,
                                     embedbank::MemoryRecords& memories, int64_t top_k) {
  return embedbank_->semantic_search(agent_id, query, memories, top_k);
}

Json Blendseek::search_keyword_only(const std::string& query, embedbank::MemoryRecords& memories, int64_t top_k) {
  return embedbank_->keyword_search(query, memories, top_k);
}

BlendseekPtr get_retriever(std::shared_ptr<IMemorySearch> embedbank, std::shared_ptr<const RetrievalConfig> config,
                           std::shared_ptr<void> host_config) {
  // The factory runs only when the slot is empty, so later calls ignore their arguments.
  return slot().get_or_create([&] {
    auto r = std::make_shared<Blendseek>(std::move(embedbank), std::move(config));
    r->host_config = std::move(host_config);
    return r;
  });
}

void reset_retriever() { slot().reset(); }

BlendseekPtr peek_retriever() { return slot().peek(); }

}  // namespace vm::blendseek
