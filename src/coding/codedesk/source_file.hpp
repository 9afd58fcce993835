// Reading a source file for chunking, as Python's
// open(path, encoding="utf-8", errors="replace").read() gives it: undecodable
// bytes become U+FFFD, CR LF and lone CR become LF, a leading BOM stays.
//
// Only regular files are read. A directory fails like Python's open()
// ("[Errno 21] Is a directory: 'p'"); a FIFO, a device or a socket fails with
// "Not a regular file: 'p'" instead of blocking or reading forever; a path
// holding a NUL byte fails with "embedded null byte".
#pragma once
#include <string>

namespace vm::codedesk {

std::string read_source_text(const std::string& path);

}  // namespace vm::codedesk
