#include "store/file_handle.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vm::store {
namespace {

// A handle only compared, never opened again: the form some file systems
// (an overlay) give where they give no handle to open by.
#ifndef AT_HANDLE_FID
constexpr int AT_HANDLE_FID = 0x200;
#endif

static_assert(FileHandle::kMaxBytes == MAX_HANDLE_SZ);

}  // namespace

bool handle_at(int dirfd, const char* path, int flags, FileHandle& out) noexcept {
  struct {
    struct file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } h{};
  int mount_id = 0;
  out.size = 0;
  h.head.handle_bytes = MAX_HANDLE_SZ;
  if (::name_to_handle_at(dirfd, path, &h.head, &mount_id, flags) != 0) {
    if (errno != EOPNOTSUPP && errno != EINVAL) return false;
    h.head.handle_bytes = MAX_HANDLE_SZ;
    if (::name_to_handle_at(dirfd, path, &h.head, &mount_id, flags | AT_HANDLE_FID) != 0) return false;
  }
  if (h.head.handle_bytes == 0 || h.head.handle_bytes > FileHandle::kMaxBytes) return false;
  out.type = h.head.handle_type;
  out.size = h.head.handle_bytes;
  std::memcpy(out.bytes, h.head.f_handle, out.size);
  return true;
}

}  // namespace vm::store
