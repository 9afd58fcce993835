// A second nanobind extension, as a host may load beside ours: built with
// nanobind's default domain and a translator of its own that turns every
// std::runtime_error into KeyError. Neither module may change the other's
// exceptions, whichever is imported first.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

NB_MODULE(neighbor_ext, m) {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const std::runtime_error& e) {
      PyErr_SetString(PyExc_KeyError, e.what());
    }
  });
  // Throws the C++ exception named by `kind`.
  m.def("raise_error", [](const std::string& kind) {
    if (kind == "out_of_range") throw std::out_of_range(kind);
    if (kind == "invalid_argument") throw std::invalid_argument(kind);
    if (kind == "domain_error") throw std::domain_error(kind);
    throw std::runtime_error(kind);
  });
}
