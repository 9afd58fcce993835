// Reading chunk fields the way the ingestion expects them: a missing key or a
// false value counts as absent, and a present value must be text.
#pragma once
#include <string>

#include "base/errors.hpp"
#include "base/json_access.hpp"
#include "base/json.hpp"

namespace vm::codeingest {

// chunk.get(key) when truthy, as text; "" when missing or false. A truthy
// value that is not text fails as a text operation on it would.
inline std::string text_field(const Json& chunk, const char* key) {
  const Json& v = get_ref(chunk, key, kNull);
  if (!py_truthy(v)) return "";
  if (!v.is_string()) throw_type(std::string("expected string or bytes-like object, got '") + py_type_name(v) + "'");
  return v.get<std::string>();
}

}  // namespace vm::codeingest
