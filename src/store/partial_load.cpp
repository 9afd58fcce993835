/*
 * Reports each partial load once per file state for the whole process. state_key joins the path,
 * the stamp's numbers and handle, and the size and hash of the bytes read into one string.
 * report_partial_load records that key in a process-wide set under a fork-guarded mutex, and calls
 * `say` only when the key is new.
 */
#include "store/partial_load.hpp"

#include <mutex>
#include <unordered_set>

#include "base/fork_guard.hpp"

namespace vm::store {
namespace {

ForkGuardedMutex g_reported_mutex;
std::unordered_set<std::string>& reported() {
  static std::unordered_set<std::string>& states = *new std::unordered_set<std::string>();
  return states;
}

std::string state_key(const std::string& path, const std::optional<FileStamp>& stamp, std::string_view bytes) {
  std::string key = path;
  // The NUL keeps the path apart from the digits that follow, so path "a1" with "2:" never matches
  // path "a" with "12:".
  key += '\0';
  if (stamp) {
    for (int64_t n : {static_cast<int64_t>(stamp->dev), static_cast<int64_t>(stamp->ino), stamp->size, stamp->mtime_ns,
                      stamp->ctime_ns})
      key += std::to_string(n) + ":";
  }
  if (stamp) key.append(reinterpret_cast<const char*>(stamp->handle.bytes), stamp->handle.size) += ':';
  key += std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string_view>{}(bytes));
  return key;
}

}  // namespace

void report_partial_load(std::string_view prefix, const std::string& path, const std::optional<FileStamp>& stamp,
                         std::string_view bytes, size_t kept, const std::function<void(std::string)>& say) {
  const std::string key = state_key(path, stamp, bytes);
  {
    std::lock_guard g(g_reported_mutex);
    // The key is entered before `say` runs, so two threads loading the same state print only one
    // line.
    if (!reported().insert(key).second) return;
  }
  try {
    say(std::string(prefix) + "Loaded only the first " + std::to_string(kept) + (kept == 1 ? " entry" : " entries") +
        " of " + path + ": the rest is cut short or damaged; the whole file is kept as a .corrupt- copy when it is " +
        "next written");
  } catch (...) {
    // Not said (no memory for the line): the next load of this state says it.
    std::lock_guard g(g_reported_mutex);
    // Erased under the mutex again, so the next load of this state reports it.
    reported().erase(key);
    throw;
  }
}

}  // namespace vm::store
