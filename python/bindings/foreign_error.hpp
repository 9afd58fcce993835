// Errors raised by Python objects the caller handed in (a duck-typed
// embedding client, vector index or chunking engine) while the core runs.
//
// The core sees an ordinary std::exception whose text is str(e), so its
// error guards log and quote the message as Python would, not nanobind's
// traceback dump. An interrupt or exit request of the host is not a
// std::exception, so no error guard of the core absorbs it. Both reach
// Python as the original exception (see the translator in runtime.cpp).
#pragma once
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "common.hpp"

namespace vmpy {

struct ForeignError : std::runtime_error {
  ForeignError(std::string text, std::shared_ptr<nb::python_error> e)
      : std::runtime_error(std::move(text)), err(std::move(e)) {}
  std::shared_ptr<nb::python_error> err;
};

struct HostInterrupt {
  std::shared_ptr<nb::python_error> err;
};

// Runs a call into Python (GIL held) and rewraps what it raises. Memory
// running out there is the core's own bad_alloc, which its error guards
// pass on as MemoryError rather than take for the call's failure.
template <typename F>
auto foreign(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_MemoryError)) throw std::bad_alloc();
    auto held = std::make_shared<nb::python_error>(std::move(e));
    if (!PyErr_GivenExceptionMatches(held->type().ptr(), PyExc_Exception)) throw HostInterrupt{held};
    std::string text = str_utf8(held->value());
    throw ForeignError(std::move(text), held);
  }
}

}  // namespace vmpy
