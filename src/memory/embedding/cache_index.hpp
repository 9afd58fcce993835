// Where each entry of embedding_cache.json lies, so a process reads only the
// vectors it asks for, never the whole file.
//
// An index is the list of (key, value offset, value length) of a cache file,
// in file order (a key given again appears again; the later one wins, as
// json.loads reads it). It comes from embedding_cache.index beside the file
// when that index names the file's exact stamp (the writer writes it under
// the folder's lock right after each write), else from a scan of the file's
// bytes that reads keys and skips number lists without converting them.
//
// embedding_cache.index is text: a first line with the cache file's stamp,
// then one line per entry, "<offset> <length> <key as the file writes it>".
// It is only ever trusted for the file whose stamp it names: a stale or
// damaged index is scanned again, never believed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/embedding/vector.hpp"
#include "store/file_stamp.hpp"
#include "store/unique_fd.hpp"

namespace vm::embedding {

// An open cache file, shared by the entries that lie in it: their values
// stay readable at their offsets after another process renames a new file
// over the path.
struct CacheFileHandle {
  store::UniqueFd fd;
  store::FileStamp stamp;
};
using CacheFileRef = std::shared_ptr<const CacheFileHandle>;

struct CacheIndexEntry {
  std::string key;
  uint64_t offset = 0;   // of the value's '['
  uint64_t length = 0;   // of the value, through its ']'
};

// <cache_dir>/embedding_cache.json and <cache_dir>/embedding_cache.index.
std::string cache_file_path(const std::string& cache_dir);
std::string cache_index_path(const std::string& cache_dir);

// Scans the whole text of a cache file for its entries: a plain cache file
// is `{"key": [numbers], ...}` (numbers as json.loads reads them, NaN and
// Infinity included). Nullopt for any other shape: the caller then loads the
// file whole, where every other shape has its own error or recovery.
std::optional<std::vector<CacheIndexEntry>> scan_cache_text(std::string_view text);

// True when `text` is one whole list of numbers as the scan accepts it.
bool is_number_list(std::string_view text);

// The index of the open file `file`: from the index file when it names the
// file's stamp, else by a scan of the file (nullopt when the file is not a
// plain cache file); `scanned` tells which. Throws OSError when the file
// cannot be read.
std::optional<std::vector<CacheIndexEntry>> index_of_cache_file(const std::string& cache_dir,
                                                                const CacheFileHandle& file, bool* scanned = nullptr);

// Writes the index file for the cache file stamped `stamp`: `at(i)` gives
// entry i of `count`. A failure is left to the caller (the next reader scans).
void write_cache_index(const std::string& cache_dir, const store::FileStamp& stamp, size_t count,
                       const std::function<const CacheIndexEntry&(size_t)>& at);

// Opens the cache file read-only, never through a link. Nullptr when there
// is no file; throws OSError otherwise (a link or special file included).
CacheFileRef open_cache_file(const std::string& path);

// The bytes [offset, offset + length) of the open file; throws OSError.
std::string read_cache_bytes(const CacheFileHandle& file, uint64_t offset, uint64_t length);
// The vector of the value at [offset, offset + length); nullptr when it cannot
// be read or is not a list of numbers (the entry then counts as missing);
// only running out of memory throws.
VectorPtr read_cache_vector(const CacheFileHandle& file, uint64_t offset, uint64_t length);

}  // namespace vm::embedding
