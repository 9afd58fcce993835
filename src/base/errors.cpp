/*
 * Builds the Python-shaped message text for the error types in errors.hpp. OSErrorEx joins errno,
 * strerror and a quoted file name; JsonDecodeError turns a byte offset into code-point position,
 * line and column; UnicodeDecodeErrorEx names the bad byte or byte range. Each constructor makes
 * its message before handing it to Error, then keeps the raw fields for the binding.
 * JsonDecodeError's public constructor delegates to a private one, so locate runs once and feeds
 * both the message and the fields.
 */
#include "base/errors.hpp"

#include <cstdio>
#include <cstring>

namespace vm {
namespace {

// Python's repr of a file name for OSError text: single quotes unless the
// name holds a quote and no double quote.
std::string quote_filename(const std::string& name) {
  // Double quotes only when the name has a single quote and no double quote, so "it's" needs no
  // escape; otherwise single quotes are used and any single quote inside is backslash-escaped.
  const bool dq = name.find('\'') != std::string::npos && name.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') out += "\\n";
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

}  // namespace

// Python counts positions in code points; lines start at 1, columns at 1.
JsonDecodeError::Position JsonDecodeError::locate(std::string_view doc, size_t byte_pos) {
  Position p{0, 1, 1};
  size_t line_start_cp = 0;
  for (size_t i = 0; i < byte_pos && i < doc.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(doc[i]);
    // Skipping continuation bytes (10xxxxxx) makes pos count code points, not bytes.
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    ++p.pos;
    if (c == '\n') {
      ++p.line;
      line_start_cp = p.pos;
    }
  }
  p.col = p.pos - line_start_cp + 1;
  return p;
}

OSErrorEx::OSErrorEx(int err, std::string filename)
    : Error(ErrorKind::OS, os_message(err, filename)), err_(err), filename_(std::move(filename)) {}

JsonDecodeError::JsonDecodeError(std::string msg, std::string_view doc, size_t byte_pos)
    : JsonDecodeError(std::move(msg), locate(doc, byte_pos)) {}

JsonDecodeError::JsonDecodeError(std::string msg, const Position& p)
    : Error(ErrorKind::JsonDecode, msg + ": line " + std::to_string(p.line) + " column " + std::to_string(p.col) +
                                       " (char " + std::to_string(p.pos) + ")"),
      msg_(std::move(msg)),
      pos_(p.pos),
      lineno_(p.line),
      colno_(p.col) {}

namespace {
std::string decode_message(const std::string& object, size_t start, size_t end, const std::string& reason) {
  char buf[64];
  // A one-byte range inside object names that byte in hex; any other range prints start to end-1,
  // e.g. start 4, end 6 gives "position 4-5".
  if (end == start + 1 && start < object.size()) {
    std::snprintf(buf, sizeof buf, "byte 0x%02x in position %zu", static_cast<unsigned char>(object[start]), start);
  } else {
    std::snprintf(buf, sizeof buf, "bytes in position %zu-%zu", start, end - 1);
  }
  return "'utf-8' codec can't decode " + std::string(buf) + ": " + reason;
}
}  // namespace

UnicodeDecodeErrorEx::UnicodeDecodeErrorEx(std::string object, size_t start, size_t end, std::string reason)
    : Error(ErrorKind::UnicodeDecode, decode_message(object, start, end, reason)),
      object_(std::move(object)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

}  // namespace vm
