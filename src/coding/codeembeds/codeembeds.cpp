#include "coding/codeembeds/codeembeds.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/fork_guard.hpp"
#include "base/json_access.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "store/agent_layout.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/load_errors.hpp"
#include "store/locked_removal.hpp"
#include "store/partial_load.hpp"
#include "store/path_lock.hpp"

namespace vm::codeembeds {
namespace {

// The store's mutex plus the diagnostics hold: log lines emitted under the
// lock are delivered once it is released. The hold is declared first so it
// ends after the unlock: delivering calls into Python, which must never
// happen under the store's mutex.
struct Locked {
  explicit Locked(ForkGuardedRecursiveMutex& m) : lock(m) {}
  DiagHold hold;
  std::unique_lock<ForkGuardedRecursiveMutex> lock;
};

StoredVectorPtr from_embedded(EmbeddedVector e) {
  if (!e.bad_type.empty()) throw_type("_to_list must return list or None, not " + e.bad_type);
  if (e.other) return make_stored(*e.other);
  return make_stored(std::move(e.numbers));
}

}  // namespace

Codeembeds::Codeembeds(std::string_view root_path, std::shared_ptr<ICodeEmbedder> embedder)
    : root_path_(py_path_absolute(root_path)) {
  embedder_ = embedder ? std::move(embedder)
                       : std::make_shared<ClientEmbedder>(embedding::get_embedding_client(cache_directory()));
}

std::string Codeembeds::cache_directory() const { return path_join(root_path_, ".embedding_cache"); }

std::string Codeembeds::agent_path(std::string_view agent_id) const { return store::agent_dir(root_path_, agent_id); }

std::string Codeembeds::vectors_path(std::string_view agent_id) const {
  return path_join(agent_path(agent_id), "vectors.json");
}

Codeembeds::Agent& Codeembeds::agent(const std::string& agent_id) {
  std::string safe = safe_agent_id(agent_id);
  auto it = agents_.find(safe);
  if (it != agents_.end()) return *it->second;
  auto a = std::make_unique<Agent>();
  a->dir = agent_path(agent_id);
  a->path = path_join(a->dir, "vectors.json");
  a->retired = RetiredIds(path_join(a->dir, kRetiredFileName));
  return *agents_.emplace(safe, std::move(a)).first->second;
}

bool Codeembeds::read_appended_part(Agent& a) {
  if (!a.cached || !a.mark || a.move_aside_first || a.unconfirmed || a.unread) return false;
  std::optional<store::AppendedEntries> more = store::read_appended(a.path, *a.mark);
  if (!more) return false;
  std::vector<std::pair<std::string, StoredVectorPtr>> entries;
  try {
    entries = stored_entries(more->parsed);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;  // not an object of values: the whole file's load tells it
  }
  // A hash the map holds keeps its place and takes the later value, as
  // json.loads reads a key given again. Cut short (no memory), the map is
  // read whole next time.
  a.cached = false;
  a.snapshot.reset();
  for (auto& [k, v] : entries) a.map[std::move(k)] = std::move(v);
  a.writer.adopt(a.path, a.map.size(), more->mark.stamp);
  a.file_entries += more->parsed.entries_read;
  a.seen = more->mark.stamp;
  a.mark = std::move(more->mark);
  a.cached = true;
  return true;
}

VectorMap& Codeembeds::loaded(Agent& a, bool folder_locked) {
  std::optional<store::FileStamp> now = store::file_stamp(a.path);
  if (a.cached && now == a.seen && !(folder_locked && a.unconfirmed)) return folder_locked ? a.map : confirmed(a);
  if (now && now != a.seen && read_appended_part(a)) return a.map;
  a.cached = false;
  a.mark.reset();
  a.unconfirmed = false;
  a.map.clear();
  a.snapshot.reset();
  a.seen = now;
  a.unread = nullptr;
  try {
    std::optional<store::IdentifiedBytes> text = store::read_data_file_identified(a.path);
    if (!text) {
      a.move_aside_first = false;
      a.seen.reset();
      a.cached = true;
      return a.map;
    }
    ParseOutcome outcome = parse_vector_file(text->bytes.view(), a.map, &a.file_entries);
    // Marked only when the file read is the one stamped `now`.
    if (outcome == ParseOutcome::Object && now && text->stamp == *now) {
      a.mark = store::mark_of_text(text->bytes.view(), *now);
      if (a.mark) a.writer.adopt(a.path, a.map.size(), *now);
    }
    a.cached = true;
    // A file cut short by an interrupted append still holds a torn tail:
    // keep it aside when the next save replaces it.
    a.move_aside_first = outcome == ParseOutcome::Recovered;
    if (a.move_aside_first && folder_locked)
      store::report_partial_load("[Codeembeds] ", a.path, now, text->bytes.view(), a.map.size(),
                                 [&](std::string line) { log_.warning(std::move(line)); });
  } catch (const std::exception& e) {
    a.map.clear();
    if (store::classify_load_error(std::current_exception()) == store::LoadFailure::Unavailable) {
      // Not the file's fault: nothing is cached, and no save may replace
      // the file with what was read of it. A load cut short by the machine
      // (no memory, no thread) raises; a file that cannot be read is the
      // logged failed load, and a save fails with its error.
      if (!dynamic_cast<const OSErrorEx*>(&e)) throw;
      a.move_aside_first = false;
      a.unread = std::current_exception();
      log_.error(std::string("[Codeembeds] Failed to load vectors: ") + error_text(e));
      return a.map;
    }
    if (!folder_locked) {
      // Read without the folder's lock, so possibly in the middle of another
      // writer's append, in a shape no crash leaves: read it again under the
      // lock, where no writer is. A file that fails there too has failed.
      if (auto folder = store::lock_if_present(a.dir)) return loaded(a, true);
    }
    a.move_aside_first = true;
    log_.error(std::string("[Codeembeds] Failed to load vectors: ") + error_text(e));
    return a.map;
  }
  a.unconfirmed = a.move_aside_first && !folder_locked;
  return folder_locked ? a.map : confirmed(a);
}

VectorMap& Codeembeds::confirmed(Agent& a) {
  if (a.unconfirmed) {
    // Taken back in part without the folder's lock: perhaps another writer's
    // append midway. Read again under the lock, where a file still torn is
    // one a crash left, and the load says so. When the lock cannot be taken
    // (no descriptor left, an I/O error), what was read stands for this
    // call only: the next load tries again, so a torn file is told once
    // the lock can be had.
    if (auto folder = store::lock_if_present(a.dir)) {
      a.cached = false;
      return loaded(a, true);
    }
  }
  return a.map;
}

bool Codeembeds::save(Agent& a, const std::vector<std::string>* put_keys) {
  a.snapshot.reset();
  a.mark.reset();
  try {
    if (a.unread) std::rethrow_exception(a.unread);
    // Under the folder lock, and loaded() has just read the file again: a
    // file still failing to load is not one another process is writing. It
    // stays in place until the new file is written, then is kept aside.
    const std::optional<store::FileStamp> failed = a.move_aside_first ? a.seen : std::nullopt;
    std::optional<std::vector<size_t>> appended;
    if (put_keys && !failed) {
      appended.emplace();
      appended->reserve(put_keys->size());
      for (const std::string& k : *put_keys) appended->push_back(static_cast<size_t>(a.map.find(k) - a.map.begin()));
    }
    // The live entries' bytes, from the mean size of the file's entries
    // (an agent's vectors share one length): formatting every value to
    // measure it would cost what a rewrite costs.
    const uint64_t total = a.file_entries + (appended ? appended->size() : 0);
    const uint64_t file_bytes = a.seen && appended ? static_cast<uint64_t>(a.seen->size) : 0;
    const uint64_t live = total && file_bytes ? store::compact_file_size(a.map.size(), 0) +
                                                    (file_bytes - 2) / std::max<uint64_t>(a.file_entries, 1) * a.map.size()
                                              : UINT64_MAX / 4;
    bool appended_in_place = false;
    store::replace_failed_file(
        a.path, failed,
        [&] {
          appended_in_place =
              a.writer.save_change(a.path, a.map.size(), appended ? &*appended : nullptr, live, entry_texts(a.map));
        },
        store::Durability::Bulk);
    a.move_aside_first = false;
    a.file_entries = appended_in_place ? a.file_entries + appended->size() : a.map.size();
    // The file is in place: a stat that fails now only drops what is held.
    a.seen = store::stamp_if_known(a.path);
    a.cached = a.seen.has_value();
    a.mark = store::mark_of_file(a.path);
    if (a.mark && a.mark->stamp != a.seen) a.mark.reset();
    return true;
  } catch (const std::bad_alloc&) {
    // Out of memory before the file changed (nothing after the write
    // allocates): MemoryError, and the map, changed by the caller, is read
    // again next time.
    a.cached = false;
    a.seen.reset();
    throw;
  } catch (const std::exception& e) {
    log_.error(std::string("[Codeembeds] Failed to save vectors: ") + error_text(e));
    // What is on disk is unknown now: read it again next time.
    a.cached = false;
    a.seen.reset();
    return false;
  }
}

template <class Change>
auto Codeembeds::mutate(const std::string& agent_id, Change&& change) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  // Made when missing (a failure reaches the caller), and made again should
  // it be removed while this waits for its lock.
  store::PathLock folder(a.dir, [&] { store::make_data_dirs(a.dir, root_path_); });
  // A torn or failing file read without the lock may have been another
  // process's append midway. Read it again now that no writer is inside, so
  // only a file still torn or failing is kept aside.
  if (a.move_aside_first) a.cached = false;
  try {
    return change(a, loaded(a, true));
  } catch (...) {
    // A change cut short (no memory) may have changed the map unsaved:
    // it is read again next time.
    a.cached = false;
    a.snapshot.reset();
    throw;
  }
}

VectorSnapshot Codeembeds::load_vectors(const std::string& agent_id) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  VectorMap& m = loaded(a);
  if (!a.cached) return std::make_shared<const VectorMap>(m);
  if (!a.snapshot) a.snapshot = std::make_shared<const VectorMap>(m);
  return a.snapshot;
}

void Codeembeds::save_vectors(const std::string& agent_id, VectorMap vectors) {
  mutate(agent_id, [&](Agent& a, VectorMap& m) {
    // Every vector of the new map is given by this call: none is retired.
    VectorList given;
    for (const std::string& id : a.retired.load())
      if (vectors.count(id)) given.emplace_back(id, nullptr);
    if (!take_off_retired(a, given)) return;
    m = std::move(vectors);
    save(a, nullptr);
  });
}

StoredVectorPtr Codeembeds::add_vector(const std::string& agent_id, const std::string& hash_id,
                                       const std::string& text, const BeforeStore<StoredVectorPtr>& before_store) {
  auto failed = [&](const std::exception& e) {
    log_.error("[Codeembeds] Failed to add vector for " + hash_id + ": " + error_text(e));
    return nullptr;
  };
  StoredVectorPtr v;
  try {
    v = from_embedded(embedder_->embed(text));
  } catch (const std::bad_alloc&) {
    throw;  // MemoryError, never a failed embedding
  } catch (const std::exception& e) {
    return failed(e);
  }
  // A failed embedding gives zeros: hand them back, but keep them out of
  // the index so the chunk is embedded again next time.
  if (v->is_numbers() && all_zero(*v)) return v;
  // Outside the error guard: what the hand-over raises is the call's error.
  if (before_store) before_store(v);
  try {
    add_vector_raw(agent_id, hash_id, v);
  } catch (const std::bad_alloc&) {
    throw;  // nothing stored: MemoryError
  } catch (const std::exception& e) {
    return failed(e);
  }
  return v;
}

void Codeembeds::add_vector_raw(const std::string& agent_id, const std::string& hash_id, StoredVectorPtr vector) {
  add_vectors_raw(agent_id, {{hash_id, std::move(vector)}});
}

bool Codeembeds::add_vectors_raw(const std::string& agent_id, const VectorList& vectors) {
  return apply(agent_id, vectors).has_value();
}

std::optional<int64_t> Codeembeds::apply(const std::string& agent_id, const VectorList& ops) {
  bool any_put = false;
  for (const auto& op : ops) any_put = any_put || op.second;
  if (!any_put) {
    // Nothing to delete: no folder is created and no lock taken. A file
    // that could not be read is no empty one: it is read again under the
    // lock below.
    Locked l(lock_);
    Agent& a = agent(agent_id);
    const VectorMap& m = loaded(a);
    bool any = false;
    for (const auto& op : ops) any = any || m.count(op.first);
    if (!any && !a.unread) return 0;
  }
  return mutate(agent_id, [&](Agent& a, VectorMap& m) -> std::optional<int64_t> {
    // Deletions from a file still unreadable (logged) removed nothing, and
    // saying 0 would count the vectors it holds as gone. (Puts fail at the
    // save, which refuses to write over it.)
    if (!any_put && a.unread) return std::nullopt;
    if (!take_off_retired(a, ops)) return std::nullopt;
    // Puts are appended in place (a replaced value too: the later entry
    // wins); a removal rewrites the file.
    std::vector<std::string> put_keys;
    std::unordered_set<std::string> put_set;
    bool removed = false, changed = false;
    int64_t deleted = 0;
    for (size_t i = 0; i < ops.size();) {
      if (ops[i].second) {
        auto it = m.find(ops[i].first);
        if (it == m.end()) {
          m.insert({ops[i].first, ops[i].second});
        } else if (same_value(*it.value(), *ops[i].second)) {
          ++i;  // the value the file already holds: nothing to write
          continue;
        } else {
          it.value() = ops[i].second;
        }
        if (put_set.insert(ops[i].first).second) put_keys.push_back(ops[i].first);
        changed = true;
        ++i;
        continue;
      }
      // A run of deletions: one filtering pass keeps the order (an erase
      // per id would be quadratic).
      std::unordered_set<std::string> gone;
      for (; i < ops.size() && !ops[i].second; ++i)
        if (m.count(ops[i].first)) gone.insert(ops[i].first);
      if (gone.empty()) continue;
      VectorMap rest;
      rest.reserve(m.size() - gone.size());
      for (auto& [k, v] : m)
        if (!gone.count(k)) rest.insert({k, v});
      m = std::move(rest);
      deleted += static_cast<int64_t>(gone.size());
      removed = true;
      changed = true;
    }
    if (changed && !save(a, removed ? nullptr : &put_keys)) return std::nullopt;
    return deleted;
  });
}

bool Codeembeds::take_off_retired(Agent& a, const VectorList& ops) {
  try {
    a.retired.take_off(ops, [](const auto& op) -> const std::string& { return op.first; });
    return true;
  } catch (const std::bad_alloc&) {
    throw;  // nothing changed yet: MemoryError
  } catch (const Error& e) {
    a.retired.forget();
    log_.error(std::string("[Codeembeds] Failed to save vectors: ") + error_text(e));
    return false;
  }
}

bool Codeembeds::retire_vectors(const std::string& agent_id, const std::vector<std::string>& ids,
                                const std::function<bool(const std::string&)>& named) {
  return mutate(agent_id, [&](Agent& a, VectorMap& m) {
    if (a.unread || !a.seen) return true;  // no vector known: none to retire
    RetiredIds::Ids retired = a.retired.load();
    const size_t listed = retired.size();
    for (const std::string& id : ids)
      if (m.count(id) && !named(id)) retired.insert(id);
    // What a compaction drops: a listed vector no stored file names now. One
    // named again (its chunk came back) is live, as is every vector no call
    // retired.
    auto dead = [&](const std::string& k) { return retired.count(k) && !named(k); };
    size_t dead_count = 0;
    for (const std::string& id : retired) dead_count += m.count(id) && dead(id) ? 1 : 0;
    const size_t live_count = m.size() - dead_count;
    const uint64_t file_bytes = static_cast<uint64_t>(a.seen->size);
    const uint64_t mean = (file_bytes - std::min<uint64_t>(file_bytes, 2)) / std::max<size_t>(a.file_entries, 1);
    // A file taken back in part is rewritten by the next change anyway, and
    // kept aside then: it is not compacted here.
    if (a.move_aside_first ||
        !store::should_compact(file_bytes, store::compact_file_size(live_count, 0) + mean * live_count)) {
      if (retired.size() != listed) a.retired.save(std::move(retired));
      return true;
    }
    VectorMap rest;
    rest.reserve(live_count);
    for (auto& [k, v] : m)
      if (!dead(k)) rest.insert({k, v});
    m = std::move(rest);
    if (!save(a, nullptr)) return false;
    // Every listed vector is gone from the file or named again. A list that
    // cannot be emptied names only such vectors: the compaction stands.
    try {
      a.retired.save({});
    } catch (const Error& e) {
      a.retired.forget();
      log_.warning(std::string("[Codeembeds] Failed to empty the list of retired vectors: ") + error_text(e));
    }
    return true;
  });
}

StoredVectorPtr Codeembeds::get_vector(const std::string& agent_id, const std::string& hash_id) {
  Locked l(lock_);
  VectorMap& m = loaded(agent(agent_id));
  auto it = m.find(hash_id);
  return it == m.end() ? nullptr : it->second;
}

bool Codeembeds::has_vector(const std::string& agent_id, const std::string& hash_id) {
  StoredVectorPtr v = get_vector(agent_id, hash_id);
  return v && v->truthy();
}

VectorMap Codeembeds::get_vectors_batch(const std::string& agent_id, const std::vector<std::string>& hash_ids) {
  Locked l(lock_);
  VectorMap& m = loaded(agent(agent_id));
  VectorMap out;
  for (const auto& id : hash_ids) {
    auto it = m.find(id);
    if (it != m.end()) out.insert({id, it->second});
  }
  return out;
}

bool Codeembeds::delete_vector(const std::string& agent_id, const std::string& hash_id) {
  return apply(agent_id, {{hash_id, nullptr}}).value_or(0) > 0;
}

int64_t Codeembeds::delete_vectors(const std::string& agent_id, const std::vector<std::string>& hash_ids,
                                   const BeforeStore<std::vector<Json>>& before_store) {
  if (before_store) {
    std::unordered_set<std::string_view> distinct(hash_ids.begin(), hash_ids.end());
    before_store(count_answers(static_cast<int64_t>(distinct.size())));
  }
  return remove_vectors(agent_id, hash_ids).value_or(0);
}

std::optional<int64_t> Codeembeds::remove_vectors(const std::string& agent_id,
                                                  const std::vector<std::string>& hash_ids) {
  if (hash_ids.empty()) return 0;
  VectorList ops;
  ops.reserve(hash_ids.size());
  for (const auto& id : hash_ids) ops.emplace_back(id, nullptr);
  try {
    return apply(agent_id, ops);
  } catch (const Error& e) {
    // The folder could not be locked or made (an I/O error): nothing was
    // removed, which the caller hears as a failed save, as from save().
    log_.error(std::string("[Codeembeds] Failed to save vectors: ") + error_text(e));
    return std::nullopt;
  }
}

void Codeembeds::clear_vectors(const std::string& agent_id) {
  Locked l(lock_);
  Agent& a = agent(agent_id);
  auto forget = [&] {
    a.cached = false;
    a.map.clear();
    a.snapshot.reset();
    a.mark.reset();
    a.writer.forget();
    a.move_aside_first = false;
  };
  // The retired list goes with the file, under one hold of the lock: once
  // the file is gone nothing allocates, so running out of memory never
  // raises after the change.
  a.retired.forget();
  store::remove_data_files_locked({a.path, a.retired.path()}, root_path_);
  forget();
}

Json Codeembeds::get_stats(const std::string& agent_id) {
  Locked l(lock_);
  VectorMap& m = loaded(agent(agent_id));
  int64_t dimension = 0;
  if (!m.empty()) {
    const StoredVector& first = *m.begin()->second;
    if (first.is_numbers()) {
      dimension = static_cast<int64_t>(first.numbers.values.size());
    } else {
      const Json& v = *first.other;
      if (v.is_string()) dimension = static_cast<int64_t>(cp_len(v.get_ref<const std::string&>()));
      else if (v.is_array() || v.is_object()) dimension = static_cast<int64_t>(v.size());
      else throw_type(std::string("object of type '") + py_type_name(v) + "' has no len()");
    }
  }
  Json out = Json::object();
  out["agent_id"] = agent_id;
  out["vector_count"] = static_cast<int64_t>(m.size());
  out["dimension"] = dimension;
  return out;
}

}  // namespace vm::codeembeds

namespace vm::codeembeds {

Codeembeds::WriteStats Codeembeds::write_stats() {
  Locked l(lock_);
  WriteStats out;
  for (const auto& [id, a] : agents_) {
    const auto& s = a->writer.stats();
    out.seconds += s.seconds;
    out.full_writes += s.full_writes;
    out.appends += s.appends;
  }
  return out;
}

}  // namespace vm::codeembeds
