// Concurrent tool calls on one Codedesk over the real store, vector index,
// ingestion and retriever (with a local embedder): every call is counted and
// every file ends up stored with a vector per chunk hash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desk_race.hpp"

using vm::Json;

TEST(DeskConcurrency, ParallelToolCallsLoseNothing) {
  char tmpl[] = "/tmp/codedesk_conc_XXXXXX";
  std::string base = mkdtemp(tmpl);
  std::string root = base + "/.zonvik_coding";
  vmtest::race::Desk d(root);
  vm::codedesk::Codedesk& desk = *d.desk;
  auto& n = d.n;

  const int threads = 8, per_thread = 12;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        std::string path = base + "/f" + std::to_string(t) + "_" + std::to_string(i) + ".py";
        std::ofstream(path) << "def f" << t << "_" << i << "(x):\n    return store.save(x)\n";
        desk.index_file("ag", path, std::nullopt);
        desk.search_codebase("ag", "save x", 3, std::nullopt, true, std::string("semantic_purpose"));
        if (i % 3 == 0) desk.delta_update("ag", path);
      }
    });
  for (auto& th : pool) th.join();

  Json counters = desk.perf().counters();
  EXPECT_EQ(counters["indexing"]["count"], threads * per_thread);  // delta_update is not timed
  EXPECT_EQ(counters["search"]["count"], threads * per_thread);
  Json contexts = n.store->load_agent_data("ag", "file_contexts");
  EXPECT_EQ(contexts.size(), static_cast<size_t>(threads * per_thread));
  auto vectors = n.vectors->load_vectors("ag");
  for (const Json& ctx : contexts)
    for (const Json& c : ctx["chunks"]) EXPECT_TRUE(vectors->count(c["hash_id"].get<std::string>()));
  std::filesystem::remove_all(base);
}
