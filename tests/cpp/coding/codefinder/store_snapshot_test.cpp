// The store's snapshot of an agent's file contexts, which the code search
// keys its index on: one pointer while nothing changes, a new one after any
// write, and always the same list load_agent_data answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "support/temp_dir.hpp"

namespace vm::chunkvault {
namespace {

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

}  // namespace
}  // namespace vm::chunkvault
