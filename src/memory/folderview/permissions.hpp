// Who may read, write and delete in each leaf folder of the memory folder
// view. Both the user and the agent read everywhere; the agent writes
// everywhere but the document folders; only the user deletes, and only
// documents.
#pragma once
#include <array>
#include <string_view>

namespace vm::folderview {

struct FolderRights {
  std::string_view folder;  // "context/episodic", ...
  bool user_read, user_write, user_delete;
  bool agent_read, agent_write, agent_delete;
};

// The ten leaf folders in their fixed order.
const std::array<FolderRights, 10>& folder_rights();

// Whether `actor` ("user" or "agent") may do `action` ("read", "write",
// "delete") in `folder`. Exact, case-sensitive texts; anything unknown is
// refused.
bool permitted(std::string_view folder, std::string_view actor, std::string_view action);

}  // namespace vm::folderview
