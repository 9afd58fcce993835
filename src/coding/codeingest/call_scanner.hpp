// A linear scan equal to re.findall(r"(\w+)\.(\w+)\s*\(", text).
//
// The pattern itself costs quadratic time on long runs of word characters
// (every start inside a run rescans the run). The scan gives the same pairs:
// since "." and "(" are not word characters, a match can only take a whole
// word run as receiver (a later start inside the same run would meet the same
// run end), the whole next run as member, and the whole white-space run before
// "(". Matches end after "(", so the next search starts outside any run.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::codeingest {

std::vector<std::pair<std::string, std::string>> find_call_pairs(std::string_view text);

}  // namespace vm::codeingest
