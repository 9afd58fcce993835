// The store's snapshot of an agent's file contexts, which the code search
// keys its index on: one pointer while nothing changes, a new one after any
// write, and always the same list load_agent_data answers.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vm::chunkvault
