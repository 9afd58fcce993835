/*
 * Opens a new descriptor of an open folder and records its device and inode number, so a later
 * descriptor can be checked against them while the folder stays held.
 */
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
  const HeldFileId id = held_file_id(own.get(), shown_path);
  HeldFolder h;
  h.dev_ = id.dev;
  h.ino_ = id.ino;
  h.fd_ = std::make_shared<const UniqueFd>(std::move(own));
  return h;
}

bool HeldFolder::is(int fd, const std::string& shown_path) const {
  // An empty HeldFolder matches no folder.
  if (!fd_) return false;
  return held_file_id(fd, shown_path) == HeldFileId{dev_, ino_};
}

}  // namespace vm::store
