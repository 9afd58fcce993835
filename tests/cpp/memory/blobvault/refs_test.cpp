// Blobvault refs: HEAD, the three ref families, names and listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "temp_root.hpp"
#include "memory/blobvault/blobvault.hpp"
#include "store/atomic_write.hpp"
#include "support/waiting_call.hpp"

namespace vm::blobvault {
namespace {

using testing::error_of;
using testing::TempRoot;

// Two well-formed ids that differ, so a later write can be told apart from an earlier one.
const std::string kSha = std::string(64, 'a');
const std::string kSha2 = std::string(64, 'b');

// Every file below a folder, as paths relative to it.
void walk(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& name : list_dir(dir)) {
    if (is_dir(dir + "/" + name)) walk(dir + "/" + name, prefix + name + "/", out);
    else out.push_back(prefix + name);
  }
}

TEST(BlobvaultRefs, HeadResolution) {
  TempRoot t;
  Blobvault store(t.root());
  // A fresh store's HEAD points at refs/heads/main, which has no file yet, so HEAD resolves to
  // nothing.
  EXPECT_FALSE(store.get_head());
  EXPECT_TRUE(store.list_branches().empty());
  EXPECT_TRUE(store.list_tags().empty());
  EXPECT_TRUE(store.list_agent_refs().empty());

  store.set_branch("main", kSha);
  EXPECT_EQ(store.get_head(), kSha);
  // HEAD is written with a trailing newline, while the branch file holds the bare id.
  EXPECT_EQ(read_file(t.at("HEAD")), "ref: refs/heads/main\n");
  EXPECT_EQ(read_file(t.at("refs/heads/main")), kSha);

  // The target tag does not exist yet, so HEAD resolves to nothing until create_tag writes it.
  store.set_head("refs/tags/v1");
  EXPECT_EQ(read_file(t.at("HEAD")), "ref: refs/tags/v1\n");
  EXPECT_FALSE(store.get_head());
  store.create_tag("v1", kSha2);
  EXPECT_EQ(store.get_head(), kSha2);

  // Passing false writes the text as given, with no validation. Reading it back drops the trailing
  // newline.
  store.set_head("anything at all", false);
  EXPECT_EQ(read_file(t.at("HEAD")), "anything at all\n");
  EXPECT_EQ(store.get_head(), "anything at all");

  // Without the space after "ref:", the line is not taken as symbolic and comes back as it is.
  store::atomic_write_file(t.at("HEAD"), "ref:refs/heads/main\n");
  EXPECT_EQ(store.get_head(), "ref:refs/heads/main");

  // One level only: a target that is itself symbolic is answered as it is.
  store::atomic_write_file(t.at("refs/heads/main"), "ref: refs/heads/other");
  store::atomic_write_file(t.at("HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(store.get_head(), "ref: refs/heads/other");

  // Each rejected path raises a Value error and leaves HEAD as it was.
  for (const char* bad : {"refs/heads/../x", "/etc/passwd", "refs/other/x", "refs/heads/"}) {
    error_of([&] { store.set_head(bad); }, ErrorKind::Value);
    EXPECT_EQ(read_file(t.at("HEAD")), "ref: refs/heads/main\n");
  }
  // A symbolic target read from disk is validated too, so a HEAD that escapes the refs folder is
  // refused with its path in the message.
  store::atomic_write_file(t.at("HEAD"), "ref: ../../outside\n");
  EXPECT_EQ(error_of([&] { store.get_head(); }, ErrorKind::Value), "Invalid ref path: ../../outside");

  std::filesystem::remove(t.at("HEAD"));
  // A missing HEAD file surfaces as an OS error, not as an empty result.
  error_of([&] { store.get_head(); }, ErrorKind::OS);
}

TEST(BlobvaultRefs, ReadingTrimsAndWritingReplaces) {
  TempRoot t;
  Blobvault store(t.root());
  store.set_branch("b", kSha);
  store.set_branch("b", kSha2);
  EXPECT_EQ(read_file(t.at("refs/heads/b")), kSha2);

  // Reading strips surrounding whitespace, including spaces and "\r\n".
  store::atomic_write_file(t.at("refs/heads/b"), "  " + kSha + "\r\n");
  EXPECT_EQ(store.get_branch("b"), kSha);
  store::atomic_write_file(t.at("refs/heads/b"), "ref: refs/heads/x");
  EXPECT_EQ(store.get_branch("b"), "ref: refs/heads/x");
  // A whitespace-only file reads as an empty string, which differs from the empty optional of a
  // missing branch. list_branches leaves such a ref out.
  store::atomic_write_file(t.at("refs/heads/b"), " \t\n");
  EXPECT_EQ(store.get_branch("b"), "");
  EXPECT_TRUE(store.list_branches().empty());
  EXPECT_FALSE(store.get_branch("missing"));
}

TEST(BlobvaultRefs, InvalidNamesAreRefusedBeforeTouchingDisk) {
  TempRoot t;
  Blobvault store(t.root());
  // The names cover an empty name, "." and ".." components, leading, trailing and doubled slashes,
  // a backslash, an embedded NUL and an escape upward.
  const std::string bad[] = {
      "", ".", "..", "/a", "a/", "a//b", "a/../b", "a\\b", std::string("a\0b", 3), "../../escape"};
  for (const std::string& name : bad) {
    // The message repeats the name (what() ends at a NUL, so compare as C text).
    EXPECT_EQ(error_of([&] { store.set_agent_head(name, kSha); }, ErrorKind::Value),
              std::string(("Invalid ref name: " + name).c_str()));
    error_of([&] { store.get_agent_head(name); }, ErrorKind::Value);
    error_of([&] { store.set_branch(name, kSha); }, ErrorKind::Value);
    error_of([&] { store.get_tag(name); }, ErrorKind::Value);
  }
  // update_ref takes a full ref path, and that path is checked in the same way.
  EXPECT_EQ(error_of([&] { store.update_ref("refs/heads/../../x", kSha); }, ErrorKind::Value),
            "Invalid ref path: refs/heads/../../x");
  // "HEAD" is not a valid ref path, so resolve_ref refuses it.
  error_of([&] { store.resolve_ref("HEAD"); }, ErrorKind::Value);
  std::vector<std::string> files;
  walk(t.root(), "", files);
  // walk lists files only, so the ref folders made at setup do not show. HEAD alone proves that no
  // rejected call wrote a ref.
  EXPECT_EQ(files, std::vector<std::string>{"HEAD"});
}

TEST(BlobvaultRefs, TheLongestNameAFolderAllowsIsARef) {
  TempRoot t;
  Blobvault store(t.root());
  const std::string name(255, 'n');
  store.set_branch(name, kSha);
  EXPECT_EQ(store.get_branch(name), kSha);
  EXPECT_EQ(store.list_branches(), (RefListing{{name, kSha}}));
  // Expected to fail because 256 bytes is past the per-component name limit.
  EXPECT_THROW(store.set_branch(std::string(256, 'n'), kSha), Error);  // the file system's limit
}

TEST(BlobvaultRefs, ListingsKeepNamesAndWalkNestedFolders) {
  TempRoot t;
  Blobvault store(t.root());
  // Leading dots, ".." inside a component and slashes are all accepted. A slash makes nested
  // folders, as the next check on refs/agents/team/alpha shows.
  const std::string agents[] = {"default", "agent-1", "under_score", "dot.ted",
                                ".hidden", "a..b",    "team/alpha",  "team/deep/beta"};
  for (const auto& a : agents) store.set_agent_head(a, kSha);
  EXPECT_EQ(read_file(t.at("refs/agents/team/alpha")), kSha);
  EXPECT_EQ(store.get_agent_head("team/alpha"), kSha);

  // Directory order is kept; compare as a set plus the order of readdir.
  const RefListing listed = store.list_agent_refs();
  std::vector<std::string> names;
  for (const auto& [name, sha] : listed) {
    names.push_back(name);
    EXPECT_EQ(sha, kSha);
  }
  std::vector<std::string> expected(std::begin(agents), std::end(agents));
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // Collapsing runs of the first path component and matching list_dir shows two things: each
  // folder's refs come out together, and top-level folders come out in list_dir order.
  std::vector<std::string> top;
  for (const auto& [name, sha] : listed) {
    const std::string first = name.substr(0, name.find('/'));
    if (top.empty() || top.back() != first) top.push_back(first);
  }
  EXPECT_EQ(top, list_dir(t.at("refs/agents")));

  // A folder where a ref is read, and a ref where a folder is needed, fail
  // with the file system's error.
  error_of([&] { store.get_agent_head("team"); }, ErrorKind::OS);
  // "default" is already a ref file, so a nested ref under it cannot get a folder.
  error_of([&] { store.set_agent_head("default/x", kSha); }, ErrorKind::OS);
}

// Four writers each write "a" 300 times, alternating between the two ids. Meanwhile the reader
// counts any value other than those two ids, such as a partial write, and any listed name other
// than "a", such as a visible temporary file.
TEST(BlobvaultRefs, ConcurrentWritersNeverLeaveATornOrStrayRef) {
  TempRoot t;
  Blobvault store(t.root());
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto v = store.get_agent_head("a");
      // Before the first write lands, the ref is missing and v is empty, which is not counted.
      if (v && *v != kSha && *v != kSha2) ++bad_reads;
      for (const auto& [name, sha] : store.list_agent_refs()) {
        if (name != "a") ++bad_reads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) store.set_agent_head("a", (i + w) % 2 ? kSha : kSha2);
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  std::vector<std::string> files;
  walk(t.root(), "", files);
  std::sort(files.begin(), files.end());
  // Once every writer has finished, only HEAD and the one ref remain, so no temporary file is left
  // behind.
  EXPECT_EQ(files, (std::vector<std::string>{"HEAD", "refs/agents/a"}));
}

TEST(BlobvaultRefs, EveryRefMoveWaitsForTheRefsLock) {
  TempRoot t;
  Blobvault store(t.root());
  // Each case names a ref-moving call, the file it writes and that file's expected content
  // afterward. These are handed to expect_move_waits_for_refs_lock together with the refs folder.
  const struct {
    const char* name;
    std::function<void()> move;
    std::string file, after;
  } cases[] = {
      {"set_head", [&] { store.set_head("refs/heads/dev"); }, "HEAD", "ref: refs/heads/dev\n"},
      {"set_head plain", [&] { store.set_head(kSha, false); }, "HEAD", kSha + "\n"},
      {"update_ref", [&] { store.update_ref("refs/heads/u", kSha); }, "refs/heads/u", kSha},
      {"set_branch", [&] { store.set_branch("team/b", kSha); }, "refs/heads/team/b", kSha},
      {"create_tag", [&] { store.create_tag("v1", kSha); }, "refs/tags/v1", kSha},
      {"set_agent_head", [&] { store.set_agent_head("a", kSha2); }, "refs/agents/a", kSha2},
  };
  for (const auto& c : cases)
    testing::expect_move_waits_for_refs_lock(store.refs_path(), t.at(c.file), c.after, c.move, c.name);
}

TEST(BlobvaultRefs, SetupNeverReplacesAHeadSetMeanwhile) {
  TempRoot t;
  { Blobvault first(t.root()); }
  // HEAD is removed so that the next setup has to create it.
  std::filesystem::remove(t.at("HEAD"));
  // The lock on the refs folder is held in an optional so that reset() can release it partway
  // through the test.
  std::optional<store::PathLock> refs;
  refs.emplace(t.at("refs"));
  vmtest::WaitingCall setup([&] { Blobvault late(t.root()); });
  // While the lock is held, the late setup is expected to hold off and not create HEAD.
  EXPECT_TRUE(setup.held_off([&] { return py_exists(t.at("HEAD")); }));
  // Another process sets HEAD while the late store is being set up.
  store::atomic_write_file(t.at("HEAD"), "ref: refs/heads/dev\n");
  // Once the lock is released, setup goes on and must keep the HEAD written meanwhile rather than
  // writing its default.
  refs.reset();
  setup.join();
  EXPECT_EQ(read_file(t.at("HEAD")), "ref: refs/heads/dev\n");
}

}  // namespace
}  // namespace vm::blobvault
