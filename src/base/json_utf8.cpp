// Strict UTF-8 decoding with the texts of Python's UnicodeDecodeError, shared
// by the JSON reader (input check) and writer (escaping of non-ASCII text).
#include <cstdio>
#include <cstring>

#include "base/errors.hpp"
#include "base/json_detail.hpp"

namespace vm::json_detail {
namespace {

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

[[noreturn]] void throw_decode(std::string_view s, size_t start, size_t end, const char* reason) {
  std::string m = "'utf-8' codec can't decode ";
  char buf[64];
  if (end - start == 1) {
    std::snprintf(buf, sizeof buf, "byte 0x%02x in position %zu: ", static_cast<unsigned char>(s[start]),
                  start);
  } else {
    std::snprintf(buf, sizeof buf, "bytes in position %zu-%zu: ", start, end - 1);
  }
  m += buf;
  m += reason;
  throw Error(ErrorKind::UnicodeDecode, m);
}

// Valid range of the second byte for each lead byte (the rest are 80..BF);
// this is what rules out overlong forms, surrogates and values past U+10FFFF.
inline void second_range(unsigned char lead, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  else if (lead == 0xED) hi = 0x9F;
  else if (lead == 0xF0) lo = 0x90;
  else if (lead == 0xF4) hi = 0x8F;
}

}  // namespace

char32_t decode_utf8_at(std::string_view s, size_t& i) {
  const size_t n = s.size();
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return s[i++];
  size_t len;
  char32_t cp;
  if (c < 0xC2) throw_decode(s, i, i + 1, "invalid start byte");
  if (c < 0xE0) { len = 2; cp = c & 0x1F; }
  else if (c < 0xF0) { len = 3; cp = c & 0x0F; }
  else if (c < 0xF5) { len = 4; cp = c & 0x07; }
  else throw_decode(s, i, i + 1, "invalid start byte");
  unsigned char lo, hi;
  second_range(c, lo, hi);
  // Python reports the longest valid prefix: "unexpected end of data" when
  // the input stops inside it, "invalid continuation byte" when a byte
  // breaks it.
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= n) throw_decode(s, i, n, "unexpected end of data");
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) throw_decode(s, i, i + k, "invalid continuation byte");
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

void require_utf8(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time: the usual file is mostly ASCII.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    decode_utf8_at(s, i);
  }
}

}  // namespace vm::json_detail
