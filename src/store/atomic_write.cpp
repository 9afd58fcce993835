#include "store/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/data_files.hpp"
#include "store/fd_io.hpp"
#include "store/unique_fd.hpp"

namespace vm::store {
void AtomicWriteStream::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() < kBufferSize) {
    buf_ += bytes;
    return;
  }
  flush();
  write_all(fd_, bytes, path_);
}

void AtomicWriteStream::flush() {
  write_all(fd_, buf_, path_);
  buf_.clear();
}

void atomic_write_file(const std::string& path, std::string_view bytes, Durability durability,
                       const std::string& temp_dir) {
  atomic_write_stream(path, [&](AtomicWriteStream& out) { out.write(bytes); }, durability, temp_dir);
}

void atomic_write_stream(const std::string& path, const std::function<void(AtomicWriteStream&)>& produce,
                         Durability durability, const std::string& temp_dir) {
  PreparedWrite(path, produce, durability, temp_dir).put_in_place();
}

PreparedWrite::PreparedWrite(const std::string& path, std::string_view bytes, Durability durability,
                             const std::string& temp_dir)
    : PreparedWrite(path, [&](AtomicWriteStream& out) { out.write(bytes); }, durability, temp_dir) {}

PreparedWrite::PreparedWrite(const std::string& path, const std::function<void(AtomicWriteStream&)>& produce,
                             Durability durability, const std::string& temp_dir)
    : path_(path), folder_(py_dirname(path)), durable_(is_durable(durability)) {
  check_no_nul(path);
  const std::optional<struct stat> old = stat_path(path, false);
  const bool existed = old && !S_ISLNK(old->st_mode);
  if (existed && S_ISDIR(old->st_mode)) throw_os(EISDIR, path);
  // open(path, "w") refuses a file the caller may not write; a rename would
  // quietly replace it, so the same refusal is made here.
  if (existed && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) throw_os(errno, path);

  const std::string& dir = temp_dir.empty() ? folder_ : temp_dir;
  UniqueFd file;
  for (int attempt = 0; !file.valid(); ++attempt) {
    tmp_ = TempName(dir, path);
    // 0666 lets the kernel apply the umask (or a default ACL) exactly as it
    // would for a plain open(path, "w").
    file = UniqueFd(::open(tmp_.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid() && (errno != EEXIST || attempt > 100)) throw_os(errno, path);
  }
  try {
    if (existed && ::fchmod(file.get(), old->st_mode & 07777) != 0) throw_os(errno, path);
    AtomicWriteStream out(file.get(), path);
    produce(out);
    out.flush();
    if (durable_) sync_fd(file.get(), path);
    if (::close(file.release()) != 0) throw_os(errno, path);
  } catch (...) {
    file.reset();
    ::unlink(tmp_.path().c_str());
    throw;
  }
}

PreparedWrite::~PreparedWrite() {
  if (!placed_) ::unlink(tmp_.path().c_str());
  if (!kept_ || ::unlink(kept_->c_str()) == 0 || errno == ENOENT) return;
  // The change is made, and the file it replaced stays under its kept name,
  // which no clean-up removes: the line says where.
  const int err = errno;
  try {
    diag_err(line_prefix_ + "Failed to remove " + *kept_ + ", the file " + path_ + " had before the change: " +
             OSErrorEx(err, *kept_).what() + "; it stays there");
  } catch (...) {  // a destructor: the line is lost, not the process
  }
}

void PreparedWrite::put_in_place(bool flush_folder) {
  if (placed_) return;
  if (::rename(tmp_.path().c_str(), path_.c_str()) != 0) throw_os(errno, path_);
  placed_ = true;
  tmp_.reset();
  if (flush_folder) this->flush_folder();
}

void PreparedWrite::put_in_place_undoable(std::string_view line_prefix) {
  if (placed_) return;
  line_prefix_ = line_prefix;
  // Kept under a name no clean-up removes before anything changes: a kill
  // from here on, or an undo that fails, leaves the old file there.
  if (stat_path(path_, false)) kept_ = keep_aside(path_);
  put_in_place(false);
  undoable_ = true;
}

void PreparedWrite::undo() {
  if (!undoable_) return;
  undoable_ = false;
  if (!kept_) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw_os(errno, path_);
    return;
  }
  const std::string kept = *std::exchange(kept_, std::nullopt);
  if (::rename(kept.c_str(), path_.c_str()) == 0) return;
  const OSErrorEx failed(errno, path_);
  // The old file is the only copy of what the change replaced: it stays on
  // the disk under its kept name, and the line says where.
  diag_err(line_prefix_ + "Failed to put back " + path_ + ": " + failed.what() +
           "; the file it had is kept as " + kept);
  throw failed;
}

void PreparedWrite::flush_folder() const {
  if (!durable_) return;
  try {
    sync_dir(folder_);
  } catch (const OSErrorEx& e) {
    throw UnflushedChange(e.err(), e.filename());
  }
}

}  // namespace vm::store
