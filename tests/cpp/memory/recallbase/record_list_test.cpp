// RecordList keeps the bytes of json.dumps(records, indent=2) through every
// kind of change, and RecordFiles never serves a cached list that is not the
// file on disk.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "memory/recallbase/record_files.hpp"
#include "memory/recallbase/record_list.hpp"
#include "store/atomic_write.hpp"
#include "support/temp_dir.hpp"

namespace vm::recallbase {
namespace {

// Reference bytes for a list: the records in a JSON array dumped with indent 2. The checks compare
// it with RecordList::bytes() after every change, including after keep_last(0) empties the list,
// so an empty vector must dump to the same "[]" an empty RecordList starts with.
std::string expected_bytes(const std::vector<Json>& records) {
  DumpOptions o;
  o.indent = 2;
  Json list = Json::array();
  for (const auto& r : records) list.push_back(r);
  return json_dumps(list, o);
}

// Fields vary with n so the byte checks cover escaping and nesting. Every third record has
// multibyte UTF-8, a newline and quotes. Odd n get a list holding a float, a null and an empty
// object. Every fourth gets a nested empty array. n * 0.1 gives non-integer floats.
Json sample(int n) {
  Json r = Json::object();
  r["id"] = "id-" + std::to_string(n);
  r["text"] = n % 3 == 0 ? "caf\xc3\xa9 \xf0\x9f\x98\x80\n\"q\"" : "plain";
  r["list"] = n % 2 ? Json::array({1, 2.5, nullptr, Json::object()}) : Json::array();
  r["map"] = Json::object();
  if (n % 4 == 0) r["map"]["nested"] = Json::array({Json::array()});
  r["number"] = n * 0.1;
  return r;
}

TEST(RecordList, BytesFollowEveryChange) {
  // A fixed seed replays the same 400 changes on every run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(15);
  RecordList list;
  std::vector<Json> mirror;
  EXPECT_EQ(list.bytes(), "[]");
  for (int step = 0; step < 400; ++step) {
    // Codes 0 and 1 both append, so appends come twice as often and the list grows over the run.
    // The empty-mirror case also falls into append, because replace, erase and the random index
    // need at least one element.
    const int op = static_cast<int>(rng() % 6);
    if (op <= 1 || mirror.empty()) {
      mirror.push_back(sample(step));
      list.append(sample(step));
    } else if (op == 2) {
      const size_t i = rng() % mirror.size();
      mirror[i] = sample(step + 1000);
      list.replace(i, sample(step + 1000));
    } else if (op == 3) {
      const size_t i = rng() % mirror.size();
      mirror.erase(mirror.begin() + static_cast<long>(i));
      list.erase(i);
    } else if (op == 4) {
      // keep goes up to size + 1, so keep_last is also tried with counts at or above the size. For
      // example, with size 3 and keep 4, nothing is dropped and the mirror is left alone.
      const size_t keep = rng() % (mirror.size() + 2);
      // Drops from the front so the last keep records stay. For example, size 5 with keep 2 erases
      // the first 3.
      if (keep < mirror.size()) mirror.erase(mirror.begin(), mirror.end() - static_cast<long>(keep));
      list.keep_last(keep);
    } else {
      std::vector<Json> batch = {sample(step), sample(step + 1)};
      mirror.insert(mirror.end(), batch.begin(), batch.end());
      list.append_all(batch);
    }
    // Both bytes and records are checked after each step, so a drift in the cached bytes is
    // reported at the step that caused it.
    ASSERT_EQ(list.bytes(), expected_bytes(mirror)) << "step " << step;
    ASSERT_EQ(list.records(), mirror);
  }
}

TEST(RecordList, SnapshotsKeepTheirRecordsThroughEveryChange) {
  RecordList list(std::vector<Json>{sample(1), sample(2), sample(3)});
  const std::vector<Json> before = list.records();
  // The snapshot is taken before any change and must still equal before after append, replace,
  // erase and keep_last, and again after assign.
  const auto snap = list.snapshot();
  list.append(sample(4));
  list.replace(0, sample(5));
  list.erase(1);
  list.keep_last(1);
  EXPECT_EQ(*snap, before);
  // Taken after keep_last(1), so it holds one record. The assign below must leave it at that size.
  const auto second = list.snapshot();
  list.assign({sample(6)});
  EXPECT_EQ(*snap, before);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(list.records(), std::vector<Json>{sample(6)});
}

TEST(RecordList, TheIdsVersionChangesWithTheSetOfIds) {
  RecordList list(std::vector<Json>{sample(1), sample(2), sample(3)});
  struct Step {
    const char* name;
    std::function<void()> change;
    bool changes_ids;
  };
  Json same_id = sample(7);
  same_id["id"] = "id-2";
  // Traced from three records: the changes keep 3 (the first replace keeps id-2), append makes 4,
  // erase makes 3, and keep_last(1) leaves only sample(9). The "assign" step then puts back the
  // same single id, yet it still counts as a change.
  const Step steps[] = {
      {"replace keeping the id", [&] { list.replace(1, same_id); }, false},
      {"replace with another id", [&] { list.replace(1, sample(8)); }, true},
      {"replace with no id", [&] { list.replace(0, Json::object()); }, true},
      {"append", [&] { list.append(sample(9)); }, true},
      {"erase", [&] { list.erase(0); }, true},
      {"keep_last dropping some", [&] { list.keep_last(1); }, true},
      {"keep_last dropping none", [&] { list.keep_last(5); }, false},
      {"assign", [&] { list.assign({sample(9)}); }, true},
      {"assign nothing", [&] { list.assign({}); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const uint64_t before = list.ids_version();
    s.change();
    // Each step is compared with the version read just before it, so a step is judged on its own
    // and not on the sum of earlier changes.
    EXPECT_EQ(list.ids_version() != before, s.changes_ids);
  }
  // A list read anew never shares a number with the one it replaces.
  EXPECT_NE(RecordList(std::vector<Json>{sample(9)}).ids_version(), list.ids_version());
}

TEST(RecordFiles, ReloadsWhatAnotherWriterChanged) {
  vmtest::TempDir tmp;
  // Two stores on one root. The second has not loaded the file itself when it reads below.
  RecordFiles one(tmp.path()), two(tmp.path());
  one.ensure_dirs();
  {
    RecordFiles::AgentLock lock(one, "a");
    lock.edit("memories").append(sample(1));
    lock.save("memories");
  }
  const std::string path = one.agent_path("a") + "/memories.json";
  {
    // A second store on the root sees the change through the shared copy.
    RecordFiles::AgentLock lock(two, "a");
    EXPECT_EQ(lock.load("memories").size(), 1u);
  }
  // Another process rewrites the file: the next load reads it.
  store::atomic_write_file(path, "[{\"id\": \"x\"}, {\"id\": \"y\"}]");
  {
    RecordFiles::AgentLock lock(one, "a");
    EXPECT_EQ(lock.load("memories").size(), 2u);
    // The file was written compactly, but the loaded list's bytes are the indent-2 form of its
    // records, not the bytes that were read.
    EXPECT_EQ(lock.load("memories").bytes(), expected_bytes({Json{{"id", "x"}}, Json{{"id", "y"}}}));
  }
  // A file that fails to parse raises every time and stays as it is.
  store::atomic_write_file(path, "[1,");
  // Twice, so a failed parse is not cached: each attempt reads and fails again.
  for (int i = 0; i < 2; ++i) {
    RecordFiles::AgentLock lock(one, "a");
    EXPECT_THROW(lock.edit("memories"), JsonDecodeError);
  }
  // A failed load leaves the damaged file on disk as it is.
  EXPECT_EQ(read_file(path), "[1,");
}

TEST(RecordFiles, AppendsInPlaceAndTakesBackACutAppend) {
  vmtest::TempDir tmp;
  RecordFiles files(tmp.path());
  files.ensure_dirs();
  const std::string path = files.agent_path("a") + "/logs.json";
  // Each append takes its own lock and saves, so each one starts from the file the previous save
  // left.
  auto append = [&](int n) {
    RecordFiles::AgentLock lock(files, "a");
    lock.edit("logs").append(sample(n));
    lock.save("logs");
  };
  append(1);
  append(2);
  append(3);
  const std::vector<Json> three = {sample(1), sample(2), sample(3)};
  EXPECT_EQ(read_file(path), expected_bytes(three));

  // A writer that died inside the next append left part of a record.
  const std::string whole = expected_bytes({sample(1), sample(2), sample(3), sample(4)});
  const std::string before = expected_bytes(three);
  // The written file is the first cut bytes of the four-record dump, since the two substr pieces
  // join at before.size() - 2. The cuts range from just before the three-record end to three bytes
  // short of the fourth record's end.
  for (size_t cut : {before.size() - 1, before.size(), before.size() + 5, whole.size() - 3}) {
    store::atomic_write_file(
        path, whole.substr(0, before.size() - 2) + whole.substr(before.size() - 2, cut - before.size() + 2));
    // A fresh store for each cut, so nothing cached from the earlier rounds can hide what is on
    // disk.
    RecordFiles fresh(tmp.path());
    RecordFiles::AgentLock lock(fresh, "a");
    EXPECT_EQ(lock.load("logs").records(), three) << cut;
    // The next write replaces the cut tail whole, also when the new record
    // is shorter than what is left of the cut one.
    const Json small = {{"id", "z"}};
    lock.edit("logs").append(small);
    lock.save("logs");
    EXPECT_EQ(read_file(path), expected_bytes({sample(1), sample(2), sample(3), small})) << cut;
  }
  // Any other damage stays a failed load.
  for (const std::string& damaged : {before + "x", before.substr(0, 20), "[{" + before.substr(1)}) {
    // A trailing x after a whole list, the first 20 bytes, and an extra "[{" at the start. None of
    // these is the whole list followed by a cut append, so each must throw.
    store::atomic_write_file(path, damaged);
    RecordFiles fresh(tmp.path());
    RecordFiles::AgentLock lock(fresh, "a");
    EXPECT_THROW(lock.load("logs"), JsonDecodeError) << damaged.size();
  }
}

}  // namespace
}  // namespace vm::recallbase
