// velmora_mcp.zonvik_coding.codeingest: the code ingestion pipeline.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "code_adapters.hpp"
#include "codeembeds_binding.hpp"
#include "coding/codeingest/codeingest.hpp"
#include "coding/codeingest/embedding_text.hpp"
#include "coding/codeingest/keyword_enrichment.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace vmpy {
namespace {

namespace ci = vm::codeingest;
namespace cv = vm::chunkvault;

// A foreign coding context store: only the calls ingestion makes.
class PyStore final : public cv::ICodingContextStore {
 public:
  // Keeps the Python store object the caller passed. Every override below takes the GIL itself,
  // because the native pipeline calls these methods from code that has released it.
  explicit PyStore(nb::object store) : store_(std::move(store)) {}
  // The GIL is taken before the reference is dropped. The last native owner may destroy this
  // adapter while the GIL is released, and a Python reference count must not be decremented
  // without it.
  ~PyStore() override {
    nb::gil_scoped_acquire gil;
    store_.reset();
  }
  vm::Json store_file_chunks(const std::string& agent, const std::string& path, const vm::Json& chunks,
                             const std::string& language, const std::string& session) override {
    nb::gil_scoped_acquire gil;
    // The arguments are passed by keyword, so the Python store's parameter order does not matter.
    // The chunks go in as Python objects converted from Json, and the answer is later converted
    // back to Json.
    nb::object r = store_.attr("store_file_chunks")(
        nb::arg("agent_id") = to_pystr(agent), nb::arg("file_path") = to_pystr(path),
        nb::arg("chunks") = from_json(chunks), nb::arg("language") = to_pystr(language),
        nb::arg("session_id") = to_pystr(session));
    // The answer goes through check_result_dict, labelled with the Codeingest method that reaches
    // this call, before it is turned into Json.
    check_result_dict(r, "process_file_chunks");
    return to_json(r);
  }
  void cache_chunk(const vm::Json& chunk) override {
    nb::gil_scoped_acquire gil;
    store_.attr("cache_chunk")(from_json(chunk));
  }
  vm::Json get_cached_chunk(const std::string& hash) override {
    nb::gil_scoped_acquire gil;
    nb::object r = store_.attr("get_cached_chunk")(to_pystr(hash));
    // Any falsy answer, whether None or an empty dict, comes back as Json null rather than as an
    // empty object.
    if (!truthy(r)) return nullptr;
    return to_json(r);
  }
  vm::Json load_agent_data(const std::string& agent, const std::string& kind) override {
    nb::gil_scoped_acquire gil;
    // This reaches the store's underscore-named helpers, not a public method. A foreign store must
    // therefore provide _load_agent_data, _save_agent_data, _global_index and _save_global_index
    // as well.
    return to_json(store_.attr("_load_agent_data")(to_pystr(agent), to_pystr(kind)));
  }
  void save_agent_data(const std::string& agent, const std::string& kind, const vm::Json& data) override {
    nb::gil_scoped_acquire gil;
    store_.attr("_save_agent_data")(to_pystr(agent), to_pystr(kind), from_json(data));
  }
  vm::Json global_index() override {
    nb::gil_scoped_acquire gil;
    // _global_index is read as an attribute, not called. Each read converts the whole Python
    // object to Json.
    return to_json(store_.attr("_global_index"));
  }
  void set_global_index(vm::Json index) override {
    nb::gil_scoped_acquire gil;
    // The attribute is replaced by a new Python object built from the Json. Any Python reference
    // to the old index object is left pointing at the old one.
    nb::setattr(store_, "_global_index", from_json(index));
  }
  void save_global_index() override {
    nb::gil_scoped_acquire gil;
    // Persisting is a separate step. set_global_index without this call changes only the in-memory
    // attribute.
    store_.attr("_save_global_index")();
  }

 private:
  nb::object store_;
};

// A foreign code vector index: get_vector / add_vector_raw / embedding_client.
class PyVectorIndex final : public ce::ICodeVectorIndex {
 public:
  // Keeps the Python vector index. As with PyStore, each call takes the GIL, and so does the
  // destructor when it drops the reference.
  explicit PyVectorIndex(nb::object index) : index_(std::move(index)) {}
  ~PyVectorIndex() override {
    nb::gil_scoped_acquire gil;
    index_.reset();
  }
  bool has_vector(const std::string& agent, const std::string& hash) override {
    nb::gil_scoped_acquire gil;
    // Presence is answered by fetching the vector and testing its truth. A stored value that
    // Python treats as false therefore counts as absent.
    return truthy(index_.attr("get_vector")(to_pystr(agent), to_pystr(hash)));
  }
  void add_vector_raw(const std::string& agent, const std::string& hash, ce::StoredVectorPtr v) override {
    nb::gil_scoped_acquire gil;
    // The stored vector is dereferenced, so v must not be null.
    index_.attr("add_vector_raw")(to_pystr(agent), to_pystr(hash), stored_to_py(*v));
  }
  std::shared_ptr<ce::ICodeEmbedder> embedder() override {
    nb::gil_scoped_acquire gil;
    // A new embedder adapter is built from the current embedding_client attribute on every call.
    // Replacing that attribute in Python takes effect on the next call.
    return embedder_for(index_.attr("embedding_client"));
  }

 private:
  nb::object index_;
};

// Pairs the core pipeline with the Python objects it was built from. Only the read-only properties
// use these objects; the core never does.
struct PyCodeingest {
  std::shared_ptr<ci::Codeingest> core;
  nb::object store, embedbank, client;
};

void bind_codeingest(nb::module_& native) {
  nb::module_ m = native.def_submodule("codeingest", "The code ingestion pipeline");
  nb::class_<PyCodeingest>(m, "Codeingest")
      .def(nb::new_([](nb::handle store, nb::handle embedbank, nb::handle embedding_client) {
             auto self = std::make_shared<PyCodeingest>();
             self->store = nb::borrow(store);
             self->embedbank = nb::borrow(embedbank);
             std::shared_ptr<cv::ICodingContextStore> s;
             std::shared_ptr<cv::CodingContextStore> native_store;
             // A native CodingContextStore is given to the core directly. Any other object is
             // wrapped in PyStore, and so is a successful cast that yields a null pointer.
             if (nb::try_cast(store, native_store) && native_store) s = native_store;
             else s = std::make_shared<PyStore>(nb::borrow(store));
             std::shared_ptr<ce::ICodeVectorIndex> idx;
             PyCodeembeds* native_index = nullptr;
             // A native Codeembeds likewise hands over its core. Anything else is wrapped in
             // PyVectorIndex and reached through Python calls.
             if (nb::try_cast(embedbank, native_index) && native_index) idx = native_index->core;
             else idx = std::make_shared<PyVectorIndex>(nb::borrow(embedbank));
             std::shared_ptr<ce::ICodeEmbedder> emb;
             // embedding_client defaults to None. Any falsy value falls back to the embedbank's
             // own embedding_client attribute, so the property and the embedder given to the core
             // come from the same object. In that case embedbank must have the attribute.
             if (truthy(embedding_client)) {
               self->client = nb::borrow(embedding_client);
               emb = embedder_for(embedding_client);
             } else {
               self->client = embedbank.attr("embedding_client");
               emb = embedder_for(self->client);
             }
             self->core = std::make_shared<ci::Codeingest>(s, idx, emb);
             return self;
           }),
           nb::arg("store"), nb::arg("embedbank"), nb::arg("embedding_client") = nb::none())
      .def_prop_ro("store", [](const PyCodeingest& s) { return s.store; })
      .def_prop_ro("embedbank", [](const PyCodeingest& s) { return s.embedbank; })
      .def_prop_ro("embedding_client", [](const PyCodeingest& s) { return s.client; })
      .def("process_file_chunks",
           [](PyCodeingest& s, nb::handle a, nb::handle f, nb::handle c, nb::handle l, nb::handle sid) {
             // All arguments are converted and type-checked while the GIL is still held, before
             // any native work starts.
             std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
             vm::Json chunks = arg_list(c, "chunks");
             std::string language = arg_str(l, "language"), session = arg_str(sid, "session_id");
             vm::Json out;
             {
               // The pipeline runs without the GIL. Adapters over Python objects take it back per
               // call, so other Python threads can run between those calls.
               nb::gil_scoped_release nogil;
               out = s.core->process_file_chunks(agent, path, chunks, language, session);
             }
             // Converting the answer needs the GIL, so it happens after the release scope has
             // closed.
             return from_json(out);
           },
           nb::arg("agent_id"), nb::arg("file_path"), nb::arg("chunks"), nb::arg("language") = "auto",
           nb::arg("session_id") = "")
      .def_static("_enrich_keywords",
                  [](nb::handle chunk) {
                    // arg_dict produces a Json copy of the chunk, and the enrichment works on that
                    // copy.
                    vm::Json c = arg_dict(chunk, "chunk");
                    ci::enrich_keywords(c);
                    // The very map given is changed in place and returned.
                    chunk["keywords"] = from_json(c["keywords"]);
                    return nb::borrow(chunk);
                  },
                  nb::arg("chunk"))
      .def("_prepare_embedding_text",
           [](const PyCodeingest&, nb::handle chunk) {
             // Bound as an instance method, but the instance is ignored; the text depends only on
             // the chunk.
             return ci::prepare_embedding_text(arg_dict(chunk, "chunk"));
           },
           nb::arg("chunk"))
      .def_static("_generate_qa_hints",
                  [](nb::handle chunk) { return ci::generate_qa_hints(arg_dict(chunk, "chunk")); },
                  nb::arg("chunk"));
}

}  // namespace
}  // namespace vmpy

// Registers bind_codeingest under the name codeingest, so the submodule is added when the native
// module is built.
VM_REGISTER_BINDINGS(codeingest, vmpy::bind_codeingest);
