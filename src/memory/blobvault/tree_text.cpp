#include "memory/blobvault/tree_text.hpp"

namespace vm::blobvault {
namespace {

constexpr std::string_view kHead = R"({"entries": [)";
constexpr std::string_view kTail = R"(], "type": "tree"})";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not what the writer produces
}

// Reads "\uXXXX" at i (lower-case hex); -1 when absent or malformed.
long unit_at(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Skips a JSON string starting at s[i] == '"' when it is exactly as the
// writer escapes it: printable ASCII raw except '"' and '\'; the short
// escapes for quote, backslash, \n \r \t \b \f; every other code unit below
// 0x20 or from 0x7f up as lower-case \uXXXX, surrogates only in valid pairs.
// Returns the position after the closing quote, or npos.
size_t skip_canonical_string(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  ++i;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20 || c >= 0x7f) return std::string_view::npos;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::string_view::npos;
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case 'n':
      case 'r':
      case 't':
      case 'b':
      case 'f': i += 2; continue;
      case 'u': break;
      default: return std::string_view::npos;
    }
    const long unit = unit_at(s, i);
    if (unit < 0) return std::string_view::npos;
    const bool has_short_form = unit == 0x08 || unit == 0x09 || unit == 0x0a || unit == 0x0c || unit == 0x0d;
    if (has_short_form || (unit >= 0x20 && unit < 0x7f)) return std::string_view::npos;
    if (unit >= 0xdc00 && unit <= 0xdfff) return std::string_view::npos;  // lone low surrogate
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const long low = unit_at(s, i + 6);
      if (low < 0xdc00 || low > 0xdfff) return std::string_view::npos;
      i += 12;
    } else {
      i += 6;
    }
  }
  return std::string_view::npos;
}

bool take(std::string_view s, size_t& i, std::string_view literal) {
  if (s.substr(i, literal.size()) != literal) return false;
  i += literal.size();
  return true;
}

// One entry map {"mode": S, "name": S, "path": S, "sha": S} at s[i].
bool skip_entry(std::string_view s, size_t& i) {
  static constexpr std::string_view kKeys[] = {R"({"mode": )", R"(, "name": )", R"(, "path": )", R"(, "sha": )"};
  for (std::string_view key : kKeys) {
    if (!take(s, i, key)) return false;
    i = skip_canonical_string(s, i);
    if (i == std::string_view::npos) return false;
  }
  return take(s, i, "}");
}

}  // namespace

TreeTextBuilder::TreeTextBuilder() : body_(kHead) {}

bool TreeTextBuilder::start_from(std::string_view text) {
  size_t i = 0;
  if (!take(text, i, kHead)) return false;
  size_t count = 0;
  if (text.substr(i, 1) != "]") {
    while (true) {
      if (!skip_entry(text, i)) return false;
      ++count;
      if (!take(text, i, ", ")) break;
    }
  }
  const size_t close = i;
  if (!take(text, i, kTail) || i != text.size()) return false;
  body_.assign(text.substr(0, close));
  count_ = count;
  return true;
}

std::string TreeTextBuilder::entry_piece(const TreeEntry& entry, bool first) {
  std::string text = canonical_text(entry.to_dict());
  return first ? text : ", " + text;
}

void TreeTextBuilder::append(const TreeEntry& entry) {
  body_ += entry_piece(entry, count_ == 0);
  ++count_;
}

std::string TreeTextBuilder::text() const {
  std::string out;
  out.reserve(body_.size() + kTail.size());
  out += body_;
  out += kTail;
  return out;
}

}  // namespace vm::blobvault

namespace vm::blobvault {

// Canonical text is ASCII (every other character is escaped), which is what
// lets the zlib stream grow piece by piece and still give zlib_compress's bytes.
TreeEncoder::TreeEncoder(const TreeTextBuilder& start) : count_(start.entry_count()) { feed(start.body()); }

void TreeEncoder::feed(std::string_view piece) {
  hash_.update(piece);
  zlib_.write(piece);
}

void TreeEncoder::append(const TreeEntry& entry) {
  feed(TreeTextBuilder::entry_piece(entry, count_ == 0));
  ++count_;
}

std::string TreeEncoder::id() const {
  Sha256 full(hash_);
  full.update(kTail);
  return full.hex();
}

std::string TreeEncoder::compressed() const { return zlib_.finished(kTail); }

}  // namespace vm::blobvault
