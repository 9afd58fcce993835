// Embedding vectors as Python objects (Float32Array or PlainVector), shared
// with the C++ value: the same vector gives the same live wrapper.
#pragma once
#include "common.hpp"
#include "memory/embedding/vector.hpp"

namespace vmpy {

nb::object wrap_vector(const vm::embedding::VectorPtr& v);

// A Python object kept by the core as an opaque handle; released with the
// GIL held, whichever thread drops the last reference (shared_object).
inline std::shared_ptr<void> hold_object(nb::object o) { return shared_object(std::move(o)); }
inline nb::object held_object(const std::shared_ptr<void>& h) {
  return h ? *static_cast<nb::object*>(h.get()) : nb::none();
}

}  // namespace vmpy
