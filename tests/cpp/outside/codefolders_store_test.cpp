/*
 * Tests the code snapshot folders and the per-agent coding context store in a throwaway directory.
 * Codefolders reads its file contexts from a callback at each commit, so a test changes a shared
 * Json array between commits to shape what each snapshot holds. It then checks snapshot ids, diffs
 * and directory listings. The CodingContextStore tests store chunks for real files on disk and
 * check freshness, import records, invalidation, paging, deletion and the chunk cache. Some of
 * them open a second store over the same root to read back what the first one left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "outside/codefolders/codefolders.hpp"

using vm::Json;
using vm::json_dumps;
using vm::chunkvault::CodingContextStore;
using vm::outside::Codefolders;

namespace {

// Gives each test its own directory and deletes it, with everything stored under it, when the test
// ends.
struct Root {
  std::string path;
  Root() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/codefolders_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Root() { std::filesystem::remove_all(path); }
};

Json chunk(const char* name, const char* type, const char* hash, const char* content = "") {
  Json c = Json::object();
  c["name"] = name;
  c["type"] = type;
  c["hash_id"] = hash;
  c["content"] = content;
  c["start_line"] = 1;
  return c;
}

}  // namespace

// A snapshot id is valid only as exactly 64 lower-case hex characters, so an upper-case, short,
// path-like, non-hex or empty id is refused before any lookup.
TEST(Codefolders, SnapshotIdsAreCheckedBeforeAnyFileAccess) {
  const std::vector<std::pair<std::string, bool>> ids = {
      {std::string(64, 'a'), true},          {std::string(64, 'A'), false}, {std::string(63, 'a'), false},
      {"../" + std::string(61, 'a'), false}, {std::string(64, 'g'), false}, {"", false}};
  for (const auto& [id, ok] : ids) EXPECT_EQ(Codefolders::valid_snapshot_id(id), ok) << id;

  Root root;
  Json contexts = Json::array();
  // The callback captures contexts by reference, so each commit sees the array as it is at that
  // moment, not as it was at construction.
  Codefolders folders(root.path, [&](const std::string&) { return contexts; });
  contexts.push_back(
      Json::parse(R"({"file_path": "a.py", "language": "python", "chunks": [{"name": "f", "hash_id": "h1"}]})"));
  auto a = folders.commit_snapshot("ag", "first");
  ASSERT_TRUE(a);
  EXPECT_TRUE(Codefolders::valid_snapshot_id(*a));
  contexts[0]["chunks"].push_back(Json::parse(R"({"name": "g", "hash_id": "h2"})"));
  contexts.push_back(Json::parse(R"({"file_path": "b.ts", "language": "typescript", "chunks": []})"));
  // Between the two commits a.py gained chunk g and b.ts appeared, which is exactly what the
  // expected diff below reports.
  auto b = folders.commit_snapshot("ag", "second");
  ASSERT_TRUE(b);
  auto diff = folders.get_diff("ag", *a, *b);
  ASSERT_TRUE(diff);
  EXPECT_EQ(json_dumps(*diff),
            R"({"files_added": ["b.ts"], "files_removed": [], "files_modified": )"
            R"([{"file_path": "a.py", "chunks_added": ["g"], "chunks_removed": []}], "files_unchanged": 0})");
  // A path-like id is rejected, a well-formed id with no snapshot behind it finds nothing, and
  // snapshots of one agent are not visible to another.
  EXPECT_FALSE(folders.get_diff("ag", *a, "../../" + *b));
  EXPECT_FALSE(folders.get_diff("ag", *a, std::string(64, '0')));
  EXPECT_FALSE(folders.get_diff("other agent", *a, *b));

  // The top level groups files into one directory per language, each with its file count.
  EXPECT_EQ(json_dumps(folders.list_dir("ag", "")),
            R"([{"name": "python", "type": "directory", "path": "python", "file_count": 1}, )"
            R"({"name": "typescript", "type": "directory", "path": "typescript", "file_count": 1}])");
  // The python listing reports a.py with the two chunks it holds after the second commit; a file
  // path lists its chunks and an unknown path lists nothing.
  EXPECT_EQ(folders.list_dir("ag", "python")[0]["chunk_count"], 2);
  EXPECT_EQ(folders.list_dir("ag", "python/a.py").size(), 2u);
  EXPECT_EQ(folders.list_dir("ag", "nothing").size(), 0u);
}

TEST(ContextStore, FreshnessImportsAndInvalidation) {
  Root root;
  std::string dir = root.path + "/src";
  std::filesystem::create_directories(dir);
  std::string a = dir + "/a.py", b = dir + "/b.py";
  std::ofstream(a) << "import requests\n";
  std::ofstream(b) << "x";
  // The store lives in a subfolder of the test root, while the source files sit beside it in src.
  CodingContextStore store(root.path + "/.zonvik_coding");
  store.store_file_chunks("ag", a,
                          Json::array({chunk("imports", "block", "h1", "import requests\nfrom .b import x\nimport b")}),
                          "python", "");
  // Both chunks of b.py share hash h2, so the invalidation below expects h2 only once.
  store.store_file_chunks("ag", b, Json::array({chunk("x", "function", "h2"), chunk("y", "function", "h2")}), "python",
                          "");

  Json lookup = store.retrieve_file_context("ag", a);
  EXPECT_EQ(lookup["status"], "cache_hit");
  EXPECT_EQ(lookup["freshness"], "fresh");
  EXPECT_EQ(store.retrieve_file_context("ag", dir + "/none.py")["status"], "cache_miss");
  // Only requests is expected as external; the imports ".b" and "b" in the same chunk are not
  // listed.
  EXPECT_EQ(json_dumps(store.load_agent_data("ag", "file_contexts")[0]["external_imports"]), R"(["requests"])");
  Json imports = store.get_file_imports("ag", a);
  ASSERT_EQ(imports.size(), 3u);
  // Three import records come from the chunk's three import lines, and the relative module keeps
  // its leading dot.
  EXPECT_EQ(imports[1]["module"], ".b");
  EXPECT_EQ(json_dumps(store.find_importers("ag", "b")[0]["file_path"]), "\"" + a + "\"");

  // Changing or removing a file makes its context stale.
  std::ofstream(b) << "changed";
  // Rewriting b.py after it was stored turns its context stale.
  EXPECT_EQ(store.retrieve_file_context("ag", b)["freshness"], "stale");
  // Invalidation removes the one stale file and reports its distinct hash ids, leaving only a.py
  // stored.
  Json stale = store.invalidate_stale("ag");
  EXPECT_EQ(stale["invalidated"], 1);
  EXPECT_EQ(json_dumps(stale["hash_ids"]), R"(["h2"])");
  EXPECT_EQ(store.load_agent_data("ag", "file_contexts").size(), 1u);

  // A context is fresh only for the content it was made from: chunks of a
  // read taken before the file was written are stale at once, and a
  // context whose file is not there never reads fresh.
  const std::optional<Json> read_before = store.source_stamp_now(b);
  std::ofstream(b) << "a longer text written after the read";
  // The stamp was taken before the write, so these chunks already describe older content and read
  // stale.
  store.store_stamped_chunks("ag", b, Json::array({chunk("x", "function", "h2")}), "python", "", *read_before);
  // never.py is not on disk, so its context is stale from the start; with b.py that makes two
  // stale files.
  store.store_file_chunks("ag", dir + "/never.py", Json::array({chunk("n", "function", "h3")}), "python", "");
  for (const std::string& path : {b, dir + "/never.py"})
    EXPECT_EQ(store.retrieve_file_context("ag", path)["freshness"], "stale") << path;
  EXPECT_EQ(store.get_detailed_cache_stats("ag")["stale_files"], 2);
  EXPECT_EQ(store.invalidate_stale("ag")["invalidated"], 2);

  // Removing a.py reports its chunk hashes; a second removal of the same file finds nothing and
  // reports removed as false.
  Json inv = store.invalidate_with_vectors("ag", a);
  EXPECT_EQ(inv["removed"], true);
  EXPECT_EQ(json_dumps(inv["hash_ids"]), R"(["h1"])");
  EXPECT_EQ(store.invalidate_with_vectors("ag", a)["removed"], false);

  // A fresh store over the same root sees what was written.
  CodingContextStore again(root.path + "/.zonvik_coding");
  // Every context was removed above, so a new store over the same root reads none back.
  EXPECT_TRUE(again.load_agent_data("ag", "file_contexts").empty());
}

TEST(ContextStore, ListingAndDeletion) {
  Root root;
  // Paths are stored relative and with empty chunk lists, because listing and deletion only look
  // at the file paths.
  CodingContextStore store(root.path);
  for (const char* p : {"a.py", "b.py", "c.py"}) store.store_file_chunks("ag", p, Json::array(), "python", "");
  auto names = [](const Json& listing) {
    std::vector<std::string> out;
    for (const Json& f : listing["files"]) out.push_back(f["file_path"].get<std::string>());
    return out;
  };
  // list_code_mems takes a limit and then an offset; files come back in path order, limit 1 at
  // offset 1 gives just b.py, and limit -1 drops the last file.
  EXPECT_EQ(names(store.list_code_mems("ag", 50, 0)), (std::vector<std::string>{"a.py", "b.py", "c.py"}));
  EXPECT_EQ(names(store.list_code_mems("ag", 1, 1)), (std::vector<std::string>{"b.py"}));
  EXPECT_EQ(names(store.list_code_mems("ag", -1, 0)), (std::vector<std::string>{"a.py", "b.py"}));
  // "./b.py" and "b.py" name the same entry, so the second delete finds nothing, and the total
  // falls to 2.
  EXPECT_EQ(store.delete_code_mem("ag", "./b.py"), true);
  EXPECT_EQ(store.delete_code_mem("ag", "b.py"), false);
  EXPECT_EQ(store.list_code_mems("ag", 50, 0)["total"], 2);
}

// An import names a stored file of the agent (by its stem) while one is
// stored, whichever store instance read or changed the list; two files with
// one stem keep it named until both are gone.
TEST(ContextStore, ImportsOfStoredFilesAreNotExternal) {
  Root root;
  CodingContextStore store(root.path);
  const std::string lib1 = root.path + "/x/helpers.py", lib2 = root.path + "/y/helpers.py";
  // Stores main.py again on each call, so its external imports are computed against the stored
  // files as they are at that moment.
  auto external = [&](CodingContextStore& s) {
    Json c = Json::array({chunk("f", "function", "h1", "import helpers\nimport numpy\n")});
    s.store_file_chunks("ag", root.path + "/app/main.py", c, "python", "");
    for (const Json& ctx : s.load_agent_data("ag", "file_contexts"))
      if (ctx["file_path"] == root.path + "/app/main.py") return json_dumps(ctx["external_imports"]);
    return std::string();
  };
  EXPECT_EQ(external(store), R"(["helpers", "numpy"])");
  store.store_file_chunks("ag", lib1, Json::array(), "python", "");
  store.store_file_chunks("ag", lib2, Json::array(), "python", "");
  EXPECT_EQ(external(store), R"(["numpy"])");
  CodingContextStore other(root.path);  // reads the list from disk
  EXPECT_EQ(external(other), R"(["numpy"])");
  EXPECT_EQ(store.delete_code_mem("ag", lib1), true);
  EXPECT_EQ(external(store), R"(["numpy"])");
  EXPECT_EQ(store.delete_code_mem("ag", lib2), true);
  EXPECT_EQ(external(store), R"(["helpers", "numpy"])");
}

TEST(ContextStore, ChunkCacheFolderIsMadeAgainWhenRemoved) {
  Root root;
  CodingContextStore store(root.path);
  store.cache_chunk(chunk("f", "function", "h1"));
  // Removing the cache folder under the store root drops h1; the next cache_chunk writes h2 into a
  // folder made again.
  std::filesystem::remove_all(root.path + "/chunk_cache");
  store.cache_chunk(chunk("g", "function", "h2"));
  EXPECT_EQ(store.get_cached_chunk("h2")["name"], "g");
  EXPECT_TRUE(store.get_cached_chunk("h1").is_null());
}
