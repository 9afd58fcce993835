// Reading a source file for chunking, as Python's
// open(path, encoding="utf-8", errors="replace").read() gives it: undecodable
// bytes become U+FFFD, CR LF and lone CR become LF, a leading BOM stays.
//
// Only regular files are read. A directory fails like Python's open()
// ("[Errno 21] Is a directory: 'p'"); a FIFO, a device or a socket fails with
// "Not a regular file: 'p'" instead of blocking or reading forever; a path
// holding a NUL byte fails with "embedded null byte".
//
// A file larger than the source limit is refused (ValueError "File too
// large to index: ..."), before it is read: one generated file must not cost
// unbounded chunks, memory and embedding requests. The limit is the
// environment variable VELMORA_MAX_SOURCE_BYTES (a positive number of
// bytes in decimal digits), read at each call; unset or empty, 5 MiB. Any
// other value is refused: ValueError "VELMORA_MAX_SOURCE_BYTES must be a
// positive whole number of bytes, not '<value>'".
#pragma once
#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace vm::codedesk {

inline constexpr int64_t kDefaultMaxSourceBytes = 5 * 1024 * 1024;
int64_t max_source_bytes();

// The text, with the stamp of the file it was read from in the coding
// context store's form (chunkvault::source_stamp_of): a context made from
// this text is fresh only while the file keeps that stamp.
struct SourceText {
  std::string text;
  Json stamp;
};
SourceText read_source_text(const std::string& path);

}  // namespace vm::codedesk
