// velmora_mcp.zonvik_coding.chunkvault: our coding context store.
#include <nanobind/stl/shared_ptr.h>

#include "common.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace vmpy {
namespace {

using Store = vm::chunkvault::CodingContextStore;

// Each method reads its Python arguments into C++ values while the GIL is held, releases the GIL
// only around the store call, and builds the Python answer after taking the GIL back.
void bind_chunkvault(nb::module_& native) {
  nb::module_ m = native.def_submodule("chunkvault", "The coding context store");
  nb::class_<Store>(m, "CodingContextStore")
      .def(nb::new_([](nb::handle root_path) {
             std::string root = arg_str(root_path, "root_path");
             return std::make_shared<Store>(root);
           }),
           nb::arg("root_path") = "./.zonvik_coding")
      .def_prop_ro("root_path", &Store::root_path)
      .def("store_file_chunks",
           [](Store& s, nb::handle a, nb::handle f, nb::handle c, nb::handle l, nb::handle sid) {
             std::string agent = arg_str(a, "agent_id"), path = arg_str(f, "file_path");
             vm::Json chunks = arg_list(c, "chunks");
             std::string language = arg_str(l, "language"), session = arg_str(sid, "session_id");
             vm::Json out;
             {
               nb::gil_scoped_release nogil;
               out = s.store_file_chunks(agent, path, chunks, language, session);
             }
             return from_json(out);
           },
           nb::arg("agent_id"), nb::arg("file_path"), nb::arg("chunks"), nb::arg("language") = "auto",
           nb::arg("session_id") = "")
      .def("cache_chunk",
           [](Store& s, nb::handle chunk) {
             vm::Json c = arg_dict(chunk, "chunk");
             // Nothing Python runs after this call, so the GIL stays released to the end of the
             // lambda.
             nb::gil_scoped_release nogil;
             s.cache_chunk(c);
           },
           nb::arg("chunk"))
      .def("get_cached_chunk",
           [](Store& s, nb::handle h) {
             std::string hash = arg_str(h, "hash_id");
             vm::Json out;
             {
               nb::gil_scoped_release nogil;
               out = s.get_cached_chunk(hash);
             }
             return from_json(out);
           },
           nb::arg("hash_id"))
      .def("_load_agent_data",
           [](Store& s, nb::handle a, nb::handle k) {
             std::string agent = arg_str(a, "agent_id"), kind = arg_str(k, "data_type");
             vm::Json out;
             {
               nb::gil_scoped_release nogil;
               out = s.load_agent_data(agent, kind);
             }
             return from_json(out);
           },
           nb::arg("agent_id"), nb::arg("data_type"))
      .def("_save_agent_data",
           [](Store& s, nb::handle a, nb::handle k, nb::handle d) {
             std::string agent = arg_str(a, "agent_id"), kind = arg_str(k, "data_type");
             // to_json reads the Python data while the GIL is still held; only the save runs
             // without it.
             vm::Json data = to_json(d);
             nb::gil_scoped_release nogil;
             s.save_agent_data(agent, kind, data);
           },
           nb::arg("agent_id"), nb::arg("data_type"), nb::arg("data"))
      .def_prop_rw(
          "_global_index", [](Store& s) { return from_json(s.global_index()); },
          [](Store& s, nb::handle v) { s.set_global_index(arg_dict(v, "_global_index")); })
      .def("_save_global_index", [](Store& s) {
        nb::gil_scoped_release nogil;
        s.save_global_index();
      });
}

}  // namespace
}  // namespace vmpy

VM_REGISTER_BINDINGS(chunkvault, vmpy::bind_chunkvault);
