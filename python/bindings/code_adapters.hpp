// Adapters that let the code-context core call objects the Python caller
// supplied in place of ours (duck-typed embedding clients, vector indexes and
// coding context stores), and conversions of stored vectors. The core calls
// the adapters without the GIL and without holding any project mutex; each
// call takes the GIL for itself.
#pragma once
#include <nanobind/stl/shared_ptr.h>

#include "coding/codeembeds/codeembeds.hpp"
#include "common.hpp"
#include "foreign_error.hpp"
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
  nb::list out = new_list();
  for (size_t i = 0; i < xs.size(); ++i) {
    if (!v.numbers.is_int.empty() && v.numbers.is_int[i]) out.append(nb::int_(static_cast<int64_t>(xs[i])));
    else out.append(nb::float_(xs[i]));
  }
  return out;
}

// `obj.tolist()` when the object has it, else `list(obj)`: an embedding as
// the core stores it.
inline ce::EmbeddedVector embedded_from_py(nb::handle obj, bool require_list) {
  ce::EmbeddedVector e;
  nb::object value = nb::borrow(obj);
  if (has_attr(obj, "tolist")) value = obj.attr("tolist")();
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

// Any object with embed / embed_batch methods. Its errors reach the core as
// ForeignError, whose text is str(e): the core logs them as Python would.
class PyEmbedder final : public ce::ICodeEmbedder {
 public:
  explicit PyEmbedder(nb::object client) : client_(std::move(client)) {}
  ~PyEmbedder() override {
    vmpy::release_with_gil(client_);
  }
  ce::EmbeddedVector embed(const std::string& text) override {
    vmpy::Gil gil;
    return foreign([&] { return embedded_from_py(client_.attr("embed")(to_pystr(text)), false); });
  }
  std::vector<ce::EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override {
    vmpy::Gil gil;
    return foreign([&] {
      nb::list arg = new_list();
      for (const auto& t : texts) arg.append(to_pystr(t));
      std::vector<ce::EmbeddedVector> out;
      for (nb::handle item : client_.attr("embed_batch")(arg)) out.push_back(embedded_from_py(item, true));
      return out;
    });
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

// A foreign coding context store: every call the code-context core makes,
// each taking the GIL for itself. Answers that a caller passes on unchanged
// (reports, lookups) come back as JSON; their shape is tested by the caller.
class PyStore final : public vm::chunkvault::ICodingContextStore {
 public:
  explicit PyStore(nb::object store) : store_(std::move(store)) {}
  ~PyStore() override {
    vmpy::release_with_gil(store_);
  }
  vm::Json store_file_chunks(const std::string& agent, const std::string& path, const vm::Json& chunks,
                             const std::string& language, const std::string& session) override {
    vmpy::Gil gil;
    nb::object r = store_.attr("store_file_chunks")(
        nb::arg("agent_id") = to_pystr(agent), nb::arg("file_path") = to_pystr(path),
        nb::arg("chunks") = from_json(chunks), nb::arg("language") = to_pystr(language),
        nb::arg("session_id") = to_pystr(session));
    check_result_dict(r, "process_file_chunks");
    return to_json(r);
  }
  void cache_chunk(const vm::Json& chunk) override {
    vmpy::Gil gil;
    store_.attr("cache_chunk")(from_json(chunk));
  }
  vm::Json get_cached_chunk(const std::string& hash) override {
    vmpy::Gil gil;
    nb::object r = store_.attr("get_cached_chunk")(to_pystr(hash));
    if (!truthy(r)) return nullptr;
    return to_json(r);
  }
  vm::Json load_agent_data(const std::string& agent, const std::string& kind) override {
    vmpy::Gil gil;
    return to_json(store_.attr("_load_agent_data")(to_pystr(agent), to_pystr(kind)));
  }
  void save_agent_data(const std::string& agent, const std::string& kind, const vm::Json& data) override {
    vmpy::Gil gil;
    store_.attr("_save_agent_data")(to_pystr(agent), to_pystr(kind), from_json(data));
  }
  vm::Json global_index() override {
    vmpy::Gil gil;
    return to_json(store_.attr("_global_index"));
  }
  void set_global_index(vm::Json index) override {
    vmpy::Gil gil;
    nb::setattr(store_, "_global_index", from_json(index));
  }
  void save_global_index() override {
    vmpy::Gil gil;
    store_.attr("_save_global_index")();
  }
  vm::Json retrieve_file_context(const std::string& agent, const std::string& path) override {
    return call("retrieve_file_context", agent, path);
  }
  vm::Json get_file_imports(const std::string& agent, const std::string& path) override {
    vmpy::Gil gil;
    // Any iterable of records.
    return to_json(nb::list(store_.attr("get_file_imports")(to_pystr(agent), to_pystr(path))));
  }
  vm::Json find_importers(const std::string& agent, const std::string& module) override {
    return call("find_importers", agent, module);
  }
  // A foreign store answers only by removing: the hand-over is left to the caller.
  vm::Json invalidate_with_vectors(const std::string& agent, const std::string& path,
                                   const vm::BeforeStore<vm::Json>&) override {
    return call("invalidate_with_vectors", agent, path);
  }
  vm::Json invalidate_stale(const std::string& agent, const vm::BeforeStore<vm::Json>&) override {
    return call("invalidate_stale", agent);
  }
  vm::Json get_detailed_cache_stats(const std::string& agent) override {
    return call("get_detailed_cache_stats", agent);
  }
  vm::Json get_token_savings_report(const std::string& agent) override {
    return call("get_token_savings_report", agent);
  }
  vm::Json get_usage_report(const std::string& agent) override { return call("get_usage_report", agent); }
  vm::Json list_code_mems(const std::string& agent, int64_t limit, int64_t offset) override {
    return call("list_code_mems", agent, limit, offset);
  }
  vm::Json delete_code_mem(const std::string& agent, const std::string& path) override {
    return call("delete_code_mem", agent, path);
  }
  const nb::object& object() const { return store_; }

 private:
  template <typename... Args>
  vm::Json call(const char* name, const Args&... args) {
    vmpy::Gil gil;
    return to_json(store_.attr(name)(py_arg(args)...));
  }
  nb::object store_;
};

}  // namespace vmpy
