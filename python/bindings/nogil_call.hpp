// Runs native work that answers a JSON value without the GIL, then converts
// the answer to Python.
#pragma once
#include "common.hpp"

namespace vmpy {

template <typename F>
nb::object call_nogil(F&& f) {
  vm::Json out;
  {
    nb::gil_scoped_release nogil;
    out = f();
  }
  return from_json(out);
}

}  // namespace vmpy
