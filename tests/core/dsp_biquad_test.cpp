/*
 * Checks a second-order filter section in two ways: the coefficients are evaluated as a frequency
 * response through Mag, and samples are run through Process. The sinusoid test links the two,
 * since it expects the same corner and end-point levels from processed signals as from the
 * coefficients. The remaining tests cover what Set may touch: it replaces coefficients, keeps the
 * running states w1 and w2, and leaves the whole object alone when the frequency is out of range.
 * Frequencies are in Hz, with Nyquist at 24000.
 */
#include "core/dsp_biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/filter_test_util.h"

namespace {
using Ondrel::KIV3::Biquad;
using kivtest::BiquadMagnitude;
using kivtest::Bits;
using kivtest::Db;
using kivtest::MeasuredMagnitude;

// -3.0103 dB: 20 log10(1 / sqrt 2).
constexpr double kCornerDb = -3.0103;

double Mag(const Biquad& f, double hz) { return BiquadMagnitude(f.a1, f.a2, f.b0, f.b1, f.b2, hz); }

bool SameBits(const Biquad& a, const Biquad& b) { return std::memcmp(&a, &b, sizeof(Biquad)) == 0; }

const float kFrequencies[] = {100.0f, 600.0f, 1000.0f, 4000.0f, 12000.0f, 20000.0f};

TEST(Biquad, Construction) {
  const Biquad z;
  EXPECT_EQ(z.a1, 0.0f);
  EXPECT_EQ(z.a2, 0.0f);
  EXPECT_EQ(z.b0, 0.0f);
  EXPECT_EQ(z.b1, 0.0f);
  EXPECT_EQ(z.b2, 0.0f);
  EXPECT_EQ(z.w1, 0.0f);
  EXPECT_EQ(z.w2, 0.0f);
  // With zero coefficients a default section mutes its input; it does not pass it through.
  Biquad silent;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(silent.Process(1.0f), 0.0f);

  // The reverb unit's low cut, in the raw constructor's order.
  const Biquad raw(-1.9862211f, 0.98842847f, 0.99604386f, -1.9862211f, 0.9923846f);
  EXPECT_EQ(raw.a1, -1.9862211f);
  EXPECT_EQ(raw.a2, 0.98842847f);
  EXPECT_EQ(raw.b0, 0.99604386f);
  EXPECT_EQ(raw.b1, -1.9862211f);
  EXPECT_EQ(raw.b2, 0.9923846f);
  EXPECT_EQ(raw.w1, 0.0f);
  EXPECT_EQ(raw.w2, 0.0f);
  // "0 dB at 0 Hz and at the Nyquist frequency and -10 dB at 360 Hz".
  EXPECT_NEAR(Db(Mag(raw, 0.0)), 0.0, 0.01);
  EXPECT_NEAR(Db(Mag(raw, 24000.0)), 0.0, 0.01);
  EXPECT_NEAR(Db(Mag(raw, 360.0)), -10.0, 0.1);

  const Biquad lp(Biquad::Setting{Biquad::kLowPass, 600.0f});
  Biquad lp2;
  lp2.Set(Biquad::Setting{Biquad::kLowPass, 600.0f});
  EXPECT_TRUE(SameBits(lp, lp2));
  // 24000 is the first frequency refused at the top, so the object stays as the default
  // constructor leaves it.
  const Biquad refused(Biquad::Setting{Biquad::kLowPass, 24000.0f});
  EXPECT_TRUE(SameBits(refused, Biquad()));
}

TEST(Biquad, ButterworthLowPassMagnitudes) {
  for (float f : kFrequencies) {
    Biquad b;
    b.Set(Biquad::Setting{Biquad::kLowPass, f});
    EXPECT_NEAR(Db(Mag(b, 0.0)), 0.0, 0.005) << f;
    EXPECT_NEAR(Db(Mag(b, f)), kCornerDb, 0.005) << f;
    EXPECT_LT(Mag(b, 24000.0), 1e-6) << f;  // the double zero at Nyquist
    EXPECT_LT(Mag(b, (f + 24000.0) / 2), Mag(b, f)) << f;  // falling above the corner
  }
}

TEST(Biquad, ButterworthHighPassMagnitudes) {
  for (float f : kFrequencies) {
    Biquad b;
    b.Set(Biquad::Setting{Biquad::kHighPass, f});
    EXPECT_LT(Mag(b, 0.0), 1e-6) << f;  // the double zero at DC
    EXPECT_NEAR(Db(Mag(b, f)), kCornerDb, 0.005) << f;
    EXPECT_NEAR(Db(Mag(b, 24000.0)), 0.0, 0.005) << f;
  }
}

TEST(Biquad, MeasuredMagnitudesFromProcessedSinusoids) {
  for (float f : {600.0f, 1000.0f, 4000.0f, 12000.0f}) {
    for (int type : {0, 1}) {
      // A new filter for each measurement keeps the states of one sinusoid from leaking into the
      // next.
      const auto measure = [&](double hz) {
        Biquad b(Biquad::Setting{type, f});
        return MeasuredMagnitude([&](float x) { return b.Process(x); }, hz);
      };
      const double dc = measure(0.0), corner = measure(f), nyq = measure(24000.0);
      if (type == 0) {
        EXPECT_NEAR(Db(dc), 0.0, 0.01) << f;
        EXPECT_LT(nyq, 1e-4) << f;
      } else {
        EXPECT_LT(dc, 1e-4) << f;
        EXPECT_NEAR(Db(nyq), 0.0, 0.01) << f;
      }
      EXPECT_NEAR(Db(corner), kCornerDb, 0.01) << "type " << type << " f " << f;
    }
  }
}

TEST(Biquad, UnityGainSumsAt600Hz) {
  Biquad lp(Biquad::Setting{Biquad::kLowPass, 600.0f});
  // At DC the response is (b0 + b1 + b2) / (1 + a1 + a2), so unity gain means that the two sums
  // are equal. At Nyquist the odd terms change sign, which gives the high-pass check below. Its
  // sums are near 3.8 and those here near 0.006, hence its wider tolerance.
  EXPECT_NEAR(lp.b0 + lp.b1 + lp.b2, 1.0f + lp.a1 + lp.a2, 1e-6f);
  Biquad hp(Biquad::Setting{Biquad::kHighPass, 600.0f});
  EXPECT_NEAR(hp.b0 - hp.b1 + hp.b2, 1.0f - hp.a1 + hp.a2, 1e-5f);
}

TEST(Biquad, RefusedSettingsChangeNothing) {
  Biquad b(Biquad::Setting{Biquad::kHighPass, 600.0f});
  // Nonzero states make a refusal that clears them visible in the byte comparison.
  b.w1 = 0.25f;
  b.w2 = -0.5f;
  const Biquad before = b;
  for (float f : {0.0f, -0.0f, -1.0f, -600.0f, 24000.0f, 30000.0f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    // Type 2 is neither low-pass nor high-pass; the range check on the frequency must come first
    // for it too.
    for (int type : {0, 1, 2}) {
      b.Set(Biquad::Setting{type, f});
      EXPECT_TRUE(SameBits(b, before)) << "type " << type << " f " << f;
    }
  }
  // Just inside the range is accepted.
  b.Set(Biquad::Setting{Biquad::kLowPass, 23999.0f});
  EXPECT_FALSE(SameBits(b, before));
}

TEST(Biquad, OtherTypeChangesOnlyA1AndA2) {
  Biquad b(Biquad::Setting{Biquad::kLowPass, 600.0f});
  b.w1 = 0.125f;
  b.w2 = 0.0625f;
  const Biquad before = b;
  // An unknown type still gets new a1 and a2, because these depend on the frequency alone: they
  // match those of a 3000 Hz high-pass. The b values stay those of the 600 Hz low-pass.
  b.Set(Biquad::Setting{2, 3000.0f});
  const Biquad hp3k(Biquad::Setting{Biquad::kHighPass, 3000.0f});
  EXPECT_EQ(Bits(b.a1), Bits(hp3k.a1));
  EXPECT_EQ(Bits(b.a2), Bits(hp3k.a2));
  EXPECT_NE(Bits(b.a1), Bits(before.a1));
  EXPECT_NE(Bits(b.a2), Bits(before.a2));
  EXPECT_EQ(Bits(b.b0), Bits(before.b0));
  EXPECT_EQ(Bits(b.b1), Bits(before.b1));
  EXPECT_EQ(Bits(b.b2), Bits(before.b2));
  EXPECT_EQ(Bits(b.w1), Bits(before.w1));
  EXPECT_EQ(Bits(b.w2), Bits(before.w2));
}

TEST(Biquad, SetKeepsStates) {
  Biquad b(Biquad::Setting{Biquad::kLowPass, 600.0f});
  for (int i = 0; i < 37; ++i) b.Process(std::sin(0.2f * float(i)));
  const float w1 = b.w1, w2 = b.w2;
  ASSERT_NE(w1, 0.0f);
  ASSERT_NE(w2, 0.0f);
  b.Set(Biquad::Setting{Biquad::kHighPass, 900.0f});
  EXPECT_EQ(Bits(b.w1), Bits(w1));
  EXPECT_EQ(Bits(b.w2), Bits(w2));
  // The next output uses the kept states.
  Biquad fresh(Biquad::Setting{Biquad::kHighPass, 900.0f});
  // With zero input the output comes from the states alone, so the fresh filter gives zero and the
  // kept one does not.
  EXPECT_NE(Bits(b.Process(0.0f)), Bits(fresh.Process(0.0f)));
}

TEST(Biquad, ProcessIsDirectFormTwoInOrder) {
  Biquad b(Biquad::Setting{Biquad::kLowPass, 1000.0f});
  float w1 = 0, w2 = 0;
  for (int i = 0; i < 200; ++i) {
    const float x = std::cos(0.3f * float(i)) * 0.7f;
    // The brackets fix the order of rounding. Grouping the terms in another way could change the
    // last bit and fail the comparison of bits below.
    const float w = (x - b.a1 * w1) - b.a2 * w2;
    const float y = (b.b0 * w + b.b1 * w1) + b.b2 * w2;
    w2 = w1;
    w1 = w;
    EXPECT_EQ(Bits(b.Process(x)), Bits(y)) << i;
  }
}

}  // namespace
