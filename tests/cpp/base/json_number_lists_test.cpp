#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/errors.hpp"
#include "base/json.hpp"

namespace vm {
namespace {

// The fast writer's text for a whole map, laid out like json_dumps.
std::string dump_entries(const NumberListEntries& entries) {
  std::string out = "{";
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k) out += ", ";
    json_escape_append(out, entries[k].first);
    out += ": ";
    dump_number_list_append(out, entries[k].second);
  }
  return out + "}";
}

// Same keys, order, kinds and bits as the generic reader's value.
void expect_same_as_generic(const std::string& full_text, const NumberListEntries& entries) {
  const std::string text = full_text.substr(0, 80);  // for failure messages
  const Json v = json_loads(full_text);
  ASSERT_EQ(v.size(), entries.size()) << text;
  size_t k = 0;
  for (auto it = v.begin(); it != v.end(); ++it, ++k) {
    EXPECT_EQ(it.key(), entries[k].first);
    const NumberList& list = entries[k].second;
    ASSERT_EQ(it.value().size(), list.values.size()) << text;
    for (size_t j = 0; j < list.values.size(); ++j) {
      const Json& item = it.value()[j];
      const bool is_int = !list.is_int.empty() && list.is_int[j];
      EXPECT_EQ(item.is_number_integer(), is_int) << text;
      const double want = item.get<double>(), got = list.values[j];
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(std::memcmp(&want, &got, 8), 0) << text << " item " << j;
      }
    }
  }
  EXPECT_EQ(dump_entries(entries), json_dumps(v)) << text;
}

TEST(JsonNumberLists, AcceptedShapesMatchTheGenericPath) {
  const char* texts[] = {
      "{}",
      " { } ",
      R"({"a": []})",
      R"({"a": [0.1, -0.2, 1e-05, 1e16, 5e-324, -0.0]})",
      R"({"a": [1, 2.0, -0, 9007199254740992, -9007199254740992]})",
      R"({"a": [NaN, Infinity, -Infinity, 1e400, -1e-400]})",
      R"({"a": [1.0], "b": [2], "a": [3.5, 4]})",
      "{\n  \"x\\u00e9\\ud83d\\ude00\": [\n    1.5,\n    2\n  ]\n}",
      R"({"caf\u00e9":[1,2],"k\"q":[0.5]})",
  };
  for (const char* t : texts) {
    NumberListEntries entries;
    ASSERT_TRUE(parse_number_list_object(t, entries)) << t;
    expect_same_as_generic(t, entries);
  }
}

TEST(JsonNumberLists, OtherShapesFallBack) {
  const char* texts[] = {
      "[]", "null", R"({"a": null})", R"({"a": [[1]]})", R"({"a": ["1"]})", R"({"a": [true]})",
      R"({"a": {}})", R"({"a": [9007199254740993]})", R"({"a": [18446744073709551615]})",
      R"({"a": [1,]})", R"({"a": [1] x)", R"({"a": [1]} x)", R"({"a": [01]})", R"({"a" [1]})", "{", "",
  };
  for (const char* t : texts) {
    NumberListEntries entries;
    EXPECT_FALSE(parse_number_list_object(t, entries)) << t;
  }
}

TEST(JsonNumberLists, ErrorsAreTheGenericReadersErrors) {
  for (const std::string& t : {std::string("{\"a\xFF\": [1]}"), std::string(R"({"a\q": [1]})"),
                              std::string(R"({"\ud800": [1]})")}) {
    std::string fast, generic;
    NumberListEntries entries;
    try { parse_number_list_object(t, entries); } catch (const Error& e) { fast = e.what(); }
    try { json_loads(t); } catch (const Error& e) { generic = e.what(); }
    EXPECT_FALSE(fast.empty()) << t;
    EXPECT_EQ(fast, generic);
  }
}

// The shape the fast path must take: an object of arrays of numbers whose
// integers are exact as doubles.
bool fast_shape(const Json& v) {
  if (!v.is_object()) return false;
  for (const auto& kv : v.items()) {
    if (!kv.value().is_array()) return false;
    for (const Json& x : kv.value()) {
      if (!x.is_number()) return false;
      if (x.is_number_unsigned() && x.get<uint64_t>() > (uint64_t{1} << 53)) return false;
      if (x.is_number_integer() && !x.is_number_unsigned() &&
          std::llabs(x.get<int64_t>()) > (int64_t{1} << 53)) {
        return false;
      }
    }
  }
  return true;
}

// Random edits of a vector file: the fast path takes exactly the documents
// of its shape, with the generic values, and fails with the generic errors.
TEST(JsonNumberLists, AgreesWithTheGenericReaderOnMutatedFiles) {
  const std::string seed =
      R"({"m\u00e9m": [0.1, -2, 3e-5, NaN, -Infinity], "b": [], "c": [9007199254740992, 1E2, -0.0], "m\u00e9m": [1]})";
  const std::string palette = "{}[]\":, \n0123456789.eE+-NaIfinity\\u\xC3\xA9\x01";
  std::mt19937_64 rng(5);
  size_t accepted = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string t = seed;
    for (int e = 1 + static_cast<int>(rng() % 2); e > 0 && !t.empty(); --e) {
      const size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t.erase(at, 1 + rng() % 3); break;
        case 1: t.insert(at, 1, palette[rng() % palette.size()]); break;
        default: t[at] = palette[rng() % palette.size()]; break;
      }
    }
    NumberListEntries entries;
    std::string fast_error, generic_error;
    bool fast = false;
    try { fast = parse_number_list_object(t, entries); } catch (const Error& e) { fast_error = e.what(); }
    Json v;
    try { v = json_loads(t); } catch (const Error& e) { generic_error = e.what(); }
    if (!fast_error.empty()) {
      EXPECT_EQ(fast_error, generic_error) << t;
    } else if (fast) {
      ++accepted;
      ASSERT_TRUE(generic_error.empty()) << t;
      expect_same_as_generic(t, entries);
    } else if (generic_error.empty()) {
      EXPECT_FALSE(fast_shape(v)) << "fast path refused " << t;
    }
  }
  EXPECT_GT(accepted, 2000u);
}

TEST(JsonNumberLists, LargeRandomMapRoundTrips) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> f32(-1.0f, 1.0f);
  Json v = Json::object();
  for (int k = 0; k < 300; ++k) {
    Json list = Json::array();
    for (int j = 0; j < 64; ++j) {
      const uint64_t r = rng();
      if (r % 17 == 0) {
        list.push_back(static_cast<int64_t>(r % 2001) - 1000);
      } else if (r % 5 == 0) {
        double d;
        uint64_t bits = rng();
        std::memcpy(&d, &bits, 8);
        list.push_back(d);
      } else {
        list.push_back(static_cast<double>(f32(rng)));
      }
    }
    v["id-" + std::to_string(rng() % 1000)] = std::move(list);
  }
  const std::string text = json_dumps(v);
  NumberListEntries entries;
  ASSERT_TRUE(parse_number_list_object(text, entries));
  expect_same_as_generic(text, entries);
  EXPECT_EQ(dump_entries(entries), text);
}

}  // namespace
}  // namespace vm
