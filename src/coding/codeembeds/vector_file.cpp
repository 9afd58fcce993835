#include "coding/codeembeds/vector_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace vm::codeembeds {

void append_entry_text(std::string& out, const std::string& key, const StoredVector& value) {
  json_escape_append(out, key);
  out += ": ";
  if (value.other)
    json_dump_append(out, *value.other);
  else
    dump_number_list_append(out, value.numbers);
}

std::string vector_file_text(const VectorMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    append_entry_text(out, k, *v);
  }
  out += "}";
  return out;
}

namespace {

void fill_from_object(const Json& obj, VectorMap& out) {
  out.clear();
  out.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) out[it.key()] = make_stored(it.value());
}

void fill_from_entries(NumberListEntries& entries, VectorMap& out) {
  out.clear();
  out.reserve(entries.size());
  // Duplicate keys keep their first position and their last value, as json.loads.
  for (auto& [k, v] : entries) out[k] = make_stored(std::move(v));
}

// Byte offset of code point `cp` in `s`.
size_t byte_offset(std::string_view s, size_t cp) {
  size_t i = 0;
  while (cp > 0 && i < s.size()) {
    utf8_decode_next(s, i);
    --cp;
  }
  return i;
}

ParseOutcome parse_whole(std::string_view text, VectorMap& out) {
  NumberListEntries entries;
  if (parse_number_list_object(text, entries)) {
    fill_from_entries(entries, out);
    return ParseOutcome::Object;
  }
  Json v = json_loads(text);
  if (v.is_null()) {
    out.clear();
    return ParseOutcome::Null;
  }
  if (!v.is_object())
    throw_type(std::string("_load_vectors must return dict or None, not ") + py_type_name(v));
  fill_from_object(v, out);
  return ParseOutcome::Object;
}

}  // namespace

ParseOutcome parse_vector_file(std::string_view text, VectorMap& out) {
  try {
    return parse_whole(text, out);
  } catch (const JsonDecodeError& e) {
    if (e.msg() != "Extra data") throw;
    // A complete object followed by more text: what a save leaves when it
    // stops midway through an append. The object is the file as it was.
    size_t end = byte_offset(text, e.pos());
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' ||
                       text[end - 1] == '\t'))
      --end;
    if (end == 0 || text[end - 1] != '}') throw;
    try {
      if (parse_whole(text.substr(0, end), out) != ParseOutcome::Object) throw e;
    } catch (const Error&) {
      throw e;
    }
    return ParseOutcome::Recovered;
  }
}

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

FileStamp write_vector_file(const std::string& path, const VectorMap& map) {
  atomic_write_file(path, vector_file_text(map));
  auto s = stamp_of(path);
  if (!s) throw_os(errno, path);
  return *s;
}

namespace {

void pwrite_all(int fd, const char* data, size_t n, off_t at, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    data += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
}

}  // namespace

FileStamp append_vector_file(const std::string& path, const VectorMap& map, size_t from,
                             uint64_t old_size) {
  // The text that replaces the old closing brace: the separator (none after
  // an empty object), the new entries, the closing brace.
  std::string tail;
  for (size_t i = from; i < map.size(); ++i) {
    if (i > 0) tail += ", ";
    auto it = map.nth(i);
    append_entry_text(tail, it->first, *it->second);
  }
  tail += "}";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw_os(errno, path);
  try {
    pwrite_all(fd, tail.data() + 1, tail.size() - 1, static_cast<off_t>(old_size), path);
    pwrite_all(fd, tail.data(), 1, static_cast<off_t>(old_size - 1), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_os(errno, path);
  auto s = stamp_of(path);
  if (!s) throw_os(errno, path);
  return *s;
}

}  // namespace vm::codeembeds
