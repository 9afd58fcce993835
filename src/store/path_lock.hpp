// PathLock: the lock a store holds across a read-modify-write of the files in
// one folder, among the threads of this process and among processes.
//
// It is two locks taken in order: a process-wide mutex keyed by the folder's
// canonical path (so two store objects on one folder, or one folder reached
// by two spellings, share it, and threads serialise before touching the
// file lock), then flock(LOCK_EX) on a descriptor of the folder itself. The
// folder lock needs no lock file, so listings of the folder never show one.
// flock is advisory: it binds every process that runs this code, nothing
// else. It is released when the guard is destroyed, or by the kernel when
// the process dies, so a killed writer never leaves a folder locked.
//
// Once the flock is held, the descriptor is checked to still be the folder at
// that path: a folder removed while we waited (delete_agent in another
// process) is locked again as it is now, or reported missing. A store that
// makes its folder passes how (the second constructor): a folder found
// missing is then made again and locked, so a writer that waited on a
// removed folder stores into the new one rather than failing.
//
// The first lock of a folder in a process also clears what killed writers
// left in it (temp_names.hpp's remove_stale_temps), so every folder a store
// writes under its lock is cleared at the first call that takes it, whichever
// store's write was cut short; later locks of it in the process clear
// nothing, so a call costs no listing of its folder.
//
// fork(): the child starts with none of the parent's lock state (see
// path_lock.cpp), so a forked child locks and writes the same folders as any
// other process, whatever the parent's threads held at the fork; it is a new
// process, and clears each folder again at its first lock.
//
// Shared (LockMode::Shared): many holders at once, in this process and in
// others, and none while an exclusive holder has it (the process-wide mutex
// is then a shared_mutex taken shared, and the flock LOCK_SH). For steps that
// may run side by side but never beside one step of another kind (writers of
// a cache against its clean-up). A shared lock clears no left-overs: other
// holders may be inside the folder.
//
// Not re-entrant: a thread that already holds the lock of a folder must not
// take it again, in either mode (it would wait for itself). Construction
// blocks until both locks are held; it throws OSError when the folder cannot
// be opened (ENOENT for a missing folder; the caller creates it first).
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "store/held_folder.hpp"

namespace vm::store {

enum class LockMode { Exclusive, Shared };

class PathLock {
 public:
  explicit PathLock(const std::string& folder);
  // Runs `make` (which makes the folder, or throws), then locks the folder;
  // when the folder is missing by then (removed by another writer before
  // the lock was ours), runs `make` again and locks the new folder.
  PathLock(const std::string& folder, const std::function<void()>& make, LockMode mode = LockMode::Exclusive);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // The locked folder, held open past this lock (held_folder.hpp): taken by
  // a call's record step for its later steps. OSError when no descriptor
  // can be opened.
  HeldFolder hold() const;
  // Whether the locked folder is `held`'s very folder.
  bool holds(const HeldFolder& held) const;

 private:
  // Takes both locks; on failure holds nothing and throws.
  void acquire(const std::string& folder, LockMode mode);
  void release_fd();

  std::shared_ptr<std::shared_mutex> mutex_;  // the in-process lock of this folder
  std::unique_lock<std::shared_mutex> held_;  // held exclusive, or
  std::shared_lock<std::shared_mutex> shared_;  // held shared
  int fd_ = -1;  // the folder, holding the flock; entered in the process's lock table
  std::string path_;  // the folder's canonical path once locked (for error texts)
  unsigned long generation_ = 0;
};

// What a writer does when its folder is missing. A call's own record step
// makes it (Make); delete_agent leaves it missing (Skip). A step that
// follows a record step takes the folder that step held instead (the
// HeldFolder form of lock_folder below).
enum class MissingFolder { Make, Skip };

// Takes the lock of `folder`, a folder below `root`, into `lock` (empty
// before). With Make, `make` makes it first (and again when it was removed
// while this waited). With Skip, nothing is made: false, holding nothing,
// when the folder is missing, also once waited for; every folder from
// `root` down is checked to be a real one, no link (require_data_dirs).
// Any other error is raised, never taken for a missing folder.
bool lock_folder(std::optional<PathLock>& lock, const std::string& folder, const std::string& root,
                 MissingFolder missing, const std::function<void()>& make);

// The lock of the very folder `same` holds, for a step that follows a call's
// record step (the vector of a memory just stored, its activity-log entry,
// the vectors a search computed for the records it read): false, holding
// nothing and making nothing, when the folder at the path is missing or is
// another one (the held one was deleted since, and perhaps made again: the
// step is about what that delete took, and writing it would bring back an
// agent, or put into a new one something it never held). With a `same` that
// holds nothing, as Make.
bool lock_folder(std::optional<PathLock>& lock, const std::string& folder, const std::string& root,
                 const HeldFolder& same, const std::function<void()>& make);

// Clears what killed writers left in `folder` (remove_stale_temps), unless
// this process has done so already, at a lock of it or an earlier call: for
// a folder a call writes without taking its lock (a cache of files each
// written whole). A missing folder is fine and stays to be cleared later;
// other errors are ignored, as remove_stale_temps does.
void clear_left_overs_once(const std::string& folder);

// The folder's lock, or none when it cannot be taken (the folder gone, or
// not opened: an I/O error, no descriptor left): for a reader that reads a
// file again under the lock when it can, so as not to take another writer's
// append midway for damage, and goes on with what it read when it cannot.
// What it read is never written over on that account: a writer takes the
// lock itself and reads the file again.
std::optional<PathLock> lock_if_present(const std::string& folder);

}  // namespace vm::store
