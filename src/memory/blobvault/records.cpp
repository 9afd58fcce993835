/*
 * Converts blobs, trees and commits to and from JSON maps, and derives each object's id as the
 * SHA-256 of its key-sorted JSON dump. to_dict writes a "type" field, and from_dict never reads
 * it. from_dict adopts stored values unconverted and fills defaults for absent optional keys.
 * Missing required keys, or malformed tree entries, raise key or type errors worded like Python's.
 */
#include "memory/blobvault/records.hpp"

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/sha256.hpp"

namespace vm::blobvault {
namespace {

// data.get(key, fallback) without copying the fallback when the key exists.
Json get_or(const Json& data, const char* key, Json fallback) {
  auto it = data.find(key);
  return it == data.end() ? std::move(fallback) : *it;
}

const Json& require(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) throw_key(key);
  return *it;
}

// The keyword-argument call TreeEntry(**element), with Python's complaints.
TreeEntry entry_from_map(const Json& element) {
  if (!element.is_object()) {
    throw_type(std::string("TreeEntry() argument after ** must be a mapping, not ") + py_type_name(element));
  }
  static const char* const kFields[] = {"mode", "sha", "path", "name"};
  // Unknown keys are checked before missing ones, so {"mode", "sha", "extra"} reports 'extra' as
  // unexpected rather than 'path' as missing.
  for (const auto& [key, _] : element.items()) {
    bool known = false;
    for (const char* f : kFields) known = known || key == f;
    if (!known) {
      throw_type("TreeEntry.__init__() got an unexpected keyword argument '" + key + "'");
    }
  }
  TreeEntry e;
  Json* slots[] = {&e.mode, &e.sha, &e.path, &e.name};
  // Fields are checked in the order mode, sha, path, name, so when both path and name are absent
  // the error names 'path'.
  for (int i = 0; i < 4; ++i) {
    auto it = element.find(kFields[i]);
    if (it == element.end()) {
      throw_type(std::string("TreeEntry.__init__() missing 1 required positional argument: '") + kFields[i] + "'");
    }
    *slots[i] = *it;
  }
  return e;
}

}  // namespace

std::string canonical_text(const Json& value) {
  DumpOptions opts;
  opts.sort_keys = true;
  // Sorting keys makes two maps with the same members but different insertion order give the same
  // text, and therefore the same id.
  return json_dumps(value, opts);
}

std::string object_id(const Json& value) { return sha256_hex(canonical_text(value)); }

MemoryBlob MemoryBlob::now(Json content) {
  MemoryBlob b;
  b.content = std::move(content);
  b.created_at = now_iso();
  return b;
}

Json MemoryBlob::to_dict() const {
  Json d = Json::object();
  d["type"] = kTypeBlob;
  d["content"] = content;
  d["memory_type"] = memory_type;
  d["importance"] = importance;
  d["tags"] = tags;
  d["keywords"] = keywords;
  d["persons"] = persons;
  d["metadata"] = metadata;
  d["created_at"] = created_at;
  return d;
}

MemoryBlob MemoryBlob::from_dict(const Json& data) {
  MemoryBlob b;
  b.content = require(data, "content");
  b.memory_type = get_or(data, "memory_type", "episodic");
  b.importance = get_or(data, "importance", 0.5);
  b.tags = get_or(data, "tags", Json::array());
  b.keywords = get_or(data, "keywords", Json::array());
  b.persons = get_or(data, "persons", Json::array());
  b.metadata = get_or(data, "metadata", Json::object());
  auto it = data.find("created_at");
  // The clock is read only when the key is absent, so such a map read back at two different times
  // yields blobs with different ids.
  b.created_at = it == data.end() ? Json(now_iso()) : *it;
  return b;
}

Json TreeEntry::to_dict() const {
  Json d = Json::object();
  d["mode"] = mode;
  d["sha"] = sha;
  d["path"] = path;
  d["name"] = name;
  return d;
}

Json CognitiveTree::to_dict() const {
  Json list = Json::array();
  // The list is already an array, so reserving its storage avoids repeated growth while every
  // entry is pushed.
  list.get_ref<Json::array_t&>().reserve(entries.size());
  for (const auto& e : entries) list.push_back(e.to_dict());
  Json d = Json::object();
  d["type"] = kTypeTree;
  d["entries"] = std::move(list);
  return d;
}

CognitiveTree CognitiveTree::from_dict(const Json& data) {
  CognitiveTree t;
  auto it = data.find("entries");
  // A missing "entries" key gives an empty tree, while a present value that is not a list throws.
  if (it == data.end()) return t;
  if (!it->is_array()) {
    // Python would iterate whatever is stored; only a list is meaningful here.
    throw_type(std::string("'") + py_type_name(*it) + "' object is not iterable");
  }
  t.entries.reserve(it->size());
  // The first bad element's TypeError propagates and the partly filled tree is discarded.
  for (const auto& element : *it) t.entries.push_back(entry_from_map(element));
  return t;
}

Json MemoryCommit::to_dict() const {
  Json d = Json::object();
  d["type"] = kTypeCommit;
  d["tree"] = tree_sha;
  d["parents"] = parents;
  d["author"] = author;
  d["agent_id"] = agent_id;
  d["message"] = message;
  d["timestamp"] = timestamp;
  d["stats"] = stats;
  return d;
}

MemoryCommit MemoryCommit::from_dict(const Json& data) {
  MemoryCommit c;
  c.tree_sha = require(data, "tree");
  c.message = require(data, "message");
  c.author = get_or(data, "author", "system");
  c.agent_id = get_or(data, "agent_id", "system");
  c.parents = get_or(data, "parents", Json::array());
  auto it = data.find("timestamp");
  // As with a blob's created_at, a missing timestamp makes the commit id depend on when it was
  // read.
  c.timestamp = it == data.end() ? Json(now_iso()) : *it;
  c.stats = get_or(data, "stats", Json::object());
  return c;
}

}  // namespace vm::blobvault
