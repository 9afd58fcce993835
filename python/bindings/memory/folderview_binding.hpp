// The Python LocalFolderview: the native view plus the store object it was
// given, which its `store` attribute hands back. The session desk's `fs` is
// one of these over the desk's own store.
#pragma once
#include <memory>

#include "common.hpp"
#include "memory/folderview/folderview.hpp"

namespace vmpy {

struct PyFolderview {
  std::shared_ptr<vm::folderview::LocalFolderview> view;
  nb::object store_object;
};

}  // namespace vmpy
