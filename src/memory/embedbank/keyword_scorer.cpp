#include "memory/embedbank/keyword_scorer.hpp"


#include "base/errors.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"
#include "memory/embedbank/memory_record.hpp"

namespace vm::embedbank {

const std::unordered_set<std::string_view>& keyword_stopwords() {
  static const std::unordered_set<std::string_view> words = {
      "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do",
      "does", "did", "will", "would", "could", "should", "may", "might", "must", "shall", "can", "need",
      "to", "of", "in", "for", "on", "with", "at", "by", "from", "as", "into", "through", "during",
      "before", "after", "and", "but", "if", "or", "because", "until", "while", "about", "against",
      "up", "down", "out", "off", "over", "under", "i", "me", "my", "we", "our", "you", "your", "he",
      "him", "his", "she", "her", "it", "its", "they", "them", "their", "what", "which", "who", "whom",
      "this", "that", "these", "those", "am", "how", "when", "where", "why", "all", "each", "few",
      "more", "most", "other", "some", "such", "no", "nor", "not", "only", "own", "same", "so",
      "than", "too", "very", "just", "user", "agent", "memory", "loves", "like", "likes"};
  return words;
}

std::vector<std::string> keyword_query_words(std::string_view query) {
  std::vector<std::string> pieces = py_split(py_lower(query));
  const auto& stop = keyword_stopwords();
  std::vector<std::string> words;
  for (const auto& p : pieces)
    if (!stop.count(p) && cp_len(p) >= 3) words.push_back(p);
  if (words.empty())
    for (const auto& p : pieces)
      if (cp_len(p) >= 3) words.push_back(p);
  return words;
}

KeywordQuery::KeywordQuery(std::string_view query) : words(keyword_query_words(query)) {
  for (const auto& w : words) {
    lengths.push_back(cp_len(w));
    if (!phrase.empty()) phrase += ' ';
    phrase += w;
  }
}

namespace {

// [x.lower() for x in v] without the lowering: the texts, or the error.
void add_texts(const Json& v, std::vector<std::string_view>& out) {
  if (!v.is_array()) throw_type(std::string("'") + py_type_name(v) + "' object is not iterable");
  for (const Json& x : v) out.push_back(text_of(x));
}

uint32_t list_end(const KeywordRecords& r) { return static_cast<uint32_t>(r.lists.size()); }

// The score of one record, or a negative value when it does not qualify.
// `text` and `lowered` are scratch space kept across records.
double score_record(const KeywordRecords& records, size_t i, const KeywordQuery& q, std::string& text,
                    std::vector<std::string>& lowered) {
  const KeywordRecords::Row& row = records.rows[i];
  py_lower_into(row.text, text);
  // A record whose text holds no query word never qualifies.
  bool any = false;
  for (const auto& word : q.words)
    if (py_contains(text, word)) {
      any = true;
      break;
    }
  if (!any) return -1.0;

  // Its keywords, then its persons, lower-cased; then its topic.
  uint32_t begin = i == 0 ? 0 : records.rows[i - 1].persons_end;
  size_t n = row.persons_end - begin;
  if (lowered.size() < n + 1) lowered.resize(n + 1);
  for (size_t j = 0; j < n; ++j) py_lower_into(records.lists[begin + j], lowered[j]);
  const auto keywords_end = lowered.begin() + (row.keywords_end - begin);
  const auto persons_end = lowered.begin() + static_cast<std::ptrdiff_t>(n);
  std::string& topic = lowered[n];
  py_lower_into(row.topic, topic);

  double score = 0.0;
  int64_t matched = 0;
  if (q.words.size() >= 2 && py_contains(text, q.phrase)) score += 2.0;
  for (size_t w = 0; w < q.words.size(); ++w) {
    const std::string& word = q.words[w];
    double word_score = 0.0;
    if (py_contains(text, word)) {
      ++matched;
      word_score += 0.3 + 0.05 * static_cast<double>(q.lengths[w]);
    }
    for (auto k = lowered.begin(); k != keywords_end; ++k)
      if (py_contains(*k, word) || py_contains(word, *k)) {
        word_score += 0.6;
        break;
      }
    if (py_contains(topic, word)) word_score += 0.4;
    for (auto p = keywords_end; p != persons_end; ++p)
      if (py_contains(*p, word)) {
        word_score += 0.5;
        break;
      }
    score += word_score;
  }
  double match_ratio = static_cast<double>(matched) / static_cast<double>(q.words.size());
  score *= 0.5 + match_ratio;
  score *= 1 + row.importance;
  if (score > 0.3 && matched >= 1) return py_round(score, 3);
  return -1.0;
}

}  // namespace

KeywordRecords keyword_records(const Json& memories) {
  using namespace std::string_view_literals;
  KeywordRecords out;
  out.rows.reserve(memories.size());
  for (const Json& memory : memories) {
    // The fields the scorer reads, found in one pass over the record's keys.
    const Json *restated = nullptr, *content = nullptr, *keywords = nullptr, *topic = nullptr,
               *persons = nullptr, *importance = nullptr;
    for (const auto& [key, v] : require_record(memory).get_ref<const Json::object_t&>()) {
      std::string_view k = key;  // compares sizes before bytes
      if (k == "lossless_restatement"sv) restated = &v;
      else if (k == "content"sv) content = &v;
      else if (k == "keywords"sv) keywords = &v;
      else if (k == "topic"sv) topic = &v;
      else if (k == "persons"sv) persons = &v;
      else if (k == "importance"sv) importance = &v;
    }
    KeywordRecords::Row row{};
    const Json* searched = (restated && py_truthy(*restated)) ? restated : content;
    if (searched) row.text = text_of(*searched);
    if (keywords) add_texts(*keywords, out.lists);
    row.keywords_end = list_end(out);
    if (topic) row.topic = text_of(*topic);
    if (persons) add_texts(*persons, out.lists);
    row.persons_end = list_end(out);
    row.importance = importance ? number_of(*importance, "unsupported operand type(s) for +: 'int' and '") : 0.5;
    out.rows.push_back(row);
  }
  return out;
}

std::vector<KeywordHit> keyword_rank(const KeywordQuery& q, const KeywordRecords& records,
                                     std::optional<int64_t> limit) {
  if (q.words.empty()) return {};
  std::vector<size_t> found;
  std::vector<double> scores;
  std::string text;
  std::vector<std::string> lowered;
  for (size_t i = 0; i < records.rows.size(); ++i) {
    double s = score_record(records, i, q, text, lowered);
    if (s < 0) continue;
    found.push_back(i);
    scores.push_back(s);
  }
  std::vector<KeywordHit> out;
  out.reserve(found.size());
  for (size_t r : rank_descending(scores, limit)) out.push_back({found[r], scores[r]});
  return out;
}

std::vector<KeywordHit> keyword_rank(std::string_view query, const Json& memories, std::optional<int64_t> limit) {
  KeywordQuery q(query);
  // No query word: no record is read.
  if (q.words.empty()) return {};
  return keyword_rank(q, keyword_records(memories), limit);
}

Json keyword_search(std::string_view query, const Json& memories, int64_t top_k) {
  std::vector<KeywordHit> ranked = keyword_rank(query, memories, top_k);
  Json out = Json::array();
  for (size_t i = 0; i < ranked.size(); ++i) {
    Json hit = memories[ranked[i].index];
    hit["keyword_score"] = ranked[i].score;
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace vm::embedbank
