// A set of words in first-insertion order. Python's sets have no fixed order;
// keeping the insertion order makes every sum over a set (and so every score)
// the same from run to run.
#pragma once
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vm::codefinder {

class OrderedWords {
 public:
  bool add(std::string_view w) {
    auto [it, fresh] = seen_.emplace(w);
    if (fresh) items_.push_back(*it);
    return fresh;
  }
  bool contains(std::string_view w) const { return seen_.count(std::string(w)) != 0; }
  void remove(std::string_view w) {
    if (seen_.erase(std::string(w)) == 0) return;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (*it == w) {
        items_.erase(it);
        break;
      }
    }
  }
  const std::vector<std::string>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::string> items_;
  std::unordered_set<std::string> seen_;
};

}  // namespace vm::codefinder
