// Keyword inference for one chunk: the keywords it carries plus terms drawn
// from its name, content, summary and type by fixed patterns, filtered, in
// first-insertion order.
#pragma once
#include "base/json.hpp"

namespace vm::codeingest {

// Sets chunk["keywords"] to the enriched list and returns `chunk`. The chunk
// must be a map (TypeError naming `chunk`); on any error the chunk is left
// untouched, since the list is written only at the end.
Json& enrich_keywords(Json& chunk);

}  // namespace vm::codeingest
