// Entries someone else placed where a store's data file belongs: a FIFO, a
// device, a folder, a link to /dev/null and a link to a file outside the
// data folder. Every store call returns at once (an error, or a failed load
// the store reports), nothing is written through a link, and nothing
// outside the data folder changes. Each call runs in a child process under
// an alarm, so a blocking read fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeembeds_support.hpp"
#include "memory/blobvault/memory_dag.hpp"
#include "memory/embedding/cache_file.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "outside/codefolders/codefolders.hpp"
#include "store/atomic_write.hpp"
#include "store/file_stamp.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using vm::Json;
using Call = std::function<void(const std::string& root)>;

const std::string kAgent = "agent";
const std::string kSource = "/src/a.py";
const std::string kSnapshot(64, 'a');

struct DataFile {
  const char* name;
  std::string rel;   // the data file, relative to the data folder
  Call read, write;  // a store call that reads it / replaces it (or none)
};

vm::codeembeds::Codeembeds code_vectors(const std::string& root) {
  return vm::codeembeds::Codeembeds(root, std::make_shared<codetest::FakeEmbedder>());
}

std::vector<DataFile> data_files() {
  using vm::chunkvault::CodingContextStore;
  const Json chunks = Json::array({{{"hash_id", "h1"}, {"content", "x = 1\n"}}});
  return {
      {"CodeVectors", "agents/agent/vectors.json",
       [](const std::string& root) { code_vectors(root).load_vectors(kAgent); },
       [](const std::string& root) {
         code_vectors(root).add_vector_raw(kAgent, "h1", vm::codeembeds::make_stored(std::vector<double>{1.0}));
       }},
      // Read by every put, written by a retirement.
      {"RetiredVectors", "agents/agent/retired_vectors.json",
       [](const std::string& root) {
         code_vectors(root).add_vector_raw(kAgent, "h1", vm::codeembeds::make_stored(std::vector<double>{1.0}));
       },
       [](const std::string& root) {
         auto s = code_vectors(root);
         s.add_vector_raw(kAgent, "h1", vm::codeembeds::make_stored(std::vector<double>{1.0}));
         s.retire_vectors(kAgent, {"h1"}, [](const std::string&) { return false; });
       }},
      {"EmbeddingCache", "embedding_cache.json",
       [](const std::string& root) {
         vm::embedding::CacheMap map;
         vm::embedding::load_cache_file(root, map);
       },
       [](const std::string& root) {
         vm::embedding::CacheMap map;
         const double v[] = {1.0};
         map.insert_or_assign("k", vm::embedding::create_vector(v));
         vm::embedding::CacheFileWriter().write(root, map);
       }},
      {"ContextFile", "agents/agent/file_contexts/" + vm::sha256_hex(kSource) + ".json",
       [](const std::string& root) { CodingContextStore(root).load_agent_data(kAgent, "file_contexts"); },
       [chunks](const std::string& root) {
         CodingContextStore(root).store_file_chunks(kAgent, kSource, chunks, "python", "");
       }},
      {"ChunkCache", "chunk_cache/" + vm::sha256_hex("h1") + ".json",
       [](const std::string& root) { CodingContextStore(root).get_cached_chunk("h1"); },
       [chunks](const std::string& root) { CodingContextStore(root).cache_chunk(chunks[0]); }},
      {"GlobalIndex", "global_index.json", [](const std::string& root) { CodingContextStore(root).global_index(); },
       [](const std::string& root) {
         CodingContextStore s(root);
         s.set_global_index({{"a", 1}});
         s.save_global_index();
       }},
      {"Snapshot", "snapshots/agent/" + kSnapshot + ".json",
       [](const std::string& root) {
         vm::outside::Codefolders(root, [](const std::string&) {
           return Json::array();
         }).get_diff(kAgent, kSnapshot, kSnapshot);
       },
       nullptr},  // snapshot names are content digests: no call writes a chosen one
      {"AgentRef", "refs/agents/default", [](const std::string& root) { vm::blobvault::MemoryDAG(root).log(10); },
       [](const std::string& root) {
         vm::blobvault::MemoryDAG dag(root);
         vm::blobvault::NewMemory m;
         m.content = "x";
         m.memory_type = "episodic";
         dag.add(std::move(m));
         dag.commit("c", std::nullopt);
       }},
      // A planted link where one of the store's own folders belongs.
      {"AgentFolder", "agents/agent", nullptr,
       [](const std::string& root) {
         code_vectors(root).add_vector_raw(kAgent, "h1", vm::codeembeds::make_stored(std::vector<double>{1.0}));
       }},
      {"ContextsFolder", "agents/agent", nullptr,
       [chunks](const std::string& root) {
         CodingContextStore(root).store_file_chunks(kAgent, kSource, chunks, "python", "");
       }},
      {"AgentFolderClear", "agents/agent", nullptr,
       [](const std::string& root) { code_vectors(root).clear_vectors(kAgent); }},
      {"ContextsFolderDelete", "agents/agent", nullptr,
       [](const std::string& root) { CodingContextStore(root).delete_code_mem(kAgent, kSource); }},
      {"SnapshotFolder", "snapshots", nullptr,
       [](const std::string& root) {
         vm::outside::Codefolders(root, [](const std::string&) { return Json::array(); }).commit_snapshot(kAgent, "m");
       }},
  };
}

enum class Planted { Fifo, Device, Folder, DevNullLink, OutsideLink };

struct Case {
  DataFile file;
  Planted planted;
  bool writes;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* names[] = {"Fifo", "Device", "Folder", "DevNullLink", "OutsideLink"};
  return std::string(info.param.file.name) + names[static_cast<int>(info.param.planted)] +
         (info.param.writes ? "Write" : "Read");
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const DataFile& f : data_files()) {
    const bool folder = f.read == nullptr;  // the entry stands for a folder
    for (Planted p : {Planted::Fifo, Planted::Device, Planted::Folder, Planted::DevNullLink, Planted::OutsideLink}) {
      if (folder && p != Planted::OutsideLink) continue;
      if (f.read) out.push_back({f, p, false});
      if (f.write) out.push_back({f, p, true});
    }
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.file.name << (c.writes ? " write" : " read"); }

class HostileDataFile : public ::testing::TestWithParam<Case> {};

TEST_P(HostileDataFile, AnswersAtOnceAndWritesNothingThroughIt) {
  const Case& c = GetParam();
  const bool folder = c.file.read == nullptr;
  vmtest::TempDir tmp;
  const std::string root = tmp / "data", entry = root + "/" + c.file.rel;
  const std::string outside = tmp / (folder ? "outside" : "outside.json");
  vm::make_dirs(vm::py_dirname(entry));
  // A folder link points at a folder holding what the store would touch.
  const std::string outside_file = folder ? outside + "/file_contexts/" + vm::sha256_hex(kSource) + ".json" : outside;
  if (folder) {
    vm::make_dirs(outside + "/file_contexts");
    vm::store::atomic_write_file(outside + "/vectors.json", "{\"keep\": [1.0]}");
  }
  vm::store::atomic_write_file(outside_file, "{\"keep\": [1.0]}");
  const auto outside_before = vm::store::file_stamp(outside);

  switch (c.planted) {
    case Planted::Fifo: ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0); break;
    case Planted::Device:
      if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
      ASSERT_EQ(mknod(entry.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // what /dev/null is
      break;
    case Planted::Folder: ASSERT_EQ(mkdir(entry.c_str(), 0700), 0); break;
    case Planted::DevNullLink: ASSERT_EQ(symlink("/dev/null", entry.c_str()), 0); break;
    case Planted::OutsideLink: ASSERT_EQ(symlink(outside.c_str(), entry.c_str()), 0); break;
  }
  const auto planted = vm::store::file_stamp(entry);
  ASSERT_TRUE(planted);

  // Errors are fine; a hang (the alarm) or a crash is not.
  const Call call = c.writes ? c.file.write : c.file.read;
  EXPECT_TRUE(vmtest::run_in_children(1, [&](int) {
    alarm(10);
    try {
      call(root);
    } catch (const std::exception&) {
    }
  }));

  // Outside the data folder nothing changed: not the file, not the folder
  // (nothing made in it), not /dev/null.
  EXPECT_EQ(vm::store::file_stamp(outside), outside_before);
  EXPECT_EQ(vm::read_file(outside_file), "{\"keep\": [1.0]}");
  if (folder) {
    EXPECT_EQ(vm::read_file(outside + "/vectors.json"), "{\"keep\": [1.0]}");
    auto names = vm::list_dir(outside);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file_contexts", "vectors.json"}));
  }
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // What was planted is still there, was set aside, or (a write) was
  // replaced by a regular file of the store's own.
  const auto now = vm::store::file_stamp(entry);
  if (now && *now != *planted) {
    EXPECT_TRUE(c.writes);
    EXPECT_TRUE(S_ISREG(now->mode) || S_ISDIR(now->mode)) << std::oct << now->mode;
    EXPECT_NE(now->ino, planted->ino);
  }
}

// A context file that fails to load, met by a change that already holds the
// folder's lock: set aside at once, the change made.
TEST(HostileContextFile, AFailedFileMetByAChangeIsSetAsideWithoutWaiting) {
  vmtest::TempDir tmp;
  const std::string root = tmp / "data", dir = root + "/agents/agent/file_contexts";
  vm::make_dirs(dir);
  const std::string bad = dir + "/" + vm::sha256_hex("/src/other.py") + ".json";
  vm::store::atomic_write_file(bad, "[1, 2]");
  EXPECT_TRUE(vmtest::run_in_children(1, [&](int) {
    alarm(10);
    vm::chunkvault::CodingContextStore s(root);
    s.store_file_chunks(kAgent, kSource, Json::array(), "python", "");
    if (s.load_agent_data(kAgent, "file_contexts").size() != 1) throw std::runtime_error("not stored");
  }));
  EXPECT_FALSE(vm::py_exists(bad));
  EXPECT_EQ(vm::list_dir(dir).size(), 2u);  // the new context and the one set aside
}

INSTANTIATE_TEST_SUITE_P(EveryStore, HostileDataFile, ::testing::ValuesIn(cases()), case_name);

}  // namespace
