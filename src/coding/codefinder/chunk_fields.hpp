// Reading the fields of a stored chunk the way the search reads them: a
// missing key gives its default, a value of the wrong kind raises the error
// Python would raise on it, so a malformed record fails the search.
#pragma once
#include <string>
#include <string_view>

#include "base/json_gates.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace vm::codefinder {

// chunk.get(key, "") for a field that is then lower-cased.
inline const std::string& chunk_text(const Json& chunk, const char* key) {
  static const std::string kEmpty;
  auto it = chunk.find(key);
  if (it == chunk.end()) return kEmpty;
  if (!it->is_string()) {
    throw_no_attribute(*it, "lower");
  }
  return it->get_ref<const std::string&>();
}

// Calls f(text) for each entry of chunk.get("keywords", []), iterated as
// Python iterates it: a list's items, a text's characters, a map's keys.
template <class F>
void for_each_chunk_keyword(const Json& chunk, F&& f) {
  auto it = chunk.find("keywords");
  if (it == chunk.end()) return;
  const Json& kws = *it;
  if (kws.is_array()) {
    for (const Json& k : kws) {
      if (!k.is_string()) {
        throw_no_attribute(k, "lower");
      }
      f(std::string_view(k.get_ref<const std::string&>()));
    }
  } else if (kws.is_string()) {
    const std::string& s = kws.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size()) {
      size_t b = i;
      utf8_decode_next(s, i);
      f(std::string_view(s).substr(b, i - b));
    }
  } else if (kws.is_object()) {
    for (auto kv = kws.begin(); kv != kws.end(); ++kv) f(std::string_view(kv.key()));
  } else {
    throw Error(ErrorKind::Type, std::string("'") + py_type_name(kws) + "' object is not iterable");
  }
}

inline void require_chunk_map(const Json& chunk) {
  if (!chunk.is_object()) {
    throw Error(ErrorKind::Type, std::string("chunk must be dict, not ") + py_type_name(chunk));
  }
}

}  // namespace vm::codefinder
