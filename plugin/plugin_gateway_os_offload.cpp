/*
 * Plays sources through the platform's own spatial audio: every source is a platform sound with a
 * ring of 16-bit samples, which the input methods fill and a platform callback drains. Creation
 * registers the callback context, then the ring, and starts the sound last; destruction asks the
 * platform first and frees both once it has agreed. ringMutex guards the two maps, the ring
 * offsets and the head pose, and a pull takes its context's mutex before it. Platform destroys and
 * log lines stay outside ringMutex, because either can lead back into the gateway. Scene, ray-cast
 * and source parameters keep no state here and go to platform calls.
 */
#include "plugin/plugin_gateway_os_offload.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "core/plugin_logging.h"
#include "plugin/plugin_exporter.h"

namespace Ondrel::KIV3 {
namespace {

// Channel index for the per-channel platform calls. Ambisonic rotation uses it too, so the four
// channels turn as one sound.
constexpr uint32_t kChannel0 = 0;
constexpr uint32_t kAmbisonicChannels = 4;
// Rotation x, y, z, w, then position: no turn, at the origin. GetHeadpose reports this until a
// pose has been set.
constexpr QNTransform kIdentityPose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

// 8 x max(pull, block) as a ring size, or 0 when it does not fit 32 bits.
uint32_t RingSize(uint64_t pull_bytes, uint64_t block_bytes) {
  // The ring is a whole multiple of the larger of the two transfers, so that side always starts at
  // a multiple of its own size and never straddles the ring's end; only the smaller transfer can
  // wrap midway. The 64-bit product cannot overflow for the sizes passed in.
  const uint64_t size = 8 * std::max(pull_bytes, block_bytes);
  return size > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(size);
}

// Bytes queued in a ring.
uint32_t FilledBytes(const OsOffloadGateway::RingBuffer& ring) {
  // Equal offsets mean an empty ring, never a full one. After a wrap the unsigned difference is
  // corrected by the ring size: write 320, read 6720 and size 7680 give 1280 bytes queued.
  return ring.ring_write >= ring.ring_read ? ring.ring_write - ring.ring_read
                                           : ring.ring_write - ring.ring_read + ring.ring_bufsize;
}

// Bytes a writer may still use, counting the sample it must leave free.
uint32_t FreeBytes(const OsOffloadGateway::RingBuffer& ring) {
  // Equal offsets give the whole ring size, since the ring is then empty. The writer has to stay
  // strictly below this value; using all of it would make the offsets equal and turn a full ring
  // into an empty one.
  return ring.ring_read > ring.ring_write ? ring.ring_read - ring.ring_write
                                          : ring.ring_read - ring.ring_write + ring.ring_bufsize;
}

// Writes the low byte first whatever the host's byte order: -2 is 0xFFFE and is stored as FE, FF.
// Going through the unsigned type keeps the shift free of sign extension.
void StoreSample(uint8_t* at, int16_t sample) {
  const auto bits = static_cast<uint16_t>(sample);
  at[0] = static_cast<uint8_t>(bits & 0xFF);
  at[1] = static_cast<uint8_t>(bits >> 8);
}

// Writes `count` samples, two bytes each. A null block stands for silence, so a caller without
// data still advances the ring by a full block and keeps the sound fed.
void StoreSamples(uint8_t* at, const float* block, uint32_t count) {
  if (block == nullptr) {
    std::memset(at, 0, size_t{count} * 2);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) StoreSample(at + size_t{i} * 2, OsOffloadGateway::ConvertSample(block[i]));
}

// Passes a copy of the caller's record and copies it back only on success.
template <typename T, typename Call>
QNResult CopiedGet(T* out, Call call) {
  if (out == nullptr) return QNResult_InvalidParam;
  // Starts from the caller's values, so the platform sees whatever the record held before the
  // call, and a failed call leaves the caller's record untouched.
  T local = *out;
  const QNResult result = call(&local);
  if (result == QNResult_Ok) *out = local;
  return result;
}

// Contexts of sounds the platform kept after their gateway was destroyed. The
// platform may pull such a sound at any time, so they live as long as the
// library: at its unload the callback they serve goes too, and so do they.
constinit std::atomic<OsOffloadGateway::SoundContext*> g_keptContexts{nullptr};

// Frees the kept contexts at library unload. One exchange takes the whole list, and its acquire
// order pairs with the release in KeepAfterGateway, so the links and contents written by the
// pushing threads are visible here.
struct KeptContextsRelease {
  ~KeptContextsRelease() {
    OsOffloadGateway::SoundContext* context = g_keptContexts.exchange(nullptr, std::memory_order_acquire);
    while (context != nullptr) {
      // Read the link before the delete, since it lives inside the context.
      OsOffloadGateway::SoundContext* const next = context->next_kept;
      delete context;
      context = next;
    }
  }
};
KeptContextsRelease g_keptContextsRelease;

// Cuts a context loose from its gateway and keeps it. Once this returns, no pull
// of its sound is inside the gateway, and every later one answers with silence.
void KeepAfterGateway(std::unique_ptr<OsOffloadGateway::SoundContext> owned) {
  // Ownership passes from the smart pointer to the global list; from here KeptContextsRelease is
  // what deletes the context.
  OsOffloadGateway::SoundContext* context = owned.release();
  {
    // A running pull holds this mutex for as long as it uses the gateway, so taking it waits for
    // that pull. The pull takes ringMutex inside it, so a caller must not hold ringMutex here or
    // the two could deadlock.
    std::lock_guard<std::mutex> lock(context->mutex);
    context->gateway = nullptr;
  }
  context->next_kept = g_keptContexts.load(std::memory_order_relaxed);
  // Lock-free push onto the head of the list. A failed exchange stores the current head in
  // next_kept, so the retry already has the right link and the loop needs no body.
  while (!g_keptContexts.compare_exchange_weak(context->next_kept, context, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
}

}  // namespace

// One pull as FillPull saw it.
struct OsOffloadGateway::PullReport {
  // FillPull cannot log, because it runs under two mutexes. It records the result here, and
  // DataNeededCallback turns it into a log line once both are released.
  enum class Outcome { kCopied, kNoRing, kNoBuffer, kSizeMismatch, kUnderrun } outcome = Outcome::kCopied;
  uint64_t pull = 0;
  uint32_t size = 0, write = 0, read = 0;
  bool ambisonic = false;
  bool release = false;  // a lent buffer goes back to the platform
};

// The buffer minimum is asked for one channel of 48 kHz audio, so ambisonic sounds multiply it by
// their four channels wherever they use it.
OsOffloadGateway::OsOffloadGateway(uint32_t frames)
    : headpose(kIdentityPose),
      frames(frames),
      monoFormat{1, 48000, 16, 16, 0, QNAudioChannelLayout_Mono},
      ambisonicFormat{kAmbisonicChannels, 48000, 16, 16, 0, QNAudioChannelLayout_Ambisonic} {
  uint32_t minimum = 0;
  const QNResult result = QNAudioGetBufferedOutputDefaults(1, 48000, 1.0f, nullptr, nullptr, &minimum);
  if (result != QNResult_Ok) {
    // Rings are then sized from the block length alone.
    PluginLog(Error, "Plugin Hub could not get the buffered output defaults: %s", LogStr(result));
    // Drops anything the failed call may have left in the variable.
    minimum = 0;
  }
  // Pulls must keep the ring offsets on whole samples.
  if ((minimum & 1u) != 0) minimum = minimum == std::numeric_limits<uint32_t>::max() ? minimum - 1 : minimum + 1;
  // An odd minimum such as 961 has become 962 here. Only the largest 32-bit value is rounded down,
  // because adding one would wrap it to 0.
  min_buf_size = minimum;
}

// Takes both maps away first and then destroys the sounds without holding ringMutex. A destroy may
// wait for a pull to end, and that pull needs ringMutex to finish.
OsOffloadGateway::~OsOffloadGateway() {
  const QNResult reset = QNAudioResetAcousticScene();
  if (reset != QNResult_Ok) PluginLog(Error, "Plugin Hub error resetting acoustic Scene on breakdown: %s", LogStr(reset));

  std::map<uint64_t, RingBuffer> rings;
  std::map<uint64_t, std::unique_ptr<SoundContext>> contexts;
  {
    // Waits for a pull or write that is using a ring. A pull that comes after the swap finds no
    // ring and returns without touching a buffer.
    std::lock_guard<std::mutex> lock(ringMutex);
    rings.swap(ringBuffers);
    contexts.swap(soundContexts);
  }
  // Every sound with a ring has a context; a context without a ring belongs to a
  // sound abandoned at creation that the platform would not destroy then.
  for (auto& [handle, context] : contexts) {
    // A failed stop is only logged; the destroy is tried regardless, and its result alone decides
    // whether the context can be freed with the local map or has to outlive the gateway.
    const QNResult stop = QNAudioStopSound(handle);
    if (stop != QNResult_Ok) PluginLog(Error, "Plugin Hub error stopping sound during breakdown: %s", LogStr(stop));
    const QNResult destroy = QNAudioDestroySound(handle);
    if (destroy != QNResult_Ok) {
      PluginLog(Error, "Plugin Hub error destroying sound during breakdown: %s", LogStr(destroy));
      // The platform still holds the sound: its pulls must not reach this gateway.
      KeepAfterGateway(std::move(context));
    }
    // No pull can still be reading these bytes: the ring left the shared map under the same mutex
    // that FillPull holds while copying.
    const auto ring = rings.find(handle);
    if (ring != rings.end()) ring->second.data.reset();
  }
}

// Mono samples take two bytes. With a minimum of 960 bytes and 512 frames, the block is 1024 bytes
// and the larger, so the ring gets 8 x 1024 = 8192 bytes.
uint32_t OsOffloadGateway::PointSourceRingSize() const {
  return RingSize(min_buf_size, uint64_t{2} * frames);
}

// Both sides grow by the four channels. A minimum of 960 and 512 frames give max(3840, 4096) x 8 =
// 32768 bytes.
uint32_t OsOffloadGateway::AmbisonicRingSize() const {
  return RingSize(uint64_t{kAmbisonicChannels} * min_buf_size, uint64_t{2} * kAmbisonicChannels * frames);
}

// Scales by 32767 and clamps: 0.5 gives 16383.5 and becomes 16383, 1.0 gives 32767, and -1.0 gives
// -32767. The value -32768 is reached only by input slightly below -1.0.
int16_t OsOffloadGateway::ConvertSample(float x) {
  const float scaled = x * 32767.0f;
  // NaN has to be caught first: it fails both comparisons below and would reach the integer cast,
  // which is undefined for it. Infinities are handled by the clamps.
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

// ---------------------------------------------------------------------------
// Listener and scene

QNResult OsOffloadGateway::SetHeadpose(const QNTransform& pose) {
  // Accepts a rotation whose squared length lies within 0.98 to 1.02, a length of about 0.99 to
  // 1.01. It is stored as given, not normalised, and a rejected pose leaves the previous one in
  // place.
  const QNQuaternionf& q = pose.rotation;
  const float length = ((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w;
  if (!IsFinite(pose.position) || !std::isfinite(length) || !(length >= 0.98f && length <= 1.02f)) {
    return QNResult_InvalidParam;
  }
  // The pose shares the rings' mutex, so GetHeadpose never sees one half of an old pose and one
  // half of a new one.
  std::lock_guard<std::mutex> lock(ringMutex);
  headpose = pose;
  return QNResult_Ok;
}

QNResult OsOffloadGateway::GetHeadpose(QNTransform* pose) const {
  if (pose == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(ringMutex);
  *pose = headpose;
  return QNResult_Ok;
}

QNResult OsOffloadGateway::SetAcousticSceneMapEnable(bool enable) { return QNAudioSetAcousticSceneMapEnable(enable); }

QNResult OsOffloadGateway::GetAcousticSceneMapEnable(bool* enable) { return QNAudioGetAcousticSceneMapEnable(enable); }

QNResult OsOffloadGateway::SetAcousticSceneTransmissionDefault(const MultibandLevel& transmission) {
  // The platform gets the address of a local copy instead of the caller's record. The setters for
  // levels, obstructions and property records below do the same.
  const MultibandLevel local = transmission;
  return QNAudioSetAcousticSceneTransmissionDefault(&local);
}

QNResult OsOffloadGateway::GetAcousticSceneTransmissionDefault(MultibandLevel* transmission) {
  // CopiedGet supplies the null check and the write on success only, for this and the other
  // getters of whole records.
  return CopiedGet(transmission, [](MultibandLevel* local) { return QNAudioGetAcousticSceneTransmissionDefault(local); });
}

QNResult OsOffloadGateway::SetAcousticSceneDispersionDefault(const DispersionProperties& dispersion) {
  const DispersionProperties local = dispersion;
  return QNAudioSetAcousticSceneDispersionDefault(&local);
}

QNResult OsOffloadGateway::GetAcousticSceneDispersionDefault(DispersionProperties* dispersion) {
  return CopiedGet(dispersion,
                   [](DispersionProperties* local) { return QNAudioGetAcousticSceneDispersionDefault(local); });
}

QNResult OsOffloadGateway::SetAcousticSceneReverbDefault(const ReverbProperties& reverb) {
  const ReverbProperties local = reverb;
  return QNAudioSetAcousticSceneReverbDefault(&local);
}

QNResult OsOffloadGateway::GetAcousticSceneReverbDefault(ReverbProperties* reverb) {
  return CopiedGet(reverb, [](ReverbProperties* local) { return QNAudioGetAcousticSceneReverbDefault(local); });
}

// Refused for either value, and nothing is changed.
QNResult OsOffloadGateway::DisableHeadposeAdjustment(bool) { return QNResult_NotImplemented; }

// Sources reach the output through the platform's own buffers, so this block is silent by design
// and still reports success. It clears two channels: 256 frames are 512 floats.
QNResult OsOffloadGateway::RenderSpatialOutput(float* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  std::memset(out, 0, size_t{2} * frames * sizeof(float));
  return QNResult_Ok;
}

// ---------------------------------------------------------------------------
// Ray casts

QNResult OsOffloadGateway::GetRaycastRequests(std::vector<RaycastRequest>* requests) {
  if (requests == nullptr) return QNResult_InvalidParam;
  QNAudioRaycastRequest* array = nullptr;
  uint32_t count = 0;
  QNResult result = QNAudioGetSpatialRaycastRequests(&array, &count);
  // A null array is acceptable only with a count of zero. The upper limit is checked before the
  // count is used to size the vector or to read the array.
  if (result == QNResult_Ok && ((array == nullptr && count != 0) || count > kMaxRaycastRequests)) {
    PluginLog(Error, "GetRaycastRequests got an unusable request array: %u requests at 0x%llx", count,
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(array)));
    result = QNResult_UnspecifiedFailure;
  }
  if (result != QNResult_Ok) {
    // The caller's vector is emptied on failure, so requests from an earlier call cannot be
    // mistaken for new ones. The array is released on this path too; deleting null does nothing.
    requests->clear();
    ::operator delete(array);
    return result;
  }
  requests->resize(count);
  // The raw copy relies on both record types having the same layout up to `reserved`. A change to
  // the fields of either one has to be matched in the other.
  for (uint32_t i = 0; i < count; ++i) {
    // Source, image, leg and ray; the platform record's last four bytes carry nothing.
    std::memcpy(static_cast<void*>(&(*requests)[i]), &array[i], offsetof(QNAudioRaycastRequest, reserved));
  }
  ::operator delete(array);
  return QNResult_Ok;
}

QNResult OsOffloadGateway::SetRaycastResults(const std::vector<RaycastResult>& results) {
  const auto n = static_cast<uint32_t>(results.size());
  std::vector<QNAudioRaycastResult> records(n, QNAudioRaycastResult{});
  for (uint32_t i = 0; i < n; ++i) {
    // Clears the full record, padding included, so the bytes from `reserved` onward reach the
    // platform as zero; the copy below stops short of them.
    std::memset(static_cast<void*>(&records[i]), 0, sizeof(QNAudioRaycastResult));
    std::memcpy(static_cast<void*>(&records[i]), &results[i], offsetof(QNAudioRaycastResult, reserved));
  }
  // An empty result list is still sent, as a null pointer with a count of 0.
  return QNAudioSetSpatialRaycastResults(n == 0 ? nullptr : records.data(), n);
}

// ---------------------------------------------------------------------------
// Sounds

QNResult OsOffloadGateway::CreatePointSource(uint64_t* id) { return CreateSound(false, id); }

QNResult OsOffloadGateway::CreateAmbisonicSource(uint64_t* id) { return CreateSound(true, id); }

// Shared creation for both kinds of source. `*id` is written only when every step has succeeded,
// and any failure after the platform has created the sound goes through AbandonSound.
QNResult OsOffloadGateway::CreateSound(bool ambisonic, uint64_t* id) {
  if (id == nullptr) return QNResult_InvalidParam;
  const char* kind = ambisonic ? "ambisonic source" : "point source";

  // The sound's callback context exists before the sound can pull.
  std::unique_ptr<SoundContext> context(new (std::nothrow) SoundContext);
  if (context == nullptr) {
    PluginLog(Error, "Plugin Hub had error when allocating the callback context for %s", kind);
    return QNResult_AllocFailed;
  }
  context->gateway = this;

  // Done in 64 bits, because four times the minimum may not fit the platform's 32-bit size. Such a
  // size is refused below without calling the platform.
  const uint64_t pull = ambisonic ? uint64_t{kAmbisonicChannels} * min_buf_size : min_buf_size;
  uint64_t handle = 0;
  QNResult result = pull > std::numeric_limits<uint32_t>::max()
                        ? QNAudioResult_InvalidBufferSize
                        : QNAudioCreateSoundWithBufferedOutput(ambisonic ? &ambisonicFormat : &monoFormat,
                                                               static_cast<uint32_t>(pull), &DataNeededCallback,
                                                               context.get(), &handle);
  // No sound exists on this path, so the context can simply be freed as its owner goes out of
  // scope.
  if (result != QNResult_Ok) {
    PluginLog(Error, ambisonic ? "Plugin Hub had error when creating buffered output for ambisonic source"
                               : "Plugin Hub had error when creating buffered output");
    return result;
  }
  {
    // Moving the owner does not move the context itself, so the pointer given to the platform
    // stays valid. It is registered before the ring so that a failure further down still leaves it
    // owned by the gateway.
    std::lock_guard<std::mutex> lock(ringMutex);
    soundContexts[handle] = std::move(context);
  }

  // A size of 0, meaning the ring would not fit 32 bits, yields null data below and is reported as
  // an allocation failure.
  const uint32_t size = ambisonic ? AmbisonicRingSize() : PointSourceRingSize();
  // malloc reports a failure by null instead of throwing.
  RingBytes data(size == 0 ? nullptr : static_cast<uint8_t*>(std::malloc(size)));
  if (data == nullptr) {
    PluginLog(Error, "Plugin Hub had error when allocating ring buffer for %s", kind);
    AbandonSound(handle, ambisonic);
    return QNResult_AllocFailed;
  }
  {
    // The ring starts empty with equal offsets. Pulls that arrive before enough input is queued
    // count as underruns and play silence.
    std::lock_guard<std::mutex> lock(ringMutex);
    RingBuffer& ring = ringBuffers[handle];
    ring.data = std::move(data);
    ring.ring_bufsize = size;
    ring.ring_read = 0;
    ring.ring_write = 0;
    ring.is_ambisonic = ambisonic;
  }

  // Only point sources switch spatialization on; ambisonic sounds go directly to the start.
  if (!ambisonic) {
    result = QNAudioSetSpatialSoundEnable(handle, true);
    if (result != QNResult_Ok) {
      PluginLog(Error, "Plugin Hub had error when enabling spatialization for point source");
      AbandonSound(handle, ambisonic);
      return result;
    }
  }
  // Started last, when the ring is already in the map, so the pulls that follow the start find it.
  result = QNAudioStartSound(handle);
  if (result != QNResult_Ok) {
    PluginLog(Error, "Plugin Hub had error when starting sound for %s", kind);
    AbandonSound(handle, ambisonic);
    return result;
  }
  *id = handle;
  return QNResult_Ok;
}

void OsOffloadGateway::AbandonSound(uint64_t handle, bool ambisonic) {
  QNAudioStopSound(handle);  // a sound that never started may refuse; it is destroyed either way
  const QNResult destroy = QNAudioDestroySound(handle);
  if (destroy != QNResult_Ok) {
    // The sound may still pull: its ring and context stay until the gateway is destroyed.
    PluginLog(Error, ambisonic ? "Plugin Hub had error when destroying ambisonic sound"
                               : "Plugin Hub had error when destroying sound");
    return;
  }
  // The platform has given the sound up, so nothing will use the ring or the context again.
  ForgetSound(handle);
}

// Call this only after the platform has destroyed the sound: it frees the context that the
// callback dereferences. A handle without entries is ignored.
void OsOffloadGateway::ForgetSound(uint64_t handle) {
  // Both owners are declared before the lock and therefore destroyed after it is released, which
  // keeps the freeing of memory outside ringMutex.
  RingBytes freed_ring;
  std::unique_ptr<SoundContext> freed_context;
  std::lock_guard<std::mutex> lock(ringMutex);
  const auto ring = ringBuffers.find(handle);
  if (ring != ringBuffers.end()) {
    freed_ring = std::move(ring->second.data);
    ringBuffers.erase(ring);
  }
  const auto context = soundContexts.find(handle);
  if (context != soundContexts.end()) {
    freed_context = std::move(context->second);
    soundContexts.erase(context);
  }
}

// A failed stop is logged and passed over. When the destroy fails, its code is returned and the
// ring and context stay, so the sound can go on pulling and the caller can try again.
QNResult OsOffloadGateway::DestroyPointSource(uint64_t id) {
  const QNResult stop = QNAudioStopSound(id);
  if (stop != QNResult_Ok) PluginLog(Error, "Plugin Hub error stopping sound during breakdown: %s", LogStr(stop));
  const QNResult destroy = QNAudioDestroySound(id);
  if (destroy != QNResult_Ok) {
    PluginLog(Error, "Plugin Hub had error when destroying sound");
    return destroy;
  }
  ForgetSound(id);
  return QNResult_Ok;
}

// Makes no stop call of its own. As with point sources, a refused destroy leaves the ring and
// context registered.
QNResult OsOffloadGateway::DestroyAmbisonicSource(uint64_t id) {
  const QNResult destroy = QNAudioDestroySound(id);
  if (destroy != QNResult_Ok) {
    PluginLog(Error, "Plugin Hub had error when destroying ambisonic sound");
    return destroy;
  }
  ForgetSound(id);
  return QNResult_Ok;
}

// ---------------------------------------------------------------------------
// Input (the ring's writer) and the data-needed callback (its reader)

QNResult OsOffloadGateway::WritePointSourceInput(uint64_t id, const float* mono_buffer) {
  // One sample per frame; a null buffer queues a block of silence.
  return WriteInput(id, mono_buffer, frames, false);
}

QNResult OsOffloadGateway::ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer) {
  // Four samples per frame, and likewise silence for null.
  return WriteInput(id, ambisonic_buffer, kAmbisonicChannels * frames, true);
}

// Converts and queues one block whole or not at all. The result is only recorded under the lock
// and logged after it, because a log callback may call back into the gateway.
QNResult OsOffloadGateway::WriteInput(uint64_t id, const float* block, uint32_t sample_count, bool ambisonic) {
  const char* operation = ambisonic ? "ProcessAmbisonicSourceInput" : "WritePointSourceInput";
  enum class Outcome { kWritten, kNoRing, kWrongKind, kOverrun } outcome = Outcome::kWritten;
  const uint64_t n = uint64_t{2} * sample_count;
  uint32_t bufsize = 0, write = 0, read = 0;
  {
    std::lock_guard<std::mutex> lock(ringMutex);
    const auto it = ringBuffers.find(id);
    if (it == ringBuffers.end()) {
      outcome = Outcome::kNoRing;
    } else if (ambisonic != it->second.is_ambisonic) {
      // A mono block in a four-channel ring would shift every later frame's channels.
      outcome = Outcome::kWrongKind;
    } else {
      RingBuffer& ring = it->second;
      // Equality counts as an overrun, because a block that fills the ring exactly would make the
      // offsets equal and look like an empty ring. With 8192 bytes and 1024-byte blocks, seven fit
      // without a pull, and the eighth finds 1024 free and is refused.
      if (n >= FreeBytes(ring)) {
        outcome = Outcome::kOverrun;
        bufsize = ring.ring_bufsize;
        write = ring.ring_write;
        read = ring.ring_read;
      } else {
        const uint32_t bytes = static_cast<uint32_t>(n);
        // Offsets, ring size and block size are all even, so this distance always holds whole
        // samples.
        const uint32_t to_end = ring.ring_bufsize - ring.ring_write;
        if (bytes <= to_end) {
          StoreSamples(ring.data.get() + ring.ring_write, block, sample_count);
        } else {
          // Split at the ring's end. With size 7680, write at 7200 and 400 samples, 480 bytes
          // remain: 240 samples go to the end, 160 to the start, and the write offset becomes 8000
          // % 7680 = 320.
          const uint32_t first = to_end / 2;
          StoreSamples(ring.data.get() + ring.ring_write, block, first);
          StoreSamples(ring.data.get(), block == nullptr ? nullptr : block + first, sample_count - first);
        }
        // Summed in 64 bits so that a ring near the 32-bit limit cannot wrap the sum. A block that
        // ends exactly at the ring's end brings the offset to 0.
        ring.ring_write = static_cast<uint32_t>((uint64_t{ring.ring_write} + bytes) % ring.ring_bufsize);
      }
    }
  }
  switch (outcome) {
    case Outcome::kWritten:
      return QNResult_Ok;
    case Outcome::kNoRing:
      PluginLog(Error, "%s got an invalid id: %llu", operation, static_cast<unsigned long long>(id));
      return QNAudioResult_HandleNotFound;
    case Outcome::kWrongKind:
      PluginLog(Error, ambisonic ? "ProcessAmbisonicSourceInput id: %llu id'd non-ambisonic ring buffer"
                                 : "WritePointSourceInput id: %llu id'd ambisonic ring buffer",
                static_cast<unsigned long long>(id));
      return QNAudioResult_InternalConfigError;
    // The refused block changed nothing in the ring, so the same block can be offered again once a
    // pull has made room.
    case Outcome::kOverrun:
      PluginLog(Error, "%s had buffer overrun. incoming_data_size:%d ring_bufsize:%d ring_write:%d ring_read:%d",
                operation, static_cast<int>(n), static_cast<int>(bufsize), static_cast<int>(write),
                static_cast<int>(read));
      return QNAudioResult_BufferNotReady;
  }
  return QNResult_Ok;
}

// Entry point for the platform's pulls, on whatever thread it uses. It works in three stages: fill
// the buffer under the locks, give the buffer back, then log from the report alone.
void OsOffloadGateway::DataNeededCallback(uint64_t handle, void* context) {
  if (context == nullptr) return;
  auto* sound = static_cast<SoundContext*>(context);
  PullReport report;
  bool gateway_gone = false;
  {
    // Held while the gateway is used, so that the gateway cannot go meanwhile.
    std::lock_guard<std::mutex> lock(sound->mutex);
    if (sound->gateway != nullptr) {
      sound->gateway->FillPull(handle, &report);
    } else {
      gateway_gone = true;
    }
  }
  if (gateway_gone) {
    // The platform kept the sound after its gateway: it plays silence.
    QNAudioOutputBuffer buffer{nullptr, 0};
    // Without a buffer there is nothing to give back. Once one is lent it is released even if its
    // data pointer is null.
    if (QNAudioGetOutputBuffer(handle, &buffer) != QNResult_Ok) return;
    if (buffer.data != nullptr) std::memset(buffer.data, 0, buffer.size);
    QNAudioReleaseOutputBuffer(handle);
    return;
  }
  // Done after both mutexes are free, so the platform is not called back with either held.
  if (report.release) QNAudioReleaseOutputBuffer(handle);

  // Only locals from here on: a log callback may destroy the gateway and the sound.
  const auto h = static_cast<unsigned long long>(handle);
  // While a hub is published, a thread holding the hub-instance mutex or a hub
  // use may be waiting for this pull to end (a sound's destroy does): a line
  // delivered here could call an export that needs what that thread holds, so
  // the lines are handed off to the next export's end.
  const bool handOff = GetGlobalPluginHubInstance() != nullptr;
  if (handOff) BeginHandedOffLog();
  switch (report.outcome) {
    case PullReport::Outcome::kCopied:
      break;
    case PullReport::Outcome::kNoRing:
      PluginLog(Error, "DataNeededCallback got an invalid handle: %llu", h);
      break;
    case PullReport::Outcome::kNoBuffer:
      PluginLog(Error, "DataNeededCallback couldn't get a buffer. handle: %llu", h);
      break;
    case PullReport::Outcome::kSizeMismatch:
      PluginLog(Error, "DataNeededCallback got min_buf_size %d != out_buf.size %d. handle: %llu, is_ambisonic: %d",
                static_cast<int>(report.pull), static_cast<int>(report.size), h, report.ambisonic ? 1 : 0);
      break;
    case PullReport::Outcome::kUnderrun:
      PluginLog(Error, "PluginHub OsOffload RingBuf Underrun. write:%d read:%d size:%d handle:%llu",
                static_cast<int>(report.write), static_cast<int>(report.read), static_cast<int>(report.pull), h);
      break;
  }
  if (handOff) EndHandedOffLog();
}

// Runs with the context's mutex held by the caller and takes ringMutex second. Whenever the
// platform's buffer has data, it is filled completely, with samples or with silence.
void OsOffloadGateway::FillPull(uint64_t handle, PullReport* report) {
  using Outcome = PullReport::Outcome;
  std::lock_guard<std::mutex> lock(ringMutex);
  const auto it = ringBuffers.find(handle);
  if (it == ringBuffers.end()) {
    report->outcome = Outcome::kNoRing;
    return;
  }
  RingBuffer& ring = it->second;
  QNAudioOutputBuffer buffer{nullptr, 0};
  const QNResult got = QNAudioGetOutputBuffer(handle, &buffer);
  if (got != QNResult_Ok) {
    report->outcome = Outcome::kNoBuffer;
    return;
  }
  // From here a lent buffer goes back, also when it has no bytes to fill.
  report->release = true;
  if (buffer.data == nullptr) {
    report->outcome = Outcome::kNoBuffer;
    return;
  }
  const bool ambisonic = ring.is_ambisonic;
  // Must be the same figure CreateSound requested for this kind of sound, since the buffer size is
  // compared with it below.
  const uint64_t pull = ambisonic ? uint64_t{kAmbisonicChannels} * min_buf_size : min_buf_size;
  report->ambisonic = ambisonic;
  report->pull = pull;
  report->size = buffer.size;
  report->write = ring.ring_write;
  report->read = ring.ring_read;
  // The silence covers the size the platform actually lent, not the expected one, and the queued
  // samples stay where they are.
  if (buffer.size != pull) {
    report->outcome = Outcome::kSizeMismatch;
    std::memset(buffer.data, 0, buffer.size);
  } else if (FilledBytes(ring) < pull) {
    // A short ring is not drained in part: with 800 bytes queued and a pull of 960, the pull is
    // silent and the 800 stay. Another 800-byte block brings 1600, and the next pull plays from
    // there without a gap in the samples.
    report->outcome = Outcome::kUnderrun;
    std::memset(buffer.data, 0, buffer.size);
  } else {
    const auto p = static_cast<uint32_t>(pull);
    if (uint64_t{ring.ring_read} + p < ring.ring_bufsize) {
      std::memcpy(buffer.data, ring.data.get() + ring.ring_read, p);
    } else {
      // Also taken when the pull ends exactly at the ring's end; the second copy then has zero
      // bytes. With size 8192, read at 7680 and a pull of 960, 512 bytes come from the end and 448
      // from the start, and the read offset becomes 448.
      const uint32_t to_end = ring.ring_bufsize - ring.ring_read;
      std::memcpy(buffer.data, ring.data.get() + ring.ring_read, to_end);
      std::memcpy(buffer.data + to_end, ring.data.get(), p - to_end);
    }
    ring.ring_read = static_cast<uint32_t>((uint64_t{ring.ring_read} + p) % ring.ring_bufsize);
    report->outcome = Outcome::kCopied;
  }
}

// ---------------------------------------------------------------------------
// Point-source parameters: the platform judges handles and values.

QNResult OsOffloadGateway::SetPointSourceGain(uint64_t id, float gain) { return QNAudioSetSoundVolumeLinear(id, gain); }

// The gain is the sound's linear volume, the same platform setting the ambisonic gain methods use.
QNResult OsOffloadGateway::GetPointSourceGain(uint64_t id, float* gain) { return QNAudioGetSoundVolumeLinear(id, gain); }

QNResult OsOffloadGateway::SetPointSourceHeadRelative(uint64_t id, bool head_relative) {
  return QNAudioSetSpatialSoundHeadRelative(id, head_relative);
}

QNResult OsOffloadGateway::GetPointSourceHeadRelative(uint64_t id, bool* head_relative) {
  return QNAudioGetSpatialSoundHeadRelative(id, head_relative);
}

QNResult OsOffloadGateway::SetPointSourcePosition(uint64_t id, const QNVec3f& position) {
  return QNAudioSetSpatialSoundPosition(id, kChannel0, &position);
}

QNResult OsOffloadGateway::GetPointSourcePosition(uint64_t id, QNVec3f* position) {
  return QNAudioGetSpatialSoundPosition(id, kChannel0, position);
}

QNResult OsOffloadGateway::SetPointSourceOrientation(uint64_t id, const QNQuaternionf& orientation) {
  // The platform's direction is a full quaternion, so an orientation passes through without
  // conversion.
  return QNAudioSetSpatialSoundDirection(id, kChannel0, &orientation);
}

QNResult OsOffloadGateway::GetPointSourceOrientation(uint64_t id, QNQuaternionf* orientation) {
  return QNAudioGetSpatialSoundDirection(id, kChannel0, orientation);
}

QNResult OsOffloadGateway::SetPointSourceBillboarding(uint64_t id, bool billboarding) {
  return QNAudioSetSpatialSoundBillboarding(id, billboarding);
}

QNResult OsOffloadGateway::GetPointSourceBillboarding(uint64_t id, bool* billboarding) {
  return QNAudioGetSpatialSoundBillboarding(id, billboarding);
}

QNResult OsOffloadGateway::SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear,
                                                     const Obstruction& right_ear) {
  const Obstruction left = left_ear;
  const Obstruction right = right_ear;
  return QNAudioSetSpatialSoundObstruction(id, kChannel0, &left, &right);
}

QNResult OsOffloadGateway::GetPointSourceObstruction(uint64_t id, Obstruction* left_ear, Obstruction* right_ear) {
  // Either ear may be left out, but not both, as there would be nothing to return.
  if (left_ear == nullptr && right_ear == nullptr) return QNResult_InvalidParam;
  // An ear the caller left out gets a scratch record, so the platform call always has two valid
  // pointers. Neither ear is written unless the call succeeds.
  Obstruction left = left_ear != nullptr ? *left_ear : Obstruction{};
  Obstruction right = right_ear != nullptr ? *right_ear : Obstruction{};
  const QNResult result = QNAudioGetSpatialSoundObstruction(id, kChannel0, &left, &right);
  if (result == QNResult_Ok) {
    if (left_ear != nullptr) *left_ear = left;
    if (right_ear != nullptr) *right_ear = right;
  }
  return result;
}

QNResult OsOffloadGateway::SetPointSourceObstructionOverride(uint64_t id, const MultibandLevel& level) {
  const MultibandLevel local = level;
  // The override takes no channel index: it applies to the sound as a whole, unlike the per-ear
  // obstruction above.
  return QNAudioSetSpatialSoundObstructionOverride(id, &local);
}

QNResult OsOffloadGateway::GetPointSourceObstructionOverride(uint64_t id, MultibandLevel* level) {
  return CopiedGet(level, [id](MultibandLevel* local) { return QNAudioGetSpatialSoundObstructionOverride(id, local); });
}

QNResult OsOffloadGateway::SetPointSourceDistanceProperties(uint64_t id, const DistanceProperties& distance) {
  const DistanceProperties local = distance;
  return QNAudioSetSpatialSoundDistanceAttenuation(id, kChannel0, &local);
}

QNResult OsOffloadGateway::GetPointSourceDistanceProperties(uint64_t id, DistanceProperties* distance) {
  return CopiedGet(distance, [id](DistanceProperties* local) {
    // The lambda captures the handle by value and runs inside CopiedGet, before this method
    // returns.
    return QNAudioGetSpatialSoundDistanceAttenuation(id, kChannel0, local);
  });
}

QNResult OsOffloadGateway::SetPointSourceRadiationProperties(uint64_t id,
                                                             const DualConeRadiationProperties& radiation) {
  const DualConeRadiationProperties local = radiation;
  return QNAudioSetSpatialSoundRadiation(id, kChannel0, &local);
}

QNResult OsOffloadGateway::GetPointSourceRadiationProperties(uint64_t id, DualConeRadiationProperties* radiation) {
  return CopiedGet(radiation, [id](DualConeRadiationProperties* local) {
    return QNAudioGetSpatialSoundRadiation(id, kChannel0, local);
  });
}

QNResult OsOffloadGateway::SetPointSourceDirectLevel(uint64_t id, const MultibandLevel& level) {
  const MultibandLevel local = level;
  return QNAudioSetSpatialSoundDirectLevel(id, kChannel0, &local);
}

QNResult OsOffloadGateway::GetPointSourceDirectLevel(uint64_t id, MultibandLevel* level) {
  return CopiedGet(level, [id](MultibandLevel* local) { return QNAudioGetSpatialSoundDirectLevel(id, kChannel0, local); });
}

QNResult OsOffloadGateway::SetPointSourceIndirectLevel(uint64_t id, const MultibandLevel& level) {
  const MultibandLevel local = level;
  return QNAudioSetSpatialSoundIndirectLevel(id, kChannel0, &local);
}

QNResult OsOffloadGateway::GetPointSourceIndirectLevel(uint64_t id, MultibandLevel* level) {
  return CopiedGet(level,
                   [id](MultibandLevel* local) { return QNAudioGetSpatialSoundIndirectLevel(id, kChannel0, local); });
}

QNResult OsOffloadGateway::SetPointSourceDispersionSendLevel(uint64_t id, const MultibandLevel& level) {
  const MultibandLevel local = level;
  return QNAudioSetSpatialSoundDispersionSendLevel(id, kChannel0, &local);
}

QNResult OsOffloadGateway::GetPointSourceDispersionSendLevel(uint64_t id, MultibandLevel* level) {
  return CopiedGet(level, [id](MultibandLevel* local) {
    return QNAudioGetSpatialSoundDispersionSendLevel(id, kChannel0, local);
  });
}

QNResult OsOffloadGateway::SetPointSourceReverbSendLevel(uint64_t id, const MultibandLevel& level) {
  const MultibandLevel local = level;
  return QNAudioSetSpatialSoundReverbSendLevel(id, kChannel0, &local);
}

QNResult OsOffloadGateway::GetPointSourceReverbSendLevel(uint64_t id, MultibandLevel* level) {
  return CopiedGet(level,
                   [id](MultibandLevel* local) { return QNAudioGetSpatialSoundReverbSendLevel(id, kChannel0, local); });
}

// ---------------------------------------------------------------------------
// Ambisonic parameters

QNResult OsOffloadGateway::SetAmbisonicSourceGain(uint64_t id, float gain) {
  return QNAudioSetSoundVolumeLinear(id, gain);
}

QNResult OsOffloadGateway::GetAmbisonicSourceGain(uint64_t id, float* gain) {
  return QNAudioGetSoundVolumeLinear(id, gain);
}

QNResult OsOffloadGateway::SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative) {
  return QNAudioSetSpatialSoundHeadRelative(id, head_relative);
}

QNResult OsOffloadGateway::GetAmbisonicSourceHeadRelative(uint64_t id, bool* head_relative) {
  return QNAudioGetSpatialSoundHeadRelative(id, head_relative);
}

QNResult OsOffloadGateway::SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation) {
  // Uses the same platform call as a point source's orientation, here turning the whole sound
  // field.
  return QNAudioSetSpatialSoundDirection(id, kChannel0, &rotation);
}

QNResult OsOffloadGateway::GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* rotation) {
  return QNAudioGetSpatialSoundDirection(id, kChannel0, rotation);
}

}  // namespace Ondrel::KIV3
