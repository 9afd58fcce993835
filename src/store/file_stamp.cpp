#include "store/file_stamp.hpp"

#include <cerrno>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace vm::store {

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = time_ns(st.st_mtim);
  s.ctime_ns = time_ns(st.st_ctim);
  s.mode = st.st_mode;
  return s;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  const std::optional<struct stat> st = stat_path(path, false);
  if (!st) return std::nullopt;
  return stamp_of(*st);
}

std::optional<FileStamp> followed_stamp(const std::string& path) {
  const std::optional<struct stat> st = stat_path(path, true);
  if (!st) return std::nullopt;
  return stamp_of(*st);
}

FileStamp fd_stamp(int fd, const std::string& shown_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os(errno, shown_path);
  return stamp_of(st);
}

std::optional<FileStamp> stamp_if_known(const std::string& path, bool follow) noexcept {
  struct stat st {};
  if (path.find('\0') != std::string::npos || (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> fd_stamp_if_known(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

}  // namespace vm::store
