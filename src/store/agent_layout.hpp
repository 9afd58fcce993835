// Where one agent's files live: <parent>/<safe id>, with the safe id from
// safe_agent_id (base/text.hpp). Ids that map to one safe id share a folder,
// so stores key their in-memory state by the safe id too. An id whose safe
// form is empty uses <parent> itself. Pure path arithmetic: no disk access.
#pragma once
#include <string>
#include <string_view>

namespace vm::store {

// <parent>/<safe id>.
std::string agent_folder(std::string_view parent, std::string_view agent_id);
// <root>/agents/<safe id>: the usual home of an agent's data.
std::string agent_dir(std::string_view root, std::string_view agent_id);
// <root>/agents/<safe id>/<file>.
std::string agent_file(std::string_view root, std::string_view agent_id, std::string_view file);

}  // namespace vm::store
