/*
 * Tests the source splitting layer: language detection from file names, the per-language chunkers,
 * and import extraction. A chunker turns a file's text into an ordered list of Json chunks. Each
 * chunk carries a name, type and 1-based inclusive line range, along with summary, parameters and
 * call records. Code outside any function or class becomes a block named after the file stem and
 * its first line. Languages without a structural chunker fall back to fixed windows of lines. The
 * helpers below compare only each chunk's name, type and line range, in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside/splitwork/chunker.hpp"
#include "outside/splitwork/imports.hpp"
#include "outside/splitwork/language.hpp"

using vm::Json;
using vm::outside::detect_language;
using vm::outside::extract_imports;
using vm::outside::Splitwork;

namespace {

struct Brief {
  std::string name, type;
  int64_t start, end;
};

// Reads the four fields every chunk is expected to have; a chunk missing one makes get throw.
std::vector<Brief> briefs(const std::vector<Json>& chunks) {
  std::vector<Brief> out;
  for (const Json& c : chunks)
    out.push_back({c["name"].get<std::string>(), c["type"].get<std::string>(), c["start_line"].get<int64_t>(),
                   c["end_line"].get<int64_t>()});
  return out;
}

void expect_units(const std::vector<Json>& chunks, const std::vector<Brief>& want) {
  auto got = briefs(chunks);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
    // A range mismatch is tagged with the expected name, which is easier to find than an index.
    EXPECT_EQ(got[i].start, want[i].start) << want[i].name;
    EXPECT_EQ(got[i].end, want[i].end) << want[i].name;
  }
}

}  // namespace

TEST(DetectLanguage, ByExtension) {
  // The last extension alone decides, case-insensitively: B.TS is typescript, .h is c, and a name
  // with no extension, a dot file or .tar.gz is text.
  const std::vector<std::pair<std::string, std::string>> cases = {{"src/app.py", "python"}, {"a/B.TS", "typescript"},
                                                                  {"x.tsx", "typescript"},  {"m.js", "javascript"},
                                                                  {"lib.c", "c"},           {"lib.h", "c"},
                                                                  {"w.cpp", "cpp"},         {"Main.java", "java"},
                                                                  {"main.go", "go"},        {"lib.rs", "rust"},
                                                                  {"README", "text"},       {".env", "text"},
                                                                  {"notes.md", "markdown"}, {"archive.tar.gz", "text"}};
  for (const auto& [path, lang] : cases) EXPECT_EQ(detect_language(path), lang) << path;
}

TEST(Chunker, PythonFunctionsClassesAndMethods) {
  const std::string src =
      "import os\n"
      "from .models import Item, Order\n"
      "\n"
      "@cache\n"
      "def load(path, *, mode='r'):\n"
      "    \"\"\"Load a file.\"\"\"\n"
      "    data = read_all(path)\n"
      "\n"
      "    return parse(data)\n"
      "\n"
      "class Store(Base):\n"
      "    def save(self, item):\n"
      "        self.db.insert(item)\n"
      "\n"
      "    async def flush(self):\n"
      "        text = '''\n"
      "not code\n"
      "'''\n"
      "        return text\n"
      "\n"
      "x = load('a')\n";
  auto chunks = Splitwork::get_chunker("python").chunk_file(src, "pkg/store.py");
  expect_units(chunks, {{"store_block_1", "block", 1, 2},
                        {"load", "function", 4, 9},
                        {"Store", "class", 11, 19},
                        {"Store.save", "method", 12, 13},
                        {"Store.flush", "method", 15, 19},
                        {"store_block_21", "block", 21, 21}});
  const Json& load = chunks[1];
  // The summary is the docstring's text without its quotes.
  EXPECT_EQ(load["summary"], "Load a file.");
  // The bare * is not a parameter and mode's default stays out of its name, so two parameters
  // remain.
  EXPECT_EQ(load["parameters"].size(), 2u);
  EXPECT_EQ(load["parameters"][0]["name"], "path");
  EXPECT_EQ(load["parameters"][1]["name"], "mode");
  ASSERT_EQ(load["calls"].size(), 2u);
  EXPECT_EQ(load["calls"][0]["target"], "read_all");
  EXPECT_EQ(load["calls"][0]["line"], 7);
  // read_all's result is assigned to data, while parse's is returned, which is recorded as return.
  EXPECT_EQ(load["calls"][0]["return_used_as"], "data");
  EXPECT_EQ(load["calls"][1]["return_used_as"], "return");
  // A dotted receiver stays part of the call target, and self counts as a parameter.
  EXPECT_EQ(chunks[3]["calls"][0]["target"], "self.db.insert");
  EXPECT_EQ(chunks[3]["parameters"][0]["name"], "self");
  for (const char* key : {"name", "type", "content", "summary", "keywords", "start_line", "end_line", "calls",
                          "parameters", "language", "file_path", "token_count"})
    EXPECT_TRUE(load.contains(key)) << key;
}

TEST(Chunker, TypeScriptFunctionsArrowsAndClassMethods) {
  const std::string src =
      "import { api } from './lib/api';\n"
      "// Keeps items.\n"
      "export class Store {\n"
      "  private items: string[] = [];\n"
      "  async save(item: string, opts?: Options): Promise<void> {\n"
      "    const s = \"}\";\n"
      "    await api.post(item);\n"
      "  }\n"
      "}\n"
      "export function load(path: string) {\n"
      "  return fetch(path);\n"
      "}\n"
      "const save = async (x) => {\n"
      "  return x;\n"
      "};\n"
      "const twice = (x) => x * 2;\n";
  auto chunks = Splitwork::get_chunker("typescript").chunk_file(src, "src/store.ts");
  // The "}" inside the string in save does not close the method, and the field line becomes no
  // chunk. An arrow function with a block body counts as a function named by its variable, while
  // the one-line arrow twice falls into the trailing block.
  expect_units(chunks, {{"store_block_1", "block", 1, 2},
                        {"Store", "class", 3, 9},
                        {"Store.save", "method", 5, 8},
                        {"load", "function", 10, 12},
                        {"save", "function", 13, 15},
                        {"store_block_16", "block", 16, 16}});
  // The comment line right above the class becomes its summary even though that line also lies in
  // block 1–2.
  EXPECT_EQ(chunks[1]["summary"], "Keeps items.");
  EXPECT_EQ(chunks[2]["parameters"][1]["name"], "opts");
  // The optional marker is dropped, leaving opts with type Options.
  EXPECT_EQ(chunks[2]["parameters"][1]["type"], "Options");
  EXPECT_EQ(chunks[2]["calls"][0]["target"], "api.post");
}

TEST(Chunker, CFamilyAndGo) {
  const std::string cpp =
      "#include \"store.h\"\n"
      "namespace app {\n"
      "class Store {\n"
      " public:\n"
      "  void save(const Item& item) {\n"
      "    db_->insert(item);\n"
      "  }\n"
      "};\n"
      "int Store::count() const {\n"
      "  if (x) { return 1; }\n"
      "  return 0;\n"
      "}\n"
      "static int helper(int a, char* b[]);\n"
      "}\n";
  auto chunks = Splitwork::get_chunker("cpp").chunk_file(cpp, "store.cpp");
  expect_units(chunks, {{"store_block_1", "block", 1, 2},
                        {"Store", "class", 3, 8},
                        {"Store.save", "method", 5, 7},
                        {"Store.count", "method", 9, 12},
                        {"store_block_13", "block", 13, 14}});
  // The -> member access is written with a dot in the call target.
  EXPECT_EQ(chunks[2]["calls"][0]["target"], "db_.insert");
  EXPECT_EQ(chunks[2]["parameters"][0]["name"], "item");

  const std::string go =
      "package main\n"
      "func (s *Store) Save(item string) error {\n"
      "\treturn s.db.Insert(item)\n"
      "}\n"
      "func main() {\n"
      "\tfmt.Println(\"{\")\n"
      "}\n";
  auto gchunks = Splitwork::get_chunker("go").chunk_file(go, "main.go");
  // The receiver type turns Save into the method Store.Save, the "{" in main's string does not
  // open a scope, and the package line is a block named after the stem main.
  expect_units(gchunks, {{"main_block_1", "block", 1, 1}, {"Store.Save", "method", 2, 4}, {"main", "function", 5, 7}});
}

TEST(Chunker, CallsOnOneLine) {
  // Many calls on one line, as a minified file has them: each call's
  // arguments end at its own ")" (or, with none, at the line's end, white
  // space dropped), are cut to 160 bytes, and the name its result is
  // assigned to is the last word before the "=".
  std::string ys;
  // Sixty repeats of "y, " make 180 bytes, enough to pass the 160-byte cut.
  for (int i = 0; i < 60; ++i) ys += "y, ";
  const std::string line = "function t(a) {var x = f(g(a), \"s)\"); a.b=c(1),d=e(2); return m.n(a); z == q(2); "
                           "w = p(\u00a0 b\u00a0); long(" + ys + "y); u(v(1, 2   ";
  auto chunks = Splitwork::get_chunker("javascript").chunk_file(line, "t.js");
  // The whole line is one function, so all its calls come from a single chunk.
  ASSERT_EQ(chunks.size(), 1u);
  struct Want {
    std::string target, signature, passed, used_as;
  };
  // Calls are listed in the order their names appear, so f precedes g and u precedes v. The string
  // "s)" reads as two spaces, so its ")" does not close f's call. z == q(2) is no assignment, and
  // the non-breaking spaces around p's argument are trimmed. long is cut to 160 bytes both in its
  // signature and in its arguments. u and v, left open at the line's end, each get a closing ")"
  // in their signatures.
  const std::vector<Want> want = {
      {"f", "f(g(a), \"  \")", "g(a), \"  \"", "x"},
      {"g", "g(a)", "a", ""},
      {"c", "c(1)", "1", "a.b"},
      {"e", "e(2)", "2", "a.b=c(1),d"},
      {"m.n", "m.n(a)", "a", ""},
      {"q", "q(2)", "2", ""},
      {"p", "p(b)", "b", "w"},
      {"long", ("long(" + ys).substr(0, 160), ys.substr(0, 160), ""},
      {"u", "u(v(1, 2)", "v(1, 2", ""},
      {"v", "v(1, 2)", "1, 2", ""},
  };
  const Json& calls = chunks[0]["calls"];
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i]["target"], want[i].target) << i;
    EXPECT_EQ(calls[i]["signature"], want[i].signature) << i;
    EXPECT_EQ(calls[i]["parameters_passed"], want[i].passed) << i;
    EXPECT_EQ(calls[i]["return_used_as"], want[i].used_as) << i;
  }
}

TEST(Chunker, OtherLanguagesUseLineWindows) {
  std::string text;
  for (int i = 1; i <= 120; ++i) text += "line " + std::to_string(i) + "\n";
  auto chunks = Splitwork::get_chunker("text").chunk_file(text, "notes.txt");
  // Lines are cut into windows of 50, each named by its first line, and the last window holds the
  // 20 lines that remain.
  expect_units(chunks, {{"notes_block_1", "block", 1, 50},
                        {"notes_block_51", "block", 51, 100},
                        {"notes_block_101", "block", 101, 120}});
  // Empty and whitespace-only input give no chunks at all, not one empty block.
  EXPECT_TRUE(Splitwork::get_chunker("python").chunk_file("", "e.py").empty());
  EXPECT_TRUE(Splitwork::get_chunker("text").chunk_file("\n\n  \n", "e.txt").empty());
}

TEST(Imports, PerLanguage) {
  auto mods = [](const Json& recs) {
    std::vector<std::string> out;
    for (const Json& r : recs) out.push_back(r["module"].get<std::string>());
    return out;
  };
  // One import statement can name several modules and aliases are dropped. The unclosed
  // parenthesised from-import still yields its module a.b.
  EXPECT_EQ(mods(extract_imports("python", "import os, sys.path as p\nfrom .models import A\nfrom a.b import (c,\n")),
            (std::vector<std::string>{"os", "sys.path", ".models", "a.b"}));
  // Script paths lose leading ./ and ../ and the .js extension, slashes turn into dots, and
  // require calls count as imports.
  EXPECT_EQ(mods(extract_imports(
                "typescript",
                "import { a } from './lib/store.js';\nimport x from \"react\";\nconst y = require('../util');\n")),
            (std::vector<std::string>{"lib.store", "react", "util"}));
  // Angle and quoted includes are both kept, with the extension dropped and slashes turned into
  // dots.
  EXPECT_EQ(mods(extract_imports("cpp", "#include <vector>\n#include \"base/json.hpp\"\n")),
            (std::vector<std::string>{"vector", "base.json"}));
  // A grouped Go import yields each path, and the alias x before net/http is dropped.
  EXPECT_EQ(mods(extract_imports("go", "import (\n\t\"fmt\"\n\tx \"net/http\"\n)\n")),
            (std::vector<std::string>{"fmt", "net.http"}));
  // Rust's :: separators turn into dots.
  EXPECT_EQ(mods(extract_imports("rust", "use std::collections::HashMap;\n")),
            (std::vector<std::string>{"std.collections.HashMap"}));
}
