// Concurrent tool calls on one Codedesk over the real store, vector index,
// ingestion and retriever (with a local embedder): every call is counted and
// every file ends up stored with a vector per chunk hash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "coding/codedesk/services.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace {

using vm::Json;

struct WordEmbedder : vm::codeembeds::ICodeEmbedder {
  vm::codeembeds::EmbeddedVector embed(const std::string& text) override {
    vm::codeembeds::EmbeddedVector v;
    v.numbers.assign(8, 0.0);
    for (unsigned char c : text) v.numbers[c % 8] += 1.0;
    return v;
  }
  std::vector<vm::codeembeds::EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override {
    std::vector<vm::codeembeds::EmbeddedVector> out;
    for (const auto& t : texts) out.push_back(embed(t));
    return out;
  }
};

}  // namespace

TEST(DeskConcurrency, ParallelToolCallsLoseNothing) {
  char tmpl[] = "/tmp/codedesk_conc_XXXXXX";
  std::string base = mkdtemp(tmpl);
  std::string root = base + "/.zonvik_coding";
  vm::codedesk::NativeServices n;
  auto store = std::make_shared<vm::chunkvault::CodingContextStore>(root);
  n.store = store;
  n.vectors = std::make_shared<vm::codeembeds::Codeembeds>(root, std::make_shared<WordEmbedder>());
  n.ingest = std::make_shared<vm::codeingest::Codeingest>(n.store, n.vectors);
  n.finder = vm::codedesk::make_codefinder(n.store, n.vectors);
  n.folders = std::make_shared<vm::outside::Codefolders>(
      root, [store](const std::string& a) { return store->load_agent_data(a, "file_contexts"); });
  vm::codedesk::Codedesk desk(vm::codedesk::desk_services(n));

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
  Json contexts = store->load_agent_data("ag", "file_contexts");
  EXPECT_EQ(contexts.size(), static_cast<size_t>(threads * per_thread));
  auto vectors = n.vectors->load_vectors("ag");
  for (const Json& ctx : contexts)
    for (const Json& c : ctx["chunks"]) EXPECT_TRUE(vectors->count(c["hash_id"].get<std::string>()));
  std::filesystem::remove_all(base);
}
