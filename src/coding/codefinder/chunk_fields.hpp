// Reading the fields of a stored chunk the way the search reads them: a
// missing key gives its default, a value of the wrong kind raises the error
// Python would raise on it, so a malformed record fails the search.
#pragma once
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/json_gates.hpp"
#include "base/text.hpp"

namespace vm::codefinder {

// chunk.get(key, "") for a field that is then lower-cased.
inline const std::string& chunk_text(const Json& chunk, const char* key) {
  return text_for_method(get_ref(chunk, key, kEmptyText), "lower");
}

// Calls f(text) for each entry of chunk.get("keywords", []), iterated as
// Python iterates it: a list's items, a text's characters, a map's keys.
template <class F>
void for_each_chunk_keyword(const Json& chunk, F&& f) {
  const Json& kws = get_ref(chunk, "keywords", kEmptyList);
  if (kws.is_string()) {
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
    for (const Json& k : as_list(kws)) f(std::string_view(text_for_method(k, "lower")));
  }
}

inline void require_chunk_map(const Json& chunk) { gate_map(chunk, "chunk"); }

}  // namespace vm::codefinder
