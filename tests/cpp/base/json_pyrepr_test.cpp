/*
 * Checks the Python-style helpers py_repr, py_str, py_type_name, py_equal, py_truthy and
 * py_repr_text on Json values. Fixed cases cover repr of scalars, the choice of quote, escapes by
 * character kind, containers and bytes. Equality between integers, floats and bools is compared
 * exactly rather than through double, and truthiness follows Python's rules. A final test compares
 * the text repr of every non-surrogate code point with the machine's Python, using ICU's character
 * types to skip code points the two Unicode tables disagree on.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"
#include "support/python_oracle.hpp"

namespace vm {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(PyRepr, ValuesReadLikePython) {
  struct Case {
    Json v;
    const char* repr;
  };
  const Case cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {-12, "-12"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b\n\r\t", "'a\\\\b\\n\\r\\t'"},
      {std::string("\0\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"\xC2\x85\xC2\xA0\xC2\xAD", "'\\x85\\xa0\\xad'"},  // Cc, Zs, Cf below U+0100
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "'caf\xC3\xA9 \xF0\x9F\x98\x80'"},
      {"\xE2\x80\xA8\xE2\x80\x8B\xE3\x80\x80\xEE\x80\x80", "'\\u2028\\u200b\\u3000\\ue000'"},
      {"\xF4\x8F\xBF\xBF\xF3\xA0\x80\x81", "'\\U0010ffff\\U000e0001'"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::binary({'a', 0}), "b'a\\x00'"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.v), c.repr) << c.repr;

  Json rec = Json::object();
  rec["key_points"] = Json::array({"User's name is Orlen"});
  rec["session_id"] = "x";
  rec["n"] = Json::array({1, 2.5, nullptr, true});
  // Dicts keep insertion order and use ", " and ": " separators.
  EXPECT_EQ(py_repr(rec), "{'key_points': [\"User's name is Orlen\"], 'session_id': 'x', 'n': [1, 2.5, None, True]}");
  EXPECT_EQ(py_str(rec), py_repr(rec));
  // str of text is the raw text, without quotes or escapes.
  EXPECT_EQ(py_str(Json("it's\n")), "it's\n");
  EXPECT_EQ(py_str(Json(kNaN)), "nan");
  EXPECT_EQ(py_str(Json(nullptr)), "None");
}

TEST(PyRepr, TypeNames) {
  EXPECT_STREQ(py_type_name(Json(nullptr)), "NoneType");
  EXPECT_STREQ(py_type_name(Json(true)), "bool");
  EXPECT_STREQ(py_type_name(Json(1)), "int");
  EXPECT_STREQ(py_type_name(Json(uint64_t{1})), "int");
  EXPECT_STREQ(py_type_name(Json(1.0)), "float");
  EXPECT_STREQ(py_type_name(Json("")), "str");
  EXPECT_STREQ(py_type_name(Json::array()), "list");
  EXPECT_STREQ(py_type_name(Json::object()), "dict");
  EXPECT_STREQ(py_type_name(Json::binary({})), "bytes");
}

TEST(PyEqual, FollowsPythonEquality) {
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    Json a, b;
    bool equal;
  };
  // Bools count as integers, -0.0 equals 0, and NaN is unequal even inside lists. Large integers
  // compare exactly: 2^53+1 differs from 2^53 as a double, and uint64's maximum differs from 2^64.
  const Case cases[] = {
      {1, 1.0, true},
      {1, true, true},
      {1.0, true, true},
      {0, -0.0, true},
      {0, false, true},
      {-0.0, false, true},
      {kNaN, kNaN, false},
      {kInf, kInf, true},
      {(int64_t{1} << 53) + 1, 9007199254740992.0, false},  // exact, not through double
      {int64_t{1} << 53, 9007199254740992.0, true},
      {kUMax, 18446744073709551616.0, false},
      {uint64_t{1} << 63, 9223372036854775808.0, true},
      {std::numeric_limits<int64_t>::min(), -9223372036854775808.0, true},
      {uint64_t{5}, int64_t{5}, true},
      {int64_t{-1}, kUMax, false},
      {1, 1.5, false},
      {"1", 1, false},
      {nullptr, false, false},
      {nullptr, nullptr, true},
      {"a", "a", true},
      {Json::array({1, 2}), Json::array({1.0, true + 1}), true},
      {Json::array({1, 2}), Json::array({2, 1}), false},
      {Json::array({kNaN}), Json::array({kNaN}), false},
      {Json::array(), Json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_equal(c.a, c.b), c.equal) << py_repr(c.a) << " == " << py_repr(c.b);
    // Each pair is also checked reversed, so equality must be symmetric.
    EXPECT_EQ(py_equal(c.b, c.a), c.equal) << py_repr(c.b) << " == " << py_repr(c.a);
  }
  // Maps compare regardless of order, small and large alike.
  for (int n : {3, 40}) {
    Json a = Json::object(), b = Json::object();
    for (int k = 0; k < n; ++k) a["k" + std::to_string(k)] = k;
    // Builds the second map in reverse order with float values. Changing k0 to 1 must then break
    // equality.
    for (int k = n - 1; k >= 0; --k) b["k" + std::to_string(k)] = static_cast<double>(k);
    EXPECT_TRUE(py_equal(a, b)) << n;
    b["k0"] = 1;
    EXPECT_FALSE(py_equal(a, b)) << n;
  }
}

TEST(PyTruthy, FollowsPythonTruthiness) {
  // Falsy values are None, False, integer and float zeros (including -0.0), empty text, empty
  // containers and empty bytes.
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(uint64_t{0}), Json(0.0), Json(-0.0), Json(""),
                        Json::array(), Json::object(), Json::binary({})}) {
    EXPECT_FALSE(py_truthy(v)) << py_repr(v);
  }
  // NaN, a single space and containers holding only falsy members are all truthy.
  for (const Json& v : {Json(true), Json(-1), Json(0.1), Json(kNaN), Json(" "), Json::array({nullptr}),
                        Json::object({{"a", nullptr}}), Json::binary({0})}) {
    EXPECT_TRUE(py_truthy(v)) << py_repr(v);
  }
}

// repr() of every code point against the machine's Python. Code points that
// Python's tables leave unassigned but ICU's newer tables assign are skipped.
TEST(PyRepr, TextReprMatchesPythonOnEveryCodePoint) {
  // Python prints, for each non-surrogate code point, its two-letter category, a space and its
  // repr.
  const std::string out = vmtest::run_python(R"(
import sys, unicodedata
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    sys.stdout.write("%s %s\n" % (unicodedata.category(chr(cp)), repr(chr(cp))))
)",
                                             "");
  size_t pos = 0, mismatches = 0, skipped = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates are skipped here as in the script, so lines stay aligned with code points.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    // Skips code points Python marks unassigned (Cn) but ICU assigns.
    if (line.compare(0, 2, "Cn") == 0 && u_charType(static_cast<UChar32>(cp)) != U_UNASSIGNED) {
      ++skipped;
      continue;
    }
    std::string utf8;
    utf8_append(utf8, cp);
    const std::string ours = py_repr_text(utf8);
    // The repr starts after the two-letter category and a space.
    const std::string theirs = line.substr(3);
    if (ours != theirs && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << " ours " << ours << " python " << theirs;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_LT(skipped, 5000u);  // only Unicode 15.0's additions
}

}  // namespace
}  // namespace vm
