/*
 * Checks what AcousticModeler builds from a scene and the map: zones, voxels and couplings, scaled
 * copies of scene and map entries, the lifetime of a finished model, and the reporting of changed
 * and destroyed scenes. Zones are tested from a table whose cases carry a configuration, a setup
 * function and the expected result; one test body prepares, generates and compares. The other
 * tests are written out by hand and lean on the default scene, which exists without being created.
 * Each test makes its own modeler, so no state carries over. Settings must precede generation,
 * because a model does not follow later scene changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "acoustic_model_test_util.h"
#include "acoustics/acoustic_model.h"
#include "acoustics/acoustic_modeler.h"

namespace {
using namespace Ondrel::KIV3;
using kiv_test::ApplyMap;
using kiv_test::ExpectLevelNear;
using kiv_test::ExpectReverbNear;
using kiv_test::Voxel;

// The cases below vary the second value to choose the zone layout and the third to choose the
// diffusion zone mode. With both at 1 there is one default zone, or one zone per voxel once the
// map is enabled.
constexpr FeatureConfiguration kShipped{1, 1, 1, 8};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failure here
// therefore doesn't stop the caller, which has to test the pointer itself before dereferencing it.
// A successful call also clears the scene's changed flag.
AcousticModelPtr Generate(AcousticModeler& modeler, uint64_t scene) {
  AcousticModelPtr model;
  EXPECT_EQ(modeler.GenerateAcousticModel(scene, &model), QNResult_Ok);
  EXPECT_NE(model, nullptr);
  return model;
}

// Reads the flag from a copy of the scene, so asking does not alter it. The scene must still be
// stored, otherwise the copy fails and the expectation reports it.
bool Changed(AcousticModeler& modeler, uint64_t scene) {
  AcousticScene copy;
  EXPECT_EQ(modeler.CopyAcousticScene(scene, &copy), QNResult_Ok);
  return copy.changed;
}

// ---- Diffusion zones -----------------------------------------------------------

struct ExpectedZone {
  uint64_t id;
  MultibandLevel dispersionGain;
  float dispersionPreDelay;
  ReverbProperties reverb;
};

// One row of the zone table. The configuration is separate from the setup because the modeler
// takes it in its constructor, before any setup can run.
struct ZoneCase {
  std::string name;
  FeatureConfiguration config;
  // Prepares the modeler and its scene before the model is generated.
  std::function<void(AcousticModeler&, uint64_t)> setup;
  // Listed in model order, since the test compares zones index by index.
  std::vector<ExpectedZone> zones;
  size_t voxels;                        // voxels in the model, each tagged with its own zone
  std::vector<ZoneCoupling> couplings;  // expected couplings
};

// Puts count voxels in the map and then enables the map for the scene. The values depend on the
// one-based index k, so a zone built from the wrong voxel shows up as a mismatch. VoxelZone
// repeats the same formulas as expectations, and the test body repeats the positions; all three
// must change together.
void EnableMapWithVoxels(AcousticModeler& modeler, uint64_t scene, size_t count) {
  std::vector<MapVoxel> voxels;
  for (size_t i = 0; i < count; ++i) {
    const float k = static_cast<float>(i + 1);
    // Each voxel has its own values: dispersion gain k/10, pre-delay k/100;
    // reverb gain k/10, pre-delay 0.02 + k/100, decay k.
    voxels.push_back(Voxel({k, 0.0f, -k}, DispersionProperties{{k / 10, 1, 1, 1}, k / 100},
                           ReverbProperties{{k / 10, 0.5f, 0.5f, 0.5f}, 0.02f + k / 100, k, 1.0f, 0.6f}));
  }
  ApplyMap(modeler, voxels);
  ASSERT_EQ(modeler.SetAcousticSceneMapEnable(scene, true), QNResult_Ok);
}

// The zone made from voxel k of EnableMapWithVoxels under default scene values:
// its own dispersion and reverb (the dispersion pre-delay k/100 already lies
// more than 0.01 s below the reverb's 0.02 + k/100).
ExpectedZone VoxelZone(int k) {
  const float f = static_cast<float>(k);
  // For k = 2 this gives dispersion gain 0.2 and pre-delay 0.02, reverb gain 0.2, pre-delay 0.04
  // and decay 2. The limit would be 0.04 - 0.01 = 0.03, so 0.02 passes through unchanged.
  return ExpectedZone{static_cast<uint64_t>(k),
                      {f / 10, 1, 1, 1},
                      f / 100,
                      ReverbProperties{{f / 10, 0.5f, 0.5f, 0.5f}, 0.02f + f / 100, f, 1.0f, 0.6f}};
}

// What an untouched scene yields. Its dispersion pre-delay of 0.01 is below the limit of 0.03 -
// 0.01 = 0.02, so the pre-delay guard has no effect on it.
const ExpectedZone kDefaultZone{1, {0.25f, 1, 1, 1}, 0.01f, {{0.16f, 1, 1, 1}, 0.03f, 0.7f, 1.0f, 0.6f}};
// The second default zone of the two-zone layout: pre-delays and decay doubled.
const ExpectedZone kDoubledDefaultZone{2, {0.25f, 1, 1, 1}, 0.02f, {{0.16f, 1, 1, 1}, 0.06f, 1.4f, 1.0f, 0.6f}};
// The two default zones are coupled: zone 1 hears zone 2 at 0.2 after half of
// zone 2's reverb pre-delay; zone 2 hears zone 1 at 0 after half of zone 1's.
const ZoneCoupling kDefaultCoupling{1, 2, {0.2f, 1, 1, 1}, {0.0f, 1, 1, 1}, 0.03f, 0.015f};

// Builds the table. The cases fall into groups: layouts, the pre-delay guard, blending and master
// gains, then the map. Cases that expect kDefaultZone after preparing a map show that the map had
// no influence on the model.
std::vector<ZoneCase> ZoneCases() {
  auto none = [](AcousticModeler&, uint64_t) {};
  return {
      {"ShippedConfigurationGivesOneDefaultZone", kShipped, none, {kDefaultZone}, 0, {}},
      {"LayoutTwoGivesOneDefaultZone", {1, 2, 1, 8}, none, {kDefaultZone}, 0, {}},
      {"LayoutOutsideOneToThreeFallsBackToOneZone", {1, 0, 1, 8}, none, {kDefaultZone}, 0, {}},
      {"LayoutThreeDoublesTheSecondZoneAndCouplesThem",
       {1, 3, 1, 8},
       none,
       {kDefaultZone, kDoubledDefaultZone},
       0,
       {kDefaultCoupling}},
      {"LayoutThreeClampsTheDoubledReverbAtItsTop",
       {1, 3, 1, 8},
       [](AcousticModeler& m, uint64_t s) {
         // Zone 1 keeps both raised values as given, so it is the doubling that meets the upper
         // limits. The dispersion pre-delay stays at its default, and its double, 0.02, is far
         // below 0.1 - 0.01.
         ASSERT_EQ(m.SetAcousticSceneReverbDefault(s, {{0.16f, 1, 1, 1}, 0.08f, 15.0f, 1.0f, 0.6f}), QNResult_Ok);
       },
       // 2 x 0.08 = 0.16 -> 0.1; 2 x 15 = 30 -> 20; the coupling delays follow
       // the clamped pre-delay (0.05) and zone 1's own (0.04).
       {{1, {0.25f, 1, 1, 1}, 0.01f, {{0.16f, 1, 1, 1}, 0.08f, 15.0f, 1.0f, 0.6f}},
        {2, {0.25f, 1, 1, 1}, 0.02f, {{0.16f, 1, 1, 1}, 0.1f, 20.0f, 1.0f, 0.6f}}},
       0,
       {{1, 2, {0.2f, 1, 1, 1}, {0.0f, 1, 1, 1}, 0.05f, 0.04f}}},
      {"DispersionPreDelayStaysTenMillisecondsBeforeTheReverb",
       kShipped,
       [](AcousticModeler& m, uint64_t s) {
         // Set while the reverb pre-delay is still the default 0.03. Limiting against that value
         // would leave 0.02, so the expected 0.03 shows that the guard works with the reverb set
         // afterwards.
         ASSERT_EQ(m.SetAcousticSceneDispersionDefault(s, {{0.25f, 1, 1, 1}, 0.05f}), QNResult_Ok);
         ASSERT_EQ(m.SetAcousticSceneReverbDefault(s, {{0.16f, 1, 1, 1}, 0.04f, 0.7f, 1.0f, 0.6f}), QNResult_Ok);
       },
       // min(0.05, 0.04 - 0.01) = 0.03.
       {{1, {0.25f, 1, 1, 1}, 0.03f, {{0.16f, 1, 1, 1}, 0.04f, 0.7f, 1.0f, 0.6f}}},
       0,
       {}},
      {"PreDelayGuardHoldsAtTheMutationEndOfTheBlend",
       kShipped,
       [](AcousticModeler& m, uint64_t s) {
         // Mutation: dispersion 0.08 against a reverb of 0.05 -> at most 0.04;
         // halfway from the default 0.01: 0.025.
         ASSERT_EQ(m.SetAcousticSceneDispersionMutation(s, {{0.25f, 1, 1, 1}, 0.08f}, 0.0f, 0.5f), QNResult_Ok);
         // All three amounts are 0, so the zone's reverb stays at its default, yet the mutation's
         // pre-delay of 0.05 still limits the dispersion mutation. The limit applies to each end
         // before blending: 0.01 + 0.5 x (0.04 - 0.01) = 0.025. Blending first and then limiting
         // against the resulting reverb would give 0.03 - 0.01 = 0.02 instead.
         ASSERT_EQ(m.SetAcousticSceneReverbMutation(s, {{0.16f, 1, 1, 1}, 0.05f, 0.7f, 1.0f, 0.6f}, 0, 0, 0),
                   QNResult_Ok);
       },
       {{1, {0.25f, 1, 1, 1}, 0.025f, {{0.16f, 1, 1, 1}, 0.03f, 0.7f, 1.0f, 0.6f}}},
       0,
       {}},
      {"DispersionGainBlendsThenTheMasterScales",
       kShipped,
       [](AcousticModeler& m, uint64_t s) {
         // Halfway from 0.25 to 0.75 is 0.5; the master of 2 makes it 1.
         ASSERT_EQ(m.SetAcousticSceneDispersionMutation(s, {{0.75f, 0.5f, 1, 1}, 0.01f}, 0.5f, 0.0f), QNResult_Ok);
         // The master multiplies the blended result, not just the default: scaling 0.25 to 0.5
         // first and then blending halfway to 0.75 would give 0.625 rather than 1. In the second
         // band, halfway from 1 to 0.5 is 0.75, which a master of 1 leaves alone.
         ASSERT_EQ(m.SetAcousticSceneDispersionMaster(s, {2.0f, 1.0f, 1.5f, 1.0f}), QNResult_Ok);
       },
       {{1, {1.0f, 0.75f, 1.5f, 1.0f}, 0.01f, {{0.16f, 1, 1, 1}, 0.03f, 0.7f, 1.0f, 0.6f}}},
       0,
       {}},
      {"ReverbBlendsEachValueByItsAmountAndOnlyTheGainIsScaled",
       kShipped,
       [](AcousticModeler& m, uint64_t s) {
         // The amounts apply in turn to the gain, to the pre-delay, and to the decay together with
         // both ratios. They all differ, so swapping two of them would change the result.
         ASSERT_EQ(m.SetAcousticSceneReverbMutation(s, {{0.56f, 0.5f, 1, 1}, 0.09f, 1.7f, 2.0f, 1.0f}, 0.25f, 0.5f,
                                                    0.1f),
                   QNResult_Ok);
         ASSERT_EQ(m.SetAcousticSceneReverbMaster(s, {0.5f, 1.0f, 0.5f, 1.0f}), QNResult_Ok);
       },
       // gain: 0.16 + 0.25 (0.56 - 0.16) = 0.26, x 0.5 = 0.13; lf 1 - 0.125 = 0.875;
       // mf 1 x 0.5; pre-delay 0.03 + 0.5 x 0.06 = 0.06; decay 0.7 + 0.1 = 0.8;
       // ratios 1 + 0.1 = 1.1 and 0.6 + 0.04 = 0.64. The dispersion pre-delay is
       // blended by its own amount (0), so it stays 0.01.
       {{1, {0.25f, 1, 1, 1}, 0.01f, {{0.13f, 0.875f, 0.5f, 1}, 0.06f, 0.8f, 1.1f, 0.64f}}},
       0,
       {}},
      {"MapVoxelsBecomeZonesWithTheMapEnabled",
       kShipped,
       [](AcousticModeler& m, uint64_t s) { EnableMapWithVoxels(m, s, 3); },
       {VoxelZone(1), VoxelZone(2), VoxelZone(3)},
       3,
       {}},
      {"MapVoxelZonesIgnoreTheTwoZoneLayout",
       {1, 3, 1, 8},
       [](AcousticModeler& m, uint64_t s) { EnableMapWithVoxels(m, s, 2); },
       {VoxelZone(1), VoxelZone(2)},
       2,
       {}},
      {"MapVoxelZonesTakeTheScenesBlendAndMasters",
       kShipped,
       [](AcousticModeler& m, uint64_t s) {
         // The voxel carries a reverb gain of 0.1, which the master of 2 turns into 0.2. Its
         // dispersion gain, also 0.1, must stay as it is, because the reverb master does not reach
         // it.
         EnableMapWithVoxels(m, s, 1);
         ASSERT_EQ(m.SetAcousticSceneReverbMaster(s, {2.0f, 1, 1, 1}), QNResult_Ok);
       },
       {{1, {0.1f, 1, 1, 1}, 0.01f, {{0.2f, 0.5f, 0.5f, 0.5f}, 0.03f, 1.0f, 1.0f, 0.6f}}},
       1,
       {}},
      {"MapIsIgnoredWhenTheSceneDoesNotEnableIt",
       kShipped,
       [](AcousticModeler& m, uint64_t s) {
         // Enabled first and then switched off, so the map does hold voxels during generation.
         // Neither zones nor voxels may come from it.
         EnableMapWithVoxels(m, s, 3);
         ASSERT_EQ(m.SetAcousticSceneMapEnable(s, false), QNResult_Ok);
       },
       {kDefaultZone},
       0,
       {}},
      {"MapIsIgnoredOutsideDiffusionZoneModeOne",
       {1, 1, 2, 8},
       [](AcousticModeler& m, uint64_t s) { EnableMapWithVoxels(m, s, 3); },
       {kDefaultZone},
       0,
       {}},
      {"EnabledMapWithoutVoxelsGivesTheDefaultZone",
       kShipped,
       [](AcousticModeler& m, uint64_t s) { ASSERT_EQ(m.SetAcousticSceneMapEnable(s, true), QNResult_Ok); },
       {kDefaultZone},
       0,
       {}},
  };
}

class ModelZones : public ::testing::TestWithParam<ZoneCase> {};

// Runs one table row on a scene created for it rather than on the default scene. An ASSERT that
// fails inside a setup or in EnableMapWithVoxels leaves just that function; the checks here then
// still run against whatever was prepared.
TEST_P(ModelZones, ZonesVoxelsAndCouplings) {
  const ZoneCase& c = GetParam();
  AcousticModeler modeler(c.config);
  uint64_t scene = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);
  c.setup(modeler, scene);
  const AcousticModelPtr model = Generate(modeler, scene);
  ASSERT_NE(model, nullptr);

  // Fatal on a mismatch, because the loop indexes both lists with the same counter. The voxel and
  // coupling sizes are guarded the same way.
  ASSERT_EQ(model->diffusionZones.size(), c.zones.size());
  for (size_t i = 0; i < c.zones.size(); ++i) {
    SCOPED_TRACE("zone " + std::to_string(i));
    const DiffusionZone& z = model->diffusionZones[i];
    EXPECT_EQ(z.id, c.zones[i].id);
    ExpectLevelNear(z.dispersion.gain, c.zones[i].dispersionGain);
    EXPECT_NEAR(z.dispersion.preDelay, c.zones[i].dispersionPreDelay, 1e-6f);
    ExpectReverbNear(z.reverb, c.zones[i].reverb);
    EXPECT_EQ(z.zone_word, 0u);
  }

  ASSERT_EQ(model->voxels.size(), c.voxels);
  for (size_t i = 0; i < c.voxels; ++i) {
    const float k = static_cast<float>(i + 1);
    // Exact comparison works because small whole numbers are represented exactly as floats.
    EXPECT_EQ(model->voxels[i].position.x, k);
    EXPECT_EQ(model->voxels[i].position.z, -k);
    // Zone identifiers count from 1 in voxel order, so voxel 0 must name zone 1 and nothing else.
    EXPECT_EQ(model->voxels[i].zoneIds, std::vector<uint64_t>{i + 1}) << "voxel " << i << " names its own zone";
  }

  ASSERT_EQ(model->zoneCouplings.size(), c.couplings.size());
  for (size_t i = 0; i < c.couplings.size(); ++i) {
    const ZoneCoupling& got = model->zoneCouplings[i];
    const ZoneCoupling& want = c.couplings[i];
    EXPECT_EQ(got.zoneA, want.zoneA);
    EXPECT_EQ(got.zoneB, want.zoneB);
    ExpectLevelNear(got.levelAB, want.levelAB);
    ExpectLevelNear(got.levelBA, want.levelBA);
    EXPECT_NEAR(got.delayAB, want.delayAB, 1e-6f);
    EXPECT_NEAR(got.delayBA, want.delayBA, 1e-6f);
  }
}

// The case name becomes part of the test name, so it must be unique within the table and use only
// characters that gtest accepts in names, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ModelZones, ::testing::ValuesIn(ZoneCases()),
                         [](const ::testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

// ---- Elements ------------------------------------------------------------------

TEST(ModelElements, MapEntriesWinAndMastersScaleOnlyTheCopies) {
  AcousticModeler modeler(kShipped);
  const uint64_t scene = kDefaultSceneID;

  // Region 18 gets different values in the map and in the scene, so the result tells which one was
  // used: 0.5 x 0.5 = 0.25 from the map, or 2.0 x 0.5 = 1.0 from the scene.
  AcousticMap extra;
  AcousticRegion mapRegion;
  mapRegion.transmission = {0.5f, 1, 1, 1};
  extra.regions[18] = mapRegion;  // same identifier as a scene region below
  AcousticFeature mapFeature;
  mapFeature.transmission = {0.4f, 0.4f, 0.4f, 0.4f};
  extra.features[28] = mapFeature;
  ApplyMap(modeler, {}, extra);

  ASSERT_EQ(modeler.WithAcousticScene(scene,
                                      [](AcousticScene& s) {
                                        AcousticRegion r;
                                        r.transmission = {2.0f, 1, 1, 1};
                                        s.regions[18] = r;
                                        s.regions[26] = r;
                                        AcousticBody b;
                                        b.transmission = {0.2f, 0.8f, 0.3f, 0.1f};
                                        b.reflectivity = {0.5f, 0.5f, 0.5f, 0.5f};
                                        s.bodies[9] = b;
                                        AcousticTile t;
                                        t.transmission = {0.5f, 0.5f, 0.5f, 0.5f};
                                        s.tiles[11] = t;
                                        s.features[12] = AcousticFeature{};
                                        s.rooms[13] = AcousticRoom{};
                                        s.bricks[14] = AcousticBrick{};
                                        s.transmissionDefault = {0.1f, 0.2f, 0.3f, 0.4f};
                                      }),
            QNResult_Ok);
  // Each band has its own factor, and the last one is 0, so that band must vanish from every
  // mastered transmission.
  ASSERT_EQ(modeler.SetAcousticSceneTransmissionMaster(scene, {0.5f, 2.0f, 1.0f, 0.0f}), QNResult_Ok);
  ASSERT_EQ(modeler.SetAcousticSceneReflectivityMaster(scene, {2.0f, 1.0f, 0.5f, 1.0f}), QNResult_Ok);

  const AcousticModelPtr model = Generate(modeler, scene);
  ASSERT_NE(model, nullptr);
  // The scene's default transmission is passed on without the master; scaled, it would read 0.05,
  // 0.4, 0.3, 0.
  ExpectLevelNear(model->transmissionDefault, {0.1f, 0.2f, 0.3f, 0.4f});

  ASSERT_EQ(model->regions.size(), 2u);
  // The map's region wins, mastered.
  ExpectLevelNear(model->regions.at(18).transmission, {0.25f, 2.0f, 1.0f, 0.0f});
  ExpectLevelNear(model->regions.at(26).transmission, {1.0f, 2.0f, 1.0f, 0.0f});
  // Nothing in this test sets the region's reflectivity, so the result equals the master itself:
  // an unset region counts as 1 in each band.
  ExpectLevelNear(model->regions.at(26).reflectivity, {2.0f, 1.0f, 0.5f, 1.0f});  // a region's multiplier

  ASSERT_EQ(model->bodies.size(), 1u);
  // Band by band: 0.2 x 0.5, 0.8 x 2, 0.3 x 1 and 0.1 x 0. The 1.6 shows that the product is not
  // cut off at 1.
  ExpectLevelNear(model->bodies.at(9).transmission, {0.1f, 1.6f, 0.3f, 0.0f});
  ExpectLevelNear(model->bodies.at(9).reflectivity, {1.0f, 0.5f, 0.25f, 0.5f});
  ASSERT_EQ(model->tiles.size(), 1u);
  ExpectLevelNear(model->tiles.at(11).transmission, {0.25f, 1.0f, 0.5f, 0.0f});
  // Feature 28 comes from the map and feature 12 from the scene; differing identifiers are merged,
  // not replaced.
  ASSERT_EQ(model->features.size(), 2u) << "map and scene features together";
  ExpectLevelNear(model->features.at(28).transmission, {0.2f, 0.8f, 0.4f, 0.0f});

  // The scene and the map keep their own values.
  AcousticScene copy;
  // Reads both sources back after generation. Scaling them in place would compound the masters
  // each time a model is generated. The scene's region 18 also survives, although the map's entry
  // took its place in the model.
  ASSERT_EQ(modeler.CopyAcousticScene(scene, &copy), QNResult_Ok);
  ExpectLevelNear(copy.bodies.at(9).transmission, {0.2f, 0.8f, 0.3f, 0.1f});
  ExpectLevelNear(copy.regions.at(18).transmission, {2.0f, 1, 1, 1});
  AcousticMap map;
  ASSERT_EQ(modeler.CopyAcousticMap(&map), QNResult_Ok);
  ExpectLevelNear(map.regions.at(18).transmission, {0.5f, 1, 1, 1});
  ExpectLevelNear(map.features.at(28).transmission, {0.4f, 0.4f, 0.4f, 0.4f});
}

// ---- Snapshots -------------------------------------------------------------------

TEST(ModelSnapshot, RegeneratedModelIsANewSnapshotAndTheOldOneStaysValid) {
  AcousticModeler modeler(kShipped);
  AcousticModelPtr current = Generate(modeler, kDefaultSceneID);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current.use_count(), 1) << "the modeler keeps no reference of its own";

  // A reader holds the model while the scene changes and is regenerated.
  const AcousticModelPtr reader = current;
  EXPECT_EQ(current.use_count(), 2) << "shared by reference count, not copied";
  ASSERT_EQ(modeler.SetAcousticSceneReverbDefault(kDefaultSceneID, {{0.5f, 1, 1, 1}, 0.05f, 2.0f, 1.0f, 0.6f}),
            QNResult_Ok);
  // The output pointer still holds the first model on entry. The call must replace the pointer
  // rather than write into the model it points to, or the reader would see its values change.
  ASSERT_EQ(modeler.GenerateAcousticModel(kDefaultSceneID, &current), QNResult_Ok);

  ASSERT_NE(current, nullptr);
  EXPECT_NE(current.get(), reader.get());
  EXPECT_EQ(reader.use_count(), 1) << "the caller's pointer let go of the old model";
  EXPECT_FLOAT_EQ(reader->diffusionZones.at(0).reverb.decayTime, 0.7f) << "the old snapshot is unchanged";
  EXPECT_FLOAT_EQ(current->diffusionZones.at(0).reverb.decayTime, 2.0f);
  EXPECT_FLOAT_EQ(current->diffusionZones.at(0).reverb.gain.gain, 0.5f);
}

// Generation must not use up or alter its inputs: a second run from the same scene and map has to
// number the zones alike. The zero tolerance demands identical reverb values, not merely close
// ones.
TEST(ModelSnapshot, GeneratingTwiceWithoutChangesGivesDistinctEqualModels) {
  AcousticModeler modeler(kShipped);
  ApplyMap(modeler, {Voxel({1, 2, 3}), Voxel({4, 5, 6})});
  ASSERT_EQ(modeler.SetAcousticSceneMapEnable(kDefaultSceneID, true), QNResult_Ok);
  const AcousticModelPtr a = Generate(modeler, kDefaultSceneID);
  const AcousticModelPtr b = Generate(modeler, kDefaultSceneID);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  ASSERT_EQ(a->voxels.size(), b->voxels.size());
  ASSERT_EQ(a->diffusionZones.size(), 2u);
  ASSERT_EQ(b->diffusionZones.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a->voxels[i].zoneIds, b->voxels[i].zoneIds);
    EXPECT_EQ(a->diffusionZones[i].id, b->diffusionZones[i].id);
    ExpectReverbNear(a->diffusionZones[i].reverb, b->diffusionZones[i].reverb, 0.0f);
  }
}

TEST(ModelSnapshot, UnknownSceneEmptiesTheOutputAndNullOutputIsRefused) {
  AcousticModeler modeler(kShipped);
  AcousticModelPtr model = Generate(modeler, kDefaultSceneID);
  ASSERT_NE(model, nullptr);
  // The pointer holds a valid model beforehand, so the null check after it proves that a failed
  // call resets the output and leaves no outdated model with the caller.
  EXPECT_EQ(modeler.GenerateAcousticModel(0xDEAD0, &model), QNAudioResult_HandleNotFound);
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(modeler.GenerateAcousticModel(kDefaultSceneID, nullptr), QNResult_InvalidParam);
}

// Follows the flag through its cycle: set on a fresh scene, cleared by generation, set again by a
// setter. The final step uses an unknown identifier, which must not touch the default scene's
// flag.
TEST(ModelSnapshot, GenerationClearsTheChangedFlagAndALaterChangeSetsItAgain) {
  AcousticModeler modeler(kShipped);
  ASSERT_TRUE(Changed(modeler, kDefaultSceneID));
  Generate(modeler, kDefaultSceneID);
  EXPECT_FALSE(Changed(modeler, kDefaultSceneID));
  ASSERT_EQ(modeler.SetAcousticSceneMapEnable(kDefaultSceneID, true), QNResult_Ok);
  EXPECT_TRUE(Changed(modeler, kDefaultSceneID));
  // A failed generation clears nothing.
  AcousticModelPtr model;
  EXPECT_EQ(modeler.GenerateAcousticModel(0xDEAD0, &model), QNAudioResult_HandleNotFound);
  EXPECT_TRUE(Changed(modeler, kDefaultSceneID));
}

// ---- Collection ------------------------------------------------------------------

TEST(ChangedScenes, AscendingIdentifiersWithDestroyedScenesListedOnlyAsDestroyed) {
  AcousticModeler modeler(kShipped);
  std::vector<uint64_t> created;
  for (int i = 0; i < 24; ++i) {
    uint64_t id = 0;
    ASSERT_EQ(modeler.CreateAcousticScene(&id), QNResult_Ok);
    created.push_back(id);
  }
  // Every fourth scene is destroyed (still marked changed, as every new scene is).
  std::vector<uint64_t> wantDestroyed;
  std::vector<uint64_t> wantChanged{kDefaultSceneID};
  for (size_t i = 0; i < created.size(); ++i) {
    if (i % 4 == 1) {
      ASSERT_EQ(modeler.DestroyAcousticScene(created[i]), QNResult_Ok);
      wantDestroyed.push_back(created[i]);
    } else {
      wantChanged.push_back(created[i]);
    }
  }
  // Sorted here so that the test assumes nothing about the order in which identifiers are handed
  // out or where the default scene's identifier falls among them.
  std::sort(wantChanged.begin(), wantChanged.end());
  std::sort(wantDestroyed.begin(), wantDestroyed.end());

  std::vector<uint64_t> changed{77}, destroyed{78};  // stale contents are cleared
  ASSERT_EQ(modeler.GetChangedAcousticScenes(&changed, &destroyed), QNResult_Ok);
  EXPECT_EQ(changed, wantChanged);
  EXPECT_EQ(destroyed, wantDestroyed);

  // Destroyed scenes are gone from the store; changed flags stay until generation.
  AcousticScene copy;
  EXPECT_EQ(modeler.CopyAcousticScene(wantDestroyed.front(), &copy), QNAudioResult_HandleNotFound);
  EXPECT_TRUE(Changed(modeler, wantChanged.back()));
  // The second collection shows how the two lists differ: a destroyed scene is reported once and
  // then removed, while a changed scene is reported again until a model is generated from it.
  ASSERT_EQ(modeler.GetChangedAcousticScenes(&changed, &destroyed), QNResult_Ok);
  EXPECT_EQ(changed, wantChanged) << "not yet generated";
  EXPECT_TRUE(destroyed.empty());
}

// Destroying a scene only marks it, and a successful collection removes it. Both refused calls
// must return before that removal; otherwise the scene would be gone without its identifier ever
// having been reported.
TEST(ChangedScenes, NullOutputsChangeNothing) {
  AcousticModeler modeler(kShipped);
  uint64_t id = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&id), QNResult_Ok);
  ASSERT_EQ(modeler.DestroyAcousticScene(id), QNResult_Ok);
  std::vector<uint64_t> list;
  EXPECT_EQ(modeler.GetChangedAcousticScenes(nullptr, &list), QNResult_InvalidParam);
  EXPECT_EQ(modeler.GetChangedAcousticScenes(&list, nullptr), QNResult_InvalidParam);
  AcousticScene copy;
  EXPECT_EQ(modeler.CopyAcousticScene(id, &copy), QNResult_Ok) << "the destroyed scene is still stored";
}

}  // namespace
