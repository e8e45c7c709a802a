/*
 * Checks that element and scene identifiers come from two separate counters stepping by 8, with an
 * element's kind in the low three bits. The tests that expect exact first values need a fresh
 * process; the others only compare draws with each other, so they hold from any starting count as
 * long as nothing else draws meanwhile. The threaded tests collect per thread, then merge and sort
 * after the joins, so that a duplicate shows up as equal neighbours and a gap as too wide a span.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;

// The identifier counters are process-wide: these tests run in a process of
// their own, where the counters start as the library's load left them.

TEST(ElementIdFreshProcess, CounterStartsAtEightAndSteps) {
  KIV_RUN_IN_FRESH_PROCESS();
  // Identifiers of all kinds share one counter: 8 + type, then 16 + type, ...
  EXPECT_EQ(AcousticModeler::GetUniqueElementID(AcousticElementType::Room), 13u);
  EXPECT_EQ(AcousticModeler::GetUniqueElementID(AcousticElementType::Body), 17u);
  EXPECT_EQ(AcousticModeler::GetUniqueElementID(AcousticElementType::Tile), 27u);
  EXPECT_EQ(AcousticModeler::GetUniqueElementID(AcousticElementType::Brick), 38u);
}

TEST(ElementIdFreshProcess, SceneIdentifiersAreSeparate) {
  KIV_RUN_IN_FRESH_PROCESS();
  // Drawing scene identifiers does not advance the element counter, nor the other way round.
  EXPECT_EQ(AcousticModeler::GetUniqueSceneID(), 8u);
  // 8 + 2: had the scene draw above moved this counter, the result would be 18.
  EXPECT_EQ(AcousticModeler::GetUniqueElementID(AcousticElementType::Region), 10u);
  EXPECT_EQ(AcousticModeler::GetUniqueSceneID(), 16u);
  EXPECT_EQ(AcousticModeler::GetUniqueElementID(AcousticElementType::Feature), 20u);
}

TEST(ElementId, LowBitsCarryTheKindAndIdsNeverRepeat) {
  std::vector<uint64_t> ids;
  for (int round = 0; round < 50; ++round) {
    for (int32_t t = 1; t <= 6; ++t) {
      const uint64_t id = AcousticModeler::GetUniqueElementID(static_cast<AcousticElementType>(t));
      EXPECT_EQ(static_cast<int32_t>(id & 7), t);
      EXPECT_EQ(ElementTypeOfId(id), static_cast<AcousticElementType>(t));
      if (!ids.empty()) {
        // Masking removes the previous draw's kind: after 38 (32 + 6), a draw of kind 1 must give
        // 41, and 41 - 1 = 32 + 8.
        EXPECT_EQ(id - t, (ids.back() & ~uint64_t{7}) + 8) << "one step of 8 per draw";
      }
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(ElementIdConcurrency, EightThreadsNeverCollide) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The outer vector already has
    // its full size, so each thread appends to its own element without a lock.
    threads.emplace_back([t, &drawn] {
      drawn[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        const auto type = static_cast<AcousticElementType>((t + i) % 6 + 1);
        drawn[t].push_back(AcousticModeler::GetUniqueElementID(type));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<uint64_t> high;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const uint64_t id = drawn[t][i];
      ASSERT_EQ(static_cast<int32_t>(id & 7), (t + i) % 6 + 1) << "kind bits";
      // Compare without the kind: 17 and 18 differ, yet both would come from the same counter
      // value 16.
      high.push_back(id & ~uint64_t{7});
    }
  }
  std::sort(high.begin(), high.end());
  ASSERT_EQ(std::adjacent_find(high.begin(), high.end()), high.end()) << "duplicate identifier";
  // Nobody else draws meanwhile, so the drawn values are one unbroken run of steps of 8.
  EXPECT_EQ(high.back() - high.front(), uint64_t{8} * (high.size() - 1));
  for (uint64_t h : high) EXPECT_EQ(h % 8, 0u);
}

TEST(SceneIdConcurrency, EightThreadsNeverCollide) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &drawn] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(AcousticModeler::GetUniqueSceneID());
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& v : drawn) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // 160000 distinct multiples of 8 span at least 8 * 159999 = 1279992; a larger span would mean a
  // skipped value.
  EXPECT_EQ(all.back() - all.front(), uint64_t{8} * (all.size() - 1));
  EXPECT_NE(all.front(), kDefaultSceneID);
}

}  // namespace
