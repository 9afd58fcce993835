/*
 * Checks the SHA-256 hex helper against fixed digests, and checks that the incremental hasher fed
 * in pieces gives the one-shot digest, can be read without being closed, and that a copy hashes on
 * independently of its source.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(vm::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vm::sha256_hex("hello").substr(0, 16), "2cf24dba5fb0a30e");
  // An embedded NUL byte is hashed as data, so it does not end the input.
  EXPECT_NE(vm::sha256_hex(std::string("a\0b", 3)), vm::sha256_hex("a"));
}

TEST(Sha256Hex, InPiecesEqualsTheWholeAndStaysOpen) {
  vm::Sha256 h;
  EXPECT_EQ(h.hex(), vm::sha256_hex(""));
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::string(static_cast<size_t>(i % 70), static_cast<char>('a' + i % 26)) + '\0';
    h.update(piece);
    text += piece;
  }
  EXPECT_EQ(h.hex(), vm::sha256_hex(text));
  vm::Sha256 copy(h);
  h.update("x");
  copy.update("y");
  EXPECT_EQ(h.hex(), vm::sha256_hex(text + "x"));
  EXPECT_EQ(copy.hex(), vm::sha256_hex(text + "y"));
}

}  // namespace
