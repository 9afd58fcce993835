// Query analysis of code search: the intent of a query, the parts of a
// compound identifier, the line numbers a query names, the concept and synonym
// expansion of a keyword set, and the word bag of a stored chunk. Pure
// functions; none reads a file or keeps state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "coding/codefinder/ordered_words.hpp"
#include "coding/codefinder/vocabulary.hpp"

namespace vm::codefinder {

// "line", "broad", "usage", "concept" or "symbol".
std::string detect_query_intent(std::string_view query);

// Underscore pieces and camel-case parts (at least 2 characters each), plus
// the whole cleaned token lower-cased; empty for a token of punctuation only.
OrderedWords decompose_compound(std::string_view token);
// The same, added into an existing set.
void add_compound_parts(std::string_view token, OrderedWords& out);

// Numbers after "line"/"lines" (any size), then free-standing numbers of 3 or
// more digits below 50000; in order, duplicates kept.
std::vector<int64_t> extract_line_numbers(std::string_view query);

// `keywords` plus, for each of them, its concept and synonym words (one level).
OrderedWords expand_concepts(const OrderedWords& keywords, const WordMap& concepts, const WordMap& synonyms);

// The lower-case words of a chunk's keywords, summary, content and name, used
// to count document frequencies. Throws TypeError for a chunk of the wrong shape.
OrderedWords chunk_text_bag(const Json& chunk);

}  // namespace vm::codefinder
