/*
 * Forwards host calls to the gateway picked at construction and batches parameter changes on the
 * way. A scene or source setter takes its parameter mutex, then either calls the gateway or, while
 * a batch is open, records the value in the hub. Closing a batch takes the render mutex as well,
 * sends the values in a fixed order and collects the refusals, so a block rendered through the hub
 * falls before or after the whole batch. The source caches hold entries only while a batch is
 * open, whereas each scene default keeps its last accepted value for good.
 */
#include "plugin/plugin_hub.h"

#include <cstring>

#include "acoustics/acoustic_calculator.h"
#include "plugin/plugin_gateway_app_hosted.h"
#include "plugin/plugin_gateway_os_offload.h"

namespace Ondrel::KIV3 {

// The parameter featureConfiguration has the same name as the member. In the initializer list the
// outer name is the member and the inner one the parameter, but in the body the bare name means
// the parameter.
PluginHub::PluginHub(PluginMode mode, uint32_t frames, FeatureConfiguration featureConfiguration)
    : frames(frames), mode(mode), featureConfiguration(featureConfiguration) {
  if (mode == PluginMode::AppHosted) {
    // `this->` selects the member. The bare name would hand over the parameter, which ends with
    // the constructor, while the gateway goes on referring to the configuration.
    gateway = std::make_unique<AppHostedGateway>(frames, this->featureConfiguration);
  } else {
    gateway = std::make_unique<OsOffloadGateway>(frames);
  }
}

// The gateway is the first declared data member, so by default it would be destroyed last, after
// the configuration it refers to. The explicit reset deletes it while all the other members still
// exist.
PluginHub::~PluginHub() { gateway.reset(); }

// ---------------------------------------------------------------------------
// Mode and configuration

QNResult PluginHub::SetPluginMode(PluginMode) { return QNResult_NotImplemented; }

// Needs no lock, because mode is const and set before the constructor body runs.
QNResult PluginHub::GetPluginMode(PluginMode* out) const {
  if (out == nullptr) return QNResult_InvalidParam;
  *out = mode;
  return QNResult_Ok;
}

// Compares the four words one by one and writes nothing, so repeating the current configuration
// succeeds and a difference in a single word is enough for a refusal.
QNResult PluginHub::SetFeatureConfig(const FeatureConfiguration& words) {
  // The render thread reads the words without a lock, so they stay as built.
  const bool same = words.indirectImageMode == featureConfiguration.indirectImageMode &&
                    words.reverbLayoutMode == featureConfiguration.reverbLayoutMode &&
                    words.diffusionZoneMode == featureConfiguration.diffusionZoneMode &&
                    words.diffusionZoneFlags == featureConfiguration.diffusionZoneFlags;
  return same ? QNResult_Ok : QNResult_NotImplemented;
}

QNResult PluginHub::GetFeatureConfig(FeatureConfiguration* out) const {
  if (out != nullptr) *out = featureConfiguration;
  return QNResult_Ok;
}

// ---------------------------------------------------------------------------
// Passed straight on

QNResult PluginHub::SetHeadpose(const QNTransform& pose) { return gateway->SetHeadpose(pose); }

// The hub does not check the pointer here, so a null pose reaches the gateway as it is.
// GetRaycastRequests and the two Create calls pass their pointers on in the same way.
QNResult PluginHub::GetHeadpose(QNTransform* pose) const { return gateway->GetHeadpose(pose); }

QNResult PluginHub::SetAcousticSceneMapEnable(bool enable) { return gateway->SetAcousticSceneMapEnable(enable); }

QNResult PluginHub::GetAcousticSceneMapEnable(bool* enable) {
  if (enable == nullptr) return QNResult_InvalidParam;
  return gateway->GetAcousticSceneMapEnable(enable);
}

QNResult PluginHub::DisableHeadposeAdjustment(bool disable) { return gateway->DisableHeadposeAdjustment(disable); }

QNResult PluginHub::GetRaycastRequests(std::vector<RaycastRequest>* requests) {
  return gateway->GetRaycastRequests(requests);
}

QNResult PluginHub::SetRaycastResults(const std::vector<RaycastResult>& results) {
  return gateway->SetRaycastResults(results);
}

QNResult PluginHub::CreatePointSource(uint64_t* id) { return gateway->CreatePointSource(id); }

QNResult PluginHub::DestroyPointSource(uint64_t id) { return gateway->DestroyPointSource(id); }

QNResult PluginHub::WritePointSourceInput(uint64_t id, const float* mono_buffer) {
  return gateway->WritePointSourceInput(id, mono_buffer);
}

QNResult PluginHub::CreateAmbisonicSource(uint64_t* id) { return gateway->CreateAmbisonicSource(id); }

QNResult PluginHub::DestroyAmbisonicSource(uint64_t id) { return gateway->DestroyAmbisonicSource(id); }

QNResult PluginHub::ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer) {
  return gateway->ProcessAmbisonicSourceInput(id, ambisonic_buffer);
}

// Answered by the calculator without the gateway, so it needs neither a lock nor a particular
// mode. One null output is allowed and is passed on, so a caller can ask for a single ear.
QNResult PluginHub::GetHeadposeRelativeEarPositions(QNVec3f* left, QNVec3f* right) const {
  if (left == nullptr && right == nullptr) return QNResult_InvalidParam;
  return AcousticCalculator::GetHeadposeRelativeEarPositions(left, right);
}

QNResult PluginHub::RenderSpatialOutput(float* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  // Held for the whole block. Both End calls hold the same mutex while they apply, so a batch
  // waits for the block in progress and the next block waits for the batch.
  std::lock_guard<std::mutex> lock(renderMutex);
  return gateway->RenderSpatialOutput(out);
}

// ---------------------------------------------------------------------------
// Scene defaults

template <typename T, typename Apply>
QNResult PluginHub::SetSceneDefault(SceneDefault<T>& cache, const T& value, Apply apply) {
  // Held across the gateway call as well, so the accepted value and the gateway's state change
  // together with respect to other setters, Begin and End.
  std::lock_guard<std::mutex> lock(sceneParamMutex);
  if (sceneParamUpdateOpen) {
    // Nothing is validated at this point: Ok means only that the value was recorded. A refusal
    // shows up later, in the error list of EndAcousticSceneParamUpdate.
    cache.batch = value;
    return QNResult_Ok;
  }
  const QNResult result = apply(value);
  // Only a value the gateway took is kept, so a later batch never re-applies a refused one.
  if (result == QNResult_Ok) cache.accepted = cache.batch = value;
  return result;
}

template <typename T, typename Read>
QNResult PluginHub::GetSceneDefault(const SceneDefault<T>& cache, T* out, Read read) {
  if (out == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(sceneParamMutex);
  // In an open batch the caller reads back its own pending value. A default not set in this batch
  // yields the last accepted one, since batch equals accepted when a batch opens. Outside a batch
  // the gateway is asked instead.
  if (sceneParamUpdateOpen) {
    *out = cache.batch;
    return QNResult_Ok;
  }
  return read(out);
}

QNResult PluginHub::SetAcousticSceneTransmissionDefault(const MultibandLevel& transmission) {
  return SetSceneDefault(transmissionDefault, transmission,
                         [this](const MultibandLevel& v) { return gateway->SetAcousticSceneTransmissionDefault(v); });
}

QNResult PluginHub::GetAcousticSceneTransmissionDefault(MultibandLevel* transmission) {
  return GetSceneDefault(transmissionDefault, transmission,
                         [this](MultibandLevel* out) { return gateway->GetAcousticSceneTransmissionDefault(out); });
}

QNResult PluginHub::SetAcousticSceneDispersionDefault(const DispersionProperties& dispersion) {
  return SetSceneDefault(dispersionDefault, dispersion, [this](const DispersionProperties& v) {
    return gateway->SetAcousticSceneDispersionDefault(v);
  });
}

QNResult PluginHub::GetAcousticSceneDispersionDefault(DispersionProperties* dispersion) {
  return GetSceneDefault(dispersionDefault, dispersion, [this](DispersionProperties* out) {
    return gateway->GetAcousticSceneDispersionDefault(out);
  });
}

QNResult PluginHub::SetAcousticSceneReverbDefault(const ReverbProperties& reverb) {
  return SetSceneDefault(reverbDefault, reverb,
                         [this](const ReverbProperties& v) { return gateway->SetAcousticSceneReverbDefault(v); });
}

QNResult PluginHub::GetAcousticSceneReverbDefault(ReverbProperties* reverb) {
  return GetSceneDefault(reverbDefault, reverb,
                         [this](ReverbProperties* out) { return gateway->GetAcousticSceneReverbDefault(out); });
}

QNResult PluginHub::BeginAcousticSceneParamUpdate() {
  std::lock_guard<std::mutex> lock(sceneParamMutex);
  // No copying is needed, because batch already equals accepted whenever no batch is open. Calls
  // do not nest: a second Begin keeps the values recorded so far, and a single End closes the
  // batch.
  sceneParamUpdateOpen = true;
  return QNResult_Ok;
}

QNResult PluginHub::EndAcousticSceneParamUpdate(std::vector<SceneParamError>* errors) {
  // Checked before anything else, so a null list leaves an open batch open with its values intact,
  // and the caller can call End again with a valid list.
  if (errors == nullptr) return QNResult_InvalidParam;
  // Cleared before the open check, so the list is empty as well when End is refused for lack of a
  // batch.
  errors->clear();
  std::lock_guard<std::mutex> sceneLock(sceneParamMutex);
  if (!sceneParamUpdateOpen) return QNAudioResult_OperationUnavailable;
  {
    // Taken second, after the scene mutex, to keep the lock order. Taking the two the other way
    // round elsewhere could deadlock against this function.
    std::lock_guard<std::mutex> renderLock(renderMutex);
    // Does only the bookkeeping. The gateway call is an argument, so it has already run when the
    // body starts, and `result` is its answer.
    const auto apply = [errors](auto& cache, int32_t param, QNResult result) {
      if (result == QNResult_Ok) {
        cache.accepted = cache.batch;
        return;
      }
      // Goes back to the last accepted value so that the refused one is not sent again by the next
      // batch. For example, if the first batch sets a transmission that is refused, batch returns
      // to {0.2, 0.8, 0.3, 0.1}, and the next End sends that unless a new value is set.
      cache.batch = cache.accepted;
      SceneParamError error;
      error.param = param;
      error.result = result;
      errors->push_back(error);
    };
    // All three defaults are sent, including those not set in this batch, which go out again with
    // their accepted value. A refusal does not stop the ones after it.
    apply(transmissionDefault, 1, gateway->SetAcousticSceneTransmissionDefault(transmissionDefault.batch));
    apply(dispersionDefault, 2, gateway->SetAcousticSceneDispersionDefault(dispersionDefault.batch));
    apply(reverbDefault, 3, gateway->SetAcousticSceneReverbDefault(reverbDefault.batch));
    // The batch closes even when something was refused. The accepted defaults stay in force and
    // nothing is rolled back.
    sceneParamUpdateOpen = false;
  }
  // The return value says only that at least one default was refused. The gateway's own result for
  // each is in the records.
  return errors->empty() ? QNResult_Ok : QNResult_InvalidParam;
}

// ---------------------------------------------------------------------------
// Source parameters

template <typename T, typename Apply>
QNResult PluginHub::SetSourceParam(SourceCache<T>& cache, uint64_t id, const T& value, Apply apply) {
  // Also held during the direct gateway call below, so a single change cannot slip into the middle
  // of a batch that End is applying.
  std::lock_guard<std::mutex> lock(spatializerParamMutex);
  if (spatializerParamUpdateOpen) {
    // One entry per source, overwritten by later calls: gain 0.5 and then 0.8 for source 7 leaves
    // only 0.8 to apply. The identifier is not checked here, so a bad one can be reported only at
    // End.
    cache.insert_or_assign(id, value);
    return QNResult_Ok;
  }
  return apply(id, value);
}

template <typename T, typename Read>
QNResult PluginHub::GetSourceParam(const SourceCache<T>& cache, uint64_t id, T* out, Read read) {
  if (out == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(spatializerParamMutex);
  if (spatializerParamUpdateOpen) {
    // A source without a record for this parameter falls through to the gateway, so the caller
    // sees the value in force there even while the batch is open.
    const auto it = cache.find(id);
    if (it != cache.end()) {
      *out = it->second;
      return QNResult_Ok;
    }
  }
  return read(id, out);
}

template <typename T, typename Apply>
void PluginHub::ApplySourceCache(SourceCache<T>& cache, int32_t code, Apply apply,
                                 std::vector<SpatializerParamError>* errors) {
  // A refusal is recorded and the loop goes on, so one bad source does not hold back the others.
  for (const auto& [id, value] : cache) {
    const QNResult result = apply(id, value);
    if (result != QNResult_Ok) {
      SpatializerParamError error;
      error.param = code;
      error.id = id;
      error.result = result;
      errors->push_back(error);
    }
  }
  // Refused values are dropped too and not retried. Emptying the cache here ensures that the next
  // batch starts without values from this one.
  cache.clear();
}

// The sixteen cached parameters share one shape; only the cache, the value type
// and the gateway operation differ.
#define KIV_HUB_SOURCE_PARAM(Name, Cache, SetType, GetType)                                       \
  QNResult PluginHub::Set##Name(uint64_t id, SetType value) {                                     \
    return SetSourceParam(Cache, id, value,                                                       \
                          [this](uint64_t i, SetType v) { return gateway->Set##Name(i, v); });    \
  }                                                                                               \
  QNResult PluginHub::Get##Name(uint64_t id, GetType* out) {                                      \
    return GetSourceParam(Cache, id, out, [this](uint64_t i, GetType* o) { return gateway->Get##Name(i, o); }); \
  }

// Each line generates a setter and a getter, here SetPointSourceGain and GetPointSourceGain over
// gainCache. Small values are passed by value and structures by const reference, hence the two
// type arguments. A parameter added here also needs its ApplySourceCache call in
// EndSpatializerParamUpdate, or values recorded in a batch would never reach the gateway.
KIV_HUB_SOURCE_PARAM(PointSourceGain, gainCache, float, float)
KIV_HUB_SOURCE_PARAM(PointSourceHeadRelative, headRelativeCache, bool, bool)
KIV_HUB_SOURCE_PARAM(PointSourcePosition, positionCache, const QNVec3f&, QNVec3f)
KIV_HUB_SOURCE_PARAM(PointSourceOrientation, orientationCache, const QNQuaternionf&, QNQuaternionf)
KIV_HUB_SOURCE_PARAM(PointSourceBillboarding, billboardingCache, bool, bool)
KIV_HUB_SOURCE_PARAM(PointSourceObstructionOverride, obstructionOverrideCache, const MultibandLevel&, MultibandLevel)
KIV_HUB_SOURCE_PARAM(PointSourceDistanceProperties, distanceCache, const DistanceProperties&, DistanceProperties)
KIV_HUB_SOURCE_PARAM(PointSourceRadiationProperties, radiationCache, const DualConeRadiationProperties&,
                     DualConeRadiationProperties)
KIV_HUB_SOURCE_PARAM(PointSourceDirectLevel, directLevelCache, const MultibandLevel&, MultibandLevel)
KIV_HUB_SOURCE_PARAM(PointSourceIndirectLevel, indirectLevelCache, const MultibandLevel&, MultibandLevel)
KIV_HUB_SOURCE_PARAM(PointSourceDispersionSendLevel, dispersionSendLevelCache, const MultibandLevel&, MultibandLevel)
KIV_HUB_SOURCE_PARAM(PointSourceReverbSendLevel, reverbSendLevelCache, const MultibandLevel&, MultibandLevel)
KIV_HUB_SOURCE_PARAM(AmbisonicSourceGain, ambisonicGainCache, float, float)
KIV_HUB_SOURCE_PARAM(AmbisonicSourceHeadRelative, ambisonicHeadRelativeCache, bool, bool)
KIV_HUB_SOURCE_PARAM(AmbisonicSourceRotation, ambisonicRotationCache, const QNQuaternionf&, QNQuaternionf)

#undef KIV_HUB_SOURCE_PARAM

QNResult PluginHub::SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear, const Obstruction& right_ear) {
  // Both ears are stored as one pair, so they are replaced and applied together, and a refusal
  // gives one record for the two.
  return SetSourceParam(obstructionCache, id, ObstructionPair{left_ear, right_ear},
                        [this](uint64_t i, const ObstructionPair& v) {
                          return gateway->SetPointSourceObstruction(i, v.first, v.second);
                        });
}

// Written out by hand because it has two outputs, either of which may be null, while
// GetSourceParam requires its single output.
QNResult PluginHub::GetPointSourceObstruction(uint64_t id, Obstruction* left_ear, Obstruction* right_ear) {
  if (left_ear == nullptr && right_ear == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(spatializerParamMutex);
  if (spatializerParamUpdateOpen) {
    const auto it = obstructionCache.find(id);
    if (it != obstructionCache.end()) {
      if (left_ear != nullptr) *left_ear = it->second.first;
      if (right_ear != nullptr) *right_ear = it->second.second;
      return QNResult_Ok;
    }
  }
  return gateway->GetPointSourceObstruction(id, left_ear, right_ear);
}

QNResult PluginHub::BeginSpatializerParamUpdate() {
  std::lock_guard<std::mutex> lock(spatializerParamMutex);
  // The caches are already empty here unless a batch is open. A repeated Begin therefore keeps
  // what was recorded, and one End closes it.
  spatializerParamUpdateOpen = true;
  return QNResult_Ok;
}

QNResult PluginHub::EndSpatializerParamUpdate(std::vector<SpatializerParamError>* errors) {
  // As with the scene batch, a null list returns before any state changes, so the batch stays open
  // and its records are kept.
  if (errors == nullptr) return QNResult_InvalidParam;
  errors->clear();
  std::lock_guard<std::mutex> paramLock(spatializerParamMutex);
  if (!spatializerParamUpdateOpen) return QNAudioResult_OperationUnavailable;
  {
    // One lock spans all the caches. Locking per cache would let a block render with, say, a
    // source's new position but its old orientation.
    std::lock_guard<std::mutex> renderLock(renderMutex);
    // A plain pointer is enough for the lambdas, since the gateway is set in the constructor and
    // released only in the destructor.
    PluginGateway* g = gateway.get();
    // The order is by parameter first, then by source. With gain and position recorded for sources
    // 3 and 7, the calls are gain 3, gain 7, position 3, position 7. A refused gain does not keep
    // that source's position from being applied.
    ApplySourceCache(gainCache, kParamGain, [g](uint64_t i, float v) { return g->SetPointSourceGain(i, v); }, errors);
    ApplySourceCache(headRelativeCache, kParamHeadRelative,
                     [g](uint64_t i, bool v) { return g->SetPointSourceHeadRelative(i, v); }, errors);
    ApplySourceCache(positionCache, kParamPosition,
                     [g](uint64_t i, const QNVec3f& v) { return g->SetPointSourcePosition(i, v); }, errors);
    ApplySourceCache(orientationCache, kParamOrientation,
                     [g](uint64_t i, const QNQuaternionf& v) { return g->SetPointSourceOrientation(i, v); }, errors);
    ApplySourceCache(billboardingCache, kParamBillboarding,
                     [g](uint64_t i, bool v) { return g->SetPointSourceBillboarding(i, v); }, errors);
    ApplySourceCache(obstructionCache, kParamObstruction,
                     [g](uint64_t i, const ObstructionPair& v) {
                       return g->SetPointSourceObstruction(i, v.first, v.second);
                     },
                     errors);
    ApplySourceCache(obstructionOverrideCache, kParamObstructionOverride,
                     [g](uint64_t i, const MultibandLevel& v) { return g->SetPointSourceObstructionOverride(i, v); },
                     errors);
    ApplySourceCache(distanceCache, kParamDistance,
                     [g](uint64_t i, const DistanceProperties& v) { return g->SetPointSourceDistanceProperties(i, v); },
                     errors);
    ApplySourceCache(radiationCache, kParamRadiation,
                     [g](uint64_t i, const DualConeRadiationProperties& v) {
                       return g->SetPointSourceRadiationProperties(i, v);
                     },
                     errors);
    ApplySourceCache(directLevelCache, kParamDirectLevel,
                     [g](uint64_t i, const MultibandLevel& v) { return g->SetPointSourceDirectLevel(i, v); }, errors);
    ApplySourceCache(indirectLevelCache, kParamIndirectLevel,
                     [g](uint64_t i, const MultibandLevel& v) { return g->SetPointSourceIndirectLevel(i, v); }, errors);
    // The codes go from 11 to 13 here, so a code cannot be used as a position in the sequence of
    // calls.
    ApplySourceCache(dispersionSendLevelCache, kParamDispersionSendLevel,
                     [g](uint64_t i, const MultibandLevel& v) { return g->SetPointSourceDispersionSendLevel(i, v); },
                     errors);
    ApplySourceCache(reverbSendLevelCache, kParamReverbSendLevel,
                     [g](uint64_t i, const MultibandLevel& v) { return g->SetPointSourceReverbSendLevel(i, v); },
                     errors);
    // Ambisonic sources have caches and codes of their own, so the code in an error record also
    // tells which kind of source its identifier belongs to.
    ApplySourceCache(ambisonicGainCache, kParamAmbisonicGain,
                     [g](uint64_t i, float v) { return g->SetAmbisonicSourceGain(i, v); }, errors);
    ApplySourceCache(ambisonicHeadRelativeCache, kParamAmbisonicHeadRelative,
                     [g](uint64_t i, bool v) { return g->SetAmbisonicSourceHeadRelative(i, v); }, errors);
    ApplySourceCache(ambisonicRotationCache, kParamAmbisonicRotation,
                     [g](uint64_t i, const QNQuaternionf& v) { return g->SetAmbisonicSourceRotation(i, v); }, errors);
    // Cleared while both mutexes are still held and after every cache has been emptied, so a
    // setter waiting on the parameter mutex goes straight to the gateway afterwards.
    spatializerParamUpdateOpen = false;
  }
  // Any refusal gives this one general result, whatever the gateway answered. The specific results
  // are in the list, and the values that were accepted remain applied.
  return errors->empty() ? QNResult_Ok : QNResult_UnspecifiedFailure;
}

}  // namespace Ondrel::KIV3
