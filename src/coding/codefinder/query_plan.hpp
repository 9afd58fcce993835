// Turning the caller's query into what the chunk search scores with: the file
// token and route tokens of the query, the broad-query rule, and the keyword
// sets, line numbers, route patterns and word pairs of the query.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/codefinder/ordered_words.hpp"
#include "coding/codefinder/vocabulary.hpp"

namespace vm::codefinder {

// The query as `search` splits it up.
struct SearchTokens {
  std::string clean_query;                 // file token removed; "summary overview" when empty
  std::optional<std::string> file_filter;  // the first token with a known file extension
  std::vector<std::string> route_tokens;   // tokens with "/" and no extension before it
  bool is_broad = false;
};
SearchTokens parse_search_query(std::string_view query);

// A broad query asked for 5 to 7 hits asks for 8.
int64_t effective_top_k(int64_t top_k, bool is_broad);

struct QueryPlan {
  std::string query;               // as the chunk search received it
  std::string intent;              // see detect_query_intent
  OrderedWords original_keywords;  // the query's own keywords and their parts
  OrderedWords keywords;           // plus expansions and route segments
  std::vector<int64_t> line_numbers;
  std::vector<std::string> route_patterns;  // cleaned route tokens, case kept
  std::vector<std::string> word_pairs;      // adjacent non-stop words of the lower-cased query
};

// Everything of the query that does not depend on the stored chunks.
QueryPlan prepare_query(std::string_view query, const std::vector<std::string>* route_tokens, const WordMap& concepts,
                        const WordMap& synonyms);

// The query keywords alone (steps shared with prepare_query), for tests.
OrderedWords query_keywords_of(std::string_view query);

}  // namespace vm::codefinder
