// Imports of the package's own Python modules that the core reaches at call
// time (the vector store and retriever, the chunking engine), told apart
// from a module that is not installed.
//
// Python's import takes a stat of a module's file that fails (an I/O error,
// no memory) for an absent file, so a failed look-up of an installed module
// says "No module named ...". Asked again, importlib finds it: such a
// failure is no missing module, and the import is made once more, so what
// fails is the call's own error, not a module said to be missing.
#pragma once
#include "common.hpp"

namespace vmpy {

// Whether the module a ModuleNotFoundError names can be found all the same
// (GIL held). Only a module importlib does not find (or one blocked in
// sys.modules) is missing; a look-up that fails on its own error is not
// known to be.
inline bool found_after_all(nb::python_error& e) {
  if (!e.matches(PyExc_ModuleNotFoundError)) return false;
  try {
    nb::object name = e.value().attr("name");
    if (name.is_none()) return false;
    return !nb::module_::import_("importlib.util").attr("find_spec")(name).is_none();
  } catch (nb::python_error& again) {
    return !again.matches(PyExc_ImportError);
  }
}

// `import <module>` (GIL held), made once more when the first attempt's
// ModuleNotFoundError names a module found after all; what the import
// raises then is raised.
inline nb::module_ import_installed(const char* module) {
  try {
    return nb::module_::import_(module);
  } catch (nb::python_error& e) {
    if (!found_after_all(e)) throw;
  }
  return nb::module_::import_(module);
}

}  // namespace vmpy
