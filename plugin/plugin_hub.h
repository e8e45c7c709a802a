#pragma once
// The process-wide object through which the host's effects and the exported
// functions reach the renderer. It owns one gateway, chosen by the plug-in
// mode at construction, and the feature configuration that the gateway and
// everything behind it read.
//
// Beside passing calls on, the hub adds null checks on outputs, three mutexes
// (scene defaults, source parameters, rendering) and two update batches: while
// a batch is open its setters only record values, and closing it applies them
// all at once under the render mutex and reports every failure.
//
// Lock order: a parameter mutex before the render mutex, never the other way
// round; the gateway and the engine take their own locks inside.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "acoustics/feature_configuration.h"
#include "platform/qn_audio.h"
#include "plugin/plugin_gateway.h"

namespace Ondrel::KIV3 {

enum class PluginMode : int32_t {
  AppHosted = 0,  // the in-process engine
  OsOffload = 1,  // the platform's audio service
};

class PluginHub {
 public:
  // One scene default the gateway refused while a batch was applied.
  struct SceneParamError {
    int32_t param = 0;  // 1 transmission, 2 dispersion, 3 reverb
    uint64_t id = ~uint64_t{0};
    QNResult result = QNResult_UnspecifiedFailure;
  };
  // One cached source parameter the gateway refused while a batch was applied.
  struct SpatializerParamError {
    int32_t param = 0;  // the parameter code, below
    uint64_t id = ~uint64_t{0};
    QNResult result = QNResult_UnspecifiedFailure;
  };

  // Parameter codes of the source batch, in the order End applies them.
  enum SpatializerParam : int32_t {
    kParamGain = 1,
    kParamHeadRelative = 2,
    kParamPosition = 3,
    kParamOrientation = 4,
    kParamBillboarding = 5,
    kParamObstruction = 6,
    kParamObstructionOverride = 7,
    kParamDistance = 8,
    kParamRadiation = 9,
    kParamDirectLevel = 10,
    kParamIndirectLevel = 11,
    kParamDispersionSendLevel = 13,
    kParamReverbSendLevel = 14,
    kParamAmbisonicGain = 15,
    kParamAmbisonicHeadRelative = 16,
    kParamAmbisonicRotation = 17,
  };

  static constexpr MultibandLevel kTransmissionDefaultCache{0.2f, 0.8f, 0.3f, 0.1f};

  // Any mode other than AppHosted builds the OS-offload gateway. The gateway is
  // built last and refers to the hub's own copy of the configuration, which
  // never changes afterwards.
  PluginHub(PluginMode mode, uint32_t frames, FeatureConfiguration featureConfiguration);
  // Deletes the gateway first.
  virtual ~PluginHub();
  PluginHub(const PluginHub&) = delete;
  PluginHub& operator=(const PluginHub&) = delete;

  // Mode and configuration. The mode and the configuration are fixed at
  // construction: SetPluginMode always returns 8, SetFeatureConfig returns 0
  // for the words already in force and 8 for any other words.
  QNResult SetPluginMode(PluginMode mode);
  QNResult GetPluginMode(PluginMode* mode) const;
  QNResult SetFeatureConfig(const FeatureConfiguration& featureConfiguration);
  // Returns 0 also for a null pointer.
  QNResult GetFeatureConfig(FeatureConfiguration* featureConfiguration) const;
  const FeatureConfiguration& GetFeatureConfiguration() const { return featureConfiguration; }
  // Frames per block, as built.
  uint32_t GetBlockLength() const { return frames; }

  // Passed straight to the gateway, without a hub lock.
  QNResult SetHeadpose(const QNTransform& pose);
  QNResult GetHeadpose(QNTransform* pose) const;
  QNResult SetAcousticSceneMapEnable(bool enable);
  QNResult GetAcousticSceneMapEnable(bool* enable);
  QNResult DisableHeadposeAdjustment(bool disable);
  QNResult GetRaycastRequests(std::vector<RaycastRequest>* requests);
  QNResult SetRaycastResults(const std::vector<RaycastResult>& results);
  QNResult CreatePointSource(uint64_t* id);
  QNResult DestroyPointSource(uint64_t id);
  QNResult WritePointSourceInput(uint64_t id, const float* mono_buffer);
  QNResult CreateAmbisonicSource(uint64_t* id);
  QNResult DestroyAmbisonicSource(uint64_t id);
  QNResult ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer);

  // The same in both modes; 5 only when both outputs are null.
  QNResult GetHeadposeRelativeEarPositions(QNVec3f* left, QNVec3f* right) const;

  // One block under the render mutex.
  QNResult RenderSpatialOutput(float* out);

  // Scene defaults, under the scene-parameter mutex. Outside a batch a setter
  // goes to the gateway; inside one it is only recorded. The hub keeps, per
  // default, the last value the gateway accepted.
  QNResult SetAcousticSceneTransmissionDefault(const MultibandLevel& transmission);
  QNResult GetAcousticSceneTransmissionDefault(MultibandLevel* transmission);
  QNResult SetAcousticSceneDispersionDefault(const DispersionProperties& dispersion);
  QNResult GetAcousticSceneDispersionDefault(DispersionProperties* dispersion);
  QNResult SetAcousticSceneReverbDefault(const ReverbProperties& reverb);
  QNResult GetAcousticSceneReverbDefault(ReverbProperties* reverb);
  QNResult BeginAcousticSceneParamUpdate();
  // Applies all three defaults; 0 when the gateway took them all, else 5 with
  // one record per refusal. 0x9E11000D without an open batch.
  QNResult EndAcousticSceneParamUpdate(std::vector<SceneParamError>* errors);

  // Source parameters, under the source-parameter mutex. Inside a batch a
  // setter records its value (the last one per source wins) and a getter
  // answers from that record when there is one.
  QNResult SetPointSourceGain(uint64_t id, float gain);
  QNResult GetPointSourceGain(uint64_t id, float* gain);
  QNResult SetPointSourceHeadRelative(uint64_t id, bool head_relative);
  QNResult GetPointSourceHeadRelative(uint64_t id, bool* head_relative);
  QNResult SetPointSourcePosition(uint64_t id, const QNVec3f& position);
  QNResult GetPointSourcePosition(uint64_t id, QNVec3f* position);
  QNResult SetPointSourceOrientation(uint64_t id, const QNQuaternionf& orientation);
  QNResult GetPointSourceOrientation(uint64_t id, QNQuaternionf* orientation);
  QNResult SetPointSourceBillboarding(uint64_t id, bool billboarding);
  QNResult GetPointSourceBillboarding(uint64_t id, bool* billboarding);
  QNResult SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear, const Obstruction& right_ear);
  // 5 only when both outputs are null; fills each output that is not null.
  QNResult GetPointSourceObstruction(uint64_t id, Obstruction* left_ear, Obstruction* right_ear);
  QNResult SetPointSourceObstructionOverride(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceObstructionOverride(uint64_t id, MultibandLevel* level);
  QNResult SetPointSourceDistanceProperties(uint64_t id, const DistanceProperties& distance);
  QNResult GetPointSourceDistanceProperties(uint64_t id, DistanceProperties* distance);
  QNResult SetPointSourceRadiationProperties(uint64_t id, const DualConeRadiationProperties& radiation);
  QNResult GetPointSourceRadiationProperties(uint64_t id, DualConeRadiationProperties* radiation);
  QNResult SetPointSourceDirectLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceDirectLevel(uint64_t id, MultibandLevel* level);
  QNResult SetPointSourceIndirectLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceIndirectLevel(uint64_t id, MultibandLevel* level);
  QNResult SetPointSourceDispersionSendLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceDispersionSendLevel(uint64_t id, MultibandLevel* level);
  QNResult SetPointSourceReverbSendLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceReverbSendLevel(uint64_t id, MultibandLevel* level);
  QNResult SetAmbisonicSourceGain(uint64_t id, float gain);
  QNResult GetAmbisonicSourceGain(uint64_t id, float* gain);
  QNResult SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative);
  QNResult GetAmbisonicSourceHeadRelative(uint64_t id, bool* head_relative);
  QNResult SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation);
  QNResult GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* rotation);
  QNResult BeginSpatializerParamUpdate();
  // Applies every recorded value, parameter by parameter in code order and
  // within one parameter in ascending identifier order, then empties the
  // records. 0 when the gateway took them all, else 4 with one record per
  // refusal. 0x9E11000D without an open batch.
  QNResult EndSpatializerParamUpdate(std::vector<SpatializerParamError>* errors);

  // Microphone analysis (plugin_hub_analysis.cpp). The hub remembers the
  // platform's handle of every analysis it began, per target; a target whose
  // end failed stays disabled (handle all ones) for the rest of the hub's life.
  // The analysis mutex is held across each whole operation, the platform call
  // included; log lines are written after it is released.
  static constexpr uint64_t kDisabledAnalysisHandle = ~uint64_t{0};
  QNResult BeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget target, QNAudioTraitAnalysisCallback callback,
                                            void* context);
  QNResult GetTraitAnalysis(QNAudioTraitAnalysisTarget target, float* value);
  QNResult EndTraitAnalysis(QNAudioTraitAnalysisTarget target);
  // As EndTraitAnalysis for a target the hub has running; 0 without a word
  // when it has none (never begun, already ended, or disabled).
  QNResult EndTraitAnalysisIfRunning(QNAudioTraitAnalysisTarget target);
  QNResult BeginSpectralAnalysisFromMicCapture(QNAudioSpectralAnalysisTarget target,
                                               QNAudioSpectralAnalysisCallback callback, void* context);
  QNResult GetSpectralAnalysis(QNAudioSpectralAnalysisTarget target, QNAudioSpectralAnalysis* result);
  QNResult EndSpectralAnalysis(QNAudioSpectralAnalysisTarget target);
  QNResult EndSpectralAnalysisIfRunning(QNAudioSpectralAnalysisTarget target);

 private:
  friend class PluginHubTestPeer;

  // A scene default: the value the gateway last accepted, and the value an
  // open batch holds (equal to it outside a batch).
  template <typename T>
  struct SceneDefault {
    T accepted;
    T batch;
  };
  template <typename T>
  using SourceCache = std::map<uint64_t, T>;
  using ObstructionPair = std::pair<Obstruction, Obstruction>;

  template <typename T, typename Apply>
  QNResult SetSceneDefault(SceneDefault<T>& cache, const T& value, Apply apply);
  template <typename T, typename Read>
  QNResult GetSceneDefault(const SceneDefault<T>& cache, T* out, Read read);
  template <typename T, typename Apply>
  QNResult SetSourceParam(SourceCache<T>& cache, uint64_t id, const T& value, Apply apply);
  template <typename T, typename Read>
  QNResult GetSourceParam(const SourceCache<T>& cache, uint64_t id, T* out, Read read);
  template <typename T, typename Apply>
  static void ApplySourceCache(SourceCache<T>& cache, int32_t code, Apply apply,
                               std::vector<SpatializerParamError>* errors);

  std::unique_ptr<PluginGateway> gateway;
  const uint32_t frames;
  const PluginMode mode;
  bool sceneParamUpdateOpen = false;
  bool spatializerParamUpdateOpen = false;
  std::mutex sceneParamMutex;
  std::mutex spatializerParamMutex;
  std::mutex renderMutex;

  SceneDefault<MultibandLevel> transmissionDefault{kTransmissionDefaultCache, kTransmissionDefaultCache};
  SceneDefault<DispersionProperties> dispersionDefault{kDefaultDispersionProperties, kDefaultDispersionProperties};
  SceneDefault<ReverbProperties> reverbDefault{kDefaultReverbProperties, kDefaultReverbProperties};

  SourceCache<float> gainCache;
  SourceCache<bool> headRelativeCache;
  SourceCache<QNVec3f> positionCache;
  SourceCache<QNQuaternionf> orientationCache;
  SourceCache<bool> billboardingCache;
  SourceCache<ObstructionPair> obstructionCache;
  SourceCache<MultibandLevel> obstructionOverrideCache;
  SourceCache<DistanceProperties> distanceCache;
  SourceCache<DualConeRadiationProperties> radiationCache;
  SourceCache<MultibandLevel> directLevelCache;
  SourceCache<MultibandLevel> indirectLevelCache;
  SourceCache<MultibandLevel> dispersionSendLevelCache;
  SourceCache<MultibandLevel> reverbSendLevelCache;
  SourceCache<float> ambisonicGainCache;
  SourceCache<bool> ambisonicHeadRelativeCache;
  SourceCache<QNQuaternionf> ambisonicRotationCache;

  // Handles of the running analyses, per target; guarded by analysisMutex.
  std::map<QNAudioTraitAnalysisTarget, uint64_t> traitAnalysisHandles;
  std::map<QNAudioSpectralAnalysisTarget, uint64_t> spectralAnalysisHandles;

  // Read by reference from the render thread: never written after construction.
  const FeatureConfiguration featureConfiguration;

  // Innermost: no other mutex is taken while it is held.
  std::mutex analysisMutex;
};

}  // namespace Ondrel::KIV3
