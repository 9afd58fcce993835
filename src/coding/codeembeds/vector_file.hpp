// An agent's vectors.json as a VectorMap: the {id: [numbers]} file form of
// store/vector_file.hpp, with the values kept as StoredVector.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coding/codeembeds/stored_vector.hpp"
#include "store/vector_file.hpp"

namespace vm::codeembeds {

// The whole file text of a map.
std::string vector_file_text(const VectorMap& map);
// Appends `"key": value` (the text of one entry).
void append_entry_text(std::string& out, const std::string& key, const StoredVector& value);
// The entries of `map` for store::VectorFileWriter, in map order.
store::VectorFileWriter::FormatEntry entry_texts(const VectorMap& map);

enum class ParseOutcome { Object, Null, Recovered };
// Parses file text. Object: `out` holds the entries. Null: the text is a JSON
// null. Recovered: the text is a complete object followed by a torn append;
// `out` holds the complete object. Throws the decode error, or TypeError
// "_load_vectors must return dict or None, not <type>" for another
// top-level value. `entries_read`, when given, gets the number of entries
// the text holds, a key given again counted each time.
ParseOutcome parse_vector_file(std::string_view text, VectorMap& out, size_t* entries_read = nullptr);
// The entries of a parsed file (or of an appended part of one) in their
// order, each key once as json.loads gives it; throws as parse_vector_file.
std::vector<std::pair<std::string, StoredVectorPtr>> stored_entries(store::ParsedVectorFile& parsed);

// Writes the whole map through a temporary file and a rename, streamed.
void write_vector_file(const std::string& path, const VectorMap& map);

}  // namespace vm::codeembeds
