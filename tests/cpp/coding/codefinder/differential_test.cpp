// The indexed search against the reference that reads the JSON records
// directly: over generated corpora and queries (fixed seed), every response
// must be identical, hits, order and rounded scores.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "finder_fixture.hpp"
#include "literal_search.hpp"

namespace vm::codefinder {
namespace {

const std::vector<std::string> kWords = {
    "user",   "login",   "token",    "cache",    "parser",   "config",  "route",  "handler", "session", "database",
    "query",  "json",    "api",      "auth",     "password", "reset",   "render", "save",    "load",    "service",
    "client", "request", "response", "validate", "schema",   "memoize", "ttl",    "list",    "all",     "the",
    "is",     "get",     "set",      "id",       "by",       "data",    "file",   "path",    "error",   "retry"};

// Returns a uniformly chosen element; v must be non-empty, since size() - 1 wraps around for an
// empty vector.
std::string pick(std::mt19937& rng, const std::vector<std::string>& v) {
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}

// Draws both words before choosing a shape, so the tokenizer sees snake_case, camelCase with an Id
// suffix, dotted Service names, @-prefixed words and bare words; with a="user" and b="token" the
// five cases give "user_token", "userTokenId", "UserService.token", "@user" and "user".
std::string name_like(std::mt19937& rng) {
  std::string a = pick(rng, kWords), b = pick(rng, kWords);
  switch (rng() % 5) {
    case 0: return a + "_" + b;
    case 1: {
      std::string B = b;
      B[0] = static_cast<char>(std::toupper(B[0]));
      return a + B + "Id";
    }
    case 2: {
      std::string A = a;
      A[0] = static_cast<char>(std::toupper(A[0]));
      return A + "Service." + b;
    }
    case 3: return "@" + a;
    default: return a;
  }
}

// Joins n words with spaces, about one separator in seven being a comma and about one word in nine
// being an identifier; one sentence in four ends with a route such as " /api/cache/load", so even
// n=0 can yield text.
std::string sentence(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += (rng() % 7 == 0) ? ", " : " ";
    s += (rng() % 9 == 0) ? name_like(rng) : pick(rng, kWords);
  }
  if (rng() % 4 == 0) s += " /api/" + pick(rng, kWords) + "/" + pick(rng, kWords);
  return s;
}

// The raw JSON both searches read: contexts is a list of file records, and vectors maps a chunk id
// to its list of numbers.
struct Corpus {
  Json contexts = Json::array();
  Json vectors = Json::object();
};

Corpus make_corpus(std::mt19937& rng, int files) {
  Corpus c;
  // Includes an empty type and a capitalized "Class" besides the usual kinds; rng() % 8 picks
  // among all eight.
  const char* types[] = {"function", "class", "method", "module", "block", "import", "", "Class"};
  for (int f = 0; f < files; ++f) {
    std::string dir = pick(rng, {"src", "lib", "app/api", "SRC", "tests"});
    // The file index f in the name keeps every path distinct even when directory, word and
    // extension repeat.
    std::string path = dir + "/" + pick(rng, kWords) + std::to_string(f) + pick(rng, {".py", ".js", ".ts"});
    Json chunks = Json::array();
    int n = 1 + static_cast<int>(rng() % 6);
    int line = 1;
    for (int k = 0; k < n; ++k) {
      Json ch = Json::object();
      ch["name"] = name_like(rng);
      ch["type"] = types[rng() % 8];
      ch["content"] = sentence(rng, 5 + static_cast<int>(rng() % 25));
      ch["summary"] = sentence(rng, 2 + static_cast<int>(rng() % 6));
      Json kws = Json::array();
      // The bound is redrawn on every pass, so the loop ends at the first draw that is not above
      // j.
      for (int j = 0; j < static_cast<int>(rng() % 4); ++j) kws.push_back(name_like(rng));
      ch["keywords"] = kws;
      int len = 1 + static_cast<int>(rng() % 60);
      ch["start_line"] = line;
      ch["end_line"] = line + len;
      line += len + 1;
      std::string h = "h" + std::to_string(f) + "_" + std::to_string(k);
      // Modes 0–6 give a hash_id only, 7–8 an empty hash_id plus embedding_id, and 9 no id at all.
      unsigned mode = rng() % 10;
      if (mode < 7) {
        ch["hash_id"] = h;
      } else if (mode < 9) {
        ch["hash_id"] = "";
        ch["embedding_id"] = h;
      }
      ch["calls"] = Json::array();
      chunks.push_back(ch);
      // Only chunks with an id can get a vector, and about one in eight of those gets none.
      if (mode < 9 && rng() % 8 != 0) {
        Json v = Json::array();
        // About one vector in fifteen has 12 dimensions, unlike the 16-float query embedding.
        size_t dim = (rng() % 15 == 0) ? 12 : 16;
        std::normal_distribution<float> g;
        bool wide = rng() % 10 == 0;  // values that are not exact floats
        for (size_t d = 0; d < dim; ++d) {
          double x = static_cast<double>(g(rng));
          v.push_back(wide ? x * 1.0000001 : x);
        }
        c.vectors[h] = v;
      }
    }
    c.contexts.push_back({{"file_path", path}, {"chunks", chunks}, {"language", "python"}});
  }
  return c;
}

// Nine query shapes, including an empty query and a file base name taken from a real corpus path;
// case 3 needs c.contexts to be non-empty.
std::string make_query(std::mt19937& rng, const Corpus& c) {
  switch (rng() % 9) {
    case 0: return "line " + std::to_string(rng() % 300) + " of " + pick(rng, kWords);
    case 1: return "show me all " + pick(rng, kWords) + " handlers";
    case 2: return "handlers for /api/" + pick(rng, kWords) + "/" + pick(rng, kWords);
    case 3: {
      const Json& ctx = c.contexts[rng() % c.contexts.size()];
      std::string p = ctx["file_path"];
      // Every generated path contains a slash, so "app/api/cache3.ts" becomes "cache3.ts".
      return "explain " + p.substr(p.rfind('/') + 1) + " " + pick(rng, kWords);
    }
    case 4: return name_like(rng);
    case 5: return "how is the " + pick(rng, kWords) + " " + pick(rng, kWords) + " used";
    case 6: return "";
    case 7: return "protect against overwhelm and expire " + pick(rng, kWords);
    default: return sentence(rng, 2 + static_cast<int>(rng() % 5));
  }
}

// Each byte adds ((ch % 7) - 3) * 0.25 to bucket ch % 16; 'a' (97) adds 0.75 to v[1].
std::vector<double> embed_like(const std::string& text) {
  // Deterministic and text-dependent: a hashed bag of characters, 16 floats.
  std::vector<double> v(16, 0.0);
  for (unsigned char ch : text) v[ch % 16] += static_cast<float>((ch % 7) - 3) * 0.25f;
  // Rounding to float precision leaves both searches the same float-representable query vector.
  for (double& x : v) x = static_cast<double>(static_cast<float>(x));
  return v;
}

TEST(CodefinderDifferential, IndexedSearchEqualsTheReference) {
  std::mt19937 rng(20240611);
  size_t hits = 0;
  for (int round = 0; round < 4; ++round) {
    // Corpora of 25, 40, 55 and 70 files.
    Corpus c = make_corpus(rng, 25 + round * 15);
    testing::FinderData d;
    d.contexts = c.contexts;
    d.vectors = c.vectors;
    d.embed = embed_like;
    Codefinder finder = d.finder();
    const literal::VectorDict dict = literal::vector_dict(c.vectors);
    for (int q = 0; q < 120; ++q) {
      std::string query = make_query(rng, c);
      // Ranges from -2 to 9, so zero and negative top_k are compared too.
      int64_t top_k = static_cast<int64_t>(rng() % 12) - 2;
      double alpha = (rng() % 2) ? 0.55 : 0.8;
      Json paths;
      // About one query in six gets three "./"-prefixed paths from the corpus, possibly repeated.
      if (rng() % 6 == 0) {
        paths = Json::array();
        for (int i = 0; i < 3; ++i)
          paths.push_back("./" + c.contexts[rng() % c.contexts.size()]["file_path"].get<std::string>());
      }
      Json fast = finder.search("agent", query, top_k, alpha, paths);
      SearchTokens t = parse_search_query(query);
      // The reference embeds the cleaned query from parse_search_query, so equality requires the
      // finder to embed that same cleaned text.
      Json ref = literal::search(c.contexts, dict, embed_like(t.clean_query), query, top_k, alpha, paths);
      // Comparing serialized JSON checks key order and number formatting as well; ASSERT stops at
      // the first mismatch.
      ASSERT_EQ(json_dumps(fast), json_dumps(ref)) << "query: " << query << " top_k " << top_k;
      hits += fast["count"].get<size_t>();
    }
  }
  EXPECT_GT(hits, 1500u);  // the generated queries do find things
}

// Expected answers come from one finder used serially; a second finder over the same data is then
// searched by eight threads at once.
TEST(CodefinderDifferential, ConcurrentSearchesShareOneIndex) {
  std::mt19937 rng(99);
  Corpus c = make_corpus(rng, 40);
  testing::FinderData d;
  d.contexts = c.contexts;
  d.vectors = c.vectors;
  d.embed = embed_like;
  Codefinder finder = d.finder();
  std::vector<std::string> queries;
  for (int i = 0; i < 40; ++i) queries.push_back(make_query(rng, c));
  std::vector<std::string> expected;
  for (const auto& q : queries) expected.push_back(json_dumps(finder.search("agent", q)));
  Codefinder fresh = d.finder();  // the threads race to build its index
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so counting needs no lock.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < queries.size(); ++i) {
        // Thread t starts t*5 queries in, so thread 3 begins with query 15 and the threads first
        // hit different queries.
        size_t k = (i + t * 5) % queries.size();
        mismatches[t] += json_dumps(fresh.search("agent", queries[k])) != expected[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace vm::codefinder
