// What the tools share of record access: the dict and list operations, the
// map-or-null result gate (base/json_gates.hpp) and the ErrorResult answer.
#pragma once
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/json.hpp"

namespace vm::codedesk {

// Stored records are read with the shared dict and list operations
// (base/json_access.hpp), which fail the way the Python expression would.
using vm::as_list;
using vm::as_map;
using vm::as_text;
using vm::get_or;
using vm::get_ref;
using vm::kEmptyList;
using vm::kEmptyMap;
using vm::kEmptyText;
using vm::kNull;
using vm::py_len;
using vm::require_key;
// For a temporary (a service's answer), the value itself, so a range-for over
// as_list(call()) keeps it alive.
inline Json as_list(Json&& v) {
  vm::as_list(static_cast<const Json&>(v));
  return std::move(v);
}

// The ErrorResult answer: {"status": "error", "message": ...}.
Json error_result(std::string message);

}  // namespace vm::codedesk
