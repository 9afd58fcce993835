// Extending a tree's canonical text must give exactly canonical_text() of the
// extended tree, and only the writer's own text may be extended in place.
#include <gtest/gtest.h>

#include <random>

#include "base/sha256.hpp"
#include "base/zlib_codec.hpp"
#include "memory/blobvault/records.hpp"
#include "memory/blobvault/tree_text.hpp"

namespace vm::blobvault {
namespace {

// Each string is 0 to 7 fragments (rng() % 8) drawn with replacement, so empty strings and
// repeated fragments both occur.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> fragments = {"a",          "Z",      " ",         "/",
                                                     "\"",         "\\",     "\n",        "\r",
                                                     "\t",         "\b",     "\f",        std::string(1, '\0'),
                                                     "\x1f",       "\x7f",   "\u00e9",    "\u4e2d",
                                                     "\U0001F600", "\uffff", "\U00010000"};
  std::string s;
  const int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) s += fragments[rng() % fragments.size()];
  return s;
}

// With a fixed seed, 300 trees of 0 to 5 entries are turned into canonical text and loaded into a
// builder. Each then gets 0 to 2 appended entries, and the builder's text must equal
// canonical_text of the same grown tree.
TEST(BlobvaultTreeText, ExtendingMatchesTheCanonicalText) {
  std::mt19937 rng(7104);
  for (int round = 0; round < 300; ++round) {
    CognitiveTree tree;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      tree.entries.push_back({random_text(rng), random_text(rng), random_text(rng), random_text(rng)});
    }
    TreeTextBuilder builder;
    // The writer's own text must always be accepted. On failure the message shows the text that
    // was refused.
    ASSERT_TRUE(builder.start_from(canonical_text(tree.to_dict()))) << canonical_text(tree.to_dict());
    // The count comes from the entries parsed out of the start text, before anything is appended.
    EXPECT_EQ(builder.entry_count(), tree.entries.size());
    // rng() % 3 allows zero appends, so this also checks that text() reproduces an unchanged start
    // text exactly.
    for (int extra = static_cast<int>(rng() % 3); extra > 0; --extra) {
      TreeEntry e{random_text(rng), random_text(rng), random_text(rng), random_text(rng)};
      builder.append(e);
      tree.entries.push_back(e);
    }
    EXPECT_EQ(builder.text(), canonical_text(tree.to_dict()));
  }
}

// Each foreign text differs from writer output in one way: an extra key, key order, spacing, a
// number value, an escape form, a raw multi-byte byte, the type value, trailing space, or a
// trailing comma.
TEST(BlobvaultTreeText, RefusesTextTheWriterWouldNotProduce) {
  const std::string entry = R"({"mode": "m", "name": "n", "path": "p", "sha": "s"})";
  const std::string foreign[] = {
      R"({"entries": [)" + entry + R"(], "type": "tree", "x": 1})",  // extra key
      R"({"type": "tree", "entries": [)" + entry + "]}",             // key order
      R"({"entries":[)" + entry + R"(],"type":"tree"})",             // spacing
      R"({"entries": [{"mode": "m", "name": "n", "path": "p", "sha": 1}], "type": "tree"})",
      R"({"entries": [{"mode": "\u00E9", "name": "n", "path": "p", "sha": "s"}], "type": "tree"})",
      R"({"entries": [{"mode": "\/", "name": "n", "path": "p", "sha": "s"}], "type": "tree"})",
      R"({"entries": [{"mode": "\u0041", "name": "n", "path": "p", "sha": "s"}], "type": "tree"})",
      R"({"entries": [{"mode": "\u000a", "name": "n", "path": "p", "sha": "s"}], "type": "tree"})",
      R"({"entries": [{"mode": "\udc00", "name": "n", "path": "p", "sha": "s"}], "type": "tree"})",
      R"({"entries": [{"mode": "\ud83d", "name": "n", "path": "p", "sha": "s"}], "type": "tree"})",
      "{\"entries\": [{\"mode\": \"\xc3\xa9\", \"name\": \"n\", \"path\": \"p\", \"sha\": \"s\"}], \"type\": \"tree\"}",
      R"({"entries": [)" + entry + R"(], "type": "blob"})",
      R"({"entries": [)" + entry + R"(], "type": "tree"} )",
      R"({"entries": [)" + entry + ", " + R"(], "type": "tree"})",
  };
  for (const std::string& text : foreign) {
    TreeTextBuilder builder;
    // A refusal must leave the builder at the empty-tree text rather than half-filled from the
    // entries read before the mismatch.
    EXPECT_FALSE(builder.start_from(text)) << text;
    EXPECT_EQ(builder.text(), R"({"entries": [], "type": "tree"})");
  }
  TreeTextBuilder ok;
  // Two identical entries are accepted: start_from checks form, not uniqueness, so the count is 2.
  EXPECT_TRUE(ok.start_from(R"({"entries": [)" + entry + ", " + entry + R"(], "type": "tree"})"));
  EXPECT_EQ(ok.entry_count(), 2u);
}

// For start sizes 0 and 3, the encoder is checked after every one of 60 rounds. Its id must be
// sha256_hex of the full canonical text, and its compressed bytes must equal a one-shot
// zlib_compress of that text.
TEST(BlobvaultTreeText, EncoderGivesTheIdAndFileBytesOfTheGrownTree) {
  std::mt19937 rng(7105);
  for (int start_size : {0, 3}) {
    CognitiveTree tree;
    for (int i = 0; i < start_size; ++i) {
      tree.entries.push_back({random_text(rng), random_text(rng), random_text(rng), random_text(rng)});
    }
    TreeTextBuilder builder;
    ASSERT_TRUE(builder.start_from(canonical_text(tree.to_dict())));
    TreeEncoder encoder(builder);
    // Grows past zlib's 32 KiB window several times; long modes make big entries.
    for (int round = 0; round < 60; ++round) {
      for (int extra = static_cast<int>(rng() % 4); extra > 0; --extra) {
        // The mode gets up to 2999 extra 'm' characters so entries are large, and the sha is 64
        // copies of one hex digit.
        TreeEntry e{random_text(rng) + std::string(rng() % 3000, 'm'), random_text(rng), random_text(rng),
                    std::string(64, "0123456789abcdef"[rng() % 16])};
        encoder.append(e);
        tree.entries.push_back(e);
      }
      const std::string text = canonical_text(tree.to_dict());
      ASSERT_EQ(encoder.entry_count(), tree.entries.size());
      // ASSERT stops at the first bad round, and the message names it.
      ASSERT_EQ(encoder.id(), sha256_hex(text)) << "round " << round;
      ASSERT_EQ(encoder.compressed(), zlib_compress(text)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vm::blobvault
