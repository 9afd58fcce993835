// velmora_mcp.zonvik_coding.codefolders: the coding file system over a
// coding context store (ours, or any object with root_path and
// _load_agent_data).
#include <nanobind/stl/shared_ptr.h>

#include "code_objects.hpp"
#include "common.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "outside/codefolders/codefolders.hpp"

namespace vmpy {
namespace {

using vm::outside::Codefolders;

std::shared_ptr<Codefolders> folders_over(nb::handle store) {
  std::shared_ptr<vm::chunkvault::CodingContextStore> ours;
  if (nb::try_cast(store, ours) && ours)
    return std::make_shared<Codefolders>(ours->root_path(), [ours](const std::string& agent) {
      return ours->load_agent_data(agent, "file_contexts");
    });
  std::string root = nb::cast<std::string>(nb::str(store.attr("root_path")));
  // The last copy of the loader may be dropped on a thread without the GIL.
  auto obj = std::shared_ptr<nb::object>(new nb::object(nb::borrow(store)), [](nb::object* o) {
    nb::gil_scoped_acquire gil;
    delete o;
  });
  return std::make_shared<Codefolders>(root, [obj](const std::string& agent) {
    nb::gil_scoped_acquire gil;
    return to_json(obj->attr("_load_agent_data")(to_pystr(agent), "file_contexts"));
  });
}

void bind_codefolders(nb::module_& native) {
  nb::module_ m = native.def_submodule("codefolders", "The coding file system");
  nb::class_<PyCodefolders>(m, "Codefolders")
      .def(nb::new_([](nb::handle store) { return std::make_shared<PyCodefolders>(PyCodefolders{folders_over(store), nb::borrow(store)}); }),
           nb::arg("store"))
      .def_prop_ro("store", [](const PyCodefolders& f) { return f.store; })
      .def("list_dir",
           [](PyCodefolders& f, nb::handle a, nb::handle p) {
             std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "path");
             return without_gil_json([&] { return f.core->list_dir(agent, path); });
           },
           nb::arg("agent_id").none(), nb::arg("path").none() = "")
      .def("commit_snapshot",
           [](PyCodefolders& f, nb::handle a, nb::handle msg) -> nb::object {
             std::string agent = arg_str(a, "agent_id"), message = arg_str(msg, "message");
             std::optional<std::string> sha = without_gil([&] { return f.core->commit_snapshot(agent, message); });
             return sha ? nb::object(to_pystr(*sha)) : nb::none();
           },
           nb::arg("agent_id").none(), nb::arg("message").none() = "Snapshot")
      .def("get_diff",
           [](PyCodefolders& f, nb::handle a, nb::handle x, nb::handle y) -> nb::object {
             std::string agent = arg_str(a, "agent_id"), sha_a = arg_str(x, "sha_a"), sha_b = arg_str(y, "sha_b");
             std::optional<vm::Json> diff = without_gil([&] { return f.core->get_diff(agent, sha_a, sha_b); });
             return diff ? from_json(*diff) : nb::none();
           },
           nb::arg("agent_id").none(), nb::arg("sha_a").none(), nb::arg("sha_b").none());
}

VM_REGISTER_BINDINGS(codefolders, bind_codefolders);

}  // namespace
}  // namespace vmpy
