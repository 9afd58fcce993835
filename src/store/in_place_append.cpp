#include "store/in_place_append.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>

#include "store/durability.hpp"
#include "store/fd_io.hpp"

namespace vm::store {
namespace {

// Whether `tail` is a piece of what begins with `lead`: a prefix of it, or
// it followed by more.
bool begins_like(std::string_view tail, std::string_view lead) {
  return tail.size() <= lead.size() ? lead.starts_with(tail) : tail.starts_with(lead);
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// How far a text is JSON: one whole value (trailing space allowed), a valid
// beginning of one that the text cuts short, or not JSON from `stop` on.
enum class Scan { Complete, RanOut, Invalid };
struct ScanResult {
  Scan outcome = Scan::RanOut;
  size_t stop = 0;
  // Just after the last value that ended directly inside the outermost
  // container (an entry of the list or object), npos for none.
  size_t last_entry_end = std::string_view::npos;
  bool separated = false;  // a separator stands between two entries of it
  size_t value_end = std::string_view::npos;  // just after the outermost value, once whole
};

// A token scanned from `at`: whole (ending at `end`), cut short by the end of
// the text, or invalid at `end`.
struct Token {
  Scan outcome;
  size_t end;
};

Token string_token(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {Scan::Complete, i + 1};
    if (c < 0x20) return {Scan::Invalid, i};
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    const char e = s[i + 1];
    if (e == 'u') {
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (k >= s.size()) return {Scan::RanOut, s.size()};
        if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return {Scan::Invalid, k};
      }
      i += 6;
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      i += 2;
    } else {
      return {Scan::Invalid, i + 1};
    }
  }
  return {Scan::RanOut, s.size()};
}

// A number as json.loads reads it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
Token number_token(std::string_view s, size_t at) {
  enum { Start, Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits } state = Start;
  size_t i = at;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    if ((state == Start || state == Minus) && digit) state = c == '0' ? Zero : Int;
    else if (state == Start && c == '-') state = Minus;
    else if (state == Int && digit) state = Int;
    else if ((state == Zero || state == Int) && c == '.') state = Dot;
    else if ((state == Dot || state == Frac) && digit) state = Frac;
    else if ((state == Zero || state == Int || state == Frac) && (c == 'e' || c == 'E')) state = Exp;
    else if (state == Exp && (c == '+' || c == '-')) state = ExpSign;
    else if ((state == Exp || state == ExpSign || state == ExpDigits) && digit) state = ExpDigits;
    else break;
  }
  if (i == s.size()) return {Scan::RanOut, i};
  const bool whole = state == Zero || state == Int || state == Frac || state == ExpDigits;
  return {whole ? Scan::Complete : Scan::Invalid, i};
}

// true, false, null and the constants json.loads takes (NaN, Infinity,
// -Infinity); a number otherwise.
Token scalar_token(std::string_view s, size_t at) {
  for (std::string_view word : {"true", "false", "null", "NaN", "Infinity", "-Infinity"}) {
    // The word a token is: told by its first byte, by two for "-Infinity".
    const size_t told_by = word[0] == '-' ? 2 : 1;
    if (s.substr(at, told_by) != word.substr(0, told_by)) continue;
    for (size_t k = 0; k < word.size(); ++k) {
      if (at + k >= s.size()) return {Scan::RanOut, s.size()};
      if (s[at + k] != word[k]) return {Scan::Invalid, at + k};
    }
    return {Scan::Complete, at + word.size()};
  }
  return number_token(s, at);
}

ScanResult scan_json(std::string_view s) {
  enum { Value, ValueOrEnd, Key, KeyOrEnd, Colon, AfterValue, Done } expect = Value;
  std::string open;  // the containers open now, outermost first
  ScanResult r;
  auto invalid = [&](size_t at) {
    r.outcome = Scan::Invalid;
    r.stop = at;
    return r;
  };
  auto value_ended = [&](size_t end) {
    expect = open.empty() ? Done : AfterValue;
    if (open.size() == 1) r.last_entry_end = end;
    if (open.empty()) r.value_end = end;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_json_space(c)) {
      ++i;
      continue;
    }
    switch (expect) {
      case Done:
        return invalid(i);
      case Colon:
        if (c != ':') return invalid(i);
        expect = Value;
        ++i;
        continue;
      case AfterValue:
        if (c == ',') {
          if (open.size() == 1) r.separated = true;
          expect = open.back() == '{' ? Key : Value;
          ++i;
          continue;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return invalid(i);
        open.pop_back();
        value_ended(++i);
        continue;
      case KeyOrEnd:
      case Key: {
        if (expect == KeyOrEnd && c == '}') {
          open.pop_back();
          value_ended(++i);
          continue;
        }
        if (c != '"') return invalid(i);
        const Token t = string_token(s, i);
        if (t.outcome == Scan::Invalid) return invalid(t.end);
        i = t.end;
        expect = Colon;
        continue;
      }
      case ValueOrEnd:
      case Value: {
        if (expect == ValueOrEnd && c == ']') {
          open.pop_back();
          value_ended(++i);
          continue;
        }
        if (c == '{' || c == '[') {
          open.push_back(c);
          expect = c == '{' ? KeyOrEnd : ValueOrEnd;
          ++i;
          continue;
        }
        const Token t = c == '"' ? string_token(s, i) : scalar_token(s, i);
        if (t.outcome == Scan::Invalid) return invalid(t.end);
        i = t.end;
        if (t.outcome == Scan::Complete) value_ended(i);
        continue;
      }
    }
  }
  r.outcome = expect == Done ? Scan::Complete : Scan::RanOut;
  r.stop = s.size();
  return r;
}

}  // namespace

void append_over_close(int fd, off_t old_size, std::string_view text, const AppendForm& form, bool durable,
                       const std::string& shown_path) {
  const off_t close_at = old_size - static_cast<off_t>(form.close.size());
  try {
    pwrite_all(fd, text, close_at, shown_path);
    if (durable) sync_fd(fd, shown_path);
  } catch (...) {
    // Undo: the file as it was. Best effort; whatever is left is a shape
    // loading takes back.
    const int saved = errno;
    (void)!::pwrite(fd, form.close.data(), form.close.size(), close_at);
    while (::ftruncate(fd, old_size) != 0 && errno == EINTR) {
    }
    if (durable) (void)::fsync(fd);
    errno = saved;
    throw;
  }
}

namespace {

// The old file plus the entries the append wrote whole, for `text` that is
// the old file followed by the append cut anywhere (closing positions mixed).
std::optional<std::string> take_back_cut(std::string_view text, const AppendForm& form) {
  std::string out(text);
  const ScanResult as_is = scan_json(text);
  // The append began right after the last entry the file holds whole before
  // it stops being JSON or ends. In its closing positions each byte is the
  // old one or the new one: put the new ones there. Where the file stops
  // being JSON, that is the only damage taken back.
  const size_t at = as_is.last_entry_end;
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(at);
  const size_t n = form.close.size();
  bool mixed = !after.empty();
  for (size_t k = 0; k < std::min(n, after.size()); ++k)
    mixed = mixed && (after[k] == form.close[k] || after[k] == form.separator[k]);
  if (after.size() > n && after.starts_with(form.close) && begins_like(after.substr(n), form.separator)) {
    out.erase(at, n);  // an earlier writer put its whole text after the old closing text
  } else if (mixed) {
    for (size_t k = 0; k < std::min(n, after.size()); ++k) out[at + k] = form.separator[k];
  } else if (as_is.outcome != Scan::RanOut) {
    return std::nullopt;
  }
  // The rest must now be the append's text as far as it reached: whole, or
  // a valid beginning of it, cut after the last whole entry, where it goes
  // on with the form's separator or its closing text (appends go only to a
  // container that holds entries, so a separator stands in it).
  const ScanResult torn = scan_json(out);
  if (torn.outcome == Scan::Invalid) return std::nullopt;
  if (torn.outcome == Scan::RanOut) {
    if (torn.last_entry_end == std::string_view::npos || !torn.separated ||
        !std::string_view(out).substr(0, torn.last_entry_end).ends_with(form.entry_close) ||
        !(begins_like(std::string_view(out).substr(torn.last_entry_end), form.separator) ||
          form.close.starts_with(std::string_view(out).substr(torn.last_entry_end))))
      return std::nullopt;
    out.resize(torn.last_entry_end);
    out += form.close;
  }
  return out;
}

// The page size of the page cache, the unit in which a power cut keeps or
// loses what an append wrote.
constexpr size_t kPage = 4096;

// Where the append's text may stop at a page that never reached the disk:
// from there zero bytes up to a page boundary (none when the old text ends
// on one), then more of the file. Such a page holds its old state: the old
// bytes below the old end (the old closing text among them), zeros beyond.
// Two places qualify: the first zero byte (an unwritten page past the old
// end) and the end of the old file's whole text (an unwritten first page
// keeps it, and the pages after it may all have been written). The first
// zero byte comes first: with the old closing text in place of the new one
// before it, the pages up to it still hold whole entries. npos where the
// shape fails.
std::array<size_t, 2> missing_page_starts(std::string_view file) {
  std::array<size_t, 2> starts{file.find('\0'), scan_json(file).value_end};
  for (size_t& from : starts) {
    if (from == std::string_view::npos) continue;
    const size_t boundary = file.find_first_not_of('\0', from);
    if (boundary == std::string_view::npos || boundary % kPage != 0) from = std::string_view::npos;
  }
  return starts;
}

}  // namespace

std::optional<std::string> recover_torn_append(std::string_view file, const AppendForm& form) {
  // Zero bytes at the end: data a power cut kept from the disk. JSON text
  // never holds them raw.
  std::string_view text = file;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (auto out = take_back_cut(text, form)) return out;
  // Pages written back out of order: the append's text stops at the first
  // page that never reached the disk, and whatever the pages after it hold
  // belongs to the append, which was never acknowledged.
  for (const size_t cut : missing_page_starts(file)) {
    if (cut == std::string_view::npos) continue;
    if (auto out = take_back_cut(file.substr(0, cut), form)) return out;
  }
  return std::nullopt;
}

}  // namespace vm::store
