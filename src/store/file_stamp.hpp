// What stat() tells of one file: enough to know whether the file is the very
// one seen before, with the content it had then. Every write this system
// makes either renames a new file into place (a new inode) or changes the
// size and times, so an equal stamp means an unchanged file.
//
// A stat answers three ways, as vm::stat_path does: a stamp (something is
// there), nullopt (nothing is there), or an error, thrown as OSError with
// its errno. A failed stat is never taken for a missing file: a store that
// did so would write a default file over one it could not look at. Free
// functions, safe from any thread.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vm::store {

struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  uint32_t mode = 0;  // st_mode: the file type and permission bits
  bool operator==(const FileStamp&) const = default;
};

// The one conversion of a stat time to nanoseconds since the epoch.
inline int64_t time_ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st);
// lstat(): a symbolic link is stamped as itself, never followed.
std::optional<FileStamp> file_stamp(const std::string& path);
// stat(): follows links.
std::optional<FileStamp> followed_stamp(const std::string& path);
// fstat() of an open descriptor (an open file is always there); a failure
// throws OSError naming `shown_path`.
FileStamp fd_stamp(int fd, const std::string& shown_path);

// lstat() (stat() when `follow`) / fstat() for a stat whose failure may only cost a cache entry or
// a cleanup, never decide what is written: nullopt on any failure (nothing
// there included), never an error. Made to remember a file's stamp in a
// cache once a change is in place, so a failed stat never turns a change
// made into a raise: the caller drops its cache entry on nullopt, and the
// next call reads the file again.
std::optional<FileStamp> stamp_if_known(const std::string& path, bool follow = false) noexcept;
std::optional<FileStamp> fd_stamp_if_known(int fd) noexcept;

}  // namespace vm::store
