// File and path helpers with Python's os.path / pathlib meanings. Writing,
// locking and setting aside a store's files is src/store's job.
#pragma once
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

// Reads the whole file; throws OSErrorEx (errno, path) on failure.
std::string read_file(const std::string& path);
// Like read_file, but nullopt when the file does not exist.
std::optional<std::string> read_file_if_exists(const std::string& path);
// Reads an open descriptor to its end (retrying EINTR), reserving
// `size_hint` bytes; throws OSErrorEx (errno, shown_path).
std::string read_fd_to_end(int fd, size_t size_hint, const std::string& shown_path);

// A whole file's bytes in a buffer of their own, for files of hundreds of
// megabytes: a std::string would first be zero-filled on one thread.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0, capacity = 0;
  std::string_view view() const { return {data.get(), size}; }
  void append(const char* p, size_t n);
};
// Reads an open regular file of `size` bytes (its size when opened) to its
// end: the first `size` bytes straight into place, a large file in pieces on
// several threads at once, then whatever it gained since. Throws OSErrorEx
// (errno, shown_path).
FileBytes read_fd_bytes(int fd, size_t size, const std::string& shown_path);

// os.makedirs(path, exist_ok=True).
void make_dirs(const std::string& path);
// How a stat answers, in one place: the stat of what is at `path` (stat()
// following links, or lstat() when not `follow`); nullopt when nothing is
// there (ENOENT, ENOTDIR, or a name holding a NUL byte, which names no
// file); any other failure (EIO, EACCES, ENOMEM) throws OSError with its
// errno, since what cannot be looked at is no missing file.
std::optional<struct stat> stat_path(const std::string& path, bool follow = true);
// Built on stat_path: false when nothing is at `path`, or (is_dir,
// is_regular_file) what is there is no folder, no regular file; any other
// failure throws.
bool py_exists(const std::string& path);
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);
// is_dir for a store's own folder: a NUL in the path is ValueError.
bool dir_exists(const std::string& path);
// os.path.exists for a path the user names (a source file to index): every
// failure is false, as Python answers, so a tool answers its "File not
// found" message. Nothing of a store depends on it; never use it for a
// store's own files, where a failed stat must not pass for a missing file.
bool user_path_exists(const std::string& path);
// The same look-up giving what stat() (following links) tells of the path:
// nullopt on every failure, for a tool that only reports on a user's file
// and never fails for it (the token estimate). Nothing is written from it.
std::optional<struct stat> user_path_stat(const std::string& path);
// shutil.rmtree-like recursive removal; missing path is not an error.
void remove_tree(const std::string& path);
// Directory entries in readdir order ("." and ".." and non-UTF-8 names skipped).
std::vector<std::string> list_dir(const std::string& path);

// realpath(3): the absolute path of what is at `path`, every link resolved.
// Throws OSError with its errno (MemoryError when its allocation fails).
std::string real_path(const std::string& path);

// Paths.
std::string py_abspath(std::string_view p);                           // os.path.abspath
std::string py_path_absolute(std::string_view p);                     // pathlib.Path(p).absolute()
std::string py_normpath(std::string_view p);                          // os.path.normpath
std::string py_basename(std::string_view p);                          // os.path.basename
std::string py_dirname(std::string_view p);                           // os.path.dirname
std::pair<std::string, std::string> py_splitext(std::string_view p);  // (root, ext)
std::string path_join(std::string_view a, std::string_view b);        // os.path.join(a, b)
// Refuses a path holding a NUL byte: ValueError("embedded null byte").
void check_no_nul(std::string_view p);

}  // namespace vm
