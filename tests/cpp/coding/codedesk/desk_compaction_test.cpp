// What edits leave behind over many rounds: the vector file is compacted
// down to what is live (the vectors a stored file names, and every vector
// stored through the vector store that no call removed), also when each edit
// runs in a process of its own; the chunk cache keeps the records the
// stored contexts name.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "base/sha256.hpp"
#include "coding/codeembeds/vector_file.hpp"
#include "support/desk_race.hpp"
#include "support/temp_dir.hpp"

namespace race = vmtest::race;
namespace ce = vm::codeembeds;

using vm::Json;
using vmtest::TempDir;

namespace {

// `functions` functions, the first `edited` of which change with `revision`.
std::string source(int file, int revision, int functions, int edited) {
  std::string s;
  for (int f = 0; f < functions; ++f)
    s += "def unit_" + std::to_string(file) + "_" + std::to_string(f) + "(x):\n    return x * " +
         std::to_string(f + 1) + " + " + std::to_string(f < edited ? revision : 0) + "\n\n";
  return s;
}

std::set<std::string> named_hashes(race::Desk& d, const std::string& agent) {
  std::set<std::string> out;
  for (const Json& ctx : d.n.store->load_agent_data(agent, "file_contexts"))
    for (const Json& chunk : ctx["chunks"]) out.insert(chunk.value("hash_id", ""));
  out.erase("");
  return out;
}

ce::StoredVectorPtr vec(double x) { return ce::make_stored(std::vector<double>(8, x)); }

struct VectorFile {
  size_t bytes = 0;          // of the file as it stands
  size_t compact_bytes = 0;  // of the file rewritten with only `live`'s vectors
  std::set<std::string> missing;  // of `live`, not in the file
};

// The agent's vector file as a new process reads it, beside its compact form
// over the vectors a stored context names and the `direct` ones.
VectorFile vector_file(const std::string& root, const std::set<std::string>& direct) {
  race::Desk d(root);
  std::set<std::string> live = named_hashes(d, race::kAgent);
  live.insert(direct.begin(), direct.end());
  VectorFile out;
  auto map = d.n.vectors->load_vectors(race::kAgent);
  ce::VectorMap kept;
  for (const auto& [k, v] : *map)
    if (live.count(k)) kept.insert({k, v});
  for (const std::string& k : live)
    if (!map->count(k)) out.missing.insert(k);
  out.bytes = vm::read_file(d.n.vectors->vectors_path(race::kAgent)).size();
  out.compact_bytes = ce::vector_file_text(kept).size();
  return out;
}

}  // namespace

TEST(DeskCompaction, VectorsStoredThroughTheStoreOutliveEditsThatCompact) {
  // One process edits a file of six functions, two at a time, forty times:
  // the file is compacted every few edits. A vector stored directly under a
  // hash no file names stays; so does a retired chunk's vector stored again.
  TempDir base;
  const std::string root = base / ".zonvik_coding", file = base / "c.py";
  race::Desk d(root);
  race::write(file, source(0, 0, 6, 2));
  d.desk->index_file(race::kAgent, file, std::nullopt);
  d.n.vectors->add_vector_raw(race::kAgent, "direct", vec(0.25));
  std::set<std::string> direct{"direct"};
  int compactions = 0;
  size_t last = 0;
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::set<std::string> before = named_hashes(d, race::kAgent);
    race::write(file, source(0, round, 6, 2));
    ASSERT_EQ(d.desk->delta_update(race::kAgent, file).value("status", ""), "delta_applied");
    if (round == 1) {
      // A chunk the edit removed, stored again through the store: live again.
      const std::set<std::string> after = named_hashes(d, race::kAgent);
      for (const std::string& h : before)
        if (!after.count(h) && direct.size() == 1) direct.insert(h);
      ASSERT_EQ(direct.size(), 2u);
      for (const std::string& h : direct)
        if (h != "direct") d.n.vectors->add_vector_raw(race::kAgent, h, vec(0.5));
    }
    const VectorFile now = vector_file(root, direct);
    ASSERT_TRUE(now.missing.empty()) << *now.missing.begin() << " is gone";
    compactions += now.bytes < last ? 1 : 0;
    last = now.bytes;
  }
  EXPECT_GE(compactions, 3);
  auto map = race::Desk(root).n.vectors->load_vectors(race::kAgent);
  EXPECT_EQ(map->at("direct")->numbers.values, std::vector<double>(8, 0.25));
}

TEST(DeskCompaction, OneCallProcessesKeepTheFileWithinTwiceItsCompactSize) {
  // Each edit runs in a new process, as the command-line program runs it:
  // what earlier processes retired is compacted away all the same, and
  // nothing else. Vectors stored directly stay.
  TempDir base;
  const std::string root = base / ".zonvik_coding", file = base / "c.py";
  const std::set<std::string> direct{"direct-0", "direct-1", "direct-2"};
  race::write(file, source(0, 0, 8, 2));
  ASSERT_EQ(race::in_child([&] {
              race::Desk d(root);
              d.desk->index_file(race::kAgent, file, std::nullopt);
              for (const std::string& id : direct) d.n.vectors->add_vector_raw(race::kAgent, id, vec(1.5));
              return 0;
            }),
            0);
  int compactions = 0;
  size_t last = 0;
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    race::write(file, source(0, round, 8, 2));
    ASSERT_EQ(race::in_child([&] {
                race::Desk d(root);
                return d.desk->delta_update(race::kAgent, file).value("status", "") == "delta_applied" ? 0 : 3;
              }),
              0);
    const VectorFile now = vector_file(root, direct);
    ASSERT_TRUE(now.missing.empty()) << *now.missing.begin() << " is gone";
    // Twice the compact file, give or take the entries of one edit.
    EXPECT_LE(now.bytes, 2 * now.compact_bytes + 400);
    compactions += now.bytes < last ? 1 : 0;
    last = now.bytes;
  }
  EXPECT_GE(compactions, 3);
}

TEST(DeskCompaction, TheChunkCacheHoldsWhatTheContextsName) {
  // Forty files edited five times, every chunk changed each time, the edits
  // stored by delta_update or by indexing the file again. Another agent
  // indexed a copy of one file as it first was: the records of its chunks
  // stay, as its context names them. The vector file keeps what the
  // contexts name too, within twice its compact size.
  for (const bool reindex : {false, true}) {
    SCOPED_TRACE(reindex ? "indexed again" : "delta_update");
    TempDir base;
    const std::string root = base / ".zonvik_coding";
    race::Desk d(root);
    const int files = 40;
    auto path = [&](int n) { return base / ("m" + std::to_string(n) + ".py"); };
    for (int n = 0; n < files; ++n) {
      race::write(path(n), source(n, 0, 5, 5));
      d.desk->index_file(race::kAgent, path(n), std::nullopt);
    }
    race::write(base / "copy.py", source(0, 0, 5, 5));
    d.desk->index_file("other", base / "copy.py", std::nullopt);
    for (int round = 1; round <= 5; ++round)
      for (int n = 0; n < files; ++n) {
        race::write(path(n), source(n, round, 5, 5));
        if (reindex)
          ASSERT_EQ(d.desk->index_file(race::kAgent, path(n), std::nullopt).value("status", ""), "stored");
        else
          ASSERT_EQ(d.desk->delta_update(race::kAgent, path(n)).value("status", ""), "delta_applied");
      }
    std::set<std::string> want;
    for (const char* agent : {race::kAgent, "other"})
      for (const std::string& h : named_hashes(d, agent)) want.insert(vm::sha256_hex(h) + ".json");
    std::set<std::string> cached;
    for (const auto& e : std::filesystem::directory_iterator(root + "/chunk_cache"))
      cached.insert(e.path().filename().string());
    EXPECT_EQ(want.size(), 205u);
    EXPECT_EQ(cached.size(), want.size());
    EXPECT_TRUE(cached == want);
    const VectorFile now = vector_file(root, {});
    EXPECT_TRUE(now.missing.empty());
    EXPECT_LE(now.bytes, 2 * now.compact_bytes);
  }
}
