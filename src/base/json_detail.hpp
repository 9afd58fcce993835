// Pieces shared by the JSON reader, writer, number-list fast path and the
// Python-style repr: one place for each text rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vm::json_detail {

using vm::kMaxDepth;

// float.__repr__ without the sign handling of specials: writes the shortest
// round-trip text of a finite value into buf (at least 64 bytes: it may
// write past the text), returns the end. NaN and infinities are the caller's business.
char* write_finite_float(char* buf, double v);

// Number token per json's grammar: -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
struct NumberToken {
  size_t end = 0;  // one past the last byte
  bool is_float = false;
  bool ok = false;  // false: no number starts here
};
NumberToken scan_number(std::string_view s, size_t begin);
// Float value of a scanned token the way float() reads it: beyond the range
// gives +-inf, below it +-0.0.
double float_from_token(std::string_view token);

// Parses the string literal whose opening quote is at s[i]; leaves i after
// the closing quote. Throws JsonDecodeError with Python's messages.
void parse_string(std::string_view s, size_t& i, std::string& out);

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// Word-at-a-time scanning for the bytes a string literal treats specially.
// Each mask has the high bit set in bytes that match; the lowest set bit is
// always a true match (later ones may be false), which is all the scanners
// use: ctz(mask) / 8 is the offset of the first match in a little-endian load.
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline uint64_t bytes_below(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }  // n <= 0x80
inline uint64_t bytes_equal(uint64_t w, uint8_t b) { return bytes_below(w ^ (kOnes * b), 1); }
inline size_t first_marked(uint64_t mask) { return static_cast<size_t>(__builtin_ctzll(mask)) >> 3; }
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word scanners assume little-endian loads");

// Sixteen bytes at a time: a bit per byte (bit k for p[k]) that the writer
// cannot copy as it is (control, quote, backslash, DEL, non-ASCII) or the
// reader must look at (control, quote, backslash).
// The writer's form also takes the sixteen bytes as two little-endian words
// (lo = p[0..8), hi = p[8..16)), for short texts gathered without reading
// past their end.
#if defined(__SSE2__)
inline unsigned writer_specials16(__m128i v) {
  // Signed compare: bytes >= 0x80 are negative, so "< 0x20" catches them too.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
inline unsigned writer_specials16(const char* p) {
  return writer_specials16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline unsigned writer_specials16(uint64_t lo, uint64_t hi) {
  return writer_specials16(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}
inline unsigned reader_specials16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned "< 0x20" as a signed compare after flipping the top bit.
  __m128i m =
      _mm_cmplt_epi8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))), _mm_set1_epi8(static_cast<char>(0xA0)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#else
inline unsigned marks_to_bits(uint64_t m) {  // high bit of each byte -> one bit per byte
  return static_cast<unsigned>(((m >> 7) * 0x0102040810204080ULL) >> 56);
}
inline unsigned writer_specials16(uint64_t lo, uint64_t hi) {
  const uint64_t words[2] = {lo, hi};
  for (int h = 0; h < 2; ++h) {
    const uint64_t w = words[h];
    // Exact per byte is not needed: only the lowest set bit is used.
    const uint64_t m =
        (w & kHighs) | bytes_below(w, 0x20) | bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_equal(w, 0x7F);
    if (m) return 1u << (8 * h + first_marked(m));
  }
  return 0;
}
inline unsigned writer_specials16(const char* p) {
  uint64_t lo, hi;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  return writer_specials16(lo, hi);
}
inline unsigned reader_specials16(const char* p) {
  for (int h = 0; h < 2; ++h) {
    uint64_t w;
    std::memcpy(&w, p + 8 * h, 8);
    const uint64_t m = bytes_below(w, 0x20) | bytes_equal(w, '"') | bytes_equal(w, '\\');
    if (m) return 1u << (8 * h + first_marked(m));
  }
  return 0;
}
#endif

// Python's repr of bytes (b'..'), for str() of a binary value.
void bytes_repr_append(std::string& out, const Json::binary_t& b);

[[noreturn]] void throw_depth(const char* while_doing);

}  // namespace vm::json_detail
