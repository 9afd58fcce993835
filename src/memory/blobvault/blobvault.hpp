// Blobvault: the on-disk store of the memory history.
//
// Objects: each blob, tree and commit is one file objects/<2 hex>/<62 hex>
// holding the zlib-compressed canonical text of its map; the file name is the
// SHA-256 of that text. Objects are written once and never rewritten by the
// store operations.
//
// Refs: HEAD, refs/heads/<branch>, refs/tags/<tag>, refs/agents/<agent id>,
// one-line text files naming commits. Names are checked against the ref-name
// rule (names.hpp) before they become paths.
//
// Every file is replaced by a rename from a temporary file in the root, so
// readers never see a torn object or ref. The store keeps no cache and no
// mutable state; it is safe to use from several threads, and several stores
// over one root see each other's files at once. "Not found" answers are
// std::nullopt; file-system, zlib, UTF-8 and JSON errors propagate.
//
// Every ref move (HEAD included) is made under the refs lock, lock_refs():
// the plain setters take it for their one write; a caller that reads refs,
// checks them and then moves one (a commit, a checkout) holds the lock
// across all of that and moves the ref with the setters that take the held
// lock. Reads take no lock.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/before_store.hpp"
#include "base/json.hpp"
#include "store/file_stamp.hpp"
#include "store/path_lock.hpp"
#include "memory/blobvault/records.hpp"

namespace vm::blobvault {

// A ref listing: (name, trimmed value) in directory order.
using RefListing = std::vector<std::pair<std::string, std::string>>;

// What stat() tells of one object file. The store puts every object file in
// place by a rename (a new inode), and a rewrite in place by anything else
// changes its times, so an equal stamp means the very file seen before, with
// the content it had then.
using ObjectStamp = store::FileStamp;

class Blobvault {
 public:
  // Makes the root absolute (os.path.abspath) and creates the folders and,
  // when missing, HEAD. `data_root`, when given, is the data folder the
  // root lies in (the memory root of <root>/.zonvik): every folder below it,
  // the store's root included, must be a real folder, never a link.
  explicit Blobvault(std::string_view root_path = "./.zonvik", std::string_view data_root = {});

  const std::string& root_path() const { return root_path_; }
  const std::string& objects_path() const { return objects_path_; }
  const std::string& refs_path() const { return refs_path_; }
  const std::string& heads_path() const { return heads_path_; }
  const std::string& tags_path() const { return tags_path_; }
  const std::string& agents_path() const { return agents_path_; }

  // objects, refs/heads, refs/tags, refs/agents, and HEAD holding
  // "ref: refs/heads/main\n" when nothing exists there.
  void ensure_dirs() const;

  // ---- objects ----
  // ValueError for an invalid id.
  std::string object_path(std::string_view sha) const;
  // Writes obj_data's canonical text under sha, replacing any file there.
  // The id is not checked against the content. Returns sha, handed to
  // `before_store` before the file is written.
  std::string write_object(const Json& obj_data, std::string_view sha,
                           const BeforeStore<std::string>& before_store = {}) const;
  // The stored map; nullopt for an invalid id, a missing file or JSON null.
  // A stored value that is neither a map nor null is a TypeError.
  std::optional<Json> read_object(std::string_view sha) const;
  bool object_exists(std::string_view sha) const;

  // Writes the map under its own id unless an object of that id exists;
  // returns the id, handed to `before_store` before anything is written.
  // The canonical text is encoded once for hash and file.
  std::string store_object(const Json& obj_data, const BeforeStore<std::string>& before_store = {}) const;
  // The same for a text the caller knows to be canonical.
  std::string store_text(std::string_view canonical, const BeforeStore<std::string>& before_store = {}) const;
  // The same for an object whose id the caller has computed: unless an
  // object of id `sha` exists, writes the bytes `zlib_bytes` makes, which must
  // be zlib_compress of the canonical text hashing to `sha` (it is called
  // only then). Returns whether it wrote.
  bool store_encoded(std::string_view sha, const std::function<std::string()>& zlib_bytes) const;
  // The stamp of whatever is at an object's path, for a cache of objects
  // read; nullopt for an invalid id, when nothing is there, or when the stat
  // failed (the cache entry is then dropped).
  std::optional<ObjectStamp> object_stamp(std::string_view sha) const;
  // The decompressed text of an object, before decoding; nullopt for an
  // invalid id or a missing file.
  std::optional<std::string> read_object_text(std::string_view sha) const;
  // Decodes an object's text as read_object does.
  static std::optional<Json> decode_object(std::string_view text);
  // The map when it is non-empty and its "type" equals `type`.
  static std::optional<Json> of_type(std::optional<Json> data, std::string_view type);
  std::string store_blob(const MemoryBlob& blob, const BeforeStore<std::string>& before_store = {}) const {
    return store_object(blob.to_dict(), before_store);
  }
  std::string store_tree(const CognitiveTree& tree) const { return store_object(tree.to_dict()); }
  std::string store_commit(const MemoryCommit& commit) const { return store_object(commit.to_dict()); }

  // The stored map when it is non-empty and its "type" equals `type`.
  std::optional<Json> read_typed(std::string_view sha, std::string_view type) const;
  std::optional<MemoryBlob> get_blob(std::string_view sha) const;
  std::optional<CognitiveTree> get_tree(std::string_view sha) const;
  std::optional<MemoryCommit> get_commit(std::string_view sha) const;

  // ---- refs ----
  // HEAD, one symbolic level resolved. OSError when HEAD is missing.
  std::optional<std::string> get_head() const;
  // symbolic: "ref: <valid ref path>\n"; otherwise "<value>\n".
  void set_head(std::string_view ref_or_sha, bool symbolic = true) const;
  // The trimmed content of a ref file, nullopt when nothing exists there.
  std::optional<std::string> resolve_ref(std::string_view ref_path) const;
  // Writes sha alone (no line feed), creating the ref's folders.
  void update_ref(std::string_view ref_path, std::string_view sha) const;
  void update_ref(const store::PathLock& held, std::string_view ref_path, std::string_view sha) const;

  std::optional<std::string> get_branch(std::string_view name) const;
  void set_branch(std::string_view name, std::string_view sha) const;
  void set_branch(const store::PathLock& held, std::string_view name, std::string_view sha) const;
  RefListing list_branches() const;
  void create_tag(std::string_view name, std::string_view sha) const;
  void create_tag(const store::PathLock& held, std::string_view name, std::string_view sha) const;
  std::optional<std::string> get_tag(std::string_view name) const;
  RefListing list_tags() const;
  std::optional<std::string> get_agent_head(std::string_view agent_id) const;
  void set_agent_head(std::string_view agent_id, std::string_view sha) const;
  void set_agent_head(const store::PathLock& held, std::string_view agent_id, std::string_view sha) const;
  // Moves the agent's head back to `before` (nullopt: the agent had none, so
  // its ref is removed) when it still names `moved_to`, the value a change
  // moved it to; a head moved since by anyone else stays. A step that fails
  // raises its error after a line to standard error that names the ref, the
  // commit it stays on and the one it had. Every ref a change moves back is
  // moved here, so every such failure is told.
  void move_agent_head_back(const store::PathLock& held, std::string_view agent_id,
                            const std::optional<std::string>& before, std::string_view moved_to) const;
  // The refs lock: the folder lock of the refs folder, shared by the threads
  // of this process and with other processes. Not re-entrant: a holder moves
  // refs only through the setters that take `held`.
  store::PathLock lock_refs() const;
  RefListing list_agent_refs() const;

 private:
  void write_object_bytes(std::string_view sha, std::string_view zlib_bytes) const;
  // Atomically writes a file below the root, making its folder only when the
  // write finds it missing (after the first write there it exists).
  void write_store_file(const std::string& path, std::string_view bytes) const;
  std::optional<std::string> get_family(std::string_view prefix, std::string_view name) const;
  void set_family(std::string_view prefix, std::string_view name, std::string_view sha) const;
  void set_family(const store::PathLock& held, std::string_view prefix, std::string_view name,
                  std::string_view sha) const;
  RefListing list_family(const std::string& folder, std::string_view prefix) const;
  void list_folder(const std::string& folder, const std::string& name_prefix, std::string_view ref_prefix,
                   RefListing& out) const;
  std::string read_ref_file(const std::string& path) const;

  std::string root_path_, data_root_, objects_path_, refs_path_, heads_path_, tags_path_, agents_path_;
};

}  // namespace vm::blobvault
