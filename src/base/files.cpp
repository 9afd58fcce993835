// File operations: whole-file reads, directory creation, listing and removal.
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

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
    throw_library_os(err, shown_path);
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

std::optional<std::string> read_file_if_exists(const std::string& path) {
  check_no_nul(path);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    // What os.path.exists would call absent is absent here too.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_os(errno, path);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw_os(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR, path);
  return read_fd_to_end(file.fd, S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, path);
}

std::string read_fd_to_end(int fd, size_t size_hint, const std::string& shown_path) {
  std::string out;
  out.reserve(size_hint);
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, shown_path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {
// Reads bytes [0, n) of an open file into p; returns how many were there
// (fewer at the end of the file). Sets `err` on a failure. A large range is
// read in pieces on several threads: from the page cache the copy, not the
// disk, is what takes the time.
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
}  // namespace

FileBytes read_fd_bytes(int fd, size_t size, const std::string& shown_path) {
  FileBytes out;
  size_t offset = 0;
  if (size > 0) {
    out.data.reset(new char[size]);
    out.capacity = size;
    int err = 0;
    offset = out.size = read_at(fd, out.data.get(), size, err);
    if (err) throw_os(err, shown_path);
    if (offset < size) return out;  // it shrank meanwhile
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, shown_path);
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

std::optional<struct stat> stat_path(const std::string& path, bool follow) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw_os(errno, path);
}

bool py_exists(const std::string& path) { return stat_path(path).has_value(); }

bool is_dir(const std::string& path) {
  const std::optional<struct stat> st = stat_path(path);
  return st && S_ISDIR(st->st_mode);
}

bool dir_exists(const std::string& path) {
  check_no_nul(path);
  return is_dir(path);
}

bool is_regular_file(const std::string& path) {
  const std::optional<struct stat> st = stat_path(path);
  return st && S_ISREG(st->st_mode);
}

bool user_path_exists(const std::string& path) { return user_path_stat(path).has_value(); }

std::optional<struct stat> user_path_stat(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

void remove_tree(const std::string& path) {
  check_no_nul(path);
  struct stat st {};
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

std::string real_path(const std::string& path) {
  check_no_nul(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) throw_library_os(errno, path);
  return real.get();
}

std::vector<std::string> list_dir(const std::string& path) {
  check_no_nul(path);
  // Opened first, so that an error of the system call is told apart from
  // fdopendir's allocation failing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) throw_os(errno, path);
  DirPtr d(::fdopendir(fd.fd));
  if (!d) throw_library_os(errno, path);
  fd.release();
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
