// json.dumps(..., ensure_ascii=True) byte for byte: compact, indented and
// key-sorted forms, float.__repr__ digits, NaN/Infinity spellings.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "base/text.hpp"

namespace vm {
namespace json_detail {

char* write_finite_float(char* p, double v) {
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  // Shortest round-trip digits in scientific form ("d.ddde+XX"), then
  // Python's layout. Copies use fixed sizes (cheaper than calls); the
  // buffers have room for the overrun.
  char sci[64];
  const char* const end = std::to_chars(sci, sci + 32, v, std::chars_format::scientific).ptr;
  const char* epos = end - 4;  // "e+XX"
  if (*epos != 'e') --epos;    // "e+XXX"
  int e = 0;
  for (const char* q = epos + 2; q < end; ++q) e = e * 10 + (*q - '0');
  if (epos[1] == '-') e = -e;
  if (e < -4 || e > 15) {
    // to_chars already writes Python's form: "1e+16", "2.5e-07", "5e-324".
    std::memcpy(p, sci, 32);
    return p + (end - sci);
  }
  const char* frac = sci + 2;  // digits after the first one
  const int nfrac = sci[1] == '.' ? static_cast<int>(epos - frac) : 0;
  if (e < 0) {
    static constexpr char kZeroPoint[8] = {'0', '.', '0', '0', '0', '0', '0', '0'};
    std::memcpy(p, kZeroPoint, 8);  // "0." and up to three zeros
    p += 2 + (-e - 1);
    *p++ = sci[0];
    std::memcpy(p, frac, 16);
    return p + nfrac;
  }
  *p++ = sci[0];
  if (nfrac <= e) {
    // All digits before the point: pad with zeros, then ".0".
    std::memcpy(p, frac, 16);
    p += nfrac;
    for (int k = nfrac; k < e; ++k) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  std::memcpy(p, frac, 16);
  p += e;
  *p = '.';
  std::memcpy(p + 1, frac + e, 16);
  return p + 1 + (nfrac - e);
}

}  // namespace json_detail

namespace {

using json_detail::kMaxDepth;

// Output straight into the caller's string: its size runs ahead of the
// written part (zero-filled once), bytes are written through a pointer, and
// the string is cut to the written length at the end. Small writes then
// cost no capacity check each.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), start_(s.size()), pos_(s.size()) {}

  char* room(size_t n) {
    if (pos_ + n > s_.size()) [[unlikely]] grow(n);
    return s_.data() + pos_;
  }
  void advance_to(const char* p) { pos_ = static_cast<size_t>(p - s_.data()); }
  void put(char c) {
    *room(1) = c;
    ++pos_;
  }
  void put(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    pos_ += n;
  }
  void put(std::string_view t) { put(t.data(), t.size()); }
  void finish() { s_.resize(pos_); }
  void abandon() { s_.resize(start_); }

 private:
  // Grows in proportion to what this sink has written, so zero-filling stays
  // linear in the output even when appending small pieces to a huge string;
  // the string's own capacity doubling keeps reallocations rare.
  void grow(size_t n) { s_.resize(pos_ + n + (pos_ - start_) + 256); }

  std::string& s_;
  size_t start_, pos_;
};

constexpr char kHex[] = "0123456789abcdef";

// How an ASCII byte is written inside a string literal: 0 unchanged, 'u' as
// \u00XX, otherwise a backslash and this letter.
struct AsciiEscapes {
  char how[128];
  constexpr AsciiEscapes() : how() {
    for (int c = 0; c < 0x20; ++c) how[c] = 'u';
    how[0x7F] = 'u';
    how['\n'] = 'n';
    how['\r'] = 'r';
    how['\t'] = 't';
    how['\b'] = 'b';
    how['\f'] = 'f';
    how['"'] = '"';
    how['\\'] = '\\';
  }
};
constexpr AsciiEscapes kAscii;

inline char* put_u_escape(char* p, unsigned v) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(v >> 12) & 15];
  p[3] = kHex[(v >> 8) & 15];
  p[4] = kHex[(v >> 4) & 15];
  p[5] = kHex[v & 15];
  return p + 6;
}

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

struct Cursor {
  char* out;
  size_t in;
};

// Writes the escape of the special character at s[i]; returns the new
// output and input positions (by value, so the hot loop keeps them in
// registers).
inline Cursor escape_char(char* p, std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const char how = kAscii.how[c];
    if (how == 'u') return {put_u_escape(p, c), i + 1};
    p[0] = '\\';
    p[1] = how;
    return {p + 2, i + 1};
  }
  // Two- and three-byte forms inline; the rest (and any error) by the
  // checked decoder.
  const size_t n = s.size();
  if (c >= 0xC2 && c < 0xE0 && i + 1 < n && is_cont(static_cast<unsigned char>(s[i + 1]))) {
    const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return {put_u_escape(p, cp), i + 2};
  }
  if (c >= 0xE1 && c < 0xF0 && c != 0xED && i + 2 < n && is_cont(static_cast<unsigned char>(s[i + 1])) &&
      is_cont(static_cast<unsigned char>(s[i + 2]))) {
    const unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    return {put_u_escape(p, cp), i + 3};
  }
  size_t j = i;
  const char32_t cp = utf8_decode_strict(s, j);
  if (cp >= 0x10000) {
    const unsigned v = static_cast<unsigned>(cp) - 0x10000;
    p = put_u_escape(p, 0xD800 + (v >> 10));
    return {put_u_escape(p, 0xDC00 + (v & 0x3FF)), j};
  }
  return {put_u_escape(p, static_cast<unsigned>(cp)), j};
}

// The string literal with ensure_ascii escaping. Works through the text in
// blocks, reserving the worst case for each block (six output bytes per
// input byte, plus slack for a character crossing the block end, a whole
// word stored past the end, and the quotes), so the inner loop writes
// without checks. Plain runs move a word at a time.
void escape_into(Sink& out, std::string_view s) {
  constexpr size_t kBlock = 4096;
  const size_t n = s.size();
  const char* const in = s.data();
  char* p = out.room(6 * std::min(n, kBlock) + 40);
  *p++ = '"';
  size_t i = 0;
  for (;;) {
    const size_t block_end = std::min(n, i + kBlock);
    while (i < block_end) {
      const size_t rem = block_end - i;
      unsigned m;
      if (rem >= 16) {
        std::memcpy(p, in + i, 16);  // the room reserved covers the extra bytes
        m = json_detail::writer_specials16(in + i);
      } else {
        // The last few bytes (most keys and short values are only this):
        // scanned from a padded copy, since reading past the text is unsafe.
        char tail[16] = {};
        std::memcpy(tail, in + i, rem);
        std::memcpy(p, tail, 16);
        m = json_detail::writer_specials16(tail) & ((1u << rem) - 1);
      }
      if (!m) {
        const size_t k = rem >= 16 ? 16 : rem;
        p += k;
        i += k;
        continue;
      }
      const size_t k = static_cast<size_t>(__builtin_ctz(m));
      p += k;
      i += k;
      const Cursor next = escape_char(p, s, i);
      p = next.out;
      i = next.in;
    }
    if (i >= n) break;
    out.advance_to(p);
    p = out.room(6 * std::min(n - i, kBlock) + 40);
  }
  *p++ = '"';
  out.advance_to(p);
}

void put_float(Sink& out, double v) {
  if (std::isnan(v)) return out.put("NaN");
  if (std::isinf(v)) return out.put(v > 0 ? std::string_view("Infinity") : std::string_view("-Infinity"));
  out.advance_to(json_detail::write_finite_float(out.room(64), v));
}

template <class Int>
void put_int(Sink& out, Int v) {
  char* p = out.room(24);
  out.advance_to(std::to_chars(p, p + 24, v).ptr);
}

class Writer {
 public:
  Writer(Sink& out, const DumpOptions& o) : out_(out), o_(o) {}

  void value(const Json& v, size_t depth) {
    switch (v.type()) {
      case Json::value_t::null: out_.put("null"); return;
      case Json::value_t::boolean:
        out_.put(v.get_ref<const Json::boolean_t&>() ? std::string_view("true") : std::string_view("false"));
        return;
      case Json::value_t::number_integer: put_int(out_, v.get_ref<const Json::number_integer_t&>()); return;
      case Json::value_t::number_unsigned: put_int(out_, v.get_ref<const Json::number_unsigned_t&>()); return;
      case Json::value_t::number_float: put_float(out_, v.get_ref<const Json::number_float_t&>()); return;
      case Json::value_t::string: escape_into(out_, v.get_ref<const Json::string_t&>()); return;
      case Json::value_t::array: array(v, depth); return;
      case Json::value_t::object: object(v, depth); return;
      case Json::value_t::binary:
      case Json::value_t::discarded: no_json_form(v); return;
    }
  }

 private:
  void enter(size_t depth) {
    if (depth >= kMaxDepth) json_detail::throw_depth(" while encoding a JSON object");
  }

  // With indent: an optional ",", a newline and the indentation of `level`.
  void break_line(bool comma, size_t level) {
    const size_t width = level * static_cast<size_t>(o_.indent);
    char* p = out_.room(width + 2);
    if (comma) *p++ = ',';
    *p++ = '\n';
    for (size_t k = 0; k < width; ++k) *p++ = ' ';  // a few blanks: cheaper than a call
    out_.advance_to(p);
  }

  void separator(bool first, size_t level) {
    if (o_.indent >= 0) return break_line(!first, level);
    if (!first) out_.put(", ", 2);
  }

  void array(const Json& v, size_t depth) {
    const auto& a = v.get_ref<const Json::array_t&>();
    if (a.empty()) return out_.put("[]", 2);
    enter(depth);
    out_.put('[');
    bool first = true;
    for (const Json& item : a) {
      separator(first, depth + 1);
      first = false;
      value(item, depth + 1);
    }
    if (o_.indent >= 0) break_line(false, depth);
    out_.put(']');
  }

  void member(const std::string& key, const Json& val, bool first, size_t depth) {
    separator(first, depth + 1);
    escape_into(out_, key);
    out_.put(": ", 2);
    value(val, depth + 1);
  }

  void object(const Json& v, size_t depth) {
    const auto& m = v.get_ref<const Json::object_t&>();
    if (m.empty()) return out_.put("{}", 2);
    enter(depth);
    out_.put('{');
    if (o_.sort_keys) {
      // Code-point order equals the unsigned byte order of the UTF-8 keys.
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(m.size());
      for (const auto& kv : m) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* kv : items) {
        member(kv->first, kv->second, first, depth);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& kv : m) {
        member(kv.first, kv.second, first, depth);
        first = false;
      }
    }
    if (o_.indent >= 0) break_line(false, depth);
    out_.put('}');
  }

  // Binary data is the one value with no JSON form: str(value) in text-form
  // mode, otherwise the TypeError json.dumps raises.
  void no_json_form(const Json& v) {
    if (!o_.text_fallback || !v.is_binary()) {
      throw_type(std::string("Object of type ") + py_type_name(v) + " is not JSON serializable");
    }
    std::string text;
    json_detail::bytes_repr_append(text, v.get_binary());
    escape_into(out_, text);
  }

  Sink& out_;
  const DumpOptions& o_;
};

}  // namespace

std::string py_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  return std::string(buf, json_detail::write_finite_float(buf, v));
}

void json_escape_append(std::string& out, std::string_view s) {
  Sink sink(out);
  try {
    escape_into(sink, s);
  } catch (...) {
    sink.abandon();
    throw;
  }
  sink.finish();
}

void json_dump_append(std::string& out, const Json& value, const DumpOptions& opts) {
  // On failure leave `out` as it was, like json.dumps which returns nothing.
  Sink sink(out);
  try {
    Writer(sink, opts).value(value, 0);
  } catch (...) {
    sink.abandon();
    throw;
  }
  sink.finish();
}

std::string json_dumps(const Json& value, const DumpOptions& opts) {
  std::string out;
  json_dump_append(out, value, opts);
  return out;
}

}  // namespace vm
