// Type gates on JSON values inside the core, for checks that happen after the
// Python boundary (a chunk that is not a map, a keyword that is not text).
// They raise the same TypeError text as the binding's argument gates:
// "<name> must be <expected>, not <given>".
#pragma once
#include <cmath>
#include <cstdint>
#include <string>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_numbers.hpp"
#include "base/pynum.hpp"

namespace vm {

[[noreturn]] inline void throw_gate(const char* name, const char* expected, const Json& given) {
  throw_type(std::string(name) + " must be " + expected + ", not " + py_type_name(given));
}

// What Python raises when a method is called on a value of the wrong kind:
// AttributeError "'<type>' object has no attribute '<attr>'".
inline std::string no_attribute_text(const Json& v, const char* attr) {
  return std::string("'") + py_type_name(v) + "' object has no attribute '" + attr + "'";
}
[[noreturn]] inline void throw_no_attribute(const Json& v, const char* attr) {
  throw Error(ErrorKind::Attribute, no_attribute_text(v, attr));
}

inline const std::string& gate_text(const Json& v, const char* name) {
  if (!v.is_string()) throw_gate(name, "str", v);
  return v.get_ref<const std::string&>();
}

// A float parameter takes any Python number: bool, int or float.
inline void gate_float(const Json& v, const char* name) {
  if (!is_py_number(v)) throw_gate(name, "float", v);
}

// A number a score is computed from must be finite: NaN ranks its record
// out of every search, an infinity ahead of all, and neither has a strict
// JSON form. ValueError "<name> must be a finite number, not nan".
inline void gate_finite(double v, const std::string& name) {
  if (!std::isfinite(v)) throw_value(name + " must be a finite number, not " + py_float_repr(v));
}
// The same for a value that passed gate_float, answering float(v). Scores
// take float() of the stored number, so an integer no double can hold
// (10**400) would make every later search raise: it is refused with the
// OverflowError "int too large to convert to float" that float() raises,
// as a float parameter given it does.
inline double gate_finite(const Json& v, const std::string& name) {
  const double d = py_float_of(v);
  gate_finite(d, name);
  return d;
}
// gate_float then gate_finite: the whole rule for a float parameter that
// must be finite.
inline double gate_finite_float(const Json& v, const std::string& name) {
  gate_float(v, name.c_str());
  return gate_finite(v, name);
}

inline const Json& gate_map(const Json& v, const char* name) {
  if (!v.is_object()) throw_gate(name, "dict", v);
  return v;
}

// The same where null (no map) is allowed too.
inline void gate_map_or_none(const Json& v, const char* name) {
  if (!v.is_null() && !v.is_object()) throw_gate(name, "dict or None", v);
}

inline const Json& gate_list(const Json& v, const char* name) {
  if (!v.is_array()) throw_gate(name, "list", v);
  return v;
}

// A list declared as a list of text: a list whose items are all text. Such
// lists are searched as text later, so one stored number would break every
// later search; they are refused at entry instead.
inline bool is_text_list(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& item : v)
    if (!item.is_string()) return false;
  return true;
}
// TypeError "<name>[<i>] must be str, not <given>" at the first item of the
// list `v` that is not text.
inline void gate_text_items(const Json& v, const std::string& name) {
  for (size_t i = 0; i < v.size(); ++i)
    if (!v[i].is_string()) throw_gate((name + "[" + std::to_string(i) + "]").c_str(), "str", v[i]);
}
// A parameter declared as a list of text: "<name> must be list, not <given>"
// for anything but a list, then the items as above.
inline const Json& gate_text_list(const Json& v, const std::string& name) {
  if (!v.is_array()) throw_gate(name.c_str(), "list", v);
  gate_text_items(v, name);
  return v;
}
// The same where null (no list) is allowed too.
inline void gate_text_list_or_none(const Json& v, const std::string& name) {
  if (v.is_null()) return;
  if (!v.is_array()) throw_gate(name.c_str(), "list or None", v);
  gate_text_items(v, name);
}

// A result declared as a map: anything but a map or null is the TypeError
// "<operation> must return dict or None, not <type>".
inline const Json& gate_map_result(const Json& v, const char* operation) {
  if (!v.is_object() && !v.is_null())
    throw_type(std::string(operation) + " must return dict or None, not " + py_type_name(v));
  return v;
}
// The same for a temporary (a service's answer), handed on without a copy.
inline Json gate_map_result(Json&& v, const char* operation) {
  gate_map_result(static_cast<const Json&>(v), operation);
  return std::move(v);
}

// An integer parameter takes the integer value of any number (bool included).
inline int64_t gate_int(const Json& v, const char* name) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) return py_int(v.get<double>());
  if (is_big_int(v)) return big_int_digits(v)[0] == '-' ? INT64_MIN : INT64_MAX;  // saturated, as py_int
  throw_gate(name, "int", v);
}

}  // namespace vm
