#include "render/spatial_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "render/virtualizer.h"
#include "send_test_util.h"
#include "support/allocation_counter.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::At;
using kivtest::HeldBuses;
using kivtest::Noise;
using Ref = ImageReference;

constexpr uint32_t kFrames = 256;

// Brings up a basic send for image `id` that reads the source at `delay`
// with unit levels straight ahead, so the basic array's direction 0 receives
// exactly what the send read.
struct PannedImage {
  PointSourceImage image;
  Ref ref;
  PannedImage(uint64_t id, float delay) {
    image.id = id;
    image.settings.delay = delay;
    ref.image_id = id;
    ref.image = &image;
    ref.status = Ref::kStatusBasic;
  }
  void Step(PointSource& source) {
    bool binaural = false, basic = false;
    source.UpdateImageSendState(ref, &binaural, &basic);
    ASSERT_TRUE(basic);
  }
};

void ExpectDefaults(const PointSource& s) {
  const PointSourceProperties d;
  EXPECT_EQ(s.properties.gain, d.gain);
  EXPECT_EQ(s.properties.head_relative, d.head_relative);
  EXPECT_EQ(s.properties.position.x, d.position.x);
  EXPECT_EQ(s.properties.override.gain, d.override.gain);
  EXPECT_EQ(s.properties.distanceProperties.rolloff_factor, d.distanceProperties.rolloff_factor);
  EXPECT_EQ(s.properties.reverbSendLevel.hf, d.reverbSendLevel.hf);
  EXPECT_EQ(s.properties.resetTransmission, d.resetTransmission);
  EXPECT_EQ(s.scene_id, 0u);
  EXPECT_FALSE(s.destroy_pending);
  EXPECT_TRUE(s.images.empty());
  EXPECT_TRUE(s.reverb_send_settings.empty());
  EXPECT_TRUE(s.previous_images.empty());
  EXPECT_EQ(s.calculation_limits.max_images, 6u);
  EXPECT_EQ(s.calculation_limits.max_reflection_order, 1u);
  EXPECT_EQ(s.calculation_limits.min_level, 0.001f);
  EXPECT_EQ(s.next_image_id, 1u);
  EXPECT_TRUE(s.binaural_resolution);
  EXPECT_EQ(s.max_number_images, 1000u);
  EXPECT_EQ(s.num_images_before_cluster, 1000u);
  EXPECT_TRUE(s.ramp_culled_images);
  EXPECT_EQ(s.cluster_mix_config, kEightSpeakerSet);
  EXPECT_FALSE(s.cluster_mix_override);
  EXPECT_EQ(s.GetLastSliceCounter(), ~uint64_t{0});
  EXPECT_TRUE(s.IsDelayFlushed());
  EXPECT_EQ(s.GetDelayLine().SignalFrames(), 0u);
  EXPECT_EQ(s.GetDelayLine().WritePosition(), 4800u);
  for (uint64_t p = 0; p < SourceDelayLine::kRingSize; ++p) ASSERT_EQ(s.GetDelayLine().At(p), 0.0f) << p;
  EXPECT_TRUE(s.GetBinauralSends().empty());
  EXPECT_TRUE(s.GetBasicSends().empty());
  EXPECT_TRUE(s.GetClusterSends().empty());
  EXPECT_TRUE(s.GetReverbSends().empty());
}

TEST(PointSource, StartsWithItsDefaults) {
  PointSource source(kFrames);
  ExpectDefaults(source);
}

// Slots may hold sources by value: a move keeps the sends and the storage of
// the images that references point into.
TEST(PointSource, MovesWithItsSendsAndImages) {
  static_assert(std::is_move_constructible_v<PointSource> && std::is_move_assignable_v<PointSource>);
  PointSource source(kFrames);
  source.images.resize(2);
  const PointSourceImage* first = source.images.data();
  source.UpdateReverbSend(3, {0.5f, 1.0f, 1.0f, 1.0f});
  PointSource moved(std::move(source));
  EXPECT_EQ(moved.images.data(), first);
  EXPECT_EQ(moved.GetReverbSends().count(3), 1u);
}

// The flush rule: a new source is flushed; real input (whatever its values)
// makes it unflushed until 4800 frames of silence follow; silence is a null
// buffer or padding.
TEST(PointSource, FlushesAfter4800FramesWithoutInput) {
  const std::vector<float> zeros(kFrames, 0.0f);
  struct Case {
    const char* name;
    bool pad_with_write_zeros;  // padding by the render call, else null input
  };
  for (const Case& c : {Case{"padding", true}, Case{"null input", false}}) {
    SCOPED_TRACE(c.name);
    PointSource source(kFrames);
    source.WriteInput(zeros.data(), kFrames, 0);  // zeros in a buffer are input
    EXPECT_FALSE(source.IsDelayFlushed());
    for (int b = 1; b <= 18; ++b) {  // 18 x 256 = 4608 frames
      if (c.pad_with_write_zeros) {
        source.WriteZeros(kFrames);
      } else {
        source.WriteInput(nullptr, kFrames, uint64_t(b));
      }
      EXPECT_FALSE(source.IsDelayFlushed()) << b;
    }
    if (c.pad_with_write_zeros) {
      source.WriteZeros(kFrames);
    } else {
      source.WriteInput(nullptr, kFrames, 19);
    }
    EXPECT_TRUE(source.IsDelayFlushed());  // 4864 frames
    source.WriteInput(zeros.data(), kFrames, 20);
    EXPECT_FALSE(source.IsDelayFlushed());
  }
}

TEST(PointSource, OnlyInputRecordsItsBlock) {
  PointSource source(kFrames);
  const std::vector<float> x = Noise(kFrames, 1);
  source.WriteInput(x.data(), kFrames, 41);
  EXPECT_EQ(source.GetLastSliceCounter(), 41u);
  source.WriteZeros(kFrames);
  EXPECT_EQ(source.GetLastSliceCounter(), 41u);
  source.WriteInput(nullptr, kFrames, 43);
  EXPECT_EQ(source.GetLastSliceCounter(), 43u);
  EXPECT_EQ(source.GetDelayLine().SignalFrames(), kFrames);
  EXPECT_EQ(source.GetDelayLine().SilentFrames(), 2 * kFrames);
}

// Each source's send hands on that source's own input, block after block, as
// it is (the speaker array takes the first difference of its buses).
TEST(PointSource, SendsHandOnEachSourcesOwnInput) {
  constexpr int kBlocks = 3;
  BusPool pool(kFrames);
  PointSource a(kFrames), b(kFrames);
  const std::vector<float> xa = Noise(kBlocks * kFrames, 21);
  const std::vector<float> xb = Noise(kBlocks * kFrames, 22);
  PannedImage ia(0, 0.0f), ib(0, 0.0f);
  for (int block = 0; block < kBlocks; ++block) {
    SCOPED_TRACE(block);
    Virtualizer array(kFrames);
    a.WriteInput(xa.data() + block * kFrames, kFrames, uint64_t(block));
    b.WriteInput(xb.data() + block * kFrames, kFrames, uint64_t(block));
    ia.Step(a);
    a.ProcessBasicSend(0, &pool, &array);
    const std::vector<float> from_a = array.BasicBus(k0e0a);
    ib.Step(b);
    b.ProcessBasicSend(0, &pool, &array);
    const std::vector<float>& both = array.BasicBus(k0e0a);
    ASSERT_EQ(from_a.size(), kFrames);
    ASSERT_EQ(both.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
      const int64_t n = int64_t(block) * kFrames + i;
      EXPECT_EQ(from_a[i], At(xa, n)) << i;
      EXPECT_NEAR(both[i] - from_a[i], At(xb, n), 1e-6) << i;
    }
  }
}

TEST(PointSource, ResetLeavesNoSendNoImageAndNoInput) {
  BusPool pool(kFrames);
  PointSource source(kFrames);
  const std::vector<float> x = Noise(kFrames, 5);
  source.WriteInput(x.data(), kFrames, 9);
  source.properties.gain = 0.3f;
  source.scene_id = 8;
  source.destroy_pending = true;
  source.images.resize(3);
  source.previous_images.resize(2);
  source.reverb_send_settings.resize(1);
  source.calculation_limits.max_images = 2;
  source.next_image_id = 12;
  source.binaural_resolution = false;
  source.max_number_images = 4;
  source.num_images_before_cluster = 2;
  source.ramp_culled_images = false;
  source.cluster_mix_config = kFullSpeakerSet;
  source.cluster_mix_override = true;
  PointSourceImage image;
  image.id = 5;
  Ref ref;
  ref.image_id = 5;
  ref.image = &image;
  bool bin = false, bas = false;
  for (uint32_t status : {1u, 2u}) {
    ref.status = status;
    source.UpdateImageSendState(ref, &bin, &bas);
  }
  ref.status = Ref::kStatusGroupedCluster;
  ref.grouped_cluster = {4, 0.01f};
  source.UpdateImageSendState(ref, &bin, &bas);
  source.UpdateReverbSend(6, {0.5f, 1.0f, 1.0f, 1.0f});
  ASSERT_FALSE(source.GetBasicSends().empty());
  ASSERT_FALSE(source.GetClusterSends().empty());

  source.Reset();
  ExpectDefaults(source);

  // No input survives: a new send finds nothing to read until input comes.
  Virtualizer array(kFrames);
  PannedImage again(5, 0.0f);
  again.Step(source);
  source.ProcessBasicSend(5, &pool, &array);
  EXPECT_EQ(HeldBuses(array), 0u);
  EXPECT_FALSE(source.GetBasicSends().at(5).IsActive());
  source.WriteInput(x.data(), kFrames, 10);
  source.ProcessBasicSend(5, &pool, &array);
  EXPECT_TRUE(source.GetBasicSends().at(5).IsActive());
}

// The planner visits no source for a cluster that stays at its delay: moving
// a mix to the delay it already has must change nothing, whatever the mix's
// last delay was (signed zeros and non-finite delays included).
TEST(PointSource, MovingAClusterMixToItsOwnDelayChangesNothing) {
  const float kInf = std::numeric_limits<float>::infinity();
  const float kDelays[] = {0.02f, 0.0f, -0.0f, kInf, 0.1f};
  for (const float delay : kDelays) {
    SCOPED_TRACE(delay);
    PointSource source(kFrames);
    PointSourceImage image;
    image.id = 3;
    Ref ref;
    ref.image_id = 3;
    ref.image = &image;
    ref.status = Ref::kStatusOwnCluster;
    ref.cluster = {7, delay};
    bool bin = false, bas = false;
    source.UpdateImageSendState(ref, &bin, &bas);
    // A first move gives the mix a last delay of its own.
    source.UpdateClusterSendDelay(7, delay, 0.05f);
    source.UpdateClusterSendDelay(7, 0.05f, delay);
    ASSERT_EQ(source.GetClusterSends().at(7).GetMixes().size(), 1u);
    const float key = source.GetClusterSends().at(7).GetMixes().begin()->first;
    const float previous = source.GetClusterSends().at(7).GetMixes().begin()->second.previous_delay;
    const float same = delay == 0.0f ? -delay : delay;  // the other zero compares equal too
    source.UpdateClusterSendDelay(7, delay, delay);
    source.UpdateClusterSendDelay(7, delay, same);
    ASSERT_EQ(source.GetClusterSends().at(7).GetMixes().size(), 1u);
    const auto& [after_key, after] = *source.GetClusterSends().at(7).GetMixes().begin();
    EXPECT_EQ(std::signbit(after_key), std::signbit(key));
    EXPECT_EQ(after_key, key);
    EXPECT_EQ(after.previous_delay, previous);
  }
}

TEST(PointSource, ClusterAndReverbBookkeeping) {
  PointSource source(kFrames);
  PointSourceImage image;
  image.id = 3;
  Ref ref;
  ref.image_id = 3;
  ref.image = &image;
  ref.status = Ref::kStatusOwnCluster;
  ref.cluster = {7, 0.02f};
  bool bin = false, bas = false;
  source.UpdateImageSendState(ref, &bin, &bas);
  ASSERT_EQ(source.GetClusterSends().count(7), 1u);

  source.UpdateClusterMixConfig(7, 0.02f, kFullSpeakerSet);
  EXPECT_EQ(source.GetClusterSends().at(7).GetMixes().at(0.02f).speaker_set, kFullSpeakerSet);
  source.UpdateClusterSendDelay(7, 0.02f, 0.025f);
  EXPECT_EQ(source.GetClusterSends().at(7).GetMixes().count(0.025f), 1u);
  source.UpdateClusterSendDelay(8, 0.02f, 0.025f);  // no such send: nothing
  EXPECT_EQ(source.GetClusterSends().count(8), 0u);
  source.UpdateClusterMixConfig(8, 0.02f, kFullSpeakerSet);  // no such send: none is created
  EXPECT_EQ(source.GetClusterSends().count(8), 0u);
  source.RemoveClusterImage(7, 0.02f, 3);  // wrong delay: nothing
  EXPECT_EQ(source.GetClusterSends().count(7), 1u);
  source.RemoveClusterImage(7, 0.025f, 3);  // its last image: the send goes
  EXPECT_EQ(source.GetClusterSends().count(7), 0u);
  source.RemoveClusterImage(9, 0.0f, 3);  // no such send: nothing
  source.RemoveClusterSend(8);
  EXPECT_TRUE(source.GetClusterSends().empty());

  source.UpdateReverbSend(2, {0.5f, 1.0f, 1.0f, 1.0f});
  ASSERT_EQ(source.GetReverbSends().count(2), 1u);
  DualShelf::Setting fitted;
  source.GetReverbSends().at(2).GetShelf().Get(&fitted);
  EXPECT_FLOAT_EQ(fitted.Gain(), DualShelf::Setting(MultibandLevel{0.5f, 1.0f, 1.0f, 1.0f}).Gain());
  source.RemoveReverbSend(2);
  source.RemoveReverbSend(2);
  EXPECT_TRUE(source.GetReverbSends().empty());
}

// The output stage's entry points render one block of the named send; null
// pools and units are ignored.
TEST(PointSource, ProcessingEntryPointsRenderTheNamedSend) {
  BusPool pool(kFrames);
  PointSource source(kFrames);
  const std::vector<float> x = Noise(5 * kFrames, 8);
  ReverbUnit reverb;
  ClusterUnit cluster;
  Virtualizer array(kFrames);
  for (int b = 0; b < 5; ++b) source.WriteInput(x.data() + b * kFrames, kFrames, uint64_t(b));
  source.UpdateReverbSend(4, {1.0f, 1.0f, 1.0f, 1.0f});
  source.ProcessReverbSend(4, &pool, &reverb);  // 20 ms back: from input sample 64 on
  const std::vector<float>& fed = reverb.GetSourceInput();
  ASSERT_EQ(fed.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(fed[i], x[64 + i]) << i;
  reverb.ReleaseBuses(&pool);

  source.ProcessReverbSend(4, &pool, nullptr);
  PannedImage panned(7, 0.0f);
  panned.Step(source);
  source.ProcessBasicSend(7, nullptr, &array);
  EXPECT_EQ(HeldBuses(array), 0u);
  EXPECT_EQ(HeldBuses(reverb), 0u);
}

// A command may name a send that is gone (its image left, its unit retired).
// The output stage runs on the render thread: looking the send up must not
// create one, so such a command renders nothing, changes no send and
// allocates nothing.
TEST(PointSource, CommandsForSendsThatAreGoneDoNothingAndAllocateNothing) {
  BusPool pool(kFrames);
  PointSource source(kFrames);
  const std::vector<float> x = Noise(5 * kFrames, 9);
  for (int b = 0; b < 5; ++b) source.WriteInput(x.data() + b * kFrames, kFrames, uint64_t(b));
  // Sends of other keys, which must stay as they are.
  PannedImage panned(3, 0.002f);
  panned.Step(source);
  source.UpdateReverbSend(4, {1.0f, 1.0f, 1.0f, 1.0f});
  PointSourceImage image;
  image.id = 8;
  Ref grouped;
  grouped.image_id = 8;
  grouped.image = &image;
  grouped.status = Ref::kStatusOwnCluster;
  grouped.cluster = {2, 0.01f};
  bool bin = false, bas = false;
  source.UpdateImageSendState(grouped, &bin, &bas);
  ASSERT_EQ(source.GetClusterSends().count(2), 1u);

  ReverbUnit reverb;
  ClusterUnit cluster;
  Virtualizer array(kFrames);
  const size_t free_buses = pool.GetFreeBusCount();
  int64_t allocations = 0;
  {
    kiv_test::AllocationCounter counter;
    source.ProcessBinauralSend(3, &pool, &array);  // image 3 has a basic send only
    source.ProcessBasicSend(9, &pool, &array);
    source.ProcessClusterSend(6, &pool, &cluster);
    source.ProcessReverbSend(5, &pool, &reverb);
    allocations = counter.Count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(source.GetBinauralSends().empty());
  EXPECT_EQ(source.GetBasicSends().size(), 1u);
  EXPECT_EQ(source.GetBasicSends().count(3), 1u);
  EXPECT_FALSE(source.GetBasicSends().at(3).IsActive()) << "the basic send was not read";
  EXPECT_EQ(source.GetClusterSends().size(), 1u);
  EXPECT_EQ(source.GetClusterSends().count(2), 1u);
  EXPECT_EQ(source.GetReverbSends().size(), 1u);
  EXPECT_EQ(source.GetReverbSends().count(4), 1u);
  EXPECT_FALSE(source.GetReverbSends().at(4).IsActive());
  EXPECT_EQ(HeldBuses(array), 0u) << "nothing reached the speaker array";
  EXPECT_EQ(HeldBuses(cluster), 0u);
  EXPECT_EQ(HeldBuses(reverb), 0u);
  EXPECT_EQ(pool.GetFreeBusCount(), free_buses);
}

}  // namespace
