// The filter designs and the level fit are bit-exact paths: every coefficient
// must come out of the same single-precision operations in the same order.
// These tests write each formula out independently and compare bits over a
// grid, so a reassociated expression (which magnitude checks with a tolerance
// would not notice) fails here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "core/dsp_biquad.h"
#include "core/dsp_dual_shelf.h"
#include "core/dsp_high_shelf.h"
#include "core/dsp_low_shelf.h"

namespace {
using namespace Ondrel::KIV3;

// Comparing bit patterns separates 0.0 from -0.0 and lets a NaN match itself. With g = 0 the low
// shelf's b1 comes out as -0.0, which a float comparison would accept as 0.0.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// The generator is seeded afresh on each call, so the nested loops walk the same 52 values for g
// and r and a failure can be repeated.
std::vector<float> GainGrid() {
  std::vector<float> v = {0.0f, 1e-6f, 0.001f, 0.1f, 0.25f, 0.5f, 0.7071f, 1.0f, 1.5f, 2.0f, 4.0f, 8.0f};
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> d(0.0f, 8.0f);
  for (int i = 0; i < 40; ++i) v.push_back(d(rng));
  return v;
}

TEST(FilterFormulaBits, LowShelfDesign) {
  const float K = 0.016363923f;
  for (float g : GainGrid()) {
    for (float r : GainGrid()) {
      // r divides K here, so zero would make q and d infinite and a1 inf / inf, a NaN. The high
      // shelf only multiplies by r and needs no such skip.
      if (r == 0.0f) continue;
      const float q = K / r;
      const float d = q + 1.0f;
      const float b0 = ((1.0f + r * K) * g) / d;
      const float b1 = ((r * K - 1.0f) * g) / d;
      const float a1 = (q - 1.0f) / d;
      LowShelf s;
      s.UpdateGains(g, r);
      ASSERT_EQ(Bits(s.B0()), Bits(b0)) << g << " " << r;
      ASSERT_EQ(Bits(s.B1()), Bits(b1)) << g << " " << r;
      ASSERT_EQ(Bits(s.A1()), Bits(a1)) << g << " " << r;
    }
  }
}

TEST(FilterFormulaBits, HighShelfDesign) {
  const float K = 0.2679492f;
  for (float g : GainGrid()) {
    for (float r : GainGrid()) {
      const float p = K * r;
      const float r2 = r * r;
      const float b0 = ((p + r2) * g) / (1.0f + p);
      const float b1 = ((p - r2) * g) / (1.0f + p);
      const float a1 = (p - 1.0f) / (1.0f + p);
      HighShelf s;
      s.UpdateGains(g, r);
      ASSERT_EQ(Bits(s.B0()), Bits(b0)) << g << " " << r;
      ASSERT_EQ(Bits(s.B1()), Bits(b1)) << g << " " << r;
      ASSERT_EQ(Bits(s.A1()), Bits(a1)) << g << " " << r;
    }
  }
}

TEST(FilterFormulaBits, LevelFit) {
  const float c = std::bit_cast<float>(0x3FB1721Au);
  // Keeps the logarithm finite when a band or the gain is zero: log(tiny) is about -87.3, not
  // minus infinity.
  const float tiny = 1.17549435e-38f;
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> band(0.0f, 2.0f);
  std::uniform_real_distribution<float> gain(0.0f, 8.0f);
  for (int i = 0; i < 5000; ++i) {
    MultibandLevel lv{gain(rng), band(rng), band(rng), band(rng)};
    // Forces levels far enough apart to reach the clamps below; 16 lies well beyond the drawn
    // range, and i = 0, 77, 154 get both extremes.
    if (i % 7 == 0) lv.lf = 0.0f;
    if (i % 11 == 0) lv.hf = 16.0f;
    const float L = std::log(lv.lf * lv.gain + tiny);
    const float M = std::log(lv.mf * lv.gain + tiny);
    const float H = std::log(lv.gain * lv.hf + tiny);
    // The mid level is only raised, to within c of the louder outer band, and the outer levels are
    // then clamped to Mp - c .. Mp + c. L = -87.3 with M = H = 0 gives Mp = 0, Lp = -c, Hp = 0.
    const float Mp = std::max(H - c, std::max(L - c, M));
    const float Lp = std::min(Mp + c, std::max(Mp - c, L));
    const float Hp = std::min(Mp + c, std::max(Mp - c, H));
    // These weights sum to about 1 and those of the next two rows to about 0, so three equal
    // levels X give gLog near X and both ratios near exp(0) = 1.
    const float gLog = (1.312707f * Mp + (-0.15210554f) * Lp) + (-0.16060129f) * Hp;
    const float lfLog = (-0.6522965f * Mp + 0.5756002f * Lp) + 0.0766963f * Hp;
    const float hfLog = (-0.61719483f * Mp + 0.06885522f * Lp) + 0.54833966f * Hp;
    float g = 0, l = 0, h = 0;
    DualShelf::CalculateLogGains(lv, &g, &l, &h);
    ASSERT_EQ(Bits(g), Bits(gLog)) << i;
    ASSERT_EQ(Bits(l), Bits(lfLog)) << i;
    ASSERT_EQ(Bits(h), Bits(hfLog)) << i;
    const DualShelf::Setting s(lv);
    ASSERT_EQ(Bits(s.Gain()), Bits(std::exp(gLog))) << i;
    ASSERT_EQ(Bits(s.GainLFRatio()), Bits(std::exp(lfLog))) << i;
    ASSERT_EQ(Bits(s.GainHFRatio()), Bits(std::exp(hfLog))) << i;
  }
}

TEST(FilterFormulaBits, ButterworthDesign) {
  for (int type = 0; type <= 1; ++type) {
    for (float f = 5.0f; f < 24000.0f; f *= 1.07f) {
      const float x = f / 48000.0f * 3.1415927f;
      const float C = std::cos(x) / std::sin(x);
      const float e = (1.4142135f * C + C * C) + 1.0f;
      const float a1 = ((-2.0f * C) * C + 2.0f) / e;
      const float a2 = (((C * -1.4142135f) + C * C) + 1.0f) / e;
      // Type 0 weights 1, 2, 1 cancel at Nyquist (1 - 2 + 1), a low-pass; type 1 weights 1, -2, 1
      // cancel at DC, a high-pass.
      const float b0 = type == 0 ? 1.0f / e : (C * C) / e;
      const float b1 = type == 0 ? 2.0f / e : ((-2.0f * C) * C) / e;
      const float b2 = type == 0 ? 1.0f / e : (C * C) / e;
      const Biquad bq(Biquad::Setting{type, f});
      ASSERT_EQ(Bits(bq.a1), Bits(a1)) << f;
      ASSERT_EQ(Bits(bq.a2), Bits(a2)) << f;
      ASSERT_EQ(Bits(bq.b0), Bits(b0)) << f;
      ASSERT_EQ(Bits(bq.b1), Bits(b1)) << f;
      ASSERT_EQ(Bits(bq.b2), Bits(b2)) << f;
    }
  }
}

TEST(FilterFormulaBits, BiquadRefusesNaNFrequency) {
  Biquad bq(Biquad::Setting{0, 600.0f});
  const Biquad before = bq;
  // The earlier valid design must survive, since NaN coefficients would turn every later output
  // into NaN.
  bq.Set(Biquad::Setting{0, std::nanf("")});
  EXPECT_EQ(Bits(bq.a1), Bits(before.a1));
  EXPECT_EQ(Bits(bq.b0), Bits(before.b0));
  EXPECT_TRUE(std::isfinite(bq.a2));
}

}  // namespace
