// Adapters that let the code-context core call objects the Python caller
// supplied in place of ours (duck-typed embedding clients, vector indexes and
// coding context stores), and conversions of stored vectors. The core calls
// the adapters without the GIL and without holding any project mutex; each
// call takes the GIL for itself.
#pragma once
#include <nanobind/stl/shared_ptr.h>

#include "coding/codeembeds/codeembeds.hpp"
#include "common.hpp"
#include "memory/embedding/client.hpp"
#include "outside/chunkvault/context_store.hpp"

namespace vmpy {

namespace ce = vm::codeembeds;

// Python truth value; an error raised by __bool__ propagates.
inline bool truthy(nb::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// A stored vector as a fresh Python list (integers stay integers).
inline nb::object stored_to_py(const ce::StoredVector& v) {
  if (v.other) return from_json(*v.other);
  const auto& xs = v.numbers.values;
  nb::list out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (!v.numbers.is_int.empty() && v.numbers.is_int[i])
      out.append(nb::int_(static_cast<int64_t>(xs[i])));
    else
      out.append(nb::float_(xs[i]));
  }
  return out;
}

// `obj.tolist()` when the object has it, else `list(obj)`: an embedding as
// the core stores it.
inline ce::EmbeddedVector embedded_from_py(nb::handle obj, bool require_list) {
  ce::EmbeddedVector e;
  nb::object value = nb::borrow(obj);
  if (nb::hasattr(obj, "tolist")) value = obj.attr("tolist")();
  else if (!require_list) value = nb::list(obj);
  if (!PyList_CheckExact(value.ptr())) {
    e.bad_type = vmpy::pytype_name(value);
    return e;
  }
  vm::Json j = to_json(value);
  auto stored = ce::make_stored(j);
  if (stored->other) e.other = stored->other;
  else e.numbers = stored->numbers.values;
  return e;
}

// Any object with embed / embed_batch methods.
class PyEmbedder final : public ce::ICodeEmbedder {
 public:
  explicit PyEmbedder(nb::object client) : client_(std::move(client)) {}
  ~PyEmbedder() override {
    nb::gil_scoped_acquire gil;
    client_.reset();
  }
  ce::EmbeddedVector embed(const std::string& text) override {
    nb::gil_scoped_acquire gil;
    return embedded_from_py(client_.attr("embed")(to_pystr(text)), false);
  }
  std::vector<ce::EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override {
    nb::gil_scoped_acquire gil;
    nb::list arg;
    for (const auto& t : texts) arg.append(to_pystr(t));
    std::vector<ce::EmbeddedVector> out;
    for (nb::handle item : client_.attr("embed_batch")(arg)) out.push_back(embedded_from_py(item, true));
    return out;
  }

 private:
  nb::object client_;
};

// The embedder for a client object: our native client directly, anything
// else through PyEmbedder.
inline std::shared_ptr<ce::ICodeEmbedder> embedder_for(nb::handle client) {
  std::shared_ptr<vm::embedding::RemoteEmbeddingClient> native;
  if (nb::try_cast(client, native) && native) return std::make_shared<ce::ClientEmbedder>(native);
  return std::make_shared<PyEmbedder>(nb::borrow(client));
}

}  // namespace vmpy
