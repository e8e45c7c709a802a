// The head pose is written by the application's thread and read by the render
// thread; every read must be one whole pose that was written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "acoustics/acoustic_head.h"

namespace {
using namespace Ondrel::KIV3;

struct Written {
  HeadFrames frames;
  QNTransform pose;           // as GetHeadpose reports it
  QNQuaternionf world_field;  // rotation of a world-locked ambisonic field
};

const AmbisonicSourceProperties kWorldField{1.0f, false, {0.0f, 0.38268343f, 0.0f, 0.92387953f}};

// What a head shows after this pose with this adjustment setting, taken from a
// head of its own.
Written Expected(const QNTransform& pose, bool disable_adjustment) {
  AcousticHead head;
  head.SetDisableHeadposeAdjustment(disable_adjustment);
  EXPECT_EQ(head.SetHeadpose(pose), QNResult_Ok);
  Written w{head.GetFrames(), head.GetHeadpose(), {}};
  EXPECT_EQ(CalculateAmbisonicSourceRotation(head, kWorldField, &w.world_field), QNResult_Ok);
  return w;
}

template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Reads until told to stop; returns the number of reads that matched none of
// the written states, and counts how often each state was seen.
int ReadUntil(const AcousticHead& head, const std::vector<Written>& states, const std::atomic<bool>& stop,
              std::vector<int>& seen) {
  int torn = 0;
  seen.assign(states.size(), 0);
  auto check = [&] {
    const HeadFrames f = head.GetFrames();
    const QNTransform pose = head.GetHeadpose();
    QNQuaternionf field{};
    CalculateAmbisonicSourceRotation(head, kWorldField, &field);
    bool frames_ok = false, pose_ok = false, field_ok = false;
    for (size_t i = 0; i < states.size(); ++i) {
      if (SameBits(f, states[i].frames)) {
        frames_ok = true;
        ++seen[i];
      }
      pose_ok = pose_ok || SameBits(pose, states[i].pose);
      field_ok = field_ok || SameBits(field, states[i].world_field);
    }
    if (!frames_ok || !pose_ok || !field_ok) ++torn;
  };
  while (!stop.load(std::memory_order_acquire)) check();
  check();
  return torn;
}

const QNTransform kPoseA{{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 2.0f, 3.0f}};
const QNTransform kPoseB{{0.0f, 0.70710677f, 0.0f, 0.70710677f}, {-4.0f, 5.0f, -6.0f}};
const QNTransform kPoseC{{0.5f, 0.5f, 0.5f, 0.5f}, {10.0f, -1.0f, 0.5f}};
const QNTransform kPoseD{{0.0f, 0.0f, -0.38268343f, 0.92387953f}, {0.0f, 0.0f, -20.0f}};

TEST(AcousticHeadConcurrency, ReaderSeesOnlyWholePoses) {
  const std::vector<Written> states = {Expected(kPoseA, false), Expected(kPoseB, false)};
  AcousticHead head;
  ASSERT_EQ(head.SetHeadpose(kPoseA), QNResult_Ok);

  std::atomic<bool> stop{false};
  std::vector<int> seen;
  int torn = -1;
  std::thread reader([&] { torn = ReadUntil(head, states, stop, seen); });
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) head.SetHeadpose((i & 1) ? kPoseA : kPoseB);
    stop.store(true, std::memory_order_release);
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen[0] + seen[1], 0);
}

// Writers on several threads, one of them switching the adjustment, and two
// readers: each read is one of the eight poses-with-setting.
TEST(AcousticHeadConcurrency, SeveralWritersAndReaders) {
  std::vector<Written> states;
  for (bool disable : {false, true})
    for (const QNTransform& p : {kPoseA, kPoseB, kPoseC, kPoseD}) states.push_back(Expected(p, disable));
  AcousticHead head;
  ASSERT_EQ(head.SetHeadpose(kPoseA), QNResult_Ok);

  std::atomic<bool> stop{false};
  std::atomic<int> writers_left{3};
  auto finish = [&] {
    if (writers_left.fetch_sub(1) == 1) stop.store(true, std::memory_order_release);
  };
  std::vector<int> seen1, seen2;
  int torn1 = -1, torn2 = -1;
  std::thread reader1([&] { torn1 = ReadUntil(head, states, stop, seen1); });
  std::thread reader2([&] { torn2 = ReadUntil(head, states, stop, seen2); });
  std::thread writer1([&] {
    for (int i = 0; i < 10000; ++i) head.SetHeadpose((i & 1) ? kPoseA : kPoseB);
    finish();
  });
  std::thread writer2([&] {
    for (int i = 0; i < 10000; ++i) head.SetHeadpose((i & 1) ? kPoseC : kPoseD);
    finish();
  });
  std::thread switcher([&] {
    for (int i = 0; i < 10000; ++i) head.SetDisableHeadposeAdjustment((i & 1) != 0);
    finish();
  });
  writer1.join();
  writer2.join();
  switcher.join();
  reader1.join();
  reader2.join();
  EXPECT_EQ(torn1, 0);
  EXPECT_EQ(torn2, 0);
}

// The render thread's refresh, which skips the copy while its stamp is
// current, sees whole poses too, and never keeps a pose after a newer one has
// been published before it refreshed.
TEST(AcousticHeadConcurrency, RefreshSeesOnlyWholePosesAndFollowsTheWriter) {
  const std::vector<Written> states = {Expected(kPoseA, false), Expected(kPoseB, false), Expected(kPoseC, false)};
  AcousticHead head;
  ASSERT_EQ(head.SetHeadpose(kPoseA), QNResult_Ok);

  std::atomic<bool> stop{false};
  std::atomic<int> published{0};  // publications completed; the last one is states[published % 3]
  int torn = 0, stale = 0;
  std::atomic<int> reads{0};
  std::thread reader([&] {
    HeadFrames frames{};
    AcousticHead::FrameStamp stamp;
    while (!stop.load(std::memory_order_acquire)) {
      // A pose whose publication completed before the refresh must be seen
      // by it (or a newer one).
      const int before = published.load(std::memory_order_acquire);
      head.RefreshFrames(&frames, &stamp);
      reads.fetch_add(1, std::memory_order_relaxed);
      int match = -1;
      for (size_t i = 0; i < states.size(); ++i) {
        if (SameBits(frames, states[i].frames)) match = int(i);
      }
      if (match < 0) ++torn;
      // The writer cycles A, B, C: while no further pose has been published,
      // a refresh after publication `before` shows that pose, never the one
      // published before it.
      if (match >= 0 && match == (before + 2) % 3 && published.load(std::memory_order_acquire) == before) ++stale;
    }
  });
  std::thread writer([&] {
    // On a loaded machine the reader may start late: the writer goes on
    // until it has read at least once.
    for (int i = 1; i <= 30000 || (reads.load(std::memory_order_relaxed) == 0 && i <= 30000000); ++i) {
      const int k = i % 3;
      head.SetHeadpose(k == 0 ? kPoseA : k == 1 ? kPoseB : kPoseC);
      published.store(i, std::memory_order_release);
    }
    stop.store(true, std::memory_order_release);
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(stale, 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
