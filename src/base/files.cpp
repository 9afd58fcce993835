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
#include <cstring>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/parallel.hpp"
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
// The file a write to `path` replaces: the path itself, or where its
// symbolic link points. `st` receives the target's status and `exists`
// whether it has one; for a path that is no link, the one lstat serves both.
std::string write_target(const std::string& path, struct stat& st, bool& exists) {
  if (::lstat(path.c_str(), &st) != 0) {
    exists = false;
    return path;
  }
  if (!S_ISLNK(st.st_mode)) {
    exists = true;
    return path;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  std::string target = real ? std::string(real.get()) : path;
  exists = ::stat(target.c_str(), &st) == 0;
  return target;
}

// A fresh temporary name beside `target`. The process id and the random part
// are taken once per process (a forked child may repeat its parent's names;
// the exclusive create then simply tries the next one), so naming a
// temporary costs no system call.
std::string temp_name_for(const std::string& target, const std::string& temp_dir) {
  static std::atomic<unsigned long> counter{0};
  // A random tag of its own, so temporary names never draw on the id source.
  static const struct Tag {
    std::string pid, hex;
    Tag() : pid(std::to_string(::getpid())) {
      uint32_t r = 0;
      if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = 0;
      char buf[9];
      std::snprintf(buf, sizeof buf, "%08x", r);
      hex = buf;
    }
  } tag;
  const std::string dir = temp_dir.empty() ? py_dirname(target) : temp_dir;
  const std::string base = py_basename(target);
  const std::string prefix = dir.empty() ? std::string() : (dir.back() == '/' ? dir : dir + "/");
  return prefix + "." + base + ".tmp-" + tag.pid + "-" + std::to_string(counter.fetch_add(1)) + "-" + tag.hex;
}

// Reads bytes [0, n) of an open file into p; returns how many were there (fewer
// at the end of the file). Sets `err` on a failure. A large range is read in
// pieces on several threads: from the page cache the copy, not the disk, is
// what takes the time.
size_t read_at(int fd, char* p, size_t n, int& err) {
  constexpr size_t kPieceBytes = size_t{16} << 20;
  const size_t pieces = piece_count(n, kPieceBytes);
  std::vector<size_t> got(pieces, 0);
  std::vector<int> errs(pieces, 0);
  const size_t step = (n + pieces - 1) / pieces;
  run_parallel(pieces, [&](size_t k) {
    const size_t begin = std::min(n, k * step), end = std::min(n, begin + step);
    size_t at = begin;
    while (at < end) {
      const ssize_t r = ::pread(fd, p + at, end - at, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        errs[k] = errno;
        break;
      }
      if (r == 0) break;
      at += static_cast<size_t>(r);
    }
    got[k] = at - begin;
  });
  // The bytes read run up to the first piece that came short.
  size_t total = 0;
  for (size_t k = 0; k < pieces; ++k) {
    if (errs[k]) {
      err = errs[k];
      return 0;
    }
    total += got[k];
    if (got[k] < std::min(n, (k + 1) * step) - std::min(n, k * step)) break;
  }
  return total;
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
  struct stat st{};
  bool existed = false;
  const std::string target = write_target(path, st, existed);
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

namespace {
// Opens a file to be read whole and takes its status: -1 when nothing is
// there (what os.path.exists would call absent is absent here too); a
// directory is EISDIR.
int open_to_read(const std::string& path, struct stat& st) {
  check_no_nul(path);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return -1;
    throw_os(errno, path);
  }
  if (::fstat(file.fd, &st) != 0) throw_os(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR, path);
  return file.release();
}
}  // namespace

std::optional<std::string> read_file_if_exists(const std::string& path) {
  struct stat st{};
  Fd file(open_to_read(path, st));
  if (file.fd < 0) return std::nullopt;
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

std::optional<FileBytes> read_file_bytes_if_exists(const std::string& path) {
  struct stat st{};
  Fd file(open_to_read(path, st));
  if (file.fd < 0) return std::nullopt;
  FileBytes out;
  size_t offset = 0;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size it has now is read straight into place (a large file in
    // pieces at once); whatever the file gained since is read after it.
    const size_t size = static_cast<size_t>(st.st_size);
    out.data.reset(new char[size]);
    out.capacity = size;
    int err = 0;
    offset = out.size = read_at(file.fd, out.data.get(), size, err);
    if (err) throw_os(err, path);
    if (offset < size) return out;  // it shrank meanwhile
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::pread(file.fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return out;
}

void FileBytes::append(const char* p, size_t n) {
  if (size + n > capacity) {
    const size_t grown = std::max(size + n, capacity * 2);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }
  std::memcpy(data.get() + size, p, n);
  size += n;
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
