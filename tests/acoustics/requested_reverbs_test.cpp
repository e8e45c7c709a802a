/*
 * These tests drive the calculator through one audio block: the modeler holds the scenes,
 * UpdateAcousticModels takes them in, and GetRequestedClustersAndReverbs then fills one list of
 * dispersion clusters and one of reverbs. CalculateReverbOutputMixes works on that reverb list
 * afterwards, turning reverb gains into a level per speaker direction. A head pose or scene change
 * is made before the update so that the block's results reflect it. Cluster delays carry over from
 * one request to the next, and reverb ids are numbered per process, so some expectations depend on
 * what ran before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "acoustic_model_test_util.h"
#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "acoustics/hrtf_direction.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;
using kiv_test::AllFinite;
using kiv_test::ApplyMap;
using kiv_test::ExpectLevelNear;
using kiv_test::ExpectReverbNear;
using kiv_test::LogCapture;
using kiv_test::TaggedVoxel;
using kiv_test::Voxel;

// The second value selects the reverb layout and the last one holds the diffusion zone flags. The
// tests below vary just these two.
constexpr FeatureConfiguration kShipped{1, 1, 1, 8};

// The rotation is the identity quaternion, so the tests built on this vary the head's position
// alone.
QNTransform At(float x, float y, float z) { return QNTransform{{0, 0, 0, 1}, {x, y, z}}; }

// A modeler, a calculator on it, the gateway's scene and one block's lists.
class RequestTest : public ::testing::Test {
 protected:
  // The default argument lets TEST_F construct the fixture directly, while a derived fixture can
  // pass another configuration before the modeler and calculator are built from it.
  explicit RequestTest(FeatureConfiguration config = kShipped) : config_(config) {}
  // The added scene joins the default one, so the fixture's tests see two models and the lists
  // hold entries for both.
  void SetUp() override { ASSERT_EQ(modeler_.CreateAcousticScene(&scene_), QNResult_Ok); }

  // Model update and request, as the engine runs them at the start of a block.
  void Block() {
    // A failed ASSERT here returns from Block only, not from the test that called it. Callers
    // therefore assert the list sizes before they index into the lists.
    ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
    ASSERT_EQ(calculator_.GetRequestedClustersAndReverbs(&clusters_, &reverbs_), QNResult_Ok);
  }

  // Members are initialised in declaration order: the configuration must precede the modeler, and
  // both must precede the calculator that is constructed from them.
  FeatureConfiguration config_;
  AcousticModeler modeler_{config_};
  AcousticCalculator calculator_{modeler_, config_};
  uint64_t scene_ = 0;
  // Both lists survive from one Block to the next, so a second call also passes in lists that are
  // already filled.
  std::vector<SpatialClusterSettings> clusters_;
  std::vector<SpatialReverbSettings> reverbs_;
};

// ---- Clusters from the pre-delays ------------------------------------------------

struct PreDelayCase {
  // The two pre-delays handed to the calculator.
  float dispersion, reverb;
  // Expected values for cluster 0 and cluster 1. For pre-delays 0.01 and 0.03 the span is 0.02, so
  // cluster 1 starts at 0.01 + 0.02 * 0.06 / 0.095 = 0.022632 and spreads over 0.02 * 0.035 /
  // 0.095 = 0.007368, ending at 0.03.
  float delay0, spread0, delay1, spread1;
};

// Cluster 0 starts at the dispersion pre-delay and spreads over the whole span
// to the reverb pre-delay; cluster 1 starts 0.06 / 0.095 of the way along and
// spreads over the remaining 0.035 / 0.095 of it.
TEST_F(RequestTest, ClustersDivideTheSpanBetweenThePreDelays) {
  // The third row has a span of exactly 0.095, so its offsets are the plain 0.06 and 0.035. The
  // fourth has a fifth of that span, giving 0.012 and 0.007.
  const PreDelayCase cases[] = {
      {0.01f, 0.03f, 0.01f, 0.02f, 0.022632f, 0.007368f},
      {0.05f, 0.05f, 0.05f, 0.0f, 0.05f, 0.0f},  // equal pre-delays: no spread
      {0.005f, 0.1f, 0.005f, 0.095f, 0.065f, 0.035f},
      {0.02f, 0.039f, 0.02f, 0.019f, 0.032f, 0.007f},
  };
  // One update is enough for the whole loop, because the pre-delays are passed in directly instead
  // of being read from the scene.
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  float previous0 = -1.0f, previous1 = -1.0f;  // no delay requested yet
  for (const PreDelayCase& c : cases) {
    SCOPED_TRACE("pre-delays " + std::to_string(c.dispersion) + ", " + std::to_string(c.reverb));
    std::vector<SpatialClusterSettings> list{SpatialClusterSettings{}};  // appended to, not cleared
    ASSERT_EQ(calculator_.CalculateDispersionClusterSettingsForModel(scene_, c.dispersion, c.reverb, &list),
              QNResult_Ok);
    // The placeholder stays at index 0 and the two new clusters follow it, hence indices 1 and 2
    // below.
    ASSERT_EQ(list.size(), 3u);
    // GetDispersionCluster returns a pair: the cluster's id, and the delay last requested for it.
    EXPECT_EQ(list[1].cluster_id, calculator_.GetDispersionCluster(scene_, 0).first);
    EXPECT_EQ(list[2].cluster_id, calculator_.GetDispersionCluster(scene_, 1).first);
    EXPECT_NE(list[1].cluster_id, list[2].cluster_id);
    EXPECT_NEAR(list[1].delay, c.delay0, 1e-6f);
    EXPECT_NEAR(list[1].spread, c.spread0, 1e-6f);
    EXPECT_NEAR(list[2].delay, c.delay1, 1e-6f);
    EXPECT_NEAR(list[2].spread, c.spread1, 1e-6f);
    // Each cluster remembers the delay requested before.
    EXPECT_EQ(list[1].previous_delay, previous0);
    // Compared exactly, because the earlier delay should come back as the same float and not be
    // computed again.
    EXPECT_EQ(list[2].previous_delay, previous1);
    previous0 = list[1].delay;
    previous1 = list[2].delay;
    // The stored delay is replaced during the call itself, so it already equals the new one when
    // the call returns.
    EXPECT_EQ(calculator_.GetDispersionCluster(scene_, 0).second, list[1].delay);
  }
  EXPECT_EQ(calculator_.CalculateDispersionClusterSettingsForModel(scene_, 0.01f, 0.03f, nullptr),
            QNResult_InvalidParam);
}

// ---- Per-zone reverbs -------------------------------------------------------------

TEST_F(RequestTest, ShippedConfigurationListsTwoClustersAndZoneOnesReverbPerModel) {
  // Gain and mid band are changed by different factors, so the level checked further down shows
  // whether the master is applied band by band.
  ASSERT_EQ(modeler_.SetAcousticSceneDispersionMaster(scene_, {2.0f, 1, 0.5f, 1}), QNResult_Ok);
  // The 0.05 is the reverb pre-delay. It also sets the end of the cluster span, so this call
  // changes the scene's clusters as well as its reverb.
  ASSERT_EQ(modeler_.SetAcousticSceneReverbDefault(scene_, {{0.3f, 1, 1, 1}, 0.05f, 1.5f, 1.2f, 0.8f}), QNResult_Ok);
  Block();

  // Two models give two clusters each and, with this layout, one reverb each.
  ASSERT_EQ(clusters_.size(), 4u);
  ASSERT_EQ(reverbs_.size(), 2u);
  // Scene 0 first (ascending identifiers), default values: 0.01 and 0.03.
  EXPECT_EQ(clusters_[0].cluster_id, calculator_.GetDispersionCluster(kDefaultSceneID, 0).first);
  EXPECT_NEAR(clusters_[0].delay, 0.01f, 1e-7f);
  EXPECT_NEAR(clusters_[1].delay, 0.022632f, 1e-6f);
  // A cluster that has not been requested before reports -1 as its previous delay.
  EXPECT_EQ(clusters_[0].previous_delay, -1.0f);
  // The gateway's scene: dispersion 0.01 and its reverb's 0.05.
  EXPECT_EQ(clusters_[2].cluster_id, calculator_.GetDispersionCluster(scene_, 0).first);
  EXPECT_NEAR(clusters_[2].spread, 0.04f, 1e-6f);

  EXPECT_EQ(reverbs_[0].reverb_id, calculator_.GetReverbId(kDefaultSceneID, 1));
  ExpectReverbNear(reverbs_[0].properties, kDefaultReverbProperties);
  EXPECT_EQ(reverbs_[1].reverb_id, calculator_.GetReverbId(scene_, 1));
  ExpectReverbNear(reverbs_[1].properties, {{0.3f, 1, 1, 1}, 0.05f, 1.5f, 1.2f, 0.8f});
  // With a single zone per model there is no partner zone to crossfeed with.
  for (const SpatialReverbSettings& r : reverbs_) {
    EXPECT_NE(r.reverb_id, 0u);
    EXPECT_TRUE(r.crossfeeds.empty());
    EXPECT_EQ(r.zone_word, 0u);
    EXPECT_EQ(r.limits_flag, 0u);
  }
  // The dispersion level of each model is its zone's dispersion gain.
  ExpectLevelNear(calculator_.GetDispersionLevel(kDefaultSceneID), {0.25f, 1, 1, 1});
  // The master multiplies the default level: 0.25 * 2 = 0.5 for the gain and 1 * 0.5 = 0.5 for the
  // mid band.
  ExpectLevelNear(calculator_.GetDispersionLevel(scene_), {0.5f, 1, 0.5f, 1});

  // Next block: previous delays are this block's delays.
  Block();
  ASSERT_EQ(clusters_.size(), 4u);
  // Nothing changed between the two blocks, so the previous delay equals the current one.
  EXPECT_NEAR(clusters_[1].previous_delay, 0.022632f, 1e-6f);
  EXPECT_EQ(clusters_[3].previous_delay, clusters_[3].delay);
}

TEST_F(RequestTest, StaleEntriesInTheCallersListsAreReplaced) {
  // The fields are set to values that a fresh entry would not have, so anything left over from the
  // old list shows up below.
  SpatialReverbSettings stale;
  stale.reverb_id = 99;
  stale.zone_word = 7;
  stale.limits_flag = 1;
  stale.crossfeeds.push_back({5, {1, 1, 1, 1}, 0.5f});
  stale.output_mixes[3] = {9, 9, 9, 9};
  // Five reverbs are more than the two requested and three clusters are fewer than the four
  // requested, so one list has to shrink and the other to grow.
  reverbs_.assign(5, stale);
  clusters_.assign(3, SpatialClusterSettings{42, 1, 2, 3});
  Block();
  ASSERT_EQ(clusters_.size(), 4u);
  ASSERT_EQ(reverbs_.size(), 2u);
  for (const SpatialReverbSettings& r : reverbs_) {
    EXPECT_NE(r.reverb_id, 99u);
    EXPECT_TRUE(r.crossfeeds.empty());
    EXPECT_EQ(r.zone_word, 0u);
    EXPECT_EQ(r.limits_flag, 0u);
    // The request resets the mixes to unity. Real mixes come only from CalculateReverbOutputMixes,
    // which has to run after the request.
    ExpectLevelNear(r.output_mixes[3], {1, 1, 1, 1}, 0.0f);
  }
  // Each list is passed as null in turn while the other is valid, so either one alone is enough to
  // be rejected.
  EXPECT_EQ(calculator_.GetRequestedClustersAndReverbs(nullptr, &reverbs_), QNResult_InvalidParam);
  EXPECT_EQ(calculator_.GetRequestedClustersAndReverbs(&clusters_, nullptr), QNResult_InvalidParam);
}

TEST_F(RequestTest, DispersionPropertiesOfAnUnknownSceneAreLoggedAndLeaveTheOutputs) {
  ASSERT_EQ(calculator_.UpdateAcousticModels(), QNResult_Ok);
  // The sevens are markers: a failing call must leave them as they are.
  MultibandLevel level{7, 7, 7, 7};
  float a = 7, b = 7;
  // The capture has to exist before the failing call, or that call's log line would not be
  // recorded.
  LogCapture log;
  EXPECT_EQ(calculator_.CalculateDispersionPropertiesForModel(0xDEAD, &level, &a, &b), QNResult_InvalidParam);
  ExpectLevelNear(level, {7, 7, 7, 7}, 0.0f);
  EXPECT_EQ(a, 7.0f);
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_EQ(LogCapture::Lines()[0].first, 1);
  // The id is logged in decimal: 0xDEAD is 57005.
  EXPECT_EQ(LogCapture::Lines()[0].second,
            "AcousticCalculator::CalculateDispersionPropertiesForModel: Acoustic Model ID 57005 not found. Return "
            "value: 5");
  // This call comes after the log checks, so whatever it logs cannot upset the count of one line.
  EXPECT_EQ(calculator_.CalculateDispersionPropertiesForModel(scene_, nullptr, &a, &b), QNResult_InvalidParam);

  // The same variables are now overwritten with the defaults, which shows that the markers stayed
  // because of the error.
  ASSERT_EQ(calculator_.CalculateDispersionPropertiesForModel(scene_, &level, &a, &b), QNResult_Ok);
  ExpectLevelNear(level, {0.25f, 1, 1, 1});
  EXPECT_FLOAT_EQ(a, 0.01f);
  EXPECT_FLOAT_EQ(b, 0.03f);
}

class TwoZoneRequestTest : public RequestTest {
 protected:
  // Layout 3 gives each model two zones, and with them two reverbs.
  TwoZoneRequestTest() : RequestTest({1, 3, 1, 8}) {}
};

// The listener's head centre moves along world x from the first zone (x <= -1)
// to the last (x >= 1). Default zones: pre-delays 0.01 / 0.03 and 0.02 / 0.06.
TEST_F(TwoZoneRequestTest, DispersionFollowsTheHeadCentreAcrossTheTwoZones) {
  // The positions at -3 and 3 lie outside the two zones and check that the blend stops at the end
  // values instead of extrapolating.
  for (float x : {-3.0f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 3.0f}) {
    SCOPED_TRACE("x = " + std::to_string(x));
    // Height and depth are non-zero but do not enter the expected values, since only x decides the
    // blend. The pose is set before the block so that this block already uses it.
    ASSERT_EQ(calculator_.SetHeadpose(At(x, 1.7f, -4.0f)), QNResult_Ok);
    Block();
    // At x = -0.5, t is 0.25: the dispersion pre-delay becomes 0.0125 and the reverb pre-delay
    // 0.0375. Cluster 0 then spreads over 0.025 and cluster 1 starts near 0.02829.
    const float t = std::fmin(std::fmax((x + 1.0f) * 0.5f, 0.0f), 1.0f);
    const float dispersion = 0.01f + 0.01f * t;
    const float reverb = 0.03f + 0.03f * t;
    ASSERT_EQ(clusters_.size(), 4u);
    EXPECT_NEAR(clusters_[0].delay, dispersion, 1e-6f);
    EXPECT_NEAR(clusters_[0].spread, reverb - dispersion, 1e-6f);
    EXPECT_NEAR(clusters_[1].delay, dispersion + 0.06f / 0.095f * (reverb - dispersion), 1e-6f);
    // Both default zones have the same dispersion gain, so the level stays constant while the
    // delays move.
    ExpectLevelNear(calculator_.GetDispersionLevel(kDefaultSceneID), {0.25f, 1, 1, 1});
  }
}

TEST_F(TwoZoneRequestTest, CoupledZonesFeedEachOthersReverb) {
  Block();
  ASSERT_EQ(reverbs_.size(), 4u) << "two zones in each of two models";
  for (size_t m = 0; m < 2; ++m) {
    const uint64_t scene = m == 0 ? kDefaultSceneID : scene_;
    // The reverbs are ordered by scene and then by zone, so model m owns entries 2m and 2m + 1.
    const SpatialReverbSettings& first = reverbs_[2 * m];
    const SpatialReverbSettings& second = reverbs_[2 * m + 1];
    EXPECT_EQ(first.reverb_id, calculator_.GetReverbId(scene, 1));
    EXPECT_EQ(second.reverb_id, calculator_.GetReverbId(scene, 2));
    ExpectReverbNear(first.properties, kDefaultReverbProperties);
    // Zone 2 has defaults of its own. Its pre-delay of 0.06 is what gives the first reverb's
    // crossfeed a delay of 0.03.
    ExpectReverbNear(second.properties, {{0.16f, 1, 1, 1}, 0.06f, 1.4f, 1.0f, 0.6f});

    ASSERT_EQ(first.crossfeeds.size(), 1u);
    EXPECT_EQ(first.crossfeeds[0].partner_reverb_id, second.reverb_id);
    ExpectLevelNear(first.crossfeeds[0].level, {0.2f, 1, 1, 1});
    EXPECT_NEAR(first.crossfeeds[0].delay, 0.03f, 1e-7f) << "half of zone 2's reverb pre-delay";
    ASSERT_EQ(second.crossfeeds.size(), 1u);
    EXPECT_EQ(second.crossfeeds[0].partner_reverb_id, first.reverb_id);
    // The coupling is not symmetric: this direction has a gain of 0, yet its entry is still
    // listed, with its partner and delay filled in.
    ExpectLevelNear(second.crossfeeds[0].level, {0.0f, 1, 1, 1});
    EXPECT_NEAR(second.crossfeeds[0].delay, 0.015f, 1e-7f) << "half of zone 1's reverb pre-delay";
  }
  // Refilled every block, never accumulated.
  Block();
  EXPECT_EQ(reverbs_[0].crossfeeds.size(), 1u);
  EXPECT_EQ(reverbs_[3].crossfeeds.size(), 1u);
}

// ---- Listener-blended reverb of map zones -------------------------------------------

struct VoxelCase {
  QNVec3f position;
  float gain;  // reverb broadband gain of its zone
  float decay;
};

struct BlendCase {
  // Also used as the test name suffix, so it must be unique and consist of letters and digits.
  std::string name;
  // 8 blends the five nearest distances, while 0 takes the nearest voxel alone.
  uint32_t flags;  // diffusionZoneFlags
  std::vector<VoxelCase> voxels;
  QNVec3f listener;
  float gain, decay;  // expected blend
};

// Shares: weights 1 / (d + 1)^2 over the distinct distances, normalised.
std::vector<BlendCase> BlendCases() {
  // Distances 0 and 1 give weights 1 and 1/4, which sum to 1.25, so the shares are 0.8 and 0.2.
  // Gains 0.1 and 0.6 then blend to 0.2, and decays 1 and 2 to 1.2.
  const float s80 = 0.8f, s20 = 0.2f;  // weights 1 and 1/4
  // Distances 0..4 of seven voxels: weights 1, 1/4, 1/9, 1/16, 1/25.
  const double w5[5] = {1.0, 0.25, 1.0 / 9, 1.0 / 16, 1.0 / 25};
  const double sum5 = w5[0] + w5[1] + w5[2] + w5[3] + w5[4];
  // In that case a voxel at distance d has decay d + 1, so the blend is 2.28333 / 1.46361, about
  // 1.560. The voxels at distances 5 and 6 must add nothing, and the list is out of order so that
  // position in it cannot stand in for distance.
  const double decay5 = (1 * w5[0] + 2 * w5[1] + 3 * w5[2] + 4 * w5[3] + 5 * w5[4]) / sum5;
  // The two modes settle ties in opposite ways. Among the five nearest, a later voxel at the same
  // distance replaces the earlier one and the distance counts once, whereas the nearest-voxel mode
  // keeps the earlier voxel. With the listener moved to x = 2, the third voxel therefore displaces
  // the first, and the gain is (0.05 + 0.04444) / 0.36111, about 0.2615.
  return {
      {"FiveNearestTwoVoxelsAtZeroAndOne",
       8,
       {{{0, 0, 0}, 0.1f, 1.0f}, {{1, 0, 0}, 0.6f, 2.0f}},
       {0, 0, 0},
       s80 * 0.1f + s20 * 0.6f,
       s80 * 1.0f + s20 * 2.0f},
      {"FiveNearestLaterVoxelAtAnEqualDistanceReplacesTheEarlier",
       8,
       {{{0, 0, 0}, 0.1f, 1.0f}, {{0, 1, 0}, 0.3f, 3.0f}, {{0, 0, 1}, 0.6f, 2.0f}},
       {0, 0, 0},
       s80 * 0.1f + s20 * 0.6f,
       s80 * 1.0f + s20 * 2.0f},
      {"FiveNearestOnlyTheFiveNearestDistancesCount",
       8,
       {{{6, 0, 0}, 0.1f, 7.0f},
        {{3, 0, 0}, 0.1f, 4.0f},
        {{0, 0, 0}, 0.1f, 1.0f},
        {{5, 0, 0}, 0.1f, 6.0f},
        {{1, 0, 0}, 0.1f, 2.0f},
        {{4, 0, 0}, 0.1f, 5.0f},
        {{2, 0, 0}, 0.1f, 3.0f}},
       {0, 0, 0},
       0.1f,
       static_cast<float>(decay5)},
      {"FiveNearestAroundAMovedListener",
       8,
       {{{0, 0, 0}, 0.1f, 1.0f}, {{1, 0, 0}, 0.2f, 2.0f}, {{4, 0, 0}, 0.4f, 3.0f}},
       {2, 0, 0},
       // distances 2, 1, 2: entries 1 (zone 2, weight 1/4) and 2 (zone 3, 1/9)
       static_cast<float>((0.2 / 4 + 0.4 / 9) / (0.25 + 1.0 / 9)),
       static_cast<float>((2.0 / 4 + 3.0 / 9) / (0.25 + 1.0 / 9))},
      {"NearestVoxelAlone",
       0,
       {{{3, 0, 0}, 0.1f, 1.0f}, {{0, 0, -1}, 0.2f, 2.0f}, {{0, 2, 0}, 0.3f, 3.0f}},
       {0, 0, 0},
       0.2f,
       2.0f},
      {"NearestVoxelTieGoesToTheEarlierVoxel",
       0,
       {{{1, 0, 0}, 0.1f, 1.0f}, {{-1, 0, 0}, 0.2f, 2.0f}},
       {0, 0, 0},
       0.1f,
       1.0f},
      {"NearestVoxelFollowsTheListener",
       0,
       {{{1, 0, 0}, 0.1f, 1.0f}, {{-1, 0, 0}, 0.2f, 2.0f}},
       {-0.1f, 5.0f, 0.0f},
       0.2f,
       2.0f},
  };
}

// The zone flags differ from case to case, so each test builds its own modeler and calculator
// instead of using the fixture above.
class ListenerBlend : public ::testing::TestWithParam<BlendCase> {};

TEST_P(ListenerBlend, OneReverbBlendedFromTheVoxelsAroundTheListener) {
  const BlendCase& c = GetParam();
  const FeatureConfiguration config{1, 1, 1, c.flags};
  AcousticModeler modeler(config);
  AcousticCalculator calculator(modeler, config);
  std::vector<MapVoxel> voxels;
  // Gain and decay differ between voxels and identify which ones took part in the blend. The
  // remaining properties are shared.
  for (const VoxelCase& v : c.voxels) voxels.push_back(TaggedVoxel(v.position, v.gain, v.decay));
  ApplyMap(modeler, voxels);
  // The map is applied to the modeler as a whole but enabled scene by scene.
  ASSERT_EQ(modeler.SetAcousticSceneMapEnable(kDefaultSceneID, true), QNResult_Ok);
  ASSERT_EQ(calculator.SetHeadpose(QNTransform{{0, 0, 0, 1}, c.listener}), QNResult_Ok);
  ASSERT_EQ(calculator.UpdateAcousticModels(), QNResult_Ok);

  std::vector<SpatialClusterSettings> clusters;
  std::vector<SpatialReverbSettings> reverbs;
  ASSERT_EQ(calculator.GetRequestedClustersAndReverbs(&clusters, &reverbs), QNResult_Ok);
  ASSERT_EQ(reverbs.size(), 1u) << "one reverb, not one per voxel zone";
  ASSERT_EQ(clusters.size(), 2u);
  const SpatialReverbSettings& r = reverbs[0];
  // The blend belongs to no single voxel zone, so its reverb id is looked up under the null zone.
  EXPECT_EQ(r.reverb_id, calculator.GetReverbId(kDefaultSceneID, kNullDiffusionZoneID));
  EXPECT_NE(r.reverb_id, 0u);
  EXPECT_NEAR(r.properties.gain.gain, c.gain, 1e-6f);
  EXPECT_NEAR(r.properties.decayTime, c.decay, 2e-6f);
  // Values every voxel shares come out unchanged (the shares sum to 1).
  EXPECT_NEAR(r.properties.gain.lf, 1.0f, 1e-6f);
  EXPECT_NEAR(r.properties.preDelay, 0.03f, 1e-7f);
  EXPECT_NEAR(r.properties.decayTimeLFRatio, 1.0f, 1e-6f);
  EXPECT_NEAR(r.properties.decayTimeHFRatio, 0.6f, 1e-6f);
  EXPECT_TRUE(r.crossfeeds.empty());
  // Clusters and the dispersion level come from the same blend.
  EXPECT_NEAR(clusters[0].delay, 0.01f, 1e-7f);
  // The spread is the blended reverb pre-delay minus the blended dispersion pre-delay, 0.03 -
  // 0.01.
  EXPECT_NEAR(clusters[0].spread, 0.02f, 1e-6f);
  ExpectLevelNear(calculator.GetDispersionLevel(kDefaultSceneID), {0.25f, 1, 1, 1});
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerBlend, ::testing::ValuesIn(BlendCases()),
                         [](const ::testing::TestParamInfo<BlendCase>& info) { return info.param.name; });

TEST_F(RequestTest, BlendedDispersionDrivesTheClustersAndTheLevel) {
  // Zone 1: dispersion gain 0.5, pre-delay 0.02, reverb pre-delay 0.04.
  // Zone 2 (distance 1, weight 1/4): 1.0, 0.04 and 0.08. Shares 0.8 and 0.2.
  ApplyMap(modeler_, {Voxel({0, 0, 0}, {{0.5f, 1, 1, 1}, 0.02f}, {{0.16f, 1, 1, 1}, 0.04f, 0.7f, 1.0f, 0.6f}),
                      Voxel({0, 0, 1}, {{1.0f, 0.5f, 1, 1}, 0.04f}, {{0.16f, 1, 1, 1}, 0.08f, 0.7f, 1.0f, 0.6f})});
  // Only this scene uses the map. Scene 0 keeps its single default zone and still fills the first
  // entries of both lists.
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(scene_, true), QNResult_Ok);
  Block();
  ASSERT_EQ(clusters_.size(), 4u);
  ASSERT_EQ(reverbs_.size(), 2u) << "scene 0 (one zone) and the map scene";
  // This gives 0.016 + 0.008 = 0.024, and the reverb pre-delay below 0.032 + 0.016 = 0.048, so
  // cluster 0 spreads over 0.024.
  const float dispersion = 0.8f * 0.02f + 0.2f * 0.04f;
  const float reverb = 0.8f * 0.04f + 0.2f * 0.08f;
  EXPECT_NEAR(clusters_[2].delay, dispersion, 1e-6f);
  EXPECT_NEAR(clusters_[2].spread, reverb - dispersion, 1e-6f);
  EXPECT_NEAR(reverbs_[1].properties.preDelay, reverb, 1e-6f);
  EXPECT_EQ(reverbs_[1].reverb_id, calculator_.GetReverbId(scene_, kNullDiffusionZoneID));
  // The bands blend separately: the gain is 0.8 * 0.5 + 0.2 * 1 = 0.6 and the low band 0.8 * 1 +
  // 0.2 * 0.5 = 0.9.
  ExpectLevelNear(calculator_.GetDispersionLevel(scene_), {0.6f, 0.9f, 1, 1});
}

TEST_F(RequestTest, VoxelsTooFarForAnyWeightGiveTheDefaultsAndNoNaN) {
  // (1e30 + 1)^2 overflows, so every weight is 0 and no share can be formed.
  ApplyMap(modeler_, {TaggedVoxel({1e30f, 0, 0}, 0.5f, 3.0f), TaggedVoxel({0, -1e30f, 0}, 0.6f, 4.0f)});
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(scene_, true), QNResult_Ok);
  Block();
  // The map scene still contributes its one reverb and two clusters, so the list layout does not
  // change when no blend is possible.
  ASSERT_EQ(reverbs_.size(), 2u);
  const SpatialReverbSettings& r = reverbs_[1];
  EXPECT_EQ(r.reverb_id, 0u) << "names no reverb";
  ExpectReverbNear(r.properties, kDefaultReverbProperties, 0.0f);
  ASSERT_EQ(clusters_.size(), 4u);
  EXPECT_FLOAT_EQ(clusters_[2].delay, 0.01f);
  EXPECT_NEAR(clusters_[2].spread, 0.02f, 1e-7f);
  ExpectLevelNear(calculator_.GetDispersionLevel(scene_), {0.25f, 1, 1, 1}, 0.0f);
  // Normalising by a weight sum of 0 would be 0 / 0, and the resulting NaN would pass into the
  // delays and spreads.
  for (const SpatialClusterSettings& c : clusters_) {
    EXPECT_TRUE(std::isfinite(c.delay) && std::isfinite(c.spread) && std::isfinite(c.previous_delay));
  }
  EXPECT_TRUE(AllFinite(r.properties.gain));
}

// ---- Reverb output mixes -----------------------------------------------------------

// What each reverb layout sends toward each speaker direction: x = 1/sqrt(22)
// of the reverb gain, 6 = that again over sqrt(6), 0 = silent. Layout 3 plays
// the first reverb of the process on the right half (front and back included)
// and every other reverb on the left half; neither uses up or down.
struct MixRow {
  HRTFDirection direction;
  char layout1, layout2, layout3First, layout3Other;
};
// A new direction needs its own row here, because rows left out would be zero-filled and stand for
// direction 0 with no valid pattern.
constexpr MixRow kMixTable[kNumHRTFDirections] = {
    {k0e0a, '0', 'x', 'x', 'x'},      {k0e30a, '6', 'x', 'x', '0'},    {k0em30a, '6', 'x', '0', 'x'},
    {k0e90a, '6', 'x', 'x', '0'},     {k0em90a, '6', 'x', '0', 'x'},   {k0e150a, '6', 'x', 'x', '0'},
    {k0em150a, '6', 'x', '0', 'x'},   {k0e180a, '0', 'x', 'x', 'x'},   {k40e30a, '0', 'x', 'x', '0'},
    {k40em30a, '0', 'x', '0', 'x'},   {k40e90a, '0', 'x', 'x', '0'},   {k40em90a, '0', 'x', '0', 'x'},
    {k40e150a, '0', 'x', 'x', '0'},   {k40em150a, '0', 'x', '0', 'x'}, {km40e30a, '0', 'x', 'x', '0'},
    {km40em30a, '0', 'x', '0', 'x'},  {km40e90a, '0', 'x', 'x', '0'},  {km40em90a, '0', 'x', '0', 'x'},
    {km40e150a, '0', 'x', 'x', '0'},  {km40em150a, '0', 'x', '0', 'x'}, {k90e0a, '0', 'x', '0', '0'},
    {km90e0a, '0', 'x', '0', '0'},
};

TEST(ReverbOutputMixes, LayoutByDirectionTable) {
  // The four values differ, so a swapped or overwritten band would be noticed.
  const MultibandLevel gain{0.16f, 0.5f, 0.7f, 0.9f};
  // The squares of this level over 22 directions add up to the square of the reverb gain.
  const double x = 0.16 / std::sqrt(22.0);  // 0.034112
  // 22 * 6 = 132. Over the six directions of layout 1, the squares add up to 1/22 of the gain's
  // square.
  const double six = 0.16 / std::sqrt(132.0);  // 0.013926
  struct Column {
    uint32_t layout;
    uint64_t reverbId;
    // A pointer to member picks the table column that holds the expected pattern for this run.
    char MixRow::*pattern;
  };
  // Layout 3 depends on the reverb id: only id 1 plays on the right. Id 0, which names no reverb,
  // is treated like the other ids and plays on the left.
  const Column columns[] = {{1, 5, &MixRow::layout1},
                            {2, 5, &MixRow::layout2},
                            {3, 1, &MixRow::layout3First},
                            {3, 2, &MixRow::layout3Other},
                            {3, 0, &MixRow::layout3Other}};
  for (const Column& col : columns) {
    const FeatureConfiguration config{1, col.layout, 1, 8};
    AcousticModeler modeler(config);
    AcousticCalculator calculator(modeler, config);
    std::vector<SpatialReverbSettings> reverbs(1);
    reverbs[0].reverb_id = col.reverbId;
    reverbs[0].properties.gain = gain;
    // The fives must be overwritten in silent directions too, so a skipped direction fails the
    // check.
    reverbs[0].output_mixes.fill({5, 5, 5, 5});
    ASSERT_EQ(calculator.CalculateReverbOutputMixes(&reverbs), QNResult_Ok);
    int lit = 0;
    for (const MixRow& row : kMixTable) {
      SCOPED_TRACE("layout " + std::to_string(col.layout) + " reverb " + std::to_string(col.reverbId) +
                   " direction " + std::to_string(row.direction));
      const MultibandLevel& mix = reverbs[0].output_mixes[row.direction];
      const char p = row.*col.pattern;
      const double want = p == 'x' ? x : (p == '6' ? six : 0.0);
      EXPECT_NEAR(mix.gain, want, 1e-7);
      // Silent directions still carry the band values.
      EXPECT_EQ(mix.lf, 0.5f);
      EXPECT_EQ(mix.mf, 0.7f);
      EXPECT_EQ(mix.hf, 0.9f);
      // This counts table rows, not calculator output, so the check after the loop guards the
      // table against typing errors.
      lit += p != '0';
    }
    EXPECT_EQ(lit, col.layout == 1 ? 6 : (col.layout == 2 ? 22 : 11));
  }
}

TEST(ReverbOutputMixes, OtherLayoutsLeaveTheMixesAndEmptyOrNullListsAreHandled) {
  for (uint32_t layout : {0u, 4u, 0xFFFFFFFFu}) {
    const FeatureConfiguration config{1, layout, 1, 8};
    AcousticModeler modeler(config);
    AcousticCalculator calculator(modeler, config);
    std::vector<SpatialReverbSettings> reverbs(2);
    // One entry keeps its default mixes and the other has a preset value. Both must come through
    // unchanged, and the call still reports success.
    reverbs[1].output_mixes[4] = {0.3f, 0.2f, 0.1f, 0.0f};
    ASSERT_EQ(calculator.CalculateReverbOutputMixes(&reverbs), QNResult_Ok);
    ExpectLevelNear(reverbs[0].output_mixes[0], {1, 1, 1, 1}, 0.0f);
    ExpectLevelNear(reverbs[1].output_mixes[4], {0.3f, 0.2f, 0.1f, 0.0f}, 0.0f);
  }
  const FeatureConfiguration config = kShipped;
  AcousticModeler modeler(config);
  AcousticCalculator calculator(modeler, config);
  std::vector<SpatialReverbSettings> none;
  // An empty list is valid and stays empty, while a null list is an error.
  EXPECT_EQ(calculator.CalculateReverbOutputMixes(&none), QNResult_Ok);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(calculator.CalculateReverbOutputMixes(nullptr), QNResult_InvalidParam);
}

TEST(ReverbOutputMixesFreshProcess, TwoZoneLayoutPutsTheFirstReverbOnTheRightAndEveryOtherOnTheLeft) {
  // Reverb ids are handed out per process, so the first reverb made here has id 1 only if no
  // earlier test has created one.
  KIV_RUN_IN_FRESH_PROCESS();
  const FeatureConfiguration config{1, 3, 1, 8};
  AcousticModeler modeler(config);
  AcousticCalculator calculator(modeler, config);
  uint64_t scene = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);
  ASSERT_EQ(calculator.UpdateAcousticModels(), QNResult_Ok);
  std::vector<SpatialClusterSettings> clusters;
  std::vector<SpatialReverbSettings> reverbs;
  ASSERT_EQ(calculator.GetRequestedClustersAndReverbs(&clusters, &reverbs), QNResult_Ok);
  // The mixes are derived from the ids and gains that the request has just written, so the request
  // must come first.
  ASSERT_EQ(calculator.CalculateReverbOutputMixes(&reverbs), QNResult_Ok);
  ASSERT_EQ(reverbs.size(), 4u);
  EXPECT_EQ(reverbs[0].reverb_id, 1u) << "scene 0, zone 1";
  for (size_t i = 0; i < reverbs.size(); ++i) {
    // Only the very first reverb goes right. Entry 2 is also a zone 1 reverb, but of the second
    // scene, and so plays on the left.
    const bool right = i == 0;
    // The factor is 1 / sqrt(22), so a gain of 0.16 becomes about 0.0341.
    const float g = reverbs[i].properties.gain.gain * 0.21320072f;
    EXPECT_FLOAT_EQ(reverbs[i].output_mixes[k0e90a].gain, right ? g : 0.0f) << "reverb " << i;
    EXPECT_FLOAT_EQ(reverbs[i].output_mixes[k0em90a].gain, right ? 0.0f : g) << "reverb " << i;
    // The direction straight behind belongs to both halves, so each reverb sounds there whichever
    // side it plays on.
    EXPECT_FLOAT_EQ(reverbs[i].output_mixes[k0e180a].gain, g);
    EXPECT_EQ(reverbs[i].output_mixes[k90e0a].gain, 0.0f);
  }
}

}  // namespace
