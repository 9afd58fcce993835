// Python's str methods on UTF-8 text: split, strip, splitlines, count,
// replace, code-point lengths and slices.
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/pynum.hpp"
#include "base/text.hpp"

namespace vm {
namespace {

// Python's line boundaries other than CR, which needs the CR LF look-ahead.
bool is_line_break(char32_t c) {
  switch (c) {
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
  }
}

// Byte offset of the code point with index `cp_index` (or the end).
size_t byte_offset(std::string_view s, size_t cp_index) {
  size_t i = 0;
  // Each step advances by one whole code point and stops at the end of `s`, so an index past the
  // last code point gives `s.size()`.
  for (size_t n = 0; n < cp_index && i < s.size(); ++n) utf8_decode_next(s, i);
  return i;
}

bool contains_cp(const std::vector<char32_t>& set, char32_t c) {
  for (char32_t x : set)
    if (x == c) return true;
  return false;
}

}  // namespace

// Splits on runs of whitespace code points and never yields empty words, so "  a  b " gives ["a",
// "b"] and an all-space string gives none.
std::vector<std::string> py_split(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = utf8_decode_next(s, i);
    if (py_isspace(c)) {
      // `at` is the byte offset of the whitespace code point itself, so the word ends just before
      // it.
      if (in_word) words.emplace_back(s.substr(word_start, at - word_start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = at;
    }
  }
  if (in_word) words.emplace_back(s.substr(word_start));
  return words;
}

std::vector<std::string> py_split_sep(std::string_view s, std::string_view sep) {
  if (sep.empty()) throw_value("empty separator");
  std::vector<std::string> parts;
  size_t start = 0;
  // The search resumes after each whole separator, so matches never overlap. For example, "a,,b"
  // split on "," gives ["a", "", "b"], and the final append keeps the tail, so an empty `s` gives
  // [""].
  for (size_t hit; (hit = s.find(sep, start)) != std::string_view::npos; start = hit + sep.size())
    parts.emplace_back(s.substr(start, hit - start));
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string py_strip(std::string_view s) { return std::string(py_strip_view(s)); }

std::string_view py_strip_view(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t i = begin;
    if (!py_isspace(utf8_decode_next(s, i))) break;
    begin = i;
  }
  while (end > begin) {
    size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t i = lead;
    if (!py_isspace(utf8_decode_next(s, i))) break;
    end = lead;
  }
  return s.substr(begin, end - begin);
}

std::string py_strip_chars(std::string_view s, std::string_view chars) {
  std::vector<char32_t> set;
  // `chars` is decoded into code points, so a multibyte character in it is matched as a whole and
  // not byte by byte.
  for (size_t i = 0; i < chars.size();) set.push_back(utf8_decode_next(chars, i));
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t i = begin;
    if (!contains_cp(set, utf8_decode_next(s, i))) break;
    begin = i;
  }
  while (end > begin) {
    size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t i = lead;
    if (!contains_cp(set, utf8_decode_next(s, i))) break;
    end = lead;
  }
  return std::string(s.substr(begin, end - begin));
}

// CR LF counts as one break, and a trailing break adds no empty last line. For example, "a\r\n\r"
// gives ["a", ""].
std::vector<std::string> py_splitlines(std::string_view s) {
  std::vector<std::string> lines;
  size_t i = 0, line_start = 0;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = utf8_decode_next(s, i);
    if (c == '\r') {
      lines.emplace_back(s.substr(line_start, at - line_start));
      // LF is a single ASCII byte, so the look-ahead can test the raw byte instead of decoding it.
      if (i < s.size() && s[i] == '\n') ++i;
      line_start = i;
    } else if (is_line_break(c)) {
      lines.emplace_back(s.substr(line_start, at - line_start));
      line_start = i;
    }
  }
  // Only text after the last break forms a final line, so an empty string gives no lines at all.
  if (line_start < s.size()) lines.emplace_back(s.substr(line_start));
  return lines;
}

size_t py_count(std::string_view hay, std::string_view needle) {
  // An empty needle matches before every code point and at the end, so "abc" counts 4.
  if (needle.empty()) return cp_len(hay) + 1;
  size_t n = 0;
  // Counting resumes after each whole match, so matches never overlap. For example, "aaaa" counted
  // for "aa" gives 2.
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

std::string py_replace(std::string_view s, std::string_view old, std::string_view repl) {
  std::string out;
  if (old.empty()) {
    // Python inserts the replacement before every character and at the end.
    out.append(repl);
    // The replacement is inserted between whole code points, never inside one. For example, "ab"
    // with repl "-" gives "-a-b-".
    for (size_t i = 0; i < s.size();) {
      const size_t start = i;
      utf8_decode_next(s, i);
      out.append(s.substr(start, i - start));
      out.append(repl);
    }
    return out;
  }
  size_t start = 0;
  for (size_t hit; (hit = s.find(old, start)) != std::string_view::npos; start = hit + old.size()) {
    out.append(s.substr(start, hit - start));
    out.append(repl);
  }
  out.append(s.substr(start));
  return out;
}

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  // py_split has already dropped leading, trailing and repeated whitespace, so the words are
  // joined by single spaces.
  for (const std::string& w : py_split(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

size_t cp_len(std::string_view s) {
  size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

std::string cp_slice(std::string_view s, std::optional<int64_t> start, std::optional<int64_t> stop) {
  const SliceBounds b = py_slice(cp_len(s), start, stop);
  if (b.begin >= b.end) return {};
  const size_t from = byte_offset(s, b.begin);
  // The end is found by walking on from `from`, so the prefix is not decoded twice. For example,
  // "héllo"[1:3] gives from 1, and then 2 code points spanning 3 bytes, so the result is "él".
  const size_t to = from + byte_offset(s.substr(from), b.end - b.begin);
  return std::string(s.substr(from, to - from));
}

}  // namespace vm
