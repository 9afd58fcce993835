/*
 * Drives a Codedesk built from the fakes through indexing, delta updates, cache invalidation,
 * folder listings, snapshots and token estimates, checking each answer together with what the
 * fakes recorded: store calls, chunks sent to the builder, vector deletions and the desk's
 * performance counters. TempDir gives a test a fresh directory that is removed when it goes out of
 * scope. Many tests change a fake's state between calls to steer the next one, so the order of
 * statements within a test carries meaning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>

#include "base/json.hpp"
#include "desk_fakes.hpp"

using deskfake::chunk;
using deskfake::context;
using deskfake::Desk;
using vm::Json;
using vm::json_dumps;

namespace {

// mkdtemp fills in the XXXXXX part in place and creates the directory; the destructor removes the
// whole tree.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/codedesk_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Creates missing parent directories and writes in binary mode, so \r bytes reach the file as
  // given; returns the full path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

}  // namespace

// An empty supplied chunk list means the file is never read, since src/app.py does not exist, but
// its language is still detected from the path. When detection throws, the error reaches the
// caller and the indexing counter stays at 1, so only finished indexing is counted.
TEST(DeskIndex, SuppliedChunksSkipTheFileButNotTheLanguage) {
  Desk d;
  Json r = d->index_file("a", "src/app.py", Json::array());
  EXPECT_EQ(r, Json::object());
  EXPECT_EQ(d.engine->detect_calls, 1);
  EXPECT_EQ(d.store->list("a")[0]["language"], "python");
  EXPECT_EQ(d->perf().counters()["indexing"]["count"], 1);

  d.engine->fail_detect = true;
  EXPECT_THROW(d->index_file("a", "src/app.py", Json::array()), vm::Error);
  EXPECT_EQ(d->perf().counters()["indexing"]["count"], 1);
}

TEST(DeskIndex, ReadFailuresAnswerErrors) {
  TempDir t;
  Desk d;
  std::string fifo = t.path + "/pipe.py";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The const char* constructor stops at the embedded NUL and gives just "a"; assign with the
  // length 6 keeps all six bytes.
  std::string nul = "a\0b.py";
  nul.assign("a\0b.py", 6);
  struct Case {
    std::string path;
    std::string message;
  };
  std::vector<Case> cases = {
      {"missing.py", "File not found for auto-chunking: missing.py"},
      {nul, "File not found for auto-chunking: " + nul},
      {t.path, "Auto-chunking failed: [Errno 21] Is a directory: '" + t.path + "'"},
      {fifo, "Auto-chunking failed: Not a regular file: '" + fifo + "'"},
      {"/dev/zero", "Auto-chunking failed: Not a regular file: '/dev/zero'"},
  };
  // Each failure comes back as an error answer, never an exception. The FIFO and /dev/zero are
  // refused as not regular files instead of read, since opening a FIFO for reading would block
  // without a writer.
  for (const auto& c : cases) {
    Json r = d->index_file("a", c.path, std::nullopt);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], c.message);
  }
  // No case reaches the builder or the indexing counter.
  EXPECT_TRUE(d.builder->received.empty());
  EXPECT_EQ(d->perf().counters()["indexing"]["count"], 0);
}

TEST(DeskIndex, AutoChunkingDefaultsSummariesAndNormalisesText) {
  TempDir t;
  Desk d;
  // \r\n and a lone \r both become \n, the trailing newline is dropped from each chunk, and the
  // invalid byte 0xff is read as U+FFFD, encoded as the three bytes EF BF BD.
  std::string p = t.write("m.py", "def a():\r\n    return 1\r\rdef b():\n    return '\xff'\n");
  Json r = d->index_file("a", p, std::nullopt);
  ASSERT_EQ(r, Json::object());
  const Json& chunks = d.builder->received.at(0);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["content"], "def a():\n    return 1");
  EXPECT_EQ(chunks[1]["content"], "def b():\n    return '\xef\xbf\xbd'");
  EXPECT_EQ(chunks[0]["summary"], "Code unit: a");

  struct Case {
    Json record;
    Json summary;
  };
  // An empty, null or false summary is replaced by "Code unit: " plus the name: a missing name
  // gives "unnamed", an empty name stays empty, and a null name prints as "None". A non-empty
  // summary is kept.
  std::vector<Case> cases = {
      {Json::parse(R"({"name": "load_config", "summary": ""})"), "Code unit: load_config"},
      {Json::parse(R"({"summary": null})"), "Code unit: unnamed"},
      {Json::parse(R"({"name": ""})"), "Code unit: "},
      {Json::parse(R"({"name": null, "summary": false})"), "Code unit: None"},
      {Json::parse(R"({"name": "x", "summary": "kept"})"), "kept"},
  };
  d.engine->use_fixed = true;
  for (const auto& c : cases) d.engine->fixed.push_back(c.record);
  d->index_file("a", p, std::nullopt);
  const Json& got = d.builder->received.back();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i]["summary"], cases[i].summary) << i;

  // A record that is an array and not an object is answered as a chunking failure.
  d.engine->fixed = {Json::array()};
  EXPECT_EQ(d->index_file("a", p, std::nullopt)["message"],
            "Auto-chunking failed: 'list' object has no attribute 'get'");
}

// The answer's file_path is normalised: weird, with its doubled slash and "./", comes back as
// norm.
TEST(DeskDelta, CountsAndVectorCleanup) {
  TempDir t;
  Desk d;
  std::string dir = t.path;
  std::string p = t.write("pkg/mod.py", "def a():\n    return 1\n\ndef b():\n    return 2\n");
  std::string norm = vm::py_normpath(p);
  std::string weird = dir + "//pkg/./mod.py";

  // First update: nothing stored, both hashes added, nothing deleted.
  Json r = d->delta_update("a", weird);
  EXPECT_EQ(json_dumps(r),
            R"({"status": "delta_applied", "file_path": ")" + norm +
                R"(", "chunks_added": 2, "chunks_removed": 0, "chunks_unchanged": 0, "total_chunks": 2})");
  EXPECT_TRUE(d.vectors->deleted.empty());

  // Whitespace-only edit: unchanged, the builder still gets every chunk.
  t.write("pkg/mod.py", "def a():\n\treturn   1\n\ndef b():\n    return 2\n");
  // The whitespace-only edit keeps both hashes, so the hash ignores whitespace differences; the
  // builder is still sent every chunk.
  r = d->delta_update("a", p);
  EXPECT_EQ(r["chunks_unchanged"], 2);
  EXPECT_EQ(r["chunks_added"], 0);
  EXPECT_TRUE(d.vectors->deleted.empty());
  EXPECT_EQ(d.builder->received.back().size(), 2u);

  // Another file holds b's hash: when b leaves mod.py, its vector stays;
  // a's old hash goes.
  Json old_chunks = d.store->list("a")[0]["chunks"];
  Json a_hash = old_chunks[0]["hash_id"], b_hash = old_chunks[1]["hash_id"];
  d.store->list("a").push_back(context("other.py", Json::array({chunk("b", "function", b_hash.get<std::string>())})));
  t.write("pkg/mod.py", "def a():\n    return 10\n");
  // mod.py now holds only a new a: the old a and b are removed (2), the new a is added (1), and
  // only a's old hash is deleted because other.py still names b's.
  r = d->delta_update("a", p);
  EXPECT_EQ(r["chunks_added"], 1);
  EXPECT_EQ(r["chunks_removed"], 2);
  EXPECT_EQ(r["chunks_unchanged"], 0);
  ASSERT_EQ(d.vectors->deleted.size(), 1u);
  EXPECT_EQ(d.vectors->deleted[0], Json::array({a_hash}));

  // A failing store leaves every vector in place.
  t.write("pkg/mod.py", "def c():\n    return 3\n");
  d.builder->fail = true;
  // The store fails before any vector is dropped, so the one earlier deletion stays the only one.
  EXPECT_THROW(d->delta_update("a", p), vm::Error);
  EXPECT_EQ(d.vectors->deleted.size(), 1u);

  // The ingestion could not save the new vectors: never answered as applied.
  d.builder->fail = false;
  // The override answer stores nothing, so the stored context still holds only the a chunk from
  // the third step.
  d.builder->override_answer = Json{{"status", "partial"}, {"chunks_stored", 0}};
  EXPECT_EQ(d->delta_update("a", p)["status"], "partial");

  // Memory running out while the unused vectors are dropped, after the new
  // context is stored: answered "partial", never raised.
  d.builder->override_answer = Json();
  d.vectors->out_of_memory = true;
  t.write("pkg/mod.py", "def d():\n    return 4\n");
  // The stored context held one chunk (a), hence one removal; the failed deletion turns the answer
  // to "partial".
  r = d->delta_update("a", p);
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["chunks_removed"], 1);
}

TEST(DeskDelta, ErrorsAndHashRules) {
  TempDir t;
  Desk d;
  // The missing path is reported normalised, and the store is never called.
  EXPECT_EQ(json_dumps(d->delta_update("a", "./no//where.py")),
            R"({"status": "error", "message": "File not found: no/where.py"})");
  EXPECT_TRUE(d.store->calls.empty());
  Json r = d->delta_update("a", t.path);
  EXPECT_EQ(r["message"], "Chunking failed: [Errno 21] Is a directory: '" + t.path + "'");
  EXPECT_TRUE(d.builder->received.empty());

  std::string p = t.write("x.txt", "anything");
  d.engine->use_fixed = true;
  d.engine->fixed = {Json::parse(R"({"name": "a", "content": "same  text"})"),
                     Json::parse(R"({"name": "b", "content": "same text"})"), Json::parse(R"({"name": "c"})"),
                     Json::parse(R"({"name": "d", "content": "other", "hash_id": "given"})")};
  // a and b differ only in whitespace and share one hash, c has no content and gets no hash, and d
  // keeps its given hash: two distinct hashes added out of four records.
  r = d->delta_update("a", p);
  EXPECT_EQ(r["chunks_added"], 2);
  EXPECT_EQ(r["total_chunks"], 4);
  const Json& sent = d.builder->received.back();
  EXPECT_EQ(sent[0]["hash_id"], sent[1]["hash_id"]);
  EXPECT_FALSE(sent[2].contains("hash_id"));
  EXPECT_EQ(sent[3]["hash_id"], "given");

  d.engine->fixed.clear();
  // With no records, both stored hashes are removed in a single deletion call.
  r = d->delta_update("a", p);
  EXPECT_EQ(r["chunks_removed"], 2);
  EXPECT_EQ(r["total_chunks"], 0);
  ASSERT_EQ(d.vectors->deleted.size(), 1u);
  EXPECT_EQ(d.vectors->deleted[0].size(), 2u);
}

TEST(DeskCache, InvalidateScopes) {
  Desk d;
  // Scopes are matched case-sensitively; anything other than the three lowercase names is rejected
  // before the store is called.
  for (const char* scope : {"File", "ALL", "Stale", "x"}) {
    EXPECT_EQ(d->invalidate_cache("a", std::string("f.py"), scope)["message"],
              std::string("Invalid scope '") + scope + "'. Use 'file', 'stale', or 'all'.");
  }
  // File scope without a path, or with an empty one, is rejected with the same message.
  EXPECT_EQ(d->invalidate_cache("a", std::nullopt, "file")["message"],
            "Invalid scope 'file'. Use 'file', 'stale', or 'all'.");
  EXPECT_EQ(d->invalidate_cache("a", std::string(""), "file")["message"],
            "Invalid scope 'file'. Use 'file', 'stale', or 'all'.");
  EXPECT_TRUE(d.store->calls.empty());

  // File scope: a hash another file still holds keeps its vector; the count
  // is the store's.
  d.store->list("a").push_back(context("keep.py", Json::array({chunk("k", "function", "shared")})));
  d.store->answer = Json::parse(R"({"removed": true, "hash_ids": ["own", "shared"]})");
  // keep.py still names "shared", so only "own" is deleted, yet vectors_cleaned reports both ids
  // the store returned; the path is echoed as given.
  Json r = d->invalidate_cache("a", std::string("./gone.py"), "file");
  EXPECT_EQ(json_dumps(r),
            R"({"status": "invalidated", "scope": "file", "file_path": "./gone.py", "vectors_cleaned": 2})");
  ASSERT_EQ(d.vectors->deleted.size(), 1u);
  EXPECT_EQ(json_dumps(d.vectors->deleted[0]), R"(["own"])");

  d.store->answer = Json::parse(R"({"removed": false, "hash_ids": ["x"]})");
  // removed false gives "not_found", and the store's ids are still counted.
  EXPECT_EQ(json_dumps(d->invalidate_cache("a", std::string("g.py"), "file")),
            R"({"status": "not_found", "scope": "file", "file_path": "g.py", "vectors_cleaned": 1})");
  d.store->answer = Json::parse(R"({"removed": false})");
  EXPECT_EQ(d->invalidate_cache("a", std::string("g.py"), "file")["vectors_cleaned"], 0);
  d.store->answer = Json::parse(R"({"hash_ids": []})");
  // An answer without "removed" throws, and no deletion happens.
  EXPECT_THROW(d->invalidate_cache("a", std::string("g.py"), "file"), vm::Error);
  EXPECT_EQ(d.vectors->deleted.size(), 1u);

  d.store->answer = Json::parse(R"({"hash_ids": ["s1"], "invalidated": 1, "files": ["s.py"]})");
  // The path is ignored, and the store's invalidated and files are copied into the answer.
  EXPECT_EQ(
      json_dumps(d->invalidate_cache("a", std::string("ignored"), "stale")),
      R"({"status": "invalidated", "scope": "stale", "invalidated": 1, "files": ["s.py"], "vectors_cleaned": 1})");

  // All: the contexts go first, then every hash no context still names
  // (read again), repeats kept, then the global index.
  d.store->list("a").push_back(context("two.py", Json::array({chunk("k", "function", "shared"), chunk("z", "block")})));
  d.store->calls.clear();
  // keep.py and two.py are both stored (gone.py never was), so two contexts are invalidated. z has
  // no hash_id and is skipped, while "shared" appears once per context and is deleted twice.
  r = d->invalidate_cache("a", std::nullopt, "all");
  EXPECT_EQ(json_dumps(r), R"({"status": "invalidated", "scope": "all", "invalidated": 2, "vectors_cleaned": 2})");
  EXPECT_EQ(json_dumps(d.vectors->deleted.back()), R"(["shared", "shared"])");
  EXPECT_EQ(d.store->calls,
            (std::vector<std::string>{"load_agent_data", "save_agent_data", "load_agent_data", "set_global_index",
                                      "save_global_index"}));
  EXPECT_TRUE(d.store->list("a").empty());
}

// Every answer an invalidation may give is handed over before its first
// write, and it then gives one of them. The fake store, like a foreign store
// object, tells what it removed only by removing it: its answers are handed
// over after that and before the vectors go, and a hand-over that fails
// (memory running out) still drops the removed context's vectors.
TEST(DeskCache, InvalidationAnswersAreHandedOverBeforeTheirWrites) {
  Desk d;
  d.store->list("a").push_back(context("one.py", Json::array({chunk("k", "function", "h1")})));
  std::vector<Json> handed;
  std::vector<std::string> calls_then;
  // Records the answers handed over and the store calls made so far, and checks that no vector has
  // been deleted yet.
  auto record = [&](const std::vector<Json>& answers) {
    handed = answers;
    calls_then = d.store->calls;
    EXPECT_TRUE(d.vectors->deleted.empty());
  };
  Json r = d->invalidate_cache("a", std::nullopt, "all", record);
  // For "all": [0] full success, [1] partial with no vectors cleaned, [2] index not saved with
  // vectors cleaned, [3] index not saved with no vectors cleaned.
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_EQ(r, handed[0]);
  EXPECT_EQ(json_dumps(handed[1]), R"({"status": "partial", "scope": "all", "invalidated": 1, "vectors_cleaned": 0})");
  // A global index not saved for lack of memory: its answers too, before anything is removed.
  const std::string no_index = "The agent's cached file contexts were removed, but the global index could not be "
                               "saved: out of memory";
  EXPECT_EQ(handed[2]["message"], no_index);
  EXPECT_EQ(handed[2]["vectors_cleaned"], 1);
  EXPECT_EQ(handed[3]["vectors_cleaned"], 0);
  // At hand-over only the contexts have been read; nothing has been saved yet.
  EXPECT_EQ(calls_then, std::vector<std::string>{"load_agent_data"});  // nothing saved yet

  d.vectors->deleted.clear();
  d.store->answer = Json::parse(R"({"removed": true, "hash_ids": ["own"]})");
  r = d->invalidate_cache("a", std::string("f.py"), "file", record);
  // File scope has two answers: success, and partial with no vectors cleaned.
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(r, handed[0]);
  EXPECT_EQ(json_dumps(handed[1]),
            R"({"status": "partial", "scope": "file", "file_path": "f.py", "vectors_cleaned": 0})");

  d.vectors->deleted.clear();
  // The hand-over's exception reaches the caller, yet "own" is still deleted, since its context
  // was already removed by the store.
  EXPECT_THROW(d->invalidate_cache("a", std::string("f.py"), "file",
                                   [](const std::vector<Json>&) { throw std::bad_alloc(); }),
               std::bad_alloc);
  ASSERT_EQ(d.vectors->deleted.size(), 1u);
  EXPECT_EQ(json_dumps(d.vectors->deleted[0]), R"(["own"])");
}

TEST(DeskCache, StepsAfterTheRemovalAnswerWhenMemoryRunsOut) {
  // Once the contexts are gone, running out of memory while their vectors
  // are dropped or the global index is saved is answered (one of the
  // answers handed over), never raised.
  struct Case {
    bool vectors, index;
    size_t answer;
  };
  // Each case maps the failing step to the answer's index: the vectors alone give 1, the index
  // alone gives 2, and both give 3. In every case the contexts are gone.
  for (const Case& c : {Case{true, false, 1}, Case{false, true, 2}, Case{true, true, 3}}) {
    Desk d;
    d.store->list("a").push_back(context("one.py", Json::array({chunk("k", "function", "h1")})));
    d.vectors->out_of_memory = c.vectors;
    d.store->index_out_of_memory = c.index;
    std::vector<Json> handed;
    Json r = d->invalidate_cache("a", std::nullopt, "all", [&](const std::vector<Json>& a) { handed = a; });
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(r, handed[c.answer]) << c.vectors << c.index;
    EXPECT_TRUE(d.store->list("a").empty());
  }

  Desk d;
  d.store->answer = Json::parse(R"({"removed": true, "hash_ids": ["own"]})");
  d.vectors->out_of_memory = true;
  std::vector<Json> handed;
  Json r = d->invalidate_cache("a", std::string("f.py"), "file", [&](const std::vector<Json>& a) { handed = a; });
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(r, handed[1]);  // "partial": the vectors stay, named by no context
}

TEST(DeskFolders, ListingAndSnapshotAnswers) {
  Desk d;
  // An empty path is passed to the folders port as is, but the answer shows it as "/"; count is
  // the number of items.
  EXPECT_EQ(json_dumps(d->list_directory("a", "")), R"({"status": "ok", "path": "/", "items": [], "count": 0})");
  EXPECT_EQ(d.folders->calls.back(), "list_dir:");
  d.folders->items = Json::array({1, 2});
  EXPECT_EQ(d->list_directory("a", "src")["count"], 2);
  d.folders->items = Json();
  // A listing that is not an array throws.
  EXPECT_THROW(d->list_directory("a", "src"), vm::Error);

  EXPECT_EQ(json_dumps(d->create_snapshot("a", "Snapshot")),
            R"({"status": "ok", "sha": "abc", "message": "Snapshot"})");
  // An empty string, null and false sha all count as a failed snapshot.
  for (Json falsy : {Json(""), Json(), Json(false)}) {
    d.folders->sha = falsy;
    EXPECT_EQ(d->create_snapshot("a", "m")["message"],
              "Snapshot failed. Is .zonvik initialized? (Requires zonvik DAG backend)");
  }
  EXPECT_EQ(json_dumps(d->compare_snapshots("a", "a1", "b2")),
            R"({"status": "ok", "sha_a": "a1", "sha_b": "b2", "diff": {}})");
  // A null diff gives the failure message naming both SHAs.
  d.folders->diff = Json();
  EXPECT_EQ(d->compare_snapshots("a", "a1", "b2")["message"],
            "Could not compare snapshots a1 vs b2. Check SHAs or .zonvik availability.");
}

TEST(DeskTokens, EstimateFromSize) {
  TempDir t;
  struct Case {
    size_t bytes;
    int64_t tokens;
  };
  // Tokens are the byte count divided by 4, rounded down: 3 gives 0, 4 gives 1, 1001 gives 250.
  for (Case c : {Case{0, 0}, Case{3, 0}, Case{4, 1}, Case{1001, 250}}) {
    std::string p = t.write("f" + std::to_string(c.bytes), std::string(c.bytes, 'x'));
    EXPECT_EQ(vm::codedesk::Codedesk::estimate_file_tokens(p), c.tokens);
  }
  // A missing file estimates 0 and does not throw.
  EXPECT_EQ(vm::codedesk::Codedesk::estimate_file_tokens(t.path + "/missing"), 0);
}

// A language that is not text is the ingestion's argument error, raised to
// the caller after chunking, never turned into a chunking failure; nothing
// is stored and no vector is dropped.
TEST(DeskIndexDelta, NonTextLanguageReachesTheCaller) {
  TempDir t;
  std::string p = t.write("m.py", "def f():\n    return 1\n");
  // Each non-string language, a number and a list, gets a fresh Desk.
  for (const Json& language : {Json(7), Json::array({"python"})}) {
    Desk d;
    d.engine->language = language;
    // The unary + turns each captureless lambda into a plain function pointer, so both share one
    // type in the initializer list.
    for (auto call : {+[](Desk&d, const std::string&p) { d->index_file("a", p, std::nullopt); },
                      +[](Desk&d, const std::string&p) { d->delta_update("a", p); }}) {
      try {
        call(d, p);
        ADD_FAILURE() << "no error for " << json_dumps(language);
      } catch (const vm::Error& e) {
        EXPECT_EQ(e.kind(), vm::ErrorKind::Type);
        // The message uses the Python-style type name of the bad value.
        EXPECT_EQ(e.message(), "language must be str, not " + std::string(vm::py_type_name(language)));
      }
    }
    // received stays empty, and the fake records chunks first thing in every call, so the type
    // error comes before the builder port is called; no vector is dropped either.
    EXPECT_TRUE(d.builder->received.empty());
    EXPECT_TRUE(d.vectors->deleted.empty());
  }
}
