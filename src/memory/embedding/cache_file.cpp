#include "memory/embedding/cache_file.hpp"

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "memory/embedding/vector_json.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/load_errors.hpp"
#include "store/partial_load.hpp"
#include "store/path_lock.hpp"

namespace vm::embedding {

namespace {

void append_entry(std::string& out, const std::string& key, const Vector& v) {
  store::append_vector_key(out, key);
  dump_number_list_append(out, to_number_list(v));
}

// Thrown while writing: the file an entry lies in does not hold it where
// the entry says (a file damaged or changed in place under its index).
struct MisplacedEntry : Error {
  MisplacedEntry() : Error(ErrorKind::Value, "a cached embedding is not where the index of its file placed it") {}
};

// An entry's text: its vector formatted, or its value's bytes as the file
// it lies in holds them.
void append_cache_entry(std::string& out, const std::string& key, const CacheEntry& e) {
  if (e.vector) return append_entry(out, key, *e.vector);
  // Copied as it is, once read as its key's and checked: a file changed
  // under its index never hands the new file another key's value or bytes
  // no reader loads.
  const std::optional<std::string> value = read_cache_value(*e.file, key, e);
  if (!value) throw MisplacedEntry{};
  store::append_vector_key(out, key);
  out += *value;
}

// Two open files are one: by the file system's handle, or where it gives
// none, by the inode (both open, so the number is not reused meanwhile).
bool same_file(const CacheFileHandle& a, const CacheFileHandle& b) {
  if (a.stamp.handle.known() || b.stamp.handle.known()) return a.stamp.handle == b.stamp.handle;
  return a.stamp.dev == b.stamp.dev && a.stamp.ino == b.stamp.ino;
}

// Formats entry i; `lengths`, when given, gets the bytes of each entry
// written.
store::VectorFileWriter::FormatEntry entries_of(const CacheMap& map, std::vector<uint64_t>* lengths = nullptr) {
  return [&map, lengths](size_t i, std::string& out) {
    auto it = map.begin() + static_cast<std::ptrdiff_t>(i);
    const size_t before = out.size();
    append_cache_entry(out, it->first, it->second);
    if (lengths) (*lengths)[i] = out.size() - before;
  };
}

size_t key_text_size(const std::string& key) {
  std::string k;
  store::append_vector_key(k, key);
  return k.size();
}

}  // namespace

bool load_cache_file(const std::string& cache_dir, CacheMap& out, bool* recovered, bool folder_locked) {
  const std::string path = cache_file_path(cache_dir);
  const std::optional<store::FileStamp> stamp = store::file_stamp(path);
  auto text = store::read_data_file_if_exists(path);
  if (!text) return false;
  utf8_require_valid(*text);
  CacheMap map;
  store::ParsedVectorFile parsed = store::parse_vector_file(*text);
  const bool in_part = parsed.shape == store::VectorFileShape::Recovered;
  if (recovered) *recovered = in_part;
  if (!parsed.doc) {
    map.reserve(parsed.entries.size());
    for (auto& [key, numbers] : parsed.entries)
      map.insert_or_assign(key, CacheEntry(vector_from_number_list(numbers)));
  } else {
    const Json& doc = *parsed.doc;
    if (!doc.is_object()) throw_type(std::string("the cache file must hold a JSON object, not ") + py_type_name(doc));
    for (const auto& item : doc.items())
      map.insert_or_assign(item.key(), CacheEntry(vector_from_json(item.value(), "data")));
  }
  if (in_part && folder_locked) store::report_partial_load("[Embedding] ", path, stamp, *text, map.size(), diag_err);
  out = std::move(map);
  return true;
}

std::string cache_file_text(const CacheMap& map) {
  return store::VectorFileWriter::text_of(map.size(), entries_of(map));
}

bool trim_cache(CacheMap& map, size_t limit) {
  if (map.size() <= cache_trim_size(limit)) return false;
  map.erase(map.begin(), map.begin() + static_cast<std::ptrdiff_t>(map.size() - limit));
  return true;
}

CacheMap cache_map_of(const std::vector<CacheIndexEntry>& index, const CacheFileRef& file) {
  CacheMap map;
  map.reserve(index.size());
  for (const auto& e : index) {
    CacheEntry& slot = map[e.key];
    slot.file = file;
    static_cast<CachePlace&>(slot) = e;
  }
  return map;
}

void write_map_index(const std::string& cache_dir, const CacheFileHandle& file, const CacheMap& map) {
  CacheIndexEntry line;
  write_cache_index(cache_dir, file, map.size(), [&](size_t i) -> const CacheIndexEntry& {
    auto it = map.begin() + static_cast<std::ptrdiff_t>(i);
    line.key = it->first;
    static_cast<CachePlace&>(line) = it->second;
    return line;
  });
}

void save_scanned_index(const std::string& cache_dir, const CacheMap& map, const CacheFileHandle& file) noexcept {
  try {
    // The index names the file by its handle, so one written for a file no
    // longer in place is never trusted; the check only spares another
    // writer's index.
    auto folder = store::lock_if_present(cache_dir);
    const auto now = folder ? store::file_stamp(cache_file_path(cache_dir)) : std::nullopt;
    if (now && now->dev == file.stamp.dev && now->ino == file.stamp.ino && now->size == file.stamp.size &&
        now->mtime_ns == file.stamp.mtime_ns && now->ctime_ns == file.stamp.ctime_ns)
      write_map_index(cache_dir, file, map);
  } catch (...) {
  }
}

VectorPtr entry_vector(const std::string& key, CacheEntry& entry, bool* misplaced) {
  if (!entry.vector && entry.file) {
    entry.vector = read_cache_vector(*entry.file, key, entry);
    if (misplaced) *misplaced = !entry.vector;
  }
  return entry.vector;
}

void CacheFileWriter::adopt(const std::string& path, size_t count, const store::FileStamp& stamp) {
  file_.adopt(path, count, stamp);
  grown_only_ = true;
}

void CacheFileWriter::write(const std::string& cache_dir, CacheMap& map) {
  DiagHold hold;  // declared first: a line printed under the lock waits for its release
  read_failed_ = false;
  store::PathLock folder(cache_dir, [&] { store::make_data_dirs(cache_dir, {}, store::Durability::Bulk); });
  const std::string path = cache_file_path(cache_dir);
  std::optional<store::FileStamp> keep;
  if (!file_.unchanged_on_disk(path)) keep = merge_from_disk(path, cache_dir, map);
  if (trim_cache(map, limit_)) grown_only_ = false;
  const bool grown = grown_only_;
  grown_only_ = false;  // a failed write leaves the next one a full one
  const auto before = grown ? store::file_stamp(path) : std::nullopt;
  const size_t appends = file_.stats().appends;
  std::vector<uint64_t> lengths;
  save_map(path, map, keep, grown, lengths);
  grown_only_ = true;
  trust_index_ = true;
  const bool appended = file_.stats().appends != appends;
  if (appended && !before) return file_.forget();
  place_entries(cache_dir, path, map, appended, appended ? static_cast<uint64_t>(before->size) : 0, lengths);
}

void CacheFileWriter::save_map(const std::string& path, CacheMap& map, std::optional<store::FileStamp> keep, bool grown,
                               std::vector<uint64_t>& lengths) {
  auto save = [&] {
    lengths.assign(map.size(), 0);
    store::replace_failed_file(
        path, keep, [&] { file_.save(path, map.size(), grown, entries_of(map, &lengths)); }, store::Durability::Bulk);
  };
  try {
    return save();
  } catch (const MisplacedEntry&) {
  }
  // Each entry known only by its place is read once as its key's; those
  // their file does not hold are dropped (asked again when needed), and
  // the file in place, when it is one that lacks them, is kept whole aside.
  CacheFileRef in_place = open_cache_file(path);
  std::vector<std::string> dropped;
  for (auto it = map.begin(); it != map.end(); ++it)
    if (!it->second.vector && !read_cache_value(*it->second.file, it->first, it->second)) {
      dropped.push_back(it->first);
      if (in_place && same_file(*it->second.file, *in_place)) keep = store::file_stamp(path);
    }
  for (const std::string& key : dropped) map.erase(key);
  diag_err("[Embedding] Left out " + std::to_string(dropped.size()) + " cached embeddings not found where " +
           "the index of their file placed them (asked again when needed)" +
           (keep ? "; the whole of " + path + " is kept as a .corrupt- copy" : ""));
  grown = false;
  save();
}

void CacheFileWriter::place_entries(const std::string& cache_dir, const std::string& path, CacheMap& map,
                                    bool appended, uint64_t old_size, const std::vector<uint64_t>& lengths) {
  // The file is in place: what follows only notes where its entries lie,
  // and a failure forgets the file (the next write rewrites it, and the
  // next reader without an index scans it).
  try {
    CacheFileRef now = open_cache_file(path);
    if (!now) return file_.forget();
    // A whole file is "{" e0 ", " e1 ... "}"; an append wrote ", " e ... "}"
    // over the old closing brace.
    uint64_t at = appended ? old_size - 1 + 2 : 1;
    for (auto it = map.begin(); it != map.end(); ++it) {
      const auto i = static_cast<size_t>(it - map.begin());
      CacheEntry& e = it.value();
      if (lengths[i] == 0) {
        // Not written now: it lies in the file the append grew.
        if (!appended || !e.file || !same_file(*e.file, *now)) return file_.forget();
        e.file = now;
        continue;
      }
      const uint64_t key_size = key_text_size(it->first);
      e.file = now;
      e.offset = at + key_size;
      e.length = lengths[i] - key_size;
      e.key_size = static_cast<uint32_t>(key_size);
      at += lengths[i] + 2;
    }
    if (at - 1 != static_cast<uint64_t>(now->stamp.size)) return file_.forget();  // not the text written
    write_map_index(cache_dir, *now, map);
  } catch (const std::exception&) {
    file_.forget();
  }
}

std::optional<store::FileStamp> CacheFileWriter::merge_from_disk(const std::string& path, const std::string& cache_dir,
                                                                 CacheMap& map) {
  // Not the file this writer left: the save rewrites it, unless it is a
  // plain cache file this map's unwritten entries can be appended to.
  grown_only_ = false;
  std::optional<store::FileStamp> read;
  CacheMap disk;
  bool recovered = false;
  try {
    read = store::file_stamp(path);
    if (!read) return std::nullopt;
    if (CacheFileRef file = open_cache_file(path)) {
      if (auto index = index_of_cache_file(cache_dir, *file, nullptr, trust_index_)) {
        // The file as it is now, then what only this map holds unwritten.
        // An entry written before that the file no longer holds was dropped
        // there (the oldest, or a clear_cache), and is dropped here too.
        CacheMap merged = cache_map_of(*index, file);
        const size_t on_disk = merged.size();
        bool replaced = false;
        for (auto& [key, entry] : map) {
          auto it = merged.find(key);
          if (it == merged.end()) {
            if (!entry.file) merged.emplace(key, entry);
          } else if (!entry.file) {
            it.value() = entry;  // a new value for a key the file holds
            replaced = true;
          } else if (entry.vector) {
            it.value().vector = entry.vector;
          }
        }
        map = std::move(merged);
        if (!replaced && on_disk > 0) adopt(path, on_disk, file->stamp);
        return std::nullopt;
      }
    }
    load_cache_file(cache_dir, disk, &recovered, true);
  } catch (const std::exception&) {
    switch (store::classify_load_error(std::current_exception())) {
      case store::LoadFailure::NotAFile:
        return std::nullopt;  // a link, a FIFO or a device: the save replaces it, never writes through it
      case store::LoadFailure::Unavailable:
        // Not the file's fault (an I/O error, no memory, no thread): what it
        // holds is unknown, so the save fails and the file stays as it is.
        read_failed_ = true;
        throw;
      case store::LoadFailure::Damaged:
        // Read under the lock, so no writer is midway through it: it is not
        // a cache, and is kept rather than overwritten.
        return read;
    }
  }
  for (auto& [key, entry] : disk) map.try_emplace(key, entry);
  // A torn file loses bytes when it is written over: keep a copy.
  return recovered ? read : std::nullopt;
}

CacheFileWriter::Stats CacheFileWriter::stats() const {
  const auto& s = file_.stats();
  return Stats{s.writes, s.full_writes, s.seconds};
}

}  // namespace vm::embedding
