// Which file a name or a descriptor is, by something no later file shares.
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
// Where the file system gives no handle, nothing tells which file it is: the
// caller then takes the file for one it never saw (file_stamp.hpp).
#pragma once
#include <cstdint>
#include <cstring>

namespace vm::store {

// A file system's handle of one file, kept in place (no allocation), so a
// stamp that holds one is taken and copied without ever failing for memory.
struct FileHandle {
  static constexpr uint32_t kMaxBytes = 128;  // the kernel's own bound (MAX_HANDLE_SZ)
  int32_t type = 0;
  uint32_t size = 0;  // 0: no handle
  unsigned char bytes[kMaxBytes]{};

  bool known() const { return size != 0; }
  bool operator==(const FileHandle& o) const {
    return type == o.type && size == o.size && std::memcmp(bytes, o.bytes, size) == 0;
  }
};

// The handle of the file `path` names relative to `dirfd` (name_to_handle_at
// with `flags`: AT_EMPTY_PATH for `dirfd` itself, AT_SYMLINK_FOLLOW to
// follow a link). A file system that gives no handle to open by may still
// give one only to compare (AT_HANDLE_FID), which is as good here. False on
// any failure, or where the file system gives none: `out` is then no handle.
bool handle_at(int dirfd, const char* path, int flags, FileHandle& out) noexcept;

}  // namespace vm::store
