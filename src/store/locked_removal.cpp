#include "store/locked_removal.hpp"

#include <cerrno>
#include <optional>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/data_files.hpp"
#include "store/path_lock.hpp"

namespace vm::store {

void remove_data_file_locked(const std::string& path, const std::string& root) {
  remove_data_files_locked({path}, root);
}

void remove_data_files_locked(const std::vector<std::string>& paths, const std::string& root) {
  if (paths.empty()) return;
  const std::string dir = py_dirname(paths.front());
  if (!dir_exists(dir)) return;  // no folder: no file, and nothing to lock
  make_data_dirs(dir, root);
  std::optional<PathLock> folder;
  try {
    folder.emplace(dir);
  } catch (const OSErrorEx& e) {
    if (e.err() == ENOENT) return;  // removed while this waited: the file is gone with it
    throw;
  }
  for (const std::string& path : paths) remove_data_file(path);
}

}  // namespace vm::store
