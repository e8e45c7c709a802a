#include "plugin/plugin_gateway_app_hosted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"
#include "app_hosted_gateway_peer.h"
#include "platform/double/qn_audio_double.h"
#include "plugin_test_support.h"
#include "render/spatializer.h"

namespace {

using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;
using Peer = AppHostedGatewayTestPeer;
using kiv_test::PluginLogCapture;

// Varies the diffusion zone word alone, so a difference between two configurations comes from the
// mode.
constexpr FeatureConfiguration Config(uint32_t diffusionZoneMode) { return {1, 1, diffusionZoneMode, 8}; }

// A valid acoustic map of `voxels` voxels in the platform's byte format.
std::vector<uint8_t> MapBytes(size_t voxels) {
  // The voxels sit one unit apart on the x axis, so each has its own position. Tests give
  // successive maps different voxel counts and tell from the count which map the modeler holds.
  AcousticMap map;
  for (size_t i = 0; i < voxels; ++i) {
    MapVoxel v;
    v.position = {static_cast<float>(i), 0.0f, 0.0f};
    v.dispersion = kDefaultDispersionProperties;
    v.reverb = kDefaultReverbProperties;
    map.voxels.push_back(v);
  }
  std::vector<unsigned char> bytes;
  EncodeAcousticMap(map, &bytes);
  return bytes;
}

// Counts the voxels in a copy of the modeler's current map; 0 means no map has been accepted. The
// check is an EXPECT because the ASSERT macros cannot be used in a function that returns a value.
size_t ModelerVoxels(AppHostedGateway& g) {
  AcousticMap map;
  EXPECT_EQ(Peer::Modeler(g).CopyAcousticMap(&map), QNResult_Ok);
  return map.voxels.size();
}

// Owns one gateway at a time, together with the configuration words it refers to and the output
// buffer it renders into.
class AppHostedGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    D::Reset();
    Peer::ResetSilentSliceCount();  // tests may share one process
  }
  void TearDown() override {
    // The gateway goes while the double still holds the state the test gave it; the reset comes
    // after.
    gateway.reset();
    D::Reset();
  }

  // Replaces the fixture's gateway; the returned reference is good until the next Make or
  // gateway.reset(). The words are copied to the heap because the gateway keeps their address, and
  // the parameter dies with this call. The output buffer gets two floats per frame, so 256 frames
  // need 512 floats.
  AppHostedGateway& Make(uint32_t frames = 256, FeatureConfiguration words = kPluginFeatureConfiguration) {
    gateway.reset();  // before the words it refers to
    config = std::make_unique<FeatureConfiguration>(words);
    gateway = std::make_unique<AppHostedGateway>(frames, *config);
    this->frames = frames;
    out.assign(2 * frames, 0.0f);
    return *gateway;
  }
  // Wakes the gateway with an input for an identifier that names no source.
  void Wake() { EXPECT_EQ(gateway->WritePointSourceInput(~uint64_t{0}, nullptr), QNAudioResult_HandleNotFound); }
  QNResult Render() { return gateway->RenderSpatialOutput(out.data()); }
  // Map polls the double has recorded since its last reset.
  static size_t Polls() { return D::CallCount("QNAudioGetChangedAcousticMap"); }
  // Blocks the current gateway's engine has run. The count starts at 0 with each new gateway and
  // stands still while the gateway is idle, which is how the tests tell a rendered block from
  // plain zeros.
  uint64_t Blocks() { return Peer::Engine(*gateway).GetSliceCounter(); }

  // Declared before the gateway: members are destroyed in reverse order, so the words outlive the
  // gateway that points at them.
  std::unique_ptr<FeatureConfiguration> config;
  std::unique_ptr<AppHostedGateway> gateway;
  uint32_t frames = 0;
  std::vector<float> out;
};

// ---------------------------------------------------------------------------
// Idle threshold and silence test

TEST_F(AppHostedGatewayTest, IdleThresholdFollowsTheLatencyOverTheBlockDuration) {
  uint32_t latency = 0;
  ASSERT_EQ(Spatializer::GetLatency(&latency), QNResult_Ok);
  ASSERT_EQ(latency, 9041u);
  // The table fits latency / block duration + 1 in whole microseconds at 48 kHz. 128 frames last
  // 2666, and 9041 / 2666 + 1 = 4. 434 frames last 9041 after truncation, giving 1 + 1 = 2, while
  // 435 last 9062, giving 0 + 1 = 1. A single frame truncates to 20, hence 452 + 1 = 453. Zero
  // frames must give 1 instead of dividing by zero.
  const struct {
    uint32_t frames;
    uint32_t threshold;
  } cases[] = {{128, 4}, {256, 2}, {434, 2}, {435, 1}, {480, 1}, {4800, 1}, {111, 4}, {1, 453}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(AppHostedGateway::IdleBlockThreshold(c.frames), c.threshold) << c.frames;
  EXPECT_EQ(Make(128).GetIdleBlockThreshold(), 4u);
  EXPECT_EQ(Make(435).GetIdleBlockThreshold(), 1u);
}

// Finds a block length and a first sample for which the mean square of the
// first block-length floats is exactly the threshold.
bool FindExactThreshold(uint32_t* frames, float* sample) {
  const float target = AppHostedGateway::kSilenceThreshold;
  // Rounding means that not every block length has a float whose square divided by the length
  // lands exactly on the threshold, so several lengths are tried.
  for (uint32_t f = 1; f <= 512; ++f) {
    const float guess = std::sqrt(target * static_cast<float>(f));
    float x = guess;
    // Starts 8 floats below the estimate and walks up through 16 candidates. Going upwards returns
    // the smallest match in the window, so the next float down gives a mean under the threshold,
    // which the silence test relies on.
    for (int step = 0; step < 8; ++step) x = std::nextafter(x, 0.0f);
    for (int step = 0; step < 16; ++step, x = std::nextafter(x, 1.0f)) {
      if ((x * x) / static_cast<float>(f) == target) {
        *frames = f;
        *sample = x;
        return true;
      }
    }
  }
  // Neither output has been written at this point, so the caller has to check the result before
  // using them.
  return false;
}

// Pins the silence rule: the mean square of the first f floats must be strictly below the
// threshold. The buffer holds 2 * f floats, and the second half has no influence.
TEST_F(AppHostedGatewayTest, SilenceTestLooksAtTheFirstBlockLengthFloatsOnly) {
  EXPECT_EQ(AppHostedGateway::kSilenceThreshold, 2.5119082e-10f);
  uint32_t bits = 0;
  std::memcpy(&bits, &AppHostedGateway::kSilenceThreshold, sizeof bits);
  EXPECT_EQ(bits, 0x2F8A17F7u);

  uint32_t f = 0;
  float x = 0.0f;
  ASSERT_TRUE(FindExactThreshold(&f, &x));
  // Builds a block of 2 * f floats. The first half has one sample that may be nonzero, so its sum
  // of squares is that sample's square with no rounding from additions, and the mean equals what
  // FindExactThreshold computed.
  const auto block = [&](float first, float second_half) {
    std::vector<float> b(2 * f, 0.0f);
    b[0] = first;
    for (uint32_t i = f; i < 2 * f; ++i) b[i] = second_half;
    return b;
  };
  // The exact-threshold case and the one a single float lower separate "below" from "at or below".
  // The loud second halves would turn the result if the whole buffer were examined.
  const struct {
    const char* what;
    std::vector<float> block;
    bool silent;
  } cases[] = {
      {"zeros", block(0.0f, 0.0f), true},
      {"mean exactly at the threshold", block(x, 0.0f), false},
      {"mean just below the threshold", block(std::nextafter(x, 0.0f), 0.0f), true},
      {"loud second half", block(0.0f, 1.0f), true},
      {"quiet first half, loud second half", block(std::nextafter(x, 0.0f), 1.0f), true},
      {"loud first sample", block(0.5f, 0.0f), false},
  };
  for (const auto& c : cases) EXPECT_EQ(AppHostedGateway::IsSilentBlock(c.block.data(), f), c.silent) << c.what;
}

// ---------------------------------------------------------------------------
// The idle state machine

TEST_F(AppHostedGatewayTest, StartsIdleAndRendersNothingUntilInputArrives) {
  Make();
  // With the map enabled, the zero polls below can be put down to the idle state and not to a
  // disabled map.
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  for (int i = 0; i < 5; ++i) {
    // A nonzero fill proves that an idle render writes the zeros itself instead of leaving the
    // buffer alone.
    out.assign(out.size(), 3.0f);
    EXPECT_EQ(Render(), QNResult_Ok);
    for (float s : out) ASSERT_EQ(s, 0.0f);
  }
  EXPECT_FALSE(gateway->IsActive());
  EXPECT_EQ(Polls(), 0u);
  EXPECT_EQ(Blocks(), 0u) << "the engine does not run";
  // Idle blocks are zeros too, but they do not add to the silent-block count.
  EXPECT_EQ(Peer::SilentSliceCount(), 0u);
}

TEST_F(AppHostedGatewayTest, InputForAnUnknownSourceStillWakesTheGateway) {
  Make();
  // The call reports the unknown handle, yet it has already woken the gateway, so an error from an
  // input call does not mean that nothing changed. Wake depends on this.
  EXPECT_EQ(gateway->ProcessAmbisonicSourceInput(12345, nullptr), QNAudioResult_HandleNotFound);
  EXPECT_TRUE(gateway->IsActive());
  EXPECT_EQ(Render(), QNResult_Ok);
  EXPECT_EQ(Blocks(), 1u);
}

TEST_F(AppHostedGatewayTest, GoesIdleAfterThresholdSilentBlocks) {
  Make(256);  // threshold 2
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  Wake();
  EXPECT_EQ(Render(), QNResult_Ok);  // first silent block: rendered
  EXPECT_TRUE(gateway->IsActive());
  EXPECT_EQ(Peer::SilentSliceCount(), 1u);
  EXPECT_EQ(Render(), QNResult_Ok);  // second: rendered, and the gateway goes idle
  EXPECT_FALSE(gateway->IsActive());
  EXPECT_EQ(Peer::SilentSliceCount(), 0u);
  EXPECT_EQ(Render(), QNResult_Ok);  // third: zeros without the engine
  // Three renders but two engine blocks and two polls: the idle render skips both.
  EXPECT_EQ(Blocks(), 2u);
  EXPECT_EQ(Polls(), 2u);
}

// A short burst through a real source: the gateway must follow the rule block
// by block (a silent block counts, a loud one resets the count, the count
// reaching the threshold sends it idle), judged on the output it returned.
TEST_F(AppHostedGatewayTest, IdleRuleFollowsTheOutputBlockByBlock) {
  for (const uint32_t f : {128u, 256u}) {
    SCOPED_TRACE(f);
    // The count outlives a gateway, so each block length starts from a known 0.
    Peer::ResetSilentSliceCount();
    Make(f);
    uint64_t id = 0;
    ASSERT_EQ(gateway->CreatePointSource(&id), QNResult_Ok);
    // Close by, so that the burst comes out within the idle threshold.
    ASSERT_EQ(gateway->SetPointSourcePosition(id, {0.0f, 0.0f, -0.2f}), QNResult_Ok);
    std::vector<float> burst(f);
    for (uint32_t i = 0; i < f; ++i) burst[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));

    // One block of input and no more: whatever comes out in later blocks is the delayed burst and
    // its tail.
    ASSERT_EQ(gateway->WritePointSourceInput(id, burst.data()), QNResult_Ok);
    uint32_t expected_count = 0;
    bool expected_active = true;
    bool reset_seen = false;
    bool silent_before = false;
    int blocks = 0;
    // The cap keeps a gateway that never goes idle from hanging the test; the IsActive check after
    // the loop then fails.
    while (expected_active && blocks < 2000) {
      const uint64_t before = Blocks();
      ASSERT_EQ(Render(), QNResult_Ok);
      ASSERT_EQ(Blocks(), before + 1) << "an active gateway runs the engine";
      ++blocks;
      // The model judges the returned samples with the gateway's own silence test, so it need not
      // know in which block the burst appears.
      const bool silent = AppHostedGateway::IsSilentBlock(out.data(), f);
      if (silent) {
        // With a threshold of 4, silent blocks bring the count to 1, 2 and 3 with the gateway
        // still active; the fourth sends it idle and puts the count back to 0.
        if (++expected_count >= gateway->GetIdleBlockThreshold()) {
          expected_active = false;
          expected_count = 0;
        }
      } else {
        // A loud block proves a reset only when a silent one came just before it; otherwise the
        // count was 0 already.
        reset_seen = reset_seen || silent_before;
        expected_count = 0;
      }
      silent_before = silent;
      ASSERT_EQ(gateway->IsActive(), expected_active) << "block " << blocks;
      ASSERT_EQ(Peer::SilentSliceCount(), expected_count) << "block " << blocks;
    }
    EXPECT_FALSE(gateway->IsActive());
    // With 128 frames (threshold 4) the burst comes out before the count runs
    // out; with 256 it starts in the second half of the second block, which
    // the test does not look at, so that block counts as silent.
    if (f == 128) {
      EXPECT_TRUE(reset_seen) << "a loud block after a silent one reset the count";
    }
    // One more render after going idle must leave the engine's counter where it was.
    const uint64_t rendered = Blocks();
    ASSERT_EQ(Render(), QNResult_Ok);
    EXPECT_EQ(Blocks(), rendered);
    gateway.reset();
  }
}

TEST_F(AppHostedGatewayTest, SilentBlockCountIsSharedByEveryGatewayOfTheProcess) {
  Make(256);  // threshold 2
  Wake();
  ASSERT_EQ(Render(), QNResult_Ok);
  ASSERT_EQ(Peer::SilentSliceCount(), 1u);
  gateway.reset();
  Make(256);  // a new gateway continues the count
  // Waking makes the gateway active but does not clear the count. Were it cleared, the single
  // silent block below would bring it to 1 of 2 and the gateway would stay active.
  Wake();
  ASSERT_EQ(Render(), QNResult_Ok);
  EXPECT_FALSE(gateway->IsActive()) << "one silent block was enough: the count stood at 1";
  EXPECT_EQ(Blocks(), 1u);
}

// ---------------------------------------------------------------------------
// The map poll

TEST_F(AppHostedGatewayTest, NewMapIsFetchedOnceAndHandedToTheModeler) {
  Make();
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  D::SetAcousticMap(MapBytes(3), 5);
  Wake();
  ASSERT_EQ(Render(), QNResult_Ok);
  EXPECT_EQ(ModelerVoxels(*gateway), 3u);
  EXPECT_EQ(Peer::MapVersion(*gateway), 5u);
  Wake();
  ASSERT_EQ(Render(), QNResult_Ok);
  // The first argument of each recorded poll is the version the gateway holds: 0 before a map has
  // arrived, then the 5 it stored with the first one.
  const auto polls = D::CallsTo("QNAudioGetChangedAcousticMap");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].args[0].As<uint32_t>(), 0u);
  EXPECT_EQ(polls[1].args[0].As<uint32_t>(), 5u) << "the known version goes with every poll";
  EXPECT_EQ(Blocks(), 2u);
}

TEST_F(AppHostedGatewayTest, SameVersionLeavesTheModelerAlone) {
  Make();
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  D::SetAcousticMap(MapBytes(2), 0);  // the version the gateway knows
  D::SetHandMapWhenUnchanged(true);   // the platform hands the bytes anyway: they are freed
  Wake();
  ASSERT_EQ(Render(), QNResult_Ok);
  // The offered map has 2 voxels, so 0 shows that its bytes never reached the modeler: the version
  // decides, not the presence of bytes.
  EXPECT_EQ(ModelerVoxels(*gateway), 0u);
  EXPECT_EQ(Peer::MapVersion(*gateway), 0u);
}

TEST_F(AppHostedGatewayTest, FailedPollRendersWithTheMapTheModelerHolds) {
  PluginLogCapture log;
  Make();
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  D::SetAcousticMap(MapBytes(3), 5);
  // The failure applies to a single poll, and the map itself stays available in the double.
  D::FailNext("QNAudioGetChangedAcousticMap", QNAudioResult_OperationNotReady);
  Wake();
  EXPECT_EQ(Render(), QNResult_Ok);
  EXPECT_EQ(Blocks(), 1u);
  EXPECT_EQ(log.Count(Error, "RenderSpatialOutput: Error retrieving AcousticMap data: Audio: operation not ready"), 1);
  EXPECT_EQ(ModelerVoxels(*gateway), 0u);
  // The known version must stay at 0 after a failure. Storing 5 here would make the next poll look
  // up to date, and the map would be lost.
  EXPECT_EQ(Peer::MapVersion(*gateway), 0u);
}

// The platform is outside input: a changed version without its bytes is a
// failed delivery, not an empty map.
TEST_F(AppHostedGatewayTest, ChangedVersionWithoutBytesIsAFailedPoll) {
  PluginLogCapture log;
  Make();
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  // Size 0 looks like an empty map; 4096 claims data but comes with a null pointer. Both must end
  // as errors, and both blocks are still rendered.
  for (const uint32_t size : {0u, 4096u}) {
    kiv_test::AnswerNextMapPoll(nullptr, size, 9);
    Wake();
    EXPECT_EQ(Render(), QNResult_Ok);
    EXPECT_EQ(Peer::MapVersion(*gateway), 0u) << "the same version is asked for again";
  }
  EXPECT_EQ(log.Count(Error, "RenderSpatialOutput: Error retrieving AcousticMap data: Unspecified failure"), 2);
  EXPECT_EQ(Blocks(), 2u);
}

TEST_F(AppHostedGatewayTest, MapTheModelerDropsIsNotFetchedAgain) {
  PluginLogCapture log;
  Make();
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  std::vector<uint8_t> truncated = MapBytes(3);
  // Cutting 5 bytes leaves the last voxel incomplete. The modeler then drops the map as a whole
  // and does not keep the two intact voxels.
  truncated.resize(truncated.size() - 5);
  D::SetAcousticMap(truncated, 7);
  Wake();
  EXPECT_EQ(Render(), QNResult_Ok);
  EXPECT_EQ(Blocks(), 1u);
  EXPECT_EQ(ModelerVoxels(*gateway), 0u);
  EXPECT_EQ(log.CountPrefix("AcousticModeler::SetAcousticMap: acoustic map of "), 1);
  // Delivery succeeded even though the content was rejected, so the version is stored. Otherwise
  // the same bad bytes would be fetched and logged on every block. A failed poll, in contrast,
  // leaves the version unchanged.
  EXPECT_EQ(Peer::MapVersion(*gateway), 7u);
}

TEST_F(AppHostedGatewayTest, DisablingTheMapResetsTheKnownVersion) {
  Make();
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  D::SetAcousticMap(MapBytes(1), 4);
  Wake();
  ASSERT_EQ(Render(), QNResult_Ok);
  ASSERT_EQ(Peer::MapVersion(*gateway), 4u);

  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(false), QNResult_Ok);
  Wake();
  ASSERT_EQ(Render(), QNResult_Ok);
  // Forgetting the version is what makes enabling the map again work: a poll that still carried 4
  // would be told that nothing changed, and the modeler would keep its old map.
  EXPECT_EQ(Peer::MapVersion(*gateway), 0u);
  EXPECT_EQ(Polls(), 1u) << "a disabled map is not polled";

  D::SetAcousticMap(MapBytes(2), 4);  // same version, other bytes
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  // This wake is needed: there is no source, so the two earlier blocks were silent and used up the
  // threshold of 2, and an idle gateway does not poll.
  Wake();
  ASSERT_EQ(Render(), QNResult_Ok);
  EXPECT_EQ(Peer::MapVersion(*gateway), 4u);
  EXPECT_EQ(ModelerVoxels(*gateway), 2u) << "the current map is delivered again";
}

// The map switch is on in every case, so the mode alone decides. Mode 0 and the largest word value
// are included because a range check that treats the word as signed, or tests one end only, would
// let one of them through.
TEST_F(AppHostedGatewayTest, OnlyDiffusionZoneModesOneToThreePoll) {
  const struct {
    uint32_t mode;
    bool polls;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {7, false}, {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears the poll count of the previous mode, since Polls counts from the last reset.
    D::Reset();
    Make(256, Config(c.mode));
    ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
    D::SetAcousticMap(MapBytes(1), 3);
    Wake();
    ASSERT_EQ(Render(), QNResult_Ok);
    EXPECT_EQ(Polls(), c.polls ? 1u : 0u);
    EXPECT_EQ(Peer::MapVersion(*gateway), c.polls ? 3u : 0u);
    EXPECT_EQ(Blocks(), 1u);
  }
}

// When the modeler cannot report the map switch, nothing is rendered, and the
// caller must not get back whatever its buffer held before.
TEST_F(AppHostedGatewayTest, MapSwitchErrorWritesSilence) {
  Make();
  // Removes the gateway's scene behind its back, so that asking the modeler about the map switch
  // fails.
  ASSERT_EQ(Peer::Modeler(*gateway).DestroyAcousticScene(gateway->GetAcousticSceneId()), QNResult_Ok);
  QNResult result = QNResult_Ok;
  // Allows up to three blocks for the error to appear. Each one is preceded by a wake, because
  // silent blocks could otherwise send the gateway idle, and an idle render returns Ok without
  // reaching the failing step.
  for (int i = 0; i < 3 && result == QNResult_Ok; ++i) {
    Wake();
    out.assign(out.size(), 0.75f);
    result = Render();
  }
  ASSERT_EQ(result, QNAudioResult_HandleNotFound);
  for (float s : out) ASSERT_EQ(s, 0.0f);
  const uint64_t blocks = Blocks();
  out.assign(out.size(), 0.75f);
  // No wake comes before this render. Getting the error again shows that the failed block left the
  // gateway active.
  EXPECT_EQ(Render(), QNAudioResult_HandleNotFound);
  EXPECT_EQ(Blocks(), blocks) << "the engine does not run";
  for (float s : out) ASSERT_EQ(s, 0.0f);
  // The scene is still missing, so InvalidParam instead of HandleNotFound shows that the null
  // buffer is caught first.
  EXPECT_EQ(gateway->RenderSpatialOutput(nullptr), QNResult_InvalidParam);
}

// ---------------------------------------------------------------------------
// Construction, forwarding, destruction

TEST_F(AppHostedGatewayTest, BuildsItsOwnSceneAndPutsEverySourceInIt) {
  Make();
  const uint64_t scene = gateway->GetAcousticSceneId();
  EXPECT_NE(scene, kDefaultSceneID);
  EXPECT_EQ(scene % kSceneIdStep, 0u);
  EXPECT_EQ(Peer::Configuration(*gateway), config.get()) << "the gateway reads the caller's words";
  EXPECT_EQ(&Peer::Calculator(*gateway).GetFeatureConfiguration(), config.get());
  uint64_t id = 0;
  ASSERT_EQ(gateway->CreatePointSource(&id), QNResult_Ok);
  // A source is placed in the gateway's scene at creation; the caller does not have to assign it.
  uint64_t source_scene = 0;
  ASSERT_EQ(Peer::Engine(*gateway).GetPointSourceAcousticScene(id, &source_scene), QNResult_Ok);
  EXPECT_EQ(source_scene, scene);

  // Built directly because Make would destroy the first gateway. The id is compared with the first
  // one and not with a fixed number, and both gateways read the same words.
  auto second = std::make_unique<AppHostedGateway>(256, *config);
  EXPECT_EQ(second->GetAcousticSceneId(), scene + kSceneIdStep) << "one scene per gateway";
}

TEST_F(AppHostedGatewayTest, ForwardsToTheCalculatorTheModelerAndTheEngine) {
  Make();
  // The rotation has unit length (0.36 + 0.64 = 1). The one rejected below has length 3.
  const QNTransform pose{{0.0f, 0.6f, 0.0f, 0.8f}, {1.0f, 2.0f, 3.0f}};
  EXPECT_EQ(gateway->SetHeadpose(pose), QNResult_Ok);
  QNTransform read{}, kept{};
  EXPECT_EQ(gateway->GetHeadpose(&read), QNResult_Ok);
  ASSERT_EQ(Peer::Calculator(*gateway).GetHeadpose(&kept), QNResult_Ok);
  // The pose is compared with the calculator's copy, not with the one passed in, because the
  // stored position may differ slightly from it; hence also the tolerance of 0.25 on z.
  EXPECT_EQ(std::memcmp(&read, &kept, sizeof read), 0);
  EXPECT_NEAR(read.position.z, 3.0f, 0.25f);
  EXPECT_EQ(gateway->SetHeadpose({{0, 0, 0, 3}, {0, 0, 0}}), QNResult_InvalidParam);
  EXPECT_EQ(gateway->DisableHeadposeAdjustment(true), QNResult_Ok);
  EXPECT_TRUE(Peer::Calculator(*gateway).GetDisableHeadposeAdjustment());

  const ReverbProperties reverb{{0.3f, 1.0f, 1.0f, 1.0f}, 0.05f, 1.5f, 1.0f, 0.5f};
  EXPECT_EQ(gateway->SetAcousticSceneReverbDefault(reverb), QNResult_Ok);
  // Read from the modeler under the gateway's own scene id, which shows where the forwarded
  // default ends up.
  ReverbProperties stored{};
  ASSERT_EQ(Peer::Modeler(*gateway).GetAcousticSceneReverbDefault(gateway->GetAcousticSceneId(), &stored),
            QNResult_Ok);
  EXPECT_EQ(stored.decayTime, 1.5f);
  EXPECT_EQ(gateway->GetAcousticSceneReverbDefault(nullptr), QNResult_InvalidParam);

  uint64_t id = 0;
  ASSERT_EQ(gateway->CreatePointSource(&id), QNResult_Ok);
  // An out-of-range gain and an unknown handle give different errors, and the gateway passes each
  // one back unchanged.
  EXPECT_EQ(gateway->SetPointSourceGain(id, 9.0f), QNResult_InvalidParam) << "the engine's checks answer";
  EXPECT_EQ(gateway->SetPointSourceGain(id + 1000, 1.0f), QNAudioResult_HandleNotFound);
  uint64_t ambisonic = 0;
  ASSERT_EQ(gateway->CreateAmbisonicSource(&ambisonic), QNResult_Ok);
  EXPECT_EQ(gateway->SetAmbisonicSourceGain(ambisonic, 2.0f), QNResult_Ok);
  float gain = 0.0f;
  EXPECT_EQ(gateway->GetAmbisonicSourceGain(ambisonic, &gain), QNResult_Ok);
  EXPECT_EQ(gain, 2.0f);
  EXPECT_EQ(gateway->DestroyAmbisonicSource(ambisonic), QNResult_Ok);
  EXPECT_EQ(gateway->DestroyPointSource(id), QNResult_Ok);
}

TEST_F(AppHostedGatewayTest, ObstructionWithOneNullOutputFillsTheOther) {
  Make();
  uint64_t id = 0;
  ASSERT_EQ(gateway->CreatePointSource(&id), QNResult_Ok);
  const Obstruction left{0.25f, {1, 2, 3}};
  const Obstruction right{0.5f, {4, 5, 6}};
  ASSERT_EQ(gateway->SetPointSourceObstruction(id, left, right), QNResult_Ok);
  // The two ears have different factors, so a swapped pair would show: a null first pointer must
  // yield the right ear's 0.5, a null second one the left ear's 0.25.
  Obstruction out_ear{};
  EXPECT_EQ(gateway->GetPointSourceObstruction(id, nullptr, &out_ear), QNResult_Ok);
  EXPECT_EQ(out_ear.factor, 0.5f);
  EXPECT_EQ(gateway->GetPointSourceObstruction(id, &out_ear, nullptr), QNResult_Ok);
  EXPECT_EQ(out_ear.factor, 0.25f);
  EXPECT_EQ(gateway->GetPointSourceObstruction(id, nullptr, nullptr), QNResult_InvalidParam);
}

// Built and torn down while it holds sources in every state, a map and
// pending ray casts: the engine goes before the calculator it refers to, and
// the calculator before the modeler.
TEST_F(AppHostedGatewayTest, TearsDownWithLiveSourcesInOrder) {
  for (int round = 0; round < 3; ++round) {
    Make(256);
    ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
    // Each new gateway starts from version 0, so versions 1 to 3 all count as changed and every
    // round really loads a map.
    D::SetAcousticMap(MapBytes(4), static_cast<uint32_t>(round + 1));
    std::vector<uint64_t> ids(3);
    for (uint64_t& id : ids) ASSERT_EQ(gateway->CreatePointSource(&id), QNResult_Ok);
    uint64_t ambisonic = 0;
    ASSERT_EQ(gateway->CreateAmbisonicSource(&ambisonic), QNResult_Ok);
    // The ambisonic input takes four floats per frame, the point sources one.
    std::vector<float> block(256, 0.25f), field(4 * 256, 0.1f);
    for (int b = 0; b < 4; ++b) {
      for (uint64_t id : ids) gateway->WritePointSourceInput(id, block.data());
      gateway->ProcessAmbisonicSourceInput(ambisonic, field.data());
      ASSERT_EQ(Render(), QNResult_Ok);
    }
    // Leaves one destroyed source beside two live ones and an ambisonic source, so the gateway's
    // destructor meets all of these states at once.
    ASSERT_EQ(gateway->DestroyPointSource(ids[1]), QNResult_Ok);  // still flushing
    gateway.reset();
  }
}


// ---------------------------------------------------------------------------
// Input that arrives while a block renders

// Writes the next block's input from inside the render call. The engine's
// trace line for a ray-cast answer that names no source is written after the
// engine has taken the block's inputs, while the gateway has yet to judge the
// block silent or not: an input thread may stage a block at just that moment.
struct InputDuringRender {
  AppHostedGateway* gateway = nullptr;
  uint64_t id = 0;
  const float* block = nullptr;  // null: nothing more to write
  bool written = false;
};
InputDuringRender g_duringRender;

void WriteInputDuringRender(PluginLogLevel, const char* text) {
  const std::string line = text;
  if (g_duringRender.block == nullptr ||
      line.rfind("Spatializer::RenderSpatialOutput received result for bad source id", 0) != 0) {
    return;
  }
  g_duringRender.gateway->WritePointSourceInput(g_duringRender.id, g_duringRender.block);
  g_duringRender.block = nullptr;
  g_duringRender.written = true;
}

float BlockRms(const std::vector<float>& block) {
  double sum = 0.0;
  for (float s : block) sum += double{s} * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(block.size())));
}

// The onset of a sound after an idle spell: its first blocks come out silent
// (the engine's latency), so the silent count reaches the idle threshold (on
// the first block at 480 frames, on the second at 256) while the next block's
// input is already staged. The gateway must render that input in the next
// block, not write zeros there and the two blocks summed in the one after.
TEST_F(AppHostedGatewayTest, InputStagedDuringARenderIsRenderedInTheNextBlock) {
  const int32_t threshold = g_currentPluginLogLevel.load();
  SetPluginLogLevel(Trace);
  for (const uint32_t f : {256u, 480u}) {
    SCOPED_TRACE(f);
    Peer::ResetSilentSliceCount();
    Make(f);
    uint64_t id = 0;
    ASSERT_EQ(gateway->CreatePointSource(&id), QNResult_Ok);
    ASSERT_EQ(gateway->SetPointSourcePosition(id, {0.0f, 0.0f, -1.0f}), QNResult_Ok);
    // 3000 Hz: its period of 16 samples divides both block lengths, so every
    // input block is the same and two of them summed are twice as loud.
    std::vector<float> tone(f);
    for (uint32_t i = 0; i < f; ++i) tone[i] = 0.1f * std::sin(6.2831853f * static_cast<float>(i % 16) / 16.0f);
    RaycastResult noSource;
    noSource.source_id = id + 1000;
    noSource.obstruction.factor = 0.5f;

    constexpr int kToneBlocks = 24;
    RegisterLogCallback(WriteInputDuringRender);
    ASSERT_EQ(gateway->WritePointSourceInput(id, tone.data()), QNResult_Ok);
    int written = 1;
    std::vector<float> rms;
    for (int b = 0; b < kToneBlocks; ++b) {
      ASSERT_EQ(gateway->SetRaycastResults({noSource}), QNResult_Ok);
      g_duringRender = {gateway.get(), id, written < kToneBlocks ? tone.data() : nullptr, false};
      ASSERT_EQ(Render(), QNResult_Ok);
      if (g_duringRender.written) {
        ++written;
      } else if (written < kToneBlocks) {
        // No engine ran to write the line: the input comes after the render.
        ASSERT_EQ(gateway->WritePointSourceInput(id, tone.data()), QNResult_Ok);
        ++written;
      }
      rms.push_back(BlockRms(out));
    }
    RegisterLogCallback(nullptr);
    g_duringRender = {};

    EXPECT_EQ(Blocks(), static_cast<uint64_t>(kToneBlocks)) << "every block of the tone ran the engine";
    const auto first = std::find_if(rms.begin(), rms.end(), [](float r) { return r > 1e-4f; });
    ASSERT_NE(first, rms.end()) << "the tone comes out";
    ASSERT_LE(first - rms.begin(), 1) << "within the engine's latency";
    std::vector<float> steady(first + 2, rms.end());
    std::sort(steady.begin(), steady.end());
    const float median = steady[steady.size() / 2];
    for (auto it = first; it != rms.end(); ++it) {
      const auto block = it - rms.begin();
      EXPECT_GT(*it, 1e-4f) << "silent block " << block << " in the middle of the tone";
      EXPECT_LT(*it, 1.5f * median) << "block " << block << " holds more than one block of input";
    }
    gateway.reset();
  }
  SetPluginLogLevel(threshold);
}

// ---------------------------------------------------------------------------
// A bogus map size

// The size is the platform's claim: a map above the stated limit is refused
// before anything is allocated or read, as a failed poll, and the block is
// rendered with the map the modeler holds.
TEST_F(AppHostedGatewayTest, MapLargerThanTheLimitIsAFailedPoll) {
  PluginLogCapture log;
  Make();
  ASSERT_EQ(gateway->SetAcousticSceneMapEnable(true), QNResult_Ok);
  const uint32_t sizes[] = {AppHostedGateway::kMaxAcousticMapBytes + 1, 0xFFFFFFFFu};
  for (const uint32_t size : sizes) {
    SCOPED_TRACE(size);
    // Only 16 bytes behind a claim of gigabytes; the gateway frees them.
    auto* bytes = static_cast<uint8_t*>(::operator new(16));
    std::memset(bytes, 0, 16);
    kiv_test::AnswerNextMapPoll(bytes, size, 9);
    Wake();
    const uint64_t before = Blocks();
    EXPECT_EQ(Render(), QNResult_Ok);
    EXPECT_EQ(Blocks(), before + 1) << "the block is rendered";
    EXPECT_EQ(Peer::MapVersion(*gateway), 0u) << "the same version is asked for again";
    EXPECT_EQ(log.Count(Error, "RenderSpatialOutput: AcousticMap of " + std::to_string(size) +
                                   " bytes refused: more than 67108864 bytes"),
              1);
  }
  // A map within the limit is taken as before.
  D::SetAcousticMap(MapBytes(2), 10);
  Wake();
  EXPECT_EQ(Render(), QNResult_Ok);
  EXPECT_EQ(ModelerVoxels(*gateway), 2u);
  EXPECT_EQ(Peer::MapVersion(*gateway), 10u);
}

}  // namespace
