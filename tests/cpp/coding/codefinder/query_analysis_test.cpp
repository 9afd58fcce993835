// Query analysis: intents, compound parts, line numbers, keyword sets, the
// search tokens of a query and the word bag of a chunk.
#include <gtest/gtest.h>

#include <set>

#include "base/errors.hpp"
#include "coding/codefinder/query_analysis.hpp"
#include "coding/codefinder/query_plan.hpp"

namespace vm::codefinder {
namespace {

// Compares word sets without regard to order or repeats.
std::set<std::string> as_set(const OrderedWords& w) { return {w.begin(), w.end()}; }

TEST(CodefinderQueryAnalysis, Intent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line 42 of main", "line"},
      {"line42", "line"},
      {"LINE 7", "line"},
      {"lines 10", "symbol"},
      {"line: 42", "symbol"},
      {"pipeline 3", "symbol"},
      {"show line 12 of all handlers", "line"},
      {"show me everything", "broad"},
      {"everything", "symbol"},
      {"list handlers", "broad"},
      {"where is login handled", "usage"},
      {"which modules use the cache", "usage"},
      {"who calls save", "concept"},
      {"which one is faster because of caching", "usage"},
      {"explain the token refresh flow", "concept"},
      {"how does auth work", "symbol"},
      {"getUserById", "symbol"},
      {"", "symbol"},
      {"how does it do that", "symbol"},
      {"which\nuse", "symbol"},  // "which.*use" stays on one line
  };
  // Streaming the query names the failing case.
  for (const auto& [q, want] : cases) EXPECT_EQ(detect_query_intent(q), want) << q;
}

// Parts come out lower-cased, with outer '_' and '@' stripped. The table shows that single-letter
// parts and the "xml" of "XMLParser" are not kept, and that a token with no letters gives nothing.
TEST(CodefinderQueryAnalysis, CompoundParts) {
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"getUserById", {"get", "user", "by", "id", "getuserbyid"}},
      {"_private_method", {"private", "method", "private_method"}},
      {"@app.route", {"app", "route", "app.route"}},
      {"sha256", {"sha", "sha256"}},
      {"a_b", {"a_b"}},
      {"userID", {"user", "userid"}},
      {"__init__", {"init"}},
      {"XMLParser", {"parser", "xmlparser"}},
      {"@@", {}},
      {"!!", {}},
      {"", {}},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(as_set(decompose_compound(token)), want) << token;
}

TEST(CodefinderQueryAnalysis, LineNumbers) {
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"line 120", {120, 120}},
      {"line 42", {42}},
      {"Lines: 10", {10}},
      {"error 404 on port 8080 or 50000", {404, 8080}},
      {"line 50000", {50000}},
      {"abc123", {}},
      {"release 2.250", {250}},
      {"0120", {120}},
      {"line 99999999999999999999999", {INT64_MAX}},
      {"line \xd9\xa1\xd9\xa2", {12}},  // Arabic-Indic digits are digits too
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(extract_line_numbers(q), want) << q;
}

// Stop words vanish, outer punctuation is stripped and compound parts join the whole token; a
// query made only of stop words yields no keywords.
TEST(CodefinderQueryAnalysis, QueryKeywords) {
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"How does UserService handle login?", {"userservice", "handle", "login"}},
      {"get_user_name,", {"get_user_name", "get", "user", "name"}},
      {"__init__", {"init"}},
      {"how does it do that", {}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(as_set(query_keywords_of(q)), want) << q;
}

TEST(CodefinderQueryAnalysis, RoutePatternsAndSegments) {
  struct Case {
    std::vector<std::string> routes;
    std::vector<std::string> patterns;
    std::set<std::string> added;
  };
  const std::vector<Case> cases = {
      {{"api/users/login"}, {"api/users/login"}, {"api", "users", "login"}},
      {{"API/Users"}, {"API/Users"}, {"api", "users"}},
      {{"The/list"}, {"The/list"}, {"the"}},
      {{"///"}, {""}, {}},
  };
  // With an empty query, route segments are the only keywords and the original set stays empty;
  // "///" leaves one empty pattern and no segment.
  for (const auto& c : cases) {
    QueryPlan p = prepare_query("", &c.routes, concept_map(), synonym_map());
    EXPECT_EQ(p.route_patterns, c.patterns);
    EXPECT_EQ(as_set(p.keywords), c.added);
    EXPECT_TRUE(p.original_keywords.empty());
  }
  std::vector<std::string> none;
  // Pairs skip the stop word "the" and keep the trailing comma of "token,".
  QueryPlan p = prepare_query("reset the password token,", &none, concept_map(), synonym_map());
  EXPECT_EQ(p.word_pairs, (std::vector<std::string>{"reset password", "password token,"}));
}

// A file token is removed from the clean query, and a query left with nothing becomes "summary
// overview" and counts as broad. A lone "/login" is not a route, while "src/utils" without an
// extension is.
TEST(CodefinderQueryAnalysis, SearchTokens) {
  struct Case {
    std::string q;
    std::string clean;
    std::optional<std::string> filter;
    std::vector<std::string> routes;
    bool broad;
  };
  const std::vector<Case> cases = {
      {"Explain parser.py", "Explain", "parser.py", {}, false},
      {"parser.py", "summary overview", "parser.py", {}, true},
      {"", "summary overview", std::nullopt, {}, true},
      {"what does (utils.py) do", "what does  do", "utils.py", {}, false},
      {"where is Main.PY loaded", "where is  loaded", "Main.PY", {}, false},
      {"__init__.py", "summary overview", "init__.py", {}, true},
      {"fix a.py and data.py", "fix  and dat", "a.py", {}, false},
      {"handlers for /api/login", "handlers for /api/login", std::nullopt, {"api/login"}, false},
      {"/login", "/login", std::nullopt, {}, false},
      {"src/utils", "src/utils", std::nullopt, {"src/utils"}, false},
      {"src/utils.py", "summary overview", "src/utils.py", {}, true},
      {"docs/readme.rst", "docs/readme.rst", std::nullopt, {}, false},
      {"routes.py api/users", "api/users", "routes.py", {}, false},
      {"list handlers", "list handlers", std::nullopt, {}, true},
      {"List: handlers", "List: handlers", std::nullopt, {}, false},
      {"show me the routes", "show me the routes", std::nullopt, {}, true},
      {"   ", "   ", std::nullopt, {}, false},
      {"notes. archive.tar.gz", "notes. archive.tar.gz", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SearchTokens t = parse_search_query(c.q);
    EXPECT_EQ(t.clean_query, c.clean) << c.q;
    EXPECT_EQ(t.file_filter, c.filter) << c.q;
    EXPECT_EQ(t.route_tokens, c.routes) << c.q;
    EXPECT_EQ(t.is_broad, c.broad) << c.q;
  }
}

// Broad queries lift 5 and 6 to 8; 3 and 10 pass through, as does any non-broad value.
TEST(CodefinderQueryAnalysis, EffectiveTopK) {
  EXPECT_EQ(effective_top_k(3, true), 3);
  EXPECT_EQ(effective_top_k(5, true), 8);
  EXPECT_EQ(effective_top_k(6, true), 8);
  EXPECT_EQ(effective_top_k(10, true), 10);
  EXPECT_EQ(effective_top_k(6, false), 6);
}

// Keywords stay whole, while summary and content split into ASCII word runs, so "naïve" gives "na"
// and "ve". A non-object chunk, a non-string summary or a non-string keyword throws.
TEST(CodefinderQueryAnalysis, ChunkTextBag) {
  Json chunk = {{"name", "UserService.login"},
                {"summary", "Handles user login (OAuth2)."},
                {"keywords", {"Auth"}},
                {"content", "def login(self): pass"}};
  EXPECT_EQ(as_set(chunk_text_bag(chunk)), (std::set<std::string>{"auth", "handles", "user", "login", "oauth2", "def",
                                                                  "self", "pass", "userservice.login", "userservice"}));
  EXPECT_EQ(as_set(chunk_text_bag(Json{{"summary", "na\xc3\xafve"}})), (std::set<std::string>{"na", "ve"}));
  EXPECT_THROW(chunk_text_bag(Json::array()), Error);
  EXPECT_THROW(chunk_text_bag(Json{{"summary", 5}}), Error);
  EXPECT_THROW(chunk_text_bag(Json{{"keywords", {1}}}), Error);
}

}  // namespace
}  // namespace vm::codefinder
