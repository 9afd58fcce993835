// The lexical half of the memory vector store: ranks caller-given memory
// records against a query by word overlap (substring tests on lower-cased
// text, keyword / topic / person bonuses, a whole-phrase bonus), scaled by
// the share of query words found and by the record's importance.
//
// A pure function: reads only its arguments, keeps no state, safe from any
// thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"

namespace vm::embedbank {

// The 111 stop words of the scorer.
const std::unordered_set<std::string_view>& keyword_stopwords();

// The words a query is scored by: lower-cased, split on white space, stop
// words and words under 3 characters dropped (all words of 3 or more
// characters when that leaves none), repeats kept.
std::vector<std::string> keyword_query_words(std::string_view query);

// One qualifying record: its position in the input and its rounded score.
struct KeywordHit {
  size_t index;
  double score;
};
// The qualifying records, best first (stable), cut to the slice [:limit].
std::vector<KeywordHit> keyword_rank(std::string_view query, const Json& memories,
                                     std::optional<int64_t> limit = std::nullopt);

// keyword_search: copies of the first top_k qualifying records (Python slice
// semantics), each with "keyword_score" set in place or appended.
Json keyword_search(std::string_view query, const Json& memories, int64_t top_k = 5);

}  // namespace vm::embedbank
