// Path text helpers against Python's os.path and pathlib, one interpreter run
// for the whole table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/python_oracle.hpp"

namespace {

// Edge cases for the path helpers. They include runs of leading slashes, since two are kept but
// three or more collapse to one, and ".." at or above the root. There are dotted names for the
// extension split, and a backslash, which POSIX paths treat as an ordinary character. Non-ASCII
// UTF-8 and surrounding spaces must pass through unchanged.
const std::vector<std::string> kPaths = {
    "",
    ".",
    "..",
    "/",
    "//",
    "///",
    "////a",
    "a",
    "a/",
    "a//",
    "/a",
    "//a",
    "///a",
    "//a//b/../c/",
    "../x/./y",
    "a/./b/../../..",
    "/..",
    "/../a",
    "./a/.",
    "a/b/c/..",
    "a/../..",
    "//..",
    "/a/b/",
    "a.tar.gz",
    "notes.",
    ".env",
    "..py",
    "dir.d/file",
    "dir.d/.hidden",
    "a/b.c/",
    "...",
    "a/..b.c",
    "caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.md",
    "x/y.",
    "/.a.b",
    "a\\b/c",
    "  /spaced ",
    "a/b/..",
    "a//.//b",
};

// Pairs for path_join. They cover empty sides, trailing slashes and an absolute second part, which
// makes os.path.join drop the first part.
const std::vector<std::pair<std::string, std::string>> kJoins = {
    {"root", "agents"}, {"root/", "agents"}, {"root", ""}, {"", "x"},           {"", ""},
    {"root", "/abs"},   {"root//", "x/"},    {"/", "a"},   {"root/agents", ""},
};

// The table goes to one Python run as JSON on stdin, and Python answers with one row per path and
// one joined string per pair. The results are matched to the tables by position only, so both
// lists must keep their order.
TEST(PathText, MatchesPythonOsPathAndPathlib) {
  vm::Json input = {{"paths", kPaths}, {"joins", vm::Json::array()}};
  // Each pair becomes a two-element JSON array so the script can unpack it as a, b.
  for (const auto& [a, b] : kJoins) input["joins"].push_back({a, b});
  const std::string out = vmtest::run_python(R"(
import json, os, pathlib, sys
req = json.load(sys.stdin)
rows = []
for p in req["paths"]:
    rows.append([os.path.normpath(p), os.path.abspath(p), str(pathlib.Path(p).absolute()),
                 os.path.basename(p), os.path.dirname(p), list(os.path.splitext(p))])
joins = [os.path.join(a, b) for a, b in req["joins"]]
print(json.dumps({"rows": rows, "joins": joins}))
)",
                                             input.dump());
  const vm::Json want = vm::Json::parse(out);
  // Checked before the loop indexes rows by i, so a short answer fails cleanly instead of reading
  // past the end.
  ASSERT_EQ(want["rows"].size(), kPaths.size());
  for (size_t i = 0; i < kPaths.size(); ++i) {
    const std::string& p = kPaths[i];
    const vm::Json& row = want["rows"][i];
    EXPECT_EQ(vm::py_normpath(p), row[0]) << "normpath " << p;
    EXPECT_EQ(vm::py_abspath(p), row[1]) << "abspath " << p;
    // Path.absolute only prefixes the working directory, while abspath also normalizes, so the two
    // columns differ for paths containing "..".
    EXPECT_EQ(vm::py_path_absolute(p), row[2]) << "Path.absolute " << p;
    EXPECT_EQ(vm::py_basename(p), row[3]) << "basename " << p;
    EXPECT_EQ(vm::py_dirname(p), row[4]) << "dirname " << p;
    // Python's tuple arrives as a two-element JSON list.
    const auto [root, ext] = vm::py_splitext(p);
    EXPECT_EQ(root, row[5][0]) << "splitext " << p;
    EXPECT_EQ(ext, row[5][1]) << "splitext " << p;
  }
  for (size_t i = 0; i < kJoins.size(); ++i)
    EXPECT_EQ(vm::path_join(kJoins[i].first, kJoins[i].second), want["joins"][i])
        << kJoins[i].first << " + " << kJoins[i].second;
}

// The pinned examples, readable without the interpreter.
TEST(PathText, PinnedExamples) {
  // Exactly two leading slashes survive, and "b/.." cancels, leaving "//a/c".
  EXPECT_EQ(vm::py_normpath("//a//b/../c/"), "//a/c");
  EXPECT_EQ(vm::py_normpath("///a"), "/a");
  EXPECT_EQ(vm::py_normpath("../x/./y"), "../x/y");
  EXPECT_EQ(vm::py_normpath(""), ".");
  EXPECT_EQ(vm::py_splitext("a.tar.gz"), std::make_pair(std::string("a.tar"), std::string(".gz")));
  // Leading dots belong to the name, so "..py" has no extension.
  EXPECT_EQ(vm::py_splitext("..py"), std::make_pair(std::string("..py"), std::string()));
  // An empty second part still adds a separator, giving a trailing slash.
  EXPECT_EQ(vm::path_join(vm::path_join("root", "agents"), ""), "root/agents/");
}

// The working directory belongs to the whole process, so this test moves it to /tmp and moves it
// back at the end.
TEST(PathText, AbsoluteFormsFollowTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  EXPECT_EQ(vm::py_abspath("a/../b"), "/tmp/b");
  // abspath reduces "a/../b" to "/tmp/b", while Path.absolute keeps the ".." as written.
  EXPECT_EQ(vm::py_path_absolute("a/../b"), "/tmp/a/../b");
  // An empty path stands for the working directory itself in both forms.
  EXPECT_EQ(vm::py_path_absolute(""), "/tmp");
  EXPECT_EQ(vm::py_abspath(""), "/tmp");
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
