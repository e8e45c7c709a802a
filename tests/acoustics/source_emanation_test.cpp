#include "acoustics/source_emanation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {
using namespace Ondrel::KIV3;

constexpr double kPi = 3.14159265358979323846;

DualConeRadiationProperties Radiation(float inner, float outer, MultibandLevel outer_gain) {
  DualConeRadiationProperties r;
  r.inner_span_degrees = inner;
  r.outer_span_degrees = outer;
  r.outer_gain = outer_gain;
  return r;
}

MultibandLevel Uniform(float g) { return MultibandLevel{g, g, g, g}; }

MultibandLevel Emanation(const DualConeRadiationProperties& r) {
  MultibandLevel out{-1.0f, -1.0f, -1.0f, -1.0f};
  EXPECT_EQ(CalculateEmanation(r, &out), QNResult_Ok);
  return out;
}

// The pattern's gain at angle theta (radians) from the facing axis, from the
// cone spans in degrees.
double PatternGain(double theta, double inner_span, double outer_span, double g) {
  const double ti = inner_span * kPi / 360.0;
  const double to = outer_span * kPi / 360.0;
  if (theta <= ti) return 1.0;
  if (theta >= to) return g;
  return 1.0 + (g - 1.0) * (theta - ti) / (to - ti);
}

// RMS of the gain over the sphere, integrated over a grid of directions: each
// cell of a (z, azimuth) grid has equal area (Archimedes), and the gain is
// taken at the angle between the cell's centre and the facing axis -z. The
// pattern is symmetric about z, so a few sectors suffice; the rings are fine
// enough to resolve transition zones a hundredth of a degree wide.
double SphereRms(double inner_span, double outer_span, double g) {
  constexpr int kRings = 100000;
  constexpr int kSectors = 2;
  double sum = 0.0;
  for (int i = 0; i < kRings; ++i) {
    const double u = -1.0 + (i + 0.5) * 2.0 / kRings;  // z coordinate, uniform in area
    const double rho = std::sqrt(1.0 - u * u);
    for (int j = 0; j < kSectors; ++j) {
      const double phi = (j + 0.5) * 2.0 * kPi / kSectors;
      const double dir[3] = {rho * std::cos(phi), rho * std::sin(phi), u};
      const double theta = std::acos(-dir[2]);  // angle to -z
      const double gain = PatternGain(theta, inner_span, outer_span, g);
      sum += gain * gain;
    }
  }
  return std::sqrt(sum / (kRings * kSectors));
}

struct SpansCase {
  const char* name;
  float inner;
  float outer;
  MultibandLevel outer_gain;
  MultibandLevel expected;
};

class EmanationSpans : public ::testing::TestWithParam<SpansCase> {};

TEST_P(EmanationSpans, MatchesTheRmsOfThePattern) {
  const SpansCase& c = GetParam();
  const MultibandLevel e = Emanation(Radiation(c.inner, c.outer, c.outer_gain));
  EXPECT_NEAR(e.gain, c.expected.gain, 1e-4);
  EXPECT_NEAR(e.lf, c.expected.lf, 1e-4);
  EXPECT_NEAR(e.mf, c.expected.mf, 1e-4);
  EXPECT_NEAR(e.hf, c.expected.hf, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmanationSpans,
    ::testing::Values(
        // The default radiation of a point source.
        SpansCase{"DefaultRadiation", 50, 340, {1, 0.65f, 0.4f, 0.08f}, {1, 0.8473f, 0.7466f, 0.6339f}},
        // The whole sphere lies outside the outer cone: each component is its own gain,
        // not the product of the broadband gain and the band factor.
        SpansCase{"NoConesGiveOuterGain", 0, 0, {0.5f, 0.5f, 0.25f, 0}, {0.5f, 0.5f, 0.25f, 0}},
        // The whole sphere lies inside the inner cone.
        SpansCase{"FullInnerConeGivesOne", 360, 360, {0.1f, 0.2f, 0.3f, 0}, {1, 1, 1, 1}},
        // Half-angle 45 degrees, no transition: sqrt((g^2 (1 + cos 45) + (1 - cos 45)) / 2).
        SpansCase{"NoTransitionZone", 90, 90, Uniform(0.5f), Uniform(0.5999f)},
        // Gain falls linearly from 1 ahead to 0 behind.
        SpansCase{"LinearFrontToBack", 0, 360, Uniform(0), Uniform(0.5453f)},
        // Unity outer gain is omnidirectional whatever the spans.
        SpansCase{"UnityOuterGain", 10, 200, Uniform(1), Uniform(1)},
        SpansCase{"UnityOuterGainNarrow", 0, 0, Uniform(1), Uniform(1)}),
    [](const ::testing::TestParamInfo<SpansCase>& info) { return std::string(info.param.name); });

struct IntegrationCase {
  float inner;
  float outer;
  float g;
};

class EmanationIntegration : public ::testing::TestWithParam<IntegrationCase> {};

// Against a direct numerical integration of gain^2 over the sphere.
TEST_P(EmanationIntegration, MatchesNumericalSphereIntegral) {
  const IntegrationCase& c = GetParam();
  const MultibandLevel e = Emanation(Radiation(c.inner, c.outer, Uniform(c.g)));
  const double expected = SphereRms(c.inner, c.outer, c.g);
  EXPECT_NEAR(e.gain, expected, 1e-4) << "spans " << c.inner << ", " << c.outer << ", g " << c.g;
  EXPECT_EQ(e.gain, e.lf);
  EXPECT_EQ(e.gain, e.mf);
  EXPECT_EQ(e.gain, e.hf);
}

INSTANTIATE_TEST_SUITE_P(Patterns, EmanationIntegration,
                         ::testing::Values(IntegrationCase{50, 340, 0.08f}, IntegrationCase{50, 340, 0.65f},
                                           IntegrationCase{0, 360, 0}, IntegrationCase{30, 60, 0},
                                           IntegrationCase{120, 300, 0.3f}, IntegrationCase{0, 90, 0.9f},
                                           IntegrationCase{200, 360, 0.2f}, IntegrationCase{10, 11, 0},
                                           IntegrationCase{60, 75, 0.5f}, IntegrationCase{0, 20, 0}),
                         [](const ::testing::TestParamInfo<IntegrationCase>& info) {
                           const IntegrationCase& c = info.param;
                           return "Inner" + std::to_string(int(c.inner)) + "Outer" + std::to_string(int(c.outer)) +
                                  "GainPercent" + std::to_string(int(c.g * 100.0f + 0.5f));
                         });

// Cones that differ by a small angle have a steep transition zone. Whatever
// the spans, the RMS of a gain that lies between g and 1 lies between g and 1,
// and its square (the energy) stays close to the integral over the sphere. The
// energy is compared because a tiny cone with g = 0 has an RMS that is the
// square root of a very small energy.
TEST(Emanation, NearlyEqualSpansStayWithinTheGainRange) {
  const float kInner[] = {0.0f, 10.0f, 45.0f, 90.0f, 180.0f, 300.0f, 359.0f};
  const float kStep[] = {0.0001f, 0.001f, 0.01f, 0.1f, 0.5f, 2.0f, 8.0f, 16.0f, 20.0f};
  const float kGain[] = {0.0f, 0.2f, 0.5f, 0.95f};
  for (float inner : kInner) {
    for (float step : kStep) {
      const float outer = inner + step;
      if (outer > 360.0f) continue;
      for (float g : kGain) {
        const MultibandLevel e = Emanation(Radiation(inner, outer, Uniform(g)));
        SCOPED_TRACE(::testing::Message() << "spans " << inner << ", " << outer << ", g " << g);
        ASSERT_TRUE(std::isfinite(e.gain));
        EXPECT_GE(e.gain, g - 1e-5f);
        EXPECT_LE(e.gain, 1.0f + 1e-5f);
        const double rms = SphereRms(inner, outer, g);
        EXPECT_NEAR(double(e.gain) * e.gain, rms * rms, 2e-5);
      }
    }
  }
}

// A wider transition or a higher outer gain can only add energy.
TEST(Emanation, GrowsWithOuterSpanAndOuterGain) {
  float previous = 0.0f;
  for (float outer = 40.0f; outer <= 360.0f; outer += 20.0f) {
    const float e = Emanation(Radiation(40.0f, outer, Uniform(0.1f))).gain;
    EXPECT_GT(e, previous) << "outer " << outer;
    previous = e;
  }
  previous = 0.0f;
  for (float g = 0.0f; g < 1.0f; g += 0.125f) {
    const float e = Emanation(Radiation(50.0f, 340.0f, Uniform(g))).gain;
    EXPECT_GT(e, previous) << "g " << g;
    previous = e;
  }
}

TEST(Emanation, NullOutputIsRejected) {
  EXPECT_EQ(CalculateEmanation(DualConeRadiationProperties{}, nullptr), QNResult_InvalidParam);
}

}  // namespace
