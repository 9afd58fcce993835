// Reading the fields of caller-given memory records (MemoryRecord maps) the
// way dict.get reads them, with Python's errors for values of the wrong kind.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vm::embedbank {

// The record itself; AttributeError "'<type>' object has no attribute 'get'"
// when it is not a map.
const Json& require_record(const Json& record);
// record.get(key): nullptr when absent.
const Json* record_get(const Json& record, std::string_view key);
// record.get("lossless_restatement") or record.get("content", ""): the value
// a record is searched and embedded by (not yet tested to be text).
const Json& record_text_value(const Json& record);
// The text of `value`; AttributeError "'<type>' object has no attribute
// 'lower'" otherwise (what calling .lower() on it raises).
const std::string& text_of(const Json& value);
// [x.lower() for x in value]: TypeError for a value that is not a list.
std::vector<std::string> lowered_texts(const Json& value);
// The double of a number (bools count as 0/1); TypeError naming `what` else.
double number_of(const Json& value, const char* what);
// hit.get(key, 0) as a number, for ranking by a score key.
double score_of(const Json& hit, std::string_view key);

// Stable descending order of `scores` (ties keep their order): the indices,
// cut to the Python slice [:limit] when a limit is given.
std::vector<size_t> rank_descending(const std::vector<double>& scores, std::optional<int64_t> limit = std::nullopt);

}  // namespace vm::embedbank
