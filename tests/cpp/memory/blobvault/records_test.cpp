// History records: canonical text, ids and the map forms.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "memory/blobvault/records.hpp"

namespace vm::blobvault {
namespace {

MemoryBlob worked_example() {
  MemoryBlob b;
  b.content = "caf\u00e9";
  b.keywords = Json::array({"coffee"});
  b.persons = Json::array({"Alice"});
  b.metadata = Json{{"entry_id", "m1"}};
  b.created_at = "2025-01-02T03:04:05.678901";
  return b;
}

TEST(BlobvaultRecords, GoldenTextsAndIds) {
  const MemoryBlob blob = worked_example();
  EXPECT_EQ(canonical_text(blob.to_dict()),
            R"({"content": "caf\u00e9", "created_at": "2025-01-02T03:04:05.678901", )"
            R"("importance": 0.5, "keywords": ["coffee"], "memory_type": "episodic", )"
            R"("metadata": {"entry_id": "m1"}, "persons": ["Alice"], "tags": [], "type": "blob"})");
  // The id is matched as a fixed 64-character lowercase hex string, so it pins the exact canonical
  // bytes above and not just the field values.
  EXPECT_EQ(blob.sha(), "a70941fce2f8d95ee2dbd55c5f6d0bb73470680387b5790430207565ddb31c4b");

  const CognitiveTree empty;
  EXPECT_EQ(canonical_text(empty.to_dict()), R"({"entries": [], "type": "tree"})");
  EXPECT_EQ(empty.sha(), "930964e448bb04f06087300d960125ad99efae521678bd75d92232165770d684");
  // A tree read from an empty object gets no entries, so it must hash the same as a
  // default-constructed tree.
  EXPECT_EQ(CognitiveTree::from_dict(Json::object()).sha(), empty.sha());
}

TEST(BlobvaultRecords, ContentEscapes) {
  struct Case {
    const char* content;
    const char* written;
  };
  // A character above U+FFFF is written as a UTF-16 surrogate pair, and DEL (0x7f) is escaped like
  // a control character. '/' stays literal, while a quote and a backslash each get one backslash.
  const Case cases[] = {
      {"caf\u00e9", R"("caf\u00e9")"}, {"\U0001F600", R"("\ud83d\ude00")"}, {"a\nb", R"("a\nb")"},
      {"\x7f", R"("\u007f")"},         {"a/b\"c\\", R"("a/b\"c\\")"},
  };
  for (const Case& c : cases) {
    MemoryBlob b = worked_example();
    b.content = c.content;
    const std::string text = canonical_text(b.to_dict());
    EXPECT_NE(text.find(std::string("\"content\": ") + c.written), std::string::npos) << text;
    // Every byte of the whole text must be below 0x80, so the canonical text is pure ASCII
    // whatever the content holds.
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << text;
  }
}

// Importance keeps its number kind: an integer 1 prints as "1" and a float 1.0 prints as "1.0", so
// the two blobs get different ids.
TEST(BlobvaultRecords, IdsCoverNumberKindsTimesAndOrder) {
  MemoryBlob as_int = worked_example();
  as_int.importance = 1;
  MemoryBlob as_float = worked_example();
  as_float.importance = 1.0;
  EXPECT_NE(canonical_text(as_int.to_dict()).find("\"importance\": 1,"), std::string::npos);
  EXPECT_NE(canonical_text(as_float.to_dict()).find("\"importance\": 1.0,"), std::string::npos);
  EXPECT_NE(as_int.sha(), as_float.sha());
  // from_dict keeps the stored kind, so the id survives a round trip.
  EXPECT_EQ(MemoryBlob::from_dict(as_int.to_dict()).sha(), as_int.sha());

  MemoryBlob later = worked_example();
  // A change of one microsecond in created_at changes the id, so the timestamp is hashed at full
  // precision.
  later.created_at = "2025-01-02T03:04:05.678902";
  EXPECT_NE(later.sha(), worked_example().sha());

  // The aggregate order is tree, message, author, agent_id, parents, timestamp, stats, as the
  // golden text below confirms.
  MemoryCommit c{"t", "m", "a", "x", Json::array(), "2025-01-01T00:00:00", Json::object()};
  MemoryCommit c2 = c;
  c2.timestamp = "2025-01-01T00:00:01";
  EXPECT_NE(c.sha(), c2.sha());
  EXPECT_EQ(canonical_text(c.to_dict()),
            R"({"agent_id": "x", "author": "a", "message": "m", "parents": [], "stats": {}, )"
            R"("timestamp": "2025-01-01T00:00:00", "tree": "t", "type": "commit"})");

  // Keys sort by code point at every level: upper case first.
  MemoryBlob meta = worked_example();
  // "B" (0x42) sorts before "a" (0x61) and "b", so the text shows B, a, b whatever the insertion
  // order was.
  meta.metadata = Json{{"b", 1}, {"a", 2}, {"B", 3}};
  EXPECT_NE(canonical_text(meta.to_dict()).find(R"("metadata": {"B": 3, "a": 2, "b": 1})"), std::string::npos);

  // A tree's id covers its entries in order, duplicates included.
  TreeEntry e1{"episodic", "s1", "episodic/p", "one"};
  TreeEntry e2{"episodic", "s2", "episodic/p", "two"};
  // t112 repeats e1, so duplicates are hashed rather than merged.
  CognitiveTree t12{{e1, e2}}, t21{{e2, e1}}, t112{{e1, e1, e2}};
  EXPECT_NE(t12.sha(), t21.sha());
  EXPECT_NE(t12.sha(), t112.sha());
  EXPECT_EQ(CognitiveTree::from_dict(t112.to_dict()).sha(), t112.sha());
}

TEST(BlobvaultRecords, FromDictDefaultsAndFailures) {
  // A "type" of "tree" in the input does not stop a blob from being built. Missing fields fall
  // back to the defaults checked below.
  const MemoryBlob b = MemoryBlob::from_dict(Json{{"content", "x"}, {"type", "tree"}});
  EXPECT_EQ(b.memory_type, "episodic");
  EXPECT_EQ(b.importance, 0.5);
  EXPECT_EQ(b.tags, Json::array());
  EXPECT_EQ(b.metadata, Json::object());
  // A missing created_at is filled in with some string value.
  EXPECT_TRUE(b.created_at.is_string());

  const MemoryCommit c = MemoryCommit::from_dict(Json{{"tree", "t"}, {"message", "m"}});
  EXPECT_EQ(c.author, "system");
  EXPECT_EQ(c.agent_id, "system");

  // The helper returns what() only for a Key error. Other kinds come back prefixed with "other: "
  // and no throw gives "no error", so each expectation checks both the error kind and the missing
  // field's name.
  auto key_error = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const Error& e) {
      return e.kind() == ErrorKind::Key ? e.what() : std::string("other: ") + e.what();
    }
    return "no error";
  };
  EXPECT_EQ(key_error([] { MemoryBlob::from_dict(Json{{"memory_type", "x"}}); }), "content");
  // A commit needs "tree" and then "message": when both are missing, "tree" is the one reported.
  EXPECT_EQ(key_error([] { MemoryCommit::from_dict(Json::object()); }), "tree");
  EXPECT_EQ(key_error([] { MemoryCommit::from_dict(Json{{"tree", "t"}}); }), "message");

  const Json good = {{"mode", "m"}, {"sha", "s"}, {"path", "p"}, {"name", "n"}};
  Json extra = good;
  extra["type"] = "x";
  Json missing = good;
  missing.erase("name");
  // Each bad element follows a valid entry: one with an extra key, one missing "name", a null and
  // a number. All must raise a Type error, so a good first entry does not let the tree through.
  for (const Json& element : {extra, missing, Json(nullptr), Json(3)}) {
    Json tree = {{"entries", Json::array({good, element})}};
    try {
      CognitiveTree::from_dict(tree);
      ADD_FAILURE() << "accepted " << element.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Type) << e.what();
    }
  }
}

}  // namespace
}  // namespace vm::blobvault
