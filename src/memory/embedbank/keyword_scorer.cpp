/*
 * Scores memory records against a query by word overlap. The query is reduced once to its scored
 * words, their lengths in characters and a space-joined phrase. Each record's fields are read by
 * read_keyword_fields, its searched text is lower-cased by matches(), and add() then sums per-word
 * bonuses, scales the sum by the share of words found and by importance, and keeps records above
 * 0.3. ranked() orders the kept scores, and the Json entry points go through JsonRecords.
 */
#include "memory/embedbank/keyword_scorer.hpp"

#include "base/errors.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"
#include "memory/embedbank/memory_record.hpp"
#include "memory/embedbank/memory_records.hpp"

namespace vm::embedbank {

const std::unordered_set<std::string_view>& keyword_stopwords() {
  // Allocated once and never freed, so the set stays valid even during static destruction; its
  // views point at string literals of static storage.
  static const std::unordered_set<std::string_view>& words = *new std::unordered_set<std::string_view>{
      "a",     "an",      "the",   "is",    "are",     "was",     "were",   "be",    "been",   "being", "have",
      "has",   "had",     "do",    "does",  "did",     "will",    "would",  "could", "should", "may",   "might",
      "must",  "shall",   "can",   "need",  "to",      "of",      "in",     "for",   "on",     "with",  "at",
      "by",    "from",    "as",    "into",  "through", "during",  "before", "after", "and",    "but",   "if",
      "or",    "because", "until", "while", "about",   "against", "up",     "down",  "out",    "off",   "over",
      "under", "i",       "me",    "my",    "we",      "our",     "you",    "your",  "he",     "him",   "his",
      "she",   "her",     "it",    "its",   "they",    "them",    "their",  "what",  "which",  "who",   "whom",
      "this",  "that",    "these", "those", "am",      "how",     "when",   "where", "why",    "all",   "each",
      "few",   "more",    "most",  "other", "some",    "such",    "no",     "nor",   "not",    "only",  "own",
      "same",  "so",      "than",  "too",   "very",    "just",    "user",   "agent", "memory", "loves", "like",
      "likes"};
  return words;
}

std::vector<std::string> keyword_query_words(std::string_view query) {
  std::vector<std::string> pieces = py_split(py_lower(query));
  const auto& stop = keyword_stopwords();
  std::vector<std::string> words;
  for (const auto& p : pieces)
    if (!stop.count(p) && cp_len(p) >= 3) words.push_back(p);
  // Fallback: a query made only of stop words, e.g. "what about them", keeps every piece of 3 or
  // more characters (what, about, them) rather than scoring nothing; short pieces are dropped in
  // both passes.
  if (words.empty())
    for (const auto& p : pieces)
      if (cp_len(p) >= 3) words.push_back(p);
  return words;
}

// Joining by one space normalises the query's spacing, so "Red   apple" gives the phrase "red
// apple" that add() looks for whole.
KeywordScorer::KeywordScorer(std::string_view query) : words_(keyword_query_words(query)) {
  for (const auto& w : words_) {
    lengths_.push_back(cp_len(w));
    if (!phrase_.empty()) phrase_ += ' ';
    phrase_ += w;
  }
}

namespace {

// [x.lower() for x in v] without the lowering: the texts, or the error.
void add_texts(const Json& v, std::vector<std::string_view>& out) {
  // A field that is not a list raises the TypeError Python's iteration would.
  if (!v.is_array()) throw_type(std::string("'") + py_type_name(v) + "' object is not iterable");
  for (const Json& x : v) out.push_back(text_of(x));
}

void lower_all(const std::vector<std::string_view>& in, std::vector<std::string>& out) {
  // The scratch vectors only grow; add() bounds its loops by the record's own list sizes, so stale
  // strings past in.size() are never read.
  if (out.size() < in.size()) out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) py_lower_into(in[i], out[i]);
}

}  // namespace

void read_keyword_fields(const Json& record, KeywordFields& out) {
  using namespace std::string_view_literals;
  // The fields the scorer reads, found in one pass over the record's keys.
  const Json *restated = nullptr, *content = nullptr, *keywords = nullptr, *topic = nullptr, *persons = nullptr,
             *importance = nullptr;
  for (const auto& [key, v] : require_record(record).get_ref<const Json::object_t&>()) {
    std::string_view k = key;  // compares sizes before bytes
    if (k == "lossless_restatement"sv) restated = &v;
    else if (k == "content"sv) content = &v;
    else if (k == "keywords"sv) keywords = &v;
    else if (k == "topic"sv) topic = &v;
    else if (k == "persons"sv) persons = &v;
    else if (k == "importance"sv) importance = &v;
  }
  // The restatement wins only when truthy: an empty one falls back to the content.
  const Json* searched = (restated && py_truthy(*restated)) ? restated : content;
  out.text = searched ? std::string_view(text_of(*searched)) : std::string_view();
  out.keywords.clear();
  if (keywords) add_texts(*keywords, out.keywords);
  out.topic = topic ? std::string_view(text_of(*topic)) : std::string_view();
  out.persons.clear();
  if (persons) add_texts(*persons, out.persons);
  // A missing importance counts as 0.5, which later scales the score by 1.5.
  out.importance = importance ? number_of(*importance, "unsupported operand type(s) for +: 'int' and '") : 0.5;
}

bool KeywordScorer::matches(std::string_view text) {
  // Kept in text_ because add() scores against the text the last matches() call accepted.
  py_lower_into(text, text_);
  for (const auto& word : words_)
    if (py_contains(text_, word)) return true;
  return false;
}

void KeywordScorer::add(size_t index, const KeywordFields& f) {
  lower_all(f.keywords, keywords_);
  lower_all(f.persons, persons_);
  py_lower_into(f.topic, topic_);
  const auto keywords_end = keywords_.begin() + static_cast<std::ptrdiff_t>(f.keywords.size());
  const auto persons_end = persons_.begin() + static_cast<std::ptrdiff_t>(f.persons.size());

  double score = 0.0;
  int64_t matched = 0;
  // Needs two or more words, since a single word's phrase is the word itself and would be counted
  // twice.
  if (words_.size() >= 2 && py_contains(text_, phrase_)) score += 2.0;
  for (size_t w = 0; w < words_.size(); ++w) {
    const std::string& word = words_[w];
    double word_score = 0.0;
    if (py_contains(text_, word)) {
      ++matched;
      // Longer words weigh more: "coffee" (6 characters) adds 0.3 + 0.05 × 6 = 0.6.
      word_score += 0.3 + 0.05 * static_cast<double>(lengths_[w]);
    }
    for (auto k = keywords_.begin(); k != keywords_end; ++k)
      if (py_contains(*k, word) || py_contains(word, *k)) {
        word_score += 0.6;
        break;
      }
    if (py_contains(topic_, word)) word_score += 0.4;
    for (auto p = persons_.begin(); p != persons_end; ++p)
      if (py_contains(*p, word)) {
        word_score += 0.5;
        break;
      }
    score += word_score;
  }
  // Precondition: words_ is not empty, as empty() lets callers check first.
  double match_ratio = static_cast<double>(matched) / static_cast<double>(words_.size());
  // Worked: two words, one found with word score 0.6 and nothing else; 0.6 × (0.5 + 0.5) = 0.6,
  // then × 1.5 for importance 0.5 gives 0.9, which qualifies.
  score *= 0.5 + match_ratio;
  score *= 1 + f.importance;
  // A record earning only keyword, topic or person bonuses, with no query word in its text, is
  // never kept.
  if (score > 0.3 && matched >= 1) {
    found_.push_back(index);
    scores_.push_back(py_round(score, 3));
  }
}

std::vector<KeywordHit> KeywordScorer::ranked(std::optional<int64_t> limit) const {
  std::vector<KeywordHit> out;
  // rank_descending gives positions into scores_, best first; found_ maps each back to the
  // record's input index.
  for (size_t r : rank_descending(scores_, limit)) out.push_back({found_[r], scores_[r]});
  return out;
}

std::vector<KeywordHit> keyword_rank(std::string_view query, const Json& memories, std::optional<int64_t> limit) {
  return JsonRecords(memories).keyword_rank(query, limit);
}

Json keyword_search(std::string_view query, const Json& memories, int64_t top_k) {
  JsonRecords records(memories);
  return keyword_hits(records, records.keyword_rank(query, top_k));
}

}  // namespace vm::embedbank
