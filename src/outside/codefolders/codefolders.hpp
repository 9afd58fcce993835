// The coding file system: a virtual folder view over an agent's indexed files
// (grouped by language) and immutable snapshots of the agent's file contexts.
//
// Snapshots live in <root>/snapshots/<safe agent id>/<id>.json, one file each,
// written atomically; the id is the SHA-256 of the snapshot's canonical JSON.
// Ids are checked (64 lower-case hex digits) before they name a file, so a
// caller's text can never reach another path. Safe to use from many threads:
// it keeps no state of its own besides the files.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "base/before_store.hpp"
#include "base/json.hpp"

namespace vm::outside {

class Codefolders {
 public:
  // Answers an agent's list of file contexts (the store's "file_contexts").
  using ContextLoader = std::function<Json(const std::string& agent_id)>;
  Codefolders(std::string root_path, ContextLoader load_contexts);

  // "" or "/": one directory entry per language; "<language>": that
  // language's files; "<language>/<file path>" or a stored file path: the
  // file's chunks. Anything else: an empty list.
  Json list_dir(const std::string& agent_id, const std::string& path) const;
  // The new snapshot's id, or nullopt when it could not be written. The id
  // goes to `before_store` before anything is written.
  std::optional<std::string> commit_snapshot(const std::string& agent_id, const std::string& message,
                                             const BeforeStore<std::string>& before_store = {}) const;
  // Files added, removed and changed from snapshot a to b; nullopt when an id
  // is malformed or names no snapshot of this agent.
  std::optional<Json> get_diff(const std::string& agent_id, const std::string& sha_a, const std::string& sha_b) const;

  static bool valid_snapshot_id(std::string_view id);

 private:
  std::string snapshot_dir(const std::string& agent_id) const;
  std::optional<Json> load_snapshot(const std::string& agent_id, const std::string& sha) const;

  std::string root_;
  ContextLoader load_;
};

}  // namespace vm::outside
