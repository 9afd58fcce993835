/*
 * Implements the JSON adapter that the templated index walk and flow-tree walk in the header call
 * on each node they visit, and an extension-based language guess. Each method reproduces Python's
 * behaviour on the same value: a missing key throws through throw_key, ordering text against a
 * non-text throws a TypeError text, and iteration yields list items, map keys or the characters of
 * a string. The adapter holds no state, so each call depends only on its arguments.
 */
#include "coding/flowtree/path_lookup.hpp"

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_gates.hpp"
#include "base/text.hpp"

namespace vm::flowtree {

void JsonPathAdapter::gate_map(const Json& v, const char* name) { vm::gate_map(v, name); }

// Null and {} both end the index walk by returning true. A non-empty map returns false, so the
// walk continues. Any other kind throws, naming "dict or None" as the expected type.
bool JsonPathAdapter::gate_map_or_null_empty(const Json& v, const char* name) {
  if (v.is_null()) return true;
  if (!v.is_object()) throw_gate(name, "dict or None", v);
  return v.empty();
}

Json JsonPathAdapter::get(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) throw_key(key);
  return *it;
}

bool JsonPathAdapter::has(const Json& map, const char* key) { return map.contains(key); }

bool JsonPathAdapter::equals_text(const Json& v, const std::string& s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}

bool JsonPathAdapter::text_less(const std::string& key, const Json& other) {
  if (!other.is_string())
    throw_type(std::string("'<' not supported between instances of 'str' and '") + py_type_name(other) + "'");
  // The comparison is byte-wise on UTF-8 text, which for valid UTF-8 gives the same order as
  // comparing code points.
  return key.compare(other.get_ref<const std::string&>()) < 0;
}

std::vector<Json> JsonPathAdapter::iterate(const Json& v) {
  std::vector<Json> out;
  if (v.is_array()) {
    out.assign(v.begin(), v.end());
  } else if (v.is_object()) {
    // A map yields only its keys, as iterating a dict in Python does.
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key());
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // utf8_decode_next moves i past one whole UTF-8 sequence, so each element is one character.
    // For example, "hé" yields "h" and the two-byte "é".
    for (size_t i = 0; i < s.size();) {
      size_t b = i;
      utf8_decode_next(s, i);
      out.emplace_back(s.substr(b, i - b));
    }
  } else {
    throw_type(std::string("'") + py_type_name(v) + "' object is not iterable");
  }
  return out;
}

std::string JsonPathAdapter::gate_text(const Json& v, const char* name) { return vm::gate_text(v, name); }

void JsonPathAdapter::check_list_result(const Json& v, const char* operation) {
  // Null passes because the index walk treats a null value as no ids.
  if (!v.is_array() && !v.is_null())
    throw_type(std::string(operation) + " must return list or None, not " + py_type_name(v));
}

Json JsonPathAdapter::make_step(const Json& type, const Json& content, const Json& line) {
  Json step = Json::object();
  step["type"] = type;
  step["content"] = content;
  step["line"] = line;
  return step;
}

std::string detect_language(std::string_view file_path) {
  // Only the last extension counts, and case is ignored: "a.tar.PY" gives "python".
  std::string ext = py_lower(py_splitext(file_path).second);
  if (ext == ".py") return "python";
  if (ext == ".js") return "javascript";
  if (ext == ".ts") return "typescript";
  if (ext == ".html") return "html";
  return "other";
}

}  // namespace vm::flowtree
