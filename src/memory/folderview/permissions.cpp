/*
 * Holds the fixed rights table of the ten leaf folders and answers each rights question by a
 * linear scan of it.
 */
#include "memory/folderview/permissions.hpp"

namespace vm::folderview {

const std::array<FolderRights, 10>& folder_rights() {
  // Each row is folder, then user read, write, delete, then agent read, write, delete; so
  // "documents/knowledge" lets the user delete but not the agent write. The static table is built
  // once, on first call.
  static const std::array<FolderRights, 10> table{{
      {"context/episodic", true, false, false, true, true, false},
      {"context/semantic", true, true, false, true, true, false},
      {"context/procedural", true, true, false, true, true, false},
      {"context/working", true, false, false, true, true, false},
      {"documents/knowledge", true, true, true, true, false, false},
      {"documents/references", true, true, true, true, false, false},
      {"checkpoints/snapshots", true, false, false, true, true, false},
      {"checkpoints/sessions", true, false, false, true, true, false},
      {"logs/activity", true, false, false, true, true, false},
      {"logs/errors", true, false, false, true, true, false},
  }};
  return table;
}

bool permitted(std::string_view folder, std::string_view actor, std::string_view action) {
  for (const auto& r : folder_rights()) {
    // Folders match only exactly; an unknown folder ends the loop and is refused below.
    if (r.folder != folder) continue;
    bool read, write, del;
    // Any actor but "user" or "agent" is refused before the action is looked at.
    if (actor == "user") read = r.user_read, write = r.user_write, del = r.user_delete;
    else if (actor == "agent") read = r.agent_read, write = r.agent_write, del = r.agent_delete;
    else return false;
    if (action == "read") return read;
    if (action == "write") return write;
    if (action == "delete") return del;
    // An unknown action is refused even in a known folder.
    return false;
  }
  return false;
}

}  // namespace vm::folderview
