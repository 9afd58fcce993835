// velmora_mcp.zonvik_coding.codeingest: the code ingestion pipeline.
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "answer_before_store.hpp"
#include "code_adapters.hpp"
#include "code_objects.hpp"
#include "coding/codeingest/codeingest.hpp"
#include "coding/codeingest/embedding_text.hpp"
#include "coding/codeingest/keyword_enrichment.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace vmpy {
namespace {

namespace ci = vm::codeingest;
namespace cv = vm::chunkvault;

// A foreign code vector index: get_vector / add_vector_raw / embedding_client.
// Its errors reach the core as ForeignError (text str(e)), like the embedder's.
class PyVectorIndex final : public ce::ICodeVectorIndex {
 public:
  // Takes over the reference to the Python index object.
  explicit PyVectorIndex(nb::object index) : index_(std::move(index)) {}
  // The Python reference is released through release_with_gil, so the GIL is held when the
  // reference is dropped.
  ~PyVectorIndex() override {
    vmpy::release_with_gil(index_);
  }
  // A hash counts as present when get_vector's answer is truthy, so None, an empty list or any
  // other falsy answer counts as absent.
  bool has_vector(const std::string& agent, const std::string& hash) override {
    vmpy::Gil gil;
    // foreign wraps Python failures so the core sees them as ForeignError.
    return foreign([&] { return truthy(index_.attr("get_vector")(to_pystr(agent), to_pystr(hash))); });
  }
  void add_vector_raw(const std::string& agent, const std::string& hash, ce::StoredVectorPtr v) override {
    // The stored vector is converted to a Python list under the GIL before the foreign
    // add_vector_raw is called.
    vmpy::Gil gil;
    foreign([&] { index_.attr("add_vector_raw")(to_pystr(agent), to_pystr(hash), stored_to_py(*v)); });
  }
  std::shared_ptr<ce::ICodeEmbedder> embedder() override {
    // The index's embedding_client attribute is read and wrapped anew on every call.
    vmpy::Gil gil;
    return foreign([&] { return embedder_for(index_.attr("embedding_client")); });
  }

 private:
  nb::object index_;
};

void bind_codeingest(nb::module_& native) {
  nb::module_ m = native.def_submodule("codeingest", "The code ingestion pipeline");
  nb::class_<PyCodeingest>(m, "Codeingest",
                           "Turns one file's chunks into stored chunk records for an agent.\n"
                           "\n"
                           "Each chunk (a copy; the caller's dicts are not changed) gets enriched\n"
                           "keywords and a content hash (\"hash_id\", the SHA-256 of its content with white\n"
                           "space collapsed); chunks whose hash has no vector yet take the chunk cache's\n"
                           "vector or are embedded in one batch. The records go to the coding context\n"
                           "store, whose answer is returned.")
      .def(nb::new_([](nb::handle store, nb::handle embedbank, nb::handle embedding_client) {
             // Builds the pipeline from a store, a vector index and an embedder, using native
             // objects directly where the cast succeeds and Python adapters otherwise.
             auto self = std::make_shared<PyCodeingest>();
             self->store = nb::borrow(store);
             self->embedbank = nb::borrow(embedbank);
             std::shared_ptr<cv::ICodingContextStore> s;
             std::shared_ptr<cv::CodingContextStore> native_store;
             // Unlike Codefinder's exact type test, try_cast also accepts subclasses of the native
             // store, and those are then called natively rather than through their Python methods.
             if (nb::try_cast(store, native_store) && native_store) s = native_store;
             else s = std::make_shared<PyStore>(nb::borrow(store));
             std::shared_ptr<ce::ICodeVectorIndex> idx;
             PyCodeembeds* native_index = nullptr;
             // A Codeembeds hands over its core, which serves as the vector index; any other
             // object is wrapped in PyVectorIndex.
             if (nb::try_cast(embedbank, native_index) && native_index) idx = native_index->core;
             else idx = std::make_shared<PyVectorIndex>(nb::borrow(embedbank));
             std::shared_ptr<ce::ICodeEmbedder> emb;
             // A falsy client, None included, falls back to embedbank.embedding_client, which must
             // then exist; the chosen client is kept so the property returns it.
             if (truthy(embedding_client)) {
               self->client = nb::borrow(embedding_client);
               emb = embedder_for(embedding_client);
             } else {
               self->client = embedbank.attr("embedding_client");
               emb = embedder_for(self->client);
             }
             // The core holds the three parts, and self keeps the Python objects they came from
             // alive.
             self->core = std::make_shared<ci::Codeingest>(s, idx, emb);
             return self;
           }),nb::arg("store"), nb::arg("embedbank"), nb::arg("embedding_client") = nb::none(),
           "An ingester writing to ``store`` (a CodingContextStore or an object with its\n"
           "calls) and ``embedbank`` (a Codeembeds or an object with its calls).\n"
           "``embedding_client`` (an object with ``embed``/``embed_batch``) embeds the\n"
           "chunks; when it is None or false the vector store's own client is used.")
      .def_prop_ro(
          "store", [](const PyCodeingest& s) { return s.store; }, "The coding context store written to.")
      .def_prop_ro(
          "embedbank", [](const PyCodeingest& s) { return s.embedbank; }, "The code vector store written to.")
      .def_prop_ro(
          "embedding_client", [](const PyCodeingest& s) { return s.client; }, "The client that embeds chunks.")
      .def(
          "process_file_chunks",
          [](PyCodeingest& s, nb::handle a, nb::handle f, nb::handle c, nb::handle l, nb::handle sid) {
            // The top-level arguments are checked before any work; chunks must be a list, and the
            // individual chunks are handled by the core.
            std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
            vm::Json chunks = arg_list(c, "chunks");
            std::string language = arg_str(l, "language"), session = arg_str(sid, "session_id");
            // The hook lets the store's answer be returned to Python, and from_json turns it into
            // a dict or None.
            return answer_among_before_store(
                [&](const auto& hook) {
                  return s.core->process_file_chunks(agent, path, chunks, language, session, hook);
                },
                from_json);
          },
          nb::sig("def process_file_chunks(self, agent_id: str, file_path: str, chunks: list[dict[str, typing.Any]], "
                  "language: str = 'auto', session_id: str = '') -> dict[str, typing.Any] | None"),
          nb::arg("agent_id").none(), nb::arg("file_path").none(), nb::arg("chunks").none(),
          nb::arg("language").none() = "auto", nb::arg("session_id").none() = "",
          "Store the chunks of file ``file_path`` (str) for agent ``agent_id`` (str).\n"
          "\n"
          "``chunks`` is a list of chunk dicts (name, type, content, start_line,\n"
          "end_line, ...); ``language`` (str, default \"auto\") and ``session_id`` (str,\n"
          "default \"\") are recorded with them. Returns the store's answer to\n"
          "store_file_chunks (a dict or None). Raises TypeError when ``chunks`` is not a\n"
          "list or a chunk is not a dict.")
      .def_static(
          "_enrich_keywords",
          [](nb::handle chunk) {
            vm::Json c = arg_dict(chunk, "chunk");
            // Keywords are computed on a JSON copy; only the "keywords" key is then written back
            // into the caller's dict.
            ci::enrich_keywords(c);
            // The very map given is changed in place and returned.
            chunk["keywords"] = from_json(c["keywords"]);
            return nb::borrow(chunk);
          },
          nb::sig("def _enrich_keywords(chunk: dict[str, typing.Any]) -> list[str]"),
          nb::arg("chunk").none())
      .def(
          "_prepare_embedding_text",
          [](const PyCodeingest&, nb::handle chunk) { return ci::prepare_embedding_text(arg_dict(chunk, "chunk")); },
          nb::sig("def _prepare_embedding_text(self, chunk: dict[str, typing.Any]) -> str"),
          nb::arg("chunk").none())
      .def_static(
          "_generate_qa_hints", [](nb::handle chunk) { return ci::generate_qa_hints(arg_dict(chunk, "chunk")); },
          nb::sig("def _generate_qa_hints(chunk: dict[str, typing.Any]) -> list[str]"),
          nb::arg("chunk").none());
  // Gives the class a typed __init__ signature, since the constructor is bound through nb::new_
  // with untyped handles.
  vmpy::describe_new(m.attr("Codeingest"),
                     "def __init__(self, store: velmora_mcp._native.chunkvault.CodingContextStore, "
                     "embedbank: velmora_mcp._native.codeembeds.Codeembeds, "
                     "embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None) -> None");
}

}  // namespace
}  // namespace vmpy

// Hands bind_codeingest to the registration macro under the name codeingest.
VM_REGISTER_BINDINGS(codeingest, vmpy::bind_codeingest);
