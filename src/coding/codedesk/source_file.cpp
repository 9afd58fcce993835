#include "coding/codedesk/source_file.hpp"

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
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

}  // namespace

std::string read_source_text(const std::string& path) {
  // A source that is not a regular file (a FIFO, a device, a link to one)
  // is refused at once, never read or waited on. Links to regular files are
  // followed: the user names the sources.
  const std::string bytes = store::read_user_file(path);
  return universal_newlines(utf8_replace_invalid(bytes));
}

}  // namespace vm::codedesk
