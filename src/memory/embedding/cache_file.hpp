// embedding_cache.json: one compact JSON object mapping cache keys to number
// lists, keys in map order, numbers in Python's repr form (float32 elements
// widened to double first).
//
// Written through store::VectorFileWriter: when the map has only grown since
// the last write and the file on disk is still that one, the new entries are
// appended in place (crash-safe, see store/vector_file.hpp), so flushing at
// every hundredth entry costs formatting each vector once rather than once
// per flush; any other write goes to a temporary file renamed over the
// target. Each write holds the cache folder's PathLock and starts from the
// file as it is then: when another process wrote it since, its entries this
// map lacks are added to the map first, so processes sharing a cache folder
// keep each other's entries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <tsl/ordered_map.h>

#include "memory/embedding/vector.hpp"
#include "store/file_stamp.hpp"
#include "store/vector_file.hpp"

namespace vm::embedding {

using CacheMap = tsl::ordered_map<std::string, VectorPtr>;

std::string cache_file_path(const std::string& cache_dir);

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

  // Writes `map`, with the entries another process added to the file since
  // (added to `map` at its end), to <cache_dir>/embedding_cache.json,
  // creating the directory with its parents. A file that fails to load then,
  // or loads only in part (a torn append), is kept aside once the new file
  // is written. Throws on failure (the previous file stays intact); a file
  // that could not be read (an I/O error) fails the write too, with
  // read_failed() true, since writing over it would drop what it holds.
  void write(const std::string& cache_dir, CacheMap& map);
  // Whether the last write failed reading the file it would replace.
  bool read_failed() const { return read_failed_; }
  // Call when an entry already written may have changed or entries were
  // removed: the next write is a full one.
  void invalidate() { grown_only_ = false; }
  Stats stats() const;

 private:
  // Under the folder lock: adds to `map` the entries of the file at `path`
  // that it lacks. Returns the stamp of a file to keep aside when it is
  // written over (it failed to load, or loaded only in part).
  std::optional<store::FileStamp> merge_from_disk(const std::string& path, const std::string& cache_dir,
                                                  CacheMap& map);

  store::VectorFileWriter file_;
  bool grown_only_ = false;     // the map only grew since the last write
  bool read_failed_ = false;    // the last write could not read the file on disk
};

}  // namespace vm::embedding
