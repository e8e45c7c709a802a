#pragma once
// The gateway of the app-hosted mode: the program's own acoustic modelling and
// rendering, in the process. It owns the modeler (with one acoustic scene of
// its own), the calculator, the engine and the collision synthesizer; nearly
// every operation is passed to one of them, with the gateway's scene added
// where the callee needs it.
//
// Its own work is the render call: it asks the platform for a changed acoustic
// map before each engine block, and it stops rendering once the output has
// stayed below -96 dB for as long as the engine's latency. Any source input
// wakes it again.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "acoustics/feature_configuration.h"
#include "plugin/plugin_gateway.h"

namespace Ondrel::KIV3 {

class AcousticModeler;
class AcousticCalculator;
class Spatializer;
class CollisionSynthesizer;

class AppHostedGateway : public PluginGateway {
 public:
  // A block is silent when the mean square of its first `frames` floats is
  // below this (-96 dB as a power ratio, the bits 0x2F8A17F7).
  static constexpr float kSilenceThreshold = 2.5119082e-10f;

  // Largest acoustic map the gateway takes from the platform: 64 MiB, some
  // 800000 voxels, far beyond a mapped room or house. The byte format itself
  // (three 32-bit counts of 80-, 176- and 148-byte records) could describe
  // maps larger than any 32-bit size, so this limit is what keeps a bogus size
  // from copying gigabytes: a larger map is a failed poll.
  static constexpr uint32_t kMaxAcousticMapBytes = 64u << 20;

  // Builds the modeler, the calculator, the engine and the collision
  // synthesizer in that order, then the gateway's acoustic scene. The
  // configuration must outlive the gateway; it is only read.
  AppHostedGateway(uint32_t frames, const FeatureConfiguration& featureConfiguration);
  // Destroys the engine, then the calculator, then the modeler (and with it
  // the gateway's scene).
  ~AppHostedGateway() override;
  AppHostedGateway(const AppHostedGateway&) = delete;
  AppHostedGateway& operator=(const AppHostedGateway&) = delete;

  // Consecutive silent blocks after which a gateway of this block length goes
  // idle: the engine's latency over the block duration in whole microseconds,
  // plus 1. A block length of 0 gives 1.
  static uint32_t IdleBlockThreshold(uint32_t frames);
  // The silence test of the idle rule on the first `frames` floats of an
  // interleaved block, summed in index order in single precision.
  static bool IsSilentBlock(const float* interleaved, uint32_t frames);

  uint32_t GetIdleBlockThreshold() const { return idleBlockThreshold; }
  uint64_t GetAcousticSceneId() const { return sceneId; }
  bool IsActive() const { return isActive.load(std::memory_order_acquire); }

  QNResult SetHeadpose(const QNTransform& pose) override;
  QNResult GetHeadpose(QNTransform* pose) const override;
  QNResult SetAcousticSceneMapEnable(bool enable) override;
  QNResult GetAcousticSceneMapEnable(bool* enable) override;
  QNResult SetAcousticSceneTransmissionDefault(const MultibandLevel& transmission) override;
  QNResult GetAcousticSceneTransmissionDefault(MultibandLevel* transmission) override;
  QNResult SetAcousticSceneDispersionDefault(const DispersionProperties& dispersion) override;
  QNResult GetAcousticSceneDispersionDefault(DispersionProperties* dispersion) override;
  QNResult SetAcousticSceneReverbDefault(const ReverbProperties& reverb) override;
  QNResult GetAcousticSceneReverbDefault(ReverbProperties* reverb) override;
  QNResult DisableHeadposeAdjustment(bool disable) override;

  // While idle: silence, nothing else. Awake: the map poll, one engine block,
  // the idle rule. Every path that returns early with an error writes silence.
  QNResult RenderSpatialOutput(float* out) override;

  QNResult GetRaycastRequests(std::vector<RaycastRequest>* requests) override;
  QNResult SetRaycastResults(const std::vector<RaycastResult>& results) override;

  QNResult CreatePointSource(uint64_t* id) override;
  QNResult DestroyPointSource(uint64_t id) override;
  // Wakes the gateway, whatever the engine answers: after the block is staged,
  // so that a render running meanwhile cannot send the gateway idle past it.
  QNResult WritePointSourceInput(uint64_t id, const float* mono_buffer) override;
  QNResult SetPointSourceGain(uint64_t id, float gain) override;
  QNResult GetPointSourceGain(uint64_t id, float* gain) override;
  QNResult SetPointSourceHeadRelative(uint64_t id, bool head_relative) override;
  QNResult GetPointSourceHeadRelative(uint64_t id, bool* head_relative) override;
  QNResult SetPointSourcePosition(uint64_t id, const QNVec3f& position) override;
  QNResult GetPointSourcePosition(uint64_t id, QNVec3f* position) override;
  QNResult SetPointSourceOrientation(uint64_t id, const QNQuaternionf& orientation) override;
  QNResult GetPointSourceOrientation(uint64_t id, QNQuaternionf* orientation) override;
  QNResult SetPointSourceBillboarding(uint64_t id, bool billboarding) override;
  QNResult GetPointSourceBillboarding(uint64_t id, bool* billboarding) override;
  QNResult SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear, const Obstruction& right_ear) override;
  QNResult GetPointSourceObstruction(uint64_t id, Obstruction* left_ear, Obstruction* right_ear) override;
  QNResult SetPointSourceObstructionOverride(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceObstructionOverride(uint64_t id, MultibandLevel* level) override;
  QNResult SetPointSourceDistanceProperties(uint64_t id, const DistanceProperties& distance) override;
  QNResult GetPointSourceDistanceProperties(uint64_t id, DistanceProperties* distance) override;
  QNResult SetPointSourceRadiationProperties(uint64_t id, const DualConeRadiationProperties& radiation) override;
  QNResult GetPointSourceRadiationProperties(uint64_t id, DualConeRadiationProperties* radiation) override;
  QNResult SetPointSourceDirectLevel(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceDirectLevel(uint64_t id, MultibandLevel* level) override;
  QNResult SetPointSourceIndirectLevel(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceIndirectLevel(uint64_t id, MultibandLevel* level) override;
  QNResult SetPointSourceDispersionSendLevel(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceDispersionSendLevel(uint64_t id, MultibandLevel* level) override;
  QNResult SetPointSourceReverbSendLevel(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceReverbSendLevel(uint64_t id, MultibandLevel* level) override;

  QNResult CreateAmbisonicSource(uint64_t* id) override;
  QNResult DestroyAmbisonicSource(uint64_t id) override;
  // Wakes the gateway, whatever the engine answers, as WritePointSourceInput.
  QNResult ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer) override;
  QNResult SetAmbisonicSourceGain(uint64_t id, float gain) override;
  QNResult GetAmbisonicSourceGain(uint64_t id, float* gain) override;
  QNResult SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative) override;
  QNResult GetAmbisonicSourceHeadRelative(uint64_t id, bool* head_relative) override;
  QNResult SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation) override;
  QNResult GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* rotation) override;

 private:
  friend class AppHostedGatewayTestPeer;

  // Asks the platform for a changed map and hands it to the modeler. Returns
  // the modeler's code when it refuses the map, else 0.
  QNResult PollAcousticMap();
  void WriteSilence(float* out) const;
  // Counts an input that has been staged and wakes the gateway.
  void NoteInput();

  const uint32_t frames;
  std::unique_ptr<AcousticModeler> modeler;
  std::unique_ptr<AcousticCalculator> calculator;
  std::unique_ptr<Spatializer> engine;
  std::unique_ptr<CollisionSynthesizer> collisionSynthesizer;
  uint64_t sceneId = 0;
  uint32_t acousticMapVersion = 0;
  const FeatureConfiguration& featureConfiguration;
  std::atomic<bool> isActive{false};
  // Inputs passed to the engine so far. The render sends the gateway idle only
  // when no input was counted since it began: input threads do not hold the
  // render mutex, and an input staged after the engine took this block's
  // inputs waits for the next block. Flag and count use sequentially
  // consistent operations (the idle rule's clear-then-look depends on it).
  std::atomic<uint64_t> inputCount{0};
  uint32_t idleBlockThreshold = 0;

  // Consecutive silent blocks so far. It belongs to the render operation, not
  // to a gateway: a gateway built after another one continues its count.
  // Touched only by render calls, which the hub serialises.
  static std::atomic<uint32_t> silent_slice_count;
};

}  // namespace Ondrel::KIV3
