// embed() with its in-memory cache and cache file; batches; the
// process-wide client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.hpp"
#include "client_support.hpp"

namespace {
using namespace embtest;
using vm::Json;
namespace fs = std::filesystem;

// Fixture on top of ServiceTest: cached_client points a client at the loopback REST endpoint with
// a chosen cache directory and caching switch, and request_count reports how many requests the
// service has recorded since its last reset.
class Cache : public ServiceTest {
 protected:
  // An empty dir means no cache directory at all; later tests expect save and clear to touch
  // nothing on disk in that case.
  std::shared_ptr<E::RemoteEmbeddingClient> cached_client(const std::string& dir, bool cache_on = true) {
    E::ClientOptions o;
    o.cache_path = dir;
    o.cache_embeddings = cache_on;
    return client(svc().rest_url(), o);
  }
  size_t request_count() { return requests().size(); }
};

// Reads the file through the same loader the client uses; a missing or unreadable file counts as
// zero, so zero does not tell those apart from an empty map.
size_t file_entries(const std::string& dir) {
  E::CacheMap m;
  return E::load_cache_file(dir, m) ? m.size() : 0;
}

// The second embed must be a hit: one request, one entry under the text's key, and the very same
// shared vector object back, checked by pointer rather than by value.
TEST_F(Cache, SameTextOnceAndTheSameObject) {
  auto c = cached_client("");
  auto a = c->embed("hello world");
  auto b = c->embed("hello world");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(request_count(), 1u);
  EXPECT_EQ(c->cache_size(), 1u);
  EXPECT_TRUE(c->cache_contains_key(E::RemoteEmbeddingClient::cache_key("hello world")));
}

TEST_F(Cache, FailedCallIsNotCached) {
  auto c = cached_client(fresh_dir("fail"));
  // One scripted 503: the client returns a zero vector of the configured length 768 instead of
  // throwing, and it must not be stored, or the text would keep that zero vector.
  svc().script(Json::parse(R"([{"when": "rest", "status": 503, "times": 1}])"));
  auto first = c->embed("transient");
  EXPECT_EQ(first->size(), 768u);
  EXPECT_EQ(E::vector_norm(*first), 0.0);
  EXPECT_EQ(c->cache_size(), 0u);
  auto second = c->embed("transient");  // asks the service again
  // The retry reaches the service and gets its own 8-long vector, which is then cached.
  EXPECT_EQ(second->size(), 8u);
  EXPECT_EQ(request_count(), 2u);
  EXPECT_EQ(c->cache_size(), 1u);
  EXPECT_EQ(lines(), std::vector<std::string>{"[Embedding] API HTTP error 503: Service Unavailable"});
}

// The file is written each time the map's size reaches a multiple of 100, counting every entry in
// the map, loaded ones included.
TEST_F(Cache, FlushAtEveryHundredthEntry) {
  std::string dir = fresh_dir("flush") + "/a/b";
  auto c = cached_client(dir);
  for (int i = 0; i < 99; ++i) c->embed("text " + std::to_string(i));
  // The nested a/b path does not exist yet, so the first save has to create parent directories.
  EXPECT_FALSE(fs::exists(dir));  // created only by the first write
  c->embed("text 99");
  EXPECT_EQ(file_entries(dir), 100u);
  // Hits add no entries, so five hits plus "text 100" make 101 entries, not a multiple of 100, and
  // the file keeps 100.
  for (int i = 0; i < 5; ++i) c->embed("text " + std::to_string(i));  // hits: no store, no write
  c->embed("text 100");
  EXPECT_EQ(file_entries(dir), 100u);
  EXPECT_TRUE(lines().empty());

  // A new client loads the file and answers from it without a request.
  svc().reset();
  // Built directly with no cache_embeddings setting, so caching keeps its default; the file is
  // loaded during construction.
  auto c2 = std::make_shared<E::RemoteEmbeddingClient>(
      [&] {
        E::ClientOptions o;
        o.api_url = svc().rest_url();
        o.cache_path = dir;
        return o;
      }(),
      env_of({}));
  auto l = lines();
  // The load report comes first, ahead of the two status lines every construction prints.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "[Embedding] Loaded 100 cached embeddings");
  c2->embed("text 42");
  // Zero requests after reset proves "text 42" came from the loaded file.
  EXPECT_EQ(request_count(), 0u);

  // 100 loaded entries: the next write comes when the 100th new one makes 200.
  for (int i = 200; i < 299; ++i) c2->embed("text " + std::to_string(i));
  // 100 loaded plus 99 new is 199, below the next multiple, so the file is unchanged.
  EXPECT_EQ(file_entries(dir), 100u);
  c2->embed("text 299");
  EXPECT_EQ(file_entries(dir), 200u);
  // dir is fresh/a/b, so removing its grandparent deletes the whole tree this test made.
  fs::remove_all(fs::path(dir).parent_path().parent_path());
}

TEST_F(Cache, SaveClearAndCachingOff) {
  std::string dir = fresh_dir("save");
  auto c = cached_client(dir);
  // Even with nothing cached, save writes the file, and the expected text is exactly the two
  // characters {}.
  c->save_cache();  // empty map: creates the directory and writes {}
  std::ifstream in(E::cache_file_path(dir));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{}");
  c->embed("one");
  c->save_cache();
  EXPECT_EQ(file_entries(dir), 1u);

  // Caching off: the file still loads, every embed asks, nothing is written.
  auto off = cached_client(dir, false);
  // Reset clears the recorded requests, so the count below covers only this client.
  svc().reset();
  off->embed("one");
  off->embed("one");
  EXPECT_EQ(request_count(), 2u);
  EXPECT_EQ(off->cache_size(), 1u);

  // Clear empties memory and deletes the file but leaves the directory in place.
  c->clear_cache();
  EXPECT_EQ(c->cache_size(), 0u);
  EXPECT_FALSE(fs::exists(E::cache_file_path(dir)));
  EXPECT_TRUE(fs::exists(dir));
  // A second clear with no file present must neither fail nor print.
  c->clear_cache();  // no file: only empties

  auto none = cached_client("");
  none->embed("x");
  none->save_cache();  // no directory: nothing at all
  none->clear_cache();
  // Save and clear with no directory print nothing.
  EXPECT_TRUE(lines().empty());
  fs::remove_all(dir);
}

// A file whose values are not lists fails to load: the error is reported, the cache starts empty,
// and the file is moved to a new name starting with the cache file's name.
TEST_F(Cache, BadFileIsReportedAndKeptAside) {
  std::string dir = fresh_dir("bad");
  fs::create_directories(dir);
  std::ofstream(E::cache_file_path(dir)) << "{\"a\": 1}";
  E::ClientOptions o;
  o.api_url = svc().rest_url();
  o.cache_path = dir;
  auto c = std::make_shared<E::RemoteEmbeddingClient>(o, env_of({}));
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "[Embedding] Failed to load cache: data must be list, not int");
  EXPECT_EQ(c->cache_size(), 0u);
  size_t aside = 0;
  for (auto& e : fs::directory_iterator(dir))
    aside += e.path().filename().string().rfind("embedding_cache.json", 0) == 0;
  EXPECT_EQ(aside, 1u);  // the unreadable file is kept under another name
  EXPECT_FALSE(fs::exists(E::cache_file_path(dir)));
  fs::remove_all(dir);
}

TEST_F(Cache, SaveFailureIsReported) {
  std::string base = fresh_dir("savefail");
  fs::create_directories(base);
  std::ofstream(base + "/file") << "x";
  // The cache path names a regular file, so the save cannot make a directory there.
  auto c = cached_client(base + "/file");
  c->embed("a");
  c->save_cache();
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  // Only the prefix is fixed; the rest of the message comes from the system error.
  EXPECT_EQ(l[0].rfind("[Embedding] Failed to save cache: ", 0), 0u) << l[0];
  // A failed save keeps the in-memory entry.
  EXPECT_EQ(c->cache_size(), 1u);
  fs::remove_all(base);
}

TEST_F(Cache, BatchOfTwoHundredFiftyWithTenWorkers) {
  auto c = cached_client("");
  std::vector<std::string> texts;
  for (int i = 0; i < 250; ++i) texts.push_back("batch text number " + std::to_string(i));
  // 250 distinct texts and 10 workers: one status line and one request per text.
  auto got = c->embed_batch(texts, 10);
  EXPECT_EQ(lines(), std::vector<std::string>{"[Embedding] Batch embedding 250 texts with 10 workers..."});
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(request_count(), 250u);
  // Result i belongs to text i: the cache answers each text with that object.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i].get(), c->embed(texts[i]).get()) << i;
  EXPECT_EQ(request_count(), 250u);
  // An empty batch returns empty without even the status line.
  EXPECT_TRUE(c->embed_batch({}, 10).empty());
  EXPECT_TRUE(lines().empty());
}

// Items 3 and 6 hold exceptions instead of texts; the six texts still run and are cached, and then
// the lowest-index failure, item 3, is rethrown rather than item 6.
TEST_F(Cache, BatchRaisesTheFirstFailureAfterAllRan) {
  auto c = cached_client("");
  std::vector<E::RemoteEmbeddingClient::BatchItem> items;
  for (int i = 0; i < 8; ++i) {
    if (i == 3 || i == 6)
      items.emplace_back(std::make_exception_ptr(vm::Error(vm::ErrorKind::Type, "item " + std::to_string(i))));
    else items.emplace_back("t" + std::to_string(i));
  }
  try {
    c->embed_batch_items(items, 4);
    ADD_FAILURE();
  } catch (const vm::Error& e) {
    EXPECT_STREQ(e.what(), "item 3");
  }
  EXPECT_EQ(request_count(), 6u);
  EXPECT_EQ(c->cache_size(), 6u);
  // Drains the captured lines so the check below sees only the next batch's output.
  lines();
  try {
    c->embed_batch({"a"}, 0);
    ADD_FAILURE();
  } catch (const vm::Error& e) {
    EXPECT_EQ(e.kind(), vm::ErrorKind::Value);
  }
  // The status line is printed before zero workers is rejected as a Value error.
  EXPECT_EQ(lines(), std::vector<std::string>{"[Embedding] Batch embedding 1 texts with 0 workers..."});
}

TEST_F(Cache, MismatchedLengthsCannotBeStacked) {
  auto c = cached_client("");
  svc().script(Json::parse(R"([{"when": "rest", "status": 500, "times": 1}])"));
  // The failed call gives a 768-long zero vector that is not cached.
  c->embed_batch({"x"}, 1);  // zero vector of 768 (configured), not cached
  // A successful answer sets the dimension to its length, 8.
  auto ok = c->embed("y");   // learns 8
  EXPECT_EQ(ok->size(), 8u);
  svc().script(Json::parse(R"([{"when": "rest", "dim": 3}])"));
  // "y" comes from the cache at length 8 and "z" arrives at length 3; lengths that differ cannot
  // be stacked, so the batch throws.
  EXPECT_THROW(c->embed_batch({"y", "z"}, 2), vm::Error);  // cached 8 and new 3
}

// get_embedding_client keeps one client for the process: eight racing threads get one object,
// built once (two status lines), and any later directory is ignored until reset.
TEST_F(Cache, ProcessWideClient) {
  E::reset_embedding_client();
  std::vector<E::ClientPtr> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = E::get_embedding_client("/nonexistent/dir" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(lines().size(), 2u);  // one construction
  auto dir = got[0]->cache_path();
  // A different directory after construction still returns the existing client.
  EXPECT_EQ(E::get_embedding_client("/other").get(), got[0].get());
  EXPECT_EQ(E::peek_embedding_client().get(), got[0].get());
  E::reset_embedding_client();
  // peek returns the current client without making one, so after reset it is null.
  EXPECT_EQ(E::peek_embedding_client(), nullptr);
  auto fresh = E::get_embedding_client();
  EXPECT_NE(fresh.get(), got[0].get());
  // With no directory argument, the fresh client has no cache path.
  EXPECT_FALSE(fresh->cache_path());
  // Reset only drops the shared holder; got[0] keeps its own reference, so the old client stays
  // usable.
  EXPECT_EQ(got[0]->dimension(), 768);  // the old client still works
  E::reset_embedding_client();
  // Discards the fresh client's construction lines.
  lines();
}

}  // namespace
