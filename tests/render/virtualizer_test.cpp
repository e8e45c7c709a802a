#include "render/virtualizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "core/simd_SSE.h"
#include "render/resampling_delay.h"
#include "render/white_noise_test_util.h"
#include "support/allocation_counter.h"
#include "render/spatial_hrtf_tables.h"

namespace {
using namespace Ondrel::KIV3;

constexpr double kPi = 3.14159265358979323846;
constexpr float kFs = 48000.0f;
using Ear = Virtualizer::EarSelect;
constexpr Ear kL = Virtualizer::kLeftEar;
constexpr Ear kR = Virtualizer::kRightEar;

std::vector<float> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

Vec3 DirectionAt(double e_deg, double a_deg) {
  const double e = e_deg * kPi / 180.0, a = a_deg * kPi / 180.0;
  return Vec3(float(std::cos(e) * std::sin(a)), float(std::sin(e)), float(-std::cos(e) * std::cos(a)));
}

// Elevation and azimuth of each speaker.
const double kSpeakerAngles[kNumHRTFDirections][2] = {
    {0, 0},    {0, 30},    {0, -30},   {0, 90},    {0, -90},    {0, 150},    {0, -150},    {0, 180},
    {40, 30},  {40, -30},  {40, 90},   {40, -90},  {40, 150},   {40, -150},  {-40, 30},    {-40, -30},
    {-40, 90}, {-40, -90}, {-40, 150}, {-40, -150}, {90, 0},    {-90, 0},
};

class VirtualizerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kFrames = 256;
  BusPool pool{kFrames};

  std::vector<float> Bus(const float* samples) {
    std::vector<float> bus;
    pool.AllocBus(&bus, false);
    std::copy(samples, samples + kFrames, bus.begin());
    return bus;
  }
  std::vector<float> Bus(const std::vector<float>& samples) { return Bus(samples.data()); }
  void Free(std::vector<float>* bus) { pool.FreeBus(bus); }
};

// The signal before de-emphasis, recovered exactly where it is zero: the
// integrator gives a = p + s and s' = a * 0.998, so a - s is 0 exactly when p is.
struct Deemphasis {
  float state[2] = {0.0f, 0.0f};
  std::vector<float> Undo(const std::vector<float>& out, int channel) {
    std::vector<float> p(out.size() / 2);
    for (size_t i = 0; i < p.size(); ++i) {
      const float a = out[2 * i + channel];
      p[i] = a - state[channel];
      state[channel] = a * Virtualizer::kDeemphasisLeak;
    }
    return p;
  }
};

// ---------------------------------------------------------------------------
// Speaker table

TEST(VirtualSpeakerInfo, MirrorPairsAndItdsInSamples) {
  // Mirror pairs and the ITD of the first of each pair in whole samples.
  const int pairs[][3] = {{1, 2, 14},   {3, 4, 35},   {5, 6, 17},   {8, 9, 11},   {10, 11, 23},
                          {12, 13, 12}, {14, 15, 11}, {16, 17, 25}, {18, 19, 13}};
  for (const auto& p : pairs) {
    Virtualizer::VirtualSpeakerInfo a, b;
    Virtualizer::GetVirtualSpeakerInfo(HRTFDirection(p[0]), &a);
    Virtualizer::GetVirtualSpeakerInfo(HRTFDirection(p[1]), &b);
    EXPECT_EQ(a.itd, -b.itd);
    EXPECT_EQ(BinauralSplitter::Core::ItdFrames(a.itd), p[2]) << p[0];
    EXPECT_EQ(a.left_ear.x, -b.right_ear.x);
    EXPECT_EQ(a.left_ear.y, b.right_ear.y);
    EXPECT_EQ(a.left_ear.z, b.right_ear.z);
    EXPECT_EQ(a.right_ear.x, -b.left_ear.x);
    EXPECT_EQ(a.right_ear.z, b.left_ear.z);
  }
  // The median directions: no ITD, ears mirrored onto each other.
  for (int d : {0, 7, 20, 21}) {
    Virtualizer::VirtualSpeakerInfo a;
    Virtualizer::GetVirtualSpeakerInfo(HRTFDirection(d), &a);
    EXPECT_EQ(a.itd, 0.0f);
    EXPECT_EQ(a.left_ear.x, -a.right_ear.x);
    EXPECT_EQ(a.left_ear.y, a.right_ear.y);
  }
  // A speaker on the right (positive azimuth) is heard later by the left ear.
  for (int d : {1, 3, 5, 8, 10, 12, 14, 16, 18}) {
    Virtualizer::VirtualSpeakerInfo a;
    Virtualizer::GetVirtualSpeakerInfo(HRTFDirection(d), &a);
    EXPECT_GT(a.itd, 0.0f) << d;
    EXPECT_GT(a.right_ear.x, 0.0f) << d;
  }
}

TEST(VirtualSpeakerInfo, DirectionOnlyOnTheHorizonAndBadArguments) {
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    Virtualizer::VirtualSpeakerInfo info;
    info.direction = Vec3(7, 7, 7);
    Virtualizer::GetVirtualSpeakerInfo(HRTFDirection(d), &info);
    if (d < 8) {
      const Vec3 want = DirectionAt(0, kSpeakerAngles[d][1]);
      EXPECT_NEAR(info.direction.x, want.x, 1e-6f) << d;
      EXPECT_EQ(info.direction.y, 0.0f) << d;
      EXPECT_NEAR(info.direction.z, want.z, 1e-6f) << d;
    } else {
      EXPECT_EQ(info.direction.x, 7.0f) << d;
    }
  }
  Virtualizer::VirtualSpeakerInfo info;
  info.itd = 5.0f;
  Virtualizer::GetVirtualSpeakerInfo(HRTFDirection(22), &info);
  EXPECT_EQ(info.itd, 5.0f);
  Virtualizer::GetVirtualSpeakerInfo(k0e0a, nullptr);
}

// ---------------------------------------------------------------------------
// Panning

TEST_F(VirtualizerTest, PanIntoBasicArraySplitsDirectionalAndNonDirectionalShares) {
  struct Case {
    Vec3 direction;
    float gl, gr;
    float stereo_left, stereo_right;  // per unit input
    std::vector<std::pair<int, float>> basic;
  };
  const Case cases[] = {
      {Vec3(0, 0, -1), 0.3f, 0.7f, 0, 0, {{0, 1.0f}}},
      {Vec3(0, 0, -0.5f), 0.3f, 0.7f, 0.15f, 0.35f, {{0, 0.5f}}},
      {Vec3(0.002f, 0, 0), 2.0f, 1.0f, 2.0f * 0.998f, 0.998f, {}},  // shorter than 1/255: all to stereo
      {Vec3(0, 0, 0), 1.0f, 1.0f, 1.0f, 1.0f, {}},
      {Vec3(1, 0, 0), 5.0f, 5.0f, 0, 0, {{3, 1.0f}}},  // gains do not scale the directional part
      {DirectionAt(20, 15), 1, 1, 0, 0, {{8, 96 / 255.0f}, {0, 64 / 255.0f}, {1, 64 / 255.0f}, {9, 32 / 255.0f}}},
  };
  const std::vector<float> ones(kFrames, 1.0f);
  for (const Case& c : cases) {
    Virtualizer v(kFrames);
    std::vector<float> bus = Bus(ones);
    v.PanIntoBasicArray(c.gl, c.gr, c.direction, &pool, bus);
    Free(&bus);
    auto value = [](const std::vector<float>& b) { return b.empty() ? 0.0f : b[kFrames / 2]; };
    EXPECT_NEAR(value(v.StereoBus(kL)), c.stereo_left, 1e-6f);
    EXPECT_NEAR(value(v.StereoBus(kR)), c.stereo_right, 1e-6f);
    std::vector<float> want(kNumHRTFDirections, 0.0f);
    for (const auto& [d, g] : c.basic) want[d] = g;
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      EXPECT_EQ(v.BasicBus(HRTFDirection(d)).empty(), want[d] == 0.0f) << d;
      EXPECT_NEAR(value(v.BasicBus(HRTFDirection(d))), want[d], 1e-6f) << d;
    }
    std::vector<float> out(2 * kFrames);
    v.Process(&pool, out.data());
  }
}

TEST_F(VirtualizerTest, PanIntoBinauralArrayMirrorsTheLeftEar) {
  const std::vector<float> ones(kFrames, 1.0f);
  Virtualizer v(kFrames);
  std::vector<float> bus = Bus(ones);
  v.PanIntoBinauralArray(0.5f, Vec3(1, 0, 0), &pool, bus, kL);  // hard right, mirrored: azimuth -90
  v.PanIntoBinauralArray(2.0f, Vec3(1, 0, 0), &pool, bus, kR);
  v.PanIntoBinauralArray(1.0f, Vec3(0, 0, -0.25f), &pool, bus, kR);  // 3/4 non-directional
  Free(&bus);
  EXPECT_EQ(v.BinauralBus(kL, k0em90a)[0], 0.5f);
  EXPECT_EQ(v.BinauralBus(kR, k0e90a)[0], 2.0f);
  EXPECT_EQ(v.BinauralBus(kR, k0e0a)[0], 0.25f);
  EXPECT_TRUE(v.BinauralBus(kL, k0e90a).empty());
  EXPECT_TRUE(v.StereoBus(kL).empty());
  EXPECT_EQ(v.StereoBus(kR)[0], 0.75f);
  std::vector<float> out(2 * kFrames);
  v.Process(&pool, out.data());
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    EXPECT_TRUE(v.BinauralBus(kL, HRTFDirection(d)).empty() && v.BinauralBus(kR, HRTFDirection(d)).empty());
    EXPECT_TRUE(v.BasicBus(HRTFDirection(d)).empty());
  }
  EXPECT_TRUE(v.StereoBus(kL).empty() && v.StereoBus(kR).empty());
}

TEST_F(VirtualizerTest, MixIntoBasicBusAndFilterBankFeed) {
  const std::vector<float> x = Noise(kFrames, 1);
  Virtualizer v(kFrames);
  std::vector<float> bus = Bus(x);
  v.MixIntoBasicArrayBus(k40em90a, 0.5f, &pool, bus);
  v.MixIntoBasicArrayBus(k40em90a, 0.25f, &pool, bus);
  SpatialFilterBank bank;
  SpatialFilterBank::Mix mix;
  mix.SetChannel(km40e150a, MultibandLevel{1, 1, 1, 1});
  bank.Set(mix, mix);
  v.FilterAndMixIntoBinauralArray(bus, bank, &pool, kR);
  Free(&bus);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_NEAR(v.BasicBus(k40em90a)[i], 0.75f * x[i], 1e-6f);
    ASSERT_NEAR(v.BinauralBus(kR, km40e150a)[i], x[i], 1e-5f);
  }
  EXPECT_TRUE(v.BinauralBus(kL, km40e150a).empty());
  std::vector<float> out(2 * kFrames);
  v.Process(&pool, out.data());
}

// ---------------------------------------------------------------------------
// Rendering

TEST_F(VirtualizerTest, SilenceInGivesSilenceOut) {
  Virtualizer v(kFrames);
  std::vector<float> out(2 * kFrames, 1.0f);
  v.Process(&pool, out.data());
  for (float y : out) ASSERT_EQ(y, 0.0f);
  // Buses of zeros in every direction and ear, and in stereo, are silence too.
  const std::vector<float> zeros(kFrames, 0.0f);
  std::vector<float> bus = Bus(zeros);
  for (int block = 0; block < 3; ++block) {
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      const Vec3 dir = DirectionAt(kSpeakerAngles[d][0], kSpeakerAngles[d][1]);
      v.MixIntoBasicArrayBus(HRTFDirection(d), 1.0f, &pool, bus);
      v.PanIntoBinauralArray(1.0f, dir, &pool, bus, kL);
      v.PanIntoBinauralArray(1.0f, dir, &pool, bus, kR);
    }
    v.PanIntoBasicArray(1.0f, 1.0f, Vec3(0, 0, 0), &pool, bus);
    std::fill(out.begin(), out.end(), 1.0f);
    v.Process(&pool, out.data());
    for (float y : out) ASSERT_EQ(y, 0.0f);
  }
  Free(&bus);
}

// Each speaker's interaural delay: an impulse in its basic bus reaches the
// ear on the far side round(itd * 48000) samples after the near one (left
// later for speakers on the right). Speaker 0 reaches both ears at once and
// alike; speaker 3 (+90) reaches the left ear 35 samples after the right.
TEST_F(VirtualizerTest, InterauralDelayOfEachSpeaker) {
  std::vector<float> impulse(kFrames, 0.0f);
  impulse[0] = 1.0f;
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    Virtualizer v(kFrames);
    std::vector<float> bus = Bus(impulse);
    v.MixIntoBasicArrayBus(HRTFDirection(d), 1.0f, &pool, bus);
    Free(&bus);
    std::vector<float> out(2 * kFrames);
    v.Process(&pool, out.data());
    int onset[2] = {-1, -1};
    for (int ch = 0; ch < 2; ++ch) {
      for (uint32_t i = 0; i < kFrames && onset[ch] < 0; ++i) {
        if (out[2 * i + ch] != 0.0f) onset[ch] = int(i);
      }
    }
    Virtualizer::VirtualSpeakerInfo info;
    Virtualizer::GetVirtualSpeakerInfo(HRTFDirection(d), &info);
    const int itd = int(std::lround(info.itd * kFs));
    EXPECT_EQ(onset[0] - onset[1], itd) << "direction " << d;
    EXPECT_EQ(std::min(onset[0], onset[1]), 0) << "direction " << d;
    if (d == k0e90a) {
      EXPECT_EQ(onset[0], 35);
      EXPECT_EQ(onset[1], 0);
    }
    if (d == k0e0a) {
      for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
    }
  }
}

// A source at azimuth +a gives the left ear what one at -a gives the right
// ear, and the other way round (the head and the speakers are symmetric).
// At the speaker azimuths and on the median plane the gain table is exactly
// symmetric and so is the output; elsewhere its byte gains may round apart
// by one step.
TEST_F(VirtualizerTest, LeftRightMirrorSymmetry) {
  const std::vector<float> x = Noise(4 * kFrames, 2);
  struct Case {
    double elevation, azimuth;
    bool exact;
  };
  const Case cases[] = {{0, 30, true},  {0, 90, true},  {40, 150, true}, {-40, 90, true},
                        {0, 0, true},   {0, 45, false}, {20, 70, false}, {-65, 120, false}};
  for (const Case& c : cases) {
    const Vec3 v = DirectionAt(c.elevation, c.azimuth);
    const Vec3 m(-v.x, v.y, v.z);
    Virtualizer a(kFrames), b(kFrames);
    std::vector<float> out_a(2 * kFrames), out_b(2 * kFrames);
    double max_diff = 0.0, peak = 0.0;
    for (int block = 0; block < 4; ++block) {
      std::vector<float> bus = Bus(x.data() + block * kFrames);
      a.PanIntoBasicArray(1, 1, v, &pool, bus);
      b.PanIntoBasicArray(1, 1, m, &pool, bus);
      Free(&bus);
      a.Process(&pool, out_a.data());
      b.Process(&pool, out_b.data());
      for (uint32_t i = 0; i < kFrames; ++i) {
        if (c.exact) {
          ASSERT_EQ(out_a[2 * i], out_b[2 * i + 1]) << c.elevation << "," << c.azimuth << " " << i;
          ASSERT_EQ(out_a[2 * i + 1], out_b[2 * i]) << c.elevation << "," << c.azimuth << " " << i;
        }
        max_diff = std::max({max_diff, std::fabs(double(out_a[2 * i]) - out_b[2 * i + 1]),
                             std::fabs(double(out_a[2 * i + 1]) - out_b[2 * i])});
        peak = std::max({peak, std::fabs(double(out_a[2 * i])), std::fabs(double(out_a[2 * i + 1]))});
      }
    }
    EXPECT_LT(max_diff, peak * 2.0 / 255.0) << c.elevation << "," << c.azimuth;
  }
}

// After a burst, the next silent block plays out each HRTF tail over its N
// taps and the block after that adds nothing: the signal ahead of the
// de-emphasis is exactly zero from sample N on, and all of the next block.
TEST_F(VirtualizerTest, TailsAreFlushedOnce) {
  const std::vector<float> x = Noise(kFrames, 3);
  struct Feed {
    int direction;
    bool left, right;  // binaural ear buses fed in the burst block
  };
  const Feed feeds[] = {{0, true, true}, {3, true, false}, {4, false, true}, {10, true, true}, {21, false, true}};
  for (const Feed& f : feeds) {
    Virtualizer v(kFrames);
    Deemphasis de;
    std::vector<float> out(2 * kFrames);
    const Vec3 dir = DirectionAt(kSpeakerAngles[f.direction][0], kSpeakerAngles[f.direction][1]);
    std::vector<float> bus = Bus(x);
    if (f.left) v.PanIntoBinauralArray(1, Vec3(-dir.x, dir.y, dir.z), &pool, bus, kL);
    if (f.right) v.PanIntoBinauralArray(1, dir, &pool, bus, kR);
    Free(&bus);
    v.Process(&pool, out.data());
    de.Undo(out, 0);
    de.Undo(out, 1);
    const uint64_t taps = g_hrtfs[f.direction].num_taps;
    v.Process(&pool, out.data());
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<float> p = de.Undo(out, ch);
      const bool fed = ch == 0 ? f.left : f.right;
      bool tail = false;
      for (uint64_t i = 0; i < taps; ++i) tail |= p[i] != 0.0f;
      EXPECT_EQ(tail, fed) << f.direction << " ch " << ch;
      for (uint64_t i = taps; i < kFrames; ++i) ASSERT_EQ(p[i], 0.0f) << f.direction << " ch " << ch << " " << i;
    }
    v.Process(&pool, out.data());
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<float> p = de.Undo(out, ch);
      for (uint64_t i = 0; i < kFrames; ++i) ASSERT_EQ(p[i], 0.0f) << f.direction << " ch " << ch << " " << i;
    }
  }
}

// With no input the output is the de-emphasis state decaying by 0.998 per
// frame. The first block without input begins with the sample that takes the
// last input sample back (the first difference of the input falling to 0).
TEST_F(VirtualizerTest, IdleOutputIsTheDecayingDeemphasisState) {
  Virtualizer v(kFrames);
  std::vector<float> out(2 * kFrames);
  const std::vector<float> ones(kFrames, 1.0f);
  std::vector<float> bus = Bus(ones);
  v.PanIntoBasicArray(1, 1, Vec3(0, 0, 0), &pool, bus);  // straight to stereo: no tails
  Free(&bus);
  v.Process(&pool, out.data());
  float state = out[2 * (kFrames - 1)] * 0.998f;
  for (int block = 0; block < 2; ++block) {
    SCOPED_TRACE(block);
    v.Process(&pool, out.data());
    for (uint32_t i = 0; i < kFrames; ++i) {
      const float expected = block == 0 && i == 0 ? -1.0f + state : state;
      ASSERT_EQ(out[2 * i], expected) << i;
      ASSERT_EQ(out[2 * i + 1], expected) << i;
      state = expected * 0.998f;
    }
  }
  EXPECT_TRUE(v.StereoBus(kL).empty());
  EXPECT_TRUE(v.StereoBus(kR).empty());
}

// Gliding pans, for writers whose pans change between blocks: a first block
// and a block with the shares of the one before are the plain pan; where a
// share changed, that bus (binaural or basic, or the stereo share) glides
// from its old gain to its new one across the block, reaching it at the last
// sample: a cell that drops out glides to 0 and is gone the block after, one
// that comes in glides up from 0. (A changed broadband gain the writer glides
// on its own bus first.)
TEST_F(VirtualizerTest, GlidingPansGlideEachBusFromItsLastGainToItsNew) {
  const std::vector<float> ones(kFrames, 1.0f);
  struct Step {
    float gain;
    Vec3 direction;
  };
  // Elevation 0: a level step, then a move across a column of the gain table
  // and on into the next pair of speakers, then a shorter (part
  // non-directional) vector, then steady.
  const Step steps[] = {{0.5f, DirectionAt(0, 20)}, {0.5f, DirectionAt(0, 20)}, {0.5f, DirectionAt(0, 40)},
                        {0.5f, DirectionAt(0, 40) * 0.6f}, {0.5f, DirectionAt(0, 40) * 0.6f}};
  for (const bool binaural : {true, false}) {
    SCOPED_TRACE(binaural ? "binaural" : "basic");
    Virtualizer glide(kFrames), plain(kFrames);
    PanGains previous;
    std::vector<float> out(2 * kFrames);
    for (size_t k = 0; k < std::size(steps); ++k) {
      SCOPED_TRACE(k);
      const Step& st = steps[k];
      // The gliding pan may scale its bus in place: each pan has its own.
      std::vector<float> bus = Bus(ones), plain_bus = Bus(ones);
      const PanGains before = previous;
      if (binaural) {
        glide.PanIntoBinauralArrayGliding(st.gain, st.direction, &pool, bus, kR, &previous);
        plain.PanIntoBinauralArray(st.gain, st.direction, &pool, plain_bus, kR);
      } else {
        glide.PanIntoBasicArrayGliding(st.gain, 0.8f, 0.6f, st.direction, &pool, bus, &previous);
        plain.PanIntoBasicArray(0.8f, 0.6f, st.direction, &pool, plain_bus);
      }
      Free(&bus);
      Free(&plain_bus);
      ASSERT_TRUE(previous.known);
      // What the plain pan gave each bus for a bus of ones is its gain (the
      // basic form's plain pan leaves the level's gain to the send).
      const float level = binaural ? 1.0f : st.gain;
      const auto check = [&](const std::vector<float>& g, const std::vector<float>& p, float from, float to) {
        const float expected_to = p.empty() ? 0.0f : p[0] * level;
        EXPECT_NEAR(to, expected_to, 1e-6f);
        const bool glides = before.known && from != to;
        if (!glides) {
          if (to == 0.0f) {
            EXPECT_TRUE(g.empty() || g[0] == 0.0f);
            return;
          }
          ASSERT_EQ(g.size(), kFrames);
          for (uint32_t i = 0; i < kFrames; ++i) ASSERT_NEAR(g[i], to, 1e-6f) << i;
          if (binaural) {
            ASSERT_EQ(g, p);  // the plain pan itself
          }
          return;
        }
        ASSERT_EQ(g.size(), kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) {
          ASSERT_NEAR(g[i], from + (to - from) * float(i + 1) / float(kFrames), 1e-6f) << i;
        }
        EXPECT_FLOAT_EQ(g[kFrames - 1], to);
      };
      for (int d = 0; d < kNumHRTFDirections; ++d) {
        SCOPED_TRACE(d);
        const HRTFDirection dir = HRTFDirection(d);
        // Each step changes one factor at a time (a cell, or the
        // directional gain), so every bus's gain is a straight line.
        const float from = before.speakers[d] * before.gain, to = previous.speakers[d] * previous.gain;
        if (binaural) {
          check(glide.BinauralBus(kR, dir), plain.BinauralBus(kR, dir), from, to);
        } else {
          check(glide.BasicBus(dir), plain.BasicBus(dir), from, to);
        }
      }
      for (const Ear ear : {kL, kR}) {
        if (binaural && ear == kL) {
          EXPECT_TRUE(glide.StereoBus(kL).empty());
          continue;
        }
        check(glide.StereoBus(ear), plain.StereoBus(ear), before.stereo[ear], previous.stereo[ear]);
      }
      glide.Process(&pool, out.data());
      plain.Process(&pool, out.data());
    }
  }
}

// Against a direct convolution in double precision of the first difference
// of every ear bus's whole signal (silence where a bus was absent) with its
// HRTF, ahead of the de-emphasis: random patterns of ears and directions
// falling silent and coming back exercise every branch of the tail handling
// and the sample that takes a silent bus's last value back.
TEST_F(VirtualizerTest, MatchesDirectConvolutionWhileEarsComeAndGo) {
  const int blocks = 24;
  std::mt19937 rng(4);
  Virtualizer v(kFrames);
  const size_t total = size_t(blocks) * kFrames;
  std::vector<std::vector<double>> ear(2 * kNumHRTFDirections, std::vector<double>(total, 0.0));
  std::vector<float> out(2 * kFrames), rendered(2 * total);
  for (int block = 0; block < blocks; ++block) {
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      for (int e = 0; e < 2; ++e) {
        if (rng() % 3 != 0) continue;
        const std::vector<float> x = Noise(kFrames, rng());
        const Vec3 dir = DirectionAt(kSpeakerAngles[d][0], kSpeakerAngles[d][1]);
        std::vector<float> bus = Bus(x);
        v.PanIntoBinauralArray(1, e == 0 ? Vec3(-dir.x, dir.y, dir.z) : dir, &pool, bus, Ear(e));
        Free(&bus);
        for (uint32_t i = 0; i < kFrames; ++i) ear[2 * d + e][block * kFrames + i] = x[i];
      }
    }
    v.Process(&pool, out.data());
    std::copy(out.begin(), out.end(), rendered.begin() + 2 * block * kFrames);
  }
  for (int e = 0; e < 2; ++e) {
    std::vector<double> sum(total, 0.0);
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      const HRTF& h = g_hrtfs[d];
      for (size_t t = 0; t < total; ++t) {
        for (uint64_t j = 0; j < h.num_taps && j <= t; ++j) {
          const std::vector<double>& x = ear[2 * d + e];
          const size_t n = t - j;
          sum[t] += double(h.taps[j]) * (x[n] - (n > 0 ? x[n - 1] : 0.0));
        }
      }
    }
    // Undo the float integrator exactly as it ran: what remains is the
    // rounding of one addition per sample.
    float state = 0.0f;
    for (size_t t = 0; t < total; ++t) {
      const float a = rendered[2 * t + e];
      const double p = double(a) - double(state);
      state = a * Virtualizer::kDeemphasisLeak;
      ASSERT_NEAR(p, sum[t], 1e-6 * (1.0 + std::fabs(a))) << "ear " << e << " sample " << t;
    }
  }
}

// Rendering a signal in blocks of 120, 160, 240 or 480 frames gives the same
// output, bit for bit: every stage carries its state across blocks, the
// pre-emphasis of the array's buses too.
TEST(VirtualizerBlocks, SplittingIntoBlocksGivesTheSameOutput) {
  const size_t total = 1440;
  const std::vector<float> basic = Noise(total, 5), left = Noise(total, 6), stereo = Noise(total, 7);
  std::vector<std::vector<float>> results;
  for (uint32_t frames : {120u, 160u, 240u, 480u}) {
    BusPool pool(frames);
    Virtualizer v(frames);
    std::vector<float> result(2 * total), out(2 * frames);
    for (size_t start = 0; start < total; start += frames) {
      std::vector<float> a, b, c;
      pool.AllocBus(&a, false);
      pool.AllocBus(&b, false);
      pool.AllocBus(&c, false);
      for (uint32_t i = 0; i < frames; ++i) {
        a[i] = basic[start + i];
        b[i] = left[start + i];
        c[i] = stereo[start + i];
      }
      v.PanIntoBasicArray(0.5f, 0.8f, DirectionAt(25, 70) * 0.8f, &pool, a);
      v.MixIntoBasicArrayBus(k0em150a, 0.3f, &pool, a);
      v.PanIntoBinauralArray(0.7f, DirectionAt(-10, -100), &pool, b, Virtualizer::kLeftEar);
      v.PanIntoBasicArray(1.0f, 0.6f, Vec3(0, 0, 0), &pool, c);
      pool.FreeBus(&a);
      pool.FreeBus(&b);
      pool.FreeBus(&c);
      v.Process(&pool, out.data());
      std::copy(out.begin(), out.end(), result.begin() + 2 * start);
    }
    results.push_back(result);
  }
  for (size_t k = 1; k < results.size(); ++k) {
    for (size_t i = 0; i < 2 * total; ++i) ASSERT_EQ(results[k][i], results[0][i]) << "run " << k << " value " << i;
  }
}

// The array's first difference of its buses and its leaky integrator
// together are the high-pass (1 - z^-1) / (1 - 0.998 z^-1): zero at DC, -3 dB
// near 15 Hz, unity well above. Measured on a non-directional feed, which
// reaches the stereo pair without HRTF.
TEST(VirtualizerEmphasis, PreAndDeemphasisFormAHighPassNear15Hz) {
  constexpr uint32_t frames = 480;
  auto analytic = [](double hz) {
    const std::complex<double> zi = std::polar(1.0, -2.0 * kPi * hz / 48000.0);
    return std::abs((1.0 - zi) / (1.0 - 0.998 * zi));
  };
  for (double hz : {0.0, 5.0, 15.0, 16.0, 50.0, 200.0, 1000.0, 8000.0}) {
    BusPool pool(frames);
    Virtualizer v(frames);
    std::vector<float> out(2 * frames);
    const int settle_blocks = 100, measure_blocks = 100;  // 1 s each
    double sn = 0.0, cs = 0.0, last = 0.0;
    for (int block = 0; block < settle_blocks + measure_blocks; ++block) {
      std::vector<float> bus;
      pool.AllocBus(&bus, false);
      for (uint32_t i = 0; i < frames; ++i) {
        const double t = double(block) * frames + i;
        bus[i] = hz == 0.0 ? 1.0f : float(std::sin(2.0 * kPi * hz * t / 48000.0));
      }
      v.PanIntoBasicArray(1, 1, Vec3(0, 0, 0), &pool, bus);
      pool.FreeBus(&bus);
      v.Process(&pool, out.data());
      if (block < settle_blocks) continue;
      for (uint32_t i = 0; i < frames; ++i) {
        const double t = double(block) * frames + i;
        const double y = out[2 * i];
        ASSERT_EQ(out[2 * i], out[2 * i + 1]);
        sn += y * std::sin(2.0 * kPi * hz * t / 48000.0);
        cs += y * std::cos(2.0 * kPi * hz * t / 48000.0);
        last = y;
      }
    }
    if (hz == 0.0) {
      EXPECT_LT(std::fabs(last), 1e-6);  // DC is removed
      continue;
    }
    const double measured = 2.0 / (measure_blocks * frames) * std::sqrt(sn * sn + cs * cs);
    EXPECT_NEAR(measured, analytic(hz), 2e-3 * analytic(hz) + 1e-4) << hz << " Hz";
  }
  EXPECT_NEAR(analytic(1000.0), 1.0, 1e-3);
  EXPECT_NEAR(analytic(15.3), std::sqrt(0.5), 0.02);
}

// After the first blocks, a block that feeds every direction of both arrays,
// runs a binaural splitter whose ITD and EQ change, a filter bank and the
// array's Process allocates nothing.
TEST_F(VirtualizerTest, SteadyStateRenderingAllocatesNothing) {
  Virtualizer v(kFrames);
  BinauralSplitter splitter;
  SpatialFilterBank bank;
  SpatialFilterBank::Mix mix;
  for (int d = 0; d < kNumHRTFDirections; ++d) mix.SetChannel(HRTFDirection(d), MultibandLevel{0.5f, 1, 1, 0.5f});
  std::vector<PanMix> feeds(3);
  feeds[1].direction = DirectionAt(30, 60);
  feeds[2].direction = Vec3(0, 0.5f, 0.5f);
  const std::vector<float> x = Noise(kFrames, 8);
  std::vector<float> out(2 * kFrames);
  long before = 0, first_block = 0;
  for (int block = 0; block < 40; ++block) {
    if (block == 0) first_block = kiv_test::GlobalAllocations();
    if (block == 1) first_block = kiv_test::GlobalAllocations() - first_block;
    if (block == 20) before = kiv_test::GlobalAllocations();
    std::vector<float> bus = Bus(x);
    for (int d = 0; d < kNumHRTFDirections; ++d) v.MixIntoBasicArrayBus(HRTFDirection(d), 0.1f, &pool, bus);
    v.PanIntoBasicArray(0.5f, 0.5f, Vec3(0.3f, 0, -0.3f), &pool, bus);
    SpatialFilterBank::Mix folded;
    folded.MixEqualPower(feeds, block % 2 ? kFullSpeakerSet : kEightSpeakerSet);
    bank.Set(block % 3 ? mix : folded, mix);
    v.FilterAndMixIntoBinauralArray(bus, bank, &pool, kL);
    PanMix left, right;
    left.direction = DirectionAt(0, -40);
    left.level = MultibandLevel{1, 1, 1, block % 4 ? 0.5f : 1.0f};
    right.direction = DirectionAt(0, 40);
    right.level = MultibandLevel{1, 0.6f, 1, 0.3f};
    splitter.Update(left, right, 0.0001f * float(block % 5));
    splitter.Process(&bus, &pool, &v);
    EXPECT_TRUE(bus.empty());
    v.Process(&pool, out.data());
  }
  EXPECT_GT(first_block, 0);  // the first block lends its buses
  EXPECT_EQ(kiv_test::GlobalAllocations() - before, 0);
}

#ifndef NDEBUG
// Block lengths outside 111..4800 would underflow the splitters' crossfade and
// the tail flush, or reach past a source's delay line.
TEST(VirtualizerDeathTest, BlockLengthOutsideItsRangeAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Virtualizer(110), "");
  EXPECT_DEATH(Virtualizer(4801), "");
  Virtualizer shortest(111), longest(4800);
  EXPECT_EQ(shortest.Frames(), 111u);
  EXPECT_EQ(longest.Frames(), 4800u);
}
#endif

}  // namespace

namespace {

using namespace Ondrel::KIV3;

// The array's in-place pre-emphasis gives, bit for bit, what Preemphasis
// gives one sample at a time, and leaves the same state: every length from
// 0 to 40 (whole groups of four and leftovers) and a block, coefficients 1
// and 0.95, inputs across a wide range of magnitudes (denormals and signed
// zeros included), carried across calls.
TEST(VirtualizerEmphasis, InPlacePreemphasisEqualsTheSampleBySampleFilterBitForBit) {
  const std::vector<float> x = kivtest::WideRangeSamples(300, 23);
  for (const float c : {1.0f, 0.95f}) {
    std::vector<uint64_t> lengths;
    for (uint64_t n = 0; n <= 40; ++n) lengths.push_back(n);
    lengths.push_back(256);
    Preemphasis fast_state, slow_state;
    fast_state.coefficient = slow_state.coefficient = c;
    size_t start = 0;
    for (const uint64_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "c " << c << " n " << n);
      if (start + n > x.size()) start = 0;
      std::vector<float> fast(x.begin() + start, x.begin() + start + n), slow(n);
      for (uint64_t i = 0; i < n; ++i) slow[i] = slow_state.Process(x[start + i]);
      FirstDifferenceInPlace(fast.data(), n, &fast_state);
      if (n > 0) {
        ASSERT_EQ(std::memcmp(fast.data(), slow.data(), n * sizeof(float)), 0);
      }
      ASSERT_EQ(std::memcmp(&fast_state, &slow_state, sizeof fast_state), 0);
      start += n;
    }
  }
}

}  // namespace

namespace {

using namespace Ondrel::KIV3;

// The glide kernels give, bit for bit, the per-sample formula: s * (from +
// (to - from) * w) + d, or x * (from + (to - from) * w), for block lengths
// with 0 to 7 samples left over after the vectors, one to six destinations,
// in 256-bit vectors where the processor has them and in four-lane ones.
TEST(VirtualizerGlides, KernelsEqualThePerSampleFormulaBitForBit) {
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const uint64_t n : {111u, 128u, 250u, 256u, 257u, 263u}) {
    std::vector<float> s(n), w(n);
    for (float& v : s) v = u(rng);
    for (uint64_t i = 0; i < n; ++i) w[i] = float(i + 1) / float(n);
    for (int count = 1; count <= 6; ++count) {
      SCOPED_TRACE(testing::Message() << "n " << n << " count " << count);
      float from[6], to[6];
      std::vector<std::vector<float>> start(6, std::vector<float>(n));
      for (int k = 0; k < count; ++k) {
        from[k] = u(rng);
        to[k] = k == 2 ? 0.0f : u(rng);
        for (float& v : start[size_t(k)]) v = u(rng);
      }
      for (const bool wide : {false, true}) {
        if (wide && !Ondrel::Audio::SIMD::HasEightLaneVectors()) continue;
        std::vector<std::vector<float>> d = start;
        float* dst[6];
        for (int k = 0; k < count; ++k) dst[k] = d[size_t(k)].data();
        GlideMixIntoMany(s.data(), dst, count, n, from, to, w.data(), wide);
        for (int k = 0; k < count; ++k) {
          for (uint64_t i = 0; i < n; ++i) {
            const float expected = s[i] * (from[k] + (to[k] - from[k]) * w[i]) + start[size_t(k)][i];
            ASSERT_EQ(std::memcmp(&d[size_t(k)][i], &expected, sizeof(float)), 0) << "wide " << wide << " k " << k
                                                                                 << " i " << i;
          }
        }
      }
    }
    for (const bool wide : {false, true}) {
      if (wide && !Ondrel::Audio::SIMD::HasEightLaneVectors()) continue;
      std::vector<float> x = s;
      GlideScaleInPlace(x.data(), n, 0.75f, 0.25f, w.data(), wide);
      for (uint64_t i = 0; i < n; ++i) {
        const float expected = s[i] * (0.75f + (0.25f - 0.75f) * w[i]);
        ASSERT_EQ(std::memcmp(&x[i], &expected, sizeof(float)), 0) << "wide " << wide << " i " << i;
      }
    }
  }
}

}  // namespace
