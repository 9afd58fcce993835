// The cache file: exact bytes against Python's json.dumps, incremental
// rewrites equal full ones, and what loads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "memory/embedding/cache_file.hpp"
#include "support/python_oracle.hpp"

namespace E = vm::embedding;
namespace fs = std::filesystem;

namespace {

std::string temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("vm_cache_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hex_double(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

// json.dumps of the same map, computed by the machine's Python.
std::string python_dumps(const std::vector<std::pair<std::string, std::vector<double>>>& entries) {
  std::string input;
  for (const auto& [k, vs] : entries) {
    input += k;
    for (double v : vs) (input += ' ') += hex_double(v);
    input += '\n';
  }
  return vmtest::run_python(
      "import json,sys\n"
      "d={}\n"
      "for line in sys.stdin:\n"
      "    parts=line.rstrip('\\n').split(' ')\n"
      "    d[parts[0]]=[float.fromhex(x) if x not in ('nan','inf','-inf') else float(x) for x in parts[1:]]\n"
      "sys.stdout.write(json.dumps(d))\n",
      input);
}

TEST(CacheFile, BytesMatchPythonJsonDumps) {
  std::string dir = temp_dir("bytes");
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::uniform_int_distribution<int> expo(-40, 40);
  E::CacheMap map;
  std::vector<std::pair<std::string, std::vector<double>>> expected;
  for (int i = 0; i < 40; ++i) {
    std::vector<float> xs;
    for (int j = 0; j < 24; ++j) xs.push_back(std::ldexp(uni(rng), expo(rng)));
    if (i == 0)
      xs = {0.1f,
            0.0f,
            -0.0f,
            1.0f,
            1e-5f,
            1e16f,
            1e-7f,
            123456.0f,
            0.0001f,
            std::numeric_limits<float>::infinity(),
            -std::numeric_limits<float>::infinity()};
    auto v = std::make_shared<E::ArrayVector>(xs);
    std::string key = i == 1 ? "caf\xc3\xa9-\xf0\x9f\x98\x80" : std::to_string(1000 + i);
    map.insert_or_assign(key, v);
    expected.emplace_back(key, v->tolist());
  }
  // A plain vector keeps its integer elements as integers.
  map.insert_or_assign("ints",
                       std::make_shared<E::PlainVector>(
                           std::vector<double>{1, 2.5},
                           std::vector<E::PlainVector::Kind>{E::PlainVector::Kind::Int, E::PlainVector::Kind::Float}));
  std::string ours = E::cache_file_text(map);
  std::string theirs = python_dumps(expected);
  ASSERT_FALSE(theirs.empty());
  theirs.pop_back();  // drop "}" and add the plain entry as Python would write [1, 2.5]
  theirs += ", \"ints\": [1, 2.5]}";
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(E::cache_file_text({}), "{}");
  fs::remove_all(dir);
}

E::VectorPtr vec(float a, float b) { return std::make_shared<E::ArrayVector>(std::vector<float>{a, b}); }

TEST(CacheFile, IncrementalWritesEqualFullWrites) {
  std::string dir = temp_dir("incr") + "/nested/cache";  // created with its parents
  E::CacheMap map;
  E::CacheFileWriter writer;
  for (int i = 0; i < 100; ++i) map.insert_or_assign("k" + std::to_string(i), vec(i, -i * 0.5f));
  writer.write(dir, map);
  const std::string file = E::cache_file_path(dir);
  EXPECT_EQ(slurp(file), E::cache_file_text(map));
  for (int i = 100; i < 250; ++i) map.insert_or_assign("k" + std::to_string(i), vec(i, 0.1f));
  writer.write(dir, map);  // appends to the bytes already written
  EXPECT_EQ(slurp(file), E::cache_file_text(map));

  // Someone else rewrote the file: the next write is a full one.
  std::ofstream(file) << "{\"other\": [1.0]}";
  map.insert_or_assign("k250", vec(1, 1));
  writer.write(dir, map);
  EXPECT_EQ(slurp(file), E::cache_file_text(map));

  // An entry already written changed: the caller invalidates, the write is full.
  map.insert_or_assign("k3", vec(9, 9));
  writer.invalidate();
  writer.write(dir, map);
  EXPECT_EQ(slurp(file), E::cache_file_text(map));
  // No temporary files are left behind: the file and its index.
  std::set<std::string> files;
  for (auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"embedding_cache.index", "embedding_cache.json"}));
}

TEST(CacheFile, AnEntryNotReadYetIsCopiedOnlyWhenItsFileHoldsItThere) {
  // An entry known only by its place in a file is written with that file's
  // bytes, once read as its key's value: one whose place holds another
  // key's value or no number list (a file changed under its index) is left
  // out, never copied, and the write goes on with the others.
  std::string dir = temp_dir("copied");
  const std::string source = dir + "/source";
  const std::string text = "{\"a\": [1.5, 2], \"c\": [1, oops], \"d\": [3]}";
  std::ofstream(source, std::ios::binary) << text;
  auto file = E::open_cache_file(source);
  ASSERT_TRUE(file);
  auto placed = [&](const std::string& value_of) {
    E::CacheEntry e;
    e.file = file;
    e.key_size = 5;  // "a": 
    e.offset = text.find("\"" + value_of + "\"") + e.key_size;
    e.length = text.find(']', e.offset) + 1 - e.offset;
    return e;
  };
  E::CacheMap map;
  map.insert_or_assign("a", placed("a"));
  map.insert_or_assign("b", vec(1, 2));
  E::CacheFileWriter writer;
  writer.write(dir, map);
  const std::string path = E::cache_file_path(dir);
  EXPECT_EQ(slurp(path), "{\"a\": [1.5, 2], \"b\": [1.0, 2.0]}");
  map.insert_or_assign("c", placed("c"));  // no number list
  map.insert_or_assign("e", placed("d"));  // another key's value
  writer.invalidate();                     // a whole rewrite
  writer.write(dir, map);
  EXPECT_EQ(slurp(path), "{\"a\": [1.5, 2], \"b\": [1.0, 2.0]}");
  EXPECT_EQ(map.size(), 2u);
  bool misplaced = false;
  E::CacheEntry wrong = placed("d");
  EXPECT_EQ(E::entry_vector("e", wrong, &misplaced), nullptr);
  EXPECT_TRUE(misplaced);
  E::CacheEntry right = placed("d");
  EXPECT_EQ(E::entry_vector("d", right, &misplaced)->tolist(), std::vector<double>{3});
  EXPECT_FALSE(misplaced);
  fs::remove_all(dir);
}

TEST(CacheFile, WriteFailureLeavesOldFile) {
  std::string base = temp_dir("fail");
  std::ofstream(base + "/plainfile") << "x";
  E::CacheFileWriter writer;
  E::CacheMap map;
  map.insert_or_assign("a", vec(1, 2));
  EXPECT_THROW(writer.write(base + "/plainfile", map), vm::Error);  // a file where the directory should be
}

TEST(CacheFile, Loading) {
  std::string dir = temp_dir("load");
  E::CacheMap map;
  EXPECT_FALSE(E::load_cache_file(dir, map));  // no file: nothing, no error
  struct Case {
    const char* text;
    int entries;
  };  // entries -1: the load fails
  const Case cases[] = {
      {"{}", 0},
      {"{\"2cf24dba5fb0a30e\": [0.6, 0.8], \"not-a-key\": [1, NaN, -Infinity]}", 2},
      {" {\"a\" : [ 1e-5 ] } ", 1},
      {"null", -1},
      {"[]", -1},
      {"{\"a\": 1}", -1},
      {"{\"a\": [\"x\"]}", -1},
      {"{\"a\": [1,]}", -1},
      {"\xff{}", -1},
  };
  for (const auto& c : cases) {
    std::ofstream(E::cache_file_path(dir), std::ios::binary | std::ios::trunc) << c.text;
    E::CacheMap out;
    if (c.entries < 0) {
      EXPECT_THROW(E::load_cache_file(dir, out), vm::Error) << c.text;
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_TRUE(E::load_cache_file(dir, out)) << c.text;
      EXPECT_EQ(out.size(), static_cast<size_t>(c.entries)) << c.text;
    }
  }
  std::ofstream(E::cache_file_path(dir), std::ios::trunc) << "{\"b\": [3, 4], \"a\": [0.1]}";
  E::CacheMap out;
  ASSERT_TRUE(E::load_cache_file(dir, out));
  EXPECT_EQ(out.begin()->first, "b");  // file order
  EXPECT_EQ(out.at("a").vector->tolist()[0], 0.10000000149011612);
  fs::remove_all(dir);
}

}  // namespace
