#include "store/path_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/fork_guard.hpp"
#include "store/data_files.hpp"
#include "store/file_stamp.hpp"
#include "store/temp_names.hpp"
#include "base/stop_point.hpp"

namespace vm::store {
namespace {

// The process's lock state: canonical folder path -> its in-process mutex
// (kept while any guard refers to it), the descriptors that hold (or are
// about to take) a flock, and the folders cleared of left-overs. One mutex
// guards them; fork() takes it with the other store mutexes
// (base/fork_guard.hpp), so a child always sees them whole.
struct LockTable {
  ForkGuardedMutex mutex;
  std::unordered_map<std::string, std::weak_ptr<std::shared_mutex>> folders;
  std::unordered_set<int> fds;
  std::unordered_set<std::string> cleared;  // by canonical path; never shrinks, one entry per folder written
  // The names clear_left_overs_once() was given for folders cleared by now,
  // so a folder written often is not resolved again at every write.
  std::unordered_set<std::string> cleared_as;
};

LockTable& table();

// A forked child has only the thread that called fork(). The folder
// mutexes other threads held stay locked for ever, and the descriptors it
// inherited share the parent's flocks: a lock of its own on such a folder
// would wait for itself. So the child starts with a fresh table and closes
// its copies of the descriptors; the parent's locks stay held, by the
// parent's own descriptors, until the parent releases them. Runs while the
// table's mutex is still held from before the fork.
void after_fork_in_child() {
  LockTable& t = table();
  for (int fd : t.fds) ::close(fd);
  t.fds.clear();
  // The old mutexes may be locked by threads that do not exist here: they
  // are left to the guards that hold them, never used again.
  t.folders = {};
  // A new process: it clears each folder again at its first lock.
  t.cleared = {};
  t.cleared_as = {};
}

LockTable& table() {
  // Never destroyed: a guard may be released during the process's exit.
  static LockTable* t = [] {
    auto* made = new LockTable;
    on_fork_child(after_fork_in_child);
    return made;
  }();
  return *t;
}

std::shared_ptr<std::shared_mutex> mutex_for(const std::string& canonical) {
  LockTable& t = table();
  std::lock_guard g(t.mutex);
  std::weak_ptr<std::shared_mutex>& slot = t.folders[canonical];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::shared_mutex>();
    slot = m;
  }
  // Drop entries whose folders nobody locks any more, now and then.
  if (t.folders.size() > 256) {
    for (auto it = t.folders.begin(); it != t.folders.end();)
      it = it->second.expired() ? t.folders.erase(it) : std::next(it);
  }
  return m;
}

// Opens the folder and enters the descriptor in the table in one step, so a
// fork never sees a descriptor the table does not know of.
int open_registered(const std::string& canonical, unsigned long& generation) {
  LockTable& t = table();
  std::lock_guard g(t.mutex);
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) t.fds.insert(fd);
  generation = fork_generation();
  return fd;
}

// Closes a descriptor open_registered() gave, unless a fork since has closed
// this process's copy already.
void close_registered(int fd, unsigned long generation) {
  if (fd < 0) return;
  LockTable& t = table();
  std::lock_guard g(t.mutex);
  if (generation != fork_generation()) return;
  t.fds.erase(fd);
  ::close(fd);
}

// Whether the open folder `fd` is still the folder at `path`: one removed
// (and perhaps made again by another process) while we waited is not.
bool still_at(int fd, const std::string& path) { return held_file_is_at(fd, path, true, path); }

// Clears the left-overs of the folder at `canonical` the first time this
// process asks. A clearing that throws (memory running out) leaves the
// folder to be cleared at the next ask.
void clear_once(const std::string& canonical) {
  LockTable& t = table();
  {
    std::lock_guard g(t.mutex);
    if (!t.cleared.insert(canonical).second) return;
  }
  try {
    remove_stale_temps(canonical);
  } catch (...) {
    std::lock_guard g(t.mutex);
    t.cleared.erase(canonical);
    throw;
  }
}

}  // namespace

void clear_left_overs_once(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return;
  LockTable& t = table();
  {
    std::lock_guard g(t.mutex);
    if (t.cleared_as.count(folder)) return;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return;  // not there (yet), or not looked at: cleared when next asked or locked
  clear_once(real.get());
  std::lock_guard g(t.mutex);
  t.cleared_as.insert(folder);
}

PathLock::PathLock(const std::string& folder) { acquire(folder, LockMode::Exclusive); }

PathLock::PathLock(const std::string& folder, const std::function<void()>& make, LockMode mode) {
  // Bounded: a folder removed again after every making is an error, not a
  // wait without end.
  for (int attempt = 0;; ++attempt) {
    make();
    try {
      acquire(folder, mode);
      return;
    } catch (const OSErrorEx& e) {
      if (e.err() != ENOENT || attempt >= 100) throw;
    }
  }
}

void PathLock::acquire(const std::string& folder, LockMode mode) {
  std::string canonical = real_path(folder);
  mutex_ = mutex_for(canonical);
  const bool shared = mode == LockMode::Shared;
  if (shared) shared_ = std::shared_lock<std::shared_mutex>(*mutex_);
  else held_ = std::unique_lock<std::shared_mutex>(*mutex_);
  ++detail::t_locks_held;  // no stop point asks the host anything under it
  try {
    for (;;) {
      fd_ = open_registered(canonical, generation_);
      if (fd_ < 0) throw_os(errno, folder);
      while (::flock(fd_, shared ? LOCK_SH : LOCK_EX) != 0)
        if (errno != EINTR) throw_os(errno, folder);
      if (still_at(fd_, canonical)) {
        // Under the exclusive lock, so no writer of this process is inside
        // the folder.
        if (!shared) clear_once(canonical);
        path_ = std::move(canonical);
        return;
      }
      // The folder was removed while we waited: lock the one there now, or
      // report it missing.
      release_fd();
      canonical = real_path(folder);
    }
  } catch (...) {
    release_fd();
    held_ = {};
    shared_ = {};
    --detail::t_locks_held;
    mutex_.reset();
    throw;
  }
}

void PathLock::release_fd() {
  close_registered(fd_, generation_);  // closing the descriptor drops the flock
  fd_ = -1;
}

PathLock::~PathLock() {
  release_fd();
  if (held_.owns_lock()) held_.unlock();
  if (shared_.owns_lock()) shared_.unlock();
  --detail::t_locks_held;
}

HeldFolder PathLock::hold() const { return HeldFolder::open(fd_, path_); }

bool PathLock::holds(const HeldFolder& held) const { return held.is(fd_, path_); }

bool lock_folder(std::optional<PathLock>& lock, const std::string& folder, const std::string& root,
                 MissingFolder missing, const std::function<void()>& make) {
  if (missing == MissingFolder::Make) {
    lock.emplace(folder, make);
    return true;
  }
  try {
    require_data_dirs(folder, root, folder);
    lock.emplace(folder);
    return true;
  } catch (const OSErrorEx& e) {
    if (e.err() != ENOENT) throw;
    return false;
  }
}

bool lock_folder(std::optional<PathLock>& lock, const std::string& folder, const std::string& root,
                 const HeldFolder& same, const std::function<void()>& make) {
  if (!same.held()) return lock_folder(lock, folder, root, MissingFolder::Make, make);
  if (!lock_folder(lock, folder, root, MissingFolder::Skip, make)) return false;
  if (lock->holds(same)) return true;
  lock.reset();
  return false;
}

std::optional<PathLock> lock_if_present(const std::string& folder) {
  try {
    return std::optional<PathLock>(std::in_place, folder);
  } catch (const OSErrorEx&) {
    return std::nullopt;
  }
}

}  // namespace vm::store
