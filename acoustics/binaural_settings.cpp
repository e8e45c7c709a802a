#include "acoustics/binaural_settings.h"

#include <algorithm>
#include <cmath>

#include "acoustics/acoustic_head.h"
#include "core/dsp_dual_shelf.h"

namespace Ondrel::KIV3 {

// 1 - tanh(q(k)) at entry 120 + k and 1 + 0.9981946 tanh(q(k)) at entry
// 120 - k, q a monotone cubic curve through 0 at k = 0 and the two weights the
// compensation reads (entries 143 and 144, exact), so that the table falls
// from 1.998 at entry 60 to 0.00019497 at entry 180.
const std::array<float, kNearFieldTableSize> kNearFieldTable = {
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
    2.0f, 2.0f, 2.0f, 2.0f, 1.998f, 1.9979615f, 1.9979147f, 1.9978579f,
    1.9977887f, 1.9977045f, 1.9976019f, 1.9974769f, 1.9973246f, 1.9971392f, 1.9969134f, 1.9966388f,
    1.9963049f, 1.9958994f, 1.9954076f, 1.9948122f, 1.9940923f, 1.9932239f, 1.9921786f, 1.9909236f,
    1.9894209f, 1.9876274f, 1.9854938f, 1.982965f, 1.9799798f, 1.9764709f, 1.9723658f, 1.9675873f,
    1.9620546f, 1.9556859f, 1.9483999f, 1.9401193f, 1.9307742f, 1.9203061f, 1.9086725f, 1.8958511f,
    1.8818451f, 1.8682896f, 1.8533621f, 1.8368922f, 1.8187562f, 1.7988282f, 1.7769823f, 1.7530949f,
    1.7270474f, 1.6987297f, 1.668044f, 1.6349089f, 1.5992642f, 1.5610755f, 1.5203386f, 1.4770845f,
    1.4313829f, 1.3833452f, 1.333127f, 1.2809276f, 1.22699f, 1.1715968f, 1.1150661f, 1.0577446f,
    1.0f, 0.94215093f, 0.88472583f, 0.82809287f, 0.77259946f, 0.71856426f, 0.66627054f, 0.61596144f,
    0.56783693f, 0.52205262f, 0.47872028f, 0.43790973f, 0.39965189f, 0.36394275f, 0.33074775f, 0.30000651f,
    0.27163759f, 0.24554298f, 0.22161238f, 0.19972701f, 0.17976298f, 0.16159412f, 0.14509444f, 0.13014f,
    0.11656f, 0.10252859f, 0.089684058f, 0.078029373f, 0.067542379f, 0.058180391f, 0.049884824f, 0.042585634f,
    0.03620537f, 0.030662721f, 0.02587549f, 0.021762975f, 0.018247793f, 0.015257174f, 0.012723818f, 0.010586365f,
    0.0087895647f, 0.0072842114f, 0.0060269095f, 0.0049797186f, 0.0041097259f, 0.0033885798f, 0.0027920128f, 0.0022993712f,
    0.0018931685f, 0.0015586688f, 0.0012835069f, 0.0010573464f, 0.00087157672f, 0.0007190473f, 0.00059383634f, 0.00049105179f,
    0.00040666107f, 0.0003373464f, 0.00028038256f, 0.00023353423f, 0.00019497f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    0.0f, 0.0f,
};

namespace {

constexpr float kA = BinauralSettings::kHeadRadius;
constexpr float kA2 = BinauralSettings::kHeadRadiusSquared;
constexpr float kReferenceRadiusSquared = 2.25f;
// An ear never counts as closer to the source than a millimetre, which keeps
// its line of sight defined for a source at the ear.
constexpr float kMinEarDistance = 0.001f;

// Near-field model constants. The reference values are those of a source on
// the 1.5 m reference sphere: the angle from an ear axis at which the ear goes
// into shadow, acos(a / 1.5), and the tangent length sqrt(1.5^2 - a^2).
constexpr float kReferenceShadowAngle = 1.4994024f;
constexpr float kReferenceTangent = 1.4961787f;
constexpr float kMaxNearFieldRatio = 5.0f;
constexpr float kSmallestNormal = 1.1754944e-38f;  // keeps the log of the ratio finite
// k = 0.07681263 (1.5 / d - 1): 0 at 1.5 m, 1 at the head radius.
constexpr float kNearFieldScaleNumerator = 0.11521895f;
constexpr float kNearFieldScaleOffset = 0.07681263f;
constexpr float kNearFieldBroadbandDepth = 0.28782314f;
constexpr float kPi = 3.14159265f;
constexpr float kBroadbandPeakAngle = 2.0943952f;  // 120 degrees: the bump's sine crosses zero there
constexpr float kBroadbandTailSpan = 1.0471976f;   // the remaining 60 degrees to the back
constexpr float kLowBandAngleScale = -1.134464f;
constexpr float kLowBandFloor = 0.06271014f;    // exp(-pi / 1.134464): the low-band term vanishes at 180 degrees
constexpr float kHighBandOnset = 1.9198622f;    // 110 degrees
constexpr float kHighBandAngleScale = 3.0000002f;
constexpr float kHighBandDepth = 0.37992653f;
// The colouring the levels move toward as a source comes inside the head.
constexpr MultibandLevel kInHeadLevel{1.0f, 1.0f, 0.94f, 0.53f};

constexpr Vec3 kEarPos[2] = {Vec3(AcousticHead::kHeadCenterToEarLPos), Vec3(AcousticHead::kHeadCenterToEarRPos)};
constexpr Vec3 kEarAxis[2] = {Vec3(AcousticHead::kHeadCenterToEarLDir), Vec3(AcousticHead::kHeadCenterToEarRDir)};

// acos of a cosine that rounding may have taken just past +-1.
float SafeAcos(float c) { return std::acos(std::clamp(c, -1.0f, 1.0f)); }
float SafeSqrt(float x) { return std::sqrt(std::max(x, 0.0f)); }

void Store(float* out, float v) {
  if (out != nullptr) *out = v;
}

}  // namespace

void BinauralSettings::CalculateBinauralPanVectorsItdNearFieldGains(float d, const Vec3& u, bool near_field,
                                                                    Vec3* pan_left, Vec3* pan_right, float* itd,
                                                                    float* gain_left, float* gain_right,
                                                                    float* lf_left, float* lf_right, float* hf_left,
                                                                    float* hf_right) {
  const Vec3 s = u * d;
  // The angle from an ear axis beyond which the ear is in the head's shadow,
  // and the tangent from the source to the head.
  const float shadow_angle = SafeAcos(kA / d);
  const float tangent = SafeSqrt(d * d - kA2);

  float reach[2];   // from the ear along its line of sight to the reference sphere
  float path[2];    // from the source to the ear, around the head when shadowed
  float shadow[2];  // how far the ear is into the shadow (<= 0: it sees the source)
  Vec3 sight[2];    // unit line of sight from the ear to the source
  Vec3 pan[2];
  for (int e = 0; e < 2; ++e) {
    const Vec3 v = s - kEarPos[e];
    const float dist = std::max(kMinEarDistance, v.Mag());
    sight[e] = v / dist;
    const float c = sight[e].Dot(kEarAxis[e]);
    reach[e] = -kA * c + SafeSqrt((c * c - 1.0f) * kA2 + kReferenceRadiusSquared);
    pan[e] = (kEarPos[e] + sight[e] * reach[e]).Normalize();
    shadow[e] = SafeAcos(u.Dot(kEarAxis[e])) - shadow_angle;
    path[e] = shadow[e] <= 0.0f ? dist : kA * shadow[e] + tangent;
  }
  if (pan_left != nullptr) *pan_left = pan[0];
  if (pan_right != nullptr) *pan_right = pan[1];
  Store(itd, (path[0] - path[1]) / kSpeedOfSound);
  if (!near_field) return;

  const float k = kNearFieldScaleNumerator / d - kNearFieldScaleOffset;
  const float w = kNearFieldBroadbandDepth * k;
  float gain[2], lf[2], hf[2];
  for (int e = 0; e < 2; ++e) {
    const float alpha = SafeAcos(sight[e].Dot(kEarAxis[e]));
    const float phi = alpha - kReferenceShadowAngle;
    // The ear's path at the reference radius over its actual path, scaled by
    // the distance ratio: how much nearer the ear is than on the sphere.
    float rho = ((phi <= 0.0f ? reach[e] : kA * phi + kReferenceTangent) * d) / (path[e] * kReferenceRadius);
    rho = std::min(rho, kMaxNearFieldRatio) + kSmallestNormal;
    const float t = alpha <= kBroadbandPeakAngle ? alpha / kBroadbandPeakAngle
                                                 : (alpha - kBroadbandPeakAngle) / kBroadbandTailSpan + 1.0f;
    gain[e] = std::log(rho) + w * std::sin(kPi * t);
    lf[e] = (std::exp(alpha / kLowBandAngleScale) - kLowBandFloor) * w;
    const float beta = shadow[e] + shadow_angle;
    hf[e] = beta < kHighBandOnset
                ? 0.0f
                : (std::cos((beta - kHighBandOnset) * kHighBandAngleScale) - 1.0f) * kHighBandDepth * k;
  }
  Store(gain_left, gain[0]);
  Store(gain_right, gain[1]);
  Store(lf_left, lf[0]);
  Store(lf_right, lf[1]);
  Store(hf_left, hf[0]);
  Store(hf_right, hf[1]);
}

// LimitDistance for a position with a NaN component or one beyond
// kMaxSourceDistance / sqrt(3).
Vec3 BinauralSettings::LimitFarDistance(const Vec3& p) {
  constexpr float kUnchanged = kMaxSourceDistance / 1.7320509f;
  const Vec3 q(std::isnan(p.x) ? 0.0f : p.x, std::isnan(p.y) ? 0.0f : p.y, std::isnan(p.z) ? 0.0f : p.z);
  const float m = std::max({std::fabs(q.x), std::fabs(q.y), std::fabs(q.z)});
  if (m <= kUnchanged) return q;
  Vec3 s;
  if (std::isinf(m)) {
    auto sign = [](float c) { return std::isinf(c) ? std::copysign(1.0f, c) : 0.0f; };
    s = Vec3(sign(q.x), sign(q.y), sign(q.z));
  } else {
    // Divided one by one: the reciprocal of a large m is below the normal
    // range and flushed to zero on the render thread.
    s = Vec3(q.x / m, q.y / m, q.z / m);
  }
  return s.Normalize() * kMaxSourceDistance;
}

void BinauralSettings::CalculateBinauralSettings(const Vec3& source_position, const DistanceProperties& distance,
                                                 PointSourceImageSettings& settings) {
  const Vec3 position = LimitDistance(source_position);
  const float d = position.Mag();
  const Vec3 u = d == 0.0f ? Vec3(0.0f, 0.0f, 0.0f) : position / d;
  const float g = DistanceGain(distance, d);

  Vec3 pan_left, pan_right, direction = u;
  float itd = 0.0f;
  MultibandLevel level_left{g, 1.0f, 1.0f, 1.0f};
  MultibandLevel level_right{g, 1.0f, 1.0f, 1.0f};
  if (d < kNearFieldDistance) {
    // The band changes at the minimum distance, against which the broadband
    // compensation below is measured.
    float ref_lf_left = 0.0f, ref_lf_right = 0.0f, ref_hf_left = 0.0f, ref_hf_right = 0.0f;
    CalculateBinauralPanVectorsItdNearFieldGains(std::max(kHeadRadius, distance.min_distance), u, true, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, &ref_lf_left, &ref_lf_right,
                                                 &ref_hf_left, &ref_hf_right);
    float gl = 0.0f, gr = 0.0f, lfl = 0.0f, lfr = 0.0f, hfl = 0.0f, hfr = 0.0f;
    CalculateBinauralPanVectorsItdNearFieldGains(std::max(kHeadRadius, d), u, true, &pan_left, &pan_right, &itd, &gl,
                                                 &gr, &lfl, &lfr, &hfl, &hfr);
    const float m = 0.5f * ((((ref_lf_left + ref_lf_right) - lfl) - lfr) * kNearFieldTable[kNearFieldIndexFour] +
                            (((ref_hf_left + ref_hf_right) - hfl) - hfr) * kNearFieldTable[kNearFieldIndexQuarter]);
    gl += m;
    gr += m;

    const float v = d / kHeadRadius;
    if (v < 1.0f) {
      // Inside the head the image collapses toward the centre: directions and
      // time difference shrink with the distance, and both ears move toward
      // one in-head colouring.
      pan_left = pan_left * v;
      pan_right = pan_right * v;
      direction = u * v;
      itd *= v;
      float g0 = 0.0f, lf0 = 0.0f, hf0 = 0.0f;
      DualShelf::CalculateLogGains(kInHeadLevel, &g0, &lf0, &hf0);
      gl = g0 + (gl - g0) * v;
      gr = g0 + (gr - g0) * v;
      lfl = lf0 + (lfl - lf0) * v;
      lfr = lf0 + (lfr - lf0) * v;
      hfl = hf0 + (hfl - hf0) * v;
      hfr = hf0 + (hfr - hf0) * v;
    }
    level_left = MultibandLevel{std::exp(gl) * g, std::exp(lfl), 1.0f, std::exp(hfl)};
    level_right = MultibandLevel{std::exp(gr) * g, std::exp(lfr), 1.0f, std::exp(hfr)};
  } else {
    CalculateBinauralPanVectorsItdNearFieldGains(d, u, false, &pan_left, &pan_right, &itd, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  }

  settings.pan_left.direction = pan_left;
  settings.pan_left.level = level_left;
  settings.pan_right.direction = pan_right;
  settings.pan_right.level = level_right;
  settings.pan.direction = direction;

  const float t = d / kSpeedOfSound;
  settings.delay_left = t;
  settings.delay_right = t;
  if (itd >= 0.0f) {
    settings.delay_left = t + itd;
  } else {
    settings.delay_right = t - itd;
  }
}

MultibandLevel BinauralSettings::Radiation(const DualConeRadiationProperties& radiation, const Vec3& direction) {
  const Vec3 v = LimitDistance(direction);
  const float mag = v.Mag();
  // Twice the angle in degrees between v and -z, to compare with the full spans.
  const float theta = mag == 0.0f ? 0.0f : SafeAcos(-v.z / mag) * 114.59155f;
  const float inner = radiation.inner_span_degrees;
  const float outer = radiation.outer_span_degrees;
  const MultibandLevel& og = radiation.outer_gain;
  if (inner >= theta) return MultibandLevel{1.0f, 1.0f, 1.0f, 1.0f};
  if (theta < outer) {
    const float f = (theta - inner) / (outer - inner);
    return MultibandLevel{1.0f + (og.gain - 1.0f) * f, 1.0f + (og.lf - 1.0f) * f, 1.0f + (og.mf - 1.0f) * f,
                          1.0f + (og.hf - 1.0f) * f};
  }
  return og;
}

QNResult BinauralSettings::GetReverbPropertiesOfZone(const AcousticModel& model, uint64_t zone_id,
                                                     ReverbProperties* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  for (const DiffusionZone& zone : model.diffusionZones) {
    if (zone.id == zone_id) {
      *out = zone.reverb;
      return QNResult_Ok;
    }
  }
  return QNResult_InvalidParam;
}

}  // namespace Ondrel::KIV3
