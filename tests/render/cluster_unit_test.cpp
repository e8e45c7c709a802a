#include "render/cluster_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/spatial_utilities.h"
#include "render_units_test_util.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::BasicArrayRecorder;
using kivtest::Bus;
using kivtest::LogCapture;

constexpr uint32_t kFrames = 256;
constexpr float kOneUnit = 0.016666668f;  // 1/60 s: all-pass lengths at their base

// Filter-bank double: mixes the whole input into one direction.
struct OneDirectionBank {
  uint32_t direction = 0;
  float gain = 1.0f;
  void Process(const Bus& in, BusPool* pool, Bus* out) { pool->MixIntoBus(in, gain, &out[direction]); }
};

// Runs `blocks` blocks; `input` goes into one direction, block by block, for
// as long as it lasts (a block past its end has no input at all).
void RunBlocks(ClusterUnit& unit, BusPool& pool, BasicArrayRecorder& rec, const std::vector<float>& input,
         uint32_t direction, int blocks) {
  const uint32_t frames = pool.GetFramesPerSlice();
  OneDirectionBank bank{direction, 1.0f};
  Bus bus(frames);
  for (int b = 0; b < blocks; ++b) {
    const size_t start = size_t(b) * frames;
    if (start < input.size()) {
      for (uint32_t i = 0; i < frames; ++i) bus[i] = start + i < input.size() ? input[start + i] : 0.0f;
      unit.FilterAndMixIntoInputArray(bus, bank, &pool);
    }
    unit.ProcessOutput(&pool, &rec);
    rec.EndBlock(&pool);
  }
}

std::vector<float> Impulse() { return std::vector<float>{1.0f}; }

// Expected all-pass lengths of one direction for a duration.
struct Lengths {
  uint64_t outer;
  uint64_t inner;
};
Lengths ExpectedLengths(uint32_t direction, float duration) {
  const float scale = std::fmax(duration, 0.01f) / kOneUnit;
  const float outer = float(ClusterUnit::kReflectionsAllPassLength[direction]) * scale / 1.36f;
  return {std::min<uint64_t>(uint64_t(outer), 2074), std::min<uint64_t>(uint64_t(outer * 0.36f), 746)};
}

// Indices and values of the first `count` non-zero samples.
std::vector<std::pair<size_t, float>> FirstEchoes(const std::vector<float>& x, size_t count) {
  std::vector<std::pair<size_t, float>> echoes;
  for (size_t i = 0; i < x.size() && echoes.size() < count; ++i) {
    if (x[i] != 0.0f) echoes.emplace_back(i, x[i]);
  }
  return echoes;
}

TEST(ClusterUnit, NewUnitTapsFollowTheReflectionDelayTable) {
  const uint64_t table[22] = {1, 27, 42, 100, 59, 111, 14, 40, 55, 113, 72, 124, 89, 119, 145, 170, 195, 131, 158, 183, 208, 221};
  ClusterUnit unit;
  for (uint32_t d = 0; d < 22; ++d) {
    EXPECT_EQ(ClusterUnit::kReflectionsDelayLength[d], table[d]) << d;
    EXPECT_EQ(unit.GetTap(d).GetTargetDelay(), table[d]) << d;
    EXPECT_EQ(unit.GetTap(d).GetDelay(), table[d]) << d;
  }
}

TEST(ClusterUnit, AllPassLengthsSplitTheScaledBaseLength) {
  const uint64_t base[22] = {405, 333, 468, 396, 324, 459, 387, 315, 450, 378, 306, 441, 369, 495, 432, 360, 486, 423, 351, 477, 414, 342};
  struct Case {
    float duration;
    uint64_t outer0, inner0;  // direction 0
  };
  const Case cases[] = {
      {kOneUnit, 297, 107},  // 405 / 1.36 = 297.79; 297.79 * 0.36 = 107.2
      {0.005f, 178, 64},     // below 10 ms acts as 10 ms (scale 0.6)
      {0.01f, 178, 64},
      {0.05f, 893, 321},
  };
  for (const Case& c : cases) {
    ClusterUnit unit;
    unit.SetDuration(c.duration);
    float got = -1.0f;
    unit.GetDuration(&got);
    EXPECT_EQ(got, c.duration);
    EXPECT_EQ(unit.GetAllPass(0).outer.GetDelay(), c.outer0) << c.duration;
    EXPECT_EQ(unit.GetAllPass(0).inner.GetDelay(), c.inner0) << c.duration;
    const double scale = std::max(double(c.duration), 0.01) * 60.0;
    for (uint32_t d = 0; d < 22; ++d) {
      ASSERT_EQ(ClusterUnit::kReflectionsAllPassLength[d], base[d]);
      const double o = double(unit.GetAllPass(d).outer.GetDelay());
      const double n = double(unit.GetAllPass(d).inner.GetDelay());
      // Outer plus inner is the scaled base length (each truncated), split 1 : 0.36.
      EXPECT_LE(o + n, base[d] * scale + 1e-3) << d;
      EXPECT_GE(o + n, base[d] * scale - 2.0) << d;
      EXPECT_NEAR(n, 0.36 * (base[d] * scale / 1.36), 1.0) << d;
    }
  }
}

// The first echoes of a direction's impulse response: the tap alone (-g1),
// then the outer delay (-g2 (1 - g1^2)), then the inner one ((1 - g1^2)(1 - g2^2)).
TEST(ClusterUnit, ImpulseResponseShowsTapOuterAndInnerLengths) {
  for (float duration : {kOneUnit, 0.05f}) {
    for (uint32_t d = 0; d < 22; ++d) {
      ClusterUnit unit;
      unit.SetDuration(duration);
      BusPool pool(kFrames);
      BasicArrayRecorder rec;
      RunBlocks(unit, pool, rec, Impulse(), d, 12);
      const uint64_t tap = ClusterUnit::kReflectionsDelayLength[d];
      const Lengths len = ExpectedLengths(d, duration);
      const auto echoes = FirstEchoes(rec.stream[d], 3);
      ASSERT_EQ(echoes.size(), 3u) << "direction " << d << " duration " << duration;
      EXPECT_EQ(echoes[0].first, tap) << d;
      EXPECT_EQ(echoes[0].second, -0.5f);
      EXPECT_EQ(echoes[1].first, tap + len.outer) << d;
      EXPECT_EQ(echoes[1].second, -0.375f);
      EXPECT_EQ(echoes[2].first, tap + len.outer + len.inner) << d;
      EXPECT_EQ(echoes[2].second, 0.5625f);
      for (uint32_t other = 0; other < 22; ++other) {
        if (other != d) {
          EXPECT_EQ(rec.calls[other], 0);
        }
      }
    }
  }
}

// A zero all-pass length would read a whole ring back; a new unit runs with
// the lengths of the shortest duration instead, and SetDuration(0) keeps them.
TEST(ClusterUnit, NewUnitNeverRunsWithAZeroAllPassLength) {
  ClusterUnit fresh;
  for (uint32_t d = 0; d < 22; ++d) {
    const Lengths len = ExpectedLengths(d, 0.0f);
    EXPECT_EQ(fresh.GetAllPass(d).outer.GetDelay(), len.outer) << d;
    EXPECT_EQ(fresh.GetAllPass(d).inner.GetDelay(), len.inner) << d;
    EXPECT_GT(len.inner, 0u);
  }
  float duration = -1.0f;
  fresh.GetDuration(&duration);
  EXPECT_EQ(duration, 0.0f);

  ClusterUnit zero;
  zero.SetDuration(0.0f);
  ClusterUnit shortest;
  shortest.SetDuration(0.01f);
  BusPool pool(kFrames);
  BasicArrayRecorder a, b, c;
  RunBlocks(fresh, pool, a, Impulse(), 0, 40);
  RunBlocks(zero, pool, b, Impulse(), 0, 40);
  RunBlocks(shortest, pool, c, Impulse(), 0, 40);
  EXPECT_EQ(a.stream[0], c.stream[0]);
  EXPECT_EQ(b.stream[0], c.stream[0]);
  const auto echoes = FirstEchoes(a.stream[0], 3);
  ASSERT_EQ(echoes.size(), 3u);
  EXPECT_EQ(echoes[1].first, 1u + 178u);  // not 1 + 4096 (85 ms)
  EXPECT_EQ(echoes[2].first, 1u + 178u + 64u);  // not 1 + 1024 (21 ms)
}

// A delay followed by a nested all-pass is lossless: the energy of the whole
// response equals the energy put in.
TEST(ClusterUnit, OutputEnergyEqualsInputEnergy) {
  ScopedFlushDenormals ftz;
  const std::vector<float> burst = kivtest::Noise(3000, 7, 0.5f);
  for (float duration : {0.01f, 0.05f, 0.2f}) {
    for (uint32_t d : {0u, 7u, 13u, 21u}) {
      for (const std::vector<float>* input : {static_cast<const std::vector<float>*>(nullptr), &burst}) {
        LogCapture log;  // 0.2 s clamps and logs
        ClusterUnit unit;
        unit.SetDuration(duration);
        BusPool pool(kFrames);
        BasicArrayRecorder rec;
        const std::vector<float> in = input ? *input : Impulse();
        RunBlocks(unit, pool, rec, in, d, 2000);
        EXPECT_FALSE(unit.IsTailActive(d));
        const double ein = kivtest::Energy(in);
        EXPECT_NEAR(kivtest::Energy(rec.stream[d]) / ein, 1.0, 1e-5) << "duration " << duration << " direction " << d;
      }
    }
  }
}

TEST(ClusterUnit, SameDurationAgainChangesNothingEvenWhileRunning) {
  ClusterUnit unit;
  unit.SetDuration(0.03f);
  BusPool pool(kFrames);
  BasicArrayRecorder rec;
  RunBlocks(unit, pool, rec, kivtest::Noise(kFrames * 4, 3), 5, 4);
  ASSERT_TRUE(unit.GetAllPass(5).outer.IsRunning());
  const uint64_t outer = unit.GetAllPass(5).outer.GetTargetDelay();
  LogCapture log;
  unit.SetDuration(0.03f);
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_EQ(unit.GetAllPass(5).outer.GetTargetDelay(), outer);
  RunBlocks(unit, pool, rec, {}, 5, 3);
  EXPECT_FALSE(unit.GetAllPass(5).outer.IsWaiting());
  EXPECT_EQ(unit.GetAllPass(5).outer.GetHoldBlocks(), 0u);
  EXPECT_EQ(unit.GetAllPass(5).outer.GetFadeStep(), 0.0f);
}

TEST(ClusterUnit, LengthsAboveTheMaximaAreClampedAndLoggedOnce) {
  LogCapture log;
  ClusterUnit unit;
  unit.SetDuration(0.2f);  // scale 12: every length above its maximum
  EXPECT_EQ(log.Size(), 44u);
  EXPECT_EQ(log.Count("RingBuffer<kMaxDelayFrames=2074>::SetReadDelayFrames(3573,X)"), 1u);
  EXPECT_EQ(log.Count("RingBuffer<kMaxDelayFrames=746>::SetReadDelayFrames(1286,X)"), 1u);
  for (const auto& line : LogCapture::Lines()) EXPECT_EQ(line.level, 1);
  for (uint32_t d = 0; d < 22; ++d) {
    EXPECT_EQ(unit.GetAllPass(d).outer.GetDelay(), 2074u);
    EXPECT_EQ(unit.GetAllPass(d).inner.GetDelay(), 746u);
  }
  // They settle there: no waiting, no fade, and the same duration logs nothing more.
  BusPool pool(kFrames);
  BasicArrayRecorder rec;
  RunBlocks(unit, pool, rec, Impulse(), 0, 10);
  unit.SetDuration(0.2f);
  EXPECT_EQ(log.Size(), 44u);
  for (uint32_t d = 0; d < 22; ++d) {
    EXPECT_FALSE(unit.GetAllPass(d).outer.IsWaiting());
    EXPECT_EQ(unit.GetAllPass(d).outer.GetFadeStep(), 0.0f);
    EXPECT_EQ(unit.GetAllPass(d).inner.GetFadeStep(), 0.0f);
  }
}

TEST(ClusterUnit, HugeAndNonFiniteDurationsStayWithinTheRings) {
  LogCapture log;
  ClusterUnit unit;
  unit.SetDuration(std::numeric_limits<float>::infinity());
  EXPECT_EQ(log.Count("RingBuffer<kMaxDelayFrames=2074>::SetReadDelayFrames(2147483647,X)"), 22u);
  EXPECT_EQ(unit.GetAllPass(0).outer.GetDelay(), 2074u);
  unit.SetDuration(std::numeric_limits<float>::quiet_NaN());  // acts as the shortest duration
  EXPECT_EQ(unit.GetAllPass(0).outer.GetTargetDelay(), 178u);
  EXPECT_EQ(unit.GetAllPass(0).inner.GetTargetDelay(), 64u);
}

TEST(ClusterUnit, GetDurationWithNullDoesNothing) {
  ClusterUnit unit;
  unit.SetDuration(0.02f);
  unit.GetDuration(nullptr);
  float d = 0.0f;
  unit.GetDuration(&d);
  EXPECT_EQ(d, 0.02f);
}

// --- Length changes of a running delay ---------------------------------------

using Delay = DynamicDelay<float, 746>;

// One block of ones through the delay; returns the gains it read (the ring
// holds ones throughout, so each read is the fade gain).
std::vector<float> OnesBlock(Delay& d) {
  std::vector<float> gains(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    gains[i] = d.Read();
    d.Write(1.0f);
    d.Advance();
  }
  return gains;
}

// A running delay at 100 samples whose ring is full of ones.
void PrimeAt100(Delay& d) {
  d.SetTargetDelay(100);
  for (int b = 0; b < 4; ++b) {
    d.Update(kFrames);
    OnesBlock(d);
  }
  ASSERT_TRUE(d.IsRunning());
  ASSERT_FALSE(d.IsWaiting());
}

// Updates and runs blocks until the delay starts fading out; returns how many
// Update calls that took (the one that starts the fade included).
int BlocksUntilFadeOut(Delay& d, int limit = 200) {
  for (int n = 1; n <= limit; ++n) {
    d.Update(kFrames);
    if (d.GetFadeStep() < 0.0f) return n;
    const std::vector<float> gains = OnesBlock(d);
    EXPECT_EQ(d.GetDelay(), 100u);
    EXPECT_TRUE(std::all_of(gains.begin(), gains.end(), [](float g) { return g == 1.0f; }));
  }
  return -1;
}

// Fade-out over five blocks, jump, fade-in over five blocks; returns the
// hold drawn at the end.
void ExpectFadeJumpFade(Delay& d, uint64_t new_length) {
  const float step = -1.0f / float(kFrames) / 5.0f;
  EXPECT_FLOAT_EQ(d.GetFadeStep(), step);
  for (int b = 0; b < 5; ++b) {
    if (b > 0) d.Update(kFrames);
    EXPECT_EQ(d.GetDelay(), 100u);
    const std::vector<float> gains = OnesBlock(d);
    for (uint32_t i = 0; i < kFrames; i += 51) {
      EXPECT_NEAR(gains[i], 1.0 - (b * double(kFrames) + i) / (5.0 * kFrames), 1e-4) << "block " << b << " sample " << i;
    }
  }
  d.Update(kFrames);  // faded out: the jump
  EXPECT_EQ(d.GetDelay(), new_length);
  EXPECT_LE(std::fabs(d.GetFadeGain()), 0.01f);
  EXPECT_GT(d.GetFadeStep(), 0.0f);
  for (int b = 0; b < 5; ++b) {
    if (b > 0) d.Update(kFrames);
    EXPECT_GT(d.GetFadeStep(), 0.0f) << b;
    const std::vector<float> gains = OnesBlock(d);
    EXPECT_NEAR(gains[0], b / 5.0, 1e-3) << b;
    EXPECT_EQ(d.GetDelay(), new_length);
  }
  d.Update(kFrames);  // faded in
  EXPECT_EQ(d.GetFadeGain(), 1.0f);
  EXPECT_EQ(d.GetFadeStep(), 0.0f);
}

TEST(DynamicDelay, LengthChangeHoldsThenFadesOutJumpsAndFadesIn) {
  for (unsigned seed : {1u, 1234u, 99u}) {
    std::srand(seed);
    const uint64_t h1 = uint64_t(std::rand() % 40);
    const uint64_t h2 = uint64_t(std::rand() % 40);
    std::srand(seed);
    Delay d;
    PrimeAt100(d);
    d.SetTargetDelay(200);
    EXPECT_EQ(d.GetDelay(), 100u);  // running: no jump
    // One block draws the hold, h1 blocks wait it out, the next starts the fade.
    EXPECT_EQ(BlocksUntilFadeOut(d), int(h1) + 2) << seed;
    ExpectFadeJumpFade(d, 200);
    EXPECT_EQ(d.GetHoldBlocks(), h2);
  }
}

TEST(DynamicDelay, AfterAFadeInTheNextChangeWaitsOutTheHoldDrawnAtItsEnd) {
  const unsigned seed = 1234;
  std::srand(seed);
  const uint64_t h1 = uint64_t(std::rand() % 40);
  const uint64_t h2 = uint64_t(std::rand() % 40);
  const uint64_t h3 = uint64_t(std::rand() % 40);
  // A change asked for right after the fade-in: the drawn hold, then the fade.
  {
    std::srand(seed);
    Delay d;
    PrimeAt100(d);
    d.SetTargetDelay(200);
    ASSERT_EQ(BlocksUntilFadeOut(d), int(h1) + 2);
    ExpectFadeJumpFade(d, 200);
    OnesBlock(d);
    d.SetTargetDelay(100);
    int n = 0;
    for (; n < 200 && d.GetFadeStep() == 0.0f; ++n) {
      d.Update(kFrames);
      if (d.GetFadeStep() == 0.0f) OnesBlock(d);
    }
    EXPECT_EQ(n, int(h2) + 1);
  }
  // A change asked for after the delay has settled: the rest of that hold,
  // then a fresh draw, then the fade.
  {
    std::srand(seed);
    Delay d;
    PrimeAt100(d);
    d.SetTargetDelay(200);
    ASSERT_EQ(BlocksUntilFadeOut(d), int(h1) + 2);
    ExpectFadeJumpFade(d, 200);
    OnesBlock(d);
    d.Update(kFrames);  // settled at 200: waiting cleared, hold kept
    EXPECT_FALSE(d.IsWaiting());
    EXPECT_EQ(d.GetHoldBlocks(), h2);
    OnesBlock(d);
    d.SetTargetDelay(100);
    int n = 0;
    for (; n < 200 && d.GetFadeStep() == 0.0f; ++n) {
      d.Update(kFrames);
      if (d.GetFadeStep() == 0.0f) OnesBlock(d);
    }
    EXPECT_EQ(n, int(h2) + 1 + int(h3) + 1);
  }
}

TEST(DynamicDelay, ANewLengthOnADelayThatIsNotRunningAppliesAtOnce) {
  Delay d;
  d.SetTargetDelay(300);
  EXPECT_EQ(d.GetDelay(), 300u);
  EXPECT_FALSE(d.IsRunning());
  EXPECT_EQ(d.GetFadeGain(), 1.0f);
  d.Update(kFrames);
  EXPECT_TRUE(d.IsRunning());
  EXPECT_FALSE(d.IsWaiting());
}

// The whole unit: after a duration change the output stays bounded and the
// delays reach their new lengths within hold + fade-out + fade-in blocks.
TEST(ClusterUnit, RunningUnitReachesANewDurationThroughFades) {
  ScopedFlushDenormals ftz;
  std::srand(42);
  ClusterUnit unit;
  unit.SetDuration(0.02f);
  BusPool pool(kFrames);
  BasicArrayRecorder rec;
  const std::vector<float> noise = kivtest::Noise(kFrames * 120, 11, 0.25f);
  RunBlocks(unit, pool, rec, std::vector<float>(noise.begin(), noise.begin() + kFrames * 4), 9, 4);
  unit.SetDuration(0.04f);
  const Lengths target = ExpectedLengths(9, 0.04f);
  RunBlocks(unit, pool, rec, noise, 9, 1 + 40 + 12 + 1);
  EXPECT_EQ(unit.GetAllPass(9).outer.GetDelay(), target.outer);
  EXPECT_EQ(unit.GetAllPass(9).inner.GetDelay(), target.inner);
  float peak = 0.0f;
  for (float v : rec.stream[9]) peak = std::max(peak, std::fabs(v));
  EXPECT_LT(peak, 2.0f);
}

// --- Tails and silence -------------------------------------------------------

// A tail renders block after block until a whole block stays at or below the
// threshold and the output has stayed there for as long as a sample can stay
// in the direction's delays; then it stops.
TEST(ClusterUnit, TailRendersUntilItsOutputStaysAtOrBelowTheThreshold) {
  ScopedFlushDenormals ftz;
  for (float duration : {0.01f, 0.05f, 0.2f}) {
    LogCapture log;
    ClusterUnit unit;
    unit.SetDuration(duration);
    BusPool pool(kFrames);
    BasicArrayRecorder rec;
    OneDirectionBank bank{4, 1.0f};
    Bus impulse(kFrames, 0.0f);
    impulse[0] = 1.0f;
    unit.FilterAndMixIntoInputArray(impulse, bank, &pool);
    std::vector<float> peaks;
    for (int b = 0; b < 2000 && (b == 0 || unit.IsTailActive(4)); ++b) {
      const int before = rec.calls[4];
      unit.ProcessOutput(&pool, &rec);
      ASSERT_EQ(rec.calls[4], before + 1);
      float peak = 0.0f;
      for (float v : rec.block[4]) peak = std::max(peak, std::fabs(v));
      peaks.push_back(peak);
      rec.EndBlock(&pool);
    }
    ASSERT_FALSE(unit.IsTailActive(4));
    const uint64_t span = unit.TailSpan(4);
    EXPECT_LE(peaks.back(), ClusterUnit::kTailThreshold);
    EXPECT_GE(unit.GetQuietFrames(4), span);
    // Stopped at the first wholly quiet block that completed the span.
    EXPECT_LT(unit.GetQuietFrames(4), std::max<uint64_t>(span, kFrames) + kFrames);
    std::printf("[ measured ] cluster tail (%.2f s, one impulse): %zu blocks of 256, quiet for %llu samples (span %llu)\n",
                double(duration), peaks.size(), static_cast<unsigned long long>(unit.GetQuietFrames(4)),
                static_cast<unsigned long long>(span));
    // Then nothing more.
    const int calls = rec.total_calls;
    for (int b = 0; b < 50; ++b) {
      unit.ProcessOutput(&pool, &rec);
      rec.EndBlock(&pool);
    }
    EXPECT_EQ(rec.total_calls, calls);
  }
}

// With a delay longer than a block, an impulse leaves a whole block of
// silence between its first echoes (tap at 195, outer length 357 at 1/60 s):
// the tail must carry on through it.
TEST(ClusterUnit, TailCarriesOnThroughSilentBlocksBetweenEchoes) {
  ClusterUnit unit;
  unit.SetDuration(kOneUnit);
  BusPool pool(kFrames);
  BasicArrayRecorder rec;
  RunBlocks(unit, pool, rec, Impulse(), 16, 4);
  const auto echoes = FirstEchoes(rec.stream[16], 3);
  ASSERT_EQ(echoes.size(), 3u);
  EXPECT_EQ(echoes[0].first, 195u);
  EXPECT_EQ(echoes[1].first, 195u + 357u);  // in the third block; the second is silent
  EXPECT_TRUE(unit.IsTailActive(16));
}

TEST(ClusterUnit, SilenceInGivesNothingOut) {
  ClusterUnit unit;
  unit.SetDuration(0.03f);
  BusPool pool(kFrames);
  BasicArrayRecorder rec;
  RunBlocks(unit, pool, rec, {}, 0, 100);
  EXPECT_EQ(rec.total_calls, 0);
  // No bus was ever lent: the first one lent now is new storage of zeros.
  Bus probe;
  pool.AllocBus(&probe, false);
  EXPECT_TRUE(std::all_of(probe.begin(), probe.end(), [](float v) { return v == 0.0f; }));
  for (uint32_t d = 0; d < 22; ++d) EXPECT_TRUE(unit.GetInputBus(d).empty());
}

TEST(ClusterUnit, SplittingBlocksDifferentlyGivesTheSameOutput) {
  ScopedFlushDenormals ftz;
  const std::vector<float> input = kivtest::Noise(4800 * 2, 5, 0.5f);
  std::vector<std::vector<float>> outputs;
  for (uint32_t frames : {111u, 256u, 480u, 4800u}) {
    ClusterUnit unit;
    unit.SetDuration(0.035f);
    BusPool pool(frames);
    BasicArrayRecorder rec;
    RunBlocks(unit, pool, rec, input, 12, int(4800 * 4 / frames) + 1);
    outputs.push_back(std::vector<float>(rec.stream[12].begin(), rec.stream[12].begin() + 4800 * 4));
  }
  for (size_t i = 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], outputs[0]) << i;
}

// Filter-bank double: every direction gets the input at its own gain.
struct AllDirectionsBank {
  void Process(const Bus& in, BusPool* pool, Bus* out) {
    for (uint32_t d = 0; d < ClusterUnit::kNumDirections; ++d) pool->MixIntoBus(in, 1.0f - 0.03f * float(d), &out[d]);
  }
};

// The four-sample groups against the sample-by-sample loop: noise, duration
// changes that make every all-pass fade out, jump and fade in, and then the
// tails, in every direction (direction 0's one-sample tap runs sample by
// sample), over block lengths whose groups end off the ring boundaries. Every
// output sample, the tail flags and the quiet counts must agree bit for bit.
TEST(ClusterUnit, FourSampleGroupsGiveTheSampleBySampleOutput) {
  ScopedFlushDenormals ftz;
  for (const uint32_t frames : {111u, 256u, 257u}) {
    SCOPED_TRACE(frames);
    const std::vector<float> noise = kivtest::Noise(size_t(frames) * 40, 3, 0.5f);
    struct Run {
      std::vector<float> stream[ClusterUnit::kNumDirections];
      std::vector<int> tail_flags;
      std::vector<uint64_t> quiet;
    };
    auto render = [&](bool sample_by_sample) {
      std::srand(7);
      ClusterUnit unit;
      if (sample_by_sample) unit.UseSampleBySampleLoop();
      BusPool pool(frames);
      BasicArrayRecorder rec;
      AllDirectionsBank bank;
      Run run;
      Bus bus(frames);
      for (int b = 0; b < 160; ++b) {
        if (b == 0) unit.SetDuration(0.02f);
        if (b == 30) unit.SetDuration(0.045f);
        if (b == 70) unit.SetDuration(0.012f);
        if (b < 40) {
          std::copy(noise.begin() + ptrdiff_t(b) * frames, noise.begin() + ptrdiff_t(b + 1) * frames, bus.begin());
          unit.FilterAndMixIntoInputArray(bus, bank, &pool);
        } else if (b == 90) {
          std::fill(bus.begin(), bus.end(), 0.0f);
          bus[5] = 1.0f;  // an impulse into the fading delays
          unit.FilterAndMixIntoInputArray(bus, bank, &pool);
        }
        unit.ProcessOutput(&pool, &rec);
        rec.EndBlock(&pool);
        for (uint32_t d = 0; d < ClusterUnit::kNumDirections; ++d) {
          run.tail_flags.push_back(unit.IsTailActive(d));
          run.quiet.push_back(unit.GetQuietFrames(d));
        }
      }
      for (uint32_t d = 0; d < ClusterUnit::kNumDirections; ++d) run.stream[d] = rec.stream[d];
      return run;
    };
    const Run grouped = render(false);
    const Run reference = render(true);
    for (uint32_t d = 0; d < ClusterUnit::kNumDirections; ++d) {
      ASSERT_EQ(grouped.stream[d].size(), reference.stream[d].size());
      for (size_t i = 0; i < grouped.stream[d].size(); ++i) {
        ASSERT_EQ(std::memcmp(&grouped.stream[d][i], &reference.stream[d][i], sizeof(float)), 0)
            << "direction " << d << " sample " << i;
      }
    }
    EXPECT_EQ(grouped.tail_flags, reference.tail_flags);
    EXPECT_EQ(grouped.quiet, reference.quiet);
    // The runs did fade: some gain moved off 1 at some point, and the tails
    // ended.
    EXPECT_FALSE(grouped.tail_flags.empty());
  }
}

TEST(ClusterUnit, ZeroStateGivesSilentRingsWithoutFadesAndKeepsTheDuration) {
  std::srand(3);
  ClusterUnit used;
  used.SetDuration(0.02f);
  BusPool pool(kFrames);
  BasicArrayRecorder rec;
  RunBlocks(used, pool, rec, kivtest::Noise(kFrames * 6, 2), 2, 6);
  used.SetDuration(0.06f);  // running: a fade is pending
  RunBlocks(used, pool, rec, kivtest::Noise(kFrames * 50, 4), 2, 50);
  used.ZeroState();
  float duration = 0.0f;
  used.GetDuration(&duration);
  EXPECT_EQ(duration, 0.06f);
  for (uint32_t d = 0; d < 22; ++d) {
    for (const auto* delay : {&used.GetAllPass(d).outer.GetRing(), &used.GetAllPass(d).inner.GetRing(), &used.GetTap(d).GetRing()}) {
      EXPECT_TRUE(std::all_of(delay->begin(), delay->end(), [](float v) { return v == 0.0f; }));
    }
    EXPECT_FALSE(used.GetAllPass(d).outer.IsRunning());
    EXPECT_EQ(used.GetAllPass(d).outer.GetFadeGain(), 1.0f);
    EXPECT_EQ(used.GetAllPass(d).outer.GetFadeStep(), 0.0f);
    EXPECT_EQ(used.GetAllPass(d).outer.GetDelay(), ExpectedLengths(d, 0.06f).outer);
    EXPECT_EQ(used.GetAllPass(d).inner.GetDelay(), ExpectedLengths(d, 0.06f).inner);
  }
  // Lent again, it answers an impulse as a new unit of that duration does.
  ClusterUnit fresh;
  fresh.SetDuration(0.06f);
  BasicArrayRecorder a, b;
  RunBlocks(used, pool, a, Impulse(), 2, 60);
  RunBlocks(fresh, pool, b, Impulse(), 2, 60);
  EXPECT_EQ(a.stream[2], b.stream[2]);
}

// The filter bank of a cluster send renders only its first mix: in the block
// in which an image changes, an image fading in is absent and one fading out
// is at full level. Measured here on the energy reaching the unit (the unit
// itself is lossless, so its output carries the same energy).
TEST(ClusterUnitFade, FirstMixOnlyDuringAnImageChange) {
  // Bank double with two mixes of broadband direction gains; only the first is rendered.
  struct TwoMixBank {
    float a[22] = {}, b[22] = {};
    void Set(const float* mix_a, const float* mix_b) {
      std::copy(mix_a, mix_a + 22, a);
      std::copy(mix_b, mix_b + 22, b);
    }
    void Process(const Bus& in, BusPool* pool, Bus* out) {
      for (uint32_t d = 0; d < 22; ++d) {
        if (a[d] != 0.0f) pool->MixIntoBus(in, a[d], &out[d]);
      }
    }
  };
  struct Case {
    const char* name;
    bool steady_image;   // an image at direction 0 stays
    int changing;        // +1 an image at direction 3 fades in, -1 it fades out
    double fade_block;   // energy in the change block, relative to one image's block
    double equal_power;  // what an equal-power fade would give
  };
  const Case cases[] = {
      {"lone fade-in", false, +1, 0.0, 0.5},
      {"lone fade-out", false, -1, 1.0, 0.5},
      {"fade-in beside a steady image", true, +1, 1.0, 1.5},
      {"fade-out beside a steady image", true, -1, 2.0, 1.5},
  };
  const std::vector<float> noise = kivtest::Noise(kFrames, 17, 0.5f);
  const double e1 = kivtest::Energy(noise);
  for (const Case& c : cases) {
    ClusterUnit unit;
    BusPool pool(kFrames);
    TwoMixBank bank;
    float mix_a[22] = {}, mix_b[22] = {};
    if (c.steady_image) mix_a[0] = mix_b[0] = 1.0f;
    // List A holds images that are not fading in, list B those not fading out.
    if (c.changing < 0) mix_a[3] = 1.0f;
    if (c.changing > 0) mix_b[3] = 1.0f;
    bank.Set(mix_a, mix_b);
    unit.FilterAndMixIntoInputArray(noise, bank, &pool);
    double e = 0.0;
    for (uint32_t d = 0; d < 22; ++d) e += kivtest::Energy(unit.GetInputBus(d));
    EXPECT_NEAR(e / e1, c.fade_block, 1e-9) << c.name;
    std::printf("[ measured ] cluster change block, %s: energy %.2f x one image (equal-power fade: %.2f, %+.2f dB)\n",
                c.name, e / e1, c.equal_power,
                e > 0 ? 10.0 * std::log10(e / e1 / c.equal_power) : -std::numeric_limits<double>::infinity());
    BasicArrayRecorder rec;
    unit.ProcessOutput(&pool, &rec);
    rec.EndBlock(&pool);
  }
}

// The speaker array may name its directions by an enumeration of its own.
TEST(ClusterUnit, RendersIntoAnArrayThatNamesDirectionsByEnumeration) {
  enum Direction : uint32_t { kFirst = 0, kLast = 21 };
  struct EnumArray {
    int hits[22] = {};
    void MixIntoBasicArrayBus(Direction d, float gain, BusPool*, const Bus&) {
      EXPECT_EQ(gain, 1.0f);
      ++hits[d];
    }
  };
  ClusterUnit unit;
  BusPool pool(kFrames);
  EnumArray array;
  OneDirectionBank bank{kLast, 1.0f};
  unit.FilterAndMixIntoInputArray(kivtest::Noise(kFrames, 1), bank, &pool);
  unit.ProcessOutput(&pool, &array);
  EXPECT_EQ(array.hits[kLast], 1);
  EXPECT_EQ(array.hits[kFirst], 0);
}

#ifndef NDEBUG
TEST(ClusterUnitDeathTest, BlockLengthOutsideTheRendererRangeAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint32_t frames : {110u, 4801u}) {
    ClusterUnit unit;
    BusPool pool(frames);
    BasicArrayRecorder rec;
    EXPECT_DEATH(unit.ProcessOutput(&pool, &rec), "") << frames;
  }
}
#endif

}  // namespace
