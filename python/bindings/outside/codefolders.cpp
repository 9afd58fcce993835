// velmora_mcp.zonvik_coding.codefolders: the coding file system over a
// coding context store (ours, or any object with root_path and
// _load_agent_data).
#include <nanobind/stl/shared_ptr.h>

#include "answer_before_store.hpp"
#include "code_objects.hpp"
#include "common.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "outside/codefolders/codefolders.hpp"

namespace vmpy {
namespace {

using vm::outside::Codefolders;

// Our own store is recognised by casting to its shared_ptr. Its loader then calls load_agent_data
// with "file_contexts" directly, without Python, and its captured copy keeps the store alive as
// long as the core.
std::shared_ptr<Codefolders> folders_over(nb::handle store) {
  std::shared_ptr<vm::chunkvault::CodingContextStore> ours;
  if (nb::try_cast(store, ours) && ours)
    return std::make_shared<Codefolders>(
        ours->root_path(), [ours](const std::string& agent) { return ours->load_agent_data(agent, "file_contexts"); });
  // Any other object is duck-typed: its root_path is passed through str(), so a pathlib.Path is
  // accepted, and afterwards only _load_agent_data is called on it.
  std::string root = nb::cast<std::string>(nb::str(store.attr("root_path")));
  // The last copy of the loader may be dropped on a thread without the GIL.
  auto obj = vmpy::shared_object(nb::borrow(store));
  return std::make_shared<Codefolders>(root, [obj](const std::string& agent) {
    // Calls into the core run without the GIL (list_dir below runs inside without_gil_json). So
    // the loader takes the GIL itself before it calls into Python and converts the answer to Json.
    vmpy::Gil gil;
    return to_json(obj->attr("_load_agent_data")(to_pystr(agent), "file_contexts"));
  });
}

// Adds the codefolders submodule with one class, bound to PyCodefolders, which pairs the core with
// the Python store.
void bind_codefolders(nb::module_& native) {
  nb::module_ m = native.def_submodule("codefolders", "The coding file system");
  nb::class_<PyCodefolders>(m, "Codefolders",
                            "A folder view of an agent's indexed files grouped by language, and snapshots\n"
                            "of the agent's file contexts (one JSON file each, named by its SHA-256 id,\n"
                            "under <root>/snapshots/<agent>). Snapshot ids are checked (64 lower-case hex\n"
                            "digits) before they name a file.")
      .def(nb::new_([](nb::handle store) {
             // The store is borrowed, not converted, so the store property gives back the very
             // object passed in, whether it is ours or not.
             return std::make_shared<PyCodefolders>(PyCodefolders{folders_over(store), nb::borrow(store)});
           }),
           nb::arg("store"),
           "A view over ``store``, a CodingContextStore or an object answering its file-context calls.")
      .def_prop_ro(
          "store", [](const PyCodefolders& f) { return f.store; }, "The coding context store viewed.")
      .def(
          "list_dir",
          [](PyCodefolders& f, nb::handle a, nb::handle p) {
            // Both strings are copied before the GIL is released; the listing itself comes from
            // the core.
            std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "path");
            return without_gil_json([&] { return f.core->list_dir(agent, path); });
          },
          nb::sig("def list_dir(self, agent_id: str, path: str = '') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("path").none() = "",
          "The entries at ``path`` (str, default \"\") for agent ``agent_id`` (str): for\n"
          "\"\" or \"/\" one directory per language (with \"file_count\"); for \"<language>\"\n"
          "that language's files (with \"chunk_count\"); for a file path its chunks (with\n"
          "\"start_line\" and \"end_line\"); an empty list for anything else.")
      .def(
          "commit_snapshot",
          [](PyCodefolders& f, nb::handle a, nb::handle msg) -> nb::object {
            // The snapshot id becomes a Python str in the hook, before the snapshot is written;
            // when the core answers no id, None is returned even if the hook already ran.
            std::string agent = arg_str(a, "agent_id"), message = arg_str(msg, "message");
            std::optional<std::string> sha;
            nb::object made = answer_before_store<std::string>(
                [&](const auto& hook) { sha = f.core->commit_snapshot(agent, message, hook); }, to_pystr);
            return sha ? made : nb::none();
          },
          nb::sig("def commit_snapshot(self, agent_id: str, message: str = 'Snapshot') -> str | None"),
          nb::arg("agent_id").none(), nb::arg("message").none() = "Snapshot",
          "Save the agent's file contexts as a snapshot with ``message`` (str, default\n"
          "\"Snapshot\"). Returns the snapshot id (str), or None when it could not be written.")
      .def(
          "get_diff",
          [](PyCodefolders& f, nb::handle a, nb::handle x, nb::handle y) -> nb::object {
            std::string agent = arg_str(a, "agent_id"), sha_a = arg_str(x, "sha_a"), sha_b = arg_str(y, "sha_b");
            // get_diff answers an optional: an empty one becomes None, and a present one becomes a
            // dict.
            std::optional<vm::Json> diff = without_gil([&] { return f.core->get_diff(agent, sha_a, sha_b); });
            return diff ? from_json(*diff) : nb::none();
          },
          nb::sig("def get_diff(self, agent_id: str, sha_a: str, sha_b: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("sha_a").none(), nb::arg("sha_b").none(),
          "The files added, removed and modified from snapshot ``sha_a`` to ``sha_b``\n"
          "(str ids): a dict with \"files_added\", \"files_removed\" and \"files_modified\"\n"
          "(each modified file with \"file_path\", \"chunks_added\" and \"chunks_removed\").\n"
          "None when an id is malformed or names no snapshot of the agent.");
}

// Registers bind_codefolders under the name codefolders.
VM_REGISTER_BINDINGS(codefolders, bind_codefolders);

}  // namespace
}  // namespace vmpy
