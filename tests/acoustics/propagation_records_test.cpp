/*
 * Pins the values that propagation records hold right after default construction, so a changed
 * default shows up here before it alters a calculation. Records are built as const locals and read
 * back field by field, with levels going through one helper that compares gain and bands exactly.
 * The last test covers the comparison of path signatures, where order and length both count.
 */
#include "acoustics/propagation_records.h"

#include <gtest/gtest.h>

namespace {
using namespace Ondrel::KIV3;

// No tolerance is used: a stored default has to equal its float literal, so 0.16f here accepts no
// neighbouring value.
void ExpectLevel(const MultibandLevel& l, float g, float lf, float mf, float hf) {
  EXPECT_EQ(l.gain, g);
  EXPECT_EQ(l.lf, lf);
  EXPECT_EQ(l.mf, mf);
  EXPECT_EQ(l.hf, hf);
}

TEST(PropagationRecords, NewImageDefaults) {
  const PointSourceImage image;
  EXPECT_EQ(image.id, 0u);
  EXPECT_EQ(image.settings.delay_left, 0.0f);
  EXPECT_EQ(image.settings.delay_right, 0.0f);
  EXPECT_EQ(image.settings.delay, 0.0f);
  for (const PanMix* p : {&image.settings.pan_left, &image.settings.pan_right, &image.settings.pan}) {
    EXPECT_EQ(p->direction.x, 0.0f);
    EXPECT_EQ(p->direction.y, 0.0f);
    EXPECT_EQ(p->direction.z, -1.0f);
    ExpectLevel(p->level, 1, 1, 1, 1);
  }
  EXPECT_TRUE(image.legs.empty());
  EXPECT_TRUE(image.leg_obstructions.empty());
  EXPECT_TRUE(image.path_signature.empty());
  EXPECT_EQ(image.cluster_id, 0u);
}

TEST(PropagationRecords, NewReverbDefaults) {
  const SpatialReverbSettings reverb;
  EXPECT_EQ(reverb.reverb_id, 0u);
  ExpectLevel(reverb.properties.gain, 0.16f, 1, 1, 1);
  EXPECT_EQ(reverb.properties.preDelay, 0.03f);
  EXPECT_EQ(reverb.properties.decayTime, 0.7f);
  EXPECT_EQ(reverb.properties.decayTimeLFRatio, 1.0f);
  EXPECT_EQ(reverb.properties.decayTimeHFRatio, 0.6f);
  EXPECT_TRUE(reverb.crossfeeds.empty());
  EXPECT_EQ(reverb.zone_word, 0u);
  EXPECT_EQ(reverb.spare_word, 0u);
  EXPECT_EQ(reverb.limits_flag, 0u);
  // ASSERT stops the test on a wrong size before the loop reads the mixes.
  ASSERT_EQ(reverb.output_mixes.size(), 22u);
  for (const MultibandLevel& m : reverb.output_mixes) ExpectLevel(m, 1, 1, 1, 1);
}

TEST(PropagationRecords, NewPointSourceDefaults) {
  const PointSourceProperties p;
  EXPECT_EQ(p.gain, 1.0f);
  EXPECT_FALSE(p.head_relative);
  EXPECT_TRUE(p.is_billboarding);
  EXPECT_EQ(p.orientation.w, 1.0f);
  EXPECT_EQ(p.orientation.x, 0.0f);
  EXPECT_EQ(p.position.z, 0.0f);
  EXPECT_EQ(p.left_ear.factor, 0.0f);
  EXPECT_EQ(p.right_ear.factor, 0.0f);
  ExpectLevel(p.override, 0, 0, 0, 0);
  EXPECT_EQ(p.distanceProperties.min_distance, 1.0f);
  // This is the largest finite float, so by default no finite distance lies beyond the maximum.
  EXPECT_EQ(p.distanceProperties.max_distance, 3.4028235e38f);
  EXPECT_EQ(p.distanceProperties.rolloff_factor, 1.0f);
  EXPECT_EQ(p.radiationProperties.inner_span_degrees, 50.0f);
  EXPECT_EQ(p.radiationProperties.outer_span_degrees, 340.0f);
  ExpectLevel(p.radiationProperties.outer_gain, 1, 0.65f, 0.4f, 0.08f);
  for (const MultibandLevel* l : {&p.directLevel, &p.indirectLevel, &p.reflectionsSendLevel, &p.dispersionSendLevel,
                                  &p.reverbSendLevel, &p.emanation, &p.transmissionLeft, &p.transmissionRight}) {
    ExpectLevel(*l, 1, 1, 1, 1);
  }
  EXPECT_TRUE(p.resetTransmission);
}

TEST(PropagationRecords, SmallRecordDefaults) {
  const AmbisonicSourceProperties a;
  EXPECT_EQ(a.gain, 1.0f);
  EXPECT_FALSE(a.head_relative);
  EXPECT_EQ(a.rotation.w, 1.0f);
  const SourceCalculationLimits limits;
  EXPECT_EQ(limits.max_images, 6u);
  EXPECT_EQ(limits.max_reflection_order, 1u);
  EXPECT_EQ(limits.min_level, 0.001f);
  const ReverbSendSettings send;
  EXPECT_EQ(send.reverb_id, 0u);
  ExpectLevel(send.level, 1, 1, 1, 1);
  const SpatialClusterSettings cluster;
  // The negative value marks a cluster for which no delay has been requested before.
  EXPECT_EQ(cluster.previous_delay, -1.0f);
  const Ray ray;
  EXPECT_FALSE(static_cast<bool>(ray.from));
  EXPECT_FALSE(static_cast<bool>(ray.to));
  ExpectLevel(kDefaultDispersionProperties.gain, 0.25f, 1, 1, 1);
  EXPECT_EQ(kDefaultDispersionProperties.preDelay, 0.01f);
}

TEST(PropagationRecords, SignatureMatching) {
  const PathSignature a{{2, 3}};
  EXPECT_TRUE(SignaturesMatch(a, PathSignature{{2, 3}}));
  // The same two numbers swapped must not match, so the fields of an entry are compared in order.
  EXPECT_FALSE(SignaturesMatch(a, PathSignature{{3, 2}}));
  // The first entries agree, so the length alone decides here: a signature that is a prefix of
  // another does not match it.
  EXPECT_FALSE(SignaturesMatch(a, PathSignature{{2, 3}, {1, 2}}));
  EXPECT_TRUE(SignaturesMatch(PathSignature{}, PathSignature{}));
}

}  // namespace
