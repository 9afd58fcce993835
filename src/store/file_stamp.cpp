#include "store/file_stamp.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace vm::store {
namespace {

std::atomic<bool> g_whole_seconds{false};
std::atomic<bool> g_no_handles{false};

int64_t stamp_time(const struct timespec& t) {
  if (g_whole_seconds.load(std::memory_order_relaxed)) return static_cast<int64_t>(t.tv_sec) * 1000000000;
  return time_ns(t);
}

// The handle of what `path` (relative to `dirfd`) names, into `s`; where
// there is none, `s` keeps none and equals no other stamp.
void add_handle(FileStamp& s, int dirfd, const char* path, int flags) noexcept {
  if (g_no_handles.load(std::memory_order_relaxed)) return;
  handle_at(dirfd, path, flags, s.handle);
}

std::optional<FileStamp> path_stamp(const std::string& path, bool follow) {
  const std::optional<struct stat> st = stat_path(path, follow);
  if (!st) return std::nullopt;
  FileStamp s = stamp_of(*st);
  add_handle(s, AT_FDCWD, path.c_str(), follow ? AT_SYMLINK_FOLLOW : 0);
  return s;
}

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = stamp_time(st.st_mtim);
  s.ctime_ns = stamp_time(st.st_ctim);
  s.mode = st.st_mode;
  return s;
}

bool shows_change(const FileStamp& then, const FileStamp& now) {
  if (then.handle.known() && now.handle.known() && !(then.handle == now.handle)) return true;
  return then.dev != now.dev || then.ino != now.ino || then.size != now.size || then.mtime_ns != now.mtime_ns ||
         then.ctime_ns != now.ctime_ns || then.mode != now.mode;
}

std::optional<FileStamp> file_stamp(const std::string& path) { return path_stamp(path, false); }

std::optional<FileStamp> followed_stamp(const std::string& path) { return path_stamp(path, true); }

FileStamp fd_stamp(int fd, const std::string& shown_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os(errno, shown_path);
  FileStamp s = stamp_of(st);
  add_handle(s, fd, "", AT_EMPTY_PATH);
  return s;
}

std::optional<FileStamp> stamp_if_known(const std::string& path, bool follow) noexcept {
  struct stat st {};
  if (path.find('\0') != std::string::npos || (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::nullopt;
  FileStamp s = stamp_of(st);
  add_handle(s, AT_FDCWD, path.c_str(), follow ? AT_SYMLINK_FOLLOW : 0);
  return s;
}

std::optional<FileStamp> fd_stamp_if_known(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  FileStamp s = stamp_of(st);
  add_handle(s, fd, "", AT_EMPTY_PATH);
  return s;
}

namespace {

// The wall clock, read before a folder's stat: a change after the stat is
// after this too.
std::optional<int64_t> clock_before_stat() noexcept {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  return time_ns(now);
}

// Linux 6.13 or later: a change after a stat of a file on a file system
// with fine-grained times (multigrain: ext4, XFS, Btrfs, tmpfs) gets a time
// later than the stat saw, not one of the same clock tick.
bool kernel_gives_new_times() noexcept {
  static const bool known = [] {
    struct utsname u {};
    int major = 0, minor = 0;
    return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 13));
  }();
  return known;
}

// Whether every change of the folder at `path` after the stat that gave
// `s` gets later times than `s` holds: on such a kernel and file system
// (the last folder's answer kept per thread, one statfs per device).
bool changes_get_new_times(const std::string& path, const FileStamp& s) noexcept {
  if (!kernel_gives_new_times()) return false;
  thread_local uint64_t last_dev = 0;
  thread_local bool last_answer = false;
  if (last_dev != s.dev || last_dev == 0) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    last_answer = type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
                  type == TMPFS_MAGIC;
    last_dev = s.dev;
  }
  return last_answer;
}

bool settled(const std::string& path, const std::optional<FileStamp>& s, std::optional<int64_t> clock) noexcept {
  if (!s) return true;
  if (!clock) return false;
  const int64_t latest = std::max(s->mtime_ns, s->ctime_ns);
  // Whole seconds: the file system keeps no finer ones.
  if (s->mtime_ns % 1000000000 == 0 && s->ctime_ns % 1000000000 == 0) return *clock - latest >= 2000000000;
  if (!g_whole_seconds.load(std::memory_order_relaxed) && changes_get_new_times(path, *s)) return true;
  return *clock - latest >= 20000000;  // over a clock tick
}

}  // namespace

FolderStamp folder_stamp(const std::string& path) {
  const std::optional<int64_t> clock = clock_before_stat();
  FolderStamp out;
  out.stamp = followed_stamp(path);
  out.settled = settled(path, out.stamp, clock);
  return out;
}

FolderStamp folder_stamp_if_known(const std::string& path) noexcept {
  const std::optional<int64_t> clock = clock_before_stat();
  FolderStamp out;
  out.stamp = stamp_if_known(path, true);
  out.settled = out.stamp && settled(path, out.stamp, clock);
  return out;
}

HeldFileId held_file_id(int fd, const std::string& shown_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_os(errno, shown_path);
  return HeldFileId{st.st_dev, st.st_ino};
}

bool held_file_is_at(int fd, const std::string& path, bool follow, const std::string& shown_path) {
  const HeldFileId held = held_file_id(fd, shown_path);
  const std::optional<struct stat> now = stat_path(path, follow);
  return now && held == HeldFileId{now->st_dev, now->st_ino};
}

bool held_file_is_at_if_known(int fd, const std::string& path) noexcept {
  struct stat held {}, now {};
  if (::fstat(fd, &held) != 0 || path.find('\0') != std::string::npos || ::lstat(path.c_str(), &now) != 0)
    return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

void set_whole_second_stamps_for_tests(bool on) noexcept { g_whole_seconds.store(on); }
void set_no_stamp_handles_for_tests(bool on) noexcept { g_no_handles.store(on); }

}  // namespace vm::store
