#pragma once
// Per-ear delays, pan directions and levels for sound arriving at the listener
// from one point, from a spherical head: radius 0.107 m, the ears at the fixed
// positions of the acoustic head, sound at 343 m/s. The interaural time
// difference comes from the extra path around the head (the tangent from the
// source to the head plus the arc to the shadowed ear); each ear's pan
// direction is corrected for parallax against a reference sphere of 1.5 m;
// sources closer than 1.5 m get per-ear near-field level changes in three
// bands. Also here: the distance gain, the dual-cone radiation gain, the lookup
// of a reverb's properties by its identifier, and the logarithm and power used
// to compute the near-field table indices at build time.
//
// Positions and directions are in the head-centre frame (x right, y up, -z
// ahead; metres). Nothing here locks or allocates; the functions run per image
// per block on the render thread. No NaN or infinity leaves them for finite
// input (and, for the near-field gains, a distance above 0): every acos
// argument is clamped to [-1, 1] and every square-root argument to at least 0
// (rounding takes a dot product of unit vectors a little past 1 for a source
// on an ear axis).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "acoustics/acoustic_model.h"
#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/spatial_utilities.h"
#include "core/vec3.h"

namespace Ondrel::KIV3 {

// x multiplied by itself n times; 1 for n = 0.
constexpr float ConstPow(float x, uint64_t n) {
  float p = 1.0f;
  for (uint64_t i = 0; i < n; ++i) p *= x;
  return p;
}

// Natural logarithm for values fixed at build time, summed from term n of the
// series onto sum (call it with 0, 0). Values above 1 are divided by e and
// values below 1/e multiplied by it until they fall in [1/e, 1], where the
// series of ln(1 + y) converges; it is summed in single precision until a term
// no longer changes the sum. NaN for x <= 0 or NaN; +inf for +inf, which no
// number of divisions would bring down.
constexpr float ConstLog(float x, float sum = 0.0f, uint64_t n = 0) {
  constexpr float kE = 2.7182817f;
  constexpr float kInvE = 0.36787945f;
  if (!(x > 0.0f)) return std::numeric_limits<float>::quiet_NaN();
  if (x == std::numeric_limits<float>::infinity()) return x;
  if (x == 1.0f) return 0.0f;
  if (x > 1.0f) return ConstLog(x / kE, 0.0f, 0) + 1.0f;
  if (x < kInvE) return ConstLog(x * kE, 0.0f, 0) - 1.0f;
  const float y = x - 1.0f;
  for (uint64_t j = n;; ++j) {
    float term = ConstPow(y, j + 1) / static_cast<float>(j + 1);
    if (j % 2 != 0) term = -term;
    const float next = sum + term;
    if (next == sum) return sum;
    sum = next;
  }
}

// Near-field compensation weights on a logarithmic scale of a ratio r: entry
// 120 + 12 log2(r), twelve entries per octave, 1 at r = 1; 2 below entry 60, 0
// above entry 180, falling smoothly in between with entries 120 + k and 120 - k
// summing to about 2.
inline constexpr size_t kNearFieldTableSize = 242;
extern const std::array<float, kNearFieldTableSize> kNearFieldTable;

// The two entries the near-field compensation reads: the low-band weight at
// r = 4 (entry 144) and the high-band weight, which is read one entry below it
// (143) rather than at r = 1/4 (entry 96); the compensation is tuned to these
// two weights.
inline constexpr size_t kNearFieldIndexFour =
    static_cast<size_t>(12.0f * (ConstLog(4.0f, 0.0f, 0) / ConstLog(2.0f, 0.0f, 0)) + 120.5f);
inline constexpr size_t kNearFieldIndexQuarter =
    static_cast<size_t>(-12.0f * (ConstLog(0.25f, 0.0f, 0) / ConstLog(2.0f, 0.0f, 0)) + 119.5f);
static_assert(kNearFieldIndexFour == 144);
static_assert(kNearFieldIndexQuarter == 143);

struct BinauralSettings {
  static constexpr float kHeadRadius = 0.107f;
  static constexpr float kHeadRadiusSquared = 0.011449f;
  static constexpr float kReferenceRadius = 1.5f;
  static constexpr float kSpeedOfSound = 343.0f;
  // Sources closer than this take the near-field path.
  static constexpr float kNearFieldDistance = 1.5f;
  // The farthest a position is taken to be from the head. A source there is
  // far below hearing, and within it every square and product of the ear
  // geometry stays finite (the squares of components beyond 1.8e19 overflow).
  static constexpr float kMaxSourceDistance = 1e18f;

  // `p` itself when it lies within kMaxSourceDistance; otherwise the point at
  // that distance in p's direction, found without squaring p. Infinite
  // components give the direction of the infinite part, and a NaN component
  // counts as 0, so the result is always finite.
  static Vec3 LimitDistance(const Vec3& p) {
    // No component beyond this: the length is at most kMaxSourceDistance.
    constexpr float kUnchanged = kMaxSourceDistance / 1.7320509f;
    // A NaN fails every comparison and takes the far path.
    if (std::fabs(p.x) <= kUnchanged && std::fabs(p.y) <= kUnchanged && std::fabs(p.z) <= kUnchanged) return p;
    return LimitFarDistance(p);
  }
  // LimitDistance's way for a position beyond the fast test: far out or NaN.
  static Vec3 LimitFarDistance(const Vec3& p);

  // Delays, ear pan directions and levels, and the single-feed direction for
  // sound from position (relative to the head centre). Writes delay_left,
  // delay_right, the direction and level of pan_left and pan_right, and the
  // direction of pan; delay and the level of pan are left to the caller. The
  // levels carry the distance gain of distance on their gain component. Inside
  // the head (closer than its radius) directions and time difference shrink
  // toward zero and the levels toward a fixed in-head colouring. A position
  // beyond kMaxSourceDistance is heard from that distance (LimitDistance).
  static void CalculateBinauralSettings(const Vec3& position, const DistanceProperties& distance,
                                        PointSourceImageSettings& settings);

  // For a source at distance d in unit direction u: the two parallax-corrected
  // ear pan directions, the interaural time difference in seconds (positive
  // when the left ear is farther), and with near_field set the per-ear
  // natural-log gains (broadband, low-band factor, high-band factor). Each
  // output is written only when its pointer is not null; the six gains only
  // with near_field. The near-field gains need d > 0 (the caller passes at
  // least the head radius).
  static void CalculateBinauralPanVectorsItdNearFieldGains(float d, const Vec3& u, bool near_field, Vec3* pan_left,
                                                           Vec3* pan_right, float* itd, float* gain_left,
                                                           float* gain_right, float* lf_left, float* lf_right,
                                                           float* hf_left, float* hf_right);

  // min / (min + rolloff * max(0, d' - min)) with d' = min(max_distance, d);
  // with a minimum of 0: 1 when the roll-off or d' is 0, else 0.
  static float DistanceGain(const DistanceProperties& distance, float d) {
    const float m = distance.min_distance;
    const float r = distance.rolloff_factor;
    const float dc = std::min(distance.max_distance, d);
    if (m != 0.0f) return m / (m + r * std::max(0.0f, dc - m));
    return (r == 0.0f || dc == 0.0f) ? 1.0f : 0.0f;
  }

  // Gain of a dual-cone pattern toward v, given in the source's own frame (the
  // source faces -z): 1 inside the inner cone, outer_gain outside the outer
  // cone, linear in angle between them. The spans are full cone angles, so the
  // angle to -z is doubled before comparing. A zero v counts as on axis.
  static MultibandLevel Radiation(const DualConeRadiationProperties& radiation, const Vec3& v);

  // The reverb properties of the diffusion zone zone_id of model: QNResult_Ok,
  // or QNResult_InvalidParam when no zone has that identifier (key 0, the
  // listener-blended reverb, names none) or out is null.
  static QNResult GetReverbPropertiesOfZone(const AcousticModel& model, uint64_t zone_id, ReverbProperties* out);

  // The reverb properties of reverb_id: reverb_ids maps each scene to its
  // diffusion-zone keys and their reverb identifiers, models each scene to its
  // model (a pointer-like value, possibly empty); both are searched with their
  // find and iteration only. QNResult_InvalidParam when no entry holds
  // reverb_id, when that scene has no model, when its model has no zone of that
  // key, or when out is null.
  template <class ReverbIdMap, class ModelMap>
  static QNResult GetReverbPropertiesFromReverbID(const ReverbIdMap& reverb_ids, const ModelMap& models,
                                                  uint64_t reverb_id, ReverbProperties* out) {
    if (out == nullptr) return QNResult_InvalidParam;
    for (const auto& [scene_id, zones] : reverb_ids) {
      for (const auto& [zone_id, id] : zones) {
        if (id != reverb_id) continue;
        const auto model = models.find(scene_id);
        if (model == models.end() || !model->second) return QNResult_InvalidParam;
        return GetReverbPropertiesOfZone(*model->second, zone_id, out);
      }
    }
    return QNResult_InvalidParam;
  }
};

}  // namespace Ondrel::KIV3
