/*
 * Python-style dict, list and text access on Json records. Each helper checks the value's kind
 * first and, on a mismatch, throws the error the matching Python expression would raise, naming
 * the type by py_type_name. The shared fallbacks below are made on the heap and never freed, so a
 * reference that get_ref returns for a missing key stays valid for the whole run.
 */
#include "base/json_access.hpp"

#include <algorithm>

#include "base/json_gates.hpp"
#include "base/text.hpp"

namespace vm {

// Never destroyed: a thread still in a call at exit reads them after the
// static destructors have run (base/exit_guard.hpp).
const Json& kEmptyList = *new Json(Json::array());
const Json& kEmptyMap = *new Json(Json::object());
const Json& kEmptyText = *new Json("");
const Json& kNull = *new Json();

const Json& as_map(const Json& v) {
  if (!v.is_object()) throw_no_attribute(v, "get");
  return v;
}

const Json& as_list(const Json& v) {
  if (!v.is_array()) throw_type(std::string("'") + py_type_name(v) + "' object is not iterable");
  return v;
}

Json get_or(const Json& m, std::string_view key, Json fallback) {
  const Json& map = as_map(m);
  auto it = map.find(std::string(key));
  // A present key returns a copy of its value, even a stored null.
  return it == map.end() ? std::move(fallback) : *it;
}

void drop_key(Json& m, std::string_view key) {
  // Anything but a map is left alone, with no error, unlike the other accessors.
  if (!m.is_object()) return;
  auto& members = m.get_ref<Json::object_t&>();
  auto found = std::find_if(members.begin(), members.end(), [&](const auto& kv) { return kv.first == key; });
  if (found == members.end()) return;
  if (found + 1 == members.end()) {
    members.pop_back();  // the last member: nothing moves
    return;
  }
  Json::object_t kept;  // keys copied first: may throw, with `m` untouched
  kept.reserve(members.size() - 1);
  // The first pass makes every allocation, copying the keys with null values; the second only
  // swaps values, which allocates nothing and cannot fail.
  for (auto it = members.begin(); it != members.end(); ++it)
    if (it != found) kept.emplace_back(it->first, nullptr);
  auto to = kept.begin();
  for (auto it = members.begin(); it != members.end(); ++it)
    if (it != found) (to++)->second.swap(it->second);
  members.swap(kept);  // the old members, emptied, are freed with `kept`
}

const Json& get_ref(const Json& m, std::string_view key, const Json& fallback) {
  const Json& map = as_map(m);
  auto it = map.find(std::string(key));
  return it == map.end() ? fallback : *it;
}

const Json& require_key(const Json& m, std::string_view key) {
  const Json& map = as_map(m);
  auto it = map.find(std::string(key));
  // The KeyError carries just the key text; error_text quotes it when printed.
  if (it == map.end()) throw_key(std::string(key));
  return *it;
}

const std::string& as_text(const Json& v, std::string_view what) {
  if (!v.is_string()) throw_type(std::string(what) + " must be str, not " + py_type_name(v));
  return v.get_ref<const std::string&>();
}

const std::string& text_for_method(const Json& v, const char* method) {
  if (!v.is_string()) throw_no_attribute(v, method);
  return v.get_ref<const std::string&>();
}

int64_t py_len(const Json& v) {
  if (v.is_array() || v.is_object()) return static_cast<int64_t>(v.size());
  // Strings count code points, not bytes: "é" has length 1.
  if (v.is_string()) return static_cast<int64_t>(cp_len(v.get_ref<const std::string&>()));
  throw_type(std::string("object of type '") + py_type_name(v) + "' has no len()");
}

std::string error_text(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  if (!err) return e.what();
  // A KeyError prints as the repr of its key, so key x shows as 'x'.
  if (err->kind() == ErrorKind::Key) return py_repr_text(err->message());
  return err->message();  // whole, past any NUL a quoted name holds
}

void throw_unorderable(const Json& a, const Json& b) {
  throw_type(std::string("'<' not supported between instances of '") + py_type_name(a) + "' and '" + py_type_name(b) +
             "'");
}

}  // namespace vm
