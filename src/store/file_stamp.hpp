// What stat() tells of one file, with the file system's handle of it: enough
// to know whether a file is the very one seen before, at the size it had.
//
// Two stamps are equal only when both hold a handle (file_handle.hpp) and
// the handles are equal, and the stat fields are equal too. The stat fields
// alone never tell that a file did not change: inode numbers come back at
// once (a rename frees one and the next new file takes it), and times are as
// coarse as the file system and the kernel keep them (whole seconds on some
// file systems, one clock tick on kernels before 6.13), so a file renamed
// over twice within one such unit can come back with every stat field its
// predecessor had and other bytes. The handle names one file and never a
// later one; every write this system makes either renames a new file into
// place (a new handle) or appends (a new size), so an equal stamp means an
// unchanged file. Where the file system gives no handle, no stamp equals
// another: the caller reads the file again.
//
// A path is stat'ed first, then its handle asked by the same path: a handle
// that then names the remembered file means that file was alive at the
// stat, so the inode number the stat saw, when it is the remembered one,
// was that file's own (no other live file holds it). One system call more
// than a stat.
//
// A stat answers three ways, as vm::stat_path does: a stamp (something is
// there), nullopt (nothing is there), or an error, thrown as OSError with
// its errno. A failed stat is never taken for a missing file: a store that
// did so would write a default file over one it could not look at. Where
// only presence matters, ask vm::stat_path (no handle needed). Free
// functions, safe from any thread.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "store/file_handle.hpp"

namespace vm::store {

struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  uint32_t mode = 0;  // st_mode: the file type and permission bits
  FileHandle handle;  // none where the file system gives none

  // The same file (equal handles, both known) with the same stat fields.
  bool operator==(const FileStamp& o) const {
    return handle.known() && handle == o.handle && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && mode == o.mode;
  }
};

// The one conversion of a stat time to nanoseconds since the epoch.
inline int64_t time_ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Whether `now` shows that the file is not the one stamped `then`, or has
// changed since: other stat fields, or two known handles that differ. For
// a step where taking a changed file for the same one costs only a copy too
// many (keeping a failed file aside): equal stat fields without a handle
// show nothing, and the file may be the one stamped.
bool shows_change(const FileStamp& then, const FileStamp& now);

// The stat fields of `st`, with no handle.
FileStamp stamp_of(const struct stat& st);
// lstat(): a symbolic link is stamped as itself, never followed.
std::optional<FileStamp> file_stamp(const std::string& path);
// stat(): follows links.
std::optional<FileStamp> followed_stamp(const std::string& path);
// fstat() of an open descriptor (an open file is always there); a failure
// throws OSError naming `shown_path`.
FileStamp fd_stamp(int fd, const std::string& shown_path);

// lstat() (stat() when `follow`) / fstat() for a stat whose failure may only cost a cache entry or
// a cleanup, never decide what is written: nullopt on any failure (nothing
// there included), never an error. Made to remember a file's stamp in a
// cache once a change is in place, so a failed stat never turns a change
// made into a raise: the caller drops its cache entry on nullopt, and the
// next call reads the file again.
std::optional<FileStamp> stamp_if_known(const std::string& path, bool follow = false) noexcept;
std::optional<FileStamp> fd_stamp_if_known(int fd) noexcept;

// A folder's stamp (stat(), following a link), and whether an equal stamp
// later tells that the folder's entries did not change. A folder changes
// in place: its handle and size stay, only its times move, and two changes
// within one unit of those times leave them equal. So its stamp tells only
// once settled: taken when the clock had passed its times by more than
// that unit (2 s for whole-second times; 20 ms, over a clock tick, for
// finer ones), or where every change after a stat gets a later time (Linux
// 6.13 and later on ext4, XFS, Btrfs and tmpfs with fine times). Before,
// an equal stamp says nothing: the caller looks at the entries. No folder
// (nullopt) is settled.
struct FolderStamp {
  std::optional<FileStamp> stamp;
  bool settled = false;
};
// Throws as followed_stamp does.
FolderStamp folder_stamp(const std::string& path);
// Any failure is no stamp, unsettled.
FolderStamp folder_stamp_if_known(const std::string& path) noexcept;

// A file by its device and inode number, for a file held open: no other
// file holds a live file's number, so these alone tell whether a name still
// names the held file, also where the file system gives no handle (a wait
// for a held file to be at its name then ends like anywhere else).
struct HeldFileId {
  uint64_t dev = 0, ino = 0;
  bool operator==(const HeldFileId&) const = default;
};
// fstat() of `fd`; a failure throws OSError naming `shown_path`.
HeldFileId held_file_id(int fd, const std::string& shown_path);
// Whether the file open as `fd` is the one at `path` now (stat(), following
// a link when `follow`). Nothing at `path` is false; a failed stat throws
// OSError (of `fd`: naming `shown_path`).
bool held_file_is_at(int fd, const std::string& path, bool follow, const std::string& shown_path);
// The same, false on any failure.
bool held_file_is_at_if_known(int fd, const std::string& path) noexcept;

// Test-only switches, off by default: stamps keep their times in whole
// seconds (as a file system that keeps no finer ones gives them), and carry
// no handle (as where the file system gives none).
void set_whole_second_stamps_for_tests(bool on) noexcept;
void set_no_stamp_handles_for_tests(bool on) noexcept;

}  // namespace vm::store
