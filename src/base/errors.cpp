#include "base/errors.hpp"

#include <cstring>

namespace vm {
namespace {

// Python's repr of a file name for OSError text: single quotes unless the
// name holds a quote and no double quote.
std::string quote_filename(const std::string& name) {
  const bool dq = name.find('\'') != std::string::npos && name.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == q) { out += '\\'; out += c; }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  out += q;
  return out;
}

std::string os_message(int err, const std::string& filename) {
  std::string m = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) m += ": " + quote_filename(filename);
  return m;
}

struct Position { size_t pos, line, col; };

// Python counts positions in code points; lines start at 1, columns at 1.
Position locate(std::string_view doc, size_t byte_pos) {
  Position p{0, 1, 1};
  size_t line_start_cp = 0;
  for (size_t i = 0; i < byte_pos && i < doc.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(doc[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    ++p.pos;
    if (c == '\n') { ++p.line; line_start_cp = p.pos; }
  }
  p.col = p.pos - line_start_cp + 1;
  return p;
}

}  // namespace

OSErrorEx::OSErrorEx(int err, std::string filename)
    : Error(ErrorKind::OS, os_message(err, filename)), err_(err), filename_(std::move(filename)) {}

JsonDecodeError::JsonDecodeError(std::string msg, std::string_view doc, size_t byte_pos)
    : Error(ErrorKind::JsonDecode, ""), msg_(std::move(msg)) {
  const Position p = locate(doc, byte_pos);
  pos_ = p.pos; lineno_ = p.line; colno_ = p.col;
  static_cast<std::runtime_error&>(*this) = std::runtime_error(
      msg_ + ": line " + std::to_string(lineno_) + " column " + std::to_string(colno_) +
      " (char " + std::to_string(pos_) + ")");
}

}  // namespace vm
