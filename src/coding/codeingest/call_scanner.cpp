#include "coding/codeingest/call_scanner.hpp"

#include "base/text.hpp"

namespace vm::codeingest {
namespace {

// The code point at `i` (and the offset after it), without moving `i`.
char32_t peek(std::string_view s, size_t i, size_t* next = nullptr) {
  size_t j = i;
  char32_t c = utf8_decode_next(s, j);
  if (next) *next = j;
  return c;
}

// End of the word run starting at `i` (i itself when no word character).
size_t word_run_end(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t next;
    if (!py_is_word(peek(s, i, &next))) break;
    i = next;
  }
  return i;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> find_call_pairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t run_end = word_run_end(s, i);
    if (run_end == i) {  // not a word character: the next start
      size_t next;
      peek(s, i, &next);
      i = next;
      continue;
    }
    // Receiver: the run [i, run_end). It needs "." then a member run.
    size_t resume = run_end;
    if (run_end < s.size() && s[run_end] == '.') {
      size_t m = run_end + 1;
      size_t m_end = word_run_end(s, m);
      if (m_end > m) {
        size_t k = m_end;
        while (k < s.size()) {
          size_t next;
          if (!py_isspace(peek(s, k, &next))) break;
          k = next;
        }
        if (k < s.size() && s[k] == '(') {
          out.emplace_back(std::string(s.substr(i, run_end - i)), std::string(s.substr(m, m_end - m)));
          i = k + 1;
          continue;
        }
      }
    }
    i = resume;
  }
  return out;
}

}  // namespace vm::codeingest
