// Fast path for the large "object of number lists" files (vector files and
// the embedding cache): no JSON tree, same grammar, values and bytes as the
// generic reader and writer.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "base/json_numbers.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"

namespace vm {
namespace {

using namespace json_detail;

// Integers beyond 2**53 would not survive a trip through double; such files
// go to the generic reader, which keeps them exact.
constexpr int64_t kExactIntLimit = int64_t{1} << 53;

bool literal(std::string_view s, size_t i, std::string_view word) { return s.compare(i, word.size(), word) == 0; }

// The value of a float token when one IEEE operation gives it exactly
// rounded: its digits make an integer w below 2**53 and its decimal exponent
// q lies within +-22, so w and 10**|q| are both exact doubles and w * 10**q
// (or w / 10**-q) is rounded once, as the correctly rounded parse is. Most
// numbers a vector file holds qualify; false for the others.
bool exact_decimal(std::string_view t, double& v) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr uint64_t kExact = uint64_t{1} << 53;
  size_t i = 0;
  const bool neg = t[0] == '-';
  if (neg) ++i;
  uint64_t w = 0;
  int digits = 0, q = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (++digits > 19) return false;
    w = w * 10 + static_cast<uint64_t>(t[i] - '0');
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (++digits > 19) return false;
      w = w * 10 + static_cast<uint64_t>(t[i] - '0');
      --q;
    }
  }
  if (i < t.size()) {  // an exponent: e, sign, digits (scan_number checked the form)
    ++i;
    const bool eneg = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    int e = 0;
    for (; i < t.size(); ++i) {
      if (e > 1000) return false;
      e = e * 10 + (t[i] - '0');
    }
    q += eneg ? -e : e;
  }
  if (w > kExact || q < -22 || q > 22) return false;
  const double x = static_cast<double>(w);
  v = q < 0 ? x / kPow10[-q] : x * kPow10[q];
  if (neg) v = -v;
  return true;
}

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
    if (!exact_decimal(tok, v)) v = float_from_token(tok);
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

namespace {

// Texts below this size are parsed on one thread; larger ones are cut into
// pieces of at least this size, one per core.
constexpr size_t kPieceBytes = size_t{8} << 20;

// utf8_require_valid over the pieces at once. Pieces start on a character's
// first byte, and valid pieces join into valid text; when one is not, the
// whole text is checked again for the exact error.
void require_valid_utf8(std::string_view s) {
  const size_t pieces = piece_count(s.size(), kPieceBytes);
  if (pieces == 1) return utf8_require_valid(s);
  std::vector<size_t> cut(pieces + 1, s.size());
  for (size_t k = 0; k < pieces; ++k) {
    size_t at = s.size() / pieces * k;
    for (int back = 0; at > 0 && at < s.size() && back < 3 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
         ++back)
      ++at;
    cut[k] = k == 0 ? 0 : at;
  }
  std::vector<uint8_t> bad(pieces, 0);
  run_parallel(pieces, [&](size_t k) {
    try {
      utf8_require_valid(s.substr(cut[k], cut[k + 1] - cut[k]));
    } catch (const std::exception&) {
      bad[k] = 1;
    }
  });
  if (std::count(bad.begin(), bad.end(), 1)) utf8_require_valid(s);
}

// Entries from the one at `i` (its key's opening quote) on, until the object
// closes or the entry after the last one read would start at or past `stop`.
// `next` receives where that entry starts (or the text's end after a closed
// object). False when the text has another shape here.
bool read_entries(std::string_view s, size_t i, size_t stop, NumberListEntries& out, size_t& next) {
  const size_t n = s.size();
  std::string key;
  size_t hint = 0;
  for (;;) {
    if (i >= n || s[i] != '"') return false;
    parse_string(s, i, key);
    i = skip_ws(s, i);
    if (i >= n || s[i] != ':') return false;
    i = skip_ws(s, i + 1);
    if (i >= n || s[i] != '[') return false;
    out.emplace_back(std::move(key), NumberList{});
    NumberList& list = out.back().second;
    if (!read_list(s, i, list, hint)) return false;
    hint = list.values.size();
    i = skip_ws(s, i);
    if (i >= n) return false;
    if (s[i] == '}') {
      next = n;
      return skip_ws(s, i + 1) == n;
    }
    if (s[i] != ',') return false;
    i = skip_ws(s, i + 1);
    if (stop < n && i >= stop) {
      next = i;
      return true;
    }
  }
}

// Where to start a piece near `from`: the key after the next "], " (the
// compact form's separator). A guess: a key may hold that text too, which the
// piece before shows by not ending exactly there.
size_t guess_entry_start(std::string_view s, size_t from) {
  const size_t at = s.find("], \"", from);
  return at == std::string_view::npos ? s.size() : at + 3;
}

// Duplicate keys keep their first position and their last value, as
// json.loads.
void merge_duplicates(NumberListEntries& out) {
  std::unordered_map<std::string, size_t> index;
  index.reserve(out.size());
  size_t kept = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    const auto [it, inserted] = index.try_emplace(out[k].first, kept);
    if (!inserted) {
      out[it->second].second = std::move(out[k].second);
      continue;
    }
    if (kept != k) out[kept] = std::move(out[k]);
    ++kept;
  }
  out.resize(kept);
}

}  // namespace

bool parse_number_list_object(std::string_view s, NumberListEntries& out, size_t* read) {
  out.clear();
  if (read) *read = 0;
  require_valid_utf8(s);  // the generic reader's first check, with the same error
  const size_t n = s.size();
  size_t i = skip_ws(s, 0);
  if (i >= n || s[i] != '{') return false;
  i = skip_ws(s, i + 1);
  if (i < n && s[i] == '}') return skip_ws(s, i + 1) == n;

  // Large texts are read in pieces at once. Each piece begins where a guess
  // puts an entry; the guesses hold when every piece ends exactly where the
  // next begins (the first begins at a true entry, so each next one does).
  const size_t pieces = piece_count(n, kPieceBytes);
  std::vector<size_t> start{i};
  for (size_t k = 1; k < pieces; ++k) {
    size_t at = guess_entry_start(s, std::max(start.back() + 1, n / pieces * k));
    if (at >= n) break;
    start.push_back(at);
  }
  const size_t count = start.size();
  start.push_back(n);
  std::vector<NumberListEntries> parts(count);
  std::vector<size_t> next(count, 0);
  std::vector<uint8_t> ok(count, 0);
  auto read_piece = [&](size_t k) { ok[k] = read_entries(s, start[k], start[k + 1], parts[k], next[k]); };
  if (count == 1) read_piece(0);
  else run_parallel(count, read_piece);
  bool chained = true;
  for (size_t k = 0; k < count && chained; ++k) chained = ok[k] && next[k] == start[k + 1];
  if (!chained) {
    if (count == 1) return false;
    // A guess fell inside a key, or the text has another shape: one piece.
    parts.assign(1, NumberListEntries());
    size_t end = 0;
    if (!read_entries(s, i, n, parts[0], end) || end != n) return false;
  }
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  for (auto& p : parts)
    for (auto& e : p) out.push_back(std::move(e));
  if (read) *read = out.size();
  merge_duplicates(out);
  return true;
}

void dump_number_list_append(std::string& out, const NumberList& list) {
  // Numbers go through a stack buffer flushed in blocks: fewer appends than
  // one per number, and no zero-filled resize of the output.
  char buf[4096];
  char* p = buf;
  char* const limit = buf + sizeof buf - 400;  // room for the longest number (an integral double: 309 digits)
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
      // An integer held as a double; beyond int64 its exact value in decimal.
      p = std::fabs(v) < 0x1p63 ? std::to_chars(p, p + 24, static_cast<int64_t>(v)).ptr
                                : std::to_chars(p, p + 400, v, std::chars_format::fixed, 0).ptr;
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

Json number_list_json(const NumberList& values) {
  Json out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(values.values.size());
  for (size_t i = 0; i < values.values.size(); ++i) {
    const double v = values.values[i];
    if (values.is_int.empty() || !values.is_int[i]) {
      arr.emplace_back(v);
    } else if (std::fabs(v) < 0x1p63) {
      arr.emplace_back(static_cast<int64_t>(v));
    } else {
      char digits[400];
      const char* end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 0).ptr;
      arr.push_back(json_int_from_decimal(std::string_view(digits, end - digits)));
    }
  }
  return out;
}

}  // namespace vm
