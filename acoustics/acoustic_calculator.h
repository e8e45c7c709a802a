#pragma once
// The propagation calculator. It holds the current acoustic model of every
// scene, the listener's head, the cluster and reverb identifiers handed to each
// model and the per-model dispersion state, and turns them into what the
// renderer needs each block: the requested dispersion clusters and reverbs and
// the reverbs' output mixes. The per-source image calculation builds on the
// same state.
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

#include "acoustics/acoustic_head.h"
#include "acoustics/acoustic_model.h"
#include "acoustics/acoustic_modeler.h"
#include "acoustics/feature_configuration.h"
#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"

namespace Ondrel::KIV3 {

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

  static std::atomic<uint64_t> next_cluster_id;
  static std::atomic<uint64_t> next_reverb_id;
};

}  // namespace Ondrel::KIV3
