// Reading, creating and setting aside the files and folders of a data store.
// A data folder may hold entries someone else placed there, so nothing here
// follows a symbolic link at the last component or blocks on a special file.
// Free functions, safe from any thread; errors are OSError (Error of kind OS).
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "store/durability.hpp"
#include "store/file_stamp.hpp"

namespace vm::store {

// The whole content of a regular file. Opened without following a link and
// without blocking; a folder is EISDIR, anything else that is not a regular
// file (a FIFO, a device, a symbolic link) is "Not a regular file: '<path>'".
std::string read_data_file(const std::string& path);
// Like read_data_file, but nullopt when nothing is at `path` (ENOENT) or a
// parent is not a folder (ENOTDIR), as os.path.exists would call it absent.
std::optional<std::string> read_data_file_if_exists(const std::string& path);
// The same, into a buffer of its own read in pieces at once: for files of
// hundreds of megabytes (a vector file).
std::optional<FileBytes> read_data_file_bytes_if_exists(const std::string& path);
// The same, with the stamp (its handle included) of the very file the bytes
// were read from, of the descriptor they were read through, taken before
// the first byte.
struct IdentifiedBytes {
  FileBytes bytes;
  FileStamp stamp;
};
std::optional<IdentifiedBytes> read_data_file_identified(const std::string& path);

// A file the user names (a source being indexed): like read_data_file, but a
// link to a regular file is followed. Throws OSError when missing.
std::string read_user_file(const std::string& path);
// The same, with the stamp of the file the bytes were read from: fstat() of
// the very descriptor they were read through, taken before the first byte,
// so any write to that file from then on (or a rename over it) leaves the
// path with another stamp.
struct StampedBytes {
  std::string bytes;
  FileStamp stamp;
};
StampedBytes read_user_file_stamped(const std::string& path);

// os.makedirs(path, exist_ok=True) for a store's own folder, refusing a
// symbolic link where the folder should be (ENOTDIR), so a store never
// writes through a link someone placed in its data folder. With `root` (a
// folder that `path` lies in), every folder below `root` down to `path` is
// checked, not only the last: the data folder's own sub-folders are the
// store's, while the root itself may be a link the user chose. Every store
// calls it with its data root on each write path; nothing is cached, so a
// link planted at any time is met. A folder it makes below `root` is made
// durable (its parent fsync'd) when writes of class `durability` are, so a
// durable file written into it never loses its folder in a power cut.
void make_data_dirs(const std::string& path, const std::string& root = {},
                    Durability durability = Durability::Record);

// The folder `path` made inside `parent`, a folder that must exist already
// and is never made (a missing one fails with ENOENT naming `path`, as
// os.mkdir(path) does): for a store whose top folder only its construction
// makes, so that a data disk gone since is reported, not silently replaced
// by an empty folder. `parent` lies below `root` (or is `root`); each folder
// from `root` down to `path` must be a real folder, as make_data_dirs
// requires. `path` is `parent` itself or one of its entries. A folder
// found removed right after it was found there (another process's
// delete_agent) is made again. True when this call made `path`: the caller
// then flushes `parent` (sync_dir) when its writes are durable, once it
// holds the new folder's lock, so that no flush stands between the making
// and the locking for a remover to step into.
bool make_data_dir_in(const std::string& parent, const std::string& path, const std::string& root);

// Each folder below `root` down to `path`, `path` included, is there and a
// real folder, never a link (as make_data_dirs requires; the root itself may
// be a link): OSError otherwise, ENOENT naming `missing` when one is missing.
// Makes nothing.
void require_data_dirs(const std::string& path, const std::string& root, const std::string& missing);

// Removes one file; a missing one is fine.
void remove_data_file(const std::string& path);

// Moves a file that failed to load aside ("<path>.corrupt-<timestamp>",
// "-1", "-2"... when taken), returning the new name; keeps it, never
// deletes it, never replaces an earlier aside copy. A store calls it only
// under its PathLock, after reading the file again, so a file another
// process is writing is never taken for a corrupt one.
std::string move_aside(const std::string& path);

// Gives the file at `path` a second name of its own, the first free
// "<path>.kept-<timestamp>" ("-1", "-2"... when taken): a hard link, or a
// copy where links are refused (link_or_copy, class Bulk). Returns the new
// name, or throws OSError with nothing made. For an old file a change is
// about to replace and may have to put back: kept where a user finds it,
// and never under a temporary name that a clean-up would remove.
std::string keep_aside(const std::string& path);

// rename(from, to) that never replaces what stands at `to` (EEXIST): a
// no-replace rename, or a check then a rename on a file system without one.
// False with errno set when it failed.
bool rename_no_replace(const std::string& from, const std::string& to);

// move_aside() for a reader that found the file invalid: under the folder's
// PathLock, moves the file aside only when it is still the one the reader
// read (its stamp then), so a file rewritten meanwhile is kept. Returns the
// new name, or nullopt when the file changed or is gone.
std::optional<std::string> move_aside_if_unchanged(const std::string& path, const FileStamp& read);

// Gives the file at `from` the second name `to` (which must not exist): a
// hard link, or where hard links are refused a copy of its bytes, flushed
// to the disk when `durability` says so. False with errno set when neither
// could be made; no partial copy is left.
bool link_or_copy(const std::string& from, const std::string& to, Durability durability);

// Replaces a file that failed to load by what `write` puts at `path`,
// keeping the failed file: before `write` runs, the failed file gets a
// second name as move_aside() would give it, and once `write` has renamed
// the new file into place only that name is left. So a file stands at
// `path` at every moment: a `write` that throws leaves the failed file in
// place (its second name removed again) and the error reaches the caller.
// Nothing is set aside when the file's stamp shows it is no longer the one
// that failed (its stamp `failed`, nullopt for none; file_stamp.hpp's
// shows_change). Call it under the folder's PathLock.
// `durability` is the class of `write`: where hard links are refused the
// second name is a copy, flushed to the disk before `write` when the class
// is durable, so a power cut never leaves the new file without it.
void replace_failed_file(const std::string& path, const std::optional<FileStamp>& failed,
                         const std::function<void()>& write, Durability durability = Durability::Record);

}  // namespace vm::store
