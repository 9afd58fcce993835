#include "coding/codedesk/source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace vm::codedesk {
namespace {

struct Fd {
  int fd;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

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
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *end != '\0' || n <= 0) return kDefaultMaxSourceBytes;
  return n;
}

std::string read_source_text(const std::string& path) {
  check_no_nul(path);
  // O_NONBLOCK so that opening a FIFO without a writer returns at once; the
  // type test below then refuses it.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) throw_os(errno, path);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) throw_os(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw Error(ErrorKind::OS, "Not a regular file: " + py_repr_text(path));
  const int64_t limit = max_source_bytes();
  if (st.st_size > limit) too_large(path, st.st_size, limit);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The file grew while we read it.
    if (static_cast<int64_t>(bytes.size()) > limit) too_large(path, static_cast<int64_t>(bytes.size()), limit);
  }
  return universal_newlines(utf8_replace_invalid(bytes));
}

}  // namespace vm::codedesk
