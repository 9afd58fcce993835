// Python: functions and classes by indentation; methods inside a class body.
#include <string>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "outside/splitwork/chunk_parts.hpp"
#include "outside/splitwork/paren_scan.hpp"

namespace vm::outside::detail {
namespace {

// groups[0] is the indent and groups[1] the name; the match ends just after "(", so m.end - 1 is
// the bracket's column.
const Regex& def_pattern() {
  static const Regex& re = *new Regex(R"re(^([ \t]*)(?:async[ \t]+)?def[ \t]+(\w+)[ \t]*\()re");
  return re;
}
// No bracket is required, so both "class A:" and "class A(Base):" match.
const Regex& class_pattern() {
  static const Regex& re = *new Regex(R"re(^([ \t]*)class[ \t]+(\w+))re");
  return re;
}

bool starts_comment(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  return i != std::string_view::npos && line[i] == '#';
}

// Number of triple-quote delimiters on a line; an odd count toggles whether
// the following lines sit inside a multi-line string.
size_t triple_quotes(std::string_view line) { return py_count(line, "\"\"\"") + py_count(line, "'''"); }

// Last line of the block whose header starts on `header` (indent `indent`),
// after the signature that ends on `sig_end`.
size_t block_last(const SourceLines& src, size_t sig_end, size_t indent, size_t limit) {
  // With no body lines after it, the block ends on the line where the signature ends.
  size_t last = sig_end;
  bool in_string = false;
  // limit is the last line of the enclosing range, so a scan inside a class body never runs past
  // that class.
  for (size_t j = sig_end + 1; j <= limit; ++j) {
    std::string_view line = src.lines[j];
    if (!in_string) {
      // Blank lines and comment lines neither end the block nor extend it, so comments after the
      // body stay outside it.
      if (is_blank(line) || starts_comment(line)) continue;
      if (indent_of(line) <= indent) break;
    }
    last = j;
    // Inside a multi-line string the indent check is skipped, so a docstring line at column 0 does
    // not end the function; two delimiters on one line leave the state unchanged.
    if (triple_quotes(line) % 2 == 1) in_string = !in_string;
  }
  return last;
}

// Only the first non-blank line after the signature is checked, and a docstring must start there.
// If that line holds only the opening quotes, the next line is used: a line with three quotes
// followed by "Load it." gives "Load it.".
std::string docstring_summary(const SourceLines& src, size_t sig_end, size_t last) {
  for (size_t j = sig_end + 1; j <= last; ++j) {
    std::string line = py_strip(src.lines[j]);
    if (line.empty()) continue;
    size_t q = 0;
    while (q < line.size() && (line[q] == 'r' || line[q] == 'u' || line[q] == 'R' || line[q] == 'U')) ++q;
    std::string_view rest = std::string_view(line).substr(q);
    if (rest.rfind("\"\"\"", 0) != 0 && rest.rfind("'''", 0) != 0) return "";
    std::string_view quote = rest.substr(0, 3);
    std::string_view body = rest.substr(3);
    size_t close = body.find(quote);
    if (close != std::string_view::npos) body = body.substr(0, close);
    std::string text = py_strip(body);
    // A docstring that is closed but empty on its own line returns "".
    if (!text.empty() || close != std::string_view::npos) return text;
    return j + 1 <= last ? py_strip(src.lines[j + 1]) : "";
  }
  return "";
}

// Lines starting with "@" at the same indent directly above the header join the unit; a blank line
// stops the walk, and floor keeps it inside the scanned range.
size_t with_decorators(const SourceLines& src, size_t header, size_t indent, size_t floor) {
  size_t first = header;
  while (first > floor) {
    std::string_view prev = src.lines[first - 1];
    size_t i = prev.find_first_not_of(" \t");
    if (i == std::string_view::npos || prev[i] != '@' || indent_of(prev) != indent) break;
    --first;
  }
  return first;
}

void scan(const SourceLines& src, size_t from, size_t to, size_t want_indent, const std::string& owner,
          std::vector<Unit>& out) {
  size_t i = from;
  while (i <= to && i < src.size()) {
    std::string_view line = src.lines[i];
    // Only lines at exactly want_indent can start a unit, and each unit's body is skipped below,
    // so a def nested inside a function never becomes a unit.
    if (is_blank(line) || indent_of(line) != want_indent) {
      ++i;
      continue;
    }
    auto def = def_pattern().match(line);
    auto cls = def ? std::nullopt : class_pattern().match(line);
    if (!def && !cls) {
      ++i;
      continue;
    }
    const RegexMatch& m = def ? *def : *cls;
    std::string name = *m.groups[1];
    ParenSpan sig{};
    size_t sig_end = i;
    if (def) {
      // A signature that spans several lines moves sig_end to the line of its closing bracket.
      sig = scan_parens(src, i, m.end - 1);
      sig_end = sig.close_line;
    }
    // A class header or a signature ends with ":" possibly after bases.
    size_t last = block_last(src, sig_end, want_indent, to);
    Unit u;
    u.first = with_decorators(src, i, want_indent, from);
    u.last = last;
    u.self_name = name;
    u.summary = docstring_summary(src, sig_end, last);
    if (def) {
      // A non-empty owner means the def is inside a class, so a method in a nested class is named
      // "Outer.Inner.m".
      u.type = owner.empty() ? "function" : "method";
      u.name = owner.empty() ? name : owner + "." + name;
      u.params_text = sig.inner;
      out.push_back(std::move(u));
    } else {
      u.type = "class";
      u.name = owner.empty() ? name : owner + "." + name;
      std::string class_name = u.name;
      out.push_back(std::move(u));
      // Methods sit at the indent of the class body's first statement.
      for (size_t j = sig_end + 1; j <= last; ++j) {
        std::string_view body = src.lines[j];
        if (is_blank(body) || starts_comment(body)) continue;
        // The first code line of the body sets the indent every member must share; one recursive
        // scan covers the whole body, hence the break.
        scan(src, j, last, indent_of(body), class_name, out);
        break;
      }
    }
    // Scanning resumes after the block so its body lines are never read as headers at this level.
    i = last + 1;
  }
}

}  // namespace

// Units come in header order, with a class before its members; an empty source gives none.
std::vector<Unit> python_units(const SourceLines& src) {
  std::vector<Unit> units;
  if (src.size() > 0) scan(src, 0, src.size() - 1, 0, "", units);
  return units;
}

}  // namespace vm::outside::detail
