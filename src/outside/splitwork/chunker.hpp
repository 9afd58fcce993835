// The chunking engine: cuts one source file into chunks. Functions, methods
// and classes are found for Python, JavaScript/TypeScript and the brace
// languages (C, C++, Java, C#, Go, Rust, ...); code outside them, and every
// file of another language, is cut into fixed windows of lines.
//
// Each chunk is a map with the keys name, type ("function", "method", "class"
// or "block"), content, summary, keywords (empty; ingestion fills them),
// start_line and end_line (1-based, inclusive), calls (CallRecord maps:
// target, line, signature, parameters_passed, return_used_as), parameters
// ({name, type} maps), language, file_path and token_count. Chunks come in
// file order of their first line; a class chunk covers its methods, which
// also come as chunks of their own named "Class.method".
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vm::outside {

// Lines per window where no code unit is found.
inline constexpr int kWindowLines = 50;

class Chunker {
 public:
  explicit Chunker(std::string language) : language_(std::move(language)) {}
  const std::string& language() const { return language_; }
  // `content` is the whole file text with LF line ends.
  std::vector<Json> chunk_file(std::string_view content, std::string_view file_path) const;

 private:
  std::string language_;
};

struct Splitwork {
  static Chunker get_chunker(std::string_view language) { return Chunker(std::string(language)); }
};

}  // namespace vm::outside
