/*
 * Fixed-value tests of the Python-number helpers. They cover float-to-int truncation with
 * saturation, int() parsing of text with its exact error messages, round() at positive and
 * negative places, compensated summation, slice bounds and saturating arithmetic. kind_of and
 * message_of run a lambda and report the vm::Error it throws, so each failure case checks both the
 * category and the text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/pynum.hpp"

namespace vm {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Only vm::Error is caught, and any other exception escapes and fails the test.
ErrorKind kind_of(auto&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.kind();
  }
  return ErrorKind::Runtime;  // "no error" never expected by these tests
}

std::string message_of(auto&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  // This sentinel never equals an expected message, so a call that fails to throw fails the check.
  return "<no error>";
}

// Truncation goes toward zero, so -2.5 gives -2. 9223372036854775807.0 is really 2^63 as a double
// and saturates to kMax. 4503599627370497.0 is 2^52+1, exact, and must survive without rounding.
TEST(PyInt, TruncatesSaturatesAndRefusesNonFinite) {
  const struct {
    double x;
    int64_t want;
  } cases[] = {
      {12.9, 12},
      {-2.5, -2},
      {3.7, 3},
      {-0.0, 0},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036854775807.0, kMax},
      {-9223372036854775808.0, kMin},
      {4503599627370497.0, 4503599627370497},
  };
  for (const auto& c : cases) EXPECT_EQ(py_int(c.x), c.want) << c.x;
  // NaN raises the Value kind and infinity the Overflow kind. The message for -inf carries no
  // sign.
  EXPECT_EQ(message_of([] { py_int(std::nan("")); }), "cannot convert float NaN to integer");
  EXPECT_EQ(kind_of([] { py_int(std::nan("")); }), ErrorKind::Value);
  EXPECT_EQ(message_of([] { py_int(-INFINITY); }), "cannot convert float infinity to integer");
  EXPECT_EQ(kind_of([] { py_int(INFINITY); }), ErrorKind::Overflow);
}

// Surrounding white space, single underscores between digits and leading zeros are accepted, and
// values out of range saturate.
TEST(PyIntText, AcceptsPythonLiterals) {
  const struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {" -5 ", -5},
      {"1_000", 1000},
      {"+7", 7},
      {"007", 7},
      {"\t42\n", 42},
      {"\xD9\xA1\xD9\xA2", 12},  // Arabic-Indic digits
      {"\xE3\x80\x80"
       "3\xE3\x80\x80",
       3},  // ideographic spaces around
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(py_int_text(c.in), c.want) << c.in;
}

// The repr of the text switches to double quotes when it contains a single quote, and it escapes
// controls as \n and \x01.
TEST(PyIntText, RejectsWithPythonMessage) {
  const struct {
    std::string in, msg;
  } cases[] = {
      {"1.0", "invalid literal for int() with base 10: '1.0'"},
      {"0x10", "invalid literal for int() with base 10: '0x10'"},
      {"1__0", "invalid literal for int() with base 10: '1__0'"},
      {"_1", "invalid literal for int() with base 10: '_1'"},
      {"1_", "invalid literal for int() with base 10: '1_'"},
      {"", "invalid literal for int() with base 10: ''"},
      {" - 5", "invalid literal for int() with base 10: ' - 5'"},
      {"it's", "invalid literal for int() with base 10: \"it's\""},
      {"a\nb\x01", "invalid literal for int() with base 10: 'a\\nb\\x01'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { py_int_text(c.in); }), c.msg);
    EXPECT_EQ(kind_of([&] { py_int_text(c.in); }), ErrorKind::Value);
  }
}

// Ties go to even on the exact binary value. 0.25 gives 0.2 and 0.75 gives 0.8. 0.35 and 2.675 are
// stored just below the half and round down. 2.0005 must be stored just above it, since a true tie
// would give 2.0. At -2 places, 1250 gives 1200 and 1350 gives 1400.
TEST(PyRound, KnownValues) {
  const struct {
    double x;
    int n;
    double want;
  } cases[] = {
      {0.25, 1, 0.2},
      {0.75, 1, 0.8},
      {0.35, 1, 0.3},
      {0.1235, 3, 0.123},
      {0.0625, 3, 0.062},
      {0.3125, 3, 0.312},
      {1.0005, 3, 1.0},
      {2.0005, 3, 2.001},
      {10.665000000000001, 3, 10.665},
      {3.3249999999999993, 3, 3.325},
      {8.774999999999999, 3, 8.775},
      {2.675, 2, 2.67},
      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {51.0, -2, 100.0},
      {50.0, -2, 0.0},
      {49.0, -3, 0.0},
      {5e-324, 3, 0.0},
      {1e308, 3, 1e308},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round(c.x, c.n), c.want) << c.x << " " << c.n;
  // The sign of a zero result is kept, NaN stays NaN and infinity passes through.
  EXPECT_TRUE(std::signbit(py_round(-0.0004, 3)));
  EXPECT_TRUE(std::signbit(py_round(-3.0, -2)));
  EXPECT_TRUE(std::isnan(py_round(NAN, 2)));
  EXPECT_EQ(py_round(-INFINITY, 2), -INFINITY);
}

// Compensation makes ten 0.1s sum to exactly 1.0 and keeps the 1.0 that plain addition loses
// between 1e100 and -1e100. Overflow gives inf, and inf plus -inf gives NaN.
TEST(PyNeumaierSum, CompensatesLikeNewerPython) {
  const struct {
    std::vector<double> xs;
    double want;
  } cases[] = {
      {std::vector<double>(10, 0.1), 1.0}, {{1e100, 1.0, -1e100}, 1.0}, {{}, 0.0},
      {{1e308, 1e308}, INFINITY},          {{0.1, 0.2, 0.3}, 0.6},
  };
  for (const auto& c : cases) EXPECT_EQ(neumaier_sum(c.xs), c.want);
  EXPECT_TRUE(std::isnan(neumaier_sum(std::vector<double>{INFINITY, -INFINITY})));
}

// Negative bounds count from the end, so -1 of 5 gives 4. They clamp to [0, n], so -9 gives 0. A
// begin past end yields an empty range at begin, so 4 and 2 give 4 and 4. kMin and kMax clamp
// without overflow.
TEST(PySlice, BoundsAndSaturation) {
  const struct {
    size_t n;
    std::optional<int64_t> a, b;
    size_t begin, end;
  } cases[] = {
      {5, std::nullopt, 3, 0, 3},
      {5, std::nullopt, 9, 0, 5},
      {5, std::nullopt, -1, 0, 4},
      {5, -2, std::nullopt, 3, 5},
      {5, -9, 2, 0, 2},
      {5, 4, 2, 4, 4},
      {0, 1, 2, 0, 0},
      {5, kMin, kMax, 0, 5},
  };
  for (const auto& c : cases) {
    const SliceBounds b = py_slice(c.n, c.a, c.b);
    EXPECT_EQ(b.begin, c.begin);
    EXPECT_EQ(b.end, c.end);
  }
  // Results clamp to the int64 range instead of wrapping. kMin times -1 gives kMax because 2^63 is
  // not representable.
  EXPECT_EQ(sat_add(kMax, 1), kMax);
  EXPECT_EQ(sat_add(kMin, -1), kMin);
  EXPECT_EQ(sat_add(3, 4), 7);
  EXPECT_EQ(sat_mul(kMax, 2), kMax);
  EXPECT_EQ(sat_mul(kMin, 2), kMin);
  EXPECT_EQ(sat_mul(-kMax, 3), kMin);
  EXPECT_EQ(sat_mul(kMin, -1), kMax);
  EXPECT_EQ(sat_mul(-4, 5), -20);
}

}  // namespace
}  // namespace vm
