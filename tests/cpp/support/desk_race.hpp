// Two processes on one data folder, as a tool server and a command-line
// program run them: a function moves from a.py to b.py; one process indexes
// b.py while the other updates or invalidates a.py. Afterwards every stored
// chunk hash must have its vector and every vector a stored chunk.
//
// Also the vector file made unwritable (RLIMIT_FSIZE below its size, so the
// small context files still save): the tools' answers must not claim what
// did not reach the file, and the failure must be printed.
//
// Each try works in a folder of its own under `base`, and every tool call
// runs in a forked child with services of its own, as separate programs
// would. Fork only from a single-threaded program.
#pragma once
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/diag.hpp"
#include "coding/codedesk/services.hpp"
#include "outside/chunkvault/coding_context_store.hpp"

namespace vmtest::race {

using vm::Json;

// Texts that share characters get close vectors; no service needed.
struct CharEmbedder : vm::codeembeds::ICodeEmbedder {
  vm::codeembeds::EmbeddedVector embed(const std::string& text) override {
    vm::codeembeds::EmbeddedVector v;
    v.numbers.assign(8, 0.0);
    for (unsigned char c : text) v.numbers[c % 8] += 1.0;
    return v;
  }
  std::vector<vm::codeembeds::EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override {
    std::vector<vm::codeembeds::EmbeddedVector> out;
    for (const auto& t : texts) out.push_back(embed(t));
    return out;
  }
};

struct Quiet : vm::DiagSink {
  int save_failures = 0;
  void err_line(const std::string&) override {}
  void out_line(const std::string&) override {}
  void log(const std::string&, vm::LogLevel, const std::string& msg) override {
    if (msg.rfind("[Codeembeds] Failed to save vectors: ", 0) == 0) ++save_failures;
  }
};

// One process's services over `root`, built the way the package builds them
// but with the local embedder.
struct Desk {
  vm::codedesk::NativeServices n;
  std::unique_ptr<vm::codedesk::Codedesk> desk;
  explicit Desk(const std::string& root) {
    auto store = std::make_shared<vm::chunkvault::CodingContextStore>(root);
    n.store = store;
    n.vectors = std::make_shared<vm::codeembeds::Codeembeds>(root, std::make_shared<CharEmbedder>());
    n.ingest = std::make_shared<vm::codeingest::Codeingest>(n.store, n.vectors);
    n.finder = vm::codedesk::make_codefinder(n.store, n.vectors);
    n.folders = std::make_shared<vm::outside::Codefolders>(
        root, [store](const std::string& a) { return store->load_agent_data(a, "file_contexts"); });
    desk = std::make_unique<vm::codedesk::Codedesk>(vm::codedesk::desk_services(n));
  }
};

inline const char* kAgent = "ag";

inline std::string moved_function() { return "def moved(value):\n    return value * 2 + offset(value)\n"; }

inline void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs body() in a child; its exit code (1 after an exception, 2 killed).
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Runs two bodies in two children released together.
inline bool in_two_children(const std::function<void()>& first, const std::function<void()>& second) {
  int go[2];
  if (pipe(go) != 0) return false;
  pid_t pids[2];
  for (int k = 0; k < 2; ++k) {
    pids[k] = fork();
    if (pids[k] == 0) {
      close(go[1]);
      char c;
      int code = ::read(go[0], &c, 1) == 1 ? 0 : 1;
      try {
        (k == 0 ? first : second)();
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
  }
  close(go[0]);
  const char bytes[2] = {'x', 'x'};
  bool ok = ::write(go[1], bytes, 2) == 2;
  close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// a.py indexed with the moved function and one that stays; then b.py
// written with the moved function and a.py without it.
inline void prepare(const std::string& dir, const std::string& root) {
  std::filesystem::create_directories(dir);
  write(dir + "/a.py", moved_function() + "\n\ndef stays(item):\n    return item + 1\n");
  in_child([&] {
    Desk d(root);
    d.desk->index_file(kAgent, dir + "/a.py", std::nullopt);
    return 0;
  });
  write(dir + "/b.py", moved_function());
  write(dir + "/a.py", "def stays(item):\n    return item + 1\n");
}

struct Check {
  bool calls_returned = true;  // both children ended without an error
  int missing_vectors = 0;     // stored chunk hashes without a vector
  int orphan_vectors = 0;      // vectors no stored chunk holds
  bool consistent() const { return calls_returned && missing_vectors == 0 && orphan_vectors == 0; }
};

// What is on disk now, read by fresh objects.
inline Check check(const std::string& root) {
  Desk d(root);
  Json contexts = d.n.store->load_agent_data(kAgent, "file_contexts");
  auto vectors = d.n.vectors->load_vectors(kAgent);
  std::set<std::string> held;
  Check c;
  for (const Json& ctx : contexts)
    for (const Json& chunk : ctx["chunks"]) {
      std::string h = chunk.value("hash_id", "");
      if (h.empty()) continue;
      held.insert(h);
      if (!vectors->count(h)) ++c.missing_vectors;
    }
  for (const auto& [h, v] : *vectors)
    if (!held.count(h)) ++c.orphan_vectors;
  return c;
}

enum class Other { Delta, InvalidateFile, InvalidateAll };

// One try: index_file(b.py) against the other tool on a.py, then what the
// store holds.
inline Check race_once(const std::string& dir, Other other) {
  const std::string root = dir + "/.zonvik_coding";
  prepare(dir, root);
  const bool returned = in_two_children(
      [&] {
        Desk d(root);
        d.desk->index_file(kAgent, dir + "/b.py", std::nullopt);
      },
      [&] {
        Desk d(root);
        if (other == Other::Delta) d.desk->delta_update(kAgent, dir + "/a.py");
        else if (other == Other::InvalidateFile) d.desk->invalidate_cache(kAgent, dir + "/a.py", "file");
        else d.desk->invalidate_cache(kAgent, std::nullopt, "all");
      });
  Check c = check(root);
  c.calls_returned = returned;
  return c;
}

// One try: a child rewrites c.py and runs delta_update on it over and over
// until it is killed (SIGKILL) after `after_ms`; then what the store holds.
// Vectors no chunk holds any more may be left by a kill (a deletion not yet
// made); a stored chunk without its vector never.
inline Check killed_delta_once(const std::string& dir, int after_ms) {
  const std::string root = dir + "/.zonvik_coding";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/c.py";
  auto source = [](int revision) {
    std::string s;
    for (int f = 0; f < 6; ++f)
      s += "def unit_" + std::to_string(f) + "(x):\n    return x * " + std::to_string(f + revision % 3) + "\n\n";
    return s;
  };
  write(file, source(0));
  in_child([&] {
    Desk d(root);
    d.desk->index_file(kAgent, file, std::nullopt);
    return 0;
  });
  const pid_t pid = fork();
  if (pid == 0) {
    Desk d(root);
    for (int revision = 1;; ++revision) {
      write(file, source(revision));
      d.desk->delta_update(kAgent, file);
    }
  }
  usleep(static_cast<useconds_t>(after_ms) * 1000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  Check c = check(root);
  c.orphan_vectors = 0;
  return c;
}

// A tool call whose vector file cannot be written, run in a child: its
// answer, the stored chunk hashes and vectors afterwards (fillers left
// out), and how many failed saves it printed.
enum class FailingCall { IndexFile, DeltaUpdate, InvalidateFile };

struct FailedSave {
  Json answer;
  std::set<std::string> hashes, vectors;  // vectors: those not of the fillers
  size_t fillers = 0;                     // vectors stored through the vector store, named by no context
  int printed = 0;
  // The answer claims only what reached the file, and the failure was printed.
  bool reported() const {
    if (printed == 0) return false;
    const std::string status = answer.value("status", "");
    int64_t with_vector = 0, chunks = static_cast<int64_t>(hashes.size());
    for (const auto& h : hashes) with_vector += vectors.count(h) ? 1 : 0;
    if (answer.contains("chunks_stored"))
      return status != "stored" && answer["chunks_stored"] == with_vector && with_vector < chunks;
    if (answer.contains("vectors_cleaned")) return status != "invalidated" && answer["vectors_cleaned"] == 0;
    return status != "delta_applied";
  }
};

inline FailedSave failing_call(const std::string& dir, FailingCall call) {
  const std::string root = dir + "/.zonvik_coding";
  std::filesystem::create_directories(dir);
  auto source = [](int revision) {
    std::string s;
    for (int f = 0; f < 5; ++f)
      s += "def unit_" + std::to_string(f) + "(x):\n    return x + " + std::to_string(f * revision) + "\n\n";
    return s;
  };
  write(dir + "/c.py", source(1));
  // A vector file far larger than any context file, so a limit between the
  // two fails only the vector writes.
  in_child([&] {
    Desk d(root);
    vm::codeembeds::VectorList filler;
    for (int k = 0; k < 300; ++k)
      filler.emplace_back("filler" + std::to_string(k), vm::codeembeds::make_stored(std::vector<double>(8, 0.5 + k)));
    d.n.vectors->add_vectors_raw(kAgent, filler);
    if (call != FailingCall::IndexFile) d.desk->index_file(kAgent, dir + "/c.py", std::nullopt);
    return 0;
  });
  if (call == FailingCall::DeltaUpdate) write(dir + "/c.py", source(2));
  const std::string out = dir + "/answer.json";
  in_child([&] {
    auto sink = std::make_shared<Quiet>();
    vm::set_diag_sink(sink);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {16384, 16384};
    setrlimit(RLIMIT_FSIZE, &limit);
    Desk d(root);
    Json answer = call == FailingCall::IndexFile      ? d.desk->index_file(kAgent, dir + "/c.py", std::nullopt)
                  : call == FailingCall::DeltaUpdate ? d.desk->delta_update(kAgent, dir + "/c.py")
                                                      : d.desk->invalidate_cache(kAgent, dir + "/c.py", "file");
    std::ofstream(out) << Json{{"answer", answer}, {"printed", sink->save_failures}}.dump();
    return 0;
  });
  FailedSave r;
  Json got = Json::parse(std::ifstream(out), nullptr, false);
  if (got.is_discarded()) return r;
  r.answer = got["answer"];
  r.printed = got["printed"].get<int>();
  Desk fresh(root);
  for (const Json& ctx : fresh.n.store->load_agent_data(kAgent, "file_contexts"))
    for (const Json& chunk : ctx["chunks"]) r.hashes.insert(chunk.value("hash_id", ""));
  for (const auto& [h, v] : *fresh.n.vectors->load_vectors(kAgent))
    if (h.rfind("filler", 0) != 0) r.vectors.insert(h);
    else ++r.fillers;
  return r;
}

}  // namespace vmtest::race
