#pragma once
// The immutable snapshot of one acoustic scene that the propagation calculator
// reads: copies of its elements (masters applied), the map's voxels when the
// zones come from the map, and the diffusion zones with their couplings.
// A model is never changed after it is published; readers share it through
// std::shared_ptr, whose reference count is atomic.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "acoustics/acoustic_elements.h"
#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/vec3.h"

namespace Ondrel::KIV3 {

// Zone identifiers start at 1; 0 names no zone.
inline constexpr uint64_t kNullDiffusionZoneID = 0;

struct ModelVoxel {
  QNVec3f position{0.0f, 0.0f, 0.0f};
  std::vector<uint64_t> zoneIds;  // generation puts in one entry: the zone made from this voxel
};

struct DiffusionZone {
  uint64_t id = kNullDiffusionZoneID;
  DispersionProperties dispersion = kDefaultDispersionProperties;
  ReverbProperties reverb = kDefaultReverbProperties;
  uint32_t zone_word = 0;
};

// A link between two zones of one model: the reverb of zoneA receives zoneB's
// reverb with levelAB after delayAB, and the other way round.
struct ZoneCoupling {
  uint64_t zoneA = kNullDiffusionZoneID;
  uint64_t zoneB = kNullDiffusionZoneID;
  MultibandLevel levelAB;
  MultibandLevel levelBA;
  float delayAB = 0.0f;
  float delayBA = 0.0f;
};

struct AcousticModel {
  MultibandLevel transmissionDefault = kTransmissionDefault;
  std::vector<ModelVoxel> voxels;
  std::vector<DiffusionZone> diffusionZones;  // creation order; identifiers unique in the model
  std::vector<ZoneCoupling> zoneCouplings;
  std::unordered_map<uint64_t, AcousticBody> bodies;
  std::unordered_map<uint64_t, AcousticRegion> regions;
  std::unordered_map<uint64_t, AcousticTile> tiles;
  std::unordered_map<uint64_t, AcousticFeature> features;
};

using AcousticModelPtr = std::shared_ptr<const AcousticModel>;

}  // namespace Ondrel::KIV3
