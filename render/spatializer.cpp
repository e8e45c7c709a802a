/*
 * Runs the engine: callers set parameters and input, and a render call turns them into one output
 * block. Point source setters other than the scene's touch just a control record, under the map
 * mutex and then that record's own mutex. RenderSpatialOutput copies those records into the point
 * sources, has their images calculated, lets the comptroller plan the sends and hands the commands
 * to the renderer. An id leads to a slot number that indexes both point_sources and controls_.
 * Where several locks are held together, the order is render mutex, map mutex, source mutex.
 */
#include "render/spatializer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/plugin_logging.h"
#include "core/simd_SSE.h"
#include "core/spatial_utilities.h"

namespace Ondrel::KIV3 {

namespace {

// Both limits are included: 111 and 4800 frames pass, 110 and 4801 do not.
bool IsSupportedBlockLength(uint32_t frames) {
  return frames >= Spatializer::kMinFrames && frames <= Spatializer::kMaxFrames;
}

// Every filter and the delay lines are built for 111 to 4800 frames per
// block. An engine asked for another length refuses to render (its callers'
// blocks hold that other length: rendering at the nearest supported one would
// write past a shorter output buffer or leave part of a longer one unwritten);
// its parts are built for the nearest supported length so that none of them
// ever sees one it cannot hold.
uint32_t CheckedFrames(uint32_t frames) {
  if (IsSupportedBlockLength(frames)) return frames;
  PluginLog(Error, "Spatializer::Spatializer: a block length of %u frames is outside %u..%u; the engine renders nothing",
            frames, Spatializer::kMinFrames, Spatializer::kMaxFrames);
  // For example 64 becomes 111 and 6000 becomes 4800. The clamped length is what the engine's
  // parts are built with; that the request was refused is remembered separately in
  // block_length_supported_.
  return std::clamp(frames, Spatializer::kMinFrames, Spatializer::kMaxFrames);
}

// Shared by the operations here that read or write a caller's audio block. Parameter setters and
// getters do not ask, so they keep working on an engine that refuses to render.
QNResult UnsupportedBlockLength(const char* operation) {
  PluginLog(Error, "Spatializer::%s: the engine was built for a block length outside %u..%u frames", operation,
            Spatializer::kMinFrames, Spatializer::kMaxFrames);
  return QNAudioResult_InternalConfigError;
}

// Pointers are logged as numbers with %llx, which expects an unsigned long long whatever the width
// of a pointer is.
unsigned long long Address(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }
// uint64_t is unsigned long on some platforms, which does not match %llu; the cast makes one
// format string right on all of them.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Takes no lock and is called after the lookup's locks have been released, so the log write holds
// up no other thread.
QNResult UnknownSource(const char* operation, uint64_t id) {
  PluginLog(Error, "Invalid source id in Ondrel::KIV3::Spatializer::%s(): id=%llu", operation, U(id));
  return QNAudioResult_HandleNotFound;
}

QNResult InvalidField(const char* operation, const char* field, float value) {
  PluginLog(Error, "Invalid param in Ondrel::KIV3::Spatializer::%s(): %s=%f", operation, field, value);
  return QNResult_InvalidParam;
}

// Range tests fail for NaN.
bool InUnit(float v) { return v >= 0.0f && v <= 1.0f; }
// Both ends are included, and a NaN is refused because each comparison with it is false.
bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }
// The finite test is needed beside the comparison: positive infinity is greater than 0 and would
// pass that alone.
bool IsFiniteNonNegative(float v) { return std::isfinite(v) && v >= 0.0f; }
// The comparison is written so that NaN falls to the zero branch. An infinity exceeds the limit
// and becomes 0 as well, while a sample exactly at the limit is kept.
float UsableOrZero(float v) { return std::fabs(v) <= kLargestInputSample ? v : 0.0f; }

// The comparison is exact on purpose of meaning: 1 in all four bands stands for no override, and
// 0.999 in one of them already counts as an override. A source without one takes no part in the
// ray-cast exchange.
bool IsNoOverride(const MultibandLevel& o) { return o.gain == 1.0f && o.lf == 1.0f && o.mf == 1.0f && o.hf == 1.0f; }

// The first band of a level that is not within 0..1, or null.
const char* FirstBadBand(const MultibandLevel& l) {
  // The bands are tested in a fixed order and the first failure wins, so a level with both lf and
  // hf out of range is reported as lf. The returned names must keep different first letters,
  // because Band and the radiation setter tell them apart by that letter.
  if (!InUnit(l.gain)) return "gain";
  if (!InUnit(l.lf)) return "lf";
  if (!InUnit(l.mf)) return "mf";
  if (!InUnit(l.hf)) return "hf";
  return nullptr;
}
float Band(const MultibandLevel& l, const char* name) {
  // Expects a name that FirstBadBand returned, not null: the first character is read without a
  // check. Any letter other than g, l or m gives hf.
  switch (name[0]) {
    case 'g': return l.gain;
    case 'l': return l.lf;
    case 'm': return l.mf;
    default: return l.hf;
  }
}

// The hit point has to be finite even when the factor alone would make it irrelevant, so a NaN
// coordinate refuses the whole obstruction.
bool IsValidObstruction(const Obstruction& o) { return InUnit(o.factor) && IsFinite(o.hit_point); }

// A unit quaternion within rounding, or all four components exactly 0.
bool IsValidOrientation(const QNQuaternionf& q) {
  // The all-zero value has to be let through before the length test, which would refuse it with a
  // squared length of 0.
  if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) return true;
  // This is the squared length, so the limits below allow a length of about 0.990 to 1.010.
  // Components large enough to overflow give infinity and are refused.
  const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  return std::isfinite(n) && n >= 0.98f && n <= 1.02f;
}

}  // namespace

// ---- Slots --------------------------------------------------------------------

void Spatializer::SourceControl::Reset() {
  // The caller holds this record's mutex. The staging buffer keeps its old samples, which does no
  // harm: with staged false, the first write of the next source overwrites all of them before any
  // are read.
  properties_ = PointSourceProperties{};
  planner_ = PlannerSettings{};
  // A reused slot must hand its complete record over at the first block. With the flag down, the
  // render call would copy just position and orientation.
  snapshot_due_ = true;
  destroy_pending = false;
  staged = false;
  staged_signal = false;
  staged_slice = 0;
  input_non_finite = false;
  input_run_non_finite = false;
}

// One counter serves the whole process, not one engine, and the ambisonic sources are given the
// same counter. It is a function-local static with constant initialisation, so it is ready before
// any dynamic initialiser could ask for an id.
std::atomic<uint64_t>& Spatializer::SourceIdCounter() {
  static constinit std::atomic<uint64_t> next_source_id{0};
  return next_source_id;
}

// Relaxed order is enough because the increment itself makes the values distinct and no other data
// is published through it. Counting starts at 0, so 0 is a valid source id and cannot serve as a
// mark for no source.
uint64_t Spatializer::GetUniqueSourceID() { return SourceIdCounter().fetch_add(1, std::memory_order_relaxed); }

// The result carries the map mutex with it, locked whether or not the id was found, and the
// pointers are protected for as long as the caller keeps it. Both pointers stay unset for an
// unknown id, so testing one is enough.
Spatializer::Locked Spatializer::Find(uint64_t id) {
  Locked found{std::unique_lock<std::mutex>(point_source_map_mutex)};
  const auto it = point_source_ids.find(id);
  if (it != point_source_ids.end()) {
    // The two sequences are parallel: the same slot number names a source's control record and its
    // render-side state.
    found.control = &controls_[it->second];
    found.source = &point_sources[it->second];
  }
  return found;
}

// Runs fn with the map mutex and the source's own mutex held, and returns false without running it
// when the id is unknown. Since lookups for every point source wait on the map mutex, fn should
// stay short; the callers here log after it has returned.
template <typename Fn>
bool Spatializer::WithControl(uint64_t id, Fn&& fn) {
  Locked found = Find(id);
  if (found.control == nullptr) return false;
  // Taken after the map mutex, as in DeactivatePointSource; the opposite order in one place could
  // deadlock. It is declared after the lookup result and therefore released first.
  std::lock_guard<std::mutex> source_lock(found.control->mutex);
  fn(*found.control);
  return true;
}

// ---- Construction -------------------------------------------------------------

Spatializer::Spatializer(uint32_t frames_, AcousticCalculator* calculator_,
                         FeatureConfiguration& feature_configuration_)
    : block_length_supported_(IsSupportedBlockLength(frames_)),
      frames(CheckedFrames(frames_)),
      calculator(calculator_),
      ambisonic_decoder(frames),
      ambisonic_sources(SourceIdCounter(), *calculator_, ambisonic_decoder),
      comptroller(cluster_units, reverb_units),
      renderer(frames),
      feature_configuration(&feature_configuration_) {
  assert(calculator != nullptr);
}

Spatializer::~Spatializer() {
  // Units lent out are in no pool: the maps hold the only pointers to them.
  for (auto& [cluster_id, unit] : cluster_units) delete unit;
  // The comptroller was built with both maps and is destroyed after this body, so no deleted
  // pointers are left in them.
  cluster_units.clear();
  for (auto& [reverb_id, unit] : reverb_units) delete unit;
  reverb_units.clear();
}

// Needs no lock, since the figure does not depend on the engine's state.
QNResult Spatializer::GetLatency(uint32_t* latency_usec) {
  PluginLog(Trace, "Spatializer::GetLatency(latency_usec:0x%llx)", Address(latency_usec));
  if (latency_usec == nullptr) return QNResult_InvalidParam;
  // The sum is cut to whole microseconds by the cast: an output stage of 1000 gives 2041, not
  // 2042.
  uint32_t output_stage = 0;
  SpatialRenderer::GetLatency(&output_stage);
  *latency_usec = static_cast<uint32_t>(static_cast<float>(output_stage) + 1041.6666f);
  return QNResult_Ok;
}

// ---- Point sources: lifecycle and input ------------------------------------------

PointSource* Spatializer::GetPointSourceFromID(uint64_t id) { return Find(id).source; }

// The lookup locks a mutex and so is not const; the cast reuses it without changing the engine's
// sources. The map mutex is released on return, so the pointer comes back without a lock.
const PointSource* Spatializer::GetPointSourceFromID(uint64_t id) const {
  return const_cast<Spatializer*>(this)->Find(id).source;
}

// Takes the render mutex as well as the map mutex, so a creation waits while a render call is
// working on the sources. It works on an engine with an unsupported block length too, because the
// slot is built with the clamped frames.
QNResult Spatializer::CreatePointSource(uint64_t scene_id, uint64_t* out_id) {
  PluginLog(Trace, "Spatializer::CreatePointSource(out_id:0x%llx)", Address(out_id));
  if (out_id == nullptr) {
    PluginLog(Error, "Spatializer::CreatePointSource passed nullptr");
    return QNResult_InvalidParam;
  }
  // Drawn before the locks are taken: the counter is atomic, and an id needs no slot to be unique.
  const uint64_t id = GetUniqueSourceID();
  *out_id = id;
  std::lock_guard<std::mutex> render_lock(render_mutex);
  // The slot sequences are indexed by lookups under the map mutex, so they
  // grow under it too.
  std::lock_guard<std::mutex> map_lock(point_source_map_mutex);
  uint32_t slot;
  // The slot freed last is reused first. With slots 0, 1 and 2 and slot 1 freed, the next source
  // gets slot 1 and the slot count stays at 3; the one after that adds slot 3.
  if (free_point_slots.empty()) {
    slot = static_cast<uint32_t>(point_sources.size());
    // Both sequences have to grow together, or the slot number would no longer fit one of them.
    point_sources.emplace_back(frames);
    controls_.emplace_back(frames);
    // The atomic copies of the sizes exist so that GetSourceCounts can read them without a lock.
    // They have to follow each change of their container.
    point_slot_count_.store(slot + 1, std::memory_order_relaxed);
  } else {
    // Reset when its previous source was removed.
    slot = free_point_slots.back();
    free_point_slots.pop_back();
    free_point_slot_count_.store(static_cast<uint32_t>(free_point_slots.size()), std::memory_order_relaxed);
  }
  point_source_ids[id] = slot;
  point_id_count_.store(static_cast<uint32_t>(point_source_ids.size()), std::memory_order_relaxed);
  // Written after the slot is ready, since a reused one carries scene 0 from its reset.
  point_sources[slot].scene_id = scene_id;
  return QNResult_Ok;
}

// Just marks the source. The render call removes it once its delay line has run empty, so sound
// still on its way is heard. With blocks of 480 frames and a reach of 4800 that takes about ten
// blocks without input. Until then the id stays valid, and a second destroy succeeds as well.
QNResult Spatializer::DestroyPointSource(uint64_t id) {
  PluginLog(Trace, "Spatializer::DestroyPointSource(id:%llu)", U(id));
  if (!WithControl(id, [](SourceControl& c) { c.destroy_pending = true; })) {
    return UnknownSource("DestroyPointSource", id);
  }
  return QNResult_Ok;
}

// Stages input for the next render call instead of writing the delay line, which belongs to that
// call. Several writes before one render call are mixed: the first replaces the staged block and
// later ones are added to it. A null buffer is a silent write, not an error.
QNResult Spatializer::WritePointSourceInput(uint64_t id, const float* mono_buffer) {
  PluginLog(Trace, "Spatializer::WritePointSourceInput(id:%llu,mono_buffer:0x%llx)", U(id), Address(mono_buffer));
  if (!block_length_supported_) return UnsupportedBlockLength("WritePointSourceInput");
  // The acquire load pairs with the increment at the end of RenderSpatialOutput, so a writer that
  // sees the new number also sees what the finished render call did.
  const uint64_t slice = slice_counter.load(std::memory_order_acquire);
  // A NaN or infinity would stay in the delay line and in every recursive
  // filter it reaches (and a sample beyond kLargestInputSample would make
  // one): such samples are staged as 0. The look runs before the lock; a
  // clean block is copied exactly as it came.
  const bool non_finite =
      mono_buffer != nullptr && Audio::SIMD::HasSampleBeyond(mono_buffer, frames, kLargestInputSample);
  // The decision is made under the source's lock, where the flags are, and the message is written
  // after the lock is gone.
  bool report = false;
  const bool found = WithControl(id, [&](SourceControl& c) {
    float* staging = c.staging.data();
    if (!c.staged) {
      // The first write of a block: the last block written is complete.
      c.input_run_non_finite = c.input_non_finite;
      // Cleared at the first write of a block, then set by any bad write of that block, so it
      // describes the block and not the last buffer.
      c.input_non_finite = false;
      // The zeros are needed even though silence is not read from staging: a later write in the
      // same block adds its samples to whatever is there.
      if (mono_buffer == nullptr) {
        std::fill(staging, staging + frames, 0.0f);
      } else if (!non_finite) {
        std::memcpy(staging, mono_buffer, frames * sizeof(float));
      } else {
        for (uint32_t i = 0; i < frames; ++i) staging[i] = UsableOrZero(mono_buffer[i]);
      }
      c.staged = true;
      // With no signal staged, the render call passes null to the delay line, which then writes
      // zeros without reading the buffer.
      c.staged_signal = mono_buffer != nullptr;
    } else if (mono_buffer != nullptr) {
      if (!non_finite) {
        // The sum of two writes is not clamped: samples of 0.75 and 0.5 are staged as 1.25.
        for (uint32_t i = 0; i < frames; ++i) staging[i] += mono_buffer[i];
      } else {
        for (uint32_t i = 0; i < frames; ++i) staging[i] += UsableOrZero(mono_buffer[i]);
      }
      // Turns a block that began with a null write into a signal. A null write after a signal
      // reaches neither branch and leaves the flag as it is.
      c.staged_signal = true;
    }
    // Each write stores its slice, so the block carries that of its last write. The render call
    // later records it as the source's last input.
    c.staged_slice = slice;
    // One line when the source's input turns non-finite, not one per block:
    // a block is bad when any of its writes was.
    report = non_finite && !c.input_run_non_finite && !c.input_non_finite;
    // Updated after the report was decided; in the other order the first bad write would silence
    // its own message. For blocks bad, bad, good, bad, a line is written for the first and the
    // fourth.
    c.input_non_finite = c.input_non_finite || non_finite;
  });
  if (!found) return UnknownSource("WritePointSourceInput", id);
  // Reported as a warning while the call still succeeds, because the rest of the block is used.
  if (report) {
    PluginLog(Warning, "Spatializer::WritePointSourceInput: id %llu: non-finite or out-of-range input samples "
              "replaced with silence",
              U(id));
  }

  // The level costs a pass over the whole block, so it is computed just when a trace line would be
  // delivered.
  if (PluginLogWouldDeliver(Trace)) {
    float r = 0.0f;
    if (mono_buffer != nullptr) {
      float sum = 0.0f;
      for (uint32_t i = 0; i < frames; ++i) sum += mono_buffer[i] * mono_buffer[i];
      r = std::sqrt(sum / static_cast<float>(frames));
    }
    // An exact zero gets its own text instead of a logarithm. A constant input of 0.5 has an RMS
    // of 0.5, whose natural logarithm is about -0.693, and prints as -6.0dB.
    const std::string text = r == 0.0f ? std::string("0") : LogToDBString(std::log(r + 1.1754944e-38f));
    PluginLog(Trace, "Input RMS Level: %s", text.c_str());
  }
  return QNResult_Ok;
}

QNResult Spatializer::SetPointSourceAcousticScene(uint64_t id, uint64_t scene_id) {
  PluginLog(Trace, "Spatializer::SetPointSourceAcousticScene(id:%llu,scene_id:%llu)", U(id), U(scene_id));
  bool found;
  {
    // Images and sends belong to the render call: change them under its mutex.
    std::lock_guard<std::mutex> render_lock(render_mutex);
    // The last render call's requests include this source's legs: write them
    // out before its images go, and before the source map's lock is taken
    // (writers of input and parameters wait on that one).
    MaterializeRaycastRequests();
    // The lock lives to the end of this block, so the scene, the images and the cluster sends
    // change as one step for anyone who looks the source up.
    Locked l = Find(id);
    found = l.source != nullptr;
    if (found) {
      PointSource& source = *l.source;
      source.scene_id = scene_id;
      // The next render call swaps this empty list into previous_images, so the calculator cannot
      // match images of the new scene against those of the old one.
      source.images.clear();
      while (!source.GetClusterSends().empty()) source.RemoveClusterSend(source.GetClusterSends().begin()->first);
    }
  }
  if (!found) return UnknownSource("SetPointSourceAcousticScene", id);
  return QNResult_Ok;
}

QNResult Spatializer::GetPointSourceAcousticScene(uint64_t id, uint64_t* out_scene_id) {
  PluginLog(Trace, "Spatializer::GetPointSourceAcousticScene(id:%llu,out_scene_id:0x%llx)", U(id),
            Address(out_scene_id));
  // Refused before the lookup, so a null pointer is reported as a bad parameter even when the id
  // is unknown too.
  if (out_scene_id == nullptr) return QNResult_InvalidParam;
  {
    // The scene is read from the source itself, not from its control record: it takes effect at
    // once and is not part of the parameter snapshot.
    Locked l = Find(id);
    // scene_id changes only under the render mutex and the map mutex.
    if (l.source != nullptr) {
      *out_scene_id = l.source->scene_id;
      return QNResult_Ok;
    }
  }
  // Reached after the inner block has ended, so the map mutex is free again when the message is
  // written.
  return UnknownSource("GetPointSourceAcousticScene", id);
}

// ---- Point sources: parameters ---------------------------------------------------

QNResult Spatializer::SetPointSourceGain(uint64_t id, float gain) {
  PluginLog(Trace, "Spatializer::SetPointSourceGain(id:%llu,gain:%f)", U(id), gain);
  // Judged before the lookup but acted on after it. An unknown id with a bad gain therefore gives
  // HandleNotFound, and a bad gain for a known source leaves the stored one untouched. The other
  // validating setters follow the same pattern.
  const bool valid = InRange(gain, 0.0f, kMaxGain);
  if (!WithControl(id, [&](SourceControl& c) {
        // Changes the control record; the render call copies it at the start of its next block, so
        // a setter never alters a block that is already being calculated.
        if (valid) c.ChangeProperties().gain = gain;
      })) {
    return UnknownSource("SetPointSourceGain", id);
  }
  return valid ? QNResult_Ok : InvalidField("SetPointSourceGain", "gain", gain);
}

QNResult Spatializer::GetPointSourceGain(uint64_t id, float* out_gain) {
  PluginLog(Trace, "Spatializer::GetPointSourceGain(id:%llu,out_gain:0x%llx)", U(id), Address(out_gain));
  if (out_gain == nullptr) return QNResult_InvalidParam;
  // Reads the control record, so a value just set comes back at once, even if no render call has
  // used it yet.
  if (!WithControl(id, [&](SourceControl& c) { *out_gain = c.properties().gain; })) {
    return UnknownSource("GetPointSourceGain", id);
  }
  return QNResult_Ok;
}

QNResult Spatializer::SetPointSourceHeadRelative(uint64_t id, bool head_relative) {
  PluginLog(Trace, "Spatializer::SetPointSourceHeadRelative(id:%llu,head_relative:%s)", U(id),
            head_relative ? "true" : "false");
  // Goes through ChangeProperties like the other rarely changed parameters, which makes the next
  // render call copy the whole record.
  if (!WithControl(id, [&](SourceControl& c) { c.ChangeProperties().head_relative = head_relative; })) {
    return UnknownSource("SetPointSourceHeadRelative", id);
  }
  return QNResult_Ok;
}

QNResult Spatializer::GetPointSourceHeadRelative(uint64_t id, bool* out_head_relative) {
  PluginLog(Trace, "Spatializer::GetPointSourceHeadRelative(id:%llu,out_head_relative:0x%llx)", U(id),
            Address(out_head_relative));
  if (out_head_relative == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) { *out_head_relative = c.properties().head_relative; })) {
    return UnknownSource("GetPointSourceHeadRelative", id);
  }
  return QNResult_Ok;
}

QNResult Spatializer::SetPointSourcePosition(uint64_t id, const QNVec3f& position) {
  // No trace line: positions arrive with every block.
  const bool valid = IsFinite(position);
  if (!WithControl(id, [&](SourceControl& c) {
        // Uses its own setter, not ChangeProperties: the render call copies position and
        // orientation in every block, so moving a source need not cost a copy of the whole record.
        if (valid) c.SetPosition(position);
      })) {
    return UnknownSource("SetPointSourcePosition", id);
  }
  if (!valid) {
    PluginLog(Error, "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourcePosition(): x=%f y=%f z=%f", position.x,
              position.y, position.z);
    return QNResult_InvalidParam;
  }
  return QNResult_Ok;
}

QNResult Spatializer::GetPointSourcePosition(uint64_t id, QNVec3f* out_position) {
  PluginLog(Trace, "Spatializer::GetPointSourcePosition(id:%llu,out_position:0x%llx)", U(id), Address(out_position));
  if (out_position == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) { *out_position = c.properties().position; })) {
    return UnknownSource("GetPointSourcePosition", id);
  }
  return QNResult_Ok;
}

QNResult Spatializer::SetPointSourceOrientation(uint64_t id, const QNQuaternionf& orientation) {
  // No trace line: orientations arrive with every block.
  const bool valid = IsValidOrientation(orientation);
  if (!WithControl(id, [&](SourceControl& c) {
        // Like the position, the orientation is copied in every block without a full snapshot. The
        // value is stored as given and is not normalised here.
        if (valid) c.SetOrientation(orientation);
      })) {
    return UnknownSource("SetPointSourceOrientation", id);
  }
  if (!valid) {
    PluginLog(Error,
              "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceOrientation(): x=%f, y=%f, z=%f, w=%f",
              orientation.x, orientation.y, orientation.z, orientation.w);
    return QNResult_InvalidParam;
  }
  return QNResult_Ok;
}

QNResult Spatializer::GetPointSourceOrientation(uint64_t id, QNQuaternionf* out_orientation) {
  PluginLog(Trace, "Spatializer::GetPointSourceOrientation(id:%llu,out_orientation:0x%llx)", U(id),
            Address(out_orientation));
  if (out_orientation == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) { *out_orientation = c.properties().orientation; })) {
    return UnknownSource("GetPointSourceOrientation", id);
  }
  return QNResult_Ok;
}

QNResult Spatializer::SetPointSourceBillboarding(uint64_t id, bool is_billboarding) {
  PluginLog(Trace, "Spatializer::SetPointSourceBillboarding(id:%llu,is_billboarding:(%d))", U(id),
            is_billboarding ? 1 : 0);
  // The flag is stored beside the orientation and does not replace it, so switching it leaves the
  // orientation that was set in place.
  if (!WithControl(id, [&](SourceControl& c) { c.ChangeProperties().is_billboarding = is_billboarding; })) {
    return UnknownSource("SetPointSourceBillboarding", id);
  }
  return QNResult_Ok;
}

QNResult Spatializer::GetPointSourceBillboarding(uint64_t id, bool* out_is_billboarding) {
  PluginLog(Trace, "Spatializer::GetPointSourceBillboarding(id:%llu,out_is_billboarding:0x%llx)", U(id),
            Address(out_is_billboarding));
  if (out_is_billboarding == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) { *out_is_billboarding = c.properties().is_billboarding; })) {
    return UnknownSource("GetPointSourceBillboarding", id);
  }
  return QNResult_Ok;
}

QNResult Spatializer::SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear,
                                                const Obstruction& right_ear) {
  PluginLog(Trace,
            "Spatializer::SetPointSourceObstruction(id:%llu,left_ear_obstruction:(factor:%f,hit_point:(%f,%f,%f)),"
            "right_ear_obstruction:(factor:%f,hit_point:(%f,%f,%f))",
            U(id), left_ear.factor, left_ear.hit_point.x, left_ear.hit_point.y, left_ear.hit_point.z,
            right_ear.factor, right_ear.hit_point.x, right_ear.hit_point.y, right_ear.hit_point.z);
  // Both ears are checked before either is stored. One bad ear refuses the call as a whole, so the
  // two never come from different calls.
  const bool left_valid = IsValidObstruction(left_ear);
  const bool right_valid = IsValidObstruction(right_ear);
  if (!WithControl(id, [&](SourceControl& c) {
        if (left_valid && right_valid) {
          // One reference serves both assignments, made under one lock, so a render call takes
          // either both old ears or both new ones.
          PointSourceProperties& properties = c.ChangeProperties();
          properties.left_ear = left_ear;
          properties.right_ear = right_ear;
        }
      })) {
    return UnknownSource("SetPointSourceObstruction", id);
  }
  // When both ears are bad, just the left one is reported.
  if (!left_valid) {
    PluginLog(Error,
              "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceObstruction(): left_ear.factor=%f "
              "left_ear.hit_point.x=%f left_ear.hit_point.y=%f left_ear.hit_point.z=%f",
              left_ear.factor, left_ear.hit_point.x, left_ear.hit_point.y, left_ear.hit_point.z);
    return QNResult_InvalidParam;
  }
  if (!right_valid) {
    PluginLog(Error,
              "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceObstruction(): right_ear.factor=%f "
              "right_ear.hit_point.x=%f right_ear.hit_point.y=%f right_ear.hit_point.z=%f",
              right_ear.factor, right_ear.hit_point.x, right_ear.hit_point.y, right_ear.hit_point.z);
    return QNResult_InvalidParam;
  }
  return QNResult_Ok;
}

QNResult Spatializer::GetPointSourceObstruction(uint64_t id, Obstruction* out_left_ear, Obstruction* out_right_ear) {
  PluginLog(Trace, "Spatializer::GetPointSourceObstruction(id:%llu,out_left_ear:0x%llx,out_right_ear:0x%llx)", U(id),
            Address(out_left_ear), Address(out_right_ear));
  // One of the two pointers may be null for a caller who wants a single ear; two nulls leave
  // nothing to answer and are refused.
  if (out_left_ear == nullptr && out_right_ear == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) {
        if (out_left_ear != nullptr) *out_left_ear = c.properties().left_ear;
        if (out_right_ear != nullptr) *out_right_ear = c.properties().right_ear;
      })) {
    return UnknownSource("GetPointSourceObstruction", id);
  }
  return QNResult_Ok;
}

QNResult Spatializer::SetPointSourceObstructionOverride(uint64_t id, const MultibandLevel& override) {
  PluginLog(Trace, "Spatializer::SetPointSourceObstructionOverride(id:%llu, override:(%f,%f,%f,%f))", U(id),
            override.gain, override.lf, override.mf, override.hf);
  // Setting all four bands to 1 is valid and switches the override off. From the next block on,
  // the source then gets no ray-cast requests.
  const bool valid = FirstBadBand(override) == nullptr;
  if (!WithControl(id, [&](SourceControl& c) {
        if (valid) c.ChangeProperties().override = override;
      })) {
    return UnknownSource("SetPointSourceObstructionOverride", id);
  }
  if (!valid) {
    PluginLog(Error, "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceObstructionOverride(): %f, %f, %f, %f",
              override.gain, override.lf, override.mf, override.hf);
    return QNResult_InvalidParam;
  }
  return QNResult_Ok;
}

QNResult Spatializer::GetPointSourceObstructionOverride(uint64_t id, MultibandLevel* out_override) {
  PluginLog(Trace, "Spatializer::GetPointSourceObstructionOverride(id:%llu,out_override:0x%llx)", U(id),
            Address(out_override));
  if (out_override == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) { *out_override = c.properties().override; })) {
    return UnknownSource("GetPointSourceObstructionOverride", id);
  }
  return QNResult_Ok;
}

// The fields are checked in order and the first bad one is named with its value; nothing is stored
// unless all of them pass. A minimum of 2 with a maximum of 1 is reported as max_distance=1, while
// equal distances are accepted.
QNResult Spatializer::SetPointSourceDistanceProperties(uint64_t id, const DistanceProperties& p) {
  PluginLog(Trace,
            "Spatializer::SetPointSourceDistanceProperties(id:%llu,min_distance:%f,max_distance:%f,rolloff_factor:%f)",
            U(id), p.min_distance, p.max_distance, p.rolloff_factor);
  const char* bad = nullptr;
  float bad_value = 0.0f;
  if (!IsFiniteNonNegative(p.min_distance)) {
    bad = "min_distance";
    bad_value = p.min_distance;
  } else if (!(std::isfinite(p.max_distance) && p.max_distance >= p.min_distance)) {
    bad = "max_distance";
    bad_value = p.max_distance;
  } else if (!IsFiniteNonNegative(p.rolloff_factor)) {
    bad = "rolloff_factor";
    bad_value = p.rolloff_factor;
  }
  if (!WithControl(id, [&](SourceControl& c) {
        // The three fields are stored as one, since the maximum was checked against the minimum
        // that came with it and not against the stored one.
        if (bad == nullptr) c.ChangeProperties().distanceProperties = p;
      })) {
    return UnknownSource("SetPointSourceDistanceProperties", id);
  }
  return bad == nullptr ? QNResult_Ok : InvalidField("SetPointSourceDistanceProperties", bad, bad_value);
}

QNResult Spatializer::GetPointSourceDistanceProperties(uint64_t id, DistanceProperties* out_props) {
  PluginLog(Trace, "Spatializer::GetPointSourceDistanceProperties(id:%llu,out_props:0x%llx)", U(id),
            Address(out_props));
  if (out_props == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) { *out_props = c.properties().distanceProperties; })) {
    return UnknownSource("GetPointSourceDistanceProperties", id);
  }
  return QNResult_Ok;
}

// The inner span must lie in 0..360 and the outer one between the inner span and 360. An inner
// span of 90 with an outer one of 60 is reported as outer_span_degrees=60. The gain's bands are
// looked at after both spans have passed.
QNResult Spatializer::SetPointSourceRadiationProperties(uint64_t id, const DualConeRadiationProperties& p) {
  PluginLog(Trace,
            "Spatializer::SetPointSourceRadiationProperties(id:%llu,inner_span_degrees:%f,outer_span_degrees:%f,"
            "outer_gain:%f,outer_gain_lf:%f,outer_gain_mf:%f,outer_gain_hf:%f)",
            U(id), p.inner_span_degrees, p.outer_span_degrees, p.outer_gain.gain, p.outer_gain.lf, p.outer_gain.mf,
            p.outer_gain.hf);
  const char* bad = nullptr;
  float bad_value = 0.0f;
  if (!InRange(p.inner_span_degrees, 0.0f, 360.0f)) {
    bad = "inner_span_degrees";
    bad_value = p.inner_span_degrees;
  } else if (!(p.outer_span_degrees <= 360.0f && p.outer_span_degrees >= p.inner_span_degrees)) {
    bad = "outer_span_degrees";
    bad_value = p.outer_span_degrees;
  } else if (const char* band = FirstBadBand(p.outer_gain)) {
    static constexpr const char* kNames[] = {"outer_gain", "outer_gain_lf", "outer_gain_mf", "outer_gain_hf"};
    // Turns the band's first letter into an index to the names above. With outer_gain.mf at 1.5
    // the band is mf, the letter m gives index 2, and the report reads outer_gain_mf=1.5.
    bad = kNames[band[0] == 'g' ? 0 : band[0] == 'l' ? 1 : band[0] == 'm' ? 2 : 3];
    bad_value = Band(p.outer_gain, band);
  }
  if (!WithControl(id, [&](SourceControl& c) {
        if (bad == nullptr) {
          PointSourceProperties& properties = c.ChangeProperties();
          properties.radiationProperties = p;
          // The emanation is derived from the radiation properties and must change with them under
          // the same lock. Otherwise a snapshot could pair new cones with the old result.
          AcousticCalculator::CalculateEmanation(p, &properties.emanation);
        }
      })) {
    return UnknownSource("SetPointSourceRadiationProperties", id);
  }
  return bad == nullptr ? QNResult_Ok : InvalidField("SetPointSourceRadiationProperties", bad, bad_value);
}

QNResult Spatializer::GetPointSourceRadiationProperties(uint64_t id, DualConeRadiationProperties* out_props) {
  PluginLog(Trace, "Spatializer::GetPointSourceRadiationProperties(id:%llu,out_props:0x%llx)", U(id),
            Address(out_props));
  if (out_props == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) { *out_props = c.properties().radiationProperties; })) {
    return UnknownSource("GetPointSourceRadiationProperties", id);
  }
  return QNResult_Ok;
}

// The common body of the level setters: field selects the member of the record, and setter is the
// public name used in the log lines. The four bands are stored together or not at all.
QNResult Spatializer::SetLevel(const char* setter, uint64_t id, const MultibandLevel& level,
                               MultibandLevel PointSourceProperties::*field) {
  PluginLog(Trace, "Spatializer::%s(id:%llu,gain:%f,lf:%f,mf:%f,hf:%f)", setter, U(id), level.gain, level.lf, level.mf,
            level.hf);
  const char* bad = FirstBadBand(level);
  if (!WithControl(id, [&](SourceControl& c) {
        if (bad == nullptr) c.ChangeProperties().*field = level;
      })) {
    return UnknownSource(setter, id);
  }
  // Band is evaluated just in the failing case. It could not take the null that a valid level
  // leaves in bad.
  return bad == nullptr ? QNResult_Ok : InvalidField(setter, bad, Band(level, bad));
}

// Counterpart of SetLevel. The whole level is copied out under the source's lock, so its bands
// come from one set call.
QNResult Spatializer::GetLevel(const char* getter, uint64_t id, MultibandLevel* out_level,
                               MultibandLevel PointSourceProperties::*field) {
  PluginLog(Trace, "Spatializer::%s(id:%llu,out_level:0x%llx)", getter, U(id), Address(out_level));
  if (out_level == nullptr) return QNResult_InvalidParam;
  if (!WithControl(id, [&](SourceControl& c) { *out_level = c.properties().*field; })) {
    return UnknownSource(getter, id);
  }
  return QNResult_Ok;
}

// This and the following level functions differ just in the name they log and the member they
// select. A new level needs such a pair and a field in PointSourceProperties.
QNResult Spatializer::SetPointSourceDirectLevel(uint64_t id, const MultibandLevel& level) {
  return SetLevel("SetPointSourceDirectLevel", id, level, &PointSourceProperties::directLevel);
}
QNResult Spatializer::GetPointSourceDirectLevel(uint64_t id, MultibandLevel* out_level) {
  return GetLevel("GetPointSourceDirectLevel", id, out_level, &PointSourceProperties::directLevel);
}
QNResult Spatializer::SetPointSourceIndirectLevel(uint64_t id, const MultibandLevel& level) {
  return SetLevel("SetPointSourceIndirectLevel", id, level, &PointSourceProperties::indirectLevel);
}
QNResult Spatializer::GetPointSourceIndirectLevel(uint64_t id, MultibandLevel* out_level) {
  return GetLevel("GetPointSourceIndirectLevel", id, out_level, &PointSourceProperties::indirectLevel);
}
QNResult Spatializer::SetPointSourceReflectionsSendLevel(uint64_t id, const MultibandLevel& level) {
  return SetLevel("SetPointSourceReflectionsSendLevel", id, level, &PointSourceProperties::reflectionsSendLevel);
}
QNResult Spatializer::GetPointSourceReflectionsSendLevel(uint64_t id, MultibandLevel* out_level) {
  return GetLevel("GetPointSourceReflectionsSendLevel", id, out_level, &PointSourceProperties::reflectionsSendLevel);
}
QNResult Spatializer::SetPointSourceDispersionSendLevel(uint64_t id, const MultibandLevel& level) {
  return SetLevel("SetPointSourceDispersionSendLevel", id, level, &PointSourceProperties::dispersionSendLevel);
}
QNResult Spatializer::GetPointSourceDispersionSendLevel(uint64_t id, MultibandLevel* out_level) {
  return GetLevel("GetPointSourceDispersionSendLevel", id, out_level, &PointSourceProperties::dispersionSendLevel);
}
QNResult Spatializer::SetPointSourceReverbSendLevel(uint64_t id, const MultibandLevel& level) {
  return SetLevel("SetPointSourceReverbSendLevel", id, level, &PointSourceProperties::reverbSendLevel);
}
QNResult Spatializer::GetPointSourceReverbSendLevel(uint64_t id, MultibandLevel* out_level) {
  return GetLevel("GetPointSourceReverbSendLevel", id, out_level, &PointSourceProperties::reverbSendLevel);
}

// ---- Point sources: planner settings ----------------------------------------------

template <typename T>
QNResult Spatializer::SetPlanner(uint64_t id, T value, T PlannerSettings::*field) {
  // Stores the value as given, without a range check, for the planner to read after the next
  // snapshot. Unlike the property setters, it reports an unknown id by its result alone and writes
  // no log line.
  return WithControl(id, [&](SourceControl& c) { c.ChangePlanner().*field = value; }) ? QNResult_Ok
                                                                              : QNAudioResult_HandleNotFound;
}

QNResult Spatializer::SetPointSourceBinauralResolution(uint64_t id, bool binaural_resolution) {
  return SetPlanner(id, binaural_resolution, &PlannerSettings::binaural_resolution);
}
QNResult Spatializer::SetPointSourceRampCulledImages(uint64_t id, bool ramp_culled_images) {
  return SetPlanner(id, ramp_culled_images, &PlannerSettings::ramp_culled_images);
}
// A limit of 0 is accepted; images beyond the limit, in list order, are not rendered.
QNResult Spatializer::SetPointSourceMaxNumberImages(uint64_t id, uint32_t max_number_images) {
  return SetPlanner(id, max_number_images, &PlannerSettings::max_number_images);
}
QNResult Spatializer::SetPointSourceNumImagesBeforeCluster(uint64_t id, uint32_t num_images_before_cluster) {
  return SetPlanner(id, num_images_before_cluster, &PlannerSettings::num_images_before_cluster);
}
QNResult Spatializer::SetPointSourceClusterMixConfig(uint64_t id, VirtualSpeakerSet cluster_mix_config) {
  return WithControl(id,
                     [&](SourceControl& c) {
                       // Only a real change counts: asking for the set already stored leaves the
                       // override flag as it was and causes no new snapshot.
                       if (c.planner().cluster_mix_config != cluster_mix_config) {
                         PlannerSettings& planner = c.ChangePlanner();
                         planner.cluster_mix_config = cluster_mix_config;
                         // From the next snapshot on, the chosen set replaces the planner's choice
                         // for every cluster mix of this source.
                         planner.cluster_mix_override = true;
                       }
                     })
             ? QNResult_Ok
             : QNAudioResult_HandleNotFound;
}

// ---- Engine-wide settings and counts ----------------------------------------------

QNResult Spatializer::SetReverbLowEndCoherence(bool enable, bool filter, float mix, float frequency) {
  // The planner publishes the four values as one record; no engine lock. It
  // refuses a mix that is not finite, and that refusal is passed on.
  return comptroller.SetReverbLowEndCoherence(enable, filter, mix, frequency);
}

void Spatializer::GetUnitCounts(uint32_t* out_cluster_units, uint32_t* out_reverb_units) {
  // The maps change only in the planner, under the render mutex.
  std::lock_guard<std::mutex> render_lock(render_mutex);
  // A caller interested in one kind of unit passes null for the other. Both sizes are read under
  // one lock and so belong to the same moment.
  if (out_cluster_units != nullptr) *out_cluster_units = static_cast<uint32_t>(cluster_units.size());
  if (out_reverb_units != nullptr) *out_reverb_units = static_cast<uint32_t>(reverb_units.size());
}

// Reads the counters without a lock and so does not wait for a render call. Each value is good on
// its own, but the set need not be of one moment: a source created between two loads shows up in
// the later one alone.
QNResult Spatializer::GetSourceCounts(uint32_t* out_point_slots, uint32_t* out_point_ids,
                                      uint32_t* out_free_point_slots, uint32_t* out_ambisonic_slots,
                                      uint32_t* out_ambisonic_ids, uint32_t* out_free_ambisonic_slots) const {
  if (out_point_slots != nullptr) *out_point_slots = point_slot_count_.load(std::memory_order_relaxed);
  if (out_point_ids != nullptr) *out_point_ids = point_id_count_.load(std::memory_order_relaxed);
  if (out_free_point_slots != nullptr) *out_free_point_slots = free_point_slot_count_.load(std::memory_order_relaxed);
  // The ambisonic sources keep their own counts and fill the remaining three outputs.
  ambisonic_sources.GetAmbisonicSourceCounts(out_ambisonic_slots, out_ambisonic_ids, out_free_ambisonic_slots);
  return QNResult_Ok;
}

// Expects a natural logarithm of an amplitude, not the amplitude.
std::string Spatializer::LogToDBString(float level) {
  char text[64];
  // The factor is 20 divided by the natural logarithm of 10, which turns a natural logarithm into
  // decibels: -2.302585 becomes -20.0dB.
  const float db = level * 8.685889f;
  std::snprintf(text, sizeof text, "%.1fdB", static_cast<double>(db));
  return text;
}

// ---- Ambisonic sources ---------------------------------------------------------------

QNResult Spatializer::CreateAmbisonicSource(uint64_t* out_id) { return ambisonic_sources.CreateAmbisonicSource(out_id); }
// The ambisonic operations are passed on to ambisonic_sources, which has its own ids and records;
// a point source's id is not looked up there. No lock of this class is taken on the way.
QNResult Spatializer::DestroyAmbisonicSource(uint64_t id) { return ambisonic_sources.DestroyAmbisonicSource(id); }
QNResult Spatializer::ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer) {
  // The input is the one ambisonic operation checked here, because it reads a caller's buffer
  // whose length depends on the block length.
  if (!block_length_supported_) return UnsupportedBlockLength("ProcessAmbisonicSourceInput");
  return ambisonic_sources.ProcessAmbisonicSourceInput(id, ambisonic_buffer);
}
AmbisonicSource* Spatializer::GetAmbisonicSourceFromID(uint64_t id) {
  return ambisonic_sources.GetAmbisonicSourceFromID(id);
}
const AmbisonicSource* Spatializer::GetAmbisonicSourceFromID(uint64_t id) const {
  return ambisonic_sources.GetAmbisonicSourceFromID(id);
}
QNResult Spatializer::SetAmbisonicSourceGain(uint64_t id, float gain) {
  return ambisonic_sources.SetAmbisonicSourceGain(id, gain);
}
QNResult Spatializer::GetAmbisonicSourceGain(uint64_t id, float* out_gain) {
  return ambisonic_sources.GetAmbisonicSourceGain(id, out_gain);
}
QNResult Spatializer::SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative) {
  return ambisonic_sources.SetAmbisonicSourceHeadRelative(id, head_relative);
}
QNResult Spatializer::GetAmbisonicSourceHeadRelative(uint64_t id, bool* out_head_relative) {
  return ambisonic_sources.GetAmbisonicSourceHeadRelative(id, out_head_relative);
}
QNResult Spatializer::SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation) {
  return ambisonic_sources.SetAmbisonicSourceRotation(id, rotation);
}
QNResult Spatializer::GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* out_rotation) {
  return ambisonic_sources.GetAmbisonicSourceRotation(id, out_rotation);
}

// ---- Ray-cast exchange ---------------------------------------------------------------

QNResult Spatializer::GetRaycastRequests(std::vector<RaycastRequest>* out_requests) {
  PluginLog(Trace, "Spatializer::GetRaycastRequests(out_requests:0x%llx)", Address(out_requests));
  if (out_requests == nullptr) return QNResult_InvalidParam;
  // Fetching waits for a running render call to give up the mutex, so the list belongs to one
  // complete block.
  std::lock_guard<std::mutex> render_lock(render_mutex);
  // Writes the list if the last render call left it pending. A second call before the next render
  // finds the flag down and the list already emptied, and so returns no requests.
  MaterializeRaycastRequests();
  *out_requests = raycast_requests;
  raycast_requests.clear();  // keeps its capacity for the next render call
  return QNResult_Ok;
}

// Queues answers for the next render call, at most one for each leg of an image. Results with a
// factor outside 0..1 are skipped and the others kept; the call still returns Ok, and the log
// tells how many were refused.
QNResult Spatializer::SetRaycastResults(const std::vector<RaycastResult>& results) {
  PluginLog(Trace, "Spatializer::SetRaycastResults(results:0x%llx)", Address(&results));
  uint32_t refused = 0;
  float first_refused = 0.0f;
  {
    std::lock_guard<std::mutex> render_lock(render_mutex);
    // The render call empties the queue whole; the index of a consumed queue goes with it.
    if (raycast_results.empty()) raycast_result_index_.clear();
    for (const RaycastResult& r : results) {
      const float f = r.obstruction.factor;
      if (!InUnit(f)) {
        // Counts all refused results but keeps the factor of the first alone, so one log line
        // covers the whole batch.
        if (refused++ == 0) first_refused = f;
        continue;
      }
      // The three ids together name a leg. Whether the source and image still exist is not checked
      // until the render call applies the result.
      const LegKey key{r.source_id, r.image_id, r.leg_index};
      // The index stored for a new key is the queue's present size, which is where push_back puts
      // the result next; the size must be read before the queue grows. Two answers for one leg
      // with factors 0.2 and 0.9 leave one entry with 0.9.
      const auto [it, inserted] = raycast_result_index_.try_emplace(key, raycast_results.size());
      if (inserted) {
        raycast_results.push_back(r);
      } else {
        raycast_results[it->second] = r;  // the newer answer for the leg wins
      }
    }
  }
  // Logged after the render mutex has been released, so a slow log does not delay a render call.
  if (refused != 0) {
    PluginLog(Error, "Spatializer::SetRaycastResults refused %u result(s) with bad obstruction factor, first: %f",
              refused, first_refused);
  }
  return QNResult_Ok;
}

size_t Spatializer::GetPendingRaycastResultCount() {
  std::lock_guard<std::mutex> render_lock(render_mutex);
  // Falls to 0 when a render call takes the queue, whether or not the results found their images.
  return raycast_results.size();
}

// ---- Render ------------------------------------------------------------------------------

QNResult Spatializer::DeactivatePointSource(uint64_t id) {
  // The caller holds the render mutex. Ids are added and removed only while it is held, so this
  // lookup needs no map mutex; the erase below does, because other threads search the map under
  // that one.
  const auto it = point_source_ids.find(id);
  if (it == point_source_ids.end()) return QNResult_InvalidParam;
  // Copied out now, since erasing the entry invalidates the iterator.
  const uint32_t slot = it->second;
  {
    std::lock_guard<std::mutex> map_lock(point_source_map_mutex);
    point_source_ids.erase(it);
    point_id_count_.store(static_cast<uint32_t>(point_source_ids.size()), std::memory_order_relaxed);
    // Nobody can find the slot any more; the last lookup that held it has
    // released the map mutex.
    point_sources[slot].Reset();
    // The record is reset under its own mutex, following the rule that its fields are touched with
    // it held.
    std::lock_guard<std::mutex> source_lock(controls_[slot].mutex);
    controls_[slot].Reset();
  }
  // The slot is offered for reuse last, when both of its halves are reset; CreatePointSource
  // relies on that and does not reset it again. The free list is changed under the render mutex,
  // which the caller still holds.
  free_point_slots.push_back(slot);
  free_point_slot_count_.store(static_cast<uint32_t>(free_point_slots.size()), std::memory_order_relaxed);
  return QNResult_Ok;
}

// Moves one source's staged input and parameters to the render side and returns true when the
// source can be removed. It is the meeting point with setters and writers, and holds just the one
// source's mutex, so callers working on other sources do not wait for it.
bool Spatializer::PrepareSourceForBlock(PointSource& source, SourceControl& control, uint64_t slice) {
  std::lock_guard<std::mutex> source_lock(control.mutex);
  if (control.staged) {
    // A staged block without signal still counts as input: the line gets zeros, but the slice is
    // recorded.
    source.WriteInput(control.staged_signal ? control.staging.data() : nullptr, frames, control.staged_slice);
    // Lets the next write start a new block by overwriting the buffer instead of adding to it.
    control.staged = false;
    control.staged_signal = false;
  } else if (!source.IsDelayFlushed() && source.GetLastSliceCounter() != slice) {
    // Without input the line still has to move on by one block, or the sends would render the same
    // samples again. Padding stops when the line is flushed, so an idle source costs nothing here.
    source.WriteZeros(frames);
  }

  // This block's parameters. The smoothed ear transmission is the render
  // call's own state and survives the snapshot. Between snapshots the render
  // call changes no other field of the source's record, so while no setter
  // but the position's and the orientation's ran, the record already holds
  // every other value.
  if (control.TakeSnapshotDue()) {
    // These three are saved because the assignment below overwrites the whole record, including
    // state that the control record does not follow. Without them each parameter change would
    // restart the smoothing.
    const MultibandLevel transmission_left = source.properties.transmissionLeft;
    const MultibandLevel transmission_right = source.properties.transmissionRight;
    const bool reset_transmission = source.properties.resetTransmission;
    source.properties = control.properties();
    source.properties.transmissionLeft = transmission_left;
    source.properties.transmissionRight = transmission_right;
    source.properties.resetTransmission = reset_transmission;

    // The planner settings share the snapshot flag with the properties, so a change to either
    // copies both groups.
    const PlannerSettings& p = control.planner();
    source.binaural_resolution = p.binaural_resolution;
    source.ramp_culled_images = p.ramp_culled_images;
    source.max_number_images = p.max_number_images;
    source.num_images_before_cluster = p.num_images_before_cluster;
    source.cluster_mix_config = p.cluster_mix_config;
    source.cluster_mix_override = p.cluster_mix_override;
  } else {
    // Copied in every block because their setters do not ask for a snapshot. The full copy above
    // already contains them.
    source.properties.position = control.properties().position;
    source.properties.orientation = control.properties().orientation;
  }
  // Copied outside the snapshot branch, since destroying a source sets its flag directly and does
  // not ask for a snapshot.
  source.destroy_pending = control.destroy_pending;
  // Tested after the input step, so a block staged after the destroy call still goes in and puts
  // the removal off until it has run through the line.
  return control.destroy_pending && source.IsDelayFlushed();
}

// Must run before the images are recalculated: the answers carry the image ids and leg numbers of
// the last block, and the calculator reads the obstructions from the list that becomes
// previous_images.
void Spatializer::ApplyRaycastResults() {
  applying_results_.clear();
  // Swapping hands the queue over without copying, and both sequences keep their storage for later
  // blocks.
  std::swap(applying_results_, raycast_results);
  for (const RaycastResult& r : applying_results_) {
    const auto it = point_source_ids.find(r.source_id);
    // Not an error: the source may have been removed after its requests were handed out.
    if (it == point_source_ids.end()) {
      PluginLog(Trace, "Spatializer::RenderSpatialOutput received result for bad source id: %llu)", U(r.source_id));
      continue;
    }
    PointSource& source = point_sources[it->second];
    PointSourceImage* image = nullptr;
    // Image ids are not indexed, so each result searches its source's list and stops at the first
    // match.
    for (PointSourceImage& candidate : source.images) {
      if (candidate.id == r.image_id) {
        image = &candidate;
        break;
      }
    }
    if (image == nullptr) {
      PluginLog(Trace, "Spatializer::RenderSpatialOutput received result for source id: %llu with bad image ID: %llu)",
                U(r.source_id), U(r.image_id));
    } else if (r.leg_index < image->leg_obstructions.size()) {
      // Stored by leg number; the check before it protects the case of an image that now has fewer
      // leg obstructions than the request assumed.
      image->leg_obstructions[r.leg_index] = r.obstruction;
    } else {
      PluginLog(Error, "Spatializer::RenderSpatialOutput Raycast result received with bad leg index");
    }
  }
  applying_results_.clear();
}

void Spatializer::BuildRaycastRequests() {
  // The list itself is written when somebody asks for it (or before a change
  // of a source's images would alter it): most blocks' requests are never
  // fetched. Sources, images and legs stay as they are until the next render
  // call or scene change, both under the render mutex.
  raycast_requests.clear();
  // Marks the list as owed; MaterializeRaycastRequests pays it at most once for each render call.
  raycast_requests_pending_ = true;
  for (const auto& [id, slot] : point_source_ids) {
    PointSource& source = point_sources[slot];
    // Sources without an override take no part, so their images keep whatever obstructions they
    // have and no requests follow.
    if (IsNoOverride(source.properties.override)) continue;
    for (PointSourceImage& image : source.images) {
      if (image.id == kDirectPathImageId) continue;
      // Gives each leg a place for its answer before the answer arrives, as ApplyRaycastResults
      // refuses a leg number beyond the end. Growing from two legs to three keeps the first two
      // obstructions and adds one with factor 1; shrinking drops the last ones.
      image.leg_obstructions.resize(image.legs.size(), Obstruction{1.0f, QNVec3f{0.0f, 0.0f, 0.0f}});
    }
  }
}

// Writes the owed requests; both callers hold the render mutex. It must skip the same sources and
// images as BuildRaycastRequests, because a request for an image whose obstructions were not sized
// there could get an answer with no place to go.
void Spatializer::MaterializeRaycastRequests() {
  if (!raycast_requests_pending_) return;
  // Lowered before the loop, so the same block's requests are not appended a second time by a
  // later call.
  raycast_requests_pending_ = false;
  for (const auto& [id, slot] : point_source_ids) {
    const PointSource& source = point_sources[slot];
    if (IsNoOverride(source.properties.override)) continue;
    for (const PointSourceImage& image : source.images) {
      if (image.id == kDirectPathImageId) continue;
      const size_t legs = image.legs.size();
      for (size_t i = 0; i < legs; ++i) {
        // One request for each leg, numbered from 0: an image with three legs gives leg indices 0,
        // 1 and 2. The answers come back with the same three ids.
        raycast_requests.push_back(RaycastRequest{id, image.id, static_cast<uint32_t>(i), image.legs[i]});
      }
    }
  }
}

// Renders one block. The order matters: input and parameters first, then removals, ray-cast
// answers, new images, the plan and at last the sound, each step reading what the one before it
// left. The call fails before any state changes when the buffer is null or the block length is
// unsupported.
QNResult Spatializer::RenderSpatialOutput(float* out_buffer) {
  PluginLog(Trace, "Spatializer::RenderSpatialOutput(out_buffer:0x%llx)", Address(out_buffer));
  if (out_buffer == nullptr) {
    PluginLog(Error, "Spatializer::RenderSpatialOutput passed null pointer");
    return QNResult_InvalidParam;
  }
  if (!block_length_supported_) return UnsupportedBlockLength("RenderSpatialOutput");
  // Decaying filters and delay tails run into denormal numbers, which many processors handle
  // slowly; they count as zero until this scope ends.
  ScopedFlushDenormals flush_denormals;

  // This block's models, clusters and reverbs (render thread only).
  calculator->UpdateAcousticModels();
  // The reverbs found here feed the two steps below: the calculation limits must be known before
  // any source is calculated, and the output mixes are written into the same list.
  calculator->GetRequestedClustersAndReverbs(&clusters_, &reverbs_);
  comptroller.GenerateCalculationLimits(reverbs_);
  calculator->CalculateReverbOutputMixes(&reverbs_);

  // Taken after the model work, so that creating sources or exchanging ray casts does not wait for
  // it. A unique_lock is needed because the renderer releases it before the block is finished.
  std::unique_lock<std::mutex> render_lock(render_mutex);
  // Relaxed is enough, as the render call itself is what advances the counter.
  const uint64_t slice = slice_counter.load(std::memory_order_relaxed);

  // Input hand-off, padding, parameter snapshots; then the removal of
  // destroyed sources whose delay lines have flushed.
  removals_.clear();
  // Removals are collected and not carried out here, since DeactivatePointSource erases from the
  // map this loop is walking.
  for (const auto& [id, slot] : point_source_ids) {
    if (PrepareSourceForBlock(point_sources[slot], controls_[slot], slice)) removals_.push_back(id);
  }
  // Done before the images are calculated, so a removed source gets no images, sends or commands
  // in this block.
  for (const uint64_t id : removals_) DeactivatePointSource(id);

  ApplyRaycastResults();

  for (const auto& [id, slot] : point_source_ids) {
    PointSource& s = point_sources[slot];
    // Last block's images become the previous list by exchange, not by copy:
    // the calculator rewrites every field of each image it appends (keeping
    // the storage of its sequences), so the list it fills may start with any
    // content.
    std::swap(s.previous_images, s.images);
    // The id counter goes in by value and comes back through the pointer, so new images continue
    // the source's own numbering from block to block.
    calculator->CalculatePointSource(s.scene_id, s.properties, s.calculation_limits, s.previous_images,
                                     s.next_image_id, &s.next_image_id, &s.images, &s.reverb_send_settings);
  }

  // Plans from the images and reverb sends calculated just above, and fills the two command lists
  // that the renderer works through below.
  comptroller.PrepareForSpatialRender(clusters_, reverbs_, point_source_ids, point_sources, send_commands,
                                      unit_commands);
  // Needs the new images and the render mutex, so it has to stand after the calculation and before
  // the renderer gives the mutex up.
  BuildRaycastRequests();

  // Releases the render mutex once the send commands have read the sources.
  renderer.ProcessSpatialOutput(point_sources, point_source_ids, cluster_units, reverb_units, &ambisonic_decoder,
                                send_commands, unit_commands, render_lock, out_buffer);

  // Advanced once the block is complete, so input written during the render call still carries the
  // old number. Calls that fail return earlier and do not advance it.
  slice_counter.fetch_add(1, std::memory_order_acq_rel);
  return QNResult_Ok;
}

}  // namespace Ondrel::KIV3
