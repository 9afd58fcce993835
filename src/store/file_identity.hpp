// Which file an open descriptor is, by something no later file can share.
//
// An inode number does not do: once a file is removed (a rename over it
// included), the file system hands its number to the next new file at once,
// and that file may have the same size, times and even bytes. A file
// system's handle of the file (name_to_handle_at) does: it names one file for
// as long as the file exists and never a later one, since a handle of a
// removed file must go stale (the inode number plus a generation drawn anew
// for each file, on ext4, XFS, Btrfs and tmpfs alike). Nothing is held open,
// so no descriptor outlives the caller's call, is inherited by a fork, keeps
// a removed file's space, or keeps its folder from being removed.
//
// Where the file system gives no handle, there is no identity: the caller
// then takes the file for one it never saw.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vm::store {

struct FileIdentity {
  uint64_t dev = 0;
  int type = 0;        // the handle's type, as the file system tells it
  std::string handle;  // the handle's bytes
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open as `fd`; nullopt where the file system gives
// no handle, or on any failure.
std::optional<FileIdentity> fd_identity(int fd) noexcept;

}  // namespace vm::store
