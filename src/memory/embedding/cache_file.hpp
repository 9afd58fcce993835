// embedding_cache.json: one compact JSON object mapping cache keys to number
// lists, keys in map order, numbers in Python's repr form (float32 elements
// widened to double first).
//
// A map entry holds its vector once made or read in this process, and where
// its value lies in the cache file once written or indexed
// (cache_index.hpp): a process reads the vectors it is asked for, never the
// whole file. The file keeps at most about a bound of entries: a write that
// finds more than a quarter over it rewrites the file with the newest
// `limit` (the oldest are dropped, from the map too).
//
// Written through store::VectorFileWriter: when the map has only grown since
// the last write and the file on disk is still that one, the new entries are
// appended in place (crash-safe, see store/vector_file.hpp), so flushing at
// every hundredth entry costs formatting each vector once rather than once
// per flush; any other write goes to a temporary file renamed over the
// target. Each write holds the cache folder's PathLock and starts from the
// file as it is then: when another process wrote it since, the map becomes
// that file's entries followed by those this map holds unwritten, which are
// appended to it, so processes sharing a cache folder keep each other's
// entries. After each write the writer flushes the file and leaves
// embedding_cache.index for it (cache_index.hpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <tsl/ordered_map.h>

#include "memory/embedding/cache_index.hpp"
#include "memory/embedding/vector.hpp"
#include "store/file_stamp.hpp"
#include "store/vector_file.hpp"

namespace vm::embedding {

// One entry: its vector once made or read here, and where its value lies in
// a cache file (no file: not written yet).
struct CacheEntry : CachePlace {
  VectorPtr vector;
  CacheFileRef file;
  CacheEntry() = default;
  // A vector made here, not written yet.
  template <class V>
  CacheEntry(std::shared_ptr<V> v) : vector(std::move(v)) {}  // NOLINT(google-explicit-constructor)
};
using CacheMap = tsl::ordered_map<std::string, CacheEntry>;

// The entries the cache keeps when the file is next rewritten, unless the
// VELMORA_EMBEDDING_CACHE_ENTRIES setting says otherwise.
constexpr size_t kDefaultCacheEntries = 10000;
// The size past which a write drops the oldest entries down to `limit`.
inline size_t cache_trim_size(size_t limit) { return limit + limit / 4; }
// Drops the oldest entries of `map` down to `limit` once it is past
// cache_trim_size; true when it dropped any.
bool trim_cache(CacheMap& map, size_t limit);
// The map of a file's index: each key at its first position, with its last
// value's place (as json.loads reads a repeated key), no vector read yet.
CacheMap cache_map_of(const std::vector<CacheIndexEntry>& index, const CacheFileRef& file);
// Writes embedding_cache.index for the open file `file`, which holds every
// entry of `map` at its place (write_cache_index). Throws on failure.
void write_map_index(const std::string& cache_dir, const CacheFileHandle& file, const CacheMap& map);
// The index a scan at a load gave, saved for the next process: under the
// folder's lock, and only while the file is still the one scanned. A
// failure only leaves the next process to scan again.
void save_scanned_index(const std::string& cache_dir, const CacheMap& map, const CacheFileHandle& file) noexcept;
// The vector of the entry of `key`, read from its file when not held yet
// (kept in the entry); nullptr when it cannot be read (a miss), `misplaced`
// then set when the entry's file does not hold it where the entry says
// (read_cache_value): what placed it is not to be trusted.
VectorPtr entry_vector(const std::string& key, CacheEntry& entry, bool* misplaced = nullptr);


// Reads the cache file into a new map (file order); a file an append of ours
// left torn is read with its whole entries (`recovered` set, when given),
// and read with `folder_locked` (under the cache folder's PathLock, so no
// other writer's append midway) such a load is told on standard error
// (store/partial_load.hpp). Returns false when the file does not exist.
// Throws (OSError, UnicodeDecodeError, JSONDecodeError, TypeError/ValueError
// for a wrong shape) so the caller prints its line.
bool load_cache_file(const std::string& cache_dir, CacheMap& out, bool* recovered = nullptr,
                     bool folder_locked = false);

// The whole file text for a map.
std::string cache_file_text(const CacheMap& map);

class CacheFileWriter {
 public:
  // What the writes so far cost (for benchmarks and diagnostics).
  struct Stats {
    size_t writes = 0;       // files written (full or appended)
    size_t full_writes = 0;  // of which formatted every entry
    double seconds = 0;      // wall time inside write()
  };

  // Writes `map` to <cache_dir>/embedding_cache.json, creating the directory
  // with its parents; when another process wrote the file since, `map`
  // becomes that file's entries followed by its own unwritten ones, and a
  // map more than a quarter over the bound keeps its newest `limit`. Each
  // entry then knows its place in the file. A file that fails to load then,
  // or loads only in part (a torn append), is kept aside once the new file
  // is written. Throws on failure (the previous file stays intact); a file
  // that could not be read (an I/O error) fails the write too, with
  // read_failed() true, since writing over it would drop what it holds.
  void write(const std::string& cache_dir, CacheMap& map);
  // The map was just read from the file at `path`, stamped `stamp`: the
  // next write appends to it.
  void adopt(const std::string& path, size_t count, const store::FileStamp& stamp);
  // The bound on entries kept at a write (at least 1).
  void set_limit(size_t limit) { limit_ = limit; }
  // Whether the last write failed reading the file it would replace.
  bool read_failed() const { return read_failed_; }
  // Call when an entry already written may have changed or entries were
  // removed: the next write is a full one.
  void invalidate() { grown_only_ = false; }
  // Call when a value was not where an index placed it: the next write reads
  // the file on disk again, by a scan of its bytes rather than its index.
  void distrust_index() {
    grown_only_ = false;
    trust_index_ = false;
    file_.forget();
  }
  Stats stats() const;

 private:
  // Under the folder lock: a plain cache file (indexed, cache_index.hpp)
  // replaces the map's written entries, the unwritten ones to be appended
  // to it; a file of another shape is loaded whole and its entries the map
  // lacks added. Returns the stamp of a file to keep aside when it is
  // written over (it failed to load, or loaded only in part).
  std::optional<store::FileStamp> merge_from_disk(const std::string& path, const std::string& cache_dir,
                                                  CacheMap& map);

  // Writes `map` (the file at `path` stamped `keep` kept aside first). An
  // entry whose value its file does not hold where the map places it is
  // dropped and the map written again, the file in place kept aside when
  // it is the one that lacks it.
  void save_map(const std::string& path, CacheMap& map, std::optional<store::FileStamp> keep, bool grown,
                std::vector<uint64_t>& lengths);

  // After a write: every entry's place in the file now at `path`, and the
  // index file for it.
  void place_entries(const std::string& cache_dir, const std::string& path, CacheMap& map, bool appended,
                     uint64_t old_size, const std::vector<uint64_t>& lengths);

  store::VectorFileWriter file_;
  size_t limit_ = kDefaultCacheEntries;
  bool grown_only_ = false;     // the map only grew since the last write
  bool read_failed_ = false;    // the last write could not read the file on disk
  bool trust_index_ = true;     // the next merge may take the file's entries from its index
};

}  // namespace vm::embedding
