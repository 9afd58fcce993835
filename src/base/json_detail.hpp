// Pieces shared by the JSON reader, writer, number-list fast path and the
// Python-style repr: one place for each text rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vm::json_detail {

// Nesting limit for reading, writing, repr and comparison. Python stops near
// 1000 with RecursionError; we allow more and raise the same kind of error
// (a RuntimeError) instead of overflowing the stack.
inline constexpr size_t kMaxDepth = 10000;

// Strict UTF-8 check with Python's UnicodeDecodeError text
// ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte").
void require_utf8(std::string_view bytes);

// Decodes the code point at s[i] (a lead byte >= 0x80) and advances i.
// Throws the same UnicodeDecodeError as require_utf8 on a bad sequence.
char32_t decode_utf8_at(std::string_view s, size_t& i);

// float.__repr__ without the sign handling of specials: writes the shortest
// round-trip text of a finite value into buf (at least 32 bytes), returns the
// end. NaN and infinities are the caller's business.
char* write_finite_float(char* buf, double v);

// Number token per json's grammar: -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
struct NumberToken {
  size_t end = 0;     // one past the last byte
  bool is_float = false;
  bool ok = false;    // false: no number starts here
};
NumberToken scan_number(std::string_view s, size_t begin);
// Float value of a scanned token the way float() reads it: beyond the range
// gives +-inf, below it +-0.0.
double float_from_token(std::string_view token);

// Parses the string literal whose opening quote is at s[i]; leaves i after
// the closing quote. Throws JsonDecodeError with Python's messages.
void parse_string(std::string_view s, size_t& i, std::string& out);

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// Python's repr of bytes (b'..'), for str() of a binary value.
void bytes_repr_append(std::string& out, const Json::binary_t& b);

[[noreturn]] void throw_depth(const char* while_doing);

}  // namespace vm::json_detail
