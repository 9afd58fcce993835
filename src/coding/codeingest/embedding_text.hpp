// The text the embedding service sees for a chunk: labelled lines with its
// kind and name, summary, the head of its source, facts found in the source,
// questions it may answer, keywords and line span. The question hints live
// only in that text.
#pragma once
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vm::codeingest {

// Both require a map (TypeError naming `chunk`) and only read it.
std::string prepare_embedding_text(const Json& chunk);
// At most five questions.
std::vector<std::string> generate_qa_hints(const Json& chunk);

}  // namespace vm::codeingest
