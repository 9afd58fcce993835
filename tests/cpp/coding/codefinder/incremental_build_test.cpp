// Search data built from the previous version of an agent's records and
// vectors: after any change it answers exactly as data built from scratch,
// and only what changed is read or packed again.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "coding/codefinder/codefinder.hpp"
#include "coding/codefinder/snapshot_vectors.hpp"
#include "finder_fixture.hpp"

namespace vm::codefinder {
namespace {

using codeembeds::VectorMap;
using testing::file_context;

// A deterministic vector per seed: each component is sin(seed * 7 + j) / 4 at float precision, so
// every value lies in [-0.25, 0.25].
std::vector<double> unit(int seed, size_t dim = 16) {
  std::vector<double> v(dim);
  for (size_t j = 0; j < dim; ++j) v[j] = static_cast<float>(std::sin(seed * 7.0 + j) / 4.0);
  return v;
}

Json chunk(const std::string& name, const std::string& content, const std::string& hash) {
  return {{"name", name},    {"type", "function"}, {"content", content}, {"summary", "handles " + name},
          {"start_line", 1}, {"end_line", 9},      {"hash_id", hash}};
}

struct Agent {
  Json contexts = Json::array();
  VectorMap vectors;
  // Chunk k gets the hash "h"+k, the name "Service{k%3}.load_{k}" and the vector unit(k); k=7
  // gives "h7" and "Service1.load_7". Callers pass disjoint ranges so hashes stay unique.
  void add_file(const std::string& path, int first, int count) {
    Json chunks = Json::array();
    for (int k = first; k < first + count; ++k) {
      std::string h = "h" + std::to_string(k);
      chunks.push_back(chunk("Service" + std::to_string(k % 3) + ".load_" + std::to_string(k),
                             "def load(user, token):\n    return cache[" + std::to_string(k) + "]", h));
      vectors[h] = codeembeds::make_stored(unit(k));
    }
    contexts.push_back(file_context(path, std::move(chunks)));
  }
  // Each call snapshots the current state into new shared objects, so later edits leave earlier
  // snapshots unchanged.
  std::shared_ptr<const Json> records() const { return std::make_shared<const Json>(contexts); }
  std::shared_ptr<const VectorSource> source() const {
    return std::make_shared<SnapshotVectorSource>(std::make_shared<const VectorMap>(vectors));
  }
};

// A finder whose records and vectors are whatever the test last set.
struct Finder {
  // Declared before finder, so these members are initialized before services() runs; the loaders
  // capture this, so the Finder must stay in place once built.
  std::shared_ptr<const Json> records;
  std::shared_ptr<const VectorSource> vectors;
  std::vector<double> query_vector = unit(3);
  Codefinder finder{services()};
  CodefinderServices services() {
    CodefinderServices s;
    s.load_contexts = [this](const std::string&) { return records; };
    s.load_vectors = [this](const std::string&) { return vectors; };
    // Every query embeds to unit(3), so vector scores depend only on the stored vectors.
    s.embed = [this](const std::string&) { return query_vector; };
    return s;
  }
  void show(const Agent& a) {
    records = a.records();
    vectors = a.source();
  }
  // An error becomes a string, so errors are compared along with answers.
  std::string answer(const std::string& query) {
    try {
      return json_dumps(finder.search("agent", query, 8));
    } catch (const Error& e) {
      return std::string("error: ") + e.what();
    }
  }
};

const std::vector<std::string> kQueries = {"load user token", "Service1", "cache 7", "service", "line 5 of b.py"};

TEST(CodefinderIncremental, AnswersAsAFreshBuildAfterEveryKindOfChange) {
  struct Edit {
    const char* what;
    std::function<void(Agent&)> apply;
  };
  const std::vector<Edit> edits = {
      {"one chunk's content changed", [](Agent& a) { a.contexts[1]["chunks"][0]["content"] = "def renamed(): pass"; }},
      {"a file removed", [](Agent& a) { a.contexts.erase(a.contexts.begin()); }},
      {"a file added", [](Agent& a) { a.add_file("src/new.py", 100, 4); }},
      {"files reordered", [](Agent& a) { std::swap(a.contexts[0], a.contexts[2]); }},
      {"a record at a new path", [](Agent& a) { a.contexts[1]["file_path"] = "src/moved.py"; }},
      {"a vector replaced", [](Agent& a) { a.vectors["h5"] = codeembeds::make_stored(unit(50)); }},
      {"a vector dropped", [](Agent& a) { a.vectors.erase("h6"); }},
      {"two files share a vector", [](Agent& a) { a.contexts[2]["chunks"][0]["hash_id"] = "h1"; }},
      {"a chunk that is not a map", [](Agent& a) { a.contexts[1]["chunks"].push_back("oops"); }},
      {"a record that is not a map", [](Agent& a) { a.contexts.push_back(7); }},
      {"records no longer a list", [](Agent& a) { a.contexts = Json(3); }},
  };
  // Each edit starts from the same three files holding h0–h14.
  for (const Edit& e : edits) {
    Agent a;
    a.add_file("src/a.py", 0, 5);
    a.add_file("src/b.py", 5, 5);
    a.add_file("src/c.py", 10, 5);
    Finder incremental;
    incremental.show(a);
    // The answers are discarded; only the index these searches build matters.
    for (const auto& q : kQueries) incremental.answer(q);  // builds the first version
    e.apply(a);
    incremental.show(a);
    Finder fresh;
    fresh.show(a);
    // Compared query by query with a finder that never saw the old version.
    for (const auto& q : kQueries) EXPECT_EQ(incremental.answer(q), fresh.answer(q)) << e.what << ": " << q;
  }
}

TEST(CodefinderIncremental, OnlyChangedRecordsAreReadAndOnlyNewVectorsPacked) {
  Agent a;
  for (int f = 0; f < 10; ++f) a.add_file("src/m" + std::to_string(f) + ".py", f * 4, 4);
  auto records = a.records();
  auto vectors = a.source();
  auto first = SearchIndex::build(records);
  VectorTable first_table(*first, vectors);
  // Ten files of four chunks give 10 records read and 40 vectors packed.
  EXPECT_EQ(first->contexts_read(), 10u);
  EXPECT_EQ(first_table.vectors_packed(), 40u);

  // One file re-indexed with two new chunks in place of its old ones.
  a.contexts[4]["chunks"][0]["content"] = "changed";
  a.contexts[4]["chunks"][0]["hash_id"] = "n1";
  a.contexts[4]["chunks"][1]["hash_id"] = "n2";
  a.vectors["n1"] = codeembeds::make_stored(unit(91));
  a.vectors["n2"] = codeembeds::make_stored(unit(92));
  // Given the previous index and table, only file 4 is read again and only n1 and n2 are packed.
  auto second = SearchIndex::build(a.records(), first.get());
  VectorTable second_table(*second, a.source(), &first_table);
  EXPECT_EQ(second->contexts_read(), 1u);
  EXPECT_EQ(second_table.vectors_packed(), 2u);

  // Most vectors gone: the table is packed afresh rather than left holed.
  for (int f = 0; f < 8; ++f) a.contexts.erase(a.contexts.begin());
  auto third = SearchIndex::build(a.records(), second.get());
  VectorTable third_table(*third, a.source(), &second_table);
  // Two unchanged files (m8, m9) remain, so no record is read, while all 8 of their vectors are
  // packed again.
  EXPECT_EQ(third->contexts_read(), 0u);
  EXPECT_EQ(third_table.vectors_packed(), 8u);

  // A mask of ones selects every chunk; the reused table must score exactly as one built from
  // scratch.
  std::vector<uint8_t> all(third->chunks().size(), 1);
  std::vector<double> reused, scratch;
  third_table.scores(unit(3), all, reused);
  VectorTable(*SearchIndex::build(a.records()), a.source()).scores(unit(3), all, scratch);
  EXPECT_EQ(reused, scratch);
}

// Many files: the search data is built on a thread of its own while the
// vectors load; the answers are the same.
TEST(CodefinderIncremental, LargeAgentsAnswerTheSame) {
  Agent a;
  // 300 files of two chunks give 600 chunks with hashes h0–h599.
  for (int f = 0; f < 300; ++f) a.add_file("src/m" + std::to_string(f) + ".py", f * 2, 2);
  Finder incremental;
  incremental.show(a);
  const std::string first = incremental.answer("load user token");
  a.contexts[150]["chunks"][1]["content"] = "def token(): return user";
  incremental.show(a);
  Finder fresh;
  fresh.show(a);
  for (const auto& q : kQueries) EXPECT_EQ(incremental.answer(q), fresh.answer(q)) << q;
  EXPECT_NE(first, std::string());
}

}  // namespace
}  // namespace vm::codefinder
