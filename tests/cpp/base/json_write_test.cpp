#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "support/python_oracle.hpp"

namespace vm {
namespace {

// Used for the infinity cases and as the upward direction for std::nextafter.
const double kInf = std::numeric_limits<double>::infinity();

TEST(JsonWrite, FloatsFollowPythonRepr) {
  struct Case {
    double v;
    const char* text;
  };
  // Python's repr is positional for decimal exponents from -4 to 15 and exponential outside that.
  // So 1e15 stays positional while 1e16 becomes 1e+16, and 0.0001 stays positional while 1e-05
  // does not. The widened 0.1f shows the digits of the double value, not of the float.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {2.5e-07, "2.5e-07"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {1.5e-100, "1.5e-100"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    // For every finite case the writer and py_float_repr give the same digits.
    EXPECT_EQ(json_dumps(Json(c.v)), c.text) << c.text;
    EXPECT_EQ(py_float_repr(c.v), c.text) << c.text;
  }
  // Specials: JSON spellings from the writer, Python's from repr.
  EXPECT_EQ(json_dumps(Json(std::nan(""))), "NaN");
  // The sign bit of a NaN is not written; both NaNs read as NaN.
  EXPECT_EQ(json_dumps(Json(-std::nan(""))), "NaN");
  EXPECT_EQ(json_dumps(Json(kInf)), "Infinity");
  EXPECT_EQ(json_dumps(Json(-kInf)), "-Infinity");
  // repr spells the specials in Python's way, unlike the JSON spellings above.
  EXPECT_EQ(py_float_repr(std::nan("")), "nan");
  EXPECT_EQ(py_float_repr(-kInf), "-inf");
}

TEST(JsonWrite, ScalarsAndIntegerKinds) {
  EXPECT_EQ(json_dumps(Json(nullptr)), "null");
  EXPECT_EQ(json_dumps(Json(true)), "true");
  EXPECT_EQ(json_dumps(Json(false)), "false");
  EXPECT_EQ(json_dumps(Json(1)), "1");
  EXPECT_EQ(json_dumps(Json(1.0)), "1.0");  // kinds stay apart
  // Both extremes print every digit, so neither integer kind goes through double.
  EXPECT_EQ(json_dumps(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json_dumps(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain / text", "\"plain / text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\\u007f\""},
      {"caf\xC3\xA9", "\"caf\\u00e9\""},
      {"\xEF\xBF\xBF", "\"\\uffff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
      {"\xF4\x8F\xBF\xBF", "\"\\udbff\\udfff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dumps(Json(c.in)), c.out) << c.out;
}

TEST(JsonWrite, InvalidUtf8InAStringIsAnErrorNotGarbage) {
  try {
    json_dumps(Json(std::string("a\xFF")));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::UnicodeDecode);
    // Python's UnicodeDecodeError wording, where the position counts bytes, so the 0xFF after "a"
    // is at 1.
    EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte");
  }
}

// Short texts and the last bytes of long ones are gathered without reading
// past the end; a special byte must be found at every offset of every length
// around the 8- and 16-byte steps, in values and in keys alike.
TEST(JsonWrite, EscapesFoundAtEveryOffset) {
  struct Special {
    const char* in;
    const char* out;
  };
  const Special specials[] = {
      {"\"", "\\\""},          {"\x01", "\\u0001"},         {"\x7f", "\\u007f"},
      {"\xC3\xA9", "\\u00e9"}, {"\xE2\x82\xAC", "\\u20ac"}, {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"}};
  // Lengths 0 to 40 cross the 8- and 16-byte steps several times each.
  for (size_t len = 0; len <= 40; ++len) {
    EXPECT_EQ(json_dumps(Json(std::string(len, 'a'))), "\"" + std::string(len, 'a') + "\"");
    for (size_t pos = 0; pos <= len; ++pos) {
      for (const auto& sp : specials) {
        // The special byte sequence sits after pos 'a's and before len-pos 'z's, so it lands at
        // every offset, up to and including the last.
        const std::string in = std::string(pos, 'a') + sp.in + std::string(len - pos, 'z');
        const std::string lit = "\"" + std::string(pos, 'a') + sp.out + std::string(len - pos, 'z') + "\"";
        ASSERT_EQ(json_dumps(Json(in)), lit) << len << " " << pos;
        // The same text as a key checks the key path, which must escape identically.
        Json obj = Json::object();
        obj[in] = 1;
        ASSERT_EQ(json_dumps(obj), "{" + lit + ": 1}") << len << " " << pos;
      }
    }
    // A character cut off by the end of the text is an error, not a read
    // past the end.
    try {
      // Two bytes of a three-byte sequence, so the cut falls at the very end of the text.
      json_dumps(Json(std::string(len, 'a') + "\xE2\x82"));
      ADD_FAILURE() << len;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::UnicodeDecode) << len;
    }
  }
}

// Keys are inserted in the order b, a, c, which is not sorted, to tell insertion order from
// sort_keys. The empty array and empty object show how empty containers are laid out.
Json sample() {
  Json v = Json::object();
  v["b"] = Json::array({1, 2.5, nullptr});
  v["a"] = Json::object();
  v["a"]["z"] = true;
  v["a"]["y"] = Json::array();
  v["c"] = Json::object();
  return v;
}

TEST(JsonWrite, Layouts) {
  const Json v = sample();
  // Default separators are ", " and ": ", and keys keep insertion order.
  EXPECT_EQ(json_dumps(v), R"({"b": [1, 2.5, null], "a": {"z": true, "y": []}, "c": {}})");
  DumpOptions sorted;
  sorted.sort_keys = true;
  // Sorting applies at every level: under "a", "y" now comes before "z".
  EXPECT_EQ(json_dumps(v, sorted), R"({"a": {"y": [], "z": true}, "b": [1, 2.5, null], "c": {}})");
  DumpOptions ind;
  ind.indent = 2;
  EXPECT_EQ(json_dumps(v, ind),
            "{\n  \"b\": [\n    1,\n    2.5,\n    null\n  ],\n  \"a\": {\n    \"z\": true,\n    \"y\": []\n  },\n"
            "  \"c\": {}\n}");
  // An indent of 0 still breaks lines but adds no spaces. Empty containers and scalars are
  // unaffected by indent.
  ind.indent = 0;
  EXPECT_EQ(json_dumps(Json::array({1, Json::array({2})}), ind), "[\n1,\n[\n2\n]\n]");
  EXPECT_EQ(json_dumps(Json::array(), ind), "[]");
  EXPECT_EQ(json_dumps(Json("x"), ind), "\"x\"");
}

// Line starts come from a ready-made piece up to a width and are built
// beyond it; both sides of that width, with and without the comma, against
// Python's own indentation.
TEST(JsonWrite, WideIndentationMatchesPython) {
  Json v = Json::array({1});
  // Each round wraps the value in an object inside an array, so the deepest lines carry a dozen or
  // more indent levels.
  for (int d = 0; d < 6; ++d) v = Json::array({Json::object({{"k", v}, {"n", d}}), Json::array()});
  // Widths sit on both sides of 16, 32 and 64.
  const int indents[] = {1, 2, 7, 15, 16, 30, 31, 32, 61, 62, 63, 64, 100};
  // Python's texts are joined with NUL, because the indented texts themselves contain newlines.
  const std::string py = vmtest::run_python(R"(
import json, sys
v = json.loads(sys.stdin.read())
sys.stdout.write("\0".join(json.dumps(v, indent=n) for n in (1, 2, 7, 15, 16, 30, 31, 32, 61, 62, 63, 64, 100)))
)",
                                            json_dumps(v));
  size_t pos = 0;
  for (int n : indents) {
    // The last text has no NUL after it, so find returns npos and min clamps to the end.
    const size_t end = std::min(py.find('\0', pos), py.size());
    DumpOptions o;
    o.indent = n;
    EXPECT_EQ(json_dumps(v, o), py.substr(pos, end - pos)) << "indent=" << n;
    pos = end + 1;
  }
}

TEST(JsonWrite, SortKeysByCodePointNotUtf16) {
  // UTF-16 order would put the astral character before U+FFFF.
  Json v = Json::object();
  v["\xF0\x9F\x98\x80"] = 1;
  v["\xEF\xBF\xBF"] = 2;
  v["ab"] = 3;
  v["a"] = 4;
  v["B"] = 5;
  v[""] = 6;
  DumpOptions o;
  o.sort_keys = true;
  // "B" (0x42) sorts before "a" (0x61). U+FFFF sorts before U+1F600 because in code-point order
  // the larger code point comes later.
  EXPECT_EQ(json_dumps(v, o), R"({"": 6, "B": 5, "a": 4, "ab": 3, "\uffff": 2, "\ud83d\ude00": 1})");
}

TEST(JsonWrite, BinaryHasNoJsonForm) {
  Json v = Json::object();
  // The bytes include a quote, a zero and 0xff, so the fallback text needs escapes.
  v["data"] = Json::binary({'a', '\'', 0, 0xff});
  try {
    json_dumps(v);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Type);
    EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
  }
  DumpOptions o;
  o.text_fallback = true;
  // The fallback writes Python's bytes repr, b"a'\x00\xff", which uses double quotes because of
  // the single quote inside. The writer then escapes its quotes and backslashes as JSON.
  EXPECT_EQ(json_dumps(v, o), R"({"data": "b\"a'\\x00\\xff\""})");
}

TEST(JsonWrite, FailedAppendLeavesOutputUnchanged) {
  std::string out = "prefix";
  // The binary element comes after the 1, so the failure arrives once some output has already been
  // formed.
  Json v = Json::array({1, Json::binary({1})});
  EXPECT_THROW(json_dump_append(out, v), Error);
  EXPECT_EQ(out, "prefix");
}

TEST(JsonWrite, DeepNestingIsBoundedNotACrash) {
  Json ok = Json::array({1});
  for (int k = 1; k < 10000; ++k) ok = Json::array({std::move(ok)});
  // 10000 '[' plus "1" plus 10000 ']' gives 20001 bytes.
  EXPECT_EQ(json_dumps(ok).size(), 20001u);
  // One more level, 10001, goes past the limit.
  Json deep = Json::array({std::move(ok)});
  try {
    json_dumps(deep);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Recursion);
    EXPECT_STREQ(e.what(), "maximum recursion depth exceeded while encoding a JSON object");
  }
}

// repr(float) of random bit patterns and of numbers near the layout
// boundaries, checked against the machine's Python.
TEST(JsonWrite, FloatReprMatchesPython) {
  // A fixed seed makes every run check the same values.
  std::mt19937_64 rng(20240611);
  std::vector<double> values;
  for (int k = 0; k < 100000; ++k) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    // NaN and infinite patterns are skipped, since their spellings are checked above.
    if (std::isfinite(d)) values.push_back(d);
  }
  // Exponents run past both ends of the double range, into underflow and overflow.
  for (int e = -330; e <= 310; ++e) {
    const double p = std::pow(10.0, e);
    // Each mantissa is taken with its nearest doubles on both sides.
    for (double m : {1.0, 9.999999999999999, 1.5, 2.5, 5.0}) {
      values.push_back(m * p);
      values.push_back(std::nextafter(m * p, 0.0));
      values.push_back(std::nextafter(m * p, kInf));
    }
  }
  // Floats widened to double have long shortest reprs, like the 0.1f case.
  std::uniform_real_distribution<float> f32(-1.0f, 1.0f);
  for (int k = 0; k < 20000; ++k) values.push_back(static_cast<double>(f32(rng)));
  // Short decimals (m / 10^k, the cheap exact case) of every size up to and
  // past where it stops applying, their neighbours, and sums like
  // 0.1 + 0.2 that only look short.
  for (int k = 0; k < 12; ++k) {
    const double scale = std::pow(10.0, k);
    for (int r = 0; r < 3000; ++r) {
      const int digits = 1 + static_cast<int>(rng() % 17);
      // m has 1 to 17 decimal digits and is then divided by 10^k.
      const uint64_t m = rng() % static_cast<uint64_t>(std::pow(10.0, digits));
      const double d = static_cast<double>(m) / scale;
      values.push_back(d);
      values.push_back(std::nextafter(d, 0.0));
      values.push_back(std::nextafter(d, kInf));
    }
    for (double bound : {0x1p50, 0x1p53}) {
      // Values near 2^50 and 2^53 divided by 10^k. 2^53 is where doubles stop holding every
      // integer exactly.
      const double d = std::floor(bound / scale * scale) / scale;
      values.push_back(d);
      values.push_back(std::nextafter(d, 0.0));
      values.push_back(std::nextafter(d, kInf));
    }
  }
  // Sums whose rounding makes them only look short, like 0.1 + 0.2.
  for (int a = 0; a < 100; ++a) values.push_back(0.1 * a + 0.01 * (a % 7));
  std::string input;
  for (double d : values) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    // The bits go as decimal integers, so Python rebuilds the exact same double through struct.
    input += std::to_string(bits) + "\n";
  }
  const std::string out = vmtest::run_python(R"(
import struct, sys
for line in sys.stdin:
    sys.stdout.write(repr(struct.unpack("<d", struct.pack("<Q", int(line)))[0]) + "\n")
)",
                                             input);
  size_t pos = 0, mismatches = 0;
  for (double d : values) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string expected = out.substr(pos, nl - pos);
    pos = nl + 1;
    // Every mismatch is counted, but only the first five are reported.
    if (py_float_repr(d) != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "ours " << py_float_repr(d) << " python " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Callers keep many small dumped texts (one per hash, per key); each must hold
// about its own size, not the writer's working room. Big texts and appends to
// a caller's string still come out whole.
TEST(JsonWrite, OutputHoldsAboutItsOwnSize) {
  for (size_t n : {0, 1, 15, 64, 66, 500, 4000}) {
    std::string text = json_dumps(Json(std::string(n, 'a')));
    EXPECT_EQ(text.size(), n + 2);
    // The allowance is size plus a quarter plus 16. For n=4000 the size is 4002, so the capacity
    // may reach 5018.
    EXPECT_LE(text.capacity(), text.size() + text.size() / 4 + 16) << n;
  }
  Json list = Json::array();
  for (int i = 0; i < 20000; ++i) list.push_back(std::string(40, 'x') + std::to_string(i));
  std::string big = json_dumps(list);
  // Each of the 20000 items is 40 x's plus its index, quoted and joined by ", ".
  EXPECT_EQ(big.size(), 968890u);  // len(json.dumps(list)) in Python
  std::string prefixed = "head:";
  // Appending to a non-empty string must give the same bytes as a fresh dump.
  json_dump_append(prefixed, list);
  EXPECT_EQ(prefixed, "head:" + big);
}

}  // namespace
}  // namespace vm
