// velmora_mcp._native.blobvault: the content-addressed memory history.
//
// Blobvault and MemoryDAG are native classes. The record types (MemoryBlob,
// CognitiveTree, MemoryCommit) are Python dataclasses defined by the package
// module velmora_mcp.zonvik.blobvault, which registers them here when it
// loads; records cross this boundary as their to_dict() maps and are rebuilt
// on the Python side with the class's own from_dict.
#include <nanobind/stl/shared_ptr.h>

#include "base/clock.hpp"
#include "answer_before_store.hpp"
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
  // Each handle holds a reference taken by register_record_types and never released, so the three
  // Python classes outlive every record built from them.
  nb::handle blob, tree, commit;  // strong references, kept for the process
};

// The function-local static is built on first call and shared by every binding in this file, so
// registration and lookup see the same three handles.
RecordTypes& record_types() {
  static RecordTypes types;
  return types;
}

// Called from Python by the record module as _register_record_types. The three handles are set
// together, which is why loaded_record_types checks only blob to decide whether registration has
// happened.
void register_record_types(nb::handle blob, nb::handle tree, nb::handle commit) {
  // A second call overwrites the handles with new references to whatever classes are passed.
  RecordTypes& t = record_types();
  t.blob = blob.inc_ref();
  t.tree = tree.inc_ref();
  t.commit = commit.inc_ref();
}

// The module that defines the record classes registers them on import.
const RecordTypes& loaded_record_types() {
  // The import is done only while blob is still unset; importing the module is what runs its
  // registration call. Later calls return the stored handles without touching the import system.
  if (!record_types().blob.is_valid()) nb::module_::import_("velmora_mcp.zonvik.blobvault");
  return record_types();
}

// An empty optional means the store had no matching object and becomes None. Otherwise the Json
// map is turned into a Python dict and handed to the class's own from_dict, so the record is
// rebuilt by Python code.
nb::object record(nb::handle cls, const std::optional<Json>& data) {
  if (!data) return nb::none();
  return cls.attr("from_dict")(from_json(*data));
}

// A record handed to a store operation is not gated: its to_dict() map is
// what is stored.
Json record_map(nb::handle rec) { return to_json(rec.attr("to_dict")()); }

// ---- small conversions ----

nb::object text_or_none(const std::optional<std::string>& v) {
  // An empty optional becomes None; a present string becomes a Python str.
  if (!v) return nb::none();
  return to_pystr(*v);
}

// A record stored under its own id, the id made a str before anything is written.
nb::object store_record(const Blobvault& s, nb::handle record) {
  // to_dict is called and converted to Json here, while Python objects can still be touched. Only
  // the Json value is captured by the store call that follows.
  const Json data = record_map(record);
  // store_object is run through answer_before_store with the hook it passes. The std::string it
  // yields, the record's id, is returned to Python through to_pystr.
  return answer_before_store<std::string>([&](const auto& hook) { s.store_object(data, hook); }, to_pystr);
}

// Each name and commit-id pair of the listing becomes one str-to-str entry, in the listing's
// iteration order.
nb::dict listing(const RefListing& refs) {
  nb::dict d = new_dict();
  for (const auto& [name, sha] : refs) d[to_pystr(name)] = to_pystr(sha);
  return d;
}

// Binds Blobvault into the blobvault submodule; bind_blobvault calls this before bind_dag.
void bind_store(nb::module_& m) {
  // Each method converts its Python arguments with the arg_* helpers before any work is done off
  // the GIL. A wrong argument type is therefore reported before the store is touched.
  nb::class_<Blobvault>(m, "Blobvault",
                        "The on-disk store of the memory history.\n"
                        "\n"
                        "Each blob, tree and commit is one zlib-compressed file objects/<2 hex>/<62\n"
                        "hex> named by the SHA-256 of its canonical JSON text; refs (HEAD,\n"
                        "refs/heads/<branch>, refs/tags/<tag>, refs/agents/<agent>) are one-line text\n"
                        "files naming commits. Every file is replaced atomically; the store keeps no\n"
                        "cache and may be shared by threads and processes. Object ids must be 64\n"
                        "lower-case hex digits and ref names valid ref names (ValueError otherwise).")
      .def(
          "__init__",
          [](Blobvault* self, nb::handle root_path) {
            // root_path accepts None at the binding level (.none()), so the type check falls to
            // arg_str.
            const std::string root = arg_str(root_path, "root_path");
            // nanobind hands __init__ uninitialised storage, so the object is built in place with
            // placement new. Folder creation runs inside without_gil.
            without_gil([&] { new (self) Blobvault(root); });
          },
          nb::sig("def __init__(self, root_path: str = './.zonvik') -> None"),
          nb::arg("root_path").none() = "./.zonvik",
          "Open the store at ``root_path`` (str, default \"./.zonvik\"), made absolute;\n"
          "creates its folders and, when missing, a HEAD naming \"refs/heads/main\".")
      .def_prop_ro(
          "root_path", [](const Blobvault& s) { return s.root_path(); }, "The store's folder (absolute).")
      .def_prop_ro(
          "objects_path", [](const Blobvault& s) { return s.objects_path(); }, "The folder of the object files.")
      .def_prop_ro(
          "refs_path", [](const Blobvault& s) { return s.refs_path(); }, "The folder of the refs.")
      .def_prop_ro(
          "heads_path", [](const Blobvault& s) { return s.heads_path(); }, "The folder of the branch refs.")
      .def_prop_ro(
          "tags_path", [](const Blobvault& s) { return s.tags_path(); }, "The folder of the tag refs.")
      .def_prop_ro(
          "agents_path", [](const Blobvault& s) { return s.agents_path(); }, "The folder of the agents' head refs.")
      .def("_ensure_dirs", [](const Blobvault& s) { without_gil([&] { s.ensure_dirs(); }); })
      .def(
          "_object_path", [](const Blobvault& s, nb::handle sha) { return s.object_path(arg_str(sha, "sha")); },
          nb::sig("def _object_path(self, sha: str) -> str"),
          nb::arg("sha").none())
      // ---- objects ----
      .def(
          "write_object",
          [](const Blobvault& s, nb::handle obj_data, nb::handle sha) {
            // Both arguments are converted before the write. obj_data must be a dict, so a non-map
            // value is rejected before any file is written.
            const Json data = arg_dict(obj_data, "obj_data");
            const std::string id = arg_str(sha, "sha");
            // Unlike store_record, the caller's sha is the id used. The result passes through the
            // same answer_before_store and to_pystr path.
            return answer_before_store<std::string>([&](const auto& hook) { s.write_object(data, id, hook); },
                                                    to_pystr);
          },
          nb::sig("def write_object(self, obj_data: dict[str, typing.Any], sha: str) -> str"),
          nb::arg("obj_data").none(), nb::arg("sha").none(),
          "Write ``obj_data`` (a dict) under the id ``sha`` (str), replacing any file\n"
          "there; the id is not checked against the content. Returns ``sha``.")
      .def(
          "read_object",
          [](const Blobvault& s, nb::handle sha) -> nb::object {
            // The id is taken as given. Invalid or missing ids come back from read_object as an
            // empty optional rather than an error.
            const std::string id = arg_str(sha, "sha");
            const std::optional<Json> data = without_gil([&] { return s.read_object(id); });
            // A present Json value is turned back into a Python object; an empty optional becomes
            // None.
            return data ? from_json(*data) : nb::none();
          },
          nb::sig("def read_object(self, sha: str) -> dict[str, typing.Any] | None"),
          nb::arg("sha").none(),
          "The stored dict of object ``sha`` (str); None for an invalid id or a missing\n"
          "object. Raises TypeError when the stored value is not a map.")
      .def(
          "object_exists",
          [](const Blobvault& s, nb::handle sha) {
            const std::string id = arg_str(sha, "sha");
            // The existence check runs off the GIL and yields a plain bool.
            return without_gil([&] { return s.object_exists(id); });
          },
          nb::sig("def object_exists(self, sha: str) -> bool"),
          nb::arg("sha").none(), "Whether an object file exists for ``sha`` (str); False for an invalid id.")
      .def(
          "store_blob",
          [](const Blobvault& s, nb::handle blob) { return store_record(s, blob); },
          nb::sig("def store_blob(self, blob: velmora_mcp.zonvik.blobvault.MemoryBlob) -> str"),
          nb::arg("blob").none(), "Store a MemoryBlob under its own id unless already stored. Returns the id (str).")
      .def(
          "store_tree",
          [](const Blobvault& s, nb::handle tree) { return store_record(s, tree); },
          nb::sig("def store_tree(self, tree: velmora_mcp.zonvik.blobvault.CognitiveTree) -> str"),
          nb::arg("tree").none(), "Store a CognitiveTree under its own id unless already stored. Returns the id (str).")
      .def(
          "store_commit",
          [](const Blobvault& s, nb::handle commit) { return store_record(s, commit); },
          nb::sig("def store_commit(self, commit: velmora_mcp.zonvik.blobvault.MemoryCommit) -> str"),
          nb::arg("commit").none(),
          "Store a MemoryCommit under its own id unless already stored. Returns the id (str).")
      .def(
          "get_blob",
          [](const Blobvault& s, nb::handle sha) {
            // get_blob, get_tree and get_commit differ only in the kind constant passed to
            // read_typed and the record class used to rebuild the result.
            const std::string id = arg_str(sha, "sha");
            // read_typed is asked for a blob, so an object of another kind under this id gives the
            // same empty result as a missing one.
            const auto data = without_gil([&] { return s.read_typed(id, vm::blobvault::kTypeBlob); });
            // loaded_record_types runs after without_gil returns, because it may import a Python
            // module.
            return record(loaded_record_types().blob, data);
          },
          nb::sig("def get_blob(self, sha: str) -> dict[str, typing.Any] | None"),
          nb::arg("sha").none(), "The MemoryBlob stored as ``sha`` (str), or None when there is no blob of that id.")
      .def(
          "get_tree",
          [](const Blobvault& s, nb::handle sha) {
            const std::string id = arg_str(sha, "sha");
            // Same path as get_blob, with the tree kind and the tree record class.
            const auto data = without_gil([&] { return s.read_typed(id, vm::blobvault::kTypeTree); });
            return record(loaded_record_types().tree, data);
          },
          nb::sig("def get_tree(self, sha: str) -> dict[str, typing.Any] | None"),
          nb::arg("sha").none(), "The CognitiveTree stored as ``sha`` (str), or None when there is no tree of that id.")
      .def(
          "get_commit",
          [](const Blobvault& s, nb::handle sha) {
            const std::string id = arg_str(sha, "sha");
            // Same path as get_blob, with the commit kind and the commit record class.
            const auto data = without_gil([&] { return s.read_typed(id, vm::blobvault::kTypeCommit); });
            return record(loaded_record_types().commit, data);
          },
          nb::sig("def get_commit(self, sha: str) -> dict[str, typing.Any] | None"),
          nb::arg("sha").none(),
          "The MemoryCommit stored as ``sha`` (str), or None when there is no commit of that id.")
      // ---- refs ----
      .def(
          "get_head", [](const Blobvault& s) { return text_or_none(without_gil([&] { return s.get_head(); })); },
          "HEAD with one symbolic level resolved: the commit id it names, or None when\n"
          "the ref it names is missing. Raises OSError when HEAD is missing.",
          nb::sig("def get_head(self) -> str | None"))
      .def(
          "set_head",
          [](const Blobvault& s, nb::handle ref_or_sha, nb::handle symbolic) {
            // symbolic is converted before ref_or_sha, so a bad symbolic is the error raised when
            // both arguments are wrong.
            const bool sym = arg_bool(symbolic);
            const std::string value = arg_str(ref_or_sha, "ref_or_sha");
            // With sym true HEAD becomes a symbolic ref to value; with false value is written as
            // it stands.
            without_gil([&] { s.set_head(value, sym); });
          },
          nb::sig("def set_head(self, ref_or_sha: str, symbolic: bool = True) -> None"),
          nb::arg("ref_or_sha").none(), nb::arg("symbolic").none() = true,
          "Point HEAD at ``ref_or_sha`` (str): as a symbolic ref (\"ref: <path>\") when\n"
          "``symbolic`` (bool, default True), else as the value itself.")
      .def(
          "_resolve_ref",
          [](const Blobvault& s, nb::handle ref_path) {
            const std::string path = arg_str(ref_path, "ref_path");
            // Missing refs resolve to an empty optional, which text_or_none maps to None.
            return text_or_none(without_gil([&] { return s.resolve_ref(path); }));
          },
          nb::sig("def _resolve_ref(self, ref_path: str) -> str | None"),
          nb::arg("ref_path").none())
      .def(
          "update_ref",
          [](const Blobvault& s, nb::handle ref_path, nb::handle sha) {
            const std::string path = arg_str(ref_path, "ref_path");
            const std::string value = arg_str(sha, "sha");
            // The path is relative to the store root; folders below it are created by update_ref.
            without_gil([&] { s.update_ref(path, value); });
          },
          nb::sig("def update_ref(self, ref_path: str, sha: str) -> None"),
          nb::arg("ref_path").none(), nb::arg("sha").none(),
          "Write ``sha`` (str) into the ref at ``ref_path`` (str, below the root), creating its folders.")
      .def(
          "get_branch",
          [](const Blobvault& s, nb::handle name) {
            const std::string n = arg_str(name, "name");
            // A missing branch comes back empty and is returned as None.
            return text_or_none(without_gil([&] { return s.get_branch(n); }));
          },
          nb::sig("def get_branch(self, name: str) -> str | None"),
          nb::arg("name").none(), "The commit id branch ``name`` (str) names, or None.")
      .def(
          "set_branch",
          [](const Blobvault& s, nb::handle name, nb::handle sha) {
            const std::string n = arg_str(name, "name");
            const std::string value = arg_str(sha, "sha");
            // Name and commit id are both converted before the write starts.
            without_gil([&] { s.set_branch(n, value); });
          },
          nb::sig("def set_branch(self, name: str, sha: str) -> None"),
          nb::arg("name").none(), nb::arg("sha").none(), "Point branch ``name`` (str) at commit ``sha`` (str).")
      .def(
          "list_branches", [](const Blobvault& s) { return listing(without_gil([&] { return s.list_branches(); })); },
          nb::sig("def list_branches(self) -> dict[str, str]"), "The branches as a dict of name to commit id.")
      .def(
          "create_tag",
          [](const Blobvault& s, nb::handle name, nb::handle sha) {
            const std::string n = arg_str(name, "name");
            const std::string value = arg_str(sha, "sha");
            // An existing tag of the same name is moved to the new commit.
            without_gil([&] { s.create_tag(n, value); });
          },
          nb::sig("def create_tag(self, name: str, sha: str) -> None"),
          nb::arg("name").none(), nb::arg("sha").none(), "Create or move tag ``name`` (str) to commit ``sha`` (str).")
      .def(
          "get_tag",
          [](const Blobvault& s, nb::handle name) {
            const std::string n = arg_str(name, "name");
            // A missing tag comes back empty and is returned as None.
            return text_or_none(without_gil([&] { return s.get_tag(n); }));
          },
          nb::sig("def get_tag(self, name: str) -> str | None"),
          nb::arg("name").none(), "The commit id tag ``name`` (str) names, or None.")
      .def(
          "list_tags", [](const Blobvault& s) { return listing(without_gil([&] { return s.list_tags(); })); },
          nb::sig("def list_tags(self) -> dict[str, str]"), "The tags as a dict of name to commit id.")
      .def(
          "get_agent_head",
          [](const Blobvault& s, nb::handle agent_id) {
            const std::string a = arg_str(agent_id, "agent_id");
            // Agents' heads live under refs/agents; a missing one gives None.
            return text_or_none(without_gil([&] { return s.get_agent_head(a); }));
          },
          nb::sig("def get_agent_head(self, agent_id: str) -> str | None"),
          nb::arg("agent_id").none(), "The id of the last commit of agent ``agent_id`` (str), or None.")
      .def(
          "set_agent_head",
          [](const Blobvault& s, nb::handle agent_id, nb::handle sha) {
            const std::string a = arg_str(agent_id, "agent_id");
            const std::string value = arg_str(sha, "sha");
            // Name and commit id are both converted before the write starts.
            without_gil([&] { s.set_agent_head(a, value); });
          },
          nb::sig("def set_agent_head(self, agent_id: str, sha: str) -> None"),
          nb::arg("agent_id").none(), nb::arg("sha").none(),
          "Point the head of agent ``agent_id`` (str) at commit ``sha`` (str).")
      .def(
          "list_agent_refs",
          [](const Blobvault& s) { return listing(without_gil([&] { return s.list_agent_refs(); })); },
          nb::sig("def list_agent_refs(self) -> dict[str, str]"), "The agents' heads as a dict of agent id to commit id.");
}

// Binds MemoryDAG; it works over the Blobvault bound by bind_store, and its store property hands
// that Blobvault out.
void bind_dag(nb::module_& m) {
  // Methods returning dicts or lists build them as Json off the GIL. without_gil_json turns them
  // into Python objects once the GIL is back.
  nb::class_<MemoryDAG>(m, "MemoryDAG",
                        "Staging, commits and history of memories over a Blobvault.\n"
                        "\n"
                        "Memories are staged with ``add`` and committed onto the current agent's line\n"
                        "of history (its head ref) by ``commit``; the reading calls work on the\n"
                        "current agent's line. Safe to use from several threads. \"Not found\" answers\n"
                        "are dicts with a single \"error\" key, empty lists or None, as each call says.")
      .def(
          "__init__",
          [](MemoryDAG* self, nb::handle root_path) {
            // The root is converted while the GIL is held.
            const std::string root = arg_str(root_path, "root_path");
            // Built in place in nanobind's storage, as for Blobvault. Opening the history runs off
            // the GIL.
            without_gil([&] { new (self) MemoryDAG(root); });
          },
          nb::sig("def __init__(self, root_path: str = './.zonvik') -> None"),
          nb::arg("root_path").none() = "./.zonvik",
          "Open the history at ``root_path`` (str, default \"./.zonvik\") through a Blobvault.")
      .def_prop_ro(
          "store", [](const MemoryDAG& d) { return d.store(); }, "The Blobvault the history lives in.")
      // A fresh list of fresh records on every read; staging goes through add.
      .def_prop_ro(
          "index",
          [](const MemoryDAG& d) {
            // The staged blobs are copied out off the GIL. Records are built afterwards, because
            // from_dict is Python code.
            const auto blobs = without_gil([&] { return d.index(); });
            nb::handle cls = loaded_record_types().blob;
            nb::list out = new_list();
            // Each blob goes through its to_dict map and the registered class's from_dict.
            // Changing a list item therefore leaves the staged memory as it is.
            for (const auto& b : blobs) out.append(cls.attr("from_dict")(from_json(b.to_dict())));
            return out;
          },
          nb::for_getter(nb::sig("def index(self) -> list[typing.Any]")),
          "The staged memories as MemoryBlob records in staging order (a new list on each read).")
      // The agent's mutex is held through a whole commit: wait for it without the GIL.
      .def_prop_ro("_current_agent", [](const MemoryDAG& d) { return without_gil([&] { return d.current_agent(); }); })
      .def_prop_ro(
          "current_agent", [](const MemoryDAG& d) { return without_gil([&] { return d.current_agent(); }); },
          "The id of the agent whose line of history is used (str, \"default\" at first).")
      .def(
          "set_agent",
          [](MemoryDAG& d, nb::handle agent_id) {
            // The id is moved into set_agent rather than copied. The ref-name check, which raises
            // ValueError, happens inside set_agent.
            std::string a = arg_str(agent_id, "agent_id");
            without_gil([&] { d.set_agent(std::move(a)); });
          },
          nb::sig("def set_agent(self, agent_id: str) -> None"),
          nb::arg("agent_id").none(),
          "Make ``agent_id`` (str, a valid ref name) the current agent. Raises ValueError for an invalid id.")
      .def(
          "add",
          [](MemoryDAG& d, nb::handle content, nb::handle memory_type, nb::handle importance, nb::handle tags,
             nb::handle keywords, nb::handle persons, nb::handle metadata) {
            // Arguments are converted in this order: importance, content, memory_type, then the
            // optional lists and map. The first bad one decides the error raised.
            vm::blobvault::NewMemory mem;
            // importance must convert to a float; 0.5 is used when the caller omits it.
            mem.importance = arg_float(importance, "importance");
            mem.content = arg_str(content, "content");
            mem.memory_type = arg_str(memory_type, "memory_type");
            // Null and empty both give a fresh empty list or map.
            if (auto v = arg_list_or_none(tags, "tags")) mem.tags = std::move(*v);
            if (auto v = arg_list_or_none(keywords, "keywords")) mem.keywords = std::move(*v);
            if (auto v = arg_list_or_none(persons, "persons")) mem.persons = std::move(*v);
            if (auto v = arg_dict_or_none(metadata, "metadata")) mem.metadata = std::move(*v);
            // mem is moved into add inside the hook lambda, so it must not be read after this
            // call. The returned std::string is the new blob's id.
            return answer_before_store<std::string>([&](const auto& hook) { d.add(std::move(mem), hook); },
                                                    to_pystr);
          },
          nb::sig("def add(self, content: str, memory_type: str = 'episodic', importance: float = 0.5, "
                  "tags: list[str] | None = None, keywords: list[str] | None = None, persons: list[str]"
                  " | None = None, metadata: dict[str, typing.Any] | None = None) -> str"),
          nb::arg("content").none(), nb::arg("memory_type").none() = "episodic", nb::arg("importance").none() = 0.5,
          nb::arg("tags").none() = nb::none(), nb::arg("keywords").none() = nb::none(),
          nb::arg("persons").none() = nb::none(), nb::arg("metadata").none() = nb::none(),
          "Store a new memory blob and stage it. Returns its id (str).\n"
          "\n"
          "Args:\n"
          "    content: the memory's text (str).\n"
          "    memory_type: str, default \"episodic\".\n"
          "    importance: a number, default 0.5.\n"
          "    tags, keywords, persons: lists or None (empty).\n"
          "    metadata: dict or None (empty).")
      .def(
          "status", [](const MemoryDAG& d) { return without_gil_json([&] { return d.status(); }); },
          "The staging state: a dict with \"staged\" (count), \"memories\" (each \"sha\" cut\n"
          "to 8 digits, \"content\" cut to 50 characters, \"type\"), \"current_agent\" and\n"
          "\"head\" (the agent's last commit id or None).",
          nb::sig("def status(self) -> dict[str, typing.Any]"))
      .def(
          "reset", [](MemoryDAG& d) { without_gil([&] { d.reset(); }); },
          "Drop every staged memory (the stored blobs stay).")
      .def(
          "commit",
          [](MemoryDAG& d, nb::handle message, nb::handle author) {
            // message is required text; author may be None, which reaches commit as an empty
            // optional.
            const std::string msg = arg_str(message, "message");
            const std::optional<std::string> who = arg_str_or_none(author, "author");
            // The two extra arguments are passed empty. answer_before_store returns the new commit
            // id as a str.
            return answer_before_store<std::string>(
                [&](const auto& hook) { d.commit(msg, who, {}, {}, hook); }, to_pystr);
          },
          nb::sig("def commit(self, message: str, author: str | None = None) -> str"),
          nb::arg("message").none(), nb::arg("author").none() = nb::none(),
          "Commit every staged memory onto the current agent's line, with\n"
          "``message`` (str) and ``author`` (str or None). The new tree keeps the\n"
          "parent's entries and adds the staged ones. Returns the commit id (str).\n"
          "Raises NothingToCommitError (a ValueError) when nothing is staged.")
      .def(
          "log",
          [](const MemoryDAG& d, nb::handle limit) {
            // limit is read as a 64-bit integer and handed to log unchanged.
            const int64_t n = arg_int(limit, "limit");
            // The log entries are built as Json off the GIL and converted after.
            return without_gil_json([&] { return d.log(n); });
          },
          nb::sig("def log(self, limit: int = 10) -> list[dict[str, typing.Any]]"),
          nb::arg("limit").none() = 10,
          "The current agent's commits reachable from its head, newest first, at most\n"
          "``limit`` (int, default 10): dicts with \"sha\", \"message\", \"author\",\n"
          "\"timestamp\", \"stats\", \"parents\". After ``checkout`` of an older commit, the\n"
          "commits made past it are not listed (``show`` still finds them by their sha).")
      .def(
          "show",
          [](const MemoryDAG& d, nb::handle sha) {
            const std::string id = arg_str(sha, "sha");
            // A missing commit is answered with an error dict, not an exception.
            return without_gil_json([&] { return d.show(id); });
          },
          nb::sig("def show(self, sha: str) -> dict[str, typing.Any]"),
          nb::arg("sha").none(),
          "Commit ``sha`` (str) with its entries: a dict with \"sha\", \"message\",\n"
          "\"author\", \"agent_id\", \"timestamp\", \"parents\", \"stats\" and \"tree\" (\"sha\",\n"
          "\"entries\"); {\"error\": \"Commit not found\"} when there is none. Each entry\n"
          "(\"mode\", \"sha\", \"path\", \"name\") names a memory by type, blob sha and the\n"
          "start of its text; the memory as it was added, metadata included, is the blob\n"
          "(``store.get_blob(sha)``).")
      .def(
          "diff",
          [](const MemoryDAG& d, nb::handle sha_a, nb::handle sha_b) {
            const std::string a = arg_str(sha_a, "sha_a");
            const std::string b = arg_str(sha_b, "sha_b");
            // Both ids are converted, in the order sha_a then sha_b, before the comparison runs
            // off the GIL.
            return without_gil_json([&] { return d.diff(a, b); });
          },
          nb::sig("def diff(self, sha_a: str, sha_b: str) -> dict[str, typing.Any]"),
          nb::arg("sha_a").none(), nb::arg("sha_b").none(),
          "The memories added and removed between commits ``sha_a`` and ``sha_b``\n"
          "(str): a dict with \"from\", \"to\", \"summary\" (\"added\", \"removed\", \"total_a\",\n"
          "\"total_b\"), \"added\" and \"removed\".")
      .def(
          "checkout",
          [](const MemoryDAG& d, nb::handle sha) {
            const std::string id = arg_str(sha, "sha");
            // Unlike the text-returning calls, the result here is Json and goes back through
            // from_json as a dict, including the error dict for a missing commit.
            return answer_before_store<vm::Json>([&](const auto& hook) { d.checkout(id, hook); }, from_json);
          },
          nb::sig("def checkout(self, sha: str) -> dict[str, typing.Any]"),
          nb::arg("sha").none(),
          "Point the current agent's head at commit ``sha`` (the full sha, str), whichever\n"
          "agent made it; the staged memories and all stored objects stay as they are.\n"
          "Returns a dict with \"checked_out\", \"message\", \"entries\" (count) and\n"
          "\"timestamp\"; {\"error\": \"Commit not found\"} when there is none, and nothing changes.")
      .def(
          "branch",
          [](const MemoryDAG& d, nb::handle name, nb::handle from_sha) {
            const std::string n = arg_str(name, "name");
            const std::optional<std::string> from = arg_str_or_none(from_sha, "from_sha");
            // An omitted from_sha reaches branch as an empty optional, meaning the current agent's
            // head.
            return answer_before_store<std::string>([&](const auto& hook) { d.branch(n, from, hook); }, to_pystr);
          },
          nb::sig("def branch(self, name: str, from_sha: str | None = None) -> str"),
          nb::arg("name").none(), nb::arg("from_sha").none() = nb::none(),
          "Create or move branch ``name`` (str) to ``from_sha`` (str or None: the\n"
          "current agent's head). Returns the commit id. Raises ValueError\n"
          "\"No commit to branch from\" when there is none.")
      .def(
          "checkout_branch",
          [](const MemoryDAG& d, nb::handle name) {
            const std::string n = arg_str(name, "name");
            // The branch is resolved to a commit and checked out in one call. The Json answer is
            // converted with from_json.
            return answer_before_store<vm::Json>([&](const auto& hook) { d.checkout_branch(n, hook); },
                                                 from_json);
          },
          nb::sig("def checkout_branch(self, name: str) -> dict[str, typing.Any]"),
          nb::arg("name").none(),
          "``checkout`` of the commit branch ``name`` (str) names;\n"
          "{\"error\": \"Branch '<name>' not found\"} when there is none.")
      .def(
          "list_branches", [](const MemoryDAG& d) { return listing(without_gil([&] { return d.list_branches(); })); },
          nb::sig("def list_branches(self) -> dict[str, str]"), "The branches as a dict of name to commit id.")
      .def(
          "tag",
          [](const MemoryDAG& d, nb::handle name, nb::handle sha, nb::handle message) {
            const std::string n = arg_str(name, "name");
            const std::optional<std::string> at = arg_str_or_none(sha, "sha");
            // message is converted only so a wrong type is rejected; its value is dropped and
            // never reaches tag.
            arg_str_or_none(message, "message");  // accepted, not stored
            // An omitted sha means the current agent's head. The commit id tagged is returned as a
            // str.
            return answer_before_store<std::string>([&](const auto& hook) { d.tag(n, at, hook); }, to_pystr);
          },
          nb::sig("def tag(self, name: str, sha: str | None = None, message: str | None = None) -> str"),
          nb::arg("name").none(), nb::arg("sha").none() = nb::none(), nb::arg("message").none() = nb::none(),
          "Create or move tag ``name`` (str) to ``sha`` (str or None: the current\n"
          "agent's head); ``message`` (str or None) is accepted and not stored.\n"
          "Returns the commit id. Raises ValueError \"No commit to tag\" when there is none.")
      .def(
          "list_tags", [](const MemoryDAG& d) { return listing(without_gil([&] { return d.list_tags(); })); },
          nb::sig("def list_tags(self) -> dict[str, str]"), "The tags as a dict of name to commit id.")
      .def(
          "export_state",
          [](const MemoryDAG& d, nb::handle sha) {
            // None selects the current agent's head inside export_state.
            const std::optional<std::string> id = arg_str_or_none(sha, "sha");
            return without_gil_json([&] { return d.export_state(id); });
          },
          nb::sig("def export_state(self, sha: str | None = None) -> dict[str, typing.Any]"),
          nb::arg("sha").none() = nb::none(),
          "Every memory of commit ``sha`` (str or None: the current agent's head): a\n"
          "dict with \"commit\", \"message\", \"timestamp\", \"agent\", \"memory_count\" and\n"
          "\"memories\"; {\"error\": ...} when there are no commits or the commit or tree is missing.")
      .def(
          "search",
          [](const MemoryDAG& d, nb::handle query, nb::handle memory_type, nb::handle limit) {
            // limit is converted first, then query, then memory_type, which sets which error a bad
            // call reports.
            const int64_t n = arg_int(limit, "limit");
            const std::string q = arg_str(query, "query");
            const std::optional<std::string> type = arg_str_or_none(memory_type, "memory_type");
            // memory_type None passes as an empty optional, so no type filter is applied.
            return without_gil_json([&] { return d.search(q, type, n); });
          },
          nb::sig("def search(self, query: str, memory_type: str | None = None, limit: int = 10) -> list[dict[str, typing.Any]]"),
          nb::arg("query").none(), nb::arg("memory_type").none() = nb::none(), nb::arg("limit").none() = 10,
          "Memories of the current agent's head whose text contains ``query`` (str),\n"
          "ignoring case, best first by occurrences per character; ``memory_type``\n"
          "(str or None) keeps one type, ``limit`` (int, default 10) caps the list.");
}

void bind_blobvault(nb::module_& native) {
  // Everything below is bound into the blobvault submodule of the native module, not into native
  // itself.
  nb::module_ m = native.def_submodule("blobvault");
  // The record module calls this when it loads; loaded_record_types depends on that registration.
  m.def("_register_record_types", &register_record_types,
      nb::sig("def _register_record_types(blob: type, tree: type, commit: type) -> None"),
      nb::arg("blob").none(), nb::arg("tree").none(),
        nb::arg("commit").none());
  // The canonical text of a JSON value and its id, as history objects use them.
  m.def(
      "canonical_text", [](nb::handle value) { return vm::blobvault::canonical_text(to_json(value)); },
      nb::sig("def canonical_text(value: object) -> str"),
      nb::arg("value").none(),
      "The canonical JSON text of ``value``: ``json.dumps(value, sort_keys=True)``; its SHA-256 is an object's id.");
  // to_json runs with the GIL held, because it reads the Python value. Only the hashing of the
  // Json runs off the GIL.
  m.def(
      "object_id",
      [](nb::handle value) {
        const Json v = to_json(value);
        return without_gil([&] { return vm::blobvault::object_id(v); });
      },
      nb::sig("def object_id(value: object) -> str"),
      nb::arg("value").none(),
      "The object id of ``value``: SHA-256 (64 lower-case hex digits) of its canonical JSON text.");
  // The current local time in the records' timestamp form.
  m.def(
      "now_iso", [] { return vm::now_iso(); }, "The current local time as an ISO 8601 text, as stored in records.");
  // Blobvault is bound before MemoryDAG, whose store property returns a Blobvault.
  bind_store(m);
  bind_dag(m);
}

}  // namespace

// Hands bind_blobvault to the registration macro under the name blobvault.
VM_REGISTER_BINDINGS(blobvault, bind_blobvault);
