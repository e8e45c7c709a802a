#pragma once
// The engine's per-block planner and the pools of cluster and reverb units.
//
// Once per render call, after the calculator has rebuilt every point source's
// images, the planner decides for every image whether it is rendered on its
// own through a binaural send, on its own through a basic (panned) send,
// inside a cluster unit, or not at all. It lends cluster and reverb units out
// of two pools into the engine's unit maps, sets their parameters, and writes
// the two ordered command lists the output stage executes: which send of
// which source to process, and which unit to render. How an image moves
// between rendering paths (with its one-block crossfades) is the image send
// state machine of PointSource; the planner gives each image its target and
// executes what the state machine reports.
//
// Runs on the rendering thread inside the render call, under the engine's
// render mutex. SetReverbLowEndCoherence may be called from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/plugin_logging.h"
#include "core/spatial_utilities.h"
#include "render/cluster_unit.h"
#include "render/image_send_state.h"
#include "render/reverb_unit.h"
#include "render/spatial_filter_bank.h"
#include "render/spatial_source.h"

namespace Ondrel::KIV3 {

// The engine's point-source storage: slots that never move once they exist
// (a deque only appends), and the map from source identifier to slot number.
// Ascending identifier order is the order of every per-source pass.
using PointSourceSlots = std::deque<PointSource>;
using PointSourceIdMap = std::map<uint64_t, uint32_t>;
// The units currently lent out, by cluster or reverb identifier.
using ClusterUnitMap = std::map<uint64_t, ClusterUnit*>;
using ReverbUnitMap = std::map<uint64_t, ReverbUnit*>;

// Which send of which source the output stage processes.
struct SendCommand {
  enum Type : uint32_t {
    kSendBinaural = 0,
    kSendBasic = 1,
    kSendCluster = 2,
    kSendReverb = 3,
  };
  uint32_t type = 0;
  uint64_t source_id = 0;
  uint64_t image_id = 0;    // binaural and basic
  uint64_t cluster_id = 0;  // cluster
  uint64_t reverb_id = 0;   // reverb
};

// Which unit the output stage renders.
struct UnitCommand {
  enum Type : uint32_t {
    kUnitCluster = 0,
    kUnitReverb = 1,
  };
  uint32_t type = 0;
  uint64_t cluster_id = 0;  // cluster
  uint64_t reverb_id = 0;   // reverb
};

using SendCommandList = std::vector<SendCommand>;
using UnitCommandList = std::vector<UnitCommand>;

// The images of one source that enter one cluster at one delay this block.
struct ClusterMixKey {
  uint64_t source_id = 0;
  uint64_t cluster_id = 0;
  float delay = 0.0f;

  friend bool operator<(const ClusterMixKey& a, const ClusterMixKey& b) {
    if (a.source_id != b.source_id) return a.source_id < b.source_id;
    if (a.cluster_id != b.cluster_id) return a.cluster_id < b.cluster_id;
    return a.delay < b.delay;
  }
  friend bool operator==(const ClusterMixKey& a, const ClusterMixKey& b) {
    return !(a < b) && !(b < a);
  }
};

struct ClusterMixReference {
  uint32_t image_count = 0;
  VirtualSpeakerSet speaker_set = kEightSpeakerSet;
};

// A stack of units that the pool owns. A unit lent out leaves the stack and
// belongs to whoever holds it until it is given back; given-back units are
// reset and lent again last in, first out. The stack never shrinks, so a unit
// built on the spot stays for reuse.
template <typename T>
class ResourcePool {
 public:
  explicit ResourcePool(uint32_t count) {
    resources_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      PluginLog(Debug, "ResourcePool: Creating Initial Resource for Pool");
      resources_.push_back(new T());
    }
    owned_ = count;
  }
  ~ResourcePool() {
    for (T* resource : resources_) {
      PluginLog(Debug, "ResourcePool: Deleting pool-owned resource");
      delete resource;
    }
  }
  ResourcePool(const ResourcePool&) = delete;
  ResourcePool& operator=(const ResourcePool&) = delete;

  // Lends a unit into *slot: the last one given back, or a new one when the
  // stack is empty. A slot that still holds a unit is logged; that unit is
  // taken back first so that it is not lost.
  void AllocResource(T** slot) {
    if (slot == nullptr) return;
    if (*slot != nullptr) {
      PluginLog(Error, "ResourcePool: Alloc Resource passed non-null pointer, potential memory leak");
      FreeResource(slot);
    }
    if (resources_.empty()) {
      PluginLog(Debug, "ResourcePool: Creating Resource on the spot");
      *slot = new T();
      ++owned_;
      // Room for every unit there is, so that giving one back never allocates.
      resources_.reserve(owned_);
      return;
    }
    PluginLog(Debug, "ResourcePool: Allocating pre-instantiated Resource");
    *slot = resources_.back();
    resources_.pop_back();
  }

  // Takes the unit in *slot back, resets it (ZeroState) and empties the slot.
  // An empty slot is ignored.
  void FreeResource(T** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    T* resource = *slot;
    *slot = nullptr;
    resources_.push_back(resource);
    resource->ZeroState();
  }

  // Units waiting on the stack.
  size_t GetAvailableCount() const { return resources_.size(); }
  // Units built by this pool over its life, lent out or not.
  size_t GetBuiltCount() const { return owned_; }
  // The unit that the next AllocResource lends (null when one must be built).
  const T* PeekNext() const { return resources_.empty() ? nullptr : resources_.back(); }

 private:
  std::vector<T*> resources_;
  size_t owned_ = 0;
};

class Comptroller {
 public:
  static constexpr uint32_t kInitialClusterUnits = 6;
  static constexpr uint32_t kInitialReverbUnits = 2;
  // A group whose images all lie beyond the reach of a delay line (4800
  // frames) is placed there.
  static constexpr float kGroupMinDelayStart = 0.1f;

  // The reverb low-end coherence setting handed to every requested reverb
  // unit each block.
  struct LowEndCoherence {
    bool enable = true;
    bool filter = true;
    float mix = 1.0f;
    float frequency = 600.0f;
  };

  // The engine's unit maps; they must outlive the planner. The pools start
  // with 6 cluster and 2 reverb units.
  Comptroller(ClusterUnitMap& cluster_units, ReverbUnitMap& reverb_units);
  // Deletes the units on the pools' stacks. Units lent into the maps at that
  // moment belong to the engine, which deletes them.
  ~Comptroller();
  Comptroller(const Comptroller&) = delete;
  Comptroller& operator=(const Comptroller&) = delete;

  // Any thread. Takes effect with the next planned block; the four values
  // always reach the planner together. A mix that is not finite is refused
  // (QNResult_InvalidParam, logged) and the stored values stay.
  QNResult SetReverbLowEndCoherence(bool enable, bool filter, float mix, float frequency);
  // Any thread except the rendering one (it may wait for a writer).
  LowEndCoherence GetReverbLowEndCoherence() const;

  // Marks every requested reverb for calculation limits.
  QNResult GenerateCalculationLimits(std::vector<SpatialReverbSettings>& reverbs);

  // Plans one block: tracks the images, classifies them, lends and frees
  // units, runs every image's send state step and refills both command
  // lists (emptied first). clusters and reverbs are this block's requests.
  // Each source's previous_images holds the images of the last block and
  // images this block's; the references point into images until the next
  // call, so the images must stay as they are until the output stage ran.
  QNResult PrepareForSpatialRender(const std::vector<SpatialClusterSettings>& clusters,
                                   const std::vector<SpatialReverbSettings>& reverbs,
                                   const PointSourceIdMap& point_source_ids, PointSourceSlots& point_sources,
                                   SendCommandList& send_commands, UnitCommandList& unit_commands);

  // The cluster and classification half of the plan: lends a cluster unit
  // for every requested cluster, frees the others, gives every reference
  // its status and grouping, and rebuilds the cluster mix references.
  QNResult DetermineOptimalRenderResources(const std::vector<SpatialClusterSettings>& clusters,
                                           const PointSourceIdMap& point_source_ids,
                                           PointSourceSlots& point_sources);

  // Inspection.
  const std::vector<ImageReference>& GetImageReferences() const { return image_references_; }
  // In key order (source, cluster, delay).
  const std::vector<std::pair<ClusterMixKey, ClusterMixReference>>& GetClusterMixReferences() const {
    return cluster_mix_references_;
  }
  const ClusterMixReference* FindClusterMixReference(const ClusterMixKey& key) const;
  const ResourcePool<ClusterUnit>& GetClusterPool() const { return cluster_pool_; }
  const ResourcePool<ReverbUnit>& GetReverbPool() const { return reverb_pool_; }

 private:
  // Per-source state of one classification.
  struct SourcePlan {
    uint64_t source_id;
    PointSource* source;
    uint32_t rendered;    // images given status 1 to 4
    uint32_t individual;  // images given status 1 or 2
    float min_delay;      // of the source's grouped images
    float max_delay;
    bool grouped;
  };

  // One attempt to read the published values whole.
  bool TryReadCoherence(LowEndCoherence* values) const;
  // The plan of a source, or null. References walk the sources mostly in
  // ascending order: the plan found last and the one after it are tried
  // before the plans are searched.
  SourcePlan* FindPlan(uint64_t source_id) {
    if (last_plan_ < plans_.size() && plans_[last_plan_].source_id == source_id) return &plans_[last_plan_];
    const size_t next = last_plan_ + 1;
    if (next < plans_.size() && plans_[next].source_id == source_id) {
      last_plan_ = next;
      return &plans_[next];
    }
    return SearchPlan(source_id);
  }
  SourcePlan* SearchPlan(uint64_t source_id);
  // The mix reference of a key, made when it is new. A source's images come
  // one after another, mostly into the mix of the image before: the entry
  // found last is tried inline first (only for delays that compare; a NaN
  // delay takes the search).
  ClusterMixReference& ClusterMixAt(const ClusterMixKey& key) {
    if (last_cluster_mix_ < cluster_mix_references_.size()) {
      const ClusterMixKey& last = cluster_mix_references_[last_cluster_mix_].first;
      if (last.delay == key.delay && last.source_id == key.source_id && last.cluster_id == key.cluster_id) {
        return cluster_mix_references_[last_cluster_mix_].second;
      }
    }
    return FindOrAddClusterMix(key);
  }
  ClusterMixReference& FindOrAddClusterMix(const ClusterMixKey& key);

  void TrackImages(const PointSourceIdMap& ids, PointSourceSlots& slots);
  void DropVanishedImages(const PointSourceIdMap& ids, PointSourceSlots& slots);
  static bool HasClusterMix(const PointSource& source, uint64_t cluster_id, float delay);
  void FollowMovedClusterMixes(const SpatialClusterSettings& cluster);
  void Classify(const PointSourceIdMap& ids, PointSourceSlots& slots);
  void Group();
  void UpdateReverbUnits(const std::vector<SpatialReverbSettings>& reverbs);

  std::vector<ImageReference> image_references_;
  std::vector<std::pair<ClusterMixKey, ClusterMixReference>> cluster_mix_references_;
  // The entry ClusterMixAt found or made last (a hint; checked before use).
  size_t last_cluster_mix_ = 0;
  ClusterUnitMap& cluster_units_;
  ReverbUnitMap& reverb_units_;

  // The low-end coherence setting, published by its setter as one record
  // under a sequence count (odd while a write is in progress).
  std::atomic<uint32_t> coherence_sequence_{0};
  std::atomic<bool> coherence_enable_{true};
  std::atomic<bool> coherence_filter_{true};
  std::atomic<float> coherence_mix_{1.0f};
  std::atomic<float> coherence_frequency_{600.0f};
  LowEndCoherence coherence_;  // the planner's last whole copy

  ResourcePool<ClusterUnit> cluster_pool_;
  ResourcePool<ReverbUnit> reverb_pool_;

  // Scratch of one block, kept so that steady blocks do not allocate.
  struct RefKey {
    uint64_t source_id;
    uint64_t image_id;
    uint32_t index;
  };
  std::vector<RefKey> ref_keys_;                      // references sorted by (source, image)
  std::vector<uint64_t> release_candidates_;          // cluster units not requested this block
  std::vector<uint64_t> moved_sources_;               // sources whose mix of one cluster moved
  std::vector<std::pair<float, uint64_t>> spreads_;  // ascending spread -> cluster
  std::vector<SourcePlan> plans_;                     // ascending source identifier
  size_t last_plan_ = 0;                              // the plan found last
  std::vector<uint32_t> grouped_;                     // grouped references, in joining order
  std::vector<uint64_t> retired_reverbs_;             // reverb units freed this block
};

}  // namespace Ondrel::KIV3
