#include "store/path_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace vm::store {
namespace {

// Canonical folder path -> its in-process mutex, kept while any guard or
// store refers to it.
std::shared_ptr<std::mutex> mutex_for(const std::string& canonical) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> g(registry_mutex);
  std::weak_ptr<std::mutex>& slot = registry[canonical];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Drop entries whose folders nobody locks any more, now and then.
  if (registry.size() > 256) {
    for (auto it = registry.begin(); it != registry.end();)
      it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return m;
}

std::string canonical_folder(const std::string& folder) {
  check_no_nul(folder);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) throw_os(errno, folder);
  return real.get();
}

}  // namespace

PathLock::PathLock(const std::string& folder) {
  const std::string canonical = canonical_folder(folder);
  mutex_ = mutex_for(canonical);
  held_ = std::unique_lock<std::mutex>(*mutex_);
  dir_ = UniqueFd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid()) throw_os(errno, folder);
  while (::flock(dir_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw_os(errno, folder);
  }
}

PathLock::~PathLock() {
  dir_.reset();  // closing the descriptor drops the flock
  held_.unlock();
}

}  // namespace vm::store
