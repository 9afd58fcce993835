// Query analysis of the memory retriever: the keywords of a memory query,
// the words taken for person names, the time window it names and a
// complexity score. Pure functions of the query and the wall clock (read
// once per analysis, through base/clock so tests can pin it); safe from any
// thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vm::blendseek {

// The 103 stop words of query analysis, in a fresh list of their own.
std::vector<std::string> query_stopwords();

// {"keywords", "persons", "time_filter", "entities", "complexity",
//  "original_query"}.
Json analyze_query(std::string_view query);
// {"type", "start", "end"} for the first time pattern found, or null.
Json extract_time_filter(std::string_view query);
// Only the sizes of `keywords` and `persons` (lists) count; `time_filter`
// is a map or null.
double estimate_complexity(std::string_view query, const Json& keywords, const Json& persons, const Json& time_filter);

// The calendar date of an ISO 8601 date or date-time (optional time,
// fraction and UTC offset), as written; nullopt when the text does not parse.
struct CivilDate {
  int year, month, day;
  auto operator<=>(const CivilDate&) const = default;
};
std::optional<CivilDate> parse_iso_date(std::string_view text);

}  // namespace vm::blendseek
