/*
 * Creates and destroys ambisonic sources by id, stores their parameters and feeds their audio
 * blocks to the decoder's bus. An id leads through a map to a slot; freed slots are reused, while
 * ids come from a running counter. One mutex guards the map, the slots, the free list and the two
 * work buffers, so parameter changes and audio blocks take turns. A parameter is heard from the
 * next input block on, when the calculator derives a rotation from the source's properties and the
 * source mixes itself into the decoder.
 */
#include "render/ambisonic_sources.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/plugin_logging.h"
#include "core/simd_SSE.h"
#include "core/spatial_utilities.h"

namespace Ondrel::KIV3 {

namespace {

unsigned long long Address(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

// Callers reach this after their lock scope has closed, which keeps logging out of the mutex.
QNResult UnknownSource(const char* operation, uint64_t id) {
  PluginLog(Error, "Invalid source id in Ondrel::KIV3::Spatializer::%s(): id=%llu", operation,
            static_cast<unsigned long long>(id));
  return QNAudioResult_HandleNotFound;
}

// A NaN, an infinity or a negative gain is refused; 0 is allowed, and so is kMaxGain itself.
bool IsValidGain(float gain) { return std::isfinite(gain) && gain >= 0.0f && gain <= AmbisonicSourceStore::kMaxGain; }

// A unit quaternion within rounding, or the all-zero quaternion (taken as the
// identity).
bool IsValidRotation(const QNQuaternionf& q) {
  // Has to come first, since a squared length of 0 fails the range below.
  if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) return true;
  // n is the squared length, so lengths from about 0.990 to 1.010 pass: w = 0.99 alone gives
  // 0.9801 and passes, w = 0.98 gives 0.9604 and fails. Components so large that n overflows fail
  // the finite test.
  const float n = q.w * q.w + (q.z * q.z + (q.x * q.x + q.y * q.y));
  return std::isfinite(n) && n >= 0.98f && n <= 1.02f;
}

}  // namespace

// The counter and the decoder are held by reference and must outlive the store. Both work buffers
// get their full size here, so input blocks need not grow them.
AmbisonicSourceStore::AmbisonicSourceStore(std::atomic<uint64_t>& next_source_id,
                                           const AcousticCalculator& calculator, AmbisonicDecoder& decoder)
    : next_source_id_(next_source_id), calculator_(calculator), decoder_(decoder), scratch_(decoder.Frames()),
      clean_input_(4 * size_t{decoder.Frames()}, 0.0f) {}

// The caller must already hold ambisonic_source_map_mutex. The lookup uses find because operator[]
// would add an entry leading to slot 0 for an unknown id.
AmbisonicSource* AmbisonicSourceStore::FindLocked(uint64_t id) {
  const auto it = ambisonic_source_ids.find(id);
  return it == ambisonic_source_ids.end() ? nullptr : &ambisonic_sources[it->second];
}

const AmbisonicSource* AmbisonicSourceStore::FindLocked(uint64_t id) const {
  const auto it = ambisonic_source_ids.find(id);
  return it == ambisonic_source_ids.end() ? nullptr : &ambisonic_sources[it->second];
}

QNResult AmbisonicSourceStore::CreateAmbisonicSource(uint64_t* out_id) {
  PluginLog(Trace, "Spatializer::CreateAmbisonicSource(out_id:0x%llx)", Address(out_id));
  if (out_id == nullptr) {
    PluginLog(Error, "Spatializer::CreateAmbisonicSource passed nullptr");
    return QNResult_InvalidParam;
  }
  // Drawn after the null check, so a refused call uses up no id. Relaxed order is enough because
  // the numbers only have to be distinct; the mutex publishes the map entry.
  const uint64_t id = next_source_id_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    uint32_t slot;
    // Two creations take slots 0 and 1; destroying the first frees slot 0, and the next creation
    // gets it under a new id. The old id has left the map, so it cannot reach the new source.
    if (free_ambisonic_slots.empty()) {
      slot = static_cast<uint32_t>(ambisonic_sources.size());
      ambisonic_sources.emplace_back();
    } else {
      // Reset when its previous source was destroyed.
      slot = free_ambisonic_slots.back();
      free_ambisonic_slots.pop_back();
    }
    ambisonic_source_ids[id] = slot;
  }
  *out_id = id;
  return QNResult_Ok;
}

QNResult AmbisonicSourceStore::DestroyAmbisonicSource(uint64_t id) {
  PluginLog(Trace, "Spatializer::DestroyAmbisonicSource(id:%llu)", static_cast<unsigned long long>(id));
  {
    // A block is mixed under this same lock, so a source is not reset halfway through one.
    // Destroying an id a second time ends in the not-found result.
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    const auto it = ambisonic_source_ids.find(id);
    if (it != ambisonic_source_ids.end()) {
      const uint32_t slot = it->second;
      ambisonic_source_ids.erase(it);
      ambisonic_sources[slot].Reset();
      free_ambisonic_slots.push_back(slot);
      return QNResult_Ok;
    }
  }
  return UnknownSource("DestroyAmbisonicSource", id);
}

// The buffer must hold four floats for each frame of the decoder's block. A null buffer with a
// known id is accepted and mixes nothing.
QNResult AmbisonicSourceStore::ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer) {
  PluginLog(Trace, "Spatializer::ProcessAmbisonicSourceInput(id:%llu,ambisonic_buffer:0x%llx)",
            static_cast<unsigned long long>(id), Address(ambisonic_buffer));
  // A NaN or infinity would stay in the speaker array's pre-emphasis and
  // de-emphasis, and a sample beyond kLargestInputSample would overflow on
  // the way there: such samples are mixed as 0, from a cleaned copy. The look runs before the lock; a
  // clean block is mixed straight from the caller's buffer.
  const bool non_finite = ambisonic_buffer != nullptr &&
                          Audio::SIMD::HasSampleBeyond(ambisonic_buffer, clean_input_.size(), kLargestInputSample);
  bool found;
  bool report = false;
  QNResult calculated = QNResult_Ok;
  {
    // Held through the mix because scratch_ and clean_input_ are shared by all sources. The
    // decoder takes its bus lock inside this one, so code holding the bus lock must not call into
    // the store.
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    AmbisonicSource* source = FindLocked(id);
    found = source != nullptr;
    if (found && ambisonic_buffer != nullptr) {
      QNQuaternionf rotation{0.0f, 0.0f, 0.0f, 1.0f};
      calculated = calculator_.CalculateAmbisonicSource(source->properties, &rotation);
      // On a failed calculation the block is dropped, and the source's last matrix and bad-input
      // flag stay as they were.
      if (calculated == QNResult_Ok) {
        const float* block = ambisonic_buffer;
        if (non_finite) {
          for (size_t i = 0; i < clean_input_.size(); ++i) {
            const float v = ambisonic_buffer[i];
            // The comparison is false for a NaN, so one test catches NaN, infinity and samples
            // that are too large. Only those become 0; the rest of the block is kept.
            clean_input_[i] = std::fabs(v) <= kLargestInputSample ? v : 0.0f;
          }
          block = clean_input_.data();
        }
        source->ProcessAmbisonicSend(block, rotation, &decoder_, scratch_.data());
        // One line when the source's input turns non-finite, not one per block.
        report = non_finite && !source->input_non_finite;
        // Written on clean blocks too, which rearms the warning: bad, bad, clean, bad logs two
        // lines. The flag also covers finite samples beyond the limit.
        source->input_non_finite = non_finite;
      }
    }
  }
  if (!found) return UnknownSource("ProcessAmbisonicSourceInput", id);
  if (report) {
    PluginLog(Warning,
              "Spatializer::ProcessAmbisonicSourceInput: id %llu: non-finite or out-of-range input samples "
              "replaced with silence",
              static_cast<unsigned long long>(id));
  }
  if (calculated != QNResult_Ok) {
    PluginLog(Error, "Spatializer::ProcessAmbisonicSourceInput::Error calculating ambisonic source");
    return calculated;
  }
  return QNResult_Ok;
}

AmbisonicSource* AmbisonicSourceStore::GetAmbisonicSourceFromID(uint64_t id) {
  std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
  return FindLocked(id);
}

const AmbisonicSource* AmbisonicSourceStore::GetAmbisonicSourceFromID(uint64_t id) const {
  std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
  return FindLocked(id);
}

// An unknown id takes precedence over a bad gain, and a refused gain leaves the stored one in
// place.
QNResult AmbisonicSourceStore::SetAmbisonicSourceGain(uint64_t id, float gain) {
  PluginLog(Trace, "Spatializer::SetAmbisonicSourceGain(id:%llu,gain:%f)", static_cast<unsigned long long>(id),
            gain);
  const bool valid = IsValidGain(gain);
  bool found;
  {
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    AmbisonicSource* source = FindLocked(id);
    found = source != nullptr;
    if (found && valid) {
      // The next block glides to the new value: from 1 to 0.5 over four frames, the gains are
      // 0.875, 0.75, 0.625 and 0.5.
      source->properties.gain = gain;
      return QNResult_Ok;
    }
  }
  if (!found) return UnknownSource("SetAmbisonicSourceGain", id);
  PluginLog(Error, "Invalid param in Ondrel::KIV3::Spatializer::SetAmbisonicSourceGain(): gain=%f", gain);
  return QNResult_InvalidParam;
}

// A null pointer is refused before the lookup, without an error line and even for an unknown id.
// For an unknown id the output is left unwritten.
QNResult AmbisonicSourceStore::GetAmbisonicSourceGain(uint64_t id, float* out_gain) {
  PluginLog(Trace, "Spatializer::GetAmbisonicSourceGain(id:%llu,out_gain:0x%llx)", static_cast<unsigned long long>(id),
            Address(out_gain));
  if (out_gain == nullptr) return QNResult_InvalidParam;
  {
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    if (const AmbisonicSource* source = FindLocked(id)) {
      *out_gain = source->properties.gain;
      return QNResult_Ok;
    }
  }
  return UnknownSource("GetAmbisonicSourceGain", id);
}

QNResult AmbisonicSourceStore::SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative) {
  PluginLog(Trace, "Spatializer::SetAmbisonicSourceHeadRelative(id:%llu,head_relative:%s)",
            static_cast<unsigned long long>(id), head_relative ? "true" : "false");
  {
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    if (AmbisonicSource* source = FindLocked(id)) {
      source->properties.head_relative = head_relative;
      return QNResult_Ok;
    }
  }
  return UnknownSource("SetAmbisonicSourceHeadRelative", id);
}

QNResult AmbisonicSourceStore::GetAmbisonicSourceHeadRelative(uint64_t id, bool* out_head_relative) {
  PluginLog(Trace, "Spatializer::GetAmbisonicSourceHeadRelative(id:%llu,out_head_relative:0x%llx)",
            static_cast<unsigned long long>(id), Address(out_head_relative));
  if (out_head_relative == nullptr) return QNResult_InvalidParam;
  {
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    if (const AmbisonicSource* source = FindLocked(id)) {
      *out_head_relative = source->properties.head_relative;
      return QNResult_Ok;
    }
  }
  return UnknownSource("GetAmbisonicSourceHeadRelative", id);
}

QNResult AmbisonicSourceStore::SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation) {
  PluginLog(Trace, "Spatializer::SetAmbisonicSourceRotation(id:%llu,rotation:(%f,%f,%f,%f))",
            static_cast<unsigned long long>(id), rotation.x, rotation.y, rotation.z, rotation.w);
  const bool valid = IsValidRotation(rotation);
  bool found;
  {
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    AmbisonicSource* source = FindLocked(id);
    found = source != nullptr;
    if (found && valid) {
      // Stored as given and not normalised, so an all-zero quaternion reads back as zeros and not
      // as the identity.
      source->properties.rotation = rotation;
      return QNResult_Ok;
    }
  }
  if (!found) return UnknownSource("SetAmbisonicSourceRotation", id);
  PluginLog(Error, "Invalid param in Ondrel::KIV3::Spatializer::SetAmbisonicSourceRotation(): x=%f, y=%f, z=%f, w=%f",
            rotation.x, rotation.y, rotation.z, rotation.w);
  return QNResult_InvalidParam;
}

QNResult AmbisonicSourceStore::GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* out_rotation) {
  PluginLog(Trace, "Spatializer::GetAmbisonicSourceRotation(id:%llu,out_rotation:0x%llx)",
            static_cast<unsigned long long>(id), Address(out_rotation));
  if (out_rotation == nullptr) return QNResult_InvalidParam;
  {
    std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
    if (const AmbisonicSource* source = FindLocked(id)) {
      *out_rotation = source->properties.rotation;
      return QNResult_Ok;
    }
  }
  return UnknownSource("GetAmbisonicSourceRotation", id);
}

// Read under one lock, the counts agree: a slot is either mapped by an id or free, so slots = ids
// + free slots. Two creations and one destruction give 2, 1 and 1. A null pointer skips its count.
void AmbisonicSourceStore::GetAmbisonicSourceCounts(uint32_t* out_slots, uint32_t* out_ids,
                                                    uint32_t* out_free_slots) const {
  std::lock_guard<std::mutex> lock(ambisonic_source_map_mutex);
  if (out_slots != nullptr) *out_slots = static_cast<uint32_t>(ambisonic_sources.size());
  if (out_ids != nullptr) *out_ids = static_cast<uint32_t>(ambisonic_source_ids.size());
  if (out_free_slots != nullptr) *out_free_slots = static_cast<uint32_t>(free_ambisonic_slots.size());
}

}  // namespace Ondrel::KIV3
