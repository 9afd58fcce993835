// velmora_mcp.zonvik.embedbank: the memory vector store.
#include <nanobind/stl/shared_ptr.h>

#include "embedbank_binding.hpp"
#include "memory/embedbank/keyword_scorer.hpp"

namespace vmpy {
namespace {

using eb::LocalEmbedbank;
using Bank = std::shared_ptr<LocalEmbedbank>;

nb::object as_path(const std::string& p) { return nb::module_::import_("pathlib").attr("Path")(to_pystr(p)); }

nb::list float_list(const std::vector<double>& xs) {
  nb::list out;
  for (double x : xs) out.append(nb::float_(x));
  return out;
}

// A search's arguments, gated in declaration order: numbers first, then
// exact types.
struct SearchArgs {
  std::string agent, query;
  vm::Json memories;
  int64_t top_k;
};
SearchArgs search_args(int64_t top_k, nb::handle a, nb::handle q, nb::handle m) {
  SearchArgs s;
  s.top_k = top_k;
  s.agent = arg_str(a, "agent_id");
  s.query = arg_str(q, "query");
  s.memories = arg_list(m, "memories");
  return s;
}

// keyword_search over the caller's records, read straight from the dicts as
// record.get reads them: nothing else of a record is converted, and each hit
// is dict(record) with "keyword_score" set in place or appended. Texts are
// viewed in place with the GIL held, and each record is scored before the
// next is read: only the truth test of a restatement that is not text can
// run Python code, and it runs before that record's views are taken.
class PyKeywordSearch {
 public:
  PyKeywordSearch() {
    static const char* const kNames[] = {"lossless_restatement", "content",      "keywords", "topic", "persons",
                                         "importance",           "keyword_score"};
    for (size_t i = 0; i < std::size(kNames); ++i) keys_[i] = nb::steal(PyUnicode_InternFromString(kNames[i]));
  }
  PyKeywordSearch(const PyKeywordSearch&) = delete;
  PyKeywordSearch& operator=(const PyKeywordSearch&) = delete;
  ~PyKeywordSearch() {
    for (PyObject* r : records_) Py_DECREF(r);
  }

  nb::list run(std::string_view query, const nb::list& memories, int64_t top_k) {
    nb::list out;
    eb::KeywordScorer scorer(query);
    if (scorer.empty()) return out;
    // By position, as a truth test may change the list; each record is held
    // for its copy.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memories.ptr()); ++i) {
      PyObject* record = PyList_GET_ITEM(memories.ptr(), i);
      bool matched = read(record, scorer);
      records_.push_back(record);
      Py_INCREF(record);
      if (matched) scorer.add(records_.size() - 1, fields_);
    }
    for (const eb::KeywordHit& h : scorer.ranked(top_k)) {
      nb::object copy = nb::steal(PyDict_Copy(records_[h.index]));
      if (!copy.is_valid()) nb::raise_python_error();
      copy[keys_[kScore]] = nb::float_(h.score);
      out.append(copy);
    }
    return out;
  }

 private:
  enum { kRestated, kContent, kKeywords, kTopic, kPersons, kImportance, kScore };

  [[noreturn]] static void no_attribute(nb::handle value, const char* attribute) {
    throw vm::Error(vm::ErrorKind::Attribute,
                    "'" + pytype_name(value) + "' object has no attribute '" + attribute + "'");
  }
  // record.get(key), borrowed: nullptr when absent.
  PyObject* get(PyObject* record, int key) {
    PyObject* v = PyDict_GetItemWithError(record, keys_[key].ptr());
    if (!v && PyErr_Occurred()) nb::raise_python_error();
    return v;
  }
  // The text of `value` (what .lower() accepts).
  static std::string_view text(PyObject* value) {
    if (!PyUnicode_Check(value)) no_attribute(value, "lower");
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(value, &n);
    if (!p) nb::raise_python_error();
    return {p, static_cast<size_t>(n)};
  }
  // The texts of a list or tuple, as [x.lower() for x in value] reads them;
  // only checked when `out` is null.
  static void texts(PyObject* value, std::vector<std::string_view>* out) {
    if (!PyList_Check(value) && !PyTuple_Check(value))
      vm::throw_type("'" + pytype_name(value) + "' object is not iterable");
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(value, i);
      if (out) out->push_back(text(item));
      else if (!PyUnicode_Check(item)) no_attribute(item, "lower");
    }
  }

  // Reads one record's fields, raising what the scorer's reads would raise;
  // the views beyond the text only for a record whose text matches.
  bool read(PyObject* record, eb::KeywordScorer& scorer) {
    if (!PyDict_Check(record)) no_attribute(record, "get");
    eb::KeywordFields& f = fields_;
    // record.get("lossless_restatement") or record.get("content", ""); a
    // true value that is not text has no lower().
    PyObject* searched = get(record, kRestated);
    if (searched && !PyUnicode_Check(searched)) {
      nb::object value = nb::borrow(searched);
      if (truthy(value)) no_attribute(value, "lower");
      searched = nullptr;
    }
    if (!searched || PyUnicode_GET_LENGTH(searched) == 0) searched = get(record, kContent);
    f.text = searched ? text(searched) : std::string_view();
    const bool matched = scorer.matches(f.text);
    f.keywords.clear();
    if (PyObject* v = get(record, kKeywords)) texts(v, matched ? &f.keywords : nullptr);
    f.topic = {};
    if (PyObject* topic = get(record, kTopic)) {
      if (!PyUnicode_Check(topic)) no_attribute(topic, "lower");
      if (matched) f.topic = text(topic);
    }
    f.persons.clear();
    if (PyObject* v = get(record, kPersons)) texts(v, matched ? &f.persons : nullptr);
    f.importance = 0.5;
    if (PyObject* v = get(record, kImportance)) {
      if (PyFloat_Check(v)) {
        f.importance = PyFloat_AS_DOUBLE(v);
      } else if (PyLong_Check(v)) {
        f.importance = PyLong_AsDouble(v);
        if (f.importance == -1.0 && PyErr_Occurred()) nb::raise_python_error();
      } else {
        vm::throw_type("unsupported operand type(s) for +: 'int' and '" + pytype_name(v) + "'");
      }
    }
    return matched;
  }

  nb::object keys_[kScore + 1];
  std::vector<PyObject*> records_;
  eb::KeywordFields fields_;
};

void bind_embedbank(nb::module_& native) {
  nb::module_ m = native.def_submodule("embedbank", "The memory vector store");
  nb::class_<LocalEmbedbank>(m, "LocalEmbedbank",
                             "The memory vector store: one embedding per memory id for each agent, kept\n"
                             "in <root>/agents/<agent>/vectors.json, and keyword, semantic and hybrid\n"
                             "search over memory records the caller hands in (lists of memory dicts with\n"
                             "\"id\" and text). Safe to use from several threads and processes.\n"
                             "\n"
                             "A failed embedding (an all-zero vector) is never stored; a failed save is\n"
                             "reported by the call's result and one \"[Embedbank] \" line.")
      .def(nb::new_([](nb::handle root_path, nb::handle embedding_client, nb::handle auto_embed) {
             bool autoe = arg_bool(auto_embed);
             std::string root = arg_str(root_path, "root_path");
             std::shared_ptr<eb::IMemoryEmbedder> embedder;
             if (!embedding_client.is_none()) embedder = memory_embedder_for(embedding_client);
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
          "The store's folder (pathlib.Path, absolute).")
      .def_prop_ro("auto_embed", &LocalEmbedbank::auto_embed, "The auto_embed setting given (bool).")
      .def_prop_ro(
          "embedding_client", [](const LocalEmbedbank& s) { return memory_client_object(s.embedder()); },
          "The client that embeds texts.")
      .def(
          "_get_agent_path",
          [](const LocalEmbedbank& s, nb::handle a) { return as_path(s.agent_path(arg_str(a, "agent_id"))); },
          nb::sig("def _get_agent_path(self, agent_id: str) -> str"),
          nb::arg("agent_id").none())
      .def(
          "_get_vectors_path",
          [](const LocalEmbedbank& s, nb::handle a) { return as_path(s.vectors_path(arg_str(a, "agent_id"))); },
          nb::sig("def _get_vectors_path(self, agent_id: str) -> str"),
          nb::arg("agent_id").none())
      .def_static(
          "_to_list",
          [](nb::handle vector) -> nb::object {
            if (nb::hasattr(vector, "tolist")) return vector.attr("tolist")();
            if (nb::hasattr(vector, "data")) return vector.attr("data");
            return nb::list(vector);
          },
          nb::sig("def _to_list(vector: velmora_mcp._native.embedding.Float32Array"
                  " | velmora_mcp._native.embedding.PlainVector | list[float]) -> list[float]"),
          nb::arg("vector"))
      .def(
          "_load_vectors",
          [](LocalEmbedbank& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.load_vectors(agent); });
          },
          nb::sig("def _load_vectors(self, agent_id: str) -> dict"),
          nb::arg("agent_id").none())
      .def(
          "_save_vectors",
          [](LocalEmbedbank& s, nb::handle a, nb::handle v) {
            std::string agent = arg_str(a, "agent_id");
            vm::Json vectors = arg_dict(v, "vectors");
            without_gil([&] { s.save_vectors(agent, vectors); });
          },
          nb::sig("def _save_vectors(self, agent_id: str, vectors: dict) -> None"),
          nb::arg("agent_id").none(), nb::arg("vectors").none())
      .def(
          "add_vector",
          [](LocalEmbedbank& s, nb::handle a, nb::handle e, nb::handle t) -> nb::object {
            std::string agent = arg_str(a, "agent_id"), entry = arg_str(e, "entry_id"), text = arg_str(t, "text");
            std::optional<std::vector<double>> v = without_gil([&] { return s.add_vector(agent, entry, text); });
            return v ? nb::object(float_list(*v)) : nb::none();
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
            vm::Json entries = arg_list(e, "entries");
            return without_gil([&] { return s.add_vectors_batch(agent, entries); });
          },
          nb::sig("def add_vectors_batch(self, agent_id: str, entries: list) -> int"),
          nb::arg("agent_id").none(), nb::arg("entries").none(),
          "Embed every record of ``entries`` (a list of memory dicts) that has an id and\n"
          "a text but no stored vector, and save once. Returns the number added (0 after\n"
          "a failed save).")
      .def(
          "get_vector",
          [](LocalEmbedbank& s, nb::handle a, nb::handle e) -> nb::object {
            std::string agent = arg_str(a, "agent_id"), entry = arg_str(e, "entry_id");
            vm::embedding::VectorPtr v = without_gil([&] { return s.get_vector(agent, entry); });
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
            return without_gil([&] { return s.delete_vector(agent, entry); });
          },
          nb::sig("def delete_vector(self, agent_id: str, entry_id: str) -> bool"),
          nb::arg("agent_id").none(), nb::arg("entry_id").none(),
          "Delete the vector of ``entry_id`` (str). Returns True when one was removed and saved.")
      .def(
          "get_stats",
          [](LocalEmbedbank& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.get_stats(agent); });
          },
          nb::sig("def get_stats(self, agent_id: str) -> dict"),
          nb::arg("agent_id").none(),
          "A dict with \"agent_id\", \"vector_count\", \"dimension\" and \"cache_size\" (the client's cache entries).")
      .def(
          "clear_vectors",
          [](LocalEmbedbank& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            without_gil([&] { s.clear_vectors(agent); });
          },
          nb::sig("def clear_vectors(self, agent_id: str) -> None"),
          nb::arg("agent_id").none(),
          "Delete the agent's vector file and forget its vectors. Raises OSError when the file cannot be removed.")
      .def(
          "keyword_search",
          [](const LocalEmbedbank&, nb::handle q, nb::handle m, nb::handle k) {
            int64_t top_k = arg_int(k, "top_k");
            std::string query = arg_str(q, "query");
            nb::list memories = arg_pylist(m, "memories");
            return PyKeywordSearch().run(query, memories, top_k);
          },
          nb::sig("def keyword_search(self, query: str, memories: list[dict], top_k: int = 5) -> list"),
          nb::arg("query").none(), nb::arg("memories").none(), nb::arg("top_k").none() = 5,
          "Rank ``memories`` (a list of memory dicts) by the words of ``query`` (str).\n"
          "Returns at most ``top_k`` (int, default 5) copies of the matching records,\n"
          "best first, each with \"keyword_score\".")
      .def(
          "semantic_search",
          [](LocalEmbedbank& s, nb::handle a, nb::handle q, nb::handle m, nb::handle k, nb::handle t) {
            int64_t top_k = arg_int(k, "top_k");
            double threshold = arg_float(t, "threshold");
            SearchArgs x = search_args(top_k, a, q, m);
            return without_gil_json(
                [&] { return s.semantic_search(x.agent, x.query, x.memories, x.top_k, threshold); });
          },
          nb::sig("def semantic_search(self, agent_id: str, query: str, memories: list[dict], top_k: int = 5, "
                  "threshold: float = 0.0) -> list[dict]"),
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
            double semantic_weight = arg_float(sw, "semantic_weight");
            double keyword_weight = arg_float(kw, "keyword_weight");
            int64_t top_k = arg_int(k, "top_k");
            double threshold = arg_float(t, "threshold");
            SearchArgs x = search_args(top_k, a, q, m);
            return without_gil_json([&] {
              return s.hybrid_search(x.agent, x.query, x.memories, x.top_k, semantic_weight, keyword_weight, threshold);
            });
          },
          nb::sig("def hybrid_search(self, agent_id: str, query: str, memories: list[dict], top_k: int = 5, "
                  "semantic_weight: float = 0.6, keyword_weight: float = 0.4, threshold: float = 0.0) -> list[dict]"),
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
        std::string root = arg_str(root_path, "root_path");
        return without_gil([&] { return eb::get_embedbank(root); });
      },
      nb::sig("def get_embedbank(root_path: str = './.zonvik_data') -> LocalEmbedbank"),
      nb::arg("root_path").none() = "./.zonvik_data",
      "The process-wide LocalEmbedbank, created on first use at ``root_path`` (str,\n"
      "default \"./.zonvik_data\"); later calls return the same store.");
  m.def(
      "reset_embedbank", [] { without_gil([&] { eb::reset_embedbank(); }); },
      "Forget the process-wide store; the next get_embedbank() creates a new one.");
  m.def("_embedbank_singleton", [] { return eb::peek_embedbank(); });
  vmpy::describe_new(m.attr("LocalEmbedbank"),
                     "def __init__(self, root_path: str = './.zonvik_data', "
                     "embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None, "
                     "auto_embed: bool = True) -> None");
}

}  // namespace
}  // namespace vmpy

VM_REGISTER_BINDINGS(embedbank, vmpy::bind_embedbank);
