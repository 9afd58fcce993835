#include "store/vector_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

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

ParsedVectorFile parse_whole(std::string_view text) {
  ParsedVectorFile out;
  if (parse_number_list_object(text, out.entries)) return out;
  out.entries.clear();
  Json v = json_loads(text);
  if (v.is_null()) out.shape = VectorFileShape::Null;
  out.doc = std::move(v);
  return out;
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

std::string VectorFileWriter::text_of(size_t count, const FormatEntry& format) {
  std::string out;
  write_object(out, count, format, [] {});
  return out;
}

bool VectorFileWriter::unchanged_on_disk(const std::string& path) const {
  return saved_ && saved_->path == path && file_stamp(path) == std::optional<FileStamp>(saved_->stamp);
}

bool VectorFileWriter::append(const std::string& path, size_t count, const FormatEntry& format) {
  // Never through a link, never blocking on a special file; then check that
  // the descriptor is the very file we left.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  const FileStamp st = fd_stamp(fd.get(), path);
  if (!S_ISREG(st.mode) || st != saved_->stamp || st.size < 2) return false;
  // The text that replaces the old closing brace: ", " + new entries + "}".
  std::string tail;
  for (size_t i = saved_->count; i < count; ++i) {
    tail += ", ";
    format(i, tail);
  }
  tail += "}";
  append_over_close(fd.get(), st.size, tail, kVectorForm, is_durable(durability_), path);
  // The entries are in place: a stat that fails now only forgets the file.
  auto now = fd_stamp_if_known(fd.get());
  if (now) saved_->stamp = *now;
  else saved_.reset();
  return true;
}

void VectorFileWriter::save(const std::string& path, size_t count, bool grown_only, const FormatEntry& format) {
  const auto t0 = std::chrono::steady_clock::now();
  struct Timer {
    Stats& s;
    std::chrono::steady_clock::time_point t0;
    ~Timer() { s.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
  } timer{stats_, t0};

  // An empty object is rewritten rather than appended to, so a torn append
  // always begins with the separator and loading can tell it apart.
  const bool may_append = grown_only && saved_ && saved_->path == path && saved_->count > 0 && saved_->count <= count;
  try {
    if (may_append && saved_->count == count && unchanged_on_disk(path)) return;  // nothing new
    if (may_append && append(path, count, format)) {
      if (saved_) saved_->count = count;
      ++stats_.writes;
      ++stats_.appends;
      return;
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
  } catch (...) {
    saved_.reset();
    throw;
  }
}

}  // namespace vm::store
