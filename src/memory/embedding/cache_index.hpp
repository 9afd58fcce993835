// Where each entry of embedding_cache.json lies, so a process reads only the
// vectors it asks for, never the whole file.
//
// An index is the list of (key, place) of a cache file: where its value lies
// and how many bytes before it hold its key (a key given again appears
// again; the later one wins, as json.loads reads it). It comes from
// embedding_cache.index beside the file when that index proves itself for
// the file (below), else from a scan of the file's bytes that reads keys and
// skips number lists without converting them.
//
// embedding_cache.index is text: a first line naming the cache file
//   "<dev> <ino> <size> <mtime ns> <ctime ns> <mode> <handle type> <handle hex> <count> <end>"
// (its stamp, the file system's handle of it, how many entries follow and
// where the last value ends), then one line per entry,
//   "<value offset> <value length> <key bytes> <key as JSON text>".
// It is trusted only for the very file it names and only as far as it
// proves: the same handle (file_handle.hpp: a later file never shares
// it, whatever its inode number, size and times), the same stamp or the
// same file grown by appends, `count` lines whose last value ends at `end`,
// and there the closing text or the appended entries, which are scanned. A
// value read through it must be its key's: the key's bytes are read just
// before it in the same pread and compared, so an index that lies anywhere
// else costs a miss, never another text's vector. A file the file system
// names by no handle gets no index and is scanned. The cache file is flushed
// to the disk before an index naming it is put in place, so no power cut
// leaves an index naming bytes that never reached the disk.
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
  store::FileStamp stamp;  // with the file system's handle of the file, where it gives one
};
using CacheFileRef = std::shared_ptr<const CacheFileHandle>;

// Where an entry's value lies in a cache file.
struct CachePlace {
  uint64_t offset = 0;    // of the value's '['
  uint64_t length = 0;    // of the value, through its ']'
  uint32_t key_size = 0;  // the bytes before it that are the entry's: its key as a JSON string, blanks, ':', blanks
};

struct CacheIndexEntry : CachePlace {
  std::string key;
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

// The index of the open file `file`: from the index file when it proves
// itself for the file (`trust_index`), else by a scan of the file (nullopt
// when the file is not a plain cache file); `scanned` tells whether entries
// the index does not list were read from the file (all of them, or those
// appended since), so that a new index is worth writing. Throws OSError
// when the file cannot be read.
std::optional<std::vector<CacheIndexEntry>> index_of_cache_file(const std::string& cache_dir,
                                                                const CacheFileHandle& file, bool* scanned = nullptr,
                                                                bool trust_index = true);

// Writes the index file for the open cache file `file`, whose `count`
// entries `at(i)` gives: first flushes `file` to the disk (whatever the
// durability setting: the index must never name bytes a power cut can take
// back). Nothing for a file the file system names by no handle, or with no
// entries (a scan of it costs nothing). Throws; the caller may ignore a
// failure (the next reader scans).
void write_cache_index(const std::string& cache_dir, const CacheFileHandle& file, size_t count,
                       const std::function<const CacheIndexEntry&(size_t)>& at);

// Opens the cache file read-only, never through a link. Nullptr when there
// is no file; throws OSError otherwise (a link or special file included).
CacheFileRef open_cache_file(const std::string& path);

// The value of `key` at `place` in the open file, read in one pread with
// the key's bytes before it: nullopt when those are not `key` as a JSON
// string followed by the colon, or the value is not one list of numbers (the
// file does not hold the entry there). Throws OSError when it cannot be read.
std::optional<std::string> read_cache_value(const CacheFileHandle& file, std::string_view key,
                                            const CachePlace& place);
// The vector of `key` at `place`; nullptr when the file does not hold it
// there (read_cache_value) or it cannot be read: the entry then counts as
// missing. Only running out of memory throws.
VectorPtr read_cache_vector(const CacheFileHandle& file, std::string_view key, const CachePlace& place);

}  // namespace vm::embedding
