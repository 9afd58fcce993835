// json.dumps(..., ensure_ascii=True) byte for byte: compact, indented and
// key-sorted forms, float.__repr__ digits, NaN/Infinity spellings.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "base/json_numbers.hpp"
#include "base/text.hpp"

namespace vm {
namespace json_detail {

namespace {

// m / 10^k in positional form with at least one digit on each side of the
// point ("12.5", "0.004", "7.0").
char* write_scaled(char* p, uint64_t m, int k) {
  char digits[24];
  const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
  if (k == 0) {
    std::memcpy(p, digits, static_cast<size_t>(n));
    p += n;
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  if (n > k) {
    std::memcpy(p, digits, static_cast<size_t>(n - k));
    p += n - k;
    *p++ = '.';
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int z = n; z < k; ++z) *p++ = '0';
  }
  const int frac = std::min(n, k);
  std::memcpy(p, digits + n - frac, static_cast<size_t>(frac));
  return p + frac;
}

// Values with at most seven decimals (scores, ratios, amounts) have a cheap
// exact shortest form. With x = v * 10^k below 2^50 the rounding errors of v
// and of the product are under 1/8, so the nearest integer m of x is the
// only k-decimal number that can read back as v, and if it does (m / 10^k,
// one correctly rounded division, equals v) no form with fewer decimals
// reads back as v either, since a smaller k would have found it. The
// shortest round-trip digits are then those of m, which is what
// float.__repr__ writes; values this test does not settle take the general
// path. Most others fail the first check (x within rounding error of an
// integer) at the cost of a multiply. Takes v >= 1e-4, where Python's
// layout is positional.
char* write_few_decimals(char* p, double v) {
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  for (int k = 0; k < 8; ++k) {
    const double x = v * kPow10[k];
    if (x >= 0x1p50) break;
    const uint64_t m = static_cast<uint64_t>(x + 0.5);
    const double r = static_cast<double>(m);
    if (std::fabs(x - r) <= x * 0x1p-50 && r / kPow10[k] == v) return write_scaled(p, m, k);
  }
  return nullptr;
}

}  // namespace

char* write_finite_float(char* p, double v) {
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  if (v >= 1e-4) {
    if (char* end = write_few_decimals(p, v)) return end;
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

// Output straight into the caller's string: its length runs ahead of the
// written part (zero-filled a chunk at a time) and the string is cut to the
// written length at the end. The writers carry the write position as a
// plain pointer, passed and returned by value, so it stays in a register:
// a pointer kept in memory would be reloaded after every byte stored, since
// char stores may alias anything.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), start_(s.size()) {}

  char* begin() { return s_.data() + start_; }
  // Where to write n bytes at p: p itself when they fit, else the same
  // position in the grown string.
  char* room(char* p, size_t n) {
    if (n > static_cast<size_t>(end_ - p)) [[unlikely]]
      return grow(p, n);
    return p;
  }
  void finish(char* p) { s_.resize(static_cast<size_t>(p - s_.data())); }
  void abandon() { s_.resize(start_); }

 private:
  // Grows the length a chunk at a time: a chunk's zero-fill is still in
  // cache when it is overwritten, and little more than the output is ever
  // filled. A sink that appends to text already in the string (a key after
  // a long value) sizes its chunk by what it has written so far (256 bytes
  // to 64 KB), so a short append fills little more than its own room.
  // Cutting the length to the written part first means a reallocation
  // copies only real output. The capacity grows by three times what this
  // sink has written (fourfold for a fresh string): the copies then add up
  // to at most 4/3 of the output instead of up to twice with doubling.
  // Appending a little to a huge string grows it the string's own way
  // (doubling), not fourfold.
  [[gnu::noinline]] char* grow(char* p, size_t n) {
    constexpr size_t kMinChunk = 256, kMaxChunk = 64 * 1024;
    const size_t pos = static_cast<size_t>(p - s_.data());
    const size_t chunk = start_ == 0 ? kMaxChunk : std::clamp(pos - start_, kMinChunk, kMaxChunk);
    const size_t want = pos + n + chunk;
    s_.resize(pos);
    if (want > s_.capacity()) s_.reserve(std::max(want, s_.capacity() + 3 * (pos - start_)));
    s_.resize(want);
    end_ = s_.data() + s_.size();
    return s_.data() + pos;
  }

  std::string& s_;
  const size_t start_;
  char* end_ = s_.data() + s_.size();
};

constexpr char kHex[] = "0123456789abcdef";

// Each byte as two hex digits, so a \uXXXX escape is three 2-byte stores.
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair() {
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = kHex[b >> 4];
      pair[b][1] = kHex[b & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

inline char* put_u_escape(char* p, unsigned v) {
  std::memcpy(p, "\\u", 2);
  std::memcpy(p + 2, kHexPairs.pair[(v >> 8) & 0xFF], 2);
  std::memcpy(p + 4, kHexPairs.pair[v & 0xFF], 2);
  return p + 6;
}

// The escape of each ASCII byte that needs one (length 0: none), padded to
// eight bytes so it is written with one fixed-size copy and no branch on
// its kind.
struct AsciiEscapes {
  char text[128][8];
  unsigned char len[128];
  constexpr AsciiEscapes() : text(), len() {
    for (int c = 0; c < 128; ++c) {
      if (c >= 0x20 && c != 0x7F) continue;
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      for (int k = 0; k < 6; ++k) text[c][k] = u[k];
      len[c] = 6;
    }
    const char two[][2] = {{'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\b', 'b'}, {'\f', 'f'}, {'"', '"'}, {'\\', '\\'}};
    for (const auto& t : two) {
      const int c = static_cast<unsigned char>(t[0]);
      for (auto& ch : text[c]) ch = 0;
      text[c][0] = '\\';
      text[c][1] = t[1];
      len[c] = 2;
    }
  }
};
constexpr AsciiEscapes kAscii;

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

struct Words16 {
  uint64_t lo, hi;
};

// The n < 16 bytes at p as two little-endian words, zero-padded. Reads only
// p[0..n): two overlapping loads of the widest size that fits, shifted into
// place (the overlap holds the same bytes, so OR-ing is harmless).
inline Words16 load_short(const char* p, size_t n) {
  if (n >= 8) {
    uint64_t lo, last;
    std::memcpy(&lo, p, 8);
    std::memcpy(&last, p + n - 8, 8);
    // last holds p[n-8..n); p[8..n) are its top n-8 bytes. Two shifts, since
    // a shift by 64 (n == 8) is undefined.
    return {lo, (last >> (8 * (15 - n))) >> 8};
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return {a | (uint64_t{b} << (8 * (n - 4))), 0};
  }
  if (n == 0) return {0, 0};
  const auto byte = [p](size_t k) { return uint64_t{static_cast<unsigned char>(p[k])} << (8 * k); };
  return {byte(0) | byte(n / 2) | byte(n - 1), 0};
}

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
    std::memcpy(p, kAscii.text[c], 8);  // the room reserved covers the padding
    return {p + kAscii.len[c], i + 1};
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

// The string literal with ensure_ascii escaping, written at p; returns the
// end. Works through the text in blocks, reserving the worst case for each
// block (six output bytes per input byte, plus slack for a character
// crossing the block end, a whole word stored past the end, and the quotes),
// so the inner loop writes without checks. Plain runs move 16 bytes at a time.
char* escape_into(Sink& out, char* p, std::string_view s) {
  constexpr size_t kBlock = 4096;
  const size_t n = s.size();
  const char* const in = s.data();
  p = out.room(p, 6 * std::min(n, kBlock) + 40);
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
        // The last few bytes (most keys and short values are only this),
        // gathered into registers: reading past the text is unsafe, and a
        // padded copy through memory stalls on the reload.
        const Words16 w = load_short(in + i, rem);
        std::memcpy(p, &w.lo, 8);
        std::memcpy(p + 8, &w.hi, 8);
        m = json_detail::writer_specials16(w.lo, w.hi) & ((1u << rem) - 1);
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
    p = out.room(p, 6 * std::min(n - i, kBlock) + 40);
  }
  *p++ = '"';
  return p;
}

template <size_t N>
inline char* put_literal(Sink& out, char* p, const char (&text)[N]) {
  p = out.room(p, N - 1);
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

char* put_float(Sink& out, char* p, double v) {
  if (std::isnan(v)) return put_literal(out, p, "NaN");
  if (std::isinf(v)) return v > 0 ? put_literal(out, p, "Infinity") : put_literal(out, p, "-Infinity");
  return json_detail::write_finite_float(out.room(p, 64), v);
}

template <class Int>
char* put_int(Sink& out, char* p, Int v) {
  p = out.room(p, 24);
  return std::to_chars(p, p + 24, v).ptr;
}

class Writer {
 public:
  Writer(Sink& out, const DumpOptions& o) : out_(out), indent_(o.indent), o_(o) {}

  char* value(char* p, const Json& v, size_t depth) {
    switch (v.type()) {
      case Json::value_t::null: return put_literal(out_, p, "null");
      case Json::value_t::boolean:
        return v.get_ref<const Json::boolean_t&>() ? put_literal(out_, p, "true") : put_literal(out_, p, "false");
      case Json::value_t::number_integer: return put_int(out_, p, v.get_ref<const Json::number_integer_t&>());
      case Json::value_t::number_unsigned: return put_int(out_, p, v.get_ref<const Json::number_unsigned_t&>());
      case Json::value_t::number_float: return put_float(out_, p, v.get_ref<const Json::number_float_t&>());
      case Json::value_t::string: return escape_into(out_, p, v.get_ref<const Json::string_t&>());
      case Json::value_t::array: return array(p, v, depth);
      case Json::value_t::object: return object(p, v, depth);
      case Json::value_t::binary:
      case Json::value_t::discarded: return no_json_form(p, v);
    }
    return p;
  }

 private:
  void enter(size_t depth) {
    if (depth >= kMaxDepth) json_detail::throw_depth(" while encoding a JSON object");
  }

  // With indent: an optional ",", a newline and the indentation of `level`.
  // Usual depths copy a fixed-size piece of a ready-made line start (a
  // constant-size copy is a few moves; a loop of blanks becomes a memset
  // call) and keep only the part needed.
  char* break_line(char* p, bool comma, size_t level) {
    static constexpr size_t kCopy = 64;
    static constexpr char kLineStart[kCopy + 1] = ",\n                                                              ";
    const size_t width = level * static_cast<size_t>(indent_);
    const size_t len = (comma ? 2 : 1) + width;
    if (len < kCopy) [[likely]] {
      p = out_.room(p, kCopy);
      std::memcpy(p, kLineStart + (comma ? 0 : 1), kCopy);
      return p + len;
    }
    p = out_.room(p, len);
    if (comma) *p++ = ',';
    *p++ = '\n';
    std::memset(p, ' ', width);
    return p + width;
  }

  // Before an item: the line break with indent, else ", " after the first.
  char* separator(char* p, bool first, size_t level) {
    if (indent_ >= 0) return break_line(p, !first, level);
    if (first) return p;
    p = out_.room(p, 2);
    std::memcpy(p, ", ", 2);
    return p + 2;
  }

  char* close(char* p, char bracket, size_t depth) {
    if (indent_ >= 0) p = break_line(p, false, depth);
    p = out_.room(p, 1);
    *p = bracket;
    return p + 1;
  }

  char* array(char* p, const Json& v, size_t depth) {
    const auto& a = v.get_ref<const Json::array_t&>();
    if (a.empty()) return put_literal(out_, p, "[]");
    enter(depth);
    p = put_literal(out_, p, "[");
    bool first = true;
    for (const Json& item : a) {
      p = separator(p, first, depth + 1);
      first = false;
      p = value(p, item, depth + 1);
    }
    return close(p, ']', depth);
  }

  char* member(char* p, const std::string& key, const Json& val, bool first, size_t depth) {
    p = separator(p, first, depth + 1);
    p = escape_into(out_, p, key);
    p = put_literal(out_, p, ": ");
    return value(p, val, depth + 1);
  }

  char* object(char* p, const Json& v, size_t depth) {
    const auto& m = v.get_ref<const Json::object_t&>();
    if (m.empty()) return put_literal(out_, p, "{}");
    enter(depth);
    p = put_literal(out_, p, "{");
    bool first = true;
    if (o_.sort_keys) {
      // Code-point order equals the unsigned byte order of the UTF-8 keys.
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(m.size());
      for (const auto& kv : m) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* kv : items) {
        p = member(p, kv->first, kv->second, first, depth);
        first = false;
      }
    } else {
      for (const auto& kv : m) {
        p = member(p, kv.first, kv.second, first, depth);
        first = false;
      }
    }
    return close(p, '}', depth);
  }

  // A binary value is either a big integer, written in decimal as Python
  // writes any int, or binary data, the one value with no JSON form:
  // str(value) in text-form mode, otherwise the TypeError json.dumps raises.
  char* no_json_form(char* p, const Json& v) {
    if (is_big_int(v)) {
      const std::string_view digits = big_int_digits(v);
      p = out_.room(p, digits.size());
      std::memcpy(p, digits.data(), digits.size());
      return p + digits.size();
    }
    if (!o_.text_fallback || !v.is_binary()) {
      throw_type(std::string("Object of type ") + py_type_name(v) + " is not JSON serializable");
    }
    std::string text;
    json_detail::bytes_repr_append(text, v.get_binary());
    return escape_into(out_, p, text);
  }

  Sink& out_;
  const int indent_;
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
    sink.finish(escape_into(sink, sink.begin(), s));
  } catch (...) {
    sink.abandon();
    throw;
  }
}

void json_dump_append(std::string& out, const Json& value, const DumpOptions& opts) {
  // On failure leave `out` as it was, like json.dumps which returns nothing.
  Sink sink(out);
  try {
    sink.finish(Writer(sink, opts).value(sink.begin(), value, 0));
  } catch (...) {
    sink.abandon();
    throw;
  }
}

std::string json_dumps(const Json& value, const DumpOptions& opts) {
  std::string out;
  json_dump_append(out, value, opts);
  // The writer works in 64 KB steps; a text shorter than one step keeps only
  // what it holds, since callers may keep many of them. A longer one keeps
  // its slack (at most a third of it plus a step): trimming would copy it.
  constexpr size_t kSmallText = 64 * 1024;
  if (out.size() < kSmallText && out.capacity() > out.size() + out.size() / 4 + 16) out.shrink_to_fit();
  return out;
}

}  // namespace vm
