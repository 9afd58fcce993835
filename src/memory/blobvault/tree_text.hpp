// Building the canonical text of a tree that extends another tree.
//
// A commit's tree repeats every entry of its parent's tree and appends the
// newly staged ones, so its canonical text is the parent's text with the new
// entries spliced in before the closing "]". Recognising the parent's text
// as canonical avoids parsing and re-serialising every earlier entry on each
// commit. Only text that canonical_text() itself would produce is accepted;
// anything else (another writer's spacing or escapes, extra keys, non-text
// fields) is refused, and the caller builds from the parsed tree instead.
//
// TreeEncoder keeps the id hash and the zlib stream of such a text open at
// the point where entries are appended, so a commit that extends the tree of
// the commit before it hashes and compresses only the new entries.
#pragma once
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "base/zlib_codec.hpp"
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
  // The text without its closing '], "type": "tree"}'.
  const std::string& body() const { return body_; }

  // What append() adds to the body for one more entry.
  static std::string entry_piece(const TreeEntry& entry, bool first);

 private:
  std::string body_;  // '{"entries": [' and the entries so far
  size_t count_ = 0;
};

class TreeEncoder {
 public:
  // Opens the encoding of the tree a builder holds (its body is read once).
  explicit TreeEncoder(const TreeTextBuilder& start);

  void append(const TreeEntry& entry);
  size_t entry_count() const { return count_; }
  // The id of the tree's canonical text and that text's object-file bytes
  // (zlib_compress at the default level). Both leave the encoder open.
  std::string id() const;
  std::string compressed() const;

 private:
  void feed(std::string_view piece);

  Sha256 hash_;
  ZlibWriter zlib_;
  size_t count_ = 0;
};

}  // namespace vm::blobvault
