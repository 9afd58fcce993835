// Two reads of memory records beside base/json_access.hpp, for the folder
// view and the session desk: a key's value if present, and a Python slice of
// the first n items.
#pragma once
#include <cstdint>
#include <string>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_gates.hpp"
#include "base/text.hpp"

namespace vm::memory {

// The value under `key`, or nullptr when `record` is no map or lacks it.
inline const Json* field(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}
inline Json* field(Json& record, const char* key) {
  return const_cast<Json*>(field(static_cast<const Json&>(record), key));
}

// value[:n] of a text (code points) or a list; anything else fails as Python.
inline Json head(const Json& value, int64_t n) {
  if (value.is_string()) return cp_slice(value.get_ref<const std::string&>(), std::nullopt, n);
  if (value.is_array()) {
    Json out = Json::array();
    for (size_t i = 0; i < value.size() && static_cast<int64_t>(i) < n; ++i) out.push_back(value[i]);
    return out;
  }
  throw_type(std::string("'") + py_type_name(value) + "' object is not subscriptable");
}

}  // namespace vm::memory
