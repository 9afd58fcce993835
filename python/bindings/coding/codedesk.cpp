// velmora_mcp.zonvik_coding.codedesk: the code tools (Codedesk).
//
// Every tool checks its arguments with the gates, releases the GIL for the
// native work and converts the answer. The chunking engine is the Python
// module velmora_mcp.zonvik_coding.splitwork, imported inside the calls that
// need it (so a missing or replaced module is honoured there); when it still
// holds our own functions, the native chunker runs without the GIL.
#include <nanobind/stl/shared_ptr.h>

#include <memory>

#include "answer_before_store.hpp"
#include "code_adapters.hpp"
#include "code_objects.hpp"
#include "coding/codedesk/records.hpp"
#include "coding/codedesk/services.hpp"
#include "common.hpp"
#include "foreign_error.hpp"
#include "module_imports.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "outside/splitwork/chunker.hpp"
#include "outside/splitwork/language.hpp"

namespace vmpy {
namespace {

namespace cd = vm::codedesk;
using vm::Json;

// Serves the desk's chunking port. When the installed splitwork module still exports the native
// functions, the work runs natively without the GIL. Otherwise the Python replacements are called
// under the GIL.
class PyChunkEngine final : public cd::ChunkEnginePort {
 public:
  // The native engine is created once and kept for the native path of every call.
  PyChunkEngine() : native_(cd::native_chunk_engine()) {}

  // The module and each name are looked up on every call, so a replaced
  // module or name is honoured; a missing one raises its ImportError or
  // AttributeError to the caller.
  void load() override {
    // This only checks, under the GIL, that the module imports and has detect_language; the
    // looked-up object is discarded.
    vmpy::Gil gil;
    attr("detect_language");
  }
  void load_chunker() override {
    vmpy::Gil gil;
    // Same check for the Splitwork class, which only the chunking path needs.
    attr("Splitwork");
  }
  Json detect_language(const std::string& file_path) override {
    {
      vmpy::Gil gil;
      nb::object fn = attr("detect_language");
      // This is an identity test against the function exported by velmora_mcp._native. If the
      // installed module still holds that very object, the scope closes and the native call runs
      // after the GIL is let go. Any other callable is called in Python inside foreign, and its
      // answer is converted to Json.
      if (!fn.is(native_attr("detect_language"))) return foreign([&] { return to_json(fn(to_pystr(file_path))); });
    }
    // Reached only on the native path, with the Gil guard already destroyed.
    return native_->detect_language(file_path);
  }
  std::vector<Json> chunk_file(const Json& language, const std::string& content,
                               const std::string& file_path) override {
    {
      vmpy::Gil gil;
      // The same identity test is applied to the Splitwork class. A Python subclass or a
      // replacement class takes the foreign path.
      nb::object cls = attr("Splitwork");
      // A foreign engine's language that is not text goes to the chunker
      // class as given; what it makes of it is the engine's business.
      if (!cls.is(native_attr("Splitwork")) || !language.is_string()) {
        // Foreign path: get_chunker(language) gives a chunker, and its chunk_file returns objects.
        // Each object's to_dict() is converted to Json, and all of this happens under the GIL.
        return foreign([&] {
          nb::object chunker = cls.attr("get_chunker")(from_json(language));
          nb::object objs = chunker.attr("chunk_file")(to_pystr(content), to_pystr(file_path));
          std::vector<Json> out;
          for (nb::handle obj : objs) out.push_back(to_json(obj.attr("to_dict")()));
          return out;
        });
      }
    }
    // The native chunker runs only when both the class is the native one and the language is a
    // string.
    return native_->chunk_file(language, content, file_path);
  }

 private:
  // The lookups are made inside the capture (an attribute accessor looks up
  // only once it becomes an object).
  static nb::object attr(const char* name) {
    // The module is imported on every call. Wrapping the accessor in nb::object forces the
    // attribute lookup to happen inside foreign, so a missing name raises through it.
    return foreign([&] { return nb::object(import_installed("velmora_mcp.zonvik_coding.splitwork").attr(name)); });
  }
  static nb::object native_attr(const char* name) {
    // Always compares against velmora_mcp._native.splitwork, whatever is installed as
    // velmora_mcp.zonvik_coding.splitwork.
    return foreign(
        [&] { return nb::object(nb::module_::import_("velmora_mcp._native").attr("splitwork").attr(name)); });
  }
  // Used for the native path of detect_language and chunk_file.
  std::shared_ptr<cd::ChunkEnginePort> native_;
};

// One Codedesk instance. native owns the core services; desk runs the tools over them; the
// nb::object fields are what the Python properties return.
struct PyCodedesk {
  cd::NativeServices native;
  std::shared_ptr<cd::Codedesk> desk;
  nb::object store_object;  // the Python object `store` answers
  // The services as Python objects, over the same core objects the tools use.
  nb::object embedbank, builder, retriever, folderview;
};

// Wraps the native services in their Python classes, each built over the
// objects before it, as the services are built (see make_native_services).
void wrap_services(PyCodedesk& s) {
  using vm::chunkvault::CodingContextStore;
  // The native store is given to Python under its CodingContextStore type, so the store property
  // returns that class and not a foreign wrapper.
  s.store_object = nb::cast(std::static_pointer_cast<CodingContextStore>(s.native.store));
  auto index = std::make_shared<PyCodeembeds>();
  index->core = s.native.vectors;
  // The Python embedding client is recovered only when the vector store's embedder is a
  // ClientEmbedder. Otherwise every wrapper's embedding_client is None.
  auto* client = dynamic_cast<ce::ClientEmbedder*>(s.native.vectors->embedder().get());
  index->client = client ? nb::cast(client->client()) : nb::none();
  s.embedbank = nb::cast(index);
  // Each wrapper shares the same core shared_ptr as the desk. Calling builder, retriever or
  // folderview from Python acts on the very objects the tools use, and the wrappers show the
  // shared store_object and embedbank.
  s.builder = nb::cast(
      std::make_shared<PyCodeingest>(PyCodeingest{s.native.ingest, s.store_object, s.embedbank, index->client}));
  s.retriever = nb::cast(
      std::make_shared<PyCodefinder>(PyCodefinder{s.store_object, s.embedbank, index->client, s.native.finder}));
  s.folderview = nb::cast(std::make_shared<PyCodefolders>(PyCodefolders{s.native.folders, s.store_object}));
}

void bind_codedesk(nb::module_& native) {
  nb::module_ m = native.def_submodule("codedesk", "The code tools");
  nb::class_<PyCodedesk> cls(m, "Codedesk",
                             "The code tools behind the agent tool server: indexing, search, caches,\n"
                             "reports, dependency analysis, the file view and snapshots over one data folder.\n"
                             "\n"
                             "Every ``agent_id`` is a str, and a wrong argument type raises TypeError.\n"
                             "Expected failures are answered with {\"status\": \"error\", \"message\": ...};\n"
                             "other errors propagate.");
  cls.def(nb::new_([](nb::handle root_path) {
            // root_path is converted before anything is built, so a wrong type raises before the
            // data folder is touched.
            std::string root = arg_str(root_path, "root_path");
            auto self = std::make_shared<PyCodedesk>();
            // The native services are built with the GIL released.
            without_gil([&] { self->native = cd::make_native_services(root); });
            // The wrappers read self->native, so they must be built after the services exist.
            wrap_services(*self);
            cd::DeskServices services = cd::desk_services(self->native);
            // Replaces the engine chosen by desk_services with the adapter that honours the
            // installed splitwork module. It must be set before the Codedesk is built from
            // services.
            services.engine = std::make_shared<PyChunkEngine>();
            self->desk = std::make_shared<cd::Codedesk>(std::move(services));
            return self;
          }),
          nb::arg("root_path").none() = "./.zonvik_coding",
          "Open the tools over ``root_path`` (str, default \"./.zonvik_coding\"): a\n"
          "CodingContextStore, a Codeembeds, a Codeingest, a Codefinder and a\n"
          "Codefolders under it.")
      .def_prop_rw(
          "store", [](PyCodedesk& s) { return s.store_object; },
          [](PyCodedesk& s, nb::handle value) {
            // A native store is handed to the desk as is; any other object is wrapped in PyStore.
            // The embedbank, builder, retriever and folderview wrappers are not rebuilt, so their
            // store properties still return the old object.
            std::shared_ptr<vm::chunkvault::CodingContextStore> ours;
            if (nb::try_cast(value, ours) && ours) s.desk->set_store(ours);
            else s.desk->set_store(std::make_shared<PyStore>(nb::borrow(value)));
            // store_object is updated only after set_store returns, so a throwing set_store leaves
            // the getter unchanged.
            s.store_object = nb::borrow(value);
          },
          nb::for_getter(nb::sig("def store(self) -> velmora_mcp._native.chunkvault.CodingContextStore")),
          nb::for_setter(nb::sig("def store(self, value: object, /) -> None")),
          "The coding context store the tools use; may be replaced by another store object.")
      .def_prop_ro(
          "embedbank", [](PyCodedesk& s) { return s.embedbank; },
          nb::for_getter(nb::sig("def embedbank(self) -> velmora_mcp._native.codeembeds.Codeembeds")),
          "The code vector store (Codeembeds).")
      .def_prop_ro(
          "builder", [](PyCodedesk& s) { return s.builder; },
          nb::for_getter(nb::sig("def builder(self) -> velmora_mcp._native.codeingest.Codeingest")),
          "The ingestion pipeline (Codeingest).")
      .def_prop_ro(
          "retriever", [](PyCodedesk& s) { return s.retriever; },
          nb::for_getter(nb::sig("def retriever(self) -> velmora_mcp._native.codefinder.Codefinder")),
          "The code search (Codefinder).")
      .def_prop_ro(
          "folderview", [](PyCodedesk& s) { return s.folderview; },
          nb::for_getter(nb::sig("def folderview(self) -> velmora_mcp._native.codefolders.Codefolders")),
          "The coding file system (Codefolders).")
      .def_prop_ro("_perf_tracker", [](PyCodedesk& s) { return from_json(s.desk->perf().counters()); })
      .def(
          "_record_perf",
          [](PyCodedesk& s, nb::handle op, nb::handle ms) {
            // elapsed_ms is converted before op, so a wrong elapsed_ms type is reported first.
            double elapsed = arg_float(ms, "elapsed_ms");
            std::string name = arg_str(op, "op");
            // Runs with the GIL held, unlike most tools.
            s.desk->record_perf(name, elapsed);
          },
          nb::sig("def _record_perf(self, op: str, elapsed_ms: float) -> None"),
          nb::arg("op").none(), nb::arg("elapsed_ms").none())
      .def(
          "_estimate_file_tokens",
          [](PyCodedesk&, nb::handle p) {
            std::string path = arg_str(p, "file_path");
            // A static helper: it reads the file at path, not the desk's state, and runs without
            // the GIL.
            return without_gil([&] { return cd::Codedesk::estimate_file_tokens(path); });
          },
          nb::sig("def _estimate_file_tokens(self, file_path: str) -> int"),
          nb::arg("file_path").none())
      .def(
          "list_directory",
          [](PyCodedesk& s, nb::handle a, nb::handle p) {
            std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "path");
            // The pattern for most tools: the arguments are checked under the GIL, the desk call
            // runs inside without_gil_json, and its Json answer is converted to a dict.
            return without_gil_json([&] { return s.desk->list_directory(agent, path); });
          },
          nb::sig("def list_directory(self, agent_id: str, path: str = '') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("path").none() = "",
          "The entries at ``path`` (str, default \"\" for the root) of the agent's indexed\n"
          "files by language. Returns a dict with \"status\", \"path\", \"items\" and \"count\".")
      .def(
          "get_token_savings",
          [](PyCodedesk& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.desk->get_token_savings(agent); });
          },
          nb::sig("def get_token_savings(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), "The store's token savings report for the agent (a dict).")
      .def(
          "dependency_graph",
          [](PyCodedesk& s, nb::handle a, nb::handle f, nb::handle d) {
            // depth is converted first, then agent_id and file_paths. A wrong type in depth is
            // therefore reported ahead of the others.
            int64_t depth = arg_int(d, "depth");
            std::string agent = arg_str(a, "agent_id");
            Json paths = arg_list(f, "file_paths");
            return without_gil_json([&] { return s.desk->dependency_graph(agent, paths, depth); });
          },
          nb::sig("def dependency_graph(self, agent_id: str, file_paths: list[str], depth: int = 1) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("file_paths").none(), nb::arg("depth").none() = 1,
          "The dependencies of each file of ``file_paths`` (a list of str): imports,\n"
          "importers, calls to and from other files, external packages and unused\n"
          "functions; with ``depth`` (int, default 1) above 1 also the transitive\n"
          "imports. Returns a dict with \"status\" and \"results\" (one report per file).")
      .def(
          "delta_update",
          [](PyCodedesk& s, nb::handle a, nb::handle f) {
            std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
            // Instead of without_gil_json, the call goes through answer_among_before_store. That
            // wrapper passes a hook into the desk call and converts the answer with from_json, the
            // same way as for invalidate_cache, create_snapshot and the indexing tools.
            return answer_among_before_store([&](const auto& hook) { return s.desk->delta_update(agent, path, hook); },
                                            from_json);
          },
          nb::sig("def delta_update(self, agent_id: str, file_path: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("file_path").none(),
          "Re-chunk ``file_path`` (str) and store only what changed since it was\n"
          "indexed. Returns a dict with \"status\" (\"delta_applied\", or \"partial\" when\n"
          "the new vectors or the removal of those no file uses any longer could not be\n"
          "saved, logged), \"file_path\", \"chunks_added\", \"chunks_removed\",\n"
          "\"chunks_unchanged\" and \"total_chunks\"; an error answer when the file does not\n"
          "exist. A deleted file is not dropped: the answer is {\"status\": \"error\",\n"
          "\"message\": \"File not found: <path>\"}, and its stored chunks stay searchable\n"
          "until ``invalidate_cache(agent_id, file_path)`` or\n"
          "``invalidate_cache(agent_id, scope=\"stale\")`` drops them.")
      .def(
          "cache_stats",
          [](PyCodedesk& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.desk->cache_stats(agent); });
          },
          nb::sig("def cache_stats(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), "The store's detailed cache statistics for the agent (a dict).")
      .def(
          "invalidate_cache",
          [](PyCodedesk& s, nb::handle a, nb::handle f, nb::handle sc) {
            std::string agent = arg_str(a, "agent_id");
            // file_path may be None; only the "file" scope uses it.
            std::optional<std::string> path = arg_str_or_none(f, "file_path");
            std::string scope = arg_str(sc, "scope");
            return answer_among_before_store(
                [&](const auto& hook) { return s.desk->invalidate_cache(agent, path, scope, hook); }, from_json);
          },
          nb::sig("def invalidate_cache(self, agent_id: str, file_path: str | None = None, "
                  "scope: str = 'file') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("file_path").none() = nb::none(), nb::arg("scope").none() = "file",
          "Drop cached contexts and their vectors.\n"
          "\n"
          "``scope`` (str, default \"file\"): \"file\" drops ``file_path`` (str); \"stale\"\n"
          "drops every file changed or removed since indexing; \"all\" drops everything of\n"
          "the agent. Returns a dict with \"status\" (\"invalidated\", \"not_found\", or\n"
          "\"partial\" when the contexts are dropped but their vectors could not be, logged,\n"
          "or for \"all\" the global index could not be saved or, saved, flushed to the\n"
          "disk, which its \"message\" says),\n"
          "\"scope\" and \"vectors_cleaned\" (the number of chunk ids of the dropped files,\n"
          "0 when their vectors could not be dropped; an id that never had a vector counts\n"
          "too), and the files or count invalidated.")
      .def(
          "summarize_context",
          [](PyCodedesk& s, nb::handle a, nb::handle f, nb::handle v) {
            // verbosity is passed as given. Any value other than "brief" or "detailed" selects the
            // flow and freshness report.
            std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
            std::string verbosity = arg_str(v, "verbosity");
            return without_gil_json([&] { return s.desk->summarize_context(agent, path, verbosity); });
          },
          nb::sig("def summarize_context(self, agent_id: str, file_path: str, verbosity: str = 'brief') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("file_path").none(), nb::arg("verbosity").none() = "brief",
          "A summary of the stored context of ``file_path`` (str).\n"
          "``verbosity`` (str, default \"brief\"): \"brief\" gives one summary line,\n"
          "\"detailed\" every chunk's name, type, content, summary and keywords, any other\n"
          "value the code flow and freshness. Returns a dict with \"status\", \"verbosity\",\n"
          "\"file\" and \"language\" and those fields.")
      .def(
          "create_snapshot",
          [](PyCodedesk& s, nb::handle a, nb::handle msg) {
            // Goes through answer_among_before_store like the other calls that take a hook.
            std::string agent = arg_str(a, "agent_id"), message = arg_str(msg, "message");
            return answer_among_before_store(
                [&](const auto& hook) { return s.desk->create_snapshot(agent, message, hook); }, from_json);
          },
          nb::sig("def create_snapshot(self, agent_id: str, message: str = 'Snapshot') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("message").none() = "Snapshot",
          "Save a snapshot of the agent's file contexts with ``message`` (str, default\n"
          "\"Snapshot\"). Returns a dict with \"status\", \"sha\" and \"message\", or an error answer.")
      .def(
          "compare_snapshots",
          [](PyCodedesk& s, nb::handle a, nb::handle x, nb::handle y) {
            // Both shas are checked as strings here; whether they name known snapshots is answered
            // by the desk.
            std::string agent = arg_str(a, "agent_id"), sha_a = arg_str(x, "sha_a"), sha_b = arg_str(y, "sha_b");
            return without_gil_json([&] { return s.desk->compare_snapshots(agent, sha_a, sha_b); });
          },
          nb::sig("def compare_snapshots(self, agent_id: str, sha_a: str, sha_b: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("sha_a").none(), nb::arg("sha_b").none(),
          "The files added, removed and modified between snapshots ``sha_a`` and\n"
          "``sha_b`` (str). Returns a dict with \"status\", \"sha_a\", \"sha_b\" and \"diff\",\n"
          "or an error answer when a snapshot is unknown.")
      .def(
          "usage_report",
          [](PyCodedesk& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.desk->usage_report(agent); });
          },
          nb::sig("def usage_report(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), "The store's usage report for the agent (a dict).")
      .def(
          "performance_profile",
          [](PyCodedesk& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            // Called and converted with the GIL held; no release is made for it.
            return from_json(s.desk->performance_profile(agent));
          },
          nb::sig("def performance_profile(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(),
          "The tools' timing counters: a dict with \"status\" and \"profile\" (count and average ms per operation).")
      .def(
          "usage_analysis",
          [](PyCodedesk& s, nb::handle a, nb::handle f) {
            std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
            // Runs without the GIL like the other analysis tools.
            return without_gil_json([&] { return s.desk->usage_analysis(agent, path); });
          },
          nb::sig("def usage_analysis(self, agent_id: str, file_path: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("file_path").none(),
          "Which functions of ``file_path`` (str) are defined, used from other files or\n"
          "unused, and which parameters are unused. Returns a dict with those lists.")
      .def(
          "circular_dependency_check",
          [](PyCodedesk& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            // Takes only agent_id; the cycle search covers all of that agent's files.
            return without_gil_json([&] { return s.desk->circular_dependency_check(agent); });
          },
          nb::sig("def circular_dependency_check(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(),
          "Import cycles among the agent's files. Returns a dict with\n"
          "\"has_circular_deps\", \"cycles_found\", \"graph_type\" (\"DAG\" or \"DCG\") and \"module_count\".");

  // The indexing tools and their aliases share one body; so do the searches,
  // the listings and the removals.
  auto index = [](PyCodedesk& s, nb::handle a, nb::handle f, nb::handle c) {
    // Shared by index_file, reindex_file, create_mem and update_mem, so those four names behave
    // identically.
    std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
    // chunks may be None, and that None is passed on to index_file as an empty optional.
    std::optional<Json> chunks = arg_list_or_none(c, "chunks");
    return answer_among_before_store(
        [&](const auto& hook) { return s.desk->index_file(agent, path, std::move(chunks), hook); }, from_json);
  };
  auto ingest = [](PyCodedesk& s, nb::handle a, nb::handle f, nb::handle c) {
    std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
    std::optional<Json> chunks = arg_list_or_none(c, "chunks");
    return answer_among_before_store(
        [&](const auto& hook) {
          // The desk's answer goes through gate_map_result, labelled "_ingest_file", before it is
          // converted.
          return vm::gate_map_result(s.desk->ingest_file(agent, path, std::move(chunks), hook), "_ingest_file");
        },
        from_json);
  };
  auto search = [](PyCodedesk& s, nb::handle a, nb::handle q, nb::handle k, nb::handle f, nb::handle t, nb::handle g) {
    // top_k and trace_calls are converted first. arg_bool takes only the value's truth, as the
    // docstring says.
    int64_t top_k = arg_int(k, "top_k");
    bool trace = arg_bool(t);
    std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
    std::optional<Json> paths = arg_list_or_none(f, "file_paths");
    std::optional<std::string> group_by = arg_str_or_none(g, "group_by");
    // Both search_codebase and get_mem reach the same desk method.
    return without_gil_json([&] { return s.desk->search_codebase(agent, query, top_k, paths, trace, group_by); });
  };
  auto get_mem = [](PyCodedesk& s, nb::handle a, nb::handle q, nb::handle k, nb::handle f) {
    int64_t top_k = arg_int(k, "top_k");
    std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
    std::optional<Json> paths = arg_list_or_none(f, "file_paths");
    // get_mem always passes trace off and no grouping.
    return without_gil_json([&] { return s.desk->search_codebase(agent, query, top_k, paths, false, std::nullopt); });
  };
  auto listing = [](PyCodedesk& s, nb::handle a, nb::handle l, nb::handle o) {
    // limit and offset are converted before agent_id. Each is passed as an int64 to the desk
    // listing.
    int64_t limit = arg_int(l, "limit"), offset = arg_int(o, "offset");
    std::string agent = arg_str(a, "agent_id");
    return without_gil_json([&] { return s.desk->list_indexed_files(agent, limit, offset); });
  };
  auto removal = [](PyCodedesk& s, nb::handle a, nb::handle f) {
    std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
    // Removal runs without the GIL through the plain wrapper and passes no hook.
    return without_gil_json([&] { return s.desk->remove_index(agent, path); });
  };
  const char* const index_doc =
      "Index ``file_path`` (str) for the agent: chunk it (when ``chunks`` is None) or take ``chunks``\n"
      "(a list of chunk dicts), embed new chunks and store them. Returns the store's answer (a dict),\n"
      "or an error answer when the file is missing or cannot be chunked.";
  // Each alias is bound to the same lambda, with its own name put into the signature text by
  // named_sig.
  for (const char* name : {"index_file", "reindex_file", "create_mem", "update_mem"})
    cls.def(name, index,
            nb::sig(named_sig(name,
                              "(self, agent_id: str, file_path: str, chunks: list[dict[str, typing.Any]] | None = None) -> dict[str, typing.Any] | None")
                        .c_str()),
            nb::arg("agent_id").none(), nb::arg("file_path").none(), nb::arg("chunks").none() = nb::none(), index_doc);
  // Private and without a docstring. It differs from index_file only in the gate_map_result step.
  cls.def("_ingest_file", ingest,
          nb::sig("def _ingest_file(self, agent_id: str, file_path: str, chunks: list[dict[str, typing.Any]] | None = None) -> dict[str, typing.Any]"
                  " | None"),
          nb::arg("agent_id").none(), nb::arg("file_path").none(),
          nb::arg("chunks").none() = nb::none());
  // The defaults here (5, None, False, None) are nanobind defaults, applied before the lambda sees
  // the handles.
  cls.def("search_codebase", search,
          nb::sig("def search_codebase(self, agent_id: str, query: str, top_k: int = 5, file_paths: list[str]"
                  " | None = None, trace_calls: bool = False, group_by: str | None = None) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
          nb::arg("file_paths").none() = nb::none(), nb::arg("trace_calls").none() = false,
          nb::arg("group_by").none() = nb::none(),
          "Search the agent's indexed code for ``query`` (str); see Codefinder.search.\n"
          "\n"
          "Args:\n"
          "    top_k: hits wanted (int, default 5).\n"
          "    file_paths: a list of file paths to search in, or None for all.\n"
          "    trace_calls: add a \"call_chain\" of the hits' calls (taken by truth, default False).\n"
          "    group_by: \"semantic_purpose\" adds \"grouped_results\" by purpose; None (default) adds nothing.");
  // The same desk call as search_codebase, without trace_calls or group_by.
  cls.def("get_mem", get_mem,
          nb::sig("def get_mem(self, agent_id: str, query: str, top_k: int = 5, file_paths: list[str]"
                  " | None = None) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
          nb::arg("file_paths").none() = nb::none(), "Same as ``search_codebase`` without call tracing or grouping.");
  const char* const listing_doc =
      "A page of the agent's indexed files, ``limit`` (int, default 50) from ``offset`` (int, default 0),\n"
      "as the store's listing returns it.";
  // list_indexed_files and list_mems share one body and docstring.
  for (const char* name : {"list_indexed_files", "list_mems"})
    cls.def(name, listing,
            nb::sig(named_sig(name, "(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict[str, typing.Any]").c_str()),
            nb::arg("agent_id").none(), nb::arg("limit").none() = 50, nb::arg("offset").none() = 0, listing_doc);
  const char* const removal_doc =
      "Remove the agent's index of ``file_path`` (str). Returns True when the file was indexed.";
  // remove_index and delete_mem share one body and docstring.
  for (const char* name : {"remove_index", "delete_mem"})
    cls.def(name, removal, nb::sig(named_sig(name, "(self, agent_id: str, file_path: str) -> bool").c_str()),
            nb::arg("agent_id").none(), nb::arg("file_path").none(), removal_doc);
  // Attaches the constructor's signature text to the Codedesk class, since it is defined through
  // nb::new_.
  vmpy::describe_new(m.attr("Codedesk"), "def __init__(self, root_path: str = './.zonvik_coding') -> None");
}

// Registers bind_codedesk under the name codedesk, like the codeingest registration.
VM_REGISTER_BINDINGS(codedesk, bind_codedesk);

}  // namespace
}  // namespace vmpy
