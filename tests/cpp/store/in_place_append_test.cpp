// In-place appends cut short, by a crash (the shapes a power cut or a kill
// leaves, written here by hand) or by a write error (a file size limit, as
// a full disk): loading keeps every whole entry, and a failed append leaves
// the file as it was, so no later change loses what was acknowledged.
#include "store/in_place_append.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <string>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "coding/codeembeds/codeembeds.hpp"
#include "coding/codeembeds_support.hpp"
#include "store/atomic_write.hpp"
#include "store/keyed_vector_file.hpp"
#include "store/vector_file.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using vmtest::TempDir;

TEST(TornAppend, AVectorFileKeepsEveryWholeEntry) {
  const struct {
    std::string text;
    int entries;  // -1: a failed load
  } cases[] = {
      {R"({"a": [1.0], "b": [2.0],)", 2},           // the comma landed, the tail did not
      {R"({"a": [1.0], "b": [2.0], )", 2},          //
      {R"({"a": [1.0], "b": [2.0], "c": [3)", 2},   // a cut piece of the tail
      {R"({"a": [1.0], "b": [2.0], "c": [3.0])", 3},  // all but the closing brace
      {R"({"a": [1.0], "b": [2.0], "c": [3.0], "d)", 3},
      {R"({"a": [1.0]} "b": [2.)", 1},  // the tail landed, the comma did not
      {R"({"a": [1.0], "b\", ": [2.0], "c": [3)", 2},  // a separator inside a key
      {R"({"a": [1.0], x)", -1},
      {R"({"a": [1.0])", -1},  // no separator: not an append's shape
      {std::string(R"({"a": [1.0],)") + std::string(3, '\0'), -1},
      {R"([[1.0], [2.0],)", -1},  // not an object
  };
  for (const auto& c : cases) {
    try {
      auto parsed = vm::store::parse_vector_file(c.text);
      EXPECT_EQ(static_cast<int>(parsed.entries.size()), c.entries) << c.text;
      EXPECT_EQ(parsed.shape, vm::store::VectorFileShape::Recovered) << c.text;
    } catch (const vm::JsonDecodeError&) {
      EXPECT_EQ(c.entries, -1) << c.text;
    }
  }
}

TEST(TornAppend, ARecordListKeepsEveryWholeRecord) {
  // The memory database's record lists: "\n]" replaced by ",\n  {...}\n]".
  constexpr vm::store::AppendForm form{"\n]", ",\n  ", '{', "\n  }"};
  const std::string one = "[\n  {\n    \"id\": \"a\",\n    \"tags\": [\n      \"x\"\n    ]\n  }";
  const std::string two = one + ",\n  {\n    \"id\": \"b\"\n  }";
  const struct {
    std::string text;
    int records;  // -1: not a torn append
  } cases[] = {
      {two + ",\n", 2},
      {two + ",", 2},
      {two + ",\n  {\n    \"id\": \"c\",\n    \"tags\": [\n", 2},
      {two + ",\n  {\n    \"id\": \"c\"\n  }", 3},
      {two + "\n]  {\n    \"id\": \"c\"", 2},  // the tail landed first
      {two + "\n]\n  x", -1},
      {two + ", 5", -1},
      {"[1,", -1},  // not records in their indented form
  };
  for (const auto& c : cases) {
    int got = -1;
    for (const auto& torn : vm::store::find_torn_append(c.text, form)) {
      try {
        got = static_cast<int>(vm::json_loads(torn.text_of(c.text, form)).size());
        break;
      } catch (const vm::Error&) {
      }
    }
    EXPECT_EQ(got, c.records) << c.text;
  }
}

// A store on a vector file: open(root) gives an add (a failure may throw or
// be only logged) and a read of the keys, both on one store object, so
// adds after the first append in place.
struct VectorStore {
  const char* name;
  using Add = std::function<void(const std::string& key)>;
  using Keys = std::function<std::vector<std::string>()>;
  std::function<std::pair<Add, Keys>(const std::string& root)> open;
};

std::vector<VectorStore> vector_stores() {
  return {
      {"KeyedVectorFile",
       [](const std::string& root) {
         auto f = std::make_shared<vm::store::KeyedVectorFile>(root + "/agents/a/vectors.json",
                                                              vm::store::Durability::Bulk, root);
         return std::make_pair(VectorStore::Add([f](const std::string& key) {
                                 f->update([&](vm::store::KeyedVectorFile::Changes& c) {
                                   c.put(key, vm::store::make_vector_entry(
                                                  vm::NumberList{std::vector<double>(40, 0.5), {}}));
                                 });
                               }),
                               VectorStore::Keys([f] {
                                 std::vector<std::string> out;
                                 for (const auto& [k, v] : *f->snapshot()) out.push_back(k);
                                 return out;
                               }));
       }},
      {"Codeembeds",
       [](const std::string& root) {
         auto s = std::make_shared<vm::codeembeds::Codeembeds>(root, std::make_shared<codetest::FakeEmbedder>());
         return std::make_pair(VectorStore::Add([s](const std::string& key) {
                                 s->add_vector_raw("a", key,
                                                   vm::codeembeds::make_stored(std::vector<double>(40, 0.5)));
                               }),
                               VectorStore::Keys([s] {
                                 std::vector<std::string> out;
                                 for (const auto& [k, v] : *s->load_vectors("a")) out.push_back(k);
                                 return out;
                               }));
       }},
  };
}

TEST(FailedAppend, AFullDiskLosesNoAcknowledgedVector) {
  for (const VectorStore& s : vector_stores()) {
    SCOPED_TRACE(s.name);
    TempDir tmp;
    const std::string path = tmp / "agents/a/vectors.json";
    s.open(tmp.path()).first("k0");
    // In a child: after one more acknowledged vector, the file may not grow
    // past a few bytes more (as a disk that fills up), so the next appends
    // stop partway; each must leave the file as it was.
    EXPECT_TRUE(vmtest::run_in_children(1, [&](int) {
      auto [add, keys] = s.open(tmp.path());
      add("k1");
      const std::string acknowledged = vm::read_file(path);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = acknowledged.size() + 100;
      const rlimit r{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &r) != 0) throw 1;
      for (const char* key : {"k2", "k3"}) {
        try {
          add(key);
        } catch (const vm::OSErrorEx&) {
        }
        if (vm::read_file(path) != acknowledged) _exit(2);
      }
    }));
    auto [add, keys] = s.open(tmp.path());
    add("k4");  // space again
    EXPECT_EQ(keys(), (std::vector<std::string>{"k0", "k1", "k4"}));
  }
}

}  // namespace
