#include "acoustics/binaural_settings.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "acoustics/acoustic_head.h"
#include "core/dsp_dual_shelf.h"

namespace {
using namespace Ondrel::KIV3;

constexpr double kPi = 3.14159265358979323846;
constexpr double kC = 343.0;       // speed of sound, m/s
constexpr double kRef = 1.5;       // reference sphere radius, m
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- An independent spherical head, in double ----------------------------------

struct D3 {
  double x, y, z;
};
D3 Sub(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 Scale(D3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Len(D3 a) { return std::sqrt(Dot(a, a)); }
D3 Cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
D3 ToD3(const Vec3& v) { return {v.x, v.y, v.z}; }

// The ears sit on the head's surface; the head's radius is their distance from
// the centre.
const D3 kEarL = ToD3(Vec3(AcousticHead::kHeadCenterToEarLPos));
const D3 kEarR = ToD3(Vec3(AcousticHead::kHeadCenterToEarRPos));
const double kA = Len(kEarR);

// Path from a source s to an ear on a rigid sphere: straight when the ear sees
// the source (the source lies beyond the tangent plane at the ear), else the
// tangent from the source to the sphere plus the great-circle arc from the
// tangent point to the ear (Woodworth's model, finite distance).
double EarPath(D3 s, D3 ear) {
  const D3 n = Scale(ear, 1.0 / Len(ear));
  const double d = Len(s);
  if (Dot(s, n) >= kA) return Len(Sub(s, ear));
  const double angle = std::acos(Dot(s, n) / d);  // between the source and the ear axis
  return std::sqrt(d * d - kA * kA) + kA * (angle - std::acos(kA / d));
}
double Itd(D3 s) { return (EarPath(s, kEarL) - EarPath(s, kEarR)) / kC; }

D3 Direction(double azimuth_deg, double elevation_deg) {
  const double az = azimuth_deg * kPi / 180, el = elevation_deg * kPi / 180;
  return {std::cos(el) * std::sin(az), std::sin(el), -std::cos(el) * std::cos(az)};  // azimuth toward the right
}

PointSourceImageSettings Settings(const Vec3& p, const DistanceProperties& dist = DistanceProperties{}) {
  PointSourceImageSettings s;
  s.delay = -7.0f;  // left to the caller
  s.pan.level = MultibandLevel{-7, -7, -7, -7};
  BinauralSettings::CalculateBinauralSettings(p, dist, s);
  return s;
}

double Db(double ratio) { return 20.0 * std::log10(ratio); }

bool Finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Finite(const MultibandLevel& l) {
  return std::isfinite(l.gain) && std::isfinite(l.lf) && std::isfinite(l.mf) && std::isfinite(l.hf);
}
bool Finite(const PointSourceImageSettings& s) {
  return std::isfinite(s.delay_left) && std::isfinite(s.delay_right) && Finite(s.pan_left.direction) &&
         Finite(s.pan_right.direction) && Finite(s.pan.direction) && Finite(s.pan_left.level) &&
         Finite(s.pan_right.level);
}

// ---- Binaural settings ---------------------------------------------------------

TEST(BinauralSettingsTest, TwoMetresAhead) {
  const PointSourceImageSettings s = Settings(Vec3(0, 0, -2));
  EXPECT_NEAR(s.delay_left, 0.0058309f, 1e-7f);
  EXPECT_EQ(s.delay_left, s.delay_right);  // no time difference straight ahead
  // Default distance properties (1, FLT_MAX, 1): 1 / (1 + 1) at 2 m.
  for (const MultibandLevel& l : {s.pan_left.level, s.pan_right.level}) {
    EXPECT_FLOAT_EQ(l.gain, 0.5f);
    EXPECT_EQ(l.lf, 1.0f);
    EXPECT_EQ(l.mf, 1.0f);
    EXPECT_EQ(l.hf, 1.0f);
  }
  EXPECT_EQ(s.pan.direction.x, 0.0f);
  EXPECT_EQ(s.pan.direction.y, 0.0f);
  EXPECT_EQ(s.pan.direction.z, -1.0f);
  // Each ear looks at the source from its own side of the head.
  EXPECT_NEAR(s.pan_left.direction.x, -0.01767f, 2e-5f);
  EXPECT_NEAR(s.pan_right.direction.x, 0.01767f, 2e-5f);
  EXPECT_NEAR(s.pan_left.direction.y, 0.00157f, 1e-5f);
  EXPECT_NEAR(s.pan_right.direction.z, -0.99984f, 1e-5f);
  // Fields the caller owns are left alone.
  EXPECT_EQ(s.delay, -7.0f);
  EXPECT_EQ(s.pan.level.gain, -7.0f);
}

TEST(BinauralSettingsTest, TwoMetresRight) {
  const PointSourceImageSettings s = Settings(Vec3(2, 0, 0));
  EXPECT_NEAR(s.delay_right, 2.0 / kC, 1e-8);     // the near ear: no extra delay
  EXPECT_NEAR(s.delay_left, 0.0065742, 1e-7);     // the far ear: around the head
  EXPECT_NEAR(s.delay_left - s.delay_right, 0.00074327, 1e-7);
  EXPECT_NEAR(s.delay_left - s.delay_right, Itd({2, 0, 0}), 1e-8);
}

// The time difference over directions and distances, against the spherical
// head computed here in double. The shorter delay is always the distance
// delay from the head centre, the other one adds the time difference.
TEST(BinauralSettingsTest, TimeDifferenceMatchesSphericalHead) {
  const double distances[] = {0.2, 0.5, 1.0, 1.4999, 1.5, 2.0, 5.0, 20.0, 300.0};
  for (double d : distances) {
    for (double el = -75; el <= 75; el += 25) {
      for (double az = -180; az < 180; az += 15) {
        const D3 s = Scale(Direction(az, el), d);
        const PointSourceImageSettings out =
            Settings(Vec3(static_cast<float>(s.x), static_cast<float>(s.y), static_cast<float>(s.z)));
        const double expected = Itd(s);
        const double got = double(out.delay_left) - double(out.delay_right);
        // Single-precision paths: a few ulp of the distance.
        ASSERT_NEAR(got, expected, 4e-8 + d * 1e-9) << "d " << d << " az " << az << " el " << el;
        ASSERT_NEAR(std::min(out.delay_left, out.delay_right), d / kC, 1e-7 + d * 1e-7) << d;
      }
    }
  }
}

// Each ear's pan direction points at where the ear's line of sight to the
// source crosses the 1.5 m reference sphere.
TEST(BinauralSettingsTest, EarPansCrossTheReferenceSphere) {
  const double distances[] = {0.2, 0.8, 1.4999, 1.5, 3.0, 50.0};
  for (double d : distances) {
    for (double el = -60; el <= 60; el += 30) {
      for (double az = -180; az < 180; az += 30) {
        const D3 s = Scale(Direction(az, el), d);
        const PointSourceImageSettings out =
            Settings(Vec3(static_cast<float>(s.x), static_cast<float>(s.y), static_cast<float>(s.z)));
        const struct {
          const char* name;
          D3 ear;
          D3 pan;
        } ears[] = {{"left", kEarL, ToD3(out.pan_left.direction)}, {"right", kEarR, ToD3(out.pan_right.direction)}};
        for (const auto& e : ears) {
          EXPECT_NEAR(Len(e.pan), 1.0, 1e-6) << e.name;
          const D3 crossing = Scale(e.pan, kRef);
          const D3 sight = Sub(s, e.ear);
          const D3 seen = Sub(crossing, e.ear);
          // Same line, same way.
          EXPECT_LT(Len(Cross(sight, seen)) / (Len(sight) * Len(seen)), 2e-6)
              << e.name << " d " << d << " az " << az << " el " << el;
          EXPECT_GT(Dot(sight, seen), 0.0) << e.name;
        }
      }
    }
  }
  // On the reference sphere itself both ears point at the source.
  const PointSourceImageSettings on = Settings(Vec3(0.6f, 0.0f, -1.2f) * (1.5f / Vec3(0.6f, 0.0f, -1.2f).Mag()));
  EXPECT_NEAR(on.pan_left.direction.x, on.pan.direction.x, 1e-6f);
  EXPECT_NEAR(on.pan_right.direction.z, on.pan.direction.z, 1e-6f);
}

TEST(BinauralSettingsTest, SourceAtTheHeadCentre) {
  const DistanceProperties dist{1.0f, FLT_MAX, 1.0f};
  const PointSourceImageSettings s = Settings(Vec3(0, 0, 0), dist);
  ASSERT_TRUE(Finite(s));
  for (const Vec3& v : {s.pan_left.direction, s.pan_right.direction, s.pan.direction}) {
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_EQ(v.z, 0.0f);
  }
  EXPECT_EQ(s.delay_left, 0.0f);
  EXPECT_EQ(s.delay_right, 0.0f);
  // Both ears get the in-head colouring: the level fit of (1, 1, 0.94, 0.53).
  float g0, lf0, hf0;
  DualShelf::CalculateLogGains(MultibandLevel{1.0f, 1.0f, 0.94f, 0.53f}, &g0, &lf0, &hf0);
  for (const MultibandLevel& l : {s.pan_left.level, s.pan_right.level}) {
    EXPECT_FLOAT_EQ(l.gain, std::exp(g0));  // distance gain 1 at 0 m
    EXPECT_FLOAT_EQ(l.lf, std::exp(lf0));
    EXPECT_EQ(l.mf, 1.0f);
    EXPECT_FLOAT_EQ(l.hf, std::exp(hf0));
  }
  // The colouring is a gentle high-frequency roll-off.
  EXPECT_NEAR(s.pan_left.level.gain * s.pan_left.level.lf, 1.0f, 0.05f);
  EXPECT_LT(s.pan_left.level.gain * s.pan_left.level.hf, 0.8f);

  // The distance gain still applies on the gain component.
  const PointSourceImageSettings quiet = Settings(Vec3(0, 0, 0), DistanceProperties{0.0f, FLT_MAX, 1.0f});
  EXPECT_FLOAT_EQ(quiet.pan_left.level.gain, std::exp(g0));  // minimum 0, distance 0: gain 1
}

// Inside the head the image collapses toward the centre: at a fraction v of
// the head radius, directions and time difference are v times those at the
// radius.
TEST(BinauralSettingsTest, InsideTheHeadShrinksTowardTheCentre) {
  const Vec3 dir = Vec3(0.6f, 0.3f, -0.74f).Normalize();
  const PointSourceImageSettings at_radius = Settings(dir * BinauralSettings::kHeadRadius);
  const float fractions[] = {0.25f, 0.5f, 0.9f};
  for (float v : fractions) {
    const PointSourceImageSettings in = Settings(dir * (BinauralSettings::kHeadRadius * v));
    ASSERT_TRUE(Finite(in));
    EXPECT_NEAR(in.pan_left.direction.x, at_radius.pan_left.direction.x * v, 1e-5f) << v;
    EXPECT_NEAR(in.pan_right.direction.y, at_radius.pan_right.direction.y * v, 1e-5f) << v;
    EXPECT_NEAR(in.pan.direction.z, dir.z * v, 1e-6f) << v;
    const float itd_radius = at_radius.delay_left - at_radius.delay_right;
    EXPECT_NEAR(in.delay_left - in.delay_right, itd_radius * v, 1e-8f) << v;
  }
  // Continuous at the radius.
  const PointSourceImageSettings just_in = Settings(dir * (BinauralSettings::kHeadRadius * 0.9999f));
  EXPECT_NEAR(Db(just_in.pan_left.level.gain / at_radius.pan_left.level.gain), 0.0, 0.01);
  EXPECT_NEAR(Db(just_in.pan_right.level.hf / at_radius.pan_right.level.hf), 0.0, 0.01);
}

// Crossing the 1.5 m boundary switches from the plain far-field levels to the
// near-field model; the switch must not be heard as a step.
TEST(BinauralSettingsTest, NearFieldBoundaryHasNoAudibleStep) {
  for (double el = -80; el <= 80; el += 20) {
    for (double az = -180; az < 180; az += 10) {
      const D3 u = Direction(az, el);
      const Vec3 uf(static_cast<float>(u.x), static_cast<float>(u.y), static_cast<float>(u.z));
      // At the boundary, not a rounding below it.
      Vec3 at = uf * 1.5f;
      for (float scale = 1.5f; at.Mag() < 1.5f; at = uf * (scale = std::nextafter(scale, 2.0f))) {
      }
      ASSERT_LT(at.Mag(), 1.500001f);
      const PointSourceImageSettings far = Settings(at);
      const PointSourceImageSettings near = Settings(uf * 1.4999f);
      // 1.5 m exactly is the far path: distance gain only.
      ASSERT_FLOAT_EQ(far.pan_left.level.gain, 1.0f / 1.5f);
      ASSERT_EQ(far.pan_left.level.lf, 1.0f);
      ASSERT_EQ(far.pan_right.level.hf, 1.0f);
      const MultibandLevel pairs[2][2] = {{far.pan_left.level, near.pan_left.level},
                                          {far.pan_right.level, near.pan_right.level}};
      for (const auto& p : pairs) {
        const double steps[] = {Db(p[1].gain / p[0].gain), Db(p[1].gain * p[1].lf / (p[0].gain * p[0].lf)),
                                Db(p[1].gain * p[1].hf / (p[0].gain * p[0].hf))};
        for (double step : steps) {
          ASSERT_LT(std::abs(step), 0.5) << "az " << az << " el " << el;
        }
      }
    }
  }
  // 1.4999 m takes the near path: the levels are no longer the bare distance gain.
  const PointSourceImageSettings near = Settings(Vec3(1.4999f, 0, 0));
  EXPECT_NE(near.pan_left.level.gain, 1.0f / (1.0f + 0.4999f));
}

// Closer than the reference sphere the near ear gets louder and the far ear
// quieter and duller, increasingly so as the source approaches.
TEST(BinauralSettingsTest, NearFieldLevelDifferenceGrowsAsTheSourceApproaches) {
  double previous_ild = 0.0;
  const float distances[] = {1.2f, 0.9f, 0.6f, 0.4f, 0.25f, 0.15f};
  for (float d : distances) {
    const PointSourceImageSettings s = Settings(Vec3(d, 0, 0));  // to the right
    const double ild = Db(s.pan_right.level.gain / s.pan_left.level.gain);
    EXPECT_GT(ild, previous_ild) << d;
    EXPECT_LT(s.pan_left.level.hf, 1.0f) << d;  // the shadowed ear loses highs
    previous_ild = ild;
  }
  EXPECT_GT(previous_ild, 10.0);
}

TEST(BinauralSettingsTest, MirroringXSwapsTheEars) {
  const Vec3 positions[] = {{0.3f, 0.1f, -2.0f}, {1.7f, -0.4f, 0.6f},  {0.9f, 0.2f, -0.5f}, {0.2f, -0.1f, 0.1f},
                            {0.04f, 0.02f, 0.03f}, {5.0f, 3.0f, -8.0f}, {1.2f, 0.0f, 0.0f},  {0.0f, 0.0f, -1.0f}};
  for (const Vec3& p : positions) {
    const PointSourceImageSettings a = Settings(p);
    const PointSourceImageSettings b = Settings(Vec3(-p.x, p.y, p.z));
    EXPECT_FLOAT_EQ(a.delay_left, b.delay_right);
    EXPECT_FLOAT_EQ(a.delay_right, b.delay_left);
    EXPECT_NEAR(a.delay_left - a.delay_right, -(b.delay_left - b.delay_right), 1e-9f);
    EXPECT_NEAR(a.pan_left.direction.x, -b.pan_right.direction.x, 1e-6f);
    EXPECT_NEAR(a.pan_left.direction.y, b.pan_right.direction.y, 1e-6f);
    EXPECT_NEAR(a.pan_left.direction.z, b.pan_right.direction.z, 1e-6f);
    EXPECT_NEAR(a.pan.direction.x, -b.pan.direction.x, 1e-6f);
    EXPECT_FLOAT_EQ(a.pan_left.level.gain, b.pan_right.level.gain);
    EXPECT_FLOAT_EQ(a.pan_left.level.lf, b.pan_right.level.lf);
    EXPECT_FLOAT_EQ(a.pan_right.level.hf, b.pan_left.level.hf);
  }
}

// Sources on or near the ear axes, at the ears themselves and inside the head
// put cosines at +-1 (single precision takes the axis's own dot product to
// 1.0000001); nothing may come out not finite.
TEST(BinauralSettingsTest, EarAxesAndSingularPointsStayFinite) {
  const Vec3 axis_r(AcousticHead::kHeadCenterToEarRDir);
  ASSERT_GT(axis_r.Dot(axis_r), 1.0f);  // the case the clamping is for
  std::vector<Vec3> points;
  const float distances[] = {0.0f, 1e-6f, 0.05f, 0.107f, 0.10700001f, 0.2f, 0.5f, 1.4999f, 1.5f,
                             2.0f, 10.0f, 1e4f, 1e18f, 1e20f, 3e38f, FLT_MAX};
  for (float d : distances) {
    for (const Vec3& n : {axis_r, Vec3(AcousticHead::kHeadCenterToEarLDir), axis_r * -1.0f}) {
      points.push_back(n * d);
    }
    points.push_back(Vec3(d, 0, 0));
    points.push_back(Vec3(0, d, 0));
    points.push_back(Vec3(0, 0, d));
  }
  points.push_back(Vec3(AcousticHead::kHeadCenterToEarLPos));
  points.push_back(Vec3(AcousticHead::kHeadCenterToEarRPos));
  points.push_back(Vec3(3e38f, -3e38f, 3e38f));
  const DistanceProperties props[] = {{1.0f, FLT_MAX, 1.0f}, {0.0f, FLT_MAX, 1.0f}, {0.0f, 10.0f, 0.0f},
                                      {100.0f, 200.0f, 2.0f}};
  for (const DistanceProperties& dp : props) {
    for (const Vec3& p : points) {
      EXPECT_TRUE(Finite(Settings(p, dp))) << p.x << " " << p.y << " " << p.z;
    }
  }
  // The low-level call straight onto the axis, at and inside the head radius.
  for (float d : {0.05f, 0.107f, 0.3f}) {
    Vec3 pl, pr;
    float itd, g[2], lf[2], hf[2];
    BinauralSettings::CalculateBinauralPanVectorsItdNearFieldGains(d, axis_r, true, &pl, &pr, &itd, &g[0], &g[1],
                                                                   &lf[0], &lf[1], &hf[0], &hf[1]);
    EXPECT_TRUE(Finite(pl) && Finite(pr) && std::isfinite(itd)) << d;
    for (int e = 0; e < 2; ++e) EXPECT_TRUE(std::isfinite(g[e]) && std::isfinite(lf[e]) && std::isfinite(hf[e])) << d;
  }
}

// Beyond the farthest distance a source is heard from that distance in its
// own direction: the settings of 1e20 m and of infinity ahead are those of
// 1e18 m ahead, and a NaN component counts as 0.
TEST(BinauralSettingsTest, FarSourcesAreHeardFromTheFarthestDistance) {
  const float far = BinauralSettings::kMaxSourceDistance;
  const PointSourceImageSettings at_limit = Settings(Vec3(0, 0, -far));
  for (const Vec3& p : {Vec3(0, 0, -1e20f), Vec3(0, 0, -FLT_MAX), Vec3(0, 0, -kInf), Vec3(kNaN, 0, -3e38f)}) {
    const PointSourceImageSettings s = Settings(p);
    EXPECT_EQ(s.delay_left, at_limit.delay_left) << p.z;
    EXPECT_EQ(s.delay_right, at_limit.delay_right) << p.z;
    EXPECT_EQ(s.pan.direction.z, at_limit.pan.direction.z) << p.z;
    EXPECT_EQ(s.pan_left.level.gain, at_limit.pan_left.level.gain) << p.z;
  }
  EXPECT_NEAR(at_limit.delay_left, far / kC, far / kC * 1e-6);
  EXPECT_NEAR(at_limit.pan.direction.z, -1.0f, 1e-6f);
  // The direction survives the limit: equal parts of x and -z.
  const PointSourceImageSettings diagonal = Settings(Vec3(3e38f, 0, -3e38f));
  EXPECT_NEAR(diagonal.pan.direction.x, 0.70710678, 1e-6);
  EXPECT_NEAR(diagonal.pan.direction.z, -0.70710678, 1e-6);
  const Vec3 limited = BinauralSettings::LimitDistance(Vec3(kInf, -kInf, 5));
  EXPECT_NEAR(limited.x, far * 0.70710678, far * 1e-6);
  EXPECT_NEAR(limited.y, -far * 0.70710678, far * 1e-6);
  EXPECT_EQ(limited.z, 0.0f);
  // Within the limit a position is its own.
  const Vec3 near(1e17f, -3.5f, kNaN);
  EXPECT_EQ(BinauralSettings::LimitDistance(near).x, 1e17f);
  EXPECT_EQ(BinauralSettings::LimitDistance(near).y, -3.5f);
  EXPECT_EQ(BinauralSettings::LimitDistance(near).z, 0.0f);
  // Radiation toward far and infinite directions.
  DualConeRadiationProperties r;
  r.inner_span_degrees = 50;
  r.outer_span_degrees = 340;
  r.outer_gain = MultibandLevel{0.2f, 0.6f, 0.4f, 0.1f};
  EXPECT_NEAR(BinauralSettings::Radiation(r, Vec3(0, 1e20f, -1e20f)).gain,
              BinauralSettings::Radiation(r, Vec3(0, 1, -1)).gain, 1e-6);
  EXPECT_EQ(BinauralSettings::Radiation(r, Vec3(0, 0, kInf)).gain, 0.2f);
  EXPECT_TRUE(Finite(BinauralSettings::Radiation(r, Vec3(kNaN, kNaN, kNaN))));
}

TEST(BinauralSettingsTest, LowLevelOutputsAreOptional) {
  const Vec3 u = Vec3(0.3f, 0.2f, -0.9f).Normalize();
  // Every output null: nothing to write, nothing to crash.
  BinauralSettings::CalculateBinauralPanVectorsItdNearFieldGains(0.8f, u, true, nullptr, nullptr, nullptr, nullptr,
                                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  // Without the near field the six gains stay as they were.
  float g[2] = {-9, -9}, lf[2] = {-9, -9}, hf[2] = {-9, -9};
  float itd = -9.0f;
  BinauralSettings::CalculateBinauralPanVectorsItdNearFieldGains(0.8f, u, false, nullptr, nullptr, &itd, &g[0], &g[1],
                                                                 &lf[0], &lf[1], &hf[0], &hf[1]);
  EXPECT_NEAR(itd, Itd(Scale(ToD3(u), 0.8)), 1e-7);
  for (int e = 0; e < 2; ++e) {
    EXPECT_EQ(g[e], -9.0f);
    EXPECT_EQ(lf[e], -9.0f);
    EXPECT_EQ(hf[e], -9.0f);
  }
  // On the reference sphere the near-field gains vanish for an ear that sees
  // the source: its path equals the reference path.
  BinauralSettings::CalculateBinauralPanVectorsItdNearFieldGains(1.5f, Vec3(1, 0, 0), true, nullptr, nullptr, nullptr,
                                                                 &g[0], &g[1], &lf[0], &lf[1], &hf[0], &hf[1]);
  EXPECT_NEAR(g[1], 0.0f, 1e-5f);
  EXPECT_NEAR(lf[1], 0.0f, 1e-6f);
  EXPECT_EQ(hf[1], 0.0f);
}

// ---- Distance gain -------------------------------------------------------------

TEST(BinauralSettingsTest, DistanceGainTable) {
  struct Case {
    DistanceProperties props;
    float d;
    float expected;
  };
  const Case cases[] = {
      {{1, FLT_MAX, 1}, 2.0f, 0.5f},
      {{1, FLT_MAX, 1}, 1.0f, 1.0f},
      {{1, FLT_MAX, 1}, 0.5f, 1.0f},  // inside the minimum: no boost
      {{1, FLT_MAX, 1}, 0.0f, 1.0f},
      {{1, FLT_MAX, 1}, 11.0f, 1.0f / 11.0f},
      {{2, FLT_MAX, 0.5f}, 6.0f, 2.0f / (2.0f + 0.5f * 4.0f)},
      {{1, 5, 1}, 20.0f, 1.0f / 5.0f},  // clamped at the maximum distance
      {{1, 5, 1}, 5.0f, 1.0f / 5.0f},
      {{1, FLT_MAX, 0}, 100.0f, 1.0f},  // no roll-off
      {{0, FLT_MAX, 0}, 0.0f, 1.0f},    // minimum 0, roll-off 0: 1 everywhere
      {{0, FLT_MAX, 0}, 3.0f, 1.0f},
      {{0, FLT_MAX, 0}, 1e6f, 1.0f},
      {{0, FLT_MAX, 1}, 0.0f, 1.0f},  // minimum 0, roll-off 1: 0 except at 0
      {{0, FLT_MAX, 1}, 1e-6f, 0.0f},
      {{0, FLT_MAX, 1}, 3.0f, 0.0f},
      {{0, 0, 1}, 3.0f, 1.0f},  // a maximum of 0 clamps every distance to 0
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(BinauralSettings::DistanceGain(c.props, c.d), c.expected)
        << c.props.min_distance << " " << c.props.max_distance << " " << c.props.rolloff_factor << " at " << c.d;
  }
  // The gain reaches the levels.
  const PointSourceImageSettings s = Settings(Vec3(0, 0, -4), DistanceProperties{2, FLT_MAX, 1});
  EXPECT_FLOAT_EQ(s.pan_left.level.gain, 0.5f);
}

// ---- Radiation -----------------------------------------------------------------

// Twice the angle, in degrees, between v and the facing axis -z.
double FullAngle(D3 v) { return 2.0 * std::acos(-v.z / Len(v)) * 180.0 / kPi; }

TEST(BinauralSettingsTest, DualConeRadiation) {
  DualConeRadiationProperties r;
  r.inner_span_degrees = 50;
  r.outer_span_degrees = 340;
  r.outer_gain = MultibandLevel{0.2f, 0.6f, 0.4f, 0.1f};

  const MultibandLevel on_axis = BinauralSettings::Radiation(r, Vec3(0, 0, -3));
  EXPECT_EQ(on_axis.gain, 1.0f);
  EXPECT_EQ(on_axis.hf, 1.0f);
  const MultibandLevel behind = BinauralSettings::Radiation(r, Vec3(0, 0, 2));  // 360 >= 340
  EXPECT_EQ(behind.gain, 0.2f);
  EXPECT_EQ(behind.lf, 0.6f);
  EXPECT_EQ(behind.mf, 0.4f);
  EXPECT_EQ(behind.hf, 0.1f);
  const MultibandLevel zero = BinauralSettings::Radiation(r, Vec3(0, 0, 0));
  EXPECT_EQ(zero.gain, 1.0f);

  // Inside the inner cone, across the transition, beyond the outer cone.
  const double angles[] = {0, 10, 24, 30, 60, 90, 120, 150, 169, 172, 180};
  for (double a : angles) {
    const double rad = a * kPi / 180;
    const D3 v{std::sin(rad) * 0.8, std::sin(rad) * 0.6, -std::cos(rad)};
    const double theta = FullAngle(v);
    const double f = theta <= 50 ? 0.0 : theta >= 340 ? 1.0 : (theta - 50) / 290;
    const MultibandLevel g = BinauralSettings::Radiation(
        r, Vec3(static_cast<float>(v.x * 4), static_cast<float>(v.y * 4), static_cast<float>(v.z * 4)));
    EXPECT_NEAR(g.gain, 1 + (0.2 - 1) * f, 1e-5) << a;
    EXPECT_NEAR(g.lf, 1 + (0.6 - 1) * f, 1e-5) << a;
    EXPECT_NEAR(g.mf, 1 + (0.4 - 1) * f, 1e-5) << a;
    EXPECT_NEAR(g.hf, 1 + (0.1 - 1) * f, 1e-5) << a;
  }

  // An omnidirectional pattern and a pattern with equal spans (a hard edge).
  DualConeRadiationProperties omni;
  omni.inner_span_degrees = 360;
  omni.outer_span_degrees = 360;
  EXPECT_EQ(BinauralSettings::Radiation(omni, Vec3(0, 0, 1)).gain, 1.0f);
  DualConeRadiationProperties edge = r;
  edge.inner_span_degrees = edge.outer_span_degrees = 90;
  EXPECT_EQ(BinauralSettings::Radiation(edge, Vec3(0, 0.5f, -1)).gain, 1.0f);
  EXPECT_EQ(BinauralSettings::Radiation(edge, Vec3(0, 1, -0.5f)).gain, 0.2f);
  // Rounding past the axis stays finite.
  EXPECT_TRUE(Finite(BinauralSettings::Radiation(r, Vec3(1e-30f, 0, -1))));
  EXPECT_TRUE(Finite(BinauralSettings::Radiation(r, Vec3(0, 0, -1e30f))));
}

// ---- Logarithm, power and the near-field table ----------------------------------

TEST(BinauralSettingsTest, ConstLogAndPow) {
  const float xs[] = {FLT_MIN, 1e-20f, 0.001f, 0.25f, 0.36787945f, 0.5f, 0.99f, 1.0f, 1.01f, 2.0f, 2.7182817f,
                      4.0f,    10.0f,  1e6f,  FLT_MAX};
  for (float x : xs) {
    const double expected = std::log(double(x));
    EXPECT_NEAR(ConstLog(x, 0, 0), expected, 2e-6 * std::max(1.0, std::abs(expected))) << x;
  }
  EXPECT_EQ(ConstLog(1.0f), 0.0f);
  EXPECT_TRUE(std::isnan(ConstLog(0.0f)));
  EXPECT_TRUE(std::isnan(ConstLog(-2.0f)));
  EXPECT_TRUE(std::isnan(ConstLog(kNaN)));
  // Returns at all: evaluated by the compiler, an endless recursion would not build.
  static_assert(ConstLog(std::numeric_limits<float>::infinity()) == std::numeric_limits<float>::infinity());
  EXPECT_EQ(ConstLog(kInf), kInf);
  // Summing on from a later term: the first term of ln(0.5) is y = -0.5.
  EXPECT_EQ(ConstLog(0.5f, -0.5f, 1), ConstLog(0.5f, 0.0f, 0));

  EXPECT_EQ(ConstPow(3.0f, 0), 1.0f);
  EXPECT_EQ(ConstPow(3.0f, 1), 3.0f);
  EXPECT_EQ(ConstPow(2.0f, 10), 1024.0f);
  EXPECT_EQ(ConstPow(-0.5f, 3), -0.125f);

  EXPECT_NEAR(ConstLog(4.0f) / ConstLog(2.0f), 2.0f, 2.5e-7f);
  EXPECT_EQ(kNearFieldIndexFour, 144u);
  EXPECT_EQ(kNearFieldIndexQuarter, 143u);
}

TEST(BinauralSettingsTest, NearFieldTableShape) {
  EXPECT_EQ(kNearFieldTable[144], 0.11656f);
  EXPECT_EQ(kNearFieldTable[143], 0.13014f);
  EXPECT_EQ(kNearFieldTable[120], 1.0f);
  EXPECT_NEAR(kNearFieldTable[60], 1.998f, 1e-6f);
  EXPECT_NEAR(kNearFieldTable[180], 0.00019497f, 1e-9f);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(kNearFieldTable[i], 2.0f) << i;
  for (size_t i = 181; i < kNearFieldTableSize; ++i) EXPECT_EQ(kNearFieldTable[i], 0.0f) << i;
  for (size_t i = 0; i + 1 < kNearFieldTableSize; ++i) EXPECT_GE(kNearFieldTable[i], kNearFieldTable[i + 1]) << i;
  for (size_t k = 1; k <= 60; ++k) EXPECT_NEAR(kNearFieldTable[120 + k] + kNearFieldTable[120 - k], 2.0f, 0.002f) << k;
}

// ---- Reverb properties by identifier -----------------------------------------------

TEST(BinauralSettingsTest, ReverbPropertiesByIdentifier) {
  auto model = std::make_shared<AcousticModel>();
  DiffusionZone z1, z2;
  z1.id = 1;
  z1.reverb = ReverbProperties{{0.1f, 1, 1, 1}, 0.02f, 0.5f, 1.0f, 0.6f};
  z2.id = 2;
  z2.reverb = ReverbProperties{{0.3f, 1, 1, 1}, 0.04f, 1.5f, 1.2f, 0.4f};
  model->diffusionZones = {z1, z2};
  auto blended = std::make_shared<AcousticModel>();
  blended->diffusionZones = {z1};

  const std::unordered_map<uint64_t, std::unordered_map<uint64_t, uint64_t>> reverb_ids = {
      {8, {{1, 5}, {2, 6}}}, {16, {{0, 7}}}, {24, {{1, 9}}}, {32, {{3, 10}}}};
  std::map<uint64_t, std::shared_ptr<const AcousticModel>> models = {{8, model}, {16, blended}, {32, model}};

  ReverbProperties out{};
  ASSERT_EQ(BinauralSettings::GetReverbPropertiesFromReverbID(reverb_ids, models, 6, &out), QNResult_Ok);
  EXPECT_EQ(out.decayTime, 1.5f);
  EXPECT_EQ(out.gain.gain, 0.3f);
  ASSERT_EQ(BinauralSettings::GetReverbPropertiesFromReverbID(reverb_ids, models, 5, &out), QNResult_Ok);
  EXPECT_EQ(out.decayTime, 0.5f);

  const ReverbProperties sentinel{{-1, -1, -1, -1}, -1, -1, -1, -1};
  struct Case {
    const char* what;
    uint64_t id;
  };
  const Case failing[] = {{"never assigned", 99},
                          {"zero", 0},
                          {"listener-blended key 0 names no zone", 7},
                          {"scene without a model", 9},
                          {"key without a zone of that identifier", 10}};
  for (const Case& c : failing) {
    out = sentinel;
    EXPECT_EQ(BinauralSettings::GetReverbPropertiesFromReverbID(reverb_ids, models, c.id, &out),
              QNResult_InvalidParam)
        << c.what;
    EXPECT_EQ(out.decayTime, -1.0f) << c.what;
  }
  EXPECT_EQ(BinauralSettings::GetReverbPropertiesFromReverbID(reverb_ids, models, 6, nullptr), QNResult_InvalidParam);
  // An empty model pointer in the store counts as no model.
  models[24] = nullptr;
  EXPECT_EQ(BinauralSettings::GetReverbPropertiesFromReverbID(reverb_ids, models, 9, &out), QNResult_InvalidParam);
}

}  // namespace
