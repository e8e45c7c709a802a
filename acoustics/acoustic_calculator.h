#pragma once
// The propagation calculator. It holds the current acoustic model of every
// scene, the listener's head, the cluster and reverb identifiers handed to each
// model and the per-model dispersion state, and turns them into what the
// renderer needs each block: the requested dispersion clusters and reverbs,
// the reverbs' output mixes, and for every point source its images (the direct
// path and the reflection or dispersion images with their ray-cast legs) and
// its reverb sends.
//
// Threading: everything except the head belongs to the rendering thread (the
// model store, the used-scene set, the pending removals, the identifier maps
// and the dispersion state). The head is written by the application's threads
// and read here through lock-free snapshots.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acoustics/acoustic_elements.h"
#include "acoustics/acoustic_head.h"
#include "acoustics/acoustic_model.h"
#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_positions.h"
#include "acoustics/binaural_settings.h"
#include "acoustics/feature_configuration.h"
#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"

namespace Ondrel::KIV3 {

// The transmission of the model at a point, for one source calculation.
class TransmissionQuery;

// a + (b - a) * t on every float of the record.
inline MultibandLevel Lerp(const MultibandLevel& a, const MultibandLevel& b, float t) {
  return MultibandLevel{a.gain + (b.gain - a.gain) * t, a.lf + (b.lf - a.lf) * t, a.mf + (b.mf - a.mf) * t,
                        a.hf + (b.hf - a.hf) * t};
}
inline DispersionProperties Lerp(const DispersionProperties& a, const DispersionProperties& b, float t) {
  return DispersionProperties{Lerp(a.gain, b.gain, t), a.preDelay + (b.preDelay - a.preDelay) * t};
}
inline ReverbProperties Lerp(const ReverbProperties& a, const ReverbProperties& b, float t) {
  return ReverbProperties{Lerp(a.gain, b.gain, t), a.preDelay + (b.preDelay - a.preDelay) * t,
                          a.decayTime + (b.decayTime - a.decayTime) * t,
                          a.decayTimeLFRatio + (b.decayTimeLFRatio - a.decayTimeLFRatio) * t,
                          a.decayTimeHFRatio + (b.decayTimeHFRatio - a.decayTimeHFRatio) * t};
}

// A small ordered set of scene identifiers kept in a sorted vector, so that
// inserting into it after a clear does not allocate once its capacity has
// grown to the number of scenes in use.
class SceneIdSet {
 public:
  void Reserve(size_t n) { ids_.reserve(n); }
  void Insert(uint64_t id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) ids_.insert(it, id);
  }
  bool Contains(uint64_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  void Clear() { ids_.clear(); }
  bool Empty() const { return ids_.empty(); }
  size_t Size() const { return ids_.size(); }
  auto begin() const { return ids_.begin(); }
  auto end() const { return ids_.end(); }

 private:
  std::vector<uint64_t> ids_;
};

class AcousticCalculator {
 public:
  // Dispersion state of one model: its current dispersion level and its two
  // clusters, index -> (cluster identifier, delay requested in the last block
  // in seconds; -1 before the first request).
  struct DispersionSettings {
    MultibandLevel level = kDefaultDispersionLevel;
    std::map<uint32_t, std::pair<uint64_t, float>> clusters;
  };
  // Per scene: diffusion-zone key -> reverb identifier. The listener-blended
  // reverb of a map model sits under kNullDiffusionZoneID.
  using ZoneReverbIds = std::unordered_map<uint64_t, uint64_t>;
  using ReverbIdMap = std::unordered_map<uint64_t, ZoneReverbIds>;

  static constexpr MultibandLevel kDefaultDispersionLevel{0.25f, 1.0f, 1.0f, 1.0f};
  static constexpr uint32_t kClusterCount = 2;

  AcousticCalculator(AcousticModeler& modeler, const FeatureConfiguration& featureConfiguration);
  ~AcousticCalculator() = default;
  AcousticCalculator(const AcousticCalculator&) = delete;
  AcousticCalculator& operator=(const AcousticCalculator&) = delete;

  // ---- Head pose (any thread) ----------------------------------------------

  // The head's result: QNResult_InvalidParam for an invalid pose, nothing changed.
  QNResult SetHeadpose(const QNTransform& pose);
  // Null out: QNResult_InvalidParam.
  QNResult GetHeadpose(QNTransform* out) const;
  // Takes effect at the next SetHeadpose. Returns QNResult_Ok.
  QNResult DisableHeadposeAdjustment(bool disable);
  bool GetDisableHeadposeAdjustment() const;
  static QNResult GetHeadposeRelativeEarPositions(QNVec3f* left, QNVec3f* right);
  // Rotation of an ambisonic source's field into the head frame. Null out:
  // QNResult_InvalidParam.
  QNResult CalculateAmbisonicSource(const AmbisonicSourceProperties& properties, QNQuaternionf* out) const;
  // Direction-averaged level of a radiation pattern. Null out: QNResult_InvalidParam.
  static QNResult CalculateEmanation(const DualConeRadiationProperties& radiation, MultibandLevel* out);
  const AcousticHead& GetHead() const { return head; }

  // ---- Configuration -------------------------------------------------------

  // Sets the per-band step of the ear-transmission smoothing for a rate x:
  // after 200 / x blocks (gain and lf), 140 / x (mf) or 80 / x (hf) a tenth of
  // the distance to the target remains. x = 0 freezes the smoothing (all 0);
  // a negative x, or one so large that fewer than 0.1 blocks would be needed,
  // gives 1 (no smoothing). A NaN rate returns QNResult_InvalidParam and keeps
  // the coefficients.
  QNResult InitializeSlewRate(float x);
  MultibandLevel GetSlewCoefficients() const { return slewCoefficients; }
  const FeatureConfiguration& GetFeatureConfiguration() const { return featureConfiguration; }

  // ---- Models (rendering thread) -------------------------------------------

  // *model becomes one more owner of the scene's model, 0; without a model it
  // is emptied and QNResult_InvalidParam returned (not logged). Null model:
  // QNResult_InvalidParam.
  QNResult GetAcousticModel(uint64_t sceneId, AcousticModelPtr* model) const;
  // The scene's model without taking a reference, or null. Valid until the
  // next UpdateAcousticModels.
  const AcousticModel* FindAcousticModel(uint64_t sceneId) const;

  // Brings the model store up to date with the modeler's scenes: regenerates
  // changed scenes, hands new models their cluster and reverb identifiers and
  // removes the models of destroyed scenes once no point source used them in
  // the last block. Called first in every block. Always QNResult_Ok.
  QNResult UpdateAcousticModels();

  // Process-wide identifier counters, each from 1; 0 is never handed out.
  static uint64_t GetUniqueClusterID();
  static uint64_t GetUniqueReverbID();

  // ---- State read by the image calculation (rendering thread) --------------

  // Records that a point-source calculation of this block used the scene.
  void MarkSceneUsed(uint64_t sceneId) { usedScenes.Insert(sceneId); }
  const SceneIdSet& GetUsedScenes() const { return usedScenes; }
  const std::vector<uint64_t>& GetPendingRemovals() const { return pendingRemovals; }

  // These read without inserting; a missing entry gives the value a new entry
  // would have had.
  const DispersionSettings* FindDispersionSettings(uint64_t sceneId) const;
  // Default kDefaultDispersionLevel.
  MultibandLevel GetDispersionLevel(uint64_t sceneId) const;
  // (cluster identifier, last delay) of cluster `index`; default (0, 0).
  std::pair<uint64_t, float> GetDispersionCluster(uint64_t sceneId, uint32_t index) const;
  // Reverb identifier of a zone key of the scene; default 0 (names no reverb).
  uint64_t GetReverbId(uint64_t sceneId, uint64_t zoneKey) const;
  const ReverbIdMap& GetReverbIds() const { return reverbIds; }

  // ---- Requested clusters and reverbs (rendering thread) -------------------

  // Lists, for every model in ascending scene identifier, its two dispersion
  // clusters and its reverbs with their crossfeeds, and refreshes each model's
  // dispersion level and its clusters' last delays. Entries already in
  // `reverbs` are reused in place so that their crossfeed storage is kept.
  // Either pointer null: QNResult_InvalidParam.
  QNResult GetRequestedClustersAndReverbs(std::vector<SpatialClusterSettings>* clusters,
                                          std::vector<SpatialReverbSettings>* reverbs);
  // Dispersion level and the dispersion and reverb pre-delays of a scene's
  // model (per-zone reverbs). No model: logged, the lookup's code, outputs
  // untouched. A null output: QNResult_InvalidParam.
  QNResult CalculateDispersionPropertiesForModel(uint64_t sceneId, MultibandLevel* level, float* dispersionPreDelay,
                                                 float* reverbPreDelay);
  // Appends the model's two clusters spanning the interval from the
  // dispersion to the reverb pre-delay and stores their delays as the last
  // delays. Null clusters: QNResult_InvalidParam.
  QNResult CalculateDispersionClusterSettingsForModel(uint64_t sceneId, float dispersionPreDelay, float reverbPreDelay,
                                                      std::vector<SpatialClusterSettings>* clusters);

  // Fills the 22 output mixes of every reverb for the reverb layout mode.
  // Null reverbs: QNResult_InvalidParam.
  QNResult CalculateReverbOutputMixes(std::vector<SpatialReverbSettings>* reverbs) const;

  // ---- Point-source images (rendering thread, once per source per block) ---

  // Rebuilds a point source's images and reverb sends for this block.
  //
  // images receives the direct path (identifier 0) first, then, by
  // indirectImageMode, four reflection images (2), six dispersion images in
  // the scene's two clusters (any other mode above 0) or nothing (0 or less,
  // read as a signed word). Every indirect image carries its path signature and
  // its ray-cast legs: leg 0 from the left ear, leg 1 from the right ear, and
  // for reflections a third from the reflection point to the source. An image
  // whose signature matches one of previous_images keeps that image's
  // identifier and its leg answers, which (unless the obstruction override is
  // (1, 1, 1, 1)) scale its levels; every other indirect image takes the next
  // identifier from next_image_id, and *out_next_image_id receives the next
  // free one. previous_images may be the very list passed as images.
  //
  // properties is read, and its ear transmission is smoothed and stored there
  // (transmissionLeft, transmissionRight, resetTransmission). reverb_sends
  // receives one send toward the scene's reverb under the one-zone layouts.
  // limits are not consulted. The scene is marked used for this block.
  //
  // Both lists are refilled in place: once they have grown, a source whose
  // image count does not change causes no allocation.
  //
  // Failures leave both lists empty, *out_next_image_id and the stored
  // transmission unchanged and the scene unmarked: a scene without a model
  // (logged, QNResult_InvalidParam), a failed transmission query at an ear's
  // hit point (its code), a null output pointer (QNResult_InvalidParam, lists
  // untouched).
  QNResult CalculatePointSource(uint64_t scene_id, PointSourceProperties& properties,
                                const SourceCalculationLimits& limits,
                                const std::vector<PointSourceImage>& previous_images, uint64_t next_image_id,
                                uint64_t* out_next_image_id, std::vector<PointSourceImage>* images,
                                std::vector<ReverbSendSettings>* reverb_sends);

  // The direct path from p (the source relative to the head centre, in its
  // frame): binaural settings, ear levels level * transmission and, for a
  // directional source that does not face the listener, the radiation toward
  // each ear (source_frame maps world points into the source's frame). The
  // smaller ear delay is taken out of both and written to *out_common_delay;
  // delay is the mean of the remaining ear delays, pan's level the mean of the
  // ear levels.
  void CalculateDirectPathImage(const Vec3& p, bool directional, bool billboarding,
                                const DistanceProperties& distance, const DualConeRadiationProperties& radiation,
                                const MultibandLevel& level, const MultibandLevel& transmission_left,
                                const MultibandLevel& transmission_right, const Mat& source_frame,
                                PointSourceImageSettings& settings, float* out_common_delay) const;
  // A reflection at the world point: heard as a source there, delayed by the
  // extra path from the source (source_world) to the point minus the direct
  // path's common delay, scaled by level and, when directional, by the
  // radiation toward the point.
  void CalculateReflectionImage(const Vec3& point, const Vec3& source_world, bool directional,
                                const DistanceProperties& distance, const DualConeRadiationProperties& radiation,
                                const MultibandLevel& level, const Mat& source_frame, float direct_delay,
                                PointSourceImageSettings& settings) const;
  // A dispersion image of the source at p: its azimuth turned by a1 for a
  // source at the listener, blending to a2 at 20 m or farther, at a distance
  // set by the factor f; one feed with the cluster's delay, level * emanation
  // and the distance gain of the path the delay stands for. Writes the image's
  // world position to *out_world_position.
  void CalculateDispersionImage(const Vec3& p, float delay, float a1, float a2, float f,
                                const PointSourceProperties& properties, const MultibandLevel& level,
                                Vec3* out_world_position, PointSourceImageSettings& settings) const;
  // Late-reverb level of a source at distance d: the reverb's decay over the
  // travel time and the pre-delay beyond 10 ms (60 dB per decay time), and the
  // band factors exp((1 - ratio) / ratio) of the two decay ratios. Always
  // QNResult_Ok; a null out: QNResult_InvalidParam.
  static QNResult CalculateReverbDistanceAttenuation(float distance, const ReverbProperties& reverb,
                                                     MultibandLevel* out);
  // True when the inner cone is narrower than the sphere and the outer gain
  // differs from (1, 1, 1, 1) in some component.
  static bool IsSourceDirectional(const DualConeRadiationProperties& radiation);

  // ---- Acoustic properties at a position -----------------------------------

  template <GeometryPrimitive P>
  static QNResult IsPositionWithinBounds(const QNVec3f& dimensions, const QNTransform& transform,
                                         const Vec3& position, bool* inside) {
    return AcousticPositions::IsPositionWithinBounds<P>(dimensions, transform, position, inside);
  }
  static QNResult IsPositionInAcousticGeometry(const AcousticGeometry& geometry, const Vec3& position, bool* inside) {
    return AcousticPositions::IsPositionInAcousticGeometry(geometry, position, inside);
  }
  static QNResult GetTransmissionAtPosition(const AcousticModel& model, const Vec3& position, MultibandLevel* out) {
    return AcousticPositions::GetTransmissionAtPosition(model, position, out);
  }
  static QNResult ApplyRegionReflectivityAtPosition(const AcousticModel& model, const Vec3& position,
                                                    MultibandLevel level, MultibandLevel* out) {
    return AcousticPositions::ApplyRegionReflectivityAtPosition(model, position, level, out);
  }
  static MultibandLevel LerpBands(const MultibandLevel& a, const MultibandLevel& b, const MultibandLevel& t) {
    return AcousticPositions::LerpBands(a, b, t);
  }
  // The resonating object at position in the model of scene_id. Null found or
  // out: QNResult_InvalidParam. A scene without a model: logged at level 1,
  // QNResult_InvalidParam. element_id and out_element_id are accepted and not
  // used.
  QNResult GetResonatorPropertiesAtPosition(uint64_t scene_id, uint64_t element_id, const Vec3& position,
                                            bool* found, ResonatorProperties* out, uint64_t* out_element_id) const;

  // ---- Binaural settings -----------------------------------------------------

  static void CalculateBinauralSettings(const Vec3& position, const DistanceProperties& distance,
                                        PointSourceImageSettings& settings) {
    BinauralSettings::CalculateBinauralSettings(position, distance, settings);
  }
  static void CalculateBinauralPanVectorsItdNearFieldGains(float d, const Vec3& u, bool near_field, Vec3* pan_left,
                                                           Vec3* pan_right, float* itd, float* gain_left,
                                                           float* gain_right, float* lf_left, float* lf_right,
                                                           float* hf_left, float* hf_right) {
    BinauralSettings::CalculateBinauralPanVectorsItdNearFieldGains(d, u, near_field, pan_left, pan_right, itd,
                                                                   gain_left, gain_right, lf_left, lf_right, hf_left,
                                                                   hf_right);
  }
  static float DistanceGain(const DistanceProperties& distance, float d) {
    return BinauralSettings::DistanceGain(distance, d);
  }
  static MultibandLevel Radiation(const DualConeRadiationProperties& radiation, const Vec3& v) {
    return BinauralSettings::Radiation(radiation, v);
  }
  // The reverb properties of the diffusion zone that reverb_id was handed to.
  // QNResult_InvalidParam when no zone of a current model has it (the
  // listener-blended reverb names no zone) or out is null.
  QNResult GetReverbPropertiesFromReverbID(uint64_t reverb_id, ReverbProperties* out) const {
    return BinauralSettings::GetReverbPropertiesFromReverbID(reverbIds, models, reverb_id, out);
  }

 private:
  // Dispersion gain and pre-delays, and the reverb, of a listener position.
  struct ZoneBlend {
    MultibandLevel dispersionGain;
    float dispersionPreDelay;
    ReverbProperties reverb;
  };

  QNResult DispersionPropertiesForModel(uint64_t sceneId, const HeadFrames& frames, MultibandLevel* level,
                                        float* dispersionPreDelay, float* reverbPreDelay);
  // Blend of the zones of the voxels nearest to the listener; false when no
  // voxel names a zone of the model.
  bool BlendNearestVoxels(const AcousticModel& model, const Vec3& listener, ZoneBlend* out) const;
  DispersionSettings& DispersionSettingsForRequest(uint64_t sceneId);

  // The image operations on one snapshot of the head, so that every transform
  // and ear position of a calculation belongs to the same pose.
  void DirectPathImage(const HeadFrames& frames, const Vec3& p, bool directional, bool billboarding,
                       const DistanceProperties& distance, const DualConeRadiationProperties& radiation,
                       const MultibandLevel& level, const MultibandLevel& transmission_left,
                       const MultibandLevel& transmission_right, const Mat& source_frame,
                       PointSourceImageSettings& settings, float* out_common_delay) const;
  void ReflectionImage(const HeadFrames& frames, const Vec3& point, const Vec3& source_world, bool directional,
                       const DistanceProperties& distance, const DualConeRadiationProperties& radiation,
                       const MultibandLevel& level, const Mat& source_frame, float direct_delay,
                       PointSourceImageSettings& settings) const;
  void DispersionImage(const HeadFrames& frames, const Vec3& p, float delay, float a1, float a2, float f,
                       const PointSourceProperties& properties, const MultibandLevel& level,
                       Vec3* out_world_position, PointSourceImageSettings& settings) const;
  // Scales an indirect image by the leg answers it carries, the transmission
  // at each hit point coming from the source's query of the model.
  void ApplyLegAnswers(TransmissionQuery& query, const MultibandLevel& override, PointSourceImage& image) const;
  // What the transmission queries of the point-source calculations remember
  // from one calculation to the next: the answer at the last point and the
  // leg factors of the last list of answers, valid for the model and the
  // scene-state generation named.
 public:
  struct TransmissionMemory {
    static constexpr size_t kMaxAnswers = 4;
    const AcousticModel* model = nullptr;
    uint64_t generation = 0;
    bool point_known = false;
    uint32_t point_bits[3] = {};
    MultibandLevel point_answer;
    bool factors_known = false;
    size_t factor_answer_count = 0;
    Obstruction factor_answers[kMaxAnswers];
    MultibandLevel factor_override;
    MultibandLevel factors[3];
  };

 private:
  // What the point-source calculation reads of a scene's state: its model,
  // dispersion level, clusters and one reverb identifier. Valid while
  // generation equals sceneStateGeneration, which every change of the model
  // store, the dispersion state or the reverb identifiers advances.
  struct SceneLookup {
    uint64_t generation = 0;
    uint64_t scene_id = 0;
    const AcousticModel* model = nullptr;
    MultibandLevel dispersion_level;
    std::pair<uint64_t, float> clusters[kClusterCount];
    bool reverb_known = false;
    uint64_t reverb_zone_key = 0;
    uint64_t reverb_id = 0;
  };
  // The lookup of scene_id, refreshed when it is not valid for it.
  SceneLookup& LookUpScene(uint64_t scene_id);
  // CalculateReverbDistanceAttenuation, remembering the band factors of the
  // last pair of decay ratios.
  MultibandLevel ReverbDistanceAttenuation(float distance, const ReverbProperties& reverb);
  void AssignIdentifiers(uint64_t sceneId, const AcousticModel& model);
  void RemoveModel(uint64_t sceneId);

  std::map<uint64_t, AcousticModelPtr> models;
  SceneIdSet usedScenes;
  std::vector<uint64_t> pendingRemovals;
  AcousticHead head;
  AcousticModeler& modeler;
  const FeatureConfiguration& featureConfiguration;
  MultibandLevel slewCoefficients{1.0f, 1.0f, 1.0f, 1.0f};
  std::unordered_map<uint64_t, DispersionSettings> dispersionSettings;
  ReverbIdMap reverbIds;

  // Scratch lists of the model update, kept for their capacity.
  std::vector<uint64_t> changedScenes;
  std::vector<uint64_t> destroyedScenes;
  // The previous image list of a source, copied when the caller passes the
  // list that is being rebuilt. Never shrunk, so that its images keep the
  // storage of their legs, answers and signatures.
  std::vector<PointSourceImage> previousImagesCopy;
  // The head's frames as the last point-source calculation read them, and
  // the stamp of that read.
  HeadFrames pointSourceFrames{};
  AcousticHead::FrameStamp pointSourceFrameStamp;
  // exp((1 - ratio) / ratio) of the low and high decay ratios whose bits are
  // kept beside them.
  uint64_t sceneStateGeneration = 1;
  SceneLookup sceneLookup;
  TransmissionMemory transmissionMemory;
  bool reverbBandFactorsValid = false;
  uint32_t reverbBandRatioBits[2] = {};
  float reverbBandFactors[2] = {};

  static std::atomic<uint64_t> next_cluster_id;
  static std::atomic<uint64_t> next_reverb_id;
};

}  // namespace Ondrel::KIV3
