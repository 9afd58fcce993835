// The one way this system replaces a file: the bytes go to a temporary file
// in the same folder (or a given temp folder on the same file system), which
// is renamed over the target, so a crash never leaves a torn file. When the
// write's class is durable (durability.hpp) the temporary file is fsync'd
// before the rename and the target's folder after it.
//
// Temporary files have the names of temp_names.hpp, owned by the writing
// process while it writes, so remove_stale_temps() clears only what a
// killed writer left. Free functions, safe from any thread; errors are
// OSError.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/durability.hpp"
#include "store/temp_names.hpp"

namespace vm::store {

// Whole-file write. The new file gets the old file's mode, or 0666 & ~umask.
// A symbolic link at `path` is replaced by the new file, never written
// through. A folder at `path` is EISDIR; a file the caller may not write is
// refused (EACCES) as open(path, "w") would. On failure the old file is
// intact and no temporary file is left.
void atomic_write_file(const std::string& path, std::string_view bytes, Durability durability = Durability::Record,
                       const std::string& temp_dir = {});

class PreparedWrite;

// The temporary file of a streamed write: the content is handed over in
// pieces and goes out in buffer-sized writes, so a large file is written
// without ever holding its whole text.
class AtomicWriteStream {
 public:
  // Text appended here follows what was written before; spill() writes it
  // out once it has grown past the buffer size, the end of the write writes
  // the rest. Appending straight into it saves a copy per piece.
  std::string& text() { return buf_; }
  void spill() {
    if (buf_.size() >= kBufferSize) flush();
  }
  // Writes `bytes` after everything handed over so far.
  void write(std::string_view bytes);

 private:
  friend class PreparedWrite;
  static constexpr size_t kBufferSize = 512 * 1024;
  AtomicWriteStream(int fd, const std::string& path) : fd_(fd), path_(path) {}
  void flush();

  int fd_;
  const std::string& path_;
  std::string buf_;
};

// The same write with the content produced by `produce` through the stream.
// Whatever `produce` throws is passed on after the temporary file is
// removed, so the old file stays as it was.
void atomic_write_stream(const std::string& path, const std::function<void(AtomicWriteStream&)>& produce,
                         Durability durability = Durability::Record, const std::string& temp_dir = {});

// The same write in two steps, for a change that replaces several files
// (or moves something else between the write and its rename) and must fail
// before any of them is in place: construction writes the temporary file
// whole, and flushes it when the class is durable, or throws with nothing
// left; put_in_place() renames it over the target. Dropped before that, it
// removes its temporary file and the target stays as it was.
class PreparedWrite {
 public:
  PreparedWrite(const std::string& path, const std::function<void(AtomicWriteStream&)>& produce,
                Durability durability = Durability::Record, const std::string& temp_dir = {});
  PreparedWrite(const std::string& path, std::string_view bytes, Durability durability = Durability::Record,
                const std::string& temp_dir = {});
  ~PreparedWrite();
  PreparedWrite(const PreparedWrite&) = delete;
  PreparedWrite& operator=(const PreparedWrite&) = delete;

  // Renames the file into place, then flushes the target's folder when the
  // class is durable and `flush_folder` is set: a caller putting several
  // files into one folder flushes it once, after the last rename, so the
  // renames follow each other with nothing in between.
  void put_in_place(bool flush_folder = true);
  // put_in_place(false) for a change of several renames that must be undone
  // when a later one fails: the file it replaces is first given a second
  // name of its own, "<file>.kept-<timestamp>" (data_files.hpp's
  // keep_aside; an error there leaves the target as it was), which no
  // clean-up removes, so undo() can put it back and a kill or a failed
  // undo never loses it. That name goes once the change is undone or this
  // object is dropped (the change made); when it cannot be removed then, a
  // line to standard error beginning `line_prefix` names it.
  void put_in_place_undoable(std::string_view line_prefix);
  // Puts back the file put_in_place_undoable() replaced (or removes the new
  // file when there was none); the caller still holds the lock that kept
  // other writers out. Throws OSError when that fails: the new file stays,
  // the old one stays under its kept name, and a line to standard error
  // (beginning put_in_place_undoable's `line_prefix`) names it.
  void undo();
  // Flushes the target's folder when the class is durable. Its failure is
  // UnflushedChange (durability.hpp): the file is in place.
  void flush_folder() const;

 private:
  std::string path_;
  std::string folder_;               // path_'s folder, for its flush: nothing is allocated after the rename
  TempName tmp_;                     // the new file's name until it is in place
  std::optional<std::string> kept_;  // the replaced file's second name while it can be put back
  std::string line_prefix_;          // begins the lines about the kept name
  bool durable_;
  bool placed_ = false;
  bool undoable_ = false;
};

}  // namespace vm::store
