#include "base/json_numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/errors.hpp"

namespace vm {
namespace {

// The subtype that marks a binary value as a big integer's decimal text.
// Python bytes never become Json binary values, so no stored value carries it.
constexpr uint64_t kBigIntSubtype = 0x766d2d696e74ULL;  // "vm-int"

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

bool negative(std::string_view digits) { return digits[0] == '-'; }

// Order of two canonical decimal integers (no leading zeros, "-" for
// negatives): sign, then length, then digit by digit.
std::strong_ordering compare_decimal(std::string_view a, std::string_view b) {
  const bool na = negative(a), nb = negative(b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  if (na) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  std::strong_ordering m = a.size() <=> b.size();
  if (m == 0) m = a.compare(b) <=> 0;
  return na ? 0 <=> m : m;
}

// bool, int64 and uint64 values, exactly.
__int128 small_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return v.get<int64_t>();
}

// An integer (not a float) against a float d.
std::partial_ordering compare_int_float(const Json& i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  const bool big = is_big_int(i);
  if (d >= -kTwo63 && d < kTwo64) {
    // A big integer lies beyond this range, on the side of its sign.
    if (big) return negative(big_int_digits(i)) ? std::partial_ordering::less : std::partial_ordering::greater;
    const double f = std::floor(d);
    const __int128 n = small_int(i), fn = static_cast<__int128>(f);
    if (n != fn) return n <=> fn;
    return f == d ? std::partial_ordering::equivalent : std::partial_ordering::less;
  }
  if (!big || std::isinf(d)) return d > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  // |d| >= 2**63 is an integer; its exact decimal text decides.
  char buf[400];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0).ptr;
  return compare_decimal(big_int_digits(i), std::string_view(buf, static_cast<size_t>(end - buf)));
}

// The decimal text of any int.
std::string decimal_of(const Json& v) {
  if (is_big_int(v)) return std::string(big_int_digits(v));
  char buf[24];
  const char* end = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>()).ptr
                                           : std::to_chars(buf, buf + sizeof buf, int64_t(small_int(v))).ptr;
  return std::string(buf, static_cast<size_t>(end - buf));
}

// Schoolbook sum and difference of digit strings (no signs); the
// difference takes a >= b and drops leading zeros.
std::string add_digits(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  std::string out(a.size() + 1, '0');
  int carry = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    const int d = (a[a.size() - 1 - k] - '0') + (k < b.size() ? b[b.size() - 1 - k] - '0' : 0) + carry;
    out[out.size() - 1 - k] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  if (carry) out[0] = '1';
  else out.erase(0, 1);
  return out;
}

std::string subtract_digits(std::string_view a, std::string_view b) {
  std::string out(a.size(), '0');
  int borrow = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    int d = (a[a.size() - 1 - k] - '0') - (k < b.size() ? b[b.size() - 1 - k] - '0' : 0) - borrow;
    borrow = d < 0;
    out[out.size() - 1 - k] = static_cast<char>('0' + d + 10 * borrow);
  }
  const size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace

Json json_int_from_decimal(std::string_view t) {
  const char* const end = t.data() + t.size();
  int64_t v;
  if (auto r = std::from_chars(t.data(), end, v); r.ec == std::errc() && r.ptr == end) return Json(v);
  if (!negative(t)) {
    uint64_t u;
    if (auto r = std::from_chars(t.data(), end, u); r.ec == std::errc() && r.ptr == end) return Json(u);
  }
  const size_t digits = t.size() - (negative(t) ? 1 : 0);
  if (digits > kMaxIntDigits) {
    throw_value("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                " digits) for integer string conversion: value has " + std::to_string(digits) +
                " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
  return Json::binary(Json::binary_t::container_type(t.begin(), t.end()), kBigIntSubtype);
}

bool is_big_int(const Json& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kBigIntSubtype;
}

std::string_view big_int_digits(const Json& v) {
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

double py_float_of(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (!is_big_int(v)) return static_cast<double>(small_int(v));  // correctly rounded
  const std::string_view t = big_int_digits(v);
  double d = 0;
  // from_chars rounds to nearest, ties to even, as int.__float__ does, and
  // reports a value that rounds beyond the largest double as out of range.
  if (std::from_chars(t.data(), t.data() + t.size(), d).ec != std::errc())
    throw_overflow("int too large to convert to float");
  return d;
}

Json py_int_add(const Json& a, const Json& b) {
  if (!is_big_int(a) && !is_big_int(b)) {
    const __int128 sum = small_int(a) + small_int(b);
    if (sum >= INT64_MIN && sum <= INT64_MAX) return Json(static_cast<int64_t>(sum));
    if (sum > 0 && sum <= static_cast<__int128>(UINT64_MAX)) return Json(static_cast<uint64_t>(sum));
  }
  const std::string x = decimal_of(a), y = decimal_of(b);
  const bool nx = negative(x), ny = negative(y);
  const std::string_view mx = std::string_view(x).substr(nx), my = std::string_view(y).substr(ny);
  if (nx == ny) return json_int_from_decimal((nx ? "-" : "") + add_digits(mx, my));
  // Opposite signs: the larger magnitude keeps its sign.
  const bool x_larger = compare_decimal(mx, my) >= 0;
  const std::string m = x_larger ? subtract_digits(mx, my) : subtract_digits(my, mx);
  const bool neg = (x_larger ? nx : ny) && m != "0";
  return json_int_from_decimal((neg ? "-" : "") + m);
}

std::partial_ordering py_number_compare(const Json& a, const Json& b) {
  const bool fa = a.is_number_float(), fb = b.is_number_float();
  if (fa && fb) return a.get<double>() <=> b.get<double>();
  if (fa) return 0 <=> compare_int_float(b, a.get<double>());
  if (fb) return compare_int_float(a, b.get<double>());
  const bool ba = is_big_int(a), bb = is_big_int(b);
  if (ba && bb) return compare_decimal(big_int_digits(a), big_int_digits(b));
  if (ba) return negative(big_int_digits(a)) ? std::partial_ordering::less : std::partial_ordering::greater;
  if (bb) return negative(big_int_digits(b)) ? std::partial_ordering::greater : std::partial_ordering::less;
  return small_int(a) <=> small_int(b);
}

}  // namespace vm
