#include "coding/codedesk/source_file.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "outside/chunkvault/store_sources.hpp"
#include "store/data_files.hpp"

namespace vm::codedesk {
namespace {

std::string universal_newlines(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

[[noreturn]] void too_large(const std::string& path, int64_t size, int64_t limit) {
  throw_value("File too large to index: " + py_repr_text(path) + " has " + std::to_string(size) +
              " bytes, over the limit of " + std::to_string(limit) + " (VELMORA_MAX_SOURCE_BYTES)");
}

}  // namespace

int64_t max_source_bytes() {
  const char* v = std::getenv("VELMORA_MAX_SOURCE_BYTES");
  if (!v || !*v) return kDefaultMaxSourceBytes;
  int64_t n = 0;
  const char* last = v + std::strlen(v);
  auto [end, ec] = std::from_chars(v, last, n);
  // A limit the user set and we cannot read is refused, never replaced by
  // the default: the files would be judged by a limit nobody chose.
  if (ec != std::errc() || end != last || n <= 0)
    throw_value("VELMORA_MAX_SOURCE_BYTES must be a positive whole number of bytes, not " +
                py_repr_text(utf8_replace_invalid(v)));
  return n;
}

SourceText read_source_text(const std::string& path) {
  // The size is judged before reading (a link is judged by what it names);
  // a file that grew past the limit meanwhile is still refused before
  // anything chunks it.
  const int64_t limit = max_source_bytes();
  struct stat st {};
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > limit)
    too_large(path, st.st_size, limit);
  // A source that is not a regular file (a FIFO, a device, a link to one)
  // is refused at once, never read or waited on. Links to regular files are
  // followed: the user names the sources.
  const store::StampedBytes read = store::read_user_file_stamped(path);
  if (static_cast<int64_t>(read.bytes.size()) > limit)
    too_large(path, static_cast<int64_t>(read.bytes.size()), limit);
  return {universal_newlines(utf8_replace_invalid(read.bytes)), chunkvault::source_stamp_of(read.stamp)};
}

}  // namespace vm::codedesk
