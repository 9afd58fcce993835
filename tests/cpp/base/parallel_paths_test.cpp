// The paths that do their work on threads of their own, when threads or
// memory run short: a thread that cannot be started means the same work on
// fewer threads, with the same answer; running out of memory on a worker is
// std::bad_alloc in the caller. Each case runs in a forked child, so a
// process that ends shows as a failed case, not as the end of the test run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/thread_start.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeembeds/stored_vector.hpp"
#include "coding/codefinder/codefinder.hpp"
#include "coding/codefinder/snapshot_vectors.hpp"
#include "memory/embedding/client.hpp"
#include "outside/chunkvault/coding_context_store.hpp"
#include "store/agent_layout.hpp"
#include "store/keyed_vector_file.hpp"
#include "coding/codeembeds_support.hpp"
#include "support/alloc_failure.hpp"
#include "support/embed_service.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What a child gave: its exit code (3: std::bad_alloc reached the caller)
// or the signal that ended it, and the answer it printed.
struct Outcome {
  int exit_code = -1;
  int signal = 0;
  std::string answer;
};

Outcome in_child(const std::function<std::string()>& run, const std::function<void()>& before = [] {}) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    int code = 0;
    std::string out;
    before();
    try {
      out = run();
    } catch (const std::bad_alloc&) {
      code = 3;
    } catch (const std::exception& e) {
      code = 4;
      out = e.what();
    }
#ifdef VM_TEST_ALLOC_FAILURES
    test_alloc::left = -1;  // the answer is written whatever ran out
#endif
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(5);
      at += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  Outcome o;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) o.answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

// The data of every path, made once: a vector file large enough to be read
// in 2 pieces and parsed in 4, 800 stored code contexts (loaded on 3
// threads), a search over them (its index built aside, 1,600 vectors
// checked on 3 threads) and a loopback embedding service for a batch.
struct Data {
  vmtest::TempDir dir;
  std::string vectors_file = dir / "vectors.json";
  std::string contexts_root = dir / "code";
  std::shared_ptr<const Json> contexts;
  codeembeds::VectorSnapshot vectors;
  std::unique_ptr<vmtest::LoopbackEmbedService> service;

  Data() {
    std::string text = "{";
    char number[32];
    for (int k = 0; k < 4000; ++k) {
      text += (k ? ", \"k" : "\"k") + std::to_string(k) + "\": [";
      for (int j = 0; j < 768; ++j) {
        std::snprintf(number, sizeof number, j ? ", 0.%07d" : "0.%07d", (k * 7919 + j * 104729) % 10000000);
        text += number;
      }
      text += "]";
    }
    text += "}";
    put(vectors_file, text);

    Json list = Json::array();
    auto map = std::make_shared<codeembeds::VectorMap>();
    const std::string folder = store::agent_file(contexts_root, "a", "file_contexts");
    make_dirs(folder);
    for (int f = 0; f < 800; ++f) {
      const std::string path = "/src/mod" + std::to_string(f) + ".py";
      Json chunks = Json::array();
      for (int c = 0; c < 2; ++c) {
        const std::string hash = "h" + std::to_string(f * 2 + c);
        chunks.push_back({{"name", "load_" + std::to_string(f) + "_" + std::to_string(c)},
                          {"type", "function"},
                          {"content", "def load(user, token):\n    return cache[" + std::to_string(f + c) + "]"},
                          {"start_line", 1},
                          {"end_line", 2},
                          {"hash_id", hash}});
        std::vector<double> v(16);
        for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<float>(std::sin(f * 3.0 + c + j) / 4.0);
        (*map)[hash] = codeembeds::make_stored(std::move(v));
      }
      Json context = {{"file_path", path}, {"chunks", chunks}, {"language", "python"}};
      put(path_join(folder, sha256_hex(path) + ".json"), Json{{"order", f}, {"context", context}}.dump());
      list.push_back(std::move(context));
    }
    contexts = std::make_shared<const Json>(std::move(list));
    vectors = map;
    vmtest::EmbedServiceOptions o;
    o.dim = 8;
    service = std::make_unique<vmtest::LoopbackEmbedService>(o);
  }
};

Data& data() {
  static Data d;
  return d;
}

std::string parse_vector_file() {
  const std::string text = read_file(data().vectors_file);
  NumberListEntries entries;
  if (!parse_number_list_object(text, entries)) return "not a vector file";
  double sum = 0;
  for (const auto& [key, list] : entries)
    for (double x : list.values) sum += x;
  char out[64];
  std::snprintf(out, sizeof out, "%zu %.17g", entries.size(), sum);
  return out + entries.back().first;
}

std::string load_contexts() {
  chunkvault::CodingContextStore store(data().contexts_root);
  return store.load_agent_data("a", "file_contexts").dump();
}

std::string search_code() {
  Data& d = data();
  codefinder::CodefinderServices s;
  s.load_contexts = [&d](const std::string&) { return d.contexts; };
  s.load_vectors = [&d](const std::string&) {
    return std::make_shared<const codefinder::SnapshotVectorSource>(d.vectors);
  };
  s.embed = [](const std::string&) {
    std::vector<double> q(16);
    for (size_t j = 0; j < q.size(); ++j) q[j] = std::cos(j * 0.7);
    return q;
  };
  return codefinder::Codefinder(std::move(s)).search("a", "load the user token", 10).dump();
}

std::string embed_batch() {
  embedding::ClientOptions o;
  o.api_url = data().service->rest_url();
  o.timeout = 5;
  o.cache_embeddings = false;
  embedding::RemoteEmbeddingClient client(o, [](const char*) { return std::optional<std::string>(); });
  std::vector<std::string> texts;
  for (int k = 0; k < 12; ++k) texts.push_back("text number " + std::to_string(k));
  std::string out;
  for (const auto& v : client.embed_batch(texts, 4)) {
    if (!v) return "no vector";
    for (size_t j = 0; j < v->size(); ++j) out += std::to_string(v->value(j)) + " ";
  }
  return out;
}

struct Path {
  const char* name;
  std::string (*run)();
};
const Path kPaths[] = {
    {"vector file read and parse", parse_vector_file},
    {"code context load", load_contexts},
    {"code search (index build, vector table)", search_code},
    {"batch embedding", embed_batch},
};

TEST(ParallelPaths, FewerThreadsGiveTheSameAnswer) {
  data();  // made here, before the children
  for (const Path& p : kPaths) {
    const Outcome free = in_child(p.run);
    ASSERT_EQ(free.exit_code, 0) << p.name << ": " << free.answer;
    for (long started : {0, 1, 2, 4}) {
      const Outcome o = in_child(p.run, [started] { set_thread_start_limit(started); });
      EXPECT_EQ(o.signal, 0) << p.name << ", " << started << " threads: ended by signal " << o.signal;
      EXPECT_EQ(o.exit_code, 0) << p.name << ", " << started << " threads: " << o.answer.substr(0, 200);
      EXPECT_TRUE(o.answer == free.answer) << p.name << ", " << started << " threads: another answer";
    }
  }
}

#ifdef VM_TEST_ALLOC_FAILURES
// The n-th allocation on the workers fails, for n spread over what the
// workers allocate: the caller sees std::bad_alloc or the answer, and the
// process never ends. (One failure, not every one from the n-th on: freeing
// a JSON value allocates, so that model ends any process that unwinds past
// one, on any thread.)
TEST(ParallelPaths, RunningOutOfMemoryOnWorkersRaisesInTheCaller) {
  data();
  for (const Path& p : kPaths) {
    const Outcome free = in_child(p.run);
    ASSERT_EQ(free.exit_code, 0) << p.name << ": " << free.answer;
    // How many allocations the workers make, counted in a child. The caller
    // works through the pieces too, and on a busy machine it may take them
    // all before a worker starts: counted again until a worker took part.
    long worker_allocations = 0;
    for (int attempt = 0; attempt < 20 && worker_allocations == 0; ++attempt) {
      const Outcome counted = in_child([&] {
        test_alloc::spared = ::gettid();
        test_alloc::left = std::numeric_limits<long>::max();
        p.run();
        return std::to_string(std::numeric_limits<long>::max() - test_alloc::left.exchange(-1));
      });
      ASSERT_EQ(counted.exit_code, 0) << p.name;
      worker_allocations = std::stol(counted.answer);
    }
    ASSERT_GT(worker_allocations, 0) << p.name << ": no allocation on a worker";
    int raised = 0;
    for (long step = 0; step < 24; ++step) {
      const long n = worker_allocations * step / 24;
      const Outcome o = in_child(p.run, [n] {
        test_alloc::spared = ::gettid();
        test_alloc::once = true;
        test_alloc::left = n;
      });
      EXPECT_EQ(o.signal, 0) << p.name << ", allocation " << n << ": ended by signal " << o.signal;
      EXPECT_TRUE(o.exit_code == 3 || (o.exit_code == 0 && o.answer == free.answer))
          << p.name << ", allocation " << n << ": exit " << o.exit_code << " " << o.answer.substr(0, 200);
      raised += o.exit_code == 3;
    }
    EXPECT_GT(raised, 0) << p.name << ": no failed allocation reached the caller";
  }
}
#endif

// The two vector stores, each adding one vector to the large vector file of
// an agent folder under `root`.
struct VectorStore {
  const char* name;
  void (*add)(const std::string& root);
};
const VectorStore kStores[] = {
    {"memory vector file",
     [](const std::string& root) {
       store::KeyedVectorFile file(root + "/agents/a/vectors.json");
       file.update([](store::KeyedVectorFile::Changes& c) {
         c.put("added", store::make_vector_entry(NumberList{{3.0}, {}}));
       });
     }},
    {"code vectors",
     [](const std::string& root) {
       codeembeds::Codeembeds vectors(root, std::make_shared<codetest::FakeEmbedder>());
       vectors.add_vector_raw("a", "added", codeembeds::make_stored(std::vector<double>{3.0}));
     }},
};

// A load of the file that no thread can help with, or that runs out of
// memory anywhere, is no damage: the file keeps every vector (and gains the
// new one when the add went through), and nothing is set aside.
TEST(ParallelPaths, AVectorFileIsNeverSetAsideForWantOfThreadsOrMemory) {
  const std::string original = read_file(data().vectors_file);
  for (const VectorStore& s : kStores) {
    int raised = 0;
    auto check = [&](const std::string& what, const std::function<void()>& before, bool must_store) {
      vmtest::TempDir dir;
      make_dirs(dir / "agents/a");
      put(dir / "agents/a/vectors.json", original);
      const Outcome o = in_child(
          [&] {
            s.add(dir.path());
            return std::string("added");
          },
          before);
      EXPECT_EQ(o.signal, 0) << s.name << ", " << what;
      EXPECT_TRUE(o.exit_code == 0 || o.exit_code == 3) << s.name << ", " << what << ": " << o.answer;
      raised += o.exit_code == 3;
      EXPECT_EQ(list_dir(dir / "agents/a"), std::vector<std::string>{"vectors.json"}) << s.name << ", " << what;
      NumberListEntries now;
      ASSERT_TRUE(parse_number_list_object(read_file(dir / "agents/a/vectors.json"), now)) << s.name << ", " << what;
      const bool stored = now.size() == 4001 && now.back().first == "added";
      EXPECT_TRUE(now.size() == 4000 || stored) << s.name << ", " << what << ": " << now.size() << " vectors";
      if (must_store) {
        EXPECT_TRUE(stored) << s.name << ", " << what << ": not stored";
      }
    };
    check("no thread", [] { set_thread_start_limit(0); }, true);
#ifdef VM_TEST_ALLOC_FAILURES
    for (long n : {0L, 10L, 100L, 1000L, 3000L, 10000L, 30000L}) {
      check("allocation " + std::to_string(n), [n] {
        test_alloc::once = true;
        test_alloc::left = n;
      }, false);
    }
    EXPECT_GE(raised, 3) << s.name << ": too few allocations failed";
#endif
  }
}

}  // namespace
}  // namespace vm
