#include "memory/embedding/cache_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "base/text.hpp"
#include "memory/embedding/vector_json.hpp"
#include "store/atomic_write.hpp"
#include "store/data_files.hpp"
#include "store/durability.hpp"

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
    const size_t key_start = i;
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
    if (start - key_start > UINT32_MAX) return false;
    if (Read r = skip_number_list(text, i); r != Read::Ok) return r == Read::Short && short_of_bytes();
    CacheIndexEntry e;
    e.offset = base + start;
    e.length = i - start;
    e.key_size = static_cast<uint32_t>(start - key_start);
    e.key = std::move(*key);
    out.push_back(std::move(e));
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

// Scans the file from `from`, where the scan stands in `state`, to its end,
// adding to `out` the entries found.
std::optional<std::vector<CacheIndexEntry>> scan_file(const CacheFileHandle& file, const std::string& shown,
                                                      uint64_t from = 0, ScanState state = ScanState::Start,
                                                      std::vector<CacheIndexEntry> out = {}) {
  std::string buf;
  uint64_t base = from;  // the file offset of buf[0]
  uint64_t read_to = from;
  const auto size = static_cast<uint64_t>(file.stamp.size);
  if (from > size) return std::nullopt;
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

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != hex.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<char>(v);
  }
  return out;
}

// What an index's first line says of the file it was written for.
struct IndexHead {
  store::FileStamp stamp;  // with the handle of the file
  uint64_t count = 0;  // entry lines that follow
  uint64_t end = 0;    // where the value that ends last ends
};

std::string head_line(const IndexHead& h) {
  const store::FileStamp& s = h.stamp;
  std::string out;
  for (const std::string& field :
       {std::to_string(s.dev), std::to_string(s.ino), std::to_string(s.size), std::to_string(s.mtime_ns),
        std::to_string(s.ctime_ns), std::to_string(s.mode), std::to_string(s.handle.type),
        hex_of(std::string_view(reinterpret_cast<const char*>(s.handle.bytes), s.handle.size)),
        std::to_string(h.count), std::to_string(h.end)})
    (out += field) += ' ';
  out.back() = '\n';
  return out;
}

// Reads the next number of `line` at `p` (then a blank or the line's end).
template <class T>
bool number_at(const char*& p, const char* last, T& out) {
  auto r = std::from_chars(p, last, out);
  if (r.ec != std::errc() || (r.ptr != last && *r.ptr != ' ')) return false;
  p = r.ptr == last ? last : r.ptr + 1;
  return true;
}

std::optional<IndexHead> parse_head(std::string_view line) {
  IndexHead h;
  const char* p = line.data();
  const char* last = p + line.size();
  store::FileStamp& s = h.stamp;
  if (!number_at(p, last, s.dev) || !number_at(p, last, s.ino) || !number_at(p, last, s.size) ||
      !number_at(p, last, s.mtime_ns) || !number_at(p, last, s.ctime_ns) || !number_at(p, last, s.mode) ||
      !number_at(p, last, s.handle.type))
    return std::nullopt;
  const char* blank = std::find(p, last, ' ');
  auto handle = bytes_of_hex(std::string_view(p, static_cast<size_t>(blank - p)));
  if (!handle || handle->empty() || handle->size() > store::FileHandle::kMaxBytes || blank == last)
    return std::nullopt;
  std::memcpy(s.handle.bytes, handle->data(), handle->size());
  s.handle.size = static_cast<uint32_t>(handle->size());
  p = blank + 1;
  if (!number_at(p, last, h.count) || !number_at(p, last, h.end) || p != last) return std::nullopt;
  return h;
}

// How the file stands to the one an index names: that very file unchanged,
// that very file grown since (the index then covers the bytes before its
// end), or no file it can tell anything of.
enum class Fit { Same, Grown, Other };

Fit fit_of(const IndexHead& h, const CacheFileHandle& file) {
  const store::FileStamp& a = h.stamp;
  const store::FileStamp& b = file.stamp;
  if (!b.handle.known() || a.handle != b.handle || a.dev != b.dev || a.ino != b.ino || a.mode != b.mode)
    return Fit::Other;
  if (a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns) return Fit::Same;
  return b.size > a.size ? Fit::Grown : Fit::Other;
}

// One entry line: "<offset> <length> <key bytes> <key as JSON text>".
bool parse_entry(std::string_view line, CacheIndexEntry& e) {
  const char* p = line.data();
  const char* last = p + line.size();
  if (!number_at(p, last, e.offset) || !number_at(p, last, e.length) || !number_at(p, last, e.key_size) || p == last)
    return false;
  const std::string_view quoted(p, static_cast<size_t>(last - p));
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  auto key = key_of(quoted);
  if (!key) return false;
  e.key = std::move(*key);
  return true;
}

// The entries of the file `file` by the index text `text`, as far as the
// index proves them: nullopt when it names another file, or anything it
// says does not hold (its count, its end, the closing text or appended
// entries found there; see cache_index.hpp).
std::optional<std::vector<CacheIndexEntry>> proven_index(std::string_view text, const CacheFileHandle& file,
                                                         const std::string& shown, bool& appended) {
  const size_t head_end = text.find('\n');
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::optional<IndexHead> head = parse_head(text.substr(0, head_end));
  if (!head || head->count == 0 || fit_of(*head, file) == Fit::Other) return std::nullopt;
  // The index's file held its closing text after `end`.
  if (head->end >= static_cast<uint64_t>(head->stamp.size)) return std::nullopt;
  std::vector<CacheIndexEntry> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(head->count, text.size() / 8)));
  size_t last = 0;  // the entry whose value ends last
  for (size_t i = head_end + 1; i < text.size();) {
    const size_t end = text.find('\n', i);
    if (end == std::string_view::npos) return std::nullopt;
    CacheIndexEntry e;
    if (!parse_entry(text.substr(i, end - i), e)) return std::nullopt;
    i = end + 1;
    // A value after its key, inside the entries, after the opening brace.
    if (e.length < 2 || e.key_size < 3 || e.offset < 1 + uint64_t{e.key_size} || e.offset > head->end ||
        e.length > head->end - e.offset)
      return std::nullopt;
    if (!out.empty() && e.offset + e.length > out[last].offset + out[last].length) last = out.size();
    out.push_back(std::move(e));
  }
  if (out.size() != head->count || out[last].offset + out[last].length != head->end) return std::nullopt;
  // The last value is its key's, and after it come the closing text, or
  // what was appended since.
  if (!read_cache_value(file, out[last].key, out[last])) return std::nullopt;
  const size_t listed = out.size();
  auto all = scan_file(file, shown, head->end, ScanState::Next, std::move(out));
  appended = all && all->size() > listed;
  return all;
}

// The bytes [offset, offset + length) of the open file; throws OSError.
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

// The bytes of the value at `place` when the bytes before it are `key`'s
// (a JSON string of it, blanks, ':', blanks), read at once; nullopt when
// they are not.
std::optional<std::string> read_keyed(const CacheFileHandle& file, std::string_view key, const CachePlace& place) {
  if (place.key_size < 3 || place.offset < place.key_size) return std::nullopt;
  std::string bytes = read_cache_bytes(file, place.offset - place.key_size, place.key_size + place.length);
  const std::string_view before = std::string_view(bytes).substr(0, place.key_size);
  if (before[0] != '"') return std::nullopt;
  size_t k = 1;
  while (k < before.size() && before[k] != '"') k += before[k] == '\\' ? 2 : 1;
  if (k >= before.size()) return std::nullopt;
  const std::optional<std::string> got = key_of(before.substr(0, k + 1));
  if (!got || *got != key) return std::nullopt;
  size_t i = json_detail::skip_ws(before, k + 1);
  if (i >= before.size() || before[i] != ':' || json_detail::skip_ws(before, i + 1) != before.size())
    return std::nullopt;
  bytes.erase(0, place.key_size);
  return bytes;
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
                                                                const CacheFileHandle& file, bool* scanned,
                                                                bool trust_index) {
  if (scanned) *scanned = false;
  const std::string shown = cache_file_path(cache_dir);
  if (trust_index && file.stamp.handle.known()) {
    try {
      bool appended = false;
      if (auto text = store::read_data_file_if_exists(cache_index_path(cache_dir)))
        if (auto entries = proven_index(*text, file, shown, appended)) {
          if (scanned) *scanned = appended;
          return entries;
        }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // An index that cannot be read is no index: the file is scanned.
    }
  }
  if (scanned) *scanned = true;
  return scan_file(file, shown);
}

void write_cache_index(const std::string& cache_dir, const CacheFileHandle& file, size_t count,
                       const std::function<const CacheIndexEntry&(size_t)>& at) {
  if (!file.stamp.handle.known() || count == 0) return;
  IndexHead head;
  head.stamp = file.stamp;
  head.count = count;
  std::string lines;
  lines.reserve(count * 48);
  for (size_t i = 0; i < count; ++i) {
    const CacheIndexEntry& e = at(i);
    head.end = std::max(head.end, e.offset + e.length);
    lines += std::to_string(e.offset);
    lines += ' ';
    lines += std::to_string(e.length);
    lines += ' ';
    lines += std::to_string(e.key_size);
    lines += ' ';
    json_escape_append(lines, e.key);
    lines += '\n';
  }
  // Durable before anything names it: a power cut may take the index back,
  // never the bytes it places.
  store::sync_fd(file.fd.get(), cache_file_path(cache_dir));
  store::atomic_write_file(cache_index_path(cache_dir), head_line(head) + lines, store::Durability::Bulk);
}

std::optional<std::string> read_cache_value(const CacheFileHandle& file, std::string_view key,
                                            const CachePlace& place) {
  std::optional<std::string> value = read_keyed(file, key, place);
  if (value && !is_number_list(*value)) return std::nullopt;
  return value;
}

VectorPtr read_cache_vector(const CacheFileHandle& file, std::string_view key, const CachePlace& place) {
  try {
    std::optional<std::string> value = read_keyed(file, key, place);
    if (!value) return nullptr;
    std::string text = "{\"v\": " + *value + "}";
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
