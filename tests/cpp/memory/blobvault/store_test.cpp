// Blobvault objects: layout, file format, ids as locations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/zlib_codec.hpp"
#include "temp_root.hpp"
#include "memory/blobvault/blobvault.hpp"
#include "store/atomic_write.hpp"
#include "memory/blobvault/names.hpp"

namespace vm::blobvault {
namespace {

using testing::TempRoot;

// kind_of returns the kind of the Error that fn throws. If nothing is thrown, it records a failure
// and returns Runtime, so a missing throw fails the test.
ErrorKind kind_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::Runtime;
}

TEST(BlobvaultNames, ObjectIdsAndRefNames) {
  const std::string id(64, 'a');
  struct IdCase {
    std::string sha;
    bool valid;
  };
  // Only 64 lowercase hex characters are valid. Shorter, longer, upper-case and non-hex strings,
  // including one with a slash, a dot or a 'g', are refused.
  const IdCase ids[] = {
      {id, true},
      {"0123456789abcdef" + std::string(48, '0'), true},
      {"", false},
      {"abc", false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), false},
      {std::string(62, 'a') + "/a", false},
      {std::string(63, 'a') + ".", false},
      {std::string(63, 'a') + "g", false},
  };
  for (const auto& c : ids) EXPECT_EQ(is_valid_object_id(c.sha), c.valid) << c.sha;

  struct NameCase {
    std::string name;
    bool valid;
  };
  // Names are split on '/', and every component must be non-empty and neither "." nor "..".
  // Backslashes and NUL are refused, while dots inside a component and non-ASCII letters are
  // accepted.
  const NameCase names[] = {
      {"", false},           {".", false},
      {"..", false},         {"/a", false},
      {"a/", false},         {"a//b", false},
      {"a/../b", false},     {"a/./b", false},
      {"a\\b", false},       {std::string("a\0b", 3), false},
      {"team/alpha", true},  {"a..b", true},
      {".hidden", true},     {"default", true},
      {"agent-1_x.y", true}, {"\u00e9l\u00e8ve", true},
  };
  for (const auto& c : names) EXPECT_EQ(is_valid_ref_name(c.name), c.valid) << c.name;

  struct PathCase {
    std::string path;
    bool valid;
  };
  // A path must be refs/heads/, refs/tags/ or refs/agents/ followed by a valid name. An empty
  // name, another family, a leading slash, a ".." or empty component, and "HEAD" are all refused.
  const PathCase paths[] = {
      {"refs/heads/main", true},  {"refs/tags/v1", true},   {"refs/agents/team/alpha", true},
      {"refs/heads/", false},     {"refs/other/x", false},  {"/refs/heads/x", false},
      {"refs/heads/../x", false}, {"refs/heads//x", false}, {"HEAD", false},
  };
  for (const auto& c : paths) EXPECT_EQ(is_valid_ref_path(c.path), c.valid) << c.path;
}

TEST(BlobvaultStore, FreshRootLayout) {
  TempRoot t;
  // '.', "x/.." and repeated or trailing slashes drop out of the root, so the reported root equals
  // t.root().
  Blobvault store(t.root() + "/./x/..//");
  EXPECT_EQ(store.root_path(), t.root());
  EXPECT_EQ(store.agents_path(), t.root() + "/refs/agents");
  for (const char* dir : {"objects", "refs/heads", "refs/tags", "refs/agents"}) {
    EXPECT_TRUE(is_dir(t.at(dir))) << dir;
    EXPECT_TRUE(list_dir(t.at(dir)).empty()) << dir;
  }
  EXPECT_EQ(read_file(t.at("HEAD")), "ref: refs/heads/main\n");
  EXPECT_EQ(list_dir(t.root()).size(), 3u);  // objects, refs, HEAD: no stray files

  // Setting up again keeps a rewritten HEAD.
  store.set_head(std::string(64, 'c'), false);
  Blobvault again(t.root());
  EXPECT_EQ(read_file(t.at("HEAD")), std::string(64, 'c') + "\n");
}

TEST(BlobvaultStore, StoredObjectsAreCompressedCanonicalTextUnderTheirId) {
  TempRoot t;
  Blobvault store(t.root());
  MemoryBlob blob;
  blob.content = "caf\u00e9 \U0001F600";
  blob.created_at = "2025-01-02T03:04:05";
  // store_blob returns the blob's own id.
  const std::string id = store.store_blob(blob);
  EXPECT_EQ(id, blob.sha());

  const std::string path = store.object_path(id);
  // Objects fan out by id: the first two hex characters name a folder and the remaining 62 name
  // the file.
  EXPECT_EQ(path, t.at("objects/" + id.substr(0, 2) + "/" + id.substr(2)));
  const std::string raw = read_file(path);
  // The file holds zlib-compressed canonical text, and hashing the decompressed bytes gives back
  // the id, so the id is the content address.
  EXPECT_EQ(raw, zlib_compress(canonical_text(blob.to_dict())));
  EXPECT_EQ(sha256_hex(zlib_decompress(raw)), id);

  // A second store of an equal record does not rewrite the file.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);  // a rewrite by rename would reset the mode
  // The equal record is found already stored, so nothing is written.
  EXPECT_EQ(store.store_blob(blob), id);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0400u);

  // write_object always replaces.
  store.write_object(Json{{"type", "blob"}, {"content", "other"}}, id);
  // Reading does not recompute the id, so the replaced record comes back under the old id.
  EXPECT_EQ(store.get_blob(id)->content, "other");
}

TEST(BlobvaultStore, GetsCheckTheType) {
  TempRoot t;
  Blobvault store(t.root());
  MemoryBlob blob;
  blob.content = "x";
  blob.created_at = "2025-01-02T03:04:05";
  const std::string blob_id = store.store_blob(blob);
  const std::string tree_id = store.store_tree(CognitiveTree{});
  // Each typed get returns nothing when the stored "type" is a different kind.
  EXPECT_TRUE(store.get_blob(blob_id));
  EXPECT_FALSE(store.get_tree(blob_id));
  EXPECT_FALSE(store.get_commit(blob_id));
  EXPECT_FALSE(store.get_blob(tree_id));
  EXPECT_TRUE(store.get_tree(tree_id));

  // These ids repeat one digit, so null_id and array fall under the fan-out folders "33" and "44".
  // Those folders are made by hand because the files are written directly rather than through
  // write_object.
  const std::string no_type(64, '1'), empty(64, '2'), null_id(64, '3'), array(64, '4');
  store.write_object(Json{{"content", "x"}}, no_type);
  store.write_object(Json::object(), empty);
  // read_object returns the parsed object whatever its type, while get_blob refuses an object
  // without a "blob" type.
  EXPECT_EQ(store.read_object(no_type)->size(), 1u);
  EXPECT_EQ(store.read_object(empty)->size(), 0u);
  EXPECT_FALSE(store.get_blob(no_type));
  EXPECT_FALSE(store.get_blob(empty));

  make_dirs(t.at("objects/33"));
  store::atomic_write_file(store.object_path(null_id), zlib_compress("null"));
  // A stored JSON null reads as no object, a JSON array raises a Type error, and bytes that are
  // not zlib raise a Zlib error.
  EXPECT_FALSE(store.read_object(null_id));
  make_dirs(t.at("objects/44"));
  store::atomic_write_file(store.object_path(array), zlib_compress("[1]"));
  EXPECT_EQ(kind_of([&] { store.read_object(array); }), ErrorKind::Type);
  store::atomic_write_file(store.object_path(array), "not zlib");
  EXPECT_EQ(kind_of([&] { store.get_blob(array); }), ErrorKind::Zlib);
}

TEST(BlobvaultStore, InvalidIdsTouchNothing) {
  TempRoot t;
  Blobvault store(t.root());
  // The bad ids include upper case, wrong lengths and strings carrying '/' or "..".
  const std::string bad[] = {"",
                             "abc",
                             std::string(63, 'a'),
                             std::string(65, 'a'),
                             std::string(64, 'A'),
                             "../../../../etc/passwd" + std::string(42, 'a'),
                             std::string(62, 'a') + "/x"};
  for (const std::string& sha : bad) {
    EXPECT_FALSE(store.read_object(sha)) << sha;
    EXPECT_FALSE(store.get_blob(sha)) << sha;
    EXPECT_FALSE(store.object_exists(sha)) << sha;
    EXPECT_EQ(kind_of([&] { store.write_object(Json{{"type", "blob"}}, sha); }), ErrorKind::Value);
    EXPECT_EQ(kind_of([&] { store.object_path(sha); }), ErrorKind::Value);
  }
  // No fan-out folder was created for any invalid id.
  EXPECT_TRUE(list_dir(t.at("objects")).empty());
}

TEST(BlobvaultStore, PlantedLinksInTheStoreAreNeverWrittenThrough) {
  // A fan-out folder or a nested ref folder replaced by a link to a folder
  // outside the store: the write fails with ENOTDIR and nothing lands there.
  TempRoot t;
  Blobvault store(t.root());
  // The outside folder sits next to the store's root, not inside it.
  const std::string outside = t.dir() + "/outside";
  make_dirs(outside);
  const std::string sha(64, 'a');
  ASSERT_EQ(::symlink(outside.c_str(), t.at("objects/aa").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), t.at("refs/heads/team").c_str()), 0);
  // Both writes report an OS error rather than following the link.
  EXPECT_EQ(kind_of([&] { store.write_object(Json{{"type", "blob"}}, sha); }), ErrorKind::OS);
  EXPECT_EQ(kind_of([&] { store.set_branch("team/alpha", sha); }), ErrorKind::OS);
  EXPECT_TRUE(list_dir(outside).empty());
}

}  // namespace
}  // namespace vm::blobvault
