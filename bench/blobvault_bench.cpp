// Memory history benchmark: one agent, N single-memory add+commit cycles
// (each tree repeats every earlier entry, so the work grows with the line),
// then log(limit=1000), export_state and search over the final tree. As a
// reference, the same canonical object texts are written and read back with
// git's plumbing (hash-object -w, cat-file --batch) in a scratch repository.
//
// Usage: blobvault_bench [cycles=2000]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/zlib_codec.hpp"
#include "memory/blobvault/memory_dag.hpp"

using namespace vm;
using namespace vm::blobvault;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void report(const char* what, double seconds, size_t ops) {
  std::printf("  %-46s %9.3f s  %9.1f us/op  (%zu ops)\n", what, seconds,
              ops ? seconds * 1e6 / static_cast<double>(ops) : 0.0, ops);
}

int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

// Every object id of the store with its decompressed canonical text.
std::vector<std::pair<std::string, std::string>> all_objects(const Blobvault& store) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& fan : list_dir(store.objects_path())) {
    for (const auto& rest : list_dir(path_join(store.objects_path(), fan))) {
      out.emplace_back(fan + rest,
                       zlib_decompress(read_file(path_join(path_join(store.objects_path(), fan), rest))));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string scratch = "/tmp/blobvault-bench-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  std::printf("blobvault benchmark: %d add+commit cycles, scratch %s\n", cycles, scratch.c_str());

  // ---- ours ----
  MemoryDAG dag(scratch + "/.zonvik");
  dag.set_agent("bench-agent");
  std::printf("ours (MemoryDAG over Blobvault):\n");
  double add_s = 0, commit_s = 0;
  for (int i = 0; i < cycles; ++i) {
    NewMemory m;
    m.content = "Memory " + std::to_string(i) + ": the user prefers tea over coffee in the morning, "
                "works on the billing service and reviews code after lunch.";
    m.keywords = Json::array({"tea", "billing", "m" + std::to_string(i % 97)});
    m.metadata = Json{{"entry_id", "id-" + std::to_string(i)}};
    double t0 = now_s();
    dag.add(std::move(m));
    double t1 = now_s();
    dag.commit("Checkpoint: " + std::to_string(i), std::nullopt);
    double t2 = now_s();
    add_s += t1 - t0;
    commit_s += t2 - t1;
  }
  report("add (blob write)", add_s, cycles);
  report("commit (parent read, tree+commit write, ref)", commit_s, cycles);
  report("add+commit cycles, total", add_s + commit_s, cycles);

  double t0 = now_s();
  const Json log = dag.log(1000);
  report("log(limit=1000)", now_s() - t0, log.size());
  t0 = now_s();
  const Json state = dag.export_state(std::nullopt);
  report("export_state (final tree)", now_s() - t0, state["memory_count"].get<size_t>());
  t0 = now_s();
  const Json hits = dag.search("tea over coffee", std::nullopt, 10);
  report("search (final tree)", now_s() - t0, state["memory_count"].get<size_t>());
  if (hits.size() != 10) std::fprintf(stderr, "unexpected search result size %zu\n", hits.size());

  const Blobvault& store = *dag.store();
  const auto objects = all_objects(store);
  size_t bytes = 0;
  for (const auto& [id, text] : objects) bytes += text.size();
  std::printf("  store holds %zu objects, %.1f MB of canonical text\n", objects.size(), bytes / 1e6);

  // Raw store throughput on exactly these texts, comparable to git's.
  {
    Blobvault fresh(scratch + "/.zonvik-raw");
    std::vector<Json> maps;
    maps.reserve(objects.size());
    for (const auto& [id, text] : objects) maps.push_back(json_loads(text));  // setup, untimed
    t0 = now_s();
    for (const auto& m : maps) fresh.store_object(m);
    report("store_object of all texts (encode+hash+zlib+write)", now_s() - t0, maps.size());
    t0 = now_s();
    size_t read = 0;
    for (const auto& [id, text] : objects) read += fresh.read_object(id).has_value();
    report("read_object of all objects (read+inflate+parse)", now_s() - t0, read);
  }

  // ---- git reference ----
  std::printf("git reference (same canonical texts):\n");
  const std::string repo = scratch + "/git";
  const std::string texts = scratch + "/texts";
  make_dirs(texts);
  if (run("git init -q --bare " + repo) != 0) return 1;
  {
    std::ofstream paths(scratch + "/paths.txt");
    for (size_t i = 0; i < objects.size(); ++i) {
      const std::string p = texts + "/" + std::to_string(i);
      std::ofstream(p, std::ios::binary) << objects[i].second;
      paths << p << "\n";
    }
  }
  t0 = now_s();
  run("git --git-dir=" + repo + " hash-object -w --no-filters --stdin-paths < " + scratch +
      "/paths.txt > " + scratch + "/git-ids.txt");
  report("git hash-object -w --stdin-paths (one process)", now_s() - t0, objects.size());

  const size_t sample = std::min<size_t>(objects.size(), 300);
  t0 = now_s();
  for (size_t i = 0; i < sample; ++i) {
    run("git --git-dir=" + repo + " hash-object -w --no-filters --stdin < " + texts + "/" +
        std::to_string(i) + " > /dev/null");
  }
  report("git hash-object -w --stdin (process per object)", now_s() - t0, sample);

  t0 = now_s();
  run("git --git-dir=" + repo + " cat-file --batch < " + scratch + "/git-ids.txt > /dev/null");
  report("git cat-file --batch (all objects)", now_s() - t0, objects.size());

  remove_tree(scratch);
  return 0;
}
