// Differential tests of the text helpers against the machine's python3.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/python_oracle.hpp"

namespace vm {
namespace {

using vmtest::from_hex;
using vmtest::run_oracle;
using vmtest::split_on;
using vmtest::to_hex;

// Encodes one code point as UTF-8, so the per-code-point helpers and the string helpers can be fed
// the same character.
std::string utf8_of(char32_t cp) {
  std::string s;
  utf8_append(s, cp);
  return s;
}

// Labels a code point for failure messages as U+ with at least four hex digits, followed by ICU's
// name when ICU has one; otherwise the label is the number alone.
std::string char_name(char32_t cp) {
  char buf[128];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_charName(static_cast<UChar32>(cp), U_UNICODE_CHAR_NAME, buf, sizeof buf, &err);
  char hex[16];
  snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
  return std::string(hex) + (U_SUCCESS(err) && n > 0 ? " " + std::string(buf, static_cast<size_t>(n)) : "");
}

// "=" means unchanged; otherwise hex code points joined by ",".
std::string expected_mapping(const std::string& field, char32_t cp) {
  if (field == "=") return utf8_of(cp);
  std::string s;
  // Each listed hex value becomes one code point, so a one-to-many mapping yields several
  // characters; std::stoul throws on a field that is not hex.
  for (const auto& h : split_on(field, ',')) utf8_append(s, static_cast<char32_t>(std::stoul(h, nullptr, 16)));
  return s;
}

// Our answers for one code point, in the oracle's line layout minus the category.
std::string our_line(char32_t cp) {
  const std::string s = utf8_of(cp);
  std::string flags;
  flags += py_isspace(cp) ? '1' : '0';
  flags += py_isalnum(cp) ? '1' : '0';
  // Upper case is checked per character and on the one-character string: '1' when both say upper,
  // '0' when neither does, '?' when they disagree, so a disagreement always shows in the
  // comparison.
  flags += (py_isupper_char(cp) && py_isupper(s)) ? '1' : (py_isupper_char(cp) || py_isupper(s)) ? '?' : '0';
  flags += py_isprintable(cp) ? '1' : '0';
  // '=' when the id maker keeps the character, '_' when it replaces it with one underscore, '?'
  // for any other result.
  const std::string safe = safe_agent_id(s) == s ? "=" : safe_agent_id(s) == "_" ? "_" : "?";
  return flags + " " + to_hex(py_lower(s)) + " " + to_hex(py_upper(s)) + " " + safe;
}

// Builds Python's side from fields 1 to 4 of an oracle line, with field 0 left out, and turns the
// mapping fields into hex the same way our_line does.
std::string python_line(const std::vector<std::string>& f, char32_t cp) {
  return f[1] + " " + to_hex(expected_mapping(f[2], cp)) + " " + to_hex(expected_mapping(f[3], cp)) + " " + f[4];
}

TEST(TextPythonDiff, EveryCodePointAgreesWithPython) {
  const std::vector<std::string> lines = run_oracle("unicode_props.py", {});
  // The oracle leaves out the 0x800 surrogates, so there is one line per remaining code point:
  // 0x110000 - 0x800 = 1,112,064 lines.
  ASSERT_EQ(lines.size(), 0x110000u - 0x800u);
  std::vector<std::string> mismatches;
  std::map<std::string, int> newer_by_block;  // unassigned in Python's tables, assigned in ICU's
  size_t idx = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates are skipped here too, which keeps idx in step with the oracle's lines.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::vector<std::string> f = split_on(lines[idx++], ' ');
    ASSERT_EQ(f.size(), 5u) << char_name(cp);
    const std::string ours = our_line(cp);
    const std::string theirs = python_line(f, cp);
    if (f[0] == "Cn") {
      // Assigned after Python's Unicode version: the lag is accepted; only
      // report where it shows.
      if (ours != theirs) {
        // These disagreements are counted by ICU block name, with "?" when ICU gives none, and are
        // printed below instead of failing the test.
        const char* block =
            u_getPropertyValueName(UCHAR_BLOCK, ublock_getCode(static_cast<UChar32>(cp)), U_LONG_PROPERTY_NAME);
        ++newer_by_block[block ? block : "?"];
      }
      continue;
    }
    if (ours != theirs) mismatches.push_back(char_name(cp) + ": ours " + ours + ", python " + theirs);
  }
  // Only the first 40 mismatches are reported one by one; the count check that follows still fails
  // on any mismatch.
  for (size_t k = 0; k < mismatches.size() && k < 40; ++k) ADD_FAILURE() << mismatches[k];
  EXPECT_EQ(mismatches.size(), 0u);
  for (const auto& [block, n] : newer_by_block)
    std::cout << "[ info ] newer than Python's tables, answered from ICU: " << block << ": " << n << " code points\n";
}

// Random text mixing every white-space and line-break character with words,
// case pairs and sigma contexts.
std::vector<std::string> generated_texts(size_t count, uint32_t seed) {
  static const char32_t pool[] = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,    0x20,    0x85,  0xA0,  0x1680, 0x180E,
      0x2000, 0x2005, 0x200A, 0x200B, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,  0xFEFF,  'a',   'Z',   'i',    'I',
      '_',    '-',    '.',    '0',    '9',    0xE9,   0xC9,   0x130,  0x131,   0x3A3,   0x3C3, 0x3C2, 0x391,  0x1C5,
      0x2160, 0x24B6, 0xDF,   0x1E9E, 0x212A, 0x17F,  0x300,  0x345,  0x10400, 0x1F600, 0x660, 0xB2,
  };
  std::mt19937 rng(seed);
  // Each text is 0 to 14 code points long, and each code point is drawn uniformly from the pool.
  std::uniform_int_distribution<size_t> len(0, 14), pick(0, std::size(pool) - 1);
  // The fixed edge cases lead the list, so they are checked whatever the random draws give.
  std::vector<std::string> texts = {"", " ", "\r\n", "\n", "a\r", "\x1f", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3"};
  while (texts.size() < count) {
    std::string s;
    for (size_t k = len(rng); k > 0; --k) utf8_append(s, pool[pick(rng)]);
    texts.push_back(s);
  }
  return texts;
}

// Each part gets an 'h' in front and a ',' after it, so an empty list gives "" and a list with one
// empty part gives "h,"; different splits never join to the same string.
std::string joined_hex(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "h" + to_hex(p) + ",";
  return out;
}

TEST(TextPythonDiff, StrMethodsOnGeneratedText) {
  // A fixed seed makes the 20000 texts the same on every run, so any failure can be reproduced.
  const std::vector<std::string> texts = generated_texts(20000, 20240517);
  std::vector<std::string> input;
  for (const auto& t : texts) input.push_back(to_hex(t));
  const std::vector<std::string> answers = run_oracle("str_methods.py", input);
  ASSERT_EQ(answers.size(), texts.size());
  int failures = 0;
  // Reporting stops after 20 failing texts.
  for (size_t k = 0; k < texts.size() && failures < 20; ++k) {
    const std::string& s = texts[k];
    // The ten results for one text are joined with '|' in the layout the oracle's answer lines
    // must have, so a single string comparison checks them all.
    const std::string ours = joined_hex(py_split(s)) + "|" + joined_hex(py_splitlines(s)) + "|" + to_hex(py_strip(s)) +
                             "|" + to_hex(py_lower(s)) + "|" + to_hex(py_upper(s)) + "|" + (py_isupper(s) ? "1" : "0") +
                             "|" + to_hex(collapse_whitespace(s)) + "|" + std::to_string(cp_len(s)) + "|" +
                             joined_hex(py_split_sep(s, " ")) + "|" + to_hex(safe_agent_id(s));
    if (ours != answers[k]) {
      ++failures;
      ADD_FAILURE() << "text " << to_hex(s) << "\n ours   " << ours << "\n python " << answers[k];
    }
  }
}

}  // namespace
}  // namespace vm
