#include "memory/blobvault/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "base/errors.hpp"

namespace vm::blobvault {
namespace {

// A name no other writer in this or another process will pick.
std::string temp_name(const std::string& dir) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return dir + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(salt % 1000000007) +
         "-" + std::to_string(n);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void replace_file(const std::string& temp_dir, const std::string& path, std::string_view bytes) {
  const std::string tmp = temp_name(temp_dir);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw_os(errno, path);
  int err = 0;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0 && !write_all(fd, bytes)) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    // A folder at the target or a missing parent folder ends here too: the
    // error names the target, and the temporary file goes.
    ::unlink(tmp.c_str());
    throw_os(err, path);
  }
}

}  // namespace vm::blobvault
