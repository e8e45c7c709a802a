// The per-block image calculation of a point source: images by mode, stable
// identifiers, ear transmission, leg answers, levels, delays and sends.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "acoustic_model_test_util.h"
#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_head.h"
#include "acoustics/acoustic_modeler.h"

namespace {
using namespace Ondrel::KIV3;
using kiv_test::ApplyMap;
using kiv_test::ExpectLevelNear;
using kiv_test::LogCapture;
using kiv_test::TaggedVoxel;

constexpr double kPi = 3.14159265358979323846;
constexpr double kC = 343.0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

constexpr FeatureConfiguration kShipped{1, 1, 1, 8};
constexpr FeatureConfiguration kReflections{2, 1, 1, 8};
constexpr MultibandLevel kOnes{1, 1, 1, 1};
constexpr MultibandLevel kZeros{0, 0, 0, 0};
// A pattern that radiates equally everywhere: not directional.
constexpr DualConeRadiationProperties kOmni{360.0f, 360.0f, {1, 1, 1, 1}};
constexpr QNTransform kIdentityPose{{0, 0, 0, 1}, {0, 0, 0}};

// A box of transmission t somewhere far from everything else.
constexpr QNVec3f kWallCentre{0.0f, 50.0f, 0.0f};
constexpr MultibandLevel kWall{0.3f, 0.6f, 0.45f, 0.15f};

// ---- Helpers -------------------------------------------------------------------

MultibandLevel Times(const MultibandLevel& a, const MultibandLevel& b) {
  return {a.gain * b.gain, a.lf * b.lf, a.mf * b.mf, a.hf * b.hf};
}
MultibandLevel Ratio(const MultibandLevel& a, const MultibandLevel& b) {
  return {a.gain / b.gain, a.lf / b.lf, a.mf / b.mf, a.hf / b.hf};
}
MultibandLevel Average(const MultibandLevel& a, const MultibandLevel& b) {
  return {(a.gain + b.gain) / 2, (a.lf + b.lf) / 2, (a.mf + b.mf) / 2, (a.hf + b.hf) / 2};
}
MultibandLevel Obstructed(float f, const MultibandLevel& t) {
  return {1 + f * (t.gain - 1), 1 + f * (t.lf - 1), 1 + f * (t.mf - 1), 1 + f * (t.hf - 1)};
}
MultibandLevel Relaxed(const MultibandLevel& x, float o) {
  return {x.gain + (1 - x.gain) * o, x.lf + (1 - x.lf) * o, x.mf + (1 - x.mf) * o, x.hf + (1 - x.hf) * o};
}

bool Finite(float v) { return std::isfinite(v); }
bool Finite(const Vec3& v) { return Finite(v.x) && Finite(v.y) && Finite(v.z); }
bool Finite(const MultibandLevel& l) { return Finite(l.gain) && Finite(l.lf) && Finite(l.mf) && Finite(l.hf); }
bool Finite(const PanMix& m) { return Finite(m.direction) && Finite(m.level); }
bool Finite(const PointSourceImage& image) {
  const PointSourceImageSettings& s = image.settings;
  if (!Finite(s.delay_left) || !Finite(s.delay_right) || !Finite(s.delay)) return false;
  if (!Finite(s.pan_left) || !Finite(s.pan_right) || !Finite(s.pan)) return false;
  for (const Ray& leg : image.legs) {
    if (!Finite(leg.from) || !Finite(leg.to)) return false;
  }
  return true;
}

double Length(const Vec3& v) { return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z); }
double Distance(const Vec3& a, const Vec3& b) { return Length(a - b); }
double AngleBetween(const Vec3& a, const Vec3& b) {
  const double c = (double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z) / (Length(a) * Length(b));
  return std::acos(std::max(-1.0, std::min(1.0, c)));
}

// The dual-cone pattern at an angle (radians) from the facing axis: the spans
// are full cone angles.
double ConeGain(const DualConeRadiationProperties& r, float og, double angle) {
  const double full = 2.0 * angle * 180.0 / kPi;
  if (full <= r.inner_span_degrees) return 1.0;
  if (full >= r.outer_span_degrees) return og;
  return 1.0 + (og - 1.0) * (full - r.inner_span_degrees) / (r.outer_span_degrees - r.inner_span_degrees);
}

// The head of radius a with the ears on its surface; sound from s (relative
// to the head centre) reaches an ear straight when the ear sees it, else along
// the tangent to the sphere and the arc from the tangent point to the ear.
const Vec3 kEarL(AcousticHead::kHeadCenterToEarLPos);
const Vec3 kEarR(AcousticHead::kHeadCenterToEarRPos);
const double kHeadRadius = Length(kEarR);
double EarPath(const Vec3& s, const Vec3& ear) {
  const double d = Length(s);
  const double angle = AngleBetween(s, ear);
  const double visible = std::acos(kHeadRadius / d);
  if (angle <= visible) return Distance(s, ear);
  return std::sqrt(d * d - kHeadRadius * kHeadRadius) + kHeadRadius * (angle - visible);
}
double Itd(const Vec3& s) { return (EarPath(s, kEarL) - EarPath(s, kEarR)) / kC; }

// Azimuth toward the right, elevation up, in the frame with -z ahead.
Vec3 Direction(double azimuth_deg, double elevation_deg = 0.0) {
  const double az = azimuth_deg * kPi / 180, el = elevation_deg * kPi / 180;
  return Vec3(float(std::cos(el) * std::sin(az)), float(std::sin(el)), float(-std::cos(el) * std::cos(az)));
}

// One point source as the engine keeps it.
struct Source {
  PointSourceProperties properties;
  SourceCalculationLimits limits;
  std::vector<PointSourceImage> images;
  std::vector<ReverbSendSettings> sends;
  uint64_t next_image_id = 100;

  // The engine's request step between blocks: one answer per leg, a leg not
  // yet answered counts as blocked at the world origin.
  void SizeAnswers() {
    if (properties.override.gain == 1 && properties.override.lf == 1 && properties.override.mf == 1 &&
        properties.override.hf == 1) {
      return;
    }
    for (PointSourceImage& image : images) {
      if (image.id != 0) image.leg_obstructions.resize(image.legs.size(), Obstruction{1.0f, {0, 0, 0}});
    }
  }
  const PointSourceImage& Direct() const { return images.at(0); }
};

// A modeler, a calculator, the gateway's scene and the listener at the world
// origin with the head centre on it (adjustment off), facing -z.
struct Rig {
  explicit Rig(FeatureConfiguration c = kShipped, bool centred = true) : config(c) {
    EXPECT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);
    if (centred) {
      calculator.DisableHeadposeAdjustment(true);
      EXPECT_EQ(calculator.SetHeadpose(kIdentityPose), QNResult_Ok);
    }
  }

  // What the engine asks before the images: models, clusters and reverbs.
  void StartBlock() {
    ASSERT_EQ(calculator.UpdateAcousticModels(), QNResult_Ok);
    ASSERT_EQ(calculator.GetRequestedClustersAndReverbs(&clusters, &reverbs), QNResult_Ok);
  }
  QNResult Calculate(Source& s, uint64_t sceneId) {
    const std::vector<PointSourceImage> previous = s.images;
    return calculator.CalculatePointSource(sceneId, s.properties, s.limits, previous, s.next_image_id,
                                           &s.next_image_id, &s.images, &s.sends);
  }
  QNResult Calculate(Source& s) { return Calculate(s, scene); }
  // A calculation of s's source from the given previous images into images,
  // leaving s as it is.
  QNResult CalculateFrom(const Source& s, const std::vector<PointSourceImage>& previous,
                         std::vector<PointSourceImage>* images) {
    PointSourceProperties properties = s.properties;
    uint64_t next = 0;
    std::vector<ReverbSendSettings> sends;
    return calculator.CalculatePointSource(scene, properties, s.limits, previous, s.next_image_id, &next, images,
                                           &sends);
  }
  // A whole block for one source, with the request step after it.
  void Block(Source& s) {
    StartBlock();
    ASSERT_EQ(Calculate(s), QNResult_Ok);
    s.SizeAnswers();
  }

  void AddBody(QNVec3f centre, QNVec3f size, MultibandLevel transmission, int32_t primitive = 0) {
    ASSERT_EQ(modeler.WithAcousticScene(scene,
                                        [&](AcousticScene& s) {
                                          AcousticBody body;
                                          body.geometry.primitive = static_cast<GeometryPrimitive>(primitive);
                                          body.geometry.transform.position = centre;
                                          body.geometry.Dimensions = size;
                                          body.transmissionActive = true;
                                          body.transmission = transmission;
                                          s.bodies[8 * (s.bodies.size() + 1) + 1] = body;
                                          s.changed = true;
                                        }),
              QNResult_Ok);
  }
  void AddWall() { AddBody(kWallCentre, {2, 2, 2}, kWall); }

  const SpatialClusterSettings* Cluster(uint64_t id) const {
    for (const SpatialClusterSettings& c : clusters) {
      if (c.cluster_id == id) return &c;
    }
    return nullptr;
  }

  FeatureConfiguration config;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  uint64_t scene = 0;
  std::vector<SpatialClusterSettings> clusters;
  std::vector<SpatialReverbSettings> reverbs;
};

// ---- Images by mode, identifiers ---------------------------------------------------

struct ModeCase {
  uint32_t mode;
  size_t images;
  size_t legs;  // of every indirect image
  bool clustered;
  std::vector<std::pair<uint64_t, uint32_t>> signatures;
};

TEST(PointSourceImages, ImageCountLegsAndSignaturesByMode) {
  const ModeCase cases[] = {
      {0, 1, 0, false, {}},
      {0xFFFFFFFFu, 1, 0, false, {}},  // -1 as a signed word
      {1, 7, 2, true, {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}},
      {3, 7, 2, true, {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}},
      {2, 5, 3, false, {{2, 3}, {3, 5}, {3, 2}, {4, 2}}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    Rig rig(FeatureConfiguration{c.mode, 1, 1, 8});
    Source s;
    s.properties.position = {1, 0.5f, -3};
    rig.Block(s);
    ASSERT_EQ(s.images.size(), c.images);
    const PointSourceImage& direct = s.Direct();
    EXPECT_EQ(direct.id, 0u);
    EXPECT_TRUE(direct.legs.empty());
    EXPECT_TRUE(direct.path_signature.empty());
    EXPECT_EQ(direct.cluster_id, 0u);
    const auto [cluster0, cluster1] = std::pair{rig.calculator.GetDispersionCluster(rig.scene, 0).first,
                                                rig.calculator.GetDispersionCluster(rig.scene, 1).first};
    for (size_t i = 1; i < s.images.size(); ++i) {
      const PointSourceImage& image = s.images[i];
      EXPECT_EQ(image.legs.size(), c.legs);
      ASSERT_EQ(image.path_signature.size(), 1u);
      EXPECT_EQ(image.path_signature[0], c.signatures[i - 1]);
      EXPECT_EQ(image.cluster_id, c.clustered ? (i <= 2 ? cluster0 : cluster1) : 0u);
    }
    if (c.clustered) {
      EXPECT_NE(cluster0, 0u);
      EXPECT_NE(cluster1, 0u);
    }
  }
}

TEST(PointSourceImages, IdentifiersAreHandedOutOnceAndKeptByPath) {
  for (const FeatureConfiguration& config : {kShipped, kReflections}) {
    SCOPED_TRACE("mode " + std::to_string(config.indirectImageMode));
    Rig rig(config);
    Source s;
    s.properties.position = {0, 0, -2};
    s.next_image_id = 40;
    rig.Block(s);
    const size_t indirect = s.images.size() - 1;
    // First block: fresh identifiers in list order.
    for (size_t i = 1; i < s.images.size(); ++i) EXPECT_EQ(s.images[i].id, 40 + (i - 1));
    EXPECT_EQ(s.next_image_id, 40 + indirect);

    // The source moves; its paths stay the same.
    for (int block = 0; block < 3; ++block) {
      s.properties.position = {float(block), 1.0f, -2.0f - float(block)};
      rig.Block(s);
      for (size_t i = 1; i < s.images.size(); ++i) EXPECT_EQ(s.images[i].id, 40 + (i - 1));
      EXPECT_EQ(s.next_image_id, 40 + indirect);
    }
  }
}

TEST(PointSourceImages, PathsMissingFromThePreviousBlockGetFreshIdentifiers) {
  Rig rig;
  Source s;
  s.properties.position = {0, 0, -2};
  rig.Block(s);
  ASSERT_EQ(s.images.size(), 7u);
  // The previous list in another order, with the paths (0, 3) and (1, 4) gone.
  std::vector<PointSourceImage> previous = {s.images[6], s.images[3], s.images[0], s.images[1], s.images[4]};
  const std::vector<uint64_t> kept = {s.images[1].id, s.images[3].id, s.images[4].id, s.images[6].id};
  const uint64_t next = s.next_image_id;
  rig.StartBlock();
  ASSERT_EQ(rig.calculator.CalculatePointSource(rig.scene, s.properties, s.limits, previous, next, &s.next_image_id,
                                                &s.images, &s.sends),
            QNResult_Ok);
  ASSERT_EQ(s.images.size(), 7u);
  EXPECT_EQ(s.images[1].id, kept[0]);
  EXPECT_EQ(s.images[2].id, next);  // (0, 3): new, first in list order
  EXPECT_EQ(s.images[3].id, kept[1]);
  EXPECT_EQ(s.images[4].id, kept[2]);
  EXPECT_EQ(s.images[5].id, next + 1);  // (1, 4)
  EXPECT_EQ(s.images[6].id, kept[3]);
  EXPECT_EQ(s.next_image_id, next + 2);
}

TEST(PointSourceImages, PreviousListMayBeTheListBeingRebuilt) {
  for (const FeatureConfiguration& config : {kShipped, kReflections}) {
    Rig rig(config);
    rig.AddWall();
    Source a, b;
    a.properties.position = b.properties.position = {1, 0, -2};
    rig.Block(a);
    rig.Block(b);
    // Different answers on each leg, so that a mix-up would show.
    for (Source* s : {&a, &b}) {
      for (PointSourceImage& image : s->images) {
        for (size_t leg = 0; leg < image.leg_obstructions.size(); ++leg) {
          image.leg_obstructions[leg] = Obstruction{0.2f * float(leg + 1), kWallCentre};
        }
      }
    }
    rig.StartBlock();
    ASSERT_EQ(rig.Calculate(a), QNResult_Ok);
    ASSERT_EQ(rig.calculator.CalculatePointSource(rig.scene, b.properties, b.limits, b.images, b.next_image_id,
                                                  &b.next_image_id, &b.images, &b.sends),
              QNResult_Ok);
    ASSERT_EQ(a.images.size(), b.images.size());
    EXPECT_EQ(a.next_image_id, b.next_image_id);
    for (size_t i = 0; i < a.images.size(); ++i) {
      EXPECT_EQ(a.images[i].id, b.images[i].id);
      ExpectLevelNear(b.images[i].settings.pan_left.level, a.images[i].settings.pan_left.level, 0);
      ExpectLevelNear(b.images[i].settings.pan.level, a.images[i].settings.pan.level, 0);
      ASSERT_EQ(a.images[i].leg_obstructions.size(), b.images[i].leg_obstructions.size());
      for (size_t leg = 0; leg < a.images[i].leg_obstructions.size(); ++leg) {
        EXPECT_EQ(a.images[i].leg_obstructions[leg].factor, b.images[i].leg_obstructions[leg].factor);
      }
    }
  }
}

// The engine hands the calculator the list of two blocks before to refill
// (it exchanges the current and the previous list instead of copying): what
// the list held beforehand must not show in any field of the result.
TEST(PointSourceImages, ListBeingRefilledMayHoldAnyImages) {
  const auto same_bits = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const FeatureConfiguration& config : {kShipped, kReflections}) {
    Rig rig(config);
    rig.AddWall();
    Source s;
    s.properties.position = {1, 0, -2};
    rig.Block(s);
    rig.Block(s);
    for (PointSourceImage& image : s.images) {
      for (size_t leg = 0; leg < image.leg_obstructions.size(); ++leg) {
        image.leg_obstructions[leg] = Obstruction{0.2f * float(leg + 1), kWallCentre};
      }
    }
    const std::vector<PointSourceImage> previous = s.images;

    // Stale lists: empty, shorter, longer, with other identifiers, legs,
    // answers, signatures, clusters and settings.
    PointSourceImage junk;
    junk.id = 77;
    junk.cluster_id = 5;
    std::memset(static_cast<void*>(&junk.settings), 0x7f, sizeof junk.settings);
    junk.legs.assign(5, Ray{Vec3(9, 9, 9), Vec3(-9, -9, -9)});
    junk.leg_obstructions.assign(4, Obstruction{0.5f, QNVec3f{1, 2, 3}});
    junk.path_signature.assign(3, {9, 9});
    const std::vector<std::vector<PointSourceImage>> stale = {
        {}, std::vector<PointSourceImage>(2, junk), std::vector<PointSourceImage>(12, junk), previous};

    std::vector<PointSourceImage> expected;
    std::vector<ReverbSendSettings> expected_sends, sends;
    PointSourceProperties expected_properties = s.properties;
    uint64_t expected_next = 0;
    rig.StartBlock();
    ASSERT_EQ(rig.calculator.CalculatePointSource(rig.scene, expected_properties, s.limits, previous, s.next_image_id,
                                                  &expected_next, &expected, &expected_sends),
              QNResult_Ok);
    for (const std::vector<PointSourceImage>& start : stale) {
      std::vector<PointSourceImage> images = start;
      PointSourceProperties properties = s.properties;
      uint64_t next = 0;
      ASSERT_EQ(rig.calculator.CalculatePointSource(rig.scene, properties, s.limits, previous, s.next_image_id, &next,
                                                    &images, &sends),
                QNResult_Ok);
      EXPECT_EQ(next, expected_next);
      EXPECT_TRUE(same_bits(properties.transmissionLeft, expected_properties.transmissionLeft));
      ASSERT_EQ(images.size(), expected.size());
      for (size_t i = 0; i < images.size(); ++i) {
        const PointSourceImage& a = images[i];
        const PointSourceImage& e = expected[i];
        EXPECT_EQ(a.id, e.id);
        EXPECT_EQ(a.cluster_id, e.cluster_id);
        EXPECT_TRUE(same_bits(a.settings, e.settings)) << "image " << i;
        EXPECT_EQ(a.path_signature, e.path_signature);
        ASSERT_EQ(a.legs.size(), e.legs.size());
        for (size_t leg = 0; leg < a.legs.size(); ++leg) EXPECT_TRUE(same_bits(a.legs[leg], e.legs[leg]));
        ASSERT_EQ(a.leg_obstructions.size(), e.leg_obstructions.size());
        for (size_t leg = 0; leg < a.leg_obstructions.size(); ++leg) {
          EXPECT_TRUE(same_bits(a.leg_obstructions[leg], e.leg_obstructions[leg]));
        }
      }
    }
  }
}

// The calculation asks the model for the transmission at each answered hit
// point, but once per run of equal points: the levels must be those of a
// fresh model walk for every query (the path taken while the point tests'
// debug lines are delivered, which must all still arrive).
TEST(PointSourceImages, RepeatedHitPointsGiveTheLevelsOfAFreshQueryEach) {
  Rig rig;
  rig.AddWall();
  ASSERT_EQ(rig.modeler.WithAcousticScene(rig.scene,
                                          [](AcousticScene& s) {
                                            AcousticRegion region;
                                            region.geometry.transform.position = {0.5f, 50.5f, 0};
                                            region.geometry.Dimensions = {2, 2, 2};
                                            region.transmissionActive = true;
                                            region.transmission = {0.8f, 1.2f, 0.9f, 0.7f};
                                            region.transmissionMutation = {0.1f, 0.2f, 0.3f, 0.4f};
                                            region.transmissionMutationAmount = 0.5f;
                                            s.regions[8 * 3 + 2] = region;
                                            s.changed = true;
                                          }),
            QNResult_Ok);
  Source s;
  s.properties.position = {1, 0, -2};
  s.properties.left_ear = Obstruction{0.5f, kWallCentre};
  s.properties.right_ear = Obstruction{1.0f, QNVec3f{0, 0, 0}};
  rig.Block(s);
  rig.Block(s);
  const std::vector<PointSourceImage> before = s.images;

  // Pattern 0: runs of equal points, the origin and its negative zero, a
  // point inside the region only, inside both, and one that is not finite.
  // Pattern 1: images with equal lists of answers, in pairs (the engine's
  // unanswered legs among them).
  const QNVec3f points[] = {kWallCentre,        kWallCentre, {0, 0, 0},   {-0.0f, 0, 0}, {0, 0, 0},
                            {1.2f, 51.2f, 0.2f}, kWallCentre, {1.2f, 51.2f, 0.2f}, {kNaN, 0, 0}, {kNaN, 0, 0}};
  const Obstruction lists[][2] = {{{0.5f, kWallCentre}, {0.5f, kWallCentre}},
                                  {{1.0f, {0, 0, 0}}, {1.0f, {0, 0, 0}}},
                                  {{0.3f, {1.2f, 51.2f, 0.2f}}, {0.7f, kWallCentre}}};
  for (int pattern = 0; pattern < 2; ++pattern) {
    SCOPED_TRACE("pattern " + std::to_string(pattern));
    std::vector<PointSourceImage> previous = before;
    size_t answered = 0;
    size_t n = 0;
    for (size_t k = 0; k < previous.size(); ++k) {
      PointSourceImage& image = previous[k];
      for (size_t leg = 0; leg < image.leg_obstructions.size(); ++leg, ++n) {
        const float factor = n % 5 == 4 ? 0.0f : 0.2f + 0.15f * float(n % 5);
        image.leg_obstructions[leg] =
            pattern == 0 ? Obstruction{factor, points[n % std::size(points)]} : lists[((k - 1) / 2) % 3][leg % 2];
        if (image.leg_obstructions[leg].factor > 0.0f) ++answered;
      }
    }
    ASSERT_GT(answered, 8u);

    const auto calculate = [&](std::vector<PointSourceImage>* images) {
      ASSERT_EQ(rig.CalculateFrom(s, previous, images), QNResult_Ok);
    };
    const auto point_tests = [] {
      size_t count = 0;
      for (const auto& [level, text] : LogCapture::Lines()) {
        if (level == Debug && text.find("IsPositionInRoomPrimitive") != std::string::npos) ++count;
      }
      return count;
    };

    rig.StartBlock();
    std::vector<PointSourceImage> fresh, remembered;
    size_t lines = 0, lines_per_query = 0;
    {
      LogCapture capture;
      SetPluginLogLevel(Debug);
      calculate(&fresh);
      lines = point_tests();
      LogCapture::Clear();
      MultibandLevel t;
      ASSERT_EQ(AcousticCalculator::GetTransmissionAtPosition(*rig.calculator.FindAcousticModel(rig.scene),
                                                              Vec3(kWallCentre), &t),
                QNResult_Ok);
      lines_per_query = point_tests();
      SetPluginLogLevel(Trace);
    }
    calculate(&remembered);

    // Every query walked the model while its lines were delivered: the two
    // ears and every answered leg, but for a point that is not finite, which
    // the point test refuses before its line.
    size_t not_finite = 0;
    for (const PointSourceImage& image : previous) {
      for (const Obstruction& o : image.leg_obstructions) not_finite += o.factor > 0.0f && std::isnan(o.hit_point.x);
    }
    EXPECT_EQ(lines_per_query, 2u);
    EXPECT_EQ(not_finite > 0, pattern == 0);
    EXPECT_EQ(lines, lines_per_query * (2 + answered - not_finite));
    ASSERT_EQ(fresh.size(), remembered.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(std::memcmp(static_cast<const void*>(&fresh[i].settings),
                            static_cast<const void*>(&remembered[i].settings), sizeof fresh[i].settings),
                0)
          << "image " << i;
    }
    // The answers did reach the levels: images with other answers differ.
    EXPECT_NE(fresh[1].settings.pan_left.level.gain, fresh[3].settings.pan_left.level.gain);
  }
}

// ---- Ear transmission ----------------------------------------------------------------

TEST(PointSourceImages, EarObstructionIsStoredThenCrossMixedIntoTheDirectPath) {
  Rig rig;
  rig.AddWall();
  Source s;
  s.properties.position = {0, 0, -2};
  s.properties.radiationProperties = kOmni;
  s.properties.left_ear = Obstruction{1.0f, kWallCentre};
  rig.Block(s);

  // Stored unsmoothed on the first block: the wall itself, and a free right ear.
  ExpectLevelNear(s.properties.transmissionLeft, kWall);
  ExpectLevelNear(s.properties.transmissionRight, kOnes);
  EXPECT_FALSE(s.properties.resetTransmission);

  // Heard: each ear takes 45 % of the other's; the right ear mixes with the
  // left ear's already mixed value.
  const MultibandLevel left = Relaxed(kWall, 0.45f);  // 1 + (T - 1) * 0.55
  const MultibandLevel right = {1 + (left.gain - 1) * 0.45f, 1 + (left.lf - 1) * 0.45f, 1 + (left.mf - 1) * 0.45f,
                                1 + (left.hf - 1) * 0.45f};
  const float g = 0.5f;  // distance gain at 2 m
  ExpectLevelNear(s.Direct().settings.pan_left.level, Times({g, 1, 1, 1}, left), 1e-6f);
  ExpectLevelNear(s.Direct().settings.pan_right.level, Times({g, 1, 1, 1}, right), 1e-6f);
  ExpectLevelNear(s.Direct().settings.pan.level, Average(Times({g, 1, 1, 1}, left), Times({g, 1, 1, 1}, right)),
                  1e-6f);
}

TEST(PointSourceImages, EarTransmissionExampleOfTheDefaultTransmission) {
  // A left ear behind a body of transmission (0.2, 0.8, 0.3, 0.1) and a free
  // right ear: the left is heard at 0.56 of the gain, the right at 0.802.
  Rig rig;
  rig.AddBody(kWallCentre, {2, 2, 2}, {0.2f, 0.8f, 0.3f, 0.1f});
  Source s;
  s.properties.position = {0, 0, -2};
  s.properties.radiationProperties = kOmni;
  s.properties.left_ear = Obstruction{1.0f, kWallCentre};
  rig.Block(s);
  ExpectLevelNear(s.properties.transmissionLeft, {0.2f, 0.8f, 0.3f, 0.1f});
  ExpectLevelNear(s.properties.transmissionRight, kOnes);
  ExpectLevelNear(s.Direct().settings.pan_left.level, {0.5f * 0.56f, 0.89f, 0.615f, 0.505f}, 1e-6f);
  EXPECT_NEAR(s.Direct().settings.pan_right.level.gain, 0.5f * 0.802f, 1e-6f);
}

TEST(PointSourceImages, EarTransmissionSlewsToATenthInTheSlewHorizon) {
  // At rate 5 a tenth of a step remains after 200 / 5 = 40 blocks for gain and
  // lf, 28 for mf and 16 for hf.
  Rig rig;
  rig.AddWall();
  ASSERT_EQ(rig.calculator.InitializeSlewRate(5.0f), QNResult_Ok);
  Source s;
  s.properties.position = {0, 0, -2};
  s.properties.left_ear = Obstruction{1.0f, kWallCentre};
  rig.Block(s);  // first block: taken as it is
  ExpectLevelNear(s.properties.transmissionLeft, kWall);

  s.properties.left_ear = Obstruction{0.0f, {0, 0, 0}};  // the wall is gone
  auto remaining = [&](float wall, float now) { return (1.0f - now) / (1.0f - wall); };
  for (int block = 1; block <= 40; ++block) {
    rig.Block(s);
    const MultibandLevel& t = s.properties.transmissionLeft;
    if (block == 16) {
      EXPECT_NEAR(remaining(kWall.hf, t.hf), 0.1f, 1e-3f);
    }
    if (block == 28) {
      EXPECT_NEAR(remaining(kWall.mf, t.mf), 0.1f, 1e-3f);
    }
    if (block == 40) {
      EXPECT_NEAR(remaining(kWall.gain, t.gain), 0.1f, 1e-3f);
      EXPECT_NEAR(remaining(kWall.lf, t.lf), 0.1f, 1e-3f);
    }
  }
  ExpectLevelNear(s.properties.transmissionRight, kOnes);
}

TEST(PointSourceImages, FullOverrideSwitchesObstructionOff) {
  Rig rig(kReflections);
  rig.AddWall();
  Source s;
  s.properties.position = {0, 0, -2};
  s.properties.radiationProperties = kOmni;
  s.properties.left_ear = Obstruction{1.0f, kWallCentre};
  rig.Block(s);
  const MultibandLevel stored = s.properties.transmissionLeft;
  for (PointSourceImage& image : s.images) {
    for (Obstruction& answer : image.leg_obstructions) answer = Obstruction{1.0f, kWallCentre};
  }
  const std::vector<PointSourceImage> before = s.images;

  s.properties.override = kOnes;
  rig.StartBlock();
  ASSERT_EQ(rig.Calculate(s), QNResult_Ok);
  EXPECT_TRUE(s.properties.resetTransmission);
  ExpectLevelNear(s.properties.transmissionLeft, stored, 0);
  // The direct path is heard unobstructed.
  ExpectLevelNear(s.Direct().settings.pan_left.level, {0.5f, 1, 1, 1}, 1e-6f);
  ExpectLevelNear(s.Direct().settings.pan_right.level, {0.5f, 1, 1, 1}, 1e-6f);
  // Matched images keep their identifiers and answers but are not scaled.
  Source free;
  free.properties = s.properties;
  rig.Block(free);
  ASSERT_EQ(s.images.size(), 5u);
  for (size_t i = 1; i < s.images.size(); ++i) {
    EXPECT_EQ(s.images[i].id, before[i].id);
    EXPECT_EQ(s.images[i].leg_obstructions.size(), 3u);
    ExpectLevelNear(s.images[i].settings.pan_left.level, free.images[i].settings.pan_left.level, 0);
  }
  EXPECT_EQ(rig.calculator.GetUsedScenes().Contains(rig.scene), true);
}

TEST(PointSourceImages, FailedEarQueryLeavesNoImagesAndTheStoredTransmission) {
  Rig rig;
  Source s;
  s.properties.position = {0, 0, -2};
  s.properties.right_ear = Obstruction{0.5f, {0, 0, 0}};
  rig.Block(s);
  ASSERT_EQ(s.images.size(), 7u);
  ASSERT_FALSE(s.sends.empty());
  const uint64_t next = s.next_image_id;
  const MultibandLevel stored = s.properties.transmissionRight;

  rig.AddBody({0, 0, 0}, {1, 1, 1}, kWall, 7);  // a primitive no test knows
  rig.StartBlock();
  ASSERT_FALSE(rig.calculator.GetUsedScenes().Contains(rig.scene));
  LogCapture log;
  EXPECT_EQ(rig.Calculate(s), QNResult_UnspecifiedFailure);
  EXPECT_TRUE(s.images.empty());
  EXPECT_TRUE(s.sends.empty());
  EXPECT_EQ(s.next_image_id, next);
  ExpectLevelNear(s.properties.transmissionRight, stored, 0);
  EXPECT_FALSE(rig.calculator.GetUsedScenes().Contains(rig.scene));
  ASSERT_FALSE(LogCapture::Lines().empty());
  EXPECT_EQ(LogCapture::Lines().back().second, "AcousticCalculator::IsPositionInAcousticGeometry unrecognized primitive: 7");

  // Without obstruction processing the ears are not queried at all.
  s.properties.override = kOnes;
  EXPECT_EQ(rig.Calculate(s), QNResult_Ok);
  EXPECT_EQ(s.images.size(), 7u);
}

// ---- Missing models, null outputs ------------------------------------------------------

TEST(PointSourceImages, SceneWithoutModelIsLoggedAndGetsNothing) {
  Rig rig;
  Source s;
  s.properties.position = {0, 0, -2};
  rig.Block(s);
  ASSERT_EQ(s.images.size(), 7u);
  const uint64_t next = s.next_image_id;
  const PointSourceProperties before = s.properties;

  rig.StartBlock();
  LogCapture log;
  EXPECT_EQ(rig.Calculate(s, 0x100000009ull), QNResult_InvalidParam);
  EXPECT_TRUE(s.images.empty());
  EXPECT_TRUE(s.sends.empty());
  EXPECT_EQ(s.next_image_id, next);
  EXPECT_EQ(s.properties.resetTransmission, before.resetTransmission);
  EXPECT_FALSE(rig.calculator.GetUsedScenes().Contains(0x100000009ull));
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_EQ(LogCapture::Lines()[0].first, 1);
  EXPECT_EQ(LogCapture::Lines()[0].second,
            "AcousticCalculator::CalculatePointSource: Acoustic Model ID 9 not found. Return value: 5");
}

TEST(PointSourceImages, DestroyedSceneServesItsSourcesUntilABlockWithoutThem) {
  Rig rig;
  Source s;
  s.properties.position = {0, 0, -2};
  rig.Block(s);
  ASSERT_EQ(rig.modeler.DestroyAcousticScene(rig.scene), QNResult_Ok);
  for (int block = 0; block < 3; ++block) {
    rig.Block(s);  // still used every block: the model stays
    EXPECT_EQ(s.images.size(), 7u);
  }
  rig.StartBlock();  // kept: used in the last block
  rig.StartBlock();  // gone: not used in the last block
  EXPECT_EQ(rig.Calculate(s), QNResult_InvalidParam);
  EXPECT_TRUE(s.images.empty());
}

TEST(PointSourceImages, NullOutputsAreRefusedWithNothingChanged) {
  Rig rig;
  rig.StartBlock();
  PointSourceProperties properties;
  SourceCalculationLimits limits;
  std::vector<PointSourceImage> previous, images(2);
  std::vector<ReverbSendSettings> sends(1);
  uint64_t next = 5;
  EXPECT_EQ(rig.calculator.CalculatePointSource(rig.scene, properties, limits, previous, 5, nullptr, &images, &sends),
            QNResult_InvalidParam);
  EXPECT_EQ(rig.calculator.CalculatePointSource(rig.scene, properties, limits, previous, 5, &next, nullptr, &sends),
            QNResult_InvalidParam);
  EXPECT_EQ(rig.calculator.CalculatePointSource(rig.scene, properties, limits, previous, 5, &next, &images, nullptr),
            QNResult_InvalidParam);
  EXPECT_EQ(images.size(), 2u);
  EXPECT_EQ(sends.size(), 1u);
  EXPECT_TRUE(properties.resetTransmission);
  EXPECT_FALSE(rig.calculator.GetUsedScenes().Contains(rig.scene));
}

// ---- Direct path ---------------------------------------------------------------------

struct DirectionCase {
  double azimuth, elevation, distance;
};

TEST(PointSourceImages, DirectPathTimeDifferenceFollowsTheSphericalHead) {
  const DirectionCase cases[] = {
      {90, 0, 2},  {-90, 0, 2}, {0, 0, 2},   {180, 0, 2}, {30, 0, 5},  {-120, 0, 3},
      {60, 20, 4}, {90, 0, 1.5}, {90, 0, 0.5}, {-45, -30, 1}, {135, 10, 10},
  };
  for (const DirectionCase& c : cases) {
    SCOPED_TRACE("azimuth " + std::to_string(c.azimuth) + " elevation " + std::to_string(c.elevation) +
                 " distance " + std::to_string(c.distance));
    Rig rig;
    Source s;
    const Vec3 p = Direction(c.azimuth, c.elevation) * float(c.distance);
    s.properties.position = p.ToQN();
    rig.Block(s);
    const PointSourceImageSettings& d = s.Direct().settings;
    const double itd = Itd(p);
    // The earlier ear has no delay of its own; the later one the difference.
    EXPECT_EQ(std::min(d.delay_left, d.delay_right), 0.0f);
    EXPECT_NEAR(double(d.delay_left) - double(d.delay_right), itd, 2e-7);
    EXPECT_NEAR(d.delay, std::fabs(itd) / 2, 2e-7);
    if (c.azimuth > 0 && c.azimuth < 180) {
      EXPECT_GT(d.delay_left, 0.0f);  // the right ear hears it first
    }
    if (c.azimuth < 0) {
      EXPECT_GT(d.delay_right, 0.0f);
    }
    // The single feed points at the source.
    EXPECT_LT(AngleBetween(d.pan.direction, p), 1e-5);
  }
}

TEST(PointSourceImages, TwoMetresRightReachesTheRightEarFirst) {
  Rig rig;
  Source s;
  s.properties.position = {2, 0, 0};
  rig.Block(s);
  EXPECT_EQ(s.Direct().settings.delay_right, 0.0f);
  EXPECT_NEAR(s.Direct().settings.delay_left, 0.00074327f, 2e-7f);
  // The reflections and clusters are timed from the right ear's arrival:
  // 2 m at 343 m/s, which a reflection image is told as the common delay.
  Rig reflections(kReflections);
  Source r;
  r.properties.position = {2, 0, 0};
  r.properties.radiationProperties = kOmni;
  reflections.Block(r);
  const PointSourceImageSettings& first = r.images.at(1).settings;  // at (-1, 0, 0), 3 m from the source
  PointSourceImageSettings alone;
  BinauralSettings::CalculateBinauralSettings(Vec3(-1, 0, 0), DistanceProperties{}, alone);
  EXPECT_NEAR(first.delay_left, alone.delay_left + 3.0 / kC - 2.0 / kC, 1e-7);
  EXPECT_NEAR(first.delay_right, alone.delay_right + 3.0 / kC - 2.0 / kC, 1e-7);
}

TEST(PointSourceImages, NearSourcesAreLouderAtTheNearEar) {
  for (double azimuth : {90.0, -90.0, 60.0, -120.0}) {
    SCOPED_TRACE("azimuth " + std::to_string(azimuth));
    Rig rig;
    Source s;
    s.properties.radiationProperties = kOmni;
    s.properties.position = (Direction(azimuth) * 0.5f).ToQN();
    rig.Block(s);
    const PointSourceImageSettings& d = s.Direct().settings;
    const MultibandLevel& near = azimuth > 0 ? d.pan_right.level : d.pan_left.level;
    const MultibandLevel& far = azimuth > 0 ? d.pan_left.level : d.pan_right.level;
    EXPECT_GT(near.gain, far.gain);
    EXPECT_GE(near.hf, far.hf);  // the far ear is in the head's shadow
  }
  // Far away both ears hear the distance gain alone.
  Rig rig;
  Source s;
  s.properties.radiationProperties = kOmni;
  s.properties.position = (Direction(70) * 4.0f).ToQN();
  rig.Block(s);
  ExpectLevelNear(s.Direct().settings.pan_left.level, {0.25f, 1, 1, 1}, 1e-7f);
  ExpectLevelNear(s.Direct().settings.pan_right.level, {0.25f, 1, 1, 1}, 1e-7f);
}

TEST(PointSourceImages, DirectPathRadiatesTowardTheEarsOfAnOrientedSource) {
  // A source 2 m ahead with the default pattern: facing the listener the ears
  // lie within its inner cone; facing away, outside its outer cone.
  const DualConeRadiationProperties pattern;
  const struct {
    QNQuaternionf orientation;
    bool billboarding;
    MultibandLevel expected;
  } cases[] = {
      {{0, 1, 0, 0}, false, kOnes},                      // turned round: faces +z, the listener
      {{0, 0, 0, 1}, false, pattern.outer_gain},         // faces -z, away
      {{0, 0, 0, 0}, false, pattern.outer_gain},         // no rotation given: as the identity
      {{0, 0, 0, 1}, true, kOnes},                       // always facing the listener
  };
  for (const auto& c : cases) {
    Rig rig;
    Source s;
    s.properties.position = {0, 0, -2};
    s.properties.orientation = c.orientation;
    s.properties.is_billboarding = c.billboarding;
    rig.Block(s);
    ExpectLevelNear(Ratio(s.Direct().settings.pan_left.level, {0.5f, 1, 1, 1}), c.expected, 1e-6f);
    ExpectLevelNear(Ratio(s.Direct().settings.pan_right.level, {0.5f, 1, 1, 1}), c.expected, 1e-6f);
  }
}

// ---- Reflection images ------------------------------------------------------------------

TEST(PointSourceImages, ReflectionImagesLieThreeMetresFromTheSource) {
  Rig rig(kReflections, /*centred=*/false);  // the shipped head with its adjustment
  ASSERT_EQ(rig.calculator.SetHeadpose({{0, 0.38268343f, 0, 0.92387953f}, {1, 1.6f, 2}}), QNResult_Ok);
  Source s;
  s.properties.position = {3, 1.2f, -1};
  s.properties.radiationProperties = kOmni;
  rig.Block(s);
  ASSERT_EQ(s.images.size(), 5u);
  const HeadFrames frames = rig.calculator.GetHead().GetFrames();
  const Vec3 w(s.properties.position);
  const Vec3 offsets[] = {{-3, 0, 0}, {0, 0, -3}, {3, 0, 0}, {0, 0, 3}};
  const float common = Distance(w, frames.world_to_head_center.Translation()) / kC;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("reflection " + std::to_string(i + 1));
    const PointSourceImage& image = s.images[i + 1];
    const Vec3 q = w + offsets[i];
    ASSERT_EQ(image.legs.size(), 3u);
    EXPECT_LT(Distance(image.legs[0].from, frames.ear_left), 1e-6);
    EXPECT_LT(Distance(image.legs[1].from, frames.ear_right), 1e-6);
    EXPECT_LT(Distance(image.legs[0].to, q), 1e-5);
    EXPECT_LT(Distance(image.legs[1].to, q), 1e-5);
    EXPECT_LT(Distance(image.legs[2].from, q), 1e-5);
    EXPECT_LT(Distance(image.legs[2].to, w), 1e-5);
    EXPECT_EQ(image.cluster_id, 0u);
    // Heard from the reflection point, 3 m of travel later than the source
    // itself would reach it, timed from the direct sound's first arrival.
    PointSourceImageSettings alone;
    BinauralSettings::CalculateBinauralSettings(frames.head_center_to_world.Apply(q), DistanceProperties{}, alone);
    EXPECT_NEAR(image.settings.delay_left, alone.delay_left + 3.0 / kC - common, 1e-6);
    EXPECT_NEAR(image.settings.delay_right, alone.delay_right + 3.0 / kC - common, 1e-6);
    EXPECT_NEAR(image.settings.delay, (image.settings.delay_left + image.settings.delay_right) / 2, 1e-7);
    EXPECT_LT(AngleBetween(image.settings.pan.direction, frames.head_center_to_world.Apply(q)), 1e-4);
    ExpectLevelNear(image.settings.pan_left.level, alone.pan_left.level, 1e-7f);
    ExpectLevelNear(image.settings.pan.level, Average(alone.pan_left.level, alone.pan_right.level), 1e-7f);
  }
}

TEST(PointSourceImages, RegionReflectivityScalesTheReflectionAtItsPoint) {
  Rig rig(kReflections);
  // A region around the first reflection point only (the source is at (0, 0, -2)).
  ASSERT_EQ(rig.modeler.WithAcousticScene(rig.scene,
                                          [](AcousticScene& s) {
                                            AcousticRegion region;
                                            region.geometry.transform.position = {-3, 0, -2};
                                            region.reflectivityActive = true;
                                            region.reflectivity = {0.5f, 1, 0.5f, 2};
                                            s.regions[8 * 3 + 2] = region;
                                            s.changed = true;
                                          }),
            QNResult_Ok);
  Source s;
  s.properties.position = {0, 0, -2};
  s.properties.radiationProperties = kOmni;
  s.properties.indirectLevel = {0.8f, 1, 1, 1};
  s.properties.reflectionsSendLevel = {0.5f, 0.9f, 1, 1};
  rig.Block(s);
  const MultibandLevel send{0.4f, 0.9f, 1, 1};
  for (size_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE("reflection " + std::to_string(i));
    PointSourceImageSettings alone;
    BinauralSettings::CalculateBinauralSettings(Vec3(s.images[i].legs[2].from), DistanceProperties{}, alone);
    const MultibandLevel region = i == 1 ? MultibandLevel{0.5f, 1, 0.5f, 2} : kOnes;
    ExpectLevelNear(s.images[i].settings.pan_right.level, Times(Times(alone.pan_right.level, send), region), 1e-6f);
  }
}

// The billboarded frame faces the listener: its -z points from the source
// toward the head, and the radiation toward each reflection point follows the
// angle between that axis and the way from the source to the point.
TEST(PointSourceImages, BillboardedRadiationTowardReflectionsFollowsTheAngle) {
  const Vec3 positions[] = {{0, 0, -3}, {3, 0, 0}, {0, 3, 0}, {0, -3, 0}, {0, 3, -3}, {2, 2, 2}, {0.001f, -4, 0}};
  const DualConeRadiationProperties pattern;  // 50, 340, (1, 0.65, 0.4, 0.08)
  for (const Vec3& w : positions) {
    SCOPED_TRACE("source at " + std::to_string(w.x) + ", " + std::to_string(w.y) + ", " + std::to_string(w.z));
    Rig rig(kReflections);
    Source omni, cone;
    omni.properties.position = cone.properties.position = w.ToQN();
    omni.properties.radiationProperties = kOmni;
    rig.Block(omni);
    rig.Block(cone);
    const Vec3 facing = w * -1.0f;  // from the source toward the listener at the origin
    for (size_t i = 1; i <= 4; ++i) {
      const Vec3 q = cone.images[i].legs[2].from;
      const double angle = AngleBetween(q - w, facing);
      const MultibandLevel r = Ratio(cone.images[i].settings.pan_left.level, omni.images[i].settings.pan_left.level);
      EXPECT_NEAR(r.gain, ConeGain(pattern, pattern.outer_gain.gain, angle), 1e-5) << "reflection " << i;
      EXPECT_NEAR(r.lf, ConeGain(pattern, pattern.outer_gain.lf, angle), 1e-5) << "reflection " << i;
      EXPECT_NEAR(r.hf, ConeGain(pattern, pattern.outer_gain.hf, angle), 1e-5) << "reflection " << i;
    }
  }
}

TEST(PointSourceImages, OrientedRadiationTowardReflectionsFollowsTheOrientation) {
  // Facing +x (rotated -90 degrees about y): the reflection at +3 m along x is
  // on axis, the one at -3 m behind, the other two at right angles.
  Rig rig(kReflections);
  const float h = 0.70710677f;
  Source omni, cone;
  omni.properties.position = cone.properties.position = {0, 0, -2};
  omni.properties.is_billboarding = cone.properties.is_billboarding = false;
  omni.properties.orientation = cone.properties.orientation = {0, -h, 0, h};
  omni.properties.radiationProperties = kOmni;
  rig.Block(omni);
  rig.Block(cone);
  const DualConeRadiationProperties pattern;
  const double angles[] = {kPi, kPi / 2, 0, kPi / 2};
  for (size_t i = 1; i <= 4; ++i) {
    const MultibandLevel r = Ratio(cone.images[i].settings.pan.level, omni.images[i].settings.pan.level);
    EXPECT_NEAR(r.mf, ConeGain(pattern, pattern.outer_gain.mf, angles[i - 1]), 1e-5) << "reflection " << i;
  }
}

// ---- Dispersion images ---------------------------------------------------------------

TEST(PointSourceImages, DispersionImagesOfASourceTwoMetresAhead) {
  Rig rig;
  Source s;
  s.properties.position = {0, 0, -2};
  rig.Block(s);
  ASSERT_EQ(s.images.size(), 7u);
  // Turned from the source's azimuth by 0.9 of a1 plus 0.1 of a2 (2 m of 20).
  const double a1[] = {kPi / 2, -kPi / 2, 3 * kPi / 4, -3 * kPi / 4, kPi / 4, -kPi / 4};
  const double a2[] = {kPi / 6, -kPi / 6, kPi / 2, -kPi / 2, 20 * kPi / 180, -20 * kPi / 180};
  const double reach[] = {1.5, 1.5, 0.5, 0.5, 0.5, 0.5};  // max(r / 2, 1.5) and max(r / 10, 0.5)
  const MultibandLevel dispersion = rig.calculator.GetDispersionLevel(rig.scene);
  ExpectLevelNear(dispersion, {0.25f, 1, 1, 1});
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("dispersion image " + std::to_string(i + 1));
    const PointSourceImage& image = s.images[i + 1];
    const double az = 0.9 * a1[i] + 0.1 * a2[i];
    // Azimuth grows toward the left: straight ahead turned by az.
    const Vec3 expected(float(-std::sin(az)), 0.0f, float(-std::cos(az)));
    EXPECT_NEAR(image.settings.pan.direction.x, expected.x, 2e-6);
    EXPECT_NEAR(image.settings.pan.direction.y, 0.0, 1e-7);
    EXPECT_NEAR(image.settings.pan.direction.z, expected.z, 2e-6);
    ASSERT_EQ(image.legs.size(), 2u);
    EXPECT_LT(Distance(image.legs[0].to, expected * float(reach[i])), 2e-6);
    EXPECT_EQ(image.legs[1].to.x, image.legs[0].to.x);
    const SpatialClusterSettings* cluster = rig.Cluster(image.cluster_id);
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(image.settings.delay, cluster->delay);
    EXPECT_EQ(image.settings.delay_left, cluster->delay);
    EXPECT_EQ(image.settings.delay_right, cluster->delay);
    // The distance gain of the way the delay stands for: 343 m/s times the
    // delay beyond the source's own 2 m.
    const double travelled = kC * cluster->delay + 2.0;
    ExpectLevelNear(image.settings.pan.level, {float(0.25 / travelled), 1, 1, 1}, 1e-6f);
    ExpectLevelNear(image.settings.pan_left.level, image.settings.pan.level, 0);
  }
  EXPECT_NEAR(s.images[1].settings.pan.direction.x, -0.99452f, 1e-5f);
  EXPECT_NEAR(s.images[1].settings.pan.direction.z, -0.10453f, 1e-5f);
}

// The dispersion images of a whole source are, bit for bit, what the
// single-image calculation gives for each of the six turns with the
// source's cluster delays: near, mid-range, beyond the far distance, behind,
// elevated and straight above, with an emanation and a distance law of the
// source's own.
TEST(PointSourceImages, DispersionImagesEqualTheSingleImageCalculationBitForBit) {
  struct Turn {
    uint32_t cluster;
    float a1, a2, f;
  };
  const Turn kTurns[] = {{0, 1.5707964f, 0.5235988f, 1.0f},   {0, -1.5707964f, -0.5235988f, 1.0f},
                         {1, 2.3561945f, 1.5707964f, 3.0f},   {1, -2.3561945f, -1.5707964f, 3.0f},
                         {1, 0.7853982f, 0.34906584f, 3.0f},  {1, -0.7853982f, -0.34906584f, 3.0f}};
  const QNVec3f kPositions[] = {{0.3f, 0.0f, -0.2f}, {1.7f, 0.4f, -2.9f}, {-31.0f, 2.0f, 17.0f},
                                {0.0f, -0.5f, 6.0f}, {2.0f, 9.0f, -1.0f}, {0.0f, 3.0f, 0.0f}};
  Rig rig;
  for (const QNVec3f& position : kPositions) {
    SCOPED_TRACE("at " + std::to_string(position.x) + ", " + std::to_string(position.y) + ", " +
                 std::to_string(position.z));
    Source s;
    s.properties.position = position;
    s.properties.emanation = {0.7f, 0.9f, 0.6f, 0.45f};
    s.properties.distanceProperties = {0.6f, 25.0f, 1.3f};
    rig.Block(s);
    ASSERT_EQ(s.images.size(), 1u + std::size(kTurns));
    const MultibandLevel level = rig.calculator.GetDispersionLevel(rig.scene);
    for (size_t i = 0; i < std::size(kTurns); ++i) {
      SCOPED_TRACE("dispersion image " + std::to_string(i + 1));
      const Turn& t = kTurns[i];
      const float delay = rig.calculator.GetDispersionCluster(rig.scene, t.cluster).second;
      PointSourceImageSettings expected;
      Vec3 world;
      rig.calculator.CalculateDispersionImage(Vec3(position), delay, t.a1, t.a2, t.f, s.properties, level, &world,
                                              expected);
      const PointSourceImage& image = s.images[i + 1];
      ASSERT_EQ(image.legs.size(), 2u);
      EXPECT_EQ(std::memcmp(&image.legs[0].to, &world, sizeof world), 0);
      EXPECT_EQ(std::memcmp(&image.legs[1].to, &world, sizeof world), 0);
      EXPECT_EQ(std::memcmp(&image.settings, &expected, sizeof expected), 0);
    }
  }
}

TEST(PointSourceImages, DispersionTurnNarrowsWithDistance) {
  for (double r : {0.001, 5.0, 10.0, 20.0, 40.0}) {
    SCOPED_TRACE("distance " + std::to_string(r));
    Rig rig;
    Source s;
    const Vec3 p = Direction(-60) * float(r);
    s.properties.position = p.ToQN();
    rig.Block(s);
    const double b = std::min(r, 20.0) / 20.0;
    const double expected[] = {(1 - b) * kPi / 2 + b * kPi / 6, (1 - b) * 3 * kPi / 4 + b * kPi / 2};
    EXPECT_NEAR(AngleBetween(s.images[1].settings.pan.direction, p), expected[0], 1e-5);
    EXPECT_NEAR(AngleBetween(s.images[3].settings.pan.direction, p), expected[1], 1e-5);
  }
}

TEST(PointSourceImages, DispersionOfAnElevatedSourceKeepsItsHeight) {
  Rig rig;
  Source s;
  const Vec3 p = Direction(20, 30) * 4.0f;
  s.properties.position = p.ToQN();
  rig.Block(s);
  for (size_t i = 1; i < 7; ++i) {
    const Vec3 u = s.images[i].settings.pan.direction;
    EXPECT_NEAR(u.y, 0.5f, 1e-6f);
    EXPECT_NEAR(Length(u), std::sqrt(1.25), 1e-6);  // a unit horizontal turn plus the height
  }
}

// ---- Leg answers -----------------------------------------------------------------------

// The images of one block compared with those of a source whose legs all came
// back free.
struct LegCase {
  const char* name;
  FeatureConfiguration config;
  MultibandLevel override;
  std::function<void(std::vector<Obstruction>&)> answer;
  // Expected scale of the left, right and single feeds of every indirect image.
  MultibandLevel left, right, pan;
  bool malformed = false;
  // Start from what the engine left after the first block (every leg blocked
  // at the origin) instead of from free answers.
  bool engine_defaults = false;
};

TEST(PointSourceImages, LegAnswersScaleTheirImages) {
  const MultibandLevel wall = kWall;
  const MultibandLevel origin{0.2f, 0.8f, 0.3f, 0.1f};  // the scene's default transmission, where nothing is
  const MultibandLevel half = Obstructed(0.5f, wall);
  const Obstruction blocked{1.0f, kWallCentre};
  const LegCase cases[] = {
      {"left ear leg blocked", kReflections, kZeros, [&](auto& a) { a[0] = blocked; }, wall, kOnes,
       Average(wall, kOnes)},
      {"path leg half blocked", kReflections, kZeros, [&](auto& a) { a[2] = Obstruction{0.5f, kWallCentre}; }, half,
       half, half},
      {"all blocked", kReflections, kZeros, [&](auto& a) { a.assign(3, blocked); }, Times(wall, wall),
       Times(wall, wall), Times(wall, wall)},
      {"unanswered legs count as blocked at the origin", kReflections, kZeros, [](auto&) {}, Times(origin, origin),
       Times(origin, origin), Times(origin, origin), false, true},
      {"dispersion: right ear leg blocked", kShipped, kZeros, [&](auto& a) { a[1] = blocked; }, kOnes, wall,
       Average(kOnes, wall)},
      {"override relaxes the obstruction", kShipped, {0.5f, 0.5f, 0.5f, 0.5f}, [&](auto& a) { a[0] = blocked; },
       Relaxed(wall, 0.5f), kOnes, Relaxed(Average(wall, kOnes), 0.5f)},
      {"no answers on a matched image: fully blocked", kReflections, {0.25f, 0.5f, 0.75f, 0}, [](auto& a) { a.clear(); },
       {0.25f, 0.5f, 0.75f, 0}, {0.25f, 0.5f, 0.75f, 0}, {0.25f, 0.5f, 0.75f, 0}},
      {"answers not fitting the legs", kReflections, kZeros, [](auto& a) { a.resize(2); }, kZeros, kZeros, kZeros,
       true},
      {"a hit point that cannot be tested lets the leg through", kReflections, kZeros,
       [](auto& a) { a.assign(3, Obstruction{1.0f, {kNaN, 0, 0}}); }, kOnes, kOnes, kOnes},
      // The application's answers are not checked on their way in.
      {"a factor that is not a number counts as free", kReflections, kZeros,
       [&](auto& a) { a.assign(3, Obstruction{kNaN, kWallCentre}); }, kOnes, kOnes, kOnes},
      {"a factor above 1 counts as 1", kShipped, kZeros, [&](auto& a) { a[0] = Obstruction{2.0f, kWallCentre}; }, wall,
       kOnes, Average(wall, kOnes)},
      {"a negative factor counts as free", kShipped, kZeros,
       [&](auto& a) { a.assign(2, Obstruction{-1.0f, kWallCentre}); }, kOnes, kOnes, kOnes},
  };
  for (const LegCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.config);
    rig.AddWall();
    Source tested, free;
    for (Source* s : {&tested, &free}) {
      s->properties.position = {1, 0.3f, -2.5f};
      s->properties.override = c.override;
      rig.Block(*s);
    }
    for (size_t i = 1; i < tested.images.size(); ++i) {
      for (Obstruction& answer : free.images[i].leg_obstructions) answer = Obstruction{0.0f, kWallCentre};
      if (!c.engine_defaults) {
        for (Obstruction& answer : tested.images[i].leg_obstructions) answer = Obstruction{0.0f, kWallCentre};
      }
      c.answer(tested.images[i].leg_obstructions);
    }
    rig.StartBlock();
    LogCapture log;
    ASSERT_EQ(rig.Calculate(tested), QNResult_Ok);
    ASSERT_EQ(rig.Calculate(free), QNResult_Ok);
    const size_t indirect = tested.images.size() - 1;
    ASSERT_GT(indirect, 0u);
    for (size_t i = 1; i < tested.images.size(); ++i) {
      const PointSourceImageSettings& t = tested.images[i].settings;
      const PointSourceImageSettings& f = free.images[i].settings;
      ExpectLevelNear(t.pan_left.level, Times(f.pan_left.level, c.left), 1e-6f);
      ExpectLevelNear(t.pan_right.level, Times(f.pan_right.level, c.right), 1e-6f);
      ExpectLevelNear(t.pan.level, Times(f.pan.level, c.pan), 1e-6f);
      EXPECT_EQ(t.delay_left, f.delay_left);
    }
    // The direct path is never scaled by leg answers.
    ExpectLevelNear(tested.Direct().settings.pan.level, free.Direct().settings.pan.level, 0);
    size_t malformed = 0;
    for (const auto& [level, text] : LogCapture::Lines()) {
      if (text == "AcousticCalculator::CalculatePointSource::Malformed raycast result bundle") {
        EXPECT_EQ(level, 1);
        ++malformed;
      }
    }
    EXPECT_EQ(malformed, c.malformed ? indirect : 0u);
  }
}

TEST(PointSourceImages, FirstBlockImagesAreNotScaledByAnswers) {
  // With no previous list there is nothing to match: full level.
  Rig rig(kReflections);
  Source s, reference;
  s.properties.position = reference.properties.position = {0, 0, -2};
  rig.StartBlock();
  ASSERT_EQ(rig.Calculate(s), QNResult_Ok);
  reference.properties.override = kOnes;
  ASSERT_EQ(rig.Calculate(reference), QNResult_Ok);
  for (size_t i = 1; i < s.images.size(); ++i) {
    EXPECT_TRUE(s.images[i].leg_obstructions.empty());
    ExpectLevelNear(s.images[i].settings.pan.level, reference.images[i].settings.pan.level, 0);
  }
}

// ---- Levels ----------------------------------------------------------------------------

TEST(PointSourceImages, SourceGainScalesTheBroadbandOfImagesAndEveryBandOfSends) {
  for (const FeatureConfiguration& config : {kShipped, kReflections}) {
    SCOPED_TRACE("mode " + std::to_string(config.indirectImageMode));
    Rig rig(config);
    Source full, quiet;
    for (Source* s : {&full, &quiet}) {
      s->properties.position = {1, 0, -3};
      s->properties.directLevel = {1, 0.5f, 0.7f, 0.9f};
      s->properties.indirectLevel = {0.9f, 0.6f, 0.8f, 0.4f};
      s->properties.reverbSendLevel = {0.8f, 0.9f, 0.5f, 0.7f};
    }
    quiet.properties.gain = 0.25f;
    rig.Block(full);
    rig.Block(quiet);
    for (size_t i = 0; i < full.images.size(); ++i) {
      ExpectLevelNear(Ratio(quiet.images[i].settings.pan_left.level, full.images[i].settings.pan_left.level),
                      {0.25f, 1, 1, 1}, 1e-6f);
      ExpectLevelNear(Ratio(quiet.images[i].settings.pan.level, full.images[i].settings.pan.level), {0.25f, 1, 1, 1},
                      1e-6f);
    }
    ASSERT_EQ(full.sends.size(), 1u);
    ASSERT_EQ(quiet.sends.size(), 1u);
    ExpectLevelNear(Ratio(quiet.sends[0].level, full.sends[0].level), {0.25f, 0.25f, 0.25f, 0.25f}, 1e-6f);
  }
}

TEST(PointSourceImages, EmanationStaysOneUntilTheRadiationIsSet) {
  // A new source is directional by default, yet its diffuse parts are at full
  // level until the engine's radiation setter computes the emanation.
  Rig rig;
  Source fresh, set;
  fresh.properties.position = set.properties.position = {0, 0, -3};
  ASSERT_EQ(AcousticCalculator::CalculateEmanation(set.properties.radiationProperties, &set.properties.emanation),
            QNResult_Ok);
  ExpectLevelNear(set.properties.emanation, {1, 0.8473f, 0.7466f, 0.6339f}, 1e-4f);
  ExpectLevelNear(fresh.properties.emanation, kOnes, 0);
  rig.Block(fresh);
  rig.Block(set);
  for (size_t i = 1; i < fresh.images.size(); ++i) {
    ExpectLevelNear(Ratio(set.images[i].settings.pan.level, fresh.images[i].settings.pan.level),
                    set.properties.emanation, 1e-6f);
  }
  ExpectLevelNear(Ratio(set.sends.at(0).level, fresh.sends.at(0).level), set.properties.emanation, 1e-6f);
  // The direct path is heard on axis, not averaged.
  ExpectLevelNear(set.Direct().settings.pan.level, fresh.Direct().settings.pan.level, 0);
}

TEST(PointSourceImages, DispersionLevelCombinesSceneSendAndIndirectLevels) {
  Rig rig;
  ASSERT_EQ(rig.modeler.SetAcousticSceneDispersionDefault(rig.scene, {{0.5f, 0.9f, 0.8f, 0.7f}, 0.01f}),
            QNResult_Ok);
  Source plain, shaped;
  plain.properties.position = shaped.properties.position = {0, 0, -2};
  shaped.properties.dispersionSendLevel = {0.5f, 1, 0.5f, 1};
  shaped.properties.indirectLevel = {0.8f, 0.5f, 1, 0.25f};
  shaped.properties.reflectionsSendLevel = {0, 0, 0, 0};  // not part of dispersion
  rig.Block(plain);
  rig.Block(shaped);
  ExpectLevelNear(rig.calculator.GetDispersionLevel(rig.scene), {0.5f, 0.9f, 0.8f, 0.7f});
  for (size_t i = 1; i < plain.images.size(); ++i) {
    ExpectLevelNear(Ratio(shaped.images[i].settings.pan.level, plain.images[i].settings.pan.level),
                    {0.4f, 0.5f, 0.5f, 0.25f}, 1e-6f);
  }
}

// ---- Reverb sends ------------------------------------------------------------------------

TEST(PointSourceImages, ReverbSendFallsSixtyDecibelsPerDecayTimeOfTravel) {
  Rig rig;
  Source near, far;
  near.properties.position = {0, 0, -2};
  far.properties.position = {0, 0, float(-2 - kC * 0.7)};  // one decay time (0.7 s) farther
  rig.Block(near);
  rig.Block(far);
  ASSERT_EQ(near.sends.size(), 1u);
  // The scene's one reverb, under its one zone, as requested this block.
  const uint64_t reverb = rig.calculator.GetReverbId(rig.scene, 1);
  EXPECT_NE(reverb, 0u);
  EXPECT_EQ(near.sends[0].reverb_id, reverb);
  bool requested = false;
  for (const SpatialReverbSettings& r : rig.reverbs) requested = requested || r.reverb_id == reverb;
  EXPECT_TRUE(requested);
  EXPECT_NEAR(far.sends[0].level.gain / near.sends[0].level.gain, 0.001, 1e-6);
  // At 2 m: 2 m of travel plus the 20 ms of pre-delay beyond the first 10 ms.
  EXPECT_NEAR(near.sends[0].level.gain, std::pow(10.0, -3.0 * (2.0 / kC + 0.02) / 0.7), 1e-6);
  // Band factors from the decay ratios (1 and 0.6): exp((1 - ratio) / ratio).
  EXPECT_NEAR(near.sends[0].level.lf, 1.0, 1e-6);
  EXPECT_EQ(near.sends[0].level.mf, 1.0f);
  EXPECT_NEAR(near.sends[0].level.hf, std::exp(0.4 / 0.6), 1e-5);
}

TEST(PointSourceImages, MapSendGoesToTheListenerReverbAttenuatedByTheFirstVoxel) {
  Rig rig;
  ApplyMap(rig.modeler, {TaggedVoxel({-10, 0, 0}, 0.3f, 0.5f), TaggedVoxel({0, 0, 0}, 0.4f, 2.0f)});
  ASSERT_EQ(rig.modeler.SetAcousticSceneMapEnable(rig.scene, true), QNResult_Ok);
  Source s;
  s.properties.position = {0, 0, -2};
  rig.Block(s);
  ASSERT_EQ(s.sends.size(), 1u);
  const uint64_t blended = rig.calculator.GetReverbId(rig.scene, kNullDiffusionZoneID);
  EXPECT_NE(blended, 0u);
  EXPECT_EQ(s.sends[0].reverb_id, blended);
  // The listener sits on the second voxel, but the send's decay is the first's.
  EXPECT_NEAR(s.sends[0].level.gain, std::pow(10.0, -3.0 * (2.0 / kC + 0.02) / 0.5), 1e-6);
}

TEST(PointSourceImages, ReverbSendsOnlyUnderTheOneZoneLayouts) {
  for (uint32_t layout : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    Rig rig(FeatureConfiguration{1, layout, 1, 8});
    Source s;
    s.properties.position = {0, 0, -2};
    rig.Block(s);
    EXPECT_EQ(s.sends.size(), layout == 1 || layout == 2 ? 1u : 0u);
  }
}

// ---- Head-relative sources -----------------------------------------------------------------

TEST(PointSourceImages, HeadRelativeSourcesMoveWithTheHead) {
  const QNTransform poses[] = {kIdentityPose, {{0, 0.70710677f, 0, 0.70710677f}, {5, 1, 2}},
                               {{0.2f, 0.1f, -0.3f, 0.92736185f}, {-3, 1.7f, 0.5f}}};
  std::vector<PointSourceImage> first;
  for (const QNTransform& pose : poses) {
    Rig rig(kReflections, /*centred=*/false);
    ASSERT_EQ(rig.calculator.SetHeadpose(pose), QNResult_Ok);
    Source relative, world;
    relative.properties.head_relative = true;
    relative.properties.position = {0.5f, 0, -2};
    relative.properties.is_billboarding = world.properties.is_billboarding = false;
    relative.properties.orientation = {0, 1, 0, 0};  // faces the listener
    // The same source given in the world: through the head pose.
    const Mat headpose = rig.calculator.GetHead().GetHeadposeToWorld().RigidInverse();
    world.properties.position = headpose.Apply(Vec3(relative.properties.position)).ToQN();
    QNQuaternionf facing{};
    Mat turned = headpose;
    turned *= RotationMatrix(relative.properties.orientation);
    facing = QuaternionOfRotation(turned);
    world.properties.orientation = facing;
    rig.Block(relative);
    rig.Block(world);
    ASSERT_EQ(relative.images.size(), 5u);
    for (size_t i = 0; i < relative.images.size(); ++i) {
      const PointSourceImageSettings& r = relative.images[i].settings;
      const PointSourceImageSettings& w = world.images[i].settings;
      EXPECT_NEAR(r.delay_left, w.delay_left, 1e-6f);
      EXPECT_NEAR(r.delay_right, w.delay_right, 1e-6f);
      EXPECT_LT(AngleBetween(r.pan.direction, w.pan.direction), 1e-4);
      ExpectLevelNear(r.pan_left.level, w.pan_left.level, 1e-5f);
      ExpectLevelNear(r.pan_right.level, w.pan_right.level, 1e-5f);
      for (size_t leg = 0; leg < relative.images[i].legs.size(); ++leg) {
        EXPECT_LT(Distance(relative.images[i].legs[leg].to, world.images[i].legs[leg].to), 1e-4);
      }
    }
    // The direct path is heard the same whatever the pose (the reflection
    // points stay on the world's axes, so those images turn with the head).
    if (first.empty()) {
      first = relative.images;
    } else {
      const PointSourceImageSettings& now = relative.Direct().settings;
      const PointSourceImageSettings& then = first[0].settings;
      EXPECT_NEAR(now.delay_left, then.delay_left, 1e-6f);
      EXPECT_NEAR(now.delay_right, then.delay_right, 1e-6f);
      EXPECT_LT(AngleBetween(now.pan_right.direction, then.pan_right.direction), 1e-4);
      ExpectLevelNear(now.pan_left.level, then.pan_left.level, 1e-5f);
    }
  }
}

TEST(PointSourceImages, HeadRelativeSourcesKeepTheHeadCentreOffsetWithoutAdjustment) {
  // Head-relative positions always go through the fixed head-centre offset,
  // also when the adjustment is off and world positions no longer do.
  Rig rig;  // adjustment off, identity pose
  Source relative, world;
  relative.properties.head_relative = true;
  relative.properties.position = world.properties.position = {0, 0, -2};
  rig.Block(relative);
  rig.Block(world);
  const Vec3 expected = AcousticHead::kHeadCenterToHeadpose.Apply(Vec3(0, 0, -2));
  EXPECT_LT(AngleBetween(relative.Direct().settings.pan.direction, expected), 1e-6);
  EXPECT_GT(AngleBetween(relative.Direct().settings.pan.direction, world.Direct().settings.pan.direction), 0.1);
}

// ---- Degenerate input ---------------------------------------------------------------------

TEST(PointSourceImages, DegeneratePositionsGiveFiniteImages) {
  const Vec3 earAxisR = Vec3(AcousticHead::kHeadCenterToEarRDir);
  const Vec3 positions[] = {
      {0, 0, 0},                                 // at the listener
      Vec3(AcousticHead::kHeadCenterToEarLPos),  // at an ear
      earAxisR * 0.5f,                           // on an ear axis
      earAxisR * 3.0f,
      Vec3(AcousticHead::kHeadCenterToEarLDir) * 0.107f,
      {0, 3, 0},  // straight above
      {0, -0.05f, 0},  // straight below, inside the head
      {0, 1e-30f, 0},
      {0, 0, -1e-20f},
      {1e4f, -1e4f, 1e4f},
      {1e20f, 0, 0},  // beyond the range whose squares are finite
      {3e38f, -3e38f, 3e38f},
      {0, -FLT_MAX, 0},
  };
  const DistanceProperties distances[] = {{}, {0, FLT_MAX, 1}, {0, 0, 0}, {0.5f, 2, 4}};
  for (const FeatureConfiguration& config : {kShipped, kReflections}) {
    for (const Vec3& p : positions) {
      for (bool billboarding : {true, false}) {
        for (bool headRelative : {false, true}) {
          for (const DistanceProperties& distance : distances) {
            SCOPED_TRACE("mode " + std::to_string(config.indirectImageMode) + " at " + std::to_string(p.x) + ", " +
                         std::to_string(p.y) + ", " + std::to_string(p.z) + (billboarding ? " billboarding" : "") +
                         (headRelative ? " head-relative" : "") + " min distance " +
                         std::to_string(distance.min_distance));
            Rig rig(config);
            rig.AddWall();
            Source s;
            s.properties.position = p.ToQN();
            s.properties.is_billboarding = billboarding;
            s.properties.head_relative = headRelative;
            s.properties.distanceProperties = distance;
            s.properties.orientation = {0, 0, 0, 0};
            s.properties.left_ear = Obstruction{1.0f, kWallCentre};
            s.properties.right_ear = Obstruction{0.3f, p.ToQN()};
            rig.Block(s);
            for (PointSourceImage& image : s.images) {
              for (Obstruction& answer : image.leg_obstructions) answer = Obstruction{0.5f, image.legs[0].to.ToQN()};
            }
            rig.StartBlock();
            ASSERT_EQ(rig.Calculate(s), QNResult_Ok);
            for (const PointSourceImage& image : s.images) {
              EXPECT_TRUE(Finite(image)) << "image " << image.id;
              EXPECT_GE(image.settings.delay_left, 0.0f);
              EXPECT_GE(image.settings.delay_right, 0.0f);
            }
            for (const ReverbSendSettings& send : s.sends) EXPECT_TRUE(Finite(send.level));
            EXPECT_TRUE(Finite(s.properties.transmissionLeft));
            EXPECT_TRUE(Finite(s.properties.transmissionRight));
          }
        }
      }
    }
  }
}

// A head and a source far out on opposite sides: their difference overflows
// single precision, and the source is heard from the farthest distance.
TEST(PointSourceImages, FarHeadAndSourceGiveFiniteImages) {
  struct Case {
    QNVec3f head, source;
  };
  const Case cases[] = {
      {{3e38f, -3e38f, 3e38f}, {-3e38f, 3e38f, -3e38f}},
      {{-FLT_MAX, 0, 0}, {FLT_MAX, 0, 0}},
      {{1e20f, 1e20f, 0}, {0, 0, 0}},
  };
  for (const FeatureConfiguration& config : {kShipped, kReflections}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(config.indirectImageMode) + " head x " + std::to_string(c.head.x));
      Rig rig(config);
      ASSERT_EQ(rig.calculator.SetHeadpose(QNTransform{{0, 0, 0, 1}, c.head}), QNResult_Ok);
      Source s;
      s.properties.position = c.source;
      s.properties.left_ear = Obstruction{0.5f, c.source};
      rig.Block(s);
      rig.StartBlock();
      ASSERT_EQ(rig.Calculate(s), QNResult_Ok);
      ASSERT_FALSE(s.images.empty());
      for (const PointSourceImage& image : s.images) {
        EXPECT_TRUE(Finite(image)) << "image " << image.id;
        EXPECT_GE(image.settings.delay_left, 0.0f);
        EXPECT_GE(image.settings.delay_right, 0.0f);
      }
      for (const ReverbSendSettings& send : s.sends) EXPECT_TRUE(Finite(send.level));
      // Far below hearing with the default distance properties.
      EXPECT_LT(s.Direct().settings.pan_left.level.gain, 1e-17f);
    }
  }
}

// ---- Forwarded position queries -----------------------------------------------------------

TEST(PointSourceImages, ResonatorQueryLooksTheSceneModelUp) {
  Rig rig;
  ASSERT_EQ(rig.modeler.WithAcousticScene(rig.scene,
                                          [](AcousticScene& s) {
                                            AcousticFeature feature;
                                            feature.geometry.transform.position = {4, 0, 0};
                                            feature.collisionSoundActive = true;
                                            feature.collisionSoundModes = {ResonantMode{0.5f, 440.0f, 0.1f}};
                                            s.features[8 * 5 + 4] = feature;
                                            s.changed = true;
                                          }),
            QNResult_Ok);
  rig.StartBlock();
  bool found = false;
  ResonatorProperties out;
  uint64_t element = 77;
  ASSERT_EQ(rig.calculator.GetResonatorPropertiesAtPosition(rig.scene, 0, Vec3(4, 0.2f, 0), &found, &out, &element),
            QNResult_Ok);
  EXPECT_TRUE(found);
  ASSERT_EQ(out.modes.size(), 1u);
  EXPECT_EQ(out.modes[0].frequency, 440.0f);
  EXPECT_EQ(element, 77u);
  ASSERT_EQ(rig.calculator.GetResonatorPropertiesAtPosition(rig.scene, 0, Vec3(0, 0, 0), &found, &out, nullptr),
            QNResult_Ok);
  EXPECT_FALSE(found);

  EXPECT_EQ(rig.calculator.GetResonatorPropertiesAtPosition(rig.scene, 0, Vec3(4, 0, 0), nullptr, &out, nullptr),
            QNResult_InvalidParam);
  LogCapture log;
  found = true;
  EXPECT_EQ(rig.calculator.GetResonatorPropertiesAtPosition(0x200000010ull, 0, Vec3(4, 0, 0), &found, &out, nullptr),
            QNResult_InvalidParam);
  EXPECT_TRUE(found);
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_EQ(LogCapture::Lines()[0].second,
            "AcousticCalculator::GetResonatorPropertiesAtPosition: Acoustic Model ID 16 not found. Return value: 5");
}

TEST(PointSourceImages, ReverbPropertiesByTheCalculatorsReverbIdentifiers) {
  Rig rig;
  ASSERT_EQ(rig.modeler.SetAcousticSceneReverbDefault(rig.scene, {{0.3f, 1, 1, 1}, 0.05f, 1.5f, 0.8f, 0.7f}),
            QNResult_Ok);
  rig.StartBlock();
  ReverbProperties out{};
  ASSERT_EQ(rig.calculator.GetReverbPropertiesFromReverbID(rig.calculator.GetReverbId(rig.scene, 1), &out),
            QNResult_Ok);
  EXPECT_FLOAT_EQ(out.decayTime, 1.5f);
  EXPECT_EQ(rig.calculator.GetReverbPropertiesFromReverbID(0, &out), QNResult_InvalidParam);
  EXPECT_EQ(rig.calculator.GetReverbPropertiesFromReverbID(rig.calculator.GetReverbId(rig.scene, 1), nullptr),
            QNResult_InvalidParam);
}

TEST(PointSourceImages, ReverbDistanceAttenuationAndDirectionality) {
  MultibandLevel a;
  ASSERT_EQ(AcousticCalculator::CalculateReverbDistanceAttenuation(0.0f, {{1, 1, 1, 1}, 0.005f, 1.0f, 1.0f, 1.0f}, &a),
            QNResult_Ok);
  ExpectLevelNear(a, kOnes);  // no travel, no pre-delay beyond 10 ms, flat ratios
  EXPECT_EQ(AcousticCalculator::CalculateReverbDistanceAttenuation(1.0f, kDefaultReverbProperties, nullptr),
            QNResult_InvalidParam);

  EXPECT_TRUE(AcousticCalculator::IsSourceDirectional(DualConeRadiationProperties{}));
  EXPECT_FALSE(AcousticCalculator::IsSourceDirectional(kOmni));
  EXPECT_FALSE(AcousticCalculator::IsSourceDirectional({360, 360, {0.5f, 1, 1, 1}}));  // the inner cone is everything
  EXPECT_TRUE(AcousticCalculator::IsSourceDirectional({0, 0, {1, 1, 1, 0.99f}}));
}

// ---- State kept between calculations ------------------------------------------------

// What a calculation reads of its scene (the model, the dispersion level, the
// two clusters with their delays, the reverb and the reverb's decay) is the
// scene's current state in every calculation: sources of two scenes take
// turns while the scenes' dispersion and reverb change between blocks.
TEST(PointSourceImages, ImagesAndSendsFollowTheSceneStateOfEachCalculation) {
  Rig rig;
  uint64_t other = 0;
  ASSERT_EQ(rig.modeler.CreateAcousticScene(&other), QNResult_Ok);
  Source a, b;
  a.properties.position = {1.5f, 0.4f, -2.5f};
  b.properties.position = {-3.0f, 1.0f, 2.0f};
  for (Source* s : {&a, &b}) s->properties.override = kOnes;  // leg answers play no part

  const auto check = [&](const Source& s, uint64_t sceneId) {
    ASSERT_EQ(s.images.size(), 7u);
    const MultibandLevel level = rig.calculator.GetDispersionLevel(sceneId);
    for (size_t i = 1; i < s.images.size(); ++i) {
      SCOPED_TRACE("image " + std::to_string(i));
      const std::pair<uint64_t, float> cluster = rig.calculator.GetDispersionCluster(sceneId, i <= 2 ? 0 : 1);
      EXPECT_EQ(s.images[i].cluster_id, cluster.first);
      EXPECT_EQ(s.images[i].settings.delay, cluster.second);
      // Unit send levels and emanation leave the scene's bands as they are.
      EXPECT_EQ(s.images[i].settings.pan.level.lf, level.lf);
      EXPECT_EQ(s.images[i].settings.pan.level.hf, level.hf);
    }
    const AcousticModel* model = rig.calculator.FindAcousticModel(sceneId);
    ASSERT_NE(model, nullptr);
    ASSERT_FALSE(model->diffusionZones.empty());
    const DiffusionZone& zone = model->diffusionZones.front();
    ASSERT_EQ(s.sends.size(), 1u);
    EXPECT_EQ(s.sends[0].reverb_id, rig.calculator.GetReverbId(sceneId, zone.id));
    MultibandLevel expected;
    ASSERT_EQ(AcousticCalculator::CalculateReverbDistanceAttenuation(Vec3(s.properties.position).Mag(), zone.reverb,
                                                                     &expected),
              QNResult_Ok);
    EXPECT_EQ(std::memcmp(&s.sends[0].level, &expected, sizeof expected), 0);
  };

  std::vector<float> delays;  // of the other scene's first cluster, block by block
  std::vector<uint64_t> reverbs;
  for (int block = 0; block < 6; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    switch (block) {
      case 1:
        ASSERT_EQ(rig.modeler.SetAcousticSceneReverbDefault(other, {{0.3f, 1, 1, 1}, 0.08f, 1.2f, 0.8f, 0.9f}),
                  QNResult_Ok);
        ASSERT_EQ(rig.modeler.SetAcousticSceneDispersionDefault(other, {{0.25f, 1, 1, 1}, 0.015f}), QNResult_Ok);
        break;
      case 2:
        ASSERT_EQ(rig.modeler.SetAcousticSceneDispersionDefault(rig.scene, {{0.5f, 0.8f, 0.7f, 0.6f}, 0.02f}),
                  QNResult_Ok);
        break;
      case 3:
        ASSERT_EQ(rig.modeler.SetAcousticSceneReverbDefault(rig.scene, {{0.2f, 1, 1, 1}, 0.05f, 0.9f, 1.4f, 0.55f}),
                  QNResult_Ok);
        break;
      case 4:
        ASSERT_EQ(rig.modeler.SetAcousticSceneDispersionDefault(other, {{0.25f, 1, 1, 1}, 0.03f}), QNResult_Ok);
        break;
      default:
        break;
    }
    rig.StartBlock();
    ASSERT_EQ(rig.Calculate(a, rig.scene), QNResult_Ok);
    check(a, rig.scene);
    ASSERT_EQ(rig.Calculate(b, other), QNResult_Ok);
    check(b, other);
    ASSERT_EQ(rig.Calculate(a, rig.scene), QNResult_Ok);
    check(a, rig.scene);
    delays.push_back(rig.calculator.GetDispersionCluster(other, 0).second);
    reverbs.push_back(rig.calculator.GetReverbId(rig.scene, 1));
  }
  // The changes did reach the state read: the other scene's cluster delays
  // moved twice, and the scenes' decay ratios differ.
  EXPECT_NE(delays[0], delays[1]);
  EXPECT_NE(delays[3], delays[4]);
  EXPECT_NE(a.sends[0].level.hf, b.sends[0].level.hf);
  EXPECT_NE(a.sends[0].level.lf, b.sends[0].level.lf);
}

// Images of one source whose answer lists differ from the list before in a
// single word (the factor or one coordinate of a hit point, of the first or
// of the second answer) get the levels of a fresh query each, as when every
// query's debug lines are delivered and nothing is remembered.
TEST(PointSourceImages, LegFactorsAreReusedOnlyForAnswerListsEqualInEveryBit) {
  Rig rig;
  rig.AddWall();  // spans 49..51 in y, -1..1 in x and z
  Source s;
  s.properties.position = {1, 0, -2};
  rig.Block(s);
  rig.Block(s);
  ASSERT_EQ(s.images.size(), 7u);

  const Obstruction in{0.5f, kWallCentre};
  const auto with = [](Obstruction o, int word, float value) {
    float* f = word == 0 ? &o.factor : word == 1 ? &o.hit_point.x : word == 2 ? &o.hit_point.y : &o.hit_point.z;
    *f = value;
    return o;
  };
  // Image by image: the base list, then one word changed, back to the base, ...
  const Obstruction lists[6][2] = {
      {in, in},
      {in, with(in, 3, 5.0f)},   // second answer's z leaves the wall
      {in, in},
      {with(in, 2, 55.0f), in},  // first answer's y leaves the wall
      {with(in, 2, 55.0f), with(in, 0, 0.9f)},
      {with(in, 2, 55.0f), with(with(in, 0, 0.9f), 1, -5.0f)},
  };
  std::vector<PointSourceImage> previous = s.images;
  for (size_t k = 1; k < previous.size(); ++k) {
    ASSERT_EQ(previous[k].leg_obstructions.size(), 2u);
    previous[k].leg_obstructions.assign(std::begin(lists[k - 1]), std::end(lists[k - 1]));
  }
  const auto calculate = [&](std::vector<PointSourceImage>* images) {
    ASSERT_EQ(rig.CalculateFrom(s, previous, images), QNResult_Ok);
  };
  rig.StartBlock();
  std::vector<PointSourceImage> fresh, remembered;
  {
    LogCapture capture;
    SetPluginLogLevel(Debug);
    calculate(&fresh);
    SetPluginLogLevel(Trace);
  }
  calculate(&remembered);
  ASSERT_EQ(fresh.size(), remembered.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(std::memcmp(static_cast<const void*>(&fresh[i].settings),
                          static_cast<const void*>(&remembered[i].settings), sizeof fresh[i].settings),
              0)
        << "image " << i;
  }
  // Every change of list changed the levels.
  for (size_t k = 2; k < fresh.size(); ++k) {
    const MultibandLevel& l = fresh[k].settings.pan.level;
    const MultibandLevel& e = fresh[k - 1].settings.pan.level;
    EXPECT_TRUE(l.lf / l.gain != e.lf / e.gain || l.hf / l.gain != e.hf / e.gain) << "image " << k;
  }
}

// The transmissions and leg factors one calculation remembers serve the next
// calculations only while they query the same model: sources of a scene with
// a wall and of a scene without one take turns, then the first scene changes.
// Each remembered calculation equals a fresh one (every query run, its debug
// lines delivered), and a fresh one after remembered ones still runs, and
// logs, every query.
TEST(PointSourceImages, RememberedTransmissionsServeOnlyCalculationsOfTheSameModel) {
  Rig rig;
  rig.AddWall();
  uint64_t open_scene = 0;
  ASSERT_EQ(rig.modeler.CreateAcousticScene(&open_scene), QNResult_Ok);
  Source walled, open;
  for (Source* s : {&walled, &open}) {
    s->properties.position = {1, 0, -2};
    s->properties.left_ear = Obstruction{0.5f, kWallCentre};
    s->properties.right_ear = Obstruction{1.0f, QNVec3f{0, 0, 0}};
  }
  for (int i = 0; i < 2; ++i) {
    rig.StartBlock();
    ASSERT_EQ(rig.Calculate(walled, rig.scene), QNResult_Ok);
    ASSERT_EQ(rig.Calculate(open, open_scene), QNResult_Ok);
  }
  // Every indirect image answers its two legs at the wall and at the origin.
  std::vector<PointSourceImage> previous = walled.images;
  for (PointSourceImage& image : previous) {
    if (image.id != 0) image.leg_obstructions = {Obstruction{0.7f, kWallCentre}, Obstruction{1.0f, {0, 0, 0}}};
  }
  const auto point_tests = [] {
    size_t count = 0;
    for (const auto& [level, text] : LogCapture::Lines()) {
      if (level == Debug && text.find("IsPositionInRoomPrimitive") != std::string::npos) ++count;
    }
    return count;
  };
  const auto calculate = [&](const Source& s, uint64_t sceneId, std::vector<PointSourceImage>* images) {
    PointSourceProperties properties = s.properties;
    uint64_t next = 0;
    std::vector<ReverbSendSettings> sends;
    ASSERT_EQ(rig.calculator.CalculatePointSource(sceneId, properties, s.limits, previous, s.next_image_id, &next,
                                                  images, &sends),
              QNResult_Ok);
  };
  // One query per ear and per answered leg of the six images, each with the
  // point-test lines of the scene's model.
  const size_t queries = 2 + 6 * 2;
  const auto lines_per_query = [&](uint64_t sceneId) {
    LogCapture capture;
    SetPluginLogLevel(Debug);
    MultibandLevel t;
    EXPECT_EQ(AcousticCalculator::GetTransmissionAtPosition(*rig.calculator.FindAcousticModel(sceneId),
                                                            Vec3(kWallCentre), &t),
              QNResult_Ok);
    const size_t lines = point_tests();
    SetPluginLogLevel(Trace);
    return lines;
  };
  ASSERT_GT(lines_per_query(rig.scene), 0u);

  std::vector<std::vector<PointSourceImage>> results;
  const auto step = [&](const Source& s, uint64_t sceneId) {
    std::vector<PointSourceImage> fresh, remembered;
    calculate(s, sceneId, &remembered);
    const size_t lines = lines_per_query(sceneId);
    {
      LogCapture capture;
      SetPluginLogLevel(Debug);
      calculate(s, sceneId, &fresh);
      EXPECT_EQ(point_tests(), lines * queries);
      SetPluginLogLevel(Trace);
    }
    ASSERT_EQ(fresh.size(), remembered.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(std::memcmp(static_cast<const void*>(&fresh[i].settings),
                            static_cast<const void*>(&remembered[i].settings), sizeof fresh[i].settings),
                0)
          << "image " << i;
    }
    results.push_back(fresh);
  };
  rig.StartBlock();
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    step(walled, rig.scene);
    step(walled, rig.scene);
    step(open, open_scene);
  }
  // The scene changes: a body of its own now covers the origin.
  rig.AddBody({0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f});
  rig.StartBlock();
  step(walled, rig.scene);
  step(walled, rig.scene);

  // The wall, and the body at the origin, did reach the levels.
  ASSERT_EQ(results.size(), 8u);
  EXPECT_NE(results[0][1].settings.pan.level.gain, results[2][1].settings.pan.level.gain);
  EXPECT_NE(results[0][0].settings.pan_left.level.gain, results[2][0].settings.pan_left.level.gain);
  EXPECT_NE(results[0][1].settings.pan.level.gain, results[6][1].settings.pan.level.gain);
  EXPECT_NE(results[0][0].settings.pan_right.level.gain, results[6][0].settings.pan_right.level.gain);
}

}  // namespace
