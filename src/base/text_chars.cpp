// Python's character classes and case mappings. White space is Python's own
// set (ICU's three white-space notions each differ from it); categories and
// case mappings come from ICU with the root locale.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vm {

bool py_isspace(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool py_isalnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool py_isupper_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool py_isprintable(char32_t c) {
  if (c == ' ') return true;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  constexpr uint32_t kHidden = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK | U_GC_ZL_MASK |
                               U_GC_ZP_MASK | U_GC_ZS_MASK;
  return (mask & kHidden) == 0;
}

bool py_is_word(char32_t c) { return c == '_' || py_isalnum(c); }

namespace {

bool is_ascii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Runs an ICU full case mapping over UTF-8 text with the root locale, so no
// language-specific rule (Turkish dotless i, Lithuanian dots) ever applies.
std::string icu_case_map(std::string_view s, CaseFn fn) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) throw Error(ErrorKind::UnicodeDecode, "invalid UTF-8 text");
  std::vector<UChar> in(static_cast<size_t>(n16) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), n16 + 1, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) throw Error(ErrorKind::UnicodeDecode, "invalid UTF-8 text");

  // Full mappings grow text by at most three times (e.g. U+0390 upper-cased).
  std::vector<UChar> out(static_cast<size_t>(n16) * 3 + 1);
  err = U_ZERO_ERROR;
  int32_t nout = fn(out.data(), static_cast<int32_t>(out.size()), in.data(), n16, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(nout) + 1);
    err = U_ZERO_ERROR;
    nout = fn(out.data(), static_cast<int32_t>(out.size()), in.data(), n16, "", &err);
  }
  if (err == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();  // MemoryError, as any other allocation
  if (U_FAILURE(err)) throw Error(ErrorKind::Runtime, std::string("case mapping failed: ") + u_errorName(err));

  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, out.data(), nout, &err);
  std::string result(static_cast<size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(result.data(), n8, nullptr, out.data(), nout, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING)
    throw Error(ErrorKind::Runtime, std::string("case mapping failed: ") + u_errorName(err));
  return result;
}

}  // namespace

std::string py_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    return out;
  }
  return icu_case_map(s, u_strToLower);
}

void py_lower_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time: 'A'..'Z' gain 0x20; any byte >= 0x80 (signed
  // negative) is left alone and marks the text as non-ASCII.
  __m128i high = _mm_setzero_si128();
  const __m128i below_a = _mm_set1_epi8('A' - 1), above_z = _mm_set1_epi8('Z' + 1), bit = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    high = _mm_or_si128(high, v);
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, below_a), _mm_cmpgt_epi8(above_z, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
  }
  if (_mm_movemask_epi8(high) != 0) {
    out = py_lower(s);
    return;
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      out = py_lower(s);
      return;
    }
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
}

bool py_contains(std::string_view hay, std::string_view needle) {
  const size_t n = hay.size(), k = needle.size();
  if (k == 0) return true;
  if (k > n) return false;
  const size_t starts = n - k + 1;  // candidate positions [0, starts)
#ifdef __SSE2__
  if (k >= 2 && starts >= 16) {
    // Candidates are positions whose first and last bytes both match,
    // sixteen at a time; each is then compared whole. The last block is
    // moved back to end at the last position (overlapping the one before).
    const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[k - 1]);
    const char* h = hay.data();
    for (size_t i = 0;; i += 16) {
      if (i + 16 > starts) i = starts - 16;
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + k - 1));
      unsigned mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
        if (std::memcmp(h + i + at + 1, needle.data() + 1, k - 2) == 0) return true;
        mask &= mask - 1;
      }
      if (i + 16 == starts) return false;
    }
  }
#endif
  for (size_t i = 0; i < starts; ++i)
    if (hay[i] == needle[0] && hay[i + k - 1] == needle[k - 1] &&
        std::memcmp(hay.data() + i + 1, needle.data() + 1, k > 2 ? k - 2 : 0) == 0)
      return true;
  return false;
}

std::string py_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - ('a' - 'A'));
    return out;
  }
  return icu_case_map(s, u_strToUpper);
}

bool py_isupper(std::string_view s) {
  size_t i = 0;
  const char32_t first = s.empty() ? 0 : utf8_decode_next(s, i);
  if (i == s.size()) return !s.empty() && py_isupper_char(first);
  // Several characters: no lower-case or title-case character, and at least
  // one upper-case one.
  bool cased = false;
  i = 0;
  while (i < s.size()) {
    const auto c = static_cast<UChar32>(utf8_decode_next(s, i));
    if (u_hasBinaryProperty(c, UCHAR_LOWERCASE) || u_charType(c) == U_TITLECASE_LETTER) return false;
    if (py_isupper_char(static_cast<char32_t>(c))) cased = true;
  }
  return cased;
}

std::string safe_agent_id(std::string_view agent_id) {
  std::string out;
  out.reserve(agent_id.size());
  size_t i = 0;
  while (i < agent_id.size()) {
    const size_t start = i;
    const char32_t c = utf8_decode_next(agent_id, i);
    if (c == '-' || c == '_' || py_isalnum(c)) out.append(agent_id.substr(start, i - start));
    else out += '_';
  }
  return out;
}

}  // namespace vm
