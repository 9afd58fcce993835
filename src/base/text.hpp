// Text rules of Python's str, on valid UTF-8 in std::string. Lengths, slices
// and "first n characters" count code points.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

// UTF-8 helpers. decode_next returns the code point at `i` and advances it;
// the input is assumed valid.
char32_t utf8_decode_next(std::string_view s, size_t& i);
void utf8_append(std::string& out, char32_t cp);
bool utf8_valid(std::string_view s);
// open(..., encoding="utf-8", errors="replace"): one U+FFFD per maximal
// ill-formed subpart.
std::string utf8_replace_invalid(std::string_view bytes);
// Strict decode: throws UnicodeDecodeErrorEx with Python's message
// ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte").
void utf8_require_valid(std::string_view bytes);
// Decodes the code point at s[i] and advances i; throws like utf8_require_valid.
char32_t utf8_decode_strict(std::string_view s, size_t& i);

// Character classes.
bool py_isspace(char32_t c);       // Python's 29 white-space code points
bool py_isalnum(char32_t c);       // general category L* or N*
bool py_isupper_char(char32_t c);  // Uppercase property
bool py_isprintable(char32_t c);
bool py_is_word(char32_t c);  // re's \w: isalnum or "_"

// str methods.
std::vector<std::string> py_split(std::string_view s);                            // split()
std::vector<std::string> py_split_sep(std::string_view s, std::string_view sep);  // split(sep); "" -> ValueError
std::string py_strip(std::string_view s);                                         // strip()
// strip() as the part of `s` it keeps: costs the white space it drops, not the text.
std::string_view py_strip_view(std::string_view s);
std::string py_strip_chars(std::string_view s, std::string_view chars);           // strip(chars)
std::vector<std::string> py_splitlines(std::string_view s);
std::string py_lower(std::string_view s);  // full Unicode lower(), root locale
// py_lower into a reused buffer (no allocation once it is large enough):
// for scoring loops that lower many texts.
void py_lower_into(std::string_view s, std::string& out);
// `needle in hay` (a byte-wise substring test; "" is in every text).
bool py_contains(std::string_view hay, std::string_view needle);
std::string py_upper(std::string_view s);
bool py_isupper(std::string_view s);                             // str.isupper()
size_t py_count(std::string_view hay, std::string_view needle);  // non-overlapping; "" -> len+1
std::string py_replace(std::string_view s, std::string_view old, std::string_view repl);
std::string collapse_whitespace(std::string_view s);  // " ".join(s.split())

// Code points.
size_t cp_len(std::string_view s);
// s[start:stop] with Python's slice rules (negative bounds, clamping).
std::string cp_slice(std::string_view s, std::optional<int64_t> start, std::optional<int64_t> stop);

// The safe agent id: every code point that is not L*, N*, "-" or "_" becomes "_".
std::string safe_agent_id(std::string_view agent_id);

}  // namespace vm
