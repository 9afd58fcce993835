// A set of texts that remembers first-insertion order, so keyword lists and
// distinct names come out the same on every run (and so do the embedding
// texts built from them, and the embedding cache hits that depend on those).
#pragma once
#include <string>
#include <unordered_set>
#include <vector>

namespace vm::codeingest {

class TextSet {
 public:
  void add(std::string s) {
    if (seen_.insert(s).second) items_.push_back(std::move(s));
  }
  const std::vector<std::string>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> items_;
};

}  // namespace vm::codeingest
