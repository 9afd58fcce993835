// Python re pattern -> PCRE2 source. PCRE2's own \w \d \s \b and caseless
// mode disagree with Python's str patterns (different white space, Unicode
// versions, no dotted/dotless i), so every class is spelled out with Unicode
// properties and explicit sets, and IGNORECASE becomes explicit case sets.
#include "base/regex_translate.hpp"

#include <unicode/uset.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace vm::regex_detail {
namespace {

// Class bodies (without brackets) for Python's \w and \s on str patterns.
constexpr const char* kWordBody = "\\p{L}\\p{N}_";
constexpr const char* kSpaceBody =
    "\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr const char* kWordBoundary =
    "(?:(?<=[\\p{L}\\p{N}_])(?![\\p{L}\\p{N}_])|(?<![\\p{L}\\p{N}_])(?=[\\p{L}\\p{N}_]))";
// Python's \B never matches in an empty subject.
constexpr const char* kNotWordBoundary =
    "(?!\\A\\z)(?:(?<=[\\p{L}\\p{N}_])(?=[\\p{L}\\p{N}_])|(?<![\\p{L}\\p{N}_])(?![\\p{L}\\p{N}_]))";

[[noreturn]] void bad(const std::string& what) { throw Error(ErrorKind::Value, "bad pattern: " + what); }

std::string hex_cp(char32_t c) {
  static const char digits[] = "0123456789ABCDEF";
  std::string h;
  do {
    h.insert(h.begin(), digits[c & 15]);
    c >>= 4;
  } while (c);
  return "\\x{" + h + "}";
}

struct USetCloser {
  void operator()(USet* s) const { uset_close(s); }
};
using USetPtr = std::unique_ptr<USet, USetCloser>;

// Closes a set of code points under Python's IGNORECASE equivalence: Unicode
// simple case folding, plus the Turkish pair, which Python relates to i
// through its simple lower/upper mappings (U+0130 lowers to i, U+0131
// uppers to I) while case folding does not.
void close_over_case(USet* set) {
  uset_closeOver(set, USET_CASE_INSENSITIVE);
  uset_removeAllStrings(set);
  static constexpr UChar32 kIGroup[] = {'i', 'I', 0x130, 0x131};
  for (UChar32 c : kIGroup) {
    if (uset_contains(set, c)) {
      for (UChar32 d : kIGroup) uset_add(set, d);
      break;
    }
  }
}

// PCRE2 class items for every range of the set.
std::string set_body(const USet* set) {
  std::string body;
  const int32_t n = uset_getItemCount(set);
  for (int32_t k = 0; k < n; ++k) {
    UChar32 lo = 0, hi = 0;
    UErrorCode err = U_ZERO_ERROR;
    if (uset_getItem(set, k, &lo, &hi, nullptr, 0, &err) != 0) continue;  // a string
    body += hex_cp(static_cast<char32_t>(lo));
    if (hi > lo) body += (hi > lo + 1 ? "-" : "") + hex_cp(static_cast<char32_t>(hi));
  }
  return body;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

class Translator {
 public:
  Translator(std::string_view p, bool icase) : p_(p), icase_(icase) {}

  std::string run() {
    read_global_flags();
    while (i_ < p_.size()) atom();
    if (!icase_stack_.empty()) bad("missing ), unterminated subpattern");
    return out_;
  }

 private:
  std::string_view p_;
  size_t i_ = 0;
  bool icase_;
  std::vector<bool> icase_stack_;
  std::string out_;

  char32_t next_cp() { return utf8_decode_next(p_, i_); }
  bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }

  // Python accepts global inline flags only at the very start: "(?i)".
  void read_global_flags() {
    while (p_.substr(i_, 2) == "(?") {
      size_t j = i_ + 2;
      std::string kept;
      bool set_icase = false;
      while (j < p_.size() && std::string_view("aiLmsux").find(p_[j]) != std::string_view::npos) {
        flag_letter(p_[j], kept, set_icase);
        ++j;
      }
      if (j == i_ + 2 || j >= p_.size() || p_[j] != ')') return;
      if (set_icase) icase_ = true;
      if (!kept.empty()) out_ += "(?" + kept + ")";
      i_ = j + 1;
    }
  }

  static void flag_letter(char f, std::string& kept, bool& icase) {
    switch (f) {
      case 'i': icase = true; break;
      case 'm':
      case 's': kept += f; break;
      case 'u': break;  // str patterns are Unicode already
      default: bad(std::string("unsupported flag ") + f);
    }
  }

  void atom() {
    const char c = p_[i_];
    switch (c) {
      case '\\':
        ++i_;
        escape_outside();
        return;
      case '[':
        ++i_;
        char_class();
        return;
      case '(':
        ++i_;
        group_open();
        return;
      case ')':
        ++i_;
        if (icase_stack_.empty()) bad("unbalanced parenthesis");
        icase_ = icase_stack_.back();
        icase_stack_.pop_back();
        out_ += ')';
        return;
      case '{':
        ++i_;
        brace();
        return;
      case '}':
        ++i_;
        out_ += "\\}";
        return;
      case ']':
        ++i_;
        out_ += "\\]";
        return;
      case '.':
      case '^':
      case '$':
      case '|':
      case '*':
      case '+':
      case '?':
        ++i_;
        out_ += c;
        return;
      default: literal(next_cp(), false);
    }
  }

  // A literal code point outside a class. Under IGNORECASE a cased one becomes
  // the set of its case variants.
  void literal(char32_t c, bool escaped) {
    if (icase_) {
      USetPtr set(uset_openEmpty());
      uset_add(set.get(), static_cast<UChar32>(c));
      close_over_case(set.get());
      if (uset_size(set.get()) > 1) {
        out_ += "[" + set_body(set.get()) + "]";
        return;
      }
    }
    if (c < 0x80 && ((c >= '0' && c <= '9') || is_ascii_letter(c))) out_ += static_cast<char>(c);
    else if (c >= 0x80 && !escaped) utf8_append(out_, c);
    else out_ += hex_cp(c);
  }

  // Reads a fixed number of hex digits for \x, \u, \U.
  char32_t hex_digits(int n, char kind) {
    if (i_ + n > p_.size()) bad(std::string("incomplete escape \\") + kind);
    char32_t v = 0;
    for (int k = 0; k < n; ++k) {
      const char h = p_[i_ + k];
      if (!is_hex(h)) bad(std::string("incomplete escape \\") + kind);
      v = v * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    i_ += n;
    if (v > 0x10FFFF) bad("bad escape \\U");
    return v;
  }

  // Escapes that stand for one code point, shared by both contexts. Returns
  // false when `e` is not one of them.
  bool simple_escape(char e, char32_t& cp) {
    switch (e) {
      case 'a': cp = 0x07; return true;
      case 'f': cp = 0x0C; return true;
      case 'n': cp = 0x0A; return true;
      case 'r': cp = 0x0D; return true;
      case 't': cp = 0x09; return true;
      case 'v': cp = 0x0B; return true;  // PCRE2 would read \v as a class
      case 'x': cp = hex_digits(2, 'x'); return true;
      case 'u': cp = hex_digits(4, 'u'); return true;
      case 'U': cp = hex_digits(8, 'U'); return true;
      default: return false;
    }
  }

  char32_t octal_from(char first, int max_more) {
    char32_t v = static_cast<char32_t>(first - '0');
    for (int k = 0; k < max_more && i_ < p_.size() && is_octal(p_[i_]); ++k) v = v * 8 + (p_[i_++] - '0');
    if (v > 0377) bad("octal escape value outside of range 0-0o377");
    return v;
  }

  void escape_outside() {
    if (i_ >= p_.size()) bad("bad escape (end of pattern)");
    const size_t at = i_;
    const char32_t e = next_cp();
    char32_t cp = 0;
    switch (e) {
      case 'w': out_ += std::string("[") + kWordBody + "]"; return;
      case 'W': out_ += std::string("[^") + kWordBody + "]"; return;
      case 'd': out_ += "\\p{Nd}"; return;
      case 'D': out_ += "\\P{Nd}"; return;
      case 's': out_ += std::string("[") + kSpaceBody + "]"; return;
      case 'S': out_ += std::string("[^") + kSpaceBody + "]"; return;
      case 'b': out_ += kWordBoundary; return;
      case 'B': out_ += kNotWordBoundary; return;
      case 'A': out_ += "\\A"; return;
      case 'Z': out_ += "\\z"; return;
      default: break;
    }
    if (e < 0x80 && simple_escape(static_cast<char>(e), cp)) {
      literal(cp, true);
      return;
    }
    if (e == '0') {
      literal(octal_from('0', 2), true);
      return;
    }
    if (e >= '1' && e <= '9') {
      // Three octal digits form a character; otherwise one or two digits
      // are a group reference.
      if (at + 2 < p_.size() && is_octal(static_cast<char>(e)) && is_octal(p_[at + 1]) && is_octal(p_[at + 2])) {
        literal(octal_from(static_cast<char>(e), 2), true);
        return;
      }
      std::string num(1, static_cast<char>(e));
      if (i_ < p_.size() && is_digit(p_[i_])) num += p_[i_++];
      out_ += icase_ ? "(?i:\\g{" + num + "})" : "\\g{" + num + "}";
      return;
    }
    if (e < 0x80 && (is_ascii_letter(e) || is_digit(static_cast<char>(e))))
      bad(std::string("bad escape \\") + static_cast<char>(e));
    literal(e, true);
  }

  // One element of a class: a code point, or a shorthand class.
  struct ClassItem {
    bool is_cp = false;
    char32_t cp = 0;
    char shorthand = 0;  // w W d D s S
  };

  ClassItem class_item() {
    ClassItem item;
    if (p_[i_] != '\\') {
      item.is_cp = true;
      item.cp = next_cp();
      return item;
    }
    ++i_;
    if (i_ >= p_.size()) bad("bad escape (end of pattern)");
    const char32_t e = next_cp();
    if (e < 0x80 && std::string_view("wWdDsS").find(static_cast<char>(e)) != std::string_view::npos) {
      item.shorthand = static_cast<char>(e);
      return item;
    }
    item.is_cp = true;
    if (e == 'b') {
      item.cp = 0x08;
      return item;
    }
    if (e < 0x80 && simple_escape(static_cast<char>(e), item.cp)) return item;
    if (e < 0x80 && is_octal(static_cast<char>(e))) {
      item.cp = octal_from(static_cast<char>(e), 2);
      return item;
    }
    if (e < 0x80 && (is_ascii_letter(e) || is_digit(static_cast<char>(e))))
      bad(std::string("bad escape \\") + static_cast<char>(e));
    item.cp = e;
    return item;
  }

  void char_class() {
    bool negated = false;
    if (at('^')) {
      negated = true;
      ++i_;
    }
    USetPtr set(uset_openEmpty());
    std::string props;                  // property items kept as PCRE2 text
    std::vector<std::string> excluded;  // bodies of negated shorthands (\W, \S)
    bool first = true;
    for (;;) {
      if (i_ >= p_.size()) bad("unterminated character set");
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      const ClassItem lo = class_item();
      if (!lo.is_cp) {
        switch (lo.shorthand) {
          case 'w': props += kWordBody; break;
          case 'd': props += "\\p{Nd}"; break;
          case 'D': props += "\\P{Nd}"; break;
          case 's': props += kSpaceBody; break;
          case 'W': excluded.emplace_back(kWordBody); break;
          case 'S': excluded.emplace_back(kSpaceBody); break;
        }
        if (at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') bad("bad character range");
        continue;
      }
      if (at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        const ClassItem hi = class_item();
        if (!hi.is_cp || hi.cp < lo.cp) bad("bad character range");
        uset_addRange(set.get(), static_cast<UChar32>(lo.cp), static_cast<UChar32>(hi.cp));
      } else {
        uset_add(set.get(), static_cast<UChar32>(lo.cp));
      }
    }
    if (icase_) close_over_case(set.get());
    const std::string positive = set_body(set.get()) + props;

    if (excluded.empty()) {
      out_ += (negated ? "[^" : "[") + positive + "]";
    } else if (!negated) {
      // A character in the listed items, or outside any excluded set.
      out_ += "(?:";
      bool sep = false;
      if (!positive.empty()) {
        out_ += "[" + positive + "]";
        sep = true;
      }
      for (const std::string& body : excluded) {
        if (sep) out_ += '|';
        out_ += "[^" + body + "]";
        sep = true;
      }
      out_ += ')';
    } else {
      // Not in the items and inside every excluded set.
      out_ += "(?:";
      if (!positive.empty()) out_ += "(?![" + positive + "])";
      for (size_t k = 0; k + 1 < excluded.size(); ++k) out_ += "(?=[" + excluded[k] + "])";
      out_ += "[" + excluded.back() + "])";
    }
  }

  void group_open() {
    icase_stack_.push_back(icase_);
    if (!at('?')) {
      out_ += '(';
      return;
    }
    ++i_;
    if (i_ >= p_.size()) bad("unexpected end of pattern");
    const char c = p_[i_];
    if (c == ':' || c == '=' || c == '!' || c == '>') {
      out_ += "(?";
      out_ += c;
      ++i_;
      return;
    }
    if (c == '<' && i_ + 1 < p_.size() && (p_[i_ + 1] == '=' || p_[i_ + 1] == '!')) {
      out_ += "(?<";
      out_ += p_[i_ + 1];
      i_ += 2;
      return;
    }
    if (c == '#') {  // comment: dropped with its parentheses
      const size_t end = p_.find(')', i_);
      if (end == std::string_view::npos) bad("missing ), unterminated comment");
      i_ = end + 1;
      icase_stack_.pop_back();
      return;
    }
    if (c == 'P' && i_ + 1 < p_.size() && (p_[i_ + 1] == '<' || p_[i_ + 1] == '=')) {
      const char close = p_[i_ + 1] == '<' ? '>' : ')';
      const size_t end = p_.find(close, i_ + 2);
      if (end == std::string_view::npos) bad("missing group name terminator");
      out_ += "(?";
      out_.append(p_.substr(i_, end + 1 - i_));
      i_ = end + 1;
      if (close == ')') icase_stack_.pop_back();  // a complete back-reference
      return;
    }
    if (c == '(') {  // conditional on a group: (?(1)yes|no)
      const size_t end = p_.find(')', i_);
      if (end == std::string_view::npos) bad("missing ), unterminated name");
      out_ += "(?";
      out_.append(p_.substr(i_, end + 1 - i_));
      i_ = end + 1;
      return;
    }
    // Scoped flags: (?flags:...) or (?flags-flags:...).
    std::string on, off;
    bool icase_on = false, icase_off = false;
    while (i_ < p_.size() && std::string_view("aiLmsux").find(p_[i_]) != std::string_view::npos)
      flag_letter(p_[i_++], on, icase_on);
    if (at('-')) {
      ++i_;
      while (i_ < p_.size() && std::string_view("ims").find(p_[i_]) != std::string_view::npos)
        flag_letter(p_[i_++], off, icase_off);
    }
    if (at(')')) bad("global flags not at the start of the expression");
    if (!at(':')) bad("unknown extension ?" + std::string(1, c));
    ++i_;
    if (icase_on) icase_ = true;
    if (icase_off) icase_ = false;
    out_ += "(?" + on + (off.empty() ? "" : "-" + off) + ":";
  }

  // "{m,n}" is a repeat (either bound may be missing); anything else is a
  // literal brace, as in Python. PCRE2 10.42 reads "{,n}" literally, so the
  // lower bound is always written out.
  void brace() {
    size_t j = i_;
    std::string lo, hi;
    while (j < p_.size() && is_digit(p_[j])) lo += p_[j++];
    bool comma = false;
    if (j < p_.size() && p_[j] == ',') {
      comma = true;
      ++j;
      while (j < p_.size() && is_digit(p_[j])) hi += p_[j++];
    }
    if (j < p_.size() && p_[j] == '}' && (comma || !lo.empty())) {
      out_ += "{" + (lo.empty() ? std::string("0") : lo) + (comma ? "," + hi : "") + "}";
      i_ = j + 1;
      return;
    }
    out_ += "\\{";
  }
};

}  // namespace

std::string translate_python_pattern(std::string_view pattern, bool ignore_case) {
  if (!utf8_valid(pattern)) throw Error(ErrorKind::UnicodeDecode, "pattern is not valid UTF-8");
  return Translator(pattern, ignore_case).run();
}

}  // namespace vm::regex_detail
