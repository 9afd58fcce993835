// embedding_cache.json: one compact JSON object mapping cache keys to number
// lists, keys in map order, numbers in Python's repr form (float32 elements
// widened to double first).
//
// Every write goes to a temporary file renamed over the target. The writer
// remembers the file it wrote last; when the map has only grown since and the
// file on disk is still that one, the next write copies the old bytes (in the
// kernel) and formats only the new entries, so flushing at every hundredth
// entry costs formatting each vector once rather than once per flush.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

#include <tsl/ordered_map.h>

#include "memory/embedding/vector.hpp"

namespace vm::embedding {

using CacheMap = tsl::ordered_map<std::string, VectorPtr>;

std::string cache_file_path(const std::string& cache_dir);

// Reads the cache file into a new map (file order). Returns false when the
// file does not exist. Throws (OSError, UnicodeDecodeError, JSONDecodeError,
// TypeError/ValueError for a wrong shape) so the caller prints its line.
bool load_cache_file(const std::string& cache_dir, CacheMap& out);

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
  // with its parents. Throws on failure (the previous file stays intact).
  void write(const std::string& cache_dir, const CacheMap& map);
  // Call when an entry already written may have changed or entries were
  // removed: the next write is a full one.
  void invalidate() { written_entries_ = 0; valid_ = false; }
  const Stats& stats() const { return stats_; }

 private:
  void write_file(const std::string& cache_dir, const CacheMap& map);

  Stats stats_;
  bool valid_ = false;
  size_t written_entries_ = 0;   // the first N map entries are in the file
  // Identity of the file we wrote last.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  int64_t mtime_ns_ = 0;
};

}  // namespace vm::embedding
