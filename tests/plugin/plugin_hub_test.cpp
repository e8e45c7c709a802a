/*
 * Checks that the plugin hub picks one of two gateways from its mode and passes values on to it,
 * either at once or in batches opened by Begin and applied by End. The platform is replaced by a
 * recording double, so most tests drive the hub and then read which platform calls came out, in
 * which order and with which arguments. The double's state is shared by the whole process, which
 * is why the fixture resets it around each test and tests clear the recorded calls before the step
 * they measure. Further tests pin the lock order between batches and rendering, and the app-hosted
 * engine's own limits and idle count.
 */
#include "plugin/plugin_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/double/qn_audio_double.h"
#include "app_hosted_gateway_peer.h"
#include "plugin_test_support.h"

namespace Ondrel::KIV3 {
// Reaches the hub's mutexes to show the order in which it takes them.
class PluginHubTestPeer {
 public:
  // These return references, so a test that locks one holds up the hub itself. The references are
  // valid only while that hub lives.
  static std::mutex& SceneParamMutex(PluginHub& hub) { return hub.sceneParamMutex; }
  static std::mutex& SpatializerParamMutex(PluginHub& hub) { return hub.spatializerParamMutex; }
  static std::mutex& RenderMutex(PluginHub& hub) { return hub.renderMutex; }
};
}  // namespace Ondrel::KIV3

namespace {

using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;
using Error = PluginHub::SpatializerParamError;
using SceneError = PluginHub::SceneParamError;

template <typename T>
bool SameBytes(const T& a, const T& b) {
  // Compares the stored bytes, not the values: 0.0f and -0.0f count as different, and padding
  // inside T would be compared too. Use it only for trivially copyable types without padding.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// All bits set. Scene errors carry it as their id because no source is involved, and tests also
// use it as an id that no source has.
constexpr uint64_t kNoId = ~uint64_t{0};

// The hub in the OS-offload mode: every value it hands its gateway shows up as
// a recorded platform call.
class PluginHubTest : public ::testing::Test {
 protected:
  void SetUp() override { D::Reset(); }
  void TearDown() override {
    // The hub must go before the reset, because its destruction still makes platform calls, which
    // would otherwise be left in the double for the next test.
    hub.reset();
    D::Reset();
  }

  PluginHub& Make(PluginMode mode = PluginMode::OsOffload, uint32_t frames = 256) {
    // The new hub is built before the assignment destroys the old one. If a hub is still alive
    // here, its closing platform calls are therefore recorded after the new hub's first ones.
    hub = std::make_unique<PluginHub>(mode, frames, kPluginFeatureConfiguration);
    return *hub;
  }
  uint64_t Source() {
    uint64_t id = 0;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // On failure the test goes on with whatever id holds, which starts as 0.
    EXPECT_EQ(hub->CreatePointSource(&id), QNResult_Ok);
    return id;
  }
  // (handle, volume) of every volume call since the last ClearCalls.
  static std::vector<std::pair<uint64_t, float>> VolumeCalls() {
    std::vector<std::pair<uint64_t, float>> calls;
    // Argument 0 is the sound handle and argument 1 the volume. Point source gain and ambisonic
    // gain both end in this platform call, so the list alone does not tell them apart.
    for (const auto& c : D::CallsTo("QNAudioSetSoundVolumeLinear"))
      calls.emplace_back(c.args[0].As<uint64_t>(), c.args[1].As<float>());
    return calls;
  }

  std::unique_ptr<PluginHub> hub;
};

// ---------------------------------------------------------------------------
// Mode and configuration

TEST_F(PluginHubTest, AnyModeButAppHostedBuildsTheOsOffloadGateway) {
  for (const int32_t raw : {1, 7, -1}) {
    SCOPED_TRACE(raw);
    // From the second round on, the previous hub is still alive here. Make destroys it after
    // building the next, but that adds no second query for the output defaults, so the count below
    // stays 1.
    D::Reset();
    Make(static_cast<PluginMode>(raw));
    EXPECT_EQ(D::CallCount("QNAudioGetBufferedOutputDefaults"), 1u) << "the OS-offload gateway asks the platform";
    // This result tells the two gateways apart: the app-hosted one answers the same call with
    // QNResult_Ok.
    EXPECT_EQ(hub->DisableHeadposeAdjustment(true), QNResult_NotImplemented);
    // Starts at a value the hub was not built with, so a getter that returned Ok without writing
    // would be noticed.
    PluginMode mode = PluginMode::AppHosted;
    EXPECT_EQ(hub->GetPluginMode(&mode), QNResult_Ok);
    EXPECT_EQ(static_cast<int32_t>(mode), raw);
    // 256 frames with two floats each make 512. Filling with 1.0f first means the zeros below must
    // have been written by the render call.
    std::vector<float> out(512, 1.0f);
    EXPECT_EQ(hub->RenderSpatialOutput(out.data()), QNResult_Ok);
    for (float x : out) ASSERT_EQ(x, 0.0f);
  }
}

TEST_F(PluginHubTest, ModeAndConfigurationStayAsBuilt) {
  Make();
  EXPECT_EQ(hub->SetPluginMode(PluginMode::AppHosted), QNResult_NotImplemented);
  PluginMode mode = PluginMode::AppHosted;
  EXPECT_EQ(hub->GetPluginMode(&mode), QNResult_Ok);
  EXPECT_EQ(mode, PluginMode::OsOffload);
  EXPECT_EQ(hub->GetPluginMode(nullptr), QNResult_InvalidParam);

  FeatureConfiguration words{};
  EXPECT_EQ(hub->GetFeatureConfig(&words), QNResult_Ok);
  EXPECT_TRUE(SameBytes(words, kPluginFeatureConfiguration));
  // Unlike GetPluginMode, this getter accepts a null output and still returns Ok.
  EXPECT_EQ(hub->GetFeatureConfig(nullptr), QNResult_Ok);
  // The render thread reads the words without a lock: they never change.
  EXPECT_EQ(hub->SetFeatureConfig(kPluginFeatureConfiguration), QNResult_Ok);
  // Setting the words the hub already has is accepted, as above, while these differing words are
  // refused. The reads that follow show that the refusal left nothing changed.
  EXPECT_EQ(hub->SetFeatureConfig(FeatureConfiguration{1, 1, 2, 8}), QNResult_NotImplemented);
  EXPECT_EQ(hub->GetFeatureConfig(&words), QNResult_Ok);
  EXPECT_TRUE(SameBytes(words, kPluginFeatureConfiguration));
  EXPECT_TRUE(SameBytes(hub->GetFeatureConfiguration(), kPluginFeatureConfiguration));
}

TEST_F(PluginHubTest, EarPositionsNeedNoGateway) {
  Make();
  QNVec3f left{}, right{};
  // Building the hub already made platform calls. Clearing them lets the final check speak for the
  // ear position queries alone.
  D::ClearCalls();
  EXPECT_EQ(hub->GetHeadposeRelativeEarPositions(&left, &right), QNResult_Ok);
  EXPECT_LT(left.x, 0.0f);
  EXPECT_GT(right.x, 0.0f);
  // One output may be null and the other is still filled; only when both are null is the call
  // refused.
  QNVec3f only{};
  EXPECT_EQ(hub->GetHeadposeRelativeEarPositions(nullptr, &only), QNResult_Ok);
  EXPECT_TRUE(SameBytes(only, right));
  EXPECT_EQ(hub->GetHeadposeRelativeEarPositions(nullptr, nullptr), QNResult_InvalidParam);
  EXPECT_TRUE(D::Calls().empty());
}

TEST_F(PluginHubTest, PassesSourcesInputAndPoseStraightOn) {
  Make();
  const uint64_t id = Source();
  EXPECT_TRUE(D::Sound(id).has_value());
  std::vector<float> block(256, 0.5f);
  EXPECT_EQ(hub->WritePointSourceInput(id, block.data()), QNResult_Ok);
  // No source was created with id + 1. The hub does not check the id itself in a way that hides
  // the cause: the caller sees the platform's own result code.
  EXPECT_EQ(hub->WritePointSourceInput(id + 1, block.data()), QNAudioResult_HandleNotFound);
  // The quaternion {0, 0, 0, 2} has length 2, so it is no unit rotation and the pose is refused.
  EXPECT_EQ(hub->SetHeadpose({{0, 0, 0, 2}, {0, 0, 0}}), QNResult_InvalidParam);
  EXPECT_EQ(hub->SetAcousticSceneMapEnable(true), QNResult_Ok);
  bool enabled = false;
  EXPECT_EQ(hub->GetAcousticSceneMapEnable(&enabled), QNResult_Ok);
  EXPECT_TRUE(enabled);
  // From here on, both calls with a null output must be refused before anything reaches the
  // platform.
  D::ClearCalls();
  EXPECT_EQ(hub->GetAcousticSceneMapEnable(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->RenderSpatialOutput(nullptr), QNResult_InvalidParam);
  EXPECT_TRUE(D::Calls().empty());
  EXPECT_EQ(hub->DestroyPointSource(id), QNResult_Ok);
  // The double keeps the entry of a destroyed sound and only marks it, so its end can still be
  // checked by handle.
  EXPECT_TRUE(D::Sound(id)->destroyed);
}

TEST_F(PluginHubTest, DestroyingTheHubEndsItsGateway) {
  Make();
  const uint64_t id = Source();
  D::ClearCalls();
  hub.reset();
  // The source was never destroyed by the test, so the gateway must release it itself. The
  // comparison is exact: the scene is reset first, then the sound is stopped, then destroyed.
  EXPECT_EQ(D::CallNames(),
            (std::vector<std::string>{"QNAudioResetAcousticScene", "QNAudioStopSound", "QNAudioDestroySound"}));
  EXPECT_TRUE(D::Sound(id)->destroyed);
}

// ---------------------------------------------------------------------------
// Scene defaults

MultibandLevel PlatformTransmission() { return D::Scene().transmission; }

TEST_F(PluginHubTest, SceneDefaultsOutsideABatchGoToTheGateway) {
  Make();
  const MultibandLevel level{0.5f, 0.4f, 0.3f, 0.2f};
  EXPECT_EQ(hub->SetAcousticSceneTransmissionDefault(level), QNResult_Ok);
  EXPECT_TRUE(SameBytes(PlatformTransmission(), level));
  // Changes the platform's value behind the hub's back. The hub never saw 2.5f, so the getter can
  // only return it by asking the gateway.
  D::SceneState scene = D::Scene();
  scene.reverb.decayTime = 2.5f;
  D::SetScene(scene);
  ReverbProperties reverb{};
  EXPECT_EQ(hub->GetAcousticSceneReverbDefault(&reverb), QNResult_Ok);
  EXPECT_EQ(reverb.decayTime, 2.5f) << "outside a batch the getter asks the gateway";
  EXPECT_EQ(hub->GetAcousticSceneReverbDefault(nullptr), QNResult_InvalidParam);
  // The double refuses the next call of this name with the given code, and the setter must hand
  // that code to the caller unchanged.
  D::FailNext("QNAudioSetAcousticSceneDispersionDefault", QNAudioResult_InternalConfigError);
  EXPECT_EQ(hub->SetAcousticSceneDispersionDefault(kDefaultDispersionProperties), QNAudioResult_InternalConfigError);
}

TEST_F(PluginHubTest, SceneBatchRecordsThenAppliesAllThreeDefaults) {
  Make();
  D::ClearCalls();
  EXPECT_EQ(hub->BeginAcousticSceneParamUpdate(), QNResult_Ok);
  EXPECT_EQ(hub->BeginAcousticSceneParamUpdate(), QNResult_Ok);  // still one open batch
  const DispersionProperties dispersion{{0.5f, 1.0f, 0.9f, 0.8f}, 0.02f};
  EXPECT_EQ(hub->SetAcousticSceneDispersionDefault(dispersion), QNResult_Ok);
  EXPECT_TRUE(D::Calls().empty()) << "a batch only records";
  DispersionProperties read{};
  EXPECT_EQ(hub->GetAcousticSceneDispersionDefault(&read), QNResult_Ok);
  EXPECT_TRUE(SameBytes(read, dispersion));
  // Transmission was not set in this batch, yet the getter still answers from the hub's own copy,
  // which holds the built-in default, and makes no platform call.
  MultibandLevel transmission{};
  EXPECT_EQ(hub->GetAcousticSceneTransmissionDefault(&transmission), QNResult_Ok);
  EXPECT_TRUE(SameBytes(transmission, PluginHub::kTransmissionDefaultCache));
  EXPECT_TRUE(D::Calls().empty());

  // Starts with three entries so that the empty list afterwards proves End clears what the caller
  // passed in, not just that it adds nothing.
  std::vector<SceneError> errors(3);
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(&errors), QNResult_Ok);
  EXPECT_TRUE(errors.empty());
  // Only dispersion was set, but End sends all three defaults in the fixed order transmission,
  // dispersion, reverb. This differs from a source batch, which sends only what was recorded.
  EXPECT_EQ(D::CallNames(), (std::vector<std::string>{"QNAudioSetAcousticSceneTransmissionDefault",
                                                      "QNAudioSetAcousticSceneDispersionDefault",
                                                      "QNAudioSetAcousticSceneReverbDefault"}));
  const D::SceneState scene = D::Scene();
  EXPECT_TRUE(SameBytes(scene.transmission, PluginHub::kTransmissionDefaultCache)) << "untouched: the default";
  EXPECT_TRUE(SameBytes(scene.dispersion, dispersion));
  EXPECT_TRUE(SameBytes(scene.reverb, kDefaultReverbProperties));

  // Closed again: End without Begin applies nothing.
  D::ClearCalls();
  // The list must be cleared even when End is refused because no batch is open, so a caller never
  // reads errors left from an earlier batch.
  errors.resize(2);
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(&errors), QNAudioResult_OperationUnavailable);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(D::Calls().empty());
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(nullptr), QNResult_InvalidParam);
}

TEST_F(PluginHubTest, SceneBatchReportsEachRefusalAndStillAppliesTheRest) {
  Make();
  ASSERT_EQ(hub->BeginAcousticSceneParamUpdate(), QNResult_Ok);
  const MultibandLevel level{0.6f, 0.5f, 0.4f, 0.3f};
  ASSERT_EQ(hub->SetAcousticSceneTransmissionDefault(level), QNResult_Ok);
  // The refusal hits the second of the three defaults, so the checks below can cover one applied
  // before it and one applied after it.
  D::FailNext("QNAudioSetAcousticSceneDispersionDefault", QNResult_InvalidParam);
  std::vector<SceneError> errors;
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(&errors), QNResult_InvalidParam);
  ASSERT_EQ(errors.size(), 1u);
  // Scene parameters are numbered in the order End applies them: transmission 1, dispersion 2,
  // reverb 3. The id is kNoId, as a scene default belongs to no source.
  EXPECT_EQ(errors[0].param, 2);
  EXPECT_EQ(errors[0].id, kNoId);
  EXPECT_EQ(errors[0].result, QNResult_InvalidParam);
  EXPECT_TRUE(SameBytes(PlatformTransmission(), level));
  EXPECT_EQ(D::CallCount("QNAudioSetAcousticSceneReverbDefault"), 1u);
  // The batch is closed in any case: setters reach the gateway again.
  D::ClearCalls();
  EXPECT_EQ(hub->SetAcousticSceneReverbDefault(kDefaultReverbProperties), QNResult_Ok);
  EXPECT_EQ(D::CallCount("QNAudioSetAcousticSceneReverbDefault"), 1u);
}

// The hub keeps only scene defaults the gateway accepted: a refused value is
// neither shown by a later batch nor applied again by it.
TEST_F(PluginHubTest, RefusedSceneDefaultDoesNotPoisonLaterBatches) {
  Make();
  const ReverbProperties accepted{{0.3f, 1.0f, 1.0f, 1.0f}, 0.05f, 1.0f, 1.0f, 0.5f};
  ASSERT_EQ(hub->SetAcousticSceneReverbDefault(accepted), QNResult_Ok);
  const ReverbProperties refused{{0.9f, 1.0f, 1.0f, 1.0f}, 0.05f, -1.0f, 1.0f, 0.5f};
  // The refusal is forced here, so the test does not depend on the double judging the values
  // itself.
  D::FailNext("QNAudioSetAcousticSceneReverbDefault", QNResult_InvalidParam);
  EXPECT_EQ(hub->SetAcousticSceneReverbDefault(refused), QNResult_InvalidParam);

  ASSERT_EQ(hub->BeginAcousticSceneParamUpdate(), QNResult_Ok);
  ReverbProperties read{};
  EXPECT_EQ(hub->GetAcousticSceneReverbDefault(&read), QNResult_Ok);
  EXPECT_TRUE(SameBytes(read, accepted));
  // End sends reverb even though this batch never set it. The single recorded call must carry the
  // accepted value, which shows the refused one was not kept.
  D::ClearCalls();
  std::vector<SceneError> errors;
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(&errors), QNResult_Ok);
  EXPECT_TRUE(errors.empty());
  const auto calls = D::CallsTo("QNAudioSetAcousticSceneReverbDefault");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(SameBytes(calls[0].args[0].As<ReverbProperties>(), accepted));

  // A value refused while a batch is applied is dropped the same way.
  ASSERT_EQ(hub->BeginAcousticSceneParamUpdate(), QNResult_Ok);
  // Returns Ok although the value will be refused, because inside a batch the setter only records.
  // The refusal appears in the result of End.
  ASSERT_EQ(hub->SetAcousticSceneReverbDefault(refused), QNResult_Ok);
  D::FailNext("QNAudioSetAcousticSceneReverbDefault", QNResult_InvalidParam);
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(&errors), QNResult_InvalidParam);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].param, 3);
  // A third batch reads the hub's copy again. It must be back at the last accepted value, although
  // the second batch had replaced it while recording.
  ASSERT_EQ(hub->BeginAcousticSceneParamUpdate(), QNResult_Ok);
  EXPECT_EQ(hub->GetAcousticSceneReverbDefault(&read), QNResult_Ok);
  EXPECT_TRUE(SameBytes(read, accepted));
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(&errors), QNResult_Ok);
}

// ---------------------------------------------------------------------------
// Source parameters

TEST_F(PluginHubTest, SourceSettersOutsideABatchGoToTheGateway) {
  Make();
  const uint64_t id = Source();
  D::ClearCalls();
  EXPECT_EQ(hub->SetPointSourceGain(id, 0.25f), QNResult_Ok);
  EXPECT_EQ(VolumeCalls(), (std::vector<std::pair<uint64_t, float>>{{id, 0.25f}}));
  // Outside a batch an unknown id is reported by the setter at once. Inside a batch the same
  // mistake shows up only at End.
  EXPECT_EQ(hub->SetPointSourceGain(id + 5, 0.25f), QNAudioResult_HandleNotFound);
  float gain = 0.0f;
  EXPECT_EQ(hub->GetPointSourceGain(id, &gain), QNResult_Ok);
  EXPECT_EQ(gain, 0.25f);
}

TEST_F(PluginHubTest, GettersRefuseNullOutputsWithoutAskingTheGateway) {
  Make();
  const uint64_t id = Source();
  D::ClearCalls();
  EXPECT_EQ(hub->GetPointSourceGain(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceHeadRelative(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourcePosition(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceOrientation(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceBillboarding(id, nullptr), QNResult_InvalidParam);
  // This getter has two outputs and is refused because both are null. With only one of them null
  // it succeeds.
  EXPECT_EQ(hub->GetPointSourceObstruction(id, nullptr, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceObstructionOverride(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceDistanceProperties(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceRadiationProperties(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceDirectLevel(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceIndirectLevel(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceDispersionSendLevel(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetPointSourceReverbSendLevel(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetAmbisonicSourceGain(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetAmbisonicSourceHeadRelative(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetAmbisonicSourceRotation(id, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetAcousticSceneTransmissionDefault(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(hub->GetAcousticSceneDispersionDefault(nullptr), QNResult_InvalidParam);
  EXPECT_TRUE(D::Calls().empty());
}

TEST_F(PluginHubTest, ValueSetTwiceInABatchIsAppliedOnceWithTheLastValue) {
  Make();
  const uint64_t a = Source();
  const uint64_t b = Source();
  // Gives b a value before the batch opens, so the later read of b can be told from both the batch
  // value of a and a default.
  ASSERT_EQ(hub->SetPointSourceGain(b, 0.75f), QNResult_Ok);
  D::ClearCalls();
  ASSERT_EQ(hub->BeginSpatializerParamUpdate(), QNResult_Ok);
  EXPECT_EQ(hub->SetPointSourceGain(a, 0.5f), QNResult_Ok);
  EXPECT_EQ(hub->SetPointSourceGain(a, 0.125f), QNResult_Ok);
  EXPECT_TRUE(D::CallsTo("QNAudioSetSoundVolumeLinear").empty()) << "nothing reaches the gateway before End";

  float gain = 0.0f;
  EXPECT_EQ(hub->GetPointSourceGain(a, &gain), QNResult_Ok);
  EXPECT_EQ(gain, 0.125f) << "a value set in the batch is answered from it";
  EXPECT_EQ(hub->GetPointSourceGain(b, &gain), QNResult_Ok);
  EXPECT_EQ(gain, 0.75f) << "a value not set in the batch comes from the gateway";

  std::vector<Error> errors(4);
  EXPECT_EQ(hub->EndSpatializerParamUpdate(&errors), QNResult_Ok);
  EXPECT_TRUE(errors.empty());
  // Setting 0.5f and then 0.125f yields one call with 0.125f: the later value replaces the
  // recorded one instead of being queued behind it.
  EXPECT_EQ(VolumeCalls(), (std::vector<std::pair<uint64_t, float>>{{a, 0.125f}}));

  // The records are emptied: a second batch applies nothing.
  D::ClearCalls();
  ASSERT_EQ(hub->BeginSpatializerParamUpdate(), QNResult_Ok);
  EXPECT_EQ(hub->EndSpatializerParamUpdate(&errors), QNResult_Ok);
  EXPECT_TRUE(D::Calls().empty());
}

TEST_F(PluginHubTest, SourceBatchAppliesByParameterThenIdentifier) {
  Make();
  // The source created first gets the higher handle, 20, and the second gets 10. Creation order
  // and identifier order thus differ, and only sorting by identifier gives the expected list.
  D::SetNextSoundHandle(20);
  const uint64_t high = Source();
  D::SetNextSoundHandle(10);
  const uint64_t low = Source();
  D::ClearCalls();
  ASSERT_EQ(hub->BeginSpatializerParamUpdate(), QNResult_Ok);
  const MultibandLevel level{0.5f, 0.5f, 0.5f, 0.5f};
  const QNQuaternionf rotation{0, 0, 0, 1};
  // The setters run in an order unlike the expected one: rotation, the last to be applied, comes
  // first, and the gain of 20 is set before that of 10.
  ASSERT_EQ(hub->SetAmbisonicSourceRotation(low, rotation), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourceReverbSendLevel(high, level), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourcePosition(high, {1, 2, 3}), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourceGain(high, 0.5f), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourceGain(low, 0.25f), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourceObstruction(low, Obstruction{0.5f, {1, 1, 1}}, Obstruction{0.25f, {2, 2, 2}}),
            QNResult_Ok);
  ASSERT_EQ(hub->SetAmbisonicSourceGain(high, 1.5f), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourceHeadRelative(low, true), QNResult_Ok);
  std::vector<Error> errors;
  ASSERT_EQ(hub->EndSpatializerParamUpdate(&errors), QNResult_Ok);

  std::vector<std::pair<std::string, uint64_t>> seen;
  // In each of these platform calls argument 0 is the sound handle.
  for (const auto& c : D::Calls()) seen.emplace_back(c.name, c.args[0].As<uint64_t>());
  // The numbers at the side are the parameter numbers. Parameter decides first, identifier second,
  // so high appears under both 1 and 15: point and ambisonic gain are separate parameters that
  // share one platform call.
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"QNAudioSetSoundVolumeLinear", low},            // 1, ascending identifier
      {"QNAudioSetSoundVolumeLinear", high},           //
      {"QNAudioSetSpatialSoundHeadRelative", low},     // 2
      {"QNAudioSetSpatialSoundPosition", high},        // 3
      {"QNAudioSetSpatialSoundObstruction", low},      // 6
      {"QNAudioSetSpatialSoundReverbSendLevel", high}, // 14
      {"QNAudioSetSoundVolumeLinear", high},           // 15
      {"QNAudioSetSpatialSoundDirection", low},        // 17
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(PluginHubTest, SourceBatchRecordsEveryRefusalAsParamIdResult) {
  Make();
  const uint64_t a = Source();
  const uint64_t b = Source();
  // Not the id of a created source. The setters below still return Ok for it, since recording does
  // not check whether the source exists.
  const uint64_t unknown = b + 100;
  ASSERT_EQ(hub->BeginSpatializerParamUpdate(), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourceGain(unknown, 0.5f), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourceGain(a, 0.5f), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourcePosition(b, {1, 2, 3}), QNResult_Ok);
  ASSERT_EQ(hub->SetPointSourceDistanceProperties(unknown, DistanceProperties{}), QNResult_Ok);
  std::vector<Error> errors;
  // With refusals in a source batch the result is this general code; the cause of each one is
  // found only in the list.
  EXPECT_EQ(hub->EndSpatializerParamUpdate(&errors), QNResult_UnspecifiedFailure);
  ASSERT_EQ(errors.size(), 2u);
  // The errors follow the order of application, so the gain refusal comes before the one for
  // distance, although both name the same source.
  EXPECT_EQ(errors[0].param, PluginHub::kParamGain);
  EXPECT_EQ(errors[0].id, unknown);
  EXPECT_EQ(errors[0].result, QNAudioResult_HandleNotFound);
  EXPECT_EQ(errors[1].param, PluginHub::kParamDistance);
  EXPECT_EQ(errors[1].id, unknown);
  EXPECT_EQ(errors[1].result, QNAudioResult_HandleNotFound);
  EXPECT_EQ(D::Sound(a)->parameters.volume, 0.5f) << "a refusal does not stop the others";
  // Position is applied after gain, so this value arriving shows that End went on past the refused
  // gain.
  EXPECT_EQ(D::Sound(b)->parameters.position.z, 3.0f);

  // The batch is closed: End again is refused and applies nothing.
  EXPECT_EQ(hub->EndSpatializerParamUpdate(&errors), QNAudioResult_OperationUnavailable);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(hub->EndSpatializerParamUpdate(nullptr), QNResult_InvalidParam);
}

TEST_F(PluginHubTest, CachedObstructionFillsOnlyTheOutputsGiven) {
  Make();
  const uint64_t id = Source();
  ASSERT_EQ(hub->BeginSpatializerParamUpdate(), QNResult_Ok);
  const Obstruction left{0.5f, {1, 2, 3}};
  const Obstruction right{0.25f, {4, 5, 6}};
  ASSERT_EQ(hub->SetPointSourceObstruction(id, left, right), QNResult_Ok);
  Obstruction out{};
  // Left and right differ in every number, so swapped sides would be noticed when just one output
  // is given.
  EXPECT_EQ(hub->GetPointSourceObstruction(id, nullptr, &out), QNResult_Ok);
  EXPECT_TRUE(SameBytes(out, right));
  EXPECT_EQ(hub->GetPointSourceObstruction(id, &out, nullptr), QNResult_Ok);
  EXPECT_TRUE(SameBytes(out, left));
  EXPECT_EQ(hub->GetPointSourceObstruction(id, nullptr, nullptr), QNResult_InvalidParam);
  std::vector<Error> errors;
  ASSERT_EQ(hub->EndSpatializerParamUpdate(&errors), QNResult_Ok);
  // Outside the batch the gateway answers, also with one output missing.
  Obstruction from_gateway{};
  EXPECT_EQ(hub->GetPointSourceObstruction(id, &from_gateway, nullptr), QNResult_Ok);
  EXPECT_TRUE(SameBytes(from_gateway, left));
}

// ---------------------------------------------------------------------------
// Lock order: a parameter mutex before the render mutex, never the reverse.

TEST_F(PluginHubTest, BatchesHoldTheirParameterMutexWhileWaitingForTheRenderMutex) {
  Make();
  const uint64_t id = Source();
  // One row for each kind of batch: the parameter mutex to watch, how to open and close the batch,
  // and a platform call that its End makes exactly once.
  struct Batch {
    std::mutex& (*param_mutex)(PluginHub&);
    std::function<void(PluginHub&)> open;
    std::function<void(PluginHub&)> close;
    const char* platform;
  };
  const Batch batches[] = {
      {&PluginHubTestPeer::SpatializerParamMutex,
       [id](PluginHub& h) {
         h.BeginSpatializerParamUpdate();
         // A source batch sends only recorded values, so one must be set for End to make the
         // watched call. The scene batch needs none, because its End sends all three defaults.
         h.SetPointSourceGain(id, 0.5f);
       },
       [](PluginHub& h) {
         std::vector<Error> e;
         EXPECT_EQ(h.EndSpatializerParamUpdate(&e), QNResult_Ok);
       },
       "QNAudioSetSoundVolumeLinear"},
      {&PluginHubTestPeer::SceneParamMutex, [](PluginHub& h) { h.BeginAcousticSceneParamUpdate(); },
       [](PluginHub& h) {
         std::vector<SceneError> e;
         EXPECT_EQ(h.EndAcousticSceneParamUpdate(&e), QNResult_Ok);
       },
       "QNAudioSetAcousticSceneReverbDefault"},
  };
  for (const Batch& batch : batches) {
    SCOPED_TRACE(batch.platform);
    batch.open(*hub);
    D::ClearCalls();
    // Holding the render mutex stops End halfway: it can take its parameter mutex but cannot apply
    // anything until this lock is released.
    std::unique_lock<std::mutex> render(PluginHubTestPeer::RenderMutex(*hub));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      batch.close(*hub);
      closed.store(true);
    });
    std::mutex& param = batch.param_mutex(*hub);
    // Each successful try_lock means End does not hold the mutex yet, so it is given back at once.
    // If End waited for the render mutex before taking this one, the loop would never finish and
    // the test would hang.
    while (param.try_lock()) {  // until End holds the parameter mutex
      param.unlock();
      std::this_thread::yield();
    }
    // This is no race: End cannot return while this thread holds the render mutex, however long
    // the closer has been running.
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(D::CallCount(batch.platform), 0u) << "nothing is applied without the render mutex";
    // Must come before the join, or the closer would wait for the mutex while this thread waited
    // for the closer.
    render.unlock();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(D::CallCount(batch.platform), 1u);
  }
}

TEST_F(PluginHubTest, RenderTakesNoParameterMutex) {
  Make();
  std::lock_guard<std::mutex> scene(PluginHubTestPeer::SceneParamMutex(*hub));
  std::lock_guard<std::mutex> source(PluginHubTestPeer::SpatializerParamMutex(*hub));
  std::vector<float> out(512, 1.0f);
  QNResult result = -1;
  // The render call runs on its own thread because this one holds both parameter mutexes, and
  // locking a std::mutex again on the thread that owns it is undefined. The join also makes
  // reading result afterwards free of a race.
  std::thread renderer([&] { result = hub->RenderSpatialOutput(out.data()); });
  renderer.join();  // would never return if the render call waited for a parameter mutex
  EXPECT_EQ(result, QNResult_Ok);
  for (float x : out) ASSERT_EQ(x, 0.0f);
}

// ---------------------------------------------------------------------------
// The app-hosted mode

TEST_F(PluginHubTest, AppHostedModeBuildsTheInProcessEngine) {
  Make(PluginMode::AppHosted);
  // Asking the platform for output defaults marks the OS-offload gateway, so a count of zero shows
  // it was not built.
  EXPECT_EQ(D::CallCount("QNAudioGetBufferedOutputDefaults"), 0u);
  EXPECT_EQ(hub->DisableHeadposeAdjustment(true), QNResult_Ok);
  PluginMode mode = PluginMode::OsOffload;
  EXPECT_EQ(hub->GetPluginMode(&mode), QNResult_Ok);
  EXPECT_EQ(mode, PluginMode::AppHosted);
  uint64_t id = kNoId;
  EXPECT_EQ(hub->CreatePointSource(&id), QNResult_Ok);
  EXPECT_FALSE(D::Sound(id).has_value()) << "no platform sound";
  std::vector<float> out(512, 1.0f);
  EXPECT_EQ(hub->RenderSpatialOutput(out.data()), QNResult_Ok);  // idle: silence
  for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST_F(PluginHubTest, AppHostedBatchReportsTheEnginesRefusal) {
  Make(PluginMode::AppHosted);
  uint64_t a = kNoId, b = kNoId;
  ASSERT_EQ(hub->CreatePointSource(&a), QNResult_Ok);
  ASSERT_EQ(hub->CreatePointSource(&b), QNResult_Ok);
  ASSERT_EQ(hub->BeginSpatializerParamUpdate(), QNResult_Ok);
  // Accepted for now, because the hub records the value without checking its range; the engine
  // refuses 9 only when End applies it.
  ASSERT_EQ(hub->SetPointSourceGain(a, 9.0f), QNResult_Ok);  // above the engine's limit of 8
  ASSERT_EQ(hub->SetPointSourcePosition(b, {1.0f, 2.0f, 3.0f}), QNResult_Ok);
  std::vector<Error> errors;
  EXPECT_EQ(hub->EndSpatializerParamUpdate(&errors), QNResult_UnspecifiedFailure);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].param, 1);
  EXPECT_EQ(errors[0].id, a);
  EXPECT_EQ(errors[0].result, QNResult_InvalidParam);
  QNVec3f position{};
  // Read after the batch is closed, so the answer comes from the engine and shows that b's
  // position was applied despite the refused gain.
  ASSERT_EQ(hub->GetPointSourcePosition(b, &position), QNResult_Ok);
  EXPECT_EQ(position.z, 3.0f);
  float gain = 0.0f;
  ASSERT_EQ(hub->GetPointSourceGain(a, &gain), QNResult_Ok);
  // The source keeps the gain it had before the batch; 9 is neither stored nor cut down to the
  // limit of 8.
  EXPECT_EQ(gain, 1.0f);
}

TEST_F(PluginHubTest, AppHostedSceneBatchAppliesTheHubDefaults) {
  Make(PluginMode::AppHosted);
  ASSERT_EQ(hub->BeginAcousticSceneParamUpdate(), QNResult_Ok);
  std::vector<SceneError> errors;
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(&errors), QNResult_Ok);
  // No setter was called, yet the engine now holds the hub's built-in transmission default,
  // because End applies all three scene defaults.
  MultibandLevel transmission{};
  ASSERT_EQ(hub->GetAcousticSceneTransmissionDefault(&transmission), QNResult_Ok);
  EXPECT_TRUE(SameBytes(transmission, PluginHub::kTransmissionDefaultCache));

  // A default the modeler refuses is not kept by the hub either.
  ReverbProperties bad = kDefaultReverbProperties;
  bad.decayTime = -1.0f;
  // Only the refusal matters here, so the exact code is left open.
  EXPECT_NE(hub->SetAcousticSceneReverbDefault(bad), QNResult_Ok);
  ASSERT_EQ(hub->BeginAcousticSceneParamUpdate(), QNResult_Ok);
  ReverbProperties cached{};
  ASSERT_EQ(hub->GetAcousticSceneReverbDefault(&cached), QNResult_Ok);
  EXPECT_TRUE(SameBytes(cached, kDefaultReverbProperties));
  EXPECT_EQ(hub->EndAcousticSceneParamUpdate(&errors), QNResult_Ok) << "the batch does not fail on a value it never set";
}

TEST_F(PluginHubTest, NewHubContinuesTheSilentBlockCountOfThePreviousOne) {
  // The count belongs to the process and not to a hub or gateway object, so rendering in an
  // earlier test could otherwise bring it to the threshold too soon.
  AppHostedGatewayTestPeer::ResetSilentSliceCount();  // tests may share one process
  Make(PluginMode::AppHosted, 256);                   // idle threshold 2
  std::vector<float> out(512);
  uint64_t id = kNoId;
  ASSERT_EQ(hub->CreatePointSource(&id), QNResult_Ok);
  ASSERT_EQ(hub->WritePointSourceInput(id, nullptr), QNResult_Ok);
  ASSERT_EQ(hub->RenderSpatialOutput(out.data()), QNResult_Ok);  // one silent block
  hub.reset();
  Make(PluginMode::AppHosted, 256);
  // With the scene map enabled, a block that runs the engine shows up as one platform query for
  // map changes, which makes engine runs countable. The first hub never enabled the map.
  ASSERT_EQ(hub->SetAcousticSceneMapEnable(true), QNResult_Ok);
  // This write is refused, and it does not start the count of silent blocks afresh.
  ASSERT_EQ(hub->WritePointSourceInput(kNoId, nullptr), QNAudioResult_HandleNotFound);
  ASSERT_EQ(hub->RenderSpatialOutput(out.data()), QNResult_Ok);  // the second silent block: idle
  ASSERT_EQ(hub->RenderSpatialOutput(out.data()), QNResult_Ok);
  // The first hub left the count at 1. This hub's first block runs the engine and brings it to 2,
  // so the next block is idle and makes no query. Had the count begun again at 0, both blocks
  // would have run and the result would be 2.
  EXPECT_EQ(D::CallCount("QNAudioGetChangedAcousticMap"), 1u) << "only the first block ran the engine";
}

}  // namespace
