#include "render/spatial_send.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "render/virtualizer.h"
#include "send_test_util.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::At;
using kivtest::BasicArrayRecorder;
using kivtest::BestLag;
using kivtest::Correlation;
using kivtest::HeldBuses;
using kivtest::Noise;

constexpr uint32_t kFrames = 256;
constexpr double kHalfPi = 1.5707963267948966;

PanMix Pan(Vec3 direction, MultibandLevel level = {1.0f, 1.0f, 1.0f, 1.0f}) {
  PanMix p;
  p.direction = direction;
  p.level = level;
  return p;
}
const Vec3 kAhead{0.0f, 0.0f, -1.0f};
const Vec3 kRight{1.0f, 0.0f, 0.0f};

// Lends `count` buses and takes them back, so that the pool never has to
// create one during a test and free + held stays at `count`.
void PrimePool(BusPool& pool, int count) {
  std::vector<std::vector<float>> buses(static_cast<size_t>(count));
  for (auto& b : buses) pool.AllocBus(&b, true);
  for (auto& b : buses) pool.FreeBus(&b);
}

// A source line with a known input, written block by block.
struct Line {
  SourceDelayLine line{kFrames};
  std::vector<float> input;
  int blocks = 0;

  explicit Line(std::vector<float> x) : input(std::move(x)) {}
  void WriteNext() {
    line.WriteInput(input.data() + size_t(blocks) * kFrames, kFrames);
    ++blocks;
  }
  // Index into the input of sample i of the block just written, read at d frames.
  int64_t Index(uint32_t i, int64_t d) const { return int64_t(blocks - 1) * kFrames - d + i; }
};

// --- Ramps ------------------------------------------------------------------

TEST(RampDirection, FadesAreEqualPowerAtEverySample) {
  for (uint32_t n : {111u, 256u, 480u, 4800u}) {
    SCOPED_TRACE(n);
    for (uint32_t i = 0; i < n; ++i) {
      const float in = RampWeight(kFadeIn, i, n);
      const float out = RampWeight(kFadeOut, i, n);
      EXPECT_NEAR(double(in) * in + double(out) * out, 1.0, 1e-6) << i;
      EXPECT_NEAR(in, std::sin(double(i) / n * kHalfPi), 1e-6) << i;
      EXPECT_EQ(RampWeight(kSteady, i, n), 1.0f);
    }
    EXPECT_EQ(RampWeight(kFadeIn, 0, n), 0.0f);
    EXPECT_EQ(RampWeight(kFadeOut, 0, n), 1.0f);
    EXPECT_LT(RampWeight(kFadeIn, n - 1, n), 1.0f);  // ends just short of 1
  }
  EXPECT_NEAR(RampWeight(kFadeIn, 128, 256), std::sqrt(0.5), 1e-7);
  EXPECT_NEAR(RampWeight(kFadeOut, 128, 256), std::sqrt(0.5), 1e-7);
}

// --- Basic send ---------------------------------------------------------------

// A block of ones: the array then receives exactly the ramp's weights (the
// sends hand on the signal itself; the array takes the first difference).
std::vector<float> Ones(size_t n) { return std::vector<float>(n, 1.0f); }

TEST(BasicSend, RendersTheRampOverOneBlock) {
  struct Case {
    RampDirection ramp;
    double (*weight)(double phase);
  };
  const Case cases[] = {
      {kFadeIn, [](double p) { return std::sin(p); }},
      {kFadeOut, [](double p) { return std::cos(p); }},
      {kSteady, [](double) { return 1.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ramp);
    BusPool pool(kFrames);
    Line line(Ones(kFrames));
    line.WriteNext();
    Virtualizer array(kFrames);
    BasicSend send;
    send.Update(0.0f, Pan(kAhead), 1.0f, 1.0f, c.ramp);
    send.Process(line.line, &pool, &array);
    const std::vector<float>& out = array.BasicBus(k0e0a);
    ASSERT_EQ(out.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) EXPECT_NEAR(out[i], c.weight(double(i) / kFrames * kHalfPi), 1e-6) << i;
    if (c.ramp == kFadeIn) {
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_NEAR(out[128], std::sin(kHalfPi / 2), 1e-7);
    }
    EXPECT_TRUE(send.IsActive());
  }
}

TEST(BasicSend, EqualisesToThePanLevelAndSplitsOffTheNonDirectionalShare) {
  BusPool pool(kFrames);
  Line line(Ones(kFrames));
  line.WriteNext();
  Virtualizer array(kFrames);
  BasicSend send;
  // Half-length direction straight ahead: half into speaker 0, half into the
  // stereo pair scaled by the ear gains; the level halves everything.
  send.Update(0.0f, Pan({0.0f, 0.0f, -0.5f}, {0.5f, 1.0f, 1.0f, 1.0f}), 0.8f, 0.6f, kSteady);
  send.Process(line.line, &pool, &array);
  const auto& basic = array.BasicBus(k0e0a);
  const auto& left = array.StereoBus(Virtualizer::kLeftEar);
  const auto& right = array.StereoBus(Virtualizer::kRightEar);
  ASSERT_EQ(basic.size(), kFrames);
  ASSERT_EQ(left.size(), kFrames);
  ASSERT_EQ(right.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_NEAR(basic[i], 0.25, 1e-5) << i;
    EXPECT_NEAR(left[i], 0.25 * 0.8, 1e-5) << i;
    EXPECT_NEAR(right[i], 0.25 * 0.6, 1e-5) << i;
  }
}

// --- Binaural send ------------------------------------------------------------

TEST(BinauralSend, ReadsAtTheEarlierEarAndDelaysTheLaterOne) {
  BinauralSend send;
  send.Update(0.004f, 0.0035f, Pan(kAhead), Pan(kAhead), kFadeIn);
  EXPECT_EQ(send.GetDelay(), 0.0035f);
  EXPECT_FLOAT_EQ(send.GetSplitter().Itd(), 0.0005f);
  EXPECT_EQ(send.GetRamp(), kFadeIn);
  send.Update(0.002f, 0.003f, Pan(kAhead), Pan(kAhead), kSteady);
  EXPECT_EQ(send.GetDelay(), 0.002f);
  EXPECT_FLOAT_EQ(send.GetSplitter().Itd(), -0.001f);
}

TEST(BinauralSend, RendersTheImagesPerEarDelays) {
  // Left ear 4 ms, right ear 3.5 ms: the right ear hears the input 168
  // samples late, the left ear 24 samples after the right.
  constexpr int kBlocks = 12;
  BusPool pool(kFrames);
  Line line(Noise(size_t(kBlocks) * kFrames, 7));
  BinauralSend send;
  std::vector<float> left, right;
  for (int b = 0; b < kBlocks; ++b) {
    line.WriteNext();
    Virtualizer array(kFrames);  // a fresh array per block keeps each block apart
    send.Update(0.004f, 0.0035f, Pan(kAhead), Pan(kAhead), kSteady);
    send.Process(line.line, &pool, &array);
    const auto& l = array.BinauralBus(Virtualizer::kLeftEar, k0e0a);
    const auto& r = array.BinauralBus(Virtualizer::kRightEar, k0e0a);
    ASSERT_EQ(l.size(), kFrames);
    ASSERT_EQ(r.size(), kFrames);
    left.insert(left.end(), l.begin(), l.end());
    right.insert(right.end(), r.begin(), r.end());
  }
  const std::vector<float>& input = line.input;
  EXPECT_EQ(BestLag(right, left, -62, 62), 24);
  EXPECT_GT(Correlation(right, left, 24), 0.999);
  EXPECT_EQ(BestLag(input, right, 0, 400), 168);
  EXPECT_GT(Correlation(input, right, 168), 0.999);
  // Unit levels: the ears carry the input's power.
  const double e_in = kivtest::Energy(input.data(), input.size() - 200);
  EXPECT_NEAR(kivtest::Energy(right.data() + 200, right.size() - 200) / e_in, 1.0, 0.02);
}

TEST(BinauralSend, FadeWeightsTheBlockBeforeItIsSplit) {
  BusPool pool(kFrames);
  Line line(Ones(kFrames));
  line.WriteNext();
  Virtualizer array(kFrames);
  BinauralSend send;
  send.Update(0.0f, 0.0f, Pan(kAhead), Pan(kAhead), kFadeOut);
  send.Process(line.line, &pool, &array);
  const auto& l = array.BinauralBus(Virtualizer::kLeftEar, k0e0a);
  const auto& r = array.BinauralBus(Virtualizer::kRightEar, k0e0a);
  ASSERT_EQ(l.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const double w = std::cos(double(i) / kFrames * kHalfPi);
    EXPECT_NEAR(l[i], w, 1e-6) << i;
    EXPECT_NEAR(r[i], w, 1e-6) << i;
  }
}

// A level that changes between blocks glides across the block at each ear
// (no step for the array to click on); after ZeroState the next block starts
// at its own level. The same for a basic send.
TEST(SourceSends, LevelChangesGlideAcrossTheBlockUntilZeroState) {
  for (const bool binaural : {true, false}) {
    SCOPED_TRACE(binaural ? "binaural" : "basic");
    BusPool pool(kFrames);
    Line line(Ones(4 * kFrames));
    BinauralSend b;
    BasicSend p;
    const float levels[] = {1.0f, 0.5f, 0.25f};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      line.WriteNext();
      if (k == 2) {
        b.ZeroState();
        p.ZeroState();
      }
      Virtualizer array(kFrames);
      const MultibandLevel level{levels[k], 1.0f, 1.0f, 1.0f};
      if (binaural) {
        b.Update(0.0f, 0.0f, Pan(kAhead, level), Pan(kAhead, level), kSteady);
        b.Process(line.line, &pool, &array);
      } else {
        p.Update(0.0f, Pan(kAhead, level), 1.0f, 1.0f, kSteady);
        p.Process(line.line, &pool, &array);
      }
      const std::vector<float>& out =
          binaural ? array.BinauralBus(Virtualizer::kRightEar, k0e0a) : array.BasicBus(k0e0a);
      ASSERT_EQ(out.size(), kFrames);
      for (uint32_t i = 0; i < kFrames; ++i) {
        const float expected = k == 1 ? 1.0f - 0.5f * float(i + 1) / float(kFrames) : levels[k];
        ASSERT_NEAR(out[i], expected, 1e-5) << i;
      }
    }
  }
}

// A read that finds no signal renders nothing: no bus reaches the array, none
// is kept, the splitter is not started, and the send's next read jumps.
TEST(SourceSends, ReadWithoutSignalRendersNothing) {
  for (RampDirection ramp : {kFadeIn, kFadeOut, kSteady}) {
    SCOPED_TRACE(ramp);
    BusPool pool(kFrames);
    PrimePool(pool, 8);
    SourceDelayLine line(kFrames);  // flushed, no input ever
    Virtualizer array(kFrames);
    BinauralSend binaural;
    binaural.Update(0.001f, 0.002f, Pan(kAhead), Pan(kAhead), ramp);
    binaural.Process(line, &pool, &array);
    BasicSend basic;
    basic.Update(0.001f, Pan(kAhead), 1.0f, 1.0f, ramp);
    basic.Process(line, &pool, &array);
    EXPECT_EQ(HeldBuses(array), 0u);
    EXPECT_EQ(pool.GetFreeBusCount(), 8u);
    EXPECT_FALSE(binaural.IsActive());
    EXPECT_FALSE(basic.IsActive());
    EXPECT_FALSE(binaural.GetSplitter().GetCore().Initialised());
  }
}

TEST(SourceSends, NonFiniteDelaysReadAtZeroAndRenderFiniteAudio) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  BusPool pool(kFrames);
  Line line(Noise(kFrames, 3));
  line.WriteNext();
  Virtualizer array(kFrames);
  BinauralSend binaural;
  binaural.Update(kNaN, kInf, Pan(kAhead), Pan(kAhead), kSteady);
  EXPECT_EQ(binaural.GetDelay(), 0.0f);
  EXPECT_EQ(binaural.GetSplitter().Itd(), 0.0f);
  binaural.Process(line.line, &pool, &array);
  BasicSend basic;
  basic.Update(-kInf, Pan(kAhead), 1.0f, 1.0f, kSteady);
  EXPECT_EQ(basic.GetDelay(), 0.0f);
  basic.Process(line.line, &pool, &array);
  const auto& l = array.BinauralBus(Virtualizer::kLeftEar, k0e0a);
  const auto& b = array.BasicBus(k0e0a);
  ASSERT_EQ(l.size(), kFrames);
  ASSERT_EQ(b.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(l[i], At(line.input, i)) << i;  // delay 0: the block just written
    EXPECT_EQ(b[i], At(line.input, i)) << i;
  }
}

// --- Cluster send -------------------------------------------------------------

TEST(ClusterSend, ImagesAndMixesComeAndGoWithTheirDelays) {
  ClusterSend send;
  send.SetImage(0.02f, 1, Pan(kAhead), kFadeIn);
  send.SetImage(0.02f, 2, Pan(kRight), kSteady);
  send.SetImage(0.03f, 3, Pan(kRight), kFadeOut);
  ASSERT_EQ(send.GetMixes().size(), 2u);
  const auto& mix = send.GetMixes().at(0.02f);
  EXPECT_EQ(mix.images.size(), 2u);
  EXPECT_EQ(mix.images.at(1).ramp, kFadeIn);
  EXPECT_EQ(mix.previous_delay, -1.0f);
  EXPECT_EQ(mix.speaker_set, kEightSpeakerSet);

  // Setting an image again changes its pan and ramp in place.
  send.SetImage(0.02f, 1, Pan(kRight), kSteady);
  EXPECT_EQ(send.GetMixes().at(0.02f).images.at(1).ramp, kSteady);
  EXPECT_EQ(send.GetMixes().at(0.02f).images.at(1).pan.direction.x, 1.0f);

  bool empty = true;
  send.ClearImage(0.025f, 1, &empty);  // no mix there: nothing changes
  EXPECT_FALSE(empty);
  send.ClearImage(0.02f, 1, &empty);
  EXPECT_FALSE(empty);
  EXPECT_EQ(send.GetMixes().at(0.02f).images.size(), 1u);
  send.ClearImage(0.02f, 2, nullptr);
  EXPECT_EQ(send.GetMixes().count(0.02f), 0u);  // its last image took the mix with it
  send.ClearImage(0.03f, 3, &empty);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(send.IsEmpty());
}

TEST(ClusterSend, SetDelayMovesTheWholeMixAndMarksTheOldDelay) {
  ClusterSend send;
  send.SetImage(0.02f, 1, Pan(kAhead), kSteady);
  send.SetClusterMixConfig(0.02f, kFullSpeakerSet);
  send.SetClusterMixConfig(0.05f, kFullSpeakerSet);  // no mix there: nothing
  EXPECT_EQ(send.GetMixes().size(), 1u);

  send.SetDelay(0.02f, 0.02f);  // same delay: nothing
  EXPECT_EQ(send.GetMixes().at(0.02f).previous_delay, -1.0f);
  send.SetDelay(0.04f, 0.05f);  // no mix at the old delay: nothing
  EXPECT_EQ(send.GetMixes().size(), 1u);

  send.SetImage(0.03f, 9, Pan(kRight), kSteady);  // overwritten by the move below
  send.SetDelay(0.02f, 0.03f);
  ASSERT_EQ(send.GetMixes().size(), 1u);
  const auto& moved = send.GetMixes().at(0.03f);
  EXPECT_EQ(moved.previous_delay, 0.02f);
  EXPECT_EQ(moved.speaker_set, kFullSpeakerSet);
  ASSERT_EQ(moved.images.size(), 1u);
  EXPECT_EQ(moved.images.count(1), 1u);
}

TEST(ClusterSend, NonFiniteDelaysAreKeptAsZero) {
  ClusterSend send;
  send.SetImage(std::numeric_limits<float>::quiet_NaN(), 1, Pan(kAhead), kSteady);
  send.SetImage(std::numeric_limits<float>::infinity(), 2, Pan(kAhead), kSteady);
  ASSERT_EQ(send.GetMixes().size(), 1u);
  EXPECT_EQ(send.GetMixes().begin()->first, 0.0f);
  EXPECT_EQ(send.GetMixes().begin()->second.images.size(), 2u);
  send.SetDelay(std::numeric_limits<float>::quiet_NaN(), 0.01f);
  EXPECT_EQ(send.GetMixes().count(0.01f), 1u);
  bool empty = false;
  send.ClearImage(0.01f, 1, &empty);
  send.ClearImage(0.01f, 2, &empty);
  EXPECT_TRUE(empty);
}

// Reads one cluster send per block into a unit, whose direction inputs are
// captured before the unit renders and releases them.
struct ClusterRig {
  BusPool pool{kFrames};
  ClusterUnit unit;
  BasicArrayRecorder recorder;
  ClusterSend send;
  Line line;
  explicit ClusterRig(std::vector<float> x) : line(std::move(x)) { PrimePool(pool, 32); }

  // Writes the next block, processes the send, and returns direction 0's input.
  std::vector<float> Block() {
    line.WriteNext();
    send.Process(line.line, &pool, &unit);
    std::vector<float> captured = unit.GetInputBus(0);
    for (uint32_t d = 1; d < ClusterUnit::kNumDirections; ++d) EXPECT_TRUE(unit.GetInputBus(d).empty()) << d;
    unit.ProcessOutput(&pool, &recorder);
    recorder.EndBlock(&pool);
    EXPECT_EQ(pool.GetFreeBusCount(), 32u);
    return captured;
  }
};

TEST(ClusterSend, FirstBlockOfAMixJumpsStraightToItsDelay) {
  ClusterRig rig(Noise(8 * kFrames, 11));
  rig.send.SetImage(0.005f, 1, Pan(kAhead), kSteady);  // 240 frames
  rig.send.SetClusterMixConfig(0.005f, kFullSpeakerSet);  // straight ahead: speaker 0 alone, unit level
  for (int b = 0; b < 4; ++b) {
    const std::vector<float> in = rig.Block();
    ASSERT_EQ(in.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(in[i], At(rig.line.input, rig.line.Index(i, 240))) << b;
  }
  EXPECT_EQ(rig.send.GetMixes().at(0.005f).previous_delay, 0.005f);
}

TEST(ClusterSend, DelayChangeCrossfadesOverExactlyOneBlock) {
  // 20 ms (960 frames) moving to 30 ms (1440 frames): one block in which the
  // old read falls with cos and the new read rises with sin, then the new
  // delay alone.
  ClusterRig rig(Noise(16 * kFrames, 5));
  rig.send.SetImage(0.02f, 1, Pan(kAhead), kSteady);
  rig.send.SetClusterMixConfig(0.02f, kFullSpeakerSet);
  for (int b = 0; b < 8; ++b) rig.Block();

  rig.send.SetDelay(0.02f, 0.03f);
  const std::vector<float> fade = rig.Block();
  ASSERT_EQ(fade.size(), kFrames);
  double e_fade = 0.0, e_old = 0.0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    const float o = At(rig.line.input, rig.line.Index(i, 960));
    const float n = At(rig.line.input, rig.line.Index(i, 1440));
    const double phase = double(i) / kFrames * kHalfPi;
    EXPECT_NEAR(fade[i], o * std::cos(phase) + n * std::sin(phase), 1e-6) << i;
    e_fade += double(fade[i]) * fade[i];
    e_old += double(o) * o;
  }
  EXPECT_NEAR(e_fade / e_old, 1.0, 0.15);  // uncorrelated reads: power kept

  for (int b = 0; b < 3; ++b) {
    const std::vector<float> after = rig.Block();
    ASSERT_EQ(after.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
      EXPECT_EQ(after[i], At(rig.line.input, rig.line.Index(i, 1440))) << "block " << b << " sample " << i;
    }
  }
}

TEST(ClusterSend, DelayChangeIntoTheUnwrittenPastKeepsOnlyTheOldRead) {
  // The new delay lies beyond the input written so far: its read fails and
  // the block is the old read fading out; no bus is lost on the way.
  ClusterRig rig(Noise(16 * kFrames, 6));
  rig.send.SetImage(0.001f, 1, Pan(kAhead), kSteady);
  rig.send.SetClusterMixConfig(0.001f, kFullSpeakerSet);
  for (int b = 0; b < 2; ++b) rig.Block();
  rig.send.SetDelay(0.001f, 0.09f);  // 4320 frames, more than the 768 written
  const std::vector<float> fade = rig.Block();
  ASSERT_EQ(fade.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const double w = std::cos(double(i) / kFrames * kHalfPi);
    EXPECT_NEAR(fade[i], At(rig.line.input, rig.line.Index(i, 48)) * w, 1e-6) << i;
  }
  EXPECT_FALSE(rig.send.GetMixes().at(0.09f).tap.active);
  EXPECT_TRUE(rig.Block().empty());  // still nothing at 90 ms
}

TEST(ClusterSend, FadingImagesFillOnlyTheMixOfTheirSide) {
  // One steady image straight ahead (speaker 0) beside one fading image hard
  // right (speaker 3): the first mix, which the bank renders, holds the
  // images that are not fading in; the second those not fading out.
  struct Case {
    RampDirection ramp;
    bool right_in_first;
    bool right_in_second;
  };
  for (const Case& c : {Case{kFadeIn, false, true}, Case{kFadeOut, true, false}, Case{kSteady, true, true}}) {
    SCOPED_TRACE(c.ramp);
    ClusterRig rig(Noise(4 * kFrames, 2));
    rig.send.SetImage(0.0f, 1, Pan(kAhead), kSteady);
    rig.send.SetImage(0.0f, 2, Pan(kRight), c.ramp);
    rig.send.SetClusterMixConfig(0.0f, kFullSpeakerSet);
    rig.line.WriteNext();
    rig.send.Process(rig.line.line, &rig.pool, &rig.unit);
    const SpatialFilterBank& bank = rig.send.GetMixes().at(0.0f).filter_bank;
    EXPECT_EQ(bank.MixA()[k0e0a].lf, 1.0f);
    EXPECT_EQ(bank.MixB()[k0e0a].lf, 1.0f);
    EXPECT_EQ(bank.MixA()[k0e90a].lf, c.right_in_first ? 1.0f : 0.0f);
    EXPECT_EQ(bank.MixB()[k0e90a].lf, c.right_in_second ? 1.0f : 0.0f);
    // The unit hears the first mix only.
    EXPECT_EQ(rig.unit.GetInputBus(k0e90a).empty(), !c.right_in_first);
    rig.unit.ProcessOutput(&rig.pool, &rig.recorder);
    rig.recorder.EndBlock(&rig.pool);
  }
}

TEST(ClusterSend, SendsSharingOneFoldKeepTheirOwnMixes) {
  // Two sends fold through one scratch in turn, as a renderer's sends do:
  // the first has an image fading in hard right beside a steady one ahead,
  // the second only the steady one. The second must not take the first's
  // fade into its second mix, and the first keeps both its mixes after the
  // second has overwritten the scratch.
  BusPool pool{kFrames};
  PrimePool(pool, 32);
  ClusterUnit unit;
  BasicArrayRecorder recorder;
  Line line(Noise(4 * kFrames, 4));
  ClusterSend fading, steady;
  fading.SetImage(0.0f, 1, Pan(kAhead), kSteady);
  fading.SetImage(0.0f, 2, Pan(kRight), kFadeIn);
  fading.SetClusterMixConfig(0.0f, kFullSpeakerSet);
  steady.SetImage(0.0f, 1, Pan(kAhead), kSteady);
  steady.SetClusterMixConfig(0.0f, kFullSpeakerSet);
  ClusterFold fold;
  line.WriteNext();
  fading.Process(line.line, &pool, &unit, nullptr, &fold);
  steady.Process(line.line, &pool, &unit, nullptr, &fold);
  const SpatialFilterBank& first = fading.GetMixes().at(0.0f).filter_bank;
  const SpatialFilterBank& second = steady.GetMixes().at(0.0f).filter_bank;
  EXPECT_EQ(first.MixA()[k0e0a].lf, 1.0f);
  EXPECT_EQ(first.MixA()[k0e90a].lf, 0.0f);
  EXPECT_EQ(first.MixB()[k0e0a].lf, 1.0f);
  EXPECT_EQ(first.MixB()[k0e90a].lf, 1.0f);
  EXPECT_EQ(second.MixA()[k0e0a].lf, 1.0f);
  EXPECT_EQ(second.MixA()[k0e90a].lf, 0.0f);
  EXPECT_EQ(second.MixB()[k0e0a].lf, 1.0f);
  EXPECT_EQ(second.MixB()[k0e90a].lf, 0.0f);
  unit.ProcessOutput(&pool, &recorder);
  recorder.EndBlock(&pool);
  EXPECT_EQ(pool.GetFreeBusCount(), 32u);
}

// --- Reverb send --------------------------------------------------------------

TEST(ReverbSend, FeedsTheUnitAtItsSendDelayThroughTheSendLevel) {
  struct Case {
    MultibandLevel level;
    double gain;
  };
  for (const Case& c : {Case{{1.0f, 1.0f, 1.0f, 1.0f}, 1.0}, Case{{0.5f, 1.0f, 1.0f, 1.0f}, 0.5}}) {
    SCOPED_TRACE(c.gain);
    BusPool pool(kFrames);
    PrimePool(pool, 8);
    ReverbUnit unit;  // pre-delay 30 ms: its sends read 20 ms (960 frames) back
    ASSERT_FLOAT_EQ(unit.GetReverbSendDelayTime(), 0.02f);
    Line line(Noise(8 * kFrames, 4));
    ReverbSend send;
    send.Update(c.level);
    for (int b = 0; b < 8; ++b) {
      line.WriteNext();
      send.Process(line.line, &pool, &unit);
      if (b < 3) {  // fewer than 960 frames written yet
        EXPECT_EQ(HeldBuses(unit), 0u);
        continue;
      }
      const auto& in = unit.GetSourceInput();
      ASSERT_EQ(in.size(), kFrames);
      for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_NEAR(in[i], c.gain * At(line.input, line.Index(i, 960)), 1e-5) << b << " " << i;
      }
      unit.ReleaseBuses(&pool);
      EXPECT_EQ(pool.GetFreeBusCount(), 8u);
    }
  }
}

TEST(ReverbSend, WithoutAUnitNothingIsRead) {
  BusPool pool(kFrames);
  Line line(Noise(kFrames, 4));
  line.WriteNext();
  ReverbSend send;
  send.Process(line.line, &pool, nullptr);
  EXPECT_FALSE(send.IsActive());
  EXPECT_EQ(pool.GetFreeBusCount(), 0u);
}

// Input that is all zeros (real input, not padding) renders exact zeros
// through every kind of send, fading or not, with any level.
TEST(SourceSends, SilenceInGivesSilenceOut) {
  BusPool pool(kFrames);
  SourceDelayLine line(kFrames);
  const std::vector<float> zeros(kFrames, 0.0f);
  Virtualizer array(kFrames);
  ClusterUnit cluster;
  ReverbUnit reverb;
  const MultibandLevel level{0.6f, 1.2f, 0.8f, 0.3f};
  BinauralSend binaural;
  BasicSend basic;
  ClusterSend clusters;
  ReverbSend reverb_send;
  clusters.SetImage(0.002f, 1, Pan({0.2f, 0.3f, -0.7f}, level), kSteady);
  clusters.SetImage(0.002f, 2, Pan(kRight, level), kFadeIn);
  reverb_send.Update(level);
  for (int b = 0; b < 25; ++b) {
    line.WriteInput(zeros.data(), kFrames);
    const RampDirection ramp = static_cast<RampDirection>(b % 3 - 1);
    binaural.Update(0.001f, 0.0015f, Pan(kRight, level), Pan({0.5f, 0.0f, -0.5f}, level), ramp);
    basic.Update(0.003f, Pan({0.0f, 0.6f, -0.2f}, level), 0.7f, 0.9f, ramp);
    if (b == 10) clusters.SetDelay(0.002f, 0.004f);
    binaural.Process(line, &pool, &array);
    basic.Process(line, &pool, &array);
    clusters.Process(line, &pool, &cluster);
    reverb_send.Process(line, &pool, &reverb);
  }
  ASSERT_TRUE(binaural.IsActive() && basic.IsActive() && reverb_send.IsActive());
  size_t buses = 0;
  const auto expect_zero = [&](const std::vector<float>& bus) {
    buses += bus.empty() ? 0 : 1;
    for (float v : bus) ASSERT_EQ(v, 0.0f);
  };
  for (uint32_t d = 0; d < kNumHRTFDirections; ++d) {
    const auto dir = static_cast<HRTFDirection>(d);
    expect_zero(array.BasicBus(dir));
    expect_zero(array.BinauralBus(Virtualizer::kLeftEar, dir));
    expect_zero(array.BinauralBus(Virtualizer::kRightEar, dir));
    expect_zero(cluster.GetInputBus(d));
  }
  expect_zero(array.StereoBus(Virtualizer::kLeftEar));
  expect_zero(array.StereoBus(Virtualizer::kRightEar));
  expect_zero(reverb.GetSourceInput());
  EXPECT_GT(buses, 5u);  // the sends did render
  reverb.ReleaseBuses(&pool);
}

// --- Pool balance ---------------------------------------------------------------

// Every kind of send over blocks with and without signal, with fades and a
// cluster delay change: every bus lent comes back to the pool or sits in a
// render stage that hands it back.
TEST(SourceSends, EveryBusLentReturnsToThePool) {
  constexpr int kPrimed = 64;
  BusPool pool(kFrames);
  PrimePool(pool, kPrimed);
  Virtualizer array(kFrames);
  ClusterUnit cluster;
  BasicArrayRecorder recorder;
  ReverbUnit reverb;
  SourceDelayLine line(kFrames);
  const std::vector<float> noise = Noise(kFrames, 9);

  BinauralSend binaural;
  BasicSend basic;
  ClusterSend clusters;
  ReverbSend reverb_send;
  clusters.SetImage(0.01f, 1, Pan(kAhead), kSteady);
  clusters.SetImage(0.01f, 2, Pan(kRight), kFadeIn);
  clusters.SetImage(0.04f, 3, Pan(kRight), kSteady);
  reverb_send.Update({0.7f, 1.0f, 0.5f, 0.3f});

  for (int b = 0; b < 60; ++b) {
    SCOPED_TRACE(b);
    // Input for 10 blocks, silence for 25 (the line flushes), input again.
    if (b < 10 || b >= 35) {
      line.WriteInput(noise.data(), kFrames);
    } else {
      line.WriteZeros(kFrames);
    }
    const RampDirection ramp = static_cast<RampDirection>(b % 3 - 1);
    binaural.Update(0.001f + 0.0001f * (b % 5), 0.0012f, Pan(kRight), Pan(kAhead), ramp);
    basic.Update(0.002f * (b % 4), Pan({0.3f, 0.0f, -0.4f}, {0.8f, 0.9f, 1.0f, 0.7f}), 0.9f, 0.8f, ramp);
    if (b % 7 == 3) clusters.SetDelay(0.04f, 0.045f);
    if (b % 7 == 5) clusters.SetDelay(0.045f, 0.04f);
    binaural.Process(line, &pool, &array);
    basic.Process(line, &pool, &array);
    clusters.Process(line, &pool, &cluster);
    reverb_send.Process(line, &pool, &reverb);
    reverb_send.Process(line, &pool, nullptr);

    EXPECT_EQ(pool.GetFreeBusCount() + HeldBuses(array) + HeldBuses(cluster) + HeldBuses(reverb),
              size_t(kPrimed));
    cluster.ProcessOutput(&pool, &recorder);
    recorder.EndBlock(&pool);
    reverb.ReleaseBuses(&pool);
    // Back at the warm value: only the speaker array still holds its buses.
    EXPECT_EQ(pool.GetFreeBusCount() + HeldBuses(array), size_t(kPrimed));
  }
}

}  // namespace

namespace {

// Cluster sends whose filter-bank work goes through a batch leave the unit's
// direction inputs exactly as sends processed one by one do: five sources
// (two mixes each, one of them moving to a new delay) add into the same unit,
// so the batch must keep the order in which they add, and it runs by itself
// part-way through when it fills. The pool gets every bus back: its count of
// free buses stays what it was after the first blocks.
TEST(ClusterSendBatch, GivesTheUnitInputsOfSendsProcessedOneByOne) {
  constexpr int kSources = 5;
  struct Side {
    BusPool pool{kFrames};
    ClusterUnit unit;
    std::vector<std::unique_ptr<Line>> lines;
    std::vector<ClusterSend> sends = std::vector<ClusterSend>(kSources);
  } one_by_one, batched;
  for (Side* side : {&one_by_one, &batched}) {
    for (int s = 0; s < kSources; ++s) side->lines.push_back(std::make_unique<Line>(Noise(40 * kFrames, 20u + s)));
  }
  FilterBankBatch batch;
  size_t free_buses = 0;
  for (int block = 0; block < 30; ++block) {
    for (Side* side : {&one_by_one, &batched}) {
      for (int s = 0; s < kSources; ++s) {
        const float a = 0.3f * float(block) + 1.1f * float(s);
        const Vec3 dir{std::sin(a) * 0.9f, 0.3f + 0.1f * float(s % 3) - 0.2f, -std::cos(a) * 0.9f};
        ClusterSend& send = side->sends[size_t(s)];
        send.SetImage(0.004f + 0.001f * float(s), 1, Pan(dir, {0.5f, 0.8f, 0.3f, 0.1f}), kSteady);
        send.SetImage(0.004f + 0.001f * float(s), 2, Pan(Vec3{-dir.x, dir.y, dir.z}), block % 7 == 3 ? kFadeIn : kSteady);
        if (block == 12 && s == 2) send.SetDelay(0.011f, 0.013f);
        send.SetImage(block >= 12 && s == 2 ? 0.013f : 0.011f, 3, Pan(Vec3{dir.z, -dir.y, dir.x}), kSteady);
        if (s == 4) send.SetClusterMixConfig(0.011f, kFullSpeakerSet);
        side->lines[size_t(s)]->WriteNext();
        send.Process(side->lines[size_t(s)]->line, &side->pool, &side->unit, side == &batched ? &batch : nullptr);
      }
    }
    batch.Run();
    EXPECT_TRUE(batch.IsEmpty());
    for (uint32_t d = 0; d < ClusterUnit::kNumDirections; ++d) {
      const std::vector<float>& want = one_by_one.unit.GetInputBus(d);
      const std::vector<float>& got = batched.unit.GetInputBus(d);
      ASSERT_EQ(got.size(), want.size()) << "block " << block << " direction " << d;
      ASSERT_TRUE(got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) == 0)
          << "block " << block << " direction " << d;
    }
    BasicArrayRecorder recorder_a, recorder_b;
    one_by_one.unit.ProcessOutput(&one_by_one.pool, &recorder_a);
    recorder_a.EndBlock(&one_by_one.pool);
    batched.unit.ProcessOutput(&batched.pool, &recorder_b);
    recorder_b.EndBlock(&batched.pool);
    if (block == 14) free_buses = batched.pool.GetFreeBusCount();
    if (block > 14) {
      EXPECT_EQ(batched.pool.GetFreeBusCount(), free_buses);
    }
  }
}

}  // namespace

namespace {

// Reverb sends that go through a batch give each unit the source input that
// sends processed one by one give it, bit for bit: eleven sources (so the
// batch runs full and part-full at four and at eight sends a run) with their
// own levels, into two units, one send processed twice in a block (its shelf
// pair must not run twice side by side).
class ReverbSendBatchWidth : public ::testing::TestWithParam<bool> {};

TEST_P(ReverbSendBatchWidth, GivesTheUnitsTheInputOfSendsProcessedOneByOne) {
  constexpr int kSources = 11;
  struct Side {
    BusPool pool{kFrames};
    ReverbUnit units[2];
    std::vector<std::unique_ptr<Line>> lines;
    std::vector<ReverbSend> sends = std::vector<ReverbSend>(kSources);
  } one_by_one, batched;
  for (Side* side : {&one_by_one, &batched}) {
    for (int s = 0; s < kSources; ++s) {
      side->lines.push_back(std::make_unique<Line>(Noise(20 * kFrames, 40u + s)));
      side->sends[size_t(s)].Update(MultibandLevel{0.3f + 0.1f * float(s), 1.2f, 0.7f, 0.2f + 0.1f * float(s)});
    }
  }
  ReverbSendBatch batch;
  if (GetParam()) batch.UseFourLaneVectorsOnly();
  for (int block = 0; block < 16; ++block) {
    for (Side* side : {&one_by_one, &batched}) {
      ReverbSendBatch* b = side == &batched ? &batch : nullptr;
      for (int s = 0; s < kSources; ++s) {
        side->lines[size_t(s)]->WriteNext();
        side->sends[size_t(s)].Process(side->lines[size_t(s)]->line, &side->pool, &side->units[s % 2], b);
      }
      side->sends[3].Process(side->lines[3]->line, &side->pool, &side->units[1], b);
    }
    batch.Run();
    EXPECT_TRUE(batch.IsEmpty());
    for (int u = 0; u < 2; ++u) {
      const std::vector<float>& want = one_by_one.units[u].GetSourceInput();
      const std::vector<float>& got = batched.units[u].GetSourceInput();
      ASSERT_EQ(got.size(), want.size()) << "block " << block << " unit " << u;
      ASSERT_TRUE(got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) == 0)
          << "block " << block << " unit " << u;
      one_by_one.units[u].ReleaseBuses(&one_by_one.pool);
      batched.units[u].ReleaseBuses(&batched.pool);
    }
  }
  for (int s = 0; s < kSources; ++s) {
    DualShelf::State a, b;
    one_by_one.sends[size_t(s)].GetShelf().Get(&a);
    batched.sends[size_t(s)].GetShelf().Get(&b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(WidestAndFourLanes, ReverbSendBatchWidth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("FourSends") : std::string("WidestAvailable");
                         });

}  // namespace

namespace {

// The prepared fade tables hold RampWeight's values bit for bit, so fade
// blocks sound the same with or without them; a steady ramp and a block
// length nobody prepared have no table.
TEST(RampWeights, TablesHoldTheRampWeightsBitForBit) {
  KIV_RUN_IN_FRESH_PROCESS();
  EXPECT_EQ(RampWeights(kFadeIn, 4321), nullptr);
  for (const uint32_t n : {111u, 256u, 480u, 4800u}) {
    PrepareRampWeights(n);
    PrepareRampWeights(n);  // a second call keeps the table
    EXPECT_EQ(RampWeights(kSteady, n), nullptr);
    for (const RampDirection ramp : {kFadeIn, kFadeOut}) {
      const float* w = RampWeights(ramp, n);
      ASSERT_NE(w, nullptr) << n;
      for (uint32_t i = 0; i < n; ++i) {
        const float want = RampWeight(ramp, i, n);
        ASSERT_EQ(std::memcmp(&w[i], &want, sizeof want), 0) << n << " " << i;
      }
      std::vector<float> a(n), b(n);
      for (uint32_t i = 0; i < n; ++i) a[i] = b[i] = std::sin(0.37f * float(i)) + 0.1f;
      ApplyRamp(ramp, a.data(), n);
      for (uint32_t i = 0; i < n; ++i) b[i] *= RampWeight(ramp, i, n);
      ASSERT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(float)), 0) << n;
    }
  }
}

}  // namespace

namespace {

// A batch that goes away with work still held drops the work and hands every
// held bus back to the pool; nothing is added anywhere.
TEST(SendBatches, DroppedWorkReturnsItsBuses) {
  BusPool pool(kFrames);
  PrimePool(pool, 40);
  ClusterUnit unit;
  ReverbUnit reverb;
  Line line(Noise(8 * kFrames, 5));
  ClusterSend cluster;
  ReverbSend reverb_send;
  reverb_send.Update(MultibandLevel{1, 1, 1, 1});
  cluster.SetImage(0.001f, 1, Pan(kRight), kSteady);
  for (int b = 0; b < 6; ++b) line.WriteNext();
  {
    FilterBankBatch filter_batch;
    ReverbSendBatch reverb_batch;
    cluster.Process(line.line, &pool, &unit, &filter_batch);
    reverb_send.Process(line.line, &pool, &reverb, &reverb_batch);
    EXPECT_FALSE(filter_batch.IsEmpty());
    EXPECT_FALSE(reverb_batch.IsEmpty());
  }
  EXPECT_TRUE(reverb.GetSourceInput().empty());
  for (uint32_t d = 0; d < ClusterUnit::kNumDirections; ++d) {
    const std::vector<float>& bus = unit.GetInputBus(d);
    for (float x : bus) ASSERT_EQ(x, 0.0f) << d;  // lent zeroed, never added into
  }
  BasicArrayRecorder recorder;
  unit.ProcessOutput(&pool, &recorder);
  recorder.EndBlock(&pool);
  EXPECT_EQ(pool.GetFreeBusCount(), 40u);
}

}  // namespace

namespace {

// Sources heard from one direction: each mix runs the same single bank, so
// consecutive banks of the batch add into the same direction buses. The unit
// must get every source's contribution, in order, as sends processed one by
// one give it.
TEST(ClusterSendBatch, SourcesFromOneDirectionAllReachTheUnit) {
  constexpr int kSources = 7;
  struct Side {
    BusPool pool{kFrames};
    ClusterUnit unit;
    std::vector<std::unique_ptr<Line>> lines;
    std::vector<ClusterSend> sends = std::vector<ClusterSend>(kSources);
  } one_by_one, batched;
  for (Side* side : {&one_by_one, &batched}) {
    for (int s = 0; s < kSources; ++s) side->lines.push_back(std::make_unique<Line>(Noise(12 * kFrames, 60u + s)));
  }
  FilterBankBatch batch;
  for (int block = 0; block < 8; ++block) {
    for (Side* side : {&one_by_one, &batched}) {
      for (int s = 0; s < kSources; ++s) {
        ClusterSend& send = side->sends[size_t(s)];
        send.SetImage(0.002f, 1, Pan(kRight, {0.4f + 0.1f * float(s), 1.0f, 0.8f, 0.5f}), kSteady);
        side->lines[size_t(s)]->WriteNext();
        send.Process(side->lines[size_t(s)]->line, &side->pool, &side->unit, side == &batched ? &batch : nullptr);
      }
    }
    batch.Run();
    for (uint32_t d = 0; d < ClusterUnit::kNumDirections; ++d) {
      const std::vector<float>& want = one_by_one.unit.GetInputBus(d);
      const std::vector<float>& got = batched.unit.GetInputBus(d);
      ASSERT_EQ(got.size(), want.size()) << "block " << block << " direction " << d;
      ASSERT_TRUE(got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) == 0)
          << "block " << block << " direction " << d;
    }
    BasicArrayRecorder recorder_a, recorder_b;
    one_by_one.unit.ProcessOutput(&one_by_one.pool, &recorder_a);
    recorder_a.EndBlock(&one_by_one.pool);
    batched.unit.ProcessOutput(&batched.pool, &recorder_b);
    recorder_b.EndBlock(&batched.pool);
  }
}

// --- Reads known to be finite ------------------------------------------------

bool AllFinite(const std::vector<float>& bus) {
  for (const float x : bus) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Whenever a tap says its reads are finite, they are: blocks of samples at
// and near the bound (2^64, alternating signs, so interpolation pushes
// hardest), delays that jump and glide, crossfaded double reads, and now and
// then a block far beyond the bound, of infinities or of NaN. The test also
// sees that such blocks do give non-finite reads, so the tap had to say no.
TEST(SourceDelayTap, ReadsAreFiniteWheneverItSaysSo) {
  const float bad_values[] = {3e38f, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  std::mt19937 rng(43);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  BusPool pool(kFrames);
  int said_finite = 0, non_finite_reads = 0;
  for (int run = 0; run < 8; ++run) {
    SourceDelayLine line(kFrames);
    SourceDelayTap tap;
    std::vector<float> block(kFrames);
    float delay = 0.01f;
    for (int b = 0; b < 400; ++b) {
      const int kind = int(rng() % 40);
      for (size_t i = 0; i < kFrames; ++i) {
        const float sign = i % 2 == 0 ? 1.0f : -1.0f;
        block[i] = kind < 20 ? sign * 0x1p64f : 0x1p64f * u(rng);
      }
      if (kind == 39) block[rng() % kFrames] = bad_values[rng() % 3];
      line.WriteInput(block.data(), kFrames);
      if (rng() % 4 == 0) delay = 0.08f * (u(rng) + 1.0f);
      const bool finite = tap.ReadsAreFinite(line);
      std::vector<float> first, second;
      tap.ReadInput(line, delay, &pool, &first);
      const bool crossfade = rng() % 3 == 0;
      if (crossfade) {
        tap.SlamDelay();
        tap.ReadInput(line, 0.08f * (u(rng) + 1.0f), &pool, &second);
      }
      const bool read_finite = AllFinite(first) && AllFinite(second);
      if (finite) {
        ++said_finite;
        ASSERT_TRUE(read_finite) << "run " << run << " block " << b;
        if (crossfade && !first.empty() && !second.empty()) {
          for (uint32_t i = 0; i < kFrames; ++i) {
            const float sum = first[i] * RampWeight(kFadeOut, i, kFrames) + second[i] * RampWeight(kFadeIn, i, kFrames);
            ASSERT_TRUE(std::isfinite(sum)) << "run " << run << " block " << b << " sample " << i;
          }
        }
      }
      if (!read_finite) ++non_finite_reads;
      pool.FreeBus(&first);
      pool.FreeBus(&second);
    }
  }
  EXPECT_GT(said_finite, 1000);
  EXPECT_GT(non_finite_reads, 50);
}

// A tap keeps no sample from one read to the next: once a huge block has
// left the ring, the very next read is finite, and the tap says so.
TEST(SourceDelayTap, ReadsAreFiniteAsSoonAsTheLineHoldsOnlyBoundedSamples) {
  BusPool pool(kFrames);
  SourceDelayLine line(kFrames);
  SourceDelayTap tap;
  std::vector<float> block(kFrames, 3e38f);
  line.WriteInput(block.data(), kFrames);
  EXPECT_FALSE(tap.ReadsAreFinite(line));
  std::vector<float> bus;
  ASSERT_TRUE(tap.ReadInput(line, 0.0f, &pool, &bus));
  EXPECT_EQ(bus[0], 3e38f);
  pool.FreeBus(&bus);
  std::fill(block.begin(), block.end(), -1e19f);
  for (uint64_t b = 0; b < SourceDelayLine::kRingSize / kFrames; ++b) line.WriteInput(block.data(), kFrames);
  ASSERT_TRUE(line.HoldsBoundedSamples());
  EXPECT_TRUE(tap.ReadsAreFinite(line));
  ASSERT_TRUE(tap.ReadInput(line, 0.0f, &pool, &bus));
  for (const float x : bus) ASSERT_EQ(x, -1e19f);
  pool.FreeBus(&bus);
}

// A non-finite input sample reaches the filter-bank lanes never set whose
// group of four runs, and such a lane keeps it once it is set: a send must
// not let its bank skip the look for such samples when the line holds one.
// The first block (a NaN or an infinity in the line) sounds only speaker
// 3 (90 degrees right), the second (finite) only speaker 0, which shares
// its group of four; speaker 0's input is then non-finite, as the plain rule
// of groups of four gives it. With finite input it is finite.
TEST(ClusterSend, NonFiniteInputReachesTheLanesNeverSetOfItsGroup) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5f}) {
    SCOPED_TRACE(bad);
    BusPool pool(kFrames);
    PrimePool(pool, 32);
    ClusterUnit unit;
    BasicArrayRecorder recorder;
    ClusterSend send;
    std::vector<float> x = Noise(4 * kFrames, 5);
    x[17] = bad;
    Line line(std::move(x));
    std::vector<float> captured;
    for (int block = 0; block < 2; ++block) {
      send.SetImage(0.0f, 1, Pan(block == 0 ? kRight : kAhead), kSteady);
      send.SetClusterMixConfig(0.0f, kFullSpeakerSet);
      line.WriteNext();
      send.Process(line.line, &pool, &unit);
      captured = unit.GetInputBus(block == 0 ? 3 : 0);
      ASSERT_FALSE(captured.empty()) << block;
      unit.ProcessOutput(&pool, &recorder);
      recorder.EndBlock(&pool);
    }
    bool finite = true;
    for (const float v : captured) finite = finite && std::isfinite(v);
    EXPECT_EQ(finite, std::isfinite(bad));
  }
}

}  // namespace
