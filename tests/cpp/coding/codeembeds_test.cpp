#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "base/files.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeembeds/vector_file.hpp"
#include "coding/codeembeds_support.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_dir.hpp"

namespace ce = vm::codeembeds;
namespace fs = std::filesystem;
using vm::Json;

namespace {

std::shared_ptr<ce::Codeembeds> store_at(const std::string& root, std::shared_ptr<codetest::FakeEmbedder> e = nullptr) {
  return std::make_shared<ce::Codeembeds>(root, e ? e : std::make_shared<codetest::FakeEmbedder>());
}

ce::StoredVectorPtr vec(std::vector<double> v) { return ce::make_stored(std::move(v)); }

// What Python's json.dump writes for the JSON text given on stdin.
std::string python_dump(const std::string& json_text) {
  return vmtest::run_python("import json,sys\nd=json.loads(sys.stdin.read())\nsys.stdout.write(json.dumps(d))\n",
                            json_text);
}

}  // namespace

TEST(Codeembeds, FileBytesMatchPythonAfterEverySave) {
  vmtest::TempDir dir;
  auto s = store_at(dir.path());
  const std::string agent = "team/a.b";
  std::vector<std::pair<std::string, std::vector<double>>> adds = {
      {"h1", {0.1, 1e-05, -2.5e-07, 1e16, 1e15, 0.0, -0.0}},
      {"h\u00e9\U0001F600", {1.0, 0.10000000149011612, 5e-324}},
      {"h3", {}},
      {"h1", {3.0}},  // replacement keeps the place
      {"h4", {1.7976931348623157e308, 123456.789}},
  };
  // A replaced vector is appended (the later entry wins), so the file's
  // bytes are json.dump's only after a rewrite; what Python's json.load
  // reads from it, dumped again, is always the store's map as a rewrite
  // writes it.
  for (auto& [k, v] : adds) {
    s->add_vector_raw(agent, k, vec(v));
    std::string bytes = vm::read_file(s->vectors_path(agent));
    EXPECT_EQ(python_dump(bytes), ce::vector_file_text(*s->load_vectors(agent))) << "after " << k;
  }
  EXPECT_EQ(s->vectors_path(agent), dir.path() + "/agents/team_a_b/vectors.json");
  std::string bytes = vm::read_file(s->vectors_path(agent));
  EXPECT_EQ(python_dump(bytes).substr(0, 12), R"({"h1": [3.0])");
  EXPECT_NE(bytes.find(R"("h\u00e9\ud83d\ude00": [1.0, 0.10000000149011612, 5e-324])"), std::string::npos);

  EXPECT_TRUE(s->delete_vector(agent, "h3"));  // a removal rewrites: json.dump's bytes
  bytes = vm::read_file(s->vectors_path(agent));
  EXPECT_EQ(bytes, python_dump(bytes));
  EXPECT_EQ(bytes.substr(0, 12), R"({"h1": [3.0])");
  s->add_vector_raw(agent, "h5", vec({2.0}));  // growth after a full rewrite
  bytes = vm::read_file(s->vectors_path(agent));
  EXPECT_EQ(bytes, ce::vector_file_text(*s->load_vectors(agent)));

  // A second store over the same root reads what the first wrote.
  auto other = store_at(dir.path());
  EXPECT_EQ(ce::vector_file_text(*other->load_vectors(agent)), bytes);
}

TEST(Codeembeds, SeveralVectorsAreStoredWithOneWrite) {
  // Each batch lands in one write: an append of the new and the replaced
  // entries (the later entry of a key wins); values the file holds already
  // are not written again. What Python's json.load reads always matches the
  // store's map, kept order included.
  struct Case {
    const char* what;
    ce::VectorList batch;
    uint64_t appends, full_writes;
  };
  std::vector<Case> cases = {
      {"first batch", {{"a", vec({0.1, 2.0})}, {"b", vec({1e16})}}, 0, 1},
      {"new keys only", {{"c", vec({-0.0})}, {"d", vec({5e-324, 3.0})}}, 1, 0},
      {"held values given again", {{"b", vec({1e16})}, {"c", vec({-0.0})}}, 0, 0},
      {"new key changed within the batch", {{"e", vec({1.0})}, {"e", vec({0.25})}}, 1, 0},
      {"stored key changed", {{"f", vec({7.0})}, {"a", vec({0.5})}}, 1, 0},
      {"empty batch", {}, 0, 0},
  };
  vmtest::TempDir dir;
  auto s = store_at(dir.path());
  for (auto& c : cases) {
    const auto before = s->write_stats();
    s->add_vectors_raw("ag", c.batch);
    const auto after = s->write_stats();
    EXPECT_EQ(after.appends - before.appends, c.appends) << c.what;
    EXPECT_EQ(after.full_writes - before.full_writes, c.full_writes) << c.what;
    const std::string bytes = vm::read_file(s->vectors_path("ag"));
    EXPECT_EQ(python_dump(bytes), ce::vector_file_text(*store_at(dir.path())->load_vectors("ag"))) << c.what;
  }
  EXPECT_EQ(python_dump(vm::read_file(s->vectors_path("ag"))),
            R"({"a": [0.5], "b": [1e+16], "c": [-0.0], "d": [5e-324, 3.0], "e": [0.25], "f": [7.0]})");
}

TEST(Codeembeds, EverySequenceLoadsAsAWholeRewrite) {
  // Puts (new and replaced hashes), removals and retirements. After each,
  // the file read by Python's json.loads, by a new store and by a store that
  // held it loaded before the change (reading only what was appended) is
  // the model as a whole rewrite writes it. A retirement leaves the model as
  // it was until the file is compacted, which leaves only the live hashes;
  // the file stays within about twice its live entries.
  struct Op {
    char what;  // 'p' put, 'd' delete, 'r' retire all but `keys`
    std::vector<std::string> keys;
    double x = 0;
  };
  auto put = [](std::vector<std::string> keys, double x) { return Op{'p', std::move(keys), x}; };
  std::vector<std::pair<const char*, std::vector<Op>>> cases = {
      {"edits retire old hashes", {put({"a", "b", "c", "d"}, 1), put({"e"}, 2), {'r', {"a", "b", "c", "e"}},
                                   put({"f"}, 3), {'r', {"a", "f"}}, put({"g"}, 4), {'r', {"g"}}}},
      {"replacements then a removal", {put({"a", "b"}, 1), put({"a"}, 2), put({"b", "a"}, 3), {'d', {"a"}},
                                       put({"a"}, 4), {'r', {"a", "b"}}}},
      {"a file of retired vectors", {put({"a", "b", "c"}, 1), {'r', {}}, put({"d"}, 2)}},
  };
  for (const auto& [name, ops] : cases) {
    vmtest::TempDir dir;
    auto writer = store_at(dir.path()), holder = store_at(dir.path());
    ce::VectorMap model;
    std::vector<std::string> files, wants;
    bool compacted = false;
    for (size_t i = 0; i < ops.size(); ++i) {
      SCOPED_TRACE(std::string(name) + ", op " + std::to_string(i));
      holder->load_vectors("ag");
      const Op& op = ops[i];
      if (op.what == 'p') {
        ce::VectorList batch;
        for (size_t k = 0; k < op.keys.size(); ++k) batch.emplace_back(op.keys[k], vec({op.x, op.x / 3 + k}));
        ASSERT_TRUE(writer->add_vectors_raw("ag", batch));
        for (auto& [k, v] : batch) model[k] = v;
      } else if (op.what == 'd') {
        ASSERT_TRUE(writer->remove_vectors("ag", op.keys).has_value());
        for (const auto& k : op.keys) model.erase(k);
      } else {
        const std::set<std::string> live(op.keys.begin(), op.keys.end());
        std::vector<std::string> unused;
        for (const auto& [k, v] : model)
          if (!live.count(k)) unused.push_back(k);
        ASSERT_TRUE(writer->retire_vectors("ag", unused, [&](const std::string& k) { return live.count(k) > 0; }));
        ce::VectorMap kept;
        for (const auto& [k, v] : model)
          if (live.count(k)) kept[k] = v;
        const std::string file = vm::read_file(writer->vectors_path("ag"));
        if (file == ce::vector_file_text(kept)) {
          model = kept;
          compacted = true;
        } else {
          EXPECT_LE(file.size(), 2 * ce::vector_file_text(kept).size() + 100);
        }
      }
      const std::string want = ce::vector_file_text(model);
      EXPECT_EQ(ce::vector_file_text(*holder->load_vectors("ag")), want);
      EXPECT_EQ(ce::vector_file_text(*store_at(dir.path())->load_vectors("ag")), want);
      files.push_back(vm::read_file(writer->vectors_path("ag")));
      wants.push_back(want);
    }
    EXPECT_TRUE(compacted) << name;
    vm::Json texts = vm::Json::array();
    for (const auto& f : files) texts.push_back(f);
    std::string expected;
    for (const auto& w : wants) expected += w + "\n";
    EXPECT_EQ(vmtest::run_python("import json, sys\n"
                                 "for t in json.loads(sys.stdin.read()): sys.stdout.write(json.dumps(json.loads(t)) + '\\n')\n",
                                 vm::json_dumps(texts)),
              expected)
        << name;
  }
}

TEST(Codeembeds, ACompactionDropsOnlyWhatACallRetired) {
  // "x" is retired by one store; a second store (another process) then acts
  // on it; a third compacts the file. Only a vector still retired then, and
  // named by no file, is dropped; "kept" (stored, never retired) always
  // stays.
  struct Case {
    const char* what;
    std::function<void(ce::Codeembeds&, const std::string& dir)> between;
    bool named_at_compaction;
    std::optional<double> x_after;  // x's value after the compaction, nullopt: gone
  };
  const std::vector<Case> cases = {
      {"nothing", [](ce::Codeembeds&, const std::string&) {}, false, std::nullopt},
      {"stored again", [](ce::Codeembeds& s, const std::string&) { s.add_vector_raw("ag", "x", vec({2.0})); }, false,
       2.0},
      {"stored again as the file holds it",
       [](ce::Codeembeds& s, const std::string&) { s.add_vector_raw("ag", "x", vec({1.0})); }, false, 1.0},
      {"named again", [](ce::Codeembeds&, const std::string&) {}, true, 1.0},
      {"whole map saved",
       [](ce::Codeembeds& s, const std::string&) { s.save_vectors("ag", *s.load_vectors("ag")); }, false, 1.0},
      {"removed, stored again",
       [](ce::Codeembeds& s, const std::string&) {
         s.delete_vector("ag", "x");
         s.add_vector_raw("ag", "x", vec({3.0}));
       },
       false, 3.0},
      {"list damaged",
       [](ce::Codeembeds&, const std::string& dir) {
         vm::store::atomic_write_file(dir + "/agents/ag/retired_vectors.json", "[\"x\", 1]");
       },
       false, 1.0},
      {"list replaced by a link",
       [](ce::Codeembeds&, const std::string& dir) {
         const std::string list = dir + "/agents/ag/retired_vectors.json";
         vm::store::atomic_write_file(dir + "/elsewhere.json", vm::read_file(list));
         fs::remove(list);
         fs::create_symlink(dir + "/elsewhere.json", list);
       },
       false, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmtest::TempDir dir;
    ASSERT_TRUE(store_at(dir.path())->add_vectors_raw("ag", {{"kept", vec({0.5})}, {"x", vec({1.0})}}));
    auto none = [](const std::string&) { return false; };
    ASSERT_TRUE(store_at(dir.path())->retire_vectors("ag", {"x"}, none));
    EXPECT_TRUE(vm::py_exists(dir / "agents/ag/retired_vectors.json"));
    c.between(*store_at(dir.path()), dir.path());
    // Enough retired vectors to make the compaction due.
    auto last = store_at(dir.path());
    std::vector<std::string> fillers;
    ce::VectorList batch;
    for (int k = 0; k < 6; ++k) {
      fillers.push_back("y" + std::to_string(k));
      batch.emplace_back(fillers.back(), vec({9.0}));
    }
    ASSERT_TRUE(last->add_vectors_raw("ag", batch));
    ASSERT_TRUE(last->retire_vectors("ag", fillers, [&](const std::string& k) { return c.named_at_compaction && k == "x"; }));
    auto map = store_at(dir.path())->load_vectors("ag");
    std::vector<std::string> keys;
    for (const auto& [k, v] : *map) keys.push_back(k);
    EXPECT_EQ(vm::read_file(last->vectors_path("ag")), ce::vector_file_text(*map)) << "compacted";
    EXPECT_EQ(map->count("kept"), 1u);
    EXPECT_EQ(map->count("y0"), 0u);
    if (c.x_after) {
      ASSERT_EQ(map->count("x"), 1u);
      EXPECT_EQ(map->at("x")->numbers.values, std::vector<double>{*c.x_after});
    } else {
      EXPECT_EQ(map->count("x"), 0u);
    }
    EXPECT_FALSE(vm::py_exists(dir / "agents/ag/retired_vectors.json"));  // emptied by the compaction
  }
  // clear_vectors takes the list with the file: a vector stored afterwards
  // under a retired id is live.
  vmtest::TempDir dir;
  auto s = store_at(dir.path());
  s->add_vectors_raw("ag", {{"x", vec({1.0})}, {"z", vec({1.0})}});
  s->retire_vectors("ag", {"x"}, [](const std::string&) { return false; });
  s->clear_vectors("ag");
  EXPECT_FALSE(vm::py_exists(dir / "agents/ag/retired_vectors.json"));
}

TEST(Codeembeds, AliasedIdsShareOneMapAndFile) {
  vmtest::TempDir dir;
  auto s = store_at(dir.path());
  s->add_vector_raw("a/b", "x", vec({1.0}));
  s->add_vector_raw("a.b", "y", vec({2.0}));
  s->add_vector_raw("a_b", "z", vec({3.0}));
  auto snap = s->load_vectors("a/b");
  EXPECT_EQ(snap->size(), 3u);
  EXPECT_EQ(vm::read_file(dir / "agents/a_b/vectors.json"), R"({"x": [1.0], "y": [2.0], "z": [3.0]})");
  EXPECT_EQ(s->get_stats("a.b"), Json::parse(R"({"agent_id": "a.b", "vector_count": 3, "dimension": 1})"));
  s->add_vector_raw("", "e", vec({1.0}));
  EXPECT_TRUE(vm::py_exists(dir / "agents/vectors.json"));
}

TEST(Codeembeds, UnreadableFileIsLoggedThenMovedAsideBeforeASave) {
  for (const char* bad : {"{not json", "[1, 2]"}) {
    vmtest::TempDir dir;
    codetest::ScopedLogSink logs;
    auto s = store_at(dir.path());
    fs::create_directories(dir / "agents/ag");
    vm::store::atomic_write_file(dir / "agents/ag/vectors.json", bad);
    EXPECT_TRUE(s->load_vectors("ag")->empty());
    EXPECT_TRUE(s->load_vectors("ag")->empty());  // not cached: read and logged again
    auto recs = logs.sink->take();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].rfind("velmora_mcp.zonvik_coding.codeembeds|[Codeembeds] Failed to load vectors: ", 0), 0u);
    s->add_vector_raw("ag", "new", vec({1.0}));
    EXPECT_EQ(vm::read_file(dir / "agents/ag/vectors.json"), R"({"new": [1.0]})");
    int kept = 0;
    for (auto& e : fs::directory_iterator(dir / "agents/ag"))
      if (e.path().filename() != "vectors.json") {
        ++kept;
        EXPECT_EQ(vm::read_file(e.path().string()), bad);
      }
    EXPECT_EQ(kept, 1);
  }
}

TEST(Codeembeds, TornAppendIsRecoveredAndRewrittenExactly) {
  vmtest::TempDir dir;
  fs::create_directories(dir / "agents/ag");
  // The state between the two steps of a growing save: the old object, then
  // part of the new tail.
  vm::store::atomic_write_file(dir / "agents/ag/vectors.json", R"({"a": [1.0]} "b": [2.)");
  codetest::ScopedLogSink logs;
  auto s = store_at(dir.path());
  auto snap = s->load_vectors("ag");
  ASSERT_EQ(snap->size(), 1u);
  // The load keeps part of the file and says so, once for this state of it.
  const auto told = logs.sink->take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("velmora_mcp.zonvik_coding.codeembeds|[Codeembeds] Loaded only the first 1 entry of " +
                              (dir / "agents/ag/vectors.json") + ": ",
                          0),
            0u);
  s->add_vector_raw("ag", "c", vec({3.0}));
  EXPECT_TRUE(logs.sink->take().empty());
  EXPECT_EQ(vm::read_file(dir / "agents/ag/vectors.json"), R"({"a": [1.0], "c": [3.0]})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "agents/ag"), fs::directory_iterator()), 2);
}

TEST(Codeembeds, FileChangedBehindTheStoreIsReadAgainBeforeAChange) {
  // Another process (here: another writer) replaced the file: the change is
  // applied to what is on disk now, and nothing it wrote is lost.
  vmtest::TempDir dir;
  auto s = store_at(dir.path());
  s->add_vector_raw("ag", "a", vec({1.0}));
  vm::store::atomic_write_file(s->vectors_path("ag"), R"({"zz": [9.0], "a": [1.0]})");
  EXPECT_EQ(s->load_vectors("ag")->size(), 2u);
  s->add_vector_raw("ag", "b", vec({2.0}));
  EXPECT_EQ(vm::read_file(s->vectors_path("ag")), R"({"zz": [9.0], "a": [1.0], "b": [2.0]})");
}

TEST(Codeembeds, OperationsAndEdgeCases) {
  vmtest::TempDir dir;
  auto s = store_at(dir.path() + "/nested/root");
  EXPECT_EQ(s->get_vector("ag", "x"), nullptr);
  EXPECT_EQ(s->get_stats("ag"), Json::parse(R"({"agent_id": "ag", "vector_count": 0, "dimension": 0})"));
  EXPECT_FALSE(vm::py_exists(dir / "nested"));  // reads create nothing
  EXPECT_EQ(s->delete_vectors("ag", {}), 0);

  s->add_vector_raw("ag", "a", vec({}));
  s->add_vector_raw("ag", "b", vec({1.0, 2.0}));
  EXPECT_EQ(s->get_stats("ag")["dimension"], 0);  // measured on the first vector
  EXPECT_FALSE(s->has_vector("ag", "a"));         // an empty list counts as absent
  EXPECT_TRUE(s->has_vector("ag", "b"));

  auto batch = s->get_vectors_batch("ag", {"b", "x", "a", "b"});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.begin()->first, "b");

  auto before = vm::read_file(s->vectors_path("ag"));
  EXPECT_EQ(s->delete_vectors("ag", {"nope"}), 0);
  EXPECT_EQ(s->delete_vectors("ag", {"a", "a"}), 1);
  EXPECT_EQ(vm::read_file(s->vectors_path("ag")), R"({"b": [1.0, 2.0]})");
  EXPECT_FALSE(s->delete_vector("ag", "a"));

  s->clear_vectors("ag");
  EXPECT_FALSE(vm::py_exists(s->vectors_path("ag")));
  EXPECT_TRUE(vm::is_dir(s->agent_path("ag")));
  EXPECT_EQ(s->get_stats("ag")["vector_count"], 0);
  s->clear_vectors("ag");  // no file: fine
}

TEST(Codeembeds, FailedSaveIsToldToTheCallerAndLogged) {
  vmtest::TempDir dir;
  auto s = store_at(dir.path());
  ce::VectorList filler;
  for (int k = 0; k < 50; ++k) filler.emplace_back("f" + std::to_string(k), vec(std::vector<double>(16, 0.25)));
  ASSERT_TRUE(s->add_vectors_raw("ag", filler));
  const std::string before = vm::read_file(s->vectors_path("ag"));

  codetest::ScopedLogSink logs;
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;  // far below the file: every save fails
  setrlimit(RLIMIT_FSIZE, &small);
  const bool added = s->add_vectors_raw("ag", {{"new", vec({1.0})}});
  const std::optional<int64_t> removed = s->remove_vectors("ag", {"f1", "f2"});
  const int64_t deleted = s->delete_vectors("ag", {"f3"});
  const bool one_deleted = s->delete_vector("ag", "f4");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(added);
  EXPECT_FALSE(removed.has_value());
  EXPECT_EQ(deleted, 0);
  EXPECT_FALSE(one_deleted);
  EXPECT_EQ(vm::read_file(s->vectors_path("ag")), before);
  EXPECT_FALSE(s->has_vector("ag", "new"));
  EXPECT_TRUE(s->has_vector("ag", "f1"));
  int failures = 0;
  for (const auto& r : logs.sink->take())
    failures += r.rfind("velmora_mcp.zonvik_coding.codeembeds|[Codeembeds] Failed to save vectors: ", 0) == 0;
  EXPECT_EQ(failures, 4);
}

TEST(Codeembeds, AddVectorKeepsZeroVectorsOutOfTheIndex) {
  vmtest::TempDir dir;
  auto e = std::make_shared<codetest::FakeEmbedder>();
  e->fail = {"broken"};
  auto s = store_at(dir.path(), e);
  auto ok = s->add_vector("ag", "h1", "hello");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->numbers.values, (std::vector<double>{5.0, 0.5, -0.25}));
  auto zero = s->add_vector("ag", "h2", "broken");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->numbers.values, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(s->get_vector("ag", "h2"), nullptr);
  EXPECT_NE(s->get_vector("ag", "h1"), nullptr);
}

TEST(Codeembeds, ConcurrentWritersLoseNothingAndReadersSeeStableSnapshots) {
  vmtest::TempDir dir;
  codetest::ScopedLogSink logs;
  auto s = store_at(dir.path());
  const int writers = 8, per = 150;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&, r] {
      // Half the readers use a store object of their own, so they read the
      // file while the writers' store appends to it.
      auto reader = r % 2 ? store_at(dir.path()) : s;
      while (!done) {
        auto snap = reader->load_vectors("ag");
        size_t n = 0;
        for (auto& [k, v] : *snap) n += v->numbers.values.size() == 2 ? 1 : 0;
        if (n != snap->size()) ++bad;
      }
    });
  std::vector<std::thread> ws;
  for (int w = 0; w < writers; ++w)
    ws.emplace_back([&, w] {
      for (int i = 0; i < per; ++i)
        s->add_vector_raw("ag", "w" + std::to_string(w) + "_" + std::to_string(i), vec({double(w), double(i)}));
    });
  for (auto& t : ws) t.join();
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  Json file = vm::json_loads(vm::read_file(s->vectors_path("ag")));
  EXPECT_EQ(file.size(), static_cast<size_t>(writers * per));
  EXPECT_EQ(vm::read_file(s->vectors_path("ag")), ce::vector_file_text(*s->load_vectors("ag")));
  // A reader never took the file midway through an append for a failed one.
  const auto recs = logs.sink->take();
  EXPECT_TRUE(recs.empty()) << recs.front();
}
