// What stat() tells of one file: enough to know whether the file is the very
// one seen before, with the content it had then. Every write this system
// makes either renames a new file into place (a new inode) or changes the
// size and times, so an equal stamp means an unchanged file.
//
// Free functions, safe from any thread. "Not found" (or any other failure
// of the stat call, a NUL in the path included) is nullopt, never an error.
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
// stat(): follows links, for files the user names (sources being indexed).
std::optional<FileStamp> followed_stamp(const std::string& path);
// fstat() of an open descriptor.
std::optional<FileStamp> fd_stamp(int fd);

}  // namespace vm::store
