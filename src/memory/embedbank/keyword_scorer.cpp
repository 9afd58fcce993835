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

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The score of one record, or a negative value when it does not qualify.
double score_record(const Json& memory, const std::vector<std::string>& words,
                    const std::vector<size_t>& word_lengths, const std::string& phrase) {
  std::string text = py_lower(text_of(record_text_value(memory)));
  const Json* kw = record_get(memory, "keywords");
  std::vector<std::string> keywords = kw ? lowered_texts(*kw) : std::vector<std::string>{};
  const Json* topic_value = record_get(memory, "topic");
  std::string topic = topic_value ? py_lower(text_of(*topic_value)) : std::string();
  const Json* ps = record_get(memory, "persons");
  std::vector<std::string> persons = ps ? lowered_texts(*ps) : std::vector<std::string>{};

  double score = 0.0;
  int64_t matched = 0;
  if (words.size() >= 2 && contains(text, phrase)) score += 2.0;
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    double word_score = 0.0;
    if (contains(text, word)) {
      ++matched;
      word_score += 0.3 + 0.05 * static_cast<double>(word_lengths[w]);
    }
    for (const auto& k : keywords)
      if (contains(k, word) || contains(word, k)) {
        word_score += 0.6;
        break;
      }
    if (contains(topic, word)) word_score += 0.4;
    for (const auto& p : persons)
      if (contains(p, word)) {
        word_score += 0.5;
        break;
      }
    score += word_score;
  }
  double match_ratio = static_cast<double>(matched) / static_cast<double>(words.size());
  score *= 0.5 + match_ratio;
  const Json* importance = record_get(memory, "importance");
  double imp = importance ? number_of(*importance, "unsupported operand type(s) for +: 'int' and '") : 0.5;
  score *= 1 + imp;
  if (score > 0.3 && matched >= 1) return py_round(score, 3);
  return -1.0;
}

}  // namespace

std::vector<KeywordHit> keyword_rank(std::string_view query, const Json& memories) {
  std::vector<std::string> words = keyword_query_words(query);
  if (words.empty()) return {};
  std::vector<size_t> lengths;
  std::string phrase;
  for (const auto& w : words) {
    lengths.push_back(cp_len(w));
    if (!phrase.empty()) phrase += ' ';
    phrase += w;
  }
  std::vector<size_t> found;
  std::vector<double> scores;
  for (size_t i = 0; i < memories.size(); ++i) {
    double s = score_record(memories[i], words, lengths, phrase);
    if (s < 0) continue;
    found.push_back(i);
    scores.push_back(s);
  }
  std::vector<KeywordHit> out;
  out.reserve(found.size());
  for (size_t r : rank_descending(scores)) out.push_back({found[r], scores[r]});
  return out;
}

Json keyword_search(std::string_view query, const Json& memories, int64_t top_k) {
  std::vector<KeywordHit> ranked = keyword_rank(query, memories);
  SliceBounds b = py_slice(ranked.size(), std::nullopt, top_k);
  Json out = Json::array();
  for (size_t i = b.begin; i < b.end; ++i) {
    Json hit = memories[ranked[i].index];
    hit["keyword_score"] = ranked[i].score;
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace vm::embedbank
