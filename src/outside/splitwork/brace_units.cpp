// Brace languages (JavaScript/TypeScript and the C family): a unit is a
// header line matched per language followed by a body in braces; braces
// inside strings, character literals and comments are not counted.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/regex.hpp"
#include "outside/splitwork/chunk_parts.hpp"
#include "outside/splitwork/language.hpp"
#include "outside/splitwork/paren_scan.hpp"

namespace vm::outside::detail {
namespace {

// The patterns are matched against one line at a time. A class match's end is where the search for
// its "{" starts. A function match's end sits just past the signature's "(".
struct HeaderPatterns {
  std::vector<Regex> classes;              // group 1: the name
  std::vector<Regex> functions;            // group 1: the name; the match ends at "("
  std::vector<Regex> methods;              // tried only directly inside a class body
  std::optional<Regex> receiver_function;  // Go: group 1 receiver type, group 2 name
};

// Any language not named here gets the C-family set. Only JavaScript and TypeScript fill
// `methods`, so in other languages a class's members are matched by the function patterns instead.
// Only Go sets `receiver_function`.
HeaderPatterns make_patterns(std::string_view language) {
  HeaderPatterns p;
  if (language == "javascript" || language == "typescript") {
    p.classes.emplace_back(
        R"re(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?(?:class|interface)\s+([A-Za-z_$][\w$]*))re");
    p.functions.emplace_back(
        R"re(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s*([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\()re");
    p.functions.emplace_back(
        R"re(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*(?::[^=]*)?=\s*(?:async\s+)?(?:function\s*\*?\s*[\w$]*\s*)?\()re");
    p.methods.emplace_back(
        R"re(^\s*(?:(?:public|private|protected|static|async|readonly|override|abstract|get|set)\s+)*\*?([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\()re");
  } else if (language == "go") {
    p.classes.emplace_back(R"re(^\s*type\s+([A-Za-z_]\w*)\s+(?:struct|interface)\b)re");
    p.receiver_function.emplace(
        R"re(^\s*func\s+\(\s*\w*\s*\*?\s*([A-Za-z_]\w*)[^)]*\)\s*([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*\()re");
    p.functions.emplace_back(R"re(^\s*func\s+([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*\()re");
  } else if (language == "rust") {
    p.classes.emplace_back(R"re(^\s*(?:pub(?:\([^)]*\))?\s+)?(?:struct|enum|trait|union)\s+([A-Za-z_]\w*))re");
    p.classes.emplace_back(R"re(^\s*(?:unsafe\s+)?impl(?:<[^>]*>)?\s+(?:[\w:<>]+\s+for\s+)?([A-Za-z_]\w*))re");
    p.functions.emplace_back(
        R"re(^\s*(?:pub(?:\([^)]*\))?\s+)?(?:const\s+)?(?:async\s+)?(?:unsafe\s+)?(?:extern\s+"[^"]*"\s+)?fn\s+([A-Za-z_]\w*)\s*(?:<[^>]*>)?\s*\()re");
  } else if (language == "kotlin" || language == "swift" || language == "php" || language == "scala") {
    p.classes.emplace_back(
        R"re(^\s*(?:[\w@]+\s+)*(?:class|struct|interface|enum|protocol|object|trait|extension)\s+([A-Za-z_]\w*))re");
    p.functions.emplace_back(
        R"re(^\s*(?:[\w@]+\s+)*(?:fun|func|function|def)\s+(?:<[^>]*>\s*)?([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\()re");
  } else {  // c, cpp, java, csharp
    p.classes.emplace_back(
        R"re(^\s*(?:template\s*<.*>\s*)?(?:(?:public|private|protected|internal|static|abstract|final|sealed|partial|export)\s+)*(?:class|struct|interface|enum(?:\s+class)?|record)\s+([A-Za-z_]\w*))re");
    // This pattern keeps qualified names such as "Cls::run", which dotted() later turns into
    // "Cls.run". It also matches statements like "if (x)" and plain calls like "f(x);".
    // is_control_word and body_open reject those.
    p.functions.emplace_back(
        R"re(^\s*(?:template\s*<[^>]*>\s*)?(?:[\w:<>,\[\]~]+[ \t\*&]+)*([A-Za-z_~][\w:~]*)\s*\()re");
  }
  return p;
}

// These words can fill a function pattern's name group, as in "while (ok) {". They are rejected so
// that such statements never become units.
bool is_control_word(std::string_view name) {
  static constexpr std::array<std::string_view, 27> kWords{
      "if",   "for",   "while",  "switch",       "catch",   "return", "sizeof",  "else",    "do",
      "try",  "new",   "delete", "throw",        "case",    "using",  "typedef", "defined", "elif",
      "when", "match", "with",   "synchronized", "foreach", "lock",   "fixed",   "unless",  "function"};
  for (auto w : kWords)
    if (name == w) return true;
  return false;
}

// Marks the bytes of `content` that are code (not inside a string, a
// character literal or a comment).
std::vector<bool> code_mask(std::string_view s, bool single_quote_strings, bool backtick_strings) {
  // The mask starts all true and is cleared range by range in one left-to-right pass. A "//"
  // inside a string is therefore skipped with the string, and a quote inside a comment is skipped
  // with the comment. An unclosed block comment runs to the end.
  std::vector<bool> code(s.size(), true);
  size_t i = 0;
  auto mark_until = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < s.size(); ++k) code[k] = false;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      size_t e = s.find('\n', i);
      if (e == std::string_view::npos) e = s.size();
      mark_until(i, e);
      i = e;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      e = e == std::string_view::npos ? s.size() : e + 2;
      mark_until(i, e);
      i = e;
    } else if (c == '"' || (c == '`' && backtick_strings) || (c == '\'' && single_quote_strings)) {
      // A backslash skips two bytes, so in "a\"b" the escaped quote does not end the string. Only
      // backtick strings may run past a newline.
      size_t k = i + 1;
      while (k < s.size() && s[k] != c && (c == '`' || s[k] != '\n')) k += s[k] == '\\' ? 2 : 1;
      size_t e = k < s.size() ? k + 1 : s.size();
      mark_until(i, e);
      i = e;
    } else if (c == '\'') {
      // A character literal is 'x' or '\x...'; any other tick (a Rust
      // lifetime) is plain code.
      size_t close = std::string_view::npos;
      // In 'a' the closing tick is at i+2. In '\n' it is the next tick, if it lies within 10
      // bytes. In a Rust lifetime such as 'a> there is no tick at i+2, so only the tick itself is
      // passed as code.
      if (i + 2 < s.size() && s[i + 1] != '\\' && s[i + 2] == '\'') close = i + 2;
      else if (i + 1 < s.size() && s[i + 1] == '\\') {
        size_t k = s.find('\'', i + 2);
        if (k != std::string_view::npos && k - i <= 10) close = k;
      }
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      mark_until(i, close + 1);
      i = close + 1;
    } else {
      ++i;
    }
  }
  return code;
}

// Positions are byte offsets into src.content and lines are 0-based; `code` is the mask for the
// whole content.
struct Scanner {
  const SourceLines& src;
  std::vector<bool> code;

  size_t pos(size_t line, size_t col) const { return src.offsets[line] + col; }
  size_t line_of(size_t p) const {
    auto it = std::upper_bound(src.offsets.begin(), src.offsets.end(), p);
    return static_cast<size_t>(it - src.offsets.begin()) - 1;
  }
  // From byte p, the first code "{" before any code ";" within a few lines.
  std::optional<size_t> body_open(size_t p) const {
    // The search covers the header's line and three more, clamped to the last line. A "{" on the
    // next line is found, but a declaration ending in ";" yields no unit.
    size_t limit_line = std::min(src.size() - 1, line_of(p) + 3);
    size_t limit = src.offsets[limit_line] + src.lines[limit_line].size();
    for (; p < limit && p < src.content.size(); ++p) {
      if (!code[p]) continue;
      if (src.content[p] == '{') return p;
      if (src.content[p] == ';') return std::nullopt;
    }
    return std::nullopt;
  }
  // The line of the "}" matching the "{" at byte p (the last line when unclosed).
  size_t body_close_line(size_t p) const {
    // Depth counts from the "{" at p, so the first code "}" that brings it back to 0 closes the
    // body. An unclosed body makes the unit run to the file's end.
    int depth = 0;
    for (; p < src.content.size(); ++p) {
      if (!code[p]) continue;
      if (src.content[p] == '{') ++depth;
      else if (src.content[p] == '}' && --depth == 0) return line_of(p);
    }
    return src.size() - 1;
  }
};

// "ns::Cls::f" becomes "ns.Cls.f". Each "::" shrinks to one byte, so the next search can start at
// k+1.
std::string dotted(std::string name) {
  for (size_t k = name.find("::"); k != std::string::npos; k = name.find("::", k + 1)) name.replace(k, 2, ".");
  return name;
}

std::string leading_comment(const SourceLines& src, size_t header) {
  if (header == 0) return "";
  std::string_view prev = src.lines[header - 1];
  size_t i = prev.find_first_not_of(" \t");
  if (i == std::string_view::npos) return "";
  std::string_view t = prev.substr(i);
  for (std::string_view mark : {"///", "//", "/**", "/*", "*", "#"}) {
    if (t.rfind(mark, 0) == 0) {
      t.remove_prefix(mark.size());
      if (t.size() >= 2 && t.substr(t.size() - 2) == "*/") t.remove_suffix(2);
      size_t a = t.find_first_not_of(" \t");
      if (a == std::string_view::npos) return "";
      size_t b = t.find_last_not_of(" \t");
      return std::string(t.substr(a, b - a + 1));
    }
  }
  return "";
}

}  // namespace

// Lines are scanned top to bottom. A class header stays open, and scanning continues inside its
// body so its members become units. A function's whole body is consumed, so anything nested inside
// it is never a separate unit.
std::vector<Unit> brace_units(const SourceLines& src, std::string_view language) {
  std::vector<Unit> units;
  if (src.size() == 0) return units;
  // JavaScript and TypeScript treat single quotes and backticks as strings; PHP treats single
  // quotes as strings. Every other language reads a tick as a character literal.
  const bool script = family_of(language) == SourceFamily::Script;
  HeaderPatterns pat = make_patterns(language);
  Scanner sc{src, code_mask(src.content, script || language == "php", script)};

  // This is the stack of enclosing classes, each with its last line. Nested names join as
  // "Outer.Inner".
  struct OpenClass {
    std::string name;
    size_t last;
  };
  std::vector<OpenClass> classes;
  size_t i = 0;
  while (i < src.size()) {
    while (!classes.empty() && classes.back().last < i) classes.pop_back();
    std::string_view line = src.lines[i];
    // Header lines start in code, not inside a comment or a string.
    size_t first_char = line.find_first_not_of(" \t");
    // A line that starts inside a comment or string, such as a block-comment line reading "class
    // Foo {", is never a header.
    if (first_char == std::string_view::npos || !sc.code[sc.pos(i, first_char)]) {
      ++i;
      continue;
    }

    bool matched = false;
    for (const Regex& re : pat.classes) {
      auto m = re.match(line);
      if (!m) continue;
      auto open = sc.body_open(sc.pos(i, m->end));
      // A class header with no nearby "{", such as "class Foo;", stops the class patterns. Because
      // `matched` stays false, the same line is then tried as a function.
      if (!open) break;
      Unit u;
      u.type = "class";
      u.self_name = *m->groups[0];
      u.name = classes.empty() ? u.self_name : classes.back().name + "." + u.self_name;
      u.first = i;
      u.last = sc.body_close_line(*open);
      u.summary = leading_comment(src, i);
      classes.push_back({u.name, u.last});
      units.push_back(std::move(u));
      matched = true;
      break;
    }
    if (matched) {
      // The scan steps to the next line rather than past the body, so the class's members are
      // visited.
      ++i;
      continue;
    }

    std::optional<RegexMatch> fm;
    std::string owner, name;
    // For "func (s *Server) Run(", the owner is "Server" and the name is "Run".
    if (pat.receiver_function) {
      fm = pat.receiver_function->match(line);
      if (fm) {
        owner = *fm->groups[0];
        name = *fm->groups[1];
      }
    }
    // Method patterns are tried only inside a class. Outside one, a bare "name(" line would match
    // nearly any call statement.
    if (!fm && !classes.empty())
      for (const Regex& re : pat.methods)
        if ((fm = re.match(line))) {
          name = *fm->groups[0];
          break;
        }
    if (!fm)
      for (const Regex& re : pat.functions)
        if ((fm = re.match(line))) {
          name = *fm->groups[0];
          break;
        }
    if (!fm || is_control_word(name)) {
      ++i;
      continue;
    }

    // The signature may span lines. A "(" that never closes drops the header, and the body's "{"
    // is searched for from the closing parenthesis.
    ParenSpan sig = scan_parens(src, i, fm->end - 1);
    if (!sig.closed) {
      ++i;
      continue;
    }
    auto open = sc.body_open(sc.pos(sig.close_line, sig.close_col));
    if (!open) {
      ++i;
      continue;
    }
    Unit u;
    // "Cls::run" gives self_name "run". The owner is chosen in order: a Go receiver, then the
    // enclosing class, then a qualified name, which alone makes a top-level unit a "method".
    name = dotted(name);
    size_t dot = name.rfind('.');
    u.self_name = dot == std::string::npos ? name : name.substr(dot + 1);
    if (!owner.empty()) {
      u.type = "method";
      u.name = owner + "." + name;
    } else if (!classes.empty()) {
      u.type = "method";
      u.name = classes.back().name + "." + name;
    } else {
      u.type = dot == std::string::npos ? "function" : "method";
      u.name = name;
    }
    u.first = i;
    u.last = sc.body_close_line(*open);
    u.params_text = sig.inner;
    u.summary = leading_comment(src, i);
    // The next line is taken before `u` is moved. Jumping past the body means no line inside a
    // function is tried as a header.
    size_t next = u.last + 1;
    units.push_back(std::move(u));
    i = next;
  }
  return units;
}

}  // namespace vm::outside::detail
