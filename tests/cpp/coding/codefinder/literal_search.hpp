// A reference chunk search that follows the written rules step by step over
// the JSON records, re-deriving every chunk's words on every call. Tests and
// the benchmark compare the indexed search against it: same hits, same order,
// same scores.
#pragma once
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"
#include "coding/codefinder/query_analysis.hpp"
#include "coding/codefinder/query_plan.hpp"
#include "coding/codefinder/query_text.hpp"
#include "coding/codefinder/vocabulary.hpp"

namespace vm::codefinder::literal {

// Returns "" only when the key is absent. A key that is present but holds anything other than a
// string, null included, throws an Attribute error instead of falling back.
inline std::string text_or_default(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  if (!it->is_string()) throw Error(ErrorKind::Attribute, "not text");
  return it->get<std::string>();
}

using WordSet = std::unordered_set<std::string_view>;

// _get_chunk_text_bag: the bag's words point into `store`, which keeps them alive.
inline WordSet text_bag(const Json& chunk, std::vector<std::string>& store) {
  // Only a JSON object is accepted; anything else throws a Type error before `store` is touched.
  if (!chunk.is_object()) throw Error(ErrorKind::Type, "chunk must be dict");
  // Clearing `store` ends the life of every view in a bag returned by an earlier call, so each bag
  // must be used up before the next call with the same store.
  store.clear();
  store.reserve(64);
  WordSet bag;
  if (chunk.contains("keywords")) {
    for (const Json& k : chunk["keywords"]) store.push_back(py_lower(k.get<std::string>()));
  }
  store.push_back(py_lower(text_or_default(chunk, "summary")));
  store.push_back(py_lower(text_or_default(chunk, "content")));
  std::string name = py_lower(text_or_default(chunk, "name"));
  // `texts` counts the keywords plus summary and content, so indices texts-2 and texts-1 are
  // always summary and content; the name and its parts are pushed after them.
  size_t texts = store.size();
  // An empty name adds neither itself nor any parts.
  if (!name.empty()) {
    store.push_back(name);
    for (const std::string& p : decompose_compound(name)) store.push_back(p);
  }
  // Views are taken only after every push, because a reallocation of `store` could move short
  // strings and leave earlier views dangling. Summary and content are split into word runs;
  // keywords, the name and its compound parts enter the bag whole, unlike the scoring bag built
  // later, which also adds keyword parts.
  for (size_t i = 0; i < store.size(); ++i) {
    if (i == texts - 2 || i == texts - 1) {
      for_each_word_run(store[i], [&](std::string_view w) { bag.insert(w); });
    } else {
      bag.insert(store[i]);
    }
  }
  return bag;
}

// The agent's vectors as Python holds them: a dict from hash to a JSON value.
using VectorDict = std::unordered_map<std::string, Json>;

// Each member of the vectors object becomes one entry keyed by its member name; values stay raw
// JSON and are checked for numbers only when a chunk is scored.
inline VectorDict vector_dict(const Json& vectors) {
  VectorDict d;
  for (auto it = vectors.begin(); it != vectors.end(); ++it) d.emplace(it.key(), it.value());
  return d;
}

// `contexts`: the agent's file context list; `all_vectors`: map hash -> list;
// `query_vector`: the embedding (empty when embedding failed).
inline Json hybrid_search_chunks(const Json& contexts, const VectorDict& all_vectors,
                                 const std::vector<double>& query_vector, const std::string& query, int64_t top_k,
                                 double alpha, const std::optional<std::string>& file_filter,
                                 const std::vector<std::string>& route_tokens, const Json& file_paths_filter) {
  // Intent is taken from the whole query and later picks the vector weight of the blend.
  const std::string intent = detect_query_intent(query);
  OrderedWords kw;
  // Each whitespace token is lower-cased and stripped of outer ASCII punctuation; stop words are
  // dropped, and each kept token adds itself and its compound parts, e.g. "get_user_name," gives
  // get_user_name, get, user and name.
  for (const std::string& token : py_split(query)) {
    std::string cleaned(strip_ascii_punct(py_lower(token)));
    if (!cleaned.empty() && !stop_words().contains(cleaned)) {
      kw.add(cleaned);
      for (const std::string& p : decompose_compound(cleaned)) kw.add(p);
    }
  }
  // An empty keyword would be found inside every chunk name and earn the substring name bonus, so
  // it is removed before anything reads the set.
  kw.remove("");
  // `original` is the pre-expansion set: document frequencies, idf weights and summary and content
  // hits use only these words, while words added by expansion or routes earn just the small
  // expanded credit.
  const OrderedWords original = kw;
  OrderedWords query_keywords = expand_concepts(kw, concept_map(), synonym_map());
  const std::vector<int64_t> line_nums = extract_line_numbers(query);
  std::vector<std::string> route_patterns;
  // Each route token keeps its case as a pattern after losing outer punctuation. Its '/' segments
  // are checked against stop words before lower-casing, so "The/list" adds "the"; segments join
  // only the expanded keywords, after expansion, so they are never expanded themselves.
  for (const std::string& rt : route_tokens) {
    std::string clean_rt(strip_ascii_punct(rt));
    route_patterns.push_back(clean_rt);
    for (const std::string& seg : py_split_sep(clean_rt, "/")) {
      if (!seg.empty() && !stop_words().contains(seg)) query_keywords.add(py_lower(seg));
    }
  }

  // Only a non-empty array turns on the path filter; both sides are normalised, so "./src/app.py"
  // also keeps "src//app.py".
  std::optional<std::vector<std::string>> norm_filter;
  if (file_paths_filter.is_array() && !file_paths_filter.empty()) {
    norm_filter.emplace();
    for (const Json& p : file_paths_filter) norm_filter->push_back(py_normpath(p.get<std::string>()));
  }
  std::vector<std::pair<const Json*, Json>> chunk_to_ctx;
  for (const Json& ctx : contexts) {
    // A context without file_path counts as "", and that value is copied into each of its hits.
    Json file_path = ctx.contains("file_path") ? ctx["file_path"] : Json("");
    if (norm_filter) {
      std::string n = py_normpath(file_path.get<std::string>());
      if (std::find(norm_filter->begin(), norm_filter->end(), n) == norm_filter->end()) continue;
    }
    // The name filter ignores case and treats backslashes as '/'. A path passes when it contains
    // the filter or its basename contains the filter's basename; a filter ending in '/' has an
    // empty basename and so passes every path.
    if (file_filter && !file_filter->empty()) {
      std::string f = *file_filter;
      std::replace(f.begin(), f.end(), '\\', '/');
      std::string nf = py_lower(f);
      std::string pl = py_lower(file_path.get<std::string>());
      if (pl.find(nf) == std::string::npos && py_basename(pl).find(py_basename(nf)) == std::string::npos) {
        continue;
      }
    }
    // Chunks are held by pointer into `contexts`, which must outlive this call.
    if (ctx.contains("chunks")) {
      for (const Json& chunk : ctx["chunks"]) chunk_to_ctx.emplace_back(&chunk, file_path);
    }
  }
  // The corpus size is the number of chunks left after filtering, with a floor of 1 so an empty
  // set still gives a finite idf.
  const int64_t total_docs = chunk_to_ctx.empty() ? 1 : static_cast<int64_t>(chunk_to_ctx.size());
  // For each original keyword, counts how many chunk bags contain it. Each bag is a set, so a
  // chunk adds at most one per keyword; entries stay in first-seen order and are found by linear
  // search.
  std::vector<std::pair<std::string, int64_t>> doc_freq;
  std::vector<std::string> store;
  for (const auto& [chunk, fp] : chunk_to_ctx) {
    WordSet bag = text_bag(*chunk, store);
    for (const std::string& k : original) {
      if (!bag.count(k)) continue;
      auto it = std::find_if(doc_freq.begin(), doc_freq.end(), [&](auto& e) { return e.first == k; });
      if (it == doc_freq.end()) doc_freq.emplace_back(k, 1);
      else ++it->second;
    }
  }
  // idf = ln((N+1)/(df+1)) + 1, never below 1. With N = 3, a term in one chunk gets ln 2 + 1 ≈
  // 1.693, a term in all three gets 1, and an unseen term gets ln 4 + 1.
  auto idf = [&](const std::string& term) {
    int64_t df = 0;
    for (auto& e : doc_freq)
      if (e.first == term) df = e.second;
    return std::log(static_cast<double>(total_docs + 1) / static_cast<double>(df + 1)) + 1.0;
  };

  std::vector<std::pair<Json, double>> scored;  // (hit, final score)
  for (const auto& [chunk_ptr, file_path] : chunk_to_ctx) {
    const Json& chunk = *chunk_ptr;
    double vec_score = 0.0;
    // hash_id wins only when it is present and truthy; otherwise embedding_id is used if present,
    // whatever it holds. A non-string or empty id leaves the chunk without a vector.
    Json hash_id = chunk.contains("hash_id") && py_truthy(chunk["hash_id"]) ? chunk["hash_id"]
                   : chunk.contains("embedding_id")                         ? chunk["embedding_id"]
                                                                            : Json();
    const Json* chunk_vec = nullptr;
    if (hash_id.is_string() && !hash_id.get<std::string>().empty()) {
      auto found = all_vectors.find(hash_id.get<std::string>());
      if (found != all_vectors.end()) chunk_vec = &found->second;
    }
    // The vector score needs a query vector and a non-empty array. Booleans count as 1 or 0, and
    // any other non-number leaves the score at 0.
    if (!query_vector.empty() && chunk_vec && chunk_vec->is_array() && !chunk_vec->empty()) {
      bool numeric = true;
      std::vector<double> cv;
      cv.reserve(chunk_vec->size());
      for (const Json& x : *chunk_vec) {
        if (x.is_boolean()) cv.push_back(x.get<bool>() ? 1 : 0);
        else if (x.is_number()) cv.push_back(x.get<double>());
        else numeric = false;
      }
      if (numeric) {
        std::vector<double> prods, qsq, csq;
        prods.reserve(cv.size());
        qsq.reserve(query_vector.size());
        csq.reserve(cv.size());
        // The dot product runs over the shorter length, while each magnitude uses its whole
        // vector: q = (1, 0) and c = (0.6, 0.8, 5) give 0.6 / sqrt(26) ≈ 0.1177.
        for (size_t i = 0; i < std::min(query_vector.size(), cv.size()); ++i) prods.push_back(query_vector[i] * cv[i]);
        for (double x : query_vector) qsq.push_back(x * x);
        for (double x : cv) csq.push_back(x * x);
        double dot = neumaier_sum(prods);
        double mag_q = std::sqrt(neumaier_sum(qsq));
        // A zero magnitude is replaced by 1, so a zero vector scores 0 instead of dividing by
        // zero.
        if (mag_q == 0) mag_q = 1.0;
        double mag_c = std::sqrt(neumaier_sum(csq));
        if (mag_c == 0) mag_c = 1.0;
        double den = mag_q * mag_c;
        if (den != 0) {
          double q = dot / den;
          // Negative cosines are clamped to 0, so an opposite vector adds nothing.
          vec_score = q > 0.0 ? q : 0.0;
        }
      }
    }
    double kw_score = 0.0;
    // Chunk views.
    std::vector<std::string> kw_store;
    // Unlike the document-frequency bag, this scoring bag adds keyword compound parts, taken from
    // each keyword before lower-casing.
    if (chunk.contains("keywords")) {
      for (const Json& k : chunk["keywords"]) {
        kw_store.push_back(py_lower(k.get<std::string>()));
        for (const std::string& p : decompose_compound(k.get<std::string>())) kw_store.push_back(p);
      }
    }
    const std::string chunk_name = py_lower(text_or_default(chunk, "name"));
    const OrderedWords name_parts = decompose_compound(chunk_name);
    const std::string chunk_summary = py_lower(text_or_default(chunk, "summary"));
    const std::string chunk_content = py_lower(text_or_default(chunk, "content"));
    const std::string chunk_type = py_lower(text_or_default(chunk, "type"));
    WordSet summary_words, content_words, bag;
    for_each_word_run(chunk_summary, [&](std::string_view w) { summary_words.insert(w); });
    for_each_word_run(chunk_content, [&](std::string_view w) { content_words.insert(w); });
    for (const std::string& w : kw_store) bag.insert(w);
    bag.insert(summary_words.begin(), summary_words.end());
    bag.insert(content_words.begin(), content_words.end());
    for (const std::string& w : name_parts) bag.insert(w);
    bag.insert(chunk_name);

    // Without any query keyword the whole lexical score, route bonus included, stays 0.
    if (!query_keywords.empty()) {
      std::vector<std::string> overlap;
      for (const std::string& t : query_keywords)
        if (bag.count(t)) overlap.push_back(t);
      double base_kw = 0.0;
      if (!overlap.empty()) {
        std::vector<double> in_orig, all_orig;
        size_t expanded_only = 0;
        // Each original keyword found contributes its idf; each expanded-only match adds 0.3 × 0.1
        // = 0.03. With query "protect" and summary "guard defend", two expansion matches give a
        // base of 0.06.
        for (const std::string& t : overlap) {
          if (original.contains(t)) in_orig.push_back(idf(t));
          else ++expanded_only;
        }
        for (const std::string& t : original) all_orig.push_back(idf(t));
        double idf_sum = neumaier_sum(in_orig);
        double idf_total = neumaier_sum(all_orig);
        // idf_total is 0 only when there are no original keywords, as with route segments alone;
        // idf_sum is then 0 too, and the base comes only from expanded credit.
        if (idf_total == 0) idf_total = 1.0;
        double expanded_credit = 0.3 * static_cast<double>(expanded_only);
        base_kw = std::min(1.0, (idf_sum / idf_total) * 0.7 + expanded_credit * 0.1);
      }
      double name_b = 0.0;
      bool eq = false, part = false, sub = false;
      // The name bonus is the best tier any keyword reaches: exact name 0.8, a compound part 0.5,
      // a substring 0.4. The name is lower-cased before it is decomposed, so "user" is only a
      // substring of "getuserbyid".
      for (const std::string& k : query_keywords) {
        eq |= k == chunk_name;
        part |= name_parts.contains(k);
        sub |= chunk_name.find(k) != std::string::npos;
      }
      name_b = eq ? 0.8 : part ? 0.5 : sub ? 0.4 : 0.0;
      size_t s_hits = 0, c_hits = 0;
      // Each keyword adds at most one hit per word set, so hits never exceed n. With no original
      // keywords both counts stay 0, and the divisions below never run with n = 0.
      for (const std::string& k : original) {
        s_hits += summary_words.count(k);
        c_hits += content_words.count(k);
      }
      double n = static_cast<double>(original.size());
      double summary_b = s_hits ? (static_cast<double>(s_hits) / n) * 0.4 : 0.0;
      double content_b = 0.0;
      // Content earns only when it is non-empty, and its share is capped at 0.35.
      if (!chunk_content.empty() && c_hits) content_b = std::min((static_cast<double>(c_hits) / n) * 0.35, 0.35);
      double route_b = 0.0;
      // A route pattern matches as a lower-cased substring of the content or summary; an empty
      // pattern, as from "///", matches every chunk.
      for (const std::string& rp : route_patterns) {
        std::string l = py_lower(rp);
        if (chunk_content.find(l) != std::string::npos || chunk_summary.find(l) != std::string::npos) {
          route_b = 0.6;
          break;
        }
      }
      double type_b = 0.0;
      // The type bonus needs a type query word that equals the lower-cased type or names it
      // through type_named_by, as "classes" does for "class".
      if (!chunk_type.empty()) {
        for (const std::string& k : query_keywords) {
          if (type_query_words().contains(k) && (k == chunk_type || type_named_by(k) == chunk_type)) type_b = 0.2;
        }
      }
      double rel_b = 0.0;
      // The parent is the name before its first '.'. It earns 0.3 when it is itself a keyword or
      // holds a keyword of at least 4 code points, so "serv" counts inside "userservice" and "ser"
      // does not.
      size_t dot = chunk_name.find('.');
      if (dot != std::string::npos) {
        std::string parent = chunk_name.substr(0, dot);
        if (query_keywords.contains(parent)) rel_b = 0.3;
        for (const std::string& k : query_keywords) {
          if (cp_len(k) >= 4 && parent.find(k) != std::string::npos) rel_b = 0.3;
        }
      }
      double pair_b = 0.0;
      // Pairs come from the raw lower-cased query, split on whitespace with stop words dropped but
      // punctuation kept, so "token," never matches "token"; adjacent survivors are looked up in
      // the summary only.
      std::vector<std::string> q_words;
      for (const std::string& w : py_split(py_lower(query)))
        if (!stop_words().contains(w)) q_words.push_back(w);
      for (size_t i = 0; i + 1 < q_words.size(); ++i) {
        if (chunk_summary.find(q_words[i] + " " + q_words[i + 1]) != std::string::npos) {
          pair_b = 0.25;
          break;
        }
      }
      // All bonuses are summed and capped at 1. For example, "parser" in the name, summary and
      // content reaches 0.7 + 0.8 + 0.4 + 0.35 before the cap.
      kw_score = std::min(1.0, base_kw + name_b + summary_b + content_b + route_b + type_b + rel_b + pair_b);
    }
    double line_match_boost = 0.0;
    // Line fields are read only when the query names a line, so a malformed start_line fails a
    // search only then; a missing field counts as 0 and a boolean as 1 or 0.
    if (!line_nums.empty()) {
      auto num = [&](const char* key) {
        if (!chunk.contains(key)) return 0.0;
        const Json& v = chunk[key];
        if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
        if (!v.is_number()) throw Error(ErrorKind::Type, "line not a number");
        return v.get<double>();
      };
      double start = num("start_line"), end = num("end_line");
      if (start != 0 || end != 0) {
        double span = std::max(end - start, 1.0);
        for (int64_t l : line_nums) {
          double ln = static_cast<double>(l);
          if (start <= ln && ln <= end) {
            line_match_boost = std::max(line_match_boost, 0.5 + 0.4 * std::min(1.0, 20.0 / span));
          } else if (std::fabs(ln - start) <= 10 || std::fabs(ln - end) <= 10) {
            line_match_boost = std::max(line_match_boost, 0.3);
          }
        }
      }
    }
    // Any intent other than the four named, such as concept, keeps the caller's alpha.
    double ea = intent == "symbol"  ? 0.35
                : intent == "usage" ? 0.4
                : intent == "broad" ? 0.45
                : intent == "line"  ? 0.3
                                    : alpha;
    // The line boost is added outside the blend, so a score can reach 1.9.
    double final_score = vec_score * ea + kw_score * (1.0 - ea) + line_match_boost;
    // The floor is tested on the unrounded score and must be strictly above 0.01.
    if (final_score > 0.01) {
      Json c = Json::object();
      // Index keys are dropped; the remaining keys keep the chunk's iteration order.
      for (auto it = chunk.begin(); it != chunk.end(); ++it) {
        const std::string& k = it.key();
        if (k != "hash_id" && k != "embedding_id" && k != "vector" && k != "token_count" && k != "language")
          c[k] = it.value();
      }
      Json hit = Json::object();
      hit["file_path"] = file_path;
      hit["chunk"] = c;
      // Hits carry the score rounded to 3 places the way Python rounds.
      hit["score"] = py_round(final_score, 3);
      scored.emplace_back(hit, final_score);
    }
  }
  // Sorting uses the rounded score and is stable, so chunks that round to the same score stay in
  // file-then-chunk order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first["score"].template get<double>() > b.first["score"].template get<double>();
  });
  // top_k acts as a Python slice stop: 0 gives nothing, -1 drops the last hit, and a value past
  // the end keeps all hits.
  SliceBounds sb = py_slice(scored.size(), std::nullopt, top_k);
  Json out = Json::array();
  for (size_t i = sb.begin; i < sb.end; ++i) out.push_back(scored[i].first);
  return out;
}

// The search entry over the same data: file token, route tokens, broad rule.
inline Json search(const Json& contexts, const VectorDict& all_vectors, const std::vector<double>& query_vector,
                   const std::string& query, int64_t top_k = 5, double alpha = 0.55,
                   const Json& file_paths_filter = Json()) {
  // The query is split into a cleaned query, an optional file token that becomes the name filter,
  // and route tokens. A broad query asks for more hits through effective_top_k, so 5 becomes 8.
  SearchTokens t = parse_search_query(query);
  Json results =
      hybrid_search_chunks(contexts, all_vectors, query_vector, t.clean_query, effective_top_k(top_k, t.is_broad),
                           alpha, t.file_filter, t.route_tokens, file_paths_filter);
  Json out = Json::object();
  out["status"] = "search_results";
  out["query"] = t.clean_query;
  out["filter"] = t.file_filter ? Json(*t.file_filter) : Json();
  // count is set before results, but the object is rebuilt below in the fixed order status, query,
  // filter, results, count.
  out["count"] = results.size();
  out["results"] = results;
  Json ordered = Json::object();
  for (const char* k : {"status", "query", "filter", "results", "count"}) ordered[k] = out[k];
  return ordered;
}

}  // namespace vm::codefinder::literal
