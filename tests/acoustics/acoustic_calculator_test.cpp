/*
 * Drives an AcousticCalculator that sits on an AcousticModeler: a test changes scenes or the map
 * through the modeler, calls UpdateAcousticModels, and reads models, cluster identifiers and
 * reverb identifiers back from the calculator. Scene changes, removals and the marks left by
 * MarkSceneUsed take effect in that update, so the order of mark, destroy and update matters in
 * each test. Cluster and reverb identifiers come from static counters shared by the whole process;
 * most tests therefore compare identifiers with one another, and absolute numbers are expected
 * just in the test that runs in a fresh process. Head pose, ambisonic and emanation calls are
 * checked directly, without a model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <string>
#include <vector>

#include "acoustic_model_test_util.h"
#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;
using kiv_test::ApplyMap;
using kiv_test::ExpectLevelNear;
using kiv_test::LogCapture;
using kiv_test::Voxel;

// Positional fields. The derived fixtures below change one each: the third from 1 to 2 for the
// mode-two tests, the second from 1 to 3 to get zones 1 and 2.
constexpr FeatureConfiguration kShipped{1, 1, 1, 8};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A modeler, a calculator on it and the scene an app-hosted gateway would add.
class CalculatorTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their configuration here because modeler_ and calculator_ are built from
  // config_ before any fixture body or SetUp runs.
  explicit CalculatorTest(FeatureConfiguration config = kShipped) : config_(config) {}

  // Creates the scene but builds no model: until a test calls UpdateAcousticModels, both this
  // scene and the default scene are without one.
  void SetUp() override { ASSERT_EQ(modeler_.CreateAcousticScene(&scene_), QNResult_Ok); }

  // The scene's two cluster identifiers without their float halves. {0, 0} means no settings or a
  // cluster count other than two; the counters hand out 1 first, so 0 cannot be mistaken for a
  // real identifier.
  std::pair<uint64_t, uint64_t> Clusters(uint64_t scene) const {
    const auto* settings = calculator_.FindDispersionSettings(scene);
    if (settings == nullptr || settings->clusters.size() != 2) return {0, 0};
    return {settings->clusters.at(0).first, settings->clusters.at(1).first};
  }
  // The scene's zone-key -> reverb identifier map (empty when it has none).
  AcousticCalculator::ZoneReverbIds Reverbs(uint64_t scene) const {
    // find keeps the lookup from inserting an entry, which the tests on missing entries depend on.
    // The map is returned by value, so a test can keep it across an update that changes the
    // calculator's own.
    auto it = calculator_.GetReverbIds().find(scene);
    return it == calculator_.GetReverbIds().end() ? AcousticCalculator::ZoneReverbIds{} : it->second;
  }
  bool HasModel(uint64_t scene) const { return calculator_.FindAcousticModel(scene) != nullptr; }

  // Declaration order matters: config_ must exist before the two objects built from it, and
  // calculator_ refers to modeler_, so it is built after it and destroyed before it.
  FeatureConfiguration config_;
  AcousticModeler modeler_{config_};
  AcousticCalculator calculator_{modeler_, config_};
  uint64_t scene_ = 0;
};

// ---- Slew coefficients ---------------------------------------------------------

// 1 - 10^(-x / T): each block keeps 10^(-x / T) of the distance to the target,
// so after T / x blocks a tenth is left.
double TenthAfter(double x, double horizon) { return 1.0 - std::pow(10.0, -x / horizon); }

// One rate with the coefficients expected for it. The horizons are 200 for gain and lf, 140 for mf
// and 80 for hf, so high frequencies approach their target fastest.
struct SlewCase {
  float rate;
  double gain, lf, mf, hf;
};

// At rate 5 the gain coefficient is 1 - 10^(-5/200) = 0.0559 and hf is 1 - 10^(-5/80) = 0.1340.
// The single-step rule compares horizon / rate with 0.1: at rate 1000 gain has 200/1000 = 0.2 and
// keeps the formula, hf has 0.08 and becomes 1; at 3000 even gain has 0.067, so all four become 1.
TEST(SlewCoefficients, Table) {
  const SlewCase cases[] = {
      {0.0f, 0, 0, 0, 0},  // frozen
      {5.0f, TenthAfter(5, 200), TenthAfter(5, 200), TenthAfter(5, 140), TenthAfter(5, 80)},
      {1.0f, TenthAfter(1, 200), TenthAfter(1, 200), TenthAfter(1, 140), TenthAfter(1, 80)},
      {100.0f, TenthAfter(100, 200), TenthAfter(100, 200), TenthAfter(100, 140), TenthAfter(100, 80)},
      // Fewer than 0.1 blocks to a tenth: a single step. 1000 / 80 > 10 for hf only.
      {1000.0f, TenthAfter(1000, 200), TenthAfter(1000, 200), TenthAfter(1000, 140), 1},
      {3000.0f, 1, 1, 1, 1},
      {kInf, 1, 1, 1, 1},
      {-1.0f, 1, 1, 1, 1},  // negative rates do not smooth
      {-kInf, 1, 1, 1, 1},
      {1e-30f, 0, 0, 0, 0},  // so slow that no single step moves
  };
  for (const SlewCase& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    FeatureConfiguration config = kShipped;
    // A new modeler and calculator for each rate, so no case can pass on coefficients left by the
    // one before.
    AcousticModeler modeler(config);
    AcousticCalculator calculator(modeler, config);
    ASSERT_EQ(calculator.InitializeSlewRate(c.rate), QNResult_Ok);
    const MultibandLevel s = calculator.GetSlewCoefficients();
    // The tolerance has to stay below 1e-5: at rate 1000 the formula gives 0.99999 for gain, and a
    // wider one could not tell that from a single step of 1.
    EXPECT_NEAR(s.gain, c.gain, 2e-6);
    EXPECT_NEAR(s.lf, c.lf, 2e-6);
    EXPECT_NEAR(s.mf, c.mf, 2e-6);
    EXPECT_NEAR(s.hf, c.hf, 2e-6);
  }
  // The documented values at rate 5.
  EXPECT_NEAR(TenthAfter(5, 200), 0.0559, 1e-4);
  // These check the helper itself against fixed numbers; the table alone would not notice an error
  // in the helper's formula.
  EXPECT_NEAR(TenthAfter(5, 140), 0.0789, 1e-4);
  EXPECT_NEAR(TenthAfter(5, 80), 0.1340, 1e-4);
}

// Rate 5 is set first because its coefficients differ from the initial 1s: a refused call that
// reset them would show. The comparison is exact, and the capture starts after the valid call, so
// the one expected line belongs to the refusal.
TEST_F(CalculatorTest, NaNSlewRateIsRefusedAndKeepsTheCoefficients) {
  ASSERT_EQ(calculator_.InitializeSlewRate(5.0f), QNResult_Ok);
  const MultibandLevel before = calculator_.GetSlewCoefficients();
  LogCapture log;
  EXPECT_EQ(calculator_.InitializeSlewRate(kNaN), QNResult_InvalidParam);
  ExpectLevelNear(calculator_.GetSlewCoefficients(), before, 0.0f);
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_EQ(LogCapture::Lines()[0].first, 1);
}

// ---- Construction and the model store ------------------------------------------

TEST_F(CalculatorTest, StartsEmptyWithTheIdentityHeadAndNoSmoothing) {
  // A coefficient of 1 covers the whole distance to the target in one block, which is what no
  // smoothing means here.
  ExpectLevelNear(calculator_.GetSlewCoefficients(), {1, 1, 1, 1}, 0.0f);
  QNTransform pose{};
  ASSERT_EQ(calculator_.GetHeadpose(&pose), QNResult_Ok);
  EXPECT_EQ(pose.rotation.w, 1.0f);
  EXPECT_EQ(pose.rotation.x, 0.0f);
  EXPECT_EQ(pose.position.x, 0.0f);
  EXPECT_FALSE(calculator_.GetDisableHeadposeAdjustment());
  // Even the default scene has no model before the first update.
  EXPECT_FALSE(HasModel(kDefaultSceneID));
  EXPECT_TRUE(calculator_.GetReverbIds().empty());
  EXPECT_EQ(calculator_.FindDispersionSettings(kDefaultSceneID), nullptr);
}

TEST_F(CalculatorTest, GetAcousticModelSharesTheStoredModelOrEmptiesTheOutput) {
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  AcousticModelPtr model;
  ASSERT_EQ(calculator_.GetAcousticModel(scene_, &model), QNResult_Ok);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model.get(), calculator_.FindAcousticModel(scene_));
  // The exact count shows that the output shares the stored model instead of copying it; any
  // further holder taken above this line would break the check.
  EXPECT_EQ(model.use_count(), 2) << "the store and this holder";

  LogCapture log;
  // model still holds the scene's model on entry, so a null result proves that the failing call
  // clears its output.
  EXPECT_EQ(calculator_.GetAcousticModel(0xDEAD0, &model), QNResult_InvalidParam);
  EXPECT_EQ(model, nullptr) << "emptied although it held a model";
  EXPECT_TRUE(LogCapture::Lines().empty()) << "callers log";
  EXPECT_EQ(calculator_.GetAcousticModel(scene_, nullptr), QNResult_InvalidParam);
}

// Needs its own process: the counters are static, so any earlier test that ran an update would
// have moved them past 1.
TEST(CalculatorFreshProcess, FirstUpdateNumbersClustersAndReverbsSceneBySceneInIdentifierOrder) {
  KIV_RUN_IN_FRESH_PROCESS();
  FeatureConfiguration config = kShipped;
  AcousticModeler modeler(config);
  AcousticCalculator calculator(modeler, config);
  uint64_t scene = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);
  ASSERT_EQ(scene, 8u);
  ASSERT_EQ(calculator.UpdateAcousticModels(), QNResult_Ok);

  // Each tuple is scene, first cluster, second cluster, reverb. Scene 0 draws clusters 1 and 2 and
  // reverb 1, then scene 8 draws clusters 3 and 4 and reverb 2.
  for (const auto& [id, c0, c1, r] : {std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>{0, 1, 2, 1},
                                       std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>{8, 3, 4, 2}}) {
    SCOPED_TRACE("scene " + std::to_string(id));
    ASSERT_NE(calculator.FindAcousticModel(id), nullptr);
    // -1 is the second value of a cluster that has just been created; a missing cluster reads as
    // {0, 0.0f} instead.
    EXPECT_EQ(calculator.GetDispersionCluster(id, 0), (std::pair<uint64_t, float>{c0, -1.0f}));
    EXPECT_EQ(calculator.GetDispersionCluster(id, 1), (std::pair<uint64_t, float>{c1, -1.0f}));
    EXPECT_EQ(calculator.GetReverbIds().at(id), (AcousticCalculator::ZoneReverbIds{{1, r}}));
    ExpectLevelNear(calculator.GetDispersionLevel(id), {0.25f, 1, 1, 1}, 0.0f);
  }
  // Two scenes drew four clusters and two reverbs, so the next numbers are 5 and 3. Asked for
  // last, after every identifier above has been compared.
  EXPECT_EQ(AcousticCalculator::GetUniqueClusterID(), 5u) << "the counters went on from there";
  EXPECT_EQ(AcousticCalculator::GetUniqueReverbID(), 3u);
}

TEST_F(CalculatorTest, RegenerationKeepsClusterAndReverbIdentifiers) {
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  const AcousticModel* first = calculator_.FindAcousticModel(scene_);
  ASSERT_NE(first, nullptr);
  // Holding the first snapshot keeps its memory alive, so the new model cannot land at the same
  // address and the pointer comparison further down stays meaningful.
  AcousticModelPtr reader;
  ASSERT_EQ(calculator_.GetAcousticModel(scene_, &reader), QNResult_Ok);
  const auto clusters = Clusters(scene_);
  const auto reverbs = Reverbs(scene_);
  // Together with the nonzero cluster check this makes sure that the equalities at the end do not
  // compare two empty results.
  ASSERT_EQ(reverbs.size(), 1u);
  ASSERT_NE(clusters.first, 0u);

  // A block without changes keeps the very same model.
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  EXPECT_EQ(calculator_.FindAcousticModel(scene_), first);

  ASSERT_EQ(modeler_.SetAcousticSceneReverbDefault(scene_, {{0.3f, 1, 1, 1}, 0.05f, 2.5f, 1.0f, 0.6f}), QNResult_Ok);
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  const AcousticModel* second = calculator_.FindAcousticModel(scene_);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, reader.get()) << "a new snapshot";
  EXPECT_FLOAT_EQ(second->diffusionZones.at(0).reverb.decayTime, 2.5f);
  EXPECT_FLOAT_EQ(reader->diffusionZones.at(0).reverb.decayTime, 0.7f) << "the held snapshot stays as it was";
  // The count was 2 while the store shared the snapshot; replacing the model leaves this reader as
  // its sole owner, so it can go on reading the old values.
  EXPECT_EQ(reader.use_count(), 1) << "the store let go of it";
  EXPECT_EQ(Clusters(scene_), clusters);
  EXPECT_EQ(Reverbs(scene_), reverbs);
}

// Off, on, off again: the reverb key goes from zone 1 to kNullDiffusionZoneID and back. Each
// change drops the old key, so returning to zone 1 draws a third identifier and does not find the
// first again.
TEST_F(CalculatorTest, MapSwitchMovesTheReverbToANewIdentifierEachWay) {
  ApplyMap(modeler_, {Voxel({1, 0, 0}), Voxel({-1, 0, 0})});
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  const auto clusters = Clusters(scene_);
  const uint64_t zoneReverb = Reverbs(scene_).at(1);

  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(scene_, true), QNResult_Ok);
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  ASSERT_EQ(calculator_.FindAcousticModel(scene_)->voxels.size(), 2u);
  const auto mapOn = Reverbs(scene_);
  ASSERT_EQ(mapOn.size(), 1u) << "one listener-blended reverb, the zone reverb is gone";
  ASSERT_EQ(mapOn.count(kNullDiffusionZoneID), 1u);
  const uint64_t blendedReverb = mapOn.at(kNullDiffusionZoneID);
  EXPECT_NE(blendedReverb, zoneReverb);
  EXPECT_NE(blendedReverb, 0u);
  // The dropped zone key reads as 0, the value for no reverb.
  EXPECT_EQ(calculator_.GetReverbId(scene_, 1), 0u);

  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(scene_, false), QNResult_Ok);
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  const auto mapOff = Reverbs(scene_);
  ASSERT_EQ(mapOff.size(), 1u);
  ASSERT_EQ(mapOff.count(1), 1u);
  EXPECT_NE(mapOff.at(1), zoneReverb) << "identifiers are never reused";
  EXPECT_NE(mapOff.at(1), blendedReverb);
  EXPECT_EQ(Clusters(scene_), clusters) << "clusters survive every regeneration";
}

// Same fixture with the third configuration field at 2, where enabling the map must not replace
// the zone reverb.
class CalculatorModeTwoTest : public CalculatorTest {
 protected:
  CalculatorModeTwoTest() : CalculatorTest({1, 1, 2, 8}) {}
};

TEST_F(CalculatorModeTwoTest, MapSwitchKeepsTheZoneReverbOutsideDiffusionZoneModeOne) {
  ApplyMap(modeler_, {Voxel({1, 0, 0})});
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  const auto before = Reverbs(scene_);
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(scene_, true), QNResult_Ok);
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  // Compares whole maps, so both the zone key and its identifier have to survive the switch.
  EXPECT_EQ(Reverbs(scene_), before);
}

class CalculatorTwoZoneTest : public CalculatorTest {
 protected:
  CalculatorTwoZoneTest() : CalculatorTest({1, 3, 1, 8}) {}
};

// Checks differences and order, not absolute numbers, because earlier tests in the process may
// have drawn from the counters.
TEST_F(CalculatorTwoZoneTest, EachZoneDrawsItsReverbInZoneOrderAfterTheClusters) {
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  for (uint64_t scene : {kDefaultSceneID, scene_}) {
    const auto [c0, c1] = Clusters(scene);
    const auto reverbs = Reverbs(scene);
    ASSERT_EQ(reverbs.size(), 2u);
    EXPECT_EQ(c1, c0 + 1);
    EXPECT_EQ(reverbs.at(2), reverbs.at(1) + 1) << "zone 1 first";
  }
  EXPECT_GT(Clusters(scene_).first, Clusters(kDefaultSceneID).second) << "scene 0 draws before scene " << scene_;
}

// ---- Deferred removal of destroyed scenes --------------------------------------

TEST_F(CalculatorTest, DestroyedSceneKeepsItsModelWhileASourceUsedItInTheLastBlock) {
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  const auto clusters = Clusters(scene_);

  // Block 1: a source renders in the scene; then the scene is destroyed.
  calculator_.MarkSceneUsed(scene_);
  // The mark has to come after the first update, since each update clears the marks; set earlier,
  // it would not protect the scene in the next one.
  ASSERT_EQ(modeler_.DestroyAcousticScene(scene_), QNResult_Ok);

  // Update 2: used in block 1, so the model stays, pending.
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  EXPECT_TRUE(HasModel(scene_));
  EXPECT_EQ(calculator_.GetPendingRemovals(), std::vector<uint64_t>{scene_});
  std::vector<SpatialClusterSettings> clusterList;
  std::vector<SpatialReverbSettings> reverbList;
  ASSERT_EQ(calculator_.GetRequestedClustersAndReverbs(&clusterList, &reverbList), QNResult_Ok);
  // Two clusters for scene 0 and two for the pending scene. Scene 0 is listed first, so the
  // pending scene's first cluster is at index 2.
  ASSERT_EQ(clusterList.size(), 4u) << "a pending model is still requested";
  EXPECT_EQ(clusterList[2].cluster_id, clusters.first);
  EXPECT_EQ(reverbList.size(), 2u);

  // Block 2: still used. Update 3: still kept.
  calculator_.MarkSceneUsed(scene_);
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  EXPECT_TRUE(HasModel(scene_));
  EXPECT_EQ(Clusters(scene_), clusters);

  // Block 3: no source used it. Update 4: model and both identifier maps are gone.
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  EXPECT_FALSE(HasModel(scene_));
  EXPECT_EQ(calculator_.FindDispersionSettings(scene_), nullptr);
  EXPECT_EQ(calculator_.GetReverbIds().count(scene_), 0u);
  EXPECT_TRUE(calculator_.GetPendingRemovals().empty());
  ASSERT_EQ(calculator_.GetRequestedClustersAndReverbs(&clusterList, &reverbList), QNResult_Ok);
  EXPECT_EQ(clusterList.size(), 2u) << "only scene 0 is left";
  EXPECT_TRUE(HasModel(kDefaultSceneID));
}

TEST_F(CalculatorTest, DestroyedSceneThatNoSourceUsedGoesAtTheNextUpdate) {
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  calculator_.MarkSceneUsed(kDefaultSceneID);  // another scene's use does not count
  ASSERT_EQ(modeler_.DestroyAcousticScene(scene_), QNResult_Ok);
  // With no mark on the scene itself a single update removes it, and it does not stay behind as
  // pending.
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  EXPECT_FALSE(HasModel(scene_));
  EXPECT_EQ(calculator_.GetReverbIds().count(scene_), 0u);
  EXPECT_TRUE(calculator_.GetPendingRemovals().empty());
}

TEST_F(CalculatorTest, SceneDestroyedBeforeItsFirstModelNeverGetsOne) {
  ASSERT_EQ(modeler_.DestroyAcousticScene(scene_), QNResult_Ok);
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  EXPECT_FALSE(HasModel(scene_));
  EXPECT_EQ(calculator_.FindDispersionSettings(scene_), nullptr);
  // Shows that the update did build models, so the missing one is due to the destruction.
  EXPECT_TRUE(HasModel(kDefaultSceneID));
}

TEST_F(CalculatorTest, UsedScenesAreASetClearedByEachUpdate) {
  calculator_.MarkSceneUsed(scene_);
  calculator_.MarkSceneUsed(kDefaultSceneID);
  calculator_.MarkSceneUsed(scene_);
  // Three marks on two scenes count as two. scene_ was marked first, yet the default scene comes
  // first in the iteration.
  ASSERT_EQ(calculator_.GetUsedScenes().Size(), 2u);
  EXPECT_EQ(*calculator_.GetUsedScenes().begin(), kDefaultSceneID) << "ascending";
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  EXPECT_TRUE(calculator_.GetUsedScenes().Empty());
}

// ---- Reads without insertion ------------------------------------------------------

TEST_F(CalculatorTest, MissingEntriesReadAsTheirDefaultsWithoutBeingCreated) {
  // No update has run yet, so these reads have nothing to find and must fall back to defaults; the
  // checks after them make sure that no read created an entry.
  ExpectLevelNear(calculator_.GetDispersionLevel(scene_), {0.25f, 1, 1, 1}, 0.0f);
  EXPECT_EQ(calculator_.GetDispersionCluster(scene_, 0), (std::pair<uint64_t, float>{0, 0.0f}));
  EXPECT_EQ(calculator_.GetReverbId(scene_, kNullDiffusionZoneID), 0u);
  EXPECT_EQ(calculator_.FindDispersionSettings(scene_), nullptr);
  EXPECT_TRUE(calculator_.GetReverbIds().empty());

  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  EXPECT_EQ(calculator_.GetReverbId(scene_, kNullDiffusionZoneID), 0u) << "no listener-blended reverb here";
  // The scene has clusters 0 and 1; index 7 reads as absent, and the size check below confirms
  // that it was not added.
  EXPECT_EQ(calculator_.GetDispersionCluster(scene_, 7), (std::pair<uint64_t, float>{0, 0.0f}));
  EXPECT_EQ(Reverbs(scene_).size(), 1u) << "the reads inserted nothing";
  EXPECT_EQ(calculator_.FindDispersionSettings(scene_)->clusters.size(), 2u);
}

// ---- Head pose forwarding ----------------------------------------------------------

TEST_F(CalculatorTest, HeadPoseOperationsReachTheHead) {
  const QNTransform pose{{0.0f, 0.70710677f, 0.0f, 0.70710677f}, {1.0f, 2.0f, 3.0f}};
  ASSERT_EQ(calculator_.SetHeadpose(pose), QNResult_Ok);
  QNTransform out{};
  ASSERT_EQ(calculator_.GetHeadpose(&out), QNResult_Ok);
  EXPECT_NEAR(out.rotation.y, 0.70710677f, 1e-6f);
  EXPECT_NEAR(out.rotation.w, 0.70710677f, 1e-6f);
  EXPECT_NEAR(out.position.x, 1.0f, 1e-5f);
  EXPECT_NEAR(out.position.z, 3.0f, 1e-5f);
  EXPECT_EQ(calculator_.GetHeadpose(nullptr), QNResult_InvalidParam);

  // Invalid poses change nothing.
  EXPECT_EQ(calculator_.SetHeadpose({{0, 0, 0, 1.011f}, {0, 0, 0}}), QNResult_InvalidParam);
  // A rotation that is not of unit length and a position that is not finite are each refused. Both
  // carry a y of 0, so the 2 read back afterwards shows that neither was stored, even in part.
  EXPECT_EQ(calculator_.SetHeadpose({{0, 0, 0, 1}, {kNaN, 0, 0}}), QNResult_InvalidParam);
  ASSERT_EQ(calculator_.GetHeadpose(&out), QNResult_Ok);
  EXPECT_NEAR(out.position.y, 2.0f, 1e-5f);

  // The adjustment switch takes effect at the next pose: then the left ear
  // sits at its head-centre position, the head centre being the head pose.
  ASSERT_EQ(calculator_.SetHeadpose({{0, 0, 0, 1}, {0, 0, 0}}), QNResult_Ok);
  EXPECT_EQ(calculator_.DisableHeadposeAdjustment(true), QNResult_Ok);
  EXPECT_TRUE(calculator_.GetDisableHeadposeAdjustment());
  // The switch alone does not recompute the ears, so z still has its adjusted value; setting the
  // same pose again is what moves it to -0.0185.
  EXPECT_NEAR(calculator_.GetHead().GetWorldToEarPositionLeft().z, 0.098095f, 1e-5f)
      << "still adjusted";
  ASSERT_EQ(calculator_.SetHeadpose({{0, 0, 0, 1}, {0, 0, 0}}), QNResult_Ok);
  const Vec3 ear = calculator_.GetHead().GetWorldToEarPositionLeft();
  EXPECT_FLOAT_EQ(ear.x, -0.104973458f);
  EXPECT_FLOAT_EQ(ear.y, 0.00932566449f);
  EXPECT_FLOAT_EQ(ear.z, -0.0185096432f);

  QNVec3f left{}, right{};
  // The two ear positions mirror each other in x, and being static the call needs no pose.
  EXPECT_EQ(AcousticCalculator::GetHeadposeRelativeEarPositions(nullptr, nullptr), QNResult_InvalidParam);
  ASSERT_EQ(AcousticCalculator::GetHeadposeRelativeEarPositions(&left, &right), QNResult_Ok);
  EXPECT_FLOAT_EQ(left.x, -0.104973458f);
  EXPECT_FLOAT_EQ(right.x, 0.104973458f);
  EXPECT_FLOAT_EQ(right.z, 0.101490356f);
}

// In the head-relative case the sign of y flips while w stays, which is the inverse of a unit
// rotation. In the world-locked case the source rotation is the identity, so the result is the
// head's rotation alone.
TEST_F(CalculatorTest, AmbisonicRotationAndEmanationAreForwarded) {
  AmbisonicSourceProperties source;
  source.head_relative = true;
  source.rotation = {0.0f, 0.70710677f, 0.0f, 0.70710677f};
  QNQuaternionf q{};
  ASSERT_EQ(calculator_.CalculateAmbisonicSource(source, &q), QNResult_Ok);
  EXPECT_NEAR(q.y, -0.70710677f, 1e-6f) << "the inverse rotation";
  EXPECT_NEAR(q.w, 0.70710677f, 1e-6f);
  EXPECT_EQ(calculator_.CalculateAmbisonicSource(source, nullptr), QNResult_InvalidParam);

  // World-locked, adjustment off: the head pose's own rotation.
  ASSERT_EQ(calculator_.DisableHeadposeAdjustment(true), QNResult_Ok);
  ASSERT_EQ(calculator_.SetHeadpose({{0.0f, 0.0f, 0.38268343f, 0.92387953f}, {0, 0, 0}}), QNResult_Ok);
  source.head_relative = false;
  source.rotation = {0, 0, 0, 1};
  ASSERT_EQ(calculator_.CalculateAmbisonicSource(source, &q), QNResult_Ok);
  EXPECT_NEAR(q.z, 0.38268343f, 1e-6f);
  EXPECT_NEAR(q.w, 0.92387953f, 1e-6f);

  MultibandLevel e{};
  ASSERT_EQ(AcousticCalculator::CalculateEmanation(DualConeRadiationProperties{}, &e), QNResult_Ok);
  // Default cone properties leave the overall gain at 1 and attenuate more with rising frequency,
  // from 0.8473 in lf to 0.6339 in hf.
  ExpectLevelNear(e, {1.0f, 0.8473f, 0.7466f, 0.6339f}, 2e-4f);
  EXPECT_EQ(AcousticCalculator::CalculateEmanation(DualConeRadiationProperties{}, nullptr), QNResult_InvalidParam);
}

}  // namespace
