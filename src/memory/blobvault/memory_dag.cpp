// MemoryDAG construction, staging and commit.
#include "memory/blobvault/memory_dag.hpp"

#include <new>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json_gates.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/zlib_codec.hpp"
#include "memory/blobvault/tree_text.hpp"
#include "store/durability.hpp"

namespace vm::blobvault {
namespace {

constexpr const char* kNothingToCommit = "Nothing to commit (staging area empty)";

// The tree entry of one staged blob: its type, its id, "<type>/<id[:12]>",
// and the first 30 characters of its content with line feeds made blanks.
TreeEntry entry_for(const MemoryBlob& blob, const std::string& id) {
  const std::string& type = blob.memory_type.get_ref<const std::string&>();
  const std::string& content = blob.content.get_ref<const std::string&>();
  TreeEntry e;
  e.mode = type;
  e.sha = id;
  e.path = type + "/" + id.substr(0, 12);
  e.name = py_replace(cp_slice(content, std::nullopt, 30), "\n", " ");
  return e;
}

}  // namespace

MemoryDAG::MemoryDAG(std::string_view root_path, std::string_view data_root)
    : store_(std::make_shared<Blobvault>(root_path, data_root)) {}

void MemoryDAG::set_agent(std::string agent_id) {
  std::lock_guard lock(mutex_);
  current_agent_ = std::move(agent_id);
}

std::string MemoryDAG::current_agent() const {
  std::lock_guard lock(mutex_);
  return current_agent_;
}

std::string MemoryDAG::add(NewMemory memory, const BeforeStore<std::string>& before_store) {
  Staged written = write(std::move(memory), before_store);
  std::string id = written.id;
  stage(std::move(written));
  return id;
}

MemoryDAG::Staged MemoryDAG::write(NewMemory memory, const BeforeStore<std::string>& before_store) const {
  gate_text_list_or_none(memory.tags, "tags");
  gate_text_list_or_none(memory.keywords, "keywords");
  gate_text_list_or_none(memory.persons, "persons");
  MemoryBlob blob = MemoryBlob::now(std::move(memory.content));
  blob.memory_type = std::move(memory.memory_type);
  blob.importance = memory.importance;
  blob.tags = std::move(memory.tags);
  blob.keywords = std::move(memory.keywords);
  blob.persons = std::move(memory.persons);
  blob.metadata = std::move(memory.metadata);
  std::string id = store_->store_blob(blob, before_store);
  return Staged{std::move(blob), std::move(id)};
}

void MemoryDAG::stage(Staged written) {
  std::lock_guard lock(mutex_);
  index_.push_back(std::move(written));
}

std::vector<MemoryBlob> MemoryDAG::index() const {
  std::lock_guard lock(mutex_);
  std::vector<MemoryBlob> out;
  out.reserve(index_.size());
  for (const auto& s : index_) out.push_back(s.blob);
  return out;
}

Json MemoryDAG::status() const {
  Json memories = Json::array();
  std::string agent;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : index_) {
      Json m = Json::object();
      m["sha"] = s.id.substr(0, 8);
      m["content"] = cp_slice(s.blob.content.get_ref<const std::string&>(), std::nullopt, 50);
      m["type"] = s.blob.memory_type;
      memories.push_back(std::move(m));
    }
    agent = current_agent_;
  }
  const std::optional<std::string> head = store_->get_agent_head(agent);
  Json out = Json::object();
  out["staged"] = memories.size();
  out["memories"] = std::move(memories);
  out["current_agent"] = agent;
  out["head"] = head ? Json(*head) : Json(nullptr);
  return out;
}

void MemoryDAG::reset() {
  std::lock_guard lock(mutex_);
  index_.clear();
}

std::optional<CognitiveTree> MemoryDAG::tree_of(std::string_view commit_sha) const {
  const std::optional<MemoryCommit> commit = store_->get_commit(commit_sha);
  if (!commit) return std::nullopt;
  return store_->get_tree(gate_text(commit->tree_sha, "sha"));
}

void MemoryDAG::start_from_parent_tree(std::string_view commit_sha, TreeTextBuilder& tree) const {
  const std::optional<MemoryCommit> commit = store_->get_commit(commit_sha);
  if (!commit) return;
  const std::optional<std::string> text = store_->read_object_text(gate_text(commit->tree_sha, "sha"));
  if (!text || tree.start_from(*text)) return;
  // Not our own layout: read the tree the general way.
  const std::optional<Json> data = Blobvault::of_type(Blobvault::decode_object(*text), kTypeTree);
  if (!data) return;
  for (const TreeEntry& e : CognitiveTree::from_dict(*data).entries) tree.append(e);
}

std::unique_ptr<TreeEncoder> MemoryDAG::take_tip(const std::string& parent) {
  std::optional<Tip> tip = std::move(tip_);
  tip_.reset();
  if (!tip || tip->commit_id != parent) return nullptr;
  // A missing or replaced object file means the parent must be read again.
  if (store_->object_stamp(tip->commit_id) != tip->commit_stamp) return nullptr;
  if (store_->object_stamp(tip->tree_id) != tip->tree_stamp) return nullptr;
  return std::move(tip->tree);
}

void MemoryDAG::keep_tip(std::string commit_id, std::string tree_id, std::unique_ptr<TreeEncoder> tree) noexcept {
  // Only a cache, kept once the commit is stored: when memory runs out for
  // a stamp, there is no tip and the next commit reads its parent.
  try {
    const std::optional<ObjectStamp> commit_stamp = store_->object_stamp(commit_id);
    const std::optional<ObjectStamp> tree_stamp = store_->object_stamp(tree_id);
    if (!commit_stamp || !tree_stamp) return;
    tip_ = Tip{std::move(commit_id), std::move(tree_id), *commit_stamp, *tree_stamp, std::move(tree)};
  } catch (const std::bad_alloc&) {
  }
}

MemoryDAG::Built MemoryDAG::build_commit(const std::string& agent, const std::optional<std::string>& parent,
                                         std::string_view message, const std::optional<std::string>& author) {
  const bool has_parent = parent && !parent->empty();
  // The new tree holds the parent's entries unchanged, then the staged ones.
  Built out;
  std::unique_ptr<TreeEncoder> tree = has_parent ? take_tip(*parent) : nullptr;
  if (!tree) {
    TreeTextBuilder start;
    if (has_parent) start_from_parent_tree(*parent, start);
    tree = std::make_unique<TreeEncoder>(start);
  }
  for (const auto& s : index_) tree->append(entry_for(s.blob, s.id));

  MemoryCommit c;
  out.tree_id = tree->id();
  out.tree_bytes = tree->compressed();
  c.tree_sha = out.tree_id;
  c.message = std::string(message);
  c.author = author && !author->empty() ? *author : agent;
  c.agent_id = agent;
  if (has_parent) c.parents.push_back(*parent);
  c.timestamp = now_iso();
  c.stats["added"] = index_.size();
  c.stats["total"] = tree->entry_count();
  const std::string commit_text = canonical_text(c.to_dict());
  out.commit_id = sha256_hex(commit_text);
  out.commit_bytes = zlib_compress(commit_text);
  out.tree = std::move(tree);
  return out;
}

bool MemoryDAG::write_built(Built& built) const {
  // The bytes are written once and not needed after: moved, not copied (the
  // tree's grow with the history).
  const bool tree_written = store_->store_encoded(built.tree_id, [&] { return std::move(built.tree_bytes); });
  const bool commit_written = store_->store_encoded(built.commit_id, [&] { return std::move(built.commit_bytes); });
  return tree_written && commit_written;
}

std::string MemoryDAG::commit(std::string_view message, const std::optional<std::string>& author,
                              const std::function<void(const std::string&)>& before_move,
                              const std::function<void()>& after_move, const BeforeStore<std::string>& before_store) {
  std::lock_guard lock(mutex_);
  if (index_.empty()) throw Error(ErrorKind::NothingToCommit, kNothingToCommit);
  const std::string agent = current_agent_;
  // The commit is made whole, and its id handed over, before anything is
  // written, without the refs lock, so a long tree holds up no other ref
  // move. Under the lock its objects are written and the head moves, only
  // from the head it was made on; when the head moved meanwhile (a
  // rollback, another process's commit) it is made again on the head there
  // now, outside the lock, and its new id handed over again.
  std::optional<std::string> parent = store_->get_agent_head(agent);
  Built built;
  std::string answer;
  bool wrote_both = false;
  for (;;) {
    built = build_commit(agent, parent, message, author);
    answer = built.commit_id;
    if (before_store) before_store(answer);
    const store::PathLock refs = store_->lock_refs();
    std::optional<std::string> now = store_->get_agent_head(agent);
    if (now != parent) {
      parent = std::move(now);
      continue;
    }
    wrote_both = write_built(built);
    if (before_move) before_move(built.commit_id);
    // The head's move stores the commit. Its write fails before the rename,
    // the head as it was, or after it only in the folder's flush
    // (UnflushedChange); nothing it does after the rename allocates, so
    // running out of memory never leaves the head moved. A call that raises
    // has moved nothing: a moved head goes back, and should that fail too, a
    // line says where the head is and the error raised is the step's own.
    bool moved = false;
    try {
      store_->set_agent_head(refs, agent, built.commit_id);
      moved = true;
      if (after_move) after_move();
    } catch (const store::UnflushedChange&) {
      store_->move_agent_head_back(refs, agent, now, built.commit_id);
      throw;
    } catch (...) {
      if (moved) store_->move_agent_head_back(refs, agent, now, built.commit_id);
      throw;
    }
    break;
  }
  index_.clear();
  // Objects that were there already are not known to hold what was encoded
  // here, so only a commit that wrote both is kept.
  if (wrote_both) keep_tip(std::move(built.commit_id), std::move(built.tree_id), std::move(built.tree));
  return answer;
}

}  // namespace vm::blobvault
