// The one way this system replaces a file: the bytes go to a temporary file
// in the same folder (or a given temp folder on the same file system), which
// is renamed over the target, so a crash never leaves a torn file. When the
// write's class is durable (durability.hpp) the temporary file is fsync'd
// before the rename and the target's folder after it.
//
// Temporary files are named ".tmp-<pid>-<counter>": short, so a target name
// of the longest length a folder allows still works, and recognisable, so
// listings can skip them and remove_stale_temps() can clear what a killed
// writer left. Free functions, safe from any thread; errors are OSError.
#pragma once
#include <string>
#include <string_view>

#include "store/durability.hpp"

namespace vm::store {

// Whole-file write. The new file gets the old file's mode, or 0666 & ~umask.
// A symbolic link at `path` is replaced by the new file, never written
// through. A folder at `path` is EISDIR; a file the caller may not write is
// refused (EACCES) as open(path, "w") would. On failure the old file is
// intact and no temporary file is left.
void atomic_write_file(const std::string& path, std::string_view bytes, Durability durability = Durability::Record,
                       const std::string& temp_dir = {});

// True for a name atomic_write_file uses for its temporary files.
bool is_temp_name(std::string_view name);
// Removes the temporary files in `dir` whose writing process no longer
// exists. A missing folder is fine; other errors are ignored (best effort:
// a left temp file is harmless, only untidy).
void remove_stale_temps(const std::string& dir);

}  // namespace vm::store
