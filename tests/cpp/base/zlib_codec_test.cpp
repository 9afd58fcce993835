#include "base/zlib_codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "base/errors.hpp"
#include "support/python_oracle.hpp"

namespace {

std::string to_hex(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string zlib_error_of(std::string_view bytes) {
  try {
    vm::zlib_decompress(bytes);
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::Zlib);
    return e.what();
  }
  return "<no error>";
}

// Inputs for both directions: texts, binary, long repetitive and random data.
std::vector<std::string> sample_inputs() {
  std::vector<std::string> v = {"", "a", "hello hello hello hello", std::string("\0\x01\xff", 3),
                                "blob 12\0{\"k\": \"caf\\u00e9\"}"};
  std::mt19937 rng(1234);
  std::string random(70000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  v.push_back(random);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  v.push_back(text);
  return v;
}

TEST(Zlib, CompressGivesPythonsBytesAndRoundTrips) {
  const auto inputs = sample_inputs();
  std::string req;
  for (const auto& in : inputs) req += to_hex(in) + "\n";
  const std::string out = vmtest::run_python(R"(
import sys, zlib
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    print(zlib.compress(data).hex(), zlib.compress(data, 9).hex())
)", req);
  std::istringstream want(out);
  for (const auto& in : inputs) {
    std::string def, best;
    ASSERT_TRUE(want >> def >> best);
    const std::string packed = vm::zlib_compress(in);
    EXPECT_EQ(to_hex(packed), def) << "size " << in.size();
    EXPECT_EQ(to_hex(vm::zlib_compress(in, 9)), best) << "size " << in.size();
    EXPECT_EQ(vm::zlib_decompress(packed), in);
  }
}

TEST(Zlib, ErrorsAreWordedLikePython) {
  const std::string good = vm::zlib_compress("some data worth compressing, some data");
  std::string bad_check = good;
  bad_check.back() ^= 1;
  std::string bad_block = good;
  bad_block[2] = static_cast<char>(0xff);
  const std::vector<std::string> cases = {
      "", "not zlib at all", good.substr(0, good.size() - 3), good.substr(0, 2), bad_check, bad_block,
      std::string("\x78\x9c", 2),
  };
  std::string req;
  for (const auto& c : cases) req += to_hex(c) + "\n";
  const std::string out = vmtest::run_python(R"(
import sys, zlib
for line in sys.stdin:
    try:
        zlib.decompress(bytes.fromhex(line.strip()))
        print("<no error>")
    except zlib.error as e:
        print(e)
)", req);
  std::istringstream want(out);
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(want, line));
    EXPECT_EQ(zlib_error_of(c), line) << to_hex(c);
  }
  EXPECT_EQ(zlib_error_of("xx"), "Error -3 while decompressing data: incorrect header check");
}

TEST(Zlib, TrailingBytesAfterTheStreamAreIgnoredAndBadLevelRefused) {
  EXPECT_EQ(vm::zlib_decompress(vm::zlib_compress("abc") + "junk"), "abc");
  try {
    vm::zlib_compress("x", 12);
    ADD_FAILURE();
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::Zlib);
    EXPECT_STREQ(e.what(), "Bad compression level");
  }
}

}  // namespace
