#include "store/vector_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/errors.hpp"
#include "store/atomic_write.hpp"
#include "store/in_place_append.hpp"
#include "store/unique_fd.hpp"

namespace vm::store {
namespace {

// The form an append gives the file: `}` replaced by `, "k": [...]}`.
constexpr AppendForm kVectorForm{"}", ", ", "]"};

// The bytes before the closing brace a mark keeps, read again to tell an
// append from a torn or half-written one: they say nothing of which file it
// is (the handle does).
constexpr size_t kMarkBytes = 512;

ParsedVectorFile parse_whole(std::string_view text) {
  ParsedVectorFile out;
  if (parse_number_list_object(text, out.entries, &out.entries_read)) return out;
  out.entries.clear();
  Json v = json_loads(text);
  if (v.is_null()) out.shape = VectorFileShape::Null;
  if (v.is_object()) out.entries_read = v.size();
  out.doc = std::move(v);
  return out;
}

// An open regular file, never through a link and never blocking on a
// special file; -1 when it cannot be opened.
int open_regular(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

// Reads [at, at + size) of `fd`; false on an error or a short read.
bool pread_exact(int fd, std::string& out, off_t at, size_t size) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file text of `count` entries, appended to `out`; `spill` runs after
// each entry, so a stream can write out what `out` holds.
template <class Spill>
void write_object(std::string& out, size_t count, const VectorFileWriter::FormatEntry& format, Spill&& spill) {
  out += "{";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    format(i, out);
    spill();
  }
  out += "}";
}

}  // namespace

ParsedVectorFile parse_vector_file(std::string_view text) {
  bool recovered = false;
  ParsedVectorFile out = parse_or_recover(text, kVectorForm, recovered, parse_whole, [](const ParsedVectorFile& p) {
    return !p.doc || p.doc->is_object();
  });
  if (recovered) out.shape = VectorFileShape::Recovered;
  return out;
}

void append_vector_key(std::string& out, std::string_view key) {
  json_escape_append(out, key);
  out += ": ";
}

size_t vector_entry_size(std::string_view key, size_t value_size) {
  // Keys are ids: printable ASCII is written as it is, anything else is
  // measured by escaping it.
  bool plain = true;
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  size_t key_size = key.size() + 2;
  if (!plain) {
    std::string escaped;
    json_escape_append(escaped, key);
    key_size = escaped.size();
  }
  return key_size + 2 + value_size;
}

uint64_t compact_file_size(size_t count, uint64_t entry_bytes) {
  return 2 + entry_bytes + (count > 0 ? 2 * static_cast<uint64_t>(count - 1) : 0);
}

bool should_compact(uint64_t file_bytes, uint64_t live_bytes) {
  return file_bytes > live_bytes && file_bytes - live_bytes > live_bytes;
}

std::optional<VectorFileMark> mark_of_text(std::string_view text, const FileStamp& stamp) {
  if (text.size() <= 2 || text.back() != '}' || static_cast<int64_t>(text.size()) != stamp.size)
    return std::nullopt;
  const size_t end = text.size() - 1;
  const size_t from = end - std::min(end, kMarkBytes);
  return VectorFileMark{stamp, std::string(text.substr(from, end - from))};
}

std::optional<VectorFileMark> mark_of_file(const std::string& path) noexcept {
  try {
    UniqueFd fd(open_regular(path));
    if (!fd.valid()) return std::nullopt;
    const std::optional<FileStamp> st = fd_stamp_if_known(fd.get());
    if (!st || !S_ISREG(st->mode) || st->size <= 2) return std::nullopt;
    const size_t size = static_cast<size_t>(st->size);
    const size_t from = size - 1 - std::min(size - 1, kMarkBytes);
    std::string tail;
    if (!pread_exact(fd.get(), tail, static_cast<off_t>(from), size - from) || tail.back() != '}') return std::nullopt;
    tail.pop_back();
    return VectorFileMark{*st, std::move(tail)};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<AppendedEntries> read_appended(const std::string& path, const VectorFileMark& mark) {
  if (!mark.stamp.handle.known()) return std::nullopt;
  UniqueFd fd(open_regular(path));
  if (!fd.valid()) return std::nullopt;
  // The very file the mark was taken of (its handle), not a later one on its
  // inode number; what follows reads through this descriptor, so from this
  // file.
  const std::optional<FileStamp> st = fd_stamp_if_known(fd.get());
  if (!st || !S_ISREG(st->mode) || st->dev != mark.stamp.dev || st->ino != mark.stamp.ino ||
      !(st->handle == mark.stamp.handle) || st->size <= mark.stamp.size)
    return std::nullopt;
  // From the kept bytes before the old closing brace to the end as stat
  // found it: an append goes on from that brace, so a later one changes at
  // most the last byte read, which then is no closing brace.
  const size_t old_close = static_cast<size_t>(mark.stamp.size) - 1;
  const size_t from = old_close - mark.before_close.size();
  std::string text;
  if (!pread_exact(fd.get(), text, static_cast<off_t>(from), static_cast<size_t>(st->size) - from))
    return std::nullopt;
  const std::string_view kept(mark.before_close);
  std::string_view rest = std::string_view(text).substr(kept.size());
  if (!std::string_view(text).starts_with(kept) || !rest.starts_with(", ") || !rest.ends_with("}"))
    return std::nullopt;
  // The old file with `, <entries>}` in place of its brace is JSON exactly
  // when `{<entries>}` is an object of at least one entry.
  std::string object = "{";
  object.append(rest.substr(2));
  AppendedEntries out;
  try {
    out.parsed = parse_whole(object);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (out.parsed.entries_read == 0 || (out.parsed.doc && !out.parsed.doc->is_object())) return std::nullopt;
  const size_t end = text.size() - 1;
  const size_t mark_from = end - std::min(end, kMarkBytes);
  out.mark = VectorFileMark{*st, text.substr(mark_from, end - mark_from)};
  return out;
}

std::string VectorFileWriter::text_of(size_t count, const FormatEntry& format) {
  std::string out;
  write_object(out, count, format, [] {});
  return out;
}

bool VectorFileWriter::unchanged_on_disk(const std::string& path) const {
  return saved_ && saved_->path == path && file_stamp(path) == std::optional<FileStamp>(saved_->stamp);
}

void VectorFileWriter::adopt(const std::string& path, size_t count, const FileStamp& stamp) {
  saved_ = Saved{path, count, stamp};
}

bool VectorFileWriter::append(const std::string& path, const std::vector<size_t>& appended,
                              std::optional<uint64_t> live_bytes, const FormatEntry& format) {
  // Never through a link, never blocking on a special file; then check that
  // the descriptor is the very file we know.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  const FileStamp st = fd_stamp(fd.get(), path);
  if (!S_ISREG(st.mode) || st != saved_->stamp || st.size <= 2) return false;
  // The text that replaces the old closing brace: ", " + entries + "}".
  std::string tail;
  for (size_t i : appended) {
    tail += ", ";
    format(i, tail);
  }
  tail += "}";
  // Grown so, the file would hold more bytes no live entry uses than live
  // ones: it is compacted (rewritten whole) instead.
  if (live_bytes && should_compact(static_cast<uint64_t>(st.size) - 1 + tail.size(), *live_bytes))
    return false;
  append_over_close(fd.get(), st.size, tail, kVectorForm, is_durable(durability_), path);
  // The entries are in place: a stat that fails now only forgets the file.
  auto now = fd_stamp_if_known(fd.get());
  if (now) saved_->stamp = *now;
  else saved_.reset();
  return true;
}

void VectorFileWriter::save(const std::string& path, size_t count, bool grown_only, const FormatEntry& format) {
  if (!(grown_only && saved_ && saved_->path == path && saved_->count <= count)) {
    save_impl(path, count, nullptr, std::nullopt, format);
    return;
  }
  std::vector<size_t> added;
  for (size_t i = saved_->count; i < count; ++i) added.push_back(i);
  save_impl(path, count, &added, std::nullopt, format);
}

bool VectorFileWriter::save_change(const std::string& path, size_t count, const std::vector<size_t>* appended,
                                   uint64_t live_bytes, const FormatEntry& format) {
  return save_impl(path, count, appended, live_bytes, format);
}

bool VectorFileWriter::save_impl(const std::string& path, size_t count, const std::vector<size_t>* appended,
                                 std::optional<uint64_t> live_bytes, const FormatEntry& format) {
  const auto t0 = std::chrono::steady_clock::now();
  struct Timer {
    Stats& s;
    std::chrono::steady_clock::time_point t0;
    ~Timer() { s.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
  } timer{stats_, t0};

  // An empty object is rewritten rather than appended to, so a torn append
  // always begins with the separator and loading can tell it apart.
  const bool may_append = appended && saved_ && saved_->path == path && saved_->count > 0;
  try {
    if (may_append && appended->empty() && unchanged_on_disk(path)) return true;  // nothing new
    if (may_append && !appended->empty() && append(path, *appended, live_bytes, format)) {
      if (saved_) saved_->count = count;
      ++stats_.writes;
      ++stats_.appends;
      return true;
    }
    saved_.reset();
    // Named before the write: nothing allocates once the file is in place.
    Saved next{path, count, {}};
    atomic_write_stream(
        path, [&](AtomicWriteStream& out) { write_object(out.text(), count, format, [&] { out.spill(); }); },
        durability_);
    ++stats_.writes;
    ++stats_.full_writes;
    // The file is in place: what it holds is kept for the next append
    // (named before, so nothing allocates now); a failed stat forgets it.
    if (auto stamp = stamp_if_known(path)) {
      next.stamp = *stamp;
      saved_ = std::move(next);
    }
    return false;
  } catch (...) {
    saved_.reset();
    throw;
  }
}

}  // namespace vm::store
