#include "base/clock.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/errors.hpp"
#include "base/fork_guard.hpp"

namespace vm {
namespace {

// Injected sources are swapped under a mutex and copied out before use, so a
// swap during a call never leaves a dangling function. Never destroyed, as
// every static object a thread may use (base/exit_guard.hpp).
ForkGuardedMutex& g_sources_mutex = *new ForkGuardedMutex;
std::shared_ptr<const std::function<WallTime()>>& g_clock = *new std::shared_ptr<const std::function<WallTime()>>;
std::shared_ptr<const std::function<std::string()>>& g_uuid_source =
    *new std::shared_ptr<const std::function<std::string()>>;

}  // namespace

WallTime system_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Floored to microseconds, as datetime.now() does.
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec / 1000)};
}

namespace {

// The C library guards its time zone state with a lock of its own that a
// fork does not reset: a child forked while another thread converts a time
// would wait on it for ever at its first conversion. Conversions hold this
// mutex, which a fork takes (base/fork_guard.hpp), so none is midway then.
ForkGuardedMutex& g_local_time_mutex = *new ForkGuardedMutex;

std::tm local_tm(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  std::tm tm{};
  std::lock_guard lock(g_local_time_mutex);
  if (!localtime_r(&t, &tm)) throw_overflow("timestamp out of range for platform localtime()");
  return tm;
}

void append_num(std::string& out, long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*ld", width, v);
  out += buf;
}

}  // namespace

WallTime wall_now() {
  std::shared_ptr<const std::function<WallTime()>> clock;
  {
    std::lock_guard lock(g_sources_mutex);
    clock = g_clock;
  }
  return clock ? (*clock)() : system_now();
}

void set_clock_for_tests(std::function<WallTime()> clock) {
  auto next = clock ? std::make_shared<const std::function<WallTime()>>(std::move(clock)) : nullptr;
  std::lock_guard lock(g_sources_mutex);
  g_clock = std::move(next);
}

std::string format_iso_local(WallTime t) {
  const std::tm tm = local_tm(t.sec);
  std::string out;
  out.reserve(26);
  append_num(out, tm.tm_year + 1900L, 4);
  out += '-';
  append_num(out, tm.tm_mon + 1, 2);
  out += '-';
  append_num(out, tm.tm_mday, 2);
  out += 'T';
  append_num(out, tm.tm_hour, 2);
  out += ':';
  append_num(out, tm.tm_min, 2);
  out += ':';
  append_num(out, tm.tm_sec, 2);
  if (t.usec != 0) {
    out += '.';
    append_num(out, t.usec, 6);
  }
  return out;
}

std::string now_iso() { return format_iso_local(wall_now()); }

std::string strftime_local(std::string_view fmt, WallTime t) {
  const std::tm tm = local_tm(t.sec);
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    const char d = fmt[++i];
    switch (d) {
      case 'Y': append_num(out, tm.tm_year + 1900L, 4); break;
      case 'm': append_num(out, tm.tm_mon + 1, 2); break;
      case 'd': append_num(out, tm.tm_mday, 2); break;
      case 'H': append_num(out, tm.tm_hour, 2); break;
      case 'M': append_num(out, tm.tm_min, 2); break;
      case 'S': append_num(out, tm.tm_sec, 2); break;
      case '%': out += '%'; break;
      default:  // not one we use: kept as written
        out += '%';
        out += d;
    }
  }
  return out;
}

double perf_ms() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // perf_counter() is float seconds; the caller multiplies by 1000.
  const double seconds = static_cast<double>(ns) / 1e9;
  return seconds * 1000.0;
}

std::string uuid4_from_bytes(const unsigned char (&bytes)[16]) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = bytes[i];
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::string uuid4() {
  std::shared_ptr<const std::function<std::string()>> source;
  {
    std::lock_guard lock(g_sources_mutex);
    source = g_uuid_source;
  }
  if (source) return (*source)();
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, "");
    }
    got += static_cast<size_t>(n);
  }
  return uuid4_from_bytes(b);
}

void set_uuid_source_for_tests(std::function<std::string()> source) {
  auto next = source ? std::make_shared<const std::function<std::string()>>(std::move(source)) : nullptr;
  std::lock_guard lock(g_sources_mutex);
  g_uuid_source = std::move(next);
}

}  // namespace vm
