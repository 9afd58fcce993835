#include "store/keyed_vector_file.hpp"

#include <cmath>
#include <new>
#include <optional>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_numbers.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/load_errors.hpp"
#include "store/locked_removal.hpp"
#include "store/partial_load.hpp"
#include "store/path_lock.hpp"

namespace vm::store {
namespace {

// The numbers of a list; `lossy` tells whether they fail to give the list
// back (a bool, or an integer from 2**53 on).
NumberList numbers_of(const Json& v, bool& lossy) {
  if (!v.is_array()) throw_type(std::string("a vector must be a list, not ") + py_type_name(v));
  NumberList out;
  out.values.reserve(v.size());
  lossy = false;
  for (const Json& x : v) {
    if (!is_json_number(x) && !x.is_boolean())
      throw_type(std::string("a vector element must be a number, not ") + py_type_name(x));
    out.values.push_back(py_float_of(x));  // OverflowError for an int beyond the double range
    // Kinds are recorded from the first integer on; all-float lists keep none.
    const bool is_int = !x.is_number_float();
    if (is_int || !out.is_int.empty()) {
      out.is_int.resize(out.values.size() - 1, false);
      out.is_int.push_back(is_int);
    }
    if (x.is_boolean() || (is_int && std::fabs(out.values.back()) >= 0x1p53)) lossy = true;
  }
  return out;
}

// The entries of a parsed file, in its order (each key once, as json.loads
// gives it).
std::vector<std::pair<std::string, VectorEntryPtr>> entry_list(ParsedVectorFile& parsed) {
  std::vector<std::pair<std::string, VectorEntryPtr>> out;
  if (parsed.shape == VectorFileShape::Null) return out;
  if (!parsed.doc) {
    out.reserve(parsed.entries.size());
    for (auto& [k, v] : parsed.entries) out.emplace_back(std::move(k), make_vector_entry(std::move(v)));
    return out;
  }
  if (!parsed.doc->is_object())
    throw_type(std::string("a vector file must hold a JSON object, not ") + py_type_name(*parsed.doc));
  // Lists the fast path leaves here may hold integers a double cannot hold
  // exactly: the entry's text keeps them as the file has them.
  out.reserve(parsed.doc->size());
  for (auto it = parsed.doc->begin(); it != parsed.doc->end(); ++it)
    out.emplace_back(it.key(), make_vector_entry(it.value()));
  return out;
}

VectorEntries entries_of(std::string_view text, bool& recovered) {
  ParsedVectorFile parsed = parse_vector_file(text);
  recovered = parsed.shape == VectorFileShape::Recovered;
  VectorEntries out;
  auto list = entry_list(parsed);
  out.reserve(list.size());
  for (auto& [k, v] : list) out.insert({std::move(k), std::move(v)});
  return out;
}

}  // namespace

VectorEntryPtr make_vector_entry(NumberList numbers) {
  auto e = std::make_shared<VectorEntry>();
  dump_number_list_append(e->text, numbers);
  e->numbers = std::move(numbers);
  return e;
}

VectorEntryPtr make_vector_entry(const Json& list) {
  auto e = std::make_shared<VectorEntry>();
  e->numbers = numbers_of(list, e->text_only_exact);
  json_dump_append(e->text, list);
  return e;
}

void KeyedVectorFile::Changes::put(const std::string& key, VectorEntryPtr value) {
  auto it = map_.find(key);
  const uint64_t bytes = vector_entry_size(key, value->text.size());
  if (it == map_.end()) {
    map_.insert({key, std::move(value)});
    entry_bytes_ += bytes;
  } else {
    // The value the file already holds (one embedded twice, by a search and
    // a writer at once) is held as the one given, but there is nothing to
    // write for it.
    const bool same = it.value()->text == value->text;
    entry_bytes_ = entry_bytes_ - vector_entry_size(key, it.value()->text.size()) + bytes;
    it.value() = std::move(value);  // keeps the key's place
    if (same) {
      held_anew_ = true;
      return;
    }
  }
  if (put_set_.insert(key).second) put_keys_.push_back(key);
  changed_ = true;
}

bool KeyedVectorFile::Changes::erase(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  entry_bytes_ -= vector_entry_size(key, it.value()->text.size());
  map_.erase(it);  // keeps the order of the others
  puts_only_ = false;
  changed_ = true;
  return true;
}

void KeyedVectorFile::Changes::clear() {
  if (map_.empty()) return;
  map_.clear();
  entry_bytes_ = 0;
  puts_only_ = false;
  changed_ = true;
}

KeyedVectorFile::KeyedVectorFile(std::string path, Durability durability, std::string root, std::string line_prefix)
    : path_(std::move(path)),
      dir_(py_dirname(path_)),
      root_(std::move(root)),
      line_prefix_(std::move(line_prefix)),
      durability_(durability),
      writer_(durability) {}

bool KeyedVectorFile::read_appended_part() {
  if (!loaded_ || !mark_ || recovered_ || unconfirmed_) return false;
  std::optional<AppendedEntries> more = read_appended(path_, *mark_);
  if (!more) return false;
  std::vector<std::pair<std::string, VectorEntryPtr>> list;
  try {
    list = entry_list(more->parsed);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;  // a value that is not a list: the whole file's load tells it
  }
  // A key the map holds keeps its place and takes the later value, as
  // json.loads reads a key given again.
  // Cut short (no memory), the map is read whole next time.
  loaded_ = false;
  snapshot_.reset();
  unheld_.reset();  // another process's entries: which keys are dead is not known
  for (auto& [k, v] : list) {
    entry_bytes_ += vector_entry_size(k, v->text.size());
    if (auto it = map_.find(k); it != map_.end()) {
      entry_bytes_ -= vector_entry_size(k, it.value()->text.size());
      it.value() = std::move(v);
    } else {
      map_.insert({std::move(k), std::move(v)});
    }
  }
  writer_.adopt(path_, map_.size(), more->mark.stamp);
  seen_ = more->mark.stamp;
  mark_ = std::move(more->mark);
  loaded_ = true;
  return true;
}

void KeyedVectorFile::refresh(bool folder_locked) {
  std::optional<FileStamp> now = file_stamp(path_);
  if (loaded_ && now == seen_) return;
  if (bad_stamp_ && now == bad_stamp_) std::rethrow_exception(bad_error_);
  if (now && read_appended_part()) return;
  snapshot_.reset();
  mark_.reset();
  map_.clear();
  recount();
  ++reads_;
  loaded_ = false;
  unconfirmed_ = false;
  bad_stamp_.reset();
  std::optional<IdentifiedBytes> read = read_data_file_identified(path_);
  if (!read) {
    seen_.reset();
    loaded_ = true;
    return;
  }
  const std::string_view text = read->bytes.view();
  try {
    map_ = entries_of(text, recovered_);
    recount();
    if (recovered_ && folder_locked)
      report_partial_load(line_prefix_, path_, now, text, map_.size(), diag_err);
    unconfirmed_ = recovered_ && !folder_locked;
    // Marked only when the file read is the one stamped `now`.
    if (!recovered_ && now && read->stamp == *now) {
      mark_ = mark_of_text(text, *now);
      if (mark_) writer_.adopt(path_, map_.size(), *now);
    }
  } catch (const std::exception&) {
    // A load cut short by the machine (no memory, no thread) is no fault of
    // the file: it is read again next time.
    if (classify_load_error(std::current_exception()) == LoadFailure::Unavailable) throw;
    // Remembered by stamp, so an unchanged bad file is not parsed again.
    bad_stamp_ = now;
    bad_error_ = std::current_exception();
    throw;
  }
  seen_ = now;
  loaded_ = true;
}

void KeyedVectorFile::recount() {
  uint64_t bytes = 0;
  for (const auto& [k, v] : map_) bytes += vector_entry_size(k, v->text.size());
  entry_bytes_ = bytes;
  unheld_.reset();
}

void KeyedVectorFile::find_unheld(const Changes& c) {
  unheld_.reset();
  // Marked by place: a key is looked up once for each time it is visited.
  std::vector<char> held(map_.size(), 0);
  std::string key;
  c.held_keys_([&](std::string_view k) {
    key.assign(k);
    if (auto it = map_.find(key); it != map_.end()) held[static_cast<size_t>(it - map_.begin())] = 1;
  });
  Unheld found;
  found.version = c.held_version_;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i]) continue;
    auto it = map_.nth(i);
    const uint64_t bytes = vector_entry_size(it->first, it->second->text.size());
    found.keys.emplace(it->first, bytes);
    found.bytes += bytes;
  }
  unheld_ = std::move(found);
}

uint64_t KeyedVectorFile::drop_unheld(Changes& c, bool rewrites) {
  if (!c.held_keys_) {
    unheld_.reset();  // this change's puts are not judged: visit all keys next time
    return compact_file_size(map_.size(), entry_bytes_);
  }
  const bool known = !rewrites && c.puts_only_ && c.held_version_ && unheld_ && unheld_->version == c.held_version_;
  if (known) {
    // The same keys are held as when the dead ones were found, and this
    // change only put entries: a dead key put again is still dead (its
    // entry's size may differ); any other key put is held, or new to the
    // file and counted as held until the next visit.
    for (const std::string& k : c.put_keys_) {
      auto dead = unheld_->keys.find(k);
      if (dead == unheld_->keys.end()) continue;
      const uint64_t bytes = vector_entry_size(k, map_.find(k)->second->text.size());
      unheld_->bytes = unheld_->bytes - dead->second + bytes;
      dead->second = bytes;
    }
  } else {
    find_unheld(c);
  }
  const size_t held_count = map_.size() - unheld_->keys.size();
  const uint64_t held_bytes = entry_bytes_ - unheld_->bytes;
  if (unheld_->keys.empty()) return compact_file_size(map_.size(), entry_bytes_);
  if (!rewrites && c.puts_only_ && seen_) {
    // The file once the change is appended: its text up to the closing
    // brace, then ", " and each entry put, then the brace.
    uint64_t grown = static_cast<uint64_t>(seen_->size);
    for (const std::string& k : c.put_keys_) grown += 2 + vector_entry_size(k, map_.find(k)->second->text.size());
    if (!should_compact(grown, compact_file_size(held_count, held_bytes)))
      return compact_file_size(map_.size(), entry_bytes_);
  }
  // The held entries in their order, made apart (the map stays whole if
  // this runs out of memory) and then put in place: one pass, where erasing
  // each dead entry would move every later one.
  VectorEntries kept;
  kept.reserve(held_count);
  for (const auto& entry : map_)
    if (!unheld_->keys.count(entry.first)) kept.insert(entry);
  map_ = std::move(kept);
  entry_bytes_ = held_bytes;
  unheld_->keys.clear();
  unheld_->bytes = 0;
  c.puts_only_ = false;
  c.changed_ = true;
  return compact_file_size(held_count, held_bytes);
}

uint64_t KeyedVectorFile::reads() {
  std::lock_guard g(mutex_);
  return reads_;
}

VectorEntriesSnapshot KeyedVectorFile::snapshot() {
  DiagHold hold;  // declared first: a line printed under the locks waits for their release
  std::lock_guard g(mutex_);
  try {
    refresh(false);
  } catch (const std::exception&) {
    if (classify_load_error(std::current_exception()) == LoadFailure::Unavailable) throw;
    // Read without the folder's lock, so possibly in the middle of another
    // writer's append, in a shape no crash leaves: read it again under the
    // lock, where no writer is. A file that fails there too has failed.
    std::optional<PathLock> folder = lock_if_present(dir_);
    if (!folder) throw;
    refresh(true);
  }
  if (unconfirmed_) {
    // Taken back in part without the folder's lock: perhaps another writer's
    // append midway. Read again under the lock, where a file still torn is
    // one a crash left, and the load says so. Without the folder, what was
    // read stands.
    if (auto folder = lock_if_present(dir_)) {
      loaded_ = false;
      refresh(true);
    }
  }
  if (!snapshot_) snapshot_ = std::make_shared<const VectorEntries>(map_);
  return snapshot_;
}

bool KeyedVectorFile::update(const std::function<void(Changes&)>& fn, const HeldFolder& into) {
  DiagHold hold;  // declared first: a line printed under the locks waits for their release
  std::lock_guard g(mutex_);
  std::optional<PathLock> folder;
  if (!lock_folder(folder, dir_, root_, into, [&] { make_data_dirs(dir_, root_, durability_); })) return false;
  // Each store's first write clears what killed writers left (the folder's
  // first lock in the process did too, but a long-lived process outlives
  // the writers killed since).
  if (!temps_checked_) {
    remove_stale_temps(dir_);
    temps_checked_ = true;
  }
  // A torn file read without the lock may have been another process's
  // append midway: read it again now that no writer is inside.
  if (recovered_) loaded_ = false;
  // A file that fails to load, read again under the lock: still the file
  // that failed, so no other process is writing it. Start afresh, and keep
  // it (in place until its replacement is written, then aside).
  std::optional<FileStamp> failed;
  try {
    refresh(true);
  } catch (const std::exception&) {
    // A load cut short for want of memory, of a thread or on an I/O error:
    // the file is not at fault and stays as it is.
    if (classify_load_error(std::current_exception()) == LoadFailure::Unavailable) throw;
    failed = bad_stamp_;
    map_.clear();
    recount();
    ++reads_;
    seen_.reset();
    loaded_ = true;
    recovered_ = false;
  }
  // A torn file loses bytes when it is written over: keep a copy of it too.
  if (recovered_) failed = seen_;
  Changes changes(map_, entry_bytes_);
  changes.reads_ = reads_;
  try {
    fn(changes);
  } catch (...) {
    loaded_ = false;  // `map_` may be half changed: read the file again
    snapshot_.reset();
    throw;
  }
  if (!changes.changed_ && !recovered_) {
    if (failed) loaded_ = false;  // still the failed file: read (and report) it again
    if (changes.held_anew_) snapshot_.reset();
    return true;
  }
  snapshot_.reset();
  try {
    const uint64_t live = drop_unheld(changes, recovered_ || failed);
    mark_.reset();
    // The entries put, by their place in the map, in the order first put:
    // the new ones keep their order.
    std::optional<std::vector<size_t>> appended;
    if (changes.puts_only_ && !recovered_ && !failed) {
      appended.emplace();
      appended->reserve(changes.put_keys_.size());
      for (const std::string& k : changes.put_keys_)
        appended->push_back(static_cast<size_t>(map_.find(k) - map_.begin()));
    }
    replace_failed_file(path_, failed, [&] {
      writer_.save_change(path_, map_.size(), appended ? &*appended : nullptr, live, [&](size_t i, std::string& out) {
        auto it = map_.nth(i);
        append_vector_key(out, it->first);
        out += it->second->text;
      });
    }, durability_);
    recovered_ = false;
    bad_stamp_.reset();
    // The file is in place: a stat that fails now drops what is held, and
    // the next call reads the file again.
    seen_ = stamp_if_known(path_);
    if (!seen_) loaded_ = false;
    mark_ = mark_of_file(path_);
    if (mark_ && mark_->stamp != seen_) mark_.reset();
  } catch (...) {
    loaded_ = false;  // read the file again next time
    throw;
  }
  return true;
}

void KeyedVectorFile::remove() {
  std::lock_guard g(mutex_);
  remove_data_file_locked(path_, root_);
  snapshot_.reset();
  map_.clear();
  recount();
  loaded_ = false;
  seen_.reset();
  mark_.reset();
  bad_stamp_.reset();
  recovered_ = false;
  unconfirmed_ = false;
  writer_.forget();
}

}  // namespace vm::store
