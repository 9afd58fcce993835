// Our JSON writer and reader side by side with Python's json module on the
// two shapes that matter: a vector file (ids to 768-float lists, compact) and
// a record file (memory-like records, indent=2). Prints times and ratios and
// checks that both produce the same bytes.
//
//   json_bench [a|b|c]   (one part only; VM_BENCH_PYTHON names the Python to run, default python3)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "bench_args.hpp"
#include "base/json.hpp"

using vm::Json;

namespace {

// Keeps the fastest of the runs rather than a mean, so one slow run from scheduling does not
// count. With runs of 0 it answers 1e300.
double best_seconds(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// Best time to free a copy of `v` (the copy itself is not timed).
double best_free_seconds(int runs, const Json& v) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    Json copy = v;
    const auto t0 = std::chrono::steady_clock::now();
    // Assigning null releases the whole copied tree, so the timed span holds only the destruction.
    copy = nullptr;
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

void report_free(const char* what, double seconds) { std::printf("  %-34s ours %8.1f ms\n", what, seconds * 1e3); }

std::string hex_id(std::mt19937_64& rng) {
  // Each id is 32 lowercase hex digits, each taken as rng() % 16.
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int k = 0; k < 32; ++k) s += d[rng() % 16];
  return s;
}

// Ids are unique: append without the map's linear key search.
void append_member(Json& obj, std::string key, Json value) {
  // Appends straight to the object's underlying container and skips the key lookup, so a key that
  // is already present would become a second member.
  static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>())
      .emplace_back(std::move(key), std::move(value));
}

// Builds 5,000 members of 768 normally drawn floats. Their norm is summed in double.
Json vector_map(std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  Json m = Json::object();
  for (int k = 0; k < 5000; ++k) {
    std::vector<float> v(768);
    double norm = 0;
    for (float& x : v) {
      x = g(rng);
      norm += double(x) * x;
    }
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(768);
    // The element is divided in double, rounded to float and widened back, so every stored number
    // is an exact float32 value, like a client's vectors.
    for (float x : v) list.push_back(static_cast<double>(static_cast<float>(x / std::sqrt(norm))));
    append_member(m, "mem_" + hex_id(rng), std::move(list));
  }
  return m;
}

// The words bring in non-ASCII text, quotes, backslashes and an emoji, and every ninth content
// word is followed by ".\n", so the writer's escaping is exercised on each record.
Json record_map(std::mt19937_64& rng) {
  static const char* words[] = {"project", "deadline",   "meeting",  "café",  "résumé", "API",
                                "design",  "\"quoted\"", "review",   "naïve", "budget", "launch",
                                "日本",    "emoji 😀",    "path\\to", "notes"};
  static const char* people[] = {"Orlen", "Mira", "Tobias", "Zoë", "Ana"};
  Json m = Json::object();
  for (int k = 0; k < 10000; ++k) {
    const std::string id = hex_id(rng);
    Json r = Json::object();
    r["id"] = id;
    std::string content;
    for (int w = 0; w < 30; ++w) content += std::string(words[rng() % 16]) + (w % 9 == 8 ? ".\n" : " ");
    r["content"] = content;
    Json kw = Json::array();
    for (int w = 0; w < 5; ++w) kw.push_back(words[rng() % 16]);
    r["keywords"] = kw;
    Json persons = Json::array();
    for (int w = 0; w < static_cast<int>(rng() % 3); ++w) persons.push_back(people[rng() % 5]);
    r["persons"] = persons;
    // Importance runs from 0 to 0.999 in steps of 0.001, and confidence takes multiples of 0.1 up
    // to 0.9.
    r["importance"] = static_cast<double>(rng() % 1000) / 1000.0;
    Json meta = Json::object();
    meta["source"] = "chat";
    meta["session_id"] = "Session_20250102_030405";
    meta["turn"] = static_cast<int64_t>(rng() % 500);
    meta["tags"] = Json::array({"work", "q3"});
    meta["confidence"] = 0.1 * static_cast<double>(rng() % 10);
    r["metadata"] = meta;
    r["created_at"] = "2025-01-02T03:04:05.678901";
    r["updated_at"] = "2025-01-02T03:04:06";
    r["access_count"] = static_cast<int64_t>(rng() % 20);
    append_member(m, id, std::move(r));
  }
  return m;
}

struct PyTimes {
  // The zeros and false remain when Python cannot be started or prints something that does not
  // parse, and that shows as "NO" in the report.
  double loads = 0, dumps = 0;
  bool identical = false;
};

// The Python that times json, VM_BENCH_PYTHON or python3.
std::string python_command() {
  const char* py = std::getenv("VM_BENCH_PYTHON");
  // An empty VM_BENCH_PYTHON counts as unset.
  return py && *py ? py : "python3";
}

// Python reads the file we wrote, times json.loads and json.dumps with the
// same options (best of `runs`) and reports whether its bytes equal ours.
PyTimes python_times(const std::string& path, int indent, int runs) {
  // The script is written beside the data file and removed after the run. It reads the data as
  // ASCII, so our writer's output has to be pure ASCII. With indent -1, json.dumps gets no indent
  // and uses its default ", " and ": " separators.
  const std::string script_path = path + ".py";
  std::ofstream(script_path) << R"(
import json, sys, time
path, indent, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
text = open(path, encoding="ascii").read()
best_l = best_d = 1e300
for _ in range(runs):
    t = time.perf_counter(); v = json.loads(text); best_l = min(best_l, time.perf_counter() - t)
kw = {"indent": indent} if indent >= 0 else {}
for _ in range(runs):
    t = time.perf_counter(); out = json.dumps(v, **kw); best_d = min(best_d, time.perf_counter() - t)
print(best_l, best_d, int(out == text))
)";
  const std::string cmd = python_command() + " " + script_path + " " + path + " " +
                          std::to_string(indent) + " " + std::to_string(runs);
  PyTimes t;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    int same = 0;
    // Identical is set only when all three fields parse.
    if (std::fscanf(f, "%lf %lf %d", &t.loads, &t.dumps, &same) == 3) t.identical = same == 1;
    pclose(f);
  }
  std::remove(script_path.c_str());
  return t;
}

// The ratio is python over ours, so above 1 means ours is faster: python 40 ms against ours 10 ms
// prints 4.0x.
void report(const char* what, double ours, double python) {
  std::printf("  %-34s ours %8.1f ms   python %8.1f ms   ratio %6.1fx\n", what, ours * 1e3, python * 1e3,
              python / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {"part"});
  // When no part is named, the result is empty and every part runs.
  const std::string only = args.one_of(1, {"a", "b", "c"});
  // A Python that cannot import json is refused before any data is built.
  if (std::system((python_command() + " -c 'import json' >/dev/null 2>&1").c_str()) != 0)
    args.refuse("VM_BENCH_PYTHON", python_command(), "a Python interpreter that runs");
  // The fixed seed repeats the data from run to run. Parts a and b draw from the same generator,
  // so b alone builds different records than b run after a.
  std::mt19937_64 rng(42);
  char dir[] = "/tmp/vm_json_bench_XXXXXX";
  // mkdtemp fills in the XXXXXX in place, and the bench exits with 1 if it fails.
  if (!mkdtemp(dir)) return 1;
  const std::string base = dir;
  bool all_identical = true;

  if (only.empty() || only == "a") {
    const Json v = vector_map(rng);
    std::string text;
    const double w = best_seconds(5, [&] { text = vm::json_dumps(v); });
    const double r = best_seconds(3, [&] { vm::json_loads(text); });
    vm::NumberListEntries entries;
    const double rf = best_seconds(5, [&] { vm::parse_number_list_object(text, entries); });
    std::string fast;
    const double wf = best_seconds(5, [&] {
      // Clearing on each run keeps one document in the string and keeps its capacity.
      fast.clear();
      fast += '{';
      for (size_t k = 0; k < entries.size(); ++k) {
        if (k) fast += ", ";
        vm::json_escape_append(fast, entries[k].first);
        fast += ": ";
        vm::dump_number_list_append(fast, entries[k].second);
      }
      fast += '}';
    });
    const std::string path = base + "/vectors.json";
    std::ofstream(path, std::ios::binary) << text;
    const PyTimes py = python_times(path, -1, 3);
    std::printf("(a) 5,000 ids x 768 floats, compact: %.1f MB\n", text.size() / 1e6);
    report("writer (generic)", w, py.dumps);
    report("writer (number-list fast path)", wf, py.dumps);
    report("reader (generic)", r, py.loads);
    report("reader (number-list fast path)", rf, py.loads);
    report_free("free", best_free_seconds(3, v));
    std::printf("  bytes identical to Python: %s; fast path identical: %s\n", py.identical ? "yes" : "NO",
                fast == text ? "yes" : "NO");
    all_identical = all_identical && py.identical && fast == text;
    std::remove(path.c_str());
  }
  if (only.empty() || only == "b") {
    const Json v = record_map(rng);
    vm::DumpOptions o;
    o.indent = 2;
    std::string text;
    // A run takes tens of milliseconds, so a single descheduling on a busy
    // machine can spoil several: the best of many is the fair figure.
    const double w = best_seconds(25, [&] { text = vm::json_dumps(v, o); });
    const double r = best_seconds(7, [&] { vm::json_loads(text); });
    const std::string path = base + "/memories.json";
    std::ofstream(path, std::ios::binary) << text;
    // Indent 2 matches o.indent, so the byte comparison tests the same layout.
    const PyTimes py = python_times(path, 2, 7);
    std::printf("(b) 10,000 memory records, indent=2: %.1f MB\n", text.size() / 1e6);
    report("writer", w, py.dumps);
    report("reader", r, py.loads);
    report_free("free", best_free_seconds(7, v));
    std::printf("  bytes identical to Python: %s\n", py.identical ? "yes" : "NO");
    all_identical = all_identical && py.identical;
    std::remove(path.c_str());
  }
  if (only.empty() || only == "c") {
    // The deepest value the reader makes, its deep member last in every
    // container: freeing stays linear in the size.
    Json chain = "leaf";
    // Each level wraps the previous chain by move, so building the chain copies no subtree.
    for (size_t d = 0; d < vm::kMaxDepth; ++d) chain = Json::array({1, std::move(chain)});
    std::printf("(c) one chain nested %zu deep\n", vm::kMaxDepth);
    report_free("free", best_free_seconds(5, chain));
  }
  // rmdir removes only an empty directory. Each part removes its own data file, and python_times
  // removes its script.
  rmdir(dir);
  // The exit status is 1 when any byte comparison failed, which includes a Python run that
  // reported nothing.
  return all_identical ? 0 : 1;
}
