// velmora_mcp.zonvik.folderview: LocalFolderview over any store object, the
// permission rows the module's FOLDER_PERMISSIONS is built from, and the
// entry makers.
#include <nanobind/stl/shared_ptr.h>

#include <tuple>

#include "answer_before_store.hpp"
#include "common.hpp"
#include "folderview_binding.hpp"
#include "memory/folderview/permissions.hpp"
#include "recall_adapter.hpp"

namespace vmpy {
namespace {

namespace fv = vm::folderview;
using vm::Json;

// Shared body of the four entry-maker methods. It checks that the records are a list and the base
// is a str, passes the list and the path to the given maker, and converts the maker's Json result
// back into Python objects. Taking a plain function pointer lets one lambda shape serve every
// maker.
nb::object nodes_binding(Json (*make)(Json, std::string_view), nb::handle records, const char* name, nb::handle base) {
  // `name` is the Python parameter name ("memories", "documents", "checkpoints" or "logs"), so a
  // bad argument is reported under the name the caller used.
  Json list = arg_list(records, name);
  std::string path = arg_str(base, "base_path");
  // The list is moved because the maker takes its Json by value; it is not used again here.
  return from_json(make(std::move(list), path));
}

// Reachable only through the registration at the end, since it sits in an anonymous namespace. The
// order of steps is: publish FOLDER_RIGHTS, define the class and its methods, then attach the
// __init__ description to the finished class.
void bind_folderview(nb::module_& native) {
  nb::module_ m = native.def_submodule("folderview", "Virtual folder tree over an agent memory database");

  nb::list rows = new_list();
  // Each tuple keeps a fixed field order: folder, then user read, write and delete, then agent
  // read, write and delete. Anything that unpacks these rows depends on that order.
  for (const auto& r : fv::folder_rights())
    rows.append(nb::make_tuple(to_pystr(r.folder), r.user_read, r.user_write, r.user_delete, r.agent_read,
                               r.agent_write, r.agent_delete));
  m.attr("FOLDER_RIGHTS") = rows;

  nb::class_<PyFolderview> cls(m, "LocalFolderview",
                               "One agent's records in an agent memory database shown as a virtual folder\n"
                               "tree: \"context/<memory type>\", \"documents/knowledge\", \"documents/references\",\n"
                               "\"checkpoints/snapshots\", \"checkpoints/sessions\", \"logs/activity\" and\n"
                               "\"logs/errors\", each record a file with a generated name ending in its id.\n"
                               "\n"
                               "Paths are never file-system paths: every call becomes calls of the store, so\n"
                               "no path reaches outside the data folder. Errors of the store pass out\n"
                               "unchanged; a wrong argument type raises TypeError.");
  // Because every argument is declared with .none(), nanobind lets None through to the lambdas,
  // and the arg_* helpers do the type checks. The Python object is kept so the `store` property
  // returns the very object passed. The native view sees the store only through the port that
  // recall_port_for builds from it.
  cls.def(nb::new_([](nb::handle store) {
            auto self = std::make_shared<PyFolderview>();
            self->store_object = nb::borrow(store);
            self->view = std::make_shared<fv::LocalFolderview>(recall_port_for(store));
            return self;
          }),
          nb::arg("store").none(),
          "View ``store``: a LocalRecallbase, or any object answering its list, lookup,\n"
          "add, delete and count calls.")
      .def_prop_ro(
          "store", [](PyFolderview& s) { return s.store_object; }, "The store the view works on.")
      .def(
          "list_dir",
          [](PyFolderview& s, nb::handle a, nb::handle p) {
            // Both arguments become C++ strings before the call. The lambda run by
            // without_gil_json then touches only native values: the strings and the shared view.
            std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "path");
            return without_gil_json([&] { return s.view->list_dir(agent, path); });
          },
          nb::sig("def list_dir(self, agent_id: str, path: str = '') -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("path").none() = "",
          "The entries of the folder at ``path`` (str, default \"\" for the root) of the\n"
          "agent ``agent_id`` (str): a list of entry dicts with \"name\", \"path\", \"type\"\n"
          "(\"directory\" or \"file\"), \"size\", \"last_modified\", \"content_type\" and \"id\".")
      .def(
          "read_file",
          [](PyFolderview& s, nb::handle a, nb::handle p) {
            std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "virtual_path");
            return without_gil_json([&] { return s.view->read_file(agent, path); });
          },
          nb::sig("def read_file(self, agent_id: str, virtual_path: str) -> dict[str, typing.Any] | None"),
          nb::arg("agent_id").none(), nb::arg("virtual_path").none(),
          "The record behind the listed file ``virtual_path`` (str) of the agent, as a\n"
          "dict with \"content\", \"metadata\" and \"type\"; None when the path names none.")
      .def(
          "write_file",
          [](PyFolderview& s, nb::handle a, nb::handle p, nb::handle c, nb::handle md, nb::handle who) {
            std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "virtual_path");
            std::string content = arg_str(c, "content");
            // Metadata given as None becomes an empty optional, not an empty dict, so the view can
            // tell "no metadata" apart from "{}".
            std::optional<Json> metadata = arg_dict_or_none(md, "metadata");
            std::optional<std::string> actor = arg_str_or_none(who, "actor");
            // Unlike the other calls, write_file goes through answer_before_store. The view's
            // write_file receives a hook as its last argument, and from_json converts the Json
            // result into the returned id or None.
            return answer_before_store<Json>(
                [&](const auto& hook) { s.view->write_file(agent, path, content, metadata, actor, hook); }, from_json);
          },
          nb::sig("def write_file(self, agent_id: str, virtual_path: str, content: str, metadata: dict[str, typing.Any]"
                  " | None = None, *, actor: str | None = None) -> str | None"),
          nb::arg("agent_id").none(), nb::arg("virtual_path").none(), nb::arg("content").none(),
          nb::arg("metadata").none() = nb::none(), nb::kw_only(), nb::arg("actor").none() = nb::none(),
          "Add a memory (path \"context/<type>\") or a document (path\n"
          "\"documents/<folder>\" or \"documents/<folder>/<name>\") with ``content`` (str)\n"
          "and ``metadata`` (dict or None). Returns the new record's id, or None for any\n"
          "other path. With ``actor`` (keyword only: \"user\" or \"agent\"), a folder the\n"
          "actor may not write in is refused and None returned.")
      .def(
          "delete_file",
          [](PyFolderview& s, nb::handle a, nb::handle p, nb::handle who) {
            std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "virtual_path");
            // An actor given as None stays an empty optional, and the view gets no actor at all;
            // with an actor, the folder's delete right is consulted.
            std::optional<std::string> actor = arg_str_or_none(who, "actor");
            return without_gil_json([&] { return s.view->delete_file(agent, path, actor); });
          },
          nb::sig("def delete_file(self, agent_id: str, virtual_path: str, *, actor: str | None = None) -> bool"),
          nb::arg("agent_id").none(), nb::arg("virtual_path").none(), nb::kw_only(),
          nb::arg("actor").none() = nb::none(),
          "Delete the record behind the listed file ``virtual_path`` (str). Returns True\n"
          "when one was removed. With ``actor`` (keyword only: \"user\" or \"agent\"), a\n"
          "folder the actor may not delete in is refused (False).")
      .def(
          "get_stats",
          [](PyFolderview& s, nb::handle a) {
            std::string agent = arg_str(a, "agent_id");
            // Only the agent id crosses into the native call; the whole counts dict comes back as
            // one Json value and is converted afterwards.
            return without_gil_json([&] { return s.view->get_stats(agent); });
          },
          nb::sig("def get_stats(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(),
          "The agent's record counts: a dict with \"agent_id\", \"context\", \"documents\",\n"
          "\"checkpoints\" and \"logs\" (each a dict of counts per leaf folder),\n"
          "\"total_memories\" and \"total_documents\".")
      // Answers from the module's FOLDER_PERMISSIONS table: only its keys
      // (the FolderType members) name a folder.
      .def(
          "check_permission",
          [](PyFolderview&, nb::handle folder_type, nb::handle a, nb::handle act) {
            // Both strings are converted before the table is consulted, so a non-str actor or
            // action raises even for a folder that is not in the table.
            std::string actor = arg_str(a, "actor"), action = arg_str(act, "action");
            // The attribute is fetched on every call, so rebinding FOLDER_PERMISSIONS in that
            // module changes which folder objects are accepted. The rights themselves still come
            // from fv::permitted.
            nb::object table = nb::module_::import_("velmora_mcp.zonvik.folderview").attr("FOLDER_PERMISSIONS");
            // The result is compared by identity with True, so only a real True lets the call go
            // on. An object that is not a key returns False before `.value` is read.
            if (!table.attr("__contains__")(folder_type).is(nb::handle(Py_True))) return false;
            // The key's `value` must convert to a str, and that text is what fv::permitted matches
            // against its folder rows.
            std::string folder = nb::cast<std::string>(folder_type.attr("value"));
            return fv::permitted(folder, actor, action);
          },
          nb::sig("def check_permission(self, folder_type: velmora_mcp.zonvik.folderview.FolderType, actor: str, "
                  "action: str) -> bool"),
          nb::arg("folder_type").none(), nb::arg("actor").none(), nb::arg("action").none(),
          "Whether ``actor`` (\"user\" or \"agent\", str) may do ``action`` (\"read\",\n"
          "\"write\" or \"delete\", str) in the folder ``folder_type`` (a FolderType).\n"
          "Unknown folders, actors and actions give False.")
      .def(
          "_create_node",
          [](PyFolderview&, nb::handle name, nb::handle is_dir, nb::handle path, nb::handle size, nb::handle date,
             nb::handle content_type, nb::handle id) {
            // Arguments are converted in this order, so the first bad one is the one reported.
            // With only name, is_dir and path given, size is 0, content_type is "file", and date
            // and id become JSON null.
            bool dir = arg_bool(is_dir);
            int64_t n = arg_int(size, "size");
            std::string nm = arg_str(name, "name"), p = arg_str(path, "path");
            std::optional<std::string> d = arg_str_or_none(date, "date");
            std::string ct = arg_str(content_type, "content_type");
            std::optional<std::string> i = arg_str_or_none(id, "id");
            // An absent date or id is passed as JSON null rather than left out, so the node the
            // maker builds always receives both values.
            return from_json(
                fv::make_node(nm, dir, p, n, d ? Json(*d) : Json(nullptr), ct, i ? Json(*i) : Json(nullptr)));
          },
          nb::sig("def _create_node(self, name: str, is_dir: bool, path: str, size: int = 0, date: str"
                  " | None = None, content_type: str = 'file', id: str | None = None) -> dict[str, typing.Any]"),
          nb::arg("name").none(), nb::arg("is_dir").none(), nb::arg("path").none(), nb::arg("size").none() = 0,
          nb::arg("date").none() = nb::none(), nb::arg("content_type").none() = "file",
          nb::arg("id").none() = nb::none());
  // The entry makers, each over its own kind of record.
  const std::tuple<const char*, const char*, Json (*)(Json, std::string_view)> makers[] = {
      {"_memories_to_nodes", "memories", fv::memories_to_nodes},
      {"_documents_to_nodes", "documents", fv::documents_to_nodes},
      {"_checkpoints_to_nodes", "checkpoints", fv::checkpoints_to_nodes},
      {"_logs_to_nodes", "logs", fv::logs_to_nodes},
  };
  // The lambda captures `records` and `make` by value because it outlives this loop's array.
  // `records` points to a string literal, so the captured pointer stays valid.
  for (const auto& [method, records, make] : makers) {
    // Holds only the argument list and the return type; the method name is supplied separately to
    // named_sig. For the first row the parameter is "memories: list[dict[str, typing.Any]]".
    const std::string params = std::string("(self, ") + records + ": list[dict[str, typing.Any]], base_path: str) -> list[dict[str, typing.Any]]";
    cls.def(
        method,
        [records, make](PyFolderview&, nb::handle r, nb::handle b) { return nodes_binding(make, r, records, b); },
        nb::sig(named_sig(method, params.c_str()).c_str()), nb::arg(records).none(), nb::arg("base_path").none());
  }
  // The shown __init__ signature names LocalRecallbase as the store type, although the constructor
  // accepts any object answering the store calls.
  vmpy::describe_new(m.attr("LocalFolderview"),
                     "def __init__(self, store: velmora_mcp._native.recallbase.LocalRecallbase) -> None");
}

}  // namespace

// Registers bind_folderview under the name folderview; no other code in this file calls it.
VM_REGISTER_BINDINGS(folderview, bind_folderview);

}  // namespace vmpy
