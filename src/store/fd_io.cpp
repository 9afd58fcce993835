/*
 * Writes a whole byte range to a descriptor, looping past short counts and EINTR, and throws
 * OSError with errno and the shown path on any other failure.
 */
#include "store/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/errors.hpp"

namespace vm::store {

void write_all(int fd, std::string_view bytes, const std::string& shown_path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, shown_path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void pwrite_all(int fd, std::string_view bytes, off_t at, const std::string& shown_path) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, shown_path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    // Moves the offset with the bytes, so a short pwrite resumes right after them.
    at += n;
  }
}

}  // namespace vm::store
