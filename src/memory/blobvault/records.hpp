// The three kinds of history object (blob, tree, commit), their map form and
// their id. Field values are held as JSON values, not as C++ scalars, because
// a record read back from disk adopts whatever the stored map held (an
// integral importance stays an integer) and the id must hash exactly that.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vm::blobvault {

// The text under "type" in each stored object.
inline constexpr std::string_view kTypeBlob = "blob";
inline constexpr std::string_view kTypeTree = "tree";
inline constexpr std::string_view kTypeCommit = "commit";

// json.dumps(value, sort_keys=True): the bytes that are hashed and stored.
std::string canonical_text(const Json& value);
// SHA-256 of the canonical text, 64 lower-case hex digits.
std::string object_id(const Json& value);

// One staged memory.
struct MemoryBlob {
  Json content;
  Json memory_type = "episodic";
  Json importance = 0.5;
  Json tags = Json::array();
  Json keywords = Json::array();
  Json persons = Json::array();
  Json metadata = Json::object();
  Json created_at;  // set by the factory or by from_dict

  // A blob whose created_at is the current local time.
  static MemoryBlob now(Json content);

  Json to_dict() const;
  // Adopts the stored values unconverted; a missing "content" throws
  // KeyError("content"). `data` must be a map.
  static MemoryBlob from_dict(const Json& data);
  std::string sha() const { return object_id(to_dict()); }
};

// One reference from a tree to a blob.
struct TreeEntry {
  Json mode, sha, path, name;
  Json to_dict() const;
};

// One snapshot: entries in insertion order, duplicates allowed.
struct CognitiveTree {
  std::vector<TreeEntry> entries;

  Json to_dict() const;
  // Each element of "entries" must be a map with exactly mode, sha, path and
  // name; anything else throws TypeError and no tree is built.
  static CognitiveTree from_dict(const Json& data);
  std::string sha() const { return object_id(to_dict()); }
};

// One commit.
struct MemoryCommit {
  Json tree_sha, message, author, agent_id;
  Json parents = Json::array();
  Json timestamp;
  Json stats = Json::object();

  Json to_dict() const;
  // "tree" and "message" are required (KeyError, "tree" first); author and
  // agent_id default to "system"; a missing timestamp reads the clock.
  static MemoryCommit from_dict(const Json& data);
  std::string sha() const { return object_id(to_dict()); }
};

}  // namespace vm::blobvault
