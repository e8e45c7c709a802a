#pragma once
// The in-process engine of the app-hosted mode: point sources with their
// delay lines and parameters, ambisonic sources, and the per-block render
// that turns them into one limited block of interleaved stereo at 48000 Hz,
// with the ray-cast exchange between blocks.
//
// Storage: point sources live in slots numbered from 0 that are only ever
// appended and never move; identifiers (shared with ambisonic sources, from
// one process-wide counter) map to slots; a removed source's slot goes on a
// stack and the slot freed last is reused first. A destroyed point source
// keeps rendering until its delay line has flushed (its last 4800 frames);
// the render call then removes it.
//
// Threading (docs/concurrency.md): host audio threads write input and
// parameters, the application's thread sets scenes and exchanges ray casts,
// and the render call runs on its own thread, all at the same time. Locks,
// outer first: the render mutex, the point-source-map mutex, one mutex per
// point source. The ambisonic store's mutex is never held with either of the
// first two.
//  - Input is handed over by block: WritePointSourceInput copies the block
//    into the source's staging buffer (a second write before the next render
//    adds into it); the render call moves it into the delay line, which only
//    the render thread touches.
//  - Parameters are written into the source's control record under its
//    mutex; the render call takes one snapshot per block before the
//    calculator runs. The smoothed ear transmission stays on the render side.
//  - Setters and getters hold the point-source-map mutex for the whole
//    operation, so a source found by identifier cannot be removed or reused
//    under its caller; removal and reuse hold the render mutex and the map
//    mutex.
//  - The ray-cast lists and every source's images, sends and delay line are
//    guarded by the render mutex. One thread renders at a time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/feature_configuration.h"
#include "acoustics/propagation_records.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"
#include "render/ambisonic_decoder.h"
#include "render/ambisonic_sources.h"
#include "render/comptroller.h"
#include "render/spatial_filter_bank.h"
#include "render/spatial_renderer.h"
#include "render/spatial_source.h"

namespace Ondrel::KIV3 {

// One leg of one image of one point source for the application to test
// against its geometry. Copied byte for byte into the scripts' array.
struct RaycastRequest {
  uint64_t source_id = kInvalidSourceId;
  uint64_t image_id = 0;  // never the direct path (0)
  uint32_t leg_index = 0;  // position of the leg in the image's list of legs
  Ray ray;                 // start and end point, metres
};
static_assert(sizeof(RaycastRequest) == 48);
static_assert(offsetof(RaycastRequest, image_id) == 8);
static_assert(offsetof(RaycastRequest, leg_index) == 16);
static_assert(offsetof(RaycastRequest, ray) == 20);

// The application's answer for one request; the engine reads the identifiers,
// the leg index and the obstruction.
struct RaycastResult {
  uint64_t source_id = kInvalidSourceId;
  uint64_t image_id = 0;
  uint32_t leg_index = 0;
  Ray ray;
  Obstruction obstruction;
};
static_assert(sizeof(RaycastResult) == 64);
static_assert(offsetof(RaycastResult, obstruction) == 44);

class Spatializer {
 public:
  static constexpr uint32_t kMinFrames = 111;
  static constexpr uint32_t kMaxFrames = 4800;
  static constexpr float kMaxGain = 8.0f;
  static constexpr uint32_t kSampleRate = 48000;

  // frames is the block length of every input and output block, 111 to 4800.
  // Another length is logged (level 1) and refused: the engine then renders
  // nothing and takes no input (RenderSpatialOutput, WritePointSourceInput and
  // ProcessAmbisonicSourceInput return QNAudioResult_InternalConfigError and
  // touch no buffer), and GetFrames gives the nearest supported length, for
  // which its parts are built. calculator must outlive the engine. Builds the
  // planner with its unit pools and the output stage.
  Spatializer(uint32_t frames, AcousticCalculator* calculator, FeatureConfiguration& feature_configuration);
  ~Spatializer();
  Spatializer(const Spatializer&) = delete;
  Spatializer& operator=(const Spatializer&) = delete;

  uint32_t GetFrames() const { return frames; }
  // False when the engine was built for a block length outside 111..4800.
  bool IsBlockLengthSupported() const { return block_length_supported_; }
  // Number of completed render calls.
  uint64_t GetSliceCounter() const { return slice_counter.load(std::memory_order_acquire); }

  // ---- Engine --------------------------------------------------------------

  // The output stage's look-ahead plus 50 frames, in whole microseconds: 9041.
  // Null: InvalidParam.
  static QNResult GetLatency(uint32_t* latency_usec);
  // One block into out_buffer (2 * frames floats, left first). Null:
  // QNResult_InvalidParam and nothing happens. Otherwise always QNResult_Ok.
  QNResult RenderSpatialOutput(float* out_buffer);

  // The requests of the last render call, handed over once: a second call
  // before the next render call yields an empty list. Null: InvalidParam.
  QNResult GetRaycastRequests(std::vector<RaycastRequest>* out_requests);
  // Queues answers for the next render call. Only the newest answer per leg
  // (source, image, leg index) is kept, so the queue stays bounded while no
  // render call consumes it. An answer whose factor is not within [0, 1] is
  // refused (logged) and leaves an earlier answer for its leg in place.
  QNResult SetRaycastResults(const std::vector<RaycastResult>& results);
  // Answers queued for the next render call.
  size_t GetPendingRaycastResultCount();

  // ---- Point sources -------------------------------------------------------

  // The next identifier of the process (shared by point and ambisonic sources
  // of every engine); the first is 0.
  static uint64_t GetUniqueSourceID();

  // The record in the identifier's slot, or null. The record belongs to the
  // render call (its parameters are the render call's snapshot): read it only
  // while no render call runs.
  PointSource* GetPointSourceFromID(uint64_t id);
  const PointSource* GetPointSourceFromID(uint64_t id) const;

  QNResult CreatePointSource(uint64_t scene_id, uint64_t* out_id);
  // Marks the source for removal; it renders on until its delay line flushed.
  QNResult DestroyPointSource(uint64_t id);
  // One block of frames samples, or null for a block of silence. Staged for
  // the next render call; a second write before it adds into the block. NaN
  // and infinite samples are taken as 0, with a warning when the source's
  // input turns non-finite (a block none of whose writes held them, a null
  // one included, ends the run); the result stays QNResult_Ok.
  QNResult WritePointSourceInput(uint64_t id, const float* mono_buffer);

  QNResult SetPointSourceAcousticScene(uint64_t id, uint64_t scene_id);
  QNResult GetPointSourceAcousticScene(uint64_t id, uint64_t* out_scene_id);

  QNResult SetPointSourceGain(uint64_t id, float gain);
  QNResult GetPointSourceGain(uint64_t id, float* out_gain);
  QNResult SetPointSourceHeadRelative(uint64_t id, bool head_relative);
  QNResult GetPointSourceHeadRelative(uint64_t id, bool* out_head_relative);
  QNResult SetPointSourcePosition(uint64_t id, const QNVec3f& position);
  QNResult GetPointSourcePosition(uint64_t id, QNVec3f* out_position);
  QNResult SetPointSourceOrientation(uint64_t id, const QNQuaternionf& orientation);
  QNResult GetPointSourceOrientation(uint64_t id, QNQuaternionf* out_orientation);
  QNResult SetPointSourceBillboarding(uint64_t id, bool is_billboarding);
  QNResult GetPointSourceBillboarding(uint64_t id, bool* out_is_billboarding);
  QNResult SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear, const Obstruction& right_ear);
  // Fills each output that is not null; both null: InvalidParam.
  QNResult GetPointSourceObstruction(uint64_t id, Obstruction* out_left_ear, Obstruction* out_right_ear);
  QNResult SetPointSourceObstructionOverride(uint64_t id, const MultibandLevel& override);
  QNResult GetPointSourceObstructionOverride(uint64_t id, MultibandLevel* out_override);
  QNResult SetPointSourceDistanceProperties(uint64_t id, const DistanceProperties& properties);
  QNResult GetPointSourceDistanceProperties(uint64_t id, DistanceProperties* out_props);
  // Also recomputes the source's emanation level.
  QNResult SetPointSourceRadiationProperties(uint64_t id, const DualConeRadiationProperties& properties);
  QNResult GetPointSourceRadiationProperties(uint64_t id, DualConeRadiationProperties* out_props);
  QNResult SetPointSourceDirectLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceDirectLevel(uint64_t id, MultibandLevel* out_level);
  QNResult SetPointSourceIndirectLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceIndirectLevel(uint64_t id, MultibandLevel* out_level);
  QNResult SetPointSourceReflectionsSendLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceReflectionsSendLevel(uint64_t id, MultibandLevel* out_level);
  QNResult SetPointSourceDispersionSendLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceDispersionSendLevel(uint64_t id, MultibandLevel* out_level);
  QNResult SetPointSourceReverbSendLevel(uint64_t id, const MultibandLevel& level);
  QNResult GetPointSourceReverbSendLevel(uint64_t id, MultibandLevel* out_level);

  // Planner settings: no log lines; an unknown identifier gives
  // QNAudioResult_HandleNotFound silently.
  QNResult SetPointSourceBinauralResolution(uint64_t id, bool binaural_resolution);
  QNResult SetPointSourceRampCulledImages(uint64_t id, bool ramp_culled_images);
  QNResult SetPointSourceMaxNumberImages(uint64_t id, uint32_t max_number_images);
  QNResult SetPointSourceNumImagesBeforeCluster(uint64_t id, uint32_t num_images_before_cluster);
  // A set that differs from the stored one is stored and overrides the
  // planner's own choice from then on.
  QNResult SetPointSourceClusterMixConfig(uint64_t id, VirtualSpeakerSet cluster_mix_config);

  // ---- Engine-wide settings and counts --------------------------------------

  // Handed to the planner for every reverb unit from the next block on.
  QNResult SetReverbLowEndCoherence(bool enable, bool filter, float mix, float frequency);
  // Cluster and reverb units lent out to this block's clusters and reverbs
  // (each pointer may be null).
  void GetUnitCounts(uint32_t* out_cluster_units, uint32_t* out_reverb_units);
  // Each pointer may be null; counts truncated to 32 bits.
  QNResult GetSourceCounts(uint32_t* out_point_slots, uint32_t* out_point_ids, uint32_t* out_free_point_slots,
                           uint32_t* out_ambisonic_slots, uint32_t* out_ambisonic_ids,
                           uint32_t* out_free_ambisonic_slots) const;
  // level is the natural logarithm of an amplitude: "%.1fdB" of level * 8.685889.
  static std::string LogToDBString(float level);

  // ---- Ambisonic sources ---------------------------------------------------

  QNResult CreateAmbisonicSource(uint64_t* out_id);
  QNResult DestroyAmbisonicSource(uint64_t id);
  // ambisonic_buffer: frames frames of W Y Z X; null mixes nothing.
  QNResult ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer);
  AmbisonicSource* GetAmbisonicSourceFromID(uint64_t id);
  const AmbisonicSource* GetAmbisonicSourceFromID(uint64_t id) const;
  QNResult SetAmbisonicSourceGain(uint64_t id, float gain);
  QNResult GetAmbisonicSourceGain(uint64_t id, float* out_gain);
  QNResult SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative);
  QNResult GetAmbisonicSourceHeadRelative(uint64_t id, bool* out_head_relative);
  QNResult SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation);
  QNResult GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* out_rotation);

 private:
  // The planner settings a caller may change.
  struct PlannerSettings {
    bool binaural_resolution = true;
    bool ramp_culled_images = true;
    uint32_t max_number_images = PointSource::kDefaultMaxNumberImages;
    uint32_t num_images_before_cluster = PointSource::kDefaultNumImagesBeforeCluster;
    VirtualSpeakerSet cluster_mix_config = kEightSpeakerSet;
    bool cluster_mix_override = false;
  };

  // The caller-side half of one point-source slot, guarded by its mutex
  // (innermost): the parameters as the setters left them, the destroy mark
  // and the staged input block. Every change of the parameters but the
  // position and the orientation (which arrive with every block and are
  // taken every block) goes through ChangeProperties or ChangePlanner, which
  // mark the whole record for the next snapshot.
  struct SourceControl {
    explicit SourceControl(uint32_t frames) : staging(frames, 0.0f) {}
    void Reset();

    const PointSourceProperties& properties() const { return properties_; }
    const PlannerSettings& planner() const { return planner_; }
    PointSourceProperties& ChangeProperties() {
      snapshot_due_ = true;
      return properties_;
    }
    PlannerSettings& ChangePlanner() {
      snapshot_due_ = true;
      return planner_;
    }
    void SetPosition(const QNVec3f& position) { properties_.position = position; }
    void SetOrientation(const QNQuaternionf& orientation) { properties_.orientation = orientation; }
    // True (once) when the next snapshot must copy the whole record.
    bool TakeSnapshotDue() {
      const bool due = snapshot_due_;
      snapshot_due_ = false;
      return due;
    }

    std::mutex mutex;
    bool destroy_pending = false;
    std::vector<float> staging;  // one block
    bool staged = false;         // staging holds a block for the next render call
    bool staged_signal = false;  // some write of it carried a buffer
    uint64_t staged_slice = 0;   // block counter of the last write
    bool input_non_finite = false;      // a write of the staged (or last staged) block held a NaN or an infinity
    bool input_run_non_finite = false;  // so did a write of the block before it

   private:
    bool snapshot_due_ = true;
    PointSourceProperties properties_;
    PlannerSettings planner_;
  };

  // A source found under the point-source-map mutex, which the holder keeps.
  struct Locked {
    std::unique_lock<std::mutex> map_lock;
    SourceControl* control = nullptr;
    PointSource* source = nullptr;
  };
  Locked Find(uint64_t id);

  // Looks the source up and runs fn(SourceControl&) under the map mutex and
  // the source's mutex; false when the identifier is not mapped.
  template <typename Fn>
  bool WithControl(uint64_t id, Fn&& fn);

  QNResult SetLevel(const char* setter, uint64_t id, const MultibandLevel& level,
                    MultibandLevel PointSourceProperties::*field);
  QNResult GetLevel(const char* getter, uint64_t id, MultibandLevel* out_level,
                    MultibandLevel PointSourceProperties::*field);
  template <typename T>
  QNResult SetPlanner(uint64_t id, T value, T PlannerSettings::*field);

  // Removes a destroyed, flushed source: unmaps it, resets its slot and frees
  // it. Render call only, with the render mutex held. Unmapped: InvalidParam.
  QNResult DeactivatePointSource(uint64_t id);
  // Step 4 for one source, under its mutex: input hand-off or padding, the
  // parameter snapshot. True when the source is to be removed.
  bool PrepareSourceForBlock(PointSource& source, SourceControl& control, uint64_t slice);
  void ApplyRaycastResults();
  // Sizes every requested image's answers and marks the block's requests as
  // due; MaterializeRaycastRequests writes them into raycast_requests (once).
  // Both with the render mutex held.
  void BuildRaycastRequests();
  void MaterializeRaycastRequests();

  static std::atomic<uint64_t>& SourceIdCounter();

  // Lock order, outer first: render_mutex, point_source_map_mutex, a
  // source's SourceControl::mutex.
  std::mutex render_mutex;
  mutable std::mutex point_source_map_mutex;

  const bool block_length_supported_;
  const uint32_t frames;
  std::atomic<uint64_t> slice_counter{0};

  // One leg of one image of one source.
  struct LegKey {
    uint64_t source_id;
    uint64_t image_id;
    uint32_t leg_index;
    bool operator==(const LegKey&) const = default;
  };
  struct LegKeyHash {
    size_t operator()(const LegKey& k) const {
      uint64_t h = k.source_id * 0x9E3779B97F4A7C15ull;
      h ^= k.image_id + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
      h ^= k.leg_index + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
      return static_cast<size_t>(h);
    }
  };

  // Guarded by render_mutex.
  std::vector<RaycastRequest> raycast_requests;
  // The last render call's requests are not yet in raycast_requests.
  bool raycast_requests_pending_ = false;
  std::vector<RaycastResult> raycast_results;  // at most one answer per leg
  std::unordered_map<LegKey, size_t, LegKeyHash> raycast_result_index_;  // leg -> position in raycast_results
  std::vector<RaycastResult> applying_results_;                // the render call's copy of the queue

  // Slots: point_sources and controls change only under render_mutex (and the
  // point-source-map mutex where a lookup could see them).
  PointSourceSlots point_sources;
  std::deque<SourceControl> controls_;
  PointSourceIdMap point_source_ids;
  std::vector<uint32_t> free_point_slots;
  std::vector<uint64_t> removals_;  // scratch of the render call
  // Mirrors of the three sizes for GetSourceCounts, which takes no lock.
  std::atomic<uint32_t> point_slot_count_{0};
  std::atomic<uint32_t> point_id_count_{0};
  std::atomic<uint32_t> free_point_slot_count_{0};

  AcousticCalculator* const calculator;
  AmbisonicDecoder ambisonic_decoder;
  AmbisonicSourceStore ambisonic_sources;

  // Units lent out by the planner's pools (the planner changes the maps under
  // render_mutex; the output stage reads them after releasing it).
  ClusterUnitMap cluster_units;
  ReverbUnitMap reverb_units;
  SendCommandList send_commands;
  UnitCommandList unit_commands;
  // The calculator's per-block lists, kept for their capacity.
  std::vector<SpatialClusterSettings> clusters_;
  std::vector<SpatialReverbSettings> reverbs_;

  Comptroller comptroller;
  SpatialRenderer renderer;
  // Kept from construction for the layers above; the engine reads none of its words.
  [[maybe_unused]] FeatureConfiguration* const feature_configuration;
};

}  // namespace Ondrel::KIV3
