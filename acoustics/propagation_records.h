#pragma once
// Plain value records exchanged between the propagation calculator and the
// renderer: source parameters, images with their ray-cast legs, reverb sends,
// requested clusters and reverbs, and ambisonic source parameters.
#include <array>
#include <cfloat>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/multiband_level.h"
#include "core/pose_types.h"
#include "core/vec3.h"

namespace Ondrel::KIV3 {

inline constexpr uint64_t kInvalidSourceId = ~uint64_t{0};
inline constexpr int kNumHRTFDirections = 22;

// One panned feed: where it comes from in the head-centre frame, and its level.
// A unit direction is fully directional, a shorter one partly non-directional.
struct PanMix {
  Vec3 direction{0.0f, 0.0f, -1.0f};
  MultibandLevel level{1.0f, 1.0f, 1.0f, 1.0f};
};

struct DistanceProperties {
  float min_distance = 1.0f;
  float max_distance = FLT_MAX;
  float rolloff_factor = 1.0f;
};
static_assert(sizeof(DistanceProperties) == 12);

// Radiation of a source that faces its own -z axis: gain 1 inside the inner
// cone, outer_gain outside the outer cone, linear in angle between them.
struct DualConeRadiationProperties {
  float inner_span_degrees = 50.0f;
  float outer_span_degrees = 340.0f;
  MultibandLevel outer_gain{1.0f, 0.65f, 0.4f, 0.08f};
};
static_assert(sizeof(DualConeRadiationProperties) == 24);

// One ray-cast answer: how much of the path is blocked (0 free) and where.
struct Obstruction {
  float factor = 0.0f;
  QNVec3f hit_point{0.0f, 0.0f, 0.0f};
};
static_assert(sizeof(Obstruction) == 16);

// One straight leg of an image's path, in world coordinates.
struct Ray {
  Vec3 from;
  Vec3 to;
};

struct DispersionProperties {
  MultibandLevel gain;
  float preDelay;
};
static_assert(sizeof(DispersionProperties) == 20);

struct ReverbProperties {
  MultibandLevel gain;
  float preDelay;
  float decayTime;  // seconds for a fall of 60 dB
  float decayTimeLFRatio;
  float decayTimeHFRatio;
};
static_assert(sizeof(ReverbProperties) == 32);

// Defaults of the scene, the hub's cached copies and a new reverb entry.
inline constexpr DispersionProperties kDefaultDispersionProperties{{0.25f, 1.0f, 1.0f, 1.0f}, 0.01f};
inline constexpr ReverbProperties kDefaultReverbProperties{{0.16f, 1.0f, 1.0f, 1.0f}, 0.03f, 0.7f, 1.0f, 0.6f};

// The parameter block at the head of every point source.
struct PointSourceProperties {
  float gain = 1.0f;
  bool head_relative = false;
  bool is_billboarding = true;
  QNQuaternionf orientation{0.0f, 0.0f, 0.0f, 1.0f};
  QNVec3f position{0.0f, 0.0f, 0.0f};
  Obstruction left_ear;
  Obstruction right_ear;
  // Each obstruction term T becomes T + (1 - T) * override; (1, 1, 1, 1) switches
  // obstruction processing and ray-cast requests off.
  MultibandLevel override{0.0f, 0.0f, 0.0f, 0.0f};
  DistanceProperties distanceProperties;
  DualConeRadiationProperties radiationProperties;
  MultibandLevel directLevel{1.0f, 1.0f, 1.0f, 1.0f};
  MultibandLevel indirectLevel{1.0f, 1.0f, 1.0f, 1.0f};
  MultibandLevel reflectionsSendLevel{1.0f, 1.0f, 1.0f, 1.0f};
  MultibandLevel dispersionSendLevel{1.0f, 1.0f, 1.0f, 1.0f};
  MultibandLevel reverbSendLevel{1.0f, 1.0f, 1.0f, 1.0f};
  // Direction-averaged level of the radiation pattern, written when the radiation is set.
  MultibandLevel emanation{1.0f, 1.0f, 1.0f, 1.0f};
  // Smoothed ear transmission, kept from block to block by the image calculation.
  MultibandLevel transmissionLeft{1.0f, 1.0f, 1.0f, 1.0f};
  MultibandLevel transmissionRight{1.0f, 1.0f, 1.0f, 1.0f};
  bool resetTransmission = true;
};

struct AmbisonicSourceProperties {
  float gain = 1.0f;
  bool head_relative = false;
  QNQuaternionf rotation{0.0f, 0.0f, 0.0f, 1.0f};
};

// Carried by every point source and handed to the image calculation, which does not consult them.
struct SourceCalculationLimits {
  uint32_t max_images = 6;
  uint32_t max_reflection_order = 1;
  float min_level = 0.001f;
};

struct PointSourceImageSettings {
  float delay_left = 0.0f;
  float delay_right = 0.0f;
  float delay = 0.0f;
  PanMix pan_left;
  PanMix pan_right;
  PanMix pan;
};

using PathSignature = std::vector<std::pair<uint64_t, uint32_t>>;

inline constexpr uint64_t kDirectPathImageId = 0;
inline constexpr uint64_t kUnassignedImageId = ~uint64_t{0};

struct PointSourceImage {
  uint64_t id = kDirectPathImageId;
  PointSourceImageSettings settings;
  std::vector<Ray> legs;  // leg 0 from the left ear, leg 1 from the right ear, then along the path
  std::vector<Obstruction> leg_obstructions;
  PathSignature path_signature;
  uint64_t cluster_id = 0;
};

// Two images are the same path when their signatures hold equal pairs in order.
inline bool SignaturesMatch(const PathSignature& a, const PathSignature& b) { return a == b; }

struct ReverbSendSettings {
  uint64_t reverb_id = 0;
  MultibandLevel level{1.0f, 1.0f, 1.0f, 1.0f};
};

struct SpatialClusterSettings {
  uint64_t cluster_id = 0;
  float previous_delay = -1.0f;
  float delay = 0.0f;
  float spread = 0.0f;
};

struct ReverbCrossfeedSettings {
  uint64_t partner_reverb_id = 0;
  MultibandLevel level;
  float delay = 0.0f;
};

struct SpatialReverbSettings {
  uint64_t reverb_id = 0;
  ReverbProperties properties = kDefaultReverbProperties;
  std::vector<ReverbCrossfeedSettings> crossfeeds;
  uint32_t zone_word = 0;
  uint32_t spare_word = 0;
  // Output level toward each virtual speaker direction, indexed by HRTFDirection.
  std::array<MultibandLevel, kNumHRTFDirections> output_mixes = MakeUnityMixes();
  uint32_t limits_flag = 0;

 private:
  static constexpr std::array<MultibandLevel, kNumHRTFDirections> MakeUnityMixes() {
    std::array<MultibandLevel, kNumHRTFDirections> mixes{};
    for (auto& m : mixes) m = MultibandLevel{1.0f, 1.0f, 1.0f, 1.0f};
    return mixes;
  }
};

}  // namespace Ondrel::KIV3
