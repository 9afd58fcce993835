// The AgentVectorsFile format: one compact JSON object on one line, as
// json.dump writes it ({"id": [0.1, 2.0], ...}, ASCII-escaped, no newline).
//
// Growing a file: a map that only gained entries since it was last written is
// saved by appending the new entries instead of rewriting the whole file, so
// indexing many chunks one save at a time stays linear. The append keeps the
// file valid at every instant a crash can see:
//   1. the new text after the old closing brace is written past the end:
//      `{...old...}` + ` "k": [...]}`   (a torn tail follows a complete object)
//   2. the old closing brace is overwritten by the one byte `,` (or `"`).
// A file left between the two steps holds the old object followed by extra
// data; loading recovers the old object (see parse_vector_file).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coding/codeembeds/stored_vector.hpp"

namespace vm::codeembeds {

// The whole file text of a map.
std::string vector_file_text(const VectorMap& map);
// Appends `"key": value` (the text of one entry).
void append_entry_text(std::string& out, const std::string& key, const StoredVector& value);

enum class ParseOutcome { Object, Null, Recovered };
// Parses file text. Object: `out` holds the entries. Null: the text is a JSON
// null. Recovered: the text is a complete object followed by extra data (a
// torn append); `out` holds the complete object. Throws the decode error, or
// TypeError "_load_vectors must return dict or None, not <type>" for another
// top-level value.
ParseOutcome parse_vector_file(std::string_view text, VectorMap& out);

// What we know of a file we wrote: its identity, to tell whether anything
// else touched it since.
struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const std::string& path);

// Writes the whole map through a temporary file and a rename.
FileStamp write_vector_file(const std::string& path, const VectorMap& map);
// Appends entries [from, map.size()) to a file holding exactly the text of
// the first `from` entries (steps 1 and 2 above). Throws OSError.
FileStamp append_vector_file(const std::string& path, const VectorMap& map, size_t from,
                             uint64_t old_size);

}  // namespace vm::codeembeds
