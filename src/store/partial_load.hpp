// Telling the user that a load kept only part of a file. A file that a
// torn append left behind (a cut tail, a power cut's page state:
// recover_torn_append) loads with the entries before the damage, and so
// does damage of the same shape elsewhere (a run of zeros ending on a page
// boundary), which a loader cannot tell from an unwritten page. Nothing is
// lost, as the whole file is kept aside when it is next written, but until
// then the store answers from part of it: the load says so on standard
// error, one line naming the file and how many entries it kept.
//
// Once per state of the file for the whole process: a store that reads the
// same file again, or another store object of the process on it, stays
// quiet. A state is the file's stamp together with a hash of the bytes read
// (a stamp alone may repeat: a freed inode number reused within one tick
// of the file system's clock).
//
// Call it only for a load made under the folder's PathLock: without it the
// file may be another writer's append midway, which is no damage. Thread-safe.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/file_stamp.hpp"

namespace vm::store {

// Hands `say` the line "<prefix>Loaded only the first <kept> entries of
// <path>: ..." when this state of the file (`stamp`, `bytes`) was not
// reported before in this process.
void report_partial_load(std::string_view prefix, const std::string& path, const std::optional<FileStamp>& stamp,
                         std::string_view bytes, size_t kept, const std::function<void(std::string)>& say);

}  // namespace vm::store
