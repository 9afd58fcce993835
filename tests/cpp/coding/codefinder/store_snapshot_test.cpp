// What the store hands out for readers to derive from: the snapshot of an
// agent's file contexts and its shared records, which the code search keys
// its index on (one pointer while nothing changes, a new one after any
// write, always the list load_agent_data answers), and its count of the
// hash ids they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "store/file_stamp.hpp"
#include "support/temp_dir.hpp"

namespace vm::chunkvault {
namespace {

// The record list as one JSON text, to compare with the snapshot's.
std::string dumped(const ContextRecords& records) {
  Json all = Json::array();
  for (const auto& r : records) all.push_back(*r);
  return json_dumps(all);
}

TEST(CodefinderStoreSnapshot, SamePointerUntilTheContextsChange) {
  vmtest::TempDir dir;
  CodingContextStore store(dir.path());
  Json chunks = Json::array({Json{{"name", "f"}, {"content", "pass"}}});
  store.store_file_chunks("a", "src/a.py", chunks, "python", "");
  auto first = store.file_contexts_snapshot("a");
  EXPECT_EQ(first, store.file_contexts_snapshot("a"));
  EXPECT_EQ(json_dumps(*first), json_dumps(store.load_agent_data("a", "file_contexts")));

  store.store_file_chunks("a", "src/b.py", chunks, "python", "");
  auto second = store.file_contexts_snapshot("a");
  EXPECT_NE(first, second);
  EXPECT_EQ(first->size(), 1u);  // a handed-out snapshot never changes
  EXPECT_EQ(second->size(), 2u);

  store.save_agent_data("a", "file_contexts", Json::array());
  EXPECT_TRUE(store.file_contexts_snapshot("a")->empty());
  EXPECT_TRUE(store.file_contexts_snapshot("other")->empty());
}

TEST(CodefinderStoreSnapshot, WritesThroughAnotherStoreAreSeen) {
  // Two stores over one root stand for two processes sharing the data.
  vmtest::TempDir dir;
  CodingContextStore a(dir.path()), b(dir.path());
  Json chunks = Json::array({Json{{"name", "f"}}});
  a.store_file_chunks("ag", "x.py", chunks, "python", "");
  auto seen_by_a = a.file_contexts_snapshot("ag");
  // File times tick coarsely; let the other writer's change land on a later tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  b.store_file_chunks("ag", "y.py", chunks, "python", "");
  EXPECT_EQ(b.file_contexts_snapshot("ag")->size(), 2u);
  auto now_a = a.file_contexts_snapshot("ag");
  EXPECT_NE(now_a, seen_by_a);
  ASSERT_EQ(now_a->size(), 2u);
  EXPECT_EQ((*now_a)[1]["file_path"], "y.py");
  EXPECT_EQ(a.file_contexts_snapshot("ag"), now_a);  // and stays put while nothing changes
}

TEST(CodefinderStoreSnapshot, AContextRewrittenWithinTheFolderTimesUnitIsSeen) {
  // Whole-second times: the folder's stamp stays the same while another
  // process rewrites a context within the second.
  store::set_whole_second_stamps_for_tests(true);
  vmtest::TempDir dir;
  CodingContextStore a(dir.path()), b(dir.path());
  a.store_file_chunks("ag", "x.py", Json::array({Json{{"name", "f"}}}), "python", "");
  auto seen_by_a = a.file_contexts_snapshot("ag");
  b.store_file_chunks("ag", "x.py", Json::array({Json{{"name", "g"}}}), "python", "");
  auto now_a = a.file_contexts_snapshot("ag");
  store::set_whole_second_stamps_for_tests(false);
  ASSERT_EQ(now_a->size(), 1u);
  EXPECT_EQ((*now_a)[0]["chunks"][0]["name"], "g");
}

TEST(CodefinderStoreSnapshot, AnUnheldSnapshotFollowsEveryChange) {
  // A snapshot only the store holds is brought up to date in place; after
  // each kind of change it must list what a store reading the disk lists,
  // in the same order, and the walk over the contexts must agree.
  vmtest::TempDir dir;
  CodingContextStore store(dir.path());
  Json one = Json::array({Json{{"name", "f"}, {"content", "pass"}, {"hash_id", "h1"}}});
  Json two = Json::array({Json{{"name", "g"}, {"content", "return 2"}, {"hash_id", "h2"}}});
  for (const char* p : {"a.py", "b.py", "c.py"}) store.store_file_chunks("ag", p, one, "python", "");
  const std::vector<std::function<void()>> changes = {
      [&] { store.store_file_chunks("ag", "b.py", two, "python", ""); },  // a stored file again
      [&] { store.store_file_chunks("ag", "d.py", two, "python", ""); },  // a new file
      [&] { store.delete_code_mem("ag", "a.py"); },                        // the first file removed
      [&] { store.invalidate_with_vectors("ag", "d.py"); },               // the last file removed
  };
  for (size_t k = 0; k < changes.size(); ++k) {
    store.file_contexts_snapshot("ag");  // made, and let go of
    changes[k]();
    const std::string expected = json_dumps(CodingContextStore(dir.path()).load_agent_data("ag", "file_contexts"));
    EXPECT_EQ(json_dumps(*store.file_contexts_snapshot("ag")), expected) << "change " << k;
    Json walked = Json::array();
    EXPECT_TRUE(store.walk_file_contexts("ag", [&](const Json& c) { walked.push_back(c); }));
    EXPECT_EQ(json_dumps(walked), expected) << "change " << k;
    EXPECT_EQ(dumped(*store.file_context_records("ag")), expected) << "change " << k;
  }
}

TEST(CodefinderStoreSnapshot, AnotherStoresChangesAreSeenWhateverTheHolderKept) {
  // A store that holds the contexts keeps those whose files are stamped as
  // when it read them and reads the others: after each change made through
  // another store (another process) it lists what a new store lists.
  vmtest::TempDir dir;
  CodingContextStore holder(dir.path()), other(dir.path());
  Json one = Json::array({Json{{"name", "f"}, {"content", "pass"}, {"hash_id", "h1"}}});
  Json two = Json::array({Json{{"name", "g"}, {"content", "return 2"}, {"hash_id", "h2"}}});
  for (const char* p : {"a.py", "b.py", "c.py"}) other.store_file_chunks("ag", p, one, "python", "");
  const std::vector<std::function<void()>> changes = {
      [&] { other.store_file_chunks("ag", "b.py", two, "python", ""); },  // an edit
      [&] { other.store_file_chunks("ag", "b.py", one, "python", ""); },  // edited back, same size
      [&] { other.store_file_chunks("ag", "d.py", two, "python", ""); },  // a new file
      [&] { other.delete_code_mem("ag", "a.py"); },                        // a removal
      [&] { holder.store_file_chunks("ag", "c.py", two, "python", ""); },  // the holder's own change
      [&] { other.store_file_chunks("ag", "c.py", one, "python", ""); },  // then another's over it
  };
  for (size_t k = 0; k < changes.size(); ++k) {
    holder.file_contexts_snapshot("ag");
    auto before = holder.file_context_records("ag");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the folder's stamp ticks
    changes[k]();
    const std::string expected = json_dumps(CodingContextStore(dir.path()).load_agent_data("ag", "file_contexts"));
    EXPECT_EQ(json_dumps(*holder.file_contexts_snapshot("ag")), expected) << "change " << k;
    auto after = holder.file_context_records("ag");
    EXPECT_EQ(dumped(*after), expected) << "change " << k;
    // A record whose file was not touched is the object handed out before.
    for (const auto& r : *after) {
      const Json& path = (*r)["file_path"];
      if (path == "a.py" || (k > 2 && path == "d.py") || (k < 4 && path == "c.py")) {
        EXPECT_TRUE(std::find(before->begin(), before->end(), r) != before->end()) << "change " << k;
      }
    }
  }
}

TEST(CodefinderStoreSnapshot, RecordsAreSharedAcrossVersions) {
  // One list while nothing changes; after a change only the changed
  // record is a new object, the list a new list, the old one as it was.
  vmtest::TempDir dir;
  CodingContextStore store(dir.path());
  Json one = Json::array({Json{{"name", "f"}, {"hash_id", "h1"}}});
  Json two = Json::array({Json{{"name", "g"}, {"hash_id", "h2"}}});
  for (const char* p : {"a.py", "b.py", "c.py"}) store.store_file_chunks("ag", p, one, "python", "");
  auto first = store.file_context_records("ag");
  EXPECT_EQ(first, store.file_context_records("ag"));
  store.store_file_chunks("ag", "b.py", two, "python", "");
  auto second = store.file_context_records("ag");
  ASSERT_NE(first, second);
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*first)[0], (*second)[0]);
  EXPECT_NE((*first)[1], (*second)[1]);
  EXPECT_EQ((*first)[2], (*second)[2]);
  EXPECT_EQ((*(*first)[1])["chunks"][0]["hash_id"], "h1");
  EXPECT_EQ((*(*second)[1])["chunks"][0]["hash_id"], "h2");
  store.save_agent_data("ag", "file_contexts", Json::array());
  EXPECT_TRUE(store.file_context_records("ag")->empty());
}

}  // namespace
}  // namespace vm::chunkvault

namespace vm::chunkvault {
namespace {

// The count of text hash ids a walk over the stored contexts makes.
std::map<std::string, uint32_t> walked_counts(CodingContextStore& store) {
  std::map<std::string, uint32_t> out;
  for (const Json& ctx : store.load_agent_data("ag", "file_contexts"))
    for (const Json& chunk : ctx["chunks"])
      if (chunk.contains("hash_id") && py_truthy(chunk["hash_id"])) ++out[chunk["hash_id"].get<std::string>()];
  return out;
}

std::map<std::string, uint32_t> sorted(const HashUses& uses) { return {uses.count.begin(), uses.count.end()}; }

TEST(CodefinderStoreSnapshot, HashCountsFollowEveryChange) {
  // The count a holder keeps, brought up to date by its own changes and
  // made again after another store's, is the one a walk over the contexts
  // on disk makes; one handed out earlier stays as it was.
  vmtest::TempDir dir;
  CodingContextStore holder(dir.path()), other(dir.path());
  auto chunks = [](std::vector<const char*> hashes) {
    Json out = Json::array();
    for (const char* h : hashes) out.push_back(Json{{"name", "f"}, {"hash_id", h}});
    return out;
  };
  holder.store_file_chunks("ag", "a.py", chunks({"h1", "h2"}), "python", "");
  holder.store_file_chunks("ag", "b.py", chunks({"h2", "h3"}), "python", "");
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"an edit", [&] { holder.store_file_chunks("ag", "a.py", chunks({"h1", "h4", "h4"}), "python", ""); }},
      {"a new file", [&] { holder.store_file_chunks("ag", "c.py", chunks({"h3", ""}), "python", ""); }},
      {"a removal", [&] { holder.delete_code_mem("ag", "b.py"); }},
      {"another's edit", [&] { other.store_file_chunks("ag", "c.py", chunks({"h5"}), "python", ""); }},
      {"an edit after it", [&] { holder.store_file_chunks("ag", "a.py", chunks({"h5"}), "python", ""); }},
      {"all replaced", [&] {
         holder.save_agent_data("ag", "file_contexts", Json::array({Json{{"file_path", "d.py"},
                                                                         {"chunks", chunks({"h6", "h6"})}}}));
       }},
  };
  for (const auto& [what, change] : changes) {
    auto before = holder.hash_id_uses("ag");
    ASSERT_TRUE(before) << what;
    const auto kept = sorted(*before);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the folder's stamp ticks
    change();
    EXPECT_EQ(sorted(*before), kept) << what;
    before.reset();  // let go of, so the next change may count in place
    auto now = holder.hash_id_uses("ag");
    ASSERT_TRUE(now) << what;
    EXPECT_EQ(sorted(*now), walked_counts(*std::make_unique<CodingContextStore>(dir.path()))) << what;
  }

  // A context the count cannot cover sends the caller to walk the contexts,
  // until it is replaced.
  holder.store_file_chunks("ag", "e.py", Json::array({Json{{"name", "g"}, {"hash_id", 7}}}), "python", "");
  EXPECT_FALSE(holder.hash_id_uses("ag"));
  holder.store_file_chunks("ag", "e.py", chunks({"h7"}), "python", "");
  auto now = holder.hash_id_uses("ag");
  ASSERT_TRUE(now);
  EXPECT_EQ(sorted(*now), walked_counts(holder));
}

}  // namespace
}  // namespace vm::chunkvault
