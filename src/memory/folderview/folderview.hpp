// LocalFolderview: one agent's records in an agent memory database shown as a
// virtual folder tree ("context/episodic", "documents/knowledge", ...), each
// record one file with a generated name.
//
// A virtual path never touches the file system: every path becomes calls of
// the store, so no path can name a file outside the data folder. The view
// keeps no state beyond the store, takes no lock, and is as thread-safe as
// the store's own calls. Errors of the store pass out unchanged.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "memory/folderview/recall_port.hpp"

namespace vm::folderview {

using memory::RecallPort;

// A listing entry: name, path (no leading or trailing "/"), type
// ("directory" or "file"), size, last_modified (`date` when non-empty text,
// else now), content_type, id.
Json make_node(std::string_view name, bool is_dir, std::string_view path, const Json& size = 0,
               const Json& date = nullptr, std::string_view content_type = "file", const Json& id = nullptr);

// The id part of a listed file name: what follows the last "_", cut at its
// first "." ("2025-03-07T14-05-09_3f2a9c1e.json" -> "3f2a9c1e").
std::string file_id_part(std::string_view name);

// Entries for records of one kind under `base_path`; a record that cannot
// be made into an entry is left out. The records are taken (their texts
// move into the entries).
Json memories_to_nodes(Json memories, std::string_view base_path);
Json documents_to_nodes(Json documents, std::string_view base_path);
Json checkpoints_to_nodes(Json checkpoints, std::string_view base_path);
Json logs_to_nodes(Json logs, std::string_view base_path);

class LocalFolderview {
 public:
  explicit LocalFolderview(std::shared_ptr<RecallPort> store) : store_(std::move(store)) {}

  const std::shared_ptr<RecallPort>& store() const { return store_; }

  // The entries of the folder at `path`: a list of node maps.
  Json list_dir(const std::string& agent_id, const std::string& path) const;

  // The record behind a listed file as {"content", "metadata", "type"}, or
  // null when the path names none.
  Json read_file(const std::string& agent_id, const std::string& virtual_path) const;

  // Adds a memory ("context/<type>") or a document ("documents/<folder>[/name]")
  // and answers its id; null for any other path. With an actor, a folder the
  // actor may not write in is refused (null, nothing written). The answer
  // goes to `before_store` before the record is stored.
  Json write_file(const std::string& agent_id, const std::string& virtual_path, const std::string& content,
                  const std::optional<Json>& metadata, const std::optional<std::string>& actor = std::nullopt,
                  const BeforeStore<Json>& before_store = {}) const;

  // Removes the record behind a listed file; false when none was removed.
  // With an actor, a folder the actor may not delete in is refused.
  Json delete_file(const std::string& agent_id, const std::string& virtual_path,
                   const std::optional<std::string>& actor = std::nullopt) const;

  // Record counts of the ten leaf folders and the two totals.
  Json get_stats(const std::string& agent_id) const;

 private:
  Json find_record(const std::string& category, const std::string& agent_id, const std::string& file_name) const;
  Json list_records(const std::string& category, const std::string& agent_id, const std::string& kind) const;

  std::shared_ptr<RecallPort> store_;
};

}  // namespace vm::folderview
