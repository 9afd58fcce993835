// Wall clock, timestamps and ids. Clock and IdSource are injectable so tests
// can pin values that end up hashed into ids.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace vm {

struct WallTime {
  int64_t sec = 0;
  int32_t usec = 0;
};  // since the epoch

// The process clock. Default: CLOCK_REALTIME. set_clock_for_tests swaps it.
WallTime wall_now();
void set_clock_for_tests(std::function<WallTime()> clock);  // nullptr restores
// CLOCK_REALTIME itself, never the injected clock: for the time in a name
// that is no stored data (a second name an undoable change gives a file),
// so a test that pins the process clock sees no reading of it.
WallTime system_now();

// datetime.now().isoformat(): local time, ".ffffff" only when non-zero.
std::string now_iso();
std::string format_iso_local(WallTime t);
// time.strftime-like formatting of a local time (%Y %m %d %H %M %S only).
std::string strftime_local(std::string_view fmt, WallTime t);

// Monotonic milliseconds (time.perf_counter() * 1000).
double perf_ms();

// str(uuid.uuid4()); the source is injectable for tests.
std::string uuid4();
void set_uuid_source_for_tests(std::function<std::string()> source);  // nullptr restores
// The text form of a version-4 uuid made from 16 random bytes: sets the
// version and variant bits, then writes 8-4-4-4-12 lower-case hex.
std::string uuid4_from_bytes(const unsigned char (&bytes)[16]);

}  // namespace vm
