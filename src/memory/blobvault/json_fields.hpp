// Reading record fields that the history operations need as text. Records
// read from disk adopt whatever the stored map held; a field used as an id or
// as a content must then be text, and anything else fails the way the
// equivalent Python call would.
#pragma once
#include <string>

#include "base/json_gates.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"

namespace vm::blobvault {

// A value handed on as a text argument (an id): TypeError
// "<name> must be str, not <type>" otherwise.
inline const std::string& text_arg(const Json& v, const char* name) {
  return gate_text(v, name);
}

// A value whose text method is called (content.lower()): AttributeError
// "'<type>' object has no attribute '<method>'" otherwise.
inline const std::string& text_for_method(const Json& v, const char* method) {
  if (!v.is_string()) throw_no_attribute(v, method);
  return v.get_ref<const std::string&>();
}

}  // namespace vm::blobvault
