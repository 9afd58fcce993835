// velmora_mcp.zonvik.sessiondesk: Sessiondesk, get_sessiondesk and the phrase
// lists.
//
// Sessiondesk(root_path) opens its store through the module
// velmora_mcp.zonvik.recallbase (a real import, so a missing or replaced
// module is honoured) and talks to it through the store adapter.
#include <nanobind/stl/shared_ptr.h>

#include <memory>

#include "answer_before_store.hpp"
#include "common.hpp"
#include "folderview_binding.hpp"
#include "memory/sessiondesk/phrases.hpp"
#include "memory/sessiondesk/sessiondesk.hpp"
#include "recall_adapter.hpp"
#include "store/process_slot.hpp"

namespace vmpy {
namespace {

namespace sd = vm::sessiondesk;
using vm::Json;

// Python's Sessiondesk object is this struct, always held by shared_ptr: open_desk creates it, and
// both the constructor and get_sessiondesk hand out that pointer. The native desk, the Python
// store object and the folder-view object all live as long as the struct, so dropping the last
// Python reference releases all of them together.
struct PySessiondesk {
  // Built over recall_port_for(store_object), so every native desk call that touches memory goes
  // back through the Python store object rather than a store of its own.
  std::shared_ptr<sd::Sessiondesk> desk;
  // The exact LocalRecallbase instance the Python class constructor returned. The store property
  // hands back this same object, and import_memories calls its Python method directly, bypassing
  // the native desk.
  nb::object store_object;
  // Stays an invalid (default) nb::object until the fs property first reads it.
  nb::object fs_object;  // made on first use, then the same object
};

// Default root, relative to the process working directory. The constructor uses it as its default,
// and get_sessiondesk falls back to it when root is None or empty.
constexpr const char* kDefaultRoot = "./.zonvik_data";

// The store object is created before the desk because the desk's port wraps that object. An import
// failure or a constructor exception propagates out of here before any desk exists, so no slot is
// touched.
std::shared_ptr<PySessiondesk> open_desk(const std::string& root_path) {
  // The lookup runs on every call, so each desk uses whatever LocalRecallbase the module holds at
  // that moment.
  nb::object cls = nb::module_::import_("velmora_mcp.zonvik.recallbase").attr("LocalRecallbase");
  auto self = std::make_shared<PySessiondesk>();
  self->store_object = cls(to_pystr(root_path));
  self->desk = std::make_shared<sd::Sessiondesk>(recall_port_for(self->store_object));
  return self;
}

// The slot is allocated with new and never deleted, so it has no destructor to run during static
// teardown, when the interpreter may already be gone. The atexit hook registered in
// bind_sessiondesk empties it instead.
vm::store::ProcessSlot<PySessiondesk>& desk_slot() {
  static vm::store::ProcessSlot<PySessiondesk>& slot = *new vm::store::ProcessSlot<PySessiondesk>();
  return slot;
}

// A non-empty root always builds a new desk; otherwise the one in the slot,
// built over the default root on first use. The desk is built before the
// slot's mutex is taken, since building calls into Python.
std::shared_ptr<PySessiondesk> get_sessiondesk(const std::optional<std::string>& root) {
  // Example: get_sessiondesk("/tmp/a") builds a desk and replaces the slot's content, while
  // get_sessiondesk(None) or get_sessiondesk("") returns the slot's desk.
  auto& slot = desk_slot();
  // An empty string counts as no root here, unlike the constructor, which passes "" on to
  // open_desk unchanged.
  if (root && !root->empty()) {
    auto desk = open_desk(*root);
    // Replacing the slot does not end the earlier desk; callers that still hold it keep a working
    // object over the old root.
    slot.replace(desk);
    return desk;
  }
  // Fast path: when the slot already holds a desk, nothing is built and no Python import runs.
  if (auto desk = slot.peek()) return desk;
  // The default desk is built ahead of the slot call so that get_or_create only receives a ready
  // pointer and runs no Python under the slot's mutex. Whatever get_or_create returns is the desk
  // the caller gets.
  auto desk = open_desk(kDefaultRoot);
  return slot.get_or_create([&] { return desk; });
}

// Copies each phrase into a fresh Python str, keeping the array's order. The native phrase arrays
// are separate from these lists, so editing a module attribute from Python does not change what
// the native desk matches.
template <size_t N>
nb::list phrase_list(const std::array<std::string_view, N>& words) {
  nb::list out = new_list();
  for (auto w : words) out.append(to_pystr(w));
  return out;
}

// Builds a fresh dict keyed by agent_id, mapping each agent to a SessionContext object. The dict
// is a snapshot, so changing it or its values never changes the desk's own sessions.
nb::object sessions_dict(const sd::Sessiondesk& desk) {
  // The import happens before the GIL is released, because module lookup needs the interpreter.
  nb::object cls = nb::module_::import_("velmora_mcp.zonvik.sessiondesk").attr("SessionContext");
  // The session mutex is never awaited with the GIL held.
  std::vector<sd::SessionContext> sessions = without_gil([&] { return desk.sessions(); });
  // Every Python object below is built after the GIL is held again, from the session vector copied
  // out by value.
  nb::dict out = new_dict();
  for (const auto& s : sessions) {
    nb::list queries = new_list();
    nb::list points = new_list();
    for (const auto& q : s.recent_queries) queries.append(to_pystr(q));
    for (const auto& k : s.key_points) points.append(to_pystr(k));
    // Each field is converted to Python: strings to str, working_memory through from_json, and the
    // queries and points into new lists.
    out[to_pystr(s.agent_id)] =
        cls(nb::arg("agent_id") = to_pystr(s.agent_id), nb::arg("session_id") = to_pystr(s.session_id),
            nb::arg("started_at") = to_pystr(s.started_at), nb::arg("last_activity") = to_pystr(s.last_activity),
            nb::arg("working_memory") = from_json(s.working_memory), nb::arg("recent_queries") = queries,
            nb::arg("conversation_summary") = to_pystr(s.conversation_summary), nb::arg("key_points") = points);
  }
  return out;
}

// Creates the sessiondesk submodule under the native module, publishes the phrase lists as module
// attributes, and binds the Sessiondesk class, its methods and get_sessiondesk.
// VM_REGISTER_BINDINGS runs it under the name sessiondesk.
void bind_sessiondesk(nb::module_& native) {
  namespace ph = sd::phrases;
  nb::module_ m = native.def_submodule("sessiondesk", "Sessions and context over the agent memory database");
  // Each phrase list is converted once, when the module is bound, and stays as a module-level
  // list.
  m.attr("PREFERENCE_TRIGGERS") = phrase_list(ph::kPreferenceTriggers);
  m.attr("WORK_TRIGGERS") = phrase_list(ph::kWorkTriggers);
  m.attr("DATE_TRIGGERS") = phrase_list(ph::kDateTriggers);
  m.attr("IDENTITY_WORDS") = phrase_list(ph::kIdentityWords);
  m.attr("PREFERENCE_WORDS") = phrase_list(ph::kPreferenceWords);
  m.attr("EXPLICIT_MEMORY_WORDS") = phrase_list(ph::kExplicitMemoryWords);
  m.attr("WORK_WORDS") = phrase_list(ph::kWorkWords);
  m.attr("RECALL_QUESTION_WORDS") = phrase_list(ph::kRecallQuestionWords);
  m.attr("CORRECTION_WORDS") = phrase_list(ph::kCorrectionWords);

  using Self = PySessiondesk;
  // The holder is shared_ptr, to match what open_desk returns; the shared_ptr caster included at
  // the top lets nanobind accept and return it.
  nb::class_<Self> cls(m, "Sessiondesk",
                       "Sessions and context over one agent memory database.\n"
                       "\n"
                       "Keeps at most one open session per agent (in memory only), turns user\n"
                       "messages into memories, checks messages and answers against memory, and\n"
                       "passes other calls to its store (``store``) and folder view (``fs``). Most\n"
                       "calls answer a dict whose \"status\" is \"OK\"; errors of the store pass out\n"
                       "unchanged. Every ``agent_id`` is a str; a wrong argument type raises TypeError.");
  // nb::new_ makes Python's Sessiondesk(...) run open_desk directly. The binding lets None through
  // (.none()) so that arg_str, rather than nanobind's dispatcher, reports the type error. This
  // constructor never touches the process-wide slot.
  cls.def(nb::new_([](nb::handle root_path) { return open_desk(arg_str(root_path, "root_path")); }),
          nb::arg("root_path").none() = kDefaultRoot,
          "Open a desk over a LocalRecallbase at ``root_path`` (str, default \"./.zonvik_data\").")
      .def_prop_ro(
          "store", [](Self& s) { return s.store_object; },
          nb::for_getter(nb::sig("def store(self) -> velmora_mcp._native.recallbase.LocalRecallbase")),
          "The LocalRecallbase the desk works on.")
      .def_prop_ro(
          "fs",
          [](Self& s) {
            // is_valid is false only before the first read, because the field is never reset.
            if (!s.fs_object.is_valid()) {
              // The view shares the desk's native folder view and the same store object, so the
              // desk and its fs operate on one store.
              auto view = std::make_shared<PyFolderview>();
              view->view = s.desk->fs();
              view->store_object = s.store_object;
              // Caching the cast object makes desk.fs return the identical Python object on every
              // read.
              s.fs_object = nb::cast(view);
            }
            return s.fs_object;
          },
          nb::for_getter(nb::sig("def fs(self) -> velmora_mcp._native.folderview.LocalFolderview")),
          "The LocalFolderview over the desk's store (made on first use).")
      .def_prop_ro("_sessions", [](Self& s) { return sessions_dict(*s.desk); })
      .def(
          "session_start",
          [](Self& s, nb::handle a, nb::handle pull) {
            // arg_bool takes the argument's truth value without a type check. The agent id is
            // converted and checked next; all conversions finish with the GIL held, before any
            // native work starts.
            bool auto_pull = arg_bool(pull);
            std::string agent = arg_str(a, "agent_id");
            // The calls that change desk or store state (session_start, session_end,
            // conversation_checkpoint, add_memory, auto_remember) pass through
            // answer_before_store, which gives the native call a hook. from_json then converts the
            // Json answer into a Python dict.
            return answer_before_store<Json>(
                [&](const auto& hook) { s.desk->session_start(agent, auto_pull, hook); }, from_json);
          },
          nb::sig("def session_start(self, agent_id: str, auto_pull_context: bool = True) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("auto_pull_context").none() = true,
          "Open a session for the agent, replacing one already open.\n"
          "\n"
          "With ``auto_pull_context`` (taken by truth, default True) the agent's five\n"
          "newest memories become the session's working memory. Returns a dict with\n"
          "\"status\", \"session_id\", \"agent_id\", \"context_loaded\" (how many) and \"message\".")
      .def(
          "session_end",
          [](Self& s, nb::handle a, nb::handle sum, nb::handle kp) {
            std::string agent = arg_str(a, "agent_id");
            // None turns into an empty optional, and a str is copied into one. Any other type
            // raises TypeError before the session is touched.
            auto summary = arg_str_or_none(sum, "conversation_summary");
            auto points = arg_list_or_none(kp, "key_points");
            return answer_before_store<Json>(
                [&](const auto& hook) { s.desk->session_end(agent, summary, points, hook); }, from_json);
          },
          nb::sig("def session_end(self, agent_id: str, conversation_summary: str | None = None, "
                  "key_points: list[str] | None = None) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("conversation_summary").none() = nb::none(),
          nb::arg("key_points").none() = nb::none(),
          "Close the agent's open session.\n"
          "\n"
          "When a session is open and ``conversation_summary`` (str or None) or\n"
          "``key_points`` (list or None) is non-empty, a \"session\" checkpoint records\n"
          "them, unless the agent was deleted since the session opened. Returns a dict\n"
          "with \"status\", \"message\" and \"checkpoint_created\" (bool).")
      .def(
          "conversation_checkpoint",
          [](Self& s, nb::handle a, nb::handle sum, nb::handle kp) {
            std::string agent = arg_str(a, "agent_id");
            // Unlike session_end, this summary is required: None is rejected by arg_str even
            // though the binding allows None to reach it.
            std::string summary = arg_str(sum, "conversation_summary");
            auto points = arg_list_or_none(kp, "key_points");
            return answer_before_store<Json>(
                [&](const auto& hook) { s.desk->conversation_checkpoint(agent, summary, points, hook); }, from_json);
          },
          nb::sig("def conversation_checkpoint(self, agent_id: str, conversation_summary: str, key_points: list[str]"
                  " | None = None) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("conversation_summary").none(), nb::arg("key_points").none() = nb::none(),
          "Record a \"session\" checkpoint with ``conversation_summary`` (str) and\n"
          "``key_points`` (list or None). Returns a dict with \"status\" and \"checkpoint_id\".")
      .def(
          "add_memory",
          [](Self& s, nb::handle a, nb::handle mems) {
            std::string agent = arg_str(a, "agent_id");
            // The whole memories list is turned into Json while the GIL is held, so the native
            // call never reads the Python list.
            Json memories = arg_list(mems, "memories");
            return answer_before_store<Json>([&](const auto& hook) { s.desk->add_memory(agent, memories, hook); },
                                             from_json);
          },
          nb::sig("def add_memory(self, agent_id: str, memories: list[dict[str, typing.Any]]) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("memories").none(),
          "Store each fact of ``memories`` (a list of dicts) as a memory.\n"
          "\n"
          "Each dict may hold \"lossless_restatement\" (the text), \"memory_type\" (default\n"
          "\"semantic\"), \"keywords\", \"persons\", \"entities\", \"topic\", \"importance\"\n"
          "(default 0.5) and \"metadata\". Returns a dict with \"status\", \"entry_ids\" and \"count\".\n"
          "Each is stored by LocalRecallbase.add_memory: a failed embedding is not raised, it\n"
          "prints \"[Embedding] ...\" and \"[Embedbank] ...\" lines on standard error.")
      .def(
          "search_memory",
          [](Self& s, nb::handle a, nb::handle q, nb::handle k, nb::handle reflection) {
            // Conversion order decides which argument's TypeError appears first when several are
            // wrong. top_k is handed on unchanged, including zero or negative values.
            int64_t top_k = arg_int(k, "top_k");
            (void)arg_bool(reflection);  // its truth value is taken, and has no effect
            // Both strings are copied into std::string here because the lambda below runs without
            // the GIL and may capture only plain C++ values.
            std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
            // without_gil_json runs the native search with the GIL released and gives back its
            // Json answer as a Python object.
            return without_gil_json([&] { return s.desk->search_memory(agent, query, top_k); });
          },
          nb::sig("def search_memory(self, agent_id: str, query: str, top_k: int = 5, "
                  "enable_reflection: bool = False) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
          nb::arg("enable_reflection").none() = false,
          "Keyword search of the agent's memories for ``query`` (str), at most\n"
          "``top_k`` hits (int, default 5), noted among the session's recent queries.\n"
          "``enable_reflection`` is accepted and has no effect. Returns a dict with\n"
          "\"status\", \"results\", \"count\" and \"query\".")
      .def(
          "get_context_answer",
          [](Self& s, nb::handle a, nb::handle q) {
            std::string agent = arg_str(a, "agent_id"), question = arg_str(q, "question");
            // The same pattern applies: values are converted first, then the read-only native call
            // runs with the GIL released.
            return without_gil_json([&] { return s.desk->get_context_answer(agent, question); });
          },
          nb::sig("def get_context_answer(self, agent_id: str, question: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("question").none(),
          "The texts of up to 10 memories matching ``question`` (str) by keywords.\n"
          "Returns a dict with \"status\", \"context\" (the texts), \"sources\" (each \"id\" and the first\n"
          "100 characters of \"content\") and \"source_count\".")
      .def(
          "list_memories",
          [](Self& s, nb::handle a, nb::handle l, nb::handle o, nb::handle t, nb::handle p) {
            // limit and offset pass through without range checks; any bounds are applied by the
            // native list_memories.
            int64_t limit = arg_int(l, "limit"), offset = arg_int(o, "offset");
            std::string agent = arg_str(a, "agent_id");
            // Each filter is optional; None means that filter is not applied.
            auto topic = arg_str_or_none(t, "filter_topic");
            auto person = arg_str_or_none(p, "filter_person");
            return without_gil_json([&] { return s.desk->list_memories(agent, limit, offset, topic, person); });
          },
          nb::sig("def list_memories(self, agent_id: str, limit: int = 50, offset: int = 0, filter_topic: str"
                  " | None = None, filter_person: str | None = None) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("limit").none() = 50, nb::arg("offset").none() = 0,
          nb::arg("filter_topic").none() = nb::none(), nb::arg("filter_person").none() = nb::none(),
          "A page of the agent's memories, newest first.\n"
          "\n"
          "The page is cut from the agent's 2 * ``limit`` newest memories (``limit`` int,\n"
          "default 50), from position ``offset`` (int, default 0): \"total\" counts the\n"
          "matches among those, and a page that starts beyond ``limit`` is cut short.\n"
          "``filter_topic`` and ``filter_person`` (str or None) keep memories whose topic\n"
          "or persons contain the text, ignoring case. Returns a dict with \"status\",\n"
          "\"memories\", \"total\", \"offset\" and \"limit\".")
      .def(
          "memory_summary",
          [](Self& s, nb::handle a, nb::handle f, nb::handle len) {
            std::string agent = arg_str(a, "agent_id");
            auto focus = arg_str_or_none(f, "focus_topic");
            // Any str is accepted, and values other than the two named in the docstring are not
            // errors.
            std::string length = arg_str(len, "summary_length");
            return without_gil_json([&] { return s.desk->memory_summary(agent, focus, length); });
          },
          nb::sig("def memory_summary(self, agent_id: str, focus_topic: str | None = None, "
                  "summary_length: str = 'medium') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("focus_topic").none() = nb::none(),
          nb::arg("summary_length").none() = "medium",
          "A summary by topic of the agent's 100 newest memories; with ``focus_topic``\n"
          "(str or None) only those whose whole record, keys and values, contains it,\n"
          "ignoring case. ``summary_length`` (str, default \"medium\"): \"medium\" and\n"
          "\"detailed\" add up to three texts per topic, any other value gives the topic\n"
          "lines only. Returns a dict with \"status\", \"summary\", \"topics\" and\n"
          "\"total_memories\".")
      .def(
          "auto_remember",
          [](Self& s, nb::handle a, nb::handle msg) {
            // The message is copied before the call; the native code chooses what to store and
            // reports back through the hook.
            std::string agent = arg_str(a, "agent_id"), message = arg_str(msg, "user_message");
            return answer_before_store<Json>([&](const auto& hook) { s.desk->auto_remember(agent, message, hook); },
                                             from_json);
          },
          nb::sig("def auto_remember(self, agent_id: str, user_message: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("user_message").none(),
          "Store the facts ``user_message`` (str) states: identity, preferences, work\n"
          "and dates by their trigger phrases, or the whole message when none matches and\n"
          "it is longer than 50 characters. Returns a dict with \"status\",\n"
          "\"extracted_facts\", \"facts\" and \"stored\".")
      .def(
          "should_remember",
          [](Self&, nb::handle msg) { return from_json(sd::Sessiondesk::should_remember(arg_str(msg, "message"))); },
          nb::sig("def should_remember(self, message: str) -> dict[str, typing.Any]"),
          nb::arg("message").none(),
          "Whether ``message`` (str) holds something worth remembering. Returns a dict\n"
          "with \"status\", \"should_remember\" (bool), \"recommendations\" (each \"type\" and\n"
          "\"reason\") and \"confidence\" (0.1 to 1.0).")
      .def(
          "pre_response_check",
          [](Self&, nb::handle msg, nb::handle topic) {
            // pre_response_check is a static native call, so it needs no desk state and holds the
            // GIL throughout.
            std::string message = arg_str(msg, "user_message");
            // The topic is only type-checked: a non-str raises TypeError, and its value is
            // otherwise discarded.
            arg_str(topic, "intended_response_topic");
            return from_json(sd::Sessiondesk::pre_response_check(message));
          },
          nb::sig("def pre_response_check(self, user_message: str, intended_response_topic: str) -> dict[str, typing.Any]"),
          nb::arg("user_message").none(), nb::arg("intended_response_topic").none(),
          "Reminders to consult memory before answering ``user_message`` (str);\n"
          "``intended_response_topic`` (str) is accepted too. Returns a dict with\n"
          "\"status\", \"reminders\", \"check_memory\" (True) and \"user_message_length\".")
      .def(
          "am_i_missing_something",
          [](Self& s, nb::handle say, nb::handle a) {
            std::string about = arg_str(say, "about_to_say");
            // When no agent is given, the native call gets an empty optional.
            auto agent = arg_str_or_none(a, "agent_id");
            return without_gil_json([&] { return s.desk->am_i_missing_something(about, agent); });
          },
          nb::sig("def am_i_missing_something(self, about_to_say: str, agent_id: str | None = None) -> dict[str, typing.Any]"),
          nb::arg("about_to_say").none(), nb::arg("agent_id").none() = nb::none(),
          "Warnings about ``about_to_say`` (str): a question not checked against\n"
          "memory, and, when ``agent_id`` is given (str or None), memories that match it.\n"
          "Returns a dict with \"status\", \"warnings\" and \"has_issues\".")
      // The caller's bundle goes to the store as the same object: the store
      // notes the new ids in it, and the caller sees them.
      .def(
          "import_memories",
          [](Self& s, nb::handle a, nb::handle data, nb::handle mode) {
            // The agent id is checked as a str, but the original handle a, not a converted copy,
            // is what goes to the store.
            arg_str(a, "agent_id");
            // PyDict_CheckExact rejects dict subclasses as well as non-dicts.
            if (!PyDict_CheckExact(data.ptr())) raise_arg_type("export_data", "dict", data);
            // Only the type is checked here; whether the mode is "append" or "replace" is left to
            // the store.
            arg_str(mode, "merge_mode");
            // This is a Python-level call made with the GIL held, so a replaced or subclassed
            // store method on store_object is honoured.
            nb::object r = s.store_object.attr("import_memories")(a, data, mode);
            // The store's answer is checked by check_result_dict and then returned as the very
            // same object.
            check_result_dict(r, "import_memories");
            return r;
          },
          nb::sig("def import_memories(self, agent_id: str, export_data: dict[str, typing.Any], merge_mode: str = 'append') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("export_data").none(), nb::arg("merge_mode").none() = "append",
          "Import a bundle from ``export_memories`` into the agent's memories; see\n"
          "LocalRecallbase.import_memories. ``export_data`` is a dict, ``merge_mode``\n"
          "\"append\" (default) or \"replace\".")
      .def(
          "list_dir",
          [](Self& s, nb::handle a, nb::handle p) {
            // A path of "" names the root folder, which is also the binding's default.
            std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "path");
            return without_gil_json([&] { return s.desk->list_dir(agent, path); });
          },
          nb::sig("def list_dir(self, agent_id: str, path: str = '') -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("path").none() = "",
          "The entries of folder ``path`` (str, default \"\" for the root) of the agent's\n"
          "folder view. Returns a dict with \"status\", \"path\", \"nodes\" and \"count\".")
      .def(
          "read_file",
          [](Self& s, nb::handle a, nb::handle p) {
            // A missing file is reported in the returned dict, not raised.
            std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "path");
            return without_gil_json([&] { return s.desk->read_file(agent, path); });
          },
          nb::sig("def read_file(self, agent_id: str, path: str) -> dict[str, typing.Any]"),
          nb::arg("agent_id").none(), nb::arg("path").none(),
          "The record at ``path`` (str) of the agent's folder view. Returns a dict with\n"
          "\"status\" and \"path\" and the file's content, or {\"status\": \"ERROR\",\n"
          "\"error\": \"File not found\"}.");

  // The one-argument calls that take only the agent id.
  using AgentCall = Json (sd::Sessiondesk::*)(const std::string&);
  // A table entry ties a method name, a member pointer and a docstring together, so the loop below
  // binds five methods of the same shape.
  struct NamedCall {
    const char* name;
    // AgentCall fixes the shape: a listed method must take only const std::string& and return
    // Json, or the table fails to compile.
    AgentCall fn;
    const char* doc;
  };
  // Adding an entry here is enough to expose a new agent-only call with the standard signature and
  // GIL handling.
  const NamedCall agent_calls[] = {
      {"get_memory_hints", &sd::Sessiondesk::get_memory_hints,
       "Suggestions for the agent's memory use (none stored yet, few semantic facts, no checkpoints).\n"
       "Returns a dict with \"status\", \"suggestions\" and \"stats\" (the agent's counts)."},
      {"what_do_i_know", &sd::Sessiondesk::what_do_i_know,
       "An overview of the agent's 50 newest memories. Returns a dict with \"status\",\n"
       "\"total_memories\", \"known_persons\", \"topics\" and \"recent_context\" (up to 5 texts)."},
      {"get_agent_stats", &sd::Sessiondesk::get_agent_stats,
       "The agent's counts, as LocalRecallbase.get_agent_stats returns them."},
      {"get_folder_stats", &sd::Sessiondesk::get_folder_stats,
       "The record counts per folder of the agent's folder view, as LocalFolderview.get_stats returns them."},
      {"export_memories", &sd::Sessiondesk::export_memories,
       "The agent's data as a bundle, as LocalRecallbase.export_memories returns it."},
  };
  // The entries are copied out of the table one at a time as the loop runs.
  for (const auto& [name, fn, doc] : agent_calls)
    cls.def(
        name,
        [fn](Self& s, nb::handle a) {
          std::string agent = arg_str(a, "agent_id");
          // A call through a member function pointer on the shared desk, run with the GIL
          // released, like the other read calls.
          return without_gil_json([&] { return ((*s.desk).*fn)(agent); });
        },
        nb::sig(named_sig(name, "(self, agent_id: str) -> dict[str, typing.Any]").c_str()), nb::arg("agent_id").none(), doc);

  // arg_str_or_none turns None into an empty optional; an empty string passes through and is
  // treated as "no root" inside get_sessiondesk.
  m.def(
      "get_sessiondesk", [](nb::handle root_path) { return get_sessiondesk(arg_str_or_none(root_path, "root_path")); },
      nb::sig("def get_sessiondesk(root_path: str | None = None) -> Sessiondesk"),
      nb::arg("root_path").none() = nb::none(),
      "The process-wide Sessiondesk. A non-empty ``root_path`` (str) builds a new\n"
      "desk over it, which becomes the process-wide one; None or \"\" returns the\n"
      "current desk, built over \"./.zonvik_data\" on first use.");
  // Returns the slot's current desk without building one, so it can be None before the first
  // get_sessiondesk call or after atexit has emptied the slot.
  m.def("_sessiondesk_slot", [] { return desk_slot().peek(); });
  // The desk holds Python objects: let it go while the interpreter still runs.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { desk_slot().reset(); }));
  // Because the class is constructed through nb::new_, the __init__ signature text shown to Python
  // is set separately here.
  vmpy::describe_new(m.attr("Sessiondesk"), "def __init__(self, root_path: str = './.zonvik_data') -> None");
}

}  // namespace

// The registration runs bind_sessiondesk on the native module, which is where the sessiondesk
// submodule comes from.
VM_REGISTER_BINDINGS(sessiondesk, bind_sessiondesk);

}  // namespace vmpy
