/*
 * Builds the fixed word tables once, from the lists in the included data file, and looks words up
 * in them; each accessor builds its table on first call and returns the same one after that.
 */
#include "coding/codefinder/vocabulary.hpp"

#include "coding/codefinder/vocabulary_data.inc"

namespace vm::codefinder {

WordTable::WordTable(std::initializer_list<const char*> words) {
  for (const char* w : words) {
    // A repeated word is kept only once, at the place it was first listed, since insert reports
    // false for it.
    if (set_.insert(w).second) words_.emplace_back(w);
  }
}

WordMap::WordMap(std::vector<Row> rows) : rows_(std::move(rows)) {
  // For a repeated key, emplace keeps the first row's index, so find returns the first row's
  // words.
  for (size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].key, i);
}

const std::vector<std::string>* WordMap::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &rows_[it->second].words;
}

const WordTable& stop_words() {
  // Allocated and never deleted, so the reference stays valid even while other statics are being
  // destroyed.
  static const WordTable& t = *new WordTable{VM_CF_STOP_WORDS};
  return t;
}

const WordTable& broad_intent_signals() {
  static const WordTable& t = *new WordTable{VM_CF_BROAD_SIGNALS};
  return t;
}

const WordTable& file_extensions() {
  static const WordTable& t = *new WordTable{VM_CF_FILE_EXTENSIONS};
  return t;
}

const WordTable& type_query_words() {
  static const WordTable& t = *new WordTable{VM_CF_TYPE_QUERY_WORDS};
  return t;
}

const WordMap& concept_map() {
  static const WordMap& m = *new WordMap(std::vector<WordMap::Row>{VM_CF_CONCEPT_MAP});
  return m;
}

const WordMap& synonym_map() {
  static const WordMap& m = *new WordMap(std::vector<WordMap::Row>{VM_CF_SYNONYM_MAP});
  return m;
}

std::string_view type_named_by(std::string_view w) {
  // Plural query words also name the singular chunk type.
  if (w == "classes") return "class";
  if (w == "functions") return "function";
  if (w == "modules") return "module";
  if (w == "blocks") return "block";
  if (w == "methods") return "method";
  // Any other word, singular chunk types included, names only itself and comes back unchanged.
  return w;
}

}  // namespace vm::codefinder
