// velmora_mcp.zonvik_coding.codefinder: the code search (Codefinder) and its
// word tables. The store, the vector index and the embedding client are the
// objects the caller hands in: ours are called directly, anything else
// through its Python methods.
#include <nanobind/stl/shared_ptr.h>

#include "code_adapters.hpp"
#include "code_objects.hpp"
#include "coding/codefinder/codefinder.hpp"
#include "coding/codefinder/query_analysis.hpp"
#include "coding/codefinder/snapshot_vectors.hpp"
#include "common.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace vmpy {
namespace {

namespace cf = vm::codefinder;
using Store = vm::chunkvault::CodingContextStore;

// Strong references to the class's own CONCEPT_MAP and SYNONYM_MAP dicts, set once in
// bind_codefinder; table_override compares identity against them, and they stay null until the
// module is bound.
PyObject* g_builtin_concepts = nullptr;
PyObject* g_builtin_synonyms = nullptr;

// Exact type match, not isinstance: a subclass of the native store or of Codeembeds takes the
// Python-call path, so its overridden methods are the ones called.
bool exact_type(nb::handle obj, nb::handle type) { return Py_TYPE(obj.ptr()) == (PyTypeObject*)type.ptr(); }

// An error of a Python service call that the search absorbs (it logs it) is
// any Exception; KeyboardInterrupt and SystemExit pass through unchanged.
[[noreturn]] void absorbable(nb::python_error& e) {
  // A BaseException that is not an Exception is rethrown unchanged by the bare throw; any other
  // becomes a Runtime error carrying str of the exception value.
  if (!e.matches(PyExc_Exception)) throw;
  throw vm::Error(vm::ErrorKind::Runtime, str_utf8(e.value()));
}

// A dict from hash to list of numbers, as a foreign vector index answers it.
std::shared_ptr<const cf::VectorSource> vectors_from_py(nb::handle value) {
  // None, a falsy value or a non-dict gives an empty source, so a foreign index answering an odd
  // type yields no vectors rather than an error.
  auto src = std::make_shared<cf::MapVectorSource>();
  if (value.is_none() || !truthy(value)) return src;
  if (!PyDict_Check(value.ptr())) return src;
  // An int subclass's __float__ may change the dict or its lists: the walks
  // hold what they read.
  for (const auto& [k, v] : HeldEntries(value)) {
    // Entries whose key is not a str or whose value is not a list are skipped silently.
    if (!PyUnicode_Check(k.ptr()) || !PyList_Check(v.ptr())) continue;
    std::vector<double> xs;
    bool numeric = true;
    for (nb::handle x : HeldItems(v)) {
      if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) {
        // PyFloat_AsDouble can fail, for an int too large for a double or a failing __float__;
        // -1.0 with a pending error marks that, and clearing the error keeps it from leaking into
        // later calls.
        double d = PyFloat_AsDouble(x.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
          PyErr_Clear();
          numeric = false;
          break;
        }
        xs.push_back(d);
      } else {
        numeric = false;  // the cosine fails on it and scores 0
        break;
      }
    }
    // A vector is kept only when every element converted: "h": [0.1, "x"] is dropped whole, and so
    // is an empty list.
    if (numeric && !xs.empty()) src->put(nb::cast<std::string>(k), std::move(xs));
  }
  return src;
}

// One bad element empties the whole result: [1, 2.5] gives {1.0, 2.5}, while [1, None] gives an
// empty vector, as does anything that is not a list.
std::vector<double> floats_from_py(nb::handle list) {
  std::vector<double> out;
  if (!PyList_Check(list.ptr())) return out;
  for (nb::handle x : HeldItems(list)) {
    if (!(PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()))) return {};
    double d = PyFloat_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return {};
    }
    out.push_back(d);
  }
  return out;
}

// Builds the callbacks the search core uses; each one calls a native object directly, or calls any
// other object's Python methods after taking the GIL, which the search releases while it runs.
cf::CodefinderServices services_for(nb::object store, nb::object embedbank, nb::object client) {
  cf::CodefinderServices s;
  // The agent's file contexts.
  if (exact_type(store, nb::type<Store>())) {
    auto native = nb::cast<std::shared_ptr<Store>>(store);
    // Only a native store supplies load_records; on the Python path it is left unset.
    s.load_contexts = [native](const std::string& agent) { return native->file_contexts_snapshot(agent); };
    s.load_records = [native](const std::string& agent) { return native->file_context_records(agent); };
  } else {
    // shared_object keeps the Python object alive inside the callback, and the GIL is taken inside
    // it because the callback runs from the search with the GIL released.
    auto holder = vmpy::shared_object(store);
    s.load_contexts = [holder](const std::string& agent) {
      vmpy::Gil gil;
      // The foreign store is asked for the "file_contexts" section of the agent's data, and the
      // answer is copied into JSON while the GIL is still held.
      nb::object r = holder->attr("_load_agent_data")(to_pystr(agent), to_pystr("file_contexts"));
      return std::make_shared<const vm::Json>(to_json(r));
    };
  }
  // The agent's chunk vectors.
  if (exact_type(embedbank, nb::type<PyCodeembeds>())) {
    // Only the core pointer is captured, so the callback needs no Python object; each load wraps a
    // fresh snapshot as a vector source.
    auto core = nb::cast<PyCodeembeds&>(embedbank).core;
    s.load_vectors = [core](const std::string& agent) -> std::shared_ptr<const cf::VectorSource> {
      return std::make_shared<cf::SnapshotVectorSource>(core->load_vectors(agent));
    };
  } else {
    auto holder = vmpy::shared_object(embedbank);
    s.load_vectors = [holder](const std::string& agent) {
      vmpy::Gil gil;
      return vectors_from_py(holder->attr("_load_vectors")(to_pystr(agent)));
    };
  }
  // The query's embedding: embed(text), then tolist().
  std::shared_ptr<vm::embedding::RemoteEmbeddingClient> native_client;
  // try_cast fails for objects that are not a RemoteEmbeddingClient, and the null check turns away
  // None, so both take the Python-call route.
  if (nb::try_cast(client, native_client) && native_client) {
    // No GIL is taken: the native client is called directly and the returned vector's tolist
    // supplies the numbers.
    s.embed = [native_client](const std::string& text) { return native_client->embed(text)->tolist(); };
  } else {
    auto holder = vmpy::shared_object(client);
    s.embed = [holder](const std::string& text) {
      vmpy::Gil gil;
      try {
        nb::object v = holder->attr("embed")(to_pystr(text));
        // Whatever embed returns must have tolist; if that gives no list of numbers, the embedding
        // is an empty vector.
        return floats_from_py(v.attr("tolist")());
      } catch (nb::python_error& e) {
        // Python errors from embed or tolist are converted so the search can absorb and log them,
        // while interrupts and exits still propagate.
        absorbable(e);
      }
    };
  }
  return s;
}

// Copies the ordered words into a Python set; the order is lost.
nb::set to_pyset(const cf::OrderedWords& words) {
  nb::set out = new_set();
  for (const std::string& w : words) out.add(to_pystr(w));
  return out;
}

// Each row becomes key -> set of words; if a key repeats, the later row replaces the earlier one.
nb::dict word_map_to_py(const cf::WordMap& m) {
  nb::dict out = new_dict();
  for (const auto& row : m.rows()) {
    nb::set words = new_set();
    for (const auto& w : row.words) words.add(to_pystr(w));
    out[to_pystr(row.key)] = words;
  }
  return out;
}

// A table read through the instance: the built-in one unless a subclass or
// the instance replaced it.
std::optional<cf::WordMap> table_override(nb::handle self, const char* name, nb::handle builtin) {
  // Read through the instance, so a subclass's class attribute or an instance attribute counts;
  // identity with the built-in dict means no override, and the core uses its own table.
  nb::object t = nb::getattr(self, name);
  if (t.is(builtin)) return std::nullopt;
  std::vector<cf::WordMap::Row> rows;
  // A non-dict replacement yields an empty table, so no concepts or synonyms are added, rather
  // than the built-in table being used.
  if (!PyDict_Check(t.ptr())) return cf::WordMap(std::move(rows));  // a table that is no dict has no rows
  for (const auto& [k, v] : HeldEntries(t)) {
    cf::WordMap::Row row{nb::cast<std::string>(k), {}};
    // Each value is iterated and every word cast to str; a non-str word raises a cast error.
    for (nb::handle w : v) row.words.push_back(nb::cast<std::string>(w));
    rows.push_back(std::move(row));
  }
  return cf::WordMap(std::move(rows));
}

vm::Json hybrid_native(nb::handle self_h, PyCodefinder& self, const std::string& agent, const std::string& query,
                       int64_t top_k, double alpha, const std::optional<std::string>& file_filter,
                       const vm::Json& routes, const vm::Json& paths) {
  // The tables are read while the GIL is held, before the search releases it; the optionals live
  // until the search returns, so the pointers passed to it stay valid.
  auto concepts = table_override(self_h, "CONCEPT_MAP", g_builtin_concepts);
  auto synonyms = table_override(self_h, "SYNONYM_MAP", g_builtin_synonyms);
  // The search runs without the GIL; a null table pointer tells the core to use its built-in
  // table.
  return without_gil([&] {
    return self.core->hybrid_search_chunks(agent, query, top_k, alpha, file_filter, routes, paths,
                                           concepts ? &*concepts : nullptr, synonyms ? &*synonyms : nullptr);
  });
}

void bind_codefinder(nb::module_& native) {
  nb::module_ m = native.def_submodule("codefinder", "Hybrid code search");

  // The module-level word sets are copied from the core's tables once, at bind time; later changes
  // to these Python sets do not reach the core.
  nb::set stop = new_set(), broad = new_set();
  for (const auto& w : cf::stop_words().words()) stop.add(to_pystr(w));
  for (const auto& w : cf::broad_intent_signals().words()) broad.add(to_pystr(w));
  m.attr("_STOP_WORDS") = stop;
  m.attr("_BROAD_INTENT_SIGNALS") = broad;
  nb::dict concept_map = word_map_to_py(cf::concept_map());
  nb::dict synonym_map = word_map_to_py(cf::synonym_map());
  // The class's own tables, remembered so an instance reading other tables
  // (a subclass's, or replaced ones) is told apart; held for the process.
  g_builtin_concepts = concept_map.inc_ref().ptr();
  g_builtin_synonyms = synonym_map.inc_ref().ptr();
  // The core's file extension words, copied into a set for Python.
  nb::set exts = new_set();
  for (const auto& w : cf::file_extensions().words()) exts.add(to_pystr(w));
  m.attr("FILE_EXTENSIONS") = exts;

  nb::class_<PyCodefinder> cls(m, "Codefinder",
                               "Hybrid code search over one agent's indexed chunks.\n"
                               "\n"
                               "A query is split into a file token (the first word with a known file\n"
                               "extension, used as a file filter), route tokens (words with \"/\") and the\n"
                               "rest; each chunk's score blends a semantic score (query vector against chunk\n"
                               "vector) with an IDF-weighted lexical score and a boost for line numbers the\n"
                               "query names. Searches may run from several threads at once.");
  // The very dicts held in the globals become the class attributes, which is what makes the
  // identity test in table_override match on an unmodified instance.
  cls.attr("CONCEPT_MAP") = concept_map;
  cls.attr("SYNONYM_MAP") = synonym_map;
  cls.def(nb::new_([](nb::object store, nb::object embedbank, nb::object client) {
            auto self = std::make_shared<PyCodefinder>();
            self->store = store;
            self->embedbank = embedbank;
            // A None or falsy client falls back to the vector store's embedding_client attribute,
            // which embedbank must then provide.
            self->embedding_client =
                (!client.is_none() && truthy(client)) ? client : nb::getattr(embedbank, "embedding_client");
            // The services are built once from the objects given here, and the properties are
            // read-only, so the search always works over these same objects.
            self->core =
                std::make_shared<cf::Codefinder>(services_for(self->store, self->embedbank, self->embedding_client));
            return self;
          }),nb::arg("store").none(), nb::arg("embedbank").none(), nb::arg("embedding_client").none() = nb::none(),
          "A search over ``store`` (a CodingContextStore or an object with its calls)\n"
          "and ``embedbank`` (a Codeembeds or an object with its calls).\n"
          "``embedding_client`` embeds queries; when it is None or false the vector\n"
          "store's own client is used.")
      .def_prop_ro(
          "store", [](PyCodefinder& s) { return s.store; }, "The coding context store searched.")
      .def_prop_ro(
          "embedbank", [](PyCodefinder& s) { return s.embedbank; }, "The code vector store searched.")
      .def_prop_ro(
          "embedding_client", [](PyCodefinder& s) { return s.embedding_client; }, "The client that embeds queries.")
      .def(
          "search",
          [](nb::handle self_h, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle hybrid_alpha,
             nb::handle file_paths_filter) {
            // Arguments are checked in this order, so with several bad ones the error names top_k
            // first.
            const int64_t k = arg_int(top_k, "top_k");
            const double alpha = arg_float(hybrid_alpha, "hybrid_alpha");
            const std::string agent = arg_str(agent_id, "agent_id");
            const std::string q = arg_str(query, "query");
            std::optional<vm::Json> paths = arg_list_or_none(file_paths_filter, "file_paths_filter");
            PyCodefinder& self = nb::cast<PyCodefinder&>(self_h);
            // The query is parsed before dispatch: the clean query leaves out the file token,
            // which becomes the file filter.
            cf::SearchTokens t = cf::parse_search_query(q);
            // effective_top_k can raise k for broad queries; per the docstring, a broad query with
            // top_k 5 gets at least 8.
            const int64_t eff = cf::effective_top_k(k, t.is_broad);
            // Route tokens are kept twice: as a Python list for a method called through the
            // instance and as a JSON array for the native search.
            nb::list routes = new_list();
            vm::Json routes_json = vm::Json::array();
            for (const auto& r : t.route_tokens) {
              routes.append(to_pystr(r));
              routes_json.push_back(r);
            }
            nb::object results;
            // A subclass may replace the chunk search: call it through the instance.
            const bool overridden = Py_TYPE(self_h.ptr()) != (PyTypeObject*)nb::type<PyCodefinder>().ptr();
            if (overridden) {
              // agent_id and file_paths_filter go to the method as the caller gave them, not as
              // the checked copies.
              results = self_h.attr("_hybrid_search_chunks")(
                  agent_id, to_pystr(t.clean_query), nb::int_(eff), nb::float_(alpha),
                  nb::arg("file_filter") = t.file_filter ? nb::object(to_pystr(*t.file_filter)) : nb::none(),
                  nb::arg("route_tokens") = routes, nb::arg("file_paths_filter") = file_paths_filter);
            } else {
              // A None file_paths_filter becomes a null JSON value, which is passed as the paths
              // argument.
              results = from_json(hybrid_native(self_h, self, agent, t.clean_query, eff, alpha, t.file_filter,
                                                routes_json, paths ? *paths : vm::Json()));
            }
            nb::dict out = new_dict();
            out["status"] = to_pystr("search_results");
            out["query"] = to_pystr(t.clean_query);
            out["filter"] = t.file_filter ? nb::object(to_pystr(*t.file_filter)) : nb::none();
            out["results"] = results;
            // count is len of whatever the search answered, so an overriding method that returns
            // an unsized object raises here.
            out["count"] = nb::int_(nb::len(results));
            return out;
          },
          nb::sig("def search(self, agent_id: str, query: str, top_k: int = 5, hybrid_alpha: float = 0.55, "
                  "file_paths_filter: list[str] | None = None) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
          nb::arg("hybrid_alpha").none() = 0.55, nb::arg("file_paths_filter").none() = nb::none(),
          "Search the agent's chunks for ``query`` (str).\n"
          "\n"
          "Args:\n"
          "    agent_id: the agent (str).\n"
          "    query: the words to look for; may name a file (\"store.py\") or a route (\"/api/items\").\n"
          "    top_k: hits wanted (int, default 5); a broad query asking for 5 or more gets at least 8.\n"
          "    hybrid_alpha: weight of the semantic score against the lexical one (float, default 0.55).\n"
          "    file_paths_filter: a list of file paths to search in, or None for all.\n"
          "\n"
          "Returns a dict with \"status\" (\"search_results\"), \"query\" (without the file\n"
          "token), \"filter\" (the file token or None), \"results\" (each \"file_path\",\n"
          "\"chunk\" and \"score\", best first) and \"count\". When the query cannot be\n"
          "embedded a warning is logged and the lexical score alone ranks.")
      .def(
          "_hybrid_search_chunks",
          [](nb::handle self_h, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle alpha,
             nb::handle file_filter, nb::handle route_tokens, nb::handle file_paths_filter) {
            // The same argument checks as search, so a direct call with a bad type raises the same
            // kind of error.
            const int64_t k = arg_int(top_k, "top_k");
            const double a = arg_float(alpha, "alpha");
            const std::string agent = arg_str(agent_id, "agent_id");
            const std::string q = arg_str(query, "query");
            // file_filter, route_tokens and file_paths_filter may be None; route_tokens and
            // file_paths_filter then reach the core as null JSON.
            std::optional<std::string> ff = arg_str_or_none(file_filter, "file_filter");
            std::optional<vm::Json> routes = arg_list_or_none(route_tokens, "route_tokens");
            std::optional<vm::Json> paths = arg_list_or_none(file_paths_filter, "file_paths_filter");
            PyCodefinder& self = nb::cast<PyCodefinder&>(self_h);
            return from_json(hybrid_native(self_h, self, agent, q, k, a, ff, routes ? *routes : vm::Json(),
                                           paths ? *paths : vm::Json()));
          },
          nb::sig("def _hybrid_search_chunks(self, agent_id: str, query: str, top_k: int, alpha: float, "
                  "file_filter: str | None = None, route_tokens: list[str] | None = None, "
                  "file_paths_filter: list[str] | None = None) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none(), nb::arg("alpha").none(),
          nb::arg("file_filter").none() = nb::none(), nb::arg("route_tokens").none() = nb::none(),
          nb::arg("file_paths_filter").none() = nb::none())
      .def_static(
          "_decompose_compound",
          [](nb::handle token) { return to_pyset(cf::decompose_compound(arg_str(token, "token"))); },
          nb::sig("def _decompose_compound(token: str) -> set[str]"),
          nb::arg("token").none())
      .def_static(
          "_extract_line_numbers",
          [](nb::handle query) {
            nb::list out = new_list();
            // The line numbers found in the query come back as Python ints in the core's order.
            for (int64_t n : cf::extract_line_numbers(arg_str(query, "query"))) out.append(nb::int_(n));
            return out;
          },
          nb::sig("def _extract_line_numbers(query: str) -> list[int]"),
          nb::arg("query").none())
      .def_static(
          "_detect_query_intent", [](nb::handle query) { return cf::detect_query_intent(arg_str(query, "query")); },
          nb::sig("def _detect_query_intent(query: str) -> str"),
          nb::arg("query").none())
      .def(
          "_expand_concepts",
          [](nb::handle self_h, nb::handle keywords) {
            // Only an exact set is accepted; a frozenset or a set subclass raises a type error.
            if (!PySet_CheckExact(keywords.ptr())) raise_arg_type("keywords", "set", keywords);
            cf::OrderedWords in;
            for (nb::handle w : keywords) {
              if (!PyUnicode_Check(w.ptr())) continue;  // no table key is anything but text
              in.add(nb::cast<std::string>(w));
            }
            auto concepts = table_override(self_h, "CONCEPT_MAP", g_builtin_concepts);
            auto synonyms = table_override(self_h, "SYNONYM_MAP", g_builtin_synonyms);
            // The result starts as a copy of the whole input, non-str members included, so
            // expansion only adds words: {"auth", 3} keeps both members plus any expanded words.
            nb::set out = checked<nb::set>(PySet_New(keywords.ptr()));
            // Where no replacement table exists the built-in one is used, the same choice
            // hybrid_native makes.
            cf::OrderedWords grown = cf::expand_concepts(in, concepts ? *concepts : cf::concept_map(),
                                                         synonyms ? *synonyms : cf::synonym_map());
            for (const std::string& w : grown) out.add(to_pystr(w));
            return out;
          },
          nb::sig("def _expand_concepts(self, keywords: set[str]) -> set[str]"),
          nb::arg("keywords").none())
      .def_static(
          "_get_chunk_text_bag",
          [](nb::handle chunk) {
            // The chunk dict is copied into JSON, and its word bag comes back as a set.
            vm::Json c = arg_dict(chunk, "chunk");
            return to_pyset(cf::chunk_text_bag(c));
          },
          nb::sig("def _get_chunk_text_bag(chunk: dict[str, typing.Any]) -> set[str]"),
          nb::arg("chunk").none());
  // Gives the class a typed __init__ signature, since the constructor is bound through nb::new_
  // with untyped handles.
  vmpy::describe_new(m.attr("Codefinder"),
                     "def __init__(self, store: velmora_mcp._native.chunkvault.CodingContextStore, "
                     "embedbank: velmora_mcp._native.codeembeds.Codeembeds, "
                     "embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None) -> None");
}

}  // namespace

// Hands bind_codefinder to the registration macro under the name codefinder.
VM_REGISTER_BINDINGS(codefinder, bind_codefinder);

}  // namespace vmpy
