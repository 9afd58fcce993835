// The memory vector store and the retriever through their C++ API (the one
// the agent memory database uses): scores, concurrency without an
// interpreter lock, naive calendar arithmetic.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "memory/blendseek/blendseek.hpp"
#include "memory/blendseek/query_analysis.hpp"
#include "memory/embedbank/embedbank.hpp"
#include "memory/embedbank/keyword_scorer.hpp"
#include "store/keyed_vector_file.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting_call.hpp"
#include "support/tz_scope.hpp"

namespace {

using vm::Json;
using namespace vm::embedbank;
using namespace vm::blendseek;

// Deterministic 8-dimension vectors: a bag of the text's bytes.
class FakeEmbedder final : public IMemoryEmbedder {
 public:
  // Each byte adds 0.25 to slot byte % 8. For example, "ab" (bytes 97 and 98) gives 0.25 in slots
  // 1 and 2. The calls counter is atomic because writer threads embed concurrently.
  Embedding embed(const std::string& text) override {
    ++calls;
    Embedding e;
    e.values.assign(8, 0.0);
    for (unsigned char c : text) e.values[c % 8] += 0.25;
    return e;
  }
  bool native_cosine() const override { return true; }
  double cosine(const Embedding&, const vm::embedding::VectorPtr&) override { return 0; }
  int64_t dimension() override { return 8; }
  int64_t cache_size() override { return 0; }
  std::atomic<int> calls{0};
};

// Error and output lines are appended under a mutex because diagnostics may come from several
// threads at once. Log calls are dropped.
struct CaptureSink : vm::DiagSink {
  std::mutex m;
  std::vector<std::string> err, out;
  void err_line(const std::string& l) override {
    std::lock_guard<std::mutex> g(m);
    err.push_back(l);
  }
  void out_line(const std::string& l) override {
    std::lock_guard<std::mutex> g(m);
    out.push_back(l);
  }
  void log(const std::string&, vm::LogLevel, const std::string&) override {}
};

// Member order matters: sink is built before old, whose initializer installs it. The destructor
// puts the previous sink back even when an assertion leaves the test early.
struct SinkScope {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<vm::DiagSink> old = vm::set_diag_sink(sink);
  ~SinkScope() { vm::set_diag_sink(old); }
};

Json memory(const std::string& id, const std::string& content) { return Json{{"id", id}, {"content", content}}; }

// The scores are compared as exact doubles, so any change to the scorer's weights shows here.
// Memory b is passed first yet a ranks first, so hits follow score, not input order.
TEST(Embedbank, KeywordGoldenValues) {
  Json a = Json{{"id", "a"},
                {"content", "User's favourite pizza is margherita"},
                {"keywords", Json::array({"pizza", "food"})},
                {"topic", "food"},
                {"importance", 0.5}};
  Json b = Json{{"id", "b"},
                {"content", "Alice ordered pizza with mushrooms"},
                {"keywords", Json::array({"order"})},
                {"persons", Json::array({"Alice"})},
                {"importance", 0.8}};
  Json hits = keyword_search("What are my favourite pizza toppings?", Json::array({b, a}), 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["id"], "a");
  EXPECT_EQ(hits[0]["keyword_score"].get<double>(), 3.325);
  EXPECT_EQ(hits[1]["keyword_score"].get<double>(), 0.825);
  // The same memory scores 8.775 against a shorter query, versus 3.325 above, so the query's words
  // alone move the score.
  EXPECT_EQ(keyword_search("favourite pizza", Json::array({a}), 5)[0]["keyword_score"].get<double>(), 8.775);
}

// Eight writers each add 40 vectors with distinct ids while two readers loop searches and
// fresh-store loads. Afterwards the file must hold all 320 entries and no error line may have been
// printed.
TEST(Embedbank, ConcurrentWritersAndReadersLoseNothing) {
  vmtest::TempDir dir;
  SinkScope sinks;
  auto embedder = std::make_shared<FakeEmbedder>();
  auto bank = std::make_shared<LocalEmbedbank>(dir.path(), embedder);
  constexpr int kWriters = 8, kEach = 40;
  Json memories = Json::array();
  for (int i = 0; i < 16; ++i) memories.push_back(memory("w0-" + std::to_string(i), "text " + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        // A fatal failure here ends only this writer's lambda, but gtest still records it for the
        // test.
        ASSERT_TRUE(bank->add_vector("agent", id, "note " + id).has_value());
      }
    });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        bank->hybrid_search("agent", "note text", memories, 5);
        // Another store reading the file at any moment never finds it
        // broken (a failed load would print).
        LocalEmbedbank other(dir.path(), embedder);
        other.load_vectors("agent");
      }
    });
  for (auto& t : threads) t.join();
  // stop is set only after every writer has joined, so the readers overlap all of the writes.
  stop = true;
  for (auto& t : readers) t.join();
  // The file itself is counted, not the bank's in-memory map, so the check covers what was saved.
  Json all = vm::json_loads(vm::read_file(bank->vectors_path("agent")));
  EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kEach));
  LocalEmbedbank fresh(dir.path(), embedder);
  EXPECT_EQ(fresh.get_stats("agent")["vector_count"], kWriters * kEach);
  // The streamed message is evaluated only on failure, when err is non-empty, so front() is never
  // called on an empty vector.
  EXPECT_TRUE(sinks.sink->err.empty()) << sinks.sink->err.front();
}

// m1 is already stored. The batch holds a repeat of m1, m2 twice, an empty id and empty content,
// so only one vector is new.
TEST(Embedbank, BatchEmbedsOnlyWhatIsMissingAndSavesOnce) {
  vmtest::TempDir dir;
  SinkScope sinks;
  auto embedder = std::make_shared<FakeEmbedder>();
  LocalEmbedbank bank(dir.path(), embedder);
  ASSERT_TRUE(bank.add_vector("agent", "m1", "one"));
  Json entries =
      Json::array({memory("m1", "one"), memory("m2", "two"), memory("m2", "again"), memory("", "x"), memory("m3", "")});
  EXPECT_EQ(bank.add_vectors_batch("agent", entries), 1);
  // The two calls are one from the earlier add_vector and one from the batch, so the batch
  // embedded a single text.
  EXPECT_EQ(embedder->calls, 2);
  EXPECT_EQ(sinks.sink->err, std::vector<std::string>{"[Embedbank] Added 1 vectors for agent"});
  Json loaded = bank.load_vectors("agent");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.begin().key(), "m1");
  // The file bytes equal a dump of the loaded map, with m1 first, which shows one save in
  // insertion order.
  EXPECT_EQ(vm::json_dumps(loaded), vm::read_file(bank.vectors_path("agent")));
}

// A second writer's load-change-save on the same file is open when the clear starts. The clear
// must wait for it and then remove everything, including that writer's "during" entry.
TEST(Embedbank, ClearWaitsForAWriterInsideItsChangeAndStays) {
  vmtest::TempDir dir;
  SinkScope sinks;
  LocalEmbedbank bank(dir.path(), std::make_shared<FakeEmbedder>());
  ASSERT_TRUE(bank.add_vector("agent", "before", "one"));
  const std::string path = bank.vectors_path("agent");
  // Another writer of the file (another process, another store) is inside
  // its load-change-save, its map holding "before", when the clear starts.
  vm::store::KeyedVectorFile other(path);
  std::optional<vmtest::WaitingCall> clear;
  other.update([&](vm::store::KeyedVectorFile::Changes& c) {
    // The clear is started inside the update callback so it overlaps the other writer's change.
    clear.emplace([&] { bank.clear_vectors("agent"); });
    // The file must not vanish while the other writer's change is still open.
    EXPECT_TRUE(clear->held_off([&] { return !vm::py_exists(path); }));
    c.put("during", vm::store::make_vector_entry(vm::NumberList{{0.5, 0.25}, {}}));
  });
  clear->join();
  // The clear came after that save, and nothing it removed comes back.
  EXPECT_FALSE(vm::py_exists(path));
  EXPECT_TRUE(bank.load_vectors("agent").empty());
  ASSERT_TRUE(bank.add_vector("agent", "after", "two"));
  // Only "after" is stored now: neither "before" nor "during" came back.
  EXPECT_EQ(vm::json_loads(vm::read_file(path)).size(), 1u);
  // Clearing an agent that has nothing stored, or no folder, is fine.
  bank.clear_vectors("agent");
  bank.clear_vectors("agent");
  bank.clear_vectors("nobody");
}

TEST(Embedbank, EachFolderHasOneStoreAndAForkedChildMakesItsOwn) {
  vmtest::TempDir dir;
  SinkScope sinks;
  // Resetting the process-wide state at both ends keeps other tests from seeing this test's
  // stores.
  reset_embedbank();
  const std::string first = vm::path_join(dir.path(), "A"), second = vm::path_join(dir.path(), "B");
  EmbedbankPtr a = folder_embedbank(first);
  // A trailing slash names the same folder, so the same pointer comes back.
  EXPECT_EQ(folder_embedbank(first + "/"), a);
  // The process-wide store is its first root's folder store, whatever later
  // callers ask for.
  EXPECT_EQ(get_embedbank(first), a);
  // The process-wide store stays bound to the first root, so asking for the second folder still
  // returns a.
  EXPECT_EQ(get_embedbank(second), a);
  EmbedbankPtr b = folder_embedbank(second);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->root_path(), second);
  EXPECT_EQ(folder_embedbank(second), b);
  // A child never uses the parent's in-memory vectors: it makes its own
  // store, once.
  EXPECT_TRUE(vmtest::run_in_children(1, [&](int) {
    EmbedbankPtr mine = folder_embedbank(second);
    if (mine == b || folder_embedbank(second) != mine) throw 1;
  }));
  // Making the child's store left the parent's mapping for the second folder untouched.
  EXPECT_EQ(folder_embedbank(second), b);
  reset_embedbank();
}

TEST(Blendseek, TimeWindowsUseNaiveCalendarArithmetic) {
  // The clock is fixed at 1710172800. Arithmetic is on wall-clock fields, so "yesterday" is 24
  // hours of clock time back even though the DST change made it 23 real hours.
  vmtest::TzScope tz("America/New_York");
  // 2024-03-11 12:00:00 local (EDT): the day before began in EST.
  vm::set_clock_for_tests([] { return vm::WallTime{1710172800, 0}; });
  Json y = extract_time_filter("yesterday");
  Json w = extract_time_filter("last week");
  Json m = extract_time_filter("this month");
  // The real clock is restored right after the three calls, before any check can stop the test.
  vm::set_clock_for_tests(nullptr);
  EXPECT_EQ(y["end"], "2024-03-11T12:00:00");
  EXPECT_EQ(y["start"], "2024-03-10T12:00:00");
  EXPECT_EQ(w["start"], "2024-03-04T12:00:00");
  // Thirty days back from March 11 crosses February 29 (11 days to Feb 29, then 19 more), landing
  // on February 10.
  EXPECT_EQ(m["start"], "2024-02-10T12:00:00");  // across a leap day
}

// The date is taken as written: a +00:00 offset is not converted. A non-leap February 29, a
// one-digit month, hour 24, words and the empty string all give nullopt.
TEST(Blendseek, IsoDatesAsWritten) {
  struct Case {
    const char* text;
    std::optional<CivilDate> date;
  } cases[] = {
      {"2025-01-02", CivilDate{2025, 1, 2}},
      {"2025-01-02T03:04:05.678901", CivilDate{2025, 1, 2}},
      {"2025-01-02T23:30:00+00:00", CivilDate{2025, 1, 2}},
      {"2025-01-02 03:04", CivilDate{2025, 1, 2}},
      {"20240229", CivilDate{2024, 2, 29}},
      {"2025-02-29", std::nullopt},
      {"2025-1-02", std::nullopt},
      {"2025-01-02T24:00", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_date(c.text), c.date) << c.text;
}

// Eight threads race to get the retriever and must all receive one instance. With final_top_k set
// to 2, the three memories give two hits, with "a" first since it matches both the words and the
// person.
TEST(Blendseek, ProcessWideRetrieverIsBuiltOnceOverTheProcessWideStore) {
  vmtest::TempDir dir;
  SinkScope sinks;
  reset_retriever();
  vm::embedbank::reset_embedbank();
  auto bank = std::make_shared<LocalEmbedbank>(dir.path(), std::make_shared<FakeEmbedder>());
  auto config = std::make_shared<RetrievalConfig>();
  config->final_top_k = 2;
  std::vector<BlendseekPtr> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = get_retriever(std::make_shared<EmbedbankSearch>(bank), config); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  Json memories =
      Json::array({memory("a", "pizza night with Alice"), memory("b", "pizza recipe"), memory("c", "garden work")});
  memories[0]["persons"] = Json::array({"Alice"});
  Json hits = got[0]->retrieve("agent", "pizza with Alice", memories);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["id"], "a");
  for (const char* key : {"hybrid_score", "semantic_score", "keyword_score"}) EXPECT_TRUE(hits[0].contains(key));
  reset_retriever();
}

}  // namespace
