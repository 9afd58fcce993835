#include "memory/embedding/cache_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "base/text.hpp"
#include "memory/embedding/vector_json.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"

namespace vm::embedding {

namespace {

enum class Read { Ok, Bad, Short };

// Whether `rest`, the last bytes of the text, may be the start of the part
// of a number that follows a token json_detail::scan_number stopped at: a
// fraction's dot or an exponent's letter and sign, whose digits come later.
bool may_continue_number(std::string_view rest) {
  if (rest == ".") return true;
  return !rest.empty() && rest.size() <= 2 && (rest[0] == 'e' || rest[0] == 'E') &&
         (rest.size() == 1 || rest[1] == '+' || rest[1] == '-');
}

// A JSON number at text[i] as json.loads reads one (NaN, Infinity and
// -Infinity too), `i` moved past it. Short: the text ends inside it.
Read skip_number(std::string_view t, size_t& i) {
  const size_t n = t.size();
  auto word = [&](size_t at, std::string_view w) {
    if (t.substr(at, w.size()) == w) {
      i = at + w.size();
      return Read::Ok;
    }
    return n - at < w.size() && w.substr(0, n - at) == t.substr(at) ? Read::Short : Read::Bad;
  };
  if (i < n && t[i] == 'N') return word(i, "NaN");
  const size_t sign = i < n && t[i] == '-' ? 1 : 0;
  if (i + sign >= n) return Read::Short;
  if (t[i + sign] == 'I') return word(i + sign, "Infinity");
  const json_detail::NumberToken token = json_detail::scan_number(t, i);
  if (!token.ok) return Read::Bad;
  // A number is known whole by what follows it.
  if (token.end == n || may_continue_number(t.substr(token.end))) return Read::Short;
  i = token.end;
  return Read::Ok;
}

// A list of numbers at text[i] ("[" ... "]"), `i` moved past it: read, not
// converted, so a full rewrite may copy its bytes as they are.
Read skip_number_list(std::string_view t, size_t& i) {
  const size_t n = t.size();
  auto skip_ws = [&] { i = json_detail::skip_ws(t, i); };
  ++i;  // the '['
  skip_ws();
  if (i < n && t[i] == ']') {
    ++i;
    return Read::Ok;
  }
  while (true) {
    skip_ws();
    if (Read r = skip_number(t, i); r != Read::Ok) return r;
    skip_ws();
    if (i >= n) return Read::Short;
    if (t[i] == ']') {
      ++i;
      return Read::Ok;
    }
    if (t[i] != ',') return Read::Bad;
    ++i;
  }
}

// The key of a JSON string text (quotes included); nullopt when it is not
// one (a bad escape, a control character, bytes that are not UTF-8).
std::optional<std::string> key_of(std::string_view quoted) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    for (char c : inner)
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (!utf8_valid(inner)) return std::nullopt;
    return std::string(inner);
  }
  try {
    Json j = json_loads(quoted);
    if (j.is_string()) return j.get<std::string>();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Reads entries from text[i...]: `state` is where the scan stands (before
// the opening brace, before the first entry, after an entry, or done).
// Returns false on a shape that is no plain cache file. Stops, with `i` at
// the start of the entry (or token) that runs past the end of `text`, when
// `more` (the file goes on): the caller reads on and calls again.
enum class ScanState { Start, First, Next, Done };

bool scan_entries(std::string_view text, size_t& pos, ScanState& state, bool more, uint64_t base,
                  std::vector<CacheIndexEntry>& out) {
  const size_t n = text.size();
  size_t i = pos;
  auto skip_ws = [&] { i = json_detail::skip_ws(text, i); };
  // Out of bytes: wait for more from `pos`, or fail at the end of the file.
  auto short_of_bytes = [&] { return more; };
  while (true) {
    pos = i;
    skip_ws();
    if (i >= n) {
      pos = i;
      return more || state == ScanState::Done;
    }
    if (state == ScanState::Done) return false;  // bytes after the closing brace
    if (state == ScanState::Start) {
      if (text[i] != '{') return false;
      ++i;
      state = ScanState::First;
      continue;
    }
    if (text[i] == '}') {
      ++i;
      state = ScanState::Done;
      continue;
    }
    if (state == ScanState::Next) {
      if (text[i] != ',') return false;
      ++i;
      skip_ws();
    }
    // The key: a JSON string.
    if (i >= n) return short_of_bytes();
    if (text[i] != '"') return false;
    size_t k = i + 1;
    while (k < n && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
    if (k >= n) return short_of_bytes();
    auto key = key_of(text.substr(i, k + 1 - i));
    if (!key) return false;
    i = k + 1;
    skip_ws();
    if (i >= n) return short_of_bytes();
    if (text[i] != ':') return false;
    ++i;
    skip_ws();
    // The value: a list of numbers.
    if (i >= n) return short_of_bytes();
    if (text[i] != '[') return false;
    const size_t start = i;
    if (Read r = skip_number_list(text, i); r != Read::Ok) return r == Read::Short && short_of_bytes();
    out.push_back({std::move(*key), base + start, i - start});
    state = ScanState::Next;
  }
}

std::optional<std::vector<CacheIndexEntry>> scan_text(std::string_view text, uint64_t base, ScanState state) {
  std::vector<CacheIndexEntry> out;
  size_t pos = 0;
  if (!scan_entries(text, pos, state, false, base, out) || state != ScanState::Done) return std::nullopt;
  return out;
}

// Reads the file a piece at a time (never all of it in memory, never
// mapped: an I/O error is an OSError, never a signal).
constexpr size_t kScanPiece = 4u << 20;

std::optional<std::vector<CacheIndexEntry>> scan_file(const CacheFileHandle& file, const std::string& shown) {
  std::vector<CacheIndexEntry> out;
  std::string buf;
  uint64_t base = 0;  // the file offset of buf[0]
  uint64_t read_to = 0;
  const auto size = static_cast<uint64_t>(file.stamp.size);
  ScanState state = ScanState::Start;
  while (true) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanPiece, size - read_to));
    const size_t had = buf.size();
    buf.resize(had + want);
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(file.fd.get(), buf.data() + had + got, want - got, static_cast<off_t>(read_to + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw_os(errno, shown);
      if (r == 0) throw_os(EIO, shown);  // shorter than its stamp: changed under the read
      got += static_cast<size_t>(r);
    }
    read_to += want;
    const bool more = read_to < size;
    size_t pos = 0;
    if (!scan_entries(buf, pos, state, more, base, out)) return std::nullopt;
    if (!more) return state == ScanState::Done ? std::optional(std::move(out)) : std::nullopt;
    buf.erase(0, pos);
    base += pos;
  }
}

std::string index_stamp_line(const store::FileStamp& s) {
  return std::to_string(s.dev) + " " + std::to_string(s.ino) + " " + std::to_string(s.size) + " " +
         std::to_string(s.mtime_ns) + " " + std::to_string(s.ctime_ns) + " " + std::to_string(s.mode) + "\n";
}

// The entries of an index file naming `file`'s stamp; nullopt when it names
// another or any line is not well formed.
std::optional<std::vector<CacheIndexEntry>> parse_index(std::string_view text, const CacheFileHandle& file) {
  const std::string head = index_stamp_line(file.stamp);
  if (text.substr(0, head.size()) != head) return std::nullopt;
  std::vector<CacheIndexEntry> out;
  size_t i = head.size();
  const auto size = static_cast<uint64_t>(file.stamp.size);
  while (i < text.size()) {
    const size_t end = text.find('\n', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(i, end - i);
    i = end + 1;
    CacheIndexEntry e;
    const char* p = line.data();
    const char* last = p + line.size();
    auto r1 = std::from_chars(p, last, e.offset);
    if (r1.ec != std::errc() || r1.ptr == last || *r1.ptr != ' ') return std::nullopt;
    auto r2 = std::from_chars(r1.ptr + 1, last, e.length);
    if (r2.ec != std::errc() || r2.ptr == last || *r2.ptr != ' ') return std::nullopt;
    const std::string_view quoted(r2.ptr + 1, static_cast<size_t>(last - r2.ptr - 1));
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    auto key = key_of(quoted);
    if (!key || e.length < 2 || e.offset > size || e.length > size - e.offset) return std::nullopt;
    e.key = std::move(*key);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string cache_file_path(const std::string& cache_dir) { return path_join(cache_dir, "embedding_cache.json"); }

std::string cache_index_path(const std::string& cache_dir) { return path_join(cache_dir, "embedding_cache.index"); }

bool is_number_list(std::string_view text) {
  size_t i = 0;
  return !text.empty() && text[0] == '[' && skip_number_list(text, i) == Read::Ok && i == text.size();
}

std::optional<std::vector<CacheIndexEntry>> scan_cache_text(std::string_view text) {
  return scan_text(text, 0, ScanState::Start);
}

CacheFileRef open_cache_file(const std::string& path) {
  store::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return nullptr;
    throw_os(err, path);
  }
  const store::FileStamp st = store::fd_stamp(fd.get(), path);
  if (!S_ISREG(st.mode)) throw_os(S_ISDIR(st.mode) ? EISDIR : EINVAL, path);
  auto handle = std::make_shared<CacheFileHandle>();
  handle->fd = std::move(fd);
  handle->stamp = st;
  return handle;
}

std::optional<std::vector<CacheIndexEntry>> index_of_cache_file(const std::string& cache_dir,
                                                                const CacheFileHandle& file, bool* scanned) {
  if (scanned) *scanned = false;
  try {
    if (auto text = store::read_data_file_if_exists(cache_index_path(cache_dir)))
      if (auto entries = parse_index(*text, file)) return entries;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // An index that cannot be read is no index: the file is scanned.
  }
  if (scanned) *scanned = true;
  return scan_file(file, cache_file_path(cache_dir));
}

void write_cache_index(const std::string& cache_dir, const store::FileStamp& stamp, size_t count,
                       const std::function<const CacheIndexEntry&(size_t)>& at) {
  std::string text = index_stamp_line(stamp);
  text.reserve(text.size() + count * 48);
  for (size_t i = 0; i < count; ++i) {
    const CacheIndexEntry& e = at(i);
    text += std::to_string(e.offset);
    text += ' ';
    text += std::to_string(e.length);
    text += ' ';
    json_escape_append(text, e.key);
    text += '\n';
  }
  store::atomic_write_file(cache_index_path(cache_dir), text, store::Durability::Bulk);
}

std::string read_cache_bytes(const CacheFileHandle& file, uint64_t offset, uint64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = ::pread(file.fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_os(errno, "embedding_cache.json");
    if (r == 0) throw_os(EIO, "embedding_cache.json");  // cut short: not the file indexed
    done += static_cast<size_t>(r);
  }
  return out;
}

VectorPtr read_cache_vector(const CacheFileHandle& file, uint64_t offset, uint64_t length) {
  try {
    std::string text = "{\"v\": " + read_cache_bytes(file, offset, length) + "}";
    NumberListEntries entries;
    if (!parse_number_list_object(text, entries) || entries.size() != 1) return nullptr;
    return vector_from_number_list(entries[0].second);
  } catch (const std::bad_alloc&) {
    throw;  // no memory is MemoryError, never a miss
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace vm::embedding
