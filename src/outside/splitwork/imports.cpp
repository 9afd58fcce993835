/*
 * Reads a file's import statements line by line, with one regex set per language, and returns them
 * as records of module, imported names and 1-based line. extract_imports picks the branch by
 * language name or by family_of; record builds each map, split_names pulls the names out of a
 * comma list, and path_module turns a slash path into a dotted module name. A language with no
 * branch, or lines no pattern matches, add nothing, so the result may be an empty array.
 */
#include "outside/splitwork/imports.hpp"

#include <string>

#include "base/files.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "outside/splitwork/language.hpp"

namespace vm::outside {
namespace {

// line is 1-based; every caller passes the split index plus one.
Json record(std::string module, Json names, size_t line) {
  Json r = Json::object();
  r["module"] = std::move(module);
  r["names"] = std::move(names);
  r["line"] = static_cast<int64_t>(line);
  return r;
}

// Each comma part keeps only its first word with brackets stripped: "{x, y}" gives "x" and "y", "a
// as b" gives "a", and Python's "(a, b)" gives "a" and "b".
Json split_names(std::string_view text) {
  Json names = Json::array();
  for (const std::string& part : py_split_sep(text, ",")) {
    auto words = py_split(part);
    // A part that is only a bracket or is empty adds no name.
    if (!words.empty() && words[0] != "(" && words[0] != ")") {
      std::string w = py_strip_chars(words[0], "(){} ");
      if (!w.empty()) names.push_back(w);
    }
  }
  return names;
}

// "./lib/store.js" -> "lib.store"; "react" and "@scope/pkg" stay as written
// apart from "/" turning into ".".
std::string path_module(std::string spec) {
  // Only a spec starting with "./" or "../" counts as relative; any other spec is treated as a
  // package name.
  bool relative = spec.rfind("./", 0) == 0 || spec.rfind("../", 0) == 0;
  if (relative) {
    std::string out;
    for (const std::string& part : py_split_sep(spec, "/")) {
      // Empty, "." and ".." segments are dropped, so "../lib/x.ts" becomes "lib.x.ts" before its
      // extension is cut.
      if (part.empty() || part == "." || part == "..") continue;
      if (!out.empty()) out += '.';
      out += part;
    }
    spec = out;
    auto [root, ext] = py_splitext(spec);
    // Only these script extensions are removed: "./lib/store" gives "lib.store", because ".store"
    // is not among them.
    if (ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx" || ext == ".mjs") spec = root;
    return spec;
  }
  // A package path only has its slashes turned into dots: "@scope/pkg" gives "@scope.pkg".
  for (char& c : spec)
    if (c == '/') c = '.';
  return spec;
}

}  // namespace

Json extract_imports(std::string_view language, std::string_view content) {
  Json out = Json::array();
  auto lines = py_split_sep(content, "\n");
  if (language == "python") {
    static const Regex& from_re = *new Regex(R"re(^\s*from\s+(\.*[\w.]*)\s+import\s+(.+))re");
    static const Regex& import_re = *new Regex(R"re(^\s*import\s+(.+))re");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (auto m = from_re.match(lines[i])) {
        // groups[0] keeps any leading dots, so "from ..pkg import a" records "..pkg".
        out.push_back(record(*m->groups[0], split_names(*m->groups[1]), i + 1));
      } else if (auto m2 = import_re.match(lines[i])) {
        // "import a.b as c, d" gives one record each for "a.b" and "d", both with no names.
        for (const std::string& part : py_split_sep(*m2->groups[0], ",")) {
          auto words = py_split(part);
          if (!words.empty()) out.push_back(record(words[0], Json::array(), i + 1));
        }
      }
    }
  } else if (family_of(language) == SourceFamily::Script) {
    // The same pattern catches "export ... from" re-exports and "import type"; groups[0] is the
    // import clause and groups[1] the specifier.
    static const Regex& from_re = *new Regex(R"re(^\s*(?:import|export)\s+(?:type\s+)?(.*?)\s*from\s*['"]([^'"]+)['"])re");
    static const Regex& bare_re = *new Regex(R"re(^\s*import\s*['"]([^'"]+)['"])re");
    static const Regex& require_re = *new Regex(R"re(require\(\s*['"]([^'"]+)['"]\s*\))re");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (auto m = from_re.match(lines[i])) {
        out.push_back(record(path_module(*m->groups[1]), split_names(*m->groups[0]), i + 1));
      } else if (auto m2 = bare_re.match(lines[i])) {
        out.push_back(record(path_module(*m2->groups[0]), Json::array(), i + 1));
      } else {
        // Only lines with no import statement are searched for require calls, and every call on
        // such a line gives a record.
        for (const auto& m3 : require_re.finditer(lines[i]))
          out.push_back(record(path_module(*m3.groups[0]), Json::array(), i + 1));
      }
    }
  } else if (language == "c" || language == "cpp") {
    static const Regex& inc_re = *new Regex(R"re(^\s*#\s*include\s*[<"]([^>"]+)[>"])re");
    for (size_t i = 0; i < lines.size(); ++i)
      if (auto m = inc_re.match(lines[i])) {
        std::string path = *m->groups[0];
        auto [root, ext] = py_splitext(path);
        // The header extension is cut first, so "a/b.h" reaches path_module as "a/b" and gives
        // "a.b".
        if (ext == ".h" || ext == ".hpp" || ext == ".hh" || ext == ".hxx") path = root;
        out.push_back(record(path_module(path), Json::array(), i + 1));
      }
  } else if (language == "java" || language == "kotlin" || language == "scala" || language == "csharp") {
    // The line must hold nothing else; a trailing ".*" is left out of the group, so "import
    // java.util.*;" gives "java.util".
    static const Regex& imp_re = *new Regex(R"re(^\s*(?:import|using)\s+(?:static\s+)?([\w.]+)(?:\.\*)?\s*;?\s*$)re");
    for (size_t i = 0; i < lines.size(); ++i)
      if (auto m = imp_re.match(lines[i])) out.push_back(record(*m->groups[0], Json::array(), i + 1));
  } else if (language == "go") {
    static const Regex& one_re = *new Regex(R"re(^\s*import\s+(?:\w+\s+)?"([^"]+)")re");
    static const Regex& block_item = *new Regex(R"re(^\s*(?:\w+\s+)?"([^"]+)")re");
    // Set between a line that strips to exactly "import (" and the line ")"; each quoted path
    // inside that block is recorded.
    bool in_block = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string t = py_strip(lines[i]);
      if (in_block) {
        if (t == ")") {
          in_block = false;
          continue;
        }
        if (auto m = block_item.match(lines[i]))
          out.push_back(record(path_module(*m->groups[0]), Json::array(), i + 1));
      } else if (t == "import (") {
        in_block = true;
      } else if (auto m = one_re.match(lines[i])) {
        out.push_back(record(path_module(*m->groups[0]), Json::array(), i + 1));
      }
    }
  } else if (language == "rust") {
    static const Regex& use_re = *new Regex(R"re(^\s*(?:pub\s+)?use\s+([\w:]+))re");
    for (size_t i = 0; i < lines.size(); ++i)
      if (auto m = use_re.match(lines[i])) {
        std::string mod = *m->groups[0];
        while (mod.size() > 2 && mod.substr(mod.size() - 2) == "::") mod.resize(mod.size() - 2);
        std::string dotted;
        for (const std::string& part : py_split_sep(mod, "::")) {
          if (!dotted.empty()) dotted += '.';
          dotted += part;
        }
        out.push_back(record(dotted, Json::array(), i + 1));
      }
  }
  return out;
}

}  // namespace vm::outside
