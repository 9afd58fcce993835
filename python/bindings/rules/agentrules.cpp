// velmora_mcp.agentrules: the rule texts, CLIENT_RULES and SUPPORTED_CLIENTS
// as plain Python values. Each "content" of CLIENT_RULES is the very str
// object of its named text.
#include "common.hpp"
#include "rules/agent_rules.hpp"

namespace vmpy {
namespace {

namespace rules = vm::rules;

void bind_agentrules(nb::module_& native) {
  nb::module_ m = native.def_submodule("agentrules", "Rule texts for AI coding clients");
  // Ties each attribute name to the view of its text; text_object later matches on the view's data
  // pointer.
  struct Named {
    const char* name;
    std::string_view text;
  };
  const Named texts[] = {{"CURSOR_RULES", rules::cursor_rules()},
                         {"CLAUDE_RULES", rules::claude_rules()},
                         {"GEMINI_RULES", rules::gemini_rules()},
                         {"WINDSURF_RULES", rules::windsurf_rules()},
                         {"COPILOT_RULES", rules::copilot_rules()}};
  for (const auto& t : texts) m.attr(t.name) = to_pystr(t.text);

  // Matches by address, not contents: a client's content that points into a named text's storage
  // gets that module attribute, the same str object, while equal text stored elsewhere gets a new
  // str.
  auto text_object = [&](std::string_view content) -> nb::object {
    for (const auto& t : texts)
      if (t.text.data() == content.data()) return m.attr(t.name);
    return to_pystr(content);
  };
  nb::dict client_rules = new_dict();
  nb::list supported = new_list();
  // The order of client_rules() gives SUPPORTED_CLIENTS its order; a repeated key would replace
  // the dict entry yet appear twice in the list.
  for (const auto& c : rules::client_rules()) {
    nb::dict entry = new_dict();
    entry["path"] = to_pystr(c.path);
    entry["content"] = text_object(c.content);
    entry["mode"] = to_pystr(c.mode);
    entry["description"] = to_pystr(c.description);
    client_rules[to_pystr(c.key)] = entry;
    supported.append(to_pystr(c.key));
  }
  m.attr("CLIENT_RULES") = client_rules;
  m.attr("SUPPORTED_CLIENTS") = supported;
}

}  // namespace

VM_REGISTER_BINDINGS(agentrules, bind_agentrules);

}  // namespace vmpy
