// MemoryDAG: the working face of the memory history. It owns one Blobvault,
// one staging list shared by all agents, and the id of the agent whose head
// ref commit, log, checkout, export_state and search use.
//
// Thread safety: the staging list, the current agent and the tip (below) are
// guarded by one mutex. add() writes its blob outside the lock and appends
// under it, so concurrent adds lose nothing. commit() holds the lock from reading the
// current agent to dropping what it committed, so a commit takes exactly the
// blobs staged before it and two commits never take the same blob. The other
// operations read the current agent once, under the lock, then work unlocked.
//
// Among processes: every ref move holds the store's refs lock from its
// check of the refs its answer was made from to the ref it writes. A commit
// builds on the head it read without that lock, then writes its objects and
// moves the head under it only if the head is still the one it built on;
// when the head moved meanwhile (a checkout, another process's commit) it
// leaves the lock and builds again on the head there now. So a commit's
// parent is always the head it replaces, and no move is undone.
//
// Between commits the DAG keeps the last commit it wrote with its tree's
// encoding open (the tip), so the next commit on that line hashes and
// compresses only its new entries. The tip is used only when the agent's
// head (read from disk each time) names that commit and both object files
// are still the very files written then; otherwise the parent is read from
// disk.
//
// "Not found" answers are maps with a single "error" key, empty lists or
// std::nullopt, as each operation states. Misuse raises ValueError with a
// fixed message; an empty staging list at commit raises NothingToCommit.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/before_store.hpp"
#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "memory/blobvault/blobvault.hpp"
#include "memory/blobvault/records.hpp"
#include "memory/blobvault/tree_text.hpp"

namespace vm::blobvault {

// The fields of an add() call; the lists and map are JSON values, empty when
// the caller gave null.
struct NewMemory {
  std::string content;
  std::string memory_type = "episodic";
  double importance = 0.5;
  Json tags = Json::array();
  Json keywords = Json::array();
  Json persons = Json::array();
  Json metadata = Json::object();
};

class MemoryDAG {
 public:
  // `data_root`: as Blobvault's.
  explicit MemoryDAG(std::string_view root_path = "./.zonvik", std::string_view data_root = {});

  const std::shared_ptr<Blobvault>& store() const { return store_; }

  // ---- staging and commit ----
  void set_agent(std::string agent_id);
  std::string current_agent() const;
  // A memory's blob as written, not yet staged.
  struct Staged {
    MemoryBlob blob;
    std::string id;  // the blob's id, computed once: staged blobs never change
  };
  // Stores the blob at once, then stages it; returns its id, handed to
  // `before_store` before the blob is written.
  std::string add(NewMemory memory, const BeforeStore<std::string>& before_store = {});
  // add() in two steps, for a caller that stores something of its own in
  // between: write() stores the blob and stages nothing (an error leaves
  // nothing staged); stage() then stages it, with no disk access.
  Staged write(NewMemory memory, const BeforeStore<std::string>& before_store = {}) const;
  void stage(Staged written);
  // The staged blobs in staging order (copies).
  std::vector<MemoryBlob> index() const;
  // {"staged", "memories", "current_agent", "head"}.
  Json status() const;
  void reset();
  // Commits every staged blob onto the current agent's line; returns the id.
  // `before_move`, when given, is called with the commit's id once the
  // commit is written, under the refs lock, just before the head moves to
  // it: a caller stores there what must exist before the commit is reached
  // (a record naming it). When it throws, the head stays and the blobs stay
  // staged. `after_move`, when given, is called next, still under the lock,
  // once the head has moved: the rest of a change that must not be in place
  // without the move (the record renamed into place). When the move (its
  // flush included) or `after_move` throws, the head is moved back from the
  // commit to where it was and the blobs stay staged. `before_store` gets the
  // commit's id before its objects are written, holding the staging mutex
  // (which every binding waits for without the GIL) but no store lock; when
  // the head moved before the commit could be placed on it, the commit is
  // made again and its new id handed over again.
  std::string commit(std::string_view message, const std::optional<std::string>& author,
                     const std::function<void(const std::string&)>& before_move = {},
                     const std::function<void()>& after_move = {},
                     const BeforeStore<std::string>& before_store = {});

  // ---- history reading ----
  Json log(int64_t limit = 10) const;
  Json show(std::string_view sha) const;
  Json diff(std::string_view sha_a, std::string_view sha_b) const;

  // ---- checkout, branches and tags ----
  // Each hands its answer to `before_store` before its ref moves, holding no
  // lock (again when a ref it read moved before it could take the lock).
  Json checkout(std::string_view sha, const BeforeStore<Json>& before_store = {}) const;
  std::string branch(std::string_view name, const std::optional<std::string>& from_sha,
                     const BeforeStore<std::string>& before_store = {}) const;
  Json checkout_branch(std::string_view name, const BeforeStore<Json>& before_store = {}) const;
  RefListing list_branches() const { return store_->list_branches(); }
  std::string tag(std::string_view name, const std::optional<std::string>& sha,
                  const BeforeStore<std::string>& before_store = {}) const;
  RefListing list_tags() const { return store_->list_tags(); }

  // ---- state export and search ----
  Json export_state(const std::optional<std::string>& sha) const;
  Json search(std::string_view query, const std::optional<std::string>& memory_type, int64_t limit = 10) const;

 private:
  // Entries of the tree named by a commit id, or nullopt when the commit or
  // its tree cannot be read.
  std::optional<CognitiveTree> tree_of(std::string_view commit_sha) const;
  // Starts a new tree with the entries of the tree of a parent commit; leaves
  // it empty when the commit or its tree cannot be read.
  void start_from_parent_tree(std::string_view commit_sha, TreeTextBuilder& tree) const;

  // The last commit written here and its tree, both as written then.
  struct Tip {
    std::string commit_id, tree_id;
    ObjectStamp commit_stamp, tree_stamp;
    std::unique_ptr<TreeEncoder> tree;
  };
  // The open encoding of the parent's tree when the tip is that parent and
  // unchanged on disk; null otherwise. The tip is used up either way.
  std::unique_ptr<TreeEncoder> take_tip(const std::string& parent);
  // Keeps the commit just stored as the tip; none when the stamps of its
  // files cannot be had (nothing raises once the head has moved).
  void keep_tip(std::string commit_id, std::string tree_id, std::unique_ptr<TreeEncoder> tree) noexcept;
  // The commit a new branch or tag names.
  std::string start_point(const std::optional<std::string>& given, const std::string& agent, const char* error) const;
  // checkout()'s answer for commit `sha`, read before any ref moves.
  Json checkout_answer(std::string_view sha) const;
  // A branch or tag moved to `given`, or else to the agent's head.
  std::string move_named_ref(const std::optional<std::string>& given, const std::string& agent, const char* error,
                             const BeforeStore<std::string>& before_store,
                             const std::function<void(const store::PathLock&, const std::string&)>& move) const;
  // A new commit of the staged blobs on `parent` (the agent's head as read):
  // its tree and commit objects encoded, nothing written.
  struct Built {
    std::string commit_id, tree_id;
    std::string commit_bytes, tree_bytes;  // the object files' bytes
    std::unique_ptr<TreeEncoder> tree;
  };
  Built build_commit(const std::string& agent, const std::optional<std::string>& parent, std::string_view message,
                     const std::optional<std::string>& author);
  // Stores both objects of a built commit unless there; answers whether
  // both were written here (not found there).
  bool write_built(Built& built) const;

  std::shared_ptr<Blobvault> store_;
  mutable ForkGuardedMutex mutex_;
  std::vector<Staged> index_;
  std::string current_agent_ = "default";
  std::optional<Tip> tip_;  // used only by commit, under the lock
};

}  // namespace vm::blobvault
