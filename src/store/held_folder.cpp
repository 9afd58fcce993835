#include "store/held_folder.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/errors.hpp"
#include "store/file_stamp.hpp"

namespace vm::store {

HeldFolder HeldFolder::open(int fd, const std::string& shown_path) {
  // "." relative to the descriptor: the folder itself, wherever it is now.
  UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) throw_os(errno, shown_path);
  const FileStamp s = fd_stamp(own.get(), shown_path);
  HeldFolder h;
  h.dev_ = s.dev;
  h.ino_ = s.ino;
  h.fd_ = std::make_shared<const UniqueFd>(std::move(own));
  return h;
}

bool HeldFolder::is(int fd, const std::string& shown_path) const {
  if (!fd_) return false;
  const FileStamp s = fd_stamp(fd, shown_path);
  return s.dev == dev_ && s.ino == ino_;
}

}  // namespace vm::store
