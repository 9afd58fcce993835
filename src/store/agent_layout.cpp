/*
 * Builds an agent's paths by joining the root, "agents", the safe form of the id and a file name.
 * agent_dir and agent_file both go through agent_folder, so an id whose safe form is empty falls
 * back to <root>/agents itself.
 */
#include "store/agent_layout.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

namespace vm::store {

std::string agent_folder(std::string_view parent, std::string_view agent_id) {
  const std::string safe = safe_agent_id(agent_id);
  return safe.empty() ? std::string(parent) : path_join(parent, safe);
}

std::string agent_dir(std::string_view root, std::string_view agent_id) {
  return agent_folder(path_join(root, "agents"), agent_id);
}

std::string agent_file(std::string_view root, std::string_view agent_id, std::string_view file) {
  return path_join(agent_dir(root, agent_id), file);
}

}  // namespace vm::store
