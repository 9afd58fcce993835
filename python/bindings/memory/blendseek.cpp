// velmora_mcp.zonvik.blendseek: the memory retriever. RetrievalConfig is a
// dataclass of the Python shim; the retriever keeps the caller's object and
// reads its fields when it is built.
#include <nanobind/stl/shared_ptr.h>

#include "embedbank_binding.hpp"
#include "py_records.hpp"
#include "memory/blendseek/blendseek.hpp"
#include "memory/blendseek/query_analysis.hpp"

namespace vmpy {
namespace {

namespace bs = vm::blendseek;
using bs::Blendseek;

// The order of these names must match the order of the field pointers in config_for, index by
// index. For example, entry 6, "enable_reflection", is written into c->enable_reflection, so
// adding a field means adding it to both lists at the same position.
constexpr const char* kConfigFields[] = {"semantic_top_k",    "keyword_top_k",         "final_top_k",
                                         "semantic_weight",   "keyword_weight",        "enable_query_expansion",
                                         "enable_reflection", "max_reflection_rounds", "min_score_threshold"};

// A vector store given as any object with the store's searches.
class PyMemorySearch final : public bs::IMemorySearch {
 public:
  // Holds its own reference to the caller's store object for as long as the core keeps this
  // search.
  explicit PyMemorySearch(nb::object bank) : bank_(std::move(bank)) {}
  // The last shared_ptr copy may be dropped on a core worker thread. release_with_gil takes the
  // GIL there if it can; when no thread state can be made, it leaves the reference behind rather
  // than end the process.
  ~PyMemorySearch() override {
    vmpy::release_with_gil(bank_);
  }
  // The GIL is taken before any Python object is touched. The store's method is then called with
  // keyword arguments, so a duck-typed store must accept exactly these names. foreign turns a
  // Python exception into ForeignError, HostInterrupt or std::bad_alloc for the core, and the
  // answer comes back as Json through to_json.
  vm::Json hybrid_search(const std::string& agent, const std::string& query, eb::MemoryRecords& memories,
                         int64_t top_k, double sw, double kw) override {
    // Gil throws std::bad_alloc when no thread state can be had, so the call fails instead of
    // running Python without the GIL.
    vmpy::Gil gil;
    return foreign([&] {
      return to_json(bank_.attr("hybrid_search")(nb::arg("agent_id") = to_pystr(agent),
                                                 nb::arg("query") = to_pystr(query),
                                                 nb::arg("memories") = py_list_of(memories), nb::arg("top_k") = top_k,
                                                 nb::arg("semantic_weight") = sw, nb::arg("keyword_weight") = kw));
    });
  }
  // Same path as hybrid_search, without the two weights.
  vm::Json semantic_search(const std::string& agent, const std::string& query, eb::MemoryRecords& memories,
                           int64_t top_k) override {
    vmpy::Gil gil;
    return foreign([&] {
      return to_json(
          bank_.attr("semantic_search")(nb::arg("agent_id") = to_pystr(agent), nb::arg("query") = to_pystr(query),
                                        nb::arg("memories") = py_list_of(memories), nb::arg("top_k") = top_k));
    });
  }
  // The keyword search is the only one of the three called without an agent_id.
  vm::Json keyword_search(const std::string& query, eb::MemoryRecords& memories, int64_t top_k) override {
    vmpy::Gil gil;
    return foreign([&] {
      return to_json(bank_.attr("keyword_search")(nb::arg("query") = to_pystr(query),
                                                  nb::arg("memories") = py_list_of(memories),
                                                  nb::arg("top_k") = top_k));
    });
  }
  // Used by embedbank_object to give back the very object the caller passed in.
  const nb::object& object() const { return bank_; }

 private:
  nb::object bank_;
};

// None gives a null search. A LocalEmbedbank whose cast yields a non-null pointer is searched
// natively through EmbedbankSearch. Any other object is wrapped unchecked, so a missing method
// only fails when the search is first called.
std::shared_ptr<bs::IMemorySearch> search_for(nb::handle embedbank) {
  if (embedbank.is_none()) return nullptr;
  std::shared_ptr<eb::LocalEmbedbank> native;
  if (nb::try_cast(embedbank, native) && native) return std::make_shared<bs::EmbedbankSearch>(native);
  return std::make_shared<PyMemorySearch>(nb::borrow(embedbank));
}

// Reverses search_for: a native search returns its bank, a Python one returns the caller's object,
// and anything else, a null search included, returns None.
nb::object embedbank_object(const Blendseek& b) {
  const auto& s = b.embedbank();
  if (auto* native = dynamic_cast<bs::EmbedbankSearch*>(s.get())) return nb::cast(native->bank());
  if (auto* py = dynamic_cast<PyMemorySearch*>(s.get())) return py->object();
  return nb::none();
}

// The configuration object (a default RetrievalConfig when none is given)
// and its fields as the core keeps them.
std::pair<nb::object, std::shared_ptr<const bs::RetrievalConfig>> config_for(nb::handle config) {
  // With no config, the shim's RetrievalConfig dataclass is built with no arguments, so the
  // defaults are the dataclass's own.
  nb::object obj = config.is_none() ? nb::module_::import_("velmora_mcp.zonvik.blendseek").attr("RetrievalConfig")()
                                    : nb::borrow(config);
  auto c = std::make_shared<bs::RetrievalConfig>();
  // Parallel to kConfigFields, so fields[i] receives the attribute named kConfigFields[i].
  vm::Json* fields[] = {&c->semantic_top_k,    &c->keyword_top_k,         &c->final_top_k,
                        &c->semantic_weight,   &c->keyword_weight,        &c->enable_query_expansion,
                        &c->enable_reflection, &c->max_reflection_rounds, &c->min_score_threshold};
  // Every field is read once, here, while the GIL is held. A missing attribute raises out of
  // config_for before any retriever is built. Values are converted but not type-checked, so a
  // wrong kind only fails when the core reads it.
  for (size_t i = 0; i < std::size(kConfigFields); ++i) {
    nb::object v = obj.attr(kConfigFields[i]);
    // Only the truth value of the reflection switch is ever read.
    *fields[i] = std::string_view(kConfigFields[i]) == "enable_reflection" ? vm::Json(truthy(v)) : to_json(v);
  }
  // The object is returned alongside the converted fields so that the `config` property can hand
  // back the caller's own object.
  return {obj, c};
}

// Both Python-side reads, of the store and of the config, finish before the GIL is released. The
// config object is attached only after the GIL is held again.
std::shared_ptr<Blendseek> make_blendseek(nb::handle embedbank, nb::handle config) {
  auto search = search_for(embedbank);
  auto [obj, cfg] = config_for(config);
  // Only the native construction runs without the GIL; nothing of Python is touched inside the
  // lambda.
  std::shared_ptr<Blendseek> b = without_gil([&] { return std::make_shared<Blendseek>(search, cfg); });
  b->host_config = hold_object(obj);
  return b;
}

void bind_blendseek(nb::module_& native) {
  nb::module_ m = native.def_submodule("blendseek", "The memory retriever");
  nb::class_<Blendseek>(m, "Blendseek",
                        "The memory retriever: hybrid search over memory records with query\n"
                        "analysis, a search depth that grows with the query's complexity, a boost for\n"
                        "persons the query names, a time window, and optional reflection rounds.\n"
                        "Keeps no state between calls; safe from several threads.")
      .def(nb::new_([](nb::handle embedbank, nb::handle config) { return make_blendseek(embedbank, config); }),
           nb::arg("embedbank").none() = nb::none(), nb::arg("config").none() = nb::none(),
           "A retriever over ``embedbank`` (a LocalEmbedbank or an object with its\n"
           "search calls; None for the process-wide store) with ``config`` (a\n"
           "RetrievalConfig or None for the defaults). The configuration's values are\n"
           "read when used; a value of the wrong kind fails then.")
      .def_prop_ro(
          "embedbank", [](const Blendseek& b) { return embedbank_object(b); }, "The vector store searched.")
      .def_prop_ro(
          "config", [](const Blendseek& b) { return held_object(b.host_config); },
          "The configuration given (None when none was).")
      .def(
          "retrieve",
          [](Blendseek& b, nb::handle a, nb::handle q, nb::handle m, nb::handle k, nb::handle r) {
            // Arguments are converted in this order, so when several are wrong, the error reported
            // is the one for the first of them: top_k first, then enable_reflection, agent_id and
            // query.
            std::optional<int64_t> top_k = arg_int_or_none(k, "top_k");
            std::optional<bool> reflect = arg_bool_or_none(r, "enable_reflection");
            std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
            // Built last, after every other argument has been accepted, and kept alive across the
            // GIL-free retrieval that reads it.
            PyRecords memories(arg_pylist(m, "memories"));
            // The retrieval runs with the GIL released. Store calls inside it retake the GIL
            // through PyMemorySearch's Gil.
            return without_gil_json([&] { return b.retrieve(agent, query, memories, top_k, reflect); });
          },
          nb::sig("def retrieve(self, agent_id: str, query: str, memories: list[dict[str, typing.Any]], top_k: int | None = None, "
                  "enable_reflection: bool | None = None) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("memories").none(),
          nb::arg("top_k").none() = nb::none(), nb::arg("enable_reflection").none() = nb::none(),
          "The memories of ``memories`` (a list of memory dicts) that best answer\n"
          "``query`` (str) for agent ``agent_id`` (str), best first by \"hybrid_score\".\n"
          "\n"
          "``top_k`` (int, or None/0 for the configuration's final_top_k) caps the\n"
          "list; ``enable_reflection`` (bool or None for the configuration's) runs up\n"
          "to max_reflection_rounds extra searches while too few hits are held.\n"
          "Errors of the vector store propagate.")
      .def(
          "_analyze_query",
          [](const Blendseek&, nb::handle q) {
            std::string query = arg_str(q, "query");
            return without_gil_json([&] { return bs::analyze_query(query); });
          },
          nb::sig("def _analyze_query(self, query: str) -> dict[str, typing.Any]"),
          nb::arg("query").none())
      .def(
          "_get_stopwords",
          [](const Blendseek&) {
            // The stopwords are copied into a set built fresh on each call, so changing the
            // returned set leaves the core's list untouched.
            nb::set out = new_set();
            for (const auto& w : bs::query_stopwords()) out.add(to_pystr(w));
            return out;
          },
          nb::sig("def _get_stopwords(self) -> set[str]"))
      .def(
          "_extract_time_filter",
          [](const Blendseek&, nb::handle q) {
            std::string query = arg_str(q, "query");
            return without_gil_json([&] { return bs::extract_time_filter(query); });
          },
          nb::sig("def _extract_time_filter(self, query: str) -> dict[str, typing.Any] | None"),
          nb::arg("query").none())
      .def(
          "_estimate_complexity",
          [](const Blendseek&, nb::handle q, nb::handle k, nb::handle p, nb::handle t) {
            std::string query = arg_str(q, "query");
            vm::Json keywords = arg_list(k, "keywords"), persons = arg_list(p, "persons");
            // A time_filter of None becomes a null Json, which is what estimate_complexity
            // receives when there is no filter.
            vm::Json tf = arg_dict_or_none(t, "time_filter").value_or(vm::Json());
            // Runs with the GIL held, unlike the neighbouring helpers, and its result is returned
            // to nanobind as it comes.
            return bs::estimate_complexity(query, keywords, persons, tf);
          },
          nb::sig("def _estimate_complexity(self, query: str, keywords: list[str], persons: list[str], "
                  "time_filter: dict[str, typing.Any] | None) -> float"),
          nb::arg("query").none(), nb::arg("keywords").none(), nb::arg("persons").none(), nb::arg("time_filter").none())
      .def(
          "_compute_dynamic_k",
          [](const Blendseek&, nb::handle qa, nb::handle k) {
            // base_k is checked before query_analysis, so a bad base_k is the error reported when
            // both are wrong.
            int64_t base_k = arg_int(k, "base_k");
            vm::Json analysis = arg_dict(qa, "query_analysis");
            return Blendseek::compute_dynamic_k(analysis, base_k);
          },
          nb::sig("def _compute_dynamic_k(self, query_analysis: dict[str, typing.Any], base_k: int) -> int"),
          nb::arg("query_analysis").none(), nb::arg("base_k").none())
      .def(
          "_apply_symbolic_filter",
          [](const Blendseek&, nb::handle r, nb::handle qa) {
            vm::Json results = arg_list(r, "results"), analysis = arg_dict(qa, "query_analysis");
            return without_gil_json([&] { return Blendseek::apply_symbolic_filter(results, analysis); });
          },
          nb::sig("def _apply_symbolic_filter(self, results: list[dict[str, typing.Any]], query_analysis: dict[str, typing.Any]) -> list[dict[str, typing.Any]]"),
          nb::arg("results").none(), nb::arg("query_analysis").none())
      .def(
          "_retrieve_with_reflection",
          [](Blendseek& b, nb::handle a, nb::handle q, nb::handle m, nb::handle i, nb::handle qa, nb::handle k) {
            // The Python list is checked and kept as an nb::list first; the PyRecords view over it
            // is made only after initial_results and query_analysis have converted.
            int64_t target_k = arg_int(k, "target_k");
            std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "original_query");
            nb::list memory_list = arg_pylist(m, "memories");
            vm::Json initial = arg_list(i, "initial_results");
            vm::Json analysis = arg_dict(qa, "query_analysis");
            PyRecords memories(memory_list);
            return without_gil_json(
                [&] { return b.retrieve_with_reflection(agent, query, memories, initial, analysis, target_k); });
          },
          nb::sig("def _retrieve_with_reflection(self, agent_id: str, original_query: str, memories: list[dict[str, typing.Any]], "
                  "initial_results: list[dict[str, typing.Any]], query_analysis: dict[str, typing.Any], target_k: int) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("original_query").none(), nb::arg("memories").none(),
          nb::arg("initial_results").none(), nb::arg("query_analysis").none(), nb::arg("target_k").none())
      .def(
          "_generate_additional_queries",
          [](const Blendseek&, nb::handle q, nb::handle qa, nb::handle r) {
            // original_query and current_results are type-checked and then dropped. Only
            // query_analysis feeds generate_additional_queries, so a call with a wrong type still
            // fails as the signature promises.
            arg_str(q, "original_query");
            vm::Json analysis = arg_dict(qa, "query_analysis");
            arg_list(r, "current_results");
            return from_json(Blendseek::generate_additional_queries(analysis));
          },
          nb::sig("def _generate_additional_queries(self, original_query: str, query_analysis: dict[str, typing.Any], "
                  "current_results: list[dict[str, typing.Any]]) -> list[str]"),
          nb::arg("original_query").none(), nb::arg("query_analysis").none(), nb::arg("current_results").none())
      .def(
          "search_semantic_only",
          [](Blendseek& b, nb::handle a, nb::handle q, nb::handle m, nb::handle k) {
            int64_t top_k = arg_int(k, "top_k");
            std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
            nb::list memories = arg_pylist(m, "memories");
            // With a native store, the search bypasses the core's path and runs py_semantic_search
            // straight on the caller's list, without a PyRecords view.
            if (auto* native = dynamic_cast<bs::EmbedbankSearch*>(b.embedbank().get()))
              return nb::object(py_semantic_search(*native->bank(), agent, query, memories, top_k, 0.0));
            PyRecords records(memories);
            return without_gil_json([&] { return b.search_semantic_only(agent, query, records, top_k); });
          },
          nb::sig("def search_semantic_only(self, agent_id: str, query: str, memories: list[dict[str, typing.Any]], "
                  "top_k: int = 5) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("memories").none(), nb::arg("top_k").none() = 5,
          "The vector store's semantic search of ``memories`` for ``query`` (str), at most ``top_k`` (int, default 5) "
          "hits.")
      .def(
          "search_keyword_only",
          [](Blendseek& b, nb::handle q, nb::handle m, nb::handle k) {
            int64_t top_k = arg_int(k, "top_k");
            std::string query = arg_str(q, "query");
            nb::list memories = arg_pylist(m, "memories");
            // A native store is searched by PyKeywordSearch on the caller's list. A Python store
            // or a null search goes through the core with a PyRecords view.
            if (dynamic_cast<bs::EmbedbankSearch*>(b.embedbank().get()))
              return nb::object(PyKeywordSearch().run(query, memories, top_k));
            PyRecords records(memories);
            return without_gil_json([&] { return b.search_keyword_only(query, records, top_k); });
          },
          nb::sig("def search_keyword_only(self, query: str, memories: list[dict[str, typing.Any]], top_k: int = 5) -> list[dict[str, typing.Any]]"),
          nb::arg("query").none(), nb::arg("memories").none(), nb::arg("top_k").none() = 5,
          "The vector store's keyword search of ``memories`` for ``query`` (str), at most ``top_k`` (int, default 5) "
          "hits.");

  // The process-wide retriever is shared by every caller; the bs:: functions decide what that
  // means under concurrency.
  m.def(
      "get_retriever",
      [](nb::handle embedbank, nb::handle config) {
        // Once a retriever exists, the arguments are neither read nor validated: they are ignored
        // outright.
        if (auto existing = bs::peek_retriever()) return existing;
        auto search = search_for(embedbank);
        auto [obj, cfg] = config_for(config);
        // A type-erased holder, so the core can keep the config object alive without knowing it is
        // a Python object.
        std::shared_ptr<void> host = hold_object(obj);
        // The GIL is released between peek_retriever and this call, so the retriever returned is
        // whichever one bs::get_retriever settles on.
        return without_gil([&] { return bs::get_retriever(search, cfg, host); });
      },
      nb::sig("def get_retriever(embedbank: velmora_mcp._native.embedbank.LocalEmbedbank | None = None, "
              "config: velmora_mcp.zonvik.blendseek.RetrievalConfig | None = None) -> Blendseek"),
      nb::arg("embedbank").none() = nb::none(), nb::arg("config").none() = nb::none(),
      "The process-wide Blendseek, created on first use over ``embedbank`` and\n"
      "``config`` (each None for the defaults); later calls return the same one and\n"
      "ignore their arguments.");
  // The core's reset runs with the GIL released.
  m.def(
      "reset_retriever", [] { without_gil([&] { bs::reset_retriever(); }); },
      "Forget the process-wide retriever; the next get_retriever() creates a new one.");
  // Returns the current retriever without creating one; a null pointer reaches Python as None.
  m.def("_retriever_singleton", [] { return bs::peek_retriever(); });
  // The retriever holds a Python object (its configuration): let it go while
  // the interpreter still runs, not among the C++ static destructors.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { bs::reset_retriever(); }));
  // Must run after the class is fully defined with nb::new_. It replaces the __init__ that help()
  // shows with this signature and moves nanobind's __new__ factory to _native_new.
  vmpy::describe_new(m.attr("Blendseek"),
                     "def __init__(self, embedbank: velmora_mcp._native.embedbank.LocalEmbedbank | None = None, "
                     "config: velmora_mcp.zonvik.blendseek.RetrievalConfig | None = None) -> None");
}

}  // namespace
}  // namespace vmpy

// Registers bind_blendseek under the name blendseek.
VM_REGISTER_BINDINGS(blendseek, vmpy::bind_blendseek);
