// Scanning a bracketed span across lines, skipping quoted strings.
#pragma once
#include <string>

#include "outside/splitwork/chunk_parts.hpp"

namespace vm::outside::detail {

struct ParenSpan {
  std::string inner;      // text between the brackets, lines joined by "\n"
  size_t close_line = 0;  // line of the closing bracket (the last line when unclosed)
  size_t close_col = 0;   // byte column just after it
  bool closed = false;
};

// `col` is the byte column of the opening bracket on line `line`.
ParenSpan scan_parens(const SourceLines& src, size_t line, size_t col);

}  // namespace vm::outside::detail
