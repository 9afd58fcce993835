/*
 * Scores an agent's chunks against a query plan and returns the best hits as maps. rank_chunks
 * first raises any stored error and selects candidates by the file filters. It then weights the
 * query's own keywords by IDF over the candidates and gathers per-candidate lexical matches from
 * postings and from substring searches in the index's text arenas. The lexical score is blended
 * with the vector score by an intent-dependent alpha, and a line boost is added. Scores are
 * rounded to three decimals and floored at 0.01, and the top_k are kept in descending order with
 * ties broken by chunk order.
 */
#include "coding/codefinder/ranking.hpp"
#include "base/json_gates.hpp"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/files.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"

namespace vm::codefinder {
namespace {

// Per-candidate state of the lexical score, filled keyword by keyword.
struct LexicalState {
  double idf_s = 0.0, idf_c = 0.0;  // running compensated sum of matched keyword weights
  uint32_t originals = 0;           // matched keywords of the query itself
  uint32_t expanded = 0;            // matched keywords only expansion or routes brought
  uint32_t summary_hits = 0, content_hits = 0;
  uint8_t name_level = 0;  // 3: equal, 2: a part, 1: inside the name
  bool route = false, pair = false, parent = false;
};

// Neumaier summation: the low-order bits lost when x is added to s accumulate in c, so long sums
// of IDF weights stay accurate.
void compensated_add(double& s, double& c, double x) {
  double t = s + x;
  if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x;
  else c += (x - t) + s;
  s = t;
}

// A non-finite correction, which arises after an infinite or NaN term, is ignored and the plain
// sum is returned.
double compensated_result(double s, double c) { return (c != 0.0 && std::isfinite(c)) ? s + c : s; }

// Calls f(chunk, offset within the chunk's text) for every occurrence of
// `needle` that lies wholly inside one chunk's text of `arena`.
template <class F>
void for_each_occurrence(const SearchIndex& index, const std::string& arena, const std::vector<uint64_t>& starts,
                         std::string_view needle, uint32_t ChunkEntry::*len_of, F&& f) {
  const char* base = arena.data();
  size_t pos = 0, n = arena.size();
  while (pos < n) {
    const void* hit = memmem(base + pos, n - pos, needle.data(), needle.size());
    if (!hit) break;
    size_t at = static_cast<const char*>(hit) - base;
    uint32_t ch = index.chunk_at(starts, at);
    uint64_t rel = at - starts[ch];
    // A match that runs past the end of one chunk's text into the next is rejected here.
    if (rel + needle.size() <= index.chunks()[ch].*len_of) f(ch, rel);
    // The search resumes one byte after each hit, so overlapping occurrences are reported too.
    pos = at + 1;
  }
}

}  // namespace

// For example, with 9 documents and a keyword in 2, the weight is ln(10/3)+1 ≈ 2.204. A keyword in
// none weighs ln(10)+1 ≈ 3.303, so rarer keywords weigh more.
double idf_weight(int64_t total_docs, int64_t df) {
  return std::log(static_cast<double>(total_docs + 1) / static_cast<double>(df + 1)) + 1.0;
}

// Every intent except "concept" overrides the caller's alpha with a fixed weight for the vector
// score.
double effective_alpha(const std::string& intent, double alpha) {
  if (intent == "symbol") return 0.35;
  if (intent == "usage") return 0.4;
  if (intent == "broad") return 0.45;
  if (intent == "line") return 0.3;
  return alpha;
}

// For example, 0.12345 gives y = 123.45 and frac 0.45, hence 0.123. Values within 1e-6 of a half
// fall through to py_round.
double round_score(double x) {
  // Fast exact path: away from a halfway point the rounding direction is
  // certain, and k / 1000.0 is the double nearest the decimal k/1000.
  double y = x * 1000.0;
  // Non-finite and very large values go straight to py_round.
  if (std::isfinite(y) && std::fabs(y) < 1e12) {
    double fl = std::floor(y), frac = y - fl;
    if (std::fabs(frac - 0.5) > 1e-6) return (frac < 0.5 ? fl : fl + 1.0) / 1000.0;
  }
  return py_round(x, 3);
}

double final_score(double vec_score, double kw_score, double ea, double line_match_boost) {
  return vec_score * ea + kw_score * (1.0 - ea) + line_match_boost;
}

double line_boost(double start, double end, const std::vector<int64_t>& lines) {
  double boost = 0.0;
  if (lines.empty() || (start == 0 && end == 0)) return boost;
  const double span = std::max(end - start, 1.0);
  for (int64_t n : lines) {
    const double ln = static_cast<double>(n);
    if (start <= ln && ln <= end) {
      double tightness = std::min(1.0, 20.0 / span);
      boost = std::max(boost, 0.5 + 0.4 * tightness);
    } else if (std::fabs(ln - start) <= 10 || std::fabs(ln - end) <= 10) {
      boost = std::max(boost, 0.3);
    }
  }
  return boost;
}

std::vector<RankedScore> select_hits(const std::vector<std::pair<uint32_t, double>>& scored, int64_t top_k) {
  std::vector<RankedScore> hits;
  for (const auto& [item, final_score] : scored) {
    if (final_score > 0.01) hits.push_back({item, round_score(final_score)});
  }
  // A stable descending sort on the rounded score, then Python's [:top_k]:
  // ordering ties by input position makes a partial sort give the same prefix.
  SliceBounds sb = py_slice(hits.size(), std::nullopt, top_k);
  const size_t keep = sb.end - sb.begin;
  auto better = [](const RankedScore& a, const RankedScore& b) {
    // Ties fall to the lower chunk index, which makes the order deterministic.
    return a.score != b.score ? a.score > b.score : a.item < b.item;
  };
  std::partial_sort(hits.begin(), hits.begin() + keep, hits.end(), better);
  hits.resize(keep);
  return hits;
}

namespace {

// The chunks of the file contexts that pass both file filters, in index order.
struct Candidates {
  std::vector<uint8_t> is_cand;  // by chunk
  std::vector<uint32_t> list;
};

Candidates select_candidates(const SearchIndex& index, const RankRequest& req) {
  const auto& chunks = index.chunks();
  std::optional<std::unordered_set<std::string>> wanted_paths;
  if (req.file_paths_filter && !req.file_paths_filter->empty()) {
    wanted_paths.emplace();
    // Both sides are normalised, so "a/./b.py" matches "a/b.py".
    for (const std::string& p : *req.file_paths_filter) wanted_paths->insert(py_normpath(p));
  }
  std::string name_filter, name_filter_base;
  const bool by_name = req.file_filter && !req.file_filter->empty();
  if (by_name) {
    std::string f = *req.file_filter;
    // The filter "Src\App.py" becomes "src/app.py", with base "app.py". A context passes if its
    // lower-cased path contains the filter or its base name contains the filter's base.
    std::replace(f.begin(), f.end(), '\\', '/');
    name_filter = py_lower(f);
    name_filter_base = py_basename(name_filter);
  }
  Candidates out;
  out.is_cand.assign(chunks.size(), 0);
  for (const ContextEntry& ctx : index.contexts()) {
    // error_always is raised whether or not the context passes the filters. error_if_kept is
    // raised only for a context that passes them.
    if (ctx.error_always) ctx.error_always->raise();
    if (wanted_paths) {
      if (!ctx.path_is_text) {
        throw Error(ErrorKind::Type,
                    std::string("expected str, bytes or os.PathLike object, not ") + py_type_name(ctx.file_path));
      }
      if (!wanted_paths->count(ctx.path_normalised)) continue;
    }
    if (by_name) {
      if (!ctx.path_is_text) {
        throw_no_attribute(ctx.file_path, "lower");
      }
      if (ctx.path_lower.find(name_filter) == std::string::npos &&
          ctx.path_base_lower.find(name_filter_base) == std::string::npos) {
        continue;
      }
    }
    if (ctx.error_if_kept) ctx.error_if_kept->raise();
    for (uint32_t i = ctx.first_chunk; i < ctx.first_chunk + ctx.chunk_count; ++i) {
      if (chunks[i].error) chunks[i].error->raise();
      out.is_cand[i] = 1;
      out.list.push_back(i);
    }
  }
  // Line errors matter only when the query names line numbers.
  if (!req.plan->line_numbers.empty()) {
    for (uint32_t i : out.list) {
      if (chunks[i].line_error) chunks[i].line_error->raise();
    }
  }
  return out;
}

// Keyword weights: document frequencies count only the query's own keywords.
struct KeywordInfo {
  uint32_t term;
  bool original;
  double idf;
  size_t length;
};
struct KeywordWeights {
  std::vector<KeywordInfo> kws;  // in the order of the expanded keywords
  double idf_total = 1.0;
  double n_original = 0.0;
};

KeywordWeights keyword_weights(const SearchIndex& index, const QueryPlan& plan, const Candidates& cand) {
  // An empty candidate list counts as one document, so the weights stay finite.
  const int64_t total_docs = cand.list.empty() ? 1 : static_cast<int64_t>(cand.list.size());
  KeywordWeights w;
  double idf_s = 0.0, idf_c = 0.0;
  for (const std::string& k : plan.keywords) {
    KeywordInfo info{index.term_id(k), plan.original_keywords.contains(k), 0.0, cp_len(k)};
    if (info.original) {
      int64_t df = 0;
      if (info.term != kNoTerm) {
        // df counts candidate chunks whose text bag holds the keyword. Expanded keywords keep idf
        // 0 and add nothing to idf_total.
        for (const Posting& p : index.postings(info.term)) df += (p.flags & kInTextBag) && cand.is_cand[p.chunk];
      }
      info.idf = idf_weight(total_docs, df);
    }
    w.kws.push_back(info);
  }
  // idf_total runs over the query's own keywords in their order, which is the
  // order they hold at the front of the expanded set.
  for (const KeywordInfo& k : w.kws) {
    if (k.original) compensated_add(idf_s, idf_c, k.idf);
  }
  w.idf_total = compensated_result(idf_s, idf_c);
  // A zero total, as when there are no original keywords, becomes 1 so the later division stays
  // defined.
  if (w.idf_total == 0.0) w.idf_total = 1.0;
  w.n_original = static_cast<double>(plan.original_keywords.size());
  return w;
}

// The lexical matches of every candidate: keyword postings, names, parent
// classes, route patterns and word pairs.
std::vector<LexicalState> lexical_states(const SearchIndex& index, const QueryPlan& plan,
                                         const std::vector<KeywordInfo>& kws, const Candidates& cand) {
  const auto& chunks = index.chunks();
  const std::vector<uint8_t>& is_cand = cand.is_cand;
  std::vector<LexicalState> lex(chunks.size());
  for (const KeywordInfo& k : kws) {
    if (k.term == kNoTerm) continue;
    for (const Posting& p : index.postings(k.term)) {
      if (!is_cand[p.chunk]) continue;
      LexicalState& st = lex[p.chunk];
      if (k.original) {
        compensated_add(st.idf_s, st.idf_c, k.idf);
        ++st.originals;
        if (p.flags & kInSummary) ++st.summary_hits;
        if (p.flags & kInContent) ++st.content_hits;
      } else {
        ++st.expanded;
      }
      // name_level only rises: an exact name match, 3, beats a name part, 2.
      if (p.flags & kIsName) st.name_level = 3;
      else if ((p.flags & kInNameParts) && st.name_level < 2) st.name_level = 2;
    }
  }
  // Keywords inside a name, and inside the parent class before its first ".".
  for (size_t j = 0; j < kws.size(); ++j) {
    const std::string& k = plan.keywords.items()[j];
    const bool parent_ok = kws[j].length >= 4;
    for_each_occurrence(
        index, index.names(), index.name_starts(), k, &ChunkEntry::name_len, [&](uint32_t ch, uint64_t rel) {
          if (!is_cand[ch]) return;
          LexicalState& st = lex[ch];
          if (st.name_level < 1) st.name_level = 1;
          // parent is set only for keywords of at least 4 code points lying wholly before name_dot
          // in the name.
          if (parent_ok && chunks[ch].name_dot != 0xFFFFFFFFu && rel + k.size() <= chunks[ch].name_dot) {
            st.parent = true;
          }
        });
  }
  std::vector<uint32_t> kw_terms;
  for (const KeywordInfo& k : kws)
    if (k.term != kNoTerm) kw_terms.push_back(k.term);
  // Sorted so each candidate's parent term can be found by binary search.
  std::sort(kw_terms.begin(), kw_terms.end());
  for (uint32_t i : cand.list) {
    if (chunks[i].parent_term != kNoTerm &&
        std::binary_search(kw_terms.begin(), kw_terms.end(), chunks[i].parent_term)) {
      lex[i].parent = true;
    }
  }
  // Route patterns, in the content or the summary.
  for (const std::string& rp : plan.route_patterns) {
    std::string pat = py_lower(rp);
    if (pat.empty()) {
      // An empty pattern marks every candidate, just as an empty needle would match everywhere.
      for (uint32_t i : cand.list) lex[i].route = true;
      continue;
    }
    auto mark = [&](uint32_t ch, uint64_t) {
      if (is_cand[ch]) lex[ch].route = true;
    };
    for_each_occurrence(index, index.contents(), index.content_starts(), pat, &ChunkEntry::content_len, mark);
    for_each_occurrence(index, index.summaries(), index.summary_starts(), pat, &ChunkEntry::summary_len, mark);
  }
  for (const std::string& pair : plan.word_pairs) {
    for_each_occurrence(index, index.summaries(), index.summary_starts(), pair, &ChunkEntry::summary_len,
                        [&](uint32_t ch, uint64_t) {
                          if (is_cand[ch]) lex[ch].pair = true;
                        });
  }
  return lex;
}

// The chunk types the query names, by type id.
std::vector<uint8_t> named_types(const SearchIndex& index, const QueryPlan& plan) {
  std::vector<uint8_t> type_named(index.types().size(), 0);
  std::unordered_set<std::string> named;
  for (const std::string& k : plan.keywords) {
    if (type_query_words().contains(k)) {
      named.insert(k);
      named.emplace(type_named_by(k));
    }
  }
  // Type id 0 is never named. keyword_score also skips it.
  for (size_t t = 1; t < index.types().size(); ++t) type_named[t] = named.count(index.types()[t]) != 0;
  return type_named;
}

// The lexical score of one candidate: the keyword base and its boosts.
double keyword_score(const LexicalState& st, const ChunkEntry& c, const KeywordWeights& w,
                     const std::vector<uint8_t>& type_named) {
  double base_kw = 0.0;
  if (st.originals + st.expanded > 0) {
    double idf_sum = compensated_result(st.idf_s, st.idf_c);
    double expanded_credit = 0.3 * st.expanded;
    // For example, idf_sum 2.2 over idf_total 4.4 with 2 expanded matches gives 0.5*0.7 + 0.6*0.1
    // = 0.41.
    base_kw = std::min(1.0, (idf_sum / w.idf_total) * 0.7 + expanded_credit * 0.1);
  }
  double name_b = st.name_level == 3 ? 0.8 : st.name_level == 2 ? 0.5 : st.name_level == 1 ? 0.4 : 0.0;
  // summary_hits counts only original keywords, so n_original is nonzero whenever this divides.
  double summary_b = st.summary_hits ? (st.summary_hits / w.n_original) * 0.4 : 0.0;
  double content_b = 0.0;
  if (c.content_len > 0 && st.content_hits) content_b = std::min((st.content_hits / w.n_original) * 0.35, 0.35);
  double route_b = st.route ? 0.6 : 0.0;
  double type_b = (c.type_id != 0 && type_named[c.type_id]) ? 0.2 : 0.0;
  double rel_b = st.parent ? 0.3 : 0.0;
  double pair_b = st.pair ? 0.25 : 0.0;
  // All the boosts stack, but the lexical score is capped at 1.
  return std::min(1.0, base_kw + name_b + summary_b + content_b + route_b + type_b + rel_b + pair_b);
}

// The CodeSearchHit maps of the ranked chunks; the stored chunk without its
// storage-only fields.
Json hit_maps(const SearchIndex& index, const std::vector<RankedScore>& ranked) {
  Json out = Json::array();
  for (const RankedScore& r : ranked) {
    const ChunkEntry& c = index.chunks()[r.item];
    Json chunk = Json::object();
    for (auto kv = c.record->begin(); kv != c.record->end(); ++kv) {
      const std::string& key = kv.key();
      // These storage-only fields are left out of the hit map.
      if (key == "hash_id" || key == "embedding_id" || key == "vector" || key == "token_count" || key == "language") {
        continue;
      }
      chunk[key] = kv.value();
    }
    Json hit = Json::object();
    hit["file_path"] = index.contexts()[c.context].file_path;
    hit["chunk"] = std::move(chunk);
    hit["score"] = r.score;
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

Json rank_chunks(const SearchIndex& index, const VectorTable& vectors, const RankRequest& req) {
  const QueryPlan& plan = *req.plan;
  // An index-wide stored error is raised before any candidate is examined.
  if (auto e = index.top_error()) e->raise();
  const Candidates cand = select_candidates(index, req);
  const KeywordWeights weights = keyword_weights(index, plan, cand);
  // With no keywords the lexical score is 0, and the ranking rests on the vector score and the
  // line boost.
  const bool lexical = !plan.keywords.empty();
  std::vector<LexicalState> lex;
  std::vector<uint8_t> type_named(index.types().size(), 0);
  if (lexical) {
    lex = lexical_states(index, plan, weights.kws, cand);
    type_named = named_types(index, plan);
  }

  std::vector<double> vec;
  // vec is indexed by chunk; only candidate entries are read below.
  vectors.scores(req.query_vector, cand.is_cand, vec);
  const double ea = effective_alpha(plan.intent, req.alpha);

  // The blend by intent with the line boost, then the score floor and order.
  std::vector<std::pair<uint32_t, double>> scored;
  for (uint32_t i : cand.list) {
    const ChunkEntry& c = index.chunks()[i];
    const double kw_score = lexical ? keyword_score(lex[i], c, weights, type_named) : 0.0;
    const double lb = line_boost(c.start_line, c.end_line, plan.line_numbers);
    // For example, vec 0.8, kw 0.5, ea 0.35 and no boost give 0.28 + 0.325 = 0.605.
    scored.emplace_back(i, final_score(vec[i], kw_score, ea, lb));
  }
  return hit_maps(index, select_hits(scored, req.top_k));
}

}  // namespace vm::codefinder
