#pragma once
// A small stand-in for the engine around the planner and the output stage:
// the point-source storage, the unit maps, the request lists the calculator
// would hand in, the command lists, the render mutex and an output block.
// A test plays the calculator by setting each source's images between
// blocks (BeginBlock copies the last images into previous_images first, as
// the engine does before it asks for new ones).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "acoustics/propagation_records.h"
#include "render/ambisonic_decoder.h"
#include "render/comptroller.h"
#include "render/spatial_renderer.h"
#include "render/spatial_source.h"

namespace kivtest {

using namespace Ondrel::KIV3;

inline PointSourceImage MakeImage(uint64_t id, float delay, uint64_t cluster_id = 0, float x = 0.3f) {
  PointSourceImage image;
  image.id = id;
  image.cluster_id = cluster_id;
  image.settings.delay_left = delay + 0.0002f;
  image.settings.delay_right = delay;
  image.settings.delay = delay + 0.0001f;
  if (cluster_id != 0) {
    image.settings.delay_left = delay;
    image.settings.delay_right = delay;
    image.settings.delay = delay;
  }
  image.settings.pan_left.direction = Vec3(-x, 0.0f, -0.9f).Normalize();
  image.settings.pan_right.direction = Vec3(x, 0.0f, -0.9f).Normalize();
  image.settings.pan.direction = Vec3(x, 0.0f, -0.9f).Normalize();
  image.settings.pan_left.level = MultibandLevel{0.5f, 1.0f, 0.9f, 0.7f};
  image.settings.pan_right.level = MultibandLevel{0.45f, 1.0f, 0.9f, 0.7f};
  image.settings.pan.level = MultibandLevel{0.5f, 1.0f, 0.9f, 0.7f};
  return image;
}

inline SpatialClusterSettings MakeCluster(uint64_t id, float spread, float delay = 0.02f, float previous = -1.0f) {
  SpatialClusterSettings cluster;
  cluster.cluster_id = id;
  cluster.spread = spread;
  cluster.delay = delay;
  cluster.previous_delay = previous;
  return cluster;
}

inline SpatialReverbSettings MakeReverb(uint64_t id, float decay = 0.3f) {
  SpatialReverbSettings reverb;
  reverb.reverb_id = id;
  reverb.properties.decayTime = decay;
  return reverb;
}

template <uint32_t kBlockFrames>
struct EngineT {
  static constexpr uint32_t kFrames = kBlockFrames;

  ClusterUnitMap cluster_units;
  ReverbUnitMap reverb_units;
  Comptroller comptroller{cluster_units, reverb_units};
  SpatialRenderer renderer{kFrames};
  AmbisonicDecoder decoder{kFrames};
  PointSourceSlots sources;
  PointSourceIdMap ids;
  std::vector<uint32_t> free_slots;
  SendCommandList send_commands;
  UnitCommandList unit_commands;
  std::vector<SpatialClusterSettings> clusters;
  std::vector<SpatialReverbSettings> reverbs;
  std::mutex render_mutex;
  std::vector<float> out = std::vector<float>(2 * kFrames, 0.0f);
  uint64_t slice = 0;

  EngineT() = default;
  EngineT(const EngineT&) = delete;
  EngineT& operator=(const EngineT&) = delete;
  // Units lent out belong to the engine's maps, not to the pools.
  ~EngineT() {
    for (auto& [id, unit] : cluster_units) delete unit;
    for (auto& [id, unit] : reverb_units) delete unit;
  }

  PointSource& Add(uint64_t id) {
    uint32_t slot;
    if (free_slots.empty()) {
      slot = static_cast<uint32_t>(sources.size());
      sources.emplace_back(kFrames);
    } else {
      slot = free_slots.back();
      free_slots.pop_back();
    }
    ids[id] = slot;
    return sources[slot];
  }
  // The engine's removal of a flushed source.
  void Remove(uint64_t id) {
    const auto it = ids.find(id);
    if (it == ids.end()) return;
    sources[it->second].Reset();
    free_slots.push_back(it->second);
    ids.erase(it);
  }
  PointSource& Source(uint64_t id) { return sources[ids.at(id)]; }

  void BeginBlock() {
    for (auto& [id, slot] : ids) sources[slot].previous_images = sources[slot].images;
  }
  void Input(const float* block) {
    for (auto& [id, slot] : ids) sources[slot].WriteInput(block, kFrames, slice);
  }
  QNResult Plan() {
    return comptroller.PrepareForSpatialRender(clusters, reverbs, ids, sources, send_commands, unit_commands);
  }
  QNResult Render() {
    std::unique_lock<std::mutex> lock(render_mutex);
    const QNResult result = renderer.ProcessSpatialOutput(sources, ids, cluster_units, reverb_units, &decoder,
                                                          send_commands, unit_commands, lock, out.data());
    EXPECT_FALSE(lock.owns_lock());
    ++slice;
    return result;
  }
  // One whole block with the images as they stand.
  void Block(const float* input = nullptr) {
    BeginBlock();
    if (input != nullptr) Input(input);
    Plan();
    Render();
  }

  const ImageReference* Ref(uint64_t source_id, uint64_t image_id) const {
    for (const ImageReference& ref : comptroller.GetImageReferences()) {
      if (ref.source_id == source_id && ref.image_id == image_id) return &ref;
    }
    return nullptr;
  }
  size_t CountSendCommands(uint32_t type, uint64_t source_id, uint64_t key) const {
    size_t n = 0;
    for (const SendCommand& c : send_commands) {
      if (c.type != type || c.source_id != source_id) continue;
      const uint64_t k = type <= SendCommand::kSendBasic    ? c.image_id
                         : type == SendCommand::kSendCluster ? c.cluster_id
                                                             : c.reverb_id;
      n += k == key ? 1 : 0;
    }
    return n;
  }
};

using Engine = EngineT<256>;

}  // namespace kivtest
