#include "render/binaural_splitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/plugin_logging.h"
#include "render/virtualizer.h"

namespace {
using namespace Ondrel::KIV3;

using Core = BinauralSplitter::Core;
using Setting = DualShelf::Setting;
constexpr float kT1 = BinauralSplitter::kThresholdEnter;
constexpr float kT2 = BinauralSplitter::kThresholdStay;
constexpr float kFs = 48000.0f;

std::vector<float> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

bool BitEqual(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<std::string> g_log;
void Capture(PluginLogLevel level, const char* text) {
  g_log.push_back(std::to_string(static_cast<int>(level)) + " " + text);
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    RegisterLogCallback(&Capture);
    SetPluginLogLevel(5);
  }
  void TearDown() override { RegisterLogCallback(nullptr); }
};

// ---------------------------------------------------------------------------
// A sample-by-sample model of the splitter core, written straight from the
// behaviour it must have: per block a mode with hysteresis, a hand-over out of
// the shared-EQ form (at most 62 samples), a 49-sample crossfade when the
// delay changes, then the fixed delay. One loop, branches per sample.
struct ReferenceItdEq {
  bool initialised = false;
  int itd = 0;
  int previous_mode = 0;
  float ring[64] = {};
  uint64_t w = 62, fade = 0, r = 0;
  DualShelf f1, f2;

  static float Run(DualShelf& f, float x) {
    float y;
    f.ProcessBlock(&x, &y, 1);
    return y;
  }
  static int Zone(int d) { return d < 0 ? 1 : (d > 0 ? 2 : 0); }
  static int Capped(int d) { return std::min(std::abs(d), 62); }

  void Block(float itd_s, const Setting& a, const Setting& b, const float* x, int n, float* o1, float* o2) {
    int p = previous_mode;
    const bool eq1 = DualShelf::NeedsEQUnityGain(a, (p == 1 || p == 3 || p == 4) ? kT2 : kT1);
    const bool eq2 = DualShelf::NeedsEQUnityGain(b, (p == 2 || p == 3 || p == 4) ? kT2 : kT1);
    int mode = eq1 ? (eq2 ? (DualShelf::DifferentEQUnityGain(a, b, p == 3 ? kT2 : kT1) ? 3 : 4) : 1) : (eq2 ? 2 : 0);
    if (!std::isfinite(itd_s)) itd_s = 0.0f;
    float prod = std::clamp(itd_s * kFs, -1e9f, 1e9f);
    const int d = int(prod + (prod < 0 || std::signbit(prod) ? -0.49999997f : 0.49999997f));
    if (!initialised) {
      std::fill(std::begin(ring), std::end(ring), 0.0f);
      r = w - Capped(d);
      itd = d;
      f1.ZeroState();
      f2.ZeroState();
      previous_mode = p = mode;
      initialised = true;
    }
    const int old_zone = Zone(itd);
    int handover = 0;
    DualShelf::State saved, after;
    f1.Get(&saved);
    const bool from_same = p == 4;
    if (mode == 1 && from_same && old_zone == 2) handover = Capped(itd);
    if (mode == 2 && from_same && old_zone == 1) handover = Capped(itd);
    if (mode == 3 && from_same && old_zone != 0) handover = Capped(itd);
    handover = std::min(handover, n);
    int i = 0;
    for (; i < handover; ++i) {  // the shared form with the old filter
      const float y = Run(f1, x[i]);
      ring[w++ & 63] = y;
      const float delayed = ring[r++ & 63];
      o1[i] = old_zone == 2 ? delayed : y;
      o2[i] = old_zone == 1 ? delayed : y;
    }
    // Filter states and settings for the new mode.
    if (mode == 1) {
      if (p == 0 || p == 2) f1.ZeroState();
      if (from_same && old_zone == 2) f1.Set(saved);
      f1.Set(a);
    } else if (mode == 2) {
      if (p == 0 || p == 1) f2.ZeroState();
      if (from_same) f2.Set(saved);
      f2.Set(b);
    } else if (mode == 3) {
      if (p == 0 || p == 2) f1.ZeroState();
      if (p == 0 || p == 1) f2.ZeroState();
      if (from_same) {
        f1.Get(&after);
        if (old_zone == 2) {
          f1.Set(saved);
          f2.Set(after);
        } else {
          f2.Set(saved);
        }
      }
      f1.Set(a);
      f2.Set(b);
    } else if (mode == 4) {
      if (p == 3 && old_zone == 2) {
        DualShelf::State s2;
        f2.Get(&s2);
        f1.Set(s2);
      }
      if (p <= 2) f1.ZeroState();
      f1.Set(a);
    }
    int fade_end = i;
    int new_zone = old_zone;
    if (d != itd) {
      fade = w - Capped(itd);
      r = w - Capped(d);
      new_zone = Zone(d);
      fade_end = std::min(i + 49, n);
    }
    float g = 0.0f;
    for (; i < n; ++i) {
      const float s = mode == 4 ? Run(f1, x[i]) : x[i];
      ring[w & 63] = s;
      float e1, e2;
      if (i < fade_end) {
        g = g + 0.020408163f;
        const float od = ring[fade & 63], nd = ring[r & 63];
        const float old1 = old_zone == 2 ? od : s, old2 = old_zone == 1 ? od : s;
        const float new1 = new_zone == 2 ? nd : s, new2 = new_zone == 1 ? nd : s;
        e1 = old1 + (new1 - old1) * g;
        e2 = old2 + (new2 - old2) * g;
        ++fade;
      } else {
        e1 = new_zone == 2 ? ring[r & 63] : s;
        e2 = new_zone == 1 ? ring[r & 63] : s;
      }
      ++w;
      ++r;
      if (mode == 1 || mode == 3) e1 = Run(f1, e1);
      if (mode == 2 || mode == 3) e2 = Run(f2, e2);
      o1[i] = e1;
      o2[i] = e2;
    }
    if (d != itd) itd = d;
    previous_mode = mode;
  }
};

// Random sequences of ear levels around the thresholds and of ITDs (in and
// beyond the ring's reach) drive the core and the model block by block; the
// outputs agree bit for bit and every mode change and zone change occurs.
TEST(ItdEq, MatchesTheReferenceModelThroughEveryModeAndZone) {
  const float ratios[] = {1.0f, 1.2f, 0.99f, 0.98f, 0.975f, 0.5f, 0.496f, 0.48f, 0.25f};
  const float itds[] = {0.0f, 5 / kFs, -3 / kFs, 20 / kFs, -17 / kFs, 62 / kFs, -62 / kFs, 0.002f, -0.0015f, 1 / kFs};
  std::mt19937 rng(42);
  std::set<std::pair<int, int>> mode_changes;
  std::set<std::tuple<int, int, int>> handovers;  // (previous mode, mode, old zone) after kSameEq
  std::set<std::pair<int, int>> zone_changes;
  for (uint64_t n : {111u, 128u, 256u}) {
    for (int run = 0; run < 20; ++run) {
      Core core;
      ReferenceItdEq ref;
      const std::vector<float> x = Noise(n * 200, 1000 * run + unsigned(n));
      std::vector<float> a1(n), a2(n), b1(n), b2(n);
      float itd = itds[rng() % std::size(itds)];
      Setting s1(1, 1, 1), s2(1, 1, 1);
      for (int block = 0; block < 200; ++block) {
        if (rng() % 3 == 0) itd = itds[rng() % std::size(itds)];
        if (rng() % 2 == 0) {
          s1 = Setting(1.0f, ratios[rng() % std::size(ratios)], ratios[rng() % std::size(ratios)]);
          s2 = rng() % 3 == 0 ? s1 : Setting(1.0f, ratios[rng() % std::size(ratios)], ratios[rng() % std::size(ratios)]);
        }
        const int p = core.PreviousMode();
        const int old_zone = Core::Zone(core.Itd());
        const bool was_initialised = core.Initialised();
        core.ProcessBlock(itd, s1, s2, kT1, kT2, x.data() + block * n, n, a1.data(), a2.data());
        ref.Block(itd, s1, s2, x.data() + block * n, int(n), b1.data(), b2.data());
        for (uint64_t i = 0; i < n; ++i) {
          ASSERT_TRUE(BitEqual(a1[i], b1[i]) && BitEqual(a2[i], b2[i]))
              << "n " << n << " run " << run << " block " << block << " sample " << i << ": " << a1[i] << " "
              << b1[i] << " / " << a2[i] << " " << b2[i];
        }
        if (was_initialised) {
          mode_changes.insert({p, int(core.PreviousMode())});
          if (p == Core::kSameEq) handovers.insert({p, int(core.PreviousMode()), old_zone});
          zone_changes.insert({old_zone, int(Core::Zone(core.Itd()))});
        }
      }
    }
  }
  EXPECT_EQ(mode_changes.size(), 25u);
  EXPECT_EQ(zone_changes.size(), 9u);
  EXPECT_EQ(handovers.size(), 15u);
}

// Blocks shorter than the delay, than the crossfade and than the ring, and
// just around the ring's length: the delayed ear then reads only samples of
// earlier blocks, or the ring wraps within one block. Core and model agree bit
// for bit whatever the block lengths in a row are.
TEST(ItdEq, MatchesTheReferenceModelInBlocksOfEveryLength) {
  const float ratios[] = {1.0f, 0.98f, 0.5f, 0.25f};
  const float itds[] = {0.0f, 5 / kFs, -3 / kFs, 40 / kFs, -61 / kFs, 62 / kFs, -0.0015f};
  const uint64_t lengths[] = {1, 2, 5, 37, 48, 49, 50, 61, 62, 63, 64, 65, 127, 129};
  std::mt19937 rng(7);
  for (int run = 0; run < 40; ++run) {
    Core core;
    ReferenceItdEq ref;
    const std::vector<float> x = Noise(130 * 150, 77 + unsigned(run));
    std::vector<float> a1(130), a2(130), b1(130), b2(130);
    float itd = itds[rng() % std::size(itds)];
    Setting s1(1, 1, 1), s2(1, 1, 1);
    size_t at = 0;
    for (int block = 0; block < 150; ++block) {
      const uint64_t n = lengths[rng() % std::size(lengths)];
      if (rng() % 3 == 0) itd = itds[rng() % std::size(itds)];
      if (rng() % 4 == 0) {
        s1 = Setting(1.0f, ratios[rng() % std::size(ratios)], ratios[rng() % std::size(ratios)]);
        s2 = rng() % 2 == 0 ? s1 : Setting(1.0f, ratios[rng() % std::size(ratios)], ratios[rng() % std::size(ratios)]);
      }
      core.ProcessBlock(itd, s1, s2, kT1, kT2, x.data() + at, n, a1.data(), a2.data());
      ref.Block(itd, s1, s2, x.data() + at, int(n), b1.data(), b2.data());
      at += n;
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(BitEqual(a1[i], b1[i]) && BitEqual(a2[i], b2[i]))
            << "run " << run << " block " << block << " n " << n << " sample " << i;
      }
    }
  }
}

// Unit levels: no EQ. The first block starts at the requested delay with no
// crossfade: with d = 5 the left ear is the input 5 samples late (silence
// before), the right ear the input.
TEST(ItdEq, FirstBlockStartsAtTheRequestedDelay) {
  for (int d : {0, 5, -9, 62}) {
    Core core;
    const std::vector<float> x = Noise(128, 3);
    std::vector<float> left(128), right(128);
    core.ProcessBlock(float(d) / kFs, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data(), 128, left.data(),
                      right.data());
    EXPECT_EQ(core.PreviousMode(), Core::kNoEq);
    const int dl = d > 0 ? d : 0, dr = d < 0 ? -d : 0;
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(left[i], i >= dl ? x[i - dl] : 0.0f) << d << " " << i;
      ASSERT_EQ(right[i], i >= dr ? x[i - dr] : 0.0f) << d << " " << i;
    }
  }
}

// An ITD change crossfades the delayed ear linearly from the old delay to the
// new one over 49 samples (gain k/49 on sample k - 1), then holds the new one.
TEST(ItdEq, DelayChangeCrossfadesOver49Samples) {
  struct Case {
    int from, to;
  };
  for (const Case c : {Case{10, 20}, Case{2, -3}, Case{-8, 0}, Case{0, 30}, Case{-4, -40}}) {
    Core core;
    const std::vector<float> x = Noise(512, 4);
    std::vector<float> left(256), right(256);
    core.ProcessBlock(float(c.from) / kFs, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data(), 256,
                      left.data(), right.data());
    core.ProcessBlock(float(c.to) / kFs, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data() + 256, 256,
                      left.data(), right.data());
    auto delayed = [&](int lag, int i) { return x[256 + i - lag]; };
    const int old_l = std::max(c.from, 0), new_l = std::max(c.to, 0);
    const int old_r = std::max(-c.from, 0), new_r = std::max(-c.to, 0);
    for (int i = 0; i < 256; ++i) {
      const double g = i < 49 ? (i + 1) / 49.0 : 1.0;
      const double want_l = delayed(old_l, i) + (delayed(new_l, i) - delayed(old_l, i)) * g;
      const double want_r = delayed(old_r, i) + (delayed(new_r, i) - delayed(old_r, i)) * g;
      ASSERT_NEAR(left[i], want_l, 1e-6) << c.from << "->" << c.to << " " << i;
      ASSERT_NEAR(right[i], want_r, 1e-6) << c.from << "->" << c.to << " " << i;
      if (i >= 49) {
        ASSERT_EQ(left[i], delayed(new_l, i));
        ASSERT_EQ(right[i], delayed(new_r, i));
      }
      // An ear that stays direct is untouched.
      if (old_r == 0 && new_r == 0) {
        ASSERT_EQ(right[i], x[256 + i]);
      }
      if (old_l == 0 && new_l == 0) {
        ASSERT_EQ(left[i], x[256 + i]);
      }
    }
  }
}

// Mode choice with hysteresis: an ear enters EQ at a ratio at or below -0.2 dB
// and leaves it only above -0.1 dB; two equalised ears share one filter
// unless their ratios differ by more than the threshold (again with
// hysteresis for a pair that was different).
TEST(ItdEq, ModeHysteresis) {
  struct Case {
    const char* name;
    float first_hf_before, second_hf_before;  // block 1
    float first_hf, second_hf;                // block 2
    Core::EQMode before, after;
  };
  const Case cases[] = {
      {"0.98 not entered", 1.0f, 1.0f, 0.98f, 1.0f, Core::kNoEq, Core::kNoEq},
      {"0.98 kept", 0.5f, 1.0f, 0.98f, 1.0f, Core::kFirstEarEq, Core::kFirstEarEq},
      {"0.99 left", 0.5f, 1.0f, 0.99f, 1.0f, Core::kFirstEarEq, Core::kNoEq},
      {"0.977 entered", 1.0f, 1.0f, 0.977f, 1.0f, Core::kNoEq, Core::kFirstEarEq},
      {"boost never", 1.0f, 1.0f, 1.5f, 4.0f, Core::kNoEq, Core::kNoEq},
      {"second ear", 1.0f, 1.0f, 1.0f, 0.9f, Core::kNoEq, Core::kSecondEarEq},
      {"second kept", 1.0f, 0.5f, 1.0f, 0.985f, Core::kSecondEarEq, Core::kSecondEarEq},
      {"same", 1.0f, 1.0f, 0.5f, 0.496f, Core::kNoEq, Core::kSameEq},
      {"different", 1.0f, 1.0f, 0.5f, 0.48f, Core::kNoEq, Core::kDifferentEq},
      {"different kept at 0.98", 0.5f, 0.4f, 0.5f, 0.49f, Core::kDifferentEq, Core::kDifferentEq},
      {"same stays same at 0.98", 0.5f, 0.5f, 0.5f, 0.49f, Core::kSameEq, Core::kSameEq},
      {"both kept at 0.98", 0.5f, 0.5f, 0.98f, 0.98f, Core::kSameEq, Core::kSameEq},
  };
  const std::vector<float> x = Noise(128, 5);
  std::vector<float> l(128), r(128);
  for (const Case& c : cases) {
    Core core;
    core.ProcessBlock(0.0f, Setting(1, 1, c.first_hf_before), Setting(1, 1, c.second_hf_before), kT1, kT2, x.data(),
                      128, l.data(), r.data());
    EXPECT_EQ(core.PreviousMode(), c.before) << c.name;
    core.ProcessBlock(0.0f, Setting(1, 1, c.first_hf), Setting(1, 1, c.second_hf), kT1, kT2, x.data(), 128,
                      l.data(), r.data());
    EXPECT_EQ(core.PreviousMode(), c.after) << c.name;
  }
}

// The equalised ear is the input through the shelf pair of its setting (after
// the delay); the other ear is untouched. In the shared mode both ears carry
// the first setting's filter.
TEST(ItdEq, EqualisedEarsCarryTheirShelves) {
  const std::vector<float> x = Noise(256, 6);
  const Setting shaped(1.0f, 0.6f, 0.3f), other(1.0f, 1.5f, 0.2f), flat(1, 1, 1);
  struct Case {
    Setting first, second;
    Core::EQMode mode;
  };
  for (const Case& c : {Case{shaped, flat, Core::kFirstEarEq}, Case{flat, shaped, Core::kSecondEarEq},
                        Case{shaped, other, Core::kDifferentEq}, Case{shaped, shaped, Core::kSameEq}}) {
    Core core;
    std::vector<float> l(256), r(256);
    core.ProcessBlock(7 / kFs, c.first, c.second, kT1, kT2, x.data(), 256, l.data(), r.data());
    ASSERT_EQ(core.PreviousMode(), c.mode);
    DualShelf e1, e2;
    e1.Set(c.first);
    e2.Set(c.mode == Core::kSameEq ? c.first : c.second);
    std::vector<float> want_l(256, 0.0f), want_r(256);
    e1.ProcessBlock(x.data(), want_l.data() + 7, 249);  // left 7 samples late, silence before
    for (int i = 0; i < 7; ++i) want_l[i] = 0.0f;
    e2.ProcessBlock(x.data(), want_r.data(), 256);
    const bool eq_left = c.mode != Core::kSecondEarEq, eq_right = c.mode != Core::kFirstEarEq;
    for (int i = 0; i < 256; ++i) {
      ASSERT_NEAR(l[i], eq_left ? want_l[i] : (i >= 7 ? x[i - 7] : 0.0f), 1e-6) << c.mode << " " << i;
      ASSERT_NEAR(r[i], eq_right ? want_r[i] : x[i], 1e-6) << c.mode << " " << i;
    }
  }
}

TEST_F(LogCapture, ItdBeyondReachIsDelayed62AndLogged) {
  Core core;
  const std::vector<float> x = Noise(128, 7);
  std::vector<float> l(128), r(128);
  core.ProcessBlock(0.002f, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data(), 128, l.data(), r.data());
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "1 RingBuffer<kMaxDelayFrames=62>::SetReadDelayFrames(96,X)");
  EXPECT_EQ(core.Itd(), 96);  // the rounded value is kept
  for (int i = 0; i < 128; ++i) ASSERT_EQ(l[i], i >= 62 ? x[i - 62] : 0.0f) << i;
  // A steady ITD enters no new delay computation: no further line.
  core.ProcessBlock(0.002f, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data(), 128, l.data(), r.data());
  EXPECT_EQ(g_log.size(), 1u);
  // A change from one out-of-range ITD to another caps both paths.
  core.ProcessBlock(-0.003f, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data(), 128, l.data(), r.data());
  ASSERT_EQ(g_log.size(), 3u);
  EXPECT_EQ(g_log[1], "1 RingBuffer<kMaxDelayFrames=62>::SetReadDelayFrames(96,X)");
  EXPECT_EQ(g_log[2], "1 RingBuffer<kMaxDelayFrames=62>::SetReadDelayFrames(144,X)");
}

// Leaving the shared mode at an ITD of 96 samples (delayed by 62) hands over
// for 62 samples, not 96: the undelayed right ear carries the old shared
// filter for exactly 62 samples and the raw input after them, so the
// hand-over and a following crossfade fit a 128-frame block.
TEST_F(LogCapture, HandOverBeyondReachIsLimitedTo62Samples) {
  const Setting shared(1.0f, 1.0f, 0.5f);
  const Setting first_only(1.0f, 1.0f, 0.4f);
  for (float next_itd : {0.002f, 0.0015f}) {
    Core core;
    ReferenceItdEq ref;
    const std::vector<float> x = Noise(512, 8);
    std::vector<float> l(128), r(128), rl(128), rr(128);
    for (int block = 0; block < 2; ++block) {
      core.ProcessBlock(0.002f, shared, shared, kT1, kT2, x.data() + 128 * block, 128, l.data(), r.data());
      ref.Block(0.002f, shared, shared, x.data() + 128 * block, 128, rl.data(), rr.data());
    }
    ASSERT_EQ(core.PreviousMode(), Core::kSameEq);
    const float* in = x.data() + 256;
    core.ProcessBlock(next_itd, first_only, Setting(1, 1, 1), kT1, kT2, in, 128, l.data(), r.data());
    ref.Block(next_itd, first_only, Setting(1, 1, 1), in, 128, rl.data(), rr.data());
    ASSERT_EQ(core.PreviousMode(), Core::kFirstEarEq);
    for (int i = 0; i < 128; ++i) {
      ASSERT_TRUE(BitEqual(l[i], rl[i]) && BitEqual(r[i], rr[i])) << i;
      if (i < 62) {
        ASSERT_NE(r[i], in[i]) << i;  // still through the shared filter
      } else {
        ASSERT_EQ(r[i], in[i]) << i;
      }
    }
  }
}

// A NaN or infinite ITD counts as 0; a huge finite one is clamped before the
// conversion and delayed by 62. The audio stays finite.
TEST_F(LogCapture, NonFiniteAndHugeItds) {
  const std::vector<float> x = Noise(256, 9);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float itd : {nan, inf, -inf}) {
    Core core;
    std::vector<float> l(128), r(128);
    core.ProcessBlock(itd, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data(), 128, l.data(), r.data());
    EXPECT_EQ(core.Itd(), 0);
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(l[i] == x[i] && r[i] == x[i]);
  }
  EXPECT_TRUE(g_log.empty());
  for (float itd : {1e30f, -1e30f, 3e9f}) {
    Core core;
    std::vector<float> l(128), r(128);
    core.ProcessBlock(0.0f, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data(), 128, l.data(), r.data());
    core.ProcessBlock(itd, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data() + 128, 128, l.data(), r.data());
    EXPECT_EQ(std::abs(core.Itd()), 1000000000);
    const std::vector<float>& delayed = itd > 0 ? l : r;
    for (int i = 49; i < 128; ++i) ASSERT_EQ(delayed[i], x[128 + i - 62]) << itd << " " << i;
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]));
  }
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.back(), "1 RingBuffer<kMaxDelayFrames=62>::SetReadDelayFrames(1000000000,X)");
}

// A block too short for hand-over plus crossfade ends the crossfade early and
// stays inside its buffers.
TEST(ItdEq, ShortBlockEndsTheCrossfadeEarly) {
  const Setting shared(1.0f, 1.0f, 0.5f);
  Core core;
  const std::vector<float> x = Noise(64, 10);
  std::vector<float> l(64), r(64);
  core.ProcessBlock(0.001f, shared, shared, kT1, kT2, x.data(), 30, l.data(), r.data());
  core.ProcessBlock(-0.001f, Setting(1, 1, 0.4f), shared, kT1, kT2, x.data(), 30, l.data(), r.data());
  core.ProcessBlock(0.0005f, Setting(1, 1, 1), Setting(1, 1, 1), kT1, kT2, x.data(), 30, l.data(), r.data());
  EXPECT_EQ(core.Itd(), 24);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]));
}

// The delay between the ears, measured by cross-correlating them, is the
// ITD in whole samples.
TEST(ItdEq, CrossCorrelationPeaksAtTheItd) {
  const std::vector<float> x = Noise(4096, 11);
  for (float itd : {0.0005f, -0.0005f, 0.0002f, -0.00101f, 0.0f}) {
    Core core;
    std::vector<float> l(4096), r(4096);
    core.ProcessBlock(itd, Setting(1, 1, 0.5f), Setting(1, 0.8f, 0.5f), kT1, kT2, x.data(), 4096, l.data(), r.data());
    int best_lag = 0;
    double best = -1e300;
    for (int lag = -80; lag <= 80; ++lag) {
      double c = 0.0;
      for (int i = 100; i < 4000; ++i) c += double(l[i]) * r[i - lag];
      if (c > best) best = c, best_lag = lag;
    }
    EXPECT_EQ(best_lag, int(std::lround(itd * kFs))) << itd;
  }
}

// ---------------------------------------------------------------------------
// BinauralSplitter

// Speaker d's direction (right-ear lookup); the left ear looks up -x, so a
// left-ear feed is aimed at speaker d with x negated.
Vec3 SpeakerVector(int elevation, int azimuth) {
  const double pi = 3.14159265358979323846;
  const double e = elevation * pi / 180.0, a = azimuth * pi / 180.0;
  return Vec3(float(std::cos(e) * std::sin(a)), float(std::sin(e)), float(-std::cos(e) * std::cos(a)));
}

class SplitterTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kFrames = 256;
  BusPool pool{kFrames};
  Virtualizer array{kFrames};

  std::vector<float> Bus(const std::vector<float>& samples) {
    std::vector<float> bus;
    pool.AllocBus(&bus, false);
    std::copy(samples.begin(), samples.end(), bus.begin());
    return bus;
  }
};

// Each ear's level gain becomes its pan gain: a flat left level of 2 and right
// level of 0.5 land as 2 x (delayed) in the left-ear bus of the speaker the
// left direction names and 0.5 x in the right-ear bus of the right one. The
// input bus goes back to the pool.
TEST_F(SplitterTest, PansEachEarWithItsGain) {
  BinauralSplitter splitter;
  PanMix left, right;
  left.direction = SpeakerVector(0, -90);  // mirrored for the left ear: speaker 3 (+90)
  left.level = MultibandLevel{2, 1, 1, 1};
  right.direction = SpeakerVector(40, 150);  // speaker 12
  right.level = MultibandLevel{0.5f, 1, 1, 1};
  splitter.Update(left, right, 12 / kFs);
  const std::vector<float> x = Noise(kFrames, 12);
  std::vector<float> bus = Bus(x);
  splitter.Process(&bus, &pool, &array);
  EXPECT_TRUE(bus.empty());
  const std::vector<float>& l = array.BinauralBus(Virtualizer::kLeftEar, k0e90a);
  const std::vector<float>& r = array.BinauralBus(Virtualizer::kRightEar, k40e150a);
  ASSERT_EQ(l.size(), kFrames);
  ASSERT_EQ(r.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_NEAR(l[i], i >= 12 ? 2.0f * x[i - 12] : 0.0f, 1e-6f) << i;
    ASSERT_NEAR(r[i], 0.5f * x[i], 1e-6f) << i;
  }
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    if (d != k0e90a) {
      EXPECT_TRUE(array.BinauralBus(Virtualizer::kLeftEar, HRTFDirection(d)).empty()) << d;
    }
    if (d != k40e150a) {
      EXPECT_TRUE(array.BinauralBus(Virtualizer::kRightEar, HRTFDirection(d)).empty()) << d;
    }
  }
}

// A level with a spectral shape: the ear's bus has, in steady state, the fitted
// gain times the LF ratio squared at DC and times the HF ratio squared at
// Nyquist.
TEST_F(SplitterTest, EarLevelShapesTheSpectrum) {
  const MultibandLevel level{1.5f, 1.0f, 1.0f, 0.25f};
  const DualShelf::Setting fit(level);
  for (int form = 0; form < 2; ++form) {
    BinauralSplitter splitter;
    PanMix left, right;
    left.direction = SpeakerVector(0, 0);
    left.level = level;
    right.direction = SpeakerVector(0, 0);
    splitter.Update(left, right, 0.0f);
    std::vector<float> x(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) x[i] = form == 0 ? 1.0f : (i & 1 ? -1.0f : 1.0f);
    for (int block = 0; block < 20; ++block) {
      Virtualizer fresh(kFrames);  // a new array per block, so the ear buses hold one block only
      std::vector<float> bus = Bus(x);
      splitter.Process(&bus, &pool, &fresh);
      if (block < 19) continue;
      const float ratio = form == 0 ? fit.GainLFRatio() : fit.GainHFRatio();
      const double want = double(fit.Gain()) * ratio * ratio;
      const std::vector<float>& l = fresh.BinauralBus(Virtualizer::kLeftEar, k0e0a);
      ASSERT_EQ(l.size(), kFrames);
      EXPECT_NEAR(std::fabs(l[kFrames - 1]), want, 1e-4 * want) << form;
      const std::vector<float>& r = fresh.BinauralBus(Virtualizer::kRightEar, k0e0a);
      EXPECT_NEAR(std::fabs(r[kFrames - 1]), 1.0, 1e-6) << form;
    }
  }
}

TEST_F(SplitterTest, EmptyBusDoesNothing) {
  BinauralSplitter splitter;
  std::vector<float> empty;
  splitter.Process(&empty, &pool, &array);
  splitter.Process(nullptr, &pool, &array);
  EXPECT_FALSE(splitter.GetCore().Initialised());
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    EXPECT_TRUE(array.BinauralBus(Virtualizer::kLeftEar, HRTFDirection(d)).empty());
    EXPECT_TRUE(array.BinauralBus(Virtualizer::kRightEar, HRTFDirection(d)).empty());
  }
}

// ZeroState makes the next block start as a new splitter does: requested
// delay at once, zeroed ring and filters.
TEST_F(SplitterTest, ZeroStateRestarts) {
  PanMix left, right;
  left.direction = SpeakerVector(0, 0);
  left.level = MultibandLevel{1, 1, 1, 0.3f};
  right.direction = SpeakerVector(0, 0);
  right.level = MultibandLevel{1, 0.5f, 1, 1};
  const std::vector<float> x = Noise(kFrames, 13), y = Noise(kFrames, 14);
  BinauralSplitter used;
  used.Update(left, right, 3 / kFs);
  std::vector<float> bus = Bus(x);
  used.Process(&bus, &pool, &array);
  used.ZeroState();
  used.Update(left, right, -20 / kFs);
  Virtualizer a(kFrames), b(kFrames);
  bus = Bus(y);
  used.Process(&bus, &pool, &a);
  BinauralSplitter fresh;
  fresh.Update(left, right, -20 / kFs);
  bus = Bus(y);
  fresh.Process(&bus, &pool, &b);
  EXPECT_EQ(a.BinauralBus(Virtualizer::kLeftEar, k0e0a), b.BinauralBus(Virtualizer::kLeftEar, k0e0a));
  EXPECT_EQ(a.BinauralBus(Virtualizer::kRightEar, k0e0a), b.BinauralBus(Virtualizer::kRightEar, k0e0a));
}

TEST(BinauralSplitter, StateAndUpdate) {
  BinauralSplitter s;
  EXPECT_EQ(s.Itd(), 0.0f);
  EXPECT_EQ(s.Left().direction.z, -1.0f);
  EXPECT_EQ(s.Right().level.hf, 1.0f);
  s.SetState(DualShelf::State{0.25f, -0.5f});
  DualShelf::State st;
  s.GetState(&st);
  EXPECT_EQ(st.low, 0.25f);
  EXPECT_EQ(st.high, -0.5f);
  DualShelf::State second;
  s.GetCore().SecondFilter().Get(&second);
  EXPECT_EQ(second.low, 0.25f);
  EXPECT_EQ(second.high, -0.5f);
  s.GetState(nullptr);
  PanMix l, r;
  l.direction = Vec3(1, 0, 0);
  r.level = MultibandLevel{2, 2, 2, 2};
  s.Update(l, r, 0.001f);
  EXPECT_EQ(s.Itd(), 0.001f);
  EXPECT_EQ(s.Left().direction.x, 1.0f);
  EXPECT_EQ(s.Right().level.gain, 2.0f);
}

}  // namespace
