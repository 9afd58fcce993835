/*
 * Tests the clock and id helpers: UUID text built from given bytes and from random ones,
 * replaceable uuid and clock sources, a never-decreasing millisecond counter, and local-time
 * formatting checked against a Python subprocess. The injected sources are global to the process.
 * InjectedSources therefore resets both to nullptr before it ends, or later tests would read its
 * fixed values. Each zone is chosen with TzScope, so the expected strings do not depend on the
 * machine's own zone.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/child_processes.hpp"
#include "support/python_oracle.hpp"
#include "support/tz_scope.hpp"

namespace {

using vmtest::TzScope;

TEST(Uuid4, FormatsBytesWithVersionAndVariant) {
  const struct {
    unsigned char fill;
    bool counting;
    const char* want;
  } cases[] = {
      {0, true, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {0xff, false, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x00, false, "00000000-0000-4000-8000-000000000000"},
  };
  for (const auto& c : cases) {
    unsigned char b[16];
    // Counting bytes run 0x00..0x0f, so each hex pair shows its own position. In the first case
    // byte 6 (0x06) comes out as 46 and byte 8 (0x08) as 88: the version nibble becomes 4 and the
    // top two bits of byte 8 become 10. The 0xff case gives 4f and bf, and the 0x00 case gives 40
    // and 80.
    for (int i = 0; i < 16; ++i) b[i] = c.counting ? static_cast<unsigned char>(i) : c.fill;
    EXPECT_EQ(vm::uuid4_from_bytes(b), c.want);
  }
}

TEST(Uuid4, RandomIdsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = vm::uuid4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // The top two bits of byte 8 are 10, so the character at index 19 can only be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      // The groups are 8-4-4-4-12, so the dashes sit at indexes 8, 13, 18 and 23.
      if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(id[k], '-');
      else EXPECT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
    }
    seen.insert(id);
  }
  // The set collapses duplicates, so 200 entries means 200 different ids.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(InjectedSources, ReplaceAndRestore) {
  vm::set_uuid_source_for_tests([] { return std::string("fixed-id"); });
  vm::set_clock_for_tests([] { return vm::WallTime{1735787045, 678901}; });
  EXPECT_EQ(vm::uuid4(), "fixed-id");
  {
    TzScope tz("UTC");
    EXPECT_EQ(vm::now_iso(), "2025-01-02T03:04:05.678901");
  }
  // Swapping while other threads read must be safe.
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) (void)vm::wall_now();
    });
  for (int i = 0; i < 200; ++i) vm::set_clock_for_tests([i] { return vm::WallTime{i, 0}; });
  for (auto& r : readers) r.join();
  vm::set_uuid_source_for_tests(nullptr);
  vm::set_clock_for_tests(nullptr);
  EXPECT_NE(vm::uuid4(), "fixed-id");
  // The loop left sources returning seconds 0..199. Only the real clock, restored by the nullptr
  // calls, reads above this bound.
  EXPECT_GT(vm::wall_now().sec, 1700000000);
}

TEST(PerfMs, NeverGoesBackwards) {
  double last = vm::perf_ms();
  for (int i = 0; i < 1000; ++i) {
    const double now = vm::perf_ms();
    // ASSERT stops the test at the first step backwards rather than reporting every later pair.
    ASSERT_GE(now, last);
    last = now;
  }
}

// Local time formatting against Python's datetime/time for fixed instants,
// including both sides of DST changes, under several zones.
TEST(LocalTime, MatchesPythonUnderSeveralZones) {
  const std::vector<vm::WallTime> times = {
      {0, 0},
      {1735787045, 678901},
      {1735787045, 0},
      {1710054000, 1},
      {1710053999, 999999},
      {1730613600, 500000},
      {1730610000, 0},
      {951782400, 42},
      {4102444799, 999999},
      {1234567890, 100000},
  };
  const char* zones[] = {"UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"};
  std::ostringstream in;
  // Writes one input line per zone and time, with zones as the outer loop. The checking loop below
  // must nest in the same order to pair each Python answer with its case.
  for (const char* z : zones)
    for (const auto& t : times) in << z << ' ' << t.sec << ' ' << t.usec << '\n';
  // For each line the script sets TZ and calls tzset, then prints three tokens: the isoformat with
  // the given microseconds, and the two strftime results.
  const std::string out = vmtest::run_python(R"(
import os, sys, time, datetime
for line in sys.stdin:
    zone, sec, usec = line.split()
    os.environ["TZ"] = zone
    time.tzset()
    dt = datetime.datetime.fromtimestamp(int(sec)).replace(microsecond=int(usec))
    st = time.localtime(int(sec))
    print(dt.isoformat(), time.strftime("%Y%m%d_%H%M%S", st), time.strftime("%H%M%S", st))
)",
                                             in.str());
  std::istringstream want(out);
  for (const char* z : zones) {
    TzScope tz(z);
    for (const auto& t : times) {
      std::string iso, stamp, hms;
      // ASSERT stops the test if Python printed fewer tokens than there are cases.
      ASSERT_TRUE(want >> iso >> stamp >> hms);
      EXPECT_EQ(vm::format_iso_local(t), iso) << z << " " << t.sec;
      EXPECT_EQ(vm::strftime_local("%Y%m%d_%H%M%S", t), stamp) << z << " " << t.sec;
      EXPECT_EQ(vm::strftime_local("%H%M%S", t), hms) << z << " " << t.sec;
    }
  }
}

TEST(LocalTime, StrftimeKeepsOtherText) {
  TzScope tz("UTC");
  // 86400 seconds is one day after the epoch, so UTC gives 1970-01-02. "%%" becomes "%", while the
  // unknown "%q" and the lone trailing "%" are copied as they stand.
  EXPECT_EQ(vm::strftime_local("Session_%Y-%m-%d %% %q%", vm::WallTime{86400, 0}), "Session_1970-01-02 % %q%");
}

// A child forked while another thread formats local times formats its own:
// the C library's time zone lock is never held across the fork.
TEST(LocalTime, AChildForkedWhileAThreadFormatsTimesFormatsToo) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) (void)vm::now_iso();
  });
  int round = 0, code = 0;
  for (; round < 60 && code == 0; ++round) {
    const pid_t child = fork();
    // The child exits 3 if the text is shorter than 19 characters, the length of a date and time
    // without the fraction.
    if (child == 0) _exit(vm::now_iso().size() >= 19 ? 0 : 3);
    code = child < 0 ? -2 : vmtest::wait_bounded(child);
  }
  stop = true;
  busy.join();
  EXPECT_EQ(code, 0) << "round " << round - 1;
}

}  // namespace
