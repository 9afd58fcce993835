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

// One record's fields as the scorer reads them, as views into the caller's
// own values: the searched text (the restatement, else the content), the
// topic, the keywords and persons, and the importance.
struct KeywordFields {
  std::string_view text, topic;
  std::vector<std::string_view> keywords, persons;
  double importance = 0.5;
};

// Reads the fields of one Json record into `out` (its lists emptied first),
// raising Python's errors for a record that is not a map or a field of the
// wrong kind, in the order the scorer's reads would raise them.
void read_keyword_fields(const Json& record, KeywordFields& out);

// One qualifying record: its position in the input and its rounded score.
struct KeywordHit {
  size_t index;
  double score;
};

// Scores the records of one search one at a time; not shared between threads.
class KeywordScorer {
 public:
  explicit KeywordScorer(std::string_view query);
  // No query word: no record qualifies, and none needs reading.
  bool empty() const { return words_.empty(); }
  // Lower-cases a record's searched text and tells whether it holds a query
  // word; a record whose text does not never qualifies.
  bool matches(std::string_view text);
  // Keeps the record at `index` when it qualifies; its text is the one the
  // last matches() call accepted.
  void add(size_t index, const KeywordFields& record);
  // The qualifying records, best first (stable), cut to the slice [:limit].
  std::vector<KeywordHit> ranked(std::optional<int64_t> limit) const;

 private:
  std::vector<std::string> words_;
  std::vector<size_t> lengths_;  // each word's length in characters
  std::string phrase_;           // the words joined by one space
  std::vector<size_t> found_;
  std::vector<double> scores_;
  std::string text_, topic_;  // scratch: lower-cased fields
  std::vector<std::string> keywords_, persons_;
};

// The qualifying Json records, best first (stable), cut to [:limit].
std::vector<KeywordHit> keyword_rank(std::string_view query, const Json& memories,
                                     std::optional<int64_t> limit = std::nullopt);

// keyword_search: copies of the first top_k qualifying records (Python slice
// semantics), each with "keyword_score" set in place or appended.
Json keyword_search(std::string_view query, const Json& memories, int64_t top_k = 5);

}  // namespace vm::embedbank
