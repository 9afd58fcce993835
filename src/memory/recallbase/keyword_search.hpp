// Keyword search over one agent's memories: query words against each
// record's text, keywords, topic and persons, with a phrase bonus, the share
// of matched words and the record's importance.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.hpp"
#include "memory/recallbase/record_list.hpp"

namespace vm::recallbase {

// The 136 stop words of the memory search (its own table).
const std::unordered_set<std::string_view>& recall_stopwords();

// Hits best first: copies of the records with "score" (rounded to 3
// places), "matched_words" and "total_query_words". The lower-cased fields
// of each record are kept on the list, so a record is prepared once.
Json keyword_search(const RecordList& memories, std::string_view query, int64_t top_k,
                    const std::optional<std::string>& memory_type);

}  // namespace vm::recallbase
