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

// The query as the scorer reads it; no record qualifies when `words` is
// empty.
struct KeywordQuery {
  explicit KeywordQuery(std::string_view query);
  std::vector<std::string> words;
  std::vector<size_t> lengths;  // each word's length in characters
  std::string phrase;           // the words joined by one space
};

// What the scorer reads of a list of records, as views into the caller's
// own values (which must outlive it): per record the searched text, topic,
// importance, and its keywords and persons as ranges of `lists`.
struct KeywordRecords {
  struct Row {
    std::string_view text, topic;
    uint32_t keywords_end, persons_end;  // ends in `lists`; each starts where the one before ends
    double importance;
  };
  std::vector<Row> rows;
  std::vector<std::string_view> lists;
};

// Reads the fields of Json records for the scorer, raising Python's errors
// for a record that is not a map or a field of the wrong kind, in the order
// the scorer's reads would raise them.
KeywordRecords keyword_records(const Json& memories);

// One qualifying record: its position in the input and its rounded score.
struct KeywordHit {
  size_t index;
  double score;
};
// The qualifying records, best first (stable), cut to the slice [:limit].
std::vector<KeywordHit> keyword_rank(const KeywordQuery& query, const KeywordRecords& records,
                                     std::optional<int64_t> limit = std::nullopt);
std::vector<KeywordHit> keyword_rank(std::string_view query, const Json& memories,
                                     std::optional<int64_t> limit = std::nullopt);

// keyword_search: copies of the first top_k qualifying records (Python slice
// semantics), each with "keyword_score" set in place or appended.
Json keyword_search(std::string_view query, const Json& memories, int64_t top_k = 5);

}  // namespace vm::embedbank
