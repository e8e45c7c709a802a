// Whole engine blocks with the real calculator, planner and output stage,
// checked against the physics of the scene: the interaural delay and level of
// a source beside the head, mirror symmetry, the limiter's ceiling, the decay
// of the reverb tail, silence, and a moving source without clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/plugin_logging.h"
#include "render/spatializer.h"
#include "support/allocation_counter.h"
#include "tests/render/white_noise_test_util.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::WhiteNoise;

constexpr uint32_t kFrames = 256;
constexpr float kPi = 3.14159265f;


struct Stereo {
  std::vector<float> left, right;
};

double Rms(const std::vector<float>& x, size_t from) {
  double sum = 0;
  for (size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(x.size() - from));
}
double Db(double ratio) { return 20.0 * std::log10(ratio); }

// The lag k (in samples) that maximises sum of left[n] * right[n - k]:
// positive when the left ear hears the sound k samples after the right.
int BestLag(const Stereo& s, size_t from, int max_lag) {
  int best = 0;
  double best_value = -std::numeric_limits<double>::infinity();
  for (int k = -max_lag; k <= max_lag; ++k) {
    double c = 0;
    for (size_t n = from; n + size_t(max_lag) < s.left.size(); ++n) c += double(s.left[n]) * s.right[n - size_t(k)];
    if (c > best_value) {
      best_value = c;
      best = k;
    }
  }
  return best;
}

float LargestStep(const Stereo& s, size_t from) {
  float step = 0.0f;
  for (size_t n = from + 1; n < s.left.size(); ++n) {
    step = std::max(step, std::fabs(s.left[n] - s.left[n - 1]));
    step = std::max(step, std::fabs(s.right[n] - s.right[n - 1]));
  }
  return step;
}

// One engine with its calculator and scene store; a fresh one starts from
// silence in every filter and in the limiter.
struct Rig {
  // A source in the default scene with only its direct path heard.
  uint64_t DirectSource(QNVec3f position, float gain = 1.0f) {
    uint64_t id = kInvalidSourceId;
    EXPECT_EQ(engine.CreatePointSource(kDefaultSceneID, &id), QNResult_Ok);
    EXPECT_EQ(engine.SetPointSourcePosition(id, position), QNResult_Ok);
    EXPECT_EQ(engine.SetPointSourceIndirectLevel(id, {0, 0, 0, 0}), QNResult_Ok);
    EXPECT_EQ(engine.SetPointSourceReverbSendLevel(id, {0, 0, 0, 0}), QNResult_Ok);
    EXPECT_EQ(engine.SetPointSourceGain(id, gain), QNResult_Ok);
    return id;
  }

  // Renders blocks, calling before_block(b) first and feeding
  // input[b * kFrames ...] to the source when given; returns the output split
  // by ear.
  template <typename Fn>
  Stereo Run(uint64_t id, const std::vector<float>* input, int blocks, Fn&& before_block) {
    Stereo s;
    std::vector<float> out(2 * kFrames);
    for (int b = 0; b < blocks; ++b) {
      before_block(b);
      if (input != nullptr && size_t(b + 1) * kFrames <= input->size()) {
        EXPECT_EQ(engine.WritePointSourceInput(id, input->data() + size_t(b) * kFrames), QNResult_Ok);
      }
      EXPECT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok);
      for (uint32_t i = 0; i < kFrames; ++i) {
        s.left.push_back(out[2 * i]);
        s.right.push_back(out[2 * i + 1]);
      }
    }
    return s;
  }
  Stereo Run(uint64_t id, const std::vector<float>* input, int blocks) {
    return Run(id, input, blocks, [](int) {});
  }

  FeatureConfiguration config = kPluginFeatureConfiguration;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};  // identity head pose
  Spatializer engine{kFrames, &calculator, config};
};

class SpatializerRenderTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPluginLogLevel(0); }
  void TearDown() override { SetPluginLogLevel(5); }

  uint64_t DirectSource(QNVec3f position, float gain = 1.0f) { return rig.DirectSource(position, gain); }
  template <typename Fn>
  Stereo Run(uint64_t id, const std::vector<float>* input, int blocks, Fn&& before_block) {
    return rig.Run(id, input, blocks, before_block);
  }
  Stereo Run(uint64_t id, const std::vector<float>* input, int blocks) { return rig.Run(id, input, blocks); }

  Rig rig;
  Spatializer& engine = rig.engine;
  AcousticModeler& modeler = rig.modeler;
};

constexpr int kBlocks = 48;
constexpr size_t kSettled = 12 * kFrames;  // past the limiter's look-ahead and the onset

TEST_F(SpatializerRenderTest, SourceToTheRightReachesTheRightEarFirstAndLouder) {
  const std::vector<float> noise = WhiteNoise(kBlocks * kFrames, 11, 0.25f);
  const Stereo s = Run(DirectSource({2, 0, 0}), &noise, kBlocks);
  // A head of about 9 cm radius: the far ear hears the sound about 0.75 ms
  // (36 samples) later; the HRTF filters add a few samples of their own.
  EXPECT_NEAR(BestLag(s, kSettled, 64), 36, 4);
  EXPECT_GE(Db(Rms(s.right, kSettled) / Rms(s.left, kSettled)), 10.0);
}

TEST_F(SpatializerRenderTest, LeftIsTheMirrorOfRightAndAheadIsSymmetric) {
  const std::vector<float> noise = WhiteNoise(kBlocks * kFrames, 12, 0.25f);
  // Each in an engine of its own.
  Rig right, left, ahead;
  const Stereo r = right.Run(right.DirectSource({2, 0, 0}), &noise, kBlocks);
  const Stereo l = left.Run(left.DirectSource({-2, 0, 0}), &noise, kBlocks);
  const Stereo a = ahead.Run(ahead.DirectSource({0, 0, -2}), &noise, kBlocks);

  EXPECT_EQ(BestLag(l, kSettled, 64), -BestLag(r, kSettled, 64));
  const double peak = Rms(r.right, kSettled);
  double worst = 0;
  for (size_t n = 0; n < r.left.size(); ++n) {
    worst = std::max(worst, double(std::fabs(l.left[n] - r.right[n])));
    worst = std::max(worst, double(std::fabs(l.right[n] - r.left[n])));
  }
  EXPECT_LT(worst, 1e-4 * peak);

  EXPECT_EQ(BestLag(a, kSettled, 64), 0);
  EXPECT_NEAR(Db(Rms(a.left, kSettled) / Rms(a.right, kSettled)), 0.0, 0.05);
}

TEST_F(SpatializerRenderTest, LoudestSourceStaysBelowTheLimiterCeiling) {
  const std::vector<float> noise = WhiteNoise(kBlocks * kFrames, 13, 1.0f);
  const uint64_t id = DirectSource({0.3f, 0, -0.3f}, 8.0f);
  ASSERT_EQ(engine.SetPointSourceDirectLevel(id, {1, 1, 1, 1}), QNResult_Ok);
  const Stereo s = Run(id, &noise, kBlocks);
  const float ceiling = std::nextafter(0.98f, 1.0f);
  float peak = 0.0f;
  for (size_t n = 0; n < s.left.size(); ++n) peak = std::max({peak, std::fabs(s.left[n]), std::fabs(s.right[n])});
  EXPECT_LE(peak, ceiling);
  EXPECT_GT(peak, 0.9f);  // the limiter was working, not the source quiet
}

TEST_F(SpatializerRenderTest, SilenceInGivesSilenceOut) {
  const uint64_t a = DirectSource({1, 0, -1});
  uint64_t b = kInvalidSourceId;
  ASSERT_EQ(engine.CreatePointSource(kDefaultSceneID, &b), QNResult_Ok);  // with indirect sound
  std::vector<float> zeros(kFrames, 0.0f);
  const Stereo s = Run(a, nullptr, 40, [&](int) {
    engine.WritePointSourceInput(a, zeros.data());
    engine.WritePointSourceInput(b, nullptr);
  });
  for (size_t n = 0; n < s.left.size(); ++n) {
    ASSERT_EQ(s.left[n], 0.0f) << n;
    ASSERT_EQ(s.right[n], 0.0f) << n;
  }
}

TEST_F(SpatializerRenderTest, TwoWritesInOneBlockAreMixed) {
  const std::vector<float> noise = WhiteNoise(24 * kFrames, 14, 0.2f);
  std::vector<float> doubled(noise.size());
  for (size_t i = 0; i < noise.size(); ++i) doubled[i] = 2.0f * noise[i];
  const uint64_t twice = DirectSource({1, 0, -1});
  const Stereo a = Run(twice, nullptr, 24, [&](int b) {
    engine.WritePointSourceInput(twice, noise.data() + size_t(b) * kFrames);
    engine.WritePointSourceInput(twice, noise.data() + size_t(b) * kFrames);
  });
  ASSERT_EQ(engine.DestroyPointSource(twice), QNResult_Ok);
  Run(twice, nullptr, 40);  // flush it and every tail
  const Stereo b = Run(DirectSource({1, 0, -1}), &doubled, 24);
  double worst = 0, peak = 0;
  for (size_t n = 0; n < a.left.size(); ++n) {
    worst = std::max(worst, double(std::fabs(a.left[n] - b.left[n])));
    peak = std::max(peak, double(std::fabs(b.left[n])));
  }
  EXPECT_GT(peak, 0.01);
  EXPECT_LT(worst, 1e-5 * peak);
}

TEST_F(SpatializerRenderTest, MovingSourceDoesNotClick) {
  // A 440 Hz tone, once at rest at several azimuths and once turning from the
  // left through ahead to the right at 90 degrees per second, 2 m away.
  const int blocks = int(2.0f * 48000.0f / kFrames);
  std::vector<float> tone(size_t(blocks) * kFrames);
  for (size_t n = 0; n < tone.size(); ++n) tone[n] = 0.5f * std::sin(2.0f * kPi * 440.0f * float(n) / 48000.0f);
  auto at = [](float degrees) {
    const float a = degrees * kPi / 180.0f;
    return QNVec3f{2.0f * std::sin(a), 0.0f, -2.0f * std::cos(a)};
  };
  float static_step = 0.0f;
  for (const float degrees : {-90.0f, -45.0f, 0.0f, 45.0f, 90.0f}) {
    const uint64_t id = DirectSource(at(degrees));
    static_step = std::max(static_step, LargestStep(Run(id, &tone, 40), kSettled));
    engine.DestroyPointSource(id);
    Run(id, nullptr, 40);
  }
  const uint64_t moving = DirectSource(at(-90.0f));
  const Stereo s = Run(moving, &tone, blocks, [&](int b) {
    const float seconds = float(b) * float(kFrames) / 48000.0f;
    engine.SetPointSourcePosition(moving, at(-90.0f + 90.0f * seconds));
  });
  ASSERT_GT(static_step, 0.0f);
  EXPECT_LE(LargestStep(s, kSettled), 2.0f * static_step);
}

TEST_F(SpatializerRenderTest, ReverbTailDecaysAndItsUnitsAreRetired) {
  uint64_t scene = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);
  uint64_t id = kInvalidSourceId;
  ASSERT_EQ(engine.CreatePointSource(scene, &id), QNResult_Ok);  // indirect sound and reverb on
  ASSERT_EQ(engine.SetPointSourcePosition(id, {1, 0, -2}), QNResult_Ok);
  std::vector<float> impulse(kFrames, 0.0f);
  impulse[0] = 1.0f;
  std::vector<float> out(2 * kFrames);

  ASSERT_EQ(engine.WritePointSourceInput(id, impulse.data()), QNResult_Ok);
  ASSERT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok);
  uint32_t clusters = 0, reverbs = 0;
  engine.GetUnitCounts(&clusters, &reverbs);
  EXPECT_EQ(clusters, 4u);  // two per model: the default scene's and this one's
  EXPECT_EQ(reverbs, 2u);

  // The impulse rings on through the dispersion clusters and the reverb, then
  // falls below -96 dB within a few decay times (0.7 s per 60 dB).
  double loudest = 0, last = 0;
  int blocks = 0;
  for (; blocks < 3 * 48000 / int(kFrames); ++blocks) {
    ASSERT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok);
    double ms = 0;
    for (float v : out) ms += double(v) * v;
    last = ms / double(out.size());
    loudest = std::max(loudest, last);
  }
  EXPECT_GT(loudest, 1e-8);
  EXPECT_LT(last, 2.5119082e-10);

  // Gone with its scene: the model's clusters at once, its reverb once quiet.
  ASSERT_EQ(engine.DestroyPointSource(id), QNResult_Ok);
  ASSERT_EQ(modeler.DestroyAcousticScene(scene), QNResult_Ok);
  for (int b = 0; b < 8; ++b) ASSERT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok);
  engine.GetUnitCounts(&clusters, &reverbs);
  EXPECT_EQ(clusters, 2u);
  EXPECT_EQ(reverbs, 1u);
  uint32_t ids = 9;
  engine.GetSourceCounts(nullptr, &ids, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ids, 0u);
}

TEST_F(SpatializerRenderTest, AmbisonicFieldIsHeardFromItsDirection) {
  // W alone is the same from everywhere: both ears alike. W with Y = W is a
  // plane wave from the left: the left ear louder.
  const std::vector<float> noise = WhiteNoise(kBlocks * kFrames, 16, 0.2f);
  for (const bool from_left : {false, true}) {
    SCOPED_TRACE(from_left);
    Rig rig_here;
    uint64_t id = kInvalidSourceId;
    ASSERT_EQ(rig_here.engine.CreateAmbisonicSource(&id), QNResult_Ok);
    std::vector<float> block(4 * kFrames, 0.0f);
    const Stereo s = rig_here.Run(kInvalidSourceId, nullptr, kBlocks, [&](int b) {
      for (uint32_t i = 0; i < kFrames; ++i) {
        const float w = noise[size_t(b) * kFrames + i];
        block[4 * i] = w;
        block[4 * i + 1] = from_left ? w : 0.0f;
      }
      ASSERT_EQ(rig_here.engine.ProcessAmbisonicSourceInput(id, block.data()), QNResult_Ok);
    });
    const double left_db = Db(Rms(s.left, kSettled) / Rms(s.right, kSettled));
    EXPECT_GT(Rms(s.left, kSettled), 1e-3);
    if (from_left) {
      EXPECT_GT(left_db, 3.0);
    } else {
      EXPECT_NEAR(left_db, 0.0, 0.05);
    }
  }
}

TEST_F(SpatializerRenderTest, SteadyBlocksAllocateNothingOnTheRenderThread) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    uint64_t id = kInvalidSourceId;
    ASSERT_EQ(engine.CreatePointSource(kDefaultSceneID, &id), QNResult_Ok);
    ids.push_back(id);
  }
  const std::vector<float> noise = WhiteNoise(kFrames, 15, 0.2f);
  std::vector<float> out(2 * kFrames);
  auto block = [&](int b) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const float a = 0.01f * float(b) + float(i);
      engine.SetPointSourcePosition(ids[i], {2.0f * std::sin(a), 0.0f, -2.0f * std::cos(a)});
      engine.WritePointSourceInput(ids[i], noise.data());
    }
    engine.RenderSpatialOutput(out.data());
  };
  for (int b = 0; b < 64; ++b) block(b);
  kiv_test::AllocationCounter allocations;
  for (int b = 64; b < 96; ++b) block(b);
  EXPECT_EQ(allocations.Count(), 0);
}

}  // namespace
