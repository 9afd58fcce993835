// Every store on one data folder from several processes at once, and with a
// writer killed at random moments: each acknowledged item is there after,
// every file still loads, nothing whole is moved aside, and the temporary
// files killed writers leave are cleared when a store next writes there.
//
// One harness runs every store: a case says how to open a store on a root
// and write one item (returning once the store acknowledged it), and how a
// fresh store object lists the items it holds (throwing when a file fails
// to load).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeembeds_support.hpp"
#include "memory/blobvault/memory_dag.hpp"
#include "memory/embedding/cache_file.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "outside/codefolders/codefolders.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/path_lock.hpp"
#include "store/vector_file.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using vm::Json;
using Items = std::set<std::string>;
using Put = std::function<void(const std::string& item)>;

struct StoreCase {
  const char* name;
  // Opens the store on `root` in this process; the writer of one item.
  std::function<Put(const std::string& root)> open;
  // The items a fresh store object reads from `root`.
  std::function<Items(const std::string& root)> items;
  // False for a store whose one value is replaced whole (the last writer's
  // value stands), so concurrent writers are not expected to keep each
  // other's items.
  bool keeps_every_writer = true;
  // Items each of the four processes writes (fewer where a write or a read
  // costs more).
  int per_process = 150;
};

const std::string kAgent = "agent";

// The parsed JSON files directly in `dir` (temporary files left out).
std::vector<Json> json_files_in(const std::string& dir) {
  std::vector<Json> out;
  if (!vm::is_dir(dir)) return out;
  for (const auto& name : vm::list_dir(dir))
    if (!vm::store::is_temp_name(name))
      out.push_back(vm::json_loads(vm::store::read_data_file(vm::path_join(dir, name))));
  return out;
}

std::vector<StoreCase> store_cases() {
  std::vector<StoreCase> cases;

  cases.push_back(
      {"CodeVectors",
       [](const std::string& root) -> Put {
         auto s = std::make_shared<vm::codeembeds::Codeembeds>(root, std::make_shared<codetest::FakeEmbedder>());
         return [s](const std::string& item) {
           s->load_vectors(kAgent);  // the writer reads too, as a search would
           s->add_vector_raw(kAgent, item, vm::codeembeds::make_stored(std::vector<double>{0.5, 1.0 * item.size()}));
         };
       },
       [](const std::string& root) {
         vm::codeembeds::Codeembeds s(root, std::make_shared<codetest::FakeEmbedder>());
         Items out;
         // Read under the folder's lock, as the store reads a file it must
         // trust: a plain read that overlaps an append may meet part of it.
         const std::string path = s.vectors_path(kAgent);
         auto folder = vm::store::lock_if_present(vm::py_dirname(path));
         auto text = vm::store::read_data_file_if_exists(path);
         if (!text) return out;
         auto parsed = vm::store::parse_vector_file(*text);
         EXPECT_FALSE(parsed.doc.has_value());
         for (const auto& [k, v] : parsed.entries) out.insert(k);
         return out;
       }});

  cases.push_back({"EmbeddingCache",
                   [](const std::string& root) -> Put {
                     auto map = std::make_shared<vm::embedding::CacheMap>();
                     auto writer = std::make_shared<vm::embedding::CacheFileWriter>();
                     return [=](const std::string& item) {
                       const double v[] = {0.25, 1.0 * item.size()};
                       map->insert_or_assign(item, vm::embedding::create_vector(v));
                       writer->write(root, *map);
                     };
                   },
                   [](const std::string& root) {
                     vm::embedding::CacheMap map;
                     vm::embedding::load_cache_file(root, map);
                     Items out;
                     for (const auto& [k, v] : map) out.insert(k);
                     return out;
                   }});

  cases.push_back({"ContextStore",
                   [](const std::string& root) -> Put {
                     auto s = std::make_shared<vm::chunkvault::CodingContextStore>(root);
                     return [s](const std::string& item) {
                       Json chunk = {{"hash_id", item}, {"content", "x = 1\n"}, {"start_line", 1}};
                       s->store_file_chunks(kAgent, "/src/" + item + ".py", Json::array({chunk}), "python", "");
                     };
                   },
                   [](const std::string& root) {
                     vm::chunkvault::CodingContextStore s(root);
                     Items out;
                     for (const Json& ctx : s.load_agent_data(kAgent, "file_contexts"))
                       out.insert(ctx["chunks"][0]["hash_id"].get<std::string>());
                     return out;
                   },
                   true, 20});

  cases.push_back({"ChunkCache",
                   [](const std::string& root) -> Put {
                     auto s = std::make_shared<vm::chunkvault::CodingContextStore>(root);
                     return [s](const std::string& item) {
                       s->cache_chunk({{"hash_id", item}, {"content", "y = 2\n"}});
                     };
                   },
                   [](const std::string& root) {
                     vm::chunkvault::CodingContextStore s(root);
                     Items out;
                     for (const Json& chunk : json_files_in(vm::path_join(root, "chunk_cache"))) {
                       const std::string& id = chunk["hash_id"].get_ref<const std::string&>();
                       EXPECT_EQ(s.get_cached_chunk(id), chunk);
                       out.insert(id);
                     }
                     return out;
                   }});

  cases.push_back({"GlobalIndex",
                   [](const std::string& root) -> Put {
                     auto s = std::make_shared<vm::chunkvault::CodingContextStore>(root);
                     return [s](const std::string& item) {
                       Json index = s->global_index();
                       index[item] = {{"agent", kAgent}};
                       s->set_global_index(std::move(index));
                       s->save_global_index();
                     };
                   },
                   [](const std::string& root) {
                     Items out;
                     const Json index = vm::chunkvault::CodingContextStore(root).global_index();
                     for (const auto& [k, v] : index.items()) out.insert(k);
                     return out;
                   },
                   false, 20});

  cases.push_back(
      {"Snapshots",
       [](const std::string& root) -> Put {
         auto folders = std::make_shared<vm::outside::Codefolders>(root, [](const std::string&) {
           return Json::array({{{"file_path", "a.py"}, {"language", "python"}, {"chunks", Json::array()}}, true, 20});
         });
         return [folders](const std::string& item) {
           if (!folders->commit_snapshot(kAgent, item)) throw std::runtime_error("no snapshot");
         };
       },
       [](const std::string& root) {
         Items out;
         for (const Json& snap : json_files_in(vm::path_join(root, "snapshots/" + kAgent)))
           out.insert(snap["message"].get<std::string>());
         return out;
       }});

  cases.push_back({"History",
                   [](const std::string& root) -> Put {
                     auto dag = std::make_shared<vm::blobvault::MemoryDAG>(root);
                     return [dag](const std::string& item) {
                       vm::blobvault::NewMemory m;
                       m.content = item;
                       m.memory_type = "episodic";
                       dag->add(std::move(m));
                       try {
                         dag->commit(item, std::nullopt);
                       } catch (const vm::Error& e) {
                         // Another process committed our staged memory with its own.
                         if (e.kind() != vm::ErrorKind::NothingToCommit) throw;
                       }
                     };
                   },
                   [](const std::string& root) {
                     Items out;
                     const Json state = vm::blobvault::MemoryDAG(root).export_state(std::nullopt);
                     if (state.contains("error")) {
                       if (state["error"] == "No commits yet") return out;
                       throw std::runtime_error(state["error"].get<std::string>());  // a ref to a missing object
                     }
                     for (const Json& m : state["memories"]) out.insert(m["content"].get<std::string>());
                     return out;
                   },
                   true, 20});
  return cases;
}

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class StoreProcesses : public ::testing::TestWithParam<StoreCase> {
 protected:
  vmtest::TempDir tmp;
  std::string root() const { return tmp / "data"; }

  // Nothing whole was moved aside (only after `kills`: a file a killed
  // writer left torn may be), and after a store wrote once more no
  // temporary file is left anywhere in the data folder.
  void expect_tidy(const std::string& after, bool kills) {
    GetParam().open(root())(after);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      EXPECT_FALSE(vm::store::is_temp_name(name)) << it->path();
      if (name.find(".corrupt-") == std::string::npos) continue;
      EXPECT_TRUE(kills) << "set aside: " << it->path();
      EXPECT_ANY_THROW(vm::json_loads(vm::read_file(it->path().string()))) << "whole, yet set aside: " << it->path();
    }
  }
};

TEST_P(StoreProcesses, FourProcessesWritingAndReadingKeepEveryItem) {
  const StoreCase& store = GetParam();
  constexpr int kChildren = 4;
  const int kEach = store.per_process;
  EXPECT_TRUE(vmtest::run_in_children(kChildren, [&](int c) {
    Put put = store.open(root());
    Items mine;
    for (int i = 0; i < kEach; ++i) {
      const std::string item = "c" + std::to_string(c) + "-" + std::to_string(i);
      put(item);
      mine.insert(item);
      const Items now = store.items(root());  // a reader beside the writers
      if (store.keeps_every_writer)
        for (const auto& item : mine)
          if (!now.count(item)) throw std::runtime_error("lost " + item);
    }
  }));
  const Items all = store.items(root());
  if (store.keeps_every_writer) EXPECT_EQ(all.size(), static_cast<size_t>(kChildren * kEach));
  else EXPECT_FALSE(all.empty());
  expect_tidy("last", false);
}

TEST_P(StoreProcesses, AWriterKilledAtRandomLosesNothingAcknowledged) {
  const StoreCase& store = GetParam();
  std::mt19937 rng(20261214);
  Items acked;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 200; ++round) {
    // Most rounds kill after the first acknowledged item; every fourth one
    // at any moment, opening included.
    const bool after_first = round % 4 != 0;
    const int last = vmtest::kill_writer_at_random(
        [&](const std::function<void(int)>& ack) {
          Put put = store.open(root());
          for (int i = 0; i < 40; ++i) {
            put("r" + std::to_string(round) + "-" + std::to_string(i));
            ack(i + 1);
          }
        },
        rng, after_first);
    ASSERT_GE(last, 0) << "fork failed";
    for (int k = 0; k < last; ++k) acked.insert("r" + std::to_string(round) + "-" + std::to_string(k));

    Items now;
    ASSERT_NO_THROW(now = store.items(root())) << "round " << round;
    for (const auto& item : acked) ASSERT_TRUE(now.count(item)) << "round " << round << ": lost " << item;
  }
  EXPECT_GE(acked.size(), 150u);  // every round that waited for one acknowledged it
  expect_tidy("after", true);
  RecordProperty(
      "seconds",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreProcesses, ::testing::ValuesIn(store_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
