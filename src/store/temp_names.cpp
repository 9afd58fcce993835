#include "store/temp_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "store/data_files.hpp"
#include "store/file_stamp.hpp"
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

// The files a clean-up knows by their names: a temporary name, an owner
// file, an owner file being made the named way (".tmp-<token>.new"), and
// the folder's lock of such makings (".tmp-making").
enum class TempKind { kName, kOwner, kNew, kMaking };

constexpr std::string_view kNewSuffix = ".new";
constexpr std::string_view kMakingName = ".tmp-making";

bool is_token(std::string_view s) {
  return s.size() == kTokenLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The token of a temporary name or an owner file's name (empty for the
// making lock), or nothing; `kind` tells which. Names of the form
// ".tmp-<digits>-<n>", which earlier versions gave their temporary files,
// are temporary names without an owner file.
std::optional<std::string_view> temp_token(std::string_view name, TempKind& kind) {
  if (name == kMakingName) {
    kind = TempKind::kMaking;
    return std::string_view();
  }
  if (name.substr(0, kTempPrefix.size()) != kTempPrefix) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  if (name.size() == kTokenLength + kNewSuffix.size() && name.substr(kTokenLength) == kNewSuffix) {
    kind = TempKind::kNew;
    return is_token(name.substr(0, kTokenLength)) ? std::optional(name.substr(0, kTokenLength)) : std::nullopt;
  }
  const size_t dash = name.find('-');
  const std::string_view token = name.substr(0, dash);
  if (dash == std::string_view::npos) {
    kind = TempKind::kOwner;
    return is_token(token) ? std::optional(token) : std::nullopt;
  }
  kind = TempKind::kName;
  const bool digits =
      !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::string_view n = name.substr(dash + 1);
  if (n.empty() || !(digits || is_token(token))) return std::nullopt;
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

// Takes a lock for a maker: any failure (a file system without working
// locks) is an error of the write, raised at once.
void take_lock(int fd, int how, const std::string& for_path) {
  while (::flock(fd, how) != 0)
    if (errno != EINTR) throw_os(errno, for_path);
}

std::string owner_path(const std::string& dir, const std::string& token) {
  const std::string name = std::string(kTempPrefix) + token;
  return dir.empty() ? name : path_join(dir, name);
}

// Gives the unnamed file `fd` the name `path`: false where this system
// cannot (neither a link of the descriptor itself nor one through /proc is
// allowed), so the caller makes the owner file the named way.
bool link_unnamed(int fd, const std::string& path) {
  // A link of the descriptor itself needs a capability most processes lack;
  // once refused, every later owner file goes through /proc at once.
  static std::atomic<bool> empty_path_refused{false};
  if (!empty_path_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    empty_path_refused.store(true, std::memory_order_relaxed);
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives `owner` the owner file `fd`, just linked under `path` with `token`:
// from here on its end removes the file. Allocates nothing, so nothing fails
// between the link and the owner holding it.
void hold_owner_file(TempOwner& owner, UniqueFd fd, std::string& token, std::string& path) noexcept {
  owner.token = std::move(token);
  owner.file = std::move(path);
  owner.generation = fork_generation();
  owner.fd = fd.release();
}

// The owner file made unnamed (O_TMPFILE), locked, then linked under a new
// token's name: no other process ever sees it unlocked. False where the file
// system cannot make or link such a file.
bool make_owner_unnamed(const std::string& dir, const std::string& for_path, TempOwner& owner) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    throw_os(errno, for_path);
  }
  take_lock(fd.get(), LOCK_EX | LOCK_NB, for_path);
  for (int attempt = 0;; ++attempt) {
    std::string token = random_token();
    std::string path = owner_path(dir, token);
    if (link_unnamed(fd.get(), path)) {
      hold_owner_file(owner, std::move(fd), token, path);
      return true;
    }
    if (errno == EEXIST && attempt < 100) continue;  // a token already taken
    if (errno == ENOENT || errno == EPERM || errno == EOPNOTSUPP) return false;
    throw_os(errno, for_path);
  }
}

// Whether the making lock `fd`, held exclusively, is the one at `making`,
// so its name may go: one removed before it was locked here may have been
// made again by a maker that holds it now. Unknown (a failed stat) is no.
bool making_lock_at_its_name(int fd, const std::string& making) {
  return held_file_is_at_if_known(fd, making);
}

// When this process loaded, on the coarse clock that file times are set
// from, so a file made after it never reads as older.
const timespec kLoaded = [] {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}();

// Whether the open file `fd` was made before this process loaded (its
// modification time: nothing writes to a making lock). A maker makes the
// making lock, then locks it: in between, only its age tells it from one a
// maker killed there left. Unknown (a failed stat) is no.
bool made_before_load(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_mtim.tv_sec < kLoaded.tv_sec ||
         (st.st_mtim.tv_sec == kLoaded.tv_sec && st.st_mtim.tv_nsec < kLoaded.tv_nsec);
}

// Gives up the making lock, removing it when no other maker holds it.
void drop_making_lock(UniqueFd fd, const std::string& making) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && making_lock_at_its_name(fd.get(), making))
    ::unlink(making.c_str());
}

// The folder's making lock (".tmp-making"), opened (made when missing) and
// held shared: the file at that name once locked, as a maker ending or a
// clean-up may remove it while it is taken.
UniqueFd take_making_lock(const std::string& making, const std::string& for_path) {
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(making.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) throw_os(errno, for_path);
    bool at_its_name = false;
    try {
      take_lock(fd.get(), LOCK_SH, for_path);
      at_its_name = held_file_is_at(fd.get(), making, false, for_path);
    } catch (const OSErrorEx& e) {
      // Perhaps made here: it goes unless another maker holds it. A failed
      // stat is no missing file.
      drop_making_lock(std::move(fd), making);
      throw_os(e.err(), for_path);
    } catch (...) {
      drop_making_lock(std::move(fd), making);
      throw;
    }
    if (at_its_name) return fd;
    if (attempt >= 100) throw_os(EAGAIN, for_path);
  }
}

// The owner file made the named way, where a file cannot be made unnamed:
// under a name of its own (".tmp-<token>.new"), locked, then renamed to its
// owner name, where it is therefore never seen unlocked either. The maker
// holds the folder's making lock, shared, from before the ".new" name
// exists until it is gone; a clean-up removes ".new" names only while that
// lock is missing or held by itself, so only those of a killed maker.
void make_owner_named(const std::string& dir, const std::string& for_path, TempOwner& made) {
  const std::string making = dir.empty() ? std::string(kMakingName) : path_join(dir, std::string(kMakingName));
  UniqueFd guard = take_making_lock(making, for_path);
  std::string fresh;  // the ".new" name while this call has made it
  try {
    for (int attempt = 0;; ++attempt) {
      std::string token = random_token();
      std::string owner = owner_path(dir, token);
      std::string name = owner + std::string(kNewSuffix);
      UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd.valid()) {
        if (errno == EEXIST && attempt < 100) continue;  // another maker's: never removed here
        throw_os(errno, for_path);
      }
      fresh = std::move(name);
      take_lock(fd.get(), LOCK_EX | LOCK_NB, for_path);
      if (rename_no_replace(fresh, owner)) {
        hold_owner_file(made, std::move(fd), token, owner);
        drop_making_lock(std::move(guard), making);
        return;
      }
      if (errno != EEXIST || attempt >= 100) throw_os(errno, for_path);
      ::unlink(fresh.c_str());
      fresh.clear();
    }
  } catch (...) {
    // Every failure gives up the making lock (removed when no other maker
    // holds it), and the ".new" name this call made, if any.
    if (!fresh.empty()) ::unlink(fresh.c_str());
    drop_making_lock(std::move(guard), making);
    throw;
  }
}

// A new owner file in `dir`, locked before any other process can see it, so
// no clean-up ever takes it for a dead owner's.
// Made before the file, and holding it from its link on: no failure leaves
// an owner file that nothing removes. Its end takes the owner table's mutex,
// so once whole it is given to a caller that releases it after the mutex.
std::shared_ptr<TempOwner> make_owner(const std::string& dir, const std::string& for_path) {
  auto owner = std::make_shared<TempOwner>();
  if (!make_owner_unnamed(dir, for_path, *owner)) make_owner_named(dir, for_path, *owner);
  return owner;
}

std::shared_ptr<TempOwner> owner_in(const std::string& dir, const std::string& for_path) {
  OwnerTable& t = table();
  // Both released after the mutex, as an owner's end takes it: also the
  // owner just made, when recording it fails for lack of memory.
  std::shared_ptr<TempOwner> found, made;
  std::lock_guard g(t.mutex);
  std::weak_ptr<TempOwner>& slot = t.by_dir[dir];
  found = slot.lock();
  if (found && found->generation == fork_generation()) return found;
  made = make_owner(dir, for_path);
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
  TempKind kind{};
  return temp_token(name, kind).has_value();
}

void remove_stale_temps(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd.get()), &::closedir);
  if (!listing) return;
  fd.release();
  // Each token seen, with its temporary names.
  std::map<std::string, std::vector<std::string>, std::less<>> by_token;
  std::vector<std::string> fresh;  // owner files being made the named way
  bool making_seen = false;
  while (dirent* e = ::readdir(listing.get())) {
    TempKind kind{};
    const std::optional<std::string_view> token = temp_token(e->d_name, kind);
    if (!token) continue;
    if (kind == TempKind::kMaking) {
      making_seen = true;
    } else if (kind == TempKind::kNew) {
      fresh.emplace_back(e->d_name);
    } else {
      std::vector<std::string>& names = by_token[std::string(*token)];
      if (kind == TempKind::kName) names.emplace_back(e->d_name);
    }
  }
  const int dfd = ::dirfd(listing.get());
  if (making_seen || !fresh.empty()) {
    // A maker between its steps holds the making lock at its name. One
    // taken here (no maker holds it) and still at its name is a killed
    // maker's, or one a maker made and could not lock: it goes, with each
    // ".new" name listed (a killed maker's, or gone already); with none
    // there, the ".new" names go alone. A making lock alone goes only when
    // made before this process loaded: a maker between making it and
    // locking it would otherwise lose it to every clean-up and never make
    // anything while stores start in a loop. A maker that opened it
    // meanwhile finds it gone from its name once it holds it, and makes
    // another. One that cannot be looked at or taken leaves them.
    const std::string making_path = path_join(dir, std::string(kMakingName));
    UniqueFd making(::openat(dfd, std::string(kMakingName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const bool missing = !making.valid() && errno == ENOENT;
    const bool held = making.valid() && (!fresh.empty() || made_before_load(making.get())) &&
                      ::flock(making.get(), LOCK_EX | LOCK_NB) == 0 && making_lock_at_its_name(making.get(), making_path);
    if (held || missing) {
      for (const auto& name : fresh) ::unlinkat(dfd, name.c_str(), 0);
      if (held) ::unlink(making_path.c_str());
    }
  }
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
}

}  // namespace vm::store
