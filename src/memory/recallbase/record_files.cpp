#include "memory/recallbase/record_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <mutex>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "store/atomic_write.hpp"

namespace vm::recallbase {

namespace {

constexpr const char* kRecordTypes[] = {"memories", "documents", "checkpoints", "logs"};

DumpOptions indented() {
  DumpOptions o;
  o.indent = 2;
  o.text_fallback = true;
  return o;
}

// What names one version of a file: a rename gives a new inode, an in-place
// write changes the size or the times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                   int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
};

void flock_wait(int fd, int mode, const std::string& path) {
  while (::flock(fd, mode) != 0)
    if (errno != EINTR) throw_os(errno, path);
}

void pwrite_all(int fd, std::string_view bytes, off_t offset, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
}

// A record list whose last append was cut short (the writer died inside
// it) is the previous list without its closing "\n]", then part of
// ",\n  {<new record>}\n]": the new record's text never holds "\n]" (nested
// lists close deeper), and top-level records close with "\n  }", so the last
// "\n  }," ends the whole records. Only that shape is taken back; anything
// else stays a failed load.
std::optional<Json> recover_cut_append(const std::string& bytes) {
  const size_t at = bytes.rfind("\n  },");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view tail = std::string_view(bytes).substr(at + 4);
  constexpr std::string_view kStart = ",\n  {";
  const bool cut_shape = tail == ",]" || (tail.find("\n]") == std::string_view::npos &&
                                          (tail.size() >= kStart.size() ? tail.starts_with(kStart)
                                                                        : kStart.starts_with(tail)));
  if (!cut_shape) return std::nullopt;
  try {
    Json value = json_loads(bytes.substr(0, at + 4) + "\n]");
    if (value.is_array()) return value;
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::string read_all(int fd, const std::string& path, size_t hint) {
  std::string out;
  out.reserve(hint);
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

struct CachedFile {
  FileStamp stamp;
  RecordList list;
  bool disk_matches = false;  // the file holds exactly the list's synced bytes (we wrote them)
};

// One agent folder as the whole process sees it.
struct AgentFolder {
  std::recursive_mutex mutex;
  // The folder's advisory lock, while some AgentLock of the owning thread
  // holds it: shared for reading, exclusive for changing.
  int lock_fd = -1;
  int lock_mode = 0;  // 0, LOCK_SH or LOCK_EX
  std::map<std::string, CachedFile, std::less<>> files;
};

namespace {

std::mutex g_folders_mutex;
std::unordered_map<std::string, std::weak_ptr<AgentFolder>>& folders() {
  static std::unordered_map<std::string, std::weak_ptr<AgentFolder>> m;
  return m;
}

}  // namespace

RecordFiles::RecordFiles(std::string root)
    : root_(std::move(root)),
      agents_(path_join(root_, "agents")),
      index_(path_join(root_, "index")),
      config_(path_join(root_, "config.json")) {}

void RecordFiles::ensure_dirs() const {
  make_dirs(root_);
  make_dirs(agents_);
  make_dirs(index_);
}

Json RecordFiles::load_or_create_config(const std::function<Json()>& make_default) const {
  if (py_exists(config_)) {
    const std::string bytes = read_file(config_);
    utf8_require_valid(bytes);
    return json_loads(bytes);
  }
  Json config = make_default();
  save_config(config);
  return config;
}

void RecordFiles::save_config(const Json& config) const { store::atomic_write_file(config_, json_dumps(config, indented())); }

std::string RecordFiles::agent_path(std::string_view agent_id) const {
  return path_join(agents_, safe_agent_id(agent_id));
}

void RecordFiles::ensure_agent(std::string_view agent_id) { AgentLock lock(*this, agent_id, Access::Read); }

std::shared_ptr<AgentFolder> RecordFiles::folder_for(const std::string& dir) {
  {
    std::lock_guard g(held_mutex_);
    if (auto it = held_.find(dir); it != held_.end()) return it->second;
  }
  std::shared_ptr<AgentFolder> f;
  {
    std::lock_guard g(g_folders_mutex);
    auto& slot = folders()[dir];
    f = slot.lock();
    if (!f) {
      f = std::make_shared<AgentFolder>();
      slot = f;
    }
  }
  std::lock_guard g(held_mutex_);
  return held_.emplace(dir, std::move(f)).first->second;
}

RecordFiles::AgentLock::AgentLock(RecordFiles& files, std::string_view agent_id, Access access)
    : files_(files), dir_(files.agent_path(agent_id)) {
  check_no_nul(dir_);
  // The folder itself; its parent "agents" must exist.
  if (::mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST) throw_os(errno, dir_);
  folder_ = files_.folder_for(dir_);
  folder_->mutex.lock();
  try {
    // Readers share the folder lock, so no reader in another process sees
    // an append half written; a change holds it alone.
    const int mode = access == Access::Change ? LOCK_EX : LOCK_SH;
    if (folder_->lock_fd < 0) {
      const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) throw_os(errno, dir_);
      try {
        flock_wait(fd, mode, dir_);
      } catch (...) {
        ::close(fd);
        throw;
      }
      folder_->lock_fd = fd;
      folder_->lock_mode = mode;
      took_file_lock_ = true;
    } else if (mode == LOCK_EX && folder_->lock_mode != LOCK_EX) {
      flock_wait(folder_->lock_fd, LOCK_EX, dir_);  // kept until the outermost lock ends
      folder_->lock_mode = LOCK_EX;
    }
    // The default files, created under the lock so a late creation never
    // replaces a file another writer has just filled.
    for (const char* type : kRecordTypes) {
      const std::string path = path_join(dir_, std::string(type) + ".json");
      if (!py_exists(path)) store::atomic_write_file(path, "[]");
    }
    const std::string settings = path_join(dir_, "settings.json");
    if (!py_exists(settings)) {
      Json s = Json::object();
      s["created_at"] = now_iso();
      store::atomic_write_file(settings, json_dumps(s, indented()));
    }
  } catch (...) {
    if (took_file_lock_) {
      ::close(folder_->lock_fd);
      folder_->lock_fd = -1;
      folder_->lock_mode = 0;
    }
    folder_->mutex.unlock();
    throw;
  }
}

RecordFiles::AgentLock::~AgentLock() {
  if (took_file_lock_) {
    ::close(folder_->lock_fd);  // closing the last descriptor releases the lock
    folder_->lock_fd = -1;
    folder_->lock_mode = 0;
  }
  folder_->mutex.unlock();
}

const RecordList& RecordFiles::AgentLock::load(std::string_view data_type) { return edit(data_type); }

RecordList& RecordFiles::AgentLock::edit(std::string_view data_type) {
  const std::string path = path_join(dir_, std::string(data_type) + ".json");
  check_no_nul(path);
  auto cached = folder_->files.find(data_type);
  // Data files are read only as regular files and never through a link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) {
    if (errno != ENOENT) throw_os(errno, path);
    // Only a data type outside the four can be missing here.
    if (cached != folder_->files.end()) folder_->files.erase(cached);
    return folder_->files[std::string(data_type)].list;
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) throw_os(errno, path);
  if (!S_ISREG(st.st_mode)) throw_os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
  const FileStamp stamp = stamp_of(st);
  if (cached != folder_->files.end() && cached->second.stamp == stamp) return cached->second.list;

  if (cached != folder_->files.end()) folder_->files.erase(cached);
  const std::string bytes = read_all(fd.fd, path, static_cast<size_t>(st.st_size));
  utf8_require_valid(bytes);
  Json value;
  try {
    value = json_loads(bytes);
  } catch (const JsonDecodeError&) {
    auto recovered = recover_cut_append(bytes);
    if (!recovered) throw;
    value = std::move(*recovered);
  }
  std::vector<Json> records;
  if (value.is_array()) {
    records.reserve(value.size());
    for (Json& r : value) records.push_back(std::move(r));
  } else if (!value.is_null()) {  // null: an empty list, so a later append works
    throw_type(std::string(data_type) + ".json must hold a list, not " + py_type_name(value));
  }
  CachedFile& entry = folder_->files[std::string(data_type)];
  entry.stamp = stamp;
  entry.list.assign(std::move(records));
  entry.list.mark_synced();
  entry.disk_matches = false;  // the next save rewrites the file whole
  return entry.list;
}

void RecordFiles::AgentLock::save(std::string_view data_type) {
  const std::string path = path_join(dir_, std::string(data_type) + ".json");
  auto it = folder_->files.find(data_type);
  if (it == folder_->files.end()) throw_value("save without a loaded list");
  CachedFile& entry = it->second;
  RecordList& list = entry.list;
  try {
    if (!append_in_place(path, entry)) {
      store::atomic_write_file(path, list.bytes());
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) throw_os(errno, path);
      entry.stamp = stamp_of(st);
    }
    entry.disk_matches = true;
    list.mark_synced();
  } catch (...) {
    // The cached list holds a change the disk does not: read again next time.
    folder_->files.erase(it);
    throw;
  }
}

bool RecordFiles::AgentLock::append_in_place(const std::string& path, CachedFile& entry) {
  // Records added to a non-empty list whose file we wrote last: write only
  // the new tail over the closing "\n]", instead of the whole file. A writer
  // that dies inside this leaves the cut shape recover_cut_append takes back.
  const RecordList& list = entry.list;
  if (!entry.disk_matches || !list.only_appended() || list.synced_count() == 0 ||
      list.size() == list.synced_count())
    return false;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return false;
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !(stamp_of(st) == entry.stamp)) return false;
  const size_t from = list.synced_length() - 2;
  pwrite_all(fd.fd, std::string_view(list.bytes()).substr(from), static_cast<off_t>(from), path);
  if (::fstat(fd.fd, &st) != 0) throw_os(errno, path);
  entry.stamp = stamp_of(st);
  return true;
}

std::vector<std::string> RecordFiles::list_agents() const {
  if (!is_dir(agents_)) return {};
  std::vector<std::string> out;
  for (auto& name : list_dir(agents_))
    if (is_dir(path_join(agents_, name))) out.push_back(std::move(name));
  return out;
}

void RecordFiles::AgentLock::drop_cached() { folder_->files.clear(); }

bool RecordFiles::delete_agent(std::string_view agent_id) {
  const std::string dir = agent_path(agent_id);
  if (!py_exists(dir)) return false;
  // Held alone, so no writer here or in another process is inside a change.
  AgentLock lock(*this, agent_id, Access::Change);
  lock.drop_cached();
  remove_tree(dir);
  return true;
}

}  // namespace vm::recallbase
