// velmora_mcp.zonvik.sessiondesk: Sessiondesk, get_sessiondesk and the phrase
// lists.
//
// Sessiondesk(root_path) opens its store through the module
// velmora_mcp.zonvik.recallbase (a real import, so a missing or replaced
// module is honoured) and talks to it through the store adapter.
#include <nanobind/stl/shared_ptr.h>

#include <memory>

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

struct PySessiondesk {
  std::shared_ptr<sd::Sessiondesk> desk;
  nb::object store_object;
  nb::object fs_object;  // made on first use, then the same object
};

constexpr const char* kDefaultRoot = "./.zonvik_data";

std::shared_ptr<PySessiondesk> open_desk(const std::string& root_path) {
  nb::object cls = nb::module_::import_("velmora_mcp.zonvik.recallbase").attr("LocalRecallbase");
  auto self = std::make_shared<PySessiondesk>();
  self->store_object = cls(to_pystr(root_path));
  self->desk = std::make_shared<sd::Sessiondesk>(recall_port_for(self->store_object));
  return self;
}

vm::store::ProcessSlot<PySessiondesk>& desk_slot() {
  static vm::store::ProcessSlot<PySessiondesk> slot;
  return slot;
}

// A non-empty root always builds a new desk; otherwise the one in the slot,
// built over the default root on first use. The desk is built before the
// slot's mutex is taken, since building calls into Python.
std::shared_ptr<PySessiondesk> get_sessiondesk(const std::optional<std::string>& root) {
  auto& slot = desk_slot();
  if (root && !root->empty()) {
    auto desk = open_desk(*root);
    slot.replace(desk);
    return desk;
  }
  if (auto desk = slot.peek()) return desk;
  auto desk = open_desk(kDefaultRoot);
  return slot.get_or_create([&] { return desk; });
}

template <size_t N>
nb::list phrase_list(const std::array<std::string_view, N>& words) {
  nb::list out;
  for (auto w : words) out.append(to_pystr(w));
  return out;
}

nb::object sessions_dict(const sd::Sessiondesk& desk) {
  nb::object cls = nb::module_::import_("velmora_mcp.zonvik.sessiondesk").attr("SessionContext");
  // The session mutex is never awaited with the GIL held.
  std::vector<sd::SessionContext> sessions = without_gil([&] { return desk.sessions(); });
  nb::dict out;
  for (const auto& s : sessions) {
    nb::list queries, points;
    for (const auto& q : s.recent_queries) queries.append(to_pystr(q));
    for (const auto& k : s.key_points) points.append(to_pystr(k));
    out[to_pystr(s.agent_id)] =
        cls(nb::arg("agent_id") = to_pystr(s.agent_id), nb::arg("session_id") = to_pystr(s.session_id),
            nb::arg("started_at") = to_pystr(s.started_at), nb::arg("last_activity") = to_pystr(s.last_activity),
            nb::arg("working_memory") = from_json(s.working_memory), nb::arg("recent_queries") = queries,
            nb::arg("conversation_summary") = to_pystr(s.conversation_summary), nb::arg("key_points") = points);
  }
  return out;
}

void bind_sessiondesk(nb::module_& native) {
  namespace ph = sd::phrases;
  nb::module_ m = native.def_submodule("sessiondesk", "Sessions and context over the agent memory database");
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
  nb::class_<Self> cls(m, "Sessiondesk");
  cls.def(nb::new_([](nb::handle root_path) { return open_desk(arg_str(root_path, "root_path")); }),
          nb::arg("root_path").none() = kDefaultRoot)
      .def_prop_ro("store", [](Self& s) { return s.store_object; })
      .def_prop_ro("fs",
                   [](Self& s) {
                     if (!s.fs_object.is_valid()) {
                       auto view = std::make_shared<PyFolderview>();
                       view->view = s.desk->fs();
                       view->store_object = s.store_object;
                       s.fs_object = nb::cast(view);
                     }
                     return s.fs_object;
                   })
      .def_prop_ro("_sessions", [](Self& s) { return sessions_dict(*s.desk); })
      .def("session_start",
           [](Self& s, nb::handle a, nb::handle pull) {
             bool auto_pull = arg_bool(pull);
             std::string agent = arg_str(a, "agent_id");
             return without_gil_json([&] { return s.desk->session_start(agent, auto_pull); });
           },
           nb::arg("agent_id").none(), nb::arg("auto_pull_context").none() = true)
      .def("session_end",
           [](Self& s, nb::handle a, nb::handle sum, nb::handle kp) {
             std::string agent = arg_str(a, "agent_id");
             auto summary = arg_str_or_none(sum, "conversation_summary");
             auto points = arg_list_or_none(kp, "key_points");
             return without_gil_json([&] { return s.desk->session_end(agent, summary, points); });
           },
           nb::arg("agent_id").none(), nb::arg("conversation_summary").none() = nb::none(),
           nb::arg("key_points").none() = nb::none())
      .def("conversation_checkpoint",
           [](Self& s, nb::handle a, nb::handle sum, nb::handle kp) {
             std::string agent = arg_str(a, "agent_id");
             std::string summary = arg_str(sum, "conversation_summary");
             auto points = arg_list_or_none(kp, "key_points");
             return without_gil_json([&] { return s.desk->conversation_checkpoint(agent, summary, points); });
           },
           nb::arg("agent_id").none(), nb::arg("conversation_summary").none(),
           nb::arg("key_points").none() = nb::none())
      .def("add_memory",
           [](Self& s, nb::handle a, nb::handle mems) {
             std::string agent = arg_str(a, "agent_id");
             Json memories = arg_list(mems, "memories");
             return without_gil_json([&] { return s.desk->add_memory(agent, memories); });
           },
           nb::arg("agent_id").none(), nb::arg("memories").none())
      .def("search_memory",
           [](Self& s, nb::handle a, nb::handle q, nb::handle k, nb::handle reflection) {
             int64_t top_k = arg_int(k, "top_k");
             (void)arg_bool(reflection);  // its truth value is taken, and has no effect
             std::string agent = arg_str(a, "agent_id"), query = arg_str(q, "query");
             return without_gil_json([&] { return s.desk->search_memory(agent, query, top_k); });
           },
           nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
           nb::arg("enable_reflection").none() = false)
      .def("get_context_answer",
           [](Self& s, nb::handle a, nb::handle q) {
             std::string agent = arg_str(a, "agent_id"), question = arg_str(q, "question");
             return without_gil_json([&] { return s.desk->get_context_answer(agent, question); });
           },
           nb::arg("agent_id").none(), nb::arg("question").none())
      .def("list_memories",
           [](Self& s, nb::handle a, nb::handle l, nb::handle o, nb::handle t, nb::handle p) {
             int64_t limit = arg_int(l, "limit"), offset = arg_int(o, "offset");
             std::string agent = arg_str(a, "agent_id");
             auto topic = arg_str_or_none(t, "filter_topic");
             auto person = arg_str_or_none(p, "filter_person");
             return without_gil_json([&] { return s.desk->list_memories(agent, limit, offset, topic, person); });
           },
           nb::arg("agent_id").none(), nb::arg("limit").none() = 50, nb::arg("offset").none() = 0,
           nb::arg("filter_topic").none() = nb::none(), nb::arg("filter_person").none() = nb::none())
      .def("memory_summary",
           [](Self& s, nb::handle a, nb::handle f, nb::handle len) {
             std::string agent = arg_str(a, "agent_id");
             auto focus = arg_str_or_none(f, "focus_topic");
             std::string length = arg_str(len, "summary_length");
             return without_gil_json([&] { return s.desk->memory_summary(agent, focus, length); });
           },
           nb::arg("agent_id").none(), nb::arg("focus_topic").none() = nb::none(),
           nb::arg("summary_length").none() = "medium")
      .def("auto_remember",
           [](Self& s, nb::handle a, nb::handle msg) {
             std::string agent = arg_str(a, "agent_id"), message = arg_str(msg, "user_message");
             return without_gil_json([&] { return s.desk->auto_remember(agent, message); });
           },
           nb::arg("agent_id").none(), nb::arg("user_message").none())
      .def("should_remember",
           [](Self&, nb::handle msg) { return from_json(sd::Sessiondesk::should_remember(arg_str(msg, "message"))); },
           nb::arg("message").none())
      .def("pre_response_check",
           [](Self&, nb::handle msg, nb::handle topic) {
             std::string message = arg_str(msg, "user_message");
             arg_str(topic, "intended_response_topic");
             return from_json(sd::Sessiondesk::pre_response_check(message));
           },
           nb::arg("user_message").none(), nb::arg("intended_response_topic").none())
      .def("am_i_missing_something",
           [](Self& s, nb::handle say, nb::handle a) {
             std::string about = arg_str(say, "about_to_say");
             auto agent = arg_str_or_none(a, "agent_id");
             return without_gil_json([&] { return s.desk->am_i_missing_something(about, agent); });
           },
           nb::arg("about_to_say").none(), nb::arg("agent_id").none() = nb::none())
      // The caller's bundle goes to the store as the same object: the store
      // notes the new ids in it, and the caller sees them.
      .def("import_memories",
           [](Self& s, nb::handle a, nb::handle data, nb::handle mode) {
             arg_str(a, "agent_id");
             if (!PyDict_CheckExact(data.ptr())) raise_arg_type("export_data", "dict", data);
             arg_str(mode, "merge_mode");
             nb::object r = s.store_object.attr("import_memories")(a, data, mode);
             check_result_dict(r, "import_memories");
             return r;
           },
           nb::arg("agent_id").none(), nb::arg("export_data").none(), nb::arg("merge_mode").none() = "append")
      .def("list_dir",
           [](Self& s, nb::handle a, nb::handle p) {
             std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "path");
             return without_gil_json([&] { return s.desk->list_dir(agent, path); });
           },
           nb::arg("agent_id").none(), nb::arg("path").none() = "")
      .def("read_file",
           [](Self& s, nb::handle a, nb::handle p) {
             std::string agent = arg_str(a, "agent_id"), path = arg_str(p, "path");
             return without_gil_json([&] { return s.desk->read_file(agent, path); });
           },
           nb::arg("agent_id").none(), nb::arg("path").none());

  // The one-argument calls that take only the agent id.
  using AgentCall = Json (sd::Sessiondesk::*)(const std::string&);
  const std::pair<const char*, AgentCall> agent_calls[] = {
      {"get_memory_hints", &sd::Sessiondesk::get_memory_hints},
      {"what_do_i_know", &sd::Sessiondesk::what_do_i_know},
      {"get_agent_stats", &sd::Sessiondesk::get_agent_stats},
      {"get_folder_stats", &sd::Sessiondesk::get_folder_stats},
      {"export_memories", &sd::Sessiondesk::export_memories},
  };
  for (const auto& [name, fn] : agent_calls)
    cls.def(name,
            [fn](Self& s, nb::handle a) {
              std::string agent = arg_str(a, "agent_id");
              return without_gil_json([&] { return ((*s.desk).*fn)(agent); });
            },
            nb::arg("agent_id").none());

  m.def("get_sessiondesk",
        [](nb::handle root_path) { return get_sessiondesk(arg_str_or_none(root_path, "root_path")); },
        nb::arg("root_path").none() = nb::none());
  m.def("_sessiondesk_slot", [] { return desk_slot().peek(); });
  // The desk holds Python objects: let it go while the interpreter still runs.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { desk_slot().reset(); }));
}

}  // namespace

VM_REGISTER_BINDINGS(sessiondesk, bind_sessiondesk);

}  // namespace vmpy
