// The chunk search proper: candidates after the file filters, document
// frequencies and IDF, the lexical score and its boosts, the line boost, the
// blend by intent, the score floor, and the ranked hits.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "coding/codefinder/query_plan.hpp"
#include "coding/codefinder/search_index.hpp"
#include "coding/codefinder/vector_table.hpp"

namespace vm::codefinder {

struct RankRequest {
  const QueryPlan* plan = nullptr;
  std::span<const double> query_vector;  // empty: no semantic score
  int64_t top_k = 5;
  double alpha = 0.55;
  std::optional<std::string> file_filter;                     // a file name or path fragment
  std::optional<std::vector<std::string>> file_paths_filter;  // the only files to search
};

// ln((total_docs + 1) / (df + 1)) + 1.
double idf_weight(int64_t total_docs, int64_t df);
// The semantic weight of each intent; `alpha` for "concept".
double effective_alpha(const std::string& intent, double alpha);
// Rounds a score to 3 places as Python's round(x, 3) does.
double round_score(double x);
// The blend: the two products first, then the sums from left to right.
double final_score(double vec_score, double kw_score, double ea, double line_match_boost);
// The line boost of a chunk spanning [start, end] for the named lines.
double line_boost(double start, double end, const std::vector<int64_t>& lines);

// Keeps the items whose final score is above the 0.01 floor, ordered by their
// score rounded to 3 places, highest first (ties keep input order), and cut
// as Python's [:top_k] cuts. `scored` holds (item, final score) in input order.
struct RankedScore {
  uint32_t item;
  double score;
};
std::vector<RankedScore> select_hits(const std::vector<std::pair<uint32_t, double>>& scored, int64_t top_k);

// The ranked list of CodeSearchHit maps, best first, cut to top_k.
Json rank_chunks(const SearchIndex& index, const VectorTable& vectors, const RankRequest& req);

}  // namespace vm::codefinder
