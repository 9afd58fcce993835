#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>
#include <random>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "support/alloc_failure.hpp"
#include "support/python_oracle.hpp"

namespace vm {
namespace {

// "msg@pos" for a decode error, "UnicodeDecodeError: text" for bad UTF-8,
// "OK" otherwise: the shape the Python side prints too.
std::string outcome(const std::string& text) {
  try {
    json_loads(text);
    return "OK";
  } catch (const JsonDecodeError& e) {
    return e.msg() + "@" + std::to_string(e.pos());
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::UnicodeDecode) return std::string("UnicodeDecodeError: ") + e.what();
    return std::string("other: ") + e.what();
  }
}

// Byte offset of the code point at `pos` (error positions count code points).
size_t byte_offset(const std::string& s, size_t pos) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && pos-- == 0) break;
  }
  return i;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

TEST(JsonRead, MalformedInputsFailLikePython) {
  const std::vector<std::string> cases = {
      "",
      " ",
      "\t\n",
      "x",
      "-",
      "-x",
      "-I",
      "-Infinityx",
      "nan",
      "Inf",
      "infinity",
      "nul",
      "tru",
      "fals",
      "[",
      "[1",
      "[1,",
      "[1 2]",
      "[,1]",
      "[1,,2]",
      "]",
      "[]]",
      "{",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\" 1}",
      "{,}",
      "{1:2}",
      "{'a':1}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1}x",
      "[1]  x",
      "1 2",
      "1.",
      "01",
      "-01",
      "1e",
      "1e+",
      "1.5e+",
      ".5",
      "+1",
      "0x10",
      "1.e5",
      "[1,\n x]",
      "[\n\n  @]",
      "true false",
      "[[[]]",
      "\"abc",
      "\"a\\",
      "\"\\",
      "\"a\\x\"",
      "\"\\'\"",
      "\"\\u\"",
      "\"\\u0\"",
      "\"\\u00\"",
      "\"\\u000\"",
      "\"\\u12x4\"",
      "\"\\u1234",
      "\"\\u123",
      "\"\\ud83d\\u12\"",
      "\"\\ud83d\\ude0",
      "\"\\ud83d\\uzzzz\"",
      "\"\\ud800\\udc0\"",
      "\"a\x01\"",
      "\"\x1f",
      "\"\t\"",
      "\"\x7f\"",
      "\"caf\xC3\xA9\\q\"",
      "\"\xE2\x82\xAC\" x",
      "[\"\xF0\x9F\x98\x80\",\n \xC3\xA9]",
      "// c\n1",
      "/* c */ 1",
      "[1] // c",
      "\xEF\xBB\xBF"
      "1",
      "\xC2\xA0"
      "1",
      "1\xC2\xA0",
      "\f1",
      "\v1",
      // Invalid UTF-8: Python's decode error comes before any syntax error.
      "\xFF",
      "[1, \"\xC3\"]",
      "\"\xE2\x82\"",
      "\"\xE2\x82"
      "A\"",
      "\xED\xA0\x80",
      "\xF0\x80\x80\x80",
      "\xF4\x90\x80\x80",
      "\xC0\xAF",
      "[\xE0\x80]",
      "\x80",
      "\xF0\x9F\x98",
  };
  std::string input;
  for (const auto& c : cases) input += hex(c) + "\n";
  const std::string out = vmtest::run_python(R"(
import json, sys
for line in sys.stdin:
    raw = bytes.fromhex(line.strip())
    try:
        json.loads(raw.decode("utf-8"))
        sys.stdout.write("OK\n")
    except json.JSONDecodeError as e:
        sys.stdout.write("%s@%d\n" % (e.msg, e.pos))
    except UnicodeDecodeError as e:
        sys.stdout.write("UnicodeDecodeError: %s\n" % e)
)",
                                             input);
  size_t pos = 0;
  for (const auto& c : cases) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(outcome(c), out.substr(pos, nl - pos)) << "input hex " << hex(c);
    pos = nl + 1;
  }
}

// Random edits of valid documents: every outcome (value or error text and
// position) must be Python's, apart from the documented differences.
TEST(JsonRead, MutatedDocumentsFailLikePython) {
  const std::vector<std::string> seeds = {
      R"({"a": [1, 2.5, -3e-2, true, false, null], "b": {"c": "x\"y\\z\u00e9\ud83d\ude00"}, "d": []})",
      "[\n  {\n    \"k\": NaN,\n    \"l\": -Infinity\n  },\n  \"caf\xC3\xA9\",\n  Infinity\n]",
      R"({"id": [0.1, -0.2, 1e+16, 5e-324], "x": {"y": {"z": [[], {}]}}, "s": "\t\n\/"})",
      R"(  [0, -0, 10, 1.0E5, "", "\b\f\r"]  )",
  };
  const std::string palette = "{}[]\":,\\ \t\nu0123456789abcdefABCDEF.eE+-ntrflsuNaIy\x01\x7f\xC3\xA9";
  std::mt19937_64 rng(99);
  std::vector<std::string> cases;
  for (int k = 0; k < 20000; ++k) {
    std::string t = seeds[rng() % seeds.size()];
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0 && !t.empty(); --e) {
      const size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, palette[rng() % palette.size()]); break;
        case 2: t[at] = palette[rng() % palette.size()]; break;
        default: t.erase(at, rng() % 8); break;
      }
    }
    cases.push_back(t);
  }
  std::string input;
  for (const auto& c : cases) input += hex(c) + "\n";
  // Python marks the values we refuse on purpose: lone surrogates and
  // integers beyond 64 bits.
  const std::string out = vmtest::run_python(R"(
import json, sys
def odd(v):
    if isinstance(v, str):
        return any(0xD800 <= ord(ch) <= 0xDFFF for ch in v)
    if isinstance(v, bool):
        return False
    if isinstance(v, int):
        return not (-2**63 <= v < 2**64)
    if isinstance(v, list):
        return any(odd(x) for x in v)
    if isinstance(v, dict):
        return any(odd(k) or odd(x) for k, x in v.items())
    return False
for line in sys.stdin:
    raw = bytes.fromhex(line.strip())
    try:
        v = json.loads(raw.decode("utf-8"))
        sys.stdout.write("ODD\n" if odd(v) else "OK\n")
    except json.JSONDecodeError as e:
        sys.stdout.write("%s@%d\n" % (e.msg, e.pos))
    except UnicodeDecodeError as e:
        sys.stdout.write("UnicodeDecodeError: %s\n" % e)
)",
                                             input);
  size_t pos = 0, mismatches = 0, compared = 0;
  for (const auto& c : cases) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string theirs = out.substr(pos, nl - pos);
    pos = nl + 1;
    const std::string ours = outcome(c);
    if (theirs == "ODD") continue;
    // A lone surrogate is an error here wherever Python's first error is.
    if (ours.rfind("Unpaired surrogate", 0) == 0) {
      const size_t u = byte_offset(c, std::stoul(ours.substr(ours.find('@') + 1)));
      EXPECT_EQ(c.compare(u - 1, 3, "\\ud"), 0) << hex(c);
      continue;
    }
    // Python 3.11 reports a trailing comma at the closing bracket; the
    // host's 3.13 names it at the comma.
    if (ours.rfind("Illegal trailing comma", 0) == 0) {
      const size_t comma = byte_offset(c, std::stoul(ours.substr(ours.find('@') + 1)));
      EXPECT_EQ(c[comma], ',') << hex(c);
      continue;
    }
    ++compared;
    if (ours != theirs && ++mismatches <= 10)
      ADD_FAILURE() << "input hex " << hex(c) << ": ours " << ours << ", python " << theirs;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(compared, 15000u);
}

TEST(JsonRead, ErrorTextCarriesLineAndColumn) {
  try {
    json_loads("{\n  \"a\": 1,\n  \"b\" 2}");
    FAIL();
  } catch (const JsonDecodeError& e) {
    EXPECT_STREQ(e.what(), "Expecting ':' delimiter: line 3 column 7 (char 18)");
    EXPECT_EQ(e.kind(), ErrorKind::JsonDecode);
  }
}

// The host's Python (3.13) names a trailing comma and points at it; older
// versions report the next token instead.
TEST(JsonRead, TrailingCommasUseTheHostMessages) {
  EXPECT_EQ(outcome("[123,]"), "Illegal trailing comma before end of array@4");
  EXPECT_EQ(outcome("[123,  ]"), "Illegal trailing comma before end of array@4");
  EXPECT_EQ(outcome("{\"a\":123,}"), "Illegal trailing comma before end of object@8");
  EXPECT_EQ(outcome("{\"spam\":42,\n }"), "Illegal trailing comma before end of object@10");
  EXPECT_EQ(outcome("[,"), "Expecting value@1");
  EXPECT_EQ(outcome("{,}"), "Expecting property name enclosed in double quotes@1");
}

// Python keeps lone surrogates; UTF-8 text cannot, so they are refused.
TEST(JsonRead, LoneSurrogateEscapesAreRefused) {
  for (const char* t : {"\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "[\"a\\udbff\\udbff\"]"}) {
    EXPECT_EQ(outcome(t).rfind("Unpaired surrogate in \\uXXXX escape@", 0), 0u) << t;
  }
  EXPECT_EQ(outcome("\"\\ud83d\\ude00\""), "OK");
  // An error Python would report later in the same literal still wins.
  EXPECT_EQ(outcome("\"\\ud83d\x01\""), "Invalid control character at@7");
}

TEST(JsonRead, ValuesAndKinds) {
  const Json v = json_loads(
      " {\"i\": -0, \"f\": -0.0, \"e\": 1E2, \"big\": 18446744073709551615, \"min\": -9223372036854775808,"
      " \"over\": 1e400, \"under\": -1e-400, \"esc\": \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\","
      " \"raw\": \"\xC3\xA9\x7f\", \"n\": [null, true, false, NaN, Infinity, -Infinity]} ");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<int64_t>(), 0);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(std::signbit(v["f"].get<double>()));
  EXPECT_EQ(v["e"].get<double>(), 100.0);
  EXPECT_TRUE(v["big"].is_number_unsigned());
  EXPECT_EQ(v["big"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v["min"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v["over"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["under"].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(v["under"].get<double>()));
  EXPECT_EQ(v["esc"].get<std::string>(), "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v["raw"].get<std::string>(), "\xC3\xA9\x7f");
  EXPECT_TRUE(std::isnan(v["n"][3].get<double>()));
  EXPECT_EQ(v["n"][5].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_dumps(v["n"]), "[null, true, false, NaN, Infinity, -Infinity]");
}

TEST(JsonRead, DuplicateKeysKeepFirstPositionAndLastValue) {
  EXPECT_EQ(json_dumps(json_loads(R"({"a": 1, "b": 2, "a": [3]})")), R"({"a": [3], "b": 2})");
  // Large objects take the indexed lookup; same rule.
  std::string text = "{";
  for (int k = 0; k < 100; ++k) text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
  text += "\"k5\": {\"x\": 1}, \"k99\": null}";
  const Json v = json_loads(text);
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(json_dumps(v["k5"]), "{\"x\": 1}");
  EXPECT_TRUE(v["k99"].is_null());
  EXPECT_EQ(std::next(v.begin(), 5).key(), "k5");
}

TEST(JsonRead, DeepNestingIsBoundedNotACrash) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(json_dumps(json_loads(ok)), ok);
  for (const std::string& deep : {std::string(10001, '[') + std::string(10001, ']'), std::string(1000000, '[')}) {
    try {
      json_loads(deep);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Recursion);
      EXPECT_STREQ(e.what(), "maximum recursion depth exceeded while decoding a JSON array from a unicode string");
    }
  }
  std::string objs;
  for (int k = 0; k < 10001; ++k) objs += "{\"a\":";
  try {
    json_loads(objs);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "maximum recursion depth exceeded while decoding a JSON object from a unicode string");
  }
}


#ifdef VM_TEST_ALLOC_FAILURES
// A parse that runs out of memory partway raises std::bad_alloc and frees
// what it had built without allocating: a container's own destructor
// allocates, and a throw there ends the process. A big integer is kept as a
// binary value whose type is set before its bytes are allocated, so a failed
// allocation leaves one without them. The test's operator new fails the n-th
// allocation, alone or with every later one, for each n through the parse;
// each n runs in a child, so an ended process is seen as a signal.
TEST(JsonRead, AParseThatRunsOutOfMemoryRaisesAndNeverEndsTheProcess) {
  std::string text = "[";
  for (int i = 0; i < 40; ++i) {
    if (i) text += ",\n";
    text += R"({"id": "m)" + std::to_string(i) + R"(", "keywords": ["a", "b"], "meta": {"n": [1, [2]]}, "text": ")" +
            std::string(40, 'c') + R"(", "big": [)" + std::to_string(i + 1) + "123456789012345678901234567890]}";
  }
  text += "]";
  const long needed = test_alloc::allocations_of([&] { json_loads(text); });
  ASSERT_GT(needed, 40);
  for (const bool once : {false, true}) {
    for (long n = 0; n < needed; ++n) {
      ASSERT_EQ(test_alloc::ending_with_failing_allocation(n, once, [&] { return json_loads(text).is_array(); }),
                "raised")
          << "allocation " << n << (once ? " alone" : " and every later one");
    }
  }
}
#endif

}  // namespace
}  // namespace vm
