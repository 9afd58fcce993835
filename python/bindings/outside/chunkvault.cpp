// velmora_mcp.zonvik_coding.chunkvault: our coding context store.
#include <nanobind/stl/shared_ptr.h>

#include "answer_before_store.hpp"
#include "common.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace vmpy {
namespace {

using Store = vm::chunkvault::CodingContextStore;

// The lookups, import queries, invalidation, reports and listing the coding
// tools call; each takes the agent id first.
void bind_store_queries(nb::class_<Store>& cls) {
  using Query = vm::Json (Store::*)(const std::string&, const std::string&);
  // Binds one query that takes the agent id and one more string: q is a member pointer kept by
  // value in the method's lambda, and second names both the Python argument and its signature
  // slot. For find_importers the signature text becomes "(self, agent_id: str, module_name: str)
  // -> list[dict[str, typing.Any]]" before named_sig adds the method name.
  auto with_text = [&cls](const char* name, Query q, const char* second, const char* result, const char* doc) {
    cls.def(
        name,
        [q, second](Store& s, nb::handle a, nb::handle t) {
          // Both arguments become std::string while the GIL is still held; the .none() on each
          // argument lets None pass nanobind's own check and reach arg_str, which is given the
          // parameter name.
          std::string agent = arg_str(a, "agent_id"), text = arg_str(t, second);
          // The strings are captured by reference and stay on this frame until without_gil_json
          // returns, so the query works only on these copies.
          return without_gil_json([&] { return (s.*q)(agent, text); });
        },
        nb::sig(named_sig(name, (std::string("(self, agent_id: str, ") + second + ": str) -> " + result).c_str())
                    .c_str()),
        nb::arg("agent_id").none(), nb::arg(second).none(), doc);
  };
  with_text("retrieve_file_context", &Store::retrieve_file_context, "file_path", "dict[str, typing.Any]",
            "The agent's stored context of ``file_path`` (str, compared after normalisation): a dict with\n"
            "\"status\" (\"cache_hit\" or \"cache_miss\"), \"freshness\" (\"fresh\" or \"stale\"), \"code_flow\", ...");
  with_text("get_file_imports", &Store::get_file_imports, "file_path", "list[dict[str, typing.Any]]",
            "The import records {\"module\", \"names\", \"line\"} of the agent's stored file ``file_path`` (str);\n"
            "an empty list when the file is unknown.");
  with_text("find_importers", &Store::find_importers, "module_name", "list[dict[str, typing.Any]]",
            "Records {\"file_path\", ...} of the agent's files that import ``module_name`` (str, dotted).");
  // The removals answer with the object made before anything is removed;
  // one that removed nothing made none.
  auto removed = [](nb::object made, const vm::Json& result) { return made.is_valid() ? made : from_json(result); };
  // The removal takes the store's BeforeStore hook, so its Python answer is built before anything
  // is removed, as before_store.hpp asks of a writing call.
  cls.def(
      "invalidate_with_vectors",
      [removed](Store& s, nb::handle a, nb::handle f) {
        std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
        vm::Json result;
        // made holds the object that from_json built from the hook's answer; result also keeps
        // what the call returned, which is used only when no hook ran.
        nb::object made = answer_before_store<vm::Json>(
            [&](const auto& hook) { result = s.invalidate_with_vectors(agent, path, hook); }, from_json);
        return removed(std::move(made), result);
      },
      nb::sig("def invalidate_with_vectors(self, agent_id: str, file_path: str) -> dict[str, typing.Any]"),
      nb::arg("agent_id").none(), nb::arg("file_path").none(),
      "Remove the context of ``file_path`` (str). Returns a dict with \"removed\" (bool) and \"hash_ids\"\n"
      "(the chunk hashes whose vectors the caller may now delete).");
  // delete_code_mem takes no hook and goes through with_text, so its bool answer is converted only
  // after the removal.
  with_text("delete_code_mem", &Store::delete_code_mem, "file_path", "bool",
            "Remove the context of ``file_path`` (str). Returns True when there was one.");
  // Follows the same pattern as invalidate_with_vectors, but over every stored context of the
  // agent; with nothing stale, the returned result is converted instead.
  cls.def(
      "invalidate_stale",
      [removed](Store& s, nb::handle a) {
        std::string agent = arg_str(a, "agent_id");
        vm::Json result;
        nb::object made = answer_before_store<vm::Json>(
            [&](const auto& hook) { result = s.invalidate_stale(agent, hook); }, from_json);
        return removed(std::move(made), result);
      },
      nb::sig("def invalidate_stale(self, agent_id: str) -> dict[str, typing.Any]"), nb::arg("agent_id").none(),
      "Remove every context whose file changed or vanished since it was stored.\n"
      "Returns a dict with \"invalidated\" (count), \"files\" and \"hash_ids\".");
  using Report = vm::Json (Store::*)(const std::string&);
  // Pairs a name, a one-argument member pointer and a docstring, so the loop below defines the
  // three report methods.
  struct NamedReport {
    const char* name;
    Report q;
    const char* doc;
  };
  const NamedReport reports[] = {
      {"get_detailed_cache_stats", &Store::get_detailed_cache_stats,
       "The agent's cache figures (files, chunks, freshness) as a dict."},
      {"get_token_savings_report", &Store::get_token_savings_report, "The agent's token savings figures as a dict."},
      {"get_usage_report", &Store::get_usage_report, "The agent's usage figures as a dict."},
  };
  // Each entry is copied out. The lambda keeps q by value because reports ends with this function,
  // while name and doc point at string literals that last for the program.
  for (auto [name, q, doc] : reports) {
    cls.def(
        name,
        [q](Store& s, nb::handle a) {
          std::string agent = arg_str(a, "agent_id");
          return without_gil_json([&] { return (s.*q)(agent); });
        },
        nb::sig(named_sig(name, "(self, agent_id: str) -> dict[str, typing.Any]").c_str()), nb::arg("agent_id").none(), doc);
  }
  // limit and offset reach arg_int even when None is passed explicitly, because their arguments
  // allow None; the defaults 50 and 0 apply only when the arguments are left out.
  cls.def(
      "list_code_mems",
      [](Store& s, nb::handle a, nb::handle l, nb::handle o) {
        int64_t limit = arg_int(l, "limit"), offset = arg_int(o, "offset");
        std::string agent = arg_str(a, "agent_id");
        return without_gil_json([&] { return s.list_code_mems(agent, limit, offset); });
      },
      nb::sig("def list_code_mems(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict[str, typing.Any]"),
      nb::arg("agent_id").none(), nb::arg("limit").none() = 50, nb::arg("offset").none() = 0,
      "A page of the agent's indexed files: a dict with \"status\" (\"ok\"), \"total\",\n"
      "\"limit\" (int, default 50), \"offset\" (int, default 0) and \"files\" (each\n"
      "\"file_path\", \"language\", \"chunk_count\", ...).");
}

// Adds the chunkvault submodule under native. It defines the class with its constructor and
// storage methods, then the queries, then the __init__ signature text.
void bind_chunkvault(nb::module_& native) {
  nb::module_ m = native.def_submodule("chunkvault", "The coding context store");
  nb::class_<Store> cls(m, "CodingContextStore",
                        "The coding context store: each agent's file contexts (one JSON file per\n"
                        "indexed file), the chunk cache shared by all agents, and the global index,\n"
                        "under the root folder. Every file is rewritten whole through a temporary file\n"
                        "and a rename; file names are digests, so no caller text becomes a path.\n"
                        "Thread-safe; ``agent_id`` arguments are str.");
  // The constructor makes a shared_ptr, which the included nanobind shared_ptr support lets Python
  // hold; folders_over in codefolders.cpp casts back to that shared_ptr and keeps the store alive
  // in its loader.
  cls.def(nb::new_([](nb::handle root_path) {
            std::string root = arg_str(root_path, "root_path");
            return std::make_shared<Store>(root);
          }),
          nb::arg("root_path").none() = "./.zonvik_coding",
          "Open the store at ``root_path`` (str, default \"./.zonvik_coding\"; made absolute).")
      .def_prop_ro("root_path", &Store::root_path, "The store's folder (str, absolute).")
      .def(
          "store_file_chunks",
          [](Store& s, nb::handle a, nb::handle f, nb::handle c, nb::handle l, nb::handle sid) {
            // Every argument is converted with the GIL held before the hook-based call. The object
            // made from the hook's answer is returned directly, with no fallback to a later result
            // as the removals have.
            std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
            vm::Json chunks = arg_list(c, "chunks");
            std::string language = arg_str(l, "language"), session = arg_str(sid, "session_id");
            return answer_before_store<vm::Json>(
                [&](const auto& hook) { s.store_file_chunks(agent, path, chunks, language, session, hook); },
                from_json);
          },
          nb::sig("def store_file_chunks(self, agent_id: str, file_path: str, chunks: list[dict[str, typing.Any]], "
                  "language: str = 'auto', session_id: str = '') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("file_path").none(), nb::arg("chunks").none(),
          nb::arg("language").none() = "auto", nb::arg("session_id").none() = "",
          "Store (or replace) the agent's context of ``file_path`` (str) with ``chunks``\n"
          "(a list of chunk dicts) and ``language`` (str, default \"auto\"); the imports\n"
          "found in the chunks are noted. ``session_id`` (str) is accepted and not used. Returns a\n"
          "dict with \"status\" (\"stored\"), \"file_path\", \"language\" and \"chunks_stored\".")
      .def(
          "cache_chunk",
          [](Store& s, nb::handle chunk) {
            // chunk must be a dict; it is cached with the GIL released, nothing is returned, and
            // this call takes no hook.
            vm::Json c = arg_dict(chunk, "chunk");
            without_gil([&] { s.cache_chunk(c); });
          },
          nb::sig("def cache_chunk(self, chunk: dict[str, typing.Any]) -> None"),
          nb::arg("chunk").none(), "Cache ``chunk`` (a dict with \"hash_id\") for all agents.")
      .def(
          "get_cached_chunk",
          [](Store& s, nb::handle h) {
            std::string hash = arg_str(h, "hash_id");
            // The lookup runs without the GIL, and its Json answer becomes either the chunk dict
            // or None.
            return without_gil_json([&] { return s.get_cached_chunk(hash); });
          },
          nb::sig("def get_cached_chunk(self, hash_id: str) -> dict[str, typing.Any] | None"),
          nb::arg("hash_id").none(), "The cached chunk record of ``hash_id`` (str), or None.")
      .def(
          "_load_agent_data",
          [](Store& s, nb::handle a, nb::handle k) {
            // The underscore calls give raw access to the stored file contexts; folders_over in
            // codefolders.cpp calls _load_agent_data with "file_contexts" on any store that is not
            // ours.
            std::string agent = arg_str(a, "agent_id"), kind = arg_str(k, "data_type");
            return without_gil_json([&] { return s.load_agent_data(agent, kind); });
          },
          nb::sig("def _load_agent_data(self, agent_id: str, data_type: str) -> object"),
          nb::arg("agent_id").none(), nb::arg("data_type").none())
      .def(
          "_save_agent_data",
          [](Store& s, nb::handle a, nb::handle k, nb::handle d) {
            std::string agent = arg_str(a, "agent_id"), kind = arg_str(k, "data_type");
            // Unlike the other arguments, data goes through to_json with no list check, so
            // whatever JSON value it converts to is passed to save_agent_data.
            vm::Json data = to_json(d);
            without_gil([&] { s.save_agent_data(agent, kind, data); });
          },
          nb::sig("def _save_agent_data(self, agent_id: str, data_type: str, data: list[dict[str, typing.Any]]) -> None"),
          nb::arg("agent_id").none(), nb::arg("data_type").none(), nb::arg("data").none())
      .def_prop_rw(
          "_global_index", [](Store& s) { return without_gil_json([&] { return s.global_index(); }); },
          [](Store& s, nb::handle v) {
            // The setter insists on a dict and moves it into the store with the GIL released;
            // _save_global_index below is a separate call.
            vm::Json index = arg_dict(v, "_global_index");
            without_gil([&] { s.set_global_index(std::move(index)); });
          })
      .def("_save_global_index", [](Store& s) { without_gil([&] { s.save_global_index(); }); });
  bind_store_queries(cls);
  // The __init__ signature text, with the default root, is attached to the class through
  // describe_new, because the constructor lambda itself takes an untyped handle.
  vmpy::describe_new(m.attr("CodingContextStore"), "def __init__(self, root_path: str = './.zonvik_coding') -> None");
}

}  // namespace
}  // namespace vmpy

// Registers bind_chunkvault under the name chunkvault.
VM_REGISTER_BINDINGS(chunkvault, vmpy::bind_chunkvault);
