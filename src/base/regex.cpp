// Matching over PCRE2. The compiled (and JIT-compiled) code is shared and
// read-only; match data, the match context and the JIT stack live per thread.
#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>
#include <string>

#include "base/errors.hpp"
#include "base/regex_translate.hpp"
#include "base/text.hpp"
#include "base/thread_slot.hpp"

namespace vm {
namespace {

// Python's re has no step limit; these are high enough for any sane pattern
// yet stop a runaway backtrack with an error instead of hanging.
constexpr uint32_t kMatchLimit = 200'000'000;
constexpr uint32_t kDepthLimit = 10'000'000;
constexpr uint32_t kHeapLimitKiB = 1u << 20;  // 1 GiB
constexpr size_t kJitStackMax = 64u << 20;

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// Per-thread matching state. Match data grows to the largest group count
// seen on this thread.
struct ThreadState {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* md = nullptr;
  uint32_t md_pairs = 0;

  ThreadState() {
    mctx = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (!mctx || !jit_stack) {
      pcre2_jit_stack_free(jit_stack);
      pcre2_match_context_free(mctx);
      throw std::bad_alloc();  // MemoryError, as any other allocation
    }
    pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
    pcre2_set_match_limit(mctx, kMatchLimit);
    pcre2_set_depth_limit(mctx, kDepthLimit);
    pcre2_set_heap_limit(mctx, kHeapLimitKiB);
  }
  ~ThreadState() {
    pcre2_match_data_free(md);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(mctx);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  pcre2_match_data* data_for(uint32_t pairs) {
    if (pairs > md_pairs) {
      pcre2_match_data_free(md);
      md = pcre2_match_data_create(pairs, nullptr);
      if (!md) {
        md_pairs = 0;
        throw std::bad_alloc();
      }
      md_pairs = pairs;
    }
    return md;
  }
};

ThreadSlot<ThreadState> g_thread_state;

ThreadState& thread_state() { return g_thread_state.get(); }

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::string source;
  uint32_t groups = 0;

  ~Impl() { pcre2_code_free(code); }

  // One match attempt. Returns false for "no match"; any other failure,
  // match limits included, throws.
  bool run(std::string_view subject, size_t pos, uint32_t options, RegexMatch& m) const {
    ThreadState& ts = thread_state();
    pcre2_match_data* md = ts.data_for(groups + 1);
    const int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, options, md, ts.mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) fail(rc);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    m.start = ov[0];
    m.end = ov[1];
    m.groups.assign(groups, std::nullopt);
    for (uint32_t g = 1; g <= groups && g < static_cast<uint32_t>(rc); ++g) {
      if (ov[2 * g] != PCRE2_UNSET) m.groups[g - 1] = std::string(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    return true;
  }

  [[noreturn]] static void fail(int rc) {
    switch (rc) {
      case PCRE2_ERROR_MATCHLIMIT:
      case PCRE2_ERROR_DEPTHLIMIT:
      case PCRE2_ERROR_HEAPLIMIT:
      case PCRE2_ERROR_JIT_STACKLIMIT:
        throw Error(ErrorKind::Runtime, "regular expression too costly to match: " + pcre_message(rc));
      case PCRE2_ERROR_NOMEMORY:
        throw std::bad_alloc();  // MemoryError, as any other allocation
      case PCRE2_ERROR_BADUTFOFFSET:
      case PCRE2_ERROR_BADOFFSET:
        throw Error(ErrorKind::Value, "regular expression start position is not a character boundary");
      default:
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
          throw Error(ErrorKind::UnicodeDecode, "regular expression subject is not valid UTF-8: " + pcre_message(rc));
        throw Error(ErrorKind::Runtime, "regular expression match failed: " + pcre_message(rc));
    }
  }

  // Python's iteration: after a non-empty match, search on from its end;
  // after an empty one, search from the same place but refuse another empty
  // match there (PCRE2_NOTEMPTY_ATSTART), which is what re.finditer and
  // re.sub do since Python 3.7.
  template <class Fn>
  void each(std::string_view subject, Fn&& on_match) const {
    size_t pos = 0;
    uint32_t options = 0;  // the first call checks the UTF-8 of the subject
    RegexMatch m;
    while (pos <= subject.size()) {
      if (!run(subject, pos, options, m)) break;
      on_match(m);
      options = PCRE2_NO_UTF_CHECK | (m.end == m.start ? PCRE2_NOTEMPTY_ATSTART : 0);
      pos = m.end;
    }
  }
};

Regex::Regex(std::string_view python_pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  impl_->source = regex_detail::translate_python_pattern(python_pattern, (flags & IgnoreCase) != 0);
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (!cctx) throw std::bad_alloc();
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(impl_->source.data()), impl_->source.size(), PCRE2_UTF, &err,
                              &err_off, cctx);
  pcre2_compile_context_free(cctx);
  if (!impl_->code && err == PCRE2_ERROR_HEAP_FAILED) throw std::bad_alloc();
  if (!impl_->code) throw Error(ErrorKind::Value, "bad pattern: " + pcre_message(err) + " in " + impl_->source);
  // Without JIT support PCRE2 interprets; results are the same.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t pos) const {
  if (pos > subject.size()) return std::nullopt;
  RegexMatch m;
  if (!impl_->run(subject, pos, 0, m)) return std::nullopt;
  return m;
}

std::optional<RegexMatch> Regex::match(std::string_view subject, size_t pos) const {
  if (pos > subject.size()) return std::nullopt;
  RegexMatch m;
  if (!impl_->run(subject, pos, PCRE2_ANCHORED, m)) return std::nullopt;
  return m;
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  RegexMatch m;
  if (!impl_->run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, m)) return std::nullopt;
  return m;
}

std::vector<RegexMatch> Regex::finditer(std::string_view subject) const {
  std::vector<RegexMatch> out;
  impl_->each(subject, [&](const RegexMatch& m) { out.push_back(m); });
  return out;
}

std::vector<std::vector<std::string>> Regex::findall(std::string_view subject) const {
  std::vector<std::vector<std::string>> out;
  impl_->each(subject, [&](const RegexMatch& m) {
    std::vector<std::string> row;
    if (m.groups.empty()) {
      row.emplace_back(subject.substr(m.start, m.end - m.start));
    } else {
      for (const auto& g : m.groups) row.push_back(g.value_or(std::string()));
    }
    out.push_back(std::move(row));
  });
  return out;
}

std::string Regex::sub(std::string_view subject, std::string_view replacement) const {
  std::string out;
  size_t copied = 0;
  impl_->each(subject, [&](const RegexMatch& m) {
    out.append(subject.substr(copied, m.start - copied));
    out.append(replacement);
    copied = m.end;
  });
  out.append(subject.substr(copied));
  return out;
}

size_t Regex::group_count() const { return impl_->groups; }

const std::string& Regex::pcre_source() const { return impl_->source; }

std::string regex_escape(std::string_view text) {
  // re.escape (Python 3.7+) backslashes exactly these characters.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vm
