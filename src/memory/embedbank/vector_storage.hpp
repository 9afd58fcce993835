// One agent's memory vector file, <root>/agents/<safe id>/vectors.json: the
// only place the memory vector store touches that file.
//
// The file is the one-line JSON object json.dump writes ({"id": [0.1, ...]}).
// A save that only added entries since the last save appends them in place;
// anything else rewrites the file through a temporary file. The store tells
// from the file's stamp whether anyone else wrote it since, and reloads. A
// file that failed to load is moved aside before a save replaces it, and the
// torn tail of an interrupted append is recovered on load.
//
// Not thread-safe: the store calls it under its own mutex.
#pragma once
#include <optional>
#include <string>

#include "coding/codeembeds/stored_vector.hpp"
#include "coding/codeembeds/vector_file.hpp"

namespace vm::embedbank {

using codeembeds::StoredVector;
using codeembeds::StoredVectorPtr;
using codeembeds::VectorMap;

class VectorStorage {
 public:
  VectorStorage(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // True while the file on disk is the one this store last read or wrote.
  bool unchanged_on_disk() const;
  // The file's entries; nullopt when there is no file. A file that is not an
  // object of number lists throws (and is moved aside before the next save).
  std::optional<VectorMap> load();
  // os.makedirs of the agent directory; errors propagate.
  void make_dir() const;
  // Writes `map`. `appended_only`: the map only gained entries at its end
  // since the last save. Throws OSError; the old file is then still whole.
  void save(const VectorMap& map, bool appended_only);
  // The map's text no longer starts with the file's: the next save rewrites.
  void out_of_sync() { in_sync_ = false; }
  // Deletes the file when it exists (errors propagate) and forgets it.
  void remove();

  // Time spent writing and the number of writes, for benchmarks.
  struct WriteStats {
    double seconds = 0;
    uint64_t full_writes = 0, appends = 0;
  };
  const WriteStats& write_stats() const { return stats_; }

 private:
  std::string dir_, path_;
  std::optional<codeembeds::FileStamp> seen_;  // stamp of the file last read or written
  bool in_sync_ = false;                       // the file holds the text of saved_count_ entries
  size_t saved_count_ = 0;
  bool move_aside_first_ = false;
  WriteStats stats_;
};

}  // namespace vm::embedbank
