/*
 * Maps a file path to a language name through a fixed extension table, and groups language names
 * into the chunker families. detect_language lower-cases the extension before comparing, so "X.PY"
 * reads as python. Anything not in the table becomes "text", which falls in the Lines family.
 */
#include "outside/splitwork/language.hpp"

#include <array>
#include <utility>

#include "base/files.hpp"

namespace vm::outside {
namespace {

// The array size must match the entry count. ".h" maps to "c", not "cpp".
constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kExtensions{{
    {".py", "python"},
    {".pyi", "python"},
    {".js", "javascript"},
    {".jsx", "javascript"},
    {".mjs", "javascript"},
    {".cjs", "javascript"},
    {".ts", "typescript"},
    {".tsx", "typescript"},
    {".c", "c"},
    {".h", "c"},
    {".cpp", "cpp"},
    {".cc", "cpp"},
    {".cxx", "cpp"},
    {".hpp", "cpp"},
    {".hh", "cpp"},
    {".hxx", "cpp"},
    {".java", "java"},
    {".cs", "csharp"},
    {".go", "go"},
    {".rs", "rust"},
    {".kt", "kotlin"},
    {".swift", "swift"},
    {".php", "php"},
    {".scala", "scala"},
    {".rb", "ruby"},
    {".md", "markdown"},
    {".json", "json"},
    {".yaml", "yaml"},
    {".yml", "yaml"},
    {".toml", "toml"},
    {".sh", "shell"},
    {".sql", "sql"},
    {".html", "html"},
    {".css", "css"},
}};

// Only ASCII letters are changed; every other byte is copied as it is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string detect_language(std::string_view file_path) {
  // The extension keeps its dot, as the table's keys do.
  std::string ext = ascii_lower(py_splitext(file_path).second);
  for (const auto& [e, lang] : kExtensions)
    if (ext == e) return std::string(lang);
  return "text";
}

SourceFamily family_of(std::string_view language) {
  if (language == "python") return SourceFamily::Python;
  if (language == "javascript" || language == "typescript") return SourceFamily::Script;
  if (language == "c" || language == "cpp" || language == "java" || language == "csharp" || language == "go" ||
      language == "rust" || language == "kotlin" || language == "swift" || language == "php" || language == "scala")
    return SourceFamily::Brace;
  // markdown, json, yaml, "text" and any name not listed above are cut into line windows.
  return SourceFamily::Lines;
}

}  // namespace vm::outside
