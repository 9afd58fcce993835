// Code search benchmark: a generated corpus of 2,000 files (about 20,000
// chunks, 768-dimensional vectors) and 1,000 mixed queries whose vectors are
// already embedded. Prints the per-query latency of the indexed search (one
// thread) and of the reference search that reads the JSON records directly
// (alone on one thread, for the first `timed` queries), and checks that both
// give identical responses for every query (the reference run for that check
// is spread over the machine's cores to keep it short).
//
// Usage: codefinder_bench [files=2000] [queries=1000] [timed=50] [threads=cores]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "bench_args.hpp"
#include "../tests/cpp/coding/codefinder/literal_search.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "coding/codefinder/codefinder.hpp"

using namespace vm;
using namespace vm::codefinder;

namespace {

const std::vector<std::string> kVocab = {
    "user",     "login",   "token",      "cache",     "parser",   "config",   "route",  "handler", "session",
    "database", "query",   "json",       "api",       "auth",     "password", "reset",  "render",  "save",
    "load",     "service", "client",     "request",   "response", "validate", "schema", "memoize", "ttl",
    "order",    "invoice", "payment",    "email",     "template", "upload",   "file",   "path",    "error",
    "retry",    "timeout", "queue",      "worker",    "event",    "metric",   "report", "export",  "import",
    "profile",  "account", "settings",   "migration", "table",    "index",    "search", "filter",  "sort",
    "page",     "limit",   "offset",     "redis",     "socket",   "stream",   "buffer", "encode",  "decode",
    "hash",     "verify",  "permission", "role",      "admin",    "audit",    "log",    "trace",   "span",
    "health",   "ping"};
const std::vector<std::string> kFiller = {"the",    "a",    "of", "to",   "and", "is",   "for", "with",
                                          "return", "self", "if", "else", "def", "none", "true"};

// Draws one element by taking rng() modulo the size. Every call advances the shared generator, so
// the exact sequence of calls fixes the whole corpus and query set for a given seed.
std::string pick(std::mt19937& rng, const std::vector<std::string>& v) { return v[rng() % v.size()]; }
// Upper-cases only the first character, e.g. "cache" becomes "Cache". Every word passed here comes
// from kVocab and is non-empty.
std::string cap(std::string s) {
  s[0] = static_cast<char>(std::toupper(s[0]));
  return s;
}

// Builds one name in one of four styles from two vocabulary words, e.g. with "user" and "cache":
// "user_cache", "userCache", "UserCache.get_<word>" or "get_user_by_cache".
std::string identifier(std::mt19937& rng) {
  std::string a = pick(rng, kVocab), b = pick(rng, kVocab);
  switch (rng() % 4) {
    case 0: return a + "_" + b;
    case 1: return a + cap(b);
    case 2: return cap(a) + cap(b) + ".get_" + pick(rng, kVocab);
    default: return "get_" + a + "_by_" + b;
  }
}

// Each line is indented four spaces and holds 3 to 8 space-separated words.
std::string code_text(std::mt19937& rng, int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "    ";
    int words = 3 + static_cast<int>(rng() % 6);
    for (int w = 0; w < words; ++w) {
      if (w) s += ' ';
      // r picks the word kind: 0..3 an identifier, 4..6 a vocabulary word, 7..9 a filler word.
      // When r is 9 the filler is followed by "(word)", so roughly one word in ten looks like a
      // call.
      unsigned r = rng() % 10;
      s += r < 4 ? identifier(rng) : r < 7 ? pick(rng, kVocab) : pick(rng, kFiller);
      if (r == 9) s += "(" + pick(rng, kVocab) + ")";
    }
    // About one line in fifteen ends with a route comment such as "# GET /api/user/cache", which
    // gives the route-style queries route text to look for.
    if (rng() % 15 == 0) s += " # GET /api/" + pick(rng, kVocab) + "/" + pick(rng, kVocab);
    s += '\n';
  }
  return s;
}

// A hashed bag of lower-cased words, +-1 per word into one of `dim` buckets,
// L2-normalised and rounded to float32 (what an embedding's tolist() gives).
std::vector<double> embed_words(const std::string& text, size_t dim = 768) {
  // Each maximal run of letters, digits and underscores is one word, so "get_user_by_login(self)"
  // gives the words "get_user_by_login" and "self". A repeated word adds to its bucket again, e.g.
  // "cache cache" puts +2 or -2 in one bucket.
  std::vector<double> v(dim, 0.0);
  std::string lower = py_lower(text);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // Byte-wise xor-then-multiply 64-bit hash. The same word always gives the same bucket and
    // sign, so texts that share words tend to get a positive dot product.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : word) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // The bucket is the hash modulo dim, and the sign comes from the top bit: +1 when it is set,
    // -1 otherwise.
    v[h % dim] += (h >> 63) ? 1.0 : -1.0;
    word.clear();
  };
  for (char c : lower) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') word += c;
    else flush();
  }
  // This final flush counts a word that runs to the end of the text, since no separator follows it
  // to trigger the flush in the loop.
  flush();
  double n = 0;
  for (double x : v) n += x * x;
  n = std::sqrt(n);
  // Text with no words, or words whose signs cancel, gives a zero vector. Setting v[0] to 1 keeps
  // the result unit length and avoids dividing by zero, e.g. "?!" becomes [1, 0, ...].
  if (n == 0) {
    v[0] = 1.0;
    n = 1.0;
  }
  for (double& x : v) x = static_cast<double>(static_cast<float>(x / n));
  return v;
}

// Holds the same vectors twice: vectors_dict as Json values for the reference search and vectors
// as a MapVectorSource for the indexed search. paths feeds the queries, and chunks counts every
// stored chunk.
struct Corpus {
  std::shared_ptr<const Json> contexts;
  literal::VectorDict vectors_dict;
  std::shared_ptr<MapVectorSource> vectors = std::make_shared<MapVectorSource>();
  std::vector<std::string> paths;
  size_t chunks = 0;
};

// Each file gets 5 to 15 chunks with consecutive line ranges.
Corpus make_corpus(std::mt19937& rng, int files) {
  Corpus c;
  Json contexts = Json::array();
  const char* types[] = {"function", "class", "method", "module", "block", "import"};
  const char* exts[] = {".py", ".js", ".ts", ".go"};
  for (int f = 0; f < files; ++f) {
    // The file index f is part of the name, so every path is unique, e.g. "src/user_cache17.py".
    std::string path = pick(rng, {"src", "lib", "app/api", "app/models", "services", "tests"}) + "/" +
                       pick(rng, kVocab) + "_" + pick(rng, kVocab) + std::to_string(f) + exts[rng() % 4];
    c.paths.push_back(path);
    Json chunks = Json::array();
    int n = 5 + static_cast<int>(rng() % 11);  // 5..15, about 10 per file
    int line = 1;
    for (int k = 0; k < n; ++k) {
      int len = 5 + static_cast<int>(rng() % 40);
      std::string name = identifier(rng);
      std::string summary = cap(pick(rng, kVocab)) + " the " + pick(rng, kVocab) + " " + pick(rng, kVocab) + " for " +
                            pick(rng, kVocab) + " " + pick(rng, kVocab);
      // The body has at most 24 code lines even when the chunk's line range is longer, which keeps
      // content short while end_line still spans len lines.
      std::string content = "def " + name + "(self, " + pick(rng, kVocab) + "):\n" + code_text(rng, std::min(len, 24));
      std::string hash = "h" + std::to_string(f) + "_" + std::to_string(k);
      Json kws = Json::array({pick(rng, kVocab), identifier(rng), pick(rng, kVocab)});
      chunks.push_back({{"name", name},
                        {"type", types[rng() % 6]},
                        {"content", content},
                        {"summary", summary},
                        {"keywords", kws},
                        {"start_line", line},
                        {"end_line", line + len},
                        {"hash_id", hash},
                        {"embedding_id", hash},
                        {"calls", Json::array()},
                        {"parameters", Json::array()}});
      line += len + 1;
      std::vector<double> v = embed_words(name + " " + summary + " " + content);
      // The Json copy must be made before the next line, because that line moves v away.
      c.vectors_dict.emplace(hash, Json(v));
      c.vectors->put(hash, std::move(v));
      ++c.chunks;
    }
    contexts.push_back(
        {{"file_path", path}, {"chunks", chunks}, {"language", "python"}, {"external_imports", Json::array()}});
  }
  // The records are frozen behind a const shared pointer, so every load_contexts call hands out
  // this same object.
  c.contexts = std::make_shared<const Json>(std::move(contexts));
  return c;
}

struct Query {
  std::string text;
  // paths stays a default Json except for every tenth query, where it carries two corpus paths
  // passed to both searches.
  Json paths;
};

std::vector<Query> make_queries(std::mt19937& rng, const Corpus& c, int count) {
  std::vector<Query> qs;
  for (int i = 0; i < count; ++i) {
    Query q;
    std::string p = c.paths[rng() % c.paths.size()];
    std::string base = p.substr(p.rfind('/') + 1);
    // i % 10 fixes the mix: 30% bare identifiers, then one each of a how-question, an
    // explain-question, a line lookup, a route, a "show me all", a "where is ... used" and a
    // two-word query with paths.
    switch (i % 10) {
      case 0:
      case 1:
      // The file name after the last '/', e.g. "app/api/user_cache17.py" gives "user_cache17.py".
      // Every generated path has a '/'.
      case 2: q.text = identifier(rng); break;
      case 3:
        q.text = "how does the " + pick(rng, kVocab) + " " + pick(rng, kVocab) + " handle " + pick(rng, kVocab) + "?";
        break;
      case 4: q.text = "explain the " + pick(rng, kVocab) + " " + pick(rng, kVocab) + " flow for security"; break;
      case 5: q.text = "line " + std::to_string(1 + rng() % 300) + " of " + base; break;
      case 6: q.text = "handlers for /api/" + pick(rng, kVocab) + "/" + pick(rng, kVocab); break;
      case 7:
        q.text = "show me all " + pick(rng, kVocab) + " " + pick(rng, {"handlers", "functions", "classes"});
        break;
      case 8: q.text = "where is " + identifier(rng) + " used"; break;
      default:
        q.text = pick(rng, kVocab) + " " + pick(rng, kVocab);
        // Both entries are existing corpus paths, one written with a "./" prefix and one without.
        q.paths = Json::array({"./" + p, c.paths[rng() % c.paths.size()]});
        break;
    }
    qs.push_back(std::move(q));
  }
  return qs;
}

// Nearest-rank percentile on a sorted copy, so the caller's timing order is kept. With 50 values,
// p = 0.95 gives index floor(0.95 × 49) = 46, and p = 1.0 gives the maximum. The vector must be
// non-empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered stdout makes each result line appear as soon as it is printed, even when output
  // is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bench_args::Args args(argc, argv, {"files", "queries", "timed", "threads"});
  const int files = args.number(1, 2000);
  const int nq = args.number(2, 1000);
  const int timed_queries = args.number(3, 50);
  // hardware_concurrency may return 0, so the default is at least one thread.
  const unsigned threads = static_cast<unsigned>(args.number(4, std::max(1u, std::thread::hardware_concurrency())));
  // A fixed seed gives the same corpus and queries on every run, so timings and the equality count
  // are comparable between runs.
  std::mt19937 rng(7);
  auto t0 = std::chrono::steady_clock::now();
  Corpus corpus = make_corpus(rng, files);
  std::printf("corpus: %d files, %zu chunks, 768-dim vectors (generated in %.0f ms)\n", files, corpus.chunks,
              ms_since(t0));
  std::vector<Query> queries = make_queries(rng, corpus, nq);
  // Query vectors are embedded up front: the search finds them cached.
  std::unordered_map<std::string, std::vector<double>> qvec;
  // Keyed by the cleaned query, the text s.embed looks up below. Any other text falls back to
  // embed_words at search time.
  for (const Query& q : queries) {
    std::string clean = parse_search_query(q.text).clean_query;
    qvec.emplace(clean, embed_words(clean));
  }

  CodefinderServices s;
  // The loaders ignore the agent name and return the same shared objects on every call.
  s.load_contexts = [&](const std::string&) { return corpus.contexts; };
  s.load_vectors = [&](const std::string&) -> std::shared_ptr<const VectorSource> { return corpus.vectors; };
  s.embed = [&](const std::string& text) {
    auto it = qvec.find(text);
    return it != qvec.end() ? it->second : embed_words(text);
  };
  Codefinder finder(std::move(s));

  t0 = std::chrono::steady_clock::now();
  // This warm-up search pays for building the index, so the build shows up in its own timing and
  // not in the first timed query.
  finder.search("agent", "warm up");
  std::printf("index build (once per change of the records or vectors): %.0f ms\n", ms_since(t0));

  std::vector<Json> fast(queries.size());
  std::vector<double> fast_ms;
  for (size_t i = 0; i < queries.size(); ++i) {
    auto t = std::chrono::steady_clock::now();
    // The limit 5 and the 0.55 value are passed unchanged to the reference search too, so both
    // responses can be compared as strings.
    fast[i] = finder.search("agent", queries[i].text, 5, 0.55, queries[i].paths);
    fast_ms.push_back(ms_since(t));
  }
  std::printf("indexed search, %zu queries, 1 thread: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", queries.size(),
              percentile(fast_ms, 0.5), percentile(fast_ms, 0.95), percentile(fast_ms, 1.0));

  // Clamped so that asking for more timed queries than exist does not read past the end.
  const size_t timed = std::min<size_t>(timed_queries, queries.size());
  auto reference = [&](size_t i) {
    const Query& q = queries[i];
    std::string clean = parse_search_query(q.text).clean_query;
    // qvec.at finds every query, because each query's cleaned text was inserted above. The
    // reference gets the same vector the indexed search gets from s.embed.
    return literal::search(*corpus.contexts, corpus.vectors_dict, qvec.at(clean), q.text, 5, 0.55, q.paths);
  };
  std::vector<double> lit_ms;
  std::vector<uint8_t> same(queries.size(), 0);
  for (size_t i = 0; i < timed; ++i) {
    auto t = std::chrono::steady_clock::now();
    Json ref = reference(i);
    lit_ms.push_back(ms_since(t));
    // Comparing serialised JSON requires identical hits, order and rounded scores.
    same[i] = json_dumps(ref) == json_dumps(fast[i]);
  }
  // The indexed timings for the same first queries, so the speed-up compares like with like.
  std::vector<double> fast_first(fast_ms.begin(), fast_ms.begin() + timed);
  std::printf("reference search, first %zu queries, 1 thread: p50 %.2f ms, p95 %.2f ms\n", timed,
              percentile(lit_ms, 0.5), percentile(lit_ms, 0.95));
  std::printf("indexed search on the same %zu queries: p50 %.2f ms, p95 %.2f ms\n", timed, percentile(fast_first, 0.5),
              percentile(fast_first, 0.95));
  std::printf("speed-up at p50: %.1fx, at p95: %.1fx\n", percentile(lit_ms, 0.5) / percentile(fast_first, 0.5),
              percentile(lit_ms, 0.95) / percentile(fast_first, 0.95));

  // Starts after the queries already checked on one thread. Each worker claims the next index
  // atomically, so each remaining query is checked by one thread only. same holds bytes rather
  // than bools, so each thread writes its own element.
  std::atomic<size_t> next{timed};
  const unsigned workers = threads;
  std::vector<std::thread> pool;
  t0 = std::chrono::steady_clock::now();
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      // next++ both claims an index and advances the counter. A worker stops at the first index
      // past the end.
      for (size_t i; (i = next++) < queries.size();) same[i] = json_dumps(reference(i)) == json_dumps(fast[i]);
    });
  }
  for (auto& t : pool) t.join();
  size_t equal = std::count(same.begin(), same.end(), 1);
  std::printf("reference over the other %zu queries on %u threads: %.0f s\n", queries.size() - timed, workers,
              ms_since(t0) / 1000);
  std::printf("identical responses (hits, order, rounded scores): %zu of %zu\n", equal, queries.size());
  // The exit status is nonzero when any response differs, so the benchmark also works as a check.
  return equal == queries.size() ? 0 : 1;
}
