// Point-source images: the direct path, the reflection or dispersion images
// with their ray-cast legs, the smoothed ear transmission, identifier matching
// across blocks and the reverb sends.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "acoustics/acoustic_calculator.h"
#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

namespace {

constexpr MultibandLevel kUnity{1.0f, 1.0f, 1.0f, 1.0f};
constexpr MultibandLevel kSilent{0.0f, 0.0f, 0.0f, 0.0f};

// How much of each ear's transmission the other ear hears: a head does not
// shadow one ear completely while the other is free.
constexpr float kEarCrossMix = 0.45f;

constexpr float kSpeedOfSound = BinauralSettings::kSpeedOfSound;
// ln(0.001): the reverb falls by 60 dB per decay time.
constexpr float kLnThousandth = -6.9077554f;
// Pre-delay of the reverb already covered by the direct sound and the dispersion.
constexpr float kReverbPreDelayCovered = 0.01f;

// A billboarded source's x axis comes from the cross product of up with the
// direction toward the source; below this squared length (the source within
// about a microradian of straight above or below) that product names no
// direction and a fixed x axis is used instead.
constexpr float kMinBillboardCrossSq = 1e-12f;

// Reflection images: fixed points 3 m from the source along the world axes.
struct ReflectionImageDefinition {
  Vec3 offset;
  std::pair<uint64_t, uint32_t> signature;
};
constexpr ReflectionImageDefinition kReflectionImages[] = {
    {Vec3(-3.0f, 0.0f, 0.0f), {2, 3}},
    {Vec3(0.0f, 0.0f, -3.0f), {3, 5}},
    {Vec3(3.0f, 0.0f, 0.0f), {3, 2}},
    {Vec3(0.0f, 0.0f, 3.0f), {4, 2}},
};

// Dispersion images: the source's azimuth turned by a1 for a source at the
// listener, blending toward a2 for a source 20 m or farther away; f sets the
// image's distance.
struct DispersionImageDefinition {
  uint32_t cluster;
  float a1;
  float a2;
  float f;
  std::pair<uint64_t, uint32_t> signature;
};
constexpr DispersionImageDefinition kDispersionImages[] = {
    {0, 1.5707964f, 0.5235988f, 1.0f, {0, 2}},   {0, -1.5707964f, -0.5235988f, 1.0f, {0, 3}},
    {1, 2.3561945f, 1.5707964f, 3.0f, {1, 2}},   {1, -2.3561945f, -1.5707964f, 3.0f, {1, 3}},
    {1, 0.7853982f, 0.34906584f, 3.0f, {1, 4}},  {1, -0.7853982f, -0.34906584f, 3.0f, {1, 5}},
};
constexpr float kDispersionFarDistance = 20.0f;

constexpr int32_t kReflectionImageMode = 2;

MultibandLevel Mul(const MultibandLevel& a, const MultibandLevel& b) {
  return MultibandLevel{a.gain * b.gain, a.lf * b.lf, a.mf * b.mf, a.hf * b.hf};
}
MultibandLevel Scale(const MultibandLevel& a, float s) { return MultibandLevel{a.gain * s, a.lf * s, a.mf * s, a.hf * s}; }
MultibandLevel Mean(const MultibandLevel& a, const MultibandLevel& b) {
  return MultibandLevel{(a.gain + b.gain) * 0.5f, (a.lf + b.lf) * 0.5f, (a.mf + b.mf) * 0.5f, (a.hf + b.hf) * 0.5f};
}
// x + (1 - x) * o per component: an obstruction term x relaxed by the override o.
MultibandLevel Relax(const MultibandLevel& x, const MultibandLevel& o) {
  return MultibandLevel{x.gain + (1.0f - x.gain) * o.gain, x.lf + (1.0f - x.lf) * o.lf, x.mf + (1.0f - x.mf) * o.mf,
                        x.hf + (1.0f - x.hf) * o.hf};
}
// 1 + factor * (t - 1): the transmission t applied to the blocked fraction.
MultibandLevel Obstructed(float factor, const MultibandLevel& t) {
  return MultibandLevel{1.0f + factor * (t.gain - 1.0f), 1.0f + factor * (t.lf - 1.0f), 1.0f + factor * (t.mf - 1.0f),
                        1.0f + factor * (t.hf - 1.0f)};
}
// The level with only its broadband gain scaled.
MultibandLevel WithGain(MultibandLevel level, float gain) {
  level.gain *= gain;
  return level;
}
bool IsUnity(const MultibandLevel& l) { return l.gain == 1.0f && l.lf == 1.0f && l.mf == 1.0f && l.hf == 1.0f; }

// The next image of a list that is being refilled. An existing entry is reset
// to a new image's values but keeps the storage of its sequences. Always
// inlined: the compiler then drops the resets that the image's calculation
// overwrites anyway.
[[gnu::always_inline]] inline PointSourceImage& AppendImage(std::vector<PointSourceImage>& images, size_t& used) {
  if (used < images.size()) {
    PointSourceImage& image = images[used];
    image.id = kDirectPathImageId;
    image.settings = PointSourceImageSettings{};
    image.legs.clear();
    image.leg_obstructions.clear();
    image.path_signature.clear();
    image.cluster_id = 0;
  } else {
    images.emplace_back();
  }
  return images[used++];
}

// A source frame facing the listener: z from the listener toward the source
// (v, in the frame in which position is given), x horizontal, y completing a
// right-handed frame. Maps points of that frame into the source's frame.
Mat BillboardFrame(const Vec3& v, const Vec3& position) {
  const Vec3 z = v.Normalize();
  Vec3 x = Vec3(0.0f, 1.0f, 0.0f).Cross(z);
  const float lengthSq = x.MagSq();
  if (lengthSq > kMinBillboardCrossSq) {
    x = x / std::sqrt(lengthSq);
  } else {
    // Straight above or below: any horizontal axis will do; take x, made
    // exactly perpendicular to z.
    x = (Vec3(1.0f, 0.0f, 0.0f) - z * z.x).Normalize();
  }
  const Vec3 y = z.Cross(x);
  return Mat{{{x.x, x.y, x.z, -x.Dot(position)}, {y.x, y.y, y.z, -y.Dot(position)}, {z.x, z.y, z.z, -z.Dot(position)}}};
}

}  // namespace

// The transmission query at one point, remembering its last successful
// answer: a source's ear and leg answers often name the same hit point (every
// leg not yet answered names the world origin), and the query is a function
// of the model and the point alone. The point is compared bit for bit. What
// is remembered lives in the calculator and serves the calculations that
// follow while the model and the calculator's scene state stay the same (the
// sources of a scene mostly carry the same unanswered legs). It is only read
// or written while the point tests' debug lines would reach nobody, so that
// every line that would be delivered still is.
class TransmissionQuery {
 public:
  using Memory = AcousticCalculator::TransmissionMemory;

  TransmissionQuery(const AcousticModel& model, uint64_t generation, Memory& memory)
      : model_(model), remember_(!PluginLogWouldDeliver(Debug)), memory_(memory) {
    if (memory_.model != &model || memory_.generation != generation) {
      memory_ = Memory{};
      memory_.model = &model;
      memory_.generation = generation;
    }
  }

  QNResult At(const QNVec3f& point, MultibandLevel* out) {
    uint32_t key[3];
    static_assert(sizeof key == sizeof point);
    std::memcpy(key, &point, sizeof key);
    if (remember_ && memory_.point_known && key[0] == memory_.point_bits[0] && key[1] == memory_.point_bits[1] &&
        key[2] == memory_.point_bits[2]) {
      *out = memory_.point_answer;
      return QNResult_Ok;
    }
    const QNResult r = AcousticPositions::GetTransmissionAtPosition(model_, point, out);
    if (r == QNResult_Ok && remember_) {
      std::memcpy(memory_.point_bits, key, sizeof key);
      memory_.point_answer = *out;
      memory_.point_known = true;
    }
    return r;
  }

  // The three factors (mean, left ear, right ear) that an image's levels take
  // from its list of leg answers under an override, for the list the last
  // image with at most Memory::kMaxAnswers answers had: images of one source,
  // and the sources of one scene, often carry equal lists (all of them before
  // the first answers arrive). Lists and override are compared bit for bit.
  bool FindLegFactors(const std::vector<Obstruction>& answers, const MultibandLevel& override,
                      MultibandLevel factors[3]) const {
    if (!remember_ || !memory_.factors_known || answers.size() != memory_.factor_answer_count) return false;
    for (size_t i = 0; i < answers.size(); ++i) {
      if (!SameBits(answers[i], memory_.factor_answers[i])) return false;
    }
    if (!SameBits(override, memory_.factor_override)) return false;
    for (int i = 0; i < 3; ++i) factors[i] = memory_.factors[i];
    return true;
  }
  void RememberLegFactors(const std::vector<Obstruction>& answers, const MultibandLevel& override,
                          const MultibandLevel factors[3]) {
    if (!remember_ || answers.size() > Memory::kMaxAnswers) return;
    memory_.factor_answer_count = answers.size();
    if (!answers.empty()) std::memcpy(memory_.factor_answers, answers.data(), answers.size() * sizeof(Obstruction));
    std::memcpy(&memory_.factor_override, &override, sizeof override);
    for (int i = 0; i < 3; ++i) memory_.factors[i] = factors[i];
    memory_.factors_known = true;
  }

 private:
  static_assert(std::is_trivially_copyable_v<Obstruction> && sizeof(Obstruction) == 4 * sizeof(float));
  static_assert(std::is_trivially_copyable_v<MultibandLevel> && sizeof(MultibandLevel) == 4 * sizeof(float));

  // Bit-for-bit equality of two records of four floats, compared as two words.
  template <typename T>
  static bool SameBits(const T& a, const T& b) {
    static_assert(sizeof(T) == 2 * sizeof(uint64_t));
    const char* pa = reinterpret_cast<const char*>(&a);
    const char* pb = reinterpret_cast<const char*>(&b);
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, pa, sizeof a0);
    std::memcpy(&a1, pa + sizeof a0, sizeof a1);
    std::memcpy(&b0, pb, sizeof b0);
    std::memcpy(&b1, pb + sizeof b0, sizeof b1);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }

  const AcousticModel& model_;
  const bool remember_;
  Memory& memory_;
};

namespace {

// The transmission of one leg answer. The application's answers arrive
// unchecked: a factor outside 0..1 is taken to its nearest end and one that is
// not a number counts as free, so a bad answer can neither invert nor poison
// the level. A failed query at the hit point counts as full transmission.
MultibandLevel LegTransmission(TransmissionQuery& query, const Obstruction& answer) {
  float factor = answer.factor;
  if (!(factor > 0.0f)) return kUnity;
  factor = std::min(factor, 1.0f);
  MultibandLevel t;
  if (query.At(answer.hit_point, &t) != QNResult_Ok) return kUnity;
  return Obstructed(factor, t);
}

}  // namespace

bool AcousticCalculator::IsSourceDirectional(const DualConeRadiationProperties& radiation) {
  return radiation.inner_span_degrees < 360.0f && !IsUnity(radiation.outer_gain);
}

QNResult AcousticCalculator::CalculateReverbDistanceAttenuation(float distance, const ReverbProperties& reverb,
                                                                MultibandLevel* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  const float delay = distance / kSpeedOfSound + std::max(reverb.preDelay - kReverbPreDelayCovered, 0.0f);
  *out = MultibandLevel{std::exp(delay / reverb.decayTime * kLnThousandth),
                        std::exp((1.0f - reverb.decayTimeLFRatio) / reverb.decayTimeLFRatio), 1.0f,
                        std::exp((1.0f - reverb.decayTimeHFRatio) / reverb.decayTimeHFRatio)};
  return QNResult_Ok;
}

AcousticCalculator::SceneLookup& AcousticCalculator::LookUpScene(uint64_t scene_id) {
  SceneLookup& scene = sceneLookup;
  if (scene.generation == sceneStateGeneration && scene.scene_id == scene_id) return scene;
  scene.generation = sceneStateGeneration;
  scene.scene_id = scene_id;
  scene.model = FindAcousticModel(scene_id);
  scene.dispersion_level = GetDispersionLevel(scene_id);
  for (uint32_t index = 0; index < kClusterCount; ++index) scene.clusters[index] = GetDispersionCluster(scene_id, index);
  scene.reverb_known = false;
  return scene;
}

MultibandLevel AcousticCalculator::ReverbDistanceAttenuation(float distance, const ReverbProperties& reverb) {
  // The band factors depend on the two decay ratios alone, which rarely
  // change: they are computed again only when either ratio's bits differ
  // from the last call's.
  uint32_t ratios[2];
  std::memcpy(&ratios[0], &reverb.decayTimeLFRatio, sizeof ratios[0]);
  std::memcpy(&ratios[1], &reverb.decayTimeHFRatio, sizeof ratios[1]);
  if (!reverbBandFactorsValid || ratios[0] != reverbBandRatioBits[0] || ratios[1] != reverbBandRatioBits[1]) {
    reverbBandFactors[0] = std::exp((1.0f - reverb.decayTimeLFRatio) / reverb.decayTimeLFRatio);
    reverbBandFactors[1] = std::exp((1.0f - reverb.decayTimeHFRatio) / reverb.decayTimeHFRatio);
    reverbBandRatioBits[0] = ratios[0];
    reverbBandRatioBits[1] = ratios[1];
    reverbBandFactorsValid = true;
  }
  const float delay = distance / kSpeedOfSound + std::max(reverb.preDelay - kReverbPreDelayCovered, 0.0f);
  return MultibandLevel{std::exp(delay / reverb.decayTime * kLnThousandth), reverbBandFactors[0], 1.0f,
                        reverbBandFactors[1]};
}

// ---- Single images -------------------------------------------------------------

void AcousticCalculator::CalculateDirectPathImage(const Vec3& p, bool directional, bool billboarding,
                                                  const DistanceProperties& distance,
                                                  const DualConeRadiationProperties& radiation,
                                                  const MultibandLevel& level, const MultibandLevel& transmission_left,
                                                  const MultibandLevel& transmission_right, const Mat& source_frame,
                                                  PointSourceImageSettings& settings, float* out_common_delay) const {
  DirectPathImage(head.GetFrames(), p, directional, billboarding, distance, radiation, level, transmission_left,
                  transmission_right, source_frame, settings, out_common_delay);
}

void AcousticCalculator::CalculateReflectionImage(const Vec3& point, const Vec3& source_world, bool directional,
                                                  const DistanceProperties& distance,
                                                  const DualConeRadiationProperties& radiation,
                                                  const MultibandLevel& level, const Mat& source_frame,
                                                  float direct_delay, PointSourceImageSettings& settings) const {
  ReflectionImage(head.GetFrames(), point, source_world, directional, distance, radiation, level, source_frame,
                  direct_delay, settings);
}

void AcousticCalculator::CalculateDispersionImage(const Vec3& p, float delay, float a1, float a2, float f,
                                                  const PointSourceProperties& properties,
                                                  const MultibandLevel& level, Vec3* out_world_position,
                                                  PointSourceImageSettings& settings) const {
  DispersionImage(head.GetFrames(), p, delay, a1, a2, f, properties, level, out_world_position, settings);
}

void AcousticCalculator::DirectPathImage(const HeadFrames& frames, const Vec3& p, bool directional,
                                         bool billboarding, const DistanceProperties& distance,
                                         const DualConeRadiationProperties& radiation, const MultibandLevel& level,
                                         const MultibandLevel& transmission_left,
                                         const MultibandLevel& transmission_right, const Mat& source_frame,
                                         PointSourceImageSettings& settings, float* out_common_delay) const {
  BinauralSettings::CalculateBinauralSettings(p, distance, settings);
  MultibandLevel left = Mul(level, transmission_left);
  MultibandLevel right = Mul(level, transmission_right);
  if (directional && !billboarding) {
    left = Mul(left, BinauralSettings::Radiation(radiation, source_frame.Apply(frames.ear_left)));
    right = Mul(right, BinauralSettings::Radiation(radiation, source_frame.Apply(frames.ear_right)));
  }
  settings.pan_left.level = Mul(settings.pan_left.level, left);
  settings.pan_right.level = Mul(settings.pan_right.level, right);

  // The renderer delays the whole source by the earlier ear's delay; the
  // images keep only what comes on top of it.
  const float common = std::min(settings.delay_left, settings.delay_right);
  settings.delay_left -= common;
  settings.delay_right -= common;
  if (out_common_delay != nullptr) *out_common_delay = common;
  settings.delay = (settings.delay_left + settings.delay_right) * 0.5f;
  settings.pan.level = Mean(settings.pan_left.level, settings.pan_right.level);
}

void AcousticCalculator::ReflectionImage(const HeadFrames& frames, const Vec3& point, const Vec3& source_world,
                                         bool directional, const DistanceProperties& distance,
                                         const DualConeRadiationProperties& radiation, const MultibandLevel& level,
                                         const Mat& source_frame, float direct_delay,
                                         PointSourceImageSettings& settings) const {
  // Heard as if the sound came from the reflection point.
  BinauralSettings::CalculateBinauralSettings(frames.head_center_to_world.Apply(point), distance, settings);
  MultibandLevel e = level;
  if (directional) e = Mul(e, BinauralSettings::Radiation(radiation, source_frame.Apply(point)));
  settings.pan_left.level = Mul(settings.pan_left.level, e);
  settings.pan_right.level = Mul(settings.pan_right.level, e);

  // Plus the way from the source to the point, less what the direct path's
  // common delay already covers.
  // Never below the direct path's: a head and source so far out that single
  // precision cannot tell the two paths apart would make it negative.
  const float extra = BinauralSettings::LimitDistance(point - source_world).Mag() / kSpeedOfSound - direct_delay;
  settings.delay_left = std::max(0.0f, settings.delay_left + extra);
  settings.delay_right = std::max(0.0f, settings.delay_right + extra);
  settings.delay = (settings.delay_left + settings.delay_right) * 0.5f;
  settings.pan.level = Mean(settings.pan_left.level, settings.pan_right.level);
}

void AcousticCalculator::DispersionImage(const HeadFrames& frames, const Vec3& position, float delay, float a1,
                                         float a2, float f, const PointSourceProperties& properties,
                                         const MultibandLevel& level, Vec3* out_world_position,
                                         PointSourceImageSettings& settings) const {
  const Vec3 p = BinauralSettings::LimitDistance(position);
  const float r = p.Mag();
  const float b = std::min(r, kDispersionFarDistance) / kDispersionFarDistance;
  const float az = (1.0f - b) * a1 + b * a2;

  // Turned about the vertical axis; the vertical component of the source's
  // direction stays, so an elevated source gives a direction longer than 1.
  const Vec3 n = p.Normalize();
  const float phi = std::atan2(-n.z, n.x);  // azimuth, growing toward the left
  const Vec3 u(std::cos(phi + az), n.y, -std::sin(phi + az));

  const float s = std::max(((f - 1.0f) * -0.2f + 0.5f) * r, (4.0f - f) * 0.5f);
  if (out_world_position != nullptr) *out_world_position = frames.world_to_head_center.Apply(u * s);

  // The distance gain of the path the cluster's delay stands for.
  const float g = BinauralSettings::DistanceGain(properties.distanceProperties, kSpeedOfSound * delay + r);
  settings.pan.direction = u;
  settings.pan.level = WithGain(Mul(level, properties.emanation), g);
  settings.pan_left = settings.pan;
  settings.pan_right = settings.pan;
  settings.delay_left = delay;
  settings.delay_right = delay;
  settings.delay = delay;
}

// ---- Leg answers -----------------------------------------------------------------

// Inlined into the identifier loop, its only caller, once per indirect image.
[[gnu::always_inline]] inline void AcousticCalculator::ApplyLegAnswers(TransmissionQuery& query,
                                                                       const MultibandLevel& override,
                                                                       PointSourceImage& image) const {
  PointSourceImageSettings& s = image.settings;
  const size_t legs = image.legs.size();
  const size_t answers = image.leg_obstructions.size();
  if (answers != 0 && answers != legs) {
    PluginLog(Error, "AcousticCalculator::CalculatePointSource::Malformed raycast result bundle");
    s.pan_left.level = s.pan_right.level = s.pan.level = kSilent;
    return;
  }
  if (legs <= 1) {
    PluginLog(Error, "AcousticCalculator::CalculatePointSource::Path of Flight has fewer than 2 legs");
    s.pan_left.level = s.pan_right.level = s.pan.level = kSilent;
    return;
  }

  MultibandLevel factors[3];  // for the mean, the left and the right ear
  if (!query.FindLegFactors(image.leg_obstructions, override, factors)) {
    MultibandLevel left = kUnity, right = kUnity, mean = kUnity;
    MultibandLevel path = kUnity;  // the legs along the path, beyond the two ear legs
    if (answers == 0) {
      // Nothing answered yet: the path counts as fully blocked.
      path = kSilent;
    } else {
      left = LegTransmission(query, image.leg_obstructions[0]);
      right = LegTransmission(query, image.leg_obstructions[1]);
      mean = Mean(left, right);
      for (size_t i = 2; i < answers; ++i) path = Mul(path, LegTransmission(query, image.leg_obstructions[i]));
    }
    factors[0] = Relax(Mul(mean, path), override);
    factors[1] = Relax(Mul(left, path), override);
    factors[2] = Relax(Mul(right, path), override);
    query.RememberLegFactors(image.leg_obstructions, override, factors);
  }
  s.pan.level = Mul(s.pan.level, factors[0]);
  s.pan_left.level = Mul(s.pan_left.level, factors[1]);
  s.pan_right.level = Mul(s.pan_right.level, factors[2]);
}

// ---- The whole source ------------------------------------------------------------

namespace {

// What the dispersion images of one source share: its distance, its
// distance's blend between the near and far turns, its direction and azimuth,
// and its level with its emanation applied.
struct DispersionShared {
  float r;
  float b;
  Vec3 n;
  float phi;
  MultibandLevel emitted;
};

DispersionShared ShareDispersion(const Vec3& position, const PointSourceProperties& properties,
                                 const MultibandLevel& level) {
  const Vec3 p = BinauralSettings::LimitDistance(position);
  DispersionShared shared;
  shared.r = p.Mag();
  shared.b = std::min(shared.r, kDispersionFarDistance) / kDispersionFarDistance;
  shared.n = p.Normalize();
  shared.phi = std::atan2(-shared.n.z, shared.n.x);
  shared.emitted = Mul(level, properties.emanation);
  return shared;
}

// AcousticCalculator::DispersionImage with the shared part computed once per
// source: every value is computed by the same operations in the same order,
// so the images are the same bit for bit.
void SharedDispersionImage(const HeadFrames& frames, const DispersionShared& shared, float delay, float a1,
                           float a2, float f, const DistanceProperties& distance, Vec3* out_world_position,
                           PointSourceImageSettings& settings) {
  const float r = shared.r;
  const float b = shared.b;
  const float az = (1.0f - b) * a1 + b * a2;
  const Vec3 u(std::cos(shared.phi + az), shared.n.y, -std::sin(shared.phi + az));
  const float s = std::max(((f - 1.0f) * -0.2f + 0.5f) * r, (4.0f - f) * 0.5f);
  if (out_world_position != nullptr) *out_world_position = frames.world_to_head_center.Apply(u * s);
  const float g = BinauralSettings::DistanceGain(distance, kSpeedOfSound * delay + r);
  settings.pan.direction = u;
  settings.pan.level = WithGain(shared.emitted, g);
  settings.pan_left = settings.pan;
  settings.pan_right = settings.pan;
  settings.delay_left = delay;
  settings.delay_right = delay;
  settings.delay = delay;
}

}  // namespace

QNResult AcousticCalculator::CalculatePointSource(uint64_t scene_id, PointSourceProperties& properties,
                                                  const SourceCalculationLimits& limits,
                                                  const std::vector<PointSourceImage>& previous_images,
                                                  uint64_t next_image_id, uint64_t* out_next_image_id,
                                                  std::vector<PointSourceImage>* images,
                                                  std::vector<ReverbSendSettings>* reverb_sends) {
  (void)limits;  // carried for the renderer's planner; the images do not depend on them
  if (out_next_image_id == nullptr || images == nullptr || reverb_sends == nullptr) {
    PluginLog(Error, "AcousticCalculator::CalculatePointSource: null output pointer");
    return QNResult_InvalidParam;
  }

  // The previous list is read while the new one is written; when they are the
  // same list, match against a copy.
  std::span<const PointSourceImage> previous(previous_images);
  if (&previous_images == images) {
    const size_t n = previous_images.size();
    if (previousImagesCopy.size() < n) previousImagesCopy.resize(n);
    for (size_t i = 0; i < n; ++i) previousImagesCopy[i] = previous_images[i];
    previous = std::span<const PointSourceImage>(previousImagesCopy.data(), n);
  }
  reverb_sends->clear();
  size_t used = 0;  // images of this block; the rest of the list is dropped at the end
  auto fail = [&](QNResult result) {
    images->resize(0);
    return result;
  };

  SceneLookup& scene = LookUpScene(scene_id);
  const AcousticModel* found = scene.model;
  if (found == nullptr) {
    const QNResult result = QNResult_InvalidParam;
    PluginLog(Error, "AcousticCalculator::CalculatePointSource: Acoustic Model ID %u not found. Return value: %i",
              static_cast<uint32_t>(scene_id), result);
    return fail(result);
  }
  const AcousticModel& model = *found;
  TransmissionQuery transmission(model, sceneStateGeneration, transmissionMemory);
  // One snapshot of the head for the whole calculation; copied only when a
  // new pose has been published since the last calculation.
  head.RefreshFrames(&pointSourceFrames, &pointSourceFrameStamp);
  const HeadFrames& frames = pointSourceFrames;
  const MultibandLevel& override = properties.override;
  const bool obstructionOff = IsUnity(override);

  // Ear transmission: what the application reports as blocking the way to
  // each ear, smoothed from block to block.
  MultibandLevel tl = kUnity, tr = kUnity;
  if (obstructionOff) {
    properties.resetTransmission = true;
  } else {
    if (properties.left_ear.factor != 0.0f) {
      MultibandLevel t;
      const QNResult r = transmission.At(properties.left_ear.hit_point, &t);
      if (r != QNResult_Ok) return fail(r);
      tl = Obstructed(properties.left_ear.factor, t);
    }
    if (properties.right_ear.factor != 0.0f) {
      MultibandLevel t;
      const QNResult r = transmission.At(properties.right_ear.hit_point, &t);
      if (r != QNResult_Ok) return fail(r);
      tr = Obstructed(properties.right_ear.factor, t);
    }
    if (!properties.resetTransmission) {
      tl = AcousticPositions::LerpBands(properties.transmissionLeft, tl, slewCoefficients);
      tr = AcousticPositions::LerpBands(properties.transmissionRight, tr, slewCoefficients);
    }
    properties.transmissionLeft = tl;
    properties.transmissionRight = tr;
    properties.resetTransmission = false;
    // The override relaxes the obstruction; then each ear hears part of the
    // other's.
    tl = Relax(tl, override);
    tr = Relax(tr, override);
    tl = Lerp(tl, tr, kEarCrossMix);
    tr = Lerp(tr, tl, kEarCrossMix);
  }

  // The source relative to the head centre, and its own frame. A source and a
  // head far apart (or both far out, whose difference may overflow) are heard
  // from the farthest distance at most.
  const Vec3 position(properties.position);
  const bool headRelative = properties.head_relative;
  const Vec3 p = BinauralSettings::LimitDistance(headRelative ? AcousticHead::kHeadCenterToHeadpose.Apply(position)
                                                              : frames.head_center_to_world.Apply(position));
  const bool directional = IsSourceDirectional(properties.radiationProperties);
  Mat sourceFrame = Mat::Identity();
  if (directional) {
    if (properties.is_billboarding) {
      const Vec3 v = headRelative ? position : frames.HeadRelativePosition(position);
      sourceFrame = BillboardFrame(v, position);
    } else {
      Mat pose = RotationMatrix(properties.orientation);
      pose.m[0][3] = position.x;
      pose.m[1][3] = position.y;
      pose.m[2][3] = position.z;
      sourceFrame = pose.RigidInverse();
    }
    if (headRelative) sourceFrame *= frames.headpose_to_world;
  }

  // Direct path.
  float commonDelay = 0.0f;
  {
    PointSourceImage& direct = AppendImage(*images, used);
    direct.id = kDirectPathImageId;
    DirectPathImage(frames, p, directional, properties.is_billboarding, properties.distanceProperties,
                    properties.radiationProperties, WithGain(properties.directLevel, properties.gain), tl, tr,
                    sourceFrame, direct.settings, &commonDelay);
  }

  const MultibandLevel dispersionLevel = WithGain(
      Mul(Mul(scene.dispersion_level, properties.dispersionSendLevel), properties.indirectLevel),
      properties.gain);
  const Vec3 sourceWorld = frames.world_to_head_center.Apply(p);

  // Indirect images.
  const int32_t mode = static_cast<int32_t>(featureConfiguration.indirectImageMode);
  if (mode == kReflectionImageMode) {
    const MultibandLevel reflectionLevel =
        WithGain(Mul(properties.indirectLevel, properties.reflectionsSendLevel), properties.gain);
    for (const ReflectionImageDefinition& definition : kReflectionImages) {
      PointSourceImage& image = AppendImage(*images, used);
      image.id = kUnassignedImageId;
      image.path_signature.push_back(definition.signature);
      const Vec3 q = sourceWorld + definition.offset;
      image.legs.push_back(Ray{frames.ear_left, q});
      image.legs.push_back(Ray{frames.ear_right, q});
      image.legs.push_back(Ray{q, sourceWorld});
      MultibandLevel level = reflectionLevel;
      MultibandLevel reflected;
      if (AcousticPositions::ApplyRegionReflectivityAtPosition(model, q, level, &reflected) == QNResult_Ok) {
        level = reflected;
      }
      ReflectionImage(frames, q, sourceWorld, directional, properties.distanceProperties,
                      properties.radiationProperties, level, sourceFrame, commonDelay, image.settings);
      image.cluster_id = 0;
    }
  } else if (mode > 0) {
    const std::pair<uint64_t, float>(&clusters)[kClusterCount] = scene.clusters;
    const DispersionShared shared = ShareDispersion(p, properties, dispersionLevel);
    for (const DispersionImageDefinition& definition : kDispersionImages) {
      const auto& [clusterId, clusterDelay] = clusters[definition.cluster];
      PointSourceImage& image = AppendImage(*images, used);
      image.id = kUnassignedImageId;
      image.cluster_id = clusterId;
      image.path_signature.push_back(definition.signature);
      Vec3 w;
      SharedDispersionImage(frames, shared, clusterDelay, definition.a1, definition.a2, definition.f,
                            properties.distanceProperties, &w, image.settings);
      image.legs.push_back(Ray{frames.ear_left, w});
      image.legs.push_back(Ray{frames.ear_right, w});
    }
  }
  images->resize(used);

  // Identifiers: an image that continues a path of the previous block keeps
  // that path's identifier and its last ray-cast answers.
  uint64_t nextId = next_image_id;
  for (PointSourceImage& image : *images) {
    if (image.id == kDirectPathImageId) continue;
    if (previous.empty()) {
      image.id = nextId++;
      continue;
    }
    bool matched = false;
    for (const PointSourceImage& before : previous) {
      if (!SignaturesMatch(before.path_signature, image.path_signature)) continue;
      matched = true;
      image.id = before.id;
      image.leg_obstructions = before.leg_obstructions;
      if (obstructionOff) continue;  // nothing to apply; a later match may still take over
      ApplyLegAnswers(transmission, override, image);
      break;
    }
    if (!matched) image.id = nextId++;
  }
  *out_next_image_id = nextId;

  // Reverb send, under the one-zone layouts.
  const uint32_t layout = featureConfiguration.reverbLayoutMode;
  if ((layout == 1 || layout == 2) && !model.diffusionZones.empty()) {
    const DiffusionZone& first = model.diffusionZones.front();
    const MultibandLevel attenuation = ReverbDistanceAttenuation(p.Mag(), first.reverb);
    // The source's gain scales every band of the send.
    const MultibandLevel send = Scale(
        Mul(Mul(properties.indirectLevel, properties.reverbSendLevel), properties.emanation), properties.gain);
    ReverbSendSettings settings;
    settings.level = Mul(send, attenuation);
    const bool listenerBlend = featureConfiguration.diffusionZoneMode == 1 && !model.voxels.empty();
    const uint64_t zoneKey = listenerBlend ? kNullDiffusionZoneID : first.id;
    if (!scene.reverb_known || scene.reverb_zone_key != zoneKey) {
      scene.reverb_id = GetReverbId(scene_id, zoneKey);
      scene.reverb_zone_key = zoneKey;
      scene.reverb_known = true;
    }
    settings.reverb_id = scene.reverb_id;
    reverb_sends->push_back(settings);
  }

  MarkSceneUsed(scene_id);
  return QNResult_Ok;
}

}  // namespace Ondrel::KIV3
