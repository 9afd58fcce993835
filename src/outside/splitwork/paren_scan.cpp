/*
 * Walks from an opening bracket across lines, counting (, [ and { together as one depth, until a
 * closer brings the depth back to zero. Quoted text is copied but not counted, so a ")" inside a
 * string does not end the span. The outer brackets are left out of inner; if the file ends first,
 * closed stays false.
 */
#include "outside/splitwork/paren_scan.hpp"

namespace vm::outside::detail {

ParenSpan scan_parens(const SourceLines& src, size_t line, size_t col) {
  ParenSpan out;
  int depth = 0;
  char quote = 0;
  for (size_t l = line; l < src.size(); ++l) {
    std::string_view text = src.lines[l];
    size_t c = l == line ? col : 0;
    for (; c < text.size(); ++c) {
      char ch = text[c];
      if (quote) {
        // A backslash copies the next byte too, so an escaped quote does not end the string.
        if (ch == '\\') {
          out.inner += ch;
          if (c + 1 < text.size()) out.inner += text[++c];
          continue;
        }
        if (ch == quote) quote = 0;
        out.inner += ch;
        continue;
      }
      if (ch == '"' || ch == '\'' || ch == '`') {
        quote = ch;
        out.inner += ch;
        continue;
      }
      if (ch == '(' || ch == '[' || ch == '{') {
        if (depth++ == 0) continue;  // the opening bracket itself
      } else if (ch == ')' || ch == ']' || ch == '}') {
        // The closer that returns depth to zero is left out of inner, and close_col points just
        // past it.
        if (--depth == 0) {
          out.close_line = l;
          out.close_col = c + 1;
          out.closed = true;
          return out;
        }
      }
      out.inner += ch;
    }
    quote = 0;  // strings do not run across lines here
    out.inner += '\n';
    out.close_line = l;
  }
  return out;
}

}  // namespace vm::outside::detail
