// UTF-8 decoding, encoding and validation with Python's strict and "replace"
// error handling.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace vm {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The accepted range of the second byte after a lead byte, and the number of
// continuation bytes that follow the lead. Ranges outside 80..BF exclude
// overlong forms, surrogates and code points above U+10FFFF, as Python does.
struct LeadInfo {
  int trail;             // continuation bytes expected; -1 = invalid start
  unsigned char lo, hi;  // accepted range of the first continuation byte
};

LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

enum class Fault { None, InvalidStart, InvalidContinuation, UnexpectedEnd };

// Examines the sequence starting at `i`. On success returns Fault::None with
// `len` the sequence length; otherwise `len` is the maximal ill-formed subpart
// (at least one byte), which Python's decoder reports and replaces as a unit.
Fault examine(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const LeadInfo info = lead_info(b0);
  len = 1;
  if (info.trail == 0) return Fault::None;
  if (info.trail < 0) return Fault::InvalidStart;
  for (int k = 1; k <= info.trail; ++k) {
    if (i + k >= s.size()) return Fault::UnexpectedEnd;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char lo = k == 1 ? info.lo : 0x80;
    const unsigned char hi = k == 1 ? info.hi : 0xBF;
    if (b < lo || b > hi) return Fault::InvalidContinuation;
    len = k + 1;
  }
  return Fault::None;
}

}  // namespace

char32_t utf8_decode_next(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int trail;
  char32_t cp;
  if (b0 >= 0xF0) {
    trail = 3;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    trail = 2;
    cp = b0 & 0x0F;
  } else {
    trail = 1;
    cp = b0 & 0x1F;
  }
  ++i;
  for (int k = 0; k < trail && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool utf8_valid(std::string_view s) {
  size_t i = 0, len = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (examine(s, i, len) != Fault::None) return false;
    i += len;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, len = 0;
  while (i < bytes.size()) {
    if (examine(bytes, i, len) == Fault::None) {
      out.append(bytes.substr(i, len));
    } else {
      utf8_append(out, kReplacement);
    }
    i += len;
  }
  return out;
}

namespace {

[[noreturn]] void throw_decode(std::string_view bytes, size_t i, size_t len, Fault f) {
  const char* reason = f == Fault::InvalidStart          ? "invalid start byte"
                       : f == Fault::InvalidContinuation ? "invalid continuation byte"
                                                         : "unexpected end of data";
  throw UnicodeDecodeErrorEx(std::string(bytes), i, i + len, reason);
}

}  // namespace

char32_t utf8_decode_strict(std::string_view s, size_t& i) {
  size_t len = 0;
  const Fault f = examine(s, i, len);
  if (f != Fault::None) throw_decode(s, i, len, f);
  return utf8_decode_next(s, i);
}

void utf8_require_valid(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0, len = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time: most text is mostly ASCII.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const Fault f = examine(bytes, i, len);
    if (f != Fault::None) throw_decode(bytes, i, len, f);
    i += len;
  }
}

}  // namespace vm
