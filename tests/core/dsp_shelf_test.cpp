/*
 * Checks the single-sample low and high shelves and the DualShelf that runs them in series, first
 * as bare filters, then as targets of a fit from band levels. Magnitudes are taken both from the
 * coefficients and from filtered sinusoids and held to closed-form values within a relative
 * tolerance. The fit, the change detection in Set and the block forms are mostly held to exact
 * values or bit patterns. Values go in through Set or UpdateGains, which settle the coefficients,
 * while the filter state is a separate item that survives a change of setting and carries from one
 * processing call to the next.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/dsp_dual_shelf.h"
#include "core/dsp_high_shelf.h"
#include "core/dsp_low_shelf.h"
#include "core/simd_SSE.h"
#include "core/filter_test_util.h"

namespace {
using Ondrel::KIV3::DualShelf;
using Ondrel::KIV3::HighShelf;
using Ondrel::KIV3::LowShelf;
using Ondrel::KIV3::MultibandLevel;
using kivtest::Bits;
using kivtest::FirstOrderMagnitude;
using kivtest::FromBits;
using kivtest::MeasuredMagnitude;
using kivtest::Sig;

// A gain and ratio pair used for both shelf types. The shelf reaches g at its flat end, g * r at
// the corner and g * r * r at the shelved end.
struct GR {
  float g, r;
};
// Covers unity, cuts, boosts and a very small gain. All values are positive, which ExpectRel needs
// because it divides by the wanted magnitude.
const GR kSettings[] = {{1.0f, 1.0f}, {1.0f, 0.5f}, {2.0f, 2.0f}, {0.3f, 0.25f}, {1.5f, 4.0f}, {0.01f, 0.8f}};

// Relative tolerance: the float coefficients against the exact analytic values.
constexpr double kCoefTol = 1e-4;
// Float processing of a settled sinusoid against the analytic values.
constexpr double kMeasTol = 2e-4;

// Compares the quotient with 1, so one tolerance fits small and large targets alike: the low shelf
// at DC wants 0.0064 for {0.01, 0.8} and 24 for {1.5, 4}. A wanted value of zero can't be used
// here.
void ExpectRel(double got, double want, double tol, const char* what, GR s) {
  EXPECT_NEAR(got / want, 1.0, tol) << what << " g=" << s.g << " r=" << s.r << " got " << got << " want " << want;
}

// ---- design constants -------------------------------------------------------

TEST(Shelf, CornerConstantsAreSinglePrecisionTangents) {
  // The angle is worked out in double, rounded to float, and only then given to the float tangent.
  // The comparison is exact, so rounding at another step could miss by a bit.
  EXPECT_EQ(LowShelf::kK, std::tan(float(M_PI * 250.0 / 48000.0)));
  EXPECT_EQ(HighShelf::kK, std::tan(float(M_PI * 4000.0 / 48000.0)));
}

TEST(Shelf, DefaultIsIdentity) {
  LowShelf lo;
  HighShelf hi;
  // With b0 = 1, b1 = 0 and a1 = 0 the section has no memory of past samples and passes its input
  // through.
  EXPECT_EQ(lo.B0(), 1.0f);
  EXPECT_EQ(lo.B1(), 0.0f);
  EXPECT_EQ(lo.A1(), 0.0f);
  EXPECT_EQ(hi.B0(), 1.0f);
  LowShelf::Setting ls;
  lo.Get(&ls);
  EXPECT_EQ(ls.gain, 1.0f);
  EXPECT_EQ(ls.ratio, 1.0f);
  DualShelf d;
  DualShelf::Setting s;
  d.Get(&s);
  EXPECT_EQ(s.low.gain, 1.0f);
  EXPECT_EQ(s.low.ratio, 1.0f);
  EXPECT_EQ(s.high.gain, 1.0f);
  EXPECT_EQ(s.high.ratio, 1.0f);
  std::vector<float> x = {0.5f, -1.0f, 3.0f, 1e-30f, -7.25f};
  std::vector<float> y(x.size());
  d.ProcessBlock(x.data(), y.data(), x.size());
  // Vector equality has no tolerance, so the tiny 1e-30 sample must come through exactly as well.
  EXPECT_EQ(x, y);
}

// ---- magnitude responses ------------------------------------------------------

TEST(LowShelf, MagnitudeFromCoefficientsMatchesAnalytic) {
  for (GR s : kSettings) {
    LowShelf f;
    f.Set(LowShelf::Setting{s.g, s.r});
    const double g = s.g, r = s.r;
    // The low shelf applies the ratio twice at DC, once at its corner and not at all at Nyquist.
    // For {0.3, 0.25} that gives 0.01875, 0.075 and 0.3.
    ExpectRel(FirstOrderMagnitude(f.B0(), f.B1(), f.A1(), 0.0), g * r * r, kCoefTol, "DC", s);
    ExpectRel(FirstOrderMagnitude(f.B0(), f.B1(), f.A1(), 250.0), g * r, kCoefTol, "250 Hz", s);
    ExpectRel(FirstOrderMagnitude(f.B0(), f.B1(), f.A1(), 24000.0), g, kCoefTol, "Nyquist", s);
  }
}

TEST(LowShelf, MagnitudeMeasuredFromSinusoidsMatchesAnalytic) {
  for (GR s : kSettings) {
    const double g = s.g, r = s.r;
    const double want[3] = {g * r * r, g * r, g};
    const double hz[3] = {0.0, 250.0, 24000.0};
    for (int k = 0; k < 3; ++k) {
      // A new filter for each frequency, so that no state left by the previous sinusoid leaks into
      // the next measurement.
      LowShelf f;
      f.Set(LowShelf::Setting{s.g, s.r});
      ExpectRel(MeasuredMagnitude([&](float x) { return f.Process(x); }, hz[k]), want[k], kMeasTol, "measured", s);
    }
  }
}

TEST(HighShelf, MagnitudeFromCoefficientsMatchesAnalytic) {
  for (GR s : kSettings) {
    HighShelf f;
    f.Set(HighShelf::Setting{s.g, s.r});
    const double g = s.g, r = s.r;
    // The mirror of the low shelf: only the gain is left at DC and the squared ratio appears at
    // Nyquist. For {1.5, 4} the targets are 1.5, 6 and 24.
    ExpectRel(FirstOrderMagnitude(f.B0(), f.B1(), f.A1(), 0.0), g, kCoefTol, "DC", s);
    ExpectRel(FirstOrderMagnitude(f.B0(), f.B1(), f.A1(), 4000.0), g * r, kCoefTol, "4 kHz", s);
    ExpectRel(FirstOrderMagnitude(f.B0(), f.B1(), f.A1(), 24000.0), g * r * r, kCoefTol, "Nyquist", s);
  }
}

TEST(HighShelf, MagnitudeMeasuredFromSinusoidsMatchesAnalytic) {
  for (GR s : kSettings) {
    const double g = s.g, r = s.r;
    const double want[3] = {g, g * r, g * r * r};
    const double hz[3] = {0.0, 4000.0, 24000.0};
    for (int k = 0; k < 3; ++k) {
      // Fresh state for each frequency, as in the low shelf measurement.
      HighShelf f;
      f.Set(HighShelf::Setting{s.g, s.r});
      ExpectRel(MeasuredMagnitude([&](float x) { return f.Process(x); }, hz[k]), want[k], kMeasTol, "measured", s);
    }
  }
}

TEST(DualShelf, CascadeMagnitudes) {
  // Low gain 1: DC = gain * lf^2, Nyquist = gain * hf^2.
  const float cases[][3] = {{1.0f, 0.5f, 2.0f}, {0.25f, 2.0f, 0.3f}, {3.0f, 1.0f, 1.0f}};
  // Each case is overall gain, low ratio, high ratio. For {1, 0.5, 2} DC gives 1 * 0.25 = 0.25 and
  // Nyquist gives 1 * 4 = 4, because each shelf adds only its own gain at the end it does not
  // shape.
  for (const auto& c : cases) {
    const double g = c[0], lf = c[1], hf = c[2];
    DualShelf d;
    d.Set(DualShelf::Setting(c[0], c[1], c[2]));
    // The sections run in series, so their magnitudes multiply. This reads coefficients only; d
    // filters nothing.
    const auto mag = [&](double hz) {
      return FirstOrderMagnitude(d.Low().B0(), d.Low().B1(), d.Low().A1(), hz) *
             FirstOrderMagnitude(d.High().B0(), d.High().B1(), d.High().A1(), hz);
    };
    EXPECT_NEAR(mag(0.0) / (g * lf * lf), 1.0, 1e-3);
    EXPECT_NEAR(mag(24000.0) / (g * hf * hf), 1.0, 1e-3);
    DualShelf m;
    m.Set(DualShelf::Setting(c[0], c[1], c[2]));
    const double measured = MeasuredMagnitude(
        [&](float x) {
          float y;
          // Feeds blocks of one sample, so the measurement holds only if the state carries over
          // from call to call.
          m.ProcessBlock(&x, &y, 1);
          return y;
        },
        1000.0);
    // 1 kHz lies between the two corners, where the simple products of gain and ratio do not
    // apply, so the measured value is held to the response computed from the coefficients.
    EXPECT_NEAR(measured / mag(1000.0), 1.0, kMeasTol);
  }
}

TEST(DualShelf, ProcessBlockEqualsShelvesInSeriesAndMayRunInPlace) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(300);
  for (float& v : x) v = u(rng);
  const DualShelf::Setting s(0.7f, 0.4f, 1.9f);
  DualShelf d;
  d.Set(s);
  LowShelf lo;
  HighShelf hi;
  lo.Set(s.low);
  hi.Set(s.high);
  std::vector<float> ref(x.size());
  // Low shelf first, then high. The order matters for a bit comparison, since float rounding
  // differs when the sections are swapped.
  for (size_t i = 0; i < x.size(); ++i) ref[i] = hi.Process(lo.Process(x[i]));
  std::vector<float> y = x;
  d.ProcessBlock(y.data(), y.data(), y.size());  // in place
  // Compares bytes, which is stricter than float equality: it would also tell 0.0 from -0.0.
  EXPECT_EQ(0, std::memcmp(ref.data(), y.data(), y.size() * sizeof(float)));

  // ProcessBlockAdd adds the same samples.
  DualShelf a;
  // A new filter rather than d, because d now holds the state left after 300 samples while ref was
  // made from zero state.
  a.Set(s);
  std::vector<float> acc(x.size(), 0.25f);
  a.ProcessBlockAdd(x.data(), acc.data(), acc.size());
  // The expected value is the finished filter output added to 0.25 in one float addition, so the
  // output must be rounded before it is added.
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(Bits(acc[i]), Bits(0.25f + ref[i])) << i;
}

// ---- the fit ------------------------------------------------------------------

struct FitCase {
  // Ordered as overall gain, then the low, mid and high band levels.
  MultibandLevel level;
  // Expected results are kept as text because the number of digits in each literal also sets the
  // precision at which the result is compared.
  const char* gain;
  const char* lf;
  const char* hf;
};

// Reference levels with known fitted values, compared at eight significant digits.
TEST(DualShelfFit, KnownLevels) {
  const FitCase cases[] = {
      {{1, 1, 1, 1}, "1", "1", "1"},
      {{1, 0, 1, 1}, "1.2347432", "0.4502504", "0.9089605"},
      {{1, 1, 1, 16}, "3.9531648", "0.5007604", "1.9439205"},
      {{0, 0, 0, 0}, "1.1754728e-38", "0.9999971", "0.9999962"},
  };
  for (const FitCase& c : cases) {
    const DualShelf::Setting s(c.level);
    // Counts digits from the first non-zero one: "0.4502504" gives 7, since the leading zero is
    // skipped but the inner one counts, and "1" gives 1.
    const auto digits = [](const char* t) {
      // significant digits of a decimal literal like 0.4502504 or 1.1754728e-38
      int n = 0;
      bool lead = true;
      // Stopping at the exponent keeps its digits out of the count; "1.1754728e-38" gives 8, not
      // 10.
      for (const char* p = t; *p && *p != 'e'; ++p) {
        if (*p < '0' || *p > '9') continue;
        if (lead && *p == '0') continue;
        lead = false;
        ++n;
      }
      // A literal made only of zeros would count none, so it asks for one digit.
      return n == 0 ? 1 : n;
    };
    EXPECT_EQ(Sig(s.Gain(), digits(c.gain)), c.gain);
    EXPECT_EQ(Sig(s.GainLFRatio(), digits(c.lf)), c.lf);
    EXPECT_EQ(Sig(s.GainHFRatio(), digits(c.hf)), c.hf);
    // The fit puts the whole gain into the high section and leaves the low section's gain at 1.
    EXPECT_EQ(s.low.gain, 1.0f);
    EXPECT_TRUE(std::isfinite(s.Gain()) && std::isfinite(s.GainLFRatio()) && std::isfinite(s.GainHFRatio()));
  }
}

TEST(DualShelfFit, FlatUnityLevelIsExactIdentity) {
  const DualShelf::Setting s(MultibandLevel{1, 1, 1, 1});
  // Exact equality, not a tolerance: a ratio one bit away from 1 would no longer be the default
  // setting, and the samples below must come out unchanged.
  EXPECT_EQ(s.Gain(), 1.0f);
  EXPECT_EQ(s.GainLFRatio(), 1.0f);
  EXPECT_EQ(s.GainHFRatio(), 1.0f);
  DualShelf d;
  d.Set(s);
  std::vector<float> x = {0.1f, -0.9f, 0.33f, 1.0f, -1.0f, 0.0f, 0.5f};
  std::vector<float> y(x.size());
  d.ProcessBlock(x.data(), y.data(), x.size());
  EXPECT_EQ(x, y);
}

TEST(DualShelfFit, LowBandZeroIsExactNearestFloats) {
  // Here the eight-digit reference values name single floats: the fit hits them exactly.
  const DualShelf::Setting s(MultibandLevel{1, 0, 1, 1});
  // Each literal is rounded to its nearest float, and the fit must land on that very float.
  EXPECT_EQ(s.Gain(), 1.2347432f);
  EXPECT_EQ(s.GainLFRatio(), 0.4502504f);
  EXPECT_EQ(s.GainHFRatio(), 0.9089605f);
}

TEST(DualShelfFit, AllZeroLevelStaysFinite) {
  float g, lf, hf;
  DualShelf::CalculateLogGains(MultibandLevel{0, 0, 0, 0}, &g, &lf, &hf);
  // The natural log of FLT_MIN is about -87.33654, so this log gain lies just below it and its
  // exponential falls just under the smallest normal float.
  EXPECT_EQ(Sig(g, 7), "-87.33656");
  EXPECT_TRUE(std::isfinite(g) && std::isfinite(lf) && std::isfinite(hf));
  const DualShelf::Setting s(MultibandLevel{0, 0, 0, 0});
  // Fails if the thread runs in a mode that flushes subnormals to zero.
  EXPECT_GT(s.Gain(), 0.0f);  // 1.1754728e-38: a subnormal, not 0 (no flush-to-zero here)
  EXPECT_LT(s.Gain(), FLT_MIN);
  // The filter runs on it without NaN.
  DualShelf d;
  d.Set(s);
  // A constant input keeps driving both states, so a NaN or infinity arising in either would show
  // in the outputs.
  std::vector<float> x(64, 1.0f), y(64);
  d.ProcessBlock(x.data(), y.data(), x.size());
  for (float v : y) EXPECT_TRUE(std::isfinite(v));
}

TEST(DualShelfFit, LogGainsAreTheLogsOfTheSetting) {
  const MultibandLevel levels[] = {{1, 0, 1, 1}, {1, 1, 1, 16}, {0.5f, 0.3f, 1.0f, 0.7f}, {2, 1, 1, 1}};
  for (const MultibandLevel& l : levels) {
    float g, lf, hf;
    DualShelf::CalculateLogGains(l, &g, &lf, &hf);
    const DualShelf::Setting s(l);
    // The setting must be the float exponential of the same log values, bit for bit. Another route
    // to the gain, such as one through double, could differ in the last bit.
    EXPECT_EQ(Bits(s.Gain()), Bits(std::exp(g)));
    EXPECT_EQ(Bits(s.GainLFRatio()), Bits(std::exp(lf)));
    EXPECT_EQ(Bits(s.GainHFRatio()), Bits(std::exp(hf)));
  }
}

TEST(DualShelfFit, FlatLevelsGiveGainAndUnitRatios) {
  for (float G : {0.5f, 2.0f, 0.01f}) {
    for (float b : {1.0f, 0.25f, 3.0f}) {
      // With equal bands there is nothing for the shelves to shape, so the common band level joins
      // the overall gain: G = 0.5 and b = 3 give gain 1.5 and both ratios 1. The tolerance allows
      // for rounding in the logs and exponentials.
      const DualShelf::Setting s(MultibandLevel{G, b, b, b});
      EXPECT_NEAR(s.Gain() / (G * b), 1.0, 1e-5);
      EXPECT_NEAR(s.GainLFRatio(), 1.0, 1e-5);
      EXPECT_NEAR(s.GainHFRatio(), 1.0, 1e-5);
    }
  }
}

TEST(DualShelfFit, ClampedBandDoesNotDependOnHowFarBeyondTheClampItLies) {
  // c = 1.3862946 (bits 3FB1721A). With the single-precision ln 4 (3FB17218)
  // the (1, 0, 1, 1) LF ratio would be 3EE68739 instead of the reference 0.4502504
  // (3EE68738); LowBandZeroIsExactNearestFloats pins that.
  EXPECT_EQ(Bits(1.3862946f), 0x3FB1721Au);
  float g1, l1, h1, g2, l2, h2;
  DualShelf::CalculateLogGains(MultibandLevel{1, 0, 1, 1}, &g1, &l1, &h1);
  // The mid level 1 has log 0, so the clamp stops the low band near -1.386, a quarter of the mid
  // level. The log of 1e-6 is about -13.8, so 0 and 1e-6 both end on the same clamped value and
  // the fits agree in every bit.
  DualShelf::CalculateLogGains(MultibandLevel{1, 1e-6f, 1, 1}, &g2, &l2, &h2);
  EXPECT_EQ(Bits(g1), Bits(g2));
  EXPECT_EQ(Bits(l1), Bits(l2));
  EXPECT_EQ(Bits(h1), Bits(h2));
  // Likewise a high band far below the mid band is clamped to M' - c.
  DualShelf::CalculateLogGains(MultibandLevel{1, 1, 1, 1e-6f}, &g1, &l1, &h1);
  DualShelf::CalculateLogGains(MultibandLevel{1, 1, 1, 0}, &g2, &l2, &h2);
  EXPECT_EQ(Bits(g1), Bits(g2));
  EXPECT_EQ(Bits(l1), Bits(l2));
  EXPECT_EQ(Bits(h1), Bits(h2));
}

// ---- Setting interface -----------------------------------------------------------

TEST(DualShelfSetting, ConstructSetGetMultiply) {
  DualShelf::Setting s(2.0f, 0.5f, 3.0f);
  EXPECT_EQ(s.low.gain, 1.0f);
  EXPECT_EQ(s.low.ratio, 0.5f);
  // The gain argument goes to the high section, while the low section starts with gain 1.
  EXPECT_EQ(s.high.gain, 2.0f);
  EXPECT_EQ(s.high.ratio, 3.0f);
  s.low.gain = 7.0f;
  s.Set(4.0f, 0.25f, 0.125f);
  EXPECT_EQ(s.low.gain, 7.0f);  // Set leaves the low gain
  EXPECT_EQ(s.Gain(), 4.0f);
  EXPECT_EQ(s.GainLFRatio(), 0.25f);
  EXPECT_EQ(s.GainHFRatio(), 0.125f);
  float g = 0, lf = 0;
  // A null pointer skips that value, so a caller may ask for just the ones it wants.
  s.Get(&g, &lf, nullptr);
  EXPECT_EQ(g, 4.0f);
  EXPECT_EQ(lf, 0.25f);
  // The accessors return references, so they can be assigned to.
  s.Gain() = 8.0f;
  s.GainLFRatio() = 2.0f;
  s.GainHFRatio() = 0.5f;
  // Multiplies value by value: 8 * 0.5 = 4, 2 * 3 = 6 and 0.5 * 4 = 2. These products are exact in
  // float, which allows the exact comparisons.
  s *= DualShelf::Setting(0.5f, 3.0f, 4.0f);
  EXPECT_EQ(s.Gain(), 4.0f);
  EXPECT_EQ(s.GainLFRatio(), 6.0f);
  EXPECT_EQ(s.GainHFRatio(), 2.0f);
  EXPECT_EQ(s.low.gain, 7.0f);  // untouched by *=
}

// ---- change detection ---------------------------------------------------------------

TEST(DualShelf, SameSettingTwiceIsBitIdentical) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  DualShelf d;
  const DualShelf::Setting s(MultibandLevel{0.8f, 0.3f, 1.0f, 1.7f});
  d.Set(s);
  std::vector<float> x(97), y(97);
  for (float& v : x) v = u(rng);
  d.ProcessBlock(x.data(), y.data(), x.size());  // non-zero states
  DualShelf::State st;
  d.Get(&st);
  // With zero states the comparison below could not tell a Set that clears them from one that
  // leaves them alone, so the test stops here if either is zero.
  ASSERT_NE(st.low, 0.0f);
  ASSERT_NE(st.high, 0.0f);
  unsigned char before[sizeof(DualShelf)];
  // Takes the raw bytes of the whole object, so settings, coefficients and states are all compared
  // at once.
  std::memcpy(before, &d, sizeof d);
  d.Set(s);
  EXPECT_EQ(0, std::memcmp(before, &d, sizeof d));
}

TEST(DualShelf, ChangedGainAloneRecomputesOnlyTheHighSectionAndKeepsStates) {
  DualShelf d;
  DualShelf::Setting s(1.5f, 0.5f, 2.0f);
  d.Set(s);
  std::vector<float> x(50, 0.5f), y(50);
  d.ProcessBlock(x.data(), y.data(), x.size());
  // Copies, not references, since the next Set changes d itself.
  const LowShelf low_before = d.Low();
  const HighShelf high_before = d.High();
  s.Gain() = 0.75f;
  d.Set(s);
  // The gain belongs to the high section, so the low section must keep every byte, its state
  // included.
  EXPECT_EQ(0, std::memcmp(&low_before, &d.Low(), sizeof(LowShelf)));
  EXPECT_NE(Bits(high_before.B0()), Bits(d.High().B0()));
  EXPECT_NE(Bits(high_before.B1()), Bits(d.High().B1()));
  EXPECT_EQ(Bits(high_before.A1()), Bits(d.High().A1()));  // a1 does not depend on the gain
  // The state is kept across the change, so filtering goes on from where it was instead of
  // restarting from silence.
  EXPECT_EQ(Bits(high_before.State()), Bits(d.High().State()));
  HighShelf ref;
  // Designed from scratch with the new gain and the old ratio. Matching it shows that the new
  // coefficients carry no trace of the earlier gain of 1.5.
  ref.UpdateGains(0.75f, 2.0f);
  EXPECT_EQ(Bits(ref.B0()), Bits(d.High().B0()));
  EXPECT_EQ(Bits(ref.B1()), Bits(d.High().B1()));
}

TEST(Shelf, NaNAlwaysCountsAsAChange) {
  // Two quiet NaNs with different payload bits. NaN compares unequal to everything, itself
  // included, so only the payload can show whether the second one was really stored.
  const float nanA = FromBits(0x7FC00001u);
  const float nanB = FromBits(0x7FC00002u);
  ASSERT_TRUE(std::isnan(nanA) && std::isnan(nanB));
  {
    LowShelf f;
    // This overload sets the filter state, not the gains. The value 0.25 is a marker that must
    // outlast the setting changes below.
    f.Set(0.25f);
    f.Set(LowShelf::Setting{nanA, 0.5f});
    LowShelf::Setting got;
    f.Get(&got);
    EXPECT_EQ(Bits(got.gain), 0x7FC00001u);
    EXPECT_TRUE(std::isnan(f.B0()));
    // Same ratio, a NaN gain again: stored and recomputed (the new payload is kept).
    f.Set(LowShelf::Setting{nanB, 0.5f});
    f.Get(&got);
    EXPECT_EQ(Bits(got.gain), 0x7FC00002u);
    EXPECT_EQ(f.State(), 0.25f);  // the state is never reset
    // A stored NaN never equals a finite value either.
    f.Set(LowShelf::Setting{1.0f, 0.5f});
    LowShelf ref;
    ref.UpdateGains(1.0f, 0.5f);
    EXPECT_EQ(Bits(ref.B0()), Bits(f.B0()));
    EXPECT_EQ(Bits(ref.B1()), Bits(f.B1()));
    EXPECT_EQ(Bits(ref.A1()), Bits(f.A1()));
  }
  {
    HighShelf f;
    // Here the NaN is in the ratio instead of the gain, so both compared values are covered
    // between the two shelves.
    f.Set(HighShelf::Setting{2.0f, nanA});
    HighShelf::Setting got;
    f.Get(&got);
    EXPECT_EQ(Bits(got.ratio), 0x7FC00001u);
    f.Set(HighShelf::Setting{2.0f, nanB});
    f.Get(&got);
    EXPECT_EQ(Bits(got.ratio), 0x7FC00002u);
  }
  {
    // Through the DualShelf: a NaN setting, then the same finite setting as before.
    DualShelf d;
    const DualShelf::Setting s(1.2f, 0.7f, 1.3f);
    d.Set(s);
    // Taken after the first Set. The trip through NaN and back must restore this object byte for
    // byte, with no NaN left in coefficients or stored settings.
    DualShelf ref = d;
    DualShelf::Setting n = s;
    n.GainLFRatio() = nanA;
    d.Set(n);
    EXPECT_TRUE(std::isnan(d.Low().B0()));
    d.Set(s);
    EXPECT_EQ(0, std::memcmp(&ref, &d, sizeof d));
  }
}

TEST(Shelf, UpdateGainsRecomputesUnconditionally) {
  LowShelf f;
  // A new filter already holds gain 1 and ratio 1, so the values themselves have not changed. The
  // coefficients must still become those of Design, which takes the corner constant explicitly.
  f.UpdateGains(1.0f, 1.0f);
  LowShelf::Setting got;
  f.Get(&got);
  EXPECT_EQ(got.gain, 1.0f);
  float b0, b1, a1;
  LowShelf::Design(1.0f, 1.0f, LowShelf::kK, &b0, &b1, &a1);
  EXPECT_EQ(Bits(f.B0()), Bits(b0));
  EXPECT_EQ(Bits(f.B1()), Bits(b1));
  EXPECT_EQ(Bits(f.A1()), Bits(a1));
}

TEST(DualShelf, StateSaveRestoreAndZero) {
  DualShelf d;
  d.Set(DualShelf::Setting(1.0f, 0.5f, 2.0f));
  // The same Set name also takes a State, which replaces the two filter memories and leaves the
  // settings as they are.
  d.Set(DualShelf::State{0.125f, -0.5f});
  DualShelf::State st;
  d.Get(&st);
  EXPECT_EQ(st.low, 0.125f);
  EXPECT_EQ(st.high, -0.5f);
  // A copy made before ZeroState, to show that clearing the states leaves the coefficients in
  // place.
  const LowShelf lo = d.Low();
  d.ZeroState();
  d.Get(&st);
  EXPECT_EQ(st.low, 0.0f);
  EXPECT_EQ(st.high, 0.0f);
  EXPECT_EQ(Bits(lo.B0()), Bits(d.Low().B0()));
  DualShelf::Setting s;
  d.Get(&s);
  EXPECT_EQ(s.GainLFRatio(), 0.5f);
  EXPECT_EQ(s.GainHFRatio(), 2.0f);
}

// ---- predicates ---------------------------------------------------------------------

TEST(DualShelf, NeedsEQUnityGain) {
  const float x = 0.9772372f;
  // The answer is true when either shelf's ratio is at or below x. Here 0.5 <= 0.977 in the high
  // shelf is enough, whatever the low one holds.
  EXPECT_TRUE(DualShelf::NeedsEQUnityGain(DualShelf::Setting(1, 1, 0.5f), x));   // high decides
  EXPECT_TRUE(DualShelf::NeedsEQUnityGain(DualShelf::Setting(1, 0.5f, 1), x));   // else low
  EXPECT_TRUE(DualShelf::NeedsEQUnityGain(DualShelf::Setting(1, 1, x), x));      // at x
  EXPECT_FALSE(DualShelf::NeedsEQUnityGain(DualShelf::Setting(1, 1, 1), x));
  EXPECT_FALSE(DualShelf::NeedsEQUnityGain(DualShelf::Setting(1, 2, 4), x));     // boosts
  EXPECT_FALSE(DualShelf::NeedsEQUnityGain(DualShelf::Setting(0.1f, 1, 1), x));  // the gain is not tested
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A comparison with NaN is false, so a NaN ratio never asks for EQ by itself, yet it does not
  // hide a low ratio of 0.5 in the other shelf.
  EXPECT_FALSE(DualShelf::NeedsEQUnityGain(DualShelf::Setting(1, nan, nan), x));
  EXPECT_TRUE(DualShelf::NeedsEQUnityGain(DualShelf::Setting(1, 0.5f, nan), x));
  EXPECT_TRUE(LowShelf::NeedsEQUnityGain(LowShelf::Setting{1, 0.9f}, x));
  EXPECT_FALSE(HighShelf::NeedsEQUnityGain(HighShelf::Setting{1, 1.1f}, x));
}

// Within a section the smaller ratio is divided by the larger, and the sections differ when that
// quotient is at or below x. Ratios 0.5 and 1 give 0.5, which counts as different at 0.9885531;
// 0.995 and 1 give 0.995, which does not. A difference in either section is enough.
TEST(DualShelf, DifferentEQUnityGain) {
  const float x = 0.9885531f;
  using S = DualShelf::Setting;
  // High section decides first.
  EXPECT_TRUE(DualShelf::DifferentEQUnityGain(S(1, 1, 0.5f), S(1, 1, 1.0f), x));
  // High equal, low differs.
  EXPECT_TRUE(DualShelf::DifferentEQUnityGain(S(1, 0.5f, 1), S(1, 1, 1), x));
  // Both close: mn / mx above x.
  EXPECT_FALSE(DualShelf::DifferentEQUnityGain(S(1, 0.995f, 0.995f), S(1, 1, 1), x));
  // Order of a and b does not matter.
  EXPECT_TRUE(DualShelf::DifferentEQUnityGain(S(1, 1, 1), S(1, 1, 0.5f), x));
  // Both ratios 0 in a section: 1 <= x for that section.
  EXPECT_FALSE(HighShelf::DifferentEQUnityGain({1, 0}, {1, 0}, 0.5f));
  // Two zero ratios count as a quotient of 1 rather than 0 / 0, and 1 <= 1 is true because the
  // limit itself is included.
  EXPECT_TRUE(HighShelf::DifferentEQUnityGain({1, 0}, {1, 0}, 1.0f));
  EXPECT_FALSE(DualShelf::DifferentEQUnityGain(S(1, 0, 0), S(1, 0, 0), x));
  // A limit above 1 makes even equal settings count as different, since 1 <= 1.5.
  EXPECT_TRUE(DualShelf::DifferentEQUnityGain(S(1, 0, 0), S(1, 0, 0), 1.5f));
  // One ratio 0: mn / mx = 0 <= x.
  EXPECT_TRUE(LowShelf::DifferentEQUnityGain({1, 0}, {1, 2}, 0.0f));
  // The gains are not compared.
  EXPECT_FALSE(DualShelf::DifferentEQUnityGain(S(0.1f, 1, 1), S(10, 1, 1), x));
}

// Four (SSE) or eight (AVX) shelf pairs side by side in one vector give what
// each gives on its own, bit for bit, outputs and states, for any number of
// lanes in use and a length that is not a whole number of groups of four.
TEST(DualShelf, SideBySideEqualEachOnItsOwn) {
  for (const int width : {4, 8}) {
    // The eight-lane form may run only where the processor supports it, so elsewhere this width is
    // skipped with a message and the test still passes.
    if (width == 8 && !Ondrel::Audio::SIMD::HasEightLaneVectors()) {
      std::printf("no AVX on this processor: the eight-lane form is not run\n");
      continue;
    }
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), lv(0.05f, 2.0f);
    for (int used = 1; used <= width; ++used) {
      // Declared inside the loop, so every count of lanes in use starts with zero states in both
      // sets.
      DualShelf together[8], alone[8];
      for (int k = 0; k < width; ++k) {
        const DualShelf::Setting s(MultibandLevel{lv(rng), lv(rng), lv(rng), lv(rng)});
        together[k].Set(s);
        alone[k].Set(s);
      }
      // Several blocks in a row, so the states left by one block are the starting point of the
      // next in both forms.
      for (int block = 0; block < 3; ++block) {
        // 131 is 32 groups of four plus 3, so the samples after the last whole group are covered
        // too.
        const uint64_t n = 131;
        std::vector<float> a[8], b[8];
        DualShelf* shelves[8] = {};
        float* buffers[8] = {};
        for (int k = 0; k < width; ++k) {
          a[k].resize(n);
          for (float& x : a[k]) x = u(rng);
          // The copy is taken before any filtering. For a lane in use it becomes the reference
          // output; for an unused lane it stays the plain input.
          b[k] = a[k];
          // Every other unused lane still gets a buffer (but no shelf), which
          // must stay untouched as well.
          if (k < used) {
            shelves[k] = &together[k];
            buffers[k] = a[k].data();
            alone[k].ProcessBlock(b[k].data(), b[k].data(), n);
          } else if (k % 2 == 0) {
            // With one lane of four in use, lane 2 gets a buffer without a shelf, and lanes 1 and
            // 3 get neither.
            buffers[k] = a[k].data();
          }
        }
        if (width == 4) {
          DualShelf::ProcessBlocksInPlace4(shelves, buffers, n);
        } else {
          DualShelf::ProcessBlocksInPlace8(shelves, buffers, n);
        }
        for (int k = 0; k < width; ++k) {
          // Covers unused lanes as well: their copy was never filtered, so equality means that
          // nothing was written to them.
          ASSERT_EQ(std::memcmp(a[k].data(), b[k].data(), n * sizeof(float)), 0)
              << "width " << width << " used " << used << " lane " << k;
          // Unused lanes were not passed in as shelves, so only lanes in use have states to
          // compare.
          if (k >= used) continue;
          DualShelf::State sa, sb;
          together[k].Get(&sa);
          alone[k].Get(&sb);
          ASSERT_EQ(Bits(sa.low), Bits(sb.low));
          ASSERT_EQ(Bits(sa.high), Bits(sb.high));
        }
      }
    }
  }
}

}  // namespace
