// MemoryDAG: staging, commit, history, checkout, branches, tags, export and
// search, over a real store in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/zlib_codec.hpp"
#include "temp_root.hpp"
#include "memory/blobvault/memory_dag.hpp"
#include "store/atomic_write.hpp"
#include "support/child_processes.hpp"
#include "support/waiting_call.hpp"

namespace vm::blobvault {
namespace {

using testing::error_of;
using testing::TempRoot;

// Builds a NewMemory with only content and type set. Every other field keeps its default.
NewMemory memory(std::string content, std::string type = "episodic") {
  NewMemory m;
  m.content = std::move(content);
  m.memory_type = std::move(type);
  return m;
}

// Each test gets a fresh temporary root with a MemoryDAG opened on it. store() exposes the
// underlying Blobvault so tests can read or overwrite refs and objects directly.
class MemoryDagTest : public ::testing::Test {
 protected:
  TempRoot tmp;
  MemoryDAG dag{tmp.root()};
  const Blobvault& store() { return *dag.store(); }
  // Reads entries through show, so a commit whose tree file is missing yields an empty list.
  Json tree_entries(const std::string& commit_sha) { return dag.show(commit_sha)["tree"]["entries"]; }
};

// A fresh DAG reports the default agent, a null head and empty staging. Committing then fails with
// NothingToCommit and writes no object.
TEST_F(MemoryDagTest, FreshStatusAndEmptyCommit) {
  EXPECT_EQ(dag.status(), Json::parse(R"({"staged": 0, "memories": [], "current_agent": "default", "head": null})"));
  EXPECT_EQ(error_of([&] { dag.commit("m", std::nullopt); }, ErrorKind::NothingToCommit),
            "Nothing to commit (staging area empty)");
  EXPECT_TRUE(list_dir(tmp.at("objects")).empty());
}

TEST_F(MemoryDagTest, CommitsGrowTheAgentsLine) {
  const std::string b1 = dag.add(memory("first"));
  const std::string b2 = dag.add(memory("second", "semantic"));
  const std::string c1 = dag.commit("one", std::nullopt);
  // The new commit becomes the default agent's head.
  EXPECT_EQ(store().get_agent_head("default"), c1);
  const Json log1 = dag.log(10);
  ASSERT_EQ(log1.size(), 1u);
  // stats counts the memories this commit added and the total in its tree.
  EXPECT_EQ(log1[0]["stats"], Json::parse(R"({"added": 2, "total": 2})"));
  EXPECT_EQ(log1[0]["parents"], Json::array());
  EXPECT_EQ(dag.status()["staged"], 0);
  EXPECT_EQ(dag.status()["head"], c1);
  // A commit clears staging, so an immediate second commit has nothing to commit.
  EXPECT_EQ(error_of([&] { dag.commit("again", std::nullopt); }, ErrorKind::NothingToCommit),
            "Nothing to commit (staging area empty)");

  const std::string b3 = dag.add(memory("third"));
  const std::string c2 = dag.commit("two", std::nullopt);
  const Json shown = dag.show(c2);
  // The second tree carries the first two entries forward and appends b3: one added, three in
  // total.
  EXPECT_EQ(shown["stats"], Json::parse(R"({"added": 1, "total": 3})"));
  EXPECT_EQ(shown["parents"], Json::array({c1}));
  const Json entries = shown["tree"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["sha"], b1);
  EXPECT_EQ(entries[1]["sha"], b2);
  EXPECT_EQ(entries[2]["sha"], b3);
  // An entry's path is its memory type, a slash and the first 12 characters of the blob id. mode
  // repeats the type.
  EXPECT_EQ(entries[1]["path"], "semantic/" + b2.substr(0, 12));
  EXPECT_EQ(entries[1]["mode"], "semantic");

  // The log follows first parents, newest first.
  const Json log2 = dag.log(10);
  ASSERT_EQ(log2.size(), 2u);
  EXPECT_EQ(log2[0]["sha"], c2);
  EXPECT_EQ(log2[1]["sha"], c1);
  EXPECT_EQ(log2[0]["author"], "default");
}

// Staging is shared by all agents. A memory added while A is current is committed by B, and the
// commit moves B's head while A still has none.
TEST_F(MemoryDagTest, StagingIsSharedAndCommitGoesToTheCurrentAgent) {
  dag.set_agent("A");
  const std::string blob = dag.add(memory("from A"));
  dag.set_agent("B");
  const std::string c = dag.commit("by B", std::nullopt);
  EXPECT_FALSE(store().get_agent_head("A"));
  EXPECT_EQ(store().get_agent_head("B"), c);
  EXPECT_TRUE(dag.index().empty());
  const Json shown = dag.show(c);
  EXPECT_EQ(shown["agent_id"], "B");
  EXPECT_EQ(shown["tree"]["entries"][0]["sha"], blob);
}

// forty is 34 x's, a newline and 5 y's, so the 30-character name cut falls inside the first line.
TEST_F(MemoryDagTest, EntryNamesAuthorsAndStatusCuts) {
  const std::string forty = std::string(34, 'x') + "\n" + std::string(5, 'y');
  dag.add(memory("two\nwords"));
  dag.add(memory(forty));
  const std::string long_text(60, 'z');
  dag.add(memory(long_text));
  const Json status = dag.status();
  EXPECT_EQ(status["memories"][0]["content"], "two\nwords");
  // Status cuts content to 50 characters (60 z's become 50), keeps newlines, and shows an
  // 8-character id prefix.
  EXPECT_EQ(status["memories"][2]["content"], std::string(50, 'z'));
  EXPECT_EQ(status["memories"][0]["sha"].get<std::string>().size(), 8u);

  // An empty author string falls back to the agent name, just as nullopt does.
  const std::string c = dag.commit("m", std::string());
  const Json entries = tree_entries(c);
  EXPECT_EQ(entries[0]["name"], "two words");
  EXPECT_EQ(entries[1]["name"], std::string(30, 'x'));
  EXPECT_EQ(dag.show(c)["author"], "default");

  dag.add(memory("x"));
  // A non-empty author is kept, while agent_id still names the current agent.
  const std::string c2 = dag.commit("m", std::string("someone"));
  EXPECT_EQ(dag.show(c2)["author"], "someone");
  EXPECT_EQ(dag.show(c2)["agent_id"], "default");
}

TEST_F(MemoryDagTest, BlankHeadOrUnreadableParentStartsAFreshTree) {
  // A head ref holding only whitespace counts as no head, so the commit has no parents.
  store().set_agent_head("default", " \n");
  dag.add(memory("a"));
  const std::string c = dag.commit("m", std::nullopt);
  EXPECT_EQ(dag.show(c)["parents"], Json::array());

  const std::string ghost(64, 'e');
  // A head naming a commit that does not exist is still recorded as the parent. Its tree cannot be
  // read, so the new tree holds only the new entry.
  store().set_agent_head("default", ghost);
  dag.add(memory("b"));
  const std::string c2 = dag.commit("m", std::nullopt);
  EXPECT_EQ(dag.show(c2)["parents"], Json::array({ghost}));
  EXPECT_EQ(tree_entries(c2).size(), 1u);
}

TEST_F(MemoryDagTest, CommitExtendsAParentTreeInAnotherWritersLayout) {
  // A parent tree written by another program: valid JSON, keys unsorted,
  // other spacing, stored under the hash of its own text.
  const std::string blob = dag.add(memory("old"));
  // reset empties staging, so the later commit adds only "new" on top of the foreign tree.
  dag.reset();
  const std::string tree_text =
      R"({"type":"tree","entries":[{"sha":")" + blob + R"(","path":"p","name":"caf\u00E9","mode":"episodic"}]})";
  // The tree is stored under the hash of this exact non-canonical text, so the commit must read a
  // tree file whose bytes it did not write itself.
  const std::string tree_sha = sha256_hex(tree_text);
  std::filesystem::create_directories(tmp.at("objects/" + tree_sha.substr(0, 2)));
  store::atomic_write_file(store().object_path(tree_sha), zlib_compress(tree_text));
  MemoryCommit parent{tree_sha, "foreign", "x", "default", Json::array(), "2024-01-01T00:00:00", Json::object()};
  store().set_agent_head("default", store().store_commit(parent));

  const std::string added = dag.add(memory("new"));
  const std::string c = dag.commit("on top", std::nullopt);
  const std::optional<CognitiveTree> tree = store().get_tree(dag.show(c)["tree"]["sha"].get<std::string>());
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->entries.size(), 2u);
  // The foreign entry comes first, with its escaped name decoded to Unicode, and the new entry
  // follows it.
  EXPECT_EQ(tree->entries[0].name, "caf\u00E9");
  EXPECT_EQ(tree->entries[1].sha, added);
  EXPECT_EQ(tree->sha(), dag.show(c)["tree"]["sha"]);  // stored canonically under its id
}

// The blob ids of a commit's tree, in order, read from disk.
std::vector<std::string> tree_blobs(const Blobvault& store, const std::string& commit_sha) {
  std::vector<std::string> out;
  const std::optional<MemoryCommit> c = store.get_commit(commit_sha);
  // A missing commit, or a commit whose tree is missing, gives an empty list.
  if (!c) return out;
  if (const std::optional<CognitiveTree> t = store.get_tree(c->tree_sha.get<std::string>())) {
    for (const auto& e : t->entries) out.push_back(e.sha.get<std::string>());
  }
  return out;
}

// The object file holds exactly zlib.compress of the text its name hashes to.
void expect_sound_object(const Blobvault& store, const std::string& sha) {
  const std::string bytes = read_file(store.object_path(sha));
  const std::string text = zlib_decompress(bytes);
  EXPECT_EQ(sha256_hex(text), sha);
  // Re-compressing the decompressed text must reproduce the file byte for byte, so a file written
  // with other settings or in pieces fails this check.
  EXPECT_EQ(bytes, zlib_compress(text)) << sha;
}

TEST(MemoryDagTip, NextCommitFollowsWhatIsOnDisk) {
  // Between two commits of one DAG something else acts on the store; the
  // second commit must extend the parent as it is on disk then.
  struct Case {
    const char* what;
    // Acts on the store after commit c1 (blobs b1, b2); returns the blob ids
    // the next tree must start with.
    std::function<std::vector<std::string>(MemoryDAG& dag, const std::string& root, const std::string& c1,
                                           const std::vector<std::string>& blobs)>
        act;
  };
  // Each case acts on the store after c1 and returns the blobs it expects the next tree to start
  // with. The new memory is then appended to that list.
  const Case cases[] = {
      {"nothing",
       [](MemoryDAG&, const std::string&, const std::string&, const std::vector<std::string>& blobs) { return blobs; }},
      {"another store commits on the line",
       [](MemoryDAG&, const std::string& root, const std::string&, const std::vector<std::string>& blobs) {
         // A second MemoryDAG on the same root commits for the default agent. The head on disk
         // then already holds b, and the next tree must extend that head, not c1.
         MemoryDAG other(root);
         const std::string b = other.add(memory("from elsewhere"));
         other.commit("other", std::nullopt);
         std::vector<std::string> want = blobs;
         want.push_back(b);
         return want;
       }},
      {"another agent commits in between",
       [](MemoryDAG& dag, const std::string&, const std::string&, const std::vector<std::string>& blobs) {
         // Another agent's commit leaves the default head at c1, so the expected blobs do not
         // change.
         dag.set_agent("other");
         dag.add(memory("elsewhere"));
         dag.commit("other agent", std::nullopt);
         dag.set_agent("default");
         return blobs;
       }},
      {"the parent's tree file is removed",
       [](MemoryDAG& dag, const std::string&, const std::string& c1, const std::vector<std::string>&) {
         // With the parent's tree file gone, its entries cannot be read, so the next tree starts
         // empty.
         std::filesystem::remove(dag.store()->object_path(dag.show(c1)["tree"]["sha"].get<std::string>()));
         return std::vector<std::string>{};
       }},
      {"the parent commit file is removed",
       [](MemoryDAG& dag, const std::string&, const std::string& c1, const std::vector<std::string>&) {
         // With the parent commit file gone, its tree cannot be found either, so the next tree
         // starts empty.
         std::filesystem::remove(dag.store()->object_path(c1));
         return std::vector<std::string>{};
       }},
      {"the parent's tree file is rewritten",
       [](MemoryDAG& dag, const std::string&, const std::string& c1, const std::vector<std::string>& blobs) {
         CognitiveTree t;
         // Overwrites the tree object under its old id with a tree holding only the second blob.
         // The next commit must see this content.
         t.entries.push_back({"episodic", blobs[1], "p", "n"});
         dag.store()->write_object(t.to_dict(), dag.show(c1)["tree"]["sha"].get<std::string>());
         return std::vector<std::string>{blobs[1]};
       }},
      {"the parent commit file is rewritten",
       [](MemoryDAG& dag, const std::string&, const std::string& c1, const std::vector<std::string>& blobs) {
         CognitiveTree t;
         t.entries.push_back({"episodic", blobs[0], "p", "n"});
         // The replacement commit, written under c1's id, points at a new tree holding only the
         // first blob.
         MemoryCommit c{dag.store()->store_tree(t), "m",           "a", "default", Json::array(),
                        "2024-01-01T00:00:00",      Json::object()};
         dag.store()->write_object(c.to_dict(), c1);
         return std::vector<std::string>{blobs[0]};
       }},
  };
  for (const Case& c : cases) {
    // Each case runs against its own temporary store and DAG.
    TempRoot tmp;
    MemoryDAG dag(tmp.root());
    const std::vector<std::string> blobs = {dag.add(memory("one")), dag.add(memory("two"))};
    const std::string c1 = dag.commit("first", std::nullopt);
    std::vector<std::string> want = c.act(dag, tmp.root(), c1, blobs);
    want.push_back(dag.add(memory("new")));
    const std::string c2 = dag.commit("second", std::nullopt);
    EXPECT_EQ(tree_blobs(*dag.store(), c2), want) << c.what;
    // The recorded total must match the tree that was actually written.
    EXPECT_EQ(dag.show(c2)["stats"]["total"], want.size()) << c.what;
    // Both new objects must be sound in every case.
    expect_sound_object(*dag.store(), dag.show(c2)["tree"]["sha"].get<std::string>());
    expect_sound_object(*dag.store(), c2);
  }
}

TEST_F(MemoryDagTest, LongLineStoresOneShotBytesUnderTheirIds) {
  // Big entries (long memory types) carry the tree text past zlib's window
  // many times over.
  std::vector<std::string> blobs;
  for (int i = 0; i < 30; ++i) {
    // Type strings grow from about 3000 characters by 37 per step, each made of one repeated
    // letter, so the trees get long.
    const std::string type = "t" + std::to_string(i) + std::string(3000 + 37 * i, static_cast<char>('a' + i % 26));
    blobs.push_back(dag.add(memory("m" + std::to_string(i), type)));
    // Every third step also adds a memory with multibyte UTF-8 content, mixing non-ASCII text into
    // the tree.
    if (i % 3 == 0) blobs.push_back(dag.add(memory("caf\u00e9 \U0001F600 " + std::to_string(i))));
    const std::string c = dag.commit("c" + std::to_string(i), std::nullopt);
    // Each of the 30 trees is checked right after its commit.
    expect_sound_object(store(), dag.show(c)["tree"]["sha"].get<std::string>());
  }
  // The final head's tree holds every blob from all 30 commits, in the order they were added.
  EXPECT_EQ(tree_blobs(store(), *store().get_agent_head("default")), blobs);
}

// An invalid agent name makes commit, status, log and search fail with a Value error. The staged
// memory survives and is committed once a valid agent is set.
TEST_F(MemoryDagTest, InvalidAgentKeepsTheStagingList) {
  dag.set_agent("../x");
  dag.add(memory("kept"));
  EXPECT_EQ(error_of([&] { dag.commit("m", std::nullopt); }, ErrorKind::Value), "Invalid ref name: ../x");
  error_of([&] { dag.status(); }, ErrorKind::Value);
  error_of([&] { dag.log(10); }, ErrorKind::Value);
  error_of([&] { dag.search("k", std::nullopt, 10); }, ErrorKind::Value);
  dag.set_agent("ok");
  const std::string c = dag.commit("m", std::nullopt);
  EXPECT_EQ(tree_entries(c).size(), 1u);
}

TEST_F(MemoryDagTest, LogLimitsAndBrokenChains) {
  std::vector<std::string> commits;
  for (int i = 0; i < 3; ++i) {
    dag.add(memory("m" + std::to_string(i)));
    commits.push_back(dag.commit("c" + std::to_string(i), std::nullopt));
  }
  struct Case {
    int64_t limit;
    size_t entries;
  };
  // A zero or negative limit gives no entries. A limit above the chain length gives all three.
  for (const Case c : {Case{2, 2}, Case{0, 0}, Case{-1, 0}, Case{10, 3}}) {
    EXPECT_EQ(dag.log(c.limit).size(), c.entries) << c.limit;
  }
  EXPECT_EQ(dag.log(2)[0]["sha"], commits[2]);

  // The middle commit goes missing: the walk stops after the head.
  std::filesystem::remove(store().object_path(commits[1]));
  const Json log = dag.log(10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["sha"], commits[2]);
  // With the head commit itself gone, nothing can be read.
  std::filesystem::remove(store().object_path(commits[2]));
  EXPECT_TRUE(dag.log(10).empty());
}

TEST_F(MemoryDagTest, ShowAndDiff) {
  const std::string b1 = dag.add(memory("one"));
  const std::string c1 = dag.commit("1", std::nullopt);
  const std::string b2 = dag.add(memory("two"));
  const std::string b3 = dag.add(memory("three"));
  const std::string c2 = dag.commit("2", std::nullopt);

  // Empty text, junk, a blob id and a 12-character prefix of a real commit all fail the same way:
  // show needs a full commit id.
  for (const std::string& bad : {std::string(), std::string("abc"), b1, c1.substr(0, 12)}) {
    EXPECT_EQ(dag.show(bad), Json::parse(R"({"error": "Commit not found"})")) << bad;
  }
  const Json view = dag.show(c2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sha", "message", "author", "agent_id", "timestamp", "parents", "stats",
                                            "tree"}));

  // Diff compares the blob sets of the two commits' trees. c1 has one blob and c2 has three, so
  // two are added.
  const Json d = dag.diff(c1, c2);
  EXPECT_EQ(d["summary"], Json::parse(R"({"added": 2, "removed": 0, "total_a": 1, "total_b": 3})"));
  std::set<std::string> added;
  for (const auto& item : d["added"]) added.insert(item["sha"].get<std::string>());
  EXPECT_EQ(added, (std::set<std::string>{b2, b3}));
  EXPECT_EQ(dag.diff(c2, c1)["summary"]["removed"], 2);
  // An empty id on either side is treated as an empty tree.
  EXPECT_EQ(dag.diff("", "")["summary"], Json::parse(R"({"added": 0, "removed": 0, "total_a": 0, "total_b": 0})"));
  EXPECT_EQ(dag.diff("", c2)["summary"]["added"], 3);
  // A commit compared with itself lists nothing added.
  EXPECT_TRUE(dag.diff(c2, c2)["added"].empty());

  // A deleted blob is counted but not listed; a missing tree is the empty state.
  std::filesystem::remove(store().object_path(b3));
  const Json d2 = dag.diff(c1, c2);
  EXPECT_EQ(d2["summary"]["added"], 2);
  EXPECT_EQ(d2["added"].size(), 1u);
  std::filesystem::remove(store().object_path(dag.show(c2)["tree"]["sha"].get<std::string>()));
  EXPECT_EQ(dag.diff(c1, c2)["summary"]["total_b"], 0);
  EXPECT_TRUE(dag.show(c2)["tree"]["entries"].empty());
}

TEST_F(MemoryDagTest, CheckoutBranchesAndTags) {
  EXPECT_EQ(error_of([&] { dag.branch("b", std::nullopt); }, ErrorKind::Value), "No commit to branch from");
  EXPECT_EQ(error_of([&] { dag.tag("t", std::nullopt); }, ErrorKind::Value), "No commit to tag");

  const std::string blob = dag.add(memory("one"));
  const std::string c1 = dag.commit("first", std::nullopt);
  dag.add(memory("two"));
  const std::string c2 = dag.commit("second", std::nullopt);
  // An empty-string target is treated like no target, even once commits exist.
  EXPECT_EQ(error_of([&] { dag.branch("b", std::string()); }, ErrorKind::Value), "No commit to branch from");

  const std::string tree = dag.show(c1)["tree"]["sha"];
  // A short prefix, a blob id, a tree id and junk are all rejected, and the head stays at c2 each
  // time.
  for (const std::string& bad : {c1.substr(0, 10), blob, tree, std::string("zz")}) {
    EXPECT_EQ(dag.checkout(bad), Json::parse(R"({"error": "Commit not found"})")) << bad;
    EXPECT_EQ(store().get_agent_head("default"), c2);
  }

  dag.add(memory("staged"));
  // Checkout moves the head without touching staging. The staged memory stays, and the next commit
  // puts it on top of c1, giving a tree with two entries.
  const Json result = dag.checkout(c1);
  EXPECT_EQ(
      result,
      (Json{{"checked_out", c1}, {"message", "first"}, {"entries", 1}, {"timestamp", dag.show(c1)["timestamp"]}}));
  // Checking out the same commit again gives an identical answer.
  EXPECT_EQ(dag.checkout(c1), result);
  EXPECT_EQ(dag.index().size(), 1u);
  const std::string c3 = dag.commit("after checkout", std::nullopt);
  EXPECT_EQ(dag.show(c3)["parents"], Json::array({c1}));
  EXPECT_EQ(tree_entries(c3).size(), 2u);

  // With no target, branch uses the current head, which is c3 after the last commit.
  EXPECT_EQ(dag.branch("feature/x", std::nullopt), c3);
  EXPECT_EQ(dag.tag("v1", c1), c1);
  EXPECT_EQ(dag.list_branches(), (RefListing{{"feature/x", c3}}));
  EXPECT_EQ(dag.list_tags(), (RefListing{{"v1", c1}}));
  EXPECT_EQ(dag.checkout_branch("feature/x")["checked_out"], c3);
  EXPECT_EQ(dag.checkout_branch("nope"), Json::parse(R"({"error": "Branch 'nope' not found"})"));
  // A branch can point at a commit that does not exist. Checking it out then reports Commit not
  // found.
  dag.branch("dangling", std::string(64, 'd'));
  EXPECT_EQ(dag.checkout_branch("dangling"), Json::parse(R"({"error": "Commit not found"})"));

  // A commit whose tree is gone still moves the head, with no entries.
  std::filesystem::remove(store().object_path(tree));
  EXPECT_EQ(dag.checkout(c1)["entries"], 0);
  EXPECT_EQ(store().get_agent_head("default"), c1);
}

TEST_F(MemoryDagTest, CheckoutsBranchesAndTagsWaitForTheRefsLock) {
  dag.add(memory("one"));
  const std::string c1 = dag.commit("first", std::nullopt);
  dag.add(memory("two"));
  const std::string c2 = dag.commit("second", std::nullopt);
  store().set_branch("old", c1);
  const struct {
    const char* name;
    std::function<void()> move;
    std::string file, after;
  } cases[] = {
      {"checkout", [&] { dag.checkout(c1); }, "refs/agents/default", c1},
      {"checkout_branch", [&] { dag.checkout_branch("old"); }, "refs/agents/default", c1},
      {"branch", [&] { dag.branch("new", std::nullopt); }, "refs/heads/new", c2},
      {"tag", [&] { dag.tag("v1", std::nullopt); }, "refs/tags/v1", c2},
  };
  for (const auto& c : cases) {
    store().set_agent_head("default", c2);
    // Each case first resets the head to c2 so every move starts from the same state. The helper
    // gets the refs lock path, the ref file the move should change, and the id that file should
    // hold afterwards.
    testing::expect_move_waits_for_refs_lock(store().refs_path(), tmp.at(c.file), c.after, c.move, c.name);
  }
}

TEST_F(MemoryDagTest, ACommitWhoseHeadMovedMeanwhileBuildsOnTheNewHead) {
  dag.add(memory("one"));
  const std::string c1 = dag.commit("first", std::nullopt);
  dag.add(memory("two"));
  dag.commit("second", std::nullopt);
  dag.add(memory("three"));
  // Counts every file under objects, so the test can see how much a commit has written at each
  // point.
  auto object_count = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store().objects_path()))
      n += e.is_regular_file();
    return n;
  };
  const size_t before = object_count();
  // The commit is made on the head it read, and its id handed over, before
  // anything is written; meanwhile another process rolls the head back.
  std::vector<std::string> handed;
  std::vector<size_t> objects_then;
  // The callback receives each computed commit id before any object is written. On its first call
  // it rolls the head back to c1, which forces the commit to be made again.
  const std::string c3 = dag.commit("third", std::nullopt, {}, {}, [&](const std::string& id) {
    handed.push_back(id);
    objects_then.push_back(object_count());
    if (handed.size() == 1) store().set_agent_head("default", c1);
  });
  // Made again on the new head, and handed over again: the answer is the
  // commit the head names, and the first one was never written.
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_NE(handed[0], c3);
  EXPECT_EQ(handed[1], c3);
  // At both hand-overs, nothing had been written yet.
  EXPECT_EQ(objects_then, (std::vector<size_t>{before, before}));
  // Only the final commit and its tree are added. The "three" blob was written by add before the
  // first count.
  EXPECT_EQ(object_count(), before + 2);
  EXPECT_FALSE(store().object_exists(handed[0]));
  EXPECT_EQ(store().get_agent_head("default"), c3);
  const Json shown = dag.show(c3);
  // The retry builds on c1, so its tree holds "one" and "three" but not "two".
  EXPECT_EQ(shown["parents"], Json::array({c1}));
  EXPECT_EQ(shown["stats"], (Json{{"added", 1}, {"total", 2}}));
  const Json entries = tree_entries(c3);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["name"], "one");
  EXPECT_EQ(entries[1]["name"], "three");
  // Staging is cleared once the retried commit lands.
  EXPECT_TRUE(dag.index().empty());
}

// A branch, tag or branch checkout hands its answer over before its ref
// moves; when a ref its answer was read from moves meanwhile, it reads it
// again and hands the new answer over, and the ref it moves names that.
TEST_F(MemoryDagTest, ARefMoveWhoseSourceMovedMeanwhileAnswersWhatItMoved) {
  dag.add(memory("one"));
  const std::string c1 = dag.commit("first", std::nullopt);
  dag.add(memory("two"));
  const std::string c2 = dag.commit("second", std::nullopt);
  store().set_branch("line", c2);
  struct Case {
    const char* name;
    std::function<void()> move_source;  // what another process does meanwhile
    std::function<Json(const BeforeStore<Json>&)> call;
    std::function<std::optional<std::string>()> moved;  // the ref the call moves
    Json answer;
  };
  // Wraps a Json hook as the string-valued hook that branch and tag take, so all cases share one
  // callback type.
  const auto as_json = [](const BeforeStore<Json>& hook) {
    return [hook](const std::string& value) { hook(Json(value)); };
  };
  const Json checked_out{{"checked_out", c1}, {"message", "first"}, {"entries", 1},
                         {"timestamp", dag.show(c1)["timestamp"]}};
  const std::vector<Case> cases = {
      {"branch", [&] { store().set_agent_head("default", c1); },
       [&](const BeforeStore<Json>& hook) { return Json(dag.branch("b", std::nullopt, as_json(hook))); },
       [&] { return store().get_branch("b"); }, Json(c1)},
      {"tag", [&] { store().set_agent_head("default", c1); },
       [&](const BeforeStore<Json>& hook) { return Json(dag.tag("t", std::nullopt, as_json(hook))); },
       [&] { return store().get_tag("t"); }, Json(c1)},
      {"checkout_branch", [&] { store().set_branch("line", c1); },
       [&](const BeforeStore<Json>& hook) { return dag.checkout_branch("line", hook); },
       [&] { return store().get_agent_head("default"); }, checked_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().set_agent_head("default", c2);
    store().set_branch("line", c2);
    // The ref's value before the call, so the test can confirm it was unchanged at the first
    // hand-over.
    const std::optional<std::string> ref_before = c.moved();
    std::vector<Json> handed;
    std::vector<std::optional<std::string>> ref_then;
    const Json got = c.call([&](const Json& answer) {
      handed.push_back(answer);
      ref_then.push_back(c.moved());
      // Only the first hand-over moves the source, which forces exactly one re-read.
      if (handed.size() == 1) c.move_source();
    });
    EXPECT_EQ(got, c.answer);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_NE(handed[0], c.answer);
    EXPECT_EQ(handed[1], c.answer);
    // At the first hand-over, the target ref still held its old value.
    EXPECT_EQ(ref_then[0], ref_before);
    // Afterwards the ref holds c1, which matches the second answer.
    EXPECT_EQ(c.moved(), c1);
  }
}

TEST_F(MemoryDagTest, ExportStateErrorsAndContent) {
  EXPECT_EQ(dag.export_state(std::nullopt), Json::parse(R"({"error": "No commits yet"})"));
  EXPECT_EQ(dag.export_state(std::string()), Json::parse(R"({"error": "No commits yet"})"));
  NewMemory m = memory("content");
  m.tags = Json::array({"t"});
  m.metadata = Json{{"entry_id", "e"}};
  const std::string blob = dag.add(m);
  const std::string c1 = dag.commit("first", std::nullopt);
  // A blob id is not a commit id.
  EXPECT_EQ(dag.export_state(blob), Json::parse(R"({"error": "Commit not found"})"));
  EXPECT_EQ(dag.export_state(std::string("xyz")), Json::parse(R"({"error": "Commit not found"})"));

  const Json state = dag.export_state(std::nullopt);
  EXPECT_EQ(state["commit"], c1);
  EXPECT_EQ(state["agent"], "default");
  EXPECT_EQ(state["memory_count"], 1);
  const Json item = state["memories"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : item.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sha", "path", "type", "content", "importance", "tags", "keywords",
                                            "persons", "created_at"}));
  EXPECT_EQ(item["tags"], Json::array({"t"}));

  // Another agent exporting an older commit sees that commit's agent.
  dag.set_agent("other");
  // The exported agent comes from the commit, not from the current agent. The new agent has no
  // head of its own, so exporting its head reports no commits.
  EXPECT_EQ(dag.export_state(c1)["agent"], "default");
  EXPECT_EQ(dag.export_state(std::nullopt), Json::parse(R"({"error": "No commits yet"})"));

  std::filesystem::remove(store().object_path(blob));
  // A missing blob drops that memory from the export instead of failing, while a missing tree is
  // an error.
  EXPECT_EQ(dag.export_state(c1)["memory_count"], 0);
  std::filesystem::remove(store().object_path(dag.show(c1)["tree"]["sha"].get<std::string>()));
  EXPECT_EQ(dag.export_state(c1), Json::parse(R"({"error": "Tree not found"})"));
}

TEST_F(MemoryDagTest, SearchScoresAndOrder) {
  EXPECT_EQ(dag.search("x", std::nullopt, 10), Json::array());
  // The notes beside each memory give the expected scores: non-overlapping, case-insensitive
  // occurrences of the query divided by the content length. An empty query counts as length plus
  // one occurrences.
  dag.add(memory("aaaa"));                           // "aa": 2 / 4
  dag.add(memory("Coffee and COFFEE", "semantic"));  // "coffee": 2 / 17
  dag.add(memory("abc"));                            // empty query: 4 / 3
  dag.add(memory(""));                               // never a hit
  dag.add(memory("bbbb"));                           // "bb": 2 / 4, ties keep tree order
  dag.commit("m", std::nullopt);

  const Json aa = dag.search("AA", std::nullopt, 10);
  ASSERT_EQ(aa.size(), 1u);
  EXPECT_EQ(aa[0]["score"].get<double>(), 0.5);
  const Json coffee = dag.search("coffee", std::nullopt, 10);
  ASSERT_EQ(coffee.size(), 1u);
  EXPECT_EQ(coffee[0]["score"].get<double>(), 2.0 / 17.0);
  EXPECT_EQ(coffee[0]["content"], "Coffee and COFFEE");

  const Json all = dag.search("", std::nullopt, 10);
  std::vector<std::string> order;
  for (const auto& h : all) order.push_back(h["content"]);
  // Hits sort by score, highest first. abc scores 4/3, aaaa and bbbb tie at 5/4 and keep tree
  // order, and the coffee text scores 18/17.
  EXPECT_EQ(order, (std::vector<std::string>{"abc", "aaaa", "bbbb", "Coffee and COFFEE"}));
  EXPECT_EQ(all[0]["score"].get<double>(), 4.0 / 3.0);

  struct Case {
    int64_t limit;
    size_t hits;
  };
  // A limit of -1 drops the last hit, giving three of four, while -9 drops them all, as when
  // slicing to the limit.
  for (const Case c : {Case{2, 2}, Case{0, 0}, Case{-1, 3}, Case{-9, 0}, Case{100, 4}}) {
    EXPECT_EQ(dag.search("", std::nullopt, c.limit).size(), c.hits) << c.limit;
  }
  EXPECT_EQ(dag.search("", std::string("semantic"), 10).size(), 1u);
  // The type filter matches exactly and is case-sensitive. An empty filter is treated as no
  // filter.
  EXPECT_EQ(dag.search("", std::string("Semantic"), 10).size(), 0u);
  EXPECT_EQ(dag.search("", std::string(), 10).size(), 4u);
}

TEST_F(MemoryDagTest, ConcurrentAddsAndCommitsLoseNothing) {
  constexpr int kThreads = 8, kPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        dag.add(memory("t" + std::to_string(t) + "-" + std::to_string(i)));
        // Each thread commits after every tenth add. Another thread may already have committed
        // everything staged, so NothingToCommit is the only failure accepted.
        if (i % 10 == 9) {
          try {
            dag.commit("c", std::nullopt);
          } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::NothingToCommit);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // After committing whatever is left, all 320 memories must be in the head's tree, with distinct
  // contents.
  if (!dag.index().empty()) dag.commit("rest", std::nullopt);
  const Json state = dag.export_state(std::nullopt);
  std::set<std::string> contents;
  for (const auto& m : state["memories"]) contents.insert(m["content"]);
  EXPECT_EQ(state["memory_count"], kThreads * kPerThread);
  EXPECT_EQ(contents.size(), size_t{kThreads * kPerThread});
}

TEST(MemoryDagProcesses, CommitsToOneAgentFromSeveralProcessesChain) {
  TempRoot tmp;
  constexpr int kChildren = 3, kEach = 8;
  // Three child processes each commit eight times to the default agent on the same root, so they
  // contend for its head.
  EXPECT_TRUE(vmtest::run_in_children(kChildren, [&](int c) {
    MemoryDAG dag{tmp.root()};
    for (int i = 0; i < kEach; ++i) {
      dag.add(memory("child " + std::to_string(c) + " memory " + std::to_string(i)));
      dag.commit("c" + std::to_string(c), std::nullopt);
    }
  }));
  // One line of commits, none lost to a fork of the history, and the last
  // tree holds every memory.
  MemoryDAG dag{tmp.root()};
  const Json log = dag.log(100);
  // All 24 commits form one first-parent line that ends at a commit with no parents.
  ASSERT_EQ(log.size(), static_cast<size_t>(kChildren * kEach));
  EXPECT_EQ(log.back()["parents"], Json::array());
  EXPECT_EQ(dag.show(*dag.store()->get_agent_head("default"))["tree"]["entries"].size(),
            static_cast<size_t>(kChildren * kEach));
}

}  // namespace
}  // namespace vm::blobvault
