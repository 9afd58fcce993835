// File operations: whole-file reads and atomic rewrites, moving bad files
// aside, directory creation, listing and removal.
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"

namespace vm {
namespace {

// Closes a descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A rewrite of a symbolic link goes to the file it names, as open(path, "w")
// would; a dangling link is replaced by the new file.
std::string write_target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

std::string temp_name_for(const std::string& target, const std::string& temp_dir) {
  static std::atomic<unsigned long> counter{0};
  const std::string dir = temp_dir.empty() ? py_dirname(target) : temp_dir;
  const std::string base = py_basename(target);
  const std::string prefix = dir.empty() ? std::string() : (dir.back() == '/' ? dir : dir + "/");
  // A random tag of its own, so temporary names never draw on the id source.
  uint32_t tag = 0;
  if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) tag = 0;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", tag);
  return prefix + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + hex;
}

void remove_dir_contents(int dir_fd, const std::string& shown_path);

// Removes one entry of an open directory, descending into directories
// without ever following a symbolic link.
void remove_entry(int dir_fd, const char* name, const std::string& shown_path) {
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) throw_os(errno, shown_path);
  Fd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.fd < 0) throw_os(errno, shown_path);
  remove_dir_contents(sub.release(), shown_path);
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) throw_os(errno, shown_path);
}

// Takes ownership of dir_fd.
void remove_dir_contents(int dir_fd, const std::string& shown_path) {
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    const int err = errno;
    ::close(dir_fd);
    throw_os(err, shown_path);
  }
  DirPtr guard(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const auto& name : names) remove_entry(::dirfd(d), name.c_str(), shown_path + "/" + name);
}

}  // namespace

void atomic_write_file(const std::string& path, std::string_view bytes, const std::string& temp_dir) {
  check_no_nul(path);
  const std::string target = write_target(path);
  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) throw_os(EISDIR, path);
  // open(path, "w") refuses a file the caller may not write; a rename would
  // quietly replace it, so the same refusal is made here.
  if (existed && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw_os(errno, path);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = temp_name_for(target, temp_dir);
    // 0666 lets the kernel apply the umask (or a default ACL) exactly as it
    // would for a plain open(path, "w").
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw_os(errno, path);
  }
  Fd file(fd);
  auto fail = [&](int err) {
    if (file.fd >= 0) ::close(file.release());
    ::unlink(tmp.c_str());
    throw_os(err, path);
  };
  if (existed && ::fchmod(file.fd, st.st_mode & 07777) != 0) fail(errno);
  if (!write_all(file.fd, bytes)) fail(errno);
  if (::close(file.release()) != 0) fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  check_no_nul(path);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    // What os.path.exists would call absent is absent here too.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_os(errno, path);
  }
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) throw_os(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR, path);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read_file(const std::string& path) {
  auto bytes = read_file_if_exists(path);
  if (!bytes) {
    // Report the real reason (ENOENT or ENOTDIR) as the open saw it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = fd < 0 ? errno : ENOENT;
    if (fd >= 0) ::close(fd);
    throw_os(err, path);
  }
  return std::move(*bytes);
}

std::string move_aside(const std::string& path) {
  check_no_nul(path);
  const std::string base = path + ".corrupt-" + strftime_local("%Y%m%dT%H%M%S", wall_now());
  for (int n = 0;; ++n) {
    const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
    // Never replace an earlier aside copy: it may be the only one left.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) throw_os(errno, path);
    // A file system without no-replace renames: check, then rename.
    struct stat st{};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) throw_os(errno, path);
    return aside;
  }
}

void make_dirs(const std::string& path) {
  check_no_nul(path);
  // os.makedirs: create missing parents first (a parent that appeared
  // meanwhile is fine), then the leaf; an existing directory is accepted.
  std::string head = py_dirname(path), tail = py_basename(path);
  if (tail.empty()) {
    tail = py_basename(head);
    head = py_dirname(head);
  }
  if (!head.empty() && !tail.empty() && !py_exists(head)) {
    try {
      make_dirs(head);
    } catch (const OSErrorEx& e) {
      if (e.err() != EEXIST) throw;
    }
    if (tail == ".") return;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (!is_dir(path)) throw_os(err, path);
  }
}

bool py_exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_tree(const std::string& path) {
  check_no_nul(path);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_os(errno, path);
  }
  // Like shutil.rmtree, only a real directory is removed; a file or a link
  // (even one to a directory) is refused rather than followed.
  if (!S_ISDIR(st.st_mode)) throw_os(ENOTDIR, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_os(errno, path);
  remove_dir_contents(fd, path);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw_os(errno, path);
}

std::vector<std::string> list_dir(const std::string& path) {
  check_no_nul(path);
  DirPtr d(::opendir(path.c_str()));
  if (!d) throw_os(errno, path);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) throw_os(errno, path);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!utf8_valid(name)) continue;  // no str form without surrogate escapes
    names.emplace_back(name);
  }
  return names;
}

}  // namespace vm
