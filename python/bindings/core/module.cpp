// The one native module, velmora_mcp._native. Each area registers itself
// (see common.hpp); this file only runs the registrations in name order.
#include <algorithm>
#include <map>

#include "common.hpp"

namespace vmpy {
namespace {
std::map<std::string, RegisterFn>& registry() {
  static std::map<std::string, RegisterFn>& r = *new std::map<std::string, RegisterFn>();
  return r;
}
}  // namespace

Registrar::Registrar(const char* name, RegisterFn fn) { registry()[name] = fn; }

}  // namespace vmpy

// The module lives in the main interpreter only. nanobind keeps its type
// tables in process-wide variables that the first step of its module
// initialisation sets for the interpreter importing it, so an import in a
// subinterpreter would leave the main interpreter's objects unknown to their
// own functions. The initialisation function NB_MODULE writes is therefore
// renamed (its name is pasted from the module name, and the pasted name is
// replaced by this macro), and the module's real PyInit__native below refuses
// every interpreter but the main one before nanobind touches anything.
#define PyInit__native vm_nanobind_init_native
NB_MODULE(_native, m) {
  m.doc() = "velmora_mcp native core";
  for (auto& [name, fn] : vmpy::registry()) fn(m);
}
#undef PyInit__native

PyMODINIT_FUNC PyInit__native() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "velmora_mcp._native can only be imported in the main interpreter, not in a subinterpreter");
    return nullptr;
  }
  return vm_nanobind_init_native();
}
