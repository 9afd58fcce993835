#include "store/in_place_append.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/errors.hpp"
#include "store/durability.hpp"
#include "store/fd_io.hpp"

namespace vm::store {
namespace {

void data_barrier(int fd, const std::string& shown_path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) throw_os(errno, shown_path);
  }
}

// Whether `tail` is a piece of what begins with `lead`: a prefix of it, or
// it followed by more.
bool begins_like(std::string_view tail, std::string_view lead) {
  return tail.size() <= lead.size() ? lead.starts_with(tail) : tail.starts_with(lead);
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

void append_over_close(int fd, off_t old_size, std::string_view text, const AppendForm& form, bool durable,
                       const std::string& shown_path) {
  const size_t n = form.close.size();
  const off_t close_at = old_size - static_cast<off_t>(n);
  bool close_overwritten = false;
  try {
    pwrite_all(fd, text.substr(n), old_size, shown_path);
    if (durable) data_barrier(fd, shown_path);
    close_overwritten = true;
    pwrite_all(fd, text.substr(0, n), close_at, shown_path);
    if (durable) sync_fd(fd, shown_path);
  } catch (...) {
    // Undo: the file as it was. Best effort; whatever is left is a shape
    // loading takes back.
    const int saved = errno;
    if (close_overwritten) (void)!::pwrite(fd, form.close.data(), n, close_at);
    while (::ftruncate(fd, old_size) != 0 && errno == EINTR) {
    }
    if (durable) (void)::fsync(fd);
    errno = saved;
    throw;
  }
}

std::string TornAppend::text_of(std::string_view file, const AppendForm& form) const {
  std::string out(file.substr(0, keep));
  if (add_close) out += form.close;
  return out;
}

std::vector<TornAppend> find_torn_append(std::string_view text, const AppendForm& form) {
  // One pass over the structure: where the first top-level value ends, and
  // where the last separator at depth 1 stands (strings skipped whole).
  size_t depth = 0, last_separator = std::string_view::npos, end = std::string_view::npos;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size() && end == std::string_view::npos; ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return {};
      if (--depth == 0) end = i + 1;
    } else if (c == ',' && depth == 1) {
      last_separator = i;
    }
  }
  const std::string lead = std::string(form.separator) + form.entry_open;
  if (end != std::string_view::npos) {
    // A: the whole old file, then the start of step 1's text (or of the
    // separator, as an earlier writer left it).
    const std::string_view tail = text.substr(end);
    const std::string step1 = lead.substr(form.close.size());
    if (!tail.empty() && (begins_like(tail, step1) || begins_like(tail, lead))) return {{end, false}};
    return {};
  }
  if (last_separator == std::string_view::npos || !begins_like(text.substr(last_separator), lead) ||
      !text.substr(0, last_separator).ends_with(form.entry_close))
    return {};
  // B: the closing text already replaced. Every entry before the last
  // separator is whole; the one after it may be too, short of the closing
  // text alone.
  std::vector<TornAppend> out;
  size_t whole = text.size();
  while (whole > 0 && is_json_space(text[whole - 1])) --whole;
  if (depth == 1 && !in_string && whole > last_separator && text.substr(0, whole).ends_with(form.entry_close))
    out.push_back({whole, true});
  out.push_back({last_separator, true});
  return out;
}

}  // namespace vm::store
