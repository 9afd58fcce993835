// Reading keys of memory records the way Python's dict access does, for the
// folder view and the session desk.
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

// record.get(key, fallback): a record that is no map fails as in Python.
inline Json field_or(const Json& record, const char* key, Json fallback) {
  if (!record.is_object()) throw_no_attribute(record, "get");
  auto it = record.find(key);
  return it == record.end() ? std::move(fallback) : *it;
}

// record[key]: KeyError when missing.
inline const Json& field_required(const Json& record, const char* key) {
  if (!record.is_object()) throw_type(std::string("'") + py_type_name(record) + "' object is not subscriptable");
  auto it = record.find(key);
  if (it == record.end()) throw_key(key);
  return *it;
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
