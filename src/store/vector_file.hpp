// The {id: [numbers]} file form shared by the code vector store, the
// embedding cache and the memory vector store: one compact JSON object on one
// line, exactly as Python's json.dump(map, f) writes it ({"id": [0.1, 2.0]},
// ASCII-escaped keys, ", " and ": " separators, Python float repr, no
// trailing newline).
//
// Saving. A change is appended in place when the file is still the one its
// owner last saved or read (same stamp): the entries it added, and the entries
// whose value it replaced, as one write of `, "k": [...]}` over the closing
// brace (in_place_append.hpp; a failed append is undone at once). A key given
// again later in the file wins, as json.loads reads a repeated key (its last
// value, at its first key's position), so the mapping every reader loads is
// the one a whole rewrite gives. A value put again as the file holds it (the
// same text) is no change, and nothing is written for it: a plain reader whose
// read overlaps an append can meet the old closing brace followed by the new
// text (in_place_append.hpp), so no write is made that the mapping does not
// need. The entries a replacement leaves behind stay until the file is
// compacted: rewritten whole, with exactly the bytes json.dump gives the
// mapping, once the bytes no live entry uses would outgrow the live ones
// (should_compact), so a load reads at most about twice a compact file and the
// rewrites cost a constant share per change. Anything else (removals, a file
// changed by someone else and not read since, a file that was empty `{}`) is a
// whole rewrite through atomic_write_file. The append opens the file without
// following a link and checks with fstat that it is the regular file its owner
// knows; otherwise it rewrites.
//
// Reading what was appended. A holder of a loaded file keeps a mark of it
// (its stamp and the bytes before its closing brace); when the file at the
// path is the very file it loaded (the same handle, file_stamp.hpp), grown
// since (longer, those bytes unchanged), read_appended reads and parses only
// the appended part. Which file it is is never taken from the inode number
// or the bytes: another process's compaction or
// removal renames a new file into place, and the next new file may get the
// freed inode number with the same bytes at the same offset (vectors of one
// text length, or ending in zeros). The bytes only guard against a torn or
// half-written append. Anything else, a file system that gives no handle
// included, is read whole by the caller.
//
// Loading recovers only the shapes a crash inside an append leaves
// (recover_torn_append): the closing brace as it was or already `,`, then a
// beginning of the new entries, then perhaps zero bytes. It keeps every
// entry that is whole and reports the file Recovered, so its owner keeps a
// copy of it before writing over it. Any other text is json.loads' error.
//
// A VectorFileWriter is not thread-safe: its owner serialises calls, and
// holds the folder's PathLock around each load-change-save when other
// processes may write the same file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/durability.hpp"
#include "store/file_stamp.hpp"

namespace vm::store {

enum class VectorFileShape { Object, Null, Recovered };

// A parsed file. Object/Recovered: the entries are in `entries` (the fast
// path) or, for values that are not all number lists, in `doc` (an object).
// Null: the text is JSON null. Another top-level value is left in `doc` for
// the caller to reject in its own words. Throws json.loads' error otherwise.
struct ParsedVectorFile {
  VectorFileShape shape = VectorFileShape::Object;
  NumberListEntries entries;
  std::optional<Json> doc;
  // The entries the text holds, a key given again counted each time (for a
  // `doc`, its distinct keys).
  size_t entries_read = 0;
};
ParsedVectorFile parse_vector_file(std::string_view text);

// Appends `"key": ` (the key ASCII-escaped); the caller appends the value.
void append_vector_key(std::string& out, std::string_view key);
// The bytes of `"key": value` in the file, the value `value_size` bytes.
size_t vector_entry_size(std::string_view key, size_t value_size);
// The bytes of a compact file (`{` entries `}` with ", " between) of
// `count` entries whose vector_entry_size add up to `entry_bytes`.
uint64_t compact_file_size(size_t count, uint64_t entry_bytes);
// The compaction rule: a file of `file_bytes` whose live entries would take
// `live_bytes` as a compact file is rewritten once the bytes no live entry
// uses outgrow the live ones.
bool should_compact(uint64_t file_bytes, uint64_t live_bytes);

// What a holder of a loaded file keeps to read later only what was
// appended since: the file's stamp, whose handle names the very file (a
// stamp without one, where the file system gives none, has the file read
// whole), and its last bytes before the closing brace.
struct VectorFileMark {
  FileStamp stamp;
  std::string before_close;
};
// The mark of a file whose whole text `text` was read with stamp `stamp`
// (of the descriptor read through); nullopt when the text does not end with
// the closing brace of an object with entries (an append never grows it in
// place).
std::optional<VectorFileMark> mark_of_text(std::string_view text, const FileStamp& stamp);
// The mark of the file at `path` as it stands now, read from its end; for
// a writer, under the folder's PathLock, right after its write. Nullopt on
// any failure (the holder then reads the file whole next time).
std::optional<VectorFileMark> mark_of_file(const std::string& path) noexcept;
// The entries appended to the file at `path` since `mark`, parsed (each key
// as json.loads gives it within the appended part; the caller applies them
// in order over what it holds), with the mark of the file as read.
// Nullopt when the file is not `mark`'s very file grown by whole appends,
// or anything fails: the caller then reads the whole file.
struct AppendedEntries {
  ParsedVectorFile parsed;
  VectorFileMark mark;
};
std::optional<AppendedEntries> read_appended(const std::string& path, const VectorFileMark& mark);

class VectorFileWriter {
 public:
  // Appends the text of entry i (`"key": value`, via append_vector_key).
  using FormatEntry = std::function<void(size_t i, std::string& out)>;
  struct Stats {
    size_t writes = 0;       // files written (rewritten or appended to)
    size_t full_writes = 0;  // of which rewrote every entry
    size_t appends = 0;      // of which appended in place
    double seconds = 0;      // wall time inside save()
  };

  explicit VectorFileWriter(Durability durability = Durability::Bulk) : durability_(durability) {}

  // Saves a map of `count` entries to `path`. `grown_only`: the entries this
  // writer saved last are still the first ones, unchanged. A rewrite streams
  // the entries to the new file a buffer at a time, never holding the whole
  // text. Throws OSError; after a failure the next save is a full rewrite.
  void save(const std::string& path, size_t count, bool grown_only, const FormatEntry& format);
  // Saves a change of a map now of `count` entries: `appended` (nullptr for
  // a whole rewrite) are the positions of the entries to append, new and
  // replaced ones, in the order they go; `live_bytes` is the size of the
  // compact file of the live entries (compact_file_size), which decides a
  // compaction (should_compact): the map is then rewritten whole.
  // True when the change was appended in place, false when the file was
  // rewritten.
  bool save_change(const std::string& path, size_t count, const std::vector<size_t>* appended,
                   uint64_t live_bytes, const FormatEntry& format);
  // The file at `path`, stamped `stamp`, holds what the owner's map of
  // `count` entries holds (the owner has just read it): a change may be
  // appended to it.
  void adopt(const std::string& path, size_t count, const FileStamp& stamp);
  // The whole text of `count` entries.
  static std::string text_of(size_t count, const FormatEntry& format);
  // True while the file at `path` is still the one this writer saved last.
  bool unchanged_on_disk(const std::string& path) const;
  // Forgets the last save: the next save is a full rewrite.
  void forget() { saved_.reset(); }
  const Stats& stats() const { return stats_; }

 private:
  struct Saved {
    std::string path;
    size_t count = 0;
    FileStamp stamp;
  };
  // Appends the entries `appended`, unless the file is not the one this
  // writer knows, or `live_bytes` is given and the grown file should be
  // compacted: the caller then rewrites it.
  bool append(const std::string& path, const std::vector<size_t>& appended, std::optional<uint64_t> live_bytes,
              const FormatEntry& format);
  bool save_impl(const std::string& path, size_t count, const std::vector<size_t>* appended,
                 std::optional<uint64_t> live_bytes, const FormatEntry& format);

  Durability durability_;
  std::optional<Saved> saved_;
  Stats stats_;
};

}  // namespace vm::store
