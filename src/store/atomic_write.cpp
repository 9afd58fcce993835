#include "store/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/data_files.hpp"
#include "store/fd_io.hpp"
#include "store/file_stamp.hpp"
#include "store/unique_fd.hpp"

namespace vm::store {
namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

// The pid in a temp name, or -1 when `name` is not one.
long temp_pid(std::string_view name) {
  if (name.substr(0, kTempPrefix.size()) != kTempPrefix) return -1;
  name.remove_prefix(kTempPrefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return -1;
  for (size_t i = 0; i < name.size(); ++i)
    if (i != dash && (name[i] < '0' || name[i] > '9')) return -1;
  long pid = -1;
  std::from_chars(name.data(), name.data() + dash, pid);
  return pid;
}

}  // namespace

bool is_temp_name(std::string_view name) { return temp_pid(name) > 0; }

std::string temp_path_in(const std::string& dir) {
  static std::atomic<unsigned long> counter{0};
  const std::string name = std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  return dir.empty() ? name : path_join(dir, name);
}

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
    : path_(path), durable_(is_durable(durability)) {
  check_no_nul(path);
  const std::optional<FileStamp> old = file_stamp(path);
  const bool existed = old && !S_ISLNK(old->mode);
  if (existed && S_ISDIR(old->mode)) throw_os(EISDIR, path);
  // open(path, "w") refuses a file the caller may not write; a rename would
  // quietly replace it, so the same refusal is made here.
  if (existed && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) throw_os(errno, path);

  const std::string& dir = temp_dir.empty() ? py_dirname(path) : temp_dir;
  UniqueFd file;
  for (int attempt = 0; !file.valid(); ++attempt) {
    tmp_ = temp_path_in(dir);
    // 0666 lets the kernel apply the umask (or a default ACL) exactly as it
    // would for a plain open(path, "w").
    file = UniqueFd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid() && (errno != EEXIST || attempt > 100)) throw_os(errno, path);
  }
  try {
    if (existed && ::fchmod(file.get(), old->mode & 07777) != 0) throw_os(errno, path);
    AtomicWriteStream out(file.get(), path);
    produce(out);
    out.flush();
    if (durable_) sync_fd(file.get(), path);
    if (::close(file.release()) != 0) throw_os(errno, path);
  } catch (...) {
    file.reset();
    ::unlink(tmp_.c_str());
    throw;
  }
}

PreparedWrite::~PreparedWrite() {
  if (!placed_) ::unlink(tmp_.c_str());
  if (kept_) ::unlink(kept_->c_str());
}

void PreparedWrite::put_in_place(bool flush_folder) {
  if (placed_) return;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw_os(errno, path_);
  placed_ = true;
  if (flush_folder) this->flush_folder();
}

void PreparedWrite::put_in_place_undoable() {
  if (placed_) return;
  if (file_stamp(path_)) {
    // Only this process uses the name; a kill leaves it to remove_stale_temps().
    kept_ = temp_path_in(py_dirname(path_));
    if (!link_or_copy(path_, *kept_, Durability::Bulk)) {
      const int e = errno;
      kept_.reset();
      throw_os(e, path_);
    }
  }
  put_in_place(false);
  undoable_ = true;
}

void PreparedWrite::undo(std::string_view line_prefix) {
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
  // the disk under a name of its own, and the line says where.
  std::string where;
  try {
    where = "is kept as " + keep_aside(kept, path_);
  } catch (const std::exception& e) {
    where = "is left as " + kept + " (" + e.what() + "), which is removed once this process has ended";
  }
  diag_err(std::string(line_prefix) + "Failed to put back " + path_ + ": " + failed.what() + "; the file it had " +
           where);
  throw failed;
}

void PreparedWrite::flush_folder() const {
  if (durable_) sync_dir(py_dirname(path_));
}

void remove_stale_temps(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return;
  fd.release();
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const long pid = temp_pid(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    // A live process (even one we may not signal) may still be writing it.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.emplace_back(e->d_name);
  }
  for (const auto& name : stale) {
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0 || errno != EISDIR) continue;
    // A folder moved out of the way to be removed (an agent's, by a
    // process killed before it was emptied).
    try {
      remove_tree(path_join(dir, name));
    } catch (const std::exception&) {
    }
  }
  ::closedir(d);
}

}  // namespace vm::store
