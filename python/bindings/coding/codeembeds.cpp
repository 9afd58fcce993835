// velmora_mcp.zonvik_coding.codeembeds: the code vector store.
#include <nanobind/stl/shared_ptr.h>

#include "answer_before_store.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "code_adapters.hpp"
#include "code_objects.hpp"

namespace vmpy {
namespace {

// Builds a pathlib.Path by importing pathlib on each call, so root and agent paths reach Python as
// Path objects rather than str; the GIL must be held.
nb::object as_path(const std::string& p) { return nb::module_::import_("pathlib").attr("Path")(to_pystr(p)); }

// Turns a JSON array of hash ids into strings and rejects the whole call with a Type error at the
// first element that is not a string, so a list like ["a", 3] looks up or deletes nothing.
std::vector<std::string> text_list(const vm::Json& list) {
  std::vector<std::string> out;
  for (const auto& x : list) {
    if (!x.is_string())
      throw vm::Error(vm::ErrorKind::Type, std::string("hash_id must be str, not ") + vm::py_type_name(x));
    out.push_back(x.get<std::string>());
  }
  return out;
}

// Shared by add_vector and get_vector: a null pointer becomes None, otherwise the stored vector is
// converted and checked under the operation's name, so a bad result names the method that produced
// it.
nb::object stored_or_none(const ce::StoredVectorPtr& v, const char* op) {
  if (!v) return nb::none();
  nb::object out = stored_to_py(*v);
  check_result_list(out, op);
  return out;
}

// Registers the codeembeds submodule and its class; each method checks its Python arguments with
// the GIL held, then runs the core's work with the GIL released.
void bind_codeembeds(nb::module_& native) {
  nb::module_ m = native.def_submodule("codeembeds", "The code vector store");
  nb::class_<PyCodeembeds>(m, "Codeembeds",
                           "The code vector store: for each agent, a map from chunk hash to embedding\n"
                           "vector, kept in <root>/agents/<agent>/vectors.json. Safe to use from several\n"
                           "threads and processes; a file that fails to load is moved aside before a\n"
                           "save replaces it. Every ``agent_id`` and ``hash_id`` is a str.")
      .def(nb::new_([](nb::handle root_path, nb::handle embedding_client) {
             // The root is read first, so a non-str root raises before any embedder is built.
             std::string root = arg_str(root_path, "root_path");
             auto self = std::make_shared<PyCodeembeds>();
             std::shared_ptr<ce::ICodeEmbedder> embedder;
             // A caller's client is wrapped while the GIL is held because embedder_for works on
             // the Python object; with None the pointer stays empty and the core chooses its own
             // embedder.
             if (!embedding_client.is_none()) embedder = embedder_for(embedding_client);
             // Opening the store may touch the file system, so it runs without the GIL; self is
             // captured by reference and outlives the call.
             without_gil([&] { self->core = std::make_shared<ce::Codeembeds>(root, embedder); });
             if (!embedding_client.is_none()) {
               self->client = nb::borrow(embedding_client);
             } else {
               // With no client passed, the core's embedder is taken as a ClientEmbedder so that
               // the embedding_client property hands back the same client object the core embeds
               // with.
               auto* native = dynamic_cast<ce::ClientEmbedder*>(self->core->embedder().get());
               self->client = nb::cast(native->client());
             }
             return self;
           }),nb::arg("root_path").none() = "./.zonvik_coding", nb::arg("embedding_client") = nb::none(),
           "Open the store at ``root_path`` (str, default \"./.zonvik_coding\"; made\n"
           "absolute). ``embedding_client`` is an object with ``embed``/``embed_batch``,\n"
           "or None for the process-wide client (cache under <root>/.embedding_cache).")
      .def_prop_ro(
          "root_path", [](const PyCodeembeds& s) { return as_path(s.core->root_path()); },
          nb::for_getter(nb::sig("def root_path(self) -> pathlib.Path")), "The store's folder (pathlib.Path, absolute).")
      .def_prop_ro(
          "embedding_client", [](const PyCodeembeds& s) { return s.client; }, "The client that embeds texts.")
      .def(
          "_get_agent_path",
          [](const PyCodeembeds& s, nb::handle a) { return as_path(s.core->agent_path(arg_str(a, "agent_id"))); },
          nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"),
          nb::arg("agent_id").none())
      .def(
          "_get_vectors_path",
          [](const PyCodeembeds& s, nb::handle a) { return as_path(s.core->vectors_path(arg_str(a, "agent_id"))); },
          nb::sig("def _get_vectors_path(self, agent_id: str) -> pathlib.Path"),
          nb::arg("agent_id").none())
      .def_static(
          "_to_list",
          [](nb::handle vector) {
            // Objects with tolist convert themselves; anything else is iterated into a list;
            // either way the result is checked to be a list of numbers under the name _to_list.
            nb::object out = has_attr(vector, "tolist") ? vector.attr("tolist")() : nb::object(nb::list(vector));
            check_result_list(out, "_to_list");
            return out;
          },
          nb::sig("def _to_list(vector: velmora_mcp._native.embedding.Float32Array"
                  " | velmora_mcp._native.embedding.PlainVector | list[float]) -> list[float]"),
          nb::arg("vector"))
      .def(
          "_load_vectors",
          [](PyCodeembeds& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            // The snapshot is taken without the GIL, and the dict is built from it afterwards with
            // the GIL held.
            ce::VectorSnapshot snap = without_gil([&] { return s.core->load_vectors(agent); });
            // A fresh dict over immutable values: no reader ever sees a map
            // that a writer is changing.
            nb::dict out = new_dict();
            for (const auto& [k, v] : *snap) out[to_pystr(k)] = stored_to_py(*v);
            return out;
          },
          nb::sig("def _load_vectors(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none())
      .def(
          "_save_vectors",
          [](PyCodeembeds& s, nb::handle a, nb::handle vectors) {
            std::string agent = arg_str(a, "agent_id");
            // The whole dict is converted to JSON first, so a bad value fails before anything is
            // written; each entry becomes a stored vector and the map is moved into one save.
            vm::Json map = arg_dict(vectors, "vectors");
            ce::VectorMap vm_map;
            for (auto it = map.begin(); it != map.end(); ++it) vm_map[it.key()] = ce::make_stored(it.value());
            without_gil([&] { s.core->save_vectors(agent, std::move(vm_map)); });
          },
          nb::sig("def _save_vectors(self, agent_id: str, vectors: dict[str, typing.Any]) -> None"),
          nb::arg("agent_id").none(), nb::arg("vectors").none())
      .def(
          "add_vector",
          [](PyCodeembeds& s, nb::handle a, nb::handle h, nb::handle t) {
            // All three arguments are checked before embedding starts, so a non-str argument
            // raises without the client being called.
            std::string agent = arg_str(a, "agent_id"), hash = arg_str(h, "hash_id"), text = arg_str(t, "text");
            ce::StoredVectorPtr v;
            // The hook lets the core hand over the vector before it is stored, and the second
            // lambda builds the Python list from it then; v keeps whatever the core finally
            // returned.
            nb::object made = answer_before_store<ce::StoredVectorPtr>(
                [&](const auto& hook) { v = s.core->add_vector(agent, hash, text, hook); },
                [](const ce::StoredVectorPtr& stored) { return stored_or_none(stored, "add_vector"); });
            // A vector stored was made before; a failed save answers None,
            // and a zero vector (never stored) is made now.
            if (!v || !made.is_valid()) return stored_or_none(v, "add_vector");
            // Here a vector was stored and the hook already built its list, so that answer is
            // returned as is.
            return made;
          },
          nb::sig("def add_vector(self, agent_id: str, hash_id: str, text: str) -> list[float] | None"),
          nb::arg("agent_id").none(), nb::arg("hash_id").none(), nb::arg("text").none(),
          "Embed ``text`` (str) and store the vector under ``hash_id``. Returns the\n"
          "vector, or None when embedding failed (logged). A failed embedding's zero\n"
          "vector is not stored, so the chunk is embedded again next time.")
      .def(
          "add_vector_raw",
          [](PyCodeembeds& s, nb::handle a, nb::handle h, nb::handle vec) {
            std::string agent = arg_str(a, "agent_id"), hash = arg_str(h, "hash_id");
            // The list is converted into a stored vector while the GIL is held, and only the save
            // runs without it.
            auto stored = ce::make_stored(arg_list(vec, "vector"));
            without_gil([&] { s.core->add_vector_raw(agent, hash, stored); });
          },
          nb::sig("def add_vector_raw(self, agent_id: str, hash_id: str, vector: list[float]) -> None"),
          nb::arg("agent_id").none(), nb::arg("hash_id").none(), nb::arg("vector").none(),
          "Store ``vector`` (a list of numbers) under ``hash_id`` as given, without embedding.")
      .def(
          "get_vector",
          [](PyCodeembeds& s, nb::handle a, nb::handle h) {
            std::string agent = arg_str(a, "agent_id"), hash = arg_str(h, "hash_id");
            // The lookup may load the agent's file, so it runs without the GIL; a missing hash
            // gives a null pointer and therefore None.
            ce::StoredVectorPtr v = without_gil([&] { return s.core->get_vector(agent, hash); });
            return stored_or_none(v, "get_vector");
          },
          nb::sig("def get_vector(self, agent_id: str, hash_id: str) -> list[float] | None"),
          nb::arg("agent_id").none(), nb::arg("hash_id").none(), "The vector stored under ``hash_id``, or None.")
      .def(
          "get_vectors_batch",
          [](PyCodeembeds& s, nb::handle a, nb::handle ids) {
            std::string agent = arg_str(a, "agent_id");
            vm::Json list = arg_list(ids, "hash_ids");
            // text_list rejects a non-str id before any lookup; ids the store lacks are absent
            // from the returned map and so from the dict.
            std::vector<std::string> hash_ids = text_list(list);
            ce::VectorMap found = without_gil([&] { return s.core->get_vectors_batch(agent, hash_ids); });
            nb::dict out = new_dict();
            for (const auto& [k, v] : found) out[to_pystr(k)] = stored_to_py(*v);
            return out;
          },
          nb::sig("def get_vectors_batch(self, agent_id: str, hash_ids: list[str]) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("hash_ids").none(),
          "The stored vectors of ``hash_ids`` (a list of str) as a dict of hash to vector; missing ones are left out.")
      .def(
          "delete_vector",
          [](PyCodeembeds& s, nb::handle a, nb::handle h) {
            std::string agent = arg_str(a, "agent_id"), hash = arg_str(h, "hash_id");
            // The core's bool goes straight to Python; False means nothing was stored under the
            // hash.
            return without_gil([&] { return s.core->delete_vector(agent, hash); });
          },
          nb::sig("def delete_vector(self, agent_id: str, hash_id: str) -> bool"),
          nb::arg("agent_id").none(), nb::arg("hash_id").none(),
          "Delete the vector under ``hash_id``. Returns True when one was removed.")
      .def(
          "delete_vectors",
          [](PyCodeembeds& s, nb::handle a, nb::handle ids) {
            std::string agent = arg_str(a, "agent_id");
            std::vector<std::string> hash_ids = text_list(arg_list(ids, "hash_ids"));
            // The hook lets the removed count be answered around the single save; the count
            // travels as JSON and from_json turns it back into a Python int.
            return answer_among_before_store(
                [&](const auto& hook) { return vm::Json(s.core->delete_vectors(agent, hash_ids, hook)); }, from_json);
          },
          nb::sig("def delete_vectors(self, agent_id: str, hash_ids: list[str]) -> int"),
          nb::arg("agent_id").none(), nb::arg("hash_ids").none(),
          "Delete the vectors under ``hash_ids`` (a list of str), saving once. Returns the number removed.")
      .def(
          "clear_vectors",
          [](PyCodeembeds& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            // Clearing deletes a file, so it runs without the GIL.
            without_gil([&] { s.core->clear_vectors(agent); });
          },
          nb::sig("def clear_vectors(self, agent_id: str) -> None"),
          nb::arg("agent_id").none(), "Delete the agent's vector file and forget its vectors.")
      .def(
          "get_stats",
          [](PyCodeembeds& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            // The stats are built as JSON without the GIL and converted to a dict afterwards.
            return without_gil_json([&] { return s.core->get_stats(agent); });
          },
          nb::sig("def get_stats(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), "A dict with \"agent_id\", \"vector_count\" and \"dimension\".");
  // Gives the class a typed __init__ signature, since the constructor is bound through nb::new_
  // with untyped handles.
  vmpy::describe_new(m.attr("Codeembeds"),
                     "def __init__(self, root_path: str = './.zonvik_coding', "
                     "embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None) -> None");
}

}  // namespace
}  // namespace vmpy

// Hands bind_codeembeds to the registration macro under the name codeembeds.
VM_REGISTER_BINDINGS(codeembeds, vmpy::bind_codeembeds);
