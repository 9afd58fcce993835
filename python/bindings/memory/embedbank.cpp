// velmora_mcp.zonvik.embedbank: the memory vector store.
#include <nanobind/stl/shared_ptr.h>

#include "answer_before_store.hpp"
#include "embedbank_binding.hpp"
#include "py_records.hpp"

namespace vmpy {
namespace {

using eb::LocalEmbedbank;
using Bank = std::shared_ptr<LocalEmbedbank>;

// Imports pathlib on each call and wraps the string in a Path, so the path getters below hand
// Python a pathlib.Path rather than a str.
nb::object as_path(const std::string& p) { return nb::module_::import_("pathlib").attr("Path")(to_pystr(p)); }

// A search's arguments, gated in declaration order: numbers first, then
// exact types.
struct SearchArgs {
  // The agent id and query as converted by arg_str; both are filled in by search_args before any
  // search runs.
  std::string agent, query;
  nb::list memories = new_list();  // not made: search_args gives every member
  // Converted by the caller before search_args runs, so a bad top_k is reported before any bad
  // string or list argument.
  int64_t top_k;
};
// The braced initializer runs agent, query, then memories in that order, so when two arguments are
// wrong the one reported is the earlier of these; top_k arrives already converted.
SearchArgs search_args(int64_t top_k, nb::handle a, nb::handle q, nb::handle m) {
  // A braced list is evaluated in order; no empty list is made first.
  return SearchArgs{arg_str(a, "agent_id"), arg_str(q, "query"), arg_pylist(m, "memories"), top_k};
}

// Registers the embedbank submodule: the LocalEmbedbank class, then the module-level
// get_embedbank, reset_embedbank and _embedbank_singleton functions, and finally the
// Python-visible __init__ signature.
void bind_embedbank(nb::module_& native) {
  nb::module_ m = native.def_submodule("embedbank", "The memory vector store");
  // The constructor returns a std::shared_ptr, and get_embedbank returns the same pointer type, so
  // Python wrappers share ownership of the C++ store.
  nb::class_<LocalEmbedbank>(m, "LocalEmbedbank",
                             "The memory vector store: one embedding per memory id for each agent, kept\n"
                             "in <root>/agents/<agent>/vectors.json, and keyword, semantic and hybrid\n"
                             "search over memory records the caller hands in (lists of memory dicts with\n"
                             "\"id\" and text). Safe to use from several threads and processes.\n"
                             "\n"
                             "A failed embedding (an all-zero vector) is never stored; a failed save is\n"
                             "reported by the call's result and one \"[Embedbank] \" line.")
      .def(nb::new_([](nb::handle root_path, nb::handle embedding_client, nb::handle auto_embed) {
             // auto_embed is converted before root_path, so a failure in either is reported in
             // that order.
             bool autoe = arg_bool(auto_embed);
             std::string root = arg_str(root_path, "root_path");
             // Left empty when embedding_client is None; the store then gets a null embedder, and
             // per the docstring it uses the process-wide client.
             std::shared_ptr<eb::IMemoryEmbedder> embedder;
             // Adapting the client inspects Python objects, so it happens here while the GIL is
             // still held, not inside without_gil.
             if (!embedding_client.is_none()) embedder = memory_embedder_for(embedding_client);
             // Construction runs with the GIL released, so other Python threads keep running while
             // the store makes its folder absolute and creates it.
             return without_gil([&] { return std::make_shared<LocalEmbedbank>(root, embedder, autoe); });
           }),nb::arg("root_path").none() = "./.zonvik_data", nb::arg("embedding_client").none() = nb::none(),
           nb::arg("auto_embed").none() = true,
           "Open the store at ``root_path`` (str, default \"./.zonvik_data\"; made absolute\n"
           "and created).\n"
           "\n"
           "Args:\n"
           "    embedding_client: an object with ``embed(text)``, or None for the\n"
           "        process-wide client (cache under <root>/.embedding_cache).\n"
           "    auto_embed: taken by truth, default True.")
      .def_prop_ro(
          "root_path", [](const LocalEmbedbank& s) { return as_path(s.root_path()); },
          nb::for_getter(nb::sig("def root_path(self) -> pathlib.Path")), "The store's folder (pathlib.Path, absolute).")
      .def_prop_ro("auto_embed", &LocalEmbedbank::auto_embed, "The auto_embed setting given (bool).")
      .def_prop_ro(
          "embedding_client", [](const LocalEmbedbank& s) { return memory_client_object(s.embedder()); },
          "The client that embeds texts.")
      .def(
          "_get_agent_path",
          [](const LocalEmbedbank& s, nb::handle a) { return as_path(s.agent_path(arg_str(a, "agent_id"))); },
          nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"),
          nb::arg("agent_id").none())
      .def(
          "_get_vectors_path",
          [](const LocalEmbedbank& s, nb::handle a) { return as_path(s.vectors_path(arg_str(a, "agent_id"))); },
          nb::sig("def _get_vectors_path(self, agent_id: str) -> pathlib.Path"),
          nb::arg("agent_id").none())
      .def_static(
          "_to_list",
          [](nb::handle vector) -> nb::object {
            // Checked first: Float32Array and PlainVector both have tolist(). For a PlainVector it
            // returns the same cached list that .data would.
            if (has_attr(vector, "tolist")) return vector.attr("tolist")();
            // Reached only for objects without tolist() that do expose a data attribute; that
            // attribute is returned as it is.
            if (has_attr(vector, "data")) return vector.attr("data");
            // Fallback for any other iterable: copies its items into a new list.
            return nb::list(vector);
          },
          nb::sig("def _to_list(vector: velmora_mcp._native.embedding.Float32Array"
                  " | velmora_mcp._native.embedding.PlainVector | list[float]) -> list[float]"),
          nb::arg("vector"))
      .def(
          "_load_vectors",
          [](LocalEmbedbank& s, nb::handle a) {
            // Converted while the GIL is held; the JSON load itself runs without the GIL, and
            // without_gil_json turns the resulting JSON into a Python dict.
            std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.load_vectors(agent); });
          },
          nb::sig("def _load_vectors(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none())
      .def(
          "_save_vectors",
          [](LocalEmbedbank& s, nb::handle a, nb::handle v) {
            std::string agent = arg_str(a, "agent_id");
            // The dict is copied into JSON before the GIL is released, because the save must not
            // touch Python objects.
            vm::Json vectors = arg_dict(v, "vectors");
            without_gil([&] { s.save_vectors(agent, vectors); });
          },
          nb::sig("def _save_vectors(self, agent_id: str, vectors: dict[str, typing.Any]) -> None"),
          nb::arg("agent_id").none(), nb::arg("vectors").none())
      .def(
          "add_vector",
          [](LocalEmbedbank& s, nb::handle a, nb::handle e, nb::handle t) -> nb::object {
            // All three strings are converted before anything is embedded, so a type error leaves
            // the store untouched.
            std::string agent = arg_str(a, "agent_id"), entry = arg_str(e, "entry_id"), text = arg_str(t, "text");
            // The list is made before the vector is stored; a save that
            // fails after it answers None.
            bool stored = false;
            nb::object list = answer_before_store<std::vector<double>>(
                [&](const auto& hook) {
                  // The hook passed to add_vector is what answer_before_store uses to build the
                  // list; stored records whether add_vector reported a kept vector.
                  stored = s.add_vector(agent, entry, text, {}, hook).has_value();
                },
                float_list);
            // When embedding or saving failed, the list already built is dropped and None is
            // returned instead.
            return stored ? list : nb::none();
          },
          nb::sig("def add_vector(self, agent_id: str, entry_id: str, text: str) -> list[float] | None"),
          nb::arg("agent_id").none(), nb::arg("entry_id").none(), nb::arg("text").none(),
          "Embed ``text`` (str) and store the vector as ``entry_id`` (str) of the agent\n"
          "``agent_id`` (str); an existing entry keeps its place. Returns the stored\n"
          "vector as a list of floats, or None when embedding or saving failed.")
      .def(
          "add_vectors_batch",
          [](LocalEmbedbank& s, nb::handle a, nb::handle e) {
            std::string agent = arg_str(a, "agent_id");
            // The entries list is copied into JSON under the GIL so that the batch can run without
            // Python objects.
            vm::Json entries = arg_list(e, "entries");
            // The added count is wrapped in vm::Json only so the generic helper can return it;
            // from_json turns it back into a Python int.
            return answer_among_before_store(
                [&](const auto& hook) { return vm::Json(s.add_vectors_batch(agent, entries, {}, hook)); }, from_json);
          },
          nb::sig("def add_vectors_batch(self, agent_id: str, entries: list[dict[str, typing.Any]]) -> int"),
          nb::arg("agent_id").none(), nb::arg("entries").none(),
          "Embed every record of ``entries`` (a list of memory dicts) that has an id and\n"
          "a text but no stored vector, and save once. Returns the number added (0 after\n"
          "a failed save).")
      .def(
          "get_vector",
          [](LocalEmbedbank& s, nb::handle a, nb::handle e) -> nb::object {
            std::string agent = arg_str(a, "agent_id"), entry = arg_str(e, "entry_id");
            // A null pointer means no vector is stored for that entry.
            vm::embedding::VectorPtr v = without_gil([&] { return s.get_vector(agent, entry); });
            // wrap_vector yields a Float32Array or a PlainVector depending on the vector's
            // backing.
            return v ? wrap_vector(v) : nb::none();
          },
          nb::sig("def get_vector(self, agent_id: str, entry_id: str) -> velmora_mcp._native.embedding.Float32Array"
                  " | velmora_mcp._native.embedding.PlainVector | None"),
          nb::arg("agent_id").none(), nb::arg("entry_id").none(),
          "The stored vector of ``entry_id`` (str) of the agent, or None.")
      .def(
          "delete_vector",
          [](LocalEmbedbank& s, nb::handle a, nb::handle e) {
            std::string agent = arg_str(a, "agent_id"), entry = arg_str(e, "entry_id");
            // The bool comes straight from the store: True only when a vector was removed and the
            // save went through.
            return without_gil([&] { return s.delete_vector(agent, entry); });
          },
          nb::sig("def delete_vector(self, agent_id: str, entry_id: str) -> bool"),
          nb::arg("agent_id").none(), nb::arg("entry_id").none(),
          "Delete the vector of ``entry_id`` (str). Returns True when one was removed and saved.")
      .def(
          "get_stats",
          [](LocalEmbedbank& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            // The stats are gathered without the GIL. The cache_size entry comes from the
            // embedder, and a Python client adapter takes the GIL back itself for that call.
            return without_gil_json([&] { return s.get_stats(agent); });
          },
          nb::sig("def get_stats(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(),
          "A dict with \"agent_id\", \"vector_count\", \"dimension\" and \"cache_size\" (the client's cache entries).")
      .def(
          "clear_vectors",
          [](LocalEmbedbank& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            // Any OSError from removing the file is raised from here, after the GIL is reacquired.
            without_gil([&] { s.clear_vectors(agent); });
          },
          nb::sig("def clear_vectors(self, agent_id: str) -> None"),
          nb::arg("agent_id").none(),
          "Delete the agent's vector file and forget its vectors. Raises OSError when the file cannot be removed.")
      .def(
          "keyword_search",
          [](const LocalEmbedbank&, nb::handle q, nb::handle m, nb::handle k) {
            // Numbers are converted first, then the strings, then the list, matching the order
            // used by the other searches.
            int64_t top_k = arg_int(k, "top_k");
            std::string query = arg_str(q, "query");
            nb::list memories = arg_pylist(m, "memories");
            // The store is not used here; ranking works on the Python list directly, with the GIL
            // held throughout.
            return PyKeywordSearch().run(query, memories, top_k);
          },
          nb::sig("def keyword_search(self, query: str, memories: list[dict[str, typing.Any]], top_k: int = 5) "
                  "-> list[dict[str, typing.Any]]"),
          nb::arg("query").none(), nb::arg("memories").none(), nb::arg("top_k").none() = 5,
          "Rank ``memories`` (a list of memory dicts) by the words of ``query`` (str).\n"
          "Returns at most ``top_k`` (int, default 5) copies of the matching records,\n"
          "best first, each with \"keyword_score\".")
      .def(
          "semantic_search",
          [](LocalEmbedbank& s, nb::handle a, nb::handle q, nb::handle m, nb::handle k, nb::handle t) {
            // top_k and threshold are converted before search_args reads the agent id, query and
            // memories.
            int64_t top_k = arg_int(k, "top_k");
            double threshold = arg_float(t, "threshold");
            SearchArgs x = search_args(top_k, a, q, m);
            // Example with top_k 5 and threshold 0.0: every record with a stored vector whose
            // score is at least 0.0 competes for five slots, best first.
            return py_semantic_search(s, x.agent, x.query, x.memories, x.top_k, threshold);
          },
          nb::sig("def semantic_search(self, agent_id: str, query: str, memories: list[dict[str, typing.Any]], top_k: int = 5, "
                  "threshold: float = 0.0) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("memories").none(), nb::arg("top_k").none() = 5,
          nb::arg("threshold").none() = 0.0,
          "Rank the agent's ``memories`` (a list of memory dicts) by cosine similarity of\n"
          "their stored vectors to the embedding of ``query`` (str). Returns at most\n"
          "``top_k`` (int, default 5) copies with \"semantic_score\" >= ``threshold``\n"
          "(float, default 0.0), best first; an empty list when the query cannot be embedded.")
      .def(
          "hybrid_search",
          [](LocalEmbedbank& s, nb::handle a, nb::handle q, nb::handle m, nb::handle k, nb::handle sw, nb::handle kw,
             nb::handle t) {
            // Each weight is applied as given, so weights that do not sum to 1 are kept as passed.
            double semantic_weight = arg_float(sw, "semantic_weight");
            double keyword_weight = arg_float(kw, "keyword_weight");
            int64_t top_k = arg_int(k, "top_k");
            double threshold = arg_float(t, "threshold");
            // The four numbers are all converted before the agent id, query and memories.
            SearchArgs x = search_args(top_k, a, q, m);
            // Worked example with the default weights: a hit whose semantic score is the best
            // (scaled to 1.0) and whose keyword score is half the best (0.5) gets 0.6*1.0 +
            // 0.4*0.5 = 0.8.
            return py_hybrid_search(s, x.agent, x.query, x.memories, x.top_k, semantic_weight, keyword_weight,
                                    threshold);
          },
          nb::sig("def hybrid_search(self, agent_id: str, query: str, memories: list[dict[str, typing.Any]], top_k: int = 5, "
                  "semantic_weight: float = 0.6, keyword_weight: float = 0.4, threshold: float = 0.0) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("memories").none(), nb::arg("top_k").none() = 5,
          nb::arg("semantic_weight").none() = 0.6, nb::arg("keyword_weight").none() = 0.4,
          nb::arg("threshold").none() = 0.0,
          "Combine semantic and keyword ranking of the agent's ``memories`` (a list of memory dicts).\n"
          "Each hit's \"hybrid_score\" is ``semantic_weight`` (default 0.6) times its semantic score plus\n"
          "``keyword_weight`` (default 0.4) times its keyword score, each scaled by the best of its kind,\n"
          "rounded to 3 places; hits below ``threshold`` (float, default 0.0) are dropped. Returns at most\n"
          "``top_k`` (int, default 5) copies, best first, with \"hybrid_score\", \"semantic_score\" and "
          "\"keyword_score\".");

  m.def(
      "get_embedbank",
      [](nb::handle root_path) {
        // Converted under the GIL; the singleton lookup or creation then runs without it.
        std::string root = arg_str(root_path, "root_path");
        // Only the first call's root_path creates the store; later calls return that same pointer
        // whatever path they pass.
        return without_gil([&] { return eb::get_embedbank(root); });
      },
      nb::sig("def get_embedbank(root_path: str = './.zonvik_data') -> LocalEmbedbank"),
      nb::arg("root_path").none() = "./.zonvik_data",
      "The process-wide LocalEmbedbank, created on first use at ``root_path`` (str,\n"
      "default \"./.zonvik_data\"); later calls return the same store. A LocalRecallbase\n"
      "uses the store of its own folder: this one when its root is this store's.");
  // Only forgets the module's reference; Python objects already holding the old store keep it
  // alive.
  m.def(
      "reset_embedbank", [] { without_gil([&] { eb::reset_embedbank(); }); },
      "Forget the process-wide store; the next get_embedbank() creates a new one.");
  // Returns the current singleton without creating one; an empty pointer reaches Python as None.
  m.def("_embedbank_singleton", [] { return eb::peek_embedbank(); });
  // nb::new_ takes bare handles, so this sets the readable __init__ signature, including the
  // concrete client type.
  vmpy::describe_new(m.attr("LocalEmbedbank"),
                     "def __init__(self, root_path: str = './.zonvik_data', "
                     "embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None, "
                     "auto_embed: bool = True) -> None");
}

}  // namespace
}  // namespace vmpy

// Registers bind_embedbank under the name embedbank, so the submodule is built when the native
// module loads.
VM_REGISTER_BINDINGS(embedbank, vmpy::bind_embedbank);
