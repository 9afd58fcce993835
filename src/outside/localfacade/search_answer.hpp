// The local memory facade's answer to a vector search.
#pragma once
#include <string_view>

#include "base/json.hpp"

namespace vm::outside {

// {"status": "OK", "results": hits, "count": number of hits, "search_type"}.
// The store answers a vector search with keyword hits when it falls back
// (vectors off, retriever missing, a failing search) and says nothing about
// it; such hits lack `score_key`. "search_type" is therefore `kind` when the
// first hit carries `score_key`, "keyword" when it does not, and "none"
// without hits. `hits` must be a list of maps (a type error else).
Json vector_search_answer(Json hits, std::string_view score_key, std::string_view kind);

}  // namespace vm::outside
