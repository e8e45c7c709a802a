#include "acoustics/acoustic_calculator.h"

#include <array>
#include <cfloat>
#include <cmath>

#include "acoustics/hrtf_direction.h"
#include "acoustics/source_emanation.h"
#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

std::atomic<uint64_t> AcousticCalculator::next_cluster_id{1};
std::atomic<uint64_t> AcousticCalculator::next_reverb_id{1};

namespace {

// (b - a) * t + a in single precision.
float Blend(float a, float b, float t) { return (b - a) * t + a; }

MultibandLevel BlendBands(const MultibandLevel& a, const MultibandLevel& b, float t) {
  return MultibandLevel{Blend(a.gain, b.gain, t), Blend(a.lf, b.lf, t), Blend(a.mf, b.mf, t), Blend(a.hf, b.hf, t)};
}

constexpr MultibandLevel kZeroLevel{0.0f, 0.0f, 0.0f, 0.0f};

// Pre-delays used when a model offers none (no zone, or no voxel names a zone).
constexpr float kDefaultDispersionPreDelay = 0.01f;
constexpr float kDefaultReverbPreDelay = 0.03f;

// The two clusters divide the span from the dispersion to the reverb
// pre-delay, measured in units of this many seconds: cluster 0 starts at the
// dispersion pre-delay and spreads over the whole span, cluster 1 starts 0.06
// of the way in and spreads over the remaining 0.035 (one single-precision
// step above 0.035).
constexpr float kClusterSpan = 0.095f;
constexpr float kSecondClusterOffset = 0.06f;
constexpr float kSecondClusterSpread = 0.035000004f;

// Flag of diffusionZoneFlags: blend the five nearest voxels instead of taking
// the nearest one.
constexpr uint32_t kFiveNearestVoxelsFlag = 8;
constexpr size_t kBlendedVoxels = 5;

// Smoothing horizons of the slew coefficients, in blocks at rate 1.
constexpr float kSlewHorizonGainLf = 200.0f;
constexpr float kSlewHorizonMf = 140.0f;
constexpr float kSlewHorizonHf = 80.0f;
constexpr float kLog2Of10 = 3.3219278f;

// Output mixes: 1 / sqrt(22) for every direction used; the six-speaker
// horizon layout scales it further by 1 / sqrt(6).
constexpr float kMixPerDirection = 0.21320072f;
constexpr float kMixHorizonSix = 0.40824828f;
// The reverb that the two-zone layout plays on the right-hand half: the
// first reverb identifier the process hands out.
constexpr uint64_t kRightHandReverbId = 1;

using DirectionMask = std::array<bool, kNumHRTFDirections>;

constexpr DirectionMask MakeMask(std::initializer_list<HRTFDirection> directions) {
  DirectionMask mask{};
  for (HRTFDirection d : directions) mask[d] = true;
  return mask;
}

// Front, back and every direction at positive (right-hand) azimuth.
constexpr DirectionMask kRightHalf = MakeMask({k0e0a, k0e30a, k0e90a, k0e150a, k0e180a, k40e30a, k40e90a, k40e150a,
                                               km40e30a, km40e90a, km40e150a});
// Front, back and every direction at negative (left-hand) azimuth.
constexpr DirectionMask kLeftHalf = MakeMask({k0e0a, k0em30a, k0em90a, k0em150a, k0e180a, k40em30a, k40em90a,
                                              k40em150a, km40em30a, km40em90a, km40em150a});
// The six horizon directions at +-30, +-90 and +-150 degrees.
constexpr DirectionMask kHorizonSix = MakeMask({k0e30a, k0em30a, k0e90a, k0em90a, k0e150a, k0em150a});

const DiffusionZone* FindZone(const AcousticModel& model, uint64_t zoneId) {
  const auto& zones = model.diffusionZones;
  // Zones made from map voxels are numbered from 1 in order.
  if (zoneId >= 1 && zoneId <= zones.size() && zones[zoneId - 1].id == zoneId) return &zones[zoneId - 1];
  for (const DiffusionZone& zone : zones) {
    if (zone.id == zoneId) return &zone;
  }
  return nullptr;
}

// The next entry of a reverb list that is being refilled: an existing entry is
// reset to the defaults but keeps its crossfeed storage.
SpatialReverbSettings& NextReverbEntry(std::vector<SpatialReverbSettings>& reverbs, size_t& used) {
  if (used < reverbs.size()) {
    SpatialReverbSettings& entry = reverbs[used];
    std::vector<ReverbCrossfeedSettings> storage = std::move(entry.crossfeeds);
    storage.clear();
    entry = SpatialReverbSettings{};
    entry.crossfeeds = std::move(storage);
  } else {
    reverbs.emplace_back();
  }
  return reverbs[used++];
}

}  // namespace

AcousticCalculator::AcousticCalculator(AcousticModeler& modeler, const FeatureConfiguration& featureConfiguration)
    : modeler(modeler), featureConfiguration(featureConfiguration) {
  // The head starts at the identity pose with the adjustment on.
  head.SetDisableHeadposeAdjustment(false);
  head.SetHeadpose(QNTransform{QNQuaternionf{0.0f, 0.0f, 0.0f, 1.0f}, QNVec3f{0.0f, 0.0f, 0.0f}});
  usedScenes.Reserve(8);
  pendingRemovals.reserve(8);
  changedScenes.reserve(8);
  destroyedScenes.reserve(8);
}

// ---- Head pose ---------------------------------------------------------------

QNResult AcousticCalculator::SetHeadpose(const QNTransform& pose) { return head.SetHeadpose(pose); }

QNResult AcousticCalculator::GetHeadpose(QNTransform* out) const {
  if (out == nullptr) return QNResult_InvalidParam;
  *out = head.GetHeadpose();
  return QNResult_Ok;
}

QNResult AcousticCalculator::DisableHeadposeAdjustment(bool disable) {
  head.SetDisableHeadposeAdjustment(disable);
  return QNResult_Ok;
}

bool AcousticCalculator::GetDisableHeadposeAdjustment() const { return head.GetDisableHeadposeAdjustment(); }

QNResult AcousticCalculator::GetHeadposeRelativeEarPositions(QNVec3f* left, QNVec3f* right) {
  return AcousticHead::GetHeadposeRelativeEarPositions(left, right);
}

QNResult AcousticCalculator::CalculateAmbisonicSource(const AmbisonicSourceProperties& properties,
                                                      QNQuaternionf* out) const {
  return CalculateAmbisonicSourceRotation(head, properties, out);
}

QNResult AcousticCalculator::CalculateEmanation(const DualConeRadiationProperties& radiation, MultibandLevel* out) {
  return Ondrel::KIV3::CalculateEmanation(radiation, out);
}

// ---- Configuration -------------------------------------------------------------

QNResult AcousticCalculator::InitializeSlewRate(float x) {
  if (std::isnan(x)) {
    PluginLog(Error, "AcousticCalculator::InitializeSlewRate: invalid rate %f", static_cast<double>(x));
    return QNResult_InvalidParam;
  }
  if (x == 0.0f) {
    slewCoefficients = kZeroLevel;
    return QNResult_Ok;
  }
  // Each block moves the fraction c of the remaining distance, so that after
  // d = T / x blocks a tenth remains: c = 1 - 10^(-1 / d) = 1 - 2^(-log2(10) / d).
  auto coefficient = [x](float horizon) {
    const float d = horizon / x;
    if (d < 0.1f) return 1.0f;  // also every negative rate
    return 1.0f - 1.0f / std::exp2(kLog2Of10 / d);
  };
  const float gainLf = coefficient(kSlewHorizonGainLf);
  slewCoefficients = MultibandLevel{gainLf, gainLf, coefficient(kSlewHorizonMf), coefficient(kSlewHorizonHf)};
  return QNResult_Ok;
}

// ---- Models --------------------------------------------------------------------

uint64_t AcousticCalculator::GetUniqueClusterID() { return next_cluster_id.fetch_add(1); }
uint64_t AcousticCalculator::GetUniqueReverbID() { return next_reverb_id.fetch_add(1); }

QNResult AcousticCalculator::GetAcousticModel(uint64_t sceneId, AcousticModelPtr* model) const {
  if (model == nullptr) return QNResult_InvalidParam;
  auto it = models.find(sceneId);
  if (it == models.end() || !it->second) {
    model->reset();
    return QNResult_InvalidParam;
  }
  *model = it->second;
  return QNResult_Ok;
}

const AcousticModel* AcousticCalculator::FindAcousticModel(uint64_t sceneId) const {
  auto it = models.find(sceneId);
  return it == models.end() ? nullptr : it->second.get();
}

void AcousticCalculator::RemoveModel(uint64_t sceneId) {
  ++sceneStateGeneration;
  models.erase(sceneId);
  reverbIds.erase(sceneId);
  dispersionSettings.erase(sceneId);
}

void AcousticCalculator::AssignIdentifiers(uint64_t sceneId, const AcousticModel& model) {
  ++sceneStateGeneration;
  // Clusters are drawn once per scene and survive regenerations.
  auto [entry, created] = dispersionSettings.try_emplace(sceneId);
  if (created) {
    for (uint32_t index = 0; index < kClusterCount; ++index) {
      entry->second.clusters[index] = {GetUniqueClusterID(), -1.0f};
    }
  }

  // A zone keeps its reverb while a zone with the same key exists; keys that
  // vanished lose theirs, new keys draw new identifiers in zone order.
  ZoneReverbIds& current = reverbIds[sceneId];
  ZoneReverbIds vanished = current;
  auto keep = [&](uint64_t key) {
    if (current.find(key) != current.end()) {
      vanished.erase(key);
    } else {
      current.emplace(key, GetUniqueReverbID());
    }
  };
  if (featureConfiguration.diffusionZoneMode == 1 && !model.voxels.empty()) {
    if (!model.diffusionZones.empty()) keep(kNullDiffusionZoneID);
  } else {
    for (const DiffusionZone& zone : model.diffusionZones) keep(zone.id);
  }
  for (const auto& [key, id] : vanished) current.erase(key);
}

QNResult AcousticCalculator::UpdateAcousticModels() {
  ++sceneStateGeneration;
  modeler.GetChangedAcousticScenes(&changedScenes, &destroyedScenes);
  pendingRemovals.insert(pendingRemovals.end(), destroyedScenes.begin(), destroyedScenes.end());

  // A destroyed scene's model stays while a point source used it in the last
  // block; it goes at the first update after a block without such use.
  size_t kept = 0;
  for (uint64_t id : pendingRemovals) {
    if (usedScenes.Contains(id)) {
      pendingRemovals[kept++] = id;
    } else {
      RemoveModel(id);
    }
  }
  pendingRemovals.resize(kept);
  usedScenes.Clear();

  for (uint64_t id : changedScenes) {
    AcousticModelPtr fresh;
    const QNResult result = modeler.GenerateAcousticModel(id, &fresh);
    if (result != QNResult_Ok || !fresh) {
      PluginLog(Error, "AcousticCalculator::UpdateAcousticModels: failed to generate Acoustic Model ID %u Return value: %i",
                static_cast<uint32_t>(id), result);
      if (models.find(id) != models.end()) continue;  // the previous model stays
      auto fallback = models.find(kDefaultSceneID);
      if (fallback == models.end() || !fallback->second) continue;
      fresh = fallback->second;
    }
    AcousticModelPtr& slot = models[id];
    slot = std::move(fresh);
    AssignIdentifiers(id, *slot);
  }
  return QNResult_Ok;
}

// ---- Acoustic properties at a position -------------------------------------------

QNResult AcousticCalculator::GetResonatorPropertiesAtPosition(uint64_t scene_id, uint64_t element_id,
                                                              const Vec3& position, bool* found,
                                                              ResonatorProperties* out,
                                                              uint64_t* out_element_id) const {
  (void)element_id;
  (void)out_element_id;
  if (found == nullptr || out == nullptr) return QNResult_InvalidParam;
  const AcousticModel* model = FindAcousticModel(scene_id);
  if (model == nullptr) {
    const QNResult result = QNResult_InvalidParam;
    PluginLog(Error,
              "AcousticCalculator::GetResonatorPropertiesAtPosition: Acoustic Model ID %u not found. Return value: %i",
              static_cast<uint32_t>(scene_id), result);
    return result;
  }
  return AcousticPositions::GetResonatorPropertiesAtPositionInModel(*model, position, found, out);
}

// ---- Dispersion state ------------------------------------------------------------

const AcousticCalculator::DispersionSettings* AcousticCalculator::FindDispersionSettings(uint64_t sceneId) const {
  auto it = dispersionSettings.find(sceneId);
  return it == dispersionSettings.end() ? nullptr : &it->second;
}

MultibandLevel AcousticCalculator::GetDispersionLevel(uint64_t sceneId) const {
  const DispersionSettings* settings = FindDispersionSettings(sceneId);
  return settings == nullptr ? kDefaultDispersionLevel : settings->level;
}

std::pair<uint64_t, float> AcousticCalculator::GetDispersionCluster(uint64_t sceneId, uint32_t index) const {
  const DispersionSettings* settings = FindDispersionSettings(sceneId);
  if (settings == nullptr) return {0, 0.0f};
  auto it = settings->clusters.find(index);
  return it == settings->clusters.end() ? std::pair<uint64_t, float>{0, 0.0f} : it->second;
}

uint64_t AcousticCalculator::GetReverbId(uint64_t sceneId, uint64_t zoneKey) const {
  auto scene = reverbIds.find(sceneId);
  if (scene == reverbIds.end()) return 0;
  auto zone = scene->second.find(zoneKey);
  return zone == scene->second.end() ? 0 : zone->second;
}

AcousticCalculator::DispersionSettings& AcousticCalculator::DispersionSettingsForRequest(uint64_t sceneId) {
  // The caller changes the entry.
  ++sceneStateGeneration;
  // Every stored model has its entry from the model update; a scene without
  // one gets clusters that name no unit.
  auto [entry, created] = dispersionSettings.try_emplace(sceneId);
  if (created) {
    for (uint32_t index = 0; index < kClusterCount; ++index) entry->second.clusters[index] = {0, 0.0f};
  }
  return entry->second;
}

// ---- Requested clusters and reverbs ------------------------------------------------

QNResult AcousticCalculator::CalculateDispersionPropertiesForModel(uint64_t sceneId, MultibandLevel* level,
                                                                   float* dispersionPreDelay, float* reverbPreDelay) {
  if (level == nullptr || dispersionPreDelay == nullptr || reverbPreDelay == nullptr) return QNResult_InvalidParam;
  return DispersionPropertiesForModel(sceneId, head.GetFrames(), level, dispersionPreDelay, reverbPreDelay);
}

QNResult AcousticCalculator::DispersionPropertiesForModel(uint64_t sceneId, const HeadFrames& frames,
                                                          MultibandLevel* level, float* dispersionPreDelay,
                                                          float* reverbPreDelay) {
  const AcousticModel* model = FindAcousticModel(sceneId);
  if (model == nullptr) {
    const QNResult result = QNResult_InvalidParam;
    PluginLog(Error,
              "AcousticCalculator::CalculateDispersionPropertiesForModel: Acoustic Model ID %u not found. Return "
              "value: %i",
              static_cast<uint32_t>(sceneId), result);
    return result;
  }
  const auto& zones = model->diffusionZones;
  if (zones.empty()) {
    *level = kDefaultDispersionLevel;
    *dispersionPreDelay = kDefaultDispersionPreDelay;
    *reverbPreDelay = kDefaultReverbPreDelay;
    return QNResult_Ok;
  }
  const DiffusionZone& first = zones.front();
  if (featureConfiguration.reverbLayoutMode == 3) {
    // Two zones side by side along world x: the listener's head centre at
    // x <= -1 hears the first, at x >= 1 the last, and a blend in between.
    const DiffusionZone& last = zones.back();
    const float x = frames.world_to_head_center.Translation().x;
    const DiffusionZone* pick = x < -1.0f ? &first : (x > 1.0f ? &last : nullptr);
    if (pick != nullptr) {
      *level = pick->dispersion.gain;
      *dispersionPreDelay = pick->dispersion.preDelay;
      *reverbPreDelay = pick->reverb.preDelay;
    } else {
      const float t = (x + 1.0f) * 0.5f;
      *level = BlendBands(first.dispersion.gain, last.dispersion.gain, t);
      *dispersionPreDelay = Blend(first.dispersion.preDelay, last.dispersion.preDelay, t);
      *reverbPreDelay = Blend(first.reverb.preDelay, last.reverb.preDelay, t);
    }
    return QNResult_Ok;
  }
  *level = first.dispersion.gain;
  *dispersionPreDelay = first.dispersion.preDelay;
  *reverbPreDelay = first.reverb.preDelay;
  return QNResult_Ok;
}

QNResult AcousticCalculator::CalculateDispersionClusterSettingsForModel(uint64_t sceneId, float dispersionPreDelay,
                                                                        float reverbPreDelay,
                                                                        std::vector<SpatialClusterSettings>* clusters) {
  if (clusters == nullptr) return QNResult_InvalidParam;
  DispersionSettings& settings = DispersionSettingsForRequest(sceneId);
  const float f = (reverbPreDelay - dispersionPreDelay) / kClusterSpan;
  auto append = [&](uint32_t index, float offset, float spread) {
    auto it = settings.clusters.find(index);
    if (it == settings.clusters.end()) it = settings.clusters.emplace(index, std::pair<uint64_t, float>{0, 0.0f}).first;
    SpatialClusterSettings cluster;
    cluster.cluster_id = it->second.first;
    cluster.previous_delay = it->second.second;
    cluster.delay = dispersionPreDelay + offset * f;
    cluster.spread = spread * f;
    it->second.second = cluster.delay;
    clusters->push_back(cluster);
  };
  append(0, 0.0f, kClusterSpan);
  append(1, kSecondClusterOffset, kSecondClusterSpread);
  return QNResult_Ok;
}

bool AcousticCalculator::BlendNearestVoxels(const AcousticModel& model, const Vec3& listener, ZoneBlend* out) const {
  auto distanceTo = [&listener](const ModelVoxel& voxel) { return (Vec3(voxel.position) - listener).Mag(); };

  if ((featureConfiguration.diffusionZoneFlags & kFiveNearestVoxelsFlag) == 0) {
    // The nearest voxel that names a zone; the earlier voxel wins a tie.
    float best = FLT_MAX;
    const ModelVoxel* nearest = nullptr;
    for (const ModelVoxel& voxel : model.voxels) {
      if (voxel.zoneIds.empty()) continue;
      const float d = distanceTo(voxel);
      if (d < best) {
        best = d;
        nearest = &voxel;
      }
    }
    if (nearest == nullptr) return false;
    const DiffusionZone* zone = FindZone(model, nearest->zoneIds.front());
    if (zone == nullptr) return false;
    *out = ZoneBlend{zone->dispersion.gain, zone->dispersion.preDelay, zone->reverb};
    return true;
  }

  // The five nearest distinct distances, ascending; a later voxel at a
  // distance already held replaces the zone held there.
  struct Near {
    float distance;
    uint64_t zone;
  };
  std::array<Near, kBlendedVoxels> nearest{};
  size_t count = 0;
  for (const ModelVoxel& voxel : model.voxels) {
    if (voxel.zoneIds.empty()) continue;
    const float d = distanceTo(voxel);
    if (std::isnan(d)) continue;
    const uint64_t zone = voxel.zoneIds.front();
    size_t pos = 0;
    while (pos < count && nearest[pos].distance < d) ++pos;
    if (pos < count && nearest[pos].distance == d) {
      nearest[pos].zone = zone;
      continue;
    }
    if (pos >= kBlendedVoxels) continue;
    const size_t last = count < kBlendedVoxels ? count : kBlendedVoxels - 1;
    for (size_t i = last; i > pos; --i) nearest[i] = nearest[i - 1];
    nearest[pos] = Near{d, zone};
    if (count < kBlendedVoxels) ++count;
  }

  // Weights 1 / (d + 1)^2 by zone; a later entry of the same zone replaces
  // its weight, and every entry adds to the sum.
  struct Weight {
    uint64_t zone;
    float weight;
  };
  std::array<Weight, kBlendedVoxels> weights{};
  size_t zones = 0;
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    const float e = nearest[i].distance + 1.0f;
    const float w = 1.0f / (e * e);
    size_t k = 0;
    while (k < zones && weights[k].zone != nearest[i].zone) ++k;
    if (k == zones) {
      // Kept in ascending zone identifier.
      size_t at = 0;
      while (at < zones && weights[at].zone < nearest[i].zone) ++at;
      for (size_t j = zones; j > at; --j) weights[j] = weights[j - 1];
      weights[at] = Weight{nearest[i].zone, w};
      ++zones;
    } else {
      weights[k].weight = w;
    }
    sum += w;
  }
  // Voxels so far away that every weight underflows give no usable shares.
  if (!(sum > 0.0f)) return false;

  ZoneBlend blend{kZeroLevel, 0.0f, ReverbProperties{kZeroLevel, 0.0f, 0.0f, 0.0f, 0.0f}};
  bool found = false;
  for (size_t k = 0; k < zones; ++k) {
    const DiffusionZone* zone = FindZone(model, weights[k].zone);
    if (zone == nullptr) continue;
    const float share = weights[k].weight / sum;
    auto add = [share](MultibandLevel& to, const MultibandLevel& from) {
      to.gain += share * from.gain;
      to.lf += share * from.lf;
      to.mf += share * from.mf;
      to.hf += share * from.hf;
    };
    add(blend.dispersionGain, zone->dispersion.gain);
    blend.dispersionPreDelay += share * zone->dispersion.preDelay;
    add(blend.reverb.gain, zone->reverb.gain);
    blend.reverb.preDelay += share * zone->reverb.preDelay;
    blend.reverb.decayTime += share * zone->reverb.decayTime;
    blend.reverb.decayTimeLFRatio += share * zone->reverb.decayTimeLFRatio;
    blend.reverb.decayTimeHFRatio += share * zone->reverb.decayTimeHFRatio;
    found = true;
  }
  if (!found) return false;
  *out = blend;
  return true;
}

QNResult AcousticCalculator::GetRequestedClustersAndReverbs(std::vector<SpatialClusterSettings>* clusters,
                                                            std::vector<SpatialReverbSettings>* reverbs) {
  if (clusters == nullptr || reverbs == nullptr) return QNResult_InvalidParam;
  clusters->clear();
  size_t used = 0;
  // One snapshot of the head for every model of this block.
  const HeadFrames frames = head.GetFrames();
  const Vec3 listener(frames.Headpose().position);
  const bool mapZones = featureConfiguration.diffusionZoneMode == 1;

  for (const auto& [sceneId, modelPtr] : models) {
    if (!modelPtr) continue;
    const AcousticModel& model = *modelPtr;

    if (mapZones && !model.voxels.empty()) {
      // One reverb blended from the voxels around the listener.
      ZoneBlend blend;
      const bool found = BlendNearestVoxels(model, listener, &blend);
      SpatialReverbSettings& reverb = NextReverbEntry(*reverbs, used);
      DispersionSettings& settings = DispersionSettingsForRequest(sceneId);
      if (found) {
        settings.level = blend.dispersionGain;
        CalculateDispersionClusterSettingsForModel(sceneId, blend.dispersionPreDelay, blend.reverb.preDelay, clusters);
        reverb.reverb_id = GetReverbId(sceneId, kNullDiffusionZoneID);
        reverb.properties = blend.reverb;
      } else {
        // Nothing to blend: default clusters and a default reverb under
        // identifier 0, which names no reverb of any model.
        settings.level = kDefaultDispersionLevel;
        CalculateDispersionClusterSettingsForModel(sceneId, kDefaultDispersionPreDelay, kDefaultReverbPreDelay,
                                                   clusters);
      }
      continue;
    }

    // One reverb per zone.
    MultibandLevel level;
    float dispersionPreDelay = 0.0f;
    float reverbPreDelay = 0.0f;
    if (DispersionPropertiesForModel(sceneId, frames, &level, &dispersionPreDelay, &reverbPreDelay) != QNResult_Ok) {
      continue;
    }
    DispersionSettingsForRequest(sceneId).level = level;
    CalculateDispersionClusterSettingsForModel(sceneId, dispersionPreDelay, reverbPreDelay, clusters);

    const size_t firstOfModel = used;
    for (const DiffusionZone& zone : model.diffusionZones) {
      SpatialReverbSettings& reverb = NextReverbEntry(*reverbs, used);
      reverb.reverb_id = GetReverbId(sceneId, zone.id);
      reverb.properties = zone.reverb;
      reverb.zone_word = zone.zone_word;
    }
    // Reverb identifiers are unique in the process, so the two reverbs of a
    // coupling are found among this model's entries.
    auto findReverb = [&](uint64_t reverbId) -> SpatialReverbSettings* {
      for (size_t i = firstOfModel; i < used; ++i) {
        if ((*reverbs)[i].reverb_id == reverbId) return &(*reverbs)[i];
      }
      return nullptr;
    };
    for (const ZoneCoupling& coupling : model.zoneCouplings) {
      const uint64_t idA = GetReverbId(sceneId, coupling.zoneA);
      const uint64_t idB = GetReverbId(sceneId, coupling.zoneB);
      SpatialReverbSettings* a = findReverb(idA);
      SpatialReverbSettings* b = findReverb(idB);
      if (a == nullptr || b == nullptr) continue;
      a->crossfeeds.push_back(ReverbCrossfeedSettings{idB, coupling.levelAB, coupling.delayAB});
      b->crossfeeds.push_back(ReverbCrossfeedSettings{idA, coupling.levelBA, coupling.delayBA});
    }
  }
  reverbs->resize(used);
  return QNResult_Ok;
}

// ---- Reverb output mixes ---------------------------------------------------------

QNResult AcousticCalculator::CalculateReverbOutputMixes(std::vector<SpatialReverbSettings>* reverbs) const {
  if (reverbs == nullptr) return QNResult_InvalidParam;
  const uint32_t mode = featureConfiguration.reverbLayoutMode;
  if (mode < 1 || mode > 3) return QNResult_Ok;  // other layouts leave the mixes as they are

  for (SpatialReverbSettings& reverb : *reverbs) {
    const MultibandLevel& g = reverb.properties.gain;
    const float perDirection = g.gain * kMixPerDirection;
    const DirectionMask* mask = nullptr;
    float level = perDirection;
    if (mode == 1) {
      mask = &kHorizonSix;
      level = perDirection * kMixHorizonSix;
    } else if (mode == 3) {
      mask = reverb.reverb_id == kRightHandReverbId ? &kRightHalf : &kLeftHalf;
    }
    for (int i = 0; i < kNumHRTFDirections; ++i) {
      const bool on = mask == nullptr || (*mask)[static_cast<size_t>(i)];
      reverb.output_mixes[static_cast<size_t>(i)] = MultibandLevel{on ? level : 0.0f, g.lf, g.mf, g.hf};
    }
  }
  return QNResult_Ok;
}

}  // namespace Ondrel::KIV3
