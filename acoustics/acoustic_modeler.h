#pragma once
// The store of acoustic scenes and the modeler's copy of the platform's
// acoustic map.
//
// Scenes are changed by the application's threads and read by the render
// thread, which turns every changed scene into a new immutable model once per
// block. One modeler mutex guards the scene store, every scene record and the
// acoustic map; every operation takes it for the whole of its work, and no
// pointer into the store is ever handed out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "acoustics/acoustic_elements.h"
#include "acoustics/acoustic_model.h"
#include "acoustics/feature_configuration.h"
#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/spatial_utilities.h"

namespace Ondrel::KIV3 {

inline constexpr uint64_t kDefaultSceneID = 0;
// Step of the scene identifier counter.
inline constexpr uint64_t kSceneIdStep = 8;

// The scene's acoustic parameters: 61 consecutive 32-bit floats, no gaps, in
// the order the scene byte image stores them.
struct AcousticSceneParameters {
  MultibandLevel transmissionDefault = kTransmissionDefault;
  DispersionProperties dispersionDefault = kDefaultDispersionProperties;
  ReverbProperties reverbDefault = kDefaultReverbProperties;
  MultibandLevel transmissionMutation = kTransmissionDefault;
  float transmissionMutationAmount = 0.0f;
  MultibandLevel reflectivityMutation = kReflectivityDefault;
  float reflectivityMutationAmount = 0.0f;
  DispersionProperties dispersionMutation = kDefaultDispersionProperties;
  float dispersionGainAmount = 0.0f;
  float dispersionPreDelayAmount = 0.0f;
  ReverbProperties reverbMutation = kDefaultReverbProperties;
  float reverbGainAmount = 0.0f;
  float reverbPreDelayAmount = 0.0f;
  float reverbDecayAmount = 0.0f;  // blend of decayTime and both decay ratios
  MultibandLevel transmissionMaster = kUnityLevel;
  MultibandLevel reflectivityMaster = kUnityLevel;
  MultibandLevel dispersionMaster = kUnityLevel;
  MultibandLevel reverbMaster = kUnityLevel;
};
static_assert(std::is_trivially_copyable_v<AcousticSceneParameters>);
static_assert(sizeof(AcousticSceneParameters) == 61 * sizeof(float));
static_assert(offsetof(AcousticSceneParameters, dispersionDefault) == 16);
static_assert(offsetof(AcousticSceneParameters, reverbDefault) == 36);
static_assert(offsetof(AcousticSceneParameters, transmissionMutation) == 68);
static_assert(offsetof(AcousticSceneParameters, transmissionMutationAmount) == 84);
static_assert(offsetof(AcousticSceneParameters, reflectivityMutation) == 88);
static_assert(offsetof(AcousticSceneParameters, reflectivityMutationAmount) == 104);
static_assert(offsetof(AcousticSceneParameters, dispersionMutation) == 108);
static_assert(offsetof(AcousticSceneParameters, dispersionGainAmount) == 128);
static_assert(offsetof(AcousticSceneParameters, dispersionPreDelayAmount) == 132);
static_assert(offsetof(AcousticSceneParameters, reverbMutation) == 136);
static_assert(offsetof(AcousticSceneParameters, reverbGainAmount) == 168);
static_assert(offsetof(AcousticSceneParameters, reverbPreDelayAmount) == 172);
static_assert(offsetof(AcousticSceneParameters, reverbDecayAmount) == 176);
static_assert(offsetof(AcousticSceneParameters, transmissionMaster) == 180);
static_assert(offsetof(AcousticSceneParameters, reflectivityMaster) == 196);
static_assert(offsetof(AcousticSceneParameters, dispersionMaster) == 212);
static_assert(offsetof(AcousticSceneParameters, reverbMaster) == 228);

// A named set of acoustic parameters and the six element maps, keyed by
// element identifier (kind in the low three bits).
struct AcousticScene : AcousticSceneParameters {
  std::unordered_map<uint64_t, AcousticBody> bodies;
  std::unordered_map<uint64_t, AcousticRegion> regions;
  std::unordered_map<uint64_t, AcousticTile> tiles;
  std::unordered_map<uint64_t, AcousticFeature> features;
  std::unordered_map<uint64_t, AcousticRoom> rooms;
  std::unordered_map<uint64_t, AcousticBrick> bricks;
  bool inUpdate = false;        // an update batch is open: changes do not mark the scene
  bool mapEnable = false;       // the acoustic map takes part in this scene's model
  bool changed = true;          // the scene must be turned into a new model
  bool destroyPending = false;  // the scene is removed at the next collection
};

class AcousticModeler {
 public:
  explicit AcousticModeler(const FeatureConfiguration& featureConfiguration);
  ~AcousticModeler() = default;
  AcousticModeler(const AcousticModeler&) = delete;
  AcousticModeler& operator=(const AcousticModeler&) = delete;

  // Identifiers. Both counters are process-wide and shared by all modelers.
  static uint64_t GetUniqueSceneID();
  static uint64_t GetUniqueElementID(AcousticElementType type);

  // Scene lifecycle.
  QNResult CreateAcousticScene(uint64_t* sceneId);
  QNResult DestroyAcousticScene(uint64_t sceneId);
  QNResult BeginAcousticSceneUpdate(uint64_t sceneId);
  QNResult EndAcousticSceneUpdate(uint64_t sceneId);
  QNResult SetAcousticSceneMapEnable(uint64_t sceneId, bool enable);
  QNResult GetAcousticSceneMapEnable(uint64_t sceneId, bool* enable);

  // A copy of the scene record, taken under the modeler's lock.
  QNResult CopyAcousticScene(uint64_t sceneId, AcousticScene* out) const;

  // Runs fn(AcousticScene&) under the modeler's lock; the reference must not
  // outlive the call. fn must not call back into the modeler.
  template <typename Fn>
  QNResult WithAcousticScene(uint64_t sceneId, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    AcousticScene* scene = nullptr;
    const QNResult result = GetAcousticScene(sceneId, &scene);
    if (result != QNResult_Ok) return result;
    fn(*scene);
    return QNResult_Ok;
  }

  // Scene parameters. Values are checked before the scene is looked up.
  QNResult SetAcousticSceneTransmissionDefault(uint64_t sceneId, const MultibandLevel& transmission);
  QNResult GetAcousticSceneTransmissionDefault(uint64_t sceneId, MultibandLevel* transmission);
  QNResult SetAcousticSceneDispersionDefault(uint64_t sceneId, const DispersionProperties& dispersion);
  QNResult GetAcousticSceneDispersionDefault(uint64_t sceneId, DispersionProperties* dispersion);
  QNResult SetAcousticSceneReverbDefault(uint64_t sceneId, const ReverbProperties& reverb);
  QNResult GetAcousticSceneReverbDefault(uint64_t sceneId, ReverbProperties* reverb);

  QNResult SetAcousticSceneTransmissionMutation(uint64_t sceneId, const MultibandLevel& transmission, float amount);
  QNResult GetAcousticSceneTransmissionMutation(uint64_t sceneId, MultibandLevel* transmission, float* amount);
  QNResult SetAcousticSceneReflectivityMutation(uint64_t sceneId, const MultibandLevel& reflectivity, float amount);
  QNResult GetAcousticSceneReflectivityMutation(uint64_t sceneId, MultibandLevel* reflectivity, float* amount);
  QNResult SetAcousticSceneDispersionMutation(uint64_t sceneId, const DispersionProperties& dispersion,
                                              float gainAmount, float preDelayAmount);
  QNResult GetAcousticSceneDispersionMutation(uint64_t sceneId, DispersionProperties* dispersion, float* gainAmount,
                                              float* preDelayAmount);
  QNResult SetAcousticSceneReverbMutation(uint64_t sceneId, const ReverbProperties& reverb, float gainAmount,
                                          float preDelayAmount, float decayAmount);
  QNResult GetAcousticSceneReverbMutation(uint64_t sceneId, ReverbProperties* reverb, float* gainAmount,
                                          float* preDelayAmount, float* decayAmount);

  QNResult SetAcousticSceneTransmissionMaster(uint64_t sceneId, const MultibandLevel& master);
  QNResult GetAcousticSceneTransmissionMaster(uint64_t sceneId, MultibandLevel* master);
  QNResult SetAcousticSceneReflectivityMaster(uint64_t sceneId, const MultibandLevel& master);
  QNResult GetAcousticSceneReflectivityMaster(uint64_t sceneId, MultibandLevel* master);
  QNResult SetAcousticSceneDispersionMaster(uint64_t sceneId, const MultibandLevel& master);
  QNResult GetAcousticSceneDispersionMaster(uint64_t sceneId, MultibandLevel* master);
  QNResult SetAcousticSceneReverbMaster(uint64_t sceneId, const MultibandLevel& master);
  QNResult GetAcousticSceneReverbMaster(uint64_t sceneId, MultibandLevel* master);

  // ==== Acoustic elements and scene bytes =====================================
  //
  // Element operations (acoustic_element_operations.cpp). Each finds the scene
  // (0x9E110001 when absent), takes the element's kind from the low three bits
  // of its identifier (0 or 7: logged, 5; a kind the operation does not apply
  // to: 0x9E11000D), finds the element (0x9E110001) and, for a setter, stores
  // only a value that differs from the stored one; a real change marks the
  // scene changed unless an update batch is open. Values that are out of range
  // give 5; most setters check them before anything is looked up. Getters with
  // one output refuse a null one; getters with several fill each output that
  // is not null and refuse only all of them null.

  QNResult CreateAcousticElement(uint64_t sceneId, AcousticElementType type, uint64_t* elementId);
  QNResult DestroyAcousticElement(uint64_t sceneId, uint64_t elementId);

  // Every kind.
  QNResult SetAcousticElementGeometry(uint64_t sceneId, uint64_t elementId, const AcousticGeometry& geometry);
  QNResult GetAcousticElementGeometry(uint64_t sceneId, uint64_t elementId, AcousticGeometry* geometry);

  // Body, region, tile, feature. The transmission ranges follow the kind bits:
  // a region's is a multiplier (gain up to 8, bands up to 2).
  QNResult SetAcousticElementTransmissionActive(uint64_t sceneId, uint64_t elementId, bool active);
  QNResult GetAcousticElementTransmissionActive(uint64_t sceneId, uint64_t elementId, bool* active);
  QNResult SetAcousticElementTransmission(uint64_t sceneId, uint64_t elementId, const MultibandLevel& transmission);
  QNResult GetAcousticElementTransmission(uint64_t sceneId, uint64_t elementId, MultibandLevel* transmission);

  // Body, region, feature.
  QNResult SetAcousticElementReflectivityActive(uint64_t sceneId, uint64_t elementId, bool active);
  QNResult GetAcousticElementReflectivityActive(uint64_t sceneId, uint64_t elementId, bool* active);
  QNResult SetAcousticElementReflectivity(uint64_t sceneId, uint64_t elementId, const MultibandLevel& reflectivity);
  QNResult GetAcousticElementReflectivity(uint64_t sceneId, uint64_t elementId, MultibandLevel* reflectivity);

  // Region only; the values are checked after the kind.
  QNResult SetAcousticRegionTransmissionMutation(uint64_t sceneId, uint64_t elementId, const MultibandLevel& mutation,
                                                 float amount);
  QNResult GetAcousticRegionTransmissionMutation(uint64_t sceneId, uint64_t elementId, MultibandLevel* mutation,
                                                 float* amount);
  QNResult SetAcousticRegionReflectivityMutation(uint64_t sceneId, uint64_t elementId, const MultibandLevel& mutation,
                                                 float amount);
  QNResult GetAcousticRegionReflectivityMutation(uint64_t sceneId, uint64_t elementId, MultibandLevel* mutation,
                                                 float* amount);

  // Collision sound: the flag and the mutation for body, region, tile and
  // feature; the resonance and the material for body, tile and feature.
  QNResult SetAcousticElementCollisionSoundActive(uint64_t sceneId, uint64_t elementId, bool active);
  QNResult GetAcousticElementCollisionSoundActive(uint64_t sceneId, uint64_t elementId, bool* active);
  QNResult SetAcousticElementCollisionSoundResonance(uint64_t sceneId, uint64_t elementId,
                                                     const std::vector<ResonantMode>& modes, const QNVec3f& size);
  QNResult GetAcousticElementCollisionSoundResonance(uint64_t sceneId, uint64_t elementId,
                                                     std::vector<ResonantMode>* modes, QNVec3f* size);
  QNResult SetAcousticElementCollisionSoundMaterialProperties(uint64_t sceneId, uint64_t elementId,
                                                              const MaterialProperties& material);
  QNResult GetAcousticElementCollisionSoundMaterialProperties(uint64_t sceneId, uint64_t elementId,
                                                              MaterialProperties* material);
  QNResult SetAcousticElementCollisionSoundMutation(uint64_t sceneId, uint64_t elementId,
                                                    const ResonanceMutation& mutation);
  QNResult GetAcousticElementCollisionSoundMutation(uint64_t sceneId, uint64_t elementId,
                                                    ResonanceMutation* mutation);

  // Tile only.
  QNResult SetAcousticTileCollisionSoundGeometry(uint64_t sceneId, uint64_t elementId, GeometryPrimitive primitive,
                                                 const QNVec3f& dimensions);
  QNResult GetAcousticTileCollisionSoundGeometry(uint64_t sceneId, uint64_t elementId, GeometryPrimitive* primitive,
                                                 QNVec3f* dimensions);

  // Room only. Setting the dispersion or the reverb recomputes the room's
  // effective dispersion pre-delay.
  QNResult SetAcousticRoomDispersion(uint64_t sceneId, uint64_t elementId, const DispersionProperties& dispersion);
  QNResult GetAcousticRoomDispersion(uint64_t sceneId, uint64_t elementId, DispersionProperties* dispersion);
  QNResult SetAcousticRoomReverb(uint64_t sceneId, uint64_t elementId, const ReverbProperties& reverb);
  QNResult GetAcousticRoomReverb(uint64_t sceneId, uint64_t elementId, ReverbProperties* reverb);
  QNResult SetAcousticRoomReverbCrossfeed(uint64_t sceneId, uint64_t elementId, const MultibandLevel& output,
                                          const MultibandLevel& input);
  QNResult GetAcousticRoomReverbCrossfeed(uint64_t sceneId, uint64_t elementId, MultibandLevel* output,
                                          MultibandLevel* input);
  QNResult SetAcousticRoomWindowCrossfeed(uint64_t sceneId, uint64_t elementId, const MultibandLevel& output,
                                          const MultibandLevel& input);
  QNResult GetAcousticRoomWindowCrossfeed(uint64_t sceneId, uint64_t elementId, MultibandLevel* output,
                                          MultibandLevel* input);
  QNResult SetAcousticRoomPartnerCrossfeeds(uint64_t sceneId, uint64_t elementId,
                                            const std::map<uint64_t, MultibandLevel>& partners);
  QNResult GetAcousticRoomPartnerCrossfeeds(uint64_t sceneId, uint64_t elementId,
                                            std::map<uint64_t, MultibandLevel>* partners);

  // Brick only.
  QNResult SetAcousticBrickProperties(uint64_t sceneId, uint64_t elementId, AcousticBrickType type, uint64_t roomA,
                                      uint64_t roomB);
  QNResult GetAcousticBrickProperties(uint64_t sceneId, uint64_t elementId, AcousticBrickType* type, uint64_t* roomA,
                                      uint64_t* roomB);

  // Scene bytes (acoustic_scene_serialization.cpp). The scene byte image is
  // the 244-byte parameter block, six counted element sections and the
  // mapEnable byte; a saved model is the map's bytes followed by it. Readers
  // decode and check everything first and then apply it whole: bytes that are
  // short of their counts, hold an unusable value (non-finite, a decay time or
  // ratio of 0 or below, a primitive outside Box..Capsule) or an element
  // identifier that does not fit its section are refused with 5 (logged),
  // nothing changes and nothing is removed from the caller's bytes. A loaded
  // or deserialised scene is marked changed, and the element identifier
  // counter is advanced past every identifier read.

  // Appends the map's bytes and then the scene's bytes to `out`.
  QNResult SaveAcousticModel(uint64_t sceneId, std::vector<unsigned char>* out);
  // Reads a saved model from the front of `bytes` into the acoustic map and a
  // new scene, whose identifier goes to `sceneId`; bytes after it stay.
  QNResult LoadAcousticModel(std::vector<unsigned char>& bytes, uint64_t* sceneId);
  QNResult SerializeScene(uint64_t sceneId, std::vector<unsigned char>* out);
  // Reads scene bytes from the front of `in` into an existing scene: the
  // parameters are replaced, elements upserted by identifier, mapEnable set.
  QNResult DeserializeScene(uint64_t sceneId, std::vector<unsigned char>* in);
  // Replace the content of `out` with copies of the scene's bodies or rooms.
  QNResult GetAcousticBodies(uint64_t sceneId, std::unordered_map<unsigned long, AcousticBody>& out);
  QNResult GetAcousticRooms(uint64_t sceneId, std::unordered_map<unsigned long, AcousticRoom>& out);

 private:
  // Runs fn(scene, record) on the element under the lock when the kind bits
  // name one of kKinds; fn returns true when it changed the record, which
  // marks the scene. valuesOk false gives 5 once the kind is known to apply
  // (for the setters that check their values after the kind). The unknown-kind
  // message is logged after the lock is released.
  template <AcousticElementType... kKinds, typename Fn>
  QNResult OnElement(const char* operation, uint64_t sceneId, uint64_t elementId, bool valuesOk, Fn&& fn);
  // Moves the element identifier counter past `elementId` (never back).
  static void AdvanceElementIdsPast(uint64_t elementId);

 public:
  // ==== End of acoustic elements and scene bytes ==============================

  // The acoustic map. SetAcousticMap applies the map at the front of `bytes`
  // and removes the bytes it read; a map that is short of its counts or holds
  // an unusable record is dropped whole (logged, nothing changes, bytes kept)
  // and 0 is still returned, so the caller does not fetch the same map again.
  QNResult SetAcousticMap(std::vector<unsigned char>& bytes);
  // As SetAcousticMap without marking any scene; a dropped map gives 5.
  QNResult DeserializeMap(std::vector<unsigned char>* bytes);
  // Appends the three map sections to `out`.
  QNResult SerializeMap(std::vector<unsigned char>* out) const;
  QNResult IsAcousticMapInUse(bool* inUse) const;
  // A copy of the acoustic map, taken under the modeler's lock.
  QNResult CopyAcousticMap(AcousticMap* out) const;

  // Model updates (render thread, once per block).
  //
  // Fills `changed` with the scenes marked changed and `destroyed` with the
  // scenes marked for destruction, each in ascending scene identifier, and
  // erases the destroyed scenes from the store. A destroyed scene is not
  // listed as changed. `changed` flags stay set until the scene's model is
  // generated. Either pointer null: QNResult_InvalidParam, nothing changed.
  QNResult GetChangedAcousticScenes(std::vector<uint64_t>* changed, std::vector<uint64_t>* destroyed);

  // Builds a new immutable model of the scene and stores it in *model,
  // releasing what it held. The scene's `changed` flag is cleared in the same
  // locked step that copies the scene, so a change made while the model is
  // being built marks the scene again for the next update. Unknown scene:
  // *model is emptied and QNAudioResult_HandleNotFound returned; null model:
  // QNResult_InvalidParam.
  QNResult GenerateAcousticModel(uint64_t sceneId, AcousticModelPtr* model);

  // Fills the dispersion and reverb of a diffusion zone from base values,
  // blended toward the scene's mutations by its amounts and scaled by its
  // masters (gains only). The dispersion pre-delay is kept at least 0.01 s
  // below the reverb pre-delay at both ends of the blend. Null zone: nothing.
  static void SetDiffusionZoneDispersionAndReverb(DiffusionZone* zone, const AcousticSceneParameters& scene,
                                                  const DispersionProperties& dispersion,
                                                  const ReverbProperties& reverb);

 private:
  // Finds a scene by identifier. The caller holds mutex_ and must not keep the
  // pointer past its release: collection erases destroyed scenes.
  QNResult GetAcousticScene(uint64_t sceneId, AcousticScene** scene);
  AcousticScene* FindScene(uint64_t sceneId);
  const AcousticScene* FindScene(uint64_t sceneId) const;
  // Sets `changed` unless an update batch is open. The caller holds mutex_.
  static void MarkChanged(AcousticScene& scene);
  QNResult ApplyMapBytes(std::vector<unsigned char>& bytes, bool markScenes, const char* operation);

  // Looks the scene up under the lock; when unchanged(scene) is false, runs
  // store(scene) and marks the scene changed.
  template <typename Unchanged, typename Store>
  QNResult ChangeScene(uint64_t sceneId, Unchanged unchanged, Store store);
  // Looks the scene up under the lock and runs copy(scene).
  template <typename Copy>
  QNResult ReadScene(uint64_t sceneId, Copy copy) const;

  AcousticMap acousticMap;
  std::unordered_map<uint64_t, AcousticScene> scenes;
  const FeatureConfiguration& featureConfiguration;

  mutable std::mutex mutex_;

  static std::atomic<uint64_t> next_scene_id;
  static std::atomic<uint64_t> next_id_high_bits;
};

}  // namespace Ondrel::KIV3
