// velmora_mcp.zonvik.recallbase: the agent memory database (LocalRecallbase).
//
// Every method gates its arguments (numbers first, then exact types, in
// declaration order), releases the GIL for the native work and converts the
// answer. The vector store and the retriever come from the Python modules
// through recall_services.hpp.
#include <nanobind/stl/shared_ptr.h>

#include <memory>

#include "answer_before_store.hpp"
#include "common.hpp"
#include "memory/recallbase/keyword_search.hpp"
#include "memory/recallbase/recallbase.hpp"
#include "recall_services.hpp"
#include "recallbase_binding.hpp"

namespace vmpy {
namespace {

using vm::Json;
using vm::recallbase::LocalRecallbase;

// Values bound only for record files are stored in their text form when they
// have no JSON form, as json.dump(..., default=str) writes them. Memories
// are the exception: their metadata also goes into the history, which has
// no such fall-back, so add_memory refuses them before writing anything.
constexpr NonJson kRecordValues = NonJson::TextForm;

// pathlib is imported on every call (after the first, only a lookup in sys.modules) and wrapped
// around the core's path text, so every property read answers a new Path object. The GIL must be
// held; the getters hold it because they read the core path outside without_gil.
nb::object path_object(const std::string& p) { return nb::module_::import_("pathlib").attr("Path")(to_pystr(p)); }

// Only ports made by PyVectorServices are PyVectorStore, and only those remember a Python object.
// Any other port answers None, and so does an empty pointer, because dynamic_cast of a null
// pointer is null.
nb::object service_object(const std::shared_ptr<vm::recallbase::VectorStorePort>& s) {
  if (auto* py = dynamic_cast<PyVectorStore*>(s.get())) return py->object();
  return nb::none();
}
// The same for the retriever port. A PyRetriever gives back the very object that get_retriever or
// the Blendseek constructor made, so Python sees its own retriever object.
nb::object service_object(const std::shared_ptr<vm::recallbase::RetrieverPort>& s) {
  if (auto* py = dynamic_cast<PyRetriever*>(s.get())) return py->object();
  return nb::none();
}

// A Python list of fresh dicts, one per record.
nb::object list_from_records(const std::vector<Json>& records) {
  // PyList_New makes a list of exactly the right length with empty slots, and checked raises if it
  // fails. Each dict is made by from_json, and release() moves its reference into the slot,
  // because PyList_SET_ITEM steals the reference and does no check or decref of its own.
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (size_t i = 0; i < records.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), from_json(records[i]).release().ptr());
  return list;
}

// Gives the caller's bundle the ids and import times the import wrote into
// its copy, as an import in place would have. Made before the import is
// stored, so a failure partway leaves the caller's bundle with ids that were
// not stored.
void write_back_import(nb::handle export_data, const Json& bundle) {
  // Nothing is written when the imported bundle has no "memories" or when export_data fails
  // PyDict_Check. In either case there is no caller list to pair with.
  auto it = bundle.find("memories");
  if (it == bundle.end() || !PyDict_Check(export_data.ptr())) return;
  // The list is held through its own reference. Writing into its items can run finalizers, and one
  // of them could remove the key from export_data and free a list that was only borrowed. A
  // missing key, or a value that is not a list, ends the write-back quietly.
  nb::object items = nb::borrow(dict_item(export_data, "memories"));
  if (!items.is_valid() || !PyList_Check(items.ptr())) return;
  // Setting a key lets go of the value it held, whose finalizer may change
  // the list: the walk holds each item and reads the list's length anew.
  size_t i = 0;
  // Items pair with imported records by position. Example: a caller list [dict, "x", dict] with
  // three records: item 0 gets record 0's values, "x" is passed over but still uses up record 1,
  // and item 2 gets record 2's values.
  for (nb::handle item : HeldItems(items)) {
    // If the caller's list grew after the copy was taken, the walk stops at the number of imported
    // records and leaves the items past it as they were.
    if (i >= it->size()) break;
    const Json& done = (*it)[i++];
    if (!PyDict_Check(item.ptr())) continue;
    // Both keys are set through the dict's own item assignment, replacing any id or imported_at
    // the caller's item already held.
    item["id"] = from_json(done["id"]);
    item["imported_at"] = from_json(done["imported_at"]);
  }
}

// Adds the recallbase submodule with its one class, LocalRecallbase, to the native module it is
// given.
void bind_recallbase(nb::module_& native) {
  nb::module_ m = native.def_submodule("recallbase", "The agent memory database");
  // The class wraps PyRecallbase, whose core pointer holds the native database. This text is what
  // help() shows for the class.
  nb::class_<PyRecallbase> cls(m, "LocalRecallbase",
                               "The agent memory database.\n"
                               "\n"
                               "Keeps each agent's memories, documents, checkpoints and activity log as JSON\n"
                               "files under ``root_path``/agents/<agent>, searches memories by keywords or\n"
                               "through the memory vector store and retriever, and stages each new memory in\n"
                               "the agent's memory history (``dag``). Several threads, store objects and\n"
                               "processes may share one root.\n"
                               "\n"
                               "The memory vectors stay under ``root_path`` too: the store uses the vector\n"
                               "store of its own folder (``embedbank``), one per data folder in the process,\n"
                               "shared by every LocalRecallbase on that folder. That is the store\n"
                               "get_embedbank() answers when the process-wide store's first root is this\n"
                               "folder (the first LocalRecallbase sets that root when nothing called\n"
                               "get_embedbank before); a store opened later on another folder has its own.\n"
                               "\n"
                               "Every method taking ``agent_id`` raises ValueError \"Invalid agent id: ...\"\n"
                               "for an empty id or one not usable as a ref name, and TypeError for an\n"
                               "argument of the wrong type, before anything touches the disk.");

  // STOPWORDS is a Python set copied once from the native stop-word list when the class is bound.
  // Adding to it or removing from it changes only that set, not the list it came from.
  nb::set stopwords = new_set();
  for (auto w : vm::recallbase::recall_stopwords()) stopwords.add(to_pystr(w));
  cls.attr("STOPWORDS") = stopwords;

  // nb::new_ makes the constructor a factory. Both arguments arrive as plain handles (None is let
  // through by .none()) and are gated here: enable_vectors by truth first, then root_path as a
  // str.
  cls.def(nb::new_([](nb::handle root_path, nb::handle enable_vectors) {
            const bool vectors = arg_bool(enable_vectors);
            const std::string root = arg_str(root_path, "root_path");
            auto self = std::make_shared<PyRecallbase>();
            // A fresh dict for each instance. Every read of _agents_cache answers this same dict
            // object.
            self->agents_cache = new_dict();
            auto services = std::make_shared<PyVectorServices>();
            // The core opens and creates the root on disk, so it is built with the GIL released.
            // The PyVectorServices it receives is only called later, and each of its calls takes
            // the GIL for itself, so the core may call it from inside without_gil.
            self->core = without_gil([&] { return std::make_shared<LocalRecallbase>(root, vectors, services); });
            return self;
          }),
          nb::arg("root_path").none() = "./.zonvik_data", nb::arg("enable_vectors").none() = true,
          "Open (and create) the memory root.\n"
          "\n"
          "Args:\n"
          "    root_path: the data folder (str, default \"./.zonvik_data\").\n"
          "    enable_vectors: embed memories and use vector search when the vector\n"
          "        modules load (any value, taken by truth; default True).");

  // Each path property answers a new pathlib.Path made from the core's text; nb::sig states the
  // Path return type because the getter returns a generic object. _embedbank and _blendseek only
  // report a port that is already loaded. embedbank and blendseek ask the core, which may load the
  // services on first use, so they run without the GIL while the Python-side services retake it
  // themselves. The enable_vectors setter takes any value by truth through arg_bool.
  cls.def_prop_ro(
         "root_path", [](PyRecallbase& s) { return path_object(s.core->root_path()); },
         nb::for_getter(nb::sig("def root_path(self) -> pathlib.Path")), "The data folder (pathlib.Path).")
      .def_prop_ro(
          "agents_path", [](PyRecallbase& s) { return path_object(s.core->agents_path()); },
          nb::for_getter(nb::sig("def agents_path(self) -> pathlib.Path")), "The folder holding one folder per agent (pathlib.Path).")
      .def_prop_ro(
          "index_path", [](PyRecallbase& s) { return path_object(s.core->index_path()); },
          nb::for_getter(nb::sig("def index_path(self) -> pathlib.Path")), "The folder of the store's index files (pathlib.Path).")
      .def_prop_ro(
          "config_path", [](PyRecallbase& s) { return path_object(s.core->config_path()); },
          nb::for_getter(nb::sig("def config_path(self) -> pathlib.Path")), "The store's configuration file (pathlib.Path).")
      .def_prop_rw(
          "enable_vectors", [](PyRecallbase& s) { return s.core->enable_vectors(); },
          [](PyRecallbase& s, nb::handle v) { s.core->set_enable_vectors(arg_bool(v)); },
          "Whether memories are embedded and vector search is used (bool; settable, taken by truth).")
      .def_prop_ro("_config", [](PyRecallbase& s) { return from_json(s.core->config()); })
      .def_prop_ro("_agents_cache", [](PyRecallbase& s) { return s.agents_cache; })
      .def_prop_ro(
          "dag", [](PyRecallbase& s) { return s.core->dag(); },
          "The MemoryDAG of the agent whose history was used last (\"default\" at first).")
      .def_prop_ro("_embedbank", [](PyRecallbase& s) { return service_object(s.core->loaded_embedbank()); })
      .def_prop_ro("_blendseek", [](PyRecallbase& s) { return service_object(s.core->loaded_blendseek()); })
      .def_prop_ro(
          "embedbank", [](PyRecallbase& s) { return service_object(without_gil([&] { return s.core->embedbank(); })); },
          nb::for_getter(nb::sig("def embedbank(self) -> velmora_mcp._native.embedbank.LocalEmbedbank | None")),
          "The memory vector store of this data folder (``root_path``), loaded on first use; None while\n"
          "vectors are off or unavailable.")
      .def_prop_ro(
          "blendseek", [](PyRecallbase& s) { return service_object(without_gil([&] { return s.core->blendseek(); })); },
          nb::for_getter(nb::sig("def blendseek(self) -> velmora_mcp._native.blendseek.Blendseek | None")),
          "The memory retriever over ``embedbank`` (weights 0.6 / 0.4, no reflection): the process-wide\n"
          "one when it searches that store, otherwise this database's own. Loaded on first use; None\n"
          "while vectors are off or unavailable.");

  // ---- foundation ----
  cls.def("_ensure_dirs", [](PyRecallbase& s) { without_gil([&] { s.core->ensure_dirs(); }); })
      .def("_load_config", [](PyRecallbase& s) { without_gil([&] { s.core->load_config(); }); })
      .def("_save_config", [](PyRecallbase& s) { without_gil([&] { s.core->save_config(); }); })
      .def(
          "_get_agent_path",
          [](PyRecallbase& s, nb::handle a) {
            // .none() lets None reach the lambda, so arg_str raises its own TypeError naming
            // "agent_id" instead of nanobind failing to match the call. The path is computed
            // without the GIL and wrapped as a Path afterwards.
            const std::string agent = arg_str(a, "agent_id");
            return path_object(without_gil([&] { return s.core->get_agent_path(agent); }));
          },
          nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"),
          nb::arg("agent_id").none())
      .def(
          "_ensure_agent",
          [](PyRecallbase& s, nb::handle a) {
            // The folder work runs with the GIL released. PyRecall's ensure_agent calls this same
            // method name when the store is a Python object.
            const std::string agent = arg_str(a, "agent_id");
            without_gil([&] { s.core->ensure_agent(agent); });
          },
          nb::sig("def _ensure_agent(self, agent_id: str) -> None"),
          nb::arg("agent_id").none())
      .def(
          "_load_agent_data",
          [](PyRecallbase& s, nb::handle a, nb::handle t) {
            // data_type picks which of the agent's record files is read, for example "documents".
            // That is the call PyRecall's documents_in_file_order makes when a store has this
            // method. The answer is converted to Python after the native read.
            const std::string agent = arg_str(a, "agent_id"), type = arg_str(t, "data_type");
            return without_gil_json([&] { return s.core->load_agent_data(agent, type); });
          },
          nb::sig("def _load_agent_data(self, agent_id: str, data_type: str) -> object"),
          nb::arg("agent_id").none(), nb::arg("data_type").none())
      .def(
          "_save_agent_data",
          [](PyRecallbase& s, nb::handle a, nb::handle t, nb::handle d) {
            // The strings and then the data are converted before the GIL is released, so the
            // native write sees a Json snapshot. Changes the caller makes to the list afterwards
            // do not reach the file.
            const std::string agent = arg_str(a, "agent_id"), type = arg_str(t, "data_type");
            const Json data = arg_list(d, "data", kRecordValues);
            without_gil([&] { s.core->save_agent_data(agent, type, data); });
          },
          nb::sig("def _save_agent_data(self, agent_id: str, data_type: str, data: object) -> None"),
          nb::arg("agent_id").none(), nb::arg("data_type").none(), nb::arg("data").none())
      .def(
          "_log_activity",
          [](PyRecallbase& s, nb::handle a, nb::handle lt, nb::handle ac, nb::handle rt, nb::handle ri, nb::handle at,
             nb::handle ai, nb::handle d) {
            // The seven strings are gated in declaration order. If both log_type and action have
            // the wrong type, the TypeError names log_type.
            const std::string agent = arg_str(a, "agent_id"), log_type = arg_str(lt, "log_type"),
                              action = arg_str(ac, "action"), resource_type = arg_str(rt, "resource_type"),
                              resource_id = arg_str(ri, "resource_id"), actor_type = arg_str(at, "actor_type"),
                              actor_id = arg_str(ai, "actor_id");
            // A missing or None details becomes a null Json, not an empty dict. Values in a
            // details dict that have no JSON form are stored as their text.
            const Json details = arg_dict_or_none(d, "details", kRecordValues).value_or(Json());
            without_gil([&] {
              // Only the native write runs without the GIL; every Python value was read before it.
              s.core->log_activity(agent, log_type, action, resource_type, resource_id, actor_type, actor_id, details);
            });
          },
          nb::sig("def _log_activity(self, agent_id: str, log_type: str, action: str, resource_type: str, "
                  "resource_id: str, actor_type: str, actor_id: str, details: dict[str, typing.Any] | None = None) -> None"),
          nb::arg("agent_id").none(), nb::arg("log_type").none(), nb::arg("action").none(),
          nb::arg("resource_type").none(), nb::arg("resource_id").none(), nb::arg("actor_type").none(),
          nb::arg("actor_id").none(), nb::arg("details").none() = nb::none());

  // ---- memories ----
  cls.def(
         "add_memory",
         [](PyRecallbase& s, nb::handle a, nb::handle c, nb::handle mt, nb::handle lr, nb::handle kw, nb::handle pe,
            nb::handle en, nb::handle tp, nb::handle im, nb::handle md) {
           // importance, the only number, is gated first. add_memory(123, "x",
           // importance=float("nan")) therefore raises the ValueError for importance, not the
           // TypeError for agent_id.
           const double importance = arg_float(im, "importance");
           const std::string agent = arg_str(a, "agent_id"), content = arg_str(c, "content"),
                             type = arg_str(mt, "memory_type");
           // None gives an empty optional, and the core then stores a copy of content as the
           // restatement. update_memory relies on that copy to tell a copied restatement from one
           // the caller wrote.
           const auto restatement = arg_str_or_none(lr, "lossless_restatement");
           // These three lists do not use the text-form fall-back: an item that is not a str is a
           // TypeError. None becomes a null Json.
           const Json keywords = arg_list_or_none(kw, "keywords").value_or(Json());
           const Json persons = arg_list_or_none(pe, "persons").value_or(Json());
           const Json entities = arg_list_or_none(en, "entities").value_or(Json());
           const auto topic = arg_str_or_none(tp, "topic");
           // Converting the metadata refuses a value with no JSON form before anything is written.
           const Json metadata = arg_dict_or_none(md, "metadata").value_or(Json());
           // answer_before_store runs the core with a hook. The id the core passes to that hook is
           // made a Python str by to_pystr, and that str is the method's answer. The converter
           // gets its turn through the hook, before the record is stored, which is the order
           // write_back_import also uses for imports.
           return answer_before_store<std::string>(
               [&](const auto& hook) {
                 // The core receives the gated values exactly as converted above; none of them is
                 // read from Python again.
                 s.core->add_memory(agent, content, type, restatement, keywords, persons, entities, topic,
                                    importance, metadata, hook);
               },
               to_pystr);
         },
         nb::sig("def add_memory(self, agent_id: str, content: str, memory_type: str = 'episodic', "
                 "lossless_restatement: str | None = None, keywords: list[str] | None = None, persons: list[str]"
                 " | None = None, entities: list[str] | None = None, topic: str | None = None, "
                 "importance: float = 0.5, metadata: dict[str, typing.Any] | None = None) -> str"),
         nb::arg("agent_id").none(), nb::arg("content").none(), nb::arg("memory_type").none() = "episodic",
         nb::arg("lossless_restatement").none() = nb::none(), nb::arg("keywords").none() = nb::none(),
         nb::arg("persons").none() = nb::none(), nb::arg("entities").none() = nb::none(),
         nb::arg("topic").none() = nb::none(), nb::arg("importance").none() = 0.5,
         nb::arg("metadata").none() = nb::none(),
         "Store a new memory and return its id (a UUID str).\n"
         "\n"
         "Args:\n"
         "    agent_id: the agent.\n"
         "    content: the memory's text (str).\n"
         "    memory_type: str, default \"episodic\" (also \"semantic\", \"procedural\", \"working\").\n"
         "    lossless_restatement: a self-contained rewording (str or None: the content).\n"
         "    keywords, persons, entities: lists of str or None (empty); an item that is\n"
         "        not a str is a TypeError, raised before anything is stored.\n"
         "    topic: str or None.\n"
         "    importance: a number, default 0.5; one that is not finite (NaN, an infinity)\n"
         "        is a ValueError, and an int too large for a float an OverflowError,\n"
         "        raised before anything is stored.\n"
         "    metadata: dict or None (empty); its values must have a JSON form.\n"
         "\n"
         "The memory is staged in the agent's history (held by this process until\n"
         "``commit_state``), embedded when vectors are on, and logged. A failed embedding\n"
         "is not raised: the memory is kept without a vector, and standard error gets the\n"
         "embedding client's \"[Embedding] ...\" lines and \"[Embedbank] Failed to add\n"
         "vector: ...\"; any other error of the vector store prints \"[Recallbase] Failed\n"
         "to generate vector for ...\".")
      .def(
          "get_memory_by_id",
          [](PyRecallbase& s, nb::handle a, nb::handle i) {
            // Both ids are gated as strings before the read. The core matches exact ids and
            // prefixes alike, and an empty memory_id is passed on for the core to answer with no
            // record.
            const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "memory_id");
            return without_gil_json([&] { return s.core->get_memory_by_id(agent, id); });
          },
          nb::sig("def get_memory_by_id(self, agent_id: str, memory_id: str) -> dict[str, typing.Any] | None"),
          nb::arg("agent_id").none(), nb::arg("memory_id").none(),
          "The memory whose id is ``memory_id`` (a str) or starts with it, as a dict;\n"
          "None when there is none, and for an empty ``memory_id``.")
      .def(
          "update_memory",
          [](PyRecallbase& s, nb::handle a, nb::handle i, nb::handle u) {
            // updates is converted whole before any write, and values with no JSON form become
            // text. The per-key type checks described in the docstring are made by the core before
            // it writes anything.
            const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "memory_id");
            const Json updates = arg_dict(u, "updates", kRecordValues);
            return without_gil([&] { return s.core->update_memory(agent, id, updates); });
          },
          nb::sig("def update_memory(self, agent_id: str, memory_id: str, updates: dict[str, typing.Any]) -> bool"),
          nb::arg("agent_id").none(), nb::arg("memory_id").none(), nb::arg("updates").none(),
          "Apply ``updates`` (a dict; \"id\" is ignored) to the memory whose id equals\n"
          "``memory_id`` and set \"updated_at\". Returns True, or False when there is no\n"
          "such memory.\n"
          "\n"
          "A key that add_memory takes must hold a value of the kind add_memory takes:\n"
          "\"content\", \"lossless_restatement\", \"memory_type\", \"topic\" and \"agent_id\" a\n"
          "str, \"importance\" a number, \"keywords\", \"persons\" and \"entities\" lists of\n"
          "str (None for none of these), \"metadata\" a dict or None. Any other value\n"
          "raises TypeError before anything is written, an \"importance\" that is not\n"
          "finite (NaN, an infinity) ValueError, and one too large for a float\n"
          "OverflowError. Other keys are stored as given.\n"
          "\n"
          "Search reads \"lossless_restatement\". When \"content\" changes and the stored\n"
          "restatement is the old content (add_memory copied it, as it does when given\n"
          "none), and ``updates`` sets no restatement, the restatement follows the new\n"
          "content. A restatement the caller wrote stays as it is. When the restatement\n"
          "changes, the memory is embedded again (vectors on), so keyword and vector\n"
          "search find it by its new text.")
      .def(
          "delete_memory",
          [](PyRecallbase& s, nb::handle a, nb::handle i) {
            // Deletion matches the whole id only. A prefix that get_memory_by_id would accept
            // deletes nothing here and answers False.
            const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "memory_id");
            return without_gil([&] { return s.core->delete_memory(agent, id); });
          },
          nb::sig("def delete_memory(self, agent_id: str, memory_id: str) -> bool"),
          nb::arg("agent_id").none(), nb::arg("memory_id").none(),
          "Delete the memory whose id equals ``memory_id``. Returns True, or False when there is none.\n"
          "Its vector stays in the agent's vector file until the agent is deleted; no search returns it.")
      .def(
          "list_memories",
          [](PyRecallbase& s, nb::handle a, nb::handle t, nb::handle l, nb::handle o) {
            // Both numbers are gated before agent_id, in their declaration order. A negative limit
            // or offset reaches the core unchanged, and the core slices the way Python does.
            const int64_t limit = arg_int(l, "limit"), offset = arg_int(o, "offset");
            const std::string agent = arg_str(a, "agent_id");
            // A None memory_type gives an empty optional, which means no type filter.
            const auto type = arg_str_or_none(t, "memory_type");
            return without_gil_json([&] { return s.core->list_memories(agent, type, limit, offset); });
          },
          nb::sig("def list_memories(self, agent_id: str, memory_type: str | None = None, limit: int = 50, "
                  "offset: int = 0) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("memory_type").none() = nb::none(), nb::arg("limit").none() = 50,
          nb::arg("offset").none() = 0,
          "The agent's memories newest first (by \"created_at\"), as a list of dicts.\n"
          "``memory_type`` (str or None) keeps one type; ``limit`` (int, default 50) and\n"
          "``offset`` (int, default 0) slice the list as Python slices do.")
      .def(
          "count_memories",
          [](PyRecallbase& s, nb::handle a, nb::handle t) {
            // With no memory_type the count covers all of the agent's memories. The number comes
            // back as a Python int.
            const std::string agent = arg_str(a, "agent_id");
            const auto type = arg_str_or_none(t, "memory_type");
            return without_gil([&] { return s.core->count_memories(agent, type); });
          },
          nb::sig("def count_memories(self, agent_id: str, memory_type: str | None = None) -> int"),
          nb::arg("agent_id").none(), nb::arg("memory_type").none() = nb::none(),
          "The number of the agent's memories, of ``memory_type`` only when given (str or None).");

  // ---- search ----
  cls.def(
         "search_memory",
         [](PyRecallbase& s, nb::handle a, nb::handle q, nb::handle k, nb::handle t) {
           // top_k is gated first, then agent_id and query, then the optional type. The whole
           // keyword search then runs in the core without the GIL.
           const int64_t top_k = arg_int(k, "top_k");
           const std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
           const auto type = arg_str_or_none(t, "memory_type");
           return without_gil_json([&] { return s.core->search_memory(agent, query, top_k, type); });
         },
         nb::sig("def search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str"
                 " | None = None) -> list[dict[str, typing.Any]]"),
         nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
         nb::arg("memory_type").none() = nb::none(),
         "Keyword search over the agent's memories.\n"
         "\n"
         "``query`` (str) is lower-cased and split at white space; its words of three or\n"
         "more characters that are not stop words are scored (all words of three or more\n"
         "characters when no other is left). A memory is a hit only when a query word\n"
         "occurs in its text (the restatement, else the content); keywords, topic and\n"
         "persons then add to its score but never make a hit on their own. Returns at\n"
         "most ``top_k`` (int, default 5) copies of the memories, best first, each with\n"
         "\"score\" (rounded to 3 places), \"matched_words\" and \"total_query_words\";\n"
         "``memory_type`` (str or None) keeps one type.")
      .def(
          "hybrid_search_memory",
          [](PyRecallbase& s, nb::handle a, nb::handle q, nb::handle k, nb::handle t, nb::handle sw, nb::handle kw) {
            // The gate order follows the numbers-first rule, not the signature: top_k, then
            // semantic_weight and keyword_weight, then the strings. hybrid_search_memory("a", 1,
            // semantic_weight="x") therefore reports semantic_weight before the query that is not
            // a str.
            const int64_t top_k = arg_int(k, "top_k");
            const double semantic = arg_float(sw, "semantic_weight"), keyword = arg_float(kw, "keyword_weight");
            const std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
            const auto type = arg_str_or_none(t, "memory_type");
            // The weights reach the retriever port for this call only. For our own retriever,
            // PyRetriever builds a one-call retriever with these weights and leaves the shared
            // one's 0.6/0.4 untouched. Any other retriever object gets them as keyword arguments.
            return without_gil_json(
                [&] { return s.core->hybrid_search_memory(agent, query, top_k, type, semantic, keyword); });
          },
          nb::sig("def hybrid_search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str"
                  " | None = None, semantic_weight: float = 0.6, keyword_weight: float = 0.4) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
          nb::arg("memory_type").none() = nb::none(), nb::arg("semantic_weight").none() = 0.6,
          nb::arg("keyword_weight").none() = 0.4,
          "Search the agent's memories through the retriever, mixing semantic and\n"
          "keyword scores by ``semantic_weight`` (default 0.6) and ``keyword_weight``\n"
          "(default 0.4). Returns at most ``top_k`` (int, default 5) memories best first.\n"
          "Falls back to ``search_memory`` when vectors are off or unavailable, or the\n"
          "retriever fails (one \"[Recallbase] \" line is printed).")
      .def(
          "semantic_search_memory",
          [](PyRecallbase& s, nb::handle a, nb::handle q, nb::handle k, nb::handle t) {
            // Only the core call runs without the GIL. The vector store it uses takes the GIL back
            // for itself when it is a Python object, and runs natively when it is our own store.
            const int64_t top_k = arg_int(k, "top_k");
            const std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
            const auto type = arg_str_or_none(t, "memory_type");
            return without_gil_json([&] { return s.core->semantic_search_memory(agent, query, top_k, type); });
          },
          nb::sig("def semantic_search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str"
                  " | None = None) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
          nb::arg("memory_type").none() = nb::none(),
          "Search the agent's memories by embedding similarity to ``query`` (str).\n"
          "Returns at most ``top_k`` (int, default 5) memories best first; falls back to\n"
          "``search_memory`` when vectors are off or unavailable, or the search fails.")
      .def(
          "ensure_memory_vectors",
          [](PyRecallbase& s, nb::handle a) {
            const std::string agent = arg_str(a, "agent_id");
            // answer_among_before_store converts the core's answer with from_json. For this call
            // that answer is the number of vectors added, which becomes a Python int.
            return answer_among_before_store(
                [&](const auto& hook) { return s.core->ensure_memory_vectors(agent, hook); }, from_json);
          },
          nb::sig("def ensure_memory_vectors(self, agent_id: str) -> int"),
          nb::arg("agent_id").none(),
          "Embed every memory of the agent that has no stored vector yet. Returns the number added (0 when vectors are "
          "off).")
      .def(
          "get_vector_stats",
          [](PyRecallbase& s, nb::handle a) {
            // The answer is the store's get_stats dict, or the core's error dict when vectors are
            // off; either is converted after the native call.
            const std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.core->get_vector_stats(agent); });
          },
          nb::sig("def get_vector_stats(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(),
          "The vector store's statistics for the agent (a dict), or\n"
          "{\"error\": \"Vectors not enabled\"} when vectors are off or unavailable.");

  // ---- documents ----
  cls.def(
         "add_document",
         [](PyRecallbase& s, nb::handle a, nb::handle fn, nb::handle c, nb::handle fo, nb::handle ct, nb::handle d,
            nb::handle tg, nb::handle md) {
           // The six strings are gated in declaration order. If filename and folder are both of
           // the wrong type, the TypeError names filename.
           const std::string agent = arg_str(a, "agent_id"), filename = arg_str(fn, "filename"),
                             content = arg_str(c, "content"), folder = arg_str(fo, "folder"),
                             content_type = arg_str(ct, "content_type"), description = arg_str(d, "description");
           // Tags are a list of text: an item with no JSON form is refused, not stored as its text.
           const Json tags = arg_list_or_none(tg, "tags").value_or(Json());
           // Metadata, unlike tags, falls back to the text form for values that have no JSON form.
           const Json metadata = arg_dict_or_none(md, "metadata", kRecordValues).value_or(Json());
           // As in add_memory, the answer is the new id the core hands to the hook, made a str by
           // to_pystr.
           return answer_before_store<std::string>(
               [&](const auto& hook) {
                 s.core->add_document(agent, filename, content, folder, content_type, description, tags, metadata,
                                      hook);
               },
               to_pystr);
         },
         nb::sig("def add_document(self, agent_id: str, filename: str, content: str, folder: str = 'knowledge', "
                 "content_type: str = 'markdown', description: str = '', tags: list[str] | None = None, "
                 "metadata: dict[str, typing.Any] | None = None) -> str"),
         nb::arg("agent_id").none(), nb::arg("filename").none(), nb::arg("content").none(),
         nb::arg("folder").none() = "knowledge", nb::arg("content_type").none() = "markdown",
         nb::arg("description").none() = "", nb::arg("tags").none() = nb::none(),
         nb::arg("metadata").none() = nb::none(),
         "Store a document and return its id (a UUID str).\n"
         "\n"
         "Args:\n"
         "    agent_id: the agent.\n"
         "    filename, content: str.\n"
         "    folder: str, default \"knowledge\" (also \"references\").\n"
         "    content_type: str, default \"markdown\".\n"
         "    description: str, default \"\".\n"
         "    tags: list or None; metadata: dict or None.")
      .def(
          "get_document_by_id",
          [](PyRecallbase& s, nb::handle a, nb::handle i) {
            // The same exact-or-prefix matching as the memory lookup, here keyed by doc_id.
            const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "doc_id");
            return without_gil_json([&] { return s.core->get_document_by_id(agent, id); });
          },
          nb::sig("def get_document_by_id(self, agent_id: str, doc_id: str) -> dict[str, typing.Any] | None"),
          nb::arg("agent_id").none(), nb::arg("doc_id").none(),
          "The document whose id is ``doc_id`` (str) or starts with it, as a dict; None when there is none.")
      .def(
          "list_documents",
          [](PyRecallbase& s, nb::handle a, nb::handle f, nb::handle l) {
            // limit is the only number and is gated first. Unlike list_memories, this listing
            // takes no offset.
            const int64_t limit = arg_int(l, "limit");
            const std::string agent = arg_str(a, "agent_id");
            const auto folder = arg_str_or_none(f, "folder");
            return without_gil_json([&] { return s.core->list_documents(agent, folder, limit); });
          },
          nb::sig("def list_documents(self, agent_id: str, folder: str | None = None, limit: int = 50) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("folder").none() = nb::none(), nb::arg("limit").none() = 50,
          "The agent's documents newest first, of ``folder`` only when given (str or None), at most ``limit`` (int, "
          "default 50).")
      .def(
          "delete_document",
          [](PyRecallbase& s, nb::handle a, nb::handle i) {
            // Whole-id match only, as for memories; the answer is False when nothing matched.
            const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "doc_id");
            return without_gil([&] { return s.core->delete_document(agent, id); });
          },
          nb::sig("def delete_document(self, agent_id: str, doc_id: str) -> bool"),
          nb::arg("agent_id").none(), nb::arg("doc_id").none(),
          "Delete the document whose id equals ``doc_id``. Returns True, or False when there is none.")
      .def(
          "count_documents",
          [](PyRecallbase& s, nb::handle a, nb::handle f) {
            // A None folder counts every document the agent has.
            const std::string agent = arg_str(a, "agent_id");
            const auto folder = arg_str_or_none(f, "folder");
            return without_gil([&] { return s.core->count_documents(agent, folder); });
          },
          nb::sig("def count_documents(self, agent_id: str, folder: str | None = None) -> int"),
          nb::arg("agent_id").none(), nb::arg("folder").none() = nb::none(),
          "The number of the agent's documents, in ``folder`` only when given (str or None).");

  // ---- checkpoints and history ----
  cls.def(
         "create_checkpoint",
         [](PyRecallbase& s, nb::handle a, nb::handle n, nb::handle t, nb::handle d, nb::handle md) {
           // The four strings are gated in order. checkpoint_type is the Python name for the value
           // the core takes as the type.
           const std::string agent = arg_str(a, "agent_id"), name = arg_str(n, "name"),
                             type = arg_str(t, "checkpoint_type"), description = arg_str(d, "description");
           const Json metadata = arg_dict_or_none(md, "metadata", kRecordValues).value_or(Json());
           // The hook receives the new checkpoint's id. The checkpoint also commits the agent's
           // staged memories, so a memory added just before it is counted in that checkpoint.
           return answer_before_store<std::string>(
               [&](const auto& hook) { s.core->create_checkpoint(agent, name, type, description, metadata, hook); },
               to_pystr);
         },
         nb::sig("def create_checkpoint(self, agent_id: str, name: str, checkpoint_type: str = 'snapshot', "
                 "description: str = '', metadata: dict[str, typing.Any] | None = None) -> str"),
         nb::arg("agent_id").none(), nb::arg("name").none(), nb::arg("checkpoint_type").none() = "snapshot",
         nb::arg("description").none() = "", nb::arg("metadata").none() = nb::none(),
         "Record a checkpoint: commit the agent's staged memories to its history and\n"
         "note the memory counts per type and the commit. Returns the checkpoint's id.\n"
         "\n"
         "Args:\n"
         "    agent_id: the agent.\n"
         "    name: str.\n"
         "    checkpoint_type: str, default \"snapshot\" (also \"session\").\n"
         "    description: str, default \"\".\n"
         "    metadata: dict or None.")
      .def(
          "get_checkpoint_by_id",
          [](PyRecallbase& s, nb::handle a, nb::handle i) {
            // Exact-or-prefix matching, as for memories and documents.
            const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "cp_id");
            return without_gil_json([&] { return s.core->get_checkpoint_by_id(agent, id); });
          },
          nb::sig("def get_checkpoint_by_id(self, agent_id: str, cp_id: str) -> dict[str, typing.Any] | None"),
          nb::arg("agent_id").none(), nb::arg("cp_id").none(),
          "The checkpoint whose id is ``cp_id`` (str) or starts with it, as a dict; None when there is none.")
      .def(
          "list_checkpoints",
          [](PyRecallbase& s, nb::handle a, nb::handle t, nb::handle l) {
            // The default limit here is 20, not the 50 used by memories and documents; limit is
            // still gated first.
            const int64_t limit = arg_int(l, "limit");
            const std::string agent = arg_str(a, "agent_id");
            const auto type = arg_str_or_none(t, "checkpoint_type");
            return without_gil_json([&] { return s.core->list_checkpoints(agent, type, limit); });
          },
          nb::sig("def list_checkpoints(self, agent_id: str, checkpoint_type: str | None = None, "
                  "limit: int = 20) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("checkpoint_type").none() = nb::none(), nb::arg("limit").none() = 20,
          "The agent's checkpoints newest first, of ``checkpoint_type`` only when given (str or None), at most "
          "``limit`` (int, default 20).")
      .def(
          "delete_checkpoint",
          [](PyRecallbase& s, nb::handle a, nb::handle i) {
            // Whole-id match only; False when no checkpoint has that id.
            const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "cp_id");
            return without_gil([&] { return s.core->delete_checkpoint(agent, id); });
          },
          nb::sig("def delete_checkpoint(self, agent_id: str, cp_id: str) -> bool"),
          nb::arg("agent_id").none(), nb::arg("cp_id").none(),
          "Delete the checkpoint whose id equals ``cp_id``. Returns True, or False when there is none.")
      .def(
          "count_checkpoints",
          [](PyRecallbase& s, nb::handle a, nb::handle t) {
            // A None checkpoint_type counts every checkpoint.
            const std::string agent = arg_str(a, "agent_id");
            const auto type = arg_str_or_none(t, "checkpoint_type");
            return without_gil([&] { return s.core->count_checkpoints(agent, type); });
          },
          nb::sig("def count_checkpoints(self, agent_id: str, checkpoint_type: str | None = None) -> int"),
          nb::arg("agent_id").none(), nb::arg("checkpoint_type").none() = nb::none(),
          "The number of the agent's checkpoints, of ``checkpoint_type`` only when given (str or None).")
      .def(
          "commit_state",
          [](PyRecallbase& s, nb::handle a, nb::handle msg) {
            // The answer is a Json because it is one of two kinds: the new sha as a str when
            // something was staged, or null, which becomes None, when nothing was.
            const std::string agent = arg_str(a, "agent_id"), message = arg_str(msg, "message");
            return answer_before_store<vm::Json>(
                [&](const auto& hook) { s.core->commit_state(agent, message, hook); }, from_json);
          },
          nb::sig("def commit_state(self, agent_id: str, message: str) -> str | None"),
          nb::arg("agent_id").none(), nb::arg("message").none(),
          "Commit the agent's staged memories with ``message`` (str). Returns the new commit's\n"
          "sha (64 hex digits), or None when nothing was staged.\n"
          "\n"
          "The staged memories (those added since the last commit) are held by this process:\n"
          "memories added by a process that ends before committing never reach the history.\n"
          "A commit keeps each memory as it was added, metadata included; a later update or\n"
          "deletion of the memory does not reach the history.")
      .def(
          "get_history",
          [](PyRecallbase& s, nb::handle a, nb::handle l) {
            // limit is gated before agent_id. Only commits reachable from the head are walked, so
            // after a rollback fewer commits may be listed than are stored.
            const int64_t limit = arg_int(l, "limit");
            const std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.core->get_history(agent, limit); });
          },
          nb::sig("def get_history(self, agent_id: str, limit: int = 10) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("limit").none() = 10,
          "The agent's commits, newest first, at most ``limit`` (int, default 10), as a list of dicts\n"
          "(\"sha\", \"message\", \"author\", \"timestamp\", \"stats\", \"parents\"). Only the commits\n"
          "reachable from the agent's head are listed: after ``rollback``, not those made past it.")
      .def(
          "rollback",
          [](PyRecallbase& s, nb::handle a, nb::handle c) {
            // A sha that is not found is answered with an error dict, not an exception, so the
            // converter takes any Json and makes it a dict.
            const std::string agent = arg_str(a, "agent_id"), sha = arg_str(c, "commit_sha");
            return answer_before_store<vm::Json>([&](const auto& hook) { s.core->rollback(agent, sha, hook); },
                                                 from_json);
          },
          nb::sig("def rollback(self, agent_id: str, commit_sha: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("commit_sha").none(),
          "Point the agent's head in the memory history at commit ``commit_sha``, as\n"
          "MemoryDAG.checkout does. ``commit_sha`` is the full sha (str, 64 hex digits, as\n"
          "``commit_state`` and ``get_history`` give it); a shortened id is not found.\n"
          "\n"
          "Only the head moves: the agent's memories and other records, the staged memories\n"
          "and the stored commits stay as they are. Commits made past ``commit_sha`` drop out\n"
          "of ``get_history`` and ``log`` (``dag.show`` still finds them by their sha), and the\n"
          "agent's next commit takes ``commit_sha`` as its parent. Returns a dict with\n"
          "\"checked_out\", \"message\", \"entries\" and \"timestamp\", or {\"error\": \"Commit not\n"
          "found\"} (nothing changed).");

  // ---- activity log ----
  cls.def(
         "get_log_by_id",
         [](PyRecallbase& s, nb::handle a, nb::handle i) {
           // Log entries match by their id or a prefix of it, like the other lookups.
           const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "log_id");
           return without_gil_json([&] { return s.core->get_log_by_id(agent, id); });
         },
         nb::sig("def get_log_by_id(self, agent_id: str, log_id: str) -> dict[str, typing.Any] | None"),
         nb::arg("agent_id").none(), nb::arg("log_id").none(),
         "The activity log entry whose id is ``log_id`` (str) or starts with it, as a dict; None when there is none.")
      .def(
          "list_logs",
          [](PyRecallbase& s, nb::handle a, nb::handle t, nb::handle l) {
            // The default limit is 100, the largest of the listings; limit is again gated first.
            const int64_t limit = arg_int(l, "limit");
            const std::string agent = arg_str(a, "agent_id");
            const auto type = arg_str_or_none(t, "log_type");
            return without_gil_json([&] { return s.core->list_logs(agent, type, limit); });
          },
          nb::sig("def list_logs(self, agent_id: str, log_type: str | None = None, limit: int = 100) -> list[dict[str, typing.Any]]"),
          nb::arg("agent_id").none(), nb::arg("log_type").none() = nb::none(), nb::arg("limit").none() = 100,
          "The agent's activity log newest first, of ``log_type`` only when given (str or None), at most ``limit`` "
          "(int, default 100).")
      .def(
          "delete_log",
          [](PyRecallbase& s, nb::handle a, nb::handle i) {
            // Whole-id match only; False when no entry has that id.
            const std::string agent = arg_str(a, "agent_id"), id = arg_str(i, "log_id");
            return without_gil([&] { return s.core->delete_log(agent, id); });
          },
          nb::sig("def delete_log(self, agent_id: str, log_id: str) -> bool"),
          nb::arg("agent_id").none(), nb::arg("log_id").none(),
          "Delete the log entry whose id equals ``log_id``. Returns True, or False when there is none.")
      .def(
          "count_logs",
          [](PyRecallbase& s, nb::handle a, nb::handle t) {
            // A None log_type counts every log entry.
            const std::string agent = arg_str(a, "agent_id");
            const auto type = arg_str_or_none(t, "log_type");
            return without_gil([&] { return s.core->count_logs(agent, type); });
          },
          nb::sig("def count_logs(self, agent_id: str, log_type: str | None = None) -> int"),
          nb::arg("agent_id").none(), nb::arg("log_type").none() = nb::none(),
          "The number of the agent's log entries, of ``log_type`` only when given (str or None).");

  // ---- agents ----
  cls.def(
         "list_agents", [](PyRecallbase& s) { return without_gil_json([&] { return s.core->list_agents(); }); },
         "The ids of the agents with a folder under the root, as a list of str.",
         nb::sig("def list_agents(self) -> list[str]"))
      .def(
          "get_agent_stats",
          [](PyRecallbase& s, nb::handle a) {
            // The core reads the counts without the GIL; the answer dict is built in Python form
            // afterwards.
            const std::string agent = arg_str(a, "agent_id");
            return without_gil_json([&] { return s.core->get_agent_stats(agent); });
          },
          nb::sig("def get_agent_stats(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(),
          "The agent's counts: a dict with \"agent_id\", \"memories\" (a dict of \"total\"\n"
          "and each memory type), \"documents\", \"checkpoints\", \"logs\" and \"dag_history\".")
      .def(
          "delete_agent",
          [](PyRecallbase& s, nb::handle a) {
            // Removes the agent's whole folder with the GIL released. This is also when the
            // agent's memory vectors go, since delete_memory leaves them in place.
            const std::string agent = arg_str(a, "agent_id");
            return without_gil([&] { return s.core->delete_agent(agent); });
          },
          nb::sig("def delete_agent(self, agent_id: str) -> bool"),
          nb::arg("agent_id").none(),
          "Delete the agent's folder and everything in it. Returns True, or False when there was none.")
      .def(
          "export_memories",
          [](PyRecallbase& s, nb::handle a) {
            // The core answers a head and three pointers to record lists; only the lists they
            // point at are read here.
            const std::string agent = arg_str(a, "agent_id");
            // The records are converted straight from the store's snapshots,
            // never copied on the native side.
            const auto parts = without_gil([&] { return s.core->export_parts(agent); });
            // The head becomes a fresh dict, and the three list keys are then set on it beside the
            // head's own keys.
            nb::object bundle = from_json(parts.head);
            // Each list is built record by record with list_from_records, under the GIL, after the
            // native work has finished.
            bundle["memories"] = list_from_records(*parts.memories);
            bundle["documents"] = list_from_records(*parts.documents);
            bundle["checkpoints"] = list_from_records(*parts.checkpoints);
            return bundle;
          },
          nb::sig("def export_memories(self, agent_id: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(),
          "The agent's data as a bundle: a dict with \"version\" (\"1.0.0\"), \"agent_id\",\n"
          "\"exported_at\", and the lists \"memories\", \"documents\" and \"checkpoints\".")
      .def(
          "import_memories",
          [](PyRecallbase& s, nb::handle a, nb::handle e, nb::handle mm) {
            // The bundle is kept as a mutable copy because the core writes each imported memory's
            // new id and imported_at into it. write_back_import then copies them back into the
            // caller's dict.
            const std::string agent = arg_str(a, "agent_id");
            // The whole bundle is converted before anything is stored, and values with no JSON
            // form become text.
            Json bundle = arg_dict(e, "export_data", kRecordValues);
            const std::string mode = arg_str(mm, "merge_mode");
            // The converter runs when the core calls the hook, before the import is stored. So the
            // caller's dict receives the ids even if storing then fails.
            return answer_before_store<Json>(
                [&](const auto& hook) { s.core->import_memories(agent, bundle, mode, hook); },
                [&](const Json& result) {
                  // e is the caller's original object, not the copy; write_back_import pairs its
                  // items with the bundle's records by position.
                  write_back_import(e, bundle);
                  // The core's result, a status and the number imported, becomes the Python dict
                  // that is returned.
                  return from_json(result);
                });
          },
          nb::sig("def import_memories(self, agent_id: str, export_data: dict[str, typing.Any], merge_mode: str = 'append') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("export_data").none(), nb::arg("merge_mode").none() = "append",
          "Import the memories of a bundle made by ``export_memories``.\n"
          "\n"
          "``export_data`` is a dict whose \"memories\" is a list of memory dicts; each\n"
          "imported memory gets a new \"id\" and \"imported_at\" (written into\n"
          "``export_data`` too, before anything is stored: when the call raises,\n"
          "``export_data`` may hold ids that were not stored, and a retry gives new\n"
          "ones). ``merge_mode`` \"append\" (the default) adds them;\n"
          "\"replace\" replaces the agent's memories, and its documents with the\n"
          "bundle's \"documents\". The whole bundle is checked first: ValueError for an\n"
          "item or field of the wrong kind, or an \"importance\" that is not finite;\n"
          "OverflowError for an \"importance\" too large for a float.\n"
          "Returns {\"status\": \"success\", \"imported\": n}.");
  // The constructor was bound through nb::new_ with handle parameters, so its shown signature is
  // replaced here with the typed one that users read.
  vmpy::describe_new(m.attr("LocalRecallbase"),
                     "def __init__(self, root_path: str = './.zonvik_data', enable_vectors: bool = True) -> None");
}

}  // namespace

// Hands bind_recallbase to VM_REGISTER_BINDINGS under the name recallbase; bind_recallbase takes
// the native module and adds the submodule to it.
VM_REGISTER_BINDINGS(recallbase, bind_recallbase);

}  // namespace vmpy
