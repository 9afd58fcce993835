// Where each entry of a cache file lies: the scan that reads keys and
// checks number lists without converting them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory/embedding/cache_index.hpp"

namespace {
namespace E = vm::embedding;

// "key=value" for each entry the scan finds, the value cut from the text at
// its offset; "not plain" when the scan refuses the text.
std::string entries_of(const std::string& text) {
  auto got = E::scan_cache_text(text);
  if (!got) return "not plain";
  std::string out;
  for (const auto& e : *got) out += (out.empty() ? "" : " ") + e.key + "=" + text.substr(e.offset, e.length);
  return out;
}

TEST(CacheIndex, ScanFindsEachValueOrRefusesTheText) {
  struct Case {
    const char* text;
    const char* entries;
  };
  const Case cases[] = {
      {"{}", ""},
      {"{\"a\": [1.5, -2], \"b\": []}", "a=[1.5, -2] b=[]"},
      {" {\"a\" :[ 1e-05 ,2E+3 ] } \n", "a=[ 1e-05 ,2E+3 ]"},
      {"{\"a\": [NaN, Infinity, -Infinity, 0.0]}", "a=[NaN, Infinity, -Infinity, 0.0]"},
      {"{\"a\": [1], \"a\": [2]}", "a=[1] a=[2]"},  // both, in order: the reader keeps the last
      {"{\"\\u00e9\\\"k\": [1]}", "\xc3\xa9\"k=[1]"},  // an escaped key, decoded
      // Any other shape is left to the whole-file load and its errors.
      {"", "not plain"},
      {"[]", "not plain"},
      {"{\"a\": 1}", "not plain"},
      {"{\"a\": [\"x\"]}", "not plain"},
      {"{\"a\": [[1]]}", "not plain"},
      {"{\"a\": [1,]}", "not plain"},
      {"{\"a\": [01]}", "not plain"},
      {"{\"a\": [1.]}", "not plain"},
      {"{\"a\": [1e]}", "not plain"},
      {"{\"a\": [-NaN]}", "not plain"},
      {"{\"a\": [1 2]}", "not plain"},
      {"{\"a\": [1]", "not plain"},  // torn: no closing brace
      {"{\"a\": [1]}, ", "not plain"},
      {"{\"a\": [1]} x", "not plain"},
      {"{\"a\": [1], }", "not plain"},
      {"{\"\xff\": [1]}", "not plain"},
      {"{\"a\x01\": [1]}", "not plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(entries_of(c.text), c.entries) << c.text;
}

TEST(CacheIndex, AFileIsScannedInPiecesAsAWhole) {
  // Larger than one piece of the scan, so entries cross piece boundaries.
  const std::string dir = testing::TempDir() + "/cache-index-pieces";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string text = "{";
  for (int i = 0; i < 700; ++i) {
    text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": [";
    for (int j = 0; j < 768; ++j) text += (j ? ", " : "") + std::to_string(0.123456789 * (i + j + 1)) + "e-3";
    text += "]";
  }
  text += "}";
  ASSERT_GT(text.size(), 6u << 20);
  std::ofstream(E::cache_file_path(dir), std::ios::binary) << text;
  auto file = E::open_cache_file(E::cache_file_path(dir));
  ASSERT_TRUE(file);
  bool scanned = false;
  auto got = E::index_of_cache_file(dir, *file, &scanned);
  EXPECT_TRUE(scanned);  // no index file beside it
  auto whole = E::scan_cache_text(text);
  ASSERT_TRUE(got && whole);
  ASSERT_EQ(got->size(), 700u);
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].key, (*whole)[i].key);
    EXPECT_EQ((*got)[i].offset, (*whole)[i].offset);
    EXPECT_EQ((*got)[i].length, (*whole)[i].length);
  }
  // Cut anywhere, it is no plain file.
  text.resize(text.size() - 4000);
  std::ofstream(E::cache_file_path(dir), std::ios::binary | std::ios::trunc) << text;
  auto cut = E::open_cache_file(E::cache_file_path(dir));
  EXPECT_FALSE(E::index_of_cache_file(dir, *cut));
  std::filesystem::remove_all(dir);
}

}  // namespace
