// Differential test of py_round against python3's round() on generated
// doubles: ties at the rounding place, their neighbours, short decimals,
// negatives, tiny and huge values and random bit patterns.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/pynum.hpp"
#include "support/python_oracle.hpp"

namespace vm {
namespace {

// Each value is rounded at these five places, and negative counts round to tens and thousands.
// Every Python answer line must carry exactly this many fields.
constexpr int kNdigits[] = {3, 1, 0, -1, -3};

// A fixed seed makes the values reproducible. The hand-picked values are always kept, even when
// count is smaller than their number. The rest are filled in from six random kinds, each negated
// at random.
std::vector<double> generated_doubles(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // kind picks a case from 0 to 4 or the default, and small ranges from 0 to 12.
  std::uniform_int_distribution<int> kind(0, 5), small(0, 12);
  std::uniform_int_distribution<int64_t> mant(0, 99'999'999);
  std::vector<double> xs = {0.125,
                            2.675,
                            1.0005,
                            2.0005,
                            0.0625,
                            0.3125,
                            10.665000000000001,
                            0.35,
                            0.25,
                            -0.0004,
                            -0.0,
                            0.0,
                            5e-324,
                            1.7976931348623157e308,
                            -1.7976931348623157e308,
                            INFINITY,
                            -INFINITY,
                            NAN,
                            1e15,
                            1e16,
                            4.35,
                            5e22,
                            1e-7};
  while (xs.size() < count) {
    double x = 0;
    switch (kind(rng)) {
      // Raw bits can produce NaNs, infinities and subnormals.
      case 0: {  // any bit pattern
        x = std::bit_cast<double>(rng());
        break;
      }
      case 1: {  // a short decimal, e.g. 2.675 or 1.0005
        // places runs from 0 to 6, so the fraction keeps up to places+1 digits. For example,
        // integer part 2 and fraction 675 with places 2 give "2.675", which parses to the nearest
        // double.
        const int places = small(rng) % 7;
        const std::string text = std::to_string(mant(rng) % 100000) + "." +
                                 std::to_string(mant(rng) % 10000000).substr(0, static_cast<size_t>(places + 1));
        std::from_chars(text.data(), text.data() + text.size(), x);
        break;
      }
      case 2: {  // an exact binary fraction: real ties at some decimal place
        // m/2^k is exact for m below 100000 and k up to 12, so some values sit exactly on a
        // decimal half. For example, m=1 and k=4 give 0.0625, halfway between 0.062 and 0.063.
        x = std::ldexp(static_cast<double>(mant(rng) % 100000), -small(rng));
        break;
      }
      case 3: {  // a neighbour of a decimal tie
        // (n+0.5)/10^d with d from 0 to 3 is a decimal tie, and one ulp up or down puts x just
        // beside it. For example, 2.5 becomes the next double above, which must round to 3 at zero
        // places.
        const double tie = (static_cast<double>(mant(rng) % 20000) + 0.5) / std::pow(10.0, small(rng) % 4);
        x = std::nextafter(tie, (rng() & 1) ? INFINITY : -INFINITY);
        break;
      }
      case 4: {  // tiny or huge magnitudes
        // The mantissa lies in [1, 2) and the exponent in [-1020, 1019], which reaches toward both
        // the subnormal range and overflow.
        x = std::ldexp(1.0 + static_cast<double>(mant(rng)) / 1e8, static_cast<int>(rng() % 2040) - 1020);
        break;
      }
      default: {  // integers and their halves near the tens and thousands
        x = static_cast<double>(mant(rng) % 100000) * 0.5;
        break;
      }
    }
    // This draw happens for every kind, so changing any case shifts all later values.
    xs.push_back((rng() & 1) ? -x : x);
  }
  return xs;
}

// Hex float text is exact, so both sides see the same bits. std::to_chars writes it without a "0x"
// prefix, and writes "inf" and "nan" for the special values.
std::string hex_text(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::hex);
  return std::string(buf, r.ptr);
}

// All NaNs count as equal. Other values must match bit for bit, so 0.0 and -0.0 differ, which ==
// would miss.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

TEST(PyRoundPythonDiff, MatchesPythonOnHundredThousandDoubles) {
  const std::vector<double> xs = generated_doubles(100'000, 0x5eed);
  std::vector<std::string> input;
  for (double x : xs) input.push_back(hex_text(x));
  // One interpreter run covers all values. Each answer line holds one space-separated field per
  // entry of kNdigits.
  const std::vector<std::string> answers = vmtest::run_oracle("round_values.py", input);
  ASSERT_EQ(answers.size(), xs.size());
  int mismatches = 0;
  for (size_t k = 0; k < xs.size(); ++k) {
    const std::vector<std::string> want = vmtest::split_on(answers[k], ' ');
    ASSERT_EQ(want.size(), std::size(kNdigits));
    for (size_t j = 0; j < want.size(); ++j) {
      std::string ours;
      double got = 0;
      try {
        got = py_round(xs[k], kNdigits[j]);
      } catch (const Error& e) {
        // Overflow is turned into Python's exception name. Other errors keep their message, which
        // can only match a numeric answer by accident.
        ours = e.kind() == ErrorKind::Overflow ? "OverflowError" : e.what();
      }
      bool ok;
      // If either side raised, the texts must be equal, so a number on one side against an error
      // on the other fails.
      if (want[j] == "OverflowError" || !ours.empty()) {
        ok = ours == want[j];
      } else {
        double expected = 0;
        // from_chars also reads "inf" and "nan", and on a parse failure it leaves expected at 0.
        std::from_chars(want[j].data(), want[j].data() + want[j].size(), expected);
        ok = same(got, expected);
      }
      // Only the first 20 mismatches are printed, but every one is counted for the final check.
      if (!ok && ++mismatches <= 20)
        ADD_FAILURE() << "round(" << hex_text(xs[k]) << ", " << kNdigits[j] << "): python " << want[j] << ", ours "
                      << (ours.empty() ? hex_text(got) : ours);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// int(text) on generated texts: signs, underscores, digits of several
// scripts, white space in and out of Python's set, quotes and controls that
// the error message must show as Python's repr does.
TEST(PyIntTextPythonDiff, MatchesPythonValuesAndMessages) {
  // Texts are 0 to 6 fragments joined at random. They mix ASCII digits, signs, underscores and
  // controls with multibyte UTF-8 sequences.
  static const char* const fragments[] = {
      "0",
      "1",
      "7",
      "9",
      "42",
      "_",
      "__",
      "+",
      "-",
      " ",
      "\t",
      "\n",
      "\x0b",
      "\x1c",
      "\x1f",
      "\xC2\xA0",
      "\xE3\x80\x80",
      "\xE1\xA0\x8E",
      "\xE2\x80\x8B",
      "\xD9\xA3",
      "\xEF\xBC\x97",
      "\xE0\xA5\xAA",
      "\xC2\xB2",
      "\xE2\x85\xAB",
      ".",
      "e",
      "x",
      "'",
      "\"",
      "\\",
      "\x7f",
      "\x01",
      "\xC2\x85",
      "\xE2\x80\xA8",
      "\xF0\x9F\x98\x80",
      "99999999999",
      "\xF0\x9D\x9F\x8E",
  };
  std::mt19937 rng(99);
  std::uniform_int_distribution<size_t> len(0, 6), pick(0, std::size(fragments) - 1);
  // The second and third numbers are one past the int64 maximum and one below its minimum.
  std::vector<std::string> texts = {"", "1_000", " -5 ", "9223372036854775808", "-9223372036854775809"};
  while (texts.size() < 30000) {
    std::string s;
    for (size_t k = len(rng); k > 0; --k) s += fragments[pick(rng)];
    texts.push_back(s);
  }
  std::vector<std::string> input;
  // Hex keeps newlines, spaces and non-ASCII bytes from colliding with the separators of the
  // exchange.
  for (const auto& t : texts) input.push_back(vmtest::to_hex(t));
  const std::vector<std::string> answers = vmtest::run_oracle("int_text.py", input);
  ASSERT_EQ(answers.size(), texts.size());
  int mismatches = 0;
  for (size_t k = 0; k < texts.size(); ++k) {
    std::string ours;
    try {
      // A value is written in decimal. An error becomes "E" for the Value kind or "?" for any
      // other kind, followed by the message in hex, so messages are compared byte for byte.
      ours = std::to_string(py_int_text(texts[k]));
    } catch (const Error& e) {
      ours = (e.kind() == ErrorKind::Value ? "E" : "?") + vmtest::to_hex(e.what());
    }
    if (ours != answers[k] && ++mismatches <= 20)
      ADD_FAILURE() << "int(" << vmtest::to_hex(texts[k]) << "): python " << answers[k] << ", ours " << ours;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vm
