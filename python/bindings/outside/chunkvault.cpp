// velmora_mcp.zonvik_coding.chunkvault: our coding context store.
#include <nanobind/stl/shared_ptr.h>

#include "common.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace vmpy {
namespace {

using Store = vm::chunkvault::CodingContextStore;

// The lookups, import queries, invalidation, reports and listing the coding
// tools call; each takes the agent id first.
void bind_store_queries(nb::class_<Store>& cls) {
  using Query = vm::Json (Store::*)(const std::string&, const std::string&);
  auto with_text = [&cls](const char* name, Query q, const char* second) {
    cls.def(name,
            [q, second](Store& s, nb::handle a, nb::handle t) {
              std::string agent = arg_str(a, "agent_id"), text = arg_str(t, second);
              return without_gil_json([&] { return (s.*q)(agent, text); });
            },
            nb::arg("agent_id").none(), nb::arg(second).none());
  };
  with_text("retrieve_file_context", &Store::retrieve_file_context, "file_path");
  with_text("get_file_imports", &Store::get_file_imports, "file_path");
  with_text("find_importers", &Store::find_importers, "module_name");
  with_text("invalidate_with_vectors", &Store::invalidate_with_vectors, "file_path");
  with_text("delete_code_mem", &Store::delete_code_mem, "file_path");
  using Report = vm::Json (Store::*)(const std::string&);
  for (auto [name, q] : {std::pair<const char*, Report>{"invalidate_stale", &Store::invalidate_stale},
                         {"get_detailed_cache_stats", &Store::get_detailed_cache_stats},
                         {"get_token_savings_report", &Store::get_token_savings_report},
                         {"get_usage_report", &Store::get_usage_report}}) {
    cls.def(name,
            [q](Store& s, nb::handle a) {
              std::string agent = arg_str(a, "agent_id");
              return without_gil_json([&] { return (s.*q)(agent); });
            },
            nb::arg("agent_id").none());
  }
  cls.def("list_code_mems",
          [](Store& s, nb::handle a, nb::handle l, nb::handle o) {
            int64_t limit = arg_int(l, "limit"), offset = arg_int(o, "offset");
            std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.list_code_mems(agent, limit, offset); });
          },
          nb::arg("agent_id").none(), nb::arg("limit").none() = 50, nb::arg("offset").none() = 0);
}

void bind_chunkvault(nb::module_& native) {
  nb::module_ m = native.def_submodule("chunkvault", "The coding context store");
  nb::class_<Store> cls(m, "CodingContextStore");
  cls.def(nb::new_([](nb::handle root_path) {
             std::string root = arg_str(root_path, "root_path");
             return std::make_shared<Store>(root);
           }),
           nb::arg("root_path").none() = "./.zonvik_coding")
      .def_prop_ro("root_path", &Store::root_path)
      .def("store_file_chunks",
           [](Store& s, nb::handle a, nb::handle f, nb::handle c, nb::handle l, nb::handle sid) {
             std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
             vm::Json chunks = arg_list(c, "chunks");
             std::string language = arg_str(l, "language"), session = arg_str(sid, "session_id");
             return without_gil_json([&] { return s.store_file_chunks(agent, path, chunks, language, session); });
           },
           nb::arg("agent_id").none(), nb::arg("file_path").none(), nb::arg("chunks").none(),
           nb::arg("language").none() = "auto", nb::arg("session_id").none() = "")
      .def("cache_chunk",
           [](Store& s, nb::handle chunk) {
             vm::Json c = arg_dict(chunk, "chunk");
             without_gil([&] { s.cache_chunk(c); });
           },
           nb::arg("chunk").none())
      .def("get_cached_chunk",
           [](Store& s, nb::handle h) {
             std::string hash = arg_str(h, "hash_id");
             return without_gil_json([&] { return s.get_cached_chunk(hash); });
           },
           nb::arg("hash_id").none())
      .def("_load_agent_data",
           [](Store& s, nb::handle a, nb::handle k) {
             std::string agent = arg_str(a, "agent_id"), kind = arg_str(k, "data_type");
             return without_gil_json([&] { return s.load_agent_data(agent, kind); });
           },
           nb::arg("agent_id").none(), nb::arg("data_type").none())
      .def("_save_agent_data",
           [](Store& s, nb::handle a, nb::handle k, nb::handle d) {
             std::string agent = arg_str(a, "agent_id"), kind = arg_str(k, "data_type");
             vm::Json data = to_json(d);
             without_gil([&] { s.save_agent_data(agent, kind, data); });
           },
           nb::arg("agent_id").none(), nb::arg("data_type").none(), nb::arg("data"))
      .def_prop_rw(
          "_global_index", [](Store& s) { return without_gil_json([&] { return s.global_index(); }); },
          [](Store& s, nb::handle v) {
            vm::Json index = arg_dict(v, "_global_index");
            without_gil([&] { s.set_global_index(std::move(index)); });
          })
      .def("_save_global_index", [](Store& s) {
        without_gil([&] { s.save_global_index(); });
      });
  bind_store_queries(cls);
}

}  // namespace
}  // namespace vmpy

VM_REGISTER_BINDINGS(chunkvault, vmpy::bind_chunkvault);
