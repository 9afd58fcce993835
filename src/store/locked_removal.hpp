// Removing a store's file while other writers, in this process or another,
// may be inside a load-change-save of it.
#pragma once
#include <string>
#include <vector>

namespace vm::store {

// Removes the file at `path` under its folder's PathLock, so the removal
// never lands between another writer's load and its save (whose save would
// write the removed content back). A missing file or folder is fine.
// `root`, when given, is the data folder the file lies in: every folder
// below it down to the file's must be a real folder (make_data_dirs), so a
// planted link is refused rather than followed. Errors are OSError. The
// caller must not hold that folder's PathLock (it is not re-entrant).
void remove_data_file_locked(const std::string& path, const std::string& root = {});
// The same for several files of one folder, in order, under one hold of its
// lock. Their paths are made by the caller, so once the first is removed
// nothing is allocated (an error is raised only when a removal fails).
void remove_data_files_locked(const std::vector<std::string>& paths, const std::string& root = {});

}  // namespace vm::store
