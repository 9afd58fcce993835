// json.dumps(..., ensure_ascii=True) byte for byte: compact, indented and
// key-sorted forms, float.__repr__ digits, NaN/Infinity spellings.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"

namespace vm {
namespace json_detail {

char* write_finite_float(char* p, double v) {
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  // Shortest round-trip digits and the decimal exponent, then Python's layout.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  char digits[24];
  int n = 0;
  const char* q = sci;
  digits[n++] = *q++;
  if (*q == '.') {
    ++q;
    while (*q != 'e') digits[n++] = *q++;
  }
  ++q;  // 'e'
  const bool neg_exp = *q++ == '-';
  int e = 0;
  while (q < end) e = e * 10 + (*q++ - '0');
  if (neg_exp) e = -e;

  if (e >= -4 && e <= 15) {
    if (e < 0) {
      *p++ = '0';
      *p++ = '.';
      for (int k = 0; k < -e - 1; ++k) *p++ = '0';
      std::memcpy(p, digits, n);
      p += n;
    } else {
      const int int_len = e + 1;
      if (n <= int_len) {
        std::memcpy(p, digits, n);
        p += n;
        for (int k = n; k < int_len; ++k) *p++ = '0';
        *p++ = '.';
        *p++ = '0';
      } else {
        std::memcpy(p, digits, int_len);
        p += int_len;
        *p++ = '.';
        std::memcpy(p, digits + int_len, n - int_len);
        p += n - int_len;
      }
    }
    return p;
  }
  *p++ = digits[0];
  if (n > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, n - 1);
    p += n - 1;
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  const int a = e < 0 ? -e : e;
  if (a >= 100) *p++ = static_cast<char>('0' + a / 100);
  *p++ = static_cast<char>('0' + a / 10 % 10);
  *p++ = static_cast<char>('0' + a % 10);
  return p;
}

}  // namespace json_detail

namespace {

using json_detail::kMaxDepth;

// Bytes written unchanged inside a JSON string literal.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

constexpr char kHex[] = "0123456789abcdef";

inline void append_u_escape(std::string& out, unsigned v) {
  char b[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
  out.append(b, 6);
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v > 0 ? "Infinity" : "-Infinity"; return; }
  char buf[40];
  out.append(buf, json_detail::write_finite_float(buf, v));
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

class Writer {
 public:
  Writer(std::string& out, const DumpOptions& o) : out_(out), o_(o) {}

  void value(const Json& v, size_t depth) {
    switch (v.type()) {
      case Json::value_t::null: out_ += "null"; return;
      case Json::value_t::boolean: out_ += v.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
      case Json::value_t::number_integer: append_int(out_, v.get_ref<const Json::number_integer_t&>()); return;
      case Json::value_t::number_unsigned: append_int(out_, v.get_ref<const Json::number_unsigned_t&>()); return;
      case Json::value_t::number_float: append_float(out_, v.get_ref<const Json::number_float_t&>()); return;
      case Json::value_t::string: json_escape_append(out_, v.get_ref<const Json::string_t&>()); return;
      case Json::value_t::array: array(v, depth); return;
      case Json::value_t::object: object(v, depth); return;
      case Json::value_t::binary:
      case Json::value_t::discarded: no_json_form(v); return;
    }
  }

 private:
  void enter(size_t depth) {
    if (depth >= kMaxDepth) json_detail::throw_depth(" while encoding a JSON object");
  }

  void newline(size_t level) {
    out_ += '\n';
    out_.append(level * static_cast<size_t>(o_.indent), ' ');
  }

  void separator(bool first, size_t level) {
    if (o_.indent < 0) {
      if (!first) out_.append(", ", 2);
    } else {
      if (!first) out_ += ',';
      newline(level);
    }
  }

  void array(const Json& v, size_t depth) {
    const auto& a = v.get_ref<const Json::array_t&>();
    if (a.empty()) { out_ += "[]"; return; }
    enter(depth);
    out_ += '[';
    bool first = true;
    for (const Json& item : a) {
      separator(first, depth + 1);
      first = false;
      value(item, depth + 1);
    }
    if (o_.indent >= 0) newline(depth);
    out_ += ']';
  }

  void member(const std::string& key, const Json& val, bool first, size_t depth) {
    separator(first, depth + 1);
    json_escape_append(out_, key);
    out_.append(": ", 2);
    value(val, depth + 1);
  }

  void object(const Json& v, size_t depth) {
    const auto& m = v.get_ref<const Json::object_t&>();
    if (m.empty()) { out_ += "{}"; return; }
    enter(depth);
    out_ += '{';
    if (o_.sort_keys) {
      // Code-point order equals the unsigned byte order of the UTF-8 keys.
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(m.size());
      for (const auto& kv : m) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* kv : items) {
        member(kv->first, kv->second, first, depth);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& kv : m) {
        member(kv.first, kv.second, first, depth);
        first = false;
      }
    }
    if (o_.indent >= 0) newline(depth);
    out_ += '}';
  }

  // Binary data is the one value with no JSON form: str(value) in text-form
  // mode, otherwise the TypeError json.dumps raises.
  void no_json_form(const Json& v) {
    if (!o_.text_fallback || !v.is_binary()) {
      throw_type(std::string("Object of type ") + py_type_name(v) + " is not JSON serializable");
    }
    std::string text;
    json_detail::bytes_repr_append(text, v.get_binary());
    json_escape_append(out_, text);
  }

  std::string& out_;
  const DumpOptions& o_;
};

}  // namespace

std::string py_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[40];
  return std::string(buf, json_detail::write_finite_float(buf, v));
}

void json_escape_append(std::string& out, std::string_view s) {
  out += '"';
  const size_t n = s.size();
  size_t i = 0, run = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain.plain[c]) { ++i; continue; }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        default: append_u_escape(out, c);  // other controls and DEL
      }
      ++i;
    } else {
      const char32_t cp = json_detail::decode_utf8_at(s, i);
      if (cp >= 0x10000) {
        const unsigned v = static_cast<unsigned>(cp) - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

void json_dump_append(std::string& out, const Json& value, const DumpOptions& opts) {
  // On failure leave `out` as it was, like json.dumps which returns nothing.
  const size_t start = out.size();
  try {
    Writer(out, opts).value(value, 0);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

std::string json_dumps(const Json& value, const DumpOptions& opts) {
  std::string out;
  json_dump_append(out, value, opts);
  return out;
}

}  // namespace vm
