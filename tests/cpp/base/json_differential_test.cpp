// Our writer and reader against the machine's Python json module on many
// random values: Python reads our compact text and writes it back compact,
// with indent=2, key-sorted and both; ours must give the same bytes, and our
// reader must get the original values back from Python's texts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/json.hpp"
#include "base/text.hpp"
#include "support/python_oracle.hpp"

namespace vm {
namespace {

// Draws random Json trees from one seeded mt19937_64 stream, so a given seed always yields the
// same sequence of values. Containers appear only above depth 4, which bounds nesting.
class RandomJson {
 public:
  explicit RandomJson(uint64_t seed) : rng_(seed) {}

  Json value(int depth) {
    // At depth 4 or more the pick is 0..6, so only scalars are drawn. Below that, 7 and 8 give an
    // array and 9 gives an object, and integers and reals each get two of the ten picks.
    const int pick = below(depth >= 4 ? 7 : 10);
    switch (pick) {
      case 0: return nullptr;
      case 1: return below(2) == 1;
      case 2:
      case 3: return integer();
      case 4:
      case 5: return real();
      case 6: return text();
      case 7:
      case 8: {
        Json a = Json::array();
        // Draws zero to six children, each one level deeper.
        for (int k = below(7); k > 0; --k) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (int k = below(7); k > 0; --k) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

 private:
  // Returns a value in [0, n) by modulo of a 64-bit draw, so n must be positive.
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // Mixes small values with the edges of int64, uint64 and 2^53, the largest range where every
  // integer is exact as a double.
  Json integer() {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
    switch (below(7)) {
      case 0: return below(2001) - 1000;
      case 1: return kMin + below(3);
      case 2: return kMax - below(3);
      // kUMax minus 0..2 fits only as an unsigned integer.
      case 3: return kUMax - static_cast<uint64_t>(below(3));
      // 2^63 through 2^63+2 is just past int64's maximum, so it is stored unsigned.
      case 4: return (uint64_t{1} << 63) + static_cast<uint64_t>(below(3));
      // Gives 2^53-2 through 2^53+2; for example, below(5)=4 yields 2^53+2.
      case 5: return (int64_t{1} << 53) + below(5) - 2;
      // Reinterprets all 64 bits as signed, so either sign appears.
      default: return static_cast<int64_t>(rng_());
    }
  }

  double real() {
    // The fixed list holds signed zeros, the points where Python's repr switches between plain and
    // exponent notation (1e16, 1e-4, 1e-5), the smallest subnormal, the extremes, both infinities
    // and NaN.
    static const double fixed[] = {0.0,
                                   -0.0,
                                   1.0,
                                   1e15,
                                   1e16,
                                   9999999999999998.0,
                                   1e-5,
                                   1e-4,
                                   0.0001234,
                                   5e-324,
                                   -5e-324,
                                   DBL_MAX,
                                   -DBL_MAX,
                                   DBL_MIN,
                                   0.1,
                                   1e22,
                                   1e21,
                                   123.0,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN()};
    switch (below(5)) {
      case 0: return fixed[below(sizeof fixed / sizeof fixed[0])];
      case 1: {
        std::uniform_real_distribution<float> f(-1.0f, 1.0f);
        // A float widened to double has at most 24 significant bits, but its shortest double text
        // is often long.
        return static_cast<double>(f(rng_));
      }
      // Divides an integer in -100000..100000 by 10^0..10^7; for example, 12345 with below(8)=3
      // gives 12.345.
      case 2: return static_cast<double>(below(200001) - 100000) / std::pow(10.0, below(8));
      // Shifting right by 11 leaves 53 bits, which are exact in a double. Scaling by 2^-150
      // through 2^49 then spreads magnitudes over many decades.
      case 3: return std::ldexp(static_cast<double>(rng_() >> 11), below(200) - 150);
      default: {
        // Raw bit patterns include infinities and NaNs with arbitrary payloads.
        uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, 8);
        return d;  // any finite or non-finite pattern
      }
    }
  }

  // No case returns a surrogate (D800..DFFF), so every result can be UTF-8 encoded.
  char32_t code_point() {
    switch (below(10)) {
      // Control characters, which the JSON text must escape.
      case 0: return static_cast<char32_t>(below(0x20));
      // Picks one of six characters: quote, backslash, slash, DEL, space and apostrophe.
      case 1: return U"\"\\/\x7f '"[below(6)];
      case 2: return static_cast<char32_t>(0x80 + below(0x80));
      case 3: {
        static const char32_t edge[] = {0xFFFF, 0xFFFE, 0xFEFF,  0x2028,   0x2029,
                                        0xD7FF, 0xE000, 0x10000, 0x10FFFF, 0x1F600};
        return edge[below(10)];
      }
      case 4: {
        char32_t c;
        // Draws 0x100..0xFFFF and redraws on a surrogate.
        do c = static_cast<char32_t>(0x100 + below(0xFF00));
        while (c >= 0xD800 && c <= 0xDFFF);
        return c;
      }
      // Astral code points, which Python's json.dumps writes as surrogate-pair escapes.
      case 5: return static_cast<char32_t>(0x10000 + below(0x100000));
      // Printable ASCII, 0x20..0x7E.
      default: return static_cast<char32_t>(0x20 + below(0x5F));
    }
  }

  std::string text() {
    std::string s;
    // Up to eight code points; zero gives the empty string.
    for (int k = below(9); k > 0; --k) {
      utf8_append(s, code_point());
    }
    return s;
  }

  std::mt19937_64 rng_;
};

// Same kinds, same order, same bits (any NaN equals any NaN).
bool identical(const Json& a, const Json& b) {
  // Types must match exactly, so integer 1 and float 1.0 differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // NaN never equals itself under ==, so it is handled before the bit comparison.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t k = 0; k < a.size(); ++k) {
        if (!identical(a[k], b[k])) return false;
      }
      return true;
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Walks both objects in iteration order, so equal members in a different order fail.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

TEST(JsonDifferential, WriterAndReaderMatchPythonOnRandomValues) {
  constexpr int kCount = 100000;
  // A fixed seed makes any failure reproducible.
  RandomJson gen(0x5EEDF00D);
  std::vector<Json> values;
  values.reserve(kCount);
  std::string input;
  for (int k = 0; k < kCount; ++k) {
    values.push_back(gen.value(0));
    // Writes one compact text per line. Python splits on newlines and drops the empty piece after
    // the last one.
    json_dump_append(input, values.back());
    input += '\n';
  }
  // Python writes four texts per value, each ended by a NUL byte. A raw NUL cannot appear in JSON
  // output, because control characters are escaped.
  const std::string out = vmtest::run_python(R"(
import json, sys
lines = sys.stdin.read().split("\n")[:-1]
parts = []
for line in lines:
    v = json.loads(line)
    parts.append(json.dumps(v))
    parts.append(json.dumps(v, indent=2))
    parts.append(json.dumps(v, sort_keys=True))
    parts.append(json.dumps(v, indent=2, sort_keys=True))
sys.stdout.write("\0".join(parts) + "\0")
)",
                                             input);
  // These options mirror Python's four dumps calls, in the same order.
  DumpOptions indented, sorted, indented_sorted;
  indented.indent = 2;
  sorted.sort_keys = true;
  indented_sorted.indent = 2;
  indented_sorted.sort_keys = true;
  size_t pos = 0, mismatches = 0;
  auto next = [&]() {
    const size_t end = out.find('\0', pos);
    std::string piece = out.substr(pos, end - pos);
    pos = end + 1;
    return piece;
  };
  // Counts every mismatch but reports only the first ten.
  auto check = [&](bool ok, const char* what, int k) {
    if (!ok && ++mismatches <= 10) ADD_FAILURE() << what << " differs for value " << k << ": " << json_dumps(values[k]);
  };
  for (int k = 0; k < kCount; ++k) {
    const std::string py_compact = next(), py_indent = next(), py_sorted = next(), py_indent_sorted = next();
    ASSERT_LE(pos, out.size());
    const std::string ours = json_dumps(values[k]);
    check(ours == py_compact, "compact", k);
    check(json_dumps(values[k], indented) == py_indent, "indent=2", k);
    check(json_dumps(values[k], sorted) == py_sorted, "sort_keys", k);
    check(json_dumps(values[k], indented_sorted) == py_indent_sorted, "indent=2, sort_keys", k);
    // The compact text must read back to the exact original value, bits included.
    check(identical(json_loads(py_compact), values[k]), "read compact", k);
    // Reading the indented text and writing it compactly must reproduce our compact text, so
    // layout must not change the value.
    check(json_dumps(json_loads(py_indent)) == ours, "read indent=2", k);
    // Sorted order differs from insertion order, so the read is checked by writing it sorted
    // again.
    check(json_dumps(json_loads(py_sorted), sorted) == py_sorted, "read sort_keys", k);
  }
  // Every piece must be consumed: exactly four per value.
  EXPECT_EQ(pos, out.size());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace vm
