/*
 * Turns raw query text into the pieces the ranker scores with. parse_search_query runs first in
 * search: it removes the first file-like token and collects route tokens. prepare_query then
 * derives, from the cleaned query, the intent, the keywords with their expansions and route
 * segments, the line numbers, and the adjacent word pairs.
 */
#include "coding/codefinder/query_plan.hpp"

#include "base/text.hpp"
#include "coding/codefinder/query_analysis.hpp"
#include "coding/codefinder/query_text.hpp"

namespace vm::codefinder {

SearchTokens parse_search_query(std::string_view query) {
  SearchTokens out;
  out.clean_query = std::string(query);
  for (const std::string& token : py_split(query)) {
    std::string_view clean = strip_ascii_punct(token);
    if (clean.empty()) continue;
    std::string_view ext = token_extension(clean);
    if (!ext.empty() && file_extensions().contains(py_lower(ext))) {
      out.file_filter = std::string(clean);
      // Every occurrence of the raw token, punctuation included, is removed from the whole query.
      // Scanning stops at this first file token, so route tokens after it are not collected.
      out.clean_query = py_strip(py_replace(query, token, ""));
      break;
    }
    // "api/users" becomes a route token. "src/app.py" has an extension and becomes the file filter
    // instead.
    if (ext.empty() && clean.find('/') != std::string_view::npos) {
      out.route_tokens.emplace_back(clean);
    }
  }
  // A query that was only a file token, or empty, is searched as "summary overview".
  if (out.clean_query.empty()) out.clean_query = "summary overview";
  for (const std::string& w : py_split(py_lower(out.clean_query))) {
    if (broad_intent_signals().contains(w)) {
      out.is_broad = true;
      break;
    }
  }
  return out;
}

int64_t effective_top_k(int64_t top_k, bool is_broad) {
  // For example, 5 becomes 8, 7 becomes 8, 10 stays 10, and 3 stays 3 even for a broad query.
  if (is_broad && top_k >= 5) return std::max<int64_t>(top_k, 8);
  return top_k;
}

OrderedWords query_keywords_of(std::string_view query) {
  OrderedWords kws;
  for (const std::string& token : py_split(query)) {
    std::string cleaned(strip_ascii_punct(py_lower(token)));
    if (cleaned.empty() || stop_words().contains(cleaned)) continue;
    kws.add(cleaned);
    add_compound_parts(cleaned, kws);
  }
  kws.remove("");
  return kws;
}

QueryPlan prepare_query(std::string_view query, const std::vector<std::string>* route_tokens, const WordMap& concepts,
                        const WordMap& synonyms) {
  QueryPlan plan;
  plan.query = std::string(query);
  plan.intent = detect_query_intent(query);
  plan.original_keywords = query_keywords_of(query);
  plan.keywords = expand_concepts(plan.original_keywords, concepts, synonyms);
  plan.line_numbers = extract_line_numbers(query);
  if (route_tokens) {
    for (const std::string& rt : *route_tokens) {
      std::string clean_rt(strip_ascii_punct(rt));
      // The route pattern keeps its case. Its non-stop segments join the keywords lower-cased,
      // with the stop-word test applied before lower-casing.
      plan.route_patterns.push_back(clean_rt);
      for (const std::string& seg : py_split_sep(clean_rt, "/")) {
        if (seg.empty() || stop_words().contains(seg)) continue;
        plan.keywords.add(py_lower(seg));
      }
    }
  }
  // Word pairs for the summary test: stop words are left out before pairing,
  // punctuation stays on the words.
  std::vector<std::string> q_words;
  for (std::string& w : py_split(py_lower(query))) {
    if (!stop_words().contains(w)) q_words.push_back(std::move(w));
  }
  // With n kept words there are n-1 pairs; for example, words a b c give "a b" and "b c".
  for (size_t i = 0; i + 1 < q_words.size(); ++i) {
    plan.word_pairs.push_back(q_words[i] + " " + q_words[i + 1]);
  }
  return plan;
}

}  // namespace vm::codefinder
