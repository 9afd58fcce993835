#include "store/temp_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/fork_guard.hpp"
#include "store/unique_fd.hpp"

namespace vm::store {

// The owner of the temporary names carrying its token in one folder: the
// owner file, open and locked while any of them is in use.
struct TempOwner {
  std::string file;  // the owner file's path
  std::string token;
  int fd = -1;
  unsigned long generation = 0;
  std::atomic<unsigned long> next{0};
  ~TempOwner();
};

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr size_t kTokenLength = 16;  // 64 random bits in hex

// The token of a temporary name or an owner file's name, or nothing; `owner`
// tells which. Names of the form ".tmp-<digits>-<n>", which earlier
// versions gave their temporary files, are temporary names without an
// owner file.
std::optional<std::string_view> temp_token(std::string_view name, bool& owner) {
  if (name.substr(0, kTempPrefix.size()) != kTempPrefix) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  const size_t dash = name.find('-');
  const std::string_view token = name.substr(0, dash);
  bool hex = !token.empty(), digits = !token.empty();
  for (char c : token) {
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    digits = digits && c >= '0' && c <= '9';
  }
  owner = dash == std::string_view::npos;
  if (owner) return hex && token.size() == kTokenLength ? std::optional(token) : std::nullopt;
  const std::string_view n = name.substr(dash + 1);
  if (n.empty() || !(digits || (hex && token.size() == kTokenLength))) return std::nullopt;
  for (char c : n)
    if (c < '0' || c > '9') return std::nullopt;
  return token;
}

std::string random_token() {
  unsigned char bytes[kTokenLength / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno != EINTR) throw_os(errno, "getrandom");
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool same_file(int fd, const std::string& path) {
  struct stat held {}, now {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// The process's owners by folder, and the descriptors of every owner file
// it holds open. fork() takes the mutex with the other store mutexes
// (base/fork_guard.hpp), so a child always sees them whole.
struct OwnerTable {
  ForkGuardedMutex mutex;
  std::unordered_map<std::string, std::weak_ptr<TempOwner>> by_dir;
  std::unordered_set<int> fds;
};

OwnerTable& table();

// A forked child starts with no owner: it closes its copies of the owner
// files (they share the parent's locks, which must end with the parent) and
// makes owners of its own. The parent's owner files are never removed here.
void after_fork_in_child() {
  OwnerTable& t = table();
  for (int fd : t.fds) ::close(fd);
  t.fds.clear();
  t.by_dir = {};
}

OwnerTable& table() {
  // Never destroyed: a name may be given up during the process's exit.
  static OwnerTable* t = [] {
    auto* made = new OwnerTable;
    on_fork_child(after_fork_in_child);
    return made;
  }();
  return *t;
}

// A new owner file in `dir`, locked. A clean-up may take a fresh owner file
// for a dead owner's between its making and its locking: it is then locked
// by the clean-up or gone once locked here, and another token is tried.
std::shared_ptr<TempOwner> make_owner(const std::string& dir, const std::string& for_path) {
  auto owner = std::make_shared<TempOwner>();
  for (int attempt = 0;; ++attempt) {
    owner->token = random_token();
    const std::string name = std::string(kTempPrefix) + owner->token;
    owner->file = dir.empty() ? name : path_join(dir, name);
    UniqueFd fd(::open(owner->file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      if (errno == EEXIST && attempt < 100) continue;
      throw_os(errno, for_path);
    }
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0 && same_file(fd.get(), owner->file)) {
      owner->fd = fd.release();
      owner->generation = fork_generation();
      return owner;
    }
    if (attempt >= 100) throw_os(locked == 0 ? ENOENT : errno, for_path);
  }
}

std::shared_ptr<TempOwner> owner_in(const std::string& dir, const std::string& for_path) {
  OwnerTable& t = table();
  std::shared_ptr<TempOwner> found;  // released after the mutex, as its end takes it
  std::lock_guard g(t.mutex);
  std::weak_ptr<TempOwner>& slot = t.by_dir[dir];
  found = slot.lock();
  if (found && found->generation == fork_generation()) return found;
  std::shared_ptr<TempOwner> made = make_owner(dir, for_path);
  t.fds.insert(made->fd);
  slot = made;
  // Drop the entries of owners that have ended, now and then.
  if (t.by_dir.size() > 256) {
    for (auto it = t.by_dir.begin(); it != t.by_dir.end();)
      it = it->second.expired() ? t.by_dir.erase(it) : std::next(it);
  }
  return made;
}

}  // namespace

TempOwner::~TempOwner() {
  if (fd < 0) return;  // never made whole
  OwnerTable& t = table();
  std::lock_guard g(t.mutex);
  // An owner inherited through a fork: the child closed its copy, and the
  // file is the parent's.
  if (generation != fork_generation()) return;
  t.fds.erase(fd);
  // Removed while still locked, so no clean-up ever finds it unlocked while
  // this process uses one of its names.
  ::unlink(file.c_str());
  ::close(fd);
}

TempName::TempName(const std::string& dir, const std::string& for_path) : owner_(owner_in(dir, for_path)) {
  const std::string name = std::string(kTempPrefix) + owner_->token + "-" +
                           std::to_string(owner_->next.fetch_add(1, std::memory_order_relaxed));
  path_ = dir.empty() ? name : path_join(dir, name);
}

TempName::~TempName() = default;

void TempName::reset() {
  owner_.reset();
  path_.clear();
}

bool is_temp_name(std::string_view name) {
  bool owner = false;
  return temp_token(name, owner).has_value();
}

void remove_stale_temps(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return;
  fd.release();
  // Each token seen, with its temporary names.
  std::map<std::string, std::vector<std::string>, std::less<>> by_token;
  while (dirent* e = ::readdir(d)) {
    bool owner = false;
    const std::optional<std::string_view> token = temp_token(e->d_name, owner);
    if (!token) continue;
    std::vector<std::string>& names = by_token[std::string(*token)];
    if (!owner) names.emplace_back(e->d_name);
  }
  const int dfd = ::dirfd(d);
  for (const auto& [token, names] : by_token) {
    // The owner file is looked up now, not taken from the listing: one made
    // while the folder was read may be missing from it.
    const std::string owner = std::string(kTempPrefix) + token;
    UniqueFd held(::openat(dfd, owner.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!held.valid() && errno != ENOENT) continue;  // cannot tell: kept
    // Still held by its owner: every name it carries may be in use.
    if (held.valid() && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    for (const auto& name : names) {
      if (::unlinkat(dfd, name.c_str(), 0) == 0 || errno != EISDIR) continue;
      // A folder moved out of the way to be removed (an agent's, by a
      // process killed before it was emptied).
      try {
        remove_tree(path_join(dir, name));
      } catch (const std::exception&) {
      }
    }
    // Last, so a clean-up that stops partway still knows the rest is free.
    if (held.valid()) ::unlinkat(dfd, owner.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace vm::store
