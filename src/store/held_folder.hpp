// HeldFolder: the very folder a call's record step wrote into, held open
// until the call's last step, so the later steps (a memory's vector, its
// activity-log entry, the vectors a search computes) write into that folder
// or nowhere.
//
// A path does not tell: the folder at it may have been deleted since and
// made again by another call or process. Nor do a device and inode number
// taken earlier: once a folder is removed, its inode number is free for the
// next folder made. An open descriptor does: while it is open the folder's
// inode is not reused, so a folder at the path with the held folder's
// device and inode number is that folder (PathLock::holds).
//
// The descriptor is a new open file description of the folder (never a
// dup of a lock's descriptor, which would keep its flock held). Copies share
// it; it is closed when the last copy goes. A HeldFolder that holds nothing
// ties a step to no earlier one (lock_folder: the folder at the path, made
// when missing).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "store/unique_fd.hpp"

namespace vm::store {

class HeldFolder {
 public:
  HeldFolder() = default;
  // A descriptor of its own of the open folder `fd`; OSError when it cannot
  // be opened (no descriptor left).
  static HeldFolder open(int fd, const std::string& shown_path);

  bool held() const { return fd_ != nullptr; }
  // Whether the open folder `fd` is this very folder (one fstat).
  bool is(int fd, const std::string& shown_path) const;

 private:
  std::shared_ptr<const UniqueFd> fd_;
  uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace vm::store
