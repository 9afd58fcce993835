// Python's dict and list operations on Json values: d.get(k, default), d[k],
// len(x), and the errors Python raises when a stored value has the wrong
// kind. Records read from disk hold whatever the file held, so every reader
// of a record goes through these and fails the way the Python expression
// would.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/json.hpp"

namespace vm {

// Shared fallbacks for get_ref.
extern const Json &kEmptyList, &kEmptyMap, &kEmptyText, &kNull;

// The map itself; anything else is the AttributeError of calling .get on it
// ("'list' object has no attribute 'get'").
const Json& as_map(const Json& v);
// The list itself, for walking; anything else is "'<type>' object is not iterable".
const Json& as_list(const Json& v);

// m.get(key, fallback): the stored value (a stored null stays null), else the fallback.
Json get_or(const Json& m, std::string_view key, Json fallback);
// The same without a copy; `fallback` must outlive the reference.
const Json& get_ref(const Json& m, std::string_view key, const Json& fallback);

// m.pop(key, None) on a map: removes the member if present. The library's
// own erase rebuilds each later member in place, copying its key; when that
// copy runs out of memory the map is left with a destroyed member. Here
// every allocation comes before the map is touched, so a failure leaves it
// as it was.
void drop_key(Json& m, std::string_view key);

// m[key]: KeyError naming the key when missing.
const Json& require_key(const Json& m, std::string_view key);

// A value used as text: TypeError "<what> must be str, not <type>".
const std::string& as_text(const Json& v, std::string_view what);
// A value whose str method is called (x.lower()): AttributeError
// "'<type>' object has no attribute '<method>'".
const std::string& text_for_method(const Json& v, const char* method);

// len(value); a value without a length is "object of type 'int' has no len()".
int64_t py_len(const Json& v);

// str(e) of a caught error as Python prints it: the whole message, past any
// NUL a quoted name holds; a KeyError quotes its key.
std::string error_text(const std::exception& e);

// "'<' not supported between instances of 'int' and 'str'".
[[noreturn]] void throw_unorderable(const Json& a, const Json& b);

}  // namespace vm
