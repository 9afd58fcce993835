/*
 * Ranks one agent's memory records against a query by substring matching on lower-cased text.
 * keyword_search splits the lower-cased query and drops stop words and words of two code points or
 * fewer. If only stop words remain, it keeps every word longer than two code points instead. It
 * then scores each record that passes the memory_type filter. Each record's searched fields are
 * prepared once by make_row and kept in a Rows cache hung on the list's derived pointer, one slot
 * per record position. Hits are rounded, sorted best first, cut to top_k and returned as copies of
 * the records with score fields added.
 */
#include "memory/recallbase/keyword_search.hpp"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <vector>

#include "base/json_access.hpp"
#include "base/json_numbers.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"
#include "memory/recallbase/record_queries.hpp"

namespace vm::recallbase {

namespace {

// The static_assert below pins the count, so adding or dropping a word fails to compile until the
// number there is changed too.
constexpr std::string_view kStopwords[] = {
    "a",      "an",    "the",     "is",        "are",        "was",   "were",    "be",       "been",       "being",
    "have",   "has",   "had",     "do",        "does",       "did",   "will",    "would",    "could",      "should",
    "may",    "might", "must",    "shall",     "can",        "need",  "dare",    "to",       "of",         "in",
    "for",    "on",    "with",    "at",        "by",         "from",  "as",      "into",     "through",    "during",
    "before", "after", "above",   "below",     "between",    "under", "again",   "further",  "then",       "once",
    "here",   "there", "when",    "where",     "why",        "how",   "all",     "each",     "few",        "more",
    "most",   "other", "some",    "such",      "no",         "nor",   "not",     "only",     "own",        "same",
    "so",     "than",  "too",     "very",      "just",       "and",   "but",     "if",       "or",         "because",
    "until",  "while", "about",   "against",   "up",         "down",  "out",     "off",      "over",       "any",
    "both",   "this",  "that",    "these",     "those",      "am",    "i",       "me",       "my",         "myself",
    "we",     "our",   "ours",    "ourselves", "you",        "your",  "yours",   "yourself", "yourselves", "he",
    "him",    "his",   "himself", "she",       "her",        "hers",  "herself", "it",       "its",        "itself",
    "they",   "them",  "their",   "theirs",    "themselves", "what",  "which",   "who",      "whom",       "doing",
    "having", "loves", "like",    "likes",     "user",       "agent",
};
static_assert(std::size(kStopwords) == 136);

// One record's searched fields, lower-cased. Query words hold no white
// space, so "w in any keyword" is "w in the keywords joined by line feeds"
// (a match cannot cross a separator); likewise for persons.
struct Row {
  // Holds the restatement when it is truthy, else the content.
  std::string text;
  std::string keywords_joined;
  std::vector<std::string> keywords;
  // Measured in bytes; it stays SIZE_MAX when the record has no keywords.
  size_t shortest_keyword = SIZE_MAX;
  std::string topic;
  std::string persons_joined;
  // Used when the record has no "importance"; the score is multiplied by 1 + importance.
  double importance = 0.5;
};

struct Rows {
  // A slot stays empty until its record is first scored.
  std::vector<std::optional<Row>> rows;
};

std::vector<std::string> lowered_texts(const Json& record, const char* key) {
  std::vector<std::string> out;
  for (const Json& item : as_list(get_ref(record, key, kEmptyList)))
    out.push_back(py_lower(text_for_method(item, "lower")));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// Prepares a record the way the scoring reads it; a field of the wrong kind
// fails as the Python expression on it would.
Row make_row(const Json& record) {
  Row row;
  const Json& restatement = get_ref(record, "lossless_restatement", kEmptyText);
  // An empty or null restatement falls back to the content.
  const Json& text = py_truthy(restatement) ? restatement : get_ref(record, "content", kEmptyText);
  row.text = py_lower(text_for_method(text, "lower"));
  row.keywords = lowered_texts(record, "keywords");
  row.keywords_joined = joined(row.keywords);
  for (const auto& k : row.keywords) row.shortest_keyword = std::min(row.shortest_keyword, k.size());
  row.topic = py_lower(text_for_method(get_ref(record, "topic", kEmptyText), "lower"));
  row.persons_joined = joined(lowered_texts(record, "persons"));
  // get_ref returns a reference, so the default must outlive the call.
  static const Json& kHalf = *new Json(0.5);
  const Json& imp = get_ref(record, "importance", kHalf);
  // An importance that is not a number raises a TypeError worded like the one from adding it to an
  // int.
  if (is_py_number(imp)) row.importance = py_float_of(imp);
  else throw_type(std::string("unsupported operand type(s) for +: 'int' and '") + py_type_name(imp) + "'");
  return row;
}

// any(w in k or k in w for k in keywords)
bool keyword_hit(const Row& row, std::string_view w) {
  if (row.keywords.empty()) return false;
  // The joined string answers "w in k" for every keyword in one search.
  if (py_contains(row.keywords_joined, w)) return true;
  // w can contain k only if k is no longer than w. For example, w "cat" with shortest keyword
  // "cats" (4 > 3) cannot match, so the loop is skipped.
  if (row.shortest_keyword > w.size()) return false;
  for (const auto& k : row.keywords)
    if (py_contains(w, k)) return true;
  return false;
}

}  // namespace

const std::unordered_set<std::string_view>& recall_stopwords() {
  static const std::unordered_set<std::string_view>& set = *new std::unordered_set<std::string_view>(std::begin(kStopwords), std::end(kStopwords));
  return set;
}

Json keyword_search(const RecordList& memories, std::string_view query, int64_t top_k,
                    const std::optional<std::string>& memory_type) {
  const std::vector<std::string> all_words = py_split(py_lower(query));
  const auto& stop = recall_stopwords();
  std::vector<std::string> words;
  for (const auto& w : all_words)
    if (!stop.contains(w) && cp_len(w) > 2) words.push_back(w);
  // For example, "what is the user" holds only stop words, so the words become "what" and "user".
  if (words.empty())
    for (const auto& w : all_words)
      if (cp_len(w) > 2) words.push_back(w);
  const size_t n = words.size();
  if (n == 0) return Json::array();
  std::string phrase;
  // The phrase is built from the filtered words, so it may differ from the query as typed.
  for (size_t i = 0; i < n; ++i) phrase += (i ? " " : "") + words[i];
  std::vector<double> word_points;
  // Longer words weigh more: a 4-code-point word is worth 0.3 + 0.05 × 4 = 0.5.
  for (const auto& w : words) word_points.push_back(0.3 + 0.05 * static_cast<double>(cp_len(w)));

  // The prepared rows are a cache beside the records, not part of them.
  auto& list = const_cast<RecordList&>(memories);
  auto rows = std::static_pointer_cast<Rows>(list.derived);
  if (!rows) {
    rows = std::make_shared<Rows>();
    list.derived = rows;
  }
  const auto& records = memories.records();
  // Resizing keeps the slots already prepared and adds empty ones for new positions.
  rows->rows.resize(records.size());

  struct Hit {
    double score;
    int64_t matched;
    size_t index;
  };
  std::vector<Hit> hits;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!passes_filter(records[i], "memory_type", memory_type)) continue;
    if (!rows->rows[i]) rows->rows[i] = make_row(records[i]);
    const Row& row = *rows->rows[i];
    double score = 0.0;
    int64_t matched = 0;
    // The phrase bonus applies only when there are at least two words.
    if (n >= 2 && py_contains(row.text, phrase)) score += 2.0;
    for (size_t k = 0; k < n; ++k) {
      const std::string& w = words[k];
      double weight = 0.0;
      if (py_contains(row.text, w)) {
        ++matched;
        weight += word_points[k];
      }
      if (keyword_hit(row, w)) weight += 0.6;
      if (py_contains(row.topic, w)) weight += 0.4;
      if (py_contains(row.persons_joined, w)) weight += 0.5;
      score += weight;
    }
    const double ratio = static_cast<double>(matched) / static_cast<double>(n);
    // Worked example: two 4-code-point words both found in the text give 0.5 + 0.5, plus 2.0 for
    // the phrase, which is 3.0. The ratio 1 multiplies this by 1.5 to give 4.5, and importance 0.5
    // multiplies by 1.5 again to give 6.75.
    score *= 0.5 + ratio;
    score *= 1 + row.importance;
    // A record matched only through keywords, topic or persons has matched 0 and is dropped,
    // whatever its score.
    if (score > 0.3 && matched > 0) hits.push_back(Hit{py_round(score, 3), matched, i});
  }
  // The stable sort keeps file order among equal rounded scores.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  // The slice follows Python rules, so a negative top_k drops that many hits from the end.
  const SliceBounds b = py_slice(hits.size(), std::nullopt, top_k);
  Json out = Json::array();
  for (size_t k = b.begin; k < b.end; ++k) {
    Json hit = records[hits[k].index];
    hit["score"] = hits[k].score;
    hit["matched_words"] = hits[k].matched;
    hit["total_query_words"] = static_cast<int64_t>(n);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace vm::recallbase
