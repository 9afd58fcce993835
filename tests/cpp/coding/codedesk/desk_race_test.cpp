// The code tools' steps that span the context store and the vector index,
// run as two processes on one data folder (bench/desk_race_bench runs the
// same scenarios many more times), their answers when the vector file
// cannot be written, and delta_update killed at any point.
#include <gtest/gtest.h>

#include "support/desk_race.hpp"
#include "support/temp_dir.hpp"

namespace race = vmtest::race;

using vmtest::TempDir;

TEST(DeskRace, MovedFunctionKeepsItsVectorWhateverTheOrder) {
  TempDir base;
  const struct {
    const char* name;
    race::Other other;
  } cases[] = {{"delta_update", race::Other::Delta},
               {"invalidate_cache file", race::Other::InvalidateFile},
               {"invalidate_cache all", race::Other::InvalidateAll}};
  int run = 0;
  for (const auto& c : cases)
    for (int t = 0; t < 25; ++t) {
      race::Check got = race::race_once(base.path() + "/" + std::to_string(run++), c.other);
      ASSERT_TRUE(got.calls_returned) << c.name << ", try " << t;
      ASSERT_EQ(got.missing_vectors, 0) << c.name << ", try " << t;
      ASSERT_EQ(got.orphan_vectors, 0) << c.name << ", try " << t;
    }
}

TEST(DeskRace, AKilledDeltaUpdateNeverLeavesAStoredChunkWithoutItsVector) {
  TempDir base;
  for (int t = 0; t < 20; ++t) {
    race::Check got = race::killed_delta_once(base.path() + "/" + std::to_string(t), 5 + t * 3);
    ASSERT_EQ(got.missing_vectors, 0) << "killed after " << 5 + t * 3 << " ms";
  }
}

TEST(DeskRace, FailedVectorSaveIsNeverAnsweredAsSuccess) {
  TempDir base;
  // index_file: the context holds five chunks, none of whose vectors saved.
  race::FailedSave index = race::failing_call(base.path() + "/index", race::FailingCall::IndexFile);
  EXPECT_EQ(index.answer.value("status", ""), "partial");
  EXPECT_EQ(index.answer["chunks_stored"], 0);
  EXPECT_EQ(index.hashes.size(), 5u);
  EXPECT_TRUE(index.vectors.empty());
  EXPECT_GE(index.printed, 1);

  // delta_update: the new chunks' vectors failed to save. The old chunks'
  // vectors are retired, not removed: the fillers, stored through the vector
  // store and named by no context, are live, so no compaction is due and
  // all five stay.
  race::FailedSave delta = race::failing_call(base.path() + "/delta", race::FailingCall::DeltaUpdate);
  EXPECT_EQ(delta.answer.value("status", ""), "partial");
  EXPECT_EQ(delta.answer["chunks_added"], 4);
  EXPECT_EQ(delta.vectors.size(), 5u);
  EXPECT_EQ(delta.fillers, 300u);
  EXPECT_GE(delta.printed, 1);

  // invalidate_cache: the context is gone, its vectors are not.
  race::FailedSave invalidate = race::failing_call(base.path() + "/invalidate", race::FailingCall::InvalidateFile);
  EXPECT_EQ(invalidate.answer.value("status", ""), "partial");
  EXPECT_EQ(invalidate.answer["vectors_cleaned"], 0);
  EXPECT_TRUE(invalidate.hashes.empty());
  EXPECT_EQ(invalidate.vectors.size(), 5u);
  EXPECT_GE(invalidate.printed, 1);

  for (const auto* r : {&index, &delta, &invalidate}) EXPECT_TRUE(r->reported()) << r->answer.dump();
}
