// Import statements of a source file, for the languages the chunker knows.
// Each record is {"module": dotted name, "names": [...], "line": n}. Module
// names are dotted like Python's: a relative Python import keeps its leading
// dots (".models"); a relative JavaScript path becomes the dotted path
// without "./", "../" and its extension ("./lib/store.js" -> "lib.store");
// "#include "a/b.h"" gives "a.b"; Rust "a::b" gives "a.b".
#pragma once
#include <string_view>

#include "base/json.hpp"

namespace vm::outside {

Json extract_imports(std::string_view language, std::string_view content);

}  // namespace vm::outside
