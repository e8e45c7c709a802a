/*
 * Holds the acoustic scenes and one shared acoustic map behind a single mutex, and builds
 * immutable AcousticModel snapshots from them. Setters reach a scene through ChangeScene, which
 * ignores repeated values and otherwise marks the scene; an open update batch holds that mark back
 * until it ends. GetChangedAcousticScenes then reports the marked scenes and removes those waiting
 * for destruction. GenerateAcousticModel clears a scene's mark, copies what it needs under the
 * lock and computes zones and master levels from the copy with the lock released.
 */
#include "acoustics/acoustic_modeler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "acoustics/acoustic_serialization.h"
#include "acoustics/record_equality.h"
#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

// Both counters are static and atomic, so identifiers are drawn without mutex_ and stay distinct
// across all modelers in the process.
std::atomic<uint64_t> AcousticModeler::next_scene_id{kSceneIdStep};
std::atomic<uint64_t> AcousticModeler::next_id_high_bits{kElementIdStep};

namespace {

// Closed range; NaN and infinities fail (the bounds are finite).
bool InRange(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Broadband gain in [0, gainMax], each band in [0, bandMax].
bool LevelInRange(const MultibandLevel& l, float gainMax, float bandMax) {
  return InRange(l.gain, 0.0f, gainMax) && InRange(l.lf, 0.0f, bandMax) && InRange(l.mf, 0.0f, bandMax) &&
         InRange(l.hf, 0.0f, bandMax);
}

bool DispersionInRange(const DispersionProperties& d) {
  return LevelInRange(d.gain, 8.0f, 1.0f) && InRange(d.preDelay, 0.005f, 0.09f);
}

bool ReverbInRange(const ReverbProperties& r) {
  // With a reverb pre-delay of at least 0.02, the ceiling that SetDiffusionZoneDispersionAndReverb
  // derives for the dispersion pre-delay, 0.01 below it, is still about 0.01 or more and cannot
  // turn negative.
  return LevelInRange(r.gain, 8.0f, 1.0f) && InRange(r.preDelay, 0.02f, 0.1f) && InRange(r.decayTime, 0.1f, 20.0f) &&
         InRange(r.decayTimeLFRatio, 0.5f, 2.0f) && InRange(r.decayTimeHFRatio, 0.5f, 2.0f);
}

// The amounts checked here are the t of Blend, so this range keeps a blend between its two ends
// and rules out extrapolation.
bool InUnitRange(float amount) { return InRange(amount, 0.0f, 1.0f); }

// (b - a) * t + a in single precision: t = 0 gives a, t = 1 gives b.
float Blend(float a, float b, float t) { return (b - a) * t + a; }

MultibandLevel BlendBands(const MultibandLevel& a, const MultibandLevel& b, float t) {
  return MultibandLevel{Blend(a.gain, b.gain, t), Blend(a.lf, b.lf, t), Blend(a.mf, b.mf, t), Blend(a.hf, b.hf, t)};
}

MultibandLevel BandProduct(const MultibandLevel& a, const MultibandLevel& b) {
  return MultibandLevel{a.gain * b.gain, a.lf * b.lf, a.mf * b.mf, a.hf * b.hf};
}

// Bounds of the second default zone of the two-zone layout, whose pre-delays
// and decay are doubled.
constexpr float kSecondZoneMinPreDelay = 0.01f;
constexpr float kSecondZoneMaxPreDelay = 0.1f;
constexpr float kSecondZoneMinDecay = 0.1f;
constexpr float kSecondZoneMaxDecay = 20.0f;
// The dispersion pre-delay stays this far below the reverb pre-delay.
constexpr float kDispersionBeforeReverb = 0.01f;

// Applies the scene's transmission and reflectivity masters to the copy of a
// body, feature or region (for a region these are its multipliers).
template <typename Element>
void ApplyMasters(Element& element, const AcousticSceneParameters& scene) {
  // The products are not clamped: a gain of 1 under a master gain of 8 becomes 8.
  element.transmission = BandProduct(element.transmission, scene.transmissionMaster);
  element.reflectivity = BandProduct(element.reflectivity, scene.reflectivityMaster);
}


}  // namespace

// The default scene exists from the start, so calls with kDefaultSceneID work without
// CreateAcousticScene. It has no special protection: once destroyed and collected, it is no longer
// found.
AcousticModeler::AcousticModeler(const FeatureConfiguration& featureConfiguration)
    : featureConfiguration(featureConfiguration) {
  scenes.emplace(kDefaultSceneID, AcousticScene{});
}

// fetch_add returns the value before the addition, so the first scene created gets kSceneIdStep
// itself.
uint64_t AcousticModeler::GetUniqueSceneID() { return next_scene_id.fetch_add(kSceneIdStep); }

uint64_t AcousticModeler::GetUniqueElementID(AcousticElementType type) {
  const uint64_t high = next_id_high_bits.fetch_add(kElementIdStep);
  // Only a type that fits the three kind bits is added: a larger (or negative)
  // one would carry into the counter's bits and give another element's
  // identifier. Such a type gets kind bits 0, which name no kind.
  const uint32_t t = static_cast<uint32_t>(type);
  // A type of 3 gives high + 3; a type of -1 casts to 4294967295, exceeds the mask and gives plain
  // high.
  return high + (t <= kElementTypeMask ? t : 0u);
}

// Takes no lock of its own. The pointer refers into the store and dies when the scene is erased. A
// scene with destroyPending set is still found until GetChangedAcousticScenes erases it.
AcousticScene* AcousticModeler::FindScene(uint64_t sceneId) {
  auto it = scenes.find(sceneId);
  return it == scenes.end() ? nullptr : &it->second;
}

const AcousticScene* AcousticModeler::FindScene(uint64_t sceneId) const {
  auto it = scenes.find(sceneId);
  return it == scenes.end() ? nullptr : &it->second;
}

QNResult AcousticModeler::GetAcousticScene(uint64_t sceneId, AcousticScene** scene) {
  if (scene == nullptr) return QNResult_InvalidParam;
  *scene = FindScene(sceneId);
  return *scene == nullptr ? QNAudioResult_HandleNotFound : QNResult_Ok;
}

// Inside a batch nothing is recorded, because EndAcousticSceneUpdate marks the scene itself. A
// mark set before the batch opened is not withdrawn, so such a scene is still reported while the
// batch is open.
void AcousticModeler::MarkChanged(AcousticScene& scene) {
  if (!scene.inUpdate) scene.changed = true;
}

// Common path of the scene setters: lookup, comparison and store happen under one lock, so no
// other locked change can slip in between. When unchanged returns true the call succeeds without a
// mark, which spares a regeneration. Both callables run with mutex_ held and must not call a
// method that locks it again, since std::mutex is not recursive.
template <typename Unchanged, typename Store>
QNResult AcousticModeler::ChangeScene(uint64_t sceneId, Unchanged unchanged, Store store) {
  std::lock_guard<std::mutex> lock(mutex_);
  AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  if (unchanged(*scene)) return QNResult_Ok;
  store(*scene);
  MarkChanged(*scene);
  return QNResult_Ok;
}

// Counterpart of ChangeScene for getters. The copy callable runs under the lock, so several values
// fetched in one call belong to the same moment; for an unknown scene it does not run and the
// caller's outputs keep their contents.
template <typename Copy>
QNResult AcousticModeler::ReadScene(uint64_t sceneId, Copy copy) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  copy(*scene);
  return QNResult_Ok;
}

// ---- Lifecycle -------------------------------------------------------------

QNResult AcousticModeler::CreateAcousticScene(uint64_t* sceneId) {
  if (sceneId == nullptr) return QNResult_InvalidParam;
  // Drawn before the lock is taken, which the atomic counter allows; the caller's variable is
  // written only once the scene is in the store.
  const uint64_t id = GetUniqueSceneID();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scenes.insert_or_assign(id, AcousticScene{});
  }
  *sceneId = id;
  return QNResult_Ok;
}

QNResult AcousticModeler::DestroyAcousticScene(uint64_t sceneId) {
  std::lock_guard<std::mutex> lock(mutex_);
  AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  // Only a mark: the scene can still be read and changed until GetChangedAcousticScenes erases it
  // and reports its identifier. Destroying it again before then succeeds; afterwards it gives
  // QNAudioResult_HandleNotFound.
  scene->destroyPending = true;
  return QNResult_Ok;
}

QNResult AcousticModeler::BeginAcousticSceneUpdate(uint64_t sceneId) {
  std::lock_guard<std::mutex> lock(mutex_);
  AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  // A flag, not a counter: batches do not nest, and the first EndAcousticSceneUpdate closes the
  // batch however many times it was begun.
  scene->inUpdate = true;
  return QNResult_Ok;
}

QNResult AcousticModeler::EndAcousticSceneUpdate(uint64_t sceneId) {
  std::lock_guard<std::mutex> lock(mutex_);
  AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  if (!scene->inUpdate) return QNAudioResult_OperationUnavailable;
  scene->inUpdate = false;
  // Set even when the batch changed nothing, since MarkChanged keeps no record of changes made
  // while inUpdate was set.
  scene->changed = true;
  return QNResult_Ok;
}

// In model generation this flag decides, together with diffusionZoneMode, whether zones come from
// map voxels or from the defaults. The map's regions and features are copied into the model
// whatever its value.
QNResult AcousticModeler::SetAcousticSceneMapEnable(uint64_t sceneId, bool enable) {
  return ChangeScene(
      sceneId, [&](const AcousticScene& s) { return s.mapEnable == enable; },
      [&](AcousticScene& s) { s.mapEnable = enable; });
}

QNResult AcousticModeler::GetAcousticSceneMapEnable(uint64_t sceneId, bool* enable) {
  if (enable == nullptr) return QNResult_InvalidParam;
  return ReadScene(sceneId, [&](const AcousticScene& s) { *enable = s.mapEnable; });
}

// Hands out a full copy made under the lock, so the caller can inspect it at leisure while the
// stored scene goes on changing.
QNResult AcousticModeler::CopyAcousticScene(uint64_t sceneId, AcousticScene* out) const {
  if (out == nullptr) return QNResult_InvalidParam;
  return ReadScene(sceneId, [&](const AcousticScene& s) { *out = s; });
}

// ---- Defaults --------------------------------------------------------------

QNResult AcousticModeler::SetAcousticSceneTransmissionDefault(uint64_t sceneId, const MultibandLevel& transmission) {
  // Values are checked before the scene is looked up, so an invalid level for an unknown scene
  // yields QNResult_InvalidParam, not QNAudioResult_HandleNotFound.
  if (!LevelInRange(transmission, 1.0f, 1.0f)) return QNResult_InvalidParam;
  return ChangeScene(
      sceneId, [&](const AcousticScene& s) { return SameNumbers(s.transmissionDefault, transmission); },
      [&](AcousticScene& s) { s.transmissionDefault = transmission; });
}

QNResult AcousticModeler::GetAcousticSceneTransmissionDefault(uint64_t sceneId, MultibandLevel* transmission) {
  if (transmission == nullptr) return QNResult_InvalidParam;
  return ReadScene(sceneId, [&](const AcousticScene& s) { *transmission = s.transmissionDefault; });
}

QNResult AcousticModeler::SetAcousticSceneDispersionDefault(uint64_t sceneId, const DispersionProperties& dispersion) {
  if (!DispersionInRange(dispersion)) return QNResult_InvalidParam;
  return ChangeScene(
      sceneId, [&](const AcousticScene& s) { return SameBits(s.dispersionDefault, dispersion); },
      [&](AcousticScene& s) { s.dispersionDefault = dispersion; });
}

QNResult AcousticModeler::GetAcousticSceneDispersionDefault(uint64_t sceneId, DispersionProperties* dispersion) {
  if (dispersion == nullptr) return QNResult_InvalidParam;
  return ReadScene(sceneId, [&](const AcousticScene& s) { *dispersion = s.dispersionDefault; });
}

QNResult AcousticModeler::SetAcousticSceneReverbDefault(uint64_t sceneId, const ReverbProperties& reverb) {
  // The reverb is not checked against the dispersion default. A reverb pre-delay of 0.02 beside a
  // dispersion pre-delay of 0.09 is accepted; the stored values stay as given, and the zone's
  // starting dispersion pre-delay is lowered to 0.02 - 0.01 = 0.01 during generation.
  if (!ReverbInRange(reverb)) return QNResult_InvalidParam;
  return ChangeScene(
      sceneId, [&](const AcousticScene& s) { return SameBits(s.reverbDefault, reverb); },
      [&](AcousticScene& s) { s.reverbDefault = reverb; });
}

QNResult AcousticModeler::GetAcousticSceneReverbDefault(uint64_t sceneId, ReverbProperties* reverb) {
  if (reverb == nullptr) return QNResult_InvalidParam;
  return ReadScene(sceneId, [&](const AcousticScene& s) { *reverb = s.reverbDefault; });
}

// ---- Mutations -------------------------------------------------------------

QNResult AcousticModeler::SetAcousticSceneTransmissionMutation(uint64_t sceneId, const MultibandLevel& transmission,
                                                               float amount) {
  if (!LevelInRange(transmission, 1.0f, 1.0f) || !InUnitRange(amount)) return QNResult_InvalidParam;
  return ChangeScene(
      sceneId,
      [&](const AcousticScene& s) {
        // Plain == is enough for the amount because InUnitRange has already refused NaN, which
        // would differ from itself and mark the scene on every call.
        return SameNumbers(s.transmissionMutation, transmission) && s.transmissionMutationAmount == amount;
      },
      [&](AcousticScene& s) {
        s.transmissionMutation = transmission;
        s.transmissionMutationAmount = amount;
      });
}

QNResult AcousticModeler::GetAcousticSceneTransmissionMutation(uint64_t sceneId, MultibandLevel* transmission,
                                                               float* amount) {
  // Either output may be null when the caller wants just the other; only a call with nothing to
  // write is refused. When both are given, level and amount come from the same locked read.
  if (transmission == nullptr && amount == nullptr) return QNResult_InvalidParam;
  return ReadScene(sceneId, [&](const AcousticScene& s) {
    if (transmission != nullptr) *transmission = s.transmissionMutation;
    if (amount != nullptr) *amount = s.transmissionMutationAmount;
  });
}

QNResult AcousticModeler::SetAcousticSceneReflectivityMutation(uint64_t sceneId, const MultibandLevel& reflectivity,
                                                               float amount) {
  if (!LevelInRange(reflectivity, 1.0f, 1.0f) || !InUnitRange(amount)) return QNResult_InvalidParam;
  return ChangeScene(
      sceneId,
      [&](const AcousticScene& s) {
        return SameNumbers(s.reflectivityMutation, reflectivity) && s.reflectivityMutationAmount == amount;
      },
      [&](AcousticScene& s) {
        s.reflectivityMutation = reflectivity;
        s.reflectivityMutationAmount = amount;
      });
}

QNResult AcousticModeler::GetAcousticSceneReflectivityMutation(uint64_t sceneId, MultibandLevel* reflectivity,
                                                               float* amount) {
  if (reflectivity == nullptr && amount == nullptr) return QNResult_InvalidParam;
  return ReadScene(sceneId, [&](const AcousticScene& s) {
    if (reflectivity != nullptr) *reflectivity = s.reflectivityMutation;
    if (amount != nullptr) *amount = s.reflectivityMutationAmount;
  });
}

QNResult AcousticModeler::SetAcousticSceneDispersionMutation(uint64_t sceneId, const DispersionProperties& dispersion,
                                                             float gainAmount, float preDelayAmount) {
  // Gain and pre-delay move towards the mutation target by separate amounts, so one can be fully
  // replaced (amount 1) while the other keeps its starting value (amount 0).
  if (!DispersionInRange(dispersion) || !InUnitRange(gainAmount) || !InUnitRange(preDelayAmount)) {
    return QNResult_InvalidParam;
  }
  return ChangeScene(
      sceneId,
      [&](const AcousticScene& s) {
        return SameBits(s.dispersionMutation, dispersion) && s.dispersionGainAmount == gainAmount &&
               s.dispersionPreDelayAmount == preDelayAmount;
      },
      [&](AcousticScene& s) {
        s.dispersionMutation = dispersion;
        s.dispersionGainAmount = gainAmount;
        s.dispersionPreDelayAmount = preDelayAmount;
      });
}

QNResult AcousticModeler::GetAcousticSceneDispersionMutation(uint64_t sceneId, DispersionProperties* dispersion,
                                                             float* gainAmount, float* preDelayAmount) {
  if (dispersion == nullptr && gainAmount == nullptr && preDelayAmount == nullptr) return QNResult_InvalidParam;
  return ReadScene(sceneId, [&](const AcousticScene& s) {
    if (dispersion != nullptr) *dispersion = s.dispersionMutation;
    if (gainAmount != nullptr) *gainAmount = s.dispersionGainAmount;
    if (preDelayAmount != nullptr) *preDelayAmount = s.dispersionPreDelayAmount;
  });
}

QNResult AcousticModeler::SetAcousticSceneReverbMutation(uint64_t sceneId, const ReverbProperties& reverb,
                                                         float gainAmount, float preDelayAmount, float decayAmount) {
  // decayAmount governs three values at once, the decay time and its low and high frequency
  // ratios, whereas gain and pre-delay each have an amount of their own.
  if (!ReverbInRange(reverb) || !InUnitRange(gainAmount) || !InUnitRange(preDelayAmount) ||
      !InUnitRange(decayAmount)) {
    return QNResult_InvalidParam;
  }
  return ChangeScene(
      sceneId,
      [&](const AcousticScene& s) {
        return SameBits(s.reverbMutation, reverb) && s.reverbGainAmount == gainAmount &&
               s.reverbPreDelayAmount == preDelayAmount && s.reverbDecayAmount == decayAmount;
      },
      [&](AcousticScene& s) {
        s.reverbMutation = reverb;
        s.reverbGainAmount = gainAmount;
        s.reverbPreDelayAmount = preDelayAmount;
        s.reverbDecayAmount = decayAmount;
      });
}

QNResult AcousticModeler::GetAcousticSceneReverbMutation(uint64_t sceneId, ReverbProperties* reverb, float* gainAmount,
                                                         float* preDelayAmount, float* decayAmount) {
  if (reverb == nullptr && gainAmount == nullptr && preDelayAmount == nullptr && decayAmount == nullptr) {
    return QNResult_InvalidParam;
  }
  return ReadScene(sceneId, [&](const AcousticScene& s) {
    if (reverb != nullptr) *reverb = s.reverbMutation;
    if (gainAmount != nullptr) *gainAmount = s.reverbGainAmount;
    if (preDelayAmount != nullptr) *preDelayAmount = s.reverbPreDelayAmount;
    if (decayAmount != nullptr) *decayAmount = s.reverbDecayAmount;
  });
}

// ---- Masters ---------------------------------------------------------------

#define KIV_SCENE_MASTER(Name, field, bandMax)                                                               \
  QNResult AcousticModeler::SetAcousticScene##Name##Master(uint64_t sceneId, const MultibandLevel& master) { \
    if (!LevelInRange(master, 8.0f, bandMax)) return QNResult_InvalidParam;                                 \
    return ChangeScene(                                                                                      \
        sceneId, [&](const AcousticScene& s) { return SameNumbers(s.field, master); },                      \
        [&](AcousticScene& s) { s.field = master; });                                                        \
  }                                                                                                          \
  QNResult AcousticModeler::GetAcousticScene##Name##Master(uint64_t sceneId, MultibandLevel* master) {      \
    if (master == nullptr) return QNResult_InvalidParam;                                                    \
    return ReadScene(sceneId, [&](const AcousticScene& s) { *master = s.field; });                          \
  }

// Each use defines the setter and getter of one master; the last argument is the band limit, and
// the gain may reach 8 in all four. Masters multiply, so a band of 0.5 under a master band of 2
// becomes 1, and a level of 0 stays 0.
KIV_SCENE_MASTER(Transmission, transmissionMaster, 2.0f)
KIV_SCENE_MASTER(Reflectivity, reflectivityMaster, 2.0f)
KIV_SCENE_MASTER(Dispersion, dispersionMaster, 2.0f)
KIV_SCENE_MASTER(Reverb, reverbMaster, 1.0f)  // the reverb master's bands stop at 1

#undef KIV_SCENE_MASTER

// ---- Acoustic map ----------------------------------------------------------

QNResult AcousticModeler::ApplyMapBytes(std::vector<unsigned char>& bytes, bool markScenes, const char* operation) {
  // Decode and check the whole map before taking the lock: the bytes are the
  // caller's, and a refused map must leave everything as it was.
  AcousticMapUpdate update;
  ByteReader reader(bytes);
  char reason[160] = {};
  const AcousticMapStatus status = DecodeAcousticMap(reader, &update, reason, sizeof reason);
  if (status != AcousticMapStatus::Ok) {
    // This path returns before the lock and before the erase below, so neither the map nor the
    // scene marks are touched.
    PluginLog(Error, "AcousticModeler::%s: acoustic map of %zu bytes dropped: %s", operation, bytes.size(), reason);
    return QNResult_InvalidParam;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Voxels are replaced as a whole, but features and regions are merged by identifier. If the
    // old map had features 1 and 2 and the new one brings 2 and 3, the result is the old 1 with
    // the new 2 and 3.
    acousticMap.voxels.swap(update.voxels);  // the old voxels are released after the lock
    for (auto& [id, feature] : update.features) acousticMap.features.insert_or_assign(id, std::move(feature));
    for (auto& [id, region] : update.regions) acousticMap.regions.insert_or_assign(id, region);
    // DeserializeMap passes false, so its map reaches a scene's model only when that scene is next
    // generated for some other reason.
    if (markScenes && featureConfiguration.diffusionZoneMode != 0) {
      // A new map reaches a scene's model only through regeneration, so this
      // mark is not deferred by an open update batch.
      for (auto& [id, scene] : scenes) {
        if (scene.mapEnable) scene.changed = true;
      }
    }
  }
  // One erase for the whole map; bytes after the region section stay for the caller.
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(reader.position()));
  return QNResult_Ok;
}

QNResult AcousticModeler::SetAcousticMap(std::vector<unsigned char>& bytes) {
  // A refused map is logged and dropped; success is still reported so that the
  // render call goes on with the map it has instead of refetching this one.
  ApplyMapBytes(bytes, /*markScenes=*/true, "SetAcousticMap");
  return QNResult_Ok;
}

QNResult AcousticModeler::DeserializeMap(std::vector<unsigned char>* bytes) {
  if (bytes == nullptr) return QNResult_InvalidParam;
  // Here a refused map is reported: the caller cannot find what follows it.
  return ApplyMapBytes(*bytes, /*markScenes=*/false, "DeserializeMap");
}

QNResult AcousticModeler::SerializeMap(std::vector<unsigned char>* out) const {
  if (out == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(mutex_);
  // Encoding runs under the lock so that the output describes one map and not a mixture of two; a
  // map update waits until it is done.
  EncodeAcousticMap(acousticMap, out);
  return QNResult_Ok;
}

QNResult AcousticModeler::IsAcousticMapInUse(bool* inUse) const {
  if (inUse == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(mutex_);
  bool any = false;
  for (const auto& [id, scene] : scenes) {
    // A scene waiting for destruction still counts here until GetChangedAcousticScenes has erased
    // it.
    if (scene.mapEnable) {
      any = true;
      break;
    }
  }
  *inUse = any;
  return QNResult_Ok;
}

QNResult AcousticModeler::CopyAcousticMap(AcousticMap* out) const {
  if (out == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(mutex_);
  *out = acousticMap;
  return QNResult_Ok;
}

// ---- Model generation ------------------------------------------------------

QNResult AcousticModeler::GetChangedAcousticScenes(std::vector<uint64_t>* changed, std::vector<uint64_t>* destroyed) {
  if (changed == nullptr || destroyed == nullptr) return QNResult_InvalidParam;
  changed->clear();
  destroyed->clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, scene] : scenes) {
      // Destruction wins over change: a scene with both flags is listed only as destroyed, so the
      // caller is not asked to generate a model for a scene that is about to be erased.
      if (scene.destroyPending) {
        destroyed->push_back(id);
      } else if (scene.changed) {
        // The flag is left set. GenerateAcousticModel clears it, so a scene that is reported but
        // not generated is reported again by the next call.
        changed->push_back(id);
      }
    }
    // Erased after the loop because erasing the current entry would invalidate the iterator the
    // loop stands on. Each destroyed scene is therefore reported just once, and the caller must
    // act on it then.
    for (uint64_t id : *destroyed) scenes.erase(id);
  }
  // The hash order of the store must not decide the order in which scenes
  // draw their cluster and reverb identifiers.
  std::sort(changed->begin(), changed->end());
  std::sort(destroyed->begin(), destroyed->end());
  return QNResult_Ok;
}

// Fills a zone's acoustic values from the given starting values, which are blended towards the
// scene's mutation targets; the gains are then multiplied by the masters. With gain 1, target 0.5,
// amount 0.5 and master 2, the result is ((0.5 - 1) * 0.5 + 1) * 2 = 1.5. The zone's id and
// zone_word are left alone.
void AcousticModeler::SetDiffusionZoneDispersionAndReverb(DiffusionZone* zone, const AcousticSceneParameters& scene,
                                                          const DispersionProperties& dispersion,
                                                          const ReverbProperties& reverb) {
  if (zone == nullptr) return;
  zone->dispersion.gain = BandProduct(scene.dispersionMaster, BlendBands(dispersion.gain, scene.dispersionMutation.gain,
                                                                         scene.dispersionGainAmount));
  // Each end of the blend is capped by its own reverb before blending; the blended result is not
  // capped again. A dispersion pre-delay of 0.05 with a reverb pre-delay of 0.04 starts from 0.03.
  const float fromPreDelay = std::min(dispersion.preDelay, reverb.preDelay - kDispersionBeforeReverb);
  const float toPreDelay =
      std::min(scene.dispersionMutation.preDelay, scene.reverbMutation.preDelay - kDispersionBeforeReverb);
  zone->dispersion.preDelay = Blend(fromPreDelay, toPreDelay, scene.dispersionPreDelayAmount);

  const ReverbProperties& target = scene.reverbMutation;
  zone->reverb.gain =
      BandProduct(scene.reverbMaster, BlendBands(reverb.gain, target.gain, scene.reverbGainAmount));
  zone->reverb.preDelay = Blend(reverb.preDelay, target.preDelay, scene.reverbPreDelayAmount);
  // Masters are levels and do not touch times or ratios. A decay of 2 with target 4 and amount
  // 0.25 gives 2.5.
  zone->reverb.decayTime = Blend(reverb.decayTime, target.decayTime, scene.reverbDecayAmount);
  zone->reverb.decayTimeLFRatio = Blend(reverb.decayTimeLFRatio, target.decayTimeLFRatio, scene.reverbDecayAmount);
  zone->reverb.decayTimeHFRatio = Blend(reverb.decayTimeHFRatio, target.decayTimeHFRatio, scene.reverbDecayAmount);
}

// Works in two phases: a locked copy of the scene and map, then all computation on private data,
// so setters are held up only for the copying. The caller's pointer is replaced at the very end,
// and models handed out earlier stay valid for whoever still shares them.
QNResult AcousticModeler::GenerateAcousticModel(uint64_t sceneId, AcousticModelPtr* model) {
  if (model == nullptr) return QNResult_InvalidParam;
  auto built = std::make_shared<AcousticModel>();
  AcousticSceneParameters parameters;
  std::vector<MapVoxel> voxels;
  {
    // Everything the model needs is copied in one locked step. The flag is
    // cleared first: a change that arrives after the lock is released sets
    // it again and is picked up by the next update.
    std::lock_guard<std::mutex> lock(mutex_);
    AcousticScene* scene = FindScene(sceneId);
    if (scene == nullptr) {
      // Drops the caller's previous model too, so that a scene that no longer exists does not keep
      // sounding through an old snapshot.
      model->reset();
      return QNAudioResult_HandleNotFound;
    }
    scene->changed = false;
    // Keeps just the scene's parameters; its bodies, regions, tiles and features are copied into
    // the model separately below.
    parameters = *scene;
    // If any of these conditions fails, voxels stays empty, and that emptiness is what selects the
    // default zones further down.
    if (featureConfiguration.diffusionZoneMode == 1 && scene->mapEnable && !acousticMap.voxels.empty()) {
      voxels = acousticMap.voxels;
    }
    // Map entries first; a scene element under the same identifier does not
    // replace them.
    built->regions = acousticMap.regions;
    built->features = acousticMap.features;
    built->bodies = scene->bodies;
    for (const auto& entry : scene->regions) built->regions.insert(entry);
    built->tiles = scene->tiles;
    for (const auto& entry : scene->features) built->features.insert(entry);
  }

  AcousticModel& m = *built;
  if (!voxels.empty()) {
    // One zone per map voxel, numbered from 1 in voxel order.
    m.voxels.reserve(voxels.size());
    m.diffusionZones.reserve(voxels.size());
    uint64_t zoneId = 0;
    for (const MapVoxel& voxel : voxels) {
      // Incremented before use, so the first zone is 1 and no zone receives kNullDiffusionZoneID.
      ++zoneId;
      m.voxels.push_back(ModelVoxel{voxel.position, {zoneId}});
      DiffusionZone zone;
      zone.id = zoneId;
      // The voxel's own values replace the scene's dispersion and reverb defaults as the starting
      // point; mutations and masters still apply. Zones made this way get no couplings.
      SetDiffusionZoneDispersionAndReverb(&zone, parameters, voxel.dispersion, voxel.reverb);
      m.diffusionZones.push_back(zone);
    }
  } else {
    // Default zones. Layout modes 1 and 2 have one zone; a layout outside
    // 1..3 is treated as mode 1 so that the model still has a zone.
    DiffusionZone first;
    first.id = 1;
    SetDiffusionZoneDispersionAndReverb(&first, parameters, parameters.dispersionDefault, parameters.reverbDefault);
    m.diffusionZones.push_back(first);
    if (featureConfiguration.reverbLayoutMode == 3) {
      DiffusionZone second;
      second.id = 2;
      SetDiffusionZoneDispersionAndReverb(&second, parameters, parameters.dispersionDefault, parameters.reverbDefault);
      // Doubling comes after mutations and masters have been applied. Gains and decay ratios are
      // not altered, so they equal those of the first zone.
      second.dispersion.preDelay =
          std::clamp(2.0f * second.dispersion.preDelay, kSecondZoneMinPreDelay, kSecondZoneMaxPreDelay);
      second.reverb.preDelay = std::clamp(2.0f * second.reverb.preDelay, kSecondZoneMinPreDelay, kSecondZoneMaxPreDelay);
      // A decay time of 3 becomes 6, and one of 12 would become 24 and is held at 20.
      second.reverb.decayTime = std::clamp(2.0f * second.reverb.decayTime, kSecondZoneMinDecay, kSecondZoneMaxDecay);
      m.diffusionZones.push_back(second);

      ZoneCoupling coupling;
      coupling.zoneA = first.id;
      coupling.zoneB = second.id;
      // The coupling works one way: the first zone receives the second's reverb at gain 0.2, while
      // the gain of 0 in levelBA passes nothing from the first to the second.
      coupling.levelAB = MultibandLevel{0.2f, 1.0f, 1.0f, 1.0f};
      coupling.levelBA = MultibandLevel{0.0f, 1.0f, 1.0f, 1.0f};
      // Each delay is half the reverb pre-delay of the zone being received from, so this must
      // follow the doubling and clamping above: a second-zone pre-delay of 0.06 gives a delayAB of
      // 0.03.
      coupling.delayAB = 0.5f * second.reverb.preDelay;
      coupling.delayBA = 0.5f * first.reverb.preDelay;
      m.zoneCouplings.push_back(coupling);
    }
  }

  m.transmissionDefault = parameters.transmissionDefault;
  // The masters scale the model's own copies, so the scene and map keep their unscaled levels and
  // repeated generation does not compound the factors.
  for (auto& [id, body] : m.bodies) ApplyMasters(body, parameters);
  for (auto& [id, feature] : m.features) ApplyMasters(feature, parameters);
  for (auto& [id, region] : m.regions) ApplyMasters(region, parameters);
  // Tiles take the transmission master only, unlike the other three kinds, which also take the
  // reflectivity master.
  for (auto& [id, tile] : m.tiles) tile.transmission = BandProduct(tile.transmission, parameters.transmissionMaster);

  *model = std::move(built);
  return QNResult_Ok;
}

}  // namespace Ondrel::KIV3
