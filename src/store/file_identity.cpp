#include "store/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vm::store {
namespace {

// A handle only compared, never opened again: the form some file systems
// (an overlay) give where they give no handle to open by.
#ifndef AT_HANDLE_FID
constexpr int AT_HANDLE_FID = 0x200;
#endif

}  // namespace

std::optional<FileIdentity> fd_identity(int fd) noexcept {
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    struct {
      struct file_handle head;
      unsigned char bytes[MAX_HANDLE_SZ];
    } h{};
    int mount_id = 0;
    h.head.handle_bytes = MAX_HANDLE_SZ;
    if (::name_to_handle_at(fd, "", &h.head, &mount_id, AT_EMPTY_PATH) != 0) {
      if (errno != EOPNOTSUPP && errno != EINVAL) return std::nullopt;
      h.head.handle_bytes = MAX_HANDLE_SZ;
      if (::name_to_handle_at(fd, "", &h.head, &mount_id, AT_EMPTY_PATH | AT_HANDLE_FID) != 0) return std::nullopt;
    }
    FileIdentity out;
    out.dev = st.st_dev;
    out.type = h.head.handle_type;
    out.handle.assign(reinterpret_cast<const char*>(h.head.f_handle), h.head.handle_bytes);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vm::store
