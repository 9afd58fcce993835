#include "store/vector_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/keyed_vector_file.hpp"
#include "store/unique_fd.hpp"
#include "support/child_processes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_dir.hpp"

namespace {

using vm::store::KeyedVectorFile;
using vm::store::VectorFileShape;
using vmtest::TempDir;

vm::NumberList numbers(std::vector<double> v) { return vm::NumberList{std::move(v), {}}; }

void put(KeyedVectorFile& f, const std::string& key, std::vector<double> v) {
  f.update([&](KeyedVectorFile::Changes& c) { c.put(key, vm::store::make_vector_entry(numbers(std::move(v)))); });
}

TEST(VectorFileParse, RecoversOnlyTheTailAnInterruptedAppendLeaves) {
  const struct {
    const char* text;
    VectorFileShape shape;
    size_t entries;
  } good[] = {
      {R"({"a": [1.0]})", VectorFileShape::Object, 1},
      {"null", VectorFileShape::Null, 0},
      {R"({"a": [1.0]} "b": [2.)", VectorFileShape::Recovered, 1},  // the tail cut short
      {R"({"a": [1.0]} "b": [2.0]})", VectorFileShape::Recovered, 2},  // only the closing brace torn
      {R"({"a": [1.0]} )", VectorFileShape::Object, 1},  // trailing space is JSON whitespace
      {R"({"a": [1.0]} ")", VectorFileShape::Recovered, 1},
      {R"({"a": [1.0]}, "b)", VectorFileShape::Recovered, 1},
  };
  for (const auto& c : good) {
    auto parsed = vm::store::parse_vector_file(c.text);
    EXPECT_EQ(parsed.shape, c.shape) << c.text;
    EXPECT_EQ(parsed.entries.size(), c.entries) << c.text;
  }
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"h": [1.0]} x)", "Extra data: line 1 column 14 (char 13)"},
      {R"({"h": [1.0]}{"b": [2.0]})", "Extra data: line 1 column 13 (char 12)"},
      {R"([1.0] "b": [2.0]})", "Extra data: line 1 column 7 (char 6)"},
      {R"({"h": [1.0])", "Expecting ',' delimiter: line 1 column 12 (char 11)"},
  };
  for (const auto& c : bad) {
    try {
      vm::store::parse_vector_file(c.text);
      ADD_FAILURE() << c.text;
    } catch (const vm::JsonDecodeError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
}

TEST(KeyedVectorFile, EveryChangeLeavesJsonDumpBytes) {
  TempDir dir;
  const std::string path = dir / "agents/a/vectors.json";
  KeyedVectorFile f(path);
  put(f, "m1", {0.1, 1e-07, 1e16, -0.0});
  put(f, "caf\xc3\xa9", {2.5});  // appended in place
  put(f, "m3", {1.0 / 3});
  put(f, "m1", {7.0});  // replaced: appended, the later entry winning
  f.update([](KeyedVectorFile::Changes& c) { EXPECT_TRUE(c.erase("m3")); });
  const std::string want = vmtest::run_python(
      "import json, sys\n"
      "m = {'m1': [0.1, 1e-07, 1e16, -0.0], 'caf\\u00e9': [2.5], 'm3': [1/3]}\n"
      "m['m1'] = [7.0]\n"
      "del m['m3']\n"
      "sys.stdout.write(json.dumps(m))\n");
  EXPECT_EQ(vm::read_file(path), want);
  EXPECT_EQ(f.snapshot()->size(), 2u);
}

TEST(VectorFileWriter, ARewriteOfManyBuffersIsJsonDumpBytes) {
  // Over 1.5 MB of text, so the rewrite streams it in several writes; escaped
  // keys and every number form among the values.
  constexpr int kEntries = 300, kDim = 256;
  std::vector<std::pair<std::string, vm::NumberList>> map;
  for (int i = 0; i < kEntries; ++i) {
    std::vector<double> v;
    for (int j = 0; j < kDim; ++j) v.push_back((i * 1000 + j) / 7.0 * (j % 3 == 0 ? 1e-9 : j % 3 == 1 ? -1.0 : 1e12));
    map.emplace_back((i % 7 == 0 ? "caf\xc3\xa9\t" : "k") + std::to_string(i), numbers(std::move(v)));
  }
  TempDir dir;
  const std::string path = dir / "vectors.json";
  vm::store::atomic_write_file(path, "{}");
  vm::store::VectorFileWriter writer;
  writer.save(path, map.size(), false, [&](size_t i, std::string& out) {
    vm::store::append_vector_key(out, map[i].first);
    vm::dump_number_list_append(out, map[i].second);
  });
  const std::string want = vmtest::run_python(
      "import json, sys\n"
      "m = {('caf\\u00e9\\t' if i % 7 == 0 else 'k') + str(i):\n"
      "     [(i * 1000 + j) / 7.0 * (1e-9 if j % 3 == 0 else -1.0 if j % 3 == 1 else 1e12) for j in range(256)]\n"
      "     for i in range(300)}\n"
      "sys.stdout.write(json.dumps(m))\n");
  const std::string got = vm::read_file(path);
  EXPECT_GT(got.size(), 1'500'000u);
  EXPECT_TRUE(got == want) << "the rewrite differs from json.dumps (" << got.size() << " vs " << want.size()
                           << " bytes)";
  EXPECT_EQ(vm::list_dir(dir.path()), std::vector<std::string>{"vectors.json"});
}

TEST(KeyedVectorFile, AppendNeverWritesThroughALink) {
  TempDir dir;
  const std::string path = dir / "vectors.json";
  KeyedVectorFile f(path);
  put(f, "a", {1.0});
  // Someone swaps the file for a link to a file elsewhere with the same bytes.
  ASSERT_EQ(rename(path.c_str(), (dir / "elsewhere.json").c_str()), 0);
  ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), path.c_str()), 0);
  EXPECT_THROW(f.snapshot(), vm::Error);  // a link is not read either
  put(f, "b", {2.0});                     // the link is replaced by a new file, never written through
  EXPECT_EQ(vm::read_file(dir / "elsewhere.json"), R"({"a": [1.0]})");
  EXPECT_EQ(vm::read_file(path), R"({"b": [2.0]})");
}

TEST(KeyedVectorFile, ABadFileIsSetAsideOnlyByAWriter) {
  TempDir dir;
  const std::string path = dir / "vectors.json";
  vm::store::atomic_write_file(path, R"({"h": [1.0]} x)");
  KeyedVectorFile f(path);
  EXPECT_THROW(f.snapshot(), vm::JsonDecodeError);
  EXPECT_THROW(f.snapshot(), vm::JsonDecodeError);  // still there, untouched
  EXPECT_EQ(vm::list_dir(dir.path()).size(), 1u);
  put(f, "a", {1.0});
  auto names = vm::list_dir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names)
    EXPECT_EQ(vm::read_file(dir / n), n == "vectors.json" ? R"({"a": [1.0]})" : R"({"h": [1.0]} x)");
}

TEST(KeyedVectorFile, ProcessesAddingToOneFileLoseNothing) {
  TempDir dir;
  const std::string path = dir / "vectors.json";
  constexpr int kChildren = 4, kEach = 25;
  EXPECT_TRUE(vmtest::run_in_children(kChildren, [&](int c) {
    KeyedVectorFile f(path);  // each process its own store object
    for (int i = 0; i < kEach; ++i) put(f, "c" + std::to_string(c) + "-" + std::to_string(i), {c + i / 10.0});
  }));
  KeyedVectorFile f(path);
  auto snap = f.snapshot();
  EXPECT_EQ(snap->size(), static_cast<size_t>(kChildren * kEach));
  for (int c = 0; c < kChildren; ++c)
    for (int i = 0; i < kEach; ++i) {
      auto it = snap->find("c" + std::to_string(c) + "-" + std::to_string(i));
      ASSERT_NE(it, snap->end());
      EXPECT_EQ(it->second->numbers.values, std::vector<double>{c + i / 10.0});
    }
  EXPECT_EQ(vm::list_dir(dir.path()).size(), 1u);
}

// The crash test's deterministic histories: op i adds "k<i>", except every
// tenth op, which replaces an earlier entry (an append); or, with few
// distinct keys, nearly every op replaces one, so the file is compacted
// every few ops.
struct History {
  static inline int distinct = 0;  // 0: the first history
  static std::vector<double> value(int i) {
    std::vector<double> v;
    for (int j = 0; j < 12; ++j) v.push_back((i * 12 + j) / 7.0);
    return v;
  }
  static std::string key(int i) {
    if (distinct > 0) return "k" + std::to_string(i % distinct);
    return i % 10 == 9 ? "k" + std::to_string(i - 5) : "k" + std::to_string(i);
  }
  // The state after ops [0, n): key -> op index of its value.
  static std::vector<std::pair<std::string, int>> state(int n) {
    std::vector<std::pair<std::string, int>> s;
    for (int i = 0; i < n; ++i) {
      auto it = std::find_if(s.begin(), s.end(), [&](const auto& e) { return e.first == key(i); });
      if (it != s.end()) it->second = i;
      else s.emplace_back(key(i), i);
    }
    return s;
  }
};

bool file_holds(const vm::store::VectorEntries& map, int n) {
  const auto want = History::state(n);
  if (map.size() != want.size()) return false;
  size_t pos = 0;
  for (const auto& [k, v] : map) {
    if (k != want[pos].first || v->numbers.values != History::value(want[pos].second)) return false;
    ++pos;
  }
  return true;
}

class KilledWriter : public ::testing::TestWithParam<int> {};

// Kills land inside appends, replacements and (with few keys) compactions.
TEST_P(KilledWriter, LeavesTheAcknowledgedState) {
  History::distinct = GetParam();
  TempDir dir;
  const std::string path = dir / "vectors.json";
  std::mt19937 rng(20261214);
  int done = 0;  // ops the file is known to hold
  int torn_seen = 0;
  for (int round = 0; round < 200; ++round) {
    const int acked = vmtest::kill_writer_at_random(
        [&](const std::function<void(int)>& ack) {
          KeyedVectorFile f(path);
          for (int i = done;; ++i) {
            put(f, History::key(i), History::value(i));
            ack(i + 1);
          }
        },
        rng, true, 3000);
    ASSERT_GE(acked, 0) << "fork failed";
    const int last = acked > 0 ? acked : done;

    const auto text = vm::store::read_data_file_if_exists(path);
    if (!text) {
      ASSERT_EQ(last, 0) << "round " << round;
      continue;
    }
    auto parsed = vm::store::parse_vector_file(*text);
    torn_seen += parsed.shape == VectorFileShape::Recovered;
    KeyedVectorFile reader(path);
    auto snap = reader.snapshot();
    if (file_holds(*snap, last)) {
      done = last;
    } else {
      ASSERT_TRUE(file_holds(*snap, last + 1)) << "round " << round << ": acknowledged " << last;
      done = last + 1;
    }
  }
  // What killed writers left behind is cleared by the next writer. A copy
  // is kept only of a file a writer's kill left torn (a load that dropped
  // bytes), never of a whole one.
  KeyedVectorFile next(path);
  next.update([](KeyedVectorFile::Changes&) {});
  for (const std::string& name : vm::list_dir(dir.path())) {
    if (name == "vectors.json") continue;
    ASSERT_EQ(name.rfind("vectors.json.corrupt-", 0), 0u) << name;
    EXPECT_EQ(vm::store::parse_vector_file(vm::read_file(dir / name)).shape, VectorFileShape::Recovered) << name;
  }
  EXPECT_GE(done, 200);  // every round acknowledged at least one change
  RecordProperty("torn_appends_recovered", torn_seen);
  History::distinct = 0;
}

INSTANTIATE_TEST_SUITE_P(KeyedVectorFile, KilledWriter, ::testing::Values(0, 3),
                         [](const auto& info) { return info.param ? "ReplacingFewKeys" : "AddingKeys"; });

// A change's ops on a model map (what a whole rewrite writes) and on the
// file: after each, the file read by Python's json.loads, by a new store
// and by a store that held the file loaded before the change (which reads
// only what was appended) is the model, in its key order; the file stays
// within about twice the compact file, and once rewritten has json.dump's
// bytes.
struct Op {
  char what;  // 'p' put, 'e' erase
  std::string key;
  std::vector<double> value;
};

std::string model_text(const vm::store::VectorEntries& m) {
  return vm::store::VectorFileWriter::text_of(m.size(), [&](size_t i, std::string& out) {
    auto it = m.nth(i);
    vm::store::append_vector_key(out, it->first);
    out += it->second->text;
  });
}

TEST(KeyedVectorFile, EverySequenceLoadsAsAWholeRewrite) {
  auto vec = [](double x) { return std::vector<double>{x, x / 3, -x * 1e16}; };
  std::vector<std::pair<const char*, std::vector<Op>>> cases = {
      {"adds then replacements", {{'p', "a", vec(1)}, {'p', "b", vec(2)}, {'p', "a", vec(3)}, {'p', "c", vec(4)},
                                  {'p', "b", vec(5)}}},
      {"one key replaced until compacted", {{'p', "a", vec(1)}, {'p', "a", vec(2)}, {'p', "a", vec(3)},
                                            {'p', "a", vec(4)}, {'p', "a", vec(5)}, {'p', "a", vec(6)}}},
      {"replacement after a removal", {{'p', "a", vec(1)}, {'p', "b", vec(2)}, {'p', "a", vec(3)}, {'e', "a", {}},
                                       {'p', "b", vec(4)}, {'p', "a", vec(5)}}},
      {"odd keys", {{'p', "caf\xc3\xa9", vec(1)}, {'p', "q\"\\", vec(2)}, {'p', "caf\xc3\xa9", vec(3)},
                    {'p', "", vec(4)}, {'p', "", vec(5)}}},
      {"many replaced among many", [&] {
         std::vector<Op> ops;
         for (int i = 0; i < 30; ++i) ops.push_back({'p', "k" + std::to_string(i), vec(i)});
         for (int i = 0; i < 60; ++i) ops.push_back({'p', "k" + std::to_string(i * 7 % 30), vec(100 + i)});
         return ops;
       }()},
  };
  for (const auto& [name, ops] : cases) {
    TempDir dir;
    const std::string path = dir / "agents/a/vectors.json";
    KeyedVectorFile writer(path), holder(path);
    vm::store::VectorEntries model;
    std::vector<std::string> files, wants;
    bool rewritten_seen = false;
    for (size_t i = 0; i < ops.size(); ++i) {
      holder.snapshot();  // loaded before the change
      const uint64_t reads = holder.reads();
      // Held open across the change, so no new file can take its inode
      // number: the same number after it is the same file.
      const vm::store::UniqueFd before(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      const Op& op = ops[i];
      writer.update([&](KeyedVectorFile::Changes& c) {
        if (op.what == 'e') c.erase(op.key);
        else c.put(op.key, vm::store::make_vector_entry(numbers(op.value)));
      });
      if (op.what == 'e') model.erase(op.key);
      else model[op.key] = vm::store::make_vector_entry(numbers(op.value));
      const std::string want = model_text(model);
      const std::string file = vm::read_file(path);
      SCOPED_TRACE(std::string(name) + ", op " + std::to_string(i));
      EXPECT_EQ(model_text(*holder.snapshot()), want);
      // An append (the same file grown) is read alone, never the whole file.
      const auto after = vm::store::file_stamp(path);
      if (before.valid() && after && vm::store::fd_stamp(before.get(), path).ino == after->ino) {
        EXPECT_EQ(holder.reads(), reads);
      }
      EXPECT_EQ(model_text(*KeyedVectorFile(path).snapshot()), want);
      EXPECT_LE(file.size(), 2 * want.size() + 100);
      if (file.size() == want.size()) {
        EXPECT_EQ(file, want);
        rewritten_seen = rewritten_seen || i > 0;
      }
      files.push_back(file);
      wants.push_back(want);
    }
    if (std::string(name) == "one key replaced until compacted") {
      EXPECT_TRUE(rewritten_seen);
    }
    // Python reads each file as the model's whole rewrite.
    vm::Json texts = vm::Json::array();
    for (const auto& f : files) texts.push_back(f);
    const std::string loaded = vmtest::run_python(
        "import json, sys\n"
        "for t in json.loads(sys.stdin.read()): sys.stdout.write(json.dumps(json.loads(t)) + '\\n')\n",
        vm::json_dumps(texts));
    std::string expected;
    for (const auto& w : wants) expected += w + "\n";
    EXPECT_EQ(loaded, expected) << name;
  }
}

// Entries of keys no one holds stay while appends leave them within
// the compaction rule counted as dead bytes, and go with the first rewrite:
// the compaction they bring on, or a removal. Ten entries of one size; the
// change replaces or removes k9.
TEST(KeyedVectorFile, UnheldEntriesGoWithTheFirstRewrite) {
  struct Case {
    const char* name;
    int unheld;  // k0 .. k<unheld - 1> are held by no one
    char what;   // 'p' put, 'e' erase
    bool held_keys_given;
    bool dropped;
  };
  const Case cases[] = {
      {"a few unheld, appended", 2, 'p', true, false},
      {"most unheld, compacted", 6, 'p', true, true},
      {"a few unheld, removal", 2, 'e', true, true},
      {"no held keys given keeps every entry", 9, 'p', false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir / "agents/a/vectors.json";
    KeyedVectorFile f(path);
    for (int i = 0; i < 10; ++i) put(f, "k" + std::to_string(i), {0.5 + i, 1.5});
    const auto before = vm::store::file_stamp(path);
    f.update([&](KeyedVectorFile::Changes& c) {
      if (k.held_keys_given)
        c.drop_unheld_on_rewrite([&](const KeyedVectorFile::Changes::KeyVisitor& visit) {
          for (int i = 9; i >= k.unheld; --i) visit("k" + std::to_string(i));
          visit("k9");     // a key given twice
          visit("other");  // a key the file does not hold
        });
      if (k.what == 'e') c.erase("k9");
      else c.put("k9", vm::store::make_vector_entry(numbers({9.25, 1.5})));
    });
    vm::store::VectorEntries model;
    for (int i = k.dropped ? k.unheld : 0; i < 9; ++i)
      model["k" + std::to_string(i)] = vm::store::make_vector_entry(numbers({0.5 + i, 1.5}));
    if (k.what == 'p') model["k9"] = vm::store::make_vector_entry(numbers({9.25, 1.5}));
    EXPECT_EQ(model_text(*f.snapshot()), model_text(model));
    EXPECT_EQ(model_text(*KeyedVectorFile(path).snapshot()), model_text(model));
    if (k.dropped) {
      EXPECT_EQ(vm::read_file(path), model_text(model));  // rewritten whole
    } else {
      EXPECT_EQ(vm::store::file_stamp(path)->ino, before->ino);  // appended in place
    }
  }
}

// The dead keys found once are reused while the held keys' version stays:
// two files given the same steps, one with a version (the kept counts) and
// one without (every key visited each time), must end every step with the
// same bytes. Steps: puts of held keys (new, and replacing with values of
// another length), puts of a dead key, removals, held keys dropped (a new
// version), another store's appends.
TEST(KeyedVectorFile, KeptCountsDecideAsAFullVisitWould) {
  TempDir dir;
  const std::string kept_path = dir / "kept/vectors.json", visited_path = dir / "visited/vectors.json";
  KeyedVectorFile kept(kept_path), visited(visited_path);
  std::set<std::string> held;
  uint64_t version = 1;
  std::mt19937 rng(7);
  auto value = [&](int n) {
    std::vector<double> v(1 + rng() % 4);
    for (double& x : v) x = (rng() % 100000) / 7.0 + n;
    return v;
  };
  auto change = [&](KeyedVectorFile& f, std::optional<uint64_t> v, const std::function<void(KeyedVectorFile::Changes&)>& fn) {
    f.update([&](KeyedVectorFile::Changes& c) {
      c.drop_unheld_on_rewrite([&](const KeyedVectorFile::Changes::KeyVisitor& visit) { for (const auto& k : held) visit(k); },
                               v);
      fn(c);
    });
  };
  int compactions = 0;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const int kind = static_cast<int>(rng() % 10);
    const std::string key = "m" + std::to_string(rng() % 40);
    const std::vector<double> v = value(step);
    std::function<void(KeyedVectorFile::Changes&)> fn;
    if (kind < 6) {  // a held key's vector
      if (held.insert(key).second) ++version;
      fn = [&](KeyedVectorFile::Changes& c) { c.put(key, vm::store::make_vector_entry(numbers(v))); };
    } else if (kind < 7) {  // a held key's vector replaced, the held set as it was
      if (held.empty()) continue;
      const std::string k = *std::next(held.begin(), static_cast<long>(rng() % held.size()));
      fn = [&, k](KeyedVectorFile::Changes& c) { c.put(k, vm::store::make_vector_entry(numbers(v))); };
    } else if (kind < 8) {  // a dead key put again, if the file holds one
      const auto snap = kept.snapshot();
      std::string dead;
      for (const auto& e : *snap)
        if (!held.count(e.first)) dead = e.first;
      if (dead.empty()) continue;
      fn = [&, dead](KeyedVectorFile::Changes& c) { c.put(dead, vm::store::make_vector_entry(numbers(v))); };
    } else if (kind < 9) {  // a held key dropped (its memory deleted): nothing written now
      if (held.erase(key)) ++version;
      continue;
    } else if (rng() % 2) {  // a removal
      fn = [&](KeyedVectorFile::Changes& c) { c.erase(key); };
    } else {  // another store appends a held key
      if (held.insert(key).second) ++version;
      put(*std::make_unique<KeyedVectorFile>(kept_path), key, v);
      put(*std::make_unique<KeyedVectorFile>(visited_path), key, v);
      continue;
    }
    const auto before = vm::store::file_stamp(kept_path);
    change(kept, version, fn);
    change(visited, std::nullopt, fn);
    ASSERT_EQ(vm::read_file(kept_path), vm::read_file(visited_path));
    const auto after = vm::store::file_stamp(kept_path);
    if (before && after && before->ino != after->ino) ++compactions;
    for (const auto& k : held) EXPECT_EQ(kept.snapshot()->count(k), visited.snapshot()->count(k));
  }
  EXPECT_GT(compactions, 5);
}

}  // namespace
