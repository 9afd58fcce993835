// Building the canonical text of a tree that extends another tree.
//
// A commit's tree repeats every entry of its parent's tree and appends the
// newly staged ones, so its canonical text is the parent's text with the new
// entries spliced in before the closing "]". Recognising the parent's text
// as canonical avoids parsing and re-serialising every earlier entry on each
// commit. Only text that canonical_text() itself would produce is accepted;
// anything else (another writer's spacing or escapes, extra keys, non-text
// fields) is refused, and the caller builds from the parsed tree instead.
#pragma once
#include <string>
#include <string_view>

#include "memory/blobvault/records.hpp"

namespace vm::blobvault {

class TreeTextBuilder {
 public:
  // Starts with no entries.
  TreeTextBuilder();
  // Starts from the canonical text of a tree whose entries hold only text
  // fields. Returns false, and leaves the builder unchanged, for any other text.
  bool start_from(std::string_view tree_text);

  void append(const TreeEntry& entry);
  size_t entry_count() const { return count_; }
  // canonical_text(tree.to_dict()) of the tree built so far.
  std::string text() const;

 private:
  std::string body_;  // '{"entries": [' and the entries so far
  size_t count_ = 0;
};

}  // namespace vm::blobvault
