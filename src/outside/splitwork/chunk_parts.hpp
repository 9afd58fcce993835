// Pieces shared by the chunkers: the file's lines, the units they find, and
// the call and parameter extraction that turns a unit into a chunk map.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vm::outside::detail {

struct SourceLines {
  explicit SourceLines(std::string_view content);
  std::string_view content;
  std::vector<std::string_view> lines;  // without their "\n"
  std::vector<size_t> offsets;          // byte offset of each line in content
  size_t size() const { return lines.size(); }
  // Text of lines [first, last] (0-based, inclusive), joined by "\n".
  std::string_view span(size_t first, size_t last) const;
};

// A code unit found by a chunker; lines are 0-based and inclusive.
struct Unit {
  std::string name;
  std::string type;  // function, method, class, block
  size_t first = 0, last = 0;
  std::string params_text;  // the text between the parentheses of the signature
  std::string summary;
  std::string self_name;  // the unit's own short name, never a call of its own
};

std::vector<Unit> python_units(const SourceLines& src);
std::vector<Unit> brace_units(const SourceLines& src, std::string_view language);
// Fills the lines no unit covers with "block" windows of at most kWindowLines
// lines, skipping blank runs; the result is sorted by first line.
void add_block_windows(const SourceLines& src, std::vector<Unit>& units, std::string_view stem);

// Call records of a unit's text; `first_line` is the 1-based line of its first line.
Json extract_calls(std::string_view text, int first_line, std::string_view language, std::string_view self_name);
// Parameter maps {name, type} of a signature's parameter text.
Json parse_parameters(std::string_view params_text, std::string_view language);

bool is_blank(std::string_view line);
size_t indent_of(std::string_view line);

}  // namespace vm::outside::detail
