#include "outside/chunkvault/coding_context_store.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_gates.hpp"
#include "base/parallel.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "outside/chunkvault/store_sources.hpp"
#include "outside/chunkvault/stored_shapes.hpp"
#include "store/agent_layout.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/file_stamp.hpp"
#include "store/path_lock.hpp"
#include "store/temp_names.hpp"

namespace vm::chunkvault {
namespace {

// One of the store's files through `parse`; nullopt when it is missing or
// fails to load. A file that fails is moved aside, unless another process
// replaced it since it was read; `locked`: the caller holds the folder's
// PathLock already (it is not re-entrant).
std::optional<Json> load_checked(const std::string& folder, const std::string& file,
                                 std::optional<Json> (*parse)(std::string_view), bool locked) {
  const std::optional<store::FileStamp> stamp = store::file_stamp(file);
  std::optional<std::string> text = store::read_data_file_if_exists(file);
  if (!text) return std::nullopt;
  std::optional<Json> doc = parse(*text);
  if (!doc && stamp) {
    std::optional<store::PathLock> lock;
    if (!locked) lock.emplace(folder);
    store::move_aside_if_unchanged(file, *stamp);
  }
  return doc;
}

}  // namespace

CodingContextStore::CodingContextStore(std::string_view root_path) : root_(py_abspath(root_path)) {
  // The data folder's top level (the global index) is written under its lock
  // by one call only: each start clears what a killed write left there.
  store::remove_stale_temps(root_);
}

void CodingContextStore::require_kind(const std::string& kind) {
  if (kind != "file_contexts") throw_value("unknown agent data kind: " + py_repr_text(kind));
}

std::string CodingContextStore::contexts_dir(const std::string& agent_id) const {
  return store::agent_file(root_, agent_id, "file_contexts");
}

std::string CodingContextStore::context_file(const std::string& agent_id, const std::string& norm_path) const {
  return path_join(contexts_dir(agent_id), sha256_hex(norm_path) + ".json");
}

namespace {

// A context file's name: not a temporary or set-aside one.
bool is_context_name(const std::string& name) { return name.size() == 69 && name.substr(64) == ".json"; }

}  // namespace

store::FolderStamp CodingContextStore::dir_stamp(const std::string& agent_id) const {
  return store::folder_stamp(contexts_dir(agent_id));
}

void CodingContextStore::restamp(Contexts& c, const std::string& agent_id) const {
  c.stamp = store::folder_stamp_if_known(contexts_dir(agent_id));
  if (!c.stamp.stamp) c.loaded = false;
}

bool CodingContextStore::files_as_held(const Contexts& c, const std::string& agent_id) const {
  if (c.read_stamps.size() != c.by_path.size()) return false;
  const std::string dir = contexts_dir(agent_id);
  if (!dir_exists(dir)) return false;  // removed since its stamp
  size_t listed = 0;
  for (const std::string& name : list_dir(dir)) {
    if (!is_context_name(name)) continue;
    auto it = c.read_stamps.find(name);
    if (it == c.read_stamps.end() || ++listed > c.read_stamps.size()) return false;
    if (store::file_stamp(path_join(dir, name)) != std::optional<store::FileStamp>(it->second)) return false;
  }
  return listed == c.read_stamps.size();
}

void CodingContextStore::note_file(Contexts& c, const std::string& agent_id, const std::string& norm_path) const {
  std::string name = sha256_hex(norm_path) + ".json";
  if (auto st = store::stamp_if_known(path_join(contexts_dir(agent_id), name))) c.read_stamps[std::move(name)] = *st;
  else c.read_stamps.erase(name);
}

CodingContextStore::Contexts& CodingContextStore::contexts(const std::string& agent_id, bool locked) {
  Contexts& c = agents_[safe_agent_id(agent_id)];
  store::FolderStamp now = dir_stamp(agent_id);
  if (c.loaded && now.stamp == c.stamp.stamp && (c.stamp.settled || files_as_held(c, agent_id))) {
    c.stamp = std::move(now);
    return c;
  }
  // The entries read from files, by file name, with their stamps then: a
  // file stamped the same now keeps its entry instead of being read again.
  struct Kept {
    store::FileStamp stamp;
    std::string norm;
    Entry entry;
  };
  std::unordered_map<std::string, Kept> kept;
  if (c.loaded) {
    for (auto it = c.by_path.begin(); it != c.by_path.end(); ++it) {
      std::string name = sha256_hex(it->first) + ".json";
      auto st = c.read_stamps.find(name);
      if (st != c.read_stamps.end()) kept.emplace(std::move(name), Kept{st->second, it->first, std::move(it.value())});
    }
  }
  c = Contexts{};
  c.stamp = std::move(now);
  std::string dir = contexts_dir(agent_id);
  std::vector<std::tuple<int64_t, std::string, Entry>> found;
  bool skipped = false;
  if (dir_exists(dir)) {
    std::vector<std::string> names;
    for (auto& name : list_dir(dir))
      if (is_context_name(name)) names.push_back(std::move(name));
    // Files are read and parsed on several threads when there are many. A
    // file that fails to load is kept aside (or gone): the agent goes on
    // without it.
    std::vector<std::tuple<int64_t, std::string, Entry>> slots(names.size());
    std::vector<std::optional<store::FileStamp>> stamps(names.size());
    std::vector<char> loaded(names.size(), 0);
    // A read error (a file that is not a regular file, no memory, ...) is
    // raised as reading them in order would raise it: the first.
    FirstFailure failure;
    const size_t threads = piece_count(names.size(), 256);
    run_parallel(threads, [&](size_t t) {
      for (size_t k = t; k < names.size() && !failure.passed(k); k += threads) {
        try {
          const std::string file = path_join(dir, names[k]);
          // Taken before the read: a file changed after it is read again.
          stamps[k] = store::file_stamp(file);
          if (auto it = kept.find(names[k]); it != kept.end() && stamps[k] == it->second.stamp) {
            Kept& same = it->second;
            slots[k] = {same.entry.order, std::move(same.norm), std::move(same.entry)};
            loaded[k] = 1;
            continue;
          }
          std::optional<Json> stored = load_checked(dir, file, parse_context_file, locked);
          if (!stored) continue;
          Json& record = (*stored)["context"];
          std::string norm = py_normpath(record["file_path"].get_ref<const std::string&>());
          Entry entry{(*stored)["order"].get<int64_t>(), std::make_shared<const Json>(std::move(record)),
                      stored->value("imports", Json::array()), stored->value("source", Json())};
          slots[k] = {entry.order, std::move(norm), std::move(entry)};
          loaded[k] = 1;
        } catch (...) {
          failure.record(k, std::current_exception());
          return;
        }
      }
    });
    failure.rethrow();
    for (size_t k = 0; k < names.size(); ++k) {
      if (!loaded[k]) {
        skipped = true;
        continue;
      }
      found.push_back(std::move(slots[k]));
      if (stamps[k]) c.read_stamps.emplace(names[k], *stamps[k]);
    }
  }
  if (skipped) c.stamp = dir_stamp(agent_id);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  for (auto& [order, norm, entry] : found) {
    put_entry(c, norm, std::move(entry));
    c.next_order = std::max(c.next_order, order + 1);
  }
  c.loaded = true;
  return c;
}

CodingContextStore::Contexts& CodingContextStore::contexts_for_change(const std::string& agent_id,
                                                                      const std::string& norm_path, bool create,
                                                                      std::optional<store::PathLock>& lock) {
  const std::string dir = contexts_dir(agent_id);
  if (create || dir_exists(dir)) {
    // Makes what is missing (again, should it be removed while this waits
    // for its lock); a planted link on the way is refused.
    lock.emplace(dir, [&] { store::make_data_dirs(dir, root_); });
  }
  Contexts& c = contexts(agent_id, lock.has_value());
  if (norm_path.empty()) return c;
  const bool on_disk = stat_path(context_file(agent_id, norm_path), false).has_value();
  if (on_disk == (c.by_path.count(norm_path) != 0)) return c;
  c.loaded = false;
  return contexts(agent_id, lock.has_value());
}

HashUses* CodingContextStore::own_hash_uses(Contexts& c) {
  if (c.hash_uses && c.hash_uses.use_count() == 1) return c.hash_uses.get();
  c.hash_uses.reset();
  return nullptr;
}

void CodingContextStore::put_entry(Contexts& c, const std::string& norm_path, Entry entry) {
  auto [it, fresh] = c.by_path.try_emplace(norm_path);
  if (HashUses* uses = own_hash_uses(c)) {
    if (!fresh) count_hash_ids(*uses, *it.value().record, -1);
    count_hash_ids(*uses, *entry.record, +1);
  }
  it.value() = std::move(entry);
  if (fresh) count_stem(c.stems, norm_path, +1);
}

void CodingContextStore::write_context(const std::string& agent_id, const std::string& norm_path, const Entry& entry) {
  Json stored = Json::object();
  stored["order"] = entry.order;
  stored["context"] = *entry.record;
  stored["imports"] = entry.imports;
  stored["source"] = entry.source;
  store::make_data_dirs(contexts_dir(agent_id), root_);
  store::atomic_write_file(context_file(agent_id, norm_path), json_dumps(stored), store::Durability::Record);
}

Json CodingContextStore::store_file_chunks(const std::string& agent_id, const std::string& file_path,
                                           const Json& chunks, const std::string& language,
                                           const std::string& session_id) {
  return store_file_chunks(agent_id, file_path, chunks, language, session_id, {});
}

Json CodingContextStore::store_file_chunks(const std::string& agent_id, const std::string& file_path,
                                           const Json& chunks, const std::string& language,
                                           const std::string& session_id, const BeforeStore<Json>& before_store,
                                           const std::optional<Json>& source) {
  (void)session_id;
  // The answer depends on the arguments only: it is whole before the lock
  // is taken and anything written.
  Json answer = *stored_answer(file_path, chunks, language);
  if (before_store) before_store(answer);
  std::lock_guard g(mu_);
  std::string norm = py_normpath(file_path);
  std::optional<store::PathLock> folder;
  Contexts& c = contexts_for_change(agent_id, norm, true, folder);
  Json record = Json::object();
  record["file_path"] = file_path;
  record["chunks"] = chunks;
  record["language"] = language;
  Entry entry;
  entry.imports = imports_of_chunks(chunks, language, file_path);
  record["external_imports"] = external_packages(entry.imports, file_path, c.stems);
  entry.source = source ? *source : source_stamp(file_path);
  // A file indexed again keeps its place in the list (its order number).
  auto it = c.by_path.find(norm);
  entry.order = it != c.by_path.end() ? it->second.order : c.next_order++;
  entry.record = std::make_shared<const Json>(std::move(record));
  write_context(agent_id, norm, entry);
  after_change(c, [&] {
    if (Json* snap = own_snapshot(c)) {
      if (it == c.by_path.end()) snap->push_back(*entry.record);
      else (*snap)[static_cast<size_t>(it - c.by_path.begin())] = *entry.record;
    }
    put_entry(c, norm, std::move(entry));
    note_file(c, agent_id, norm);
    restamp(c, agent_id);
  });
  return answer;
}

std::optional<Json> CodingContextStore::source_stamp_now(const std::string& file_path) {
  return source_stamp(file_path);
}

Json CodingContextStore::store_stamped_chunks(const std::string& agent_id, const std::string& file_path,
                                              const Json& chunks, const std::string& language,
                                              const std::string& session_id, const Json& source) {
  return store_file_chunks(agent_id, file_path, chunks, language, session_id, {}, source);
}

std::optional<Json> CodingContextStore::stored_answer(const std::string& file_path, const Json& chunks,
                                                      const std::string& language) {
  Json out = Json::object();
  out["status"] = "stored";
  out["file_path"] = file_path;
  out["language"] = language;
  out["chunks_stored"] = static_cast<int64_t>(gate_list(chunks, "chunks").size());
  return out;
}

void CodingContextStore::cache_chunk(const Json& chunk) {
  gate_map(chunk, "chunk");
  auto it = chunk.find("hash_id");
  if (it == chunk.end()) throw_key("hash_id");
  const std::string& hash = gate_text(*it, "hash_id");
  std::string dir = path_join(root_, "chunk_cache");
  std::lock_guard g(mu_);
  store::make_data_dirs(dir, root_);
  store::clear_left_overs_once(dir);  // written without a lock
  store::atomic_write_file(path_join(dir, sha256_hex(hash) + ".json"), json_dumps(chunk), store::Durability::Bulk);
}

Json CodingContextStore::get_cached_chunk(const std::string& hash_id) {
  std::string file = path_join(path_join(root_, "chunk_cache"), sha256_hex(hash_id) + ".json");
  std::lock_guard g(mu_);
  // A cache entry that fails to load is set aside and is a miss.
  std::optional<Json> chunk = load_checked(path_join(root_, "chunk_cache"), file, parse_cached_chunk, false);
  return chunk ? std::move(*chunk) : Json();
}

Json CodingContextStore::load_agent_data(const std::string& agent_id, const std::string& kind) {
  require_kind(kind);
  return *file_contexts_snapshot(agent_id);
}

std::shared_ptr<const Json> CodingContextStore::file_contexts_snapshot(const std::string& agent_id) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  if (!c.snapshot) {
    auto out = std::make_shared<Json>(Json::array());
    for (const auto& [norm, entry] : c.by_path) out->push_back(*entry.record);
    c.snapshot = std::move(out);
  }
  return c.snapshot;
}

std::shared_ptr<const ContextRecords> CodingContextStore::file_context_records(const std::string& agent_id) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  if (!c.records) {
    auto out = std::make_shared<ContextRecords>();
    out->reserve(c.by_path.size());
    for (const auto& [norm, entry] : c.by_path) out->push_back(entry.record);
    c.records = std::move(out);
  }
  return c.records;
}

std::optional<std::shared_ptr<const Json>> CodingContextStore::file_context_record(const std::string& agent_id,
                                                                                 const std::string& norm_path) {
  std::lock_guard g(mu_);
  Contexts& c = contexts(agent_id);
  auto it = c.by_path.find(norm_path);
  return it != c.by_path.end() ? it->second.record : nullptr;
}

std::shared_ptr<const HashUses> CodingContextStore::hash_id_uses(const std::string& agent_id) {
  std::lock_guard g(mu_);
  const std::shared_ptr<HashUses>& uses = counted_hash_uses(contexts(agent_id));
  if (uses->irregular) return nullptr;
  return uses;
}

const std::shared_ptr<HashUses>& CodingContextStore::counted_hash_uses(Contexts& c) {
  if (!c.hash_uses) {
    auto uses = std::make_shared<HashUses>();
    for (const auto& [norm, entry] : c.by_path) count_hash_ids(*uses, *entry.record, +1);
    c.hash_uses = std::move(uses);
  }
  return c.hash_uses;
}

bool CodingContextStore::walk_file_contexts(const std::string& agent_id, const std::function<void(const Json&)>& f) {
  std::lock_guard g(mu_);
  for (const auto& [norm, entry] : contexts(agent_id).by_path) f(*entry.record);
  return true;
}

Json* CodingContextStore::own_snapshot(Contexts& c) {
  c.records.reset();
  if (c.snapshot && c.snapshot.use_count() == 1) return c.snapshot.get();
  c.snapshot.reset();
  return nullptr;
}

void CodingContextStore::save_agent_data(const std::string& agent_id, const std::string& kind, const Json& data) {
  require_kind(kind);
  gate_list(data, "data");
  std::lock_guard g(mu_);
  // Every context on disk goes, also one another process stored within the
  // folder stamp's time resolution: read the folder again under the lock.
  agents_[safe_agent_id(agent_id)].loaded = false;
  std::optional<store::PathLock> folder;
  Contexts& c = contexts_for_change(agent_id, {}, true, folder);
  std::vector<std::string> files;
  files.reserve(c.by_path.size());
  for (const auto& [norm, entry] : c.by_path) files.push_back(context_file(agent_id, norm));
  try {
    for (const std::string& file : files) remove_context_file(file);
  } catch (...) {
    // Removed partway (an I/O error): the folder is read again next time,
    // whatever its stamp.
    c.loaded = false;
    throw;
  }
  c.by_path.clear();
  c.stems.clear();
  c.snapshot.reset();
  c.records.reset();
  c.hash_uses.reset();
  c.next_order = 0;
  c.read_stamps.clear();
  for (const Json& record : data) {
    gate_map(record, "record");
    auto path = record.find("file_path");
    if (path == record.end()) throw_key("file_path");
    const std::string& file_path = gate_text(*path, "file_path");
    std::string norm = py_normpath(file_path);
    // A path listed twice keeps its first place and its last record.
    auto it = c.by_path.find(norm);
    Entry entry;
    entry.order = it != c.by_path.end() ? it->second.order : c.next_order++;
    entry.record = std::make_shared<const Json>(record);
    entry.source = source_stamp(file_path);
    write_context(agent_id, norm, entry);
    put_entry(c, norm, std::move(entry));
  }
  after_change(c, [&] {
    for (const auto& [norm, entry] : c.by_path) note_file(c, agent_id, norm);
    restamp(c, agent_id);
  });
}

Json CodingContextStore::global_index() {
  std::lock_guard g(mu_);
  const std::string file = path_join(root_, "global_index.json");
  // The index as on disk now, unless this store holds one not saved yet.
  std::optional<store::FileStamp> now = store::file_stamp(file);
  if (!global_loaded_ || (!global_unsaved_ && now != global_seen_)) {
    std::optional<Json> index = load_checked(root_, file, parse_global_index, false);  // a failed load is set aside
    global_index_ = index ? std::move(*index) : Json::object();
    global_loaded_ = true;
    global_seen_ = now;
  }
  return global_index_;
}

void CodingContextStore::set_global_index(Json index) {
  std::lock_guard g(mu_);
  global_index_ = std::move(index);
  global_loaded_ = true;
  global_unsaved_ = true;
}

void CodingContextStore::save_global_index() {
  Json index = global_index();
  std::lock_guard g(mu_);
  store::make_data_dirs(root_);
  store::PathLock folder(root_);
  const std::string file = path_join(root_, "global_index.json");
  store::PreparedWrite write(file, json_dumps(index), store::Durability::Record);
  write.put_in_place(false);
  global_seen_ = store::stamp_if_known(file);  // the file is in place: a failed stat only reads it again
  global_unsaved_ = false;
  write.flush_folder();  // its failure (UnflushedChange) comes with the index saved
}

}  // namespace vm::chunkvault
