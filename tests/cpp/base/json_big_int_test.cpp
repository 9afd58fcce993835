// Integers beyond int64/uint64, against the machine's Python: read, written
// back digit for digit in every form, printed, compared with ints and
// floats, converted to float, and refused past Python's digit limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_gates.hpp"
#include "base/json_numbers.hpp"
#include "support/python_oracle.hpp"

namespace vm {
namespace {

// Python expressions for the integers and floats the tests use, each given
// to Python as written and to us through json.dumps' text of its value.
const std::vector<std::string> kNumbers = {
    "2**63",          "-2**63",         "2**63 - 1",       "-2**63 - 1",       "2**64",
    "-2**64",         "2**64 - 1",      "2**64 + 1",       "10**20",           "-10**20",
    "10**23",         "10**399 + 7",    "-(10**399 + 7)",  "10**4299",         "2**64 + 2**11",
    "2**64 + 2**11 + 1", "2**1024 - 2**970 - 1", "2**1024 - 2**970", "10**400", "0",
    "1",              "True",           "1e20",            "1e23",             "float(2**64)",
    "float(2**63)",   "-float(2**63)",  "1.7976931348623157e308", "float('inf')", "float('-inf')",
    "float('nan')",   "0.5",            "-1e300"};

// Sends every kNumbers expression as one stdin line. Python's output is split on newlines, and the
// empty piece after the final newline is dropped.
std::vector<std::string> python_lines(const std::string& code) {
  std::string input;
  for (const auto& n : kNumbers) input += n + "\n";
  std::vector<std::string> lines = vmtest::split_on(vmtest::run_python(code, input), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Python evaluates each expression and writes it with json.dumps (Infinity and NaN included), and
// our reader parses that text. The result holds one Json per kNumbers entry, in the same order.
std::vector<Json> our_values() {
  // Python writes each value; our reader must take it as Python's json does.
  const std::vector<std::string> texts = python_lines(R"(
import json, sys
for line in sys.stdin.read().split("\n")[:-1]:
    print(json.dumps(eval(line)))
)");
  std::vector<Json> out;
  for (const auto& t : texts) out.push_back(json_loads(t));
  return out;
}

TEST(JsonBigInt, ReadWriteAndReprMatchPython) {
  // Each number is nested as v and, for ints, -v inside a list and object. Python prints seven
  // tab-separated fields per number, and the indented dump has its newlines turned into '|' so
  // each record stays on one line.
  const std::vector<std::string> lines = python_lines(R"(
import json, sys
for line in sys.stdin.read().split("\n")[:-1]:
    v = eval(line)
    doc = {"n": v, "l": [v, {"k": -v if isinstance(v, int) else v}]}
    print("\t".join([json.dumps(doc), json.dumps(doc, indent=2).replace("\n", "|"),
                     json.dumps(doc, sort_keys=True), repr(doc), str(v), type(v).__name__,
                     str(bool(v))]))
)");
  ASSERT_EQ(lines.size(), kNumbers.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::vector<std::string> want = vmtest::split_on(lines[k], '\t');
    ASSERT_EQ(want.size(), 7u);
    SCOPED_TRACE(kNumbers[k]);
    const Json doc = json_loads(want[0]);
    EXPECT_EQ(json_dumps(doc), want[0]);
    DumpOptions indented;
    indented.indent = 2;
    std::string text = json_dumps(doc, indented);
    // Mirrors Python's replace("\n", "|") so the indented text compares with field 1.
    for (char& c : text)
      if (c == '\n') c = '|';
    EXPECT_EQ(text, want[1]);
    DumpOptions sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(json_dumps(doc, sorted), want[2]);
    EXPECT_EQ(py_repr(doc), want[3]);
    EXPECT_EQ(py_str(doc["n"]), want[4]);
    EXPECT_STREQ(py_type_name(doc["n"]), want[5].c_str());
    EXPECT_EQ(py_truthy(doc["n"]) ? "True" : "False", want[6]);
    // A copy of the tree compares equal (but NaN) and writes the same bytes.
    const Json copy = doc;
    // Equality fails only for NaN, which is never equal to itself; "nan" is the str() Python gives
    // it.
    EXPECT_EQ(py_equal(copy, doc), want[4] != "nan");
    EXPECT_EQ(json_dumps(copy, sorted), want[2]);
  }
}

// Each line holds three digits per value b, for a == b, a < b and a > b. With n values a line is
// 3n characters long.
TEST(JsonBigInt, ComparisonsMatchPython) {
  const std::vector<Json> values = our_values();
  // For every ordered pair: ==, <, >, as Python answers them.
  const std::vector<std::string> lines = python_lines(R"(
import sys
vs = [eval(line) for line in sys.stdin.read().split("\n")[:-1]]
for a in vs:
    print("".join("%d%d%d" % (a == b, a < b, a > b) for b in vs))
)");
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    std::string ours;
    for (const Json& b : values) {
      const auto c = py_number_compare(values[i], b);
      ours += py_equal(values[i], b) ? '1' : '0';
      ours += c < 0 ? '1' : '0';
      ours += c > 0 ? '1' : '0';
    }
    EXPECT_EQ(ours, lines[i]) << kNumbers[i];
  }
}

// The inputs 2**64 + 2**11 and 2**64 + 2**11 + 1 sit exactly at and just past the midpoint between
// two neighbouring doubles, so they check the rounding. Integers beyond double range must raise an
// Overflow error whose message matches Python's.
TEST(JsonBigInt, FloatConversionMatchesPython) {
  const std::vector<Json> values = our_values();
  const std::vector<std::string> lines = python_lines(R"(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        print(repr(float(eval(line))))
    except OverflowError as e:
        print("OverflowError: %s" % e)
)");
  ASSERT_EQ(lines.size(), values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    std::string ours;
    try {
      ours = py_float_repr(py_float_of(values[k]));
    } catch (const Error& e) {
      ASSERT_EQ(e.kind(), ErrorKind::Overflow);
      ours = "OverflowError: " + e.message();
    }
    EXPECT_EQ(ours, lines[k]) << kNumbers[k];
  }
}

// Python keeps ints below 10**4000 in magnitude, and True counts because bool is a subclass of
// int. Our side drops big ints with more than 4000 digits, and both sides must end with the same
// list in the same order.
TEST(JsonBigInt, IntegerSumsMatchPython) {
  const std::vector<Json> values = our_values();
  const std::vector<std::string> lines = python_lines(R"(
import json, sys
vs = [eval(line) for line in sys.stdin.read().split("\n")[:-1]]
ints = [v for v in vs if isinstance(v, int) and abs(v) < 10**4000]
print(" ".join(json.dumps(a + b) for a in ints for b in ints))
)");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<Json> ints;
  for (const Json& v : values)
    if (is_py_int(v) && !(is_big_int(v) && big_int_digits(v).size() > 4000)) ints.push_back(v);
  std::string ours;
  for (const Json& a : ints)
    for (const Json& b : ints) (ours += ours.empty() ? "" : " ") += json_dumps(py_int_add(a, b));
  EXPECT_EQ(ours, lines[0]);
}

TEST(JsonBigInt, DigitLimitMatchesPython) {
  const std::string code = R"(
import json, sys
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        print(json.dumps(json.loads(line)) == line)
    except ValueError as e:
        print("%s: %s" % (type(e).__name__, e))
)";
  // 4300 digits sits at Python's default limit for converting integer text, while 4301 digits in a
  // list and 5001 after a minus sign go past it. Whether each case is accepted or refused must
  // match Python.
  const std::vector<std::string> texts = {std::string(4300, '9'), "-" + std::string(4300, '9'),
                                          "[" + std::string(4301, '9') + "]", "-1" + std::string(5000, '0')};
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  const std::vector<std::string> want = vmtest::split_on(vmtest::run_python(code, input), '\n');
  for (size_t k = 0; k < texts.size(); ++k) {
    std::string ours;
    try {
      // Decode errors are printed as Python's JSONDecodeError and other Value errors as
      // ValueError, matching the script's "%s: %s" lines.
      ours = json_dumps(json_loads(texts[k])) == texts[k] ? "True" : "False";
    } catch (const JsonDecodeError& e) {
      ours = std::string("JSONDecodeError: ") + e.what();
    } catch (const Error& e) {
      ours = std::string(e.kind() == ErrorKind::Value ? "ValueError: " : "other: ") + e.message();
    }
    EXPECT_EQ(ours, want[k]) << "case " << k;
  }
}

TEST(JsonBigInt, KeptApartFromBytesAndOtherKinds) {
  const Json big = json_loads("100000000000000000000");
  ASSERT_TRUE(is_big_int(big));
  EXPECT_EQ(big_int_digits(big), "100000000000000000000");
  // Bytes with the same data are still bytes, and differ from the int.
  const std::string digits = "100000000000000000000";
  // The bytes hold the same ASCII digits as the int but must stay a different type, unequal to the
  // int and to the string.
  const Json bytes = Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()));
  EXPECT_FALSE(is_big_int(bytes));
  EXPECT_FALSE(py_equal(big, bytes));
  EXPECT_STREQ(py_type_name(bytes), "bytes");
  EXPECT_FALSE(py_equal(big, Json("100000000000000000000")));
  // Integers that fit stay ordinary Json integers.
  EXPECT_TRUE(json_int_from_decimal("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(json_int_from_decimal("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(is_big_int(json_int_from_decimal("18446744073709551616")));
  EXPECT_TRUE(is_big_int(json_int_from_decimal("-9223372036854775809")));
  // An integer parameter saturates, as for any int beyond int64.
  EXPECT_EQ(gate_int(big, "n"), INT64_MAX);
  EXPECT_EQ(gate_int(json_loads("-100000000000000000000"), "n"), INT64_MIN);
  // Values with no JSON form still have none in strict mode.
  EXPECT_THROW(json_dumps(bytes), Error);
}

}  // namespace
}  // namespace vm
