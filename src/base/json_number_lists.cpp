// Fast path for the large "object of number lists" files (vector files and
// the embedding cache): no JSON tree, same grammar, values and bytes as the
// generic reader and writer.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "base/text.hpp"

namespace vm {
namespace {

using namespace json_detail;

// Integers beyond 2**53 would not survive a trip through double; such files
// go to the generic reader, which keeps them exact.
constexpr int64_t kExactIntLimit = int64_t{1} << 53;

bool literal(std::string_view s, size_t i, std::string_view word) { return s.compare(i, word.size(), word) == 0; }

// Reads one number at i into v. False when there is something else there.
bool read_number(std::string_view s, size_t& i, double& v, bool& is_int) {
  is_int = false;
  const char c = s[i];
  if (c == 'N' && literal(s, i, "NaN")) {
    v = std::numeric_limits<double>::quiet_NaN();
    i += 3;
    return true;
  }
  if (c == 'I' && literal(s, i, "Infinity")) {
    v = std::numeric_limits<double>::infinity();
    i += 8;
    return true;
  }
  if (c == '-' && literal(s, i, "-Infinity")) {
    v = -std::numeric_limits<double>::infinity();
    i += 9;
    return true;
  }
  const NumberToken t = scan_number(s, i);
  if (!t.ok) return false;
  const std::string_view tok = s.substr(i, t.end - i);
  if (t.is_float) {
    v = float_from_token(tok);
  } else {
    int64_t n;
    const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), n);
    if (r.ec != std::errc() || n > kExactIntLimit || n < -kExactIntLimit) return false;
    v = static_cast<double>(n);
    is_int = true;
  }
  i = t.end;
  return true;
}

// Reads "[n, n, ...]" at i (s[i] == '[').
bool read_list(std::string_view s, size_t& i, NumberList& list, size_t size_hint) {
  const size_t n = s.size();
  list.values.clear();
  list.is_int.clear();
  list.values.reserve(size_hint);
  i = skip_ws(s, i + 1);
  if (i < n && s[i] == ']') {
    ++i;
    return true;
  }
  for (;;) {
    if (i >= n) return false;
    double v;
    bool is_int;
    if (!read_number(s, i, v, is_int)) return false;
    list.values.push_back(v);
    // Kinds are recorded from the first integer on; all-float lists keep none.
    if (is_int || !list.is_int.empty()) {
      list.is_int.resize(list.values.size() - 1, false);
      list.is_int.push_back(is_int);
    }
    i = skip_ws(s, i);
    if (i >= n) return false;
    if (s[i] == ']') {
      ++i;
      return true;
    }
    if (s[i] != ',') return false;
    i = skip_ws(s, i + 1);
  }
}

}  // namespace

bool parse_number_list_object(std::string_view s, NumberListEntries& out) {
  out.clear();
  utf8_require_valid(s);  // the generic reader's first check, with the same error
  const size_t n = s.size();
  size_t i = skip_ws(s, 0);
  if (i >= n || s[i] != '{') return false;
  i = skip_ws(s, i + 1);
  if (i < n && s[i] == '}') return skip_ws(s, i + 1) == n;

  // Duplicate keys: first position, last value.
  std::unordered_map<std::string, size_t> index;
  std::string key;
  size_t hint = 0;
  for (;;) {
    if (i >= n || s[i] != '"') return false;
    parse_string(s, i, key);
    i = skip_ws(s, i);
    if (i >= n || s[i] != ':') return false;
    i = skip_ws(s, i + 1);
    if (i >= n || s[i] != '[') return false;
    const auto [it, inserted] = index.try_emplace(key, out.size());
    if (inserted) out.emplace_back(std::move(key), NumberList{});
    NumberList& list = out[it->second].second;
    if (!read_list(s, i, list, hint)) return false;
    hint = list.values.size();
    i = skip_ws(s, i);
    if (i >= n) return false;
    if (s[i] == '}') return skip_ws(s, i + 1) == n;
    if (s[i] != ',') return false;
    i = skip_ws(s, i + 1);
  }
}

void dump_number_list_append(std::string& out, const NumberList& list) {
  // Numbers go through a stack buffer flushed in blocks: fewer appends than
  // one per number, and no zero-filled resize of the output.
  char buf[4096];
  char* p = buf;
  char* const limit = buf + sizeof buf - 80;  // room for the longest number
  *p++ = '[';
  const size_t n = list.values.size();
  const bool any_int = !list.is_int.empty();
  out.reserve(out.size() + n * 21 + 2);
  for (size_t k = 0; k < n; ++k) {
    if (p > limit) {
      out.append(buf, p);
      p = buf;
    }
    if (k) {
      *p++ = ',';
      *p++ = ' ';
    }
    const double v = list.values[k];
    if (any_int && list.is_int[k]) {
      p = std::to_chars(p, p + 24, static_cast<int64_t>(v)).ptr;
    } else if (std::isnan(v)) {
      std::memcpy(p, "NaN", 3);
      p += 3;
    } else if (std::isinf(v)) {
      const char* t = v > 0 ? "Infinity" : "-Infinity";
      const size_t len = v > 0 ? 8 : 9;
      std::memcpy(p, t, len);
      p += len;
    } else {
      p = write_finite_float(p, v);
    }
  }
  *p++ = ']';
  out.append(buf, p);
}

}  // namespace vm
