// Differential fuzz test of the regex wrapper against python3's re: findall
// and sub over the patterns the system uses and the class and case edge
// cases, on generated subjects.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "support/python_oracle.hpp"

namespace vm {
namespace {

using vmtest::run_oracle;
using vmtest::to_hex;

// Only whether flags is nonzero reaches Python, as 0 or 1, so IgnoreCase is the only flag the
// table uses.
struct Case {
  std::string pattern;
  unsigned flags;
};

// These cover empty-matching patterns, look-around, inline and scoped flags, named and numbered
// back references, Python-only syntax such as {,2} and \Z, non-ASCII literals under IgnoreCase and
// an escaped run-time text.
std::vector<Case> pattern_table() {
  const unsigned I = Regex::IgnoreCase;
  return {
      {R"(\b\w+\b)", 0},
      {R"([a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$))", 0},
      {R"((\w+)\.(\w+)\s*\()", 0},
      {R"((?:from|import)\s+([\w.]+))", 0},
      {R"(\blines?\s*:?\s*(\d+))", I},
      {R"(\s+)", 0},
      {R"($)", 0},
      {R"([a-z0-9_]+)", 0},
      {R"(\bdef\s+(\w+))", 0},
      {R"(\b\w)", 0},
      {R"(\B\w+)", 0},
      {R"(\W+)", 0},
      {R"(\S+)", 0},
      {R"(\d+)", 0},
      {R"(\D+)", 0},
      {R"([a-z]+)", I},
      {R"([A-Z]+)", I},
      {R"(yesterday|last\s+week|(\d+)\s+days?\s+ago)", I},
      {R"(\bki\w*)", I},
      {R"(\bs\w+)", I},
      {R"([^\W\d_]+)", 0},
      {R"([\W\d]+)", 0},
      {R"([^\S\n]+)", 0},
      {R"(x*)", 0},
      {R"(\b)", 0},
      {R"(\B)", 0},
      {R"(^\w+)", 0},
      {R"((?m)^\w+$)", 0},
      {R"(\w+$)", 0},
      {R"(\w+\Z)", 0},
      {R"([\s.]+)", 0},
      {R"((a)|(b)?)", 0},
      {R"([^a-z\s]+)", I},
      {R"((?i)[k-s]+)", 0},
      {R"(.)", 0},
      {R"(\w+(?=\())", 0},
      {R"((?<=\.)\w+)", 0},
      {R"(\b)" + regex_escape("*args") + R"(\b)", 0},
      {"\xC3\xA9+|\xCF\x83+|\xC3\x9F", I},
      {R"(\w{2,}|\d{,2})", 0},
      {R"((?P<w>\w)(?P=w))", 0},
      {R"((\w)\1)", 0},
      {R"(\x4b\u00e9?|\101)", I},
      {R"([\u00c0-\u00ff]+)", I},
      {R"([^\w\s]+)", 0},
      {R"(\w+?\d)", 0},
      {R"((?:\S+\s*){2})", 0},
  };
}

// Subjects built from whole words and single characters that stress the
// classes: Python's white space (U+001C..U+001F) against PCRE's (U+180E),
// letters and numbers outside ASCII, marks and connectors that are not \w,
// and the four characters IGNORECASE relates to ASCII letters.
std::vector<std::string> subjects(size_t count, uint32_t seed) {
  // Tokens are joined without separators, so words fuse with digits and symbols and create
  // boundary cases, for example "def" and "42" giving "def42".
  static const char* const tokens[] = {
      "def",
      "from",
      "import",
      "line",
      "Lines",
      "LINE:",
      "yesterday",
      "YE\xC5\xBFTERDAY",
      "last week",
      "3 days ago",
      "XMLParser",
      "getHTTPResponse",
      "os.path",
      "(",
      ")",
      ".",
      ":",
      "_",
      "-",
      "*",
      "*args",
      "/",
      "a",
      "b",
      "x",
      "xx",
      "K",
      "k",
      "s",
      "S",
      "i",
      "I",
      "Z",
      "0",
      "7",
      "42",
      " ",
      "  ",
      "\t",
      "\n",
      "\r",
      "\x1c",
      "\x1d",
      "\x1e",
      "\x1f",
      "\x0b",
      "\x0c",
      "\xC2\x85",
      "\xC2\xA0",
      "\xE1\xA0\x8E",
      "\xE2\x80\x8B",
      "\xE3\x80\x80",
      "\xE2\x80\xA8",
      "\xC3\xA9",
      "\xC3\x89",
      "\xC3\x9F",
      "\xE1\xBA\x9E",
      "\xCE\xA3",
      "\xCF\x83",
      "\xCF\x82",
      "\xC4\xB0",
      "\xC4\xB1",
      "\xC5\xBF",
      "\xE2\x84\xAA",
      "\xE4\xB8\xAD",
      "\xC2\xB2",
      "\xE2\x85\xAB",
      "\xD9\xA1",
      "\xEF\xBC\x95",
      "\xCC\x81",
      "\xE2\x80\xBF",
      "\xF0\x9F\x98\x80",
      "\xF0\x90\x90\x80",
      "\xC7\x85",
      "ki",
      "sk",
      "KI",
      "A",
      "\xC3\xA0",
      "\xC5\xB8",
      "\xC3\xBF",
  };
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> len(0, 12), pick(0, std::size(tokens) - 1);
  // Fixed subjects, including the empty one, come first. Random ones of 0 to 12 tokens fill the
  // rest from a seeded engine.
  std::vector<std::string> out = {"", "\n", "ab\n", "a.b(", "from  x.y_z import q"};
  while (out.size() < count) {
    std::string s;
    for (size_t k = len(rng); k > 0; --k) s += tokens[pick(rng)];
    out.push_back(s);
  }
  return out;
}

// Rows are joined with ';' and fields with ','. Each field is "h" plus hex, so a row with one
// empty field reads "h" rather than vanishing. The rows are followed by "|" and the hex of sub
// with "<R>". Python's answer must use the same encoding.
std::string our_answer(const Regex& rx, const std::string& s) {
  std::string rows;
  bool first_row = true;
  for (const auto& row : rx.findall(s)) {
    if (!first_row) rows += ';';
    first_row = false;
    bool first_field = true;
    for (const auto& field : row) {
      if (!first_field) rows += ',';
      first_field = false;
      rows += "h" + to_hex(field);
    }
  }
  return rows + "|" + to_hex(rx.sub(s, "<R>"));
}

TEST(RegexPythonDiff, FindallAndSubAgreeWithPython) {
  const std::vector<Case> table = pattern_table();
  const std::vector<std::string> subs = subjects(1500, 7731);
  std::vector<std::string> input;
  for (const auto& c : table)
    for (const auto& s : subs) input.push_back(to_hex(c.pattern) + " " + (c.flags ? "1" : "0") + " " + to_hex(s));
  const std::vector<std::string> answers = run_oracle("re_findall_sub.py", input);
  ASSERT_EQ(answers.size(), input.size());
  size_t k = 0;
  for (const auto& c : table) {
    // Each pattern is compiled once and reused for every subject.
    const Regex rx(c.pattern, c.flags);
    int failures = 0;
    for (const auto& s : subs) {
      const std::string ours = our_answer(rx, s);
      // The first three mismatches per pattern are reported. Any reported failure already fails
      // the test, so later ones need no count.
      if (ours != answers[k] && failures++ < 3)
        ADD_FAILURE() << "pattern " << c.pattern << " flags " << c.flags << " subject hex " << to_hex(s) << "\n ours   "
                      << ours << "\n python " << answers[k];
      // k advances for every subject, matched or not, to stay aligned with the input order.
      ++k;
    }
  }
}

}  // namespace
}  // namespace vm

namespace vm {
namespace {

// Every code point each single-character pattern matches, over the whole
// code space. The classes must equal Python's (PCRE2 and Python share
// Unicode 14 here), and under IGNORECASE the ASCII letters must relate to
// exactly the characters Python relates them to.
TEST(RegexPythonDiff, ClassMembersOverEveryCodePoint) {
  const unsigned I = Regex::IgnoreCase;
  std::vector<Case> patterns;
  // Each lowercase ASCII letter alone under IgnoreCase lists every code point treated as the same
  // letter.
  for (char c = 'a'; c <= 'z'; ++c) patterns.push_back({std::string(1, c), I});
  for (const char* p : {"[a-z]", "[A-Z]", "\xC3\xA9", "\xC3\x9F", "\xCF\x83", "\xC4\xB1", "\xC4\xB0", "\xE2\x84\xAA",
                        "\xC7\x85", "\xC2\xB5", "[^\\W\\d_a-z]"})
    patterns.push_back({p, I});
  for (const char* p : {"\\w", "\\W", "\\d", "\\D", "\\s", "\\S", "[^\\W\\d_]", "[\\w\\s]", ".", "[^\\S\\n]"})
    patterns.push_back({p, 0});
  std::vector<std::string> input;
  // The flag comes first here, unlike the findall input.
  for (const auto& c : patterns) input.push_back(std::string(c.flags ? "1 " : "0 ") + to_hex(c.pattern));
  const std::vector<std::string> answers = run_oracle("re_class_members.py", input);
  ASSERT_EQ(answers.size(), patterns.size());

  // Surrogates are skipped because UTF-8 cannot encode them. Code points are appended in ascending
  // order, so matches arrive ascending and neighbours can be merged.
  std::string subject;
  for (char32_t cp = 0; cp < 0x110000; ++cp)
    if (cp < 0xD800 || cp > 0xDFFF) utf8_append(subject, cp);
  for (size_t k = 0; k < patterns.size(); ++k) {
    std::vector<std::pair<char32_t, char32_t>> runs;
    // Each pattern consumes one code point, decoded at the match start. Consecutive code points
    // extend the last run. Across the surrogate gap, D7FF and E000 are not consecutive and start a
    // new run.
    for (const RegexMatch& m : Regex(patterns[k].pattern, patterns[k].flags).finditer(subject)) {
      size_t i = m.start;
      const char32_t cp = utf8_decode_next(subject, i);
      if (!runs.empty() && runs.back().second + 1 == cp) runs.back().second = cp;
      else runs.emplace_back(cp, cp);
    }
    std::string ours;
    for (const auto& [lo, hi] : runs) {
      char buf[32];
      // Runs are written as lowercase hex "lo-hi" and joined by commas, for example "30-39" for
      // the ASCII digits.
      snprintf(buf, sizeof buf, "%x-%x", static_cast<unsigned>(lo), static_cast<unsigned>(hi));
      ours += (ours.empty() ? "" : ",") + std::string(buf);
    }
    EXPECT_EQ(ours, answers[k]) << "pattern " << patterns[k].pattern << " flags " << patterns[k].flags;
  }
}

}  // namespace
}  // namespace vm
