// Rewrites a Python re pattern into PCRE2 source with the same meaning under
// PCRE2_UTF without PCRE2_UCP or PCRE2_CASELESS (see regex.hpp).
#pragma once
#include <string>
#include <string_view>

namespace vm::regex_detail {

// Throws Error(Value) for syntax Python rejects or this rewrite does not
// support (verbose and ASCII/locale modes, \N{...}).
std::string translate_python_pattern(std::string_view pattern, bool ignore_case);

}  // namespace vm::regex_detail
