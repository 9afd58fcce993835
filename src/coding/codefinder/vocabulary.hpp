// The fixed word tables of code search: stop words, broad-query signals, the
// concept and synonym maps, the file extensions a query token may end in, and
// the words that name a chunk type. Built once, never changed; every entry is
// lower case and compared exactly.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vm::codefinder {

// A set of words that also remembers the order in which they were listed.
class WordTable {
 public:
  WordTable(std::initializer_list<const char*> words);
  bool contains(std::string_view w) const { return set_.count(std::string(w)) != 0; }
  const std::vector<std::string>& words() const { return words_; }
  size_t size() const { return words_.size(); }

 private:
  std::vector<std::string> words_;
  std::unordered_set<std::string> set_;
};

// A map from a word to its related words, in listed order.
class WordMap {
 public:
  struct Row {
    std::string key;
    std::vector<std::string> words;
  };
  WordMap() = default;
  explicit WordMap(std::vector<Row> rows);
  // nullptr when `key` is not a key of the map.
  const std::vector<std::string>* find(std::string_view key) const;
  const std::vector<Row>& rows() const { return rows_; }
  size_t size() const { return rows_.size(); }

 private:
  std::vector<Row> rows_;
  std::unordered_map<std::string, size_t> index_;
};

const WordTable& stop_words();            // 81 words without meaning in a query
const WordTable& broad_intent_signals();  // 10 words that make a query broad
const WordTable& file_extensions();       // 37 extensions, leading "." included
const WordTable& type_query_words();      // 11 words that name a chunk type
const WordMap& concept_map();             // 25 rows
const WordMap& synonym_map();             // 17 rows

// The chunk type a word of type_query_words names besides itself ("classes"
// names "class"); the word itself when it names only itself.
std::string_view type_named_by(std::string_view query_word);

}  // namespace vm::codefinder
