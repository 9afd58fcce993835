// The ref half of Blobvault: HEAD, branches, tags and agent heads.
#include <sys/stat.h>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "memory/blobvault/blobvault.hpp"
#include "memory/blobvault/names.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"

namespace vm::blobvault {
namespace {

// The trailing slash lets a ref name be appended directly, so "team/alpha" becomes
// "refs/heads/team/alpha", a path relative to the root.
constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kTags = "refs/tags/";
constexpr std::string_view kAgents = "refs/agents/";
constexpr std::string_view kSymbolic = "ref: ";

// An entry that stat_path cannot describe counts as not a folder, so list_folder reads it as a ref
// file.
bool is_real_dir(const std::string& path) {
  const std::optional<struct stat> st = stat_path(path, false);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

// UTF-8 is checked before trimming; the trim drops the line feed that set_head writes, so HEAD and
// ref values compare without it.
std::string Blobvault::read_ref_file(const std::string& path) const {
  const std::string bytes = store::read_data_file(path);
  utf8_require_valid(bytes);
  return py_strip(bytes);
}

// Only one symbolic level is followed: "ref: refs/heads/main" yields that branch's value, or
// nullopt while the branch has no file yet, as on a fresh store; any other HEAD text comes back as
// it stands.
std::optional<std::string> Blobvault::get_head() const {
  const std::string text = read_ref_file(path_join(root_path_, "HEAD"));
  if (text.compare(0, kSymbolic.size(), kSymbolic) == 0) {
    return resolve_ref(std::string_view(text).substr(kSymbolic.size()));
  }
  return text;
}

void Blobvault::set_head(std::string_view ref_or_sha, bool symbolic) const {
  std::string content;
  // Only a symbolic target is validated; a plain value is written as given.
  if (symbolic) {
    require_ref_path(ref_or_sha);
    content = std::string(kSymbolic) + std::string(ref_or_sha) + "\n";
  } else {
    content = std::string(ref_or_sha) + "\n";
  }
  // The lock is taken after the content is built and covers just the one write.
  const store::PathLock refs = lock_refs();
  write_store_file(path_join(root_path_, "HEAD"), content);
}

std::optional<std::string> Blobvault::resolve_ref(std::string_view ref_path) const {
  // Validating before the join keeps the ref path from naming a file outside the refs layout under
  // the root.
  require_ref_path(ref_path);
  const std::string path = path_join(root_path_, ref_path);
  if (!py_exists(path)) return std::nullopt;
  return read_ref_file(path);
}

void Blobvault::update_ref(std::string_view ref_path, std::string_view sha) const {
  require_ref_path(ref_path);
  const store::PathLock refs = lock_refs();
  update_ref(refs, ref_path, sha);
}

// The held lock is not used here; requiring it only ensures the caller took lock_refs, since the
// lock is not re-entrant.
void Blobvault::update_ref(const store::PathLock&, std::string_view ref_path, std::string_view sha) const {
  require_ref_path(ref_path);
  // The value is written with no line feed and is not checked to be an object id.
  write_store_file(path_join(root_path_, ref_path), sha);
}

std::optional<std::string> Blobvault::get_family(std::string_view prefix, std::string_view name) const {
  // The name is checked on its own, then prefixed, so a family prefix is never part of the name
  // rule.
  require_ref_name(name);
  return resolve_ref(std::string(prefix) + std::string(name));
}

void Blobvault::set_family(const store::PathLock& held, std::string_view prefix, std::string_view name,
                           std::string_view sha) const {
  require_ref_name(name);
  update_ref(held, std::string(prefix) + std::string(name), sha);
}

void Blobvault::set_family(std::string_view prefix, std::string_view name, std::string_view sha) const {
  require_ref_name(name);  // before the lock, which makes the refs folder
  const store::PathLock refs = lock_refs();
  set_family(refs, prefix, name, sha);
}

// Lists one refs folder in directory order. A sub-folder (left by a name such
// as "team/alpha") is walked in place, its refs reported under their full
// names; symbolic links to folders are not followed, so a link loop cannot
// recurse. Invalid names and refs that read as empty or vanished are skipped.
void Blobvault::list_folder(const std::string& folder, const std::string& name_prefix, std::string_view ref_prefix,
                            RefListing& out) const {
  for (const std::string& entry : list_dir(folder)) {
    const std::string name = name_prefix + entry;
    // The name is checked with its folder prefix, so a folder whose name fails the rule hides
    // everything below it.
    if (!is_valid_ref_name(name)) continue;
    const std::string path = path_join(folder, entry);
    if (is_real_dir(path)) {
      list_folder(path, name + "/", ref_prefix, out);
      continue;
    }
    // The value is read again through get_family, so a ref that vanished after the listing comes
    // back nullopt and is skipped.
    std::optional<std::string> value = get_family(ref_prefix, name);
    if (value && !value->empty()) out.emplace_back(name, std::move(*value));
  }
}

RefListing Blobvault::list_family(const std::string& folder, std::string_view prefix) const {
  RefListing out;
  // A missing family folder gives an empty listing, not an error.
  if (!py_exists(folder)) return out;
  list_folder(folder, "", prefix, out);
  return out;
}

std::optional<std::string> Blobvault::get_branch(std::string_view name) const { return get_family(kHeads, name); }
void Blobvault::set_branch(std::string_view name, std::string_view sha) const { set_family(kHeads, name, sha); }
void Blobvault::set_branch(const store::PathLock& held, std::string_view name, std::string_view sha) const {
  set_family(held, kHeads, name, sha);
}
RefListing Blobvault::list_branches() const { return list_family(heads_path_, kHeads); }

void Blobvault::create_tag(std::string_view name, std::string_view sha) const { set_family(kTags, name, sha); }
void Blobvault::create_tag(const store::PathLock& held, std::string_view name, std::string_view sha) const {
  set_family(held, kTags, name, sha);
}
std::optional<std::string> Blobvault::get_tag(std::string_view name) const { return get_family(kTags, name); }
RefListing Blobvault::list_tags() const { return list_family(tags_path_, kTags); }

std::optional<std::string> Blobvault::get_agent_head(std::string_view agent_id) const {
  return get_family(kAgents, agent_id);
}
void Blobvault::set_agent_head(std::string_view agent_id, std::string_view sha) const {
  set_family(kAgents, agent_id, sha);
}
void Blobvault::set_agent_head(const store::PathLock& held, std::string_view agent_id, std::string_view sha) const {
  set_family(held, kAgents, agent_id, sha);
}
void Blobvault::move_agent_head_back(const store::PathLock&, std::string_view agent_id,
                                     const std::optional<std::string>& before, std::string_view moved_to) const {
  // The agent id is checked before it becomes part of a path.
  require_ref_name(agent_id);
  const std::string path = path_join(root_path_, std::string(kAgents) + std::string(agent_id));
  const std::string to(moved_to), had = before ? *before : "no commit (there was no ref)";
  // A failure leaves the head on a commit that nothing else names: the line
  // says where the head is, as far as the steps done so far tell, and what
  // it had. The error raised is the step's own.
  std::string where = "it names " + to + " or " + had;
  try {
    // When the head no longer names moved_to, whether moved by someone else or removed, nothing is
    // written and nothing is logged.
    if (get_agent_head(agent_id) != std::optional<std::string>(to)) return;
    where = "it stays on " + to + "; it had " + had;
    if (before) {
      // As write_store_file writes it, with the folder's flush made apart.
      store::make_data_dirs(py_dirname(path), data_root_);
      // put_in_place(false) leaves the folder flush to the sync below, so the message set before
      // that sync can report a head that is back but not yet durable.
      store::PreparedWrite back(path, *before, store::Durability::Record, root_path_);
      back.put_in_place(false);
    } else {
      // With no earlier value, the ref file is deleted.
      store::remove_data_file(path);
    }
    where = (before ? "it is back on " + *before : std::string("it is removed")) + " (from " + to +
            "), which a power cut may undo";
    // The folder is flushed only when Record durability is in force.
    if (store::is_durable(store::Durability::Record)) store::sync_dir(py_dirname(path));
  } catch (const std::exception& e) {
    // The line tells the state reached by the last finished step; throw then rethrows the original
    // exception unchanged.
    diag_err("[Blobvault] Failed to move back " + path + ": " + e.what() + "; " + where);
    throw;
  }
}

store::PathLock Blobvault::lock_refs() const {
  // The callback makes the refs folder, which may be missing; this is why set_family checks the
  // name before taking the lock.
  return store::PathLock(refs_path_, [this] { store::make_data_dirs(refs_path_, data_root_); });
}

// Agent refs are listed like branches and tags, with names relative to refs/agents.
RefListing Blobvault::list_agent_refs() const { return list_family(agents_path_, kAgents); }

}  // namespace vm::blobvault
