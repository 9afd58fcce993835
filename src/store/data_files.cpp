#include "store/data_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "store/fd_io.hpp"
#include "store/unique_fd.hpp"

namespace vm::store {
namespace {

[[noreturn]] void not_regular(const std::string& path) {
  throw Error(ErrorKind::OS, "Not a regular file: " + py_repr_text(path));
}

// Reads a regular file with read(fd, path, size); nullopt when absent
// (ENOENT, ENOTDIR).
template <class Read>
auto read_regular_with(const std::string& path, bool follow_links, Read&& read)
    -> std::optional<decltype(read(0, path, size_t{0}))> {
  check_no_nul(path);
  // O_NONBLOCK: opening a FIFO without a writer returns at once, and the
  // type test below refuses it before any read.
  const int no_follow = follow_links ? 0 : O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), O_RDONLY | no_follow | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP && !follow_links) not_regular(path);
    throw_os(errno, path);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw_os(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR, path);
  if (!S_ISREG(st.st_mode)) not_regular(path);
  return read(file.get(), path, static_cast<size_t>(st.st_size));
}

std::optional<std::string> read_regular(const std::string& path, bool follow_links) {
  return read_regular_with(path, follow_links,
                           [](int fd, const std::string& p, size_t size) { return read_fd_to_end(fd, size, p); });
}

// The error of a read that found nothing at `path`: the real reason (ENOENT
// or ENOTDIR) as an open sees it.
[[noreturn]] void throw_missing(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  throw_os(fd.valid() ? ENOENT : errno, path);
}

std::string read_or_throw(const std::string& path, bool follow_links) {
  auto bytes = read_regular(path, follow_links);
  if (!bytes) throw_missing(path);
  return std::move(*bytes);
}

}  // namespace

std::optional<std::string> read_data_file_if_exists(const std::string& path) { return read_regular(path, false); }

std::optional<FileBytes> read_data_file_bytes_if_exists(const std::string& path) {
  return read_regular_with(path, false,
                           [](int fd, const std::string& p, size_t size) { return read_fd_bytes(fd, size, p); });
}

std::optional<IdentifiedBytes> read_data_file_identified(const std::string& path) {
  return read_regular_with(path, false, [](int fd, const std::string& p, size_t size) {
    IdentifiedBytes out;
    out.stamp = fd_stamp(fd, p);
    out.bytes = read_fd_bytes(fd, size, p);
    return out;
  });
}

std::string read_data_file(const std::string& path) { return read_or_throw(path, false); }

std::string read_user_file(const std::string& path) { return read_or_throw(path, true); }

StampedBytes read_user_file_stamped(const std::string& path) {
  std::optional<StampedBytes> read = read_regular_with(path, true, [](int fd, const std::string& p, size_t size) {
    StampedBytes out;
    out.stamp = fd_stamp(fd, p);
    out.bytes = read_fd_to_end(fd, size, p);
    return out;
  });
  if (!read) throw_missing(path);
  return std::move(*read);
}

namespace {

// os.makedirs(path, exist_ok=True); when `durable`, each folder it makes is
// flushed into its parent, so a power cut keeps the whole path. Which folders
// are missing is asked of stat_path: a stat that fails is raised, never taken
// for a folder that is there (whose making would then go unflushed).
void make_dirs_synced(const std::string& path, bool durable) {
  std::vector<std::string> missing;
  for (std::string dir = path; durable && !dir.empty() && !stat_path(dir);) {
    missing.push_back(dir);
    std::string parent = py_dirname(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  make_dirs(path);
  for (const std::string& dir : missing) sync_dir(py_dirname(dir));
}

// mkdir(dir), then lstat(dir) into `st`: true when this call made the
// folder, false when something stood at `dir` already. A folder removed
// between the two (another process's delete_agent renames an agent's folder
// away) is made again, so a writer racing a removal stores into a new
// folder rather than failing; bounded, as a folder removed again after
// every making is an error, not a wait without end.
bool make_folder(const std::string& dir, struct stat& st) {
  for (int attempt = 0;; ++attempt) {
    const bool made = ::mkdir(dir.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) throw_os(errno, dir);
    if (::lstat(dir.c_str(), &st) == 0) return made;
    if (errno != ENOENT || attempt >= 100) throw_os(errno, dir);
  }
}

std::string_view root_without_slash(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return root;
}

// Whether `path` names something below the folder `top` (not `top` itself).
bool lies_below(std::string_view path, std::string_view top) {
  return !top.empty() && path.size() > top.size() + 1 && path.substr(0, top.size()) == top && path[top.size()] == '/';
}

}  // namespace

void make_data_dirs(const std::string& path, const std::string& root, Durability durability) {
  const std::string_view top = root_without_slash(root);
  const bool durable = is_durable(durability);
  if (!top.empty() && path == top) {  // the root itself, which may be a link
    make_dirs_synced(path, durable);
    return;
  }
  if (!lies_below(path, top)) {
    make_dirs_synced(path, durable);
    require_data_dirs(path, {}, path);
    return;
  }
  // The root as os.makedirs makes it; below it, one folder at a time, each
  // checked before anything is made inside it.
  make_dirs_synced(std::string(top), durable);
  check_no_nul(path);
  for (size_t end = path.find('/', top.size() + 1), parent = top.size();; parent = end, end = path.find('/', end + 1)) {
    const std::string dir = path.substr(0, end);
    struct stat st {};
    const bool made = make_folder(dir, st);
    if (!made && !S_ISDIR(st.st_mode) && !is_dir(dir)) {
      // Something that is no folder stands here: os.makedirs fails as
      // mkdir does, with EEXIST on the folder itself, or with ENOTDIR on the
      // next level below a file.
      if (end == std::string::npos) throw_os(EEXIST, dir);
      throw_os(ENOTDIR, path.substr(0, path.find('/', end + 1)));
    }
    if (!S_ISDIR(st.st_mode)) throw_os(ENOTDIR, dir);
    if (made && durable) sync_dir(path.substr(0, parent));
    if (end == std::string::npos) return;
  }
}

void require_data_dirs(const std::string& path, const std::string& root, const std::string& missing) {
  check_no_nul(path);
  const std::string_view top = root_without_slash(root);
  auto require = [&](const std::string& dir, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) {
      const int err = errno;
      throw_os(err, err == ENOENT ? missing : dir);
    }
    if (!S_ISDIR(st.st_mode)) throw_os(ENOTDIR, dir);
  };
  if (!top.empty() && path == top) return require(path, true);
  if (!lies_below(path, top)) return require(path, false);
  for (size_t end = path.find('/', top.size() + 1);; end = path.find('/', end + 1)) {
    require(path.substr(0, end), false);
    if (end == std::string::npos) return;
  }
}

bool make_data_dir_in(const std::string& parent, const std::string& path, const std::string& root) {
  check_no_nul(path);
  if (parent != root_without_slash(root)) require_data_dirs(parent, root, path);
  if (path == parent) return false;
  struct stat st {};
  const bool made = make_folder(path, st);
  if (!S_ISDIR(st.st_mode)) throw_os(made ? ENOTDIR : EEXIST, path);
  return made;
}

void remove_data_file(const std::string& path) {
  check_no_nul(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os(errno, path);
}

namespace {

// The first free name "<path><tag><timestamp of `when`>", "-1", "-2"... that
// `place` (a rename or a link that never replaces) takes; place returns
// false with errno set when it failed.
template <class Place>
std::string place_aside(const std::string& path, std::string_view tag, WallTime when, Place&& place) {
  check_no_nul(path);
  const std::string base = path + std::string(tag) + strftime_local("%Y%m%dT%H%M%S", when);
  for (int n = 0;; ++n) {
    std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
    // Never replace an earlier aside copy: it may be the only one left.
    // Moved out, never copied: once it is placed nothing may fail.
    if (place(aside)) return aside;
    if (errno != EEXIST) throw_os(errno, path);
  }
}

}  // namespace

bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without no-replace renames: check, then rename.
  if (stat_path(to, false)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string move_aside(const std::string& path) {
  return place_aside(path, ".corrupt-", wall_now(),
                     [&](const std::string& aside) { return rename_no_replace(path, aside); });
}

std::string keep_aside(const std::string& path) {
  // Made for every undoable change: the system's clock, not the process's.
  return place_aside(path, ".kept-", system_now(),
                     [&](const std::string& aside) { return link_or_copy(path, aside, Durability::Bulk); });
}

bool link_or_copy(const std::string& from, const std::string& to, Durability durability) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
  // A file system without hard links: a copy of the bytes.
  const std::string bytes = read_data_file(from);
  UniqueFd copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!copy.valid()) return false;
  try {
    write_all(copy.get(), bytes, to);
    if (is_durable(durability)) sync_fd(copy.get(), to);
  } catch (...) {
    ::unlink(to.c_str());  // no partial copy under the second name
    throw;
  }
  return true;
}

void replace_failed_file(const std::string& path, const std::optional<FileStamp>& failed,
                         const std::function<void()>& write, Durability durability) {
  std::optional<std::string> aside;
  std::optional<FileStamp> linked;
  const std::optional<FileStamp> now = failed ? file_stamp(path) : std::nullopt;
  // The failed file, or one its stamp cannot tell from it: a copy too many
  // is harmless, a failed file written over without one is lost.
  if (now && !shows_change(*failed, *now)) {
    aside = place_aside(path, ".corrupt-", wall_now(),
                        [&](const std::string& name) { return link_or_copy(path, name, durability); });
    linked = stamp_if_known(path);
  }
  try {
    write();
  } catch (...) {
    // Only while the failed file is still in place: a write that renamed
    // its file and then failed leaves the aside name the only one. A stat
    // that fails here keeps the second name: a copy too many, never none.
    if (aside && linked && stamp_if_known(path) == linked) ::unlink(aside->c_str());
    throw;
  }
}

std::optional<std::string> move_aside_if_unchanged(const std::string& path, const FileStamp& read) {
  if (file_stamp(path) != std::optional<FileStamp>(read)) return std::nullopt;
  return move_aside(path);
}

}  // namespace vm::store
