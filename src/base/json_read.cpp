// json.loads: Python's grammar, error texts and error positions, read
// iteratively so deep nesting cannot overflow the stack.
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "base/json_numbers.hpp"
#include "base/text.hpp"

namespace vm {
namespace json_detail {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes copied unchanged from a string literal: not a quote, backslash or
// control character.
struct StringPlainTable {
  bool plain[256];
  constexpr StringPlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr StringPlainTable kStrPlain;

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[at]; the caller checked they are in range. Errors
// point at the "u", as Python's do.
unsigned read_hex4(std::string_view s, size_t at) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[at + k]);
    if (h < 0) throw JsonDecodeError("Invalid \\uXXXX escape", s, at - 1);
    v = (v << 4) | static_cast<unsigned>(h);
  }
  return v;
}

// Bytes from `p` to the quote that ends the literal (one not escaped by an
// odd run of backslashes), or to the end of the text: the decoded text is
// never longer, so one allocation holds it.
size_t literal_length_bound(std::string_view s, size_t p) {
  const char* const base = s.data();
  const char* const end = base + s.size();
  const char* q = base + p;
  while (q < end) {
    const char* quote = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    if (!quote) break;
    size_t slashes = 0;
    for (const char* b = quote; b > base + p && b[-1] == '\\'; --b) ++slashes;
    if (slashes % 2 == 0) return static_cast<size_t>(quote - (base + p));
    q = quote + 1;
  }
  return static_cast<size_t>(end - (base + p));
}

}  // namespace

[[noreturn]] void throw_depth(const char* while_doing) { throw_recursion(while_doing); }

void parse_string(std::string_view s, size_t& i, std::string& out) {
  const size_t begin = i;
  const size_t n = s.size();
  size_t p = i + 1;
  // Python keeps a lone surrogate escape; UTF-8 cannot hold one, so it is an
  // error here. It is reported once the literal is read, so any error Python
  // would report inside the literal comes first.
  size_t unpaired = std::string_view::npos;
  out.clear();
  out.reserve(literal_length_bound(s, p));
  for (;;) {
    const size_t run = p;
    // Sixteen bytes at a time while none is a quote, backslash or control.
    while (p + 16 <= n) {
      const unsigned m = reader_specials16(s.data() + p);
      if (m) {
        p += static_cast<size_t>(__builtin_ctz(m));
        break;
      }
      p += 16;
    }
    while (p < n && kStrPlain.plain[static_cast<unsigned char>(s[p])]) ++p;
    out.append(s.data() + run, p - run);
    if (p >= n) throw JsonDecodeError("Unterminated string starting at", s, begin);
    const char c = s[p];
    if (c == '"') {
      ++p;
      break;
    }
    if (c != '\\') throw JsonDecodeError("Invalid control character at", s, p);
    if (p + 1 >= n) throw JsonDecodeError("Unterminated string starting at", s, begin);
    const char e = s[p + 1];
    if (e != 'u') {
      char v;
      switch (e) {
        case '"': v = '"'; break;
        case '\\': v = '\\'; break;
        case '/': v = '/'; break;
        case 'b': v = '\b'; break;
        case 'f': v = '\f'; break;
        case 'n': v = '\n'; break;
        case 'r': v = '\r'; break;
        case 't': v = '\t'; break;
        default: throw JsonDecodeError("Invalid \\escape", s, p);
      }
      out += v;
      p += 2;
      continue;
    }
    const size_t u = p + 1;
    // Python wants at least one character after the four digits.
    if (u + 5 >= n) throw JsonDecodeError("Invalid \\uXXXX escape", s, u);
    unsigned cp = read_hex4(s, u + 1);
    p = u + 5;
    bool lone = false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p + 6 < n && s[p] == '\\' && s[p + 1] == 'u') {
        const unsigned lo = read_hex4(s, p + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          p += 6;
        } else {
          lone = true;
        }
      } else {
        lone = true;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      if (unpaired == std::string_view::npos) unpaired = u;
      continue;
    }
    utf8_append(out, cp);
  }
  if (unpaired != std::string_view::npos) {
    throw JsonDecodeError("Unpaired surrogate in \\uXXXX escape", s, unpaired);
  }
  i = p;
}

NumberToken scan_number(std::string_view s, size_t b) {
  const size_t n = s.size();
  size_t i = b;
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return {};
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (++i < n && is_digit(s[i])) {
    }
  } else {
    return {};
  }
  bool is_float = false;
  if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
    i += 2;
    while (i < n && is_digit(s[i])) ++i;
    is_float = true;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < n && is_digit(s[j])) {
      while (j < n && is_digit(s[j])) ++j;
      i = j;
      is_float = true;
    }
  }
  return {i, is_float, true};
}

double float_from_token(std::string_view t) {
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec != std::errc::result_out_of_range) return v;
  // from_chars leaves the value unset here; float() gives +-inf above the
  // range and +-0.0 below it. The decimal magnitude of the first non-zero
  // digit tells which side we are on.
  const bool neg = t[0] == '-';
  size_t i = neg ? 1 : 0;
  int64_t mag = 0;
  bool seen = false, in_fraction = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!seen && t[i] == '0') {
      if (in_fraction) --mag;
      continue;
    }
    seen = true;
    if (!in_fraction) ++mag;
  }
  int64_t exp = 0;
  if (i < t.size()) {
    ++i;
    bool eneg = false;
    if (t[i] == '+' || t[i] == '-') eneg = t[i++] == '-';
    for (; i < t.size(); ++i) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), int64_t{1} << 40);
    if (eneg) exp = -exp;
  }
  const double r2 = mag + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -r2 : r2;
}

}  // namespace json_detail

namespace {

using namespace json_detail;

// Containers are built bottom-up: the members of every open container wait
// on two shared stacks and are moved into an exactly sized container when it
// closes. No pointers into growing containers, no repeated regrowth.
struct Frame {
  bool is_object;
  size_t values_from;  // first pending value of this container
  size_t keys_from;    // first pending key (objects)
};

constexpr size_t kLinearDedupMax = 16;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s), n_(s.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Json parse() {
    size_t i = skip_ws(s_, 0);
    for (;;) {
      if (i >= n_) throw JsonDecodeError("Expecting value", s_, i);
      const char c = s_[i];
      if (c == '{' || c == '[') {
        const bool obj = c == '{';
        if (stack_.size() >= kMaxDepth) {
          throw_depth(obj ? " while decoding a JSON object from a unicode string"
                          : " while decoding a JSON array from a unicode string");
        }
        stack_.push_back(Frame{obj, values_.size(), keys_.size()});
        i = skip_ws(s_, i + 1);
        if (i < n_ && s_[i] == (obj ? '}' : ']')) {
          ++i;
          close();
        } else {
          if (obj) read_key(i);
          continue;
        }
      } else {
        scalar(i);
      }
      // A value is complete: close finished containers, then move on to
      // the next element.
      for (;;) {
        if (stack_.empty()) {
          i = skip_ws(s_, i);
          if (i != n_) throw JsonDecodeError("Extra data", s_, i);
          return std::move(values_.back());
        }
        const Frame& f = stack_.back();
        const char close_char = f.is_object ? '}' : ']';
        i = skip_ws(s_, i);
        if (i < n_ && s_[i] == close_char) {
          ++i;
          close();
          continue;
        }
        if (i >= n_ || s_[i] != ',') throw JsonDecodeError("Expecting ',' delimiter", s_, i);
        const size_t comma = i;
        i = skip_ws(s_, i + 1);
        if (i < n_ && s_[i] == close_char) {
          throw JsonDecodeError(f.is_object ? "Illegal trailing comma before end of object"
                                            : "Illegal trailing comma before end of array",
                                s_, comma);
        }
        if (f.is_object) read_key(i);
        break;
      }
    }
  }

 private:
  // Reads `"key" :` at i and leaves i at the value.
  void read_key(size_t& i) {
    if (i >= n_ || s_[i] != '"') {
      throw JsonDecodeError("Expecting property name enclosed in double quotes", s_, i);
    }
    keys_.emplace_back();
    parse_string(s_, i, keys_.back());
    i = skip_ws(s_, i);
    if (i >= n_ || s_[i] != ':') throw JsonDecodeError("Expecting ':' delimiter", s_, i);
    i = skip_ws(s_, i + 1);
  }

  // Moves the pending members of the innermost container into it and
  // leaves the container as the newest pending value.
  void close() {
    const Frame f = stack_.back();
    stack_.pop_back();
    const size_t count = values_.size() - f.values_from;
    Json node(f.is_object ? Json::value_t::object : Json::value_t::array);
    if (f.is_object) {
      fill_object(node.get_ref<Json::object_t&>(), f, count);
      keys_.resize(f.keys_from);
    } else {
      auto& items = node.get_ref<Json::array_t&>();
      items.reserve(count);
      for (size_t k = f.values_from; k < values_.size(); ++k) items.push_back(std::move(values_[k]));
    }
    values_.resize(f.values_from);
    values_.push_back(std::move(node));
  }

  // Duplicate keys: first position, last value.
  void fill_object(Json::object_t& obj, const Frame& f, size_t count) {
    auto& members = static_cast<Json::object_t::Container&>(obj);
    members.reserve(count);
    if (count <= kLinearDedupMax) {
      for (size_t k = 0; k < count; ++k) {
        std::string& key = keys_[f.keys_from + k];
        Json& value = values_[f.values_from + k];
        bool replaced = false;
        for (auto& kv : members) {
          if (kv.first == key) {
            kv.second = std::move(value);
            replaced = true;
            break;
          }
        }
        if (!replaced) members.emplace_back(std::move(key), std::move(value));
      }
      return;
    }
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(count);
    std::vector<size_t> slot(count);
    for (size_t k = 0; k < count; ++k) {
      const auto [it, inserted] = index.try_emplace(keys_[f.keys_from + k], k);
      slot[k] = it->second;
    }
    // slot[k] is the first pending position of key k; it wins the place,
    // the last pending value wins the value.
    std::vector<size_t> last(count);
    for (size_t k = 0; k < count; ++k) last[slot[k]] = k;
    for (size_t k = 0; k < count; ++k) {
      if (slot[k] != k) continue;
      members.emplace_back(std::move(keys_[f.keys_from + k]), std::move(values_[f.values_from + last[k]]));
    }
  }

  bool literal(size_t i, std::string_view word) const {
    if (n_ - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (s_[i + k] != word[k]) return false;
    }
    return true;
  }

  void scalar(size_t& i) {
    switch (s_[i]) {
      case '"': {
        std::string text;
        parse_string(s_, i, text);
        values_.emplace_back(std::move(text));
        return;
      }
      case 'n':
        if (literal(i, "null")) {
          values_.emplace_back(nullptr);
          i += 4;
          return;
        }
        break;
      case 't':
        if (literal(i, "true")) {
          values_.emplace_back(true);
          i += 4;
          return;
        }
        break;
      case 'f':
        if (literal(i, "false")) {
          values_.emplace_back(false);
          i += 5;
          return;
        }
        break;
      case 'N':
        if (literal(i, "NaN")) {
          values_.emplace_back(std::numeric_limits<double>::quiet_NaN());
          i += 3;
          return;
        }
        break;
      case 'I':
        if (literal(i, "Infinity")) {
          values_.emplace_back(std::numeric_limits<double>::infinity());
          i += 8;
          return;
        }
        break;
      case '-':
        if (literal(i, "-Infinity")) {
          values_.emplace_back(-std::numeric_limits<double>::infinity());
          i += 9;
          return;
        }
        break;
      default: break;
    }
    const NumberToken t = scan_number(s_, i);
    if (!t.ok) throw JsonDecodeError("Expecting value", s_, i);
    const std::string_view tok = s_.substr(i, t.end - i);
    if (t.is_float) {
      values_.emplace_back(float_from_token(tok));
    } else {
      int64_t v;
      const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (r.ec == std::errc()) {
        values_.emplace_back(v);
      } else {
        // Beyond int64: uint64 if it fits, else kept exactly as Python's int.
        values_.emplace_back(json_int_from_decimal(tok));
      }
    }
    i = t.end;
  }

  std::string_view s_;
  size_t n_;
  std::vector<Frame> stack_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
};

}  // namespace

// From the last leaves up, one member at a time: each step walks down the
// last members to a container whose last member is a leaf or empty, and
// drops that member, which frees without allocating.
Json json_loads(std::string_view text) {
  utf8_require_valid(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, 0);
  }
  return Reader(text).parse();
}

}  // namespace vm
