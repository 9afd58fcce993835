// Two processes on one data folder: index_file of the file a function moved
// to, against delta_update, invalidate_cache of one file and of everything
// on the file it left; and the code tools' answers when the vector file
// cannot be written. Prints, per scenario, how many tries left the store
// inconsistent (a stored chunk without its vector, a vector without a stored
// chunk) or answered a failed save as success; and how many kills of a
// process looping delta_update left a stored chunk without its vector.
//
//   desk_race_bench [tries=120] [kill]   (kill: only the killed delta_update loop)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_args.hpp"
#include "../tests/cpp/support/desk_race.hpp"

namespace race = vmtest::race;

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {"tries", "kill"});
  const int tries = args.number(1, 120);
  const bool only_kill = args.one_of(2, {"kill"}) == "kill";
  char tmpl[] = "/tmp/desk_race_bench_XXXXXX";
  const std::string base = mkdtemp(tmpl);
  vm::set_diag_sink(std::make_shared<race::Quiet>());
  int run = 0;
  int broken_by_kill = 0;
  for (int t = 0; t < tries; ++t)
    broken_by_kill +=
        race::killed_delta_once(base + "/" + std::to_string(run++), 5 + (t * 7) % 60).missing_vectors > 0;
  std::printf("delta_update loop killed (SIGKILL): a stored chunk without its vector %3d of %d\n", broken_by_kill,
              tries);
  if (only_kill) {
    std::filesystem::remove_all(base);
    return 0;
  }

  const struct {
    const char* name;
    race::Other other;
  } races[] = {{"delta_update", race::Other::Delta},
               {"invalidate_cache file", race::Other::InvalidateFile},
               {"invalidate_cache all", race::Other::InvalidateAll}};
  for (const auto& r : races) {
    int broken = 0, missing = 0, orphans = 0;
    for (int t = 0; t < tries; ++t) {
      race::Check c = race::race_once(base + "/" + std::to_string(run++), r.other);
      broken += c.consistent() ? 0 : 1;
      missing += c.missing_vectors > 0 ? 1 : 0;
      orphans += c.orphan_vectors > 0 ? 1 : 0;
    }
    std::printf("index_file(b.py) vs %-22s inconsistent %3d of %d (chunk without vector %d, vector without chunk %d)\n",
                r.name, broken, tries, missing, orphans);
  }
  const struct {
    const char* name;
    race::FailingCall call;
  } saves[] = {{"index_file", race::FailingCall::IndexFile},
               {"delta_update", race::FailingCall::DeltaUpdate},
               {"invalidate_cache file", race::FailingCall::InvalidateFile}};
  for (const auto& s : saves) {
    int wrong = 0;
    for (int t = 0; t < tries; ++t)
      wrong += race::failing_call(base + "/" + std::to_string(run++), s.call).reported() ? 0 : 1;
    std::printf("failed vector save, %-22s answered as success %3d of %d\n", s.name, wrong, tries);
  }
  std::filesystem::remove_all(base);
  return 0;
}
