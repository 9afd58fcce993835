/*
 * Tests the desk's performance counters and its search and report tools against the fakes from
 * desk_fakes.hpp. Each test builds a Desk, scripts what its fake retriever or store answers, and
 * compares the exact text json_dumps gives, so key order and number format are part of what is
 * checked. The perf tests record timings by name and read either the raw counters or the profile's
 * averages. The search tests check call-chain lines, purpose grouping and type errors, and the
 * report tests check answers passed through from the store.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "desk_fakes.hpp"

using deskfake::Desk;
using vm::Json;
using vm::json_dumps;

// A fresh profile shows integer 0, not 0.0, for every average, and lists its four names in a fixed
// order: indexing, retrieval, search, embedding.
TEST(DeskPerf, FreshProfileHasIntegerZeros) {
  Desk d;
  EXPECT_EQ(
      json_dumps(d->performance_profile("any")),
      R"({"status": "ok", "profile": {"indexing": {"avg_ms": 0, "count": 0}, "retrieval": {"avg_ms": 0, "count": 0}, )"
      R"("search": {"avg_ms": 0, "count": 0}, "embedding": {"avg_ms": 0, "count": 0}}})");
}

// last_ms is rounded to one decimal with ties to even (0.25 gives 0.2, 0.75 gives 0.8), while
// total_ms keeps the exact sum (1.0), so the profile's average is total over count, 1.0 / 2 = 0.5.
TEST(DeskPerf, RecordingRoundsTiesToEvenAndIgnoresUnknownNames) {
  Desk d;
  d->record_perf("indexing", 0.25);
  EXPECT_EQ(json_dumps(d->perf().counters()["indexing"]), R"({"total_ms": 0.25, "count": 1, "last_ms": 0.2})");
  d->record_perf("indexing", 0.75);
  EXPECT_EQ(json_dumps(d->perf().counters()["indexing"]), R"({"total_ms": 1.0, "count": 2, "last_ms": 0.8})");
  EXPECT_EQ(json_dumps(d->performance_profile("a")["profile"]["indexing"]), R"({"avg_ms": 0.5, "count": 2})");
  d->record_perf("retrieval", 3.0);
  // "cache" is not one of the profile's names, so its recording never reaches the profile.
  d->record_perf("cache", 3.0);
  Json p = d->performance_profile("b")["profile"];
  EXPECT_EQ(json_dumps(p["retrieval"]), R"({"avg_ms": 3.0, "count": 1})");
  EXPECT_FALSE(p.contains("cache"));
}

// 8 threads of 2000 recordings each: both the count and the total must come to exactly 16000, so
// no update may be lost while threads record at once.
TEST(DeskPerf, ConcurrentRecordingsAreAllCounted) {
  Desk d;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) d->record_perf("search", 1.0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(d->perf().counters()["search"]["count"], 16000);
  EXPECT_EQ(d->perf().counters()["search"]["total_ms"], 16000.0);
}

namespace {
// The hit's own file_path is never what a call-chain line prints; those lines are built from the
// chunk's fields alone.
Json hit(Json chunk) {
  Json h = Json::object();
  h["file_path"] = "elsewhere.py";
  h["chunk"] = std::move(chunk);
  return h;
}
// The hits are moved into "results" in the order given, which is the order the call chain and the
// groups see them in.
Json answer_with(std::vector<Json> hits) {
  Json a = Json::object();
  a["status"] = "search_results";
  a["results"] = Json::array();
  for (auto& h : hits) a["results"].push_back(std::move(h));
  return a;
}
}  // namespace

TEST(DeskSearch, CallChainLines) {
  Json save = Json::parse(R"({"file_path": "src/app/store.py", "name": "save_item", "start_line": 12,
                              "calls": [{"target": "self.db.insert", "line": 14}, {}]})");
  Json bare = Json::parse(R"({"name": "orphan"})");
  Json many = Json::parse(R"({"file_path": "m.py", "name": "m", "start_line": 1, "calls": []})");
  for (int i = 0; i < 40; ++i) many["calls"].push_back(Json::parse(R"({"target": "f", "line": 2})"));
  Desk d;
  d.retriever->answer = answer_with({hit(save), hit(bare), hit(many)});
  // Call chain requested, no grouping name: the answer gets "call_chain" but no "grouped_results".
  Json r = d->search_codebase("a", "q", 5, std::nullopt, true, std::nullopt);
  const Json& lines = r["call_chain"];
  // save gives a header and two call lines (3), bare only a header (1), and many a header plus all
  // 40 calls (41).
  ASSERT_EQ(lines.size(), 3u + 1u + 41u);
  EXPECT_EQ(lines[0], "store.py:save_item [line 12]");
  EXPECT_EQ(lines[1], "  \u2192 self.db.insert [line 14]");
  // The empty call entry prints Python's None for both its target and its line.
  EXPECT_EQ(lines[2], "  \u2192 None [line None]");
  // With no file_path the file part before the colon is empty, and a missing start_line prints 0.
  EXPECT_EQ(lines[3], ":orphan [line 0]");
  EXPECT_FALSE(r.contains("grouped_results"));
  // Each search_codebase call records one "search" timing.
  EXPECT_EQ(d->perf().counters()["search"]["count"], 1);
}

TEST(DeskSearch, PurposeGroupsBySubstringInTableOrder) {
  auto c = [](const char* content, const char* summary) {
    Json ch = Json::object();
    if (content) ch["content"] = content;
    if (summary) ch["summary"] = summary;
    return hit(ch);
  };
  Desk d;
  d.retriever->answer =
      answer_with({c("collect FEEDBACK", nullptr), c("search the store", nullptr), c(nullptr, nullptr),
                   c("x", "Embed text"), c("ask the LLM", nullptr), c("find", "it")});
  Json r = d->search_codebase("a", "q", 5, std::nullopt, true, std::string("semantic_purpose"));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // "call_chain" and "grouped_results" are added last, in that order, after the retriever's own
  // keys.
  EXPECT_EQ(keys.back(), "grouped_results");
  EXPECT_EQ(keys[keys.size() - 2], "call_chain");
  const Json& g = r["grouped_results"];
  // The five groups always appear in this fixed order, whichever hits fill them.
  EXPECT_EQ(json_dumps(Json(std::vector<std::string>{"storage_operations", "search_operations", "encoding_operations",
                                                     "llm_interactions", "other"})),
            [&] {
              Json k = Json::array();
              for (auto it = g.begin(); it != g.end(); ++it) k.push_back(it.key());
              return json_dumps(k);
            }());
  EXPECT_EQ(g["storage_operations"].size(), 2u);
  EXPECT_EQ(g["search_operations"].size(), 1u);
  EXPECT_EQ(g["encoding_operations"].size(), 1u);
  EXPECT_EQ(g["llm_interactions"].size(), 1u);
  EXPECT_EQ(g["other"].size(), 1u);

  // The grouping name must match exactly: other case or a shorter name gives no groups, and with
  // the call-chain flag false there is no call_chain either.
  for (const char* other : {"Semantic_Purpose", "purpose"}) {
    Json r2 = d->search_codebase("a", "q", 5, std::nullopt, false, std::string(other));
    EXPECT_FALSE(r2.contains("grouped_results"));
    EXPECT_FALSE(r2.contains("call_chain"));
  }
  d.retriever->answer = answer_with({});
  // With no hits the call chain is an empty list, but all five groups are still present.
  Json empty = d->search_codebase("a", "q", 5, std::nullopt, true, std::string("semantic_purpose"));
  EXPECT_EQ(json_dumps(empty["call_chain"]), "[]");
  EXPECT_EQ(empty["grouped_results"].size(), 5u);
}

TEST(DeskSearch, RetrieverAnswerMustBeAMap) {
  Desk d;
  d.retriever->answer = Json::array();
  try {
    d->search_codebase("a", "q", 5, std::nullopt, false, std::nullopt);
    FAIL();
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::Type);
    EXPECT_STREQ(e.what(), "search_codebase must return dict or None, not list");
  }
  // A chunk whose file_path is null makes building the call chain throw.
  Json bad = answer_with({hit(Json::parse(R"({"file_path": null})"))});
  d.retriever->answer = bad;
  EXPECT_THROW(d->search_codebase("a", "q", 5, std::nullopt, true, std::nullopt), vm::Error);
}

TEST(DeskReports, PassThroughAndResultTest) {
  Desk d;
  d.store->answer = Json::parse(R"({"files": 1})");
  EXPECT_EQ(d->usage_report("a"), d.store->answer);
  EXPECT_EQ(d->list_indexed_files("a", 5, 10), d.store->answer);
  // list_indexed_files hands its two numbers to the store in order, joined by a comma.
  EXPECT_EQ(d.store->calls.back(), "list_code_mems:5,10");
  d.store->answer = Json::array();
  EXPECT_THROW(d->usage_report("a"), vm::Error);
  EXPECT_THROW(d->cache_stats("a"), vm::Error);
  EXPECT_THROW(d->get_token_savings("a"), vm::Error);
  // remove_index is not checked for type: the list comes back unchanged.
  EXPECT_EQ(d->remove_index("a", "x.py"), Json::array());  // removal answers are not tested
  // A null store answer passes through usage_report as null without an error.
  d.store->answer = Json();
  EXPECT_TRUE(d->usage_report("a").is_null());
}
