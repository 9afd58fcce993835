// Scoring, blending and ranking of the chunk search, with the worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "base/pynum.hpp"
#include "coding/codefinder/ranking.hpp"
#include "finder_fixture.hpp"

namespace vm::codefinder {
namespace {

using testing::file_context;
using testing::FinderData;

// The score of the single hit of `query` over one file holding `chunk`, or -1.
double single_score(const Json& chunk, const std::string& query, std::vector<double> qv = {},
                    Json vectors = Json::object()) {
  FinderData d;
  d.contexts.push_back(file_context("src/a.py", Json::array({chunk})));
  d.vectors = std::move(vectors);
  d.embed = [qv](const std::string&) { return qv; };
  Json r = d.finder().hybrid_search_chunks("agent", query, 5, 0.55, std::nullopt, Json::array(), Json());
  return r.empty() ? -1 : r[0]["score"].get<double>();
}

TEST(CodefinderRanking, WorkedLexicalScores) {
  struct Case {
    const char* what;
    Json chunk;
    std::string query;
    double score;
  };
  // Each query is a single word of symbol intent, so a hit scores 0.65 × the lexical score. A
  // capped 1 gives 0.65, two expansion matches (0.06) give 0.039, a substring name (0.4) gives
  // 0.26, a type (0.2) gives 0.13, and substring plus parent (0.7) gives 0.455.
  const std::vector<Case> cases = {
      {"name, summary and content all hold the keyword",
       {{"name", "parser"}, {"summary", "the parser"}, {"content", "parser = 1"}},
       "parser",
       0.65},
      {"only expansion words match", {{"name", "x"}, {"summary", "guard defend"}}, "protect", 0.039},
      {"keyword among the name's parts", {{"name", "get_user_by_id"}}, "user", 0.65},
      {"keyword only inside the lower-cased name", {{"name", "getUserById"}}, "user", 0.26},
      {"plural type word", {{"name", "zz"}, {"type", "Class"}}, "classes", 0.13},
      {"singular type word", {{"name", "zz"}, {"type", "Class"}}, "class", 0.13},
      {"import type", {{"name", "zz"}, {"type", "import"}}, "import", 0.13},
      {"empty type earns nothing", {{"name", "zz"}, {"type", ""}}, "class", -1},
      {"4-letter keyword inside the parent class", {{"name", "UserService.get_item"}}, "serv", 0.455},
      {"3-letter keyword is too short for the parent", {{"name", "UserService.get_item"}}, "ser", 0.26},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(single_score(c.chunk, c.query), c.score) << c.what;
}

TEST(CodefinderRanking, WordPairsAreTestedInTheSummaryOnly) {
  const double ea = 0.55;  // "reset the password token" is a concept query
  // Both summaries hold the same words, so only the "password token" pair differs: 0.25 × (1 −
  // 0.55) = 0.1125, with a tolerance for the 3-place rounding.
  double with_pair =
      single_score({{"name", "x"}, {"summary", "Checks the password token"}}, "reset the password token");
  double without = single_score({{"name", "x"}, {"summary", "token password checks"}}, "reset the password token");
  EXPECT_NEAR(with_pair - without, 0.25 * (1 - ea), 0.0011);
  // A trailing comma stays on the last word, so the pair is no longer found.
  EXPECT_DOUBLE_EQ(single_score({{"name", "x"}, {"summary", "Checks the password token"}}, "reset the password token,"),
                   single_score({{"name", "x"}, {"summary", "token password checks"}}, "reset the password token,"));
}

TEST(CodefinderRanking, RouteBoost) {
  FinderData d;
  d.contexts.push_back(file_context("a.py", {{{"name", "list_users"}, {"content", "@get('/API/users/list')"}},
                                             {{"name", "other"}, {"content", "list users"}}}));
  // "api/Users" becomes a route token; lower-cased, it is found in the lower-cased content of
  // list_users, which gets 0.6 on top and ranks first.
  Json r = d.finder().search("agent", "handlers for api/Users");
  ASSERT_EQ(r["count"], 2);
  EXPECT_EQ(r["results"][0]["chunk"]["name"], "list_users");
  // An empty route pattern occurs in every text: every candidate gets the boost.
  Json all = d.finder().hybrid_search_chunks("agent", "zzz", 5, 0.55, std::nullopt, Json::array({"///"}), Json());
  ASSERT_EQ(all.size(), 2u);
  // With no other matching word, the route bonus alone gives 0.6 × 0.65 = 0.39.
  EXPECT_DOUBLE_EQ(all[1]["score"].get<double>(), 0.39);
  // Without any keyword there is no lexical score at all, route or not.
  Json none = d.finder().hybrid_search_chunks("agent", "", 5, 0.55, std::nullopt, Json::array({"///"}), Json());
  EXPECT_TRUE(none.empty());
}

TEST(CodefinderRanking, LineBoost) {
  EXPECT_DOUBLE_EQ(line_boost(100, 140, {120}), 0.7);
  EXPECT_DOUBLE_EQ(line_boost(100, 140, {145}), 0.3);
  EXPECT_DOUBLE_EQ(line_boost(100, 140, {151}), 0.0);
  EXPECT_DOUBLE_EQ(line_boost(100, 140, {145, 120}), 0.7);
  EXPECT_DOUBLE_EQ(line_boost(100, 110, {105}), 0.9);
  EXPECT_DOUBLE_EQ(line_boost(0, 0, {0, 5}), 0.0);
  Json chunk = {{"name", "zz"}, {"start_line", 100}, {"end_line", 140}};
  // The chunk holds no query word, so its score is the boost alone.
  EXPECT_DOUBLE_EQ(single_score(chunk, "line 120"), 0.7);
  EXPECT_DOUBLE_EQ(single_score(chunk, "line 145"), 0.3);
  EXPECT_DOUBLE_EQ(single_score(chunk, "line 151"), -1);
}

TEST(CodefinderRanking, BlendByIntent) {
  // Concept keeps alpha 0.55: 0.8 × 0.55 + 0.5 × 0.45 = 0.665. Broad uses 0.45: 0.36 + 0.275 =
  // 0.635. With both scores at 1, every weight blends to 1, plus 0.9.
  EXPECT_DOUBLE_EQ(round_score(final_score(0.8, 0.5, effective_alpha("concept", 0.55), 0)), 0.665);
  EXPECT_DOUBLE_EQ(round_score(final_score(0.8, 0.5, effective_alpha("broad", 0.55), 0)), 0.635);
  for (const char* intent : {"symbol", "usage", "broad", "line", "concept"}) {
    EXPECT_DOUBLE_EQ(round_score(final_score(1.0, 1.0, effective_alpha(intent, 0.55), 0.9)), 1.9) << intent;
  }
  // The whole path: vector 1.0, lexical score capped at 1.0, a named line inside.
  Json chunk = {{"name", "parser"}, {"summary", "parser"}, {"content", "parser"},
                {"hash_id", "h"},   {"start_line", 1},     {"end_line", 10}};
  EXPECT_DOUBLE_EQ(single_score(chunk, "line 5 parser", {1.0, 0.0}, {{"h", {1.0, 0.0}}}), 1.9);
}

TEST(CodefinderRanking, FloorTiesAndSlices) {
  auto ranked = [](std::vector<double> scores, int64_t k) {
    std::vector<std::pair<uint32_t, double>> in;
    for (uint32_t i = 0; i < scores.size(); ++i) in.emplace_back(i, scores[i]);
    std::vector<std::pair<uint32_t, double>> out;
    for (const auto& r : select_hits(in, k)) out.emplace_back(r.item, r.score);
    return out;
  };
  using V = std::vector<std::pair<uint32_t, double>>;
  // 0.0104 clears the floor and rounds to 0.01, while 0.01 itself is not above it.
  EXPECT_EQ(ranked({0.0104, 0.009, 0.01}, 5), (V{{0, 0.01}}));
  // Ties after rounding keep input order.
  EXPECT_EQ(ranked({0.12341, 0.12349}, 5), (V{{0, 0.123}, {1, 0.123}}));
  EXPECT_EQ(ranked({0.1235}, 5), (V{{0, 0.123}}));
  // k is a slice stop: 0 and -5 give nothing, -1 drops the lowest hit, and 99 keeps all.
  EXPECT_EQ(ranked({0.2, 0.5, 0.3}, 0), V{});
  EXPECT_EQ(ranked({0.2, 0.5, 0.3}, -1), (V{{1, 0.5}, {2, 0.3}}));
  EXPECT_EQ(ranked({0.2, 0.5, 0.3}, -5), V{});
  EXPECT_EQ(ranked({0.2, 0.5, 0.3}, 99), (V{{1, 0.5}, {2, 0.3}, {0, 0.2}}));
  // round_score must agree with Python-style rounding on values that look halfway.
  for (double x : {0.0625, 0.3125, 1.0005, 2.0005, 0.12345, 0.9995, 1.8995}) {
    EXPECT_EQ(round_score(x), py_round(x, 3)) << x;
  }
}

TEST(CodefinderRanking, IdfAndCosine) {
  // idf_weight(N, df) = ln((N+1)/(df+1)) + 1. The cosine takes the dot product over the shorter
  // length, giving 0.6 / sqrt(26).
  EXPECT_NEAR(idf_weight(1, 0), 1.693147, 1e-6);
  EXPECT_NEAR(idf_weight(3, 1), 1.693147, 1e-6);
  EXPECT_DOUBLE_EQ(idf_weight(3, 3), 1.0);
  EXPECT_NEAR(idf_weight(3, 0), 2.386294, 1e-6);
  std::vector<double> q = {1.0, 0.0}, c = {0.6, 0.8, 5.0}, opposite = {-1.0, 0.0};
  EXPECT_NEAR(cosine_score(q, c), 0.117670, 1e-6);
  EXPECT_EQ(cosine_score(q, opposite), 0.0);
  EXPECT_EQ(cosine_score({}, c), 0.0);
}

TEST(CodefinderRanking, HitCarriesTheChunkWithoutIndexKeys) {
  FinderData d;
  Json chunk = Json::object();
  // Every index key is set, so the test shows each one is dropped while the other keys keep
  // insertion order.
  for (const char* k :
       {"z_first", "name", "hash_id", "embedding_id", "vector", "token_count", "language", "calls", "summary"}) {
    chunk[k] = std::string(k) == "name" ? Json("parser") : Json::array({1});
  }
  chunk["summary"] = "parser";
  chunk["hash_id"] = "h1";
  d.contexts.push_back(file_context("src/p.py", Json::array({chunk})));
  Json r = d.finder().search("agent", "parser");
  ASSERT_EQ(r["count"], 1);
  Json hit = r["results"][0];
  std::vector<std::string> keys;
  for (auto it = hit["chunk"].begin(); it != hit["chunk"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z_first", "name", "calls", "summary"}));
  EXPECT_EQ(hit["file_path"], "src/p.py");
  std::vector<std::string> order;
  for (auto it = r.begin(); it != r.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"status", "query", "filter", "results", "count"}));
}

TEST(CodefinderRanking, FileFilters) {
  FinderData d;
  // A unit vector for every chunk and for the query gives each chunk 0.35 on the empty query, so
  // only the filters decide which paths come back.
  for (const char* p : {"src/app.py", "src//app.py", "SRC/app.py", "lib/webapp.py", "src/app.pyc", "src/app.js",
                        "src/utils.py", "lib/utils.py"}) {
    d.contexts.push_back(file_context(p, {{{"name", "c"}, {"hash_id", "h"}}}));
  }
  d.contexts.push_back(Json{{"chunks", {{{"name", "c"}, {"hash_id", "h"}}}}});  // no file_path
  d.vectors = {{"h", {1.0}}};
  d.embed = [](const std::string&) { return std::vector<double>{1.0}; };
  Codefinder f = d.finder();
  auto paths = [&](std::optional<std::string> file_filter, Json paths_filter) {
    std::set<std::string> out;
    for (const Json& h : f.hybrid_search_chunks("a", "", 50, 0.55, file_filter, Json::array(), paths_filter)) {
      out.insert(h["file_path"].get<std::string>());
    }
    return out;
  };
  using S = std::set<std::string>;
  EXPECT_EQ(paths(std::nullopt, {"./src/app.py"}), (S{"src/app.py", "src//app.py"}));
  EXPECT_EQ(paths(std::nullopt, Json::array()).size(), 9u);
  // The pathless context matches "." because "" normalises to it.
  EXPECT_EQ(paths(std::nullopt, {"."}), (S{""}));
  // Name filters ignore case and match substrings, so webapp.py and app.pyc pass but app.js does
  // not.
  EXPECT_EQ(paths("App.py", Json()), (S{"src/app.py", "src//app.py", "SRC/app.py", "lib/webapp.py", "src/app.pyc"}));
  // The backslash becomes '/', and lib/utils.py passes on its basename.
  EXPECT_EQ(paths("src\\utils.py", Json()), (S{"src/utils.py", "lib/utils.py"}));
  // "src/" has an empty basename, which is found in every path.
  EXPECT_EQ(paths("src/", Json()).size(), 9u);
  EXPECT_EQ(paths("", Json()).size(), 9u);
}

TEST(CodefinderRanking, VectorLookupFallsBackToEmbeddingId) {
  // The empty hash_id is falsy, so embedding_id picks the vector. With no keywords the score is
  // the vector share 1 × 0.35, and an opposite vector clamps to 0 and drops out.
  Json chunk = {{"name", "zz"}, {"hash_id", ""}, {"embedding_id", "e1"}};
  EXPECT_DOUBLE_EQ(single_score(chunk, "", {1.0, 0.0}, {{"e1", {1.0, 0.0}}}), 0.35);
  EXPECT_DOUBLE_EQ(single_score(chunk, "", {1.0, 0.0}, {{"e1", {-1.0, 0.0}}}), -1);
}

TEST(CodefinderRanking, MalformedRecordFailsOnlyAsCandidate) {
  FinderData d;
  d.contexts.push_back(file_context("good.py", {{{"name", "ok"}}}));
  d.contexts.push_back(file_context("bad.py", {{{"name", "bad"}, {"summary", 5}}}));
  Codefinder f = d.finder();
  // A non-string summary throws for the whole search; excluding bad.py by path list or file token
  // means its chunk is never read.
  EXPECT_THROW(f.search("a", "ok"), Error);
  EXPECT_NO_THROW(f.search("a", "ok", 5, 0.55, Json::array({"good.py"})));
  EXPECT_NO_THROW(f.search("a", "ok good.py"));
  // Line fields are read only when the query names a line.
  FinderData l;
  l.contexts.push_back(file_context("x.py", {{{"name", "ok"}, {"start_line", "1"}}}));
  EXPECT_NO_THROW(l.finder().search("a", "ok"));
  // The string start_line throws only once the query names a line.
  EXPECT_THROW(l.finder().search("a", "line 12"), Error);
  FinderData n;
  // A context that is not an object fails the search too.
  n.contexts = Json::array({"not a map"});
  EXPECT_THROW(n.finder().search("a", "ok"), Error);
}

TEST(CodefinderRanking, RaisingEmbedderLogsOneWarningAndSearchesLexically) {
  testing::DiagCapture cap;
  FinderData d;
  d.contexts.push_back(
      file_context("p.py", {{{"name", "parser"}, {"summary", "the parser"}, {"content", "parser = 1"}}}));
  // The throwing embedder leaves an empty query vector, so the lexical 0.65 of the worked example
  // stands and exactly one warning is logged.
  d.embed = [](const std::string&) -> std::vector<double> { throw Error(ErrorKind::Runtime, "service down"); };
  Json r = d.finder().search("agent", "parser");
  ASSERT_EQ(r["count"], 1);
  EXPECT_DOUBLE_EQ(r["results"][0]["score"].get<double>(), 0.65);
  ASSERT_EQ(cap.sink->logs.size(), 1u);
  EXPECT_EQ(cap.sink->logs[0].first, "velmora_mcp.zonvik_coding.codefinder");
  EXPECT_EQ(cap.sink->logs[0].second, "Embedding generation failed for query 'parser': service down");
  EXPECT_EQ(cap.sink->levels[0], LogLevel::Warning);
}

TEST(CodefinderRanking, BroadQueryAsksForEightHits) {
  FinderData d;
  Json chunks = Json::array();
  for (int i = 0; i < 12; ++i) chunks.push_back({{"name", "c" + std::to_string(i)}, {"hash_id", "h"}});
  d.contexts.push_back(file_context("parser.py", chunks));
  d.vectors = {{"h", {1.0}}};
  d.embed = [](const std::string&) { return std::vector<double>{1.0}; };
  // parser.py becomes the file filter and empties the query, which turns broad, so the default 5
  // becomes 8 of the 12 chunks. An explicit 3 stays 3, and a non-broad query keeps 6.
  Json r = d.finder().search("agent", "parser.py");
  EXPECT_EQ(r["query"], "summary overview");
  EXPECT_EQ(r["filter"], "parser.py");
  EXPECT_EQ(r["count"], 8);
  EXPECT_EQ(d.finder().search("agent", "parser.py", 3)["count"], 3);
  EXPECT_EQ(d.finder().search("agent", "zz", 6)["count"], 6);
}

}  // namespace
}  // namespace vm::codefinder
