// Shared pieces of the binding: area registration, argument gates, the
// Python <-> Json conversion, the walks of a caller's containers
// (held_walk.hpp) and result gates. Every bound function goes
// through these; none converts or catches on its own.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "gil.hpp"
#include "held_walk.hpp"

namespace nb = nanobind;

namespace vmpy {

// Each binding file registers its area once:
//   static void bind_embedding(nb::module_& native) { ... }
//   VM_REGISTER_BINDINGS(embedding, bind_embedding);
// Areas are bound in name order when the module loads.
using RegisterFn = void (*)(nb::module_& native);
struct Registrar {
  Registrar(const char* name, RegisterFn fn);
};
#define VM_REGISTER_BINDINGS(name, fn) static ::vmpy::Registrar vm_registrar_##name(#name, fn)

// What a conversion does with a value that has no JSON form: refuse it
// (TypeError "Object of type X is not JSON serializable"), or take str(value),
// as a file written with json.dump(..., default=str) holds it.
enum class NonJson { Refuse, TextForm };

// Gated parameters are bound as nb::handle with nb::arg("name").none(), so
// that None reaches the gate (nanobind refuses it before the call otherwise)
// and the gate words the TypeError. nanobind would show such a parameter as
// `object | None`; each def names the declared types with nb::sig("def ...")
// instead, which changes only what help(), inspect.signature and the stubs
// show.
// The nb::sig text of a function bound under several names, from one table:
// "def <name><rest>", e.g. named_sig(name, "(self, agent_id: str) -> dict[str, typing.Any]").
inline std::string named_sig(const char* name, const char* rest) { return std::string("def ") + name + rest; }
// nb::new_ hands its extras both to __new__ and to the no-op __init__ it
// adds, and nb::sig also names the function it describes, so a class built
// with nb::new_ shows its constructor through this call instead: the no-op
// __init__ becomes one described by `sig` ("def __init__(self, ...) -> None"),
// and the factory moves out of help()'s view (see signatures.cpp).
void describe_new(nb::handle cls, const char* sig);

// ---- Argument gates: TypeError "<name> must be <expected>, not <given>". ----
std::string pytype_name(nb::handle h);  // Python type name, e.g. "NoneType"
[[noreturn]] void raise_arg_type(const char* name, const char* expected, nb::handle given);

std::string arg_str(nb::handle h, const char* name);                                    // exactly str
std::optional<std::string> arg_str_or_none(nb::handle h, const char* name);             // str or None
vm::Json arg_list(nb::handle h, const char* name, NonJson non_json = NonJson::Refuse);  // exactly list
nb::list arg_pylist(nb::handle h, const char* name);                                    // the same, not converted
std::optional<vm::Json> arg_list_or_none(nb::handle h, const char* name, NonJson non_json = NonJson::Refuse);
vm::Json arg_dict(nb::handle h, const char* name, NonJson non_json = NonJson::Refuse);  // exactly dict
std::optional<vm::Json> arg_dict_or_none(nb::handle h, const char* name, NonJson non_json = NonJson::Refuse);
int64_t arg_int(nb::handle h, const char* name);  // int (bool incl.) or float -> py_int
std::optional<int64_t> arg_int_or_none(nb::handle h, const char* name);
double arg_float(nb::handle h, const char* name);                      // int, bool or float
bool arg_bool(nb::handle h);                                           // truth value of anything
std::optional<bool> arg_bool_or_none(nb::handle h, const char* name);  // None/True/False only

// ---- Python objects made here. ----
// A C-API call that makes an object answers null when it fails, with the
// Python error set (MemoryError when memory runs out). Every object the
// bindings make comes through checked(), which raises that error, or through
// a nanobind call that checks for itself (casts, calls, nb::int_, nb::float_,
// list append, item assignment, nb::make_tuple). nanobind's default
// constructors of nb::dict, nb::list and nb::set do not check: new_dict(),
// new_list() and new_set() stand for them. A key given as a C string goes
// through the container's own ["key"] access, which checks; nb::str("...")
// would turn a MemoryError into a RuntimeError.
template <typename T = nb::object>
T checked(PyObject* made) {
  if (!made) nb::raise_python_error();
  return nb::steal<T>(made);
}
inline nb::dict new_dict() { return checked<nb::dict>(PyDict_New()); }
inline nb::list new_list() { return checked<nb::list>(PyList_New(0)); }
inline nb::set new_set() { return checked<nb::set>(PySet_New(nullptr)); }
// dict.get(key) for a dict, borrowed: nullptr when absent. Unlike
// PyDict_GetItemString, an error while looking (no memory for the key) is
// raised, never taken for "absent".
PyObject* dict_item(nb::handle dict, const char* key);
// hasattr(obj, name) as Python's builtin answers it: only AttributeError
// means "no"; any other error (MemoryError) is raised. nb::hasattr answers
// "no" for every error.
bool has_attr(nb::handle obj, const char* name);

// ---- Conversions (json's isinstance rules: subclasses and tuples accepted). ----
// Text must be valid UTF-8 (a lone surrogate raises UnicodeEncodeError); ints
// beyond uint64 raise TypeError, and so do values with no JSON form unless
// `non_json` says to take their text form.
vm::Json to_json(nb::handle h, NonJson non_json = NonJson::Refuse);
// dict in stored order, list, int, float (1.0 stays float), str, bool, None.
nb::object from_json(const vm::Json& v);
nb::str to_pystr(std::string_view utf8);
// A C++ argument of a call into Python as the object it passes. Only with
// the GIL held: a helper that takes the GIL itself takes C++ values and
// converts them after, never objects made before it holds the GIL.
inline nb::object py_arg(const std::string& text) { return to_pystr(text); }
inline nb::object py_arg(const vm::Json& value) { return from_json(value); }
inline nb::object py_arg(int64_t n) { return nb::int_(n); }
// A list of Python floats.
nb::list float_list(const std::vector<double>& xs);
// str(obj) as UTF-8, whole (a NUL does not end it); a lone surrogate becomes
// "?". For quoting a Python error's text in ours.
std::string str_utf8(nb::handle obj);

// ---- Result gates: "<operation> must return dict or None, not list". ----
void check_result_dict(nb::handle result, const char* operation);
void check_result_list(nb::handle result, const char* operation);

// ---- Native work without the GIL. ----
// Runs f() with the GIL released (argument conversion is done before).
template <typename F>
auto without_gil(F&& f) -> decltype(f()) {
  GilReleased nogil;
  return f();
}
// The same for work answering a Json, converted once the GIL is back.
template <typename F>
nb::object without_gil_json(F&& f) {
  vm::Json out = without_gil(std::forward<F>(f));
  return from_json(out);
}

}  // namespace vmpy
