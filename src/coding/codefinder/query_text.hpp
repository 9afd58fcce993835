// Small text scanners used by code search. Each one is exact for its Python
// counterpart (str.strip of the ASCII punctuation, the "[a-z0-9_]+" word runs,
// the camel-case split), so the search never needs a regex engine for them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vm::codefinder {

// The 32 printable ASCII characters that are neither letters, digits nor
// blanks (codes 33-47, 58-64, 91-96, 123-126).
bool is_ascii_punct(unsigned char c);
// s.strip(<ASCII punctuation>): only ASCII bytes are removed, so UTF-8 stays valid.
std::string_view strip_ascii_punct(std::string_view s);

// Calls f(word) for every maximal run of a-z, 0-9 and "_" in s, left to right
// (re.findall(r"[a-z0-9_]+", s); every other byte separates words).
template <class F>
void for_each_word_run(std::string_view s, F&& f) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool w = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!w) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n) {
      unsigned char d = static_cast<unsigned char>(s[j]);
      if (!((d >= 'a' && d <= 'z') || (d >= '0' && d <= '9') || d == '_')) break;
      ++j;
    }
    f(s.substr(i, j - i));
    i = j;
  }
}

// re.findall(r"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)", s). The third
// alternative can never win, because "[A-Z][a-z]*" already takes any capital.
std::vector<std::string_view> camel_parts(std::string_view s);

// The extension of the base name of `token` (text after the last "/"): from
// its last "." to the end, provided some character other than "." stands
// before that dot; otherwise empty.
std::string_view token_extension(std::string_view token);

// The integer value of a run of decimal digits of any script, saturated at
// INT64_MAX.
int64_t digits_value(std::string_view digits);

}  // namespace vm::codefinder
