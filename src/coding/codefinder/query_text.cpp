/*
 * Byte-level scanners over UTF-8 text: stripping ASCII punctuation, a camel-case split, and
 * extension detection on a path's base name. It also holds a saturating digit parser that accepts
 * decimal digits of any script through ICU.
 */
#include "coding/codefinder/query_text.hpp"

#include <unicode/uchar.h>

#include <limits>

#include "base/text.hpp"

namespace vm::codefinder {

bool is_ascii_punct(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

std::string_view strip_ascii_punct(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_ascii_punct(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_ascii_punct(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::vector<std::string_view> camel_parts(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, n = s.size();
  auto lower = [&](size_t k) { return k < n && s[k] >= 'a' && s[k] <= 'z'; };
  while (i < n) {
    size_t j = i;
    if (lower(i)) {
      while (lower(j)) ++j;
    } else if (s[i] >= 'A' && s[i] <= 'Z') {
      // A capital takes only the lower-case letters after it, so "HTTPServer" splits into H, T, T,
      // P, Server.
      j = i + 1;
      while (lower(j)) ++j;
    } else {
      ++i;  // a byte no alternative matches (non-ASCII bytes included)
      continue;
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view token_extension(std::string_view token) {
  size_t slash = token.rfind('/');
  std::string_view base = slash == std::string_view::npos ? token : token.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A name with only dots before its last dot has no extension; ".bashrc" and ".." give empty.
  // "a.tar.gz" gives ".gz".
  for (size_t k = 0; k < dot; ++k) {
    if (base[k] != '.') return base.substr(dot);
  }
  return {};
}

int64_t digits_value(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  size_t i = 0;
  while (i < digits.size()) {
    char32_t cp = vm::utf8_decode_next(digits, i);
    int32_t d = u_charDigitValue(static_cast<UChar32>(cp));
    // Code points with no digit value count as 0 rather than failing.
    if (d < 0) d = 0;
    // This test runs before the multiply, so the value saturates at INT64_MAX instead of wrapping.
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace vm::codefinder
