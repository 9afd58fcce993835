#include "memory/embedding/cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "memory/embedding/vector_json.hpp"

namespace vm::embedding {

namespace {

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void append_entry(std::string& out, const std::string& key, const Vector& v) {
  json_escape_append(out, key);
  out += ": ";
  dump_number_list_append(out, to_number_list(v));
}

void append_entries(std::string& out, const CacheMap& map, size_t from) {
  auto it = map.begin() + static_cast<std::ptrdiff_t>(from);
  for (size_t i = from; it != map.end(); ++it, ++i) {
    if (i > 0) out += ", ";
    append_entry(out, it->first, *it->second);
  }
}

// Closes a descriptor and removes a temporary file unless released.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Copies the first `len` bytes of `src_fd` to `dst_fd`, in the kernel where it can.
void copy_prefix(int src_fd, int dst_fd, off_t len, const std::string& path) {
  off_t in_off = 0;
  while (in_off < len) {
    ssize_t n = ::copy_file_range(src_fd, &in_off, dst_fd, nullptr, static_cast<size_t>(len - in_off), 0);
    if (n > 0) continue;
    if (n == 0) throw_os(EIO, path);  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) throw_os(errno, path);
    // No in-kernel copy here: fall back to read and write.
    std::string buf(1 << 20, '\0');
    while (in_off < len) {
      ssize_t r = ::pread(src_fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(len - in_off)), in_off);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_os(errno, path);
      }
      if (r == 0) throw_os(EIO, path);
      write_all(dst_fd, std::string_view(buf.data(), static_cast<size_t>(r)), path);
      in_off += r;
    }
  }
}

}  // namespace

std::string cache_file_path(const std::string& cache_dir) { return path_join(cache_dir, "embedding_cache.json"); }

bool load_cache_file(const std::string& cache_dir, CacheMap& out) {
  auto text = read_file_if_exists(cache_file_path(cache_dir));
  if (!text) return false;
  utf8_require_valid(*text);
  CacheMap map;
  NumberListEntries entries;
  if (parse_number_list_object(*text, entries)) {
    map.reserve(entries.size());
    for (auto& [key, numbers] : entries) map.insert_or_assign(key, vector_from_number_list(numbers));
  } else {
    Json doc = json_loads(*text);
    if (!doc.is_object())
      throw_type(std::string("the cache file must hold a JSON object, not ") + py_type_name(doc));
    for (const auto& item : doc.items()) map.insert_or_assign(item.key(), vector_from_json(item.value(), "data"));
  }
  out = std::move(map);
  return true;
}

std::string cache_file_text(const CacheMap& map) {
  std::string out = "{";
  append_entries(out, map, 0);
  out += "}";
  return out;
}

void CacheFileWriter::write(const std::string& cache_dir, const CacheMap& map) {
  auto t0 = std::chrono::steady_clock::now();
  struct Timer {
    Stats& s;
    std::chrono::steady_clock::time_point t0;
    ~Timer() { s.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
  } timer{stats_, t0};
  write_file(cache_dir, map);
}

void CacheFileWriter::write_file(const std::string& cache_dir, const CacheMap& map) {
  make_dirs(cache_dir);
  const std::string path = cache_file_path(cache_dir);

  // Only growth since our last write, and the file is still ours: keep its
  // bytes and append the new entries.
  int old_fd = -1;
  struct stat st {};
  if (valid_ && written_entries_ > 0 && written_entries_ <= map.size()) {
    old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (old_fd >= 0 && (::fstat(old_fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ ||
                        st.st_size != size_ || mtime_ns(st) != mtime_ns_ || st.st_size < 2)) {
      ::close(old_fd);
      old_fd = -1;
    }
  }

  if (old_fd < 0) {
    atomic_write_file(path, cache_file_text(map));
    ++stats_.writes;
    ++stats_.full_writes;
  } else if (written_entries_ == map.size()) {
    ::close(old_fd);  // the file already holds exactly these entries
    return;
  } else {
    std::string tail;
    append_entries(tail, map, written_entries_);
    tail += "}";
    static std::atomic<unsigned> counter{0};
    TempFile tmp;
    tmp.path = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (tmp.fd < 0) {
      int err = errno;
      tmp.path.clear();
      ::close(old_fd);
      throw_os(err, path);
    }
    try {
      ::fchmod(tmp.fd, st.st_mode & 07777);
      // Reserve the whole file at once rather than growing it block by block.
      (void)::posix_fallocate(tmp.fd, 0, st.st_size - 1 + static_cast<off_t>(tail.size()));
      copy_prefix(old_fd, tmp.fd, st.st_size - 1, path);  // all but the closing "}"
      write_all(tmp.fd, tail, path);
    } catch (...) {
      ::close(old_fd);
      throw;
    }
    ::close(old_fd);
    if (::close(tmp.fd) != 0) {
      tmp.fd = -1;
      throw_os(errno, path);
    }
    tmp.fd = -1;
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) throw_os(errno, path);
    tmp.path.clear();
    ++stats_.writes;
  }

  struct stat now {};
  if (::stat(path.c_str(), &now) == 0) {
    valid_ = true;
    written_entries_ = map.size();
    dev_ = now.st_dev;
    ino_ = now.st_ino;
    size_ = now.st_size;
    mtime_ns_ = mtime_ns(now);
  } else {
    invalidate();
  }
}

}  // namespace vm::embedding
