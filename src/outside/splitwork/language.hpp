// Language detection of the chunking engine: a file's language is told by its
// extension alone (case-insensitive); unknown extensions read as "text".
#pragma once
#include <string>
#include <string_view>

namespace vm::outside {

std::string detect_language(std::string_view file_path);

// The chunker families: how a language's source is cut into chunks.
enum class SourceFamily { Python, Script, Brace, Lines };
SourceFamily family_of(std::string_view language);

}  // namespace vm::outside
