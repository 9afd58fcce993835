/*
 * Tests parse_number_list_object, a fast reader for objects whose members are all arrays of
 * numbers, against json_loads. On a fitting text the fast reader returns true and fills entries
 * with keys, doubles and integer flags. On any other shape it returns false so the caller can fall
 * back. On a malformed text it throws the generic reader's exact Error message. dump_entries
 * rebuilds the text with json_escape_append and dump_number_list_append, and it must match
 * json_dumps. The cases cover fixed shapes, error texts, random edits, large maps, multi-megabyte
 * texts read in pieces, and number spellings near the limits of fast decimal conversion.
 */
#include <gtest/gtest.h>

#include <charconv>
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
    // Puts a separator before every entry but the first, matching the ", " and ": " layout
    // json_dumps uses.
    if (k) out += ", ";
    json_escape_append(out, entries[k].first);
    out += ": ";
    dump_number_list_append(out, entries[k].second);
  }
  return out + "}";
}

// Same keys, order, kinds and bits as the generic reader's value.
void expect_same_as_generic(const std::string& full_text, const NumberListEntries& entries) {
  // The first 80 characters are kept only to label failures.
  const std::string text = full_text.substr(0, 80);  // for failure messages
  const Json v = json_loads(full_text);
  // Entry k must match the k-th member in the generic value's order. Repeated keys, as in "a"
  // twice, must therefore fold the same way in both readers.
  ASSERT_EQ(v.size(), entries.size()) << text;
  size_t k = 0;
  for (auto it = v.begin(); it != v.end(); ++it, ++k) {
    EXPECT_EQ(it.key(), entries[k].first);
    const NumberList& list = entries[k].second;
    ASSERT_EQ(it.value().size(), list.values.size()) << text;
    for (size_t j = 0; j < list.values.size(); ++j) {
      const Json& item = it.value()[j];
      // An empty is_int means every item is a double; otherwise it holds one flag per item.
      const bool is_int = !list.is_int.empty() && list.is_int[j];
      EXPECT_EQ(item.is_number_integer(), is_int) << text;
      // Integers are compared after conversion to double. Accepted integers stay within 2^53, so
      // the conversion is exact.
      const double want = item.get<double>(), got = list.values[j];
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        // A byte comparison, so 0.0 and -0.0 count as different.
        EXPECT_EQ(std::memcmp(&want, &got, 8), 0) << text << " item " << j;
      }
    }
  }
  // The fast writer must give the generic writer's bytes.
  EXPECT_EQ(dump_entries(entries), json_dumps(v)) << text;
}

TEST(JsonNumberLists, AcceptedShapesMatchTheGenericPath) {
  // Accepted texts cover whitespace, an empty map and list, -0, ±2^53, NaN and infinities,
  // exponents beyond double range, a repeated key, and escapes including a surrogate pair.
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
  // Each text must return false without throwing. They include non-object tops, non-array members,
  // nested or non-number items, 2^53+1 and uint64's maximum (not exact as doubles), and syntax
  // faults such as a trailing comma, a leading zero, a missing colon, trailing text and empty
  // input.
  const char* texts[] = {
      "[]",
      "null",
      R"({"a": null})",
      R"({"a": [[1]]})",
      R"({"a": ["1"]})",
      R"({"a": [true]})",
      R"({"a": {}})",
      R"({"a": [9007199254740993]})",
      R"({"a": [18446744073709551615]})",
      R"({"a": [1,]})",
      R"({"a": [1] x)",
      R"({"a": [1]} x)",
      R"({"a": [01]})",
      R"({"a" [1]})",
      "{",
      "",
  };
  for (const char* t : texts) {
    NumberListEntries entries;
    EXPECT_FALSE(parse_number_list_object(t, entries)) << t;
  }
}

TEST(JsonNumberLists, ErrorsAreTheGenericReadersErrors) {
  // Keys with an invalid UTF-8 byte, an unknown escape and a lone surrogate escape.
  for (const std::string& t :
       {std::string("{\"a\xFF\": [1]}"), std::string(R"({"a\q": [1]})"), std::string(R"({"\ud800": [1]})")}) {
    std::string fast, generic;
    NumberListEntries entries;
    try {
      parse_number_list_object(t, entries);
    } catch (const Error& e) {
      fast = e.what();
    }
    try {
      json_loads(t);
    } catch (const Error& e) {
      generic = e.what();
    }
    // An empty message means the fast reader did not throw.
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
      // Accepts magnitudes up to 2^53; for example, 2^53 passes and 2^53+1 fails.
      if (x.is_number_unsigned() && x.get<uint64_t>() > (uint64_t{1} << 53)) return false;
      if (x.is_number_integer() && !x.is_number_unsigned() && std::llabs(x.get<int64_t>()) > (int64_t{1} << 53)) {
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
  // Inserted or overwritten bytes come from JSON structure, number characters, escape parts, a
  // two-byte é and the control byte 0x01.
  const std::string palette = "{}[]\":, \n0123456789.eE+-NaIfinity\\u\xC3\xA9\x01";
  std::mt19937_64 rng(5);
  size_t accepted = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string t = seed;
    // One or two edits per text. Each erases 1..3 bytes, inserts one byte or overwrites one byte.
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
    try {
      fast = parse_number_list_object(t, entries);
    } catch (const Error& e) {
      fast_error = e.what();
    }
    Json v;
    try {
      v = json_loads(t);
    } catch (const Error& e) {
      generic_error = e.what();
    }
    // If the fast reader threw, the generic reader must throw the same message. If it accepted,
    // the generic reader must succeed with the same value. If it refused a text the generic reader
    // reads, that value must fall outside the fast shape. Texts both readers reject without a fast
    // throw are not compared.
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
  // At least a tenth of the 20000 texts must be accepted, so the value comparisons actually run.
  EXPECT_GT(accepted, 2000u);
}

// 300 keys are drawn from 1000 ids, so a repeat replaces an earlier list. Items are small integers
// when r%17==0, raw bit patterns (NaN and infinities included) when r%5==0, and float32 values
// otherwise.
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
  // Text written by json_dumps passes through the fast reader and writer byte for byte.
  EXPECT_EQ(dump_entries(entries), text);
}

// Texts of many megabytes are read in pieces at once, each starting where a
// guess puts an entry. The result is the one-piece result whatever the keys
// hold (a key may hold the very separator the guesses look for), and faults
// anywhere give the generic reader's error.
TEST(JsonNumberLists, LargeTextsReadInPiecesAgreeWithTheGenericReader) {
  std::mt19937_64 rng(11);
  // Builds 1400 entries of 768 numbers. Keys cycle through k0..k1299, so the last 100 repeat
  // earlier keys and 1300 distinct keys remain.
  auto big_text = [&](const std::string& key_part) {
    NumberListEntries entries;
    for (int e = 0; e < 1400; ++e) {
      NumberList list;
      for (int j = 0; j < 768; ++j)
        list.values.push_back(static_cast<float>(std::ldexp(double(rng() % 100000) - 50000, -17)));
      entries.emplace_back("k" + std::to_string(e % 1300) + key_part, std::move(list));  // later keys repeat
    }
    return dump_entries(entries);
  };
  // "], " in a key puts the separator the guesses look for inside the key.
  for (const std::string key_part : {"", "], "}) {
    const std::string text = big_text(key_part);
    // The text must exceed 17 MiB.
    ASSERT_GT(text.size(), size_t{17} << 20);
    NumberListEntries entries;
    ASSERT_TRUE(parse_number_list_object(text, entries));
    EXPECT_EQ(entries.size(), 1300u);
    expect_same_as_generic(text, entries);
  }
  {
    // A guess that lands inside a long key, right after its closing quote.
    const std::string text = "{\"a\": [1], \"" + std::string(size_t{17} << 20, 'z') + "], \": [2], \"b\": [3.5]}";
    NumberListEntries entries;
    ASSERT_TRUE(parse_number_list_object(text, entries));
    ASSERT_EQ(entries.size(), 3u);
    // The middle entry, with the long key, must hold [2].
    EXPECT_EQ(entries[1].second.values, std::vector<double>{2});
    EXPECT_EQ(entries[2].first, "b");
  }
  std::string text = big_text("");
  struct Fault {
    const char* what;
    size_t at;
    std::string bytes;
  };
  // Each fault overwrites bytes in place. It puts an invalid byte 1000 bytes from the end,
  // replaces the closing brace with an unfinished entry, or puts a '+' in the middle.
  const std::vector<Fault> faults = {
      {"invalid UTF-8 late in the text", text.size() - 1000, "\xFF"},
      {"a torn tail", text.size() - 1, ", \"k\": [1"},
      {"a number cut in two", text.size() / 2, "+"},
  };
  for (const Fault& f : faults) {
    std::string t = text;
    t.replace(f.at, f.bytes.size(), f.bytes);
    std::string fast_error, generic_error;
    bool fast = false;
    try {
      // The entries are discarded; only whether the call throws or refuses matters.
      fast = parse_number_list_object(t, *std::make_unique<NumberListEntries>());
    } catch (const Error& e) {
      fast_error = e.what();
    }
    try {
      json_loads(t);
    } catch (const Error& e) {
      generic_error = e.what();
    }
    EXPECT_FALSE(generic_error.empty()) << f.what;
    // The fast reader may throw the generic message or refuse, but it must not accept.
    if (!fast_error.empty()) EXPECT_EQ(fast_error, generic_error) << f.what;
    else EXPECT_FALSE(fast) << f.what;
  }
}

// Numbers in every form a file may hold read to the generic reader's bits:
// the digits and exponents around the limits of the one-operation path
// (19 digits, 2**53, 10**+-22) and float32 values as repr writes them.
TEST(JsonNumberLists, NumbersReadToTheGenericBits) {
  std::mt19937_64 rng(17);
  std::vector<std::string> tokens = {"0.0",
                                     "-0.0",
                                     "9007199254740992.0",
                                     "9007199254740993.0",
                                     "1e22",
                                     "1e23",
                                     "1.5e-22",
                                     "1.5e-23",
                                     "1234567890123456789.0",
                                     "12345678901234567890.0",
                                     "0.1e-21",
                                     "-4.9e-324",
                                     "1.7976931348623157e308",
                                     "123.456E+5",
                                     "5e-1"};
  for (int k = 0; k < 20000; ++k) {
    char buf[64];
    // A 24-bit mantissa scaled by 2^-50..2^9. to_chars writes its shortest double text, and the
    // sign alternates with k.
    const float f = std::ldexp(static_cast<float>(rng() % (1u << 24)), static_cast<int>(rng() % 60) - 50);
    tokens.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, static_cast<double>(k % 2 ? -f : f)).ptr);
    // Takes a digit string below 10^17, uses its first 1..3 digits as the integer part and the
    // whole string as the fraction, then adds an exponent of -25..24. For example, "4821" taking 2
    // digits becomes "48.4821e-3".
    std::string digits = std::to_string(rng() % 100000000000000000ull);
    tokens.push_back(digits.substr(0, 1 + rng() % 3) + "." + digits + "e" +
                     std::to_string(static_cast<int>(rng() % 50) - 25));
  }
  std::string text = "{\"v\": [";
  for (size_t k = 0; k < tokens.size(); ++k) text += (k ? ", " : "") + tokens[k];
  text += "]}";
  NumberListEntries entries;
  // All 40015 tokens sit in one list under one key.
  ASSERT_TRUE(parse_number_list_object(text, entries));
  expect_same_as_generic(text, entries);
}

}  // namespace
}  // namespace vm
