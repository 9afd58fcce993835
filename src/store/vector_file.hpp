// The {id: [numbers]} file form shared by the code vector store, the
// embedding cache and the memory vector store: one compact JSON object on one
// line, exactly as Python's json.dump(map, f) writes it ({"id": [0.1, 2.0]},
// ASCII-escaped keys, ", " and ": " separators, Python float repr, no
// trailing newline).
//
// Saving. A map that only grew since this writer last saved it, to a file
// still exactly as it left it (same stamp), is saved by appending the new
// entries in place, so saving after each of many additions stays linear.
// The append (in_place_append.hpp) is one write of `, "k": [...]}` over the
// old closing brace; a failed append is undone at once.
// Anything else (removals, changed values, a file changed by someone else,
// a file that was empty `{}`) is a full rewrite through atomic_write_file.
// The append opens the file without following a link and checks with fstat
// that it is the regular file this writer wrote; otherwise it rewrites.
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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
};
ParsedVectorFile parse_vector_file(std::string_view text);

// Appends `"key": ` (the key ASCII-escaped); the caller appends the value.
void append_vector_key(std::string& out, std::string_view key);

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
  // Appends entries [saved_->count, count); false when the file is not the
  // one this writer left (the caller rewrites it).
  bool append(const std::string& path, size_t count, const FormatEntry& format);

  Durability durability_;
  std::optional<Saved> saved_;
  Stats stats_;
};

}  // namespace vm::store
