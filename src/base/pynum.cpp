// Python's int(), round(), float sum() and slice rules.
#include "base/pynum.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace vm {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// repr() of a str: single quotes unless the text holds a single quote and no
// double quote; backslash escapes for the quote, "\\" and non-printables.
std::string str_repr(std::string_view s) {
  const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = utf8_decode_next(s, i);
    if (c == static_cast<char32_t>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (py_isprintable(c)) out.append(s.substr(start, i - start));
    else {
      const int width = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
      out += width == 2 ? "\\x" : width == 4 ? "\\u" : "\\U";
      for (int k = width - 1; k >= 0; --k) out += hex[(c >> (4 * k)) & 15];
    }
  }
  out += q;
  return out;
}

[[noreturn]] void bad_int_literal(std::string_view text) {
  // Python formats the repr with "%.200R": at most 200 characters of it.
  std::string r = str_repr(text);
  if (cp_len(r) > 200) r = cp_slice(r, 0, 200);
  throw_value("invalid literal for int() with base 10: " + r);
}

// The decimal value of a Unicode decimal digit (category Nd), or -1.
int decimal_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80 || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

// White space int() skips: Python maps non-ASCII white space to " " but then
// skips only C's ASCII set, so U+001C..U+001F are not white space here.
bool int_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return py_isspace(c);
}

}  // namespace

int64_t py_int(double x) {
  if (std::isnan(x)) throw_value("cannot convert float NaN to integer");
  if (std::isinf(x)) throw_overflow("cannot convert float infinity to integer");
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (x >= 9223372036854775808.0) return kMax;
  if (x < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(x);  // truncates toward zero
}

int64_t py_int_text(std::string_view text) {
  // Code points: leading white space, sign, digits with single underscores
  // between them, trailing white space.
  size_t i = 0;
  auto peek = [&](size_t& next) -> char32_t {
    next = i;
    return i < text.size() ? utf8_decode_next(text, next) : 0;
  };
  size_t next = 0;
  while (i < text.size() && int_space(peek(next))) i = next;
  bool negative = false;
  if (i < text.size()) {
    const char32_t c = peek(next);
    if (c == '+' || c == '-') {
      negative = c == '-';
      i = next;
    }
  }
  // Accumulate as a negative number so INT64_MIN fits; saturate beyond.
  int64_t value = 0;
  bool saturated = false, any_digit = false, last_underscore = false;
  while (i < text.size()) {
    const char32_t c = peek(next);
    if (c == '_') {
      if (!any_digit || last_underscore) bad_int_literal(text);
      last_underscore = true;
      i = next;
      continue;
    }
    const int d = decimal_value(c);
    if (d < 0) break;
    any_digit = true;
    last_underscore = false;
    if (!saturated && (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, d, &value)))
      saturated = true;
    i = next;
  }
  if (!any_digit || last_underscore) bad_int_literal(text);
  while (i < text.size() && int_space(peek(next))) i = next;
  if (i != text.size()) bad_int_literal(text);
  if (saturated) return negative ? kMin : kMax;
  if (negative) return value;
  return value == kMin ? kMax : -value;
}

double py_round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // Beyond these bounds CPython returns x unchanged, or a zero of x's sign.
  if (ndigits > 323) return x;
  if (ndigits < -308) return 0.0 * x;

  char buf[1200];
  std::to_chars_result r;
  if (ndigits >= 0) {
    // Correctly rounded decimal text of the exact binary value, ties to even.
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
  } else {
    // Round to a multiple of 10^-ndigits: keep the digits in front of that
    // place. The decimal exponent of x comes from its scientific form.
    char sci[32];
    auto s = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const std::string_view st(sci, static_cast<size_t>(s.ptr - sci));
    int exp10 = 0;
    std::from_chars(st.data() + st.find('e') + (st[st.find('e') + 1] == '+' ? 2 : 1), st.data() + st.size(), exp10);
    const int keep = exp10 + 1 + ndigits;  // significant digits that survive
    if (keep > 0) {
      r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, keep - 1);
    } else if (keep < 0) {
      return 0.0 * x;
    } else {
      // |x| lies in [10^exp10, 10^(exp10+1)); the result is 0 or
      // 10^(exp10+1), decided by comparing |x| with 5*10^exp10 exactly.
      char exact[1200];
      auto e = std::to_chars(exact, exact + sizeof exact, std::fabs(x), std::chars_format::scientific, 800);
      const std::string_view digits(exact, static_cast<size_t>(e.ptr - exact));
      bool above_half = digits[0] > '5';
      if (digits[0] == '5') {
        const size_t end = digits.find('e');
        for (size_t k = 2; k < end; ++k)
          if (digits[k] != '0') {
            above_half = true;
            break;
          }
      }
      if (!above_half) return 0.0 * x;
      std::string t = std::string(x < 0 ? "-" : "") + "1e" + std::to_string(exp10 + 1);
      double v = 0;
      auto fr = std::from_chars(t.data(), t.data() + t.size(), v);
      if (fr.ec == std::errc::result_out_of_range) throw_overflow("rounded value too large to represent");
      return v;
    }
  }
  double v = 0;
  auto fr = std::from_chars(buf, r.ptr, v);
  if (fr.ec == std::errc::result_out_of_range) throw_overflow("rounded value too large to represent");
  return v;
}

double neumaier_sum(std::span<const double> xs) {
  double s = 0.0, c = 0.0;
  for (double x : xs) {
    const double t = s + x;
    if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x;
    else c += (x - t) + s;
    s = t;
  }
  if (c != 0.0 && std::isfinite(c)) s += c;
  return s;
}

SliceBounds py_slice(size_t n, std::optional<int64_t> start, std::optional<int64_t> stop) {
  const auto len = static_cast<int64_t>(n);
  auto resolve = [len](std::optional<int64_t> v, int64_t dflt) -> int64_t {
    if (!v) return dflt;
    int64_t b = *v;
    if (b < 0) b = b < -len ? 0 : b + len;
    return b > len ? len : b;
  };
  const int64_t b = resolve(start, 0);
  const int64_t e = resolve(stop, len);
  return {static_cast<size_t>(b), static_cast<size_t>(e < b ? b : e)};
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kMin : kMax;
  return r;
}

}  // namespace vm
