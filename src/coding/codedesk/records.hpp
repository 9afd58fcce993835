// Reading stored records the way the tools read them: every key with a
// default, and a record of the wrong shape failing with the error Python's
// dict and list operations would raise.
#pragma once
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/json.hpp"

namespace vm::codedesk {

// The map itself; anything else is a TypeError ("'list' object has no attribute 'get'").
const Json& as_map(const Json& v);
// The list itself, for walking; anything else is "'<type>' object is not iterable".
const Json& as_list(const Json& v);
// For a temporary (a service's answer), the value itself, so a range-for over
// as_list(call()) keeps it alive.
inline Json as_list(Json&& v) {
  as_list(static_cast<const Json&>(v));
  return std::move(v);
}
// m.get(key, fallback): the stored value (a stored null stays null), else the fallback.
Json get_or(const Json& m, std::string_view key, Json fallback);
// The same without a copy: a reference to the stored value, or to `fallback`
// (which must outlive the reference; use the constants below).
const Json& get_ref(const Json& m, std::string_view key, const Json& fallback);
extern const Json kEmptyList, kEmptyMap, kEmptyText, kNull;

// m[key]: KeyError naming the key when missing.
const Json& require_key(const Json& m, std::string_view key);
// A text value; anything else is a TypeError naming what was expected.
const std::string& as_text(const Json& v, std::string_view what);

// len(value) as Python takes it; a value without a length is a TypeError.
int64_t py_len(const Json& v);

// The exact-map-or-null result test of the tools declared to return a map.
Json check_map_result(Json value, std::string_view operation);

// The ErrorResult answer: {"status": "error", "message": ...}.
Json error_result(std::string message);

}  // namespace vm::codedesk
