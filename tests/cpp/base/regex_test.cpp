/*
 * Fixed-subject tests of the Regex wrapper. They cover the row shapes of findall, how empty
 * matches advance, Python's classes and syntax, which characters IgnoreCase relates, anchored and
 * positional matching, regex_escape, errors for bad patterns, invalid UTF-8 and runaway
 * backtracking, and one compiled Regex used by several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/regex.hpp"

namespace vm {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// For patterns without groups, each findall row holds just the whole match.
Rows rows(std::initializer_list<std::string> whole) {
  Rows r;
  for (const auto& w : whole) r.push_back({w});
  return r;
}

TEST(Regex, FindallShapes) {
  EXPECT_EQ(Regex(R"(\b\w+\b)").findall("h\xC3\xA9llo, w_1 \xC2\xB2!"), rows({"h\xC3\xA9llo", "w_1", "\xC2\xB2"}));
  // With groups, each row has one field per group and no whole match.
  EXPECT_EQ(Regex(R"((\w+)\.(\w+)\s*\()").findall("x = os.path (1); a.b("), (Rows{{"os", "path"}, {"a", "b"}}));
  // A group that did not take part yields "" rather than a missing field, so every row has as many
  // fields as there are groups.
  EXPECT_EQ(Regex(R"((a)|(b))").findall("ab"), (Rows{{"a", ""}, {"", "b"}}));
  EXPECT_EQ(Regex(R"((?:from|import)\s+([\w.]+))").findall("from a.b import c"), rows({"a.b", "c"}));
}

TEST(Regex, EmptyMatchesFollowPython37) {
  // "$" matches before the final newline and again at the very end, giving two empty matches.
  EXPECT_EQ(Regex("$").findall("ab\n"), rows({"", ""}));
  // The empty matches fall at 0 and 1, "x" covers 2 to 3, and empty matches follow at 3, right
  // after it, and at 4, giving "-a-b--d-".
  EXPECT_EQ(Regex("x*").sub("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex("").sub("\xC3\xA9"
                          "a",
                          "|"),
            "|\xC3\xA9|a|");  // advances by code point
  // The word boundaries are at 0, 2, 3 and 5.
  EXPECT_EQ(Regex(R"(\b)").finditer("ab cd").size(), 4u);
}

TEST(Regex, ClassesMeanPythonsClasses) {
  // U+001C..U+001F are white space in Python, U+180E is not.
  EXPECT_EQ(Regex(R"(\s+)").sub("a\x1C\x1F"
                                "b\xE1\xA0\x8E"
                                "c",
                                " "),
            "a b\xE1\xA0\x8E"
            "c");
  EXPECT_EQ(Regex(R"(\d+)").findall("x\xD9\xA3\xD9\xA4 \xC2\xB2"), rows({"\xD9\xA3\xD9\xA4"}));
  // Word characters minus digits keep the underscore, so "c_" joins the second match.
  EXPECT_EQ(Regex(R"([^\W\d]+)").findall("ab12c_\xC3\xA9!"), rows({"ab", "c_\xC3\xA9"}));
  EXPECT_EQ(Regex(R"([\W\d]+)").findall("ab12c!"), rows({"12", "!"}));
  // Inside a class, \b is backspace and \v is vertical tab.
  EXPECT_EQ(Regex(R"([\b\v]+)")
                .findall("a\x08\x0b"
                         "b"),
            rows({"\x08\x0b"}));
  // {,2} means zero to two, so "aaa" gives "aa", then "a", then an empty match at the end.
  EXPECT_EQ(Regex(R"(a{,2})").findall("aaa"), rows({"aa", "a", ""}));
  EXPECT_EQ(Regex(R"(a{x})").findall("a{x}"), rows({"a{x}"}));
  // "[[:a]" is a class of '[', ':' and 'a', so "x" and "]" are left out.
  EXPECT_EQ(Regex(R"([[:a]+)").findall("x[:a]"), rows({"[:a"}));
  EXPECT_TRUE(Regex(R"(end\Z)").contains("the end"));
  EXPECT_FALSE(Regex(R"(end\Z)").contains("the end\n"));
  EXPECT_TRUE(Regex(R"(end$)").contains("the end\n"));
}

TEST(Regex, IgnoreCaseRelatesOnlyPythonsPairs) {
  const Regex yesterday("yesterday", Regex::IgnoreCase);
  EXPECT_TRUE(yesterday.contains("ye\xC5\xBFterday"));  // long s
  EXPECT_TRUE(yesterday.contains("YESTERDAY"));
  const Regex ki("ki", Regex::IgnoreCase);
  EXPECT_EQ(ki.findall("\xE2\x84\xAA\xC4\xB0 K\xC4\xB1 kI"), rows({"\xE2\x84\xAA\xC4\xB0", "K\xC4\xB1", "kI"}));
  const Regex lines(R"(\blines?\s*:?\s*(\d+))", Regex::IgnoreCase);
  EXPECT_EQ(lines.findall("see LINES: 12 and line 7"), rows({"12", "7"}));
  EXPECT_EQ(Regex("[a-z]+", Regex::IgnoreCase).findall("Ab\xC4\xB0\xC3\xA9x"), rows({"Ab\xC4\xB0", "x"}));
  // The scoped group switches case folding off for "c" only.
  EXPECT_EQ(Regex("(?i)ab(?-i:c)d").findall("ABcD ABCD"), rows({"ABcD"}));
  EXPECT_EQ(Regex("\xC3\xA9", Regex::IgnoreCase).findall("\xC3\x89\xC3\xA9"), rows({"\xC3\x89", "\xC3\xA9"}));
}

TEST(Regex, MatchFullmatchAndSearchFrom) {
  const Regex r(R"(\d+)");
  EXPECT_FALSE(r.match("a1").has_value());
  // match anchors at pos 1, so "12" ends at 3.
  EXPECT_EQ(r.match("a12", 1)->end, 3u);
  EXPECT_TRUE(r.fullmatch("123").has_value());
  EXPECT_FALSE(r.fullmatch("123a").has_value());
  EXPECT_TRUE(Regex("a|ab").fullmatch("ab").has_value());  // backtracks into the second branch
  EXPECT_EQ(r.search("1 22", 1)->start, 2u);
  // A start past the end gives no match rather than an error.
  EXPECT_FALSE(r.search("1", 5).has_value());
  EXPECT_TRUE(Regex(R"((?<=a)b)").search("ab", 1).has_value());  // look-behind sees before pos
}

TEST(Regex, EscapeQuotesRunTimeText) {
  EXPECT_EQ(regex_escape("a.b*c d-e_\xC3\xA9"), "a\\.b\\*c\\ d\\-e_\xC3\xA9");
  const std::string name = "x\\E.+(y)";
  EXPECT_EQ(Regex(regex_escape(name)).findall("1x\\E.+(y)2"), rows({name}));
  // "\b" before "*" needs a word character in front. That holds after "a" but not after "(", so
  // only the second "*args" matches.
  EXPECT_EQ(Regex(R"(\b)" + regex_escape("*args") + R"(\b)").findall("f(*args) a*args"), rows({"*args"}));
}

TEST(Regex, ErrorsAreErrorsNotNoMatch) {
  // Each pattern must throw when it is constructed, rather than compile into something that never
  // matches.
  for (const char* bad : {"(", "a)", "[a", R"(\q)", "(?x)a", "a(?i)b", R"(\N{DIGIT ONE})", "[z-a]"})
    EXPECT_THROW(Regex{bad}, Error) << bad;
  // Catastrophic backtracking hits the match limit and is reported.
  const Regex slow(R"(^(a+)+$)");
  // Nested quantifiers against a trailing "b" backtrack exponentially in 60, so the match limit
  // must raise the Runtime kind.
  const std::string subject = std::string(60, 'a') + "b";
  try {
    slow.search(subject);
    ADD_FAILURE() << "expected a limit error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Runtime);
  }
  // A subject that is not valid UTF-8 throws, and so does a start position inside a multibyte
  // character.
  EXPECT_THROW(Regex("a").search("\xFF"
                                 "a"),
               Error);
  EXPECT_THROW(Regex("a").search("\xC3\xA9"
                                 "a",
                                 1),
               Error);  // inside a character
}

TEST(Regex, SharedAcrossThreads) {
  // One const Regex is shared by all threads. Each thread builds its own subject and writes only
  // its own slot in counts, which is read after every join.
  const Regex r(R"((\w+)@(\w+))");
  std::vector<std::thread> threads;
  std::vector<size_t> counts(8);
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      std::string s;
      // 500 user@host pairs per thread make each findall return exactly 500 rows.
      for (int k = 0; k < 500; ++k) s += "u" + std::to_string(k) + "@h" + std::to_string(t) + " ";
      for (int rep = 0; rep < 20; ++rep) counts[t] = r.findall(s).size();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t c : counts) EXPECT_EQ(c, 500u);
}

}  // namespace
}  // namespace vm
