#include "memory/recallbase/record_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/fork_guard.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "store/agent_layout.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/durability.hpp"
#include "store/file_stamp.hpp"
#include "store/in_place_append.hpp"
#include "store/load_errors.hpp"
#include "store/partial_load.hpp"
#include "store/temp_names.hpp"
#include "store/unique_fd.hpp"

namespace vm::recallbase {

namespace {

constexpr const char* kRecordTypes[] = {"memories", "documents", "checkpoints", "logs"};

DumpOptions indented() {
  DumpOptions o;
  o.indent = 2;
  o.text_fallback = true;
  return o;
}

// The form an append gives a record list: "\n]" replaced by
// ",\n  {<new record>}\n]".
constexpr store::AppendForm kRecordForm{"\n]", ",\n  ", "\n  }"};

// The records a record file's bytes hold: null is an empty list, any other
// value that is not a list a TypeError, and a file an append left torn is
// taken back with its whole records (`recovered` set: bytes were dropped).
std::vector<Json> parse_records(const std::string& bytes, std::string_view data_type, bool& recovered) {
  utf8_require_valid(bytes);
  Json value = store::parse_or_recover(bytes, kRecordForm, recovered, json_loads,
                                       [](const Json& v) { return v.is_array(); });
  std::vector<Json> records;
  if (value.is_array()) {
    records.reserve(value.size());
    for (Json& r : value) records.push_back(std::move(r));
  } else if (!value.is_null()) {  // null: an empty list, so a later append works
    throw_type(std::string(data_type) + ".json must hold a list, not " + py_type_name(value));
  }
  return records;
}

}  // namespace

struct CachedFile {
  store::FileStamp stamp;
  RecordList list;
  bool disk_matches = false;  // the file holds exactly the list's synced bytes (we wrote them)
  // The file that failed to load, still in place: the next save replaces it
  // and keeps it aside.
  std::optional<store::FileStamp> failed;
};

// One agent folder as the whole process sees it; its PathLock guards it.
//
// That lock's in-process part is not held across a fork (a forked child
// starts with fresh folder locks, path_lock.hpp), so a child may inherit a
// folder another thread was changing: a map or a list half rebuilt. A
// folder is therefore used only in the process that made it (the fork count
// it was made at); a child makes its own and reads the files again.
struct AgentFolder {
  const unsigned long generation = fork_generation();
  std::map<std::string, CachedFile, std::less<>> files;
};

namespace {

ForkGuardedMutex g_folders_mutex;
std::unordered_map<std::string, std::weak_ptr<AgentFolder>>& folders() {
  static std::unordered_map<std::string, std::weak_ptr<AgentFolder>>& m = *new std::unordered_map<std::string, std::weak_ptr<AgentFolder>>();
  return m;
}

bool made_here(const std::shared_ptr<AgentFolder>& f) { return f && f->generation == fork_generation(); }

}  // namespace

RecordFiles::RecordFiles(std::string root)
    : root_(std::move(root)),
      agents_(path_join(root_, "agents")),
      index_(path_join(root_, "index")),
      config_(path_join(root_, "config.json")) {}

void RecordFiles::ensure_dirs() const {
  // The root too, flushed into its parent when it is made.
  store::make_data_dirs(agents_, root_);
  store::make_data_dirs(index_, root_);
  // What a delete_agent killed after its rename left: that agent is gone.
  store::remove_stale_temps(agents_);
  // The top level: config.json is written there once, by the first start.
  store::remove_stale_temps(root_);
}

Json RecordFiles::load_or_create_config(const std::function<Json()>& make_default) const {
  auto existing = [this]() -> std::optional<Json> {
    std::optional<std::string> bytes = store::read_data_file_if_exists(config_);
    if (!bytes) return std::nullopt;
    utf8_require_valid(*bytes);
    return json_loads(*bytes);
  };
  if (std::optional<Json> config = existing()) return std::move(*config);
  // Made under the root's lock and only when still missing there, so two
  // stores set up at once (two processes) agree on one config: the second
  // reads what the first wrote rather than replacing it.
  store::PathLock root(root_);
  if (std::optional<Json> config = existing()) return std::move(*config);
  Json config = make_default();
  save_config(config);
  return config;
}

void RecordFiles::save_config(const Json& config) const {
  store::atomic_write_file(config_, json_dumps(config, indented()));
}

std::string RecordFiles::agent_path(std::string_view agent_id) const { return store::agent_dir(root_, agent_id); }

void RecordFiles::ensure_agent(std::string_view agent_id) { AgentLock lock(*this, agent_id); }

std::shared_ptr<AgentFolder> RecordFiles::folder_for(const std::string& dir) {
  {
    std::lock_guard g(held_mutex_);
    if (auto it = held_.find(dir); it != held_.end() && made_here(it->second)) return it->second;
  }
  std::shared_ptr<AgentFolder> f;
  {
    std::lock_guard g(g_folders_mutex);
    auto& slot = folders()[dir];
    f = slot.lock();
    if (!made_here(f)) {
      f = std::make_shared<AgentFolder>();
      slot = f;
    }
  }
  // A folder inherited through a fork is dropped here. It is destroyed only
  // when no AgentLock of a thread that was inside a change still holds it,
  // so never when half changed.
  std::lock_guard g(held_mutex_);
  std::shared_ptr<AgentFolder>& held = held_[dir];
  if (!made_here(held)) held = std::move(f);
  return held;
}

RecordFiles::AgentLock::AgentLock(RecordFiles& files, std::string_view agent_id, store::MissingFolder missing)
    : AgentLock(files, agent_id, missing, store::HeldFolder()) {}

RecordFiles::AgentLock::AgentLock(RecordFiles& files, std::string_view agent_id, const store::HeldFolder& same)
    : AgentLock(files, agent_id, same.held() ? store::MissingFolder::Skip : store::MissingFolder::Make, same) {}

RecordFiles::AgentLock::AgentLock(RecordFiles& files, std::string_view agent_id, store::MissingFolder missing,
                                  const store::HeldFolder& same)
    : dir_(files.agent_path(agent_id)), folder_(files.folder_for(dir_)), exceptions_(std::uncaught_exceptions()) {
  if (same.held()) {
    // A later step of a call: the very folder its record step used, or none.
    if (!store::lock_folder(lock_, dir_, files.root(), same, {})) return;
  } else if (!store::lock_folder(lock_, dir_, files.root(), store::MissingFolder::Skip, {})) {
    if (missing == store::MissingFolder::Skip) return;
    // Missing: made inside the agents folder, which only construction
    // makes (gone since, a data disk not mounted, every load and save fails
    // rather than start an empty store), and locked, both under the agents
    // folder's lock. delete_agent holds that lock across its removal, so it
    // never takes a folder between its making and its locking: a delete run
    // over and over would otherwise take every new folder first.
    store::PathLock agents(files.agents_path());
    store::lock_folder(lock_, dir_, files.root(), store::MissingFolder::Make, [&] {
      made_folder_ = store::make_data_dir_in(files.agents_path(), dir_, files.root()) || made_folder_;
    });
  }
  // A folder made here is flushed into the agents folder once locked, before
  // any file is written into it.
  if (made_folder_ && store::is_durable(store::Durability::Record)) store::sync_dir(files.agents_path());
  if (missing == store::MissingFolder::Skip) return;
  // The default files, created under the lock so a late creation never
  // replaces a file another writer has just filled. Whatever already stands
  // at a file's name is left as it is.
  for (const char* type : kRecordTypes) {
    const std::string path = path_join(dir_, std::string(type) + ".json");
    if (!stat_path(path, false)) store::atomic_write_file(path, "[]");
  }
  const std::string settings = path_join(dir_, "settings.json");
  if (!stat_path(settings, false)) {
    Json s = Json::object();
    s["created_at"] = now_iso();
    store::atomic_write_file(settings, json_dumps(s, indented()));
  }
}

RecordFiles::AgentLock::~AgentLock() {
  // A change left unsaved by an exception (one thrown while a list was being
  // changed may leave it half changed): the cached list is not the file any
  // more, so it is read again next time.
  if (std::uncaught_exceptions() > exceptions_)
    for (const std::string& type : unsaved_) folder_->files.erase(type);
}

const RecordList& RecordFiles::AgentLock::load(std::string_view data_type) { return cached(data_type); }

RecordList& RecordFiles::AgentLock::edit(std::string_view data_type) {
  unsaved_.emplace_back(data_type);
  return cached(data_type);
}

RecordList& RecordFiles::AgentLock::cached(std::string_view data_type) {
  return RecordFiles::cached(*folder_, dir_, data_type);
}

const RecordList& RecordFiles::load_under_lock(std::string_view agent_id, std::string_view data_type) {
  const std::string dir = agent_path(agent_id);
  return cached(*folder_for(dir), dir, data_type);
}

RecordList& RecordFiles::cached(AgentFolder& folder, const std::string& dir, std::string_view data_type) {
  const std::string path = path_join(dir, std::string(data_type) + ".json");
  auto found = folder.files.find(data_type);
  const std::optional<store::FileStamp> seen = store::file_stamp(path);
  if (seen && found != folder.files.end() && found->second.stamp == *seen) return found->second.list;
  if (found != folder.files.end()) folder.files.erase(found);

  // Under the lock no writer changes the file between the stamp and the read.
  std::optional<std::string> bytes = store::read_data_file_if_exists(path);
  CachedFile entry;
  if (bytes) {
    bool recovered = false;
    entry.list.assign(parse_records(*bytes, data_type, recovered));
    entry.list.mark_synced();
    entry.stamp = seen.value_or(store::FileStamp{});
    if (recovered) {
      entry.failed = seen;  // a copy of the torn file is kept when the next save replaces it
      store::report_partial_load("[Recallbase] ", path, seen, *bytes, entry.list.size(), diag_err);
    }
  }
  // Only a data type outside the four can be missing; no file is made for it.
  // The entry is filled first and entered whole, so an exception while
  // reading (a MemoryError partway) leaves none: never a list cut short
  // under the file's stamp. disk_matches stays false: the next save
  // rewrites the file whole.
  return folder.files.insert_or_assign(std::string(data_type), std::move(entry)).first->second.list;
}

RecordList& RecordFiles::AgentLock::replace(std::string_view data_type) {
  const std::string path = path_join(dir_, std::string(data_type) + ".json");
  unsaved_.emplace_back(data_type);
  try {
    return cached(data_type);
  } catch (const std::exception&) {
    // Only a file that holds the wrong bytes is set aside; one that cannot
    // be read (a link, a FIFO, no permission) or whose load ran out of
    // memory is refused.
    if (!store::load_error_is_damage(std::current_exception())) throw;
  }
  // Kept in place until save() writes its replacement (never a moment
  // without the file), and read as the empty list meanwhile.
  const std::optional<store::FileStamp> failed = store::file_stamp(path);
  CachedFile& entry = folder_->files[std::string(data_type)];
  entry = CachedFile{};
  if (failed) entry.stamp = *failed;
  entry.failed = failed;
  return entry.list;
}

CachedFile& RecordFiles::AgentLock::to_save(std::string_view data_type) {
  auto it = folder_->files.find(data_type);
  if (it == folder_->files.end()) throw_value("save without a loaded list");
  return it->second;
}

void RecordFiles::AgentLock::saved(std::string_view data_type, CachedFile& entry,
                                   const std::optional<store::FileStamp>& stamp) {
  std::erase(unsaved_, data_type);
  if (!stamp) {
    folder_->files.erase(std::string(data_type));
    return;
  }
  entry.failed.reset();
  entry.stamp = *stamp;
  entry.disk_matches = true;
  entry.list.mark_synced();
}

void RecordFiles::AgentLock::save(std::string_view data_type) {
  const std::string path = path_join(dir_, std::string(data_type) + ".json");
  CachedFile& entry = to_save(data_type);
  std::optional<store::FileStamp> stamp;
  try {
    if (!append_in_place(path, entry, stamp)) {
      store::replace_failed_file(path, entry.failed,
                                 [&] { store::atomic_write_file(path, entry.list.bytes(), store::Durability::Record); });
      stamp = store::stamp_if_known(path);
    }
  } catch (...) {
    // The cached list holds a change the disk does not: read again next time.
    folder_->files.erase(std::string(data_type));
    throw;
  }
  saved(data_type, entry, stamp);
}

RecordFiles::AgentLock::PreparedSave::PreparedSave(AgentLock& lock, std::string_view data_type)
    : lock_(lock), type_(data_type), path_(path_join(lock.dir_, type_ + ".json")) {
  try {
    write_.emplace(path_, lock.to_save(type_).list.bytes(), store::Durability::Record);
  } catch (...) {
    lock.folder_->files.erase(type_);
    throw;
  }
}

void RecordFiles::AgentLock::PreparedSave::commit(bool flush_folder) {
  put_in_place([&](store::PreparedWrite& w) { w.put_in_place(flush_folder); });
}

void RecordFiles::AgentLock::PreparedSave::commit_undoable() {
  put_in_place([](store::PreparedWrite& w) { w.put_in_place_undoable("[Recallbase] "); });
}

void RecordFiles::AgentLock::PreparedSave::put_in_place(const std::function<void(store::PreparedWrite&)>& place) {
  CachedFile* entry = nullptr;
  try {
    entry = &lock_.to_save(type_);
    store::replace_failed_file(path_, entry->failed, [&] { place(*write_); });
  } catch (...) {
    lock_.folder_->files.erase(type_);
    throw;
  }
  lock_.saved(type_, *entry, store::stamp_if_known(path_));
}

void RecordFiles::AgentLock::PreparedSave::undo() {
  // The cached list is the new file's: read the file again next time.
  lock_.folder_->files.erase(type_);
  write_->undo();
}

bool RecordFiles::AgentLock::append_in_place(const std::string& path, CachedFile& entry,
                                             std::optional<store::FileStamp>& after) {
  // Records added to a non-empty list whose file we wrote last: write only
  // the new tail over the closing "\n]", instead of the whole file. A writer
  // that dies inside this leaves a shape parse_records takes back.
  const RecordList& list = entry.list;
  if (!entry.disk_matches || !list.only_appended() || list.synced_count() == 0 || list.size() == list.synced_count())
    return false;
  store::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  const store::FileStamp before = store::fd_stamp(fd.get(), path);
  if (!S_ISREG(before.mode) || !(before == entry.stamp)) return false;
  const size_t from = list.synced_length() - kRecordForm.close.size();
  store::append_over_close(fd.get(), static_cast<off_t>(list.synced_length()), std::string_view(list.bytes()).substr(from),
                           kRecordForm, store::is_durable(store::Durability::Record), path);
  after = store::fd_stamp_if_known(fd.get());
  return true;
}

std::vector<std::string> RecordFiles::list_agents() const {
  if (!dir_exists(agents_)) return {};
  std::vector<std::string> out;
  for (auto& name : list_dir(agents_))
    if (!store::is_temp_name(name) && dir_exists(path_join(agents_, name))) out.push_back(std::move(name));
  return out;
}

void RecordFiles::AgentLock::drop_cached() { folder_->files.clear(); }

bool RecordFiles::delete_agent(std::string_view agent_id) {
  // First what deleters killed after their rename left, also when this
  // agent's folder is gone: deleting an agent again finishes a deletion a
  // kill cut short (a moved folder's temporary name does not say whose it
  // was, so every such leftover goes).
  store::remove_stale_temps(agents_);
  const std::string dir = agent_path(agent_id);
  // Held alone, so no writer here or in another process is inside a change,
  // and taken under the agents folder's lock, as every making of an agent's
  // folder is (AgentLock). Taking it checks every folder from the root down
  // to be a real one, so the removal never reaches through a link. It makes
  // nothing: a folder another delete removed while this one waited stays
  // removed, and this one answers False having written nothing.
  std::optional<store::PathLock> agents;
  if (!store::lock_folder(agents, agents_, root_, store::MissingFolder::Skip, {})) return false;
  AgentLock lock(*this, agent_id, store::MissingFolder::Skip);
  if (!lock.held()) return false;
  lock.drop_cached();
  // One rename takes the whole agent away, so a failure or a kill leaves it
  // whole or gone, never in part: the folder goes to a temporary name in the
  // agents folder (no agent's safe id has its form, and listings skip it),
  // and is emptied there. A writer waiting for the lock finds the folder
  // gone and makes it again, as after any removal.
  const store::TempName away(agents_, dir);
  if (!store::rename_no_replace(dir, away.path())) throw_os(errno, dir);
  try {
    remove_tree(away.path());
  } catch (const std::exception& e) {
    // The agent is gone all the same; what is left is cleared by a later
    // delete_agent or store, once this call has given up the name.
    tell_failure({"[Recallbase] Failed to remove the deleted agent's files in ", away.path()}, e);
  }
  return true;
}

}  // namespace vm::recallbase
