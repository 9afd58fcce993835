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

namespace {

// What the scorer reads of a list of texts fails as [x.lower() for x in v].
void check_texts(const Json& v) {
  if (!v.is_array()) throw_type(std::string("'") + py_type_name(v) + "' object is not iterable");
  for (const Json& x : v) text_of(x);
}

struct Query {
  std::vector<std::string> words;
  std::vector<size_t> lengths;
  std::string phrase;
};

// The fields the scorer reads, found in one pass over the record's keys.
struct Fields {
  const Json *restated = nullptr, *content = nullptr, *keywords = nullptr, *topic = nullptr, *persons = nullptr,
             *importance = nullptr;
};
Fields fields_of(const Json& memory) {
  Fields f;
  using namespace std::string_view_literals;
  for (const auto& [key, v] : require_record(memory).get_ref<const Json::object_t&>()) {
    std::string_view k = key;  // compares sizes before bytes
    if (k == "lossless_restatement"sv) f.restated = &v;
    else if (k == "content"sv) f.content = &v;
    else if (k == "keywords"sv) f.keywords = &v;
    else if (k == "topic"sv) f.topic = &v;
    else if (k == "persons"sv) f.persons = &v;
    else if (k == "importance"sv) f.importance = &v;
  }
  return f;
}

// The score of one record, or a negative value when it does not qualify.
double score_record(const Json& memory, const Query& q, std::string& text) {
  static const Json kEmpty = "";
  Fields f = fields_of(memory);
  const Json& searched = (f.restated && py_truthy(*f.restated)) ? *f.restated : (f.content ? *f.content : kEmpty);
  py_lower_into(text_of(searched), text);
  const Json* kw = f.keywords;
  if (kw) check_texts(*kw);
  const Json* topic_value = f.topic;
  if (topic_value) text_of(*topic_value);
  const Json* ps = f.persons;
  if (ps) check_texts(*ps);
  const Json* importance = f.importance;
  double imp = importance ? number_of(*importance, "unsupported operand type(s) for +: 'int' and '") : 0.5;

  // A record whose text holds no query word never qualifies.
  bool any = false;
  for (const auto& word : q.words)
    if (py_contains(text, word)) {
      any = true;
      break;
    }
  if (!any) return -1.0;

  std::vector<std::string> keywords = kw ? lowered_texts(*kw) : std::vector<std::string>{};
  std::string topic = topic_value ? py_lower(text_of(*topic_value)) : std::string();
  std::vector<std::string> persons = ps ? lowered_texts(*ps) : std::vector<std::string>{};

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
    for (const auto& k : keywords)
      if (py_contains(k, word) || py_contains(word, k)) {
        word_score += 0.6;
        break;
      }
    if (py_contains(topic, word)) word_score += 0.4;
    for (const auto& p : persons)
      if (py_contains(p, word)) {
        word_score += 0.5;
        break;
      }
    score += word_score;
  }
  double match_ratio = static_cast<double>(matched) / static_cast<double>(q.words.size());
  score *= 0.5 + match_ratio;
  score *= 1 + imp;
  if (score > 0.3 && matched >= 1) return py_round(score, 3);
  return -1.0;
}

}  // namespace

std::vector<KeywordHit> keyword_rank(std::string_view query, const Json& memories, std::optional<int64_t> limit) {
  Query q;
  q.words = keyword_query_words(query);
  if (q.words.empty()) return {};
  for (const auto& w : q.words) {
    q.lengths.push_back(cp_len(w));
    if (!q.phrase.empty()) q.phrase += ' ';
    q.phrase += w;
  }
  std::vector<size_t> found;
  std::vector<double> scores;
  std::string text;
  for (size_t i = 0; i < memories.size(); ++i) {
    double s = score_record(memories[i], q, text);
    if (s < 0) continue;
    found.push_back(i);
    scores.push_back(s);
  }
  std::vector<KeywordHit> out;
  out.reserve(found.size());
  for (size_t r : rank_descending(scores, limit)) out.push_back({found[r], scores[r]});
  return out;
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
