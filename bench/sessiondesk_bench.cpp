// Folder view and session desk benchmark: one agent with 10,000 memories
// (400-character texts, five keywords, one person), 200 documents, 100
// checkpoints and 1,000 log entries. Prints the p50 of list_dir on each leaf
// folder, get_folder_stats, session_start, memory_summary and what_do_i_know,
// beside a straightforward Python rendering of the same operations
// (bench/sessiondesk_reference.py) run on the same data in the same run, and
// checks that both give the same results.
//
// The Python rendering runs over a plain file store: every
// call loads the agent's record file, filters, sorts and slices. The native
// side runs twice: over our agent memory database (vectors off) on the same
// records, and over an in-memory stand-in that keeps each record list parsed
// in its newest-first order, which shows the folder view's and the session
// desk's own share.
//
// Usage: sessiondesk_bench [rounds=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_args.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/pynum.hpp"
#include "base/sha256.hpp"
#include "memory/folderview/recall_port.hpp"
#include "memory/recallbase/recallbase.hpp"
#include "memory/sessiondesk/recallbase_port.hpp"
#include "memory/sessiondesk/sessiondesk.hpp"

using namespace vm;

namespace {

// One record list with its newest-first order kept up to date.
struct RecordList {
  // Records in the order the agent's data file holds them; the indexes in newest point into this
  // vector, so any insert or erase here must be matched there.
  std::vector<Json> records;   // file order
  std::vector<size_t> newest;  // indexes, newest created_at first, ties in file order

  // Rebuilds the order from scratch by comparing created_at strings in descending order;
  // stable_sort keeps equal stamps in file order, so stamps t1 < t2 at positions 0 and 1 plus
  // another t2 at position 2 give newest = [1, 2, 0].
  void reorder() {
    newest.resize(records.size());
    for (size_t i = 0; i < newest.size(); ++i) newest[i] = i;
    auto at = [&](size_t i) -> const std::string& { return records[i]["created_at"].get_ref<const std::string&>(); };
    std::stable_sort(newest.begin(), newest.end(), [&](size_t a, size_t b) { return at(a) > at(b); });
  }
  // Walks the newest-first order and keeps records whose key equals the filter (a missing or empty
  // filter keeps all). It drops the first offset matches and stops once limit are kept: with
  // matches at positions [5, 3, 8, 1], limit 2 and offset 1, it answers records 3 and 8. A limit
  // of 0 answers an empty array.
  Json list(const char* key, const std::optional<std::string>& filter, int64_t limit, int64_t offset) const {
    Json out = Json::array();
    int64_t skipped = 0;
    for (size_t i : newest) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      const Json& r = records[i];
      if (filter && !filter->empty() && r[key].get_ref<const std::string&>() != *filter) continue;
      if (skipped++ < offset) continue;
      out.push_back(r);
    }
    return out;
  }
  // Without a filter the answer is the list size; with one it scans every record in file order,
  // since a count does not depend on order.
  int64_t count(const char* key, const std::optional<std::string>& filter) const {
    if (!filter || filter->empty()) return static_cast<int64_t>(records.size());
    int64_t n = 0;
    for (const Json& r : records) n += r[key].get_ref<const std::string&>() == *filter;
    return n;
  }
};

// Serves the four record lists from memory, already parsed and ordered, so timings over it leave
// out loading and sorting. Lookups by id answer null and the add and delete calls store nothing;
// only the list, count and log_activity calls reach the record lists.
class BenchStore final : public memory::RecallPort {
 public:
  // Copies each of the four kinds from the agent object and orders it once, so later list calls
  // only walk the prepared index.
  explicit BenchStore(const Json& agent) {
    for (const char* kind : {"memories", "documents", "checkpoints", "logs"}) {
      RecordList& l = lists_[kind];
      for (const Json& r : agent[kind]) l.records.push_back(r);
      l.reorder();
    }
  }
  Json list_memories(const std::string&, const std::optional<std::string>& f, int64_t limit, int64_t offset) override {
    return lists_["memories"].list("memory_type", f, limit, offset);
  }
  // Documents, checkpoints and logs take no offset, so they always start from the newest match.
  Json list_documents(const std::string&, const std::optional<std::string>& f, int64_t limit) override {
    return lists_["documents"].list("folder", f, limit, 0);
  }
  Json list_checkpoints(const std::string&, const std::optional<std::string>& f, int64_t limit) override {
    return lists_["checkpoints"].list("checkpoint_type", f, limit, 0);
  }
  Json list_logs(const std::string&, const std::optional<std::string>& f, int64_t limit) override {
    return lists_["logs"].list("log_type", f, limit, 0);
  }
  Json list_agents() override { return Json::array({"bench"}); }
  // Answers the documents unsorted, in the order they were loaded.
  Json documents_in_file_order(const std::string&) override { return Json(lists_["documents"].records); }
  Json get_memory_by_id(const std::string&, const std::string&) override { return nullptr; }
  Json get_document_by_id(const std::string&, const std::string&) override { return nullptr; }
  Json get_checkpoint_by_id(const std::string&, const std::string&) override { return nullptr; }
  Json get_log_by_id(const std::string&, const std::string&) override { return nullptr; }
  Json add_memory(const memory::NewMemory&) override { return nullptr; }
  Json add_document(const std::string&, const std::string&, const std::string&, const std::string&,
                    const Json&) override {
    return nullptr;
  }
  Json create_checkpoint(const std::string&, const std::string&, const std::string&, const std::string&,
                         const Json&) override {
    return nullptr;
  }
  Json delete_memory(const std::string&, const Json&) override { return false; }
  Json delete_document(const std::string&, const Json&) override { return false; }
  Json delete_checkpoint(const std::string&, const Json&) override { return false; }
  Json delete_log(const std::string&, const Json&) override { return false; }
  Json count_memories(const std::string&, const std::optional<std::string>& f) override {
    return lists_["memories"].count("memory_type", f);
  }
  Json count_documents(const std::string&, const std::optional<std::string>& f) override {
    return lists_["documents"].count("folder", f);
  }
  Json count_checkpoints(const std::string&, const std::optional<std::string>& f) override {
    return lists_["checkpoints"].count("checkpoint_type", f);
  }
  Json count_logs(const std::string&, const std::optional<std::string>& f) override {
    return lists_["logs"].count("log_type", f);
  }
  void ensure_agent(const std::string&) override {}
  void log_activity(const std::string& agent, const std::string& log_type, const std::string& action,
                    const std::string& resource_type, const std::string& resource_id, const std::string& actor_type,
                    const std::string& actor_id) override {
    Json r = Json::object();
    r["id"] = uuid4();
    r["agent_id"] = agent;
    r["log_type"] = log_type;
    r["action"] = action;
    r["resource_type"] = resource_type;
    r["resource_id"] = resource_id;
    r["actor_type"] = actor_type;
    r["actor_id"] = actor_id;
    r["details"] = Json::object();
    r["created_at"] = now_iso();
    // Appended, the oldest dropped past 1,000; the new entry stamped now is
    // the newest and goes first in the order.
    RecordList& logs = lists_["logs"];
    logs.records.push_back(std::move(r));
    // Position of the new record before trimming; with 1,000 logs the push makes 1,001 and added
    // is 1000.
    size_t added = logs.records.size() - 1;
    // Trimming removes position 0 in file order, so index 0 leaves the order and every other index
    // moves down one; in the example added becomes 999, the new last position.
    if (logs.records.size() > 1000) {
      logs.records.erase(logs.records.begin());
      std::erase(logs.newest, size_t{0});
      for (size_t& i : logs.newest) --i;
      --added;
    }
    logs.newest.insert(logs.newest.begin(), added);
  }
  Json search_memory(const std::string&, const std::string&, int64_t) override { return Json::array(); }
  Json get_agent_stats(const std::string&) override { return Json::object(); }
  Json export_memories(const std::string&) override { return Json::object(); }
  Json import_memories(const std::string&, const Json&, const std::string&) override { return Json::object(); }

 private:
  // Keyed by kind name; operator[] in the calls above finds the entries the constructor made.
  std::map<std::string, RecordList> lists_;
};

// One operation's result: the median time in microseconds, and either the SHA-256 hex of the last
// answer's JSON text or "-" when the answer is not compared.
struct Figure {
  double p50_us;
  std::string digest;
};

// Runs op rounds times, timing each call on the steady clock; only the answer of the last round is
// kept and hashed.
template <typename F>
Figure measure(int rounds, F&& op, bool hashed) {
  std::vector<double> times;
  Json result;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    result = op();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  // Median of the sorted times: the middle one for an odd count, else the mean of the two middle
  // ones, so 50 rounds average times[24] and times[25].
  double p50 = times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  return {p50, hashed ? sha256_hex(json_dumps(result)) : "-"};
}

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {"rounds"});
  const int rounds = args.number(1, 50);
  // The process id keeps concurrent runs from sharing a scratch folder, which is removed at the
  // end.
  const std::string scratch = "/tmp/sessiondesk_bench_" + std::to_string(getpid());
  const std::string data_file = scratch + "/data.json";
  make_dirs(scratch);
  const std::string script = std::string(VM_SOURCE_DIR) + "/bench/sessiondesk_reference.py";
  // The script gets the data file path, its own store folder and the round count; data_file is
  // read here only after the script has exited.
  const std::string cmd = "python3 " + script + " " + data_file + " " + scratch + "/store " + std::to_string(rounds);

  std::map<std::string, Figure> python;
  std::vector<std::string> order;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 1;
  char name[128], digest[80];
  double us;
  // Each line the script prints is a name, a p50 in microseconds and a digest; the widths keep the
  // reads inside name and digest, and reading stops at the first line that does not give all
  // three.
  while (std::fscanf(p, "%127s %lf %79s", name, &us, digest) == 3) {
    std::string n(name);
    // Names may contain ':' (as in list_dir:X) and become space-separated here, the form run()
    // checks for.
    std::replace(n.begin(), n.end(), ':', ' ');
    python[n] = {us, digest};
    order.push_back(n);
  }
  // A nonzero exit status or no parsed lines ends the run with status 1 before any native timing.
  if (pclose(p) != 0 || order.empty()) {
    std::fprintf(stderr, "the Python rendering failed\n");
    return 1;
  }

  Json data = json_loads(read_file(data_file));
  // Both sides read the same parsed data: BenchStore from memory, and the database after each kind
  // is saved under its own root.
  auto stand_in = std::make_shared<BenchStore>(data["bench"]);
  const std::string root = scratch + "/native";
  auto ours = std::make_shared<recallbase::LocalRecallbase>(root, false);
  for (const char* kind : {"memories", "documents", "checkpoints", "logs"})
    ours->save_agent_data("bench", kind, data["bench"][kind]);
  sessiondesk::Sessiondesk desk(memory::recallbase_port(ours));
  sessiondesk::Sessiondesk bare(stand_in);

  auto run = [&](sessiondesk::Sessiondesk& d, const std::string& n) {
    // "list_dir " is nine characters, so "list_dir X" gives folder "X".
    if (n.rfind("list_dir ", 0) == 0) {
      std::string folder = n.substr(9);
      return measure(
          rounds, [&] { return d.fs()->list_dir("bench", folder); }, true);
    }
    if (n == "get_folder_stats")
      return measure(
          rounds, [&] { return d.get_folder_stats("bench"); }, true);
    // Not hashed, so its digest is "-" and the table prints a note in place of a verdict.
    if (n == "session_start")
      return measure(
          rounds, [&] { return d.session_start("bench", true); }, false);
    if (n == "memory_summary")
      return measure(
          rounds, [&] { return d.memory_summary("bench", std::nullopt, "medium"); }, true);
    // Any other name is timed as what_do_i_know.
    return measure(
        rounds, [&] { return d.what_do_i_know("bench"); }, true);
  };

  std::printf("one agent: 10,000 memories, 200 documents, 100 checkpoints, 1,000 log entries; %d rounds\n", rounds);
  std::printf("%-30s %12s %12s %8s %14s  %s\n", "operation", "native p50", "python p50", "ratio", "stand-in p50",
              "same result");
  bool all_same = true;
  for (const auto& n : order) {
    Figure f = run(desk, n);
    Figure b = run(bare, n);
    const Figure& py = python[n];
    // A row matches only when both native digests equal the Python one; a single mismatch makes
    // the exit status 2.
    bool same = f.digest == py.digest && b.digest == py.digest;
    all_same = all_same && same;
    // The ratio is the Python p50 over the database p50, so 900 us against 30 us prints 30.0x.
    std::printf("%-30s %9.1f us %9.1f us %7.1fx %11.1f us  %s\n", n.c_str(), f.p50_us, py.p50_us, py.p50_us / f.p50_us,
                b.p50_us,
                f.digest == "-" ? "(session id differs)"
                : same          ? "yes"
                                : "NO");
  }
  remove_tree(scratch);
  return all_same ? 0 : 2;
}
