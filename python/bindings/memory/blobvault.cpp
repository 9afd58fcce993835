// velmora_mcp._native.blobvault: the content-addressed memory history.
//
// Blobvault and MemoryDAG are native classes. The record types (MemoryBlob,
// CognitiveTree, MemoryCommit) are Python dataclasses defined by the package
// module velmora_mcp.zonvik.blobvault, which registers them here when it
// loads; records cross this boundary as their to_dict() maps and are rebuilt
// on the Python side with the class's own from_dict.
#include <nanobind/stl/shared_ptr.h>

#include "base/clock.hpp"
#include "common.hpp"
#include "memory/blobvault/memory_dag.hpp"

namespace {

using vm::Json;
using vm::blobvault::Blobvault;
using vm::blobvault::MemoryDAG;
using vm::blobvault::RefListing;
using namespace vmpy;

// ---- record classes of the Python module ----

struct RecordTypes {
  nb::handle blob, tree, commit;  // strong references, kept for the process
};

RecordTypes& record_types() {
  static RecordTypes types;
  return types;
}

void register_record_types(nb::handle blob, nb::handle tree, nb::handle commit) {
  RecordTypes& t = record_types();
  t.blob = blob.inc_ref();
  t.tree = tree.inc_ref();
  t.commit = commit.inc_ref();
}

// The module that defines the record classes registers them on import.
const RecordTypes& loaded_record_types() {
  if (!record_types().blob.is_valid()) nb::module_::import_("velmora_mcp.zonvik.blobvault");
  return record_types();
}

nb::object record(nb::handle cls, const std::optional<Json>& data) {
  if (!data) return nb::none();
  return cls.attr("from_dict")(from_json(*data));
}

// A record handed to a store operation is not gated: its to_dict() map is
// what is stored.
Json record_map(nb::handle rec) { return to_json(rec.attr("to_dict")()); }

// ---- small conversions ----

nb::object text_or_none(const std::optional<std::string>& v) {
  if (!v) return nb::none();
  return to_pystr(*v);
}

nb::dict listing(const RefListing& refs) {
  nb::dict d;
  for (const auto& [name, sha] : refs) d[to_pystr(name)] = to_pystr(sha);
  return d;
}

void bind_store(nb::module_& m) {
  nb::class_<Blobvault>(m, "Blobvault")
      .def("__init__",
           [](Blobvault* self, nb::handle root_path) {
             const std::string root = arg_str(root_path, "root_path");
             without_gil([&] { new (self) Blobvault(root); });
           },
           nb::arg("root_path").none() = "./.zonvik")
      .def_prop_ro("root_path", [](const Blobvault& s) { return s.root_path(); })
      .def_prop_ro("objects_path", [](const Blobvault& s) { return s.objects_path(); })
      .def_prop_ro("refs_path", [](const Blobvault& s) { return s.refs_path(); })
      .def_prop_ro("heads_path", [](const Blobvault& s) { return s.heads_path(); })
      .def_prop_ro("tags_path", [](const Blobvault& s) { return s.tags_path(); })
      .def_prop_ro("agents_path", [](const Blobvault& s) { return s.agents_path(); })
      .def("_ensure_dirs", [](const Blobvault& s) { without_gil([&] { s.ensure_dirs(); }); })
      .def("_object_path",
           [](const Blobvault& s, nb::handle sha) { return s.object_path(arg_str(sha, "sha")); },
           nb::arg("sha").none())
      // ---- objects ----
      .def("write_object",
           [](const Blobvault& s, nb::handle obj_data, nb::handle sha) {
             const Json data = arg_dict(obj_data, "obj_data");
             const std::string id = arg_str(sha, "sha");
             return without_gil([&] { return s.write_object(data, id); });
           },
           nb::arg("obj_data").none(), nb::arg("sha").none())
      .def("read_object",
           [](const Blobvault& s, nb::handle sha) -> nb::object {
             const std::string id = arg_str(sha, "sha");
             const std::optional<Json> data = without_gil([&] { return s.read_object(id); });
             return data ? from_json(*data) : nb::none();
           },
           nb::arg("sha").none())
      .def("object_exists",
           [](const Blobvault& s, nb::handle sha) {
             const std::string id = arg_str(sha, "sha");
             return without_gil([&] { return s.object_exists(id); });
           },
           nb::arg("sha").none())
      .def("store_blob", [](const Blobvault& s, nb::handle blob) {
             const Json data = record_map(blob);
             return without_gil([&] { return s.store_object(data); });
           }, nb::arg("blob").none())
      .def("store_tree", [](const Blobvault& s, nb::handle tree) {
             const Json data = record_map(tree);
             return without_gil([&] { return s.store_object(data); });
           }, nb::arg("tree").none())
      .def("store_commit", [](const Blobvault& s, nb::handle commit) {
             const Json data = record_map(commit);
             return without_gil([&] { return s.store_object(data); });
           }, nb::arg("commit").none())
      .def("get_blob",
           [](const Blobvault& s, nb::handle sha) {
             const std::string id = arg_str(sha, "sha");
             const auto data = without_gil([&] { return s.read_typed(id, vm::blobvault::kTypeBlob); });
             return record(loaded_record_types().blob, data);
           },
           nb::arg("sha").none())
      .def("get_tree",
           [](const Blobvault& s, nb::handle sha) {
             const std::string id = arg_str(sha, "sha");
             const auto data = without_gil([&] { return s.read_typed(id, vm::blobvault::kTypeTree); });
             return record(loaded_record_types().tree, data);
           },
           nb::arg("sha").none())
      .def("get_commit",
           [](const Blobvault& s, nb::handle sha) {
             const std::string id = arg_str(sha, "sha");
             const auto data = without_gil([&] { return s.read_typed(id, vm::blobvault::kTypeCommit); });
             return record(loaded_record_types().commit, data);
           },
           nb::arg("sha").none())
      // ---- refs ----
      .def("get_head",
           [](const Blobvault& s) { return text_or_none(without_gil([&] { return s.get_head(); })); })
      .def("set_head",
           [](const Blobvault& s, nb::handle ref_or_sha, nb::handle symbolic) {
             const bool sym = arg_bool(symbolic);
             const std::string value = arg_str(ref_or_sha, "ref_or_sha");
             without_gil([&] { s.set_head(value, sym); });
           },
           nb::arg("ref_or_sha").none(), nb::arg("symbolic").none() = true)
      .def("_resolve_ref",
           [](const Blobvault& s, nb::handle ref_path) {
             const std::string path = arg_str(ref_path, "ref_path");
             return text_or_none(without_gil([&] { return s.resolve_ref(path); }));
           },
           nb::arg("ref_path").none())
      .def("update_ref",
           [](const Blobvault& s, nb::handle ref_path, nb::handle sha) {
             const std::string path = arg_str(ref_path, "ref_path");
             const std::string value = arg_str(sha, "sha");
             without_gil([&] { s.update_ref(path, value); });
           },
           nb::arg("ref_path").none(), nb::arg("sha").none())
      .def("get_branch",
           [](const Blobvault& s, nb::handle name) {
             const std::string n = arg_str(name, "name");
             return text_or_none(without_gil([&] { return s.get_branch(n); }));
           },
           nb::arg("name").none())
      .def("set_branch",
           [](const Blobvault& s, nb::handle name, nb::handle sha) {
             const std::string n = arg_str(name, "name");
             const std::string value = arg_str(sha, "sha");
             without_gil([&] { s.set_branch(n, value); });
           },
           nb::arg("name").none(), nb::arg("sha").none())
      .def("list_branches", [](const Blobvault& s) { return listing(without_gil([&] { return s.list_branches(); })); })
      .def("create_tag",
           [](const Blobvault& s, nb::handle name, nb::handle sha) {
             const std::string n = arg_str(name, "name");
             const std::string value = arg_str(sha, "sha");
             without_gil([&] { s.create_tag(n, value); });
           },
           nb::arg("name").none(), nb::arg("sha").none())
      .def("get_tag",
           [](const Blobvault& s, nb::handle name) {
             const std::string n = arg_str(name, "name");
             return text_or_none(without_gil([&] { return s.get_tag(n); }));
           },
           nb::arg("name").none())
      .def("list_tags", [](const Blobvault& s) { return listing(without_gil([&] { return s.list_tags(); })); })
      .def("get_agent_head",
           [](const Blobvault& s, nb::handle agent_id) {
             const std::string a = arg_str(agent_id, "agent_id");
             return text_or_none(without_gil([&] { return s.get_agent_head(a); }));
           },
           nb::arg("agent_id").none())
      .def("set_agent_head",
           [](const Blobvault& s, nb::handle agent_id, nb::handle sha) {
             const std::string a = arg_str(agent_id, "agent_id");
             const std::string value = arg_str(sha, "sha");
             without_gil([&] { s.set_agent_head(a, value); });
           },
           nb::arg("agent_id").none(), nb::arg("sha").none())
      .def("list_agent_refs",
           [](const Blobvault& s) { return listing(without_gil([&] { return s.list_agent_refs(); })); });
}

void bind_dag(nb::module_& m) {
  nb::class_<MemoryDAG>(m, "MemoryDAG")
      .def("__init__",
           [](MemoryDAG* self, nb::handle root_path) {
             const std::string root = arg_str(root_path, "root_path");
             without_gil([&] { new (self) MemoryDAG(root); });
           },
           nb::arg("root_path").none() = "./.zonvik")
      .def_prop_ro("store", [](const MemoryDAG& d) { return d.store(); })
      // A fresh list of fresh records on every read; staging goes through add.
      .def_prop_ro("index",
                   [](const MemoryDAG& d) {
                     const auto blobs = without_gil([&] { return d.index(); });
                     nb::handle cls = loaded_record_types().blob;
                     nb::list out;
                     for (const auto& b : blobs) out.append(cls.attr("from_dict")(from_json(b.to_dict())));
                     return out;
                   })
      // The agent's mutex is held through a whole commit: wait for it without the GIL.
      .def_prop_ro("_current_agent", [](const MemoryDAG& d) { return without_gil([&] { return d.current_agent(); }); })
      .def_prop_ro("current_agent", [](const MemoryDAG& d) { return without_gil([&] { return d.current_agent(); }); })
      .def("set_agent",
           [](MemoryDAG& d, nb::handle agent_id) {
             std::string a = arg_str(agent_id, "agent_id");
             without_gil([&] { d.set_agent(std::move(a)); });
           },
           nb::arg("agent_id").none())
      .def("add",
           [](MemoryDAG& d, nb::handle content, nb::handle memory_type, nb::handle importance,
              nb::handle tags, nb::handle keywords, nb::handle persons, nb::handle metadata) {
             vm::blobvault::NewMemory mem;
             mem.importance = arg_float(importance, "importance");
             mem.content = arg_str(content, "content");
             mem.memory_type = arg_str(memory_type, "memory_type");
             // Null and empty both give a fresh empty list or map.
             if (auto v = arg_list_or_none(tags, "tags")) mem.tags = std::move(*v);
             if (auto v = arg_list_or_none(keywords, "keywords")) mem.keywords = std::move(*v);
             if (auto v = arg_list_or_none(persons, "persons")) mem.persons = std::move(*v);
             if (auto v = arg_dict_or_none(metadata, "metadata")) mem.metadata = std::move(*v);
             return without_gil([&] { return d.add(std::move(mem)); });
           },
           nb::arg("content").none(), nb::arg("memory_type").none() = "episodic", nb::arg("importance").none() = 0.5,
           nb::arg("tags").none() = nb::none(), nb::arg("keywords").none() = nb::none(),
           nb::arg("persons").none() = nb::none(), nb::arg("metadata").none() = nb::none())
      .def("status", [](const MemoryDAG& d) { return without_gil_json([&] { return d.status(); }); })
      .def("reset", [](MemoryDAG& d) { without_gil([&] { d.reset(); }); })
      .def("commit",
           [](MemoryDAG& d, nb::handle message, nb::handle author) {
             const std::string msg = arg_str(message, "message");
             const std::optional<std::string> who = arg_str_or_none(author, "author");
             return without_gil([&] { return d.commit(msg, who); });
           },
           nb::arg("message").none(), nb::arg("author").none() = nb::none())
      .def("log",
           [](const MemoryDAG& d, nb::handle limit) {
             const int64_t n = arg_int(limit, "limit");
             return without_gil_json([&] { return d.log(n); });
           },
           nb::arg("limit").none() = 10)
      .def("show",
           [](const MemoryDAG& d, nb::handle sha) {
             const std::string id = arg_str(sha, "sha");
             return without_gil_json([&] { return d.show(id); });
           },
           nb::arg("sha").none())
      .def("diff",
           [](const MemoryDAG& d, nb::handle sha_a, nb::handle sha_b) {
             const std::string a = arg_str(sha_a, "sha_a");
             const std::string b = arg_str(sha_b, "sha_b");
             return without_gil_json([&] { return d.diff(a, b); });
           },
           nb::arg("sha_a").none(), nb::arg("sha_b").none())
      .def("checkout",
           [](const MemoryDAG& d, nb::handle sha) {
             const std::string id = arg_str(sha, "sha");
             return without_gil_json([&] { return d.checkout(id); });
           },
           nb::arg("sha").none())
      .def("branch",
           [](const MemoryDAG& d, nb::handle name, nb::handle from_sha) {
             const std::string n = arg_str(name, "name");
             const std::optional<std::string> from = arg_str_or_none(from_sha, "from_sha");
             return without_gil([&] { return d.branch(n, from); });
           },
           nb::arg("name").none(), nb::arg("from_sha").none() = nb::none())
      .def("checkout_branch",
           [](const MemoryDAG& d, nb::handle name) {
             const std::string n = arg_str(name, "name");
             return without_gil_json([&] { return d.checkout_branch(n); });
           },
           nb::arg("name").none())
      .def("list_branches",
           [](const MemoryDAG& d) { return listing(without_gil([&] { return d.list_branches(); })); })
      .def("tag",
           [](const MemoryDAG& d, nb::handle name, nb::handle sha, nb::handle message) {
             const std::string n = arg_str(name, "name");
             const std::optional<std::string> at = arg_str_or_none(sha, "sha");
             arg_str_or_none(message, "message");  // accepted, not stored
             return without_gil([&] { return d.tag(n, at); });
           },
           nb::arg("name").none(), nb::arg("sha").none() = nb::none(), nb::arg("message").none() = nb::none())
      .def("list_tags", [](const MemoryDAG& d) { return listing(without_gil([&] { return d.list_tags(); })); })
      .def("export_state",
           [](const MemoryDAG& d, nb::handle sha) {
             const std::optional<std::string> id = arg_str_or_none(sha, "sha");
             return without_gil_json([&] { return d.export_state(id); });
           },
           nb::arg("sha").none() = nb::none())
      .def("search",
           [](const MemoryDAG& d, nb::handle query, nb::handle memory_type, nb::handle limit) {
             const int64_t n = arg_int(limit, "limit");
             const std::string q = arg_str(query, "query");
             const std::optional<std::string> type = arg_str_or_none(memory_type, "memory_type");
             return without_gil_json([&] { return d.search(q, type, n); });
           },
           nb::arg("query").none(), nb::arg("memory_type").none() = nb::none(), nb::arg("limit").none() = 10);
}

void bind_blobvault(nb::module_& native) {
  nb::module_ m = native.def_submodule("blobvault");
  m.def("_register_record_types", &register_record_types, nb::arg("blob").none(), nb::arg("tree").none(),
        nb::arg("commit").none());
  // The canonical text of a JSON value and its id, as history objects use them.
  m.def("canonical_text", [](nb::handle value) { return vm::blobvault::canonical_text(to_json(value)); },
        nb::arg("value").none());
  m.def("object_id", [](nb::handle value) {
        const Json v = to_json(value);
        return without_gil([&] { return vm::blobvault::object_id(v); });
      }, nb::arg("value").none());
  // The current local time in the records' timestamp form.
  m.def("now_iso", [] { return vm::now_iso(); });
  bind_store(m);
  bind_dag(m);
}

}  // namespace

VM_REGISTER_BINDINGS(blobvault, bind_blobvault);
