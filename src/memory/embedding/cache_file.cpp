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

store::VectorFileWriter::FormatEntry entries_of(const CacheMap& map) {
  return [&map](size_t i, std::string& out) {
    auto it = map.begin() + static_cast<std::ptrdiff_t>(i);
    append_entry(out, it->first, *it->second);
  };
}

}  // namespace

std::string cache_file_path(const std::string& cache_dir) { return path_join(cache_dir, "embedding_cache.json"); }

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
    for (auto& [key, numbers] : parsed.entries) map.insert_or_assign(key, vector_from_number_list(numbers));
  } else {
    const Json& doc = *parsed.doc;
    if (!doc.is_object()) throw_type(std::string("the cache file must hold a JSON object, not ") + py_type_name(doc));
    for (const auto& item : doc.items()) map.insert_or_assign(item.key(), vector_from_json(item.value(), "data"));
  }
  if (in_part && folder_locked) store::report_partial_load("[Embedding] ", path, stamp, *text, map.size(), diag_err);
  out = std::move(map);
  return true;
}

std::string cache_file_text(const CacheMap& map) {
  return store::VectorFileWriter::text_of(map.size(), entries_of(map));
}

void CacheFileWriter::write(const std::string& cache_dir, CacheMap& map) {
  DiagHold hold;  // declared first: a line printed under the lock waits for its release
  read_failed_ = false;
  store::PathLock folder(cache_dir, [&] { store::make_data_dirs(cache_dir, {}, store::Durability::Bulk); });
  const std::string path = cache_file_path(cache_dir);
  std::optional<store::FileStamp> keep;
  if (!file_.unchanged_on_disk(path)) keep = merge_from_disk(path, cache_dir, map);
  const bool grown = grown_only_;
  grown_only_ = false;  // a failed write leaves the next one a full one
  store::replace_failed_file(
      path, keep, [&] { file_.save(path, map.size(), grown, entries_of(map)); }, store::Durability::Bulk);
  grown_only_ = true;
}

std::optional<store::FileStamp> CacheFileWriter::merge_from_disk(const std::string& path, const std::string& cache_dir,
                                                                 CacheMap& map) {
  // Not the file this writer left: whatever happens below, the save rewrites it.
  grown_only_ = false;
  std::optional<store::FileStamp> read;
  CacheMap disk;
  bool recovered = false;
  try {
    read = store::file_stamp(path);
    if (!read) return std::nullopt;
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
  for (auto& [key, vector] : disk) map.try_emplace(key, vector);
  // A torn file loses bytes when it is written over: keep a copy.
  return recovered ? read : std::nullopt;
}

CacheFileWriter::Stats CacheFileWriter::stats() const {
  const auto& s = file_.stats();
  return Stats{s.writes, s.full_writes, s.seconds};
}

}  // namespace vm::embedding
