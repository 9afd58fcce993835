/*
 * Converts between a VectorMap and vectors.json text on top of the generic store vector-file
 * layer. Entries are formatted from each key and the value's cached text, and parsing turns the
 * layer's parsed entries into StoredVector values. Both writing and building the text stream
 * entries by index through entry_texts.
 */
#include "coding/codeembeds/vector_file.hpp"

#include "base/errors.hpp"
#include "store/vector_file.hpp"

namespace vm::codeembeds {

void append_entry_text(std::string& out, const std::string& key, const StoredVector& value) {
  store::append_vector_key(out, key);
  out += value.text();
}

store::VectorFileWriter::FormatEntry entry_texts(const VectorMap& map) {
  // The lambda holds a reference to `map`, so the map must outlive every call of the returned
  // formatter. nth(i) indexes the ordered map in insertion order.
  return [&map](size_t i, std::string& out) {
    auto it = map.nth(i);
    append_entry_text(out, it->first, *it->second);
  };
}

std::string vector_file_text(const VectorMap& map) {
  return store::VectorFileWriter::text_of(map.size(), entry_texts(map));
}

std::vector<std::pair<std::string, StoredVectorPtr>> stored_entries(store::ParsedVectorFile& parsed) {
  std::vector<std::pair<std::string, StoredVectorPtr>> out;
  if (parsed.shape == store::VectorFileShape::Null) return out;
  if (parsed.doc) {
    const Json& v = *parsed.doc;
    // A top-level value other than an object or null is rejected with Python's TypeError text.
    if (!v.is_object()) throw_type(std::string("_load_vectors must return dict or None, not ") + py_type_name(v));
    out.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), make_stored(it.value()));
  } else {
    out.reserve(parsed.entries.size());
    for (auto& [k, v] : parsed.entries) out.emplace_back(std::move(k), make_stored(std::move(v)));
  }
  return out;
}

ParseOutcome parse_vector_file(std::string_view text, VectorMap& out, size_t* entries_read) {
  store::ParsedVectorFile parsed = store::parse_vector_file(text);
  // `out` is emptied before the shape is checked, so a Null outcome leaves an empty map.
  out.clear();
  if (entries_read) *entries_read = 0;
  if (parsed.shape == store::VectorFileShape::Null) return ParseOutcome::Null;
  auto entries = stored_entries(parsed);
  out.reserve(entries.size());
  // Duplicate keys keep their first position and their last value, as json.loads.
  for (auto& [k, v] : entries) out[std::move(k)] = std::move(v);
  if (entries_read) *entries_read = parsed.entries_read;
  return parsed.shape == store::VectorFileShape::Recovered ? ParseOutcome::Recovered : ParseOutcome::Object;
}

void write_vector_file(const std::string& path, const VectorMap& map) {
  store::VectorFileWriter(store::Durability::Bulk).save(path, map.size(), false, entry_texts(map));
}

}  // namespace vm::codeembeds
