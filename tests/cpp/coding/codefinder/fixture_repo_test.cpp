// A small repository (about 50 chunks) and queries whose expected top hits
// and scores were worked out by hand from the scoring rules (lexical score
// and line boost only: the embedder gives no vector). The table lives in
// tests/data/codefinder/fixture_repo.json.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "finder_fixture.hpp"

namespace vm::codefinder {
namespace {

TEST(CodefinderFixtureRepo, HandDerivedTopHits) {
  Json data = json_loads(read_file(std::string(VM_SOURCE_DIR) + "/tests/data/codefinder/fixture_repo.json"));
  testing::FinderData d;
  d.contexts = data["contexts"];
  Codefinder finder = d.finder();
  for (const Json& q : data["queries"]) {
    const std::string query = q["query"];
    Json paths = q.contains("file_paths_filter") ? q["file_paths_filter"] : Json();
    Json r = finder.search("agent", query, 5, 0.55, paths);
    SCOPED_TRACE(query);
    if (q.contains("count")) {
      EXPECT_EQ(r["count"], q["count"]);
    }
    if (q.contains("filter")) {
      EXPECT_EQ(r["filter"], q["filter"]);
    }
    if (q.contains("clean")) {
      EXPECT_EQ(r["query"], q["clean"]);
    }
    const Json& names = q["names"];
    ASSERT_GE(r["results"].size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(r["results"][i]["chunk"]["name"], names[i]) << "rank " << i;
      if (q.contains("scores")) {
        EXPECT_EQ(r["results"][i]["score"], q["scores"][i]) << "rank " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vm::codefinder
