// What the store's own files must hold before anything reads them. A file
// whose JSON does not have the shape the store wrote is a failed load: the
// store moves it aside and goes on without it, like any corrupt file, so no
// later lookup meets a missing key or a value of the wrong kind.
#pragma once
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace vm::chunkvault {

// A context file: {"order": int, "context": {"file_path": str, ...},
// "imports": [{"module": str, "names"?: [...], ...}], "source": any}. The
// parsed document, or nullopt when the text is not JSON or has another shape.
std::optional<Json> parse_context_file(std::string_view text);

// A cached chunk: a map whose "vector", when present, is a list of numbers.
std::optional<Json> parse_cached_chunk(std::string_view text);

// The global index: a map.
std::optional<Json> parse_global_index(std::string_view text);

}  // namespace vm::chunkvault
