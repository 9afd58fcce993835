// JSON values and their text, with Python's json module as the reference.
// Records are nlohmann::ordered_json (insertion order like Python dicts), but
// they are only ever read and written by the functions below: nlohmann's own
// dump()/parse() differ from Python's bytes and are never used for anything
// stored, hashed or compared.
//
// Every source includes nlohmann only through this header: the way a value
// is freed (below) must be declared before any code frees one.
#pragma once
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vm {

using Json = nlohmann::ordered_json;

namespace json_detail {
// Free a container with its members, or a binary value, without allocating
// (see below).
void free_array(Json::array_t* array) noexcept;
void free_object(Json::object_t* object) noexcept;
void free_binary(Json::binary_t* binary) noexcept;
}  // namespace json_detail

}  // namespace vm

// How every Json value is freed, by its destructor, an assignment over it or
// an erase. The library's own version first moves a container's members onto
// a new heap stack (so deep nesting cannot overflow the call stack); when
// memory has run out that allocation throws inside a destructor and ends the
// process. This one takes a container apart in place, deepest last member
// first, then releases what the value points to as the library does, with
// the same allocator. No step allocates.
// A value may point to nothing: the library sets the type of a binary value,
// and of a null value turned into a container by operator[] or push_back,
// before it allocates what the value points to, and when that allocation
// fails the half-made value is destroyed as it is. Such a value has nothing
// to free (as the library's later releases also return early).
template <>
inline void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t t) {
  switch (t) {
    case nlohmann::detail::value_t::object:
      if (object) vm::json_detail::free_object(object);
      break;
    case nlohmann::detail::value_t::array:
      if (array) vm::json_detail::free_array(array);
      break;
    case nlohmann::detail::value_t::string: {
      static_assert(std::is_same_v<allocator_type, std::allocator<basic_json>>);
      if (!string) break;
      std::allocator<string_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, string);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, string, 1);
      break;
    }
    case nlohmann::detail::value_t::binary:
      if (binary) vm::json_detail::free_binary(binary);
      break;
    default:
      break;
  }
}

namespace vm {

// Nesting limit of every walk over a JSON-like value (reading, writing, repr,
// comparison, conversion from and to Python). Python stops near 1000 with
// RecursionError; we allow more and raise the same error (throw_recursion)
// instead of overflowing the stack.
inline constexpr size_t kMaxDepth = 10000;

struct DumpOptions {
  int indent = -1;             // -1: one line (", " and ": "); >= 0: Python's indent=N
  bool sort_keys = false;      // keys by code point at every level
  bool text_fallback = false;  // values with no JSON form (bytes) -> str(value); else TypeError
};

// json.dumps(value, ensure_ascii=True, ...) byte for byte; no trailing newline.
std::string json_dumps(const Json& value, const DumpOptions& opts = {});
void json_dump_append(std::string& out, const Json& value, const DumpOptions& opts = {});

// float.__repr__: shortest round-trip digits, "1e+16", "1e-05", and "nan",
// "inf", "-inf" for the specials (json_dumps writes NaN/Infinity/-Infinity).
std::string py_float_repr(double v);
// Appends a JSON string literal with ensure_ascii escaping.
void json_escape_append(std::string& out, std::string_view utf8);

// json.loads semantics (NaN/Infinity accepted, duplicate keys: first position,
// last value; BOM, raw controls, lone surrogates and trailing data rejected;
// integers of any size, see json_numbers.hpp). Throws JsonDecodeError
// positioned like Python's message.
Json json_loads(std::string_view text);

// Python's str()/repr() of JSON-like values ("True", "None", "{'a': 1}").
std::string py_str(const Json& v);
std::string py_repr(const Json& v);
std::string py_repr_text(std::string_view utf8);
// Python type name of a JSON value: NoneType, bool, int, float, str, list, dict.
const char* py_type_name(const Json& v);

// Python ==: 1 == 1.0 == True, NaN != NaN, dicts equal regardless of order.
bool py_equal(const Json& a, const Json& b);
// Python truthiness (NaN is true).
bool py_truthy(const Json& v);

// A large ordered map from text keys to number lists (vector files and the
// embedding cache): the fast path for {"id": [floats...], ...}.
// Values keep Python's number kinds so a load-then-save gives the same bytes.
struct NumberList {
  std::vector<double> values;
  std::vector<bool> is_int;  // empty when every element is a float (the usual case)
};
using NumberListEntries = std::vector<std::pair<std::string, NumberList>>;

// Parses text whose top level is an object of number arrays. Returns false
// (and leaves `out` unspecified) when the text has any other shape, so the
// caller can fall back to json_loads for the exact error or value. Throws
// JsonDecodeError only where json_loads would throw the same error.
// `read`, when given, gets the number of entries the text holds, a key given
// again counted each time.
bool parse_number_list_object(std::string_view text, NumberListEntries& out, size_t* read = nullptr);
// Appends the list "[n, n, ...]" in the compact form (", " separators), the
// same bytes json_dumps gives; the caller writes the key and ": " before it.
void dump_number_list_append(std::string& out, const NumberList& values);
// The list as JSON values: integers as integers (beyond int64, their exact
// value as a big integer), floats as floats.
Json number_list_json(const NumberList& values);

}  // namespace vm
