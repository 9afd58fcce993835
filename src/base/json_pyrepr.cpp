// Python's str(), repr(), ==, truthiness and type names for JSON values.
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "base/json_numbers.hpp"
#include "base/text.hpp"

namespace vm {
namespace {

using json_detail::kMaxDepth;

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, const char* prefix, unsigned v, int digits) {
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 15];
}

// str.isprintable() of one character: false for the categories Cc, Cf, Cs,
// Co, Cn, Zl, Zp and Zs other than the plain space.
bool printable(char32_t c) {
  // The plain space is the one space separator that stays printable. Every other Zs character,
  // such as U+00A0, falls to the switch and is escaped.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// Python picks single quotes unless the text holds ' and no ".
char repr_quote(std::string_view s) {
  // For example, it's gives "it's". Text holding both ' and " keeps single quotes, and
  // text_repr_append then escapes each '.
  return s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"' : '\'';
}

void text_repr_append(std::string& out, std::string_view s) {
  const char q = repr_quote(s);
  out += q;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Only the chosen quote is escaped; the other quote character is written as is.
      if (c == q || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) append_hex(out, "\\x", c, 2);
      else out += static_cast<char>(c);
      continue;
    }
    // `start` marks the character's first byte, so a printable character is copied from here to
    // the new i.
    const size_t start = i;
    const char32_t cp = utf8_decode_strict(s, i);
    if (printable(cp)) out.append(s.data() + start, i - start);
    else if (cp <= 0xFF) append_hex(out, "\\x", cp, 2);
    else if (cp <= 0xFFFF) append_hex(out, "\\u", cp, 4);
    else append_hex(out, "\\U", cp, 8);
  }
  out += q;
}

// Appends to `out` as it goes, so a depth error thrown partway leaves a partial text in `out`.
// `depth` counts the containers entered so far.
void repr_append(std::string& out, const Json& v, size_t depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_integer: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_integer_t&>()).ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_unsigned_t&>()).ptr);
      return;
    }
    case Json::value_t::number_float: out += py_float_repr(v.get<double>()); return;
    case Json::value_t::string: text_repr_append(out, v.get_ref<const Json::string_t&>()); return;
    // A big integer prints as its digits, as Python's int repr does. Any other binary value prints
    // as a bytes literal.
    case Json::value_t::binary:
      if (is_big_int(v)) out += big_int_digits(v);
      else json_detail::bytes_repr_append(out, v.get_binary());
      return;
    case Json::value_t::discarded: out += "<discarded>"; return;
    case Json::value_t::array: {
      // Only containers check the depth, since only they recurse.
      if (depth >= kMaxDepth) json_detail::throw_depth(" while getting the repr of an object");
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        repr_append(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (depth >= kMaxDepth) json_detail::throw_depth(" while getting the repr of an object");
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        text_repr_append(out, kv.first);
        out += ": ";
        repr_append(out, kv.second, depth + 1);
      }
      out += '}';
      return;
    }
  }
}

// Recursive structural equality with the depth limit of repr. Numbers of different kinds are
// handled first, so True == 1 and 1 == 1.0 hold before the type test below could reject them.
bool values_equal(const Json& a, const Json& b, size_t depth) {
  // Python compares int with float exactly, not through a rounded double:
  // 2**53 + 1 != float(2**53), 10**20 == 1e20.
  if (is_py_number(a) && is_py_number(b)) return py_number_compare(a, b) == 0;
  // With numbers handled, differing kinds (a string and a list, null and a dict) are unequal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case Json::value_t::binary: {
      // Python bytes carry no subtype: compare the data only. A big int
      // (numbers were compared above) is never bytes.
      if (is_big_int(a) || is_big_int(b)) return false;
      using Bytes = std::vector<std::uint8_t>;
      // Comparing as plain byte vectors ignores the subtype, which Python bytes do not carry.
      return static_cast<const Bytes&>(a.get_binary()) == static_cast<const Bytes&>(b.get_binary());
    }
    case Json::value_t::array: {
      // Sizes are compared before the depth check, so containers of unequal size return false even
      // beyond the limit.
      if (a.size() != b.size()) return false;
      if (depth >= kMaxDepth) json_detail::throw_depth(" in comparison");
      for (size_t k = 0; k < a.size(); ++k) {
        if (!values_equal(a[k], b[k], depth + 1)) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      const auto& ma = a.get_ref<const Json::object_t&>();
      const auto& mb = b.get_ref<const Json::object_t&>();
      if (ma.size() != mb.size()) return false;
      if (depth >= kMaxDepth) json_detail::throw_depth(" in comparison");
      // Order does not matter; large maps get a key index to stay linear.
      if (mb.size() > 16) {
        std::unordered_map<std::string_view, const Json*> idx;
        idx.reserve(mb.size());
        for (const auto& kv : mb) idx.emplace(kv.first, &kv.second);
        for (const auto& kv : ma) {
          auto it = idx.find(kv.first);
          if (it == idx.end() || !values_equal(kv.second, *it->second, depth + 1)) return false;
        }
        return true;
      }
      for (const auto& kv : ma) {
        auto it = mb.find(kv.first);
        if (it == mb.end() || !values_equal(kv.second, it->second, depth + 1)) return false;
      }
      return true;
    }
    default: return false;  // discarded values equal nothing
  }
}

}  // namespace

namespace json_detail {

// Every byte from 0x7F up is escaped as \x, since Python's bytes repr shows only printable ASCII.
// The quote follows the same rule as text.
void bytes_repr_append(std::string& out, const Json::binary_t& b) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  const char q = repr_quote(s);
  out += 'b';
  out += q;
  for (const unsigned char c : b) {
    if (c == q || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c >= 0x7F) append_hex(out, "\\x", c, 2);
    else out += static_cast<char>(c);
  }
  out += q;
}

}  // namespace json_detail

// The repr of a bare UTF-8 text, the same as py_repr of a Json string.
std::string py_repr_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  text_repr_append(out, utf8);
  return out;
}

std::string py_repr(const Json& v) {
  std::string out;
  repr_append(out, v, 0);
  return out;
}

// A string is returned without quotes. Every other value, containers included, gives its repr,
// whose nested strings are quoted, as Python's str does.
std::string py_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return py_repr(v);
}

// A big integer is reported as "int", so it looks the same as an int64 or uint64 value.
const char* py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return is_big_int(v) ? "int" : "bytes";
    case Json::value_t::discarded: break;
  }
  return "discarded";
}

bool py_equal(const Json& a, const Json& b) { return values_equal(a, b, 0); }

bool py_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string: return !v.get_ref<const Json::string_t&>().empty();
    case Json::value_t::array: return !v.get_ref<const Json::array_t&>().empty();
    case Json::value_t::object: return !v.get_ref<const Json::object_t&>().empty();
    // A big integer is never zero, because zero fits an ordinary Json integer. Other binary values
    // are truthy when non-empty, as bytes are.
    case Json::value_t::binary: return is_big_int(v) || !v.get_binary().empty();  // a big int is never 0
    case Json::value_t::discarded: break;
  }
  return false;
}

}  // namespace vm
