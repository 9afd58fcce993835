// The memory-side adapters of foreign objects, shared by the vector store's
// and the retriever's bindings: an embedding client given as any object with
// the client's methods. Each call takes the GIL for itself; the core never
// calls one while holding a project mutex.
#pragma once
#include <nanobind/stl/shared_ptr.h>

#include "code_adapters.hpp"
#include "memory/embedbank/embedbank.hpp"
#include "memory/embedding/vector_json.hpp"
#include "vector_wrap.hpp"

namespace vmpy {

namespace eb = vm::embedbank;

class PyMemoryEmbedder final : public eb::IMemoryEmbedder {
 public:
  explicit PyMemoryEmbedder(nb::object client) : client_(std::move(client)) {}
  ~PyMemoryEmbedder() override {
    vmpy::release_with_gil(client_);
  }
  eb::Embedding embed(const std::string& text) override {
    vmpy::Gil gil;
    return foreign([&] {
      nb::object v = client_.attr("embed")(to_pystr(text));
      ce::EmbeddedVector e = embedded_from_py(v, false);
      if (!e.bad_type.empty()) vm::throw_type("_to_list must return list, not " + e.bad_type);
      eb::Embedding out;
      out.values = e.other ? vm::embedding::to_number_list(*vm::embedding::vector_from_json(*e.other, "data")).values
                           : std::move(e.numbers);
      out.handle = hold_object(std::move(v));
      return out;
    });
  }
  bool native_cosine() const override { return false; }
  double cosine(const eb::Embedding& query, const vm::embedding::VectorPtr& stored) override {
    vmpy::Gil gil;
    return foreign([&] {
      nb::object r = client_.attr("cosine_similarity")(held_object(query.handle), wrap_vector(stored));
      return nb::cast<double>(nb::float_(r));
    });
  }
  int64_t dimension() override {
    vmpy::Gil gil;
    return foreign([&] { return arg_int(client_.attr("dimension"), "dimension"); });
  }
  int64_t cache_size() override {
    vmpy::Gil gil;
    return foreign([&] { return static_cast<int64_t>(nb::len(nb::object(client_.attr("_cache")))); });
  }
  const nb::object& object() const { return client_; }

 private:
  nb::object client_;
};

// Our native client directly, anything else through PyMemoryEmbedder.
inline std::shared_ptr<eb::IMemoryEmbedder> memory_embedder_for(nb::handle client) {
  std::shared_ptr<vm::embedding::RemoteEmbeddingClient> native;
  if (nb::try_cast(client, native) && native) return std::make_shared<eb::ClientMemoryEmbedder>(native);
  return std::make_shared<PyMemoryEmbedder>(nb::borrow(client));
}

// The client object a store's embedder stands for.
inline nb::object memory_client_object(const std::shared_ptr<eb::IMemoryEmbedder>& e) {
  if (auto* native = dynamic_cast<eb::ClientMemoryEmbedder*>(e.get())) return nb::cast(native->client());
  if (auto* py = dynamic_cast<PyMemoryEmbedder*>(e.get())) return py->object();
  return nb::none();
}

}  // namespace vmpy
