// Term ids for the code search: each distinct word gets one number, for good.
// Successive versions of an agent's search index share one dictionary, so the
// word lists of a file that did not change are reused as they are, without
// looking their words up again. Ids are never taken back; a dictionary that
// has collected many more words than the index still uses is replaced by a
// fresh one at the next full build.
//
// Thread-safe: an index being built adds words while searches over an older
// index look words up.
#pragma once
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fork_guard.hpp"

namespace vm::codefinder {

constexpr uint32_t kNoTerm = 0xFFFFFFFFu;

class TermDictionary {
 public:
  // Holds the dictionary for writing while one batch of words is added, so
  // each word costs a lookup and no lock.
  class Writer {
   public:
    explicit Writer(TermDictionary& d) : d_(d), lock_(d.mu_) {}
    // The id of `term`, given a new one when it has none.
    uint32_t intern(std::string_view term) {
      auto it = d_.ids_.find(term);
      if (it != d_.ids_.end()) return it->second;
      const auto id = static_cast<uint32_t>(d_.ids_.size());
      d_.ids_.emplace(std::string(term), id);
      return id;
    }

   private:
    TermDictionary& d_;
    std::unique_lock<ForkGuardedSharedMutex> lock_;
  };

  // The id of `term`, or kNoTerm when it has none.
  uint32_t find(std::string_view term) const {
    std::shared_lock lock(mu_);
    auto it = ids_.find(term);
    return it == ids_.end() ? kNoTerm : it->second;
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return ids_.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable ForkGuardedSharedMutex mu_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
};

}  // namespace vm::codefinder
