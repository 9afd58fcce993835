// Argument and result gates: the one place that decides whether a Python
// value is acceptable for a declared parameter type, and the wording of the
// TypeError when it is not.
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/pynum.hpp"
#include "common.hpp"

namespace vmpy {

// Reads the type's __name__, so messages show the bare class name, such as "int" rather than
// "builtins.int".
std::string pytype_name(nb::handle h) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__"));
}

// Builds the shared wording, for example raise_arg_type("limit", "int", "5") gives "limit must be
// int, not str".
void raise_arg_type(const char* name, const char* expected, nb::handle given) {
  vm::throw_type(std::string(name) + " must be " + expected + ", not " + pytype_name(given));
}

std::string arg_str(nb::handle h, const char* name) {
  // An exact check, so str subclasses are rejected as well.
  if (!PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "str", h);
  Py_ssize_t n = 0;
  // Taking the size keeps embedded NULs, and a str that cannot be encoded as UTF-8 raises the
  // Python error set here.
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) nb::raise_python_error();
  return std::string(s, static_cast<size_t>(n));
}

std::optional<std::string> arg_str_or_none(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  // The check is repeated here so the message reads "str or None" rather than "str".
  if (!PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "str or None", h);
  return arg_str(h, name);
}

nb::list arg_pylist(nb::handle h, const char* name) {
  if (!PyList_CheckExact(h.ptr())) raise_arg_type(name, "list", h);
  // No copy is made; the result refers to the caller's list.
  return nb::borrow<nb::list>(h);
}

vm::Json arg_list(nb::handle h, const char* name, NonJson non_json) { return to_json(arg_pylist(h, name), non_json); }

std::optional<vm::Json> arg_list_or_none(nb::handle h, const char* name, NonJson non_json) {
  if (h.is_none()) return std::nullopt;
  if (!PyList_CheckExact(h.ptr())) raise_arg_type(name, "list or None", h);
  return to_json(h, non_json);
}

vm::Json arg_dict(nb::handle h, const char* name, NonJson non_json) {
  if (!PyDict_CheckExact(h.ptr())) raise_arg_type(name, "dict", h);
  return to_json(h, non_json);
}

std::optional<vm::Json> arg_dict_or_none(nb::handle h, const char* name, NonJson non_json) {
  if (h.is_none()) return std::nullopt;
  if (!PyDict_CheckExact(h.ptr())) raise_arg_type(name, "dict or None", h);
  return to_json(h, non_json);
}

namespace {

// The integer value of an int (bool included): values beyond int64 saturate.
int64_t saturated_long(nb::handle h) {
  // The overflow sign picks the bound, so 2**70 becomes INT64_MAX and -2**70 becomes INT64_MIN.
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<int64_t>::max();
  if (overflow < 0) return std::numeric_limits<int64_t>::min();
  // A result of -1 is only an error when Python also set one; a real -1 passes through.
  if (v == -1 && PyErr_Occurred()) nb::raise_python_error();
  return v;
}

}  // namespace

int64_t arg_int(nb::handle h, const char* name) {
  // PyLong_Check admits subclasses, so True gives 1.
  if (PyLong_Check(h.ptr())) return saturated_long(h);
  if (PyFloat_Check(h.ptr())) return vm::py_int(PyFloat_AS_DOUBLE(h.ptr()));
  raise_arg_type(name, "int", h);
}

std::optional<int64_t> arg_int_or_none(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  // Checked first so a wrong type is reported as "int or None".
  if (!PyLong_Check(h.ptr()) && !PyFloat_Check(h.ptr())) raise_arg_type(name, "int or None", h);
  return arg_int(h, name);
}

double arg_float(nb::handle h, const char* name) {
  if (PyFloat_Check(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  if (PyLong_Check(h.ptr())) {
    const double d = PyLong_AsDouble(h.ptr());  // OverflowError beyond double range
    if (d == -1.0 && PyErr_Occurred()) nb::raise_python_error();
    return d;
  }
  raise_arg_type(name, "float", h);
}

bool arg_bool(nb::handle h) {
  // Any object is accepted by truthiness, so this gate never raises a TypeError; only a failing
  // __bool__ raises.
  const int t = PyObject_IsTrue(h.ptr());
  if (t < 0) nb::raise_python_error();
  return t != 0;
}

std::optional<bool> arg_bool_or_none(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  // Identity checks only: 0, 1 and other truthy values are rejected here, unlike arg_bool.
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  raise_arg_type(name, "bool or None", h);
}

void check_result_dict(nb::handle result, const char* operation) {
  // Results use PyDict_Check, which accepts dict subclasses, while the argument gates demand the
  // exact type.
  if (result.is_none() || PyDict_Check(result.ptr())) return;
  vm::throw_type(std::string(operation) + " must return dict or None, not " + pytype_name(result));
}

void check_result_list(nb::handle result, const char* operation) {
  if (result.is_none() || PyList_Check(result.ptr())) return;
  vm::throw_type(std::string(operation) + " must return list or None, not " + pytype_name(result));
}

}  // namespace vmpy
