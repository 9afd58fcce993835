/*
 * Turns a source file into chunk maps. The lines are split once, the language family picks the
 * unit finder, and lines left uncovered become block windows. Each unit then becomes a map with
 * its text, 1-based lines, calls and parameters. Units may overlap: a brace class and its methods
 * both cover the methods' lines.
 */
#include "outside/splitwork/chunker.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "outside/splitwork/chunk_parts.hpp"
#include "outside/splitwork/language.hpp"
#include "base/stop_point.hpp"

namespace vm::outside {
namespace detail {

// A trailing "\n" adds no empty last line. For example, "a\nb\n" gives lines {"a", "b"} with
// offsets {0, 2}, and empty text gives no lines.
SourceLines::SourceLines(std::string_view text) : content(text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    offsets.push_back(pos);
    lines.push_back(text.substr(pos, end - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::string_view SourceLines::span(size_t first, size_t last) const {
  size_t begin = offsets[first];
  size_t end = offsets[last] + lines[last].size();
  return content.substr(begin, end - begin);
}

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; });
}

// A tab advances to the next multiple of 8: "  \tx" counts 2, then 6 more, for 8.
size_t indent_of(std::string_view line) {
  size_t n = 0;
  for (char c : line) {
    if (c == ' ') n += 1;
    else if (c == '\t') n += 8 - n % 8;
    else break;
  }
  return n;
}

void add_block_windows(const SourceLines& src, std::vector<Unit>& units, std::string_view stem) {
  std::vector<bool> covered(src.size(), false);
  for (const Unit& u : units)
    for (size_t i = u.first; i <= u.last && i < src.size(); ++i) covered[i] = true;
  size_t i = 0;
  while (i < src.size()) {
    if (covered[i] || is_blank(src.lines[i])) {
      ++i;
      continue;
    }
    size_t first = i, last = i;
    // A window stops at a covered line or after kWindowLines lines. `last` is the last non-blank
    // line, so trailing blank lines are left out and skipped on the next pass.
    while (i < src.size() && !covered[i] && i - first < static_cast<size_t>(kWindowLines)) {
      if (!is_blank(src.lines[i])) last = i;
      ++i;
    }
    Unit u;
    u.type = "block";
    u.name = std::string(stem) + "_block_" + std::to_string(first + 1);
    u.first = first;
    u.last = last;
    units.push_back(std::move(u));
  }
  // The stable sort keeps the finder's order for units that share a first line, such as a block
  // added after a unit.
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.first < b.first; });
}

}  // namespace detail

std::vector<Json> Chunker::chunk_file(std::string_view content, std::string_view file_path) const {
  using namespace detail;
  SourceLines src(content);
  std::vector<Unit> units;
  switch (family_of(language_)) {
    case SourceFamily::Python: units = python_units(src); break;
    case SourceFamily::Script:
    case SourceFamily::Brace: units = brace_units(src, language_); break;
    case SourceFamily::Lines: break;
  }
  std::string stem = py_splitext(py_basename(file_path)).first;
  add_block_windows(src, units, stem);

  std::vector<Json> chunks;
  chunks.reserve(units.size());
  for (const Unit& u : units) {
    stop_point();
    std::string_view text = src.span(u.first, u.last);
    Json c = Json::object();
    c["name"] = u.name;
    c["type"] = u.type;
    c["content"] = std::string(text);
    c["summary"] = u.summary;
    c["keywords"] = Json::array();
    c["start_line"] = static_cast<int64_t>(u.first + 1);
    c["end_line"] = static_cast<int64_t>(u.last + 1);
    // Block windows carry no calls. The unit's first line is passed 1-based, so call lines match
    // start_line.
    c["calls"] =
        u.type == "block" ? Json::array() : extract_calls(text, static_cast<int>(u.first + 1), language_, u.self_name);
    c["parameters"] = parse_parameters(u.params_text, language_);
    c["language"] = language_;
    c["file_path"] = std::string(file_path);
    // This is a rough estimate of four bytes per token: a 403-byte unit counts 100.
    c["token_count"] = static_cast<int64_t>(text.size() / 4);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

}  // namespace vm::outside
