// In-place appends cut short, by a crash (the shapes a power cut or a kill
// leaves, written here by hand) or by a write error (a file size limit, as
// a full disk): loading keeps every whole entry, and a failed append leaves
// the file as it was, so no later change loses what was acknowledged.
#include "store/in_place_append.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <optional>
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

// The two forms that grow in place, each loaded as its stores load it.
struct Form {
  const char* name;
  vm::store::AppendForm form;
  bool recovered = false;  // the last load took a torn file back

  bool is_vector_file() const { return form.close == "}"; }
  // The keys (or record ids) loaded from a file's bytes; nullopt for a failed load.
  std::optional<std::vector<std::string>> load(std::string_view text) {
    std::vector<std::string> keys;
    try {
      if (is_vector_file()) {
        auto parsed = vm::store::parse_vector_file(text);
        recovered = parsed.shape == vm::store::VectorFileShape::Recovered;
        for (const auto& [k, v] : parsed.entries) keys.push_back(k);
        if (parsed.doc)
          for (auto it = parsed.doc->begin(); it != parsed.doc->end(); ++it) keys.push_back(it.key());
      } else {
        const vm::Json list = vm::store::parse_or_recover(text, form, recovered, vm::json_loads,
                                                          [](const vm::Json& v) { return v.is_array(); });
        for (const auto& r : list) keys.push_back(r.is_object() && r.contains("id") ? r["id"].get<std::string>() : "");
      }
    } catch (const vm::JsonDecodeError&) {
      return std::nullopt;
    }
    return keys;
  }
};

std::vector<Form> forms() {
  return {{"vector file", {"}", ", ", "]"}}, {"record list", {"\n]", ",\n  ", "\n  }"}}};
}

// A file of `before` entries and the same file after one append of two more.
std::pair<std::string, std::string> old_and_new(const Form& f) {
  if (f.is_vector_file()) {
    const std::string old = R"({"a": [1.0], "b]\"": [2.5, -3e-07]})";
    return {old, old.substr(0, old.size() - 1) + R"(, "c, \"d\": [": [4.0], "e": [NaN, 1e+300]})"};
  }
  vm::DumpOptions indent;
  indent.indent = 2;
  vm::Json list = vm::json_loads(R"([{"id": "a", "tags": ["x", "\n]"], "m": {"k": [1, {}]}}, {"id": "b"}])");
  const std::string old = vm::json_dumps(list, indent);
  list.push_back(vm::json_loads(R"({"id": "c", "text": "y\n  }\n]", "n": [-0.5, true, null]})"));
  list.push_back(vm::json_loads(R"({"id": "d"})"));
  return {old, vm::json_dumps(list, indent)};
}

TEST(TornAppend, EveryStateACrashLeavesLoadsWithTheEntriesBefore) {
  // One write of separator, entries and closing text over the old closing
  // text: a crash leaves each closing position old or new, any piece of the
  // rest, and then nothing or zero bytes up to the new size.
  for (Form& f : forms()) {
    SCOPED_TRACE(f.name);
    const auto [old, whole] = old_and_new(f);
    const size_t n = f.form.close.size(), at = old.size() - n;
    ASSERT_EQ(whole.substr(0, at), old.substr(0, at));
    const auto before = f.load(old).value();
    const auto after = f.load(whole).value();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 4u);
    int states = 0;
    for (unsigned pick = 0; pick < (1u << n); ++pick) {
      std::string mix;
      for (size_t k = 0; k < n; ++k) mix += (pick >> k & 1) ? whole[at + k] : old[at + k];
      for (size_t cut = at + n; cut <= whole.size(); ++cut) {
        for (bool zeros : {false, true}) {
          const std::string state =
              old.substr(0, at) + mix + whole.substr(at + n, cut - at - n) + std::string(zeros ? whole.size() - cut : 0, '\0');
          const auto got = f.load(state);
          ASSERT_TRUE(got) << testing::PrintToString(state);
          // The entries before, then whichever new ones are whole, in order.
          ASSERT_GE(got->size(), before.size()) << testing::PrintToString(state);
          EXPECT_EQ(*got, std::vector<std::string>(after.begin(), after.begin() + got->size()))
              << testing::PrintToString(state);
          // Bytes dropped (only the old file followed by space is JSON as it stands).
          const bool as_json = state == whole || (state.starts_with(old) && state.find_first_not_of(" \n", old.size()) ==
                                                                             std::string::npos);
          EXPECT_EQ(f.recovered, !as_json) << testing::PrintToString(state);
          ++states;
        }
      }
    }
    EXPECT_GT(states, 100);
  }
}

constexpr size_t kPage = 4096;

// A file of the form holding `old_count` small entries, the first padded
// with `pad` bytes, then `new_count` entries of a few KiB each; and where
// each of the new entries ends in it.
std::pair<std::string, std::vector<size_t>> file_of(const Form& f, size_t pad, int old_count, int new_count) {
  std::string out;
  std::vector<size_t> ends;
  if (f.is_vector_file()) {
    out = "{";
    for (int i = 0; i < old_count + new_count; ++i) {
      if (i > 0) out += ", ";
      out += "\"k" + std::to_string(i) + (i == 0 ? std::string(pad, 'p') : "") + "\": [";
      for (int k = 0; k < (i < old_count ? 2 : 700); ++k) out += k ? ", 0.25" : "-1.5e-05";
      out += "]";
      if (i >= old_count) ends.push_back(out.size());
    }
    return {out + "}", ends};
  }
  vm::DumpOptions indent;
  indent.indent = 2;
  vm::Json list = vm::Json::array();
  for (int i = 0; i < old_count + new_count; ++i) {
    vm::Json r = vm::json_loads(R"({"id": "", "text": "", "n": [1, {}]})");
    r["id"] = "r" + std::to_string(i);
    r["text"] = i == 0 ? std::string(pad, 'p') : std::string(i < old_count ? 5 : 3500, 'y');
    list.push_back(r);
    if (i >= old_count) ends.push_back(vm::json_dumps(list, indent).size() - f.form.close.size());
  }
  return {vm::json_dumps(list, indent), ends};
}

TEST(TornAppend, EveryPageStateOfAPowerCutLoadsWithTheEntriesBefore) {
  // A page cache writes the pages of an append back in any order: after a
  // power cut each page the append wrote holds its new bytes or its old
  // state (the old bytes below the old end, zeros beyond it), and the size
  // is the old one or the new one. The old file may end anywhere in its
  // last page: on the boundary, with its closing text split over two pages.
  for (Form& f : forms()) {
    for (size_t old_end : {size_t{0}, size_t{1}, size_t{2}, size_t{1500}}) {
      SCOPED_TRACE(std::string(f.name) + ", old file ending " + std::to_string(old_end) + " bytes into a page");
      const size_t unpadded = file_of(f, 0, 3, 0).first.size();
      const size_t pad = (kPage + old_end - unpadded % kPage) % kPage + kPage;
      const std::string old = file_of(f, pad, 3, 0).first;
      const auto [whole, ends] = file_of(f, pad, 3, 4);
      ASSERT_EQ(old.size() % kPage, old_end);
      const size_t at = old.size() - f.form.close.size();
      ASSERT_EQ(whole.substr(0, at), old.substr(0, at));
      const auto before = f.load(old).value();
      const auto after = f.load(whole).value();
      ASSERT_EQ(after.size(), before.size() + 4);
      const size_t first = at / kPage, pages = (whole.size() - 1) / kPage - first + 1;
      ASSERT_GE(pages, 4u);
      ASSERT_LE(pages, 7u);  // so every subset is tried
      for (unsigned written = 0; written < (1u << pages); ++written) {
        std::string state = old + std::string(whole.size() - old.size(), '\0');
        for (size_t p = 0; p < pages; ++p)
          if (written >> p & 1) {
            const size_t from = (first + p) * kPage, length = std::min(kPage, whole.size() - from);
            state.replace(from, length, whole, from, length);
          }
        for (bool grown : {false, true}) {
          const std::string s = grown ? state : state.substr(0, old.size());
          const auto got = f.load(s);
          ASSERT_TRUE(got) << "pages written " << written << (grown ? ", size grown" : "");
          // The entries before, then the new ones whole before the first
          // byte that is not the append's (past the closing positions, where
          // old bytes stand in for new ones).
          size_t same = old.size();
          while (same < s.size() && s[same] == whole[same]) ++same;
          size_t kept = before.size();
          for (size_t end : ends) kept += end <= same;
          EXPECT_EQ(*got, std::vector<std::string>(after.begin(), after.begin() + kept))
              << "pages written " << written << (grown ? ", size grown" : "");
          EXPECT_EQ(f.recovered, s != old && s != whole) << "pages written " << written;
        }
      }
    }
  }
}

TEST(TornAppend, DamageBeforeAWholeEntryOrTheClosingTextIsAFailedLoad) {
  auto both = forms();
  Form& vectors = both[0];
  Form& records = both[1];
  const std::string one = "[\n  {\n    \"id\": \"a\",\n    \"tags\": [\n      \"x\"\n    ]\n  }";
  const std::string two = one + ",\n  {\n    \"id\": \"b\"\n  }";
  const std::string five = two + ",\n  {\n    \"id\": \"c\"\n  },\n  {\n    \"id\": \"d\"\n  }\n]";
  // `text` followed by zero bytes up to a page boundary, and `off` more.
  auto page_gap = [](std::string text, size_t off) { return text + std::string(kPage - text.size() + off, '\0'); };
  const struct {
    Form& form;
    std::string text;
    int entries;  // -1: a failed load
  } cases[] = {
      // Torn appends.
      {vectors, R"({"a": [1.0], "b": [2.0],)", 2},
      {vectors, R"({"a": [1.0], "b": [2.0], "c": [3)", 2},
      {vectors, R"({"a": [1.0], "b": [2.0], "c": [3.0])", 3},  // all but the closing brace
      {vectors, R"({"a": [1.0]} "b": [2.)", 1},                // the old brace kept, the tail landed
      {vectors, R"({"a": [1.0], "b\", ": [2.0], "c": [3)", 2},  // a separator inside a key
      {vectors, std::string(R"({"a": [1.0],)") + std::string(3, '\0'), 1},  // zero bytes after the comma
      {records, two + ",\n", 2},
      {records, two + ",", 2},
      {records, two + ",\n  {\n    \"id\": \"c\",\n    \"tags\": [\n", 2},
      {records, two + ",\n  {\n    \"id\": \"c\"\n  }", 3},
      {records, two + "\n]  {\n    \"id\": \"c\"", 2},
      {records, two + ",]  {\n    \"id\": \"c\"\n  }\n]", 3},  // a torn closing text before a whole tail
      {records, two + "\n\n" + std::string(9, '\0'), 2},
      {vectors, page_gap(R"({"a": [1.0], "b": [2.0)", 0) + R"(, 3.0], "c": [4.0]})", 1},  // a page never written
      {vectors, page_gap(R"({"a": [1.0]})", 0) + R"("b": [2.0]})", 1},  // nor the page of the closing text
      // Not an append's shape.
      {vectors, R"({"a": [1.0], x)", -1},
      {vectors, R"({"a": [1.0])", -1},  // no separator
      {vectors, R"([[1.0], [2.0],)", -1},  // not an object
      {vectors, R"({"a": [1.0], "b": [2.x], "c": [3.0]})", -1},  // damage, then a whole entry
      {vectors, R"({"a": [1.0], "b"": [2.0], "c": [3.0]})", -1},
      {vectors, std::string(R"({"a": [1.0]})") + '\0' + R"( "b": [2.0]})", -1},  // zero bytes inside
      {vectors, page_gap(R"({"a": [1.0], "b": [2.0)", 1) + R"(, 3.0], "c": [4.0]})", -1},  // off the boundary
      {vectors, page_gap(R"({"a": [1.0]})", 1) + R"("b": [2.0]})", -1},
      {records, two + "\n]\n  x", -1},
      {records, two + ", 5", -1},
      {records, "[1,", -1},  // not records in their indented form
      {records, five.substr(0, one.size() + 14) + "Q" + five.substr(one.size() + 15), -1},  // inside the second
      {records, five.substr(0, five.size() - 6) + "]" + five.substr(five.size() - 5), -1},  // the last one's brace
  };
  for (const auto& c : cases) {
    const auto got = c.form.load(c.text);
    EXPECT_EQ(got ? static_cast<int>(got->size()) : -1, c.entries) << testing::PrintToString(c.text);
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
