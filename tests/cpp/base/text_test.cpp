/*
 * Unit tests of the text helpers on fixed inputs: UTF-8 validation, repair and round trips;
 * Python-style split, strip, splitlines, count, replace and code-point slicing; case mapping with
 * its special cases; character classes; and the agent id maker. The last test sits outside the
 * namespace. It compares the contains and lowercase-into fast paths with std::string::find and
 * py_lower on random texts.
 */
#include <random>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace vm {
namespace {

using Strings = std::vector<std::string>;

// Each maximal invalid subpart gets one mark. In the first case, each of the leading three bytes
// gets its own mark, while the truncated sequence before B gets a single one.
TEST(TextUtf8, ReplaceInvalidUsesOneMarkPerMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xed\xa0\x80"
       "A\xe2\x82"
       "B",
       fffd + fffd + fffd + "A" + fffd + "B"},
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xC0\xAF", fffd + fffd},                        // overlong lead is an invalid start
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},                           // truncated at the end
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF\xFE", fffd + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.in;
    // utf8_valid must be true exactly for the inputs that the repair leaves unchanged.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(TextUtf8, RequireValidReportsLikePython) {
  const struct {
    std::string in, msg;
  } cases[] = {
      {"\xe2\x82"
       "B",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"ab\xf0\x9f\x98", "'utf-8' codec can't decode bytes in position 2-4: unexpected end of data"},
      {"x\xff", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
  };
  for (const auto& c : cases) {
    try {
      utf8_require_valid(c.in);
      ADD_FAILURE() << "accepted " << c.msg;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::UnicodeDecode);
      EXPECT_EQ(std::string(e.what()), c.msg);
    }
  }
  EXPECT_NO_THROW(utf8_require_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

TEST(TextUtf8, DecodeAndAppendRoundTrip) {
  // Covers NUL, each UTF-8 length from one to four bytes, and the highest code point. The decoder
  // must move i past the whole sequence.
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    utf8_append(s, cp);
    size_t i = 0;
    EXPECT_EQ(utf8_decode_next(s, i), cp);
    EXPECT_EQ(i, s.size());
  }
}

TEST(TextStr, SplitStripAndSplitlines) {
  // Splitting on white space drops empty fields, so an empty string gives no parts at all.
  EXPECT_EQ(py_split(""), Strings{});
  EXPECT_EQ(py_split(" \t a\x1F"
                     "b\xE3\x80\x80"
                     "c\xE2\x80\x8B"
                     "d  "),
            (Strings{"a", "b",
                     "c\xE2\x80\x8B"
                     "d"}));
  EXPECT_EQ(py_split("x\xE1\xA0\x8Ey"), Strings{"x\xE1\xA0\x8Ey"});  // U+180E is not space
  // With an explicit separator, empty fields are kept: four slashes give five parts, an empty
  // input gives one empty part, and an empty separator throws.
  EXPECT_EQ(py_split_sep("/a//b/", "/"), (Strings{"", "a", "", "b", ""}));
  EXPECT_EQ(py_split_sep("", ","), Strings{""});
  EXPECT_THROW(py_split_sep("a", ""), Error);
  EXPECT_EQ(py_strip("\xC2\x85 a b\xE2\x80\xA8 "), "a b");
  EXPECT_EQ(py_strip_chars("..!hi!?", "!?."), "hi");
  EXPECT_EQ(py_strip_chars("\xC3\xA9"
                           "a\xC3\xA9",
                           "\xC3\xA9"),
            "a");
  // An empty character set strips nothing.
  EXPECT_EQ(py_strip_chars("  a ", ""), "  a ");
  EXPECT_EQ(py_splitlines(""), Strings{});
  // "\r\n" counts as one break, and a break at the very end adds no empty line.
  EXPECT_EQ(py_splitlines("a\r\nb\rc\n"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(py_splitlines("a\x1f"
                          "b\x1e"
                          "c\xC2\x85\n"),
            (Strings{"a\x1f"
                     "b",
                     "c", ""}));
  // Two breaks give two empty lines, not three.
  EXPECT_EQ(py_splitlines("\n\n"), (Strings{"", ""}));
  EXPECT_EQ(collapse_whitespace("  fix\t the\n\n bug "), "fix the bug");
}

TEST(TextStr, CountReplaceAndSlices) {
  // Matches do not overlap, so "aa" fits twice in "aaaa". An empty needle matches at every
  // code-point boundary, including both ends, so n code points give n + 1: three letters give 4,
  // and two 2-byte characters give 3.
  EXPECT_EQ(py_count("aaaa", "aa"), 2u);
  EXPECT_EQ(py_count("abc", ""), 4u);
  EXPECT_EQ(py_count("\xC3\xA9\xC3\xA9", ""), 3u);
  EXPECT_EQ(py_replace("fix a.py and data.py", "a.py", ""), "fix  and dat");
  // An empty pattern puts the replacement at each code-point boundary and never inside a
  // multi-byte character.
  EXPECT_EQ(py_replace("\xC3\xA9"
                       "b",
                       "", "-"),
            "-\xC3\xA9-b-");
  EXPECT_EQ(py_replace("", "", "x"), "x");
  const std::string s = "h\xC3\xA9llo w\xC3\xB6rld";  // 11 code points
  EXPECT_EQ(cp_len(s), 11u);
  // Bounds count code points. A negative bound counts from the end, so -5 of 11 starts at 6;
  // bounds past either end are clamped; a start past the end, or a start after the stop, gives an
  // empty result.
  EXPECT_EQ(cp_slice(s, std::nullopt, 2), "h\xC3\xA9");
  EXPECT_EQ(cp_slice(s, -5, std::nullopt), "w\xC3\xB6rld");
  EXPECT_EQ(cp_slice(s, std::nullopt, -1), "h\xC3\xA9llo w\xC3\xB6rl");
  EXPECT_EQ(cp_slice(s, 20, std::nullopt), "");
  EXPECT_EQ(cp_slice(s, 5, 2), "");
  EXPECT_EQ(cp_slice(s, -100, 100), s);
}

TEST(TextCase, LowerUpperAndIsupper) {
  EXPECT_EQ(py_lower("HeLLo"), "hello");
  EXPECT_EQ(py_lower("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot
  EXPECT_EQ(py_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(py_lower("\xCE\xA3"), "\xCF\x83");  // lone sigma is not final
  EXPECT_EQ(py_lower("\xE2\x84\xAA"), "k");     // KELVIN SIGN
  EXPECT_EQ(py_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");
  // True needs at least one cased character and no lower-case one. Digits and spaces are ignored,
  // but "123" and "" have no cased character.
  EXPECT_TRUE(py_isupper("ABC 1"));
  EXPECT_FALSE(py_isupper("ABc"));
  EXPECT_FALSE(py_isupper("123"));
  EXPECT_FALSE(py_isupper(""));
  EXPECT_TRUE(py_isupper("\xE2\x92\xB6"));  // Ⓐ has the Uppercase property
  EXPECT_FALSE(py_isupper("\xC7\x85"));     // ǅ is title case
  EXPECT_FALSE(py_isupper("A\xC7\x85"));
}

TEST(TextChars, SafeAgentIdAndClasses) {
  EXPECT_EQ(safe_agent_id("team/a.b"), "team_a_b");
  EXPECT_EQ(safe_agent_id(""), "");
  // The space and the final character each become a single '_', while the other non-ASCII
  // characters are kept as they are.
  EXPECT_EQ(safe_agent_id("a-b_c \xC2\xB2\xE2\x85\xAB\xC2\xBD\xE2\x82\xAC"), "a-b_c_\xC2\xB2\xE2\x85\xAB\xC2\xBD_");
  EXPECT_TRUE(py_isalnum(U'\u00B2'));
  EXPECT_FALSE(py_isalnum(U'_'));
  EXPECT_TRUE(py_is_word(U'_'));
  EXPECT_FALSE(py_isspace(U'\u200B'));
  EXPECT_TRUE(py_isspace(U'\u001F'));
  EXPECT_TRUE(py_isprintable(U' '));
  EXPECT_FALSE(py_isprintable(U'\u00A0'));
}

}  // namespace
}  // namespace vm

// The scoring loops' fast paths agree with the plain forms on texts around
// their 16-byte blocks: ASCII, upper case, non-ASCII, needles of every length.
TEST(TextFastPaths, ContainsAndLowerIntoMatchThePlainForms) {
  // Fixed seed. The pieces include characters just outside the letter ranges ('@', '['), a
  // two-letter piece, and multi-byte characters such as İ, whose lowered form is longer, so texts
  // of up to 69 pieces span several 16-byte blocks.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "b", "A", "Z", "z", "[", "@", " ", "ab", "é", "İ", "Σ", "ß"};
  auto text = [&](size_t parts) {
    std::string s;
    for (size_t i = 0; i < parts; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  // The buffer starts with stale contents and is reused every round, so py_lower_into must replace
  // what it holds, not append to it.
  std::string buffer = "stale contents";
  for (int round = 0; round < 3000; ++round) {
    std::string hay = text(rng() % 70), needle = text(rng() % 5);
    // Needles have 0 to 4 pieces, so the empty needle is included.
    EXPECT_EQ(vm::py_contains(hay, needle), hay.find(needle) != std::string::npos) << hay << " / " << needle;
    vm::py_lower_into(hay, buffer);
    EXPECT_EQ(buffer, vm::py_lower(hay)) << hay;
  }
  EXPECT_TRUE(vm::py_contains("abc", ""));
  EXPECT_FALSE(vm::py_contains("", "a"));
}
