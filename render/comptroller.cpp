#include "render/comptroller.h"

#include <algorithm>
#include <cmath>

#include "render/hinted_map_find.h"

namespace Ondrel::KIV3 {

using Ref = ImageReference;

Comptroller::Comptroller(ClusterUnitMap& cluster_units, ReverbUnitMap& reverb_units)
    : cluster_units_(cluster_units),
      reverb_units_(reverb_units),
      cluster_pool_(kInitialClusterUnits),
      reverb_pool_(kInitialReverbUnits) {}

Comptroller::~Comptroller() = default;

// --- Low-end coherence ------------------------------------------------------

QNResult Comptroller::SetReverbLowEndCoherence(bool enable, bool filter, float mix, float frequency) {
  // The mix is an angle of the crossfade between the ears' own and the shared
  // low band: without a finite value the reverbs would render NaN. (A
  // frequency the crossover filters cannot take leaves them as they are.)
  if (!std::isfinite(mix)) {
    PluginLog(Error, "Invalid param in Ondrel::KIV3::Comptroller::SetReverbLowEndCoherence(): mix=%f",
              static_cast<double>(mix));
    return QNResult_InvalidParam;
  }
  // Writers take the sequence to an odd value, one at a time.
  uint32_t sequence = coherence_sequence_.load(std::memory_order_relaxed);
  for (;;) {
    if ((sequence & 1u) != 0) {
      sequence = coherence_sequence_.load(std::memory_order_relaxed);
      continue;
    }
    if (coherence_sequence_.compare_exchange_weak(sequence, sequence + 1, std::memory_order_relaxed)) break;
  }
  std::atomic_thread_fence(std::memory_order_release);
  coherence_enable_.store(enable, std::memory_order_relaxed);
  coherence_filter_.store(filter, std::memory_order_relaxed);
  coherence_mix_.store(mix, std::memory_order_relaxed);
  coherence_frequency_.store(frequency, std::memory_order_relaxed);
  coherence_sequence_.store(sequence + 2, std::memory_order_release);
  return QNResult_Ok;
}

bool Comptroller::TryReadCoherence(LowEndCoherence* values) const {
  const uint32_t before = coherence_sequence_.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return false;
  LowEndCoherence read;
  read.enable = coherence_enable_.load(std::memory_order_relaxed);
  read.filter = coherence_filter_.load(std::memory_order_relaxed);
  read.mix = coherence_mix_.load(std::memory_order_relaxed);
  read.frequency = coherence_frequency_.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (coherence_sequence_.load(std::memory_order_relaxed) != before) return false;
  *values = read;
  return true;
}

Comptroller::LowEndCoherence Comptroller::GetReverbLowEndCoherence() const {
  LowEndCoherence values;
  while (!TryReadCoherence(&values)) {
  }
  return values;
}

QNResult Comptroller::GenerateCalculationLimits(std::vector<SpatialReverbSettings>& reverbs) {
  for (SpatialReverbSettings& reverb : reverbs) reverb.limits_flag = 1;
  return QNResult_Ok;
}

// --- Lookups ----------------------------------------------------------------

namespace {

// A source lookup that remembers its last answer: consecutive references
// mostly belong to one source.
class SourceLookup {
 public:
  SourceLookup(const PointSourceIdMap& ids, PointSourceSlots& slots) : ids_(ids), slots_(slots) {}
  PointSource* Find(uint64_t source_id) {
    if (!valid_ || source_id != id_) {
      const auto it = find_.Find(source_id);
      source_ = it == ids_.end() || it->second >= slots_.size() ? nullptr : &slots_[it->second];
      id_ = source_id;
      valid_ = true;
    }
    return source_;
  }

 private:
  const PointSourceIdMap& ids_;
  PointSourceSlots& slots_;
  // References come in ascending source order.
  HintedMapFind<PointSourceIdMap> find_{ids_};
  uint64_t id_ = 0;
  PointSource* source_ = nullptr;
  bool valid_ = false;
};

}  // namespace

Comptroller::SourcePlan* Comptroller::SearchPlan(uint64_t source_id) {
  const auto it = std::lower_bound(plans_.begin(), plans_.end(), source_id,
                                   [](const SourcePlan& p, uint64_t id) { return p.source_id < id; });
  if (it == plans_.end() || it->source_id != source_id) return nullptr;
  last_plan_ = static_cast<size_t>(it - plans_.begin());
  return &*it;
}

ClusterMixReference& Comptroller::FindOrAddClusterMix(const ClusterMixKey& key) {
  // Not the entry found last (ClusterMixAt tried it): a new mix after every
  // other goes to the end; anything else is searched. Only for delays that
  // compare (a NaN delay takes the search, as before).
  const size_t count = cluster_mix_references_.size();
  if (!std::isnan(key.delay) && count > 0) {
    const ClusterMixKey& back = cluster_mix_references_.back().first;
    if (!std::isnan(back.delay) && back < key) {
      last_cluster_mix_ = count;
      cluster_mix_references_.push_back({key, ClusterMixReference{}});
      return cluster_mix_references_.back().second;
    }
  }
  const auto it = std::lower_bound(
      cluster_mix_references_.begin(), cluster_mix_references_.end(), key,
      [](const std::pair<ClusterMixKey, ClusterMixReference>& e, const ClusterMixKey& k) { return e.first < k; });
  last_cluster_mix_ = static_cast<size_t>(it - cluster_mix_references_.begin());
  if (it != cluster_mix_references_.end() && it->first == key) return it->second;
  return cluster_mix_references_.insert(it, {key, ClusterMixReference{}})->second;
}

const ClusterMixReference* Comptroller::FindClusterMixReference(const ClusterMixKey& key) const {
  for (const auto& [k, reference] : cluster_mix_references_) {
    if (k == key) return &reference;
  }
  return nullptr;
}

// --- One block ----------------------------------------------------------------

namespace {

// The tracked references in (source, image) order, as a list of keys: either
// the references themselves, when they stand in that order already (a steady
// scene), or a sorted list of their keys.
struct ReferencesInOrder {
  const std::vector<ImageReference>& refs;
  size_t size() const { return refs.size(); }
  uint64_t SourceAt(size_t i) const { return refs[i].source_id; }
  uint64_t ImageAt(size_t i) const { return refs[i].image_id; }
  size_t IndexAt(size_t i) const { return i; }
};
template <typename Key>
struct SortedReferenceKeys {
  const std::vector<Key>& keys;
  size_t size() const { return keys.size(); }
  uint64_t SourceAt(size_t i) const { return keys[i].source_id; }
  uint64_t ImageAt(size_t i) const { return keys[i].image_id; }
  size_t IndexAt(size_t i) const { return keys[i].index; }
};

// The first position in [lo, hi) at which before(position) is false; before
// must be true on a prefix of the range and false after it (std::lower_bound
// on positions).
template <typename Before>
size_t FirstNotBefore(size_t lo, size_t hi, Before before) {
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// FirstNotBefore when the answer is likely known: guess is taken when before
// is true just below it (or it is lo) and false at it (or it is hi), which on
// such a range names the same position; otherwise the range is searched.
template <typename Before>
size_t FirstNotBeforeNear(size_t lo, size_t hi, size_t guess, Before before) {
  if (guess >= lo && guess <= hi && (guess == lo || before(guess - 1)) && (guess == hi || !before(guess))) {
    return guess;
  }
  return FirstNotBefore(lo, hi, before);
}

// Points every reference whose image the previous block listed at that image
// in this block's list and marks it seen; an image that has no reference yet
// gets a new one at the end. keys is fixed at the references tracked when
// the walk starts.
template <typename Keys>
void MatchReferences(const PointSourceIdMap& ids, PointSourceSlots& slots, const Keys& keys,
                     std::vector<ImageReference>& refs) {
  // The sources come in identifier order, as do the keys: each source's keys
  // are found once, after the previous source's, and its images are looked
  // up among them only.
  const size_t n = keys.size();
  size_t source_begin = 0;
  size_t previous_end = 0;  // where the previous source's keys ended
  for (const auto& entry : ids) {
    const uint64_t source_id = entry.first;  // a plain name: the lambdas below capture it
    const uint32_t slot = entry.second;
    // In a steady scene the source's keys start where the previous source's
    // ended, one for each image of its previous list.
    const size_t expected = slot < slots.size() ? slots[slot].previous_images.size() : 0;
    source_begin =
        FirstNotBeforeNear(source_begin, n, previous_end, [&](size_t i) { return keys.SourceAt(i) < source_id; });
    const size_t source_end = FirstNotBeforeNear(source_begin, n, source_begin + expected,
                                                 [&](size_t i) { return !(source_id < keys.SourceAt(i)); });
    previous_end = source_end;
    if (slot >= slots.size()) continue;
    PointSource& source = slots[slot];
    const std::vector<PointSourceImage>& previous = source.previous_images;
    for (size_t k = 0; k < source.images.size(); ++k) {
      const PointSourceImage& image = source.images[k];
      // In a steady scene an image sits where it sat in the previous list,
      // and its reference k places after the source's first.
      const bool known = (k < previous.size() && previous[k].id == image.id) ||
                         std::any_of(previous.begin(), previous.end(),
                                     [&](const PointSourceImage& p) { return p.id == image.id; });
      bool matched = false;
      if (known) {
        const auto before = [&](size_t i) {
          const uint64_t s = keys.SourceAt(i);
          return s != source_id ? s < source_id : keys.ImageAt(i) < image.id;
        };
        const size_t hint = source_begin + k;
        const bool at_hint = hint < source_end && keys.SourceAt(hint) == source_id &&
                             keys.ImageAt(hint) == image.id && (hint == source_begin || before(hint - 1));
        size_t at = at_hint ? hint : FirstNotBefore(source_begin, source_end, before);
        for (; at < n && keys.SourceAt(at) == source_id && keys.ImageAt(at) == image.id; ++at) {
          ImageReference& ref = refs[keys.IndexAt(at)];
          ref.image = &image;
          ref.seen = true;
          matched = true;
        }
      }
      // An image the previous block listed but nobody tracks is tracked from
      // now on, so that it is rendered.
      if (!matched) {
        ImageReference ref;
        ref.source_id = source_id;
        ref.image_id = image.id;
        ref.image = &image;
        ref.status = Ref::kStatusUnclassified;
        ref.send_state = Ref::kNew;
        ref.seen = true;
        refs.push_back(ref);
      }
    }
  }
}

}  // namespace

void Comptroller::TrackImages(const PointSourceIdMap& ids, PointSourceSlots& slots) {
  // The references sorted by (source, image), references with equal keys in
  // list order. In a steady scene the list is in that order itself and is
  // searched as it stands.
  const auto key_before = [](const ImageReference& a, const ImageReference& b) {
    return a.source_id != b.source_id ? a.source_id < b.source_id : a.image_id < b.image_id;
  };
  if (std::is_sorted(image_references_.begin(), image_references_.end(), key_before)) {
    MatchReferences(ids, slots, ReferencesInOrder{image_references_}, image_references_);
    return;
  }
  ref_keys_.clear();
  for (uint32_t i = 0; i < image_references_.size(); ++i) {
    ref_keys_.push_back({image_references_[i].source_id, image_references_[i].image_id, i});
  }
  const auto before = [](const RefKey& a, const RefKey& b) {
    if (a.source_id != b.source_id) return a.source_id < b.source_id;
    if (a.image_id != b.image_id) return a.image_id < b.image_id;
    return a.index < b.index;
  };
  std::sort(ref_keys_.begin(), ref_keys_.end(), before);
  MatchReferences(ids, slots, SortedReferenceKeys<RefKey>{ref_keys_}, image_references_);
}

void Comptroller::DropVanishedImages(const PointSourceIdMap& ids, PointSourceSlots& slots) {
  SourceLookup lookup(ids, slots);
  size_t kept = 0;
  for (size_t i = 0; i < image_references_.size(); ++i) {
    ImageReference& ref = image_references_[i];
    PointSource* source = lookup.Find(ref.source_id);
    if (source == nullptr) continue;  // its removal reset its sends
    if (!ref.seen) {
      source->RemoveSendsFromImage(ref);
      continue;
    }
    ref.seen = false;
    if (kept != i) image_references_[kept] = ref;
    ++kept;
  }
  image_references_.resize(kept);
}

QNResult Comptroller::DetermineOptimalRenderResources(const std::vector<SpatialClusterSettings>& clusters,
                                                      const PointSourceIdMap& point_source_ids,
                                                      PointSourceSlots& point_sources) {
  cluster_mix_references_.clear();
  release_candidates_.clear();
  for (const auto& [cluster_id, unit] : cluster_units_) release_candidates_.push_back(cluster_id);

  // Requested clusters: a unit for each, its duration, and the spread table
  // the grouping chooses from (an equal spread met later replaces the earlier
  // cluster).
  spreads_.clear();
  for (const SpatialClusterSettings& cluster : clusters) {
    auto unit = cluster_units_.find(cluster.cluster_id);
    if (unit == cluster_units_.end()) {
      unit = cluster_units_.emplace(cluster.cluster_id, nullptr).first;
      cluster_pool_.AllocResource(&unit->second);
    } else {
      const auto candidate = std::find(release_candidates_.begin(), release_candidates_.end(), cluster.cluster_id);
      if (candidate != release_candidates_.end()) release_candidates_.erase(candidate);
      if (unit->second == nullptr) cluster_pool_.AllocResource(&unit->second);
    }
    unit->second->SetDuration(cluster.spread);

    auto at = spreads_.begin();
    while (at != spreads_.end() && at->first < cluster.spread) ++at;
    if (at != spreads_.end() && at->first == cluster.spread) {
      at->second = cluster.cluster_id;
    } else {
      spreads_.insert(at, {cluster.spread, cluster.cluster_id});
    }

    // A cluster that stays at its delay moves no mix (moving a mix to the
    // delay it has leaves it as it is), so the sources need no visit.
    if (!(cluster.previous_delay == cluster.delay)) {
      moved_sources_.clear();
      for (const auto& [source_id, slot] : point_source_ids) {
        if (slot >= point_sources.size()) continue;
        PointSource& source = point_sources[slot];
        if (HasClusterMix(source, cluster.cluster_id, cluster.previous_delay)) moved_sources_.push_back(source_id);
        source.UpdateClusterSendDelay(cluster.cluster_id, cluster.previous_delay, cluster.delay);
      }
      FollowMovedClusterMixes(cluster);
    }
  }

  // Clusters no longer requested give their units back (ascending identifier).
  for (const uint64_t cluster_id : release_candidates_) {
    const auto unit = cluster_units_.find(cluster_id);
    if (unit == cluster_units_.end()) continue;
    cluster_pool_.FreeResource(&unit->second);
    cluster_units_.erase(unit);
  }

  Classify(point_source_ids, point_sources);
  if (!clusters.empty()) Group();

  for (auto& [key, reference] : cluster_mix_references_) {
    const SourcePlan* plan = FindPlan(key.source_id);
    if (plan == nullptr) continue;
    if (plan->source->cluster_mix_override) {
      reference.speaker_set = plan->source->cluster_mix_config;
    } else {
      reference.speaker_set = reference.image_count > 4 ? kFullSpeakerSet : kEightSpeakerSet;
    }
  }
  return QNResult_Ok;
}

bool Comptroller::HasClusterMix(const PointSource& source, uint64_t cluster_id, float delay) {
  const auto send = source.GetClusterSends().find(cluster_id);
  return send != source.GetClusterSends().end() && send->second.GetMixes().count(delay) != 0;
}

void Comptroller::FollowMovedClusterMixes(const SpatialClusterSettings& cluster) {
  if (moved_sources_.empty()) return;
  // The images of a moved mix now sit at the cluster's new delay. References
  // that still named the old one would later take the image out of a mix
  // that no longer exists and leave it sounding in the moved one.
  const ClusterAssignment from{cluster.cluster_id, cluster.previous_delay};
  const ClusterAssignment to{cluster.cluster_id, cluster.delay};
  for (ImageReference& ref : image_references_) {
    if (!std::binary_search(moved_sources_.begin(), moved_sources_.end(), ref.source_id)) continue;
    if (ref.cluster == from) ref.cluster = to;
    if (ref.previous_cluster == from) ref.previous_cluster = to;
  }
}

void Comptroller::Classify(const PointSourceIdMap& ids, PointSourceSlots& slots) {
  plans_.clear();
  last_plan_ = 0;
  for (const auto& [source_id, slot] : ids) {
    if (slot >= slots.size()) continue;
    plans_.push_back(SourcePlan{source_id, &slots[slot], 0, 0, kGroupMinDelayStart, 0.0f, false});
  }
  grouped_.clear();

  for (uint32_t i = 0; i < image_references_.size(); ++i) {
    ImageReference& ref = image_references_[i];
    SourcePlan* plan = FindPlan(ref.source_id);
    if (plan == nullptr || ref.image == nullptr) {
      ref.status = Ref::kStatusCulled;
      continue;
    }
    const PointSource& source = *plan->source;
    const PointSourceImage& image = *ref.image;
    const float delay = image.settings.delay;
    if (plan->rendered >= source.max_number_images) {
      ref.status = Ref::kStatusCulled;
    } else if (image.cluster_id != 0) {
      ref.status = Ref::kStatusOwnCluster;
      ref.cluster = ClusterAssignment{image.cluster_id, delay};
      ++ClusterMixAt(ClusterMixKey{ref.source_id, image.cluster_id, delay}).image_count;
      ++plan->rendered;
    } else if (plan->individual >= source.num_images_before_cluster) {
      ref.status = Ref::kStatusGroupedCluster;
      plan->grouped = true;
      if (delay < plan->min_delay) plan->min_delay = delay;
      if (delay > plan->max_delay) plan->max_delay = delay;
      grouped_.push_back(i);
      ++plan->rendered;
    } else {
      ref.status = source.binaural_resolution ? Ref::kStatusBinaural : Ref::kStatusBasic;
      ++plan->individual;
      ++plan->rendered;
    }
  }
}

void Comptroller::Group() {
  if (spreads_.empty()) return;
  // The grouped references by source (and, within a source, in joining
  // order), so that one walk alongside the plans, which are in source order,
  // finds each plan's references: scanning every grouped reference for every
  // plan grew with the square of the sources. std::sort with the index as the
  // tie-break keeps joining order and allocates nothing; in a steady scene
  // the references are in this order already.
  const auto before = [this](uint32_t a, uint32_t b) {
    const uint64_t sa = image_references_[a].source_id;
    const uint64_t sb = image_references_[b].source_id;
    return sa != sb ? sa < sb : a < b;
  };
  if (!std::is_sorted(grouped_.begin(), grouped_.end(), before)) std::sort(grouped_.begin(), grouped_.end(), before);
  size_t next = 0;
  for (const SourcePlan& plan : plans_) {
    if (!plan.grouped) continue;
    // The cluster with the largest spread not above the group's span; the
    // smallest spread when every spread exceeds it.
    const float span = plan.max_delay - plan.min_delay;
    uint64_t chosen = spreads_.front().second;
    for (const auto& [spread, cluster_id] : spreads_) {
      if (!(spread <= span)) break;
      chosen = cluster_id;
    }
    const ClusterAssignment assignment{chosen, plan.min_delay};
    while (next < grouped_.size() && image_references_[grouped_[next]].source_id < plan.source_id) ++next;
    for (; next < grouped_.size() && image_references_[grouped_[next]].source_id == plan.source_id; ++next) {
      ImageReference& ref = image_references_[grouped_[next]];
      ref.grouped_cluster = assignment;
      ++ClusterMixAt(ClusterMixKey{plan.source_id, chosen, plan.min_delay}).image_count;
    }
  }
}

void Comptroller::UpdateReverbUnits(const std::vector<SpatialReverbSettings>& reverbs) {
  // The render thread never waits for a writer: after a few torn reads it
  // keeps the values of the previous block.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (TryReadCoherence(&coherence_)) break;
  }
  for (const SpatialReverbSettings& reverb : reverbs) {
    auto unit = reverb_units_.find(reverb.reverb_id);
    if (unit == reverb_units_.end()) unit = reverb_units_.emplace(reverb.reverb_id, nullptr).first;
    if (unit->second == nullptr) reverb_pool_.AllocResource(&unit->second);
    unit->second->UpdateFrom(reverb, false);
    unit->second->SetLowEndCorrelation(coherence_.enable, coherence_.filter, coherence_.mix, coherence_.frequency);
  }

  // A unit that was not requested keeps rendering its tail until it is quiet.
  retired_reverbs_.clear();
  for (auto it = reverb_units_.begin(); it != reverb_units_.end();) {
    ReverbUnit* unit = it->second;
    if (unit == nullptr || (!unit->IsCurrent() && unit->IsQuiet())) {
      retired_reverbs_.push_back(it->first);
      reverb_pool_.FreeResource(&it->second);
      it = reverb_units_.erase(it);
    } else {
      ++it;
    }
  }
}

QNResult Comptroller::PrepareForSpatialRender(const std::vector<SpatialClusterSettings>& clusters,
                                              const std::vector<SpatialReverbSettings>& reverbs,
                                              const PointSourceIdMap& point_source_ids,
                                              PointSourceSlots& point_sources, SendCommandList& send_commands,
                                              UnitCommandList& unit_commands) {
  send_commands.clear();
  unit_commands.clear();

  TrackImages(point_source_ids, point_sources);
  DropVanishedImages(point_source_ids, point_sources);
  DetermineOptimalRenderResources(clusters, point_source_ids, point_sources);

  // Send states, in reference order: basic before binaural.
  SourceLookup lookup(point_source_ids, point_sources);
  for (ImageReference& ref : image_references_) {
    PointSource* source = lookup.Find(ref.source_id);
    if (source == nullptr) continue;
    bool binaural_updated = false;
    bool basic_updated = false;
    source->UpdateImageSendState(ref, &binaural_updated, &basic_updated);
    if (basic_updated) {
      SendCommand command;
      command.type = SendCommand::kSendBasic;
      command.source_id = ref.source_id;
      command.image_id = ref.image_id;
      send_commands.push_back(command);
    }
    if (binaural_updated) {
      SendCommand command;
      command.type = SendCommand::kSendBinaural;
      command.source_id = ref.source_id;
      command.image_id = ref.image_id;
      send_commands.push_back(command);
    }
  }

  for (const auto& [key, reference] : cluster_mix_references_) {
    PointSource* source = lookup.Find(key.source_id);
    if (source != nullptr) source->UpdateClusterMixConfig(key.cluster_id, key.delay, reference.speaker_set);
  }

  for (const auto& [source_id, slot] : point_source_ids) {
    if (slot >= point_sources.size()) continue;
    for (const auto& [cluster_id, send] : point_sources[slot].GetClusterSends()) {
      SendCommand command;
      command.type = SendCommand::kSendCluster;
      command.source_id = source_id;
      command.cluster_id = cluster_id;
      send_commands.push_back(command);
    }
  }

  for (const auto& [cluster_id, unit] : cluster_units_) {
    UnitCommand command;
    command.type = UnitCommand::kUnitCluster;
    command.cluster_id = cluster_id;
    unit_commands.push_back(command);
  }

  UpdateReverbUnits(reverbs);

  for (const auto& [source_id, slot] : point_source_ids) {
    if (slot >= point_sources.size()) continue;
    PointSource& source = point_sources[slot];
    for (const ReverbSendSettings& send : source.reverb_send_settings) {
      if (std::find(retired_reverbs_.begin(), retired_reverbs_.end(), send.reverb_id) != retired_reverbs_.end()) {
        continue;
      }
      source.UpdateReverbSend(send.reverb_id, send.level);
      SendCommand command;
      command.type = SendCommand::kSendReverb;
      command.source_id = source_id;
      command.reverb_id = send.reverb_id;
      send_commands.push_back(command);
    }
    for (const uint64_t reverb_id : retired_reverbs_) source.RemoveReverbSend(reverb_id);
  }

  for (const auto& [reverb_id, unit] : reverb_units_) {
    UnitCommand command;
    command.type = UnitCommand::kUnitReverb;
    command.reverb_id = reverb_id;
    unit_commands.push_back(command);
  }
  return QNResult_Ok;
}

}  // namespace Ondrel::KIV3
