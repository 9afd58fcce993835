/*
 * Tests the ingestion path that turns a file's chunks into keywords, embedding texts, content
 * hashes, vectors and a stored file context. Keyword enrichment and embedding text are checked
 * against fixed examples and against a Python reference script run on randomly generated chunks.
 * Codeingest is driven by a RecordingStore that logs each store call and by a FakeEmbedder whose
 * batches can be cut short, made to throw, made to run out of memory, or made to give zeros for
 * one text. This lets the tests assert the order of cache lookups, cache writes and the final
 * store_file_chunks. Further tests cover embedding ahead, the answers handed over before any
 * write, and a loopback embedding service end to end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "base/errors.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/files.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeingest/call_scanner.hpp"
#include "coding/codeingest/codeingest.hpp"
#include "coding/codeingest/embedding_text.hpp"
#include "coding/codeingest/keyword_enrichment.hpp"
#include "coding/codeembeds_support.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "support/embed_service.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_dir.hpp"

namespace ci = vm::codeingest;
namespace ce = vm::codeembeds;
using vm::Json;

namespace {

// The chunk is taken by value, so enrichment works on a copy; the result is the list
// enrich_keywords leaves under "keywords".
std::vector<std::string> keywords(Json chunk) {
  ci::enrich_keywords(chunk);
  return chunk["keywords"].get<std::vector<std::string>>();
}

// Records every call; answers get_cached_chunk from `cache`.
struct RecordingStore : vm::chunkvault::ICodingContextStore {
  // Holds one "name:args" string per recorded call, so a test can compare the whole call order as
  // a single vector.
  std::vector<std::string> calls;
  // cached gathers every chunk given to cache_chunk across calls; stored is replaced on each
  // store_file_chunks call and holds only the latest file's chunks.
  std::vector<Json> cached, stored;
  // Maps a hash id to the chunk that get_cached_chunk answers; any hash not in it gets a null
  // Json.
  Json cache = Json::object();
  // Returned by store_file_chunks. Tests set it to null or to a list to check how
  // process_file_chunks passes on or rejects the store's answer.
  Json answer = Json::parse(R"J({"status": "ok"})J");
  Json store_file_chunks(const std::string& agent, const std::string& path, const Json& chunks,
                         const std::string& language, const std::string& session) override {
    calls.push_back("store_file_chunks:" + agent + ":" + path + ":" + language + ":" + session);
    stored = chunks.get<std::vector<Json>>();
    return answer;
  }
  void cache_chunk(const Json& chunk) override {
    // Reads "hash_id" as a string, so every chunk given here is expected to carry one.
    calls.push_back("cache_chunk:" + chunk["hash_id"].get<std::string>());
    cached.push_back(chunk);
  }
  Json get_cached_chunk(const std::string& hash) override {
    calls.push_back("get_cached_chunk:" + hash);
    return cache.contains(hash) ? cache[hash] : Json();
  }
  // The remaining overrides answer empty values and write nothing.
  Json load_agent_data(const std::string&, const std::string&) override { return Json::array(); }
  void save_agent_data(const std::string&, const std::string&, const Json&) override {}
  Json global_index() override { return Json::object(); }
  void set_global_index(Json) override {}
  void save_global_index() override {}
};

}  // namespace

// Each case parses a chunk, enriches it and compares the whole keyword list, order included. For
// example, "getHTTPResponse" gives the name itself followed by "get" and "response". A "keywords"
// value that is a string rather than a list gives an empty result instead of an error.
TEST(KeywordEnrichment, ExamplesFromTheRules) {
  struct Case {
    const char* chunk;
    std::vector<std::string> out;
  };
  std::vector<Case> cases = {
      {R"J({})J", {}},
      {R"J({"name": "HTTPServer"})J", {"HTTPServer", "server"}},
      {R"J({"name": "getHTTPResponse"})J", {"getHTTPResponse", "get", "response"}},
      {R"J({"name": "parse2json_utf8"})J", {"parse2json_utf8", "parse", "json", "utf", "parse2json", "utf8"}},
      {R"J({"name": "__start__"})J", {"__start__", "start"}},
      {R"J({"name": "UserService.get_user", "type": "method",
           "summary": "Fetches a User by id via the REST api",
           "content": "def get_user(self, uid):\n    row = self.db.query('users', uid)"})J",
       {"UserService.get_user", "user", "service", "get", "userservice.get", "userservice", "get_user", "users",
        "users_table", "db", "query", "fetches", "rest", "api", "method"}},
      {R"J({"content": "@app.route('/api/users/<int:uid>', methods=['GET', 'POST'])"})J",
       {"app.route", "/api/users/<int:uid>", "api", "users", "<int:uid>", "get", "post", "app", "route"}},
      {R"J({"content": "methods=[\"GET\"]"})J", {}},
      {R"J({"content": "db.select('accounts')"})J", {"accounts", "accounts_table", "db", "select"}},
      {R"J({"content": "db.select(\"accounts\")"})J", {"accounts", "accounts_table", "db", "select"}},
      {R"J({"content": "cls.build(x)"})J", {"build"}},
      {R"J({"content": "x.go()"})J", {"go"}},
      {R"J({"content": "from . import views"})J", {"views"}},
      {R"J({"content": "except ValueError as e:"})J", {"valueerror"}},
      {R"J({"content": "raise HTTPException(404)"})J", {"httpexception"}},
      {R"J({"summary": "The Handler validates JWT and oauth tokens; see UserService and OAuthClient."})J",
       {"the", "handler", "userservice", "jwt", "oauth"}},
      {R"J({"keywords": ["None", "none", "a", "Auth"], "name": "None"})J", {"None", "Auth"}},
      {R"J({"keywords": "auth"})J", {}},
      {R"J({"keywords": ["get", "Get"], "name": "get"})J", {"get", "Get"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keywords(Json::parse(c.chunk)), c.out) << c.chunk;
}

// Each bad input must throw vm::Error and leave the chunk equal to the copy taken before the call,
// so a failed enrichment never leaves a half-written chunk. The last check pins the exact message
// for a chunk that is a list.
TEST(KeywordEnrichment, BadValuesFailAndLeaveTheChunkUntouched) {
  for (const char* bad : {R"J({"keywords": null})J", R"J({"keywords": 3})J", R"J({"keywords": [1]})J",
                          R"J({"keywords": [["x"]]})J", R"J({"name": 5})J", R"J({"content": ["x"]})J"}) {
    Json chunk = Json::parse(bad), before = chunk;
    EXPECT_THROW(ci::enrich_keywords(chunk), vm::Error) << bad;
    EXPECT_EQ(chunk, before);
  }
  Json not_map = Json::array();
  try {
    ci::enrich_keywords(not_map);
    FAIL();
  } catch (const vm::Error& e) {
    EXPECT_STREQ(e.what(), "chunk must be dict, not list");
  }
}

// Pins the exact text built from name, type, content, summary and lines. The c700 case shows
// content cut to its first 600 characters while a decorator found after the cut still gets its own
// "Decorators:" line. "Lines: 12-0" shows a missing end_line read as 0, and a start and end of 0
// give no line at all.
TEST(EmbeddingText, ExamplesFromTheRules) {
  std::string c700(700, 'c');
  struct Case {
    Json chunk;
    std::string text;
  };
  std::vector<Case> cases = {
      {Json::parse(R"J({})J"), ""},
      {Json::parse(R"J({"content": "x = 1"})J"), "x = 1"},
      {Json::parse(R"J({"name": "User", "type": "class"})J"),
       "class User\nRelated questions: What does the User class do? | How does User work?"},
      {Json::parse(R"J({"name": "a.b.c", "type": "method"})J"),
       "method a.b.c\nMethod c of class a.b\n"
       "Related questions: What does c do? | How does c work? | How does a handle c?"},
      {Json::parse(R"J({"name": "F", "type": "Function"})J"), "Function F"},
      {Json::parse(R"J({"start_line": 12})J"), "Lines: 12-0"},
      {Json::parse(R"J({"start_line": 0, "end_line": 0})J"), ""},
      {Json::parse(R"J({"content": "db.select('users')"})J"), "db.select('users')\nDatabase tables: users"},
      {Json::parse(R"J({"content": "import hashlib\nrate_limit"})J"), "import hashlib\nrate_limit"},
      {Json::parse(R"J({"summary": "Refresh the access TOKEN"})J"),
       "Refresh the access TOKEN\nRelated questions: What happens when a token expires?"},
      {Json::parse(R"J({"content": "x.query('t'); y.update('t'); raise E; except E"})J"),
       "x.query('t'); y.update('t'); raise E; except E\nDatabase tables: t\nExceptions: E\n"
       "Related questions: Which functions interact with the t table? | How is the t table used?"},
      {Json{{"content", c700 + "@late"}}, c700.substr(0, 600) + "\nDecorators: @late"},
      // A null field reads as "None", as the summary default "Code unit: None" does.
      {Json::parse(R"J({"name": null, "type": "function", "summary": "Code unit: None"})J"),
       "function None\nCode unit: None\nRelated questions: What does None do? | How does None work?"},
      {Json::parse(R"J({"type": null, "content": null, "summary": null})J"), "None\nNone\nNone"},
  };
  for (const auto& c : cases) EXPECT_EQ(ci::prepare_embedding_text(c.chunk), c.text) << c.chunk.dump();
  // A class whose content mentions password and cache gets five hints, and the last one is about
  // caching.
  auto six = ci::generate_qa_hints(Json::parse(R"J({"name": "K", "type": "class", "content": "password cache"})J"));
  EXPECT_EQ(six.size(), 5u);
  EXPECT_EQ(six.back(), "How is caching used?");
}

TEST(CodeIngestRegex, MatchesPythonReOnGeneratedChunks) {
  // A fixed seed makes the 400 generated chunks the same on every run, so any mismatch with the
  // reference script can be reproduced.
  std::mt19937 rng(20240611);
  // Mixes code fragments, case variants, separators and several non-ASCII characters, so the
  // generated text exercises splitting and matching beyond plain ASCII.
  const std::vector<std::string> tokens = {"self",
                                           "cls",
                                           ".",
                                           "(",
                                           ")",
                                           " ",
                                           "  ",
                                           "\n",
                                           "\t",
                                           "_",
                                           "db",
                                           "query",
                                           "select",
                                           "from",
                                           "import",
                                           "raise",
                                           "except",
                                           "@app",
                                           ".route",
                                           "('/a/b')",
                                           "methods",
                                           "=",
                                           "['GET', 'post']",
                                           "[\"X\"]",
                                           "'users'",
                                           "\"t\"",
                                           "User",
                                           "Service",
                                           "HTTP",
                                           "OAuth",
                                           "jwt",
                                           "Rest",
                                           "\u00e9t\u00e9",
                                           "\u00c9cole",
                                           "\u0661\u0662",
                                           "x2",
                                           "Abc",
                                           "\u2028",
                                           "\u00a0",
                                           "password",
                                           "cache",
                                           "Limit",
                                           "smtp",
                                           "@param",
                                           ".insert",
                                           "_x",
                                           "A",
                                           "B",
                                           "z"};
  // Concatenates n tokens drawn with the shared rng, so every call advances the one random
  // sequence the whole chunk list depends on.
  auto gen = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += tokens[rng() % tokens.size()];
    return s;
  };
  std::vector<Json> chunks;
  // Each field is set with its own odds: rng() % 4 is non-zero three times in four, % 5 four times
  // in five and % 3 two times in three. The chunks therefore vary in which fields they lack.
  for (int i = 0; i < 400; ++i) {
    Json c = Json::object();
    if (rng() % 4) c["name"] = gen(1 + rng() % 4);
    if (rng() % 4) c["type"] = std::vector<std::string>{"class", "function", "method", "Block", ""}[rng() % 5];
    if (rng() % 4) c["summary"] = gen(rng() % 8);
    if (rng() % 5) c["content"] = gen(rng() % 60);
    if (rng() % 3) c["keywords"] = std::vector<std::string>{gen(1), gen(2)};
    if (rng() % 3) c["start_line"] = static_cast<int>(rng() % 50);
    chunks.push_back(c);
  }
  // Long runs of word characters, where the call pattern backtracks most.
  chunks.push_back(Json{{"content", std::string(20000, 'a') + ".b(" + std::string(5000, 'c') + ".d .e("}});
  chunks.push_back(Json{{"content", "a.b.c( x.y  (" + std::string(3000, '_') + ".z\n("}});
  std::string input;
  // The chunks go to the script as one JSON line each; its line i must hold, in order, the
  // keywords, the embedding text and the call pairs for chunk i.
  for (auto& c : chunks) input += vm::json_dumps(c) + "\n";
  std::string out =
      vmtest::run_python(vm::read_file(std::string(VM_SOURCE_DIR) + "/tests/data/oracles/code_keywords.py"), input);
  // GE rather than EQ allows a trailing empty piece after the final newline, as Python's str.split
  // gives.
  std::vector<std::string> lines = vm::py_split_sep(out, "\n");
  ASSERT_GE(lines.size(), chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    Json expect = vm::json_loads(lines[i]);
    Json c = chunks[i];
    // The embedding text is built from the enriched copy c, while call pairs come from the
    // untouched chunk's content, with "" standing in for a chunk without content.
    ci::enrich_keywords(c);
    EXPECT_EQ(c["keywords"], expect[0]) << vm::json_dumps(chunks[i]);
    EXPECT_EQ(ci::prepare_embedding_text(c), expect[1].get<std::string>()) << vm::json_dumps(chunks[i]);
    Json pairs = Json::array();
    for (auto& [r, m] : ci::find_call_pairs(chunks[i].value("content", ""))) pairs.push_back({r, m});
    EXPECT_EQ(pairs, expect[2]) << vm::json_dumps(chunks[i]);
  }
}

// Every spelling hashes to sha256 of "a b": runs of spaces, tabs, newlines and Unicode spaces or
// separators collapse to one space, and leading and trailing whitespace is dropped before hashing.
TEST(CodeIngest, HashRule) {
  const std::string ab = vm::sha256_hex("a b");
  for (const char* c : {"a  b\n", "a\tb", " a b ", "a\n\n b", "a\u3000b\u2028"})
    EXPECT_EQ(ci::content_hash(c), ab) << c;
}

TEST(CodeIngest, CallSequenceVectorsAndRecords) {
  vmtest::TempDir dir;
  codetest::ScopedLogSink logs;
  auto store = std::make_shared<RecordingStore>();
  auto embedder = std::make_shared<codetest::FakeEmbedder>();
  auto index = std::make_shared<ce::Codeembeds>(dir.path(), embedder);
  ci::Codeingest ingest(store, index);

  // h_known already has a vector in the index and h_cached has a cached chunk with a vector, so
  // neither of them should reach the embedder.
  const std::string h_known = ci::content_hash("known()");
  const std::string h_cached = ci::content_hash("cached()");
  index->add_vector_raw("ag", h_known, ce::make_stored(std::vector<double>{9.0}));
  // The cached vector {7.0, 7.5} differs from the chunk's own [1.0]; the later snapshot check
  // shows the cached one is what gets stored.
  store->cache[h_cached] = Json{{"hash_id", h_cached}, {"vector", {7.0, 7.5}}};

  Json chunks = Json::parse(R"J([
    {"name": "known", "content": "known()"},
    {"name": "cached", "content": "cached()", "vector": [1.0]},
    {"name": "fresh", "content": "fresh()"},
    {"name": "carried", "content": "whatever", "hash_id": "abc"},
    {"name": "no_content"},
    {"name": "twin", "content": " fresh()\n"},
    {"name": "broken", "content": "broken()"}
  ])J");
  // Kept to check afterwards that process_file_chunks leaves the caller's list untouched.
  Json before = chunks;
  const std::string h_fresh = ci::content_hash("fresh()");
  // "broken" embeds to zeros: it must not be stored as a vector.
  Json probe = chunks[6];
  // Rebuilds the exact text "broken" will be embedded from (enriched, with its hash id), so that
  // embedder->fail can name that text and make it embed to zeros.
  ci::enrich_keywords(probe);
  probe["hash_id"] = ci::content_hash("broken()");
  embedder->fail = {ci::prepare_embedding_text(probe)};

  // Read before and after, so only the writes made by this one call are counted.
  const auto writes_before = index->write_stats();
  Json answer = ingest.process_file_chunks("ag", "src/m.py", chunks, "python");
  EXPECT_EQ(answer, store->answer);
  // The file's new vectors (cached, fresh, carried, twin) go to disk in one
  // write, and since only new keys were added, as an append.
  const auto writes_after = index->write_stats();
  EXPECT_EQ(writes_after.appends - writes_before.appends, 1u);
  EXPECT_EQ(writes_after.full_writes, writes_before.full_writes);
  EXPECT_EQ(chunks, before);  // the caller's maps are unchanged

  // All texts that need a vector go in a single batch request, and none is embedded one at a time.
  ASSERT_EQ(embedder->batch_calls, 1);
  EXPECT_EQ(embedder->batches[0].size(), 5u);  // fresh, carried, no_content, twin, broken
  EXPECT_EQ(embedder->single_calls, 0);

  // Lookups come first: none for "known", whose vector is already indexed, and none for
  // "no_content", which has no hash. h_fresh is looked up twice because "twin" hashes the same as
  // "fresh". Then comes one cache_chunk per hashed chunk in list order, "known" included, and the
  // store call comes last.
  std::vector<std::string> expect_calls = {"get_cached_chunk:" + h_cached,
                                           "get_cached_chunk:" + h_fresh,
                                           "get_cached_chunk:abc",
                                           "get_cached_chunk:" + h_fresh,
                                           "get_cached_chunk:" + ci::content_hash("broken()"),
                                           "cache_chunk:" + h_known,
                                           "cache_chunk:" + h_cached,
                                           "cache_chunk:" + h_fresh,
                                           "cache_chunk:abc",
                                           "cache_chunk:" + h_fresh,
                                           "cache_chunk:" + ci::content_hash("broken()"),
                                           "store_file_chunks:ag:src/m.py:python:"};
  EXPECT_EQ(store->calls, expect_calls);

  // All seven chunks are stored. Vectors live only in the index, so neither stored records nor
  // cached chunks keep a "vector" field, and embedding_id mirrors hash_id.
  ASSERT_EQ(store->stored.size(), 7u);
  for (const Json& r : store->stored) {
    EXPECT_FALSE(r.contains("vector")) << r.dump();
    if (r.contains("hash_id")) {
      EXPECT_EQ(r["embedding_id"], r["hash_id"]);
    }
  }
  for (const Json& r : store->cached) EXPECT_FALSE(r.contains("vector"));
  // The carried id "abc" is kept rather than replaced by a content hash, and the chunk without
  // content gets neither id.
  EXPECT_EQ(store->stored[3]["hash_id"], "abc");
  EXPECT_FALSE(store->stored[4].contains("hash_id"));
  EXPECT_FALSE(store->stored[4].contains("embedding_id"));

  // Four vectors: cached's from the chunk cache, known's from before, one for fresh shared with
  // twin, and abc's. The zero vector for "broken" is left out.
  auto snap = index->load_vectors("ag");
  EXPECT_EQ(snap->at(h_cached)->numbers.values, (std::vector<double>{7.0, 7.5}));
  EXPECT_EQ(snap->at(h_known)->numbers.values, (std::vector<double>{9.0}));
  EXPECT_TRUE(snap->count(h_fresh));
  EXPECT_TRUE(snap->count("abc"));
  EXPECT_FALSE(snap->count(ci::content_hash("broken()")));
  EXPECT_EQ(snap->size(), 4u);
  // Dropping the zero vector writes no log line.
  EXPECT_TRUE(logs.sink->take().empty());
}

TEST(CodeIngest, EmptyListShortBatchAndFailingBatch) {
  vmtest::TempDir dir;
  codetest::ScopedLogSink logs;
  auto store = std::make_shared<RecordingStore>();
  auto embedder = std::make_shared<codetest::FakeEmbedder>();
  auto index = std::make_shared<ce::Codeembeds>(dir.path(), embedder);
  ci::Codeingest ingest(store, index);

  // A null store answer must come back from process_file_chunks as null.
  store->answer = nullptr;
  // An empty list still stores the file, with language "auto" and an empty session by default, and
  // it never calls the embedder.
  EXPECT_EQ(ingest.process_file_chunks("ag", "a.py", Json::array()), Json());
  EXPECT_EQ(embedder->batch_calls, 0);
  EXPECT_EQ(store->calls, std::vector<std::string>{"store_file_chunks:ag:a.py:auto:"});

  Json two = Json::parse(R"J([{"content": "one()"}, {"content": "two()"}])J");
  // With batch_limit set to 1, only one of the two new vectors reaches the index.
  embedder->batch_limit = 1;
  ingest.process_file_chunks("ag", "b.py", two);
  EXPECT_EQ(index->load_vectors("ag")->size(), 1u);

  // A throwing batch is logged once under the ingestion logger. The chunks are still looked up,
  // cached and stored, but agent ag2 gets no vectors.
  embedder->throw_in_batch = true;
  store->calls.clear();
  ingest.process_file_chunks("ag2", "c.py", two);
  EXPECT_EQ(logs.sink->take(),
            std::vector<std::string>{"velmora_mcp.zonvik_coding.codeingest|Batch embedding failed: service down"});
  EXPECT_EQ(store->calls.size(), 5u);  // two lookups, two cache_chunk, the store
  EXPECT_TRUE(index->load_vectors("ag2")->empty());

  // A list answer from the store is rejected with a vm::Error whose message names the type.
  store->answer = Json::array();
  embedder->throw_in_batch = false;
  try {
    ingest.process_file_chunks("ag", "d.py", Json::array());
    FAIL();
  } catch (const vm::Error& e) {
    EXPECT_STREQ(e.what(), "process_file_chunks must return dict or None, not list");
  }
}

// Embedding ahead of the lock changes nothing but when the service is asked:
// for each way a batch can end, the chunks embedded ahead and then stored
// leave the same vectors, log lines and batches as the chunks embedded
// where they are stored.
TEST(CodeIngest, VectorsEmbeddedAheadAreStoredAsIfEmbeddedInPlace) {
  struct Case {
    const char* name;
    std::function<void(codetest::FakeEmbedder&)> set;
  };
  Json chunks = Json::parse(R"J([{"content": "one()"}, {"content": "two()"}, {"content": "three()"},
                                 {"content": "two()"}, {"name": "no_content"}])J");
  // As in the earlier test, rebuilds the exact text of the second chunk so the "zeros" case can
  // make that one text fail.
  Json probe = chunks[1];
  ci::enrich_keywords(probe);
  probe["hash_id"] = ci::content_hash("two()");
  const std::string zero_text = ci::prepare_embedding_text(probe);
  const Case cases[] = {
      {"all embedded", [](codetest::FakeEmbedder&) {}},
      {"one text gives zeros", [&](codetest::FakeEmbedder& e) { e.fail = {zero_text}; }},
      {"a short batch", [](codetest::FakeEmbedder& e) { e.batch_limit = 2; }},
      {"a failing batch", [](codetest::FakeEmbedder& e) { e.throw_in_batch = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Run {
      std::map<std::string, std::vector<double>> vectors;
      std::vector<std::string> logs;
      std::vector<std::vector<std::string>> batches;
    };
    // Each run builds its own directory, store, embedder and index, so the two runs share nothing
    // except the case's setting. With ahead true the vectors come from embed_ahead and are passed
    // by pointer; with nullptr, process_file_chunks embeds them itself.
    auto run = [&](bool ahead) {
      vmtest::TempDir dir;
      codetest::ScopedLogSink logs;
      auto store = std::make_shared<RecordingStore>();
      auto embedder = std::make_shared<codetest::FakeEmbedder>();
      c.set(*embedder);
      auto index = std::make_shared<ce::Codeembeds>(dir.path(), embedder);
      ci::Codeingest ingest(store, index);
      ce::ReadyVectors ready;
      if (ahead) ready = ingest.embed_ahead("ag", chunks);
      ingest.process_file_chunks("ag", "m.py", chunks, "python", "", {}, std::nullopt, ahead ? &ready : nullptr);
      Run r;
      for (const auto& [k, v] : *index->load_vectors("ag")) r.vectors[k] = v->numbers.values;
      r.logs = logs.sink->take();
      r.batches = embedder->batches;
      return r;
    };
    const Run in_place = run(false), ahead = run(true);
    EXPECT_EQ(ahead.vectors, in_place.vectors);
    EXPECT_EQ(ahead.logs, in_place.logs);
    // Embedding ahead sends exactly one batch in every case, including the short and failing ones.
    EXPECT_EQ(ahead.batches.size(), 1u);
    EXPECT_EQ(ahead.batches.front().size(), 4u);  // the chunk without content has no hash to embed for
  }
}

// A batch that runs out of memory is MemoryError for the caller, never a
// file answered as stored without its vectors; the vectors gathered before
// it (from the chunk cache) are stored all the same.
TEST(CodeIngest, ABatchOutOfMemoryRaisesAndClaimsNothing) {
  vmtest::TempDir dir;
  codetest::ScopedLogSink logs;
  auto store = std::make_shared<RecordingStore>();
  auto embedder = std::make_shared<codetest::FakeEmbedder>();
  auto index = std::make_shared<ce::Codeembeds>(dir.path(), embedder);
  ci::Codeingest ingest(store, index);
  const std::string h_cached = ci::content_hash("cached()");
  // Gives the first chunk a cached vector, so a vector is already in hand before the batch fails.
  store->cache[h_cached] = Json{{"hash_id", h_cached}, {"vector", {7.0}}};
  embedder->out_of_memory_in_batch = true;
  // The out-of-memory error passes out as std::bad_alloc instead of being logged like other batch
  // failures.
  EXPECT_THROW(ingest.process_file_chunks("ag", "m.py", Json::parse(R"J([{"content": "cached()"},
                                                                      {"content": "fresh()"}])J")),
               std::bad_alloc);
  // rfind with position 0 tests for the prefix only; no store_file_chunks call means the file is
  // never reported as stored.
  for (const auto& call : store->calls) EXPECT_EQ(call.rfind("store_file_chunks", 0), std::string::npos) << call;
  auto snap = index->load_vectors("ag");
  // The vector taken from the cache is still written, and it is the only one.
  EXPECT_EQ(snap->size(), 1u);
  EXPECT_TRUE(snap->count(h_cached));
}

// The vector index of the hand-over test: it saves or fails to save (as a
// full disk would, logged and answered false), and counts its writes.
struct SavingIndex : ce::ICodeVectorIndex {
  std::shared_ptr<codetest::FakeEmbedder> embedder_ = std::make_shared<codetest::FakeEmbedder>();
  // What add_vectors_raw answers; false stands for a save that failed.
  bool saves = true;
  // Counts both kinds of add, so the hand-over callback can check that nothing has been written
  // yet.
  int writes = 0;
  // Always false, so every chunk with content needs a new vector.
  bool has_vector(const std::string&, const std::string&) override { return false; }
  void add_vector_raw(const std::string&, const std::string&, ce::StoredVectorPtr) override { ++writes; }
  bool add_vectors_raw(const std::string&, const ce::VectorList&) override {
    ++writes;
    return saves;
  }
  std::shared_ptr<ce::ICodeEmbedder> embedder() override { return embedder_; }
};

// Both answers the ingestion may give are handed over before anything is
// written (no vector, no chunk cache entry, no context), and the one it gives
// is the first when the vectors are saved, the second ("partial", without
// the chunks whose vectors were lost) when they are not.
TEST(CodeIngest, HandsOverBothAnswersBeforeItsFirstWrite) {
  // Runs once with saves succeeding and once with them failing, and checks which of the two
  // handed-over answers is returned.
  for (bool saves : {true, false}) {
    vmtest::TempDir dir;
    codetest::ScopedLogSink logs;
    // A real store on the temp dir, so an empty directory listing inside the callback shows that
    // no context or cache file exists yet.
    auto store = std::make_shared<vm::chunkvault::CodingContextStore>(dir.path());
    auto index = std::make_shared<SavingIndex>();
    index->saves = saves;
    ci::Codeingest ingest(store, index);
    std::vector<Json> handed;
    int calls = 0;
    const Json answer = ingest.process_file_chunks(
        "ag", "m.py", Json::parse(R"J([{"content": "one()"}, {"content": "two()"}, {"name": "empty"}])J"), "python",
        "", [&](const std::vector<Json>& answers) {
          ++calls;
          handed = answers;
          EXPECT_EQ(index->writes, 0);
          EXPECT_TRUE(vm::list_dir(dir.path()).empty());
        });
    ASSERT_EQ(calls, 1);
    // Worked numbers: "stored" counts all three chunks, while "partial" counts 3 minus the 2
    // chunks with content whose vectors were lost, which leaves 1.
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0], Json::parse(R"J({"status": "stored", "file_path": "m.py", "language": "python",
                                          "chunks_stored": 3})J"));
    EXPECT_EQ(handed[1], Json::parse(R"J({"status": "partial", "file_path": "m.py", "language": "python",
                                          "chunks_stored": 1})J"));
    EXPECT_EQ(answer, handed[saves ? 0 : 1]) << saves;
    // Whether or not the vectors are saved, the file's context is written.
    EXPECT_EQ(store->file_contexts_snapshot("ag")->size(), 1u);
  }
}

TEST(CodeIngest, LoopbackServiceEndToEnd) {
  vmtest::TempDir dir;
  vmtest::LoopbackEmbedService svc;
  // Each block gets a new client to the same loopback service; its second argument is a callback
  // that always answers an empty optional.
  auto client_for = [&] {
    vm::embedding::ClientOptions o;
    o.api_url = svc.gradio_url();
    o.timeout = 5;
    return std::make_shared<vm::embedding::RemoteEmbeddingClient>(
        o, [](const char*) { return std::optional<std::string>(); });
  };
  Json chunks = Json::parse(R"J([
    {"name": "load", "type": "function", "content": "def load(path):\n    return db.query('files', path)",
     "start_line": 1, "end_line": 2},
    {"name": "Cache", "type": "class", "content": "class Cache:\n    ttl = 5", "start_line": 4, "end_line": 5}
  ])J");
  {
    auto store = std::make_shared<vm::chunkvault::CodingContextStore>(dir.path());
    auto index = std::make_shared<ce::Codeembeds>(dir.path(), std::make_shared<ce::ClientEmbedder>(client_for()));
    ci::Codeingest ingest(store, index);
    Json r = ingest.process_file_chunks("agent-1", "src/io.py", chunks, "python");
    EXPECT_EQ(r["status"], "stored");
    auto snap = index->load_vectors("agent-1");
    ASSERT_EQ(snap->size(), 2u);
    // Each vector has 768 numbers, as the loopback service returns them.
    EXPECT_EQ(snap->begin()->second->numbers.values.size(), 768u);
    Json contexts = store->load_agent_data("agent-1", "file_contexts");
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts[0]["file_path"], "src/io.py");
    EXPECT_EQ(contexts[0]["chunks"].size(), 2u);
    // The chunk cache holds an entry under the stored vector's hash id.
    EXPECT_FALSE(store->get_cached_chunk(snap->begin()->first).is_null());
  }
  // The request count after the first pass; the second pass over the same root must add none.
  size_t requests = svc.requests().size();
  EXPECT_GT(requests, 0u);
  {
    // A new store, index and client over the same root: the vectors come
    // from the files, so nothing is embedded again.
    auto store = std::make_shared<vm::chunkvault::CodingContextStore>(dir.path());
    auto index = std::make_shared<ce::Codeembeds>(dir.path(), std::make_shared<ce::ClientEmbedder>(client_for()));
    ci::Codeingest ingest(store, index);
    ingest.process_file_chunks("agent-1", "src/io.py", chunks, "python");
    EXPECT_EQ(svc.requests().size(), requests);
    EXPECT_EQ(store->load_agent_data("agent-1", "file_contexts").size(), 1u);
  }
}
