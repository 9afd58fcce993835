// Call records and parameter lists of a code unit, by a plain scan: a call is
// a dotted name followed by "(" outside strings and comments.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "outside/splitwork/chunk_parts.hpp"
#include "outside/splitwork/language.hpp"

namespace vm::outside::detail {
namespace {

bool ident_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

bool is_keyword(std::string_view w) {
  static constexpr std::array<std::string_view, 30> kWords{
      "if",    "for",    "while",  "switch",     "return", "def",  "function", "class", "catch",   "sizeof",
      "elif",  "except", "with",   "assert",     "and",    "or",   "not",      "in",    "is",      "lambda",
      "yield", "await",  "typeof", "instanceof", "fn",     "func", "fun",      "match", "foreach", "using"};
  for (auto k : kWords)
    if (w == k) return true;
  return false;
}

// The line with strings blanked out and a trailing comment cut off, so the
// scan never reads a call inside them. Byte positions stay where they were.
std::string code_only(std::string_view line, bool hash_comments) {
  std::string out(line);
  char quote = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (quote) {
      if (c == '\\') {
        out[i] = ' ';
        if (i + 1 < out.size()) out[++i] = ' ';
        continue;
      }
      if (c == quote) quote = 0;
      else out[i] = ' ';
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
      continue;
    }
    if ((hash_comments && c == '#') || (c == '/' && i + 1 < out.size() && out[i + 1] == '/')) {
      out.resize(i);
      break;
    }
  }
  return out;
}

// The parentheses of one line, matched in one pass, so that a call's
// arguments cost their own length rather than a scan to the end of the line.
// Calls are asked for left to right.
class LineParens {
 public:
  explicit LineParens(std::string_view line) : line_(line) {
    std::vector<size_t> open;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '(') {
        open.push_back(opens_.size());
        opens_.push_back(i);
        closes_.push_back(std::string_view::npos);
      } else if (line[i] == ')' && !open.empty()) {
        closes_[open.back()] = i;
        open.pop_back();
      }
    }
    std::string_view text = py_strip_view(line);
    text_begin_ = static_cast<size_t>(text.data() - line.data());
    text_end_ = text_begin_ + text.size();
  }
  // Where the line's text begins (its leading white space skipped).
  size_t text_begin() const { return text_begin_; }
  // strip() of the text between the "(" at `open` and its ")", or the rest of
  // the line when it has none.
  std::string_view stripped_args(size_t open) {
    while (opens_[next_] < open) ++next_;
    size_t close = closes_[next_];
    // Without a ")", the line's own trailing white space is left out first.
    if (close == std::string_view::npos) close = std::max(open + 1, text_end_);
    return py_strip_view(line_.substr(open + 1, close - open - 1));
  }

 private:
  std::string_view line_;
  std::vector<size_t> opens_, closes_;  // each "(" and its ")" (npos: none)
  size_t next_ = 0;
  size_t text_begin_ = 0, text_end_ = 0;  // the line without its leading and trailing white space
};

// The last of str.split()'s words of `s`, or "".
std::string_view last_word(std::string_view s) {
  s = py_strip_view(s);
  size_t start = s.size();
  while (start > 0) {
    size_t lead = start - 1;
    while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t i = lead;
    if (py_isspace(utf8_decode_next(s, i))) break;
    start = lead;
  }
  return s.substr(start);
}

// What the result of the call starting at byte `b` of `line` is used for:
// "return", the name it is assigned to, or "". `text_begin` is where the
// line's text begins (found once per line, not once per call).
std::string use_of_result(std::string_view line, size_t text_begin, size_t b) {
  if (text_begin >= b) return "";
  std::string_view head = py_strip_view(line.substr(text_begin, b - text_begin));
  if (head == "return" || head.substr(0, 7) == "return ") return "return";
  if (!head.empty() && head.back() == '=' &&
      (head.size() < 2 || (head[head.size() - 2] != '=' && head[head.size() - 2] != '!' &&
                           head[head.size() - 2] != '<' && head[head.size() - 2] != '>'))) {
    head.remove_suffix(1);
    return std::string(last_word(head));
  }
  return "";
}

std::string cap(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);  // byte cut at an ASCII boundary is not needed: re-validated below
  return utf8_valid(s) ? s : utf8_replace_invalid(s);
}

std::string prev_word(std::string_view line, size_t end) {
  size_t e = end;
  while (e > 0 && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  size_t b = e;
  while (b > 0 && ident_char(line[b - 1])) --b;
  return std::string(line.substr(b, e - b));
}

}  // namespace

Json extract_calls(std::string_view text, int first_line, std::string_view language, std::string_view self_name) {
  Json calls = Json::array();
  const bool hash_comments = language == "python" || language == "ruby" || language == "shell";
  size_t line_no = 0, pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string line = code_only(raw, hash_comments);
    LineParens parens(line);
    size_t i = 0;
    while (i < line.size()) {
      if (!ident_start(line[i]) || (i > 0 && (ident_char(line[i - 1]) || line[i - 1] == '.'))) {
        ++i;
        continue;
      }
      size_t b = i;
      std::string target;
      for (;;) {
        size_t s = i;
        while (i < line.size() && ident_char(line[i])) ++i;
        target.append(line, s, i - s);
        size_t sep = line.compare(i, 2, "::") == 0 || line.compare(i, 2, "->") == 0 ? 2
                     : (i < line.size() && line[i] == '.')                          ? 1
                                                                                    : 0;
        if (sep == 0 || i + sep >= line.size() || !ident_start(line[i + sep])) break;
        target += '.';
        i += sep;
      }
      size_t k = i;
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
      if (k >= line.size() || line[k] != '(') continue;
      std::string first = target.substr(0, target.find('.'));
      std::string before_word = prev_word(line, b);
      bool definition = before_word == "def" || before_word == "function" || before_word == "fn" ||
                        before_word == "func" || before_word == "fun" || (line_no == 0 && target == self_name);
      if (is_keyword(first) || definition) continue;
      // Both texts are cut to 160 bytes, so no more of the arguments is copied.
      const std::string args(parens.stripped_args(k).substr(0, 160));
      Json call = Json::object();
      call["target"] = target;
      call["line"] = static_cast<int64_t>(first_line + static_cast<int>(line_no));
      call["signature"] = cap(target + "(" + args + ")", 160);
      call["parameters_passed"] = cap(args, 160);
      call["return_used_as"] = use_of_result(line, parens.text_begin(), b);
      calls.push_back(std::move(call));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++line_no;
  }
  return calls;
}

Json parse_parameters(std::string_view params_text, std::string_view language) {
  Json params = Json::array();
  std::vector<std::string> pieces;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : params_text) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if (c == ')' || c == ']' || c == '}' || (c == '>' && depth > 0)) --depth;
    if (c == ',' && depth == 0) {
      pieces.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  pieces.push_back(cur);

  for (std::string piece : pieces) {
    // Drop a default value.
    int d = 0;
    for (size_t i = 0; i < piece.size(); ++i) {
      char c = piece[i];
      if (c == '(' || c == '[' || c == '{' || c == '<') ++d;
      else if (c == ')' || c == ']' || c == '}' || c == '>') --d;
      else if (c == '=' && d == 0 && (i + 1 >= piece.size() || piece[i + 1] != '>')) {
        piece.resize(i);
        break;
      }
    }
    std::string p = py_strip(piece);
    if (p.empty() || p == "/" || p == "*" || p == "void" || p == "...") continue;
    std::string name, type;
    size_t colon = std::string::npos;
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i] == ':' && (i + 1 >= p.size() || p[i + 1] != ':') && (i == 0 || p[i - 1] != ':')) {
        colon = i;
        break;
      }
    if (colon != std::string::npos && language != "go") {
      auto words = py_split(p.substr(0, colon));
      name = words.empty() ? "" : words.back();
      type = py_strip(p.substr(colon + 1));
    } else if (language == "python" || family_of(language) == SourceFamily::Script) {
      name = p;
    } else if (language == "go") {
      auto words = py_split(p);
      name = words.front();
      type = words.size() > 1 ? py_strip(p.substr(p.find(words[1]))) : "";
    } else {
      // C family: the name is the last identifier; the rest is its type.
      size_t e = p.size();
      while (e > 0 && (p[e - 1] == ']' || p[e - 1] == '[' || p[e - 1] == ' ')) --e;
      size_t b = e;
      while (b > 0 && ident_char(p[b - 1])) --b;
      name = p.substr(b, e - b);
      type = py_strip(p.substr(0, b));
      if (type.empty()) {
        type = name;
        name.clear();
      }  // an unnamed parameter: type only
      if (name.empty()) continue;
    }
    while (!name.empty() && (name.back() == '?' || name.back() == '&')) name.pop_back();
    if (!name.empty() && name.front() == '$') name.erase(0, 1);
    if (!name.empty() && name.front() == '&') name.erase(0, name.find_first_not_of('&'));
    if (name.rfind("mut ", 0) == 0) name.erase(0, 4);
    if (name.empty()) continue;
    Json entry = Json::object();
    entry["name"] = name;
    entry["type"] = type;
    params.push_back(std::move(entry));
  }
  return params;
}

}  // namespace vm::outside::detail
