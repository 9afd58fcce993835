/*
 * Tests the desk's structure tools: brief summaries, summarize_context's verbosities and lookup
 * failures, dependency graphs, usage analysis and cycle detection. Contexts are pushed into the
 * fake store's list for agent "a", and its imports and importers maps script what the store's
 * import queries return. Paths are normalized before lookup ("./src//store.ts" finds
 * "src/store.ts"), and reports name files by their base name. Expected values are exact json_dumps
 * text, so key order is checked too.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "desk_fakes.hpp"

using deskfake::chunk;
using deskfake::context;
using deskfake::Desk;
using vm::Json;
using vm::json_dumps;

// The line is base name, language, chunk count, then a count for each type in order of first
// appearance with a bare "s" appended ("classs"), then key names.
TEST(DeskSummary, BriefSummaryLine) {
  struct Case {
    Json chunks;
    std::string want;
  };
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(chunk("f" + std::to_string(i), "function"));
  std::vector<Case> cases = {
      {Json::array({chunk("Store", "class"), chunk("load", "function"), chunk("save", "function")}),
       "store.ts (L): 3 chunks \u2014 1 classs, 2 functions. Key: Store, load, save"},
      {Json::array(), "store.ts (L): 0 chunks \u2014 . Key: "},
      {ten, "store.ts (L): 10 chunks \u2014 10 functions. Key: f0, f1, f2, f3, f4, f5, f6, f7"},
      {Json::array({chunk("Store.save", "method"), chunk("", "class"), Json::object()}),
       "store.ts (L): 3 chunks \u2014 1 methods, 1 classs, 1 blocks. Key: "},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::codedesk::brief_summary("store.ts", Json("L"), c.chunks), c.want);
  // A null language prints as Python's None.
  EXPECT_EQ(vm::codedesk::brief_summary("a.py", Json(), Json::array()), "a.py (None): 0 chunks \u2014 . Key: ");
}

TEST(DeskSummary, VerbositiesAndLookups) {
  Desk d;
  d.store->list("a").push_back(
      context("./src//store.ts",
              Json::array({chunk("Store", "class", "h1", Json::parse(R"({"content": "class Store {}", "extra": 1})"))}),
              Json::parse(R"({"language": "typescript"})")));
  // The language comes from the context's metadata, and "file" is the base name of the stored
  // path.
  Json brief = d->summarize_context("a", "src/store.ts", "brief");
  EXPECT_EQ(json_dumps(brief),
            R"({"status": "ok", "verbosity": "brief", "file": "store.ts", "language": "typescript", )"
            R"("summary": "store.ts (typescript): 1 chunks \u2014 1 classs. Key: Store"})");
  Json detailed = d->summarize_context("a", "src/store.ts", "detailed");
  // Each detailed chunk keeps only name, type, content, summary and keywords; the missing summary
  // and keywords default to "" and [], and "extra" is dropped.
  EXPECT_EQ(json_dumps(detailed["chunks"]),
            R"([{"name": "Store", "type": "class", "content": "class Store {}", "summary": "", "keywords": []}])");
  EXPECT_EQ(detailed["total_chunks"], 1);
  // "normal", "full" and the empty string all produce the normal view, with an empty code_flow and
  // the freshness the lookup reported.
  for (const char* v : {"normal", "full", ""}) {
    Json n = d->summarize_context("a", "src/store.ts", v);
    EXPECT_EQ(n["verbosity"], "normal");
    EXPECT_EQ(json_dumps(n["code_flow"]), "{}");
    EXPECT_EQ(n["freshness"], "fresh");
  }

  // A miss for a path with nothing on disk: no re-index, the first error.
  Json miss = d->summarize_context("a", "./nowhere//gone.py", "brief");
  // The message carries the normalized path, not the one given.
  EXPECT_EQ(json_dumps(miss), R"({"status": "error", "message": "Could not retrieve context: nowhere/gone.py"})");
  // The builder received nothing, so a miss does not trigger a re-index.
  EXPECT_EQ(d.builder->received.size(), 0u);

  // The store says hit, but no record has the path.
  d.store->lookup = Json::parse(R"({"status": "cache_hit", "freshness": "stale"})");
  EXPECT_EQ(d->summarize_context("a", "other.py", "brief")["message"], "Context not found in store: other.py");
  // Any lookup status other than cache_hit gives the retrieval error, even though a record with
  // this path exists.
  d.store->lookup = Json::parse(R"({"status": "weird", "freshness": "fresh"})");
  EXPECT_EQ(d->summarize_context("a", "src/store.ts", "brief")["message"], "Could not retrieve context: src/store.ts");
  d.store->lookup = Json::array();
  // A lookup answer that is not a map throws instead of returning an error answer.
  EXPECT_THROW(d->summarize_context("a", "src/store.ts", "brief"), vm::Error);
}

// More than 10 paths are refused before any store call; exactly 10 give one result each.
TEST(DeskDependencyGraph, CapAndEmptyList) {
  Desk d;
  Json eleven = Json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back("f" + std::to_string(i) + ".py");
  EXPECT_EQ(json_dumps(d->dependency_graph("a", eleven, 1)),
            R"({"status": "error", "message": "Too many file paths. Please limit to 10 files per call."})");
  EXPECT_TRUE(d.store->calls.empty());
  eleven.erase(10);
  EXPECT_EQ(d->dependency_graph("a", eleven, 1)["results"].size(), 10u);
  d.store->calls.clear();
  // An empty path list still loads the agent's data once and returns an empty results map.
  EXPECT_EQ(json_dumps(d->dependency_graph("a", Json::array(), 1)), R"({"status": "ok", "results": {}})");
  EXPECT_EQ(d.store->calls, std::vector<std::string>{"load_agent_data"});
}

TEST(DeskDependencyGraph, Report) {
  Desk d;
  Json& ctxs = d.store->list("a");
  // The first record for src/a.py: work has an empty calls list, so its calls_to entries are read
  // from its content instead; Store's null calls add none.
  ctxs.push_back(context(
      "src/a.py",
      Json::array(
          {chunk(
               "work", "function", "",
               Json::parse(
                   R"({"start_line": 3, "content": "self.store.save(x)\n self.index.add (y) self.a.b.c( myself.q.r(", "calls": []})")),
           chunk("Store", "class", "", Json::parse(R"({"content": "self.store.save(", "calls": null})")),
           chunk("Store.save", "method", "",
                 Json::parse(R"({"start_line": 9, "calls": [{"target": "self.save"}, {"line": 4}]})")),
           chunk("unused_one", "function", "", Json::parse(R"({"start_line": 20})")),
           chunk("load", "function", "", Json::parse(R"({"start_line": 30})"))}),
      Json::parse(R"({"external_imports": ["requests", "requests", "numpy"]})")));
  // The same path after normalization: its chunk appears neither in calls_to nor in
  // unused_functions, so only the first record is reported.
  ctxs.push_back(context("./src/a.py", Json::array({chunk("self_again", "function", "",
                                                          Json::parse(R"({"calls": [{"target": "a.load"}]})"))})));
  ctxs.push_back(context(
      "lib/b.py",
      Json::array({chunk(
          "use", "function", "",
          Json::parse(R"({"calls": [{"target": "a.load", "line": 7}, {"target": "my.a.load"}, {"target": "a"}]})"))})));
  ctxs.push_back(context("lib/c.py", Json::array()));
  // The import entry without a module is skipped; lib.c leads, at depth 2, to lib/c.py's own
  // imports.
  d.store->imports["src/a.py"] = Json::parse(R"([{"module": "lib.c"}, {"name": "no module"}])");
  d.store->imports["lib/c.py"] = Json::parse(R"([{"module": "os.path"}])");
  // Importers are looked up under the stem "a", not the path.
  d.store->importers["a"] = Json::parse(R"([{"file_path": "lib/b.py"}])");

  // The results key is the path exactly as passed, while file_path inside is normalized.
  Json r = d->dependency_graph("a", Json::array({"./src/a.py"}), 2)["results"]["./src/a.py"];
  EXPECT_EQ(r["file"], "a.py");
  EXPECT_EQ(r["file_path"], "src/a.py");
  EXPECT_EQ(json_dumps(r["imports"]), R"(["lib.c"])");
  EXPECT_EQ(json_dumps(r["imported_by"]), R"(["lib/b.py"])");
  // From content, "self.<a>.<b>" followed by an optional space and "(" is taken, also inside
  // "myself.q.r(", but "self.a.b.c(" is not; every such call takes the chunk's start_line. Listed
  // calls keep a missing target as null and a missing line as 0.
  EXPECT_EQ(
      json_dumps(r["calls_to"]),
      R"([{"target": "store.save", "from": "work", "line": 3, "signature": "", "parameters_passed": "", "return_used_as": ""}, )"
      R"({"target": "index.add", "from": "work", "line": 3, "signature": "", "parameters_passed": "", "return_used_as": ""}, )"
      R"({"target": "q.r", "from": "work", "line": 3, "signature": "", "parameters_passed": "", "return_used_as": ""}, )"
      R"({"target": "self.save", "from": "Store.save", "line": 0, "signature": "", "parameters_passed": "", "return_used_as": ""}, )"
      R"({"target": null, "from": "Store.save", "line": 4, "signature": "", "parameters_passed": "", "return_used_as": ""}])");
  // b.py's calls to a.load and my.a.load both count as calls to a.py, the bare "a" does not, and a
  // missing line reads 0.
  EXPECT_EQ(
      json_dumps(r["called_by"]),
      R"([{"caller": "use", "caller_file": "b.py", "line": 7}, {"caller": "use", "caller_file": "b.py", "line": 0}])");
  // Duplicate packages collapse, keeping the order of first appearance.
  EXPECT_EQ(
      json_dumps(r["external_packages"]),
      R"({"requests": {"version": "unknown", "installed": true}, "numpy": {"version": "unknown", "installed": true}})");
  // work: no callers; Store.save: called through self.save; load: reached from b.py.
  EXPECT_EQ(
      json_dumps(r["unused_functions"]),
      R"([{"function": "work", "line": 3, "reason": "no_external_callers"}, {"function": "unused_one", "line": 20, "reason": "no_external_callers"}])");
  EXPECT_EQ(r["graph_summary"], "a.py depends on 1 modules and is used by 1 modules");
  // "via" is the last dotted part of the import that led to lib/c.py.
  EXPECT_EQ(json_dumps(r["transitive_imports"]), R"([{"via": "c", "module": "os.path"}])");

  // At depth 1 the imports' own imports are not followed.
  Json shallow = d->dependency_graph("a", Json::array({"src/a.py"}), 1)["results"]["src/a.py"];
  EXPECT_FALSE(shallow.contains("transitive_imports"));
  // A path with no record is still answered "ok", with zero counts.
  Json unknown = d->dependency_graph("a", Json::array({"zzz.py"}), 3)["results"]["zzz.py"];
  EXPECT_EQ(unknown["status"], "ok");
  EXPECT_EQ(unknown["graph_summary"], "zzz.py depends on 0 modules and is used by 0 modules");
  EXPECT_FALSE(unknown.contains("transitive_imports"));
}

// usage_analysis matches the file's records by path and looks for uses in the other file with the
// same base name.
TEST(DeskUsageAnalysis, Report) {
  Desk d;
  Json& ctxs = d.store->list("a");
  ctxs.push_back(context(
      "src/app/utils.py",
      Json::array(
          {chunk(
               "parse", "function", "",
               Json::parse(
                   R"({"start_line": 1, "content": "line:1 def parse(text, Self, userId, id, line):\nline:2 x = id + 1\n", "parameters": [{"name": "text"}, {"name": "Self"}, {"name": "userId"}, {"name": "id"}, {"name": "line"}]})")),
           chunk(
               "one", "function", "",
               Json::parse(
                   R"({"start_line": 5, "content": "line:5 def one(a, *args): return a", "parameters": [{"name": "a"}, {"name": "*args"}, {"name": "cls"}]})")),
           chunk("flush", "method", "",
                 Json::parse(R"({"start_line": 8, "content": "def flush(b): b", "parameters": [{"name": "b"}]})")),
           chunk("Cls", "class", "",
                 Json::parse(R"({"calls": [{"target": "self.flush"}, {"target": "utils.helper"}]})")),
           chunk("helper", "function", "", Json::parse(R"({"start_line": 12})"))})));
  ctxs.push_back(context(
      "lib/utils.py",
      Json::array({chunk(
          "x", "block", "",
          Json::parse(
              R"({"calls": [{"target": "utils.parse"}, {"target": "parse"}, {"target": "utils"}, {"target": "utils.parse"}, {"target": "utils_extra.one"}]})"))})));

  // The doubled slash and leading "./" are normalized before the lookup.
  Json r = d->usage_analysis("a", "./src//app/utils.py");
  // The class Cls is not listed; the methods and functions keep their start lines.
  EXPECT_EQ(
      json_dumps(r["functions_defined"]),
      R"([{"name": "parse", "line": 1}, {"name": "one", "line": 5}, {"name": "flush", "line": 8}, {"name": "helper", "line": 12}])");
  // Names are deduplicated in first-seen order; utils_extra.one does not count as a use of one.
  EXPECT_EQ(json_dumps(r["functions_used_externally"]), R"(["parse", "utils"])");
  // helper is reported although the same file's Cls calls utils.helper, while flush is not.
  EXPECT_EQ(json_dumps(r["functions_unused"]), R"([{"name": "one", "line": 5}, {"name": "helper", "line": 12}])");
  // Names are reported lowercased (userId as userid); Self and cls are never reported, and neither
  // is flush's b.
  EXPECT_EQ(
      json_dumps(r["parameters_unused"]),
      R"([{"function": "parse", "param": "text", "line": 1}, {"function": "parse", "param": "userid", "line": 1}, )"
      R"({"function": "one", "param": "a", "line": 5}, {"function": "one", "param": "*args", "line": 5}])");
  // The miss message echoes the path as given, not normalized.
  EXPECT_EQ(json_dumps(d->usage_analysis("a", "./src//nope.py")),
            R"({"status": "error", "message": "File not indexed: ./src//nope.py"})");
}

TEST(DeskCycles, Examples) {
  using Graph = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    Graph g;
    std::string cycles;
    int64_t count;
  };
  // Each cycle is written as a path closed by its first module, starting from the earliest module
  // in graph order. a→c→b→a is not listed beside a→b→a, a duplicated edge lists the same cycle
  // twice, and module_count counts only the graph's own entries, so os and json add nothing.
  std::vector<Case> cases = {
      {{}, "[]", 0},
      {{{"a", {"b"}}, {"b", {"a"}}}, R"([["a", "b", "a"]])", 2},
      {{{"b", {"a"}}, {"a", {"b"}}}, R"([["b", "a", "b"]])", 2},
      {{{"m", {"m"}}}, R"([["m", "m"]])", 1},
      {{{"a", {"b", "c"}}, {"b", {"a"}}, {"c", {"b"}}}, R"([["a", "b", "a"]])", 3},
      {{{"a", {"b"}}, {"b", {"a", "a"}}}, R"([["a", "b", "a"], ["a", "b", "a"]])", 2},
      {{{"x", {"os", "json"}}, {"y", {"x"}}}, "[]", 2},
      {{{"", {""}}}, R"([["", ""]])", 1},
  };
  for (const auto& c : cases) {
    Json r = vm::codedesk::cycle_report(c.g);
    EXPECT_EQ(json_dumps(r["cycles_found"]), c.cycles);
    EXPECT_EQ(r["module_count"], c.count);
    EXPECT_EQ(r["has_circular_deps"], c.cycles != "[]");
    EXPECT_EQ(r["graph_type"], c.cycles != "[]" ? "DCG" : "DAG");
  }
}

// Modules are file stems, so both utils.py files are one module (3 in all), and each import keeps
// its first dotted part ("b.x" gives b); ".models" does not become a module.
TEST(DeskCycles, StoreGraphUsesStemsAndFirstDottedParts) {
  Desk d;
  Json& ctxs = d.store->list("a");
  for (const char* p : {"a.py", "src/utils.py", "b.py", "lib/utils.py"}) ctxs.push_back(context(p, Json::array()));
  d.store->imports["a.py"] = Json::parse(R"([{"module": "b.x"}])");
  d.store->imports["b.py"] = Json::parse(R"([{"module": "a"}, {"module": ".models"}])");
  d.store->imports["src/utils.py"] = Json::parse(R"([{"module": "a"}])");
  d.store->imports["lib/utils.py"] = Json::parse(R"([{"module": "os"}])");
  EXPECT_EQ(
      json_dumps(d->circular_dependency_check("a")),
      R"({"has_circular_deps": true, "cycles_found": [["a", "b", "a"]], "graph_type": "DCG", "module_count": 3})");
  d.store->imports["b.py"] = Json::parse(R"([{"name": "a"}])");
  // An import entry without a module makes the check throw.
  EXPECT_THROW(d->circular_dependency_check("a"), vm::Error);
}

// A ring of 100000 modules whose last points back to m0: the report must find the one cycle of n +
// 1 names without recursing.
TEST(DeskCycles, LongChainDoesNotRecurse) {
  std::vector<std::pair<std::string, std::vector<std::string>>> g;
  const int n = 100000;
  for (int i = 0; i < n; ++i) g.push_back({"m" + std::to_string(i), {"m" + std::to_string(i + 1)}});
  g.back().second = {"m0"};
  Json r = vm::codedesk::cycle_report(g);
  ASSERT_EQ(r["cycles_found"].size(), 1u);
  EXPECT_EQ(r["cycles_found"][0].size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(r["module_count"], n);
}
