#pragma once
// Control interface of the test double of the platform audio library. The
// double is built as libaudio.ondrel.so itself, so code under test calls the
// QNAudio functions of platform/qn_audio.h unchanged while a test drives the
// library's side through the functions below.
//
// What the double does:
// - Records every QNAudio call, in order, with the bytes of its arguments.
// - Fails a chosen call with a chosen code, leaving every output unwritten.
// - Hands out increasing sound handles and, separately, increasing analysis
//   handles (both from 1 after Reset).
// - Keeps what the setters store and returns it from the getters; a test can
//   read and replace that state.
// - Calls a sound's data-needed callback only when a test pulls it, and the
//   analysis callbacks only when a test emits a value; both may be done from any
//   thread. A callback is never invoked once the destroy or end call of its
//   sound or analysis has returned: that call waits for an invocation in flight,
//   and later pulls or emissions for it do nothing.
//
// Every function here and every QNAudio entry point is safe to call from
// several threads at once.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qn_audio.h"

namespace QNAudioDouble {

// One argument of a recorded call.
//  - value arguments (handles, counts, floats, bools, codes): `bytes` holds the
//    value's bytes, `is_pointer` is false;
//  - input pointers: `pointer` is the pointer passed and `bytes` the bytes it
//    pointed to during the call (a whole array for the ray-cast results; empty
//    when null);
//  - output pointers, callbacks and contexts: `pointer` only.
struct Arg {
  std::vector<uint8_t> bytes;
  const void* pointer = nullptr;
  bool is_pointer = false;

  // The recorded bytes as a T; aborts when their size is not sizeof(T).
  template <class T>
  T As() const {
    T value{};
    CheckSize(sizeof(T));
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }
  // Element i of a recorded input array of T.
  template <class T>
  T Element(size_t i) const {
    T value{};
    CheckSize((i + 1) * sizeof(T), /*at_least=*/true);
    std::memcpy(&value, bytes.data() + i * sizeof(T), sizeof(T));
    return value;
  }
  bool IsNull() const { return is_pointer && pointer == nullptr; }

 private:
  void CheckSize(size_t size, bool at_least = false) const;
};

struct Call {
  std::string name;       // e.g. "QNAudioStartSound"
  std::vector<Arg> args;  // in declaration order
};

// ---------------------------------------------------------------------------
// Whole-double state

// Forgets every call, failure rule, sound, analysis, scene value, map and
// request, restores the defaults below and restarts both handle counters at 1.
// Waits for callbacks in flight (not to be called from inside one).
void Reset();

std::vector<Call> Calls();
std::vector<Call> CallsTo(std::string_view function);
size_t CallCount(std::string_view function);
std::vector<std::string> CallNames();  // names of all recorded calls, in order
void ClearCalls();

// ---------------------------------------------------------------------------
// Failure injection. `function` is a QNAudio function's full name; an unknown
// name, or QNAudioGetResultString (which returns no code), aborts the test.

// The nth call of `function` from now on (1: the next one) returns `code`.
void FailNext(const char* function, int32_t code, int nth = 1);
// Every call of `function` returns `code` until ClearFailures or Reset.
void FailAlways(const char* function, int32_t code);
void ClearFailures();
// Every name FailNext and FailAlways take, in a fixed order.
std::span<const char* const> FailableFunctions();

// ---------------------------------------------------------------------------
// Buffered-output defaults written by QNAudioGetBufferedOutputDefaults.

struct BufferedOutputDefaults {
  uint32_t min_buffer_bytes = 960;  // 480 mono 16-bit frames
  uint32_t frames_per_buffer = 480;
  uint32_t buffer_count = 4;
};
void SetBufferedOutputDefaults(const BufferedOutputDefaults& defaults);

// ---------------------------------------------------------------------------
// Sounds

// What the parameter setters store and the getters return.
struct SoundParameters {
  float volume = 1.0f;
  bool spatial_enabled = false;
  bool head_relative = false;
  Ondrel::KIV3::QNVec3f position{0.0f, 0.0f, 0.0f};
  Ondrel::KIV3::QNQuaternionf direction{0.0f, 0.0f, 0.0f, 1.0f};
  bool billboarding = false;
  Ondrel::KIV3::Obstruction obstruction_left;
  Ondrel::KIV3::Obstruction obstruction_right;
  Ondrel::KIV3::MultibandLevel obstruction_override{0.0f, 0.0f, 0.0f, 0.0f};
  Ondrel::KIV3::DistanceProperties distance;
  Ondrel::KIV3::DualConeRadiationProperties radiation;
  Ondrel::KIV3::MultibandLevel direct_level;
  Ondrel::KIV3::MultibandLevel indirect_level;
  Ondrel::KIV3::MultibandLevel dispersion_send_level;
  Ondrel::KIV3::MultibandLevel reverb_send_level;
};

struct SoundInfo {
  uint64_t handle = 0;
  SoundFormat format{};
  uint32_t buffer_bytes = 0;  // size of every pull's buffer unless overridden
  QNAudioDataNeededCallback callback = nullptr;
  void* context = nullptr;
  bool started = false;
  bool destroyed = false;
  SoundParameters parameters;
};

// The next sound created gets `handle`, the one after it handle + 1, and so on.
void SetNextSoundHandle(uint64_t handle);
// Every sound created since Reset, destroyed ones included, by handle.
std::vector<uint64_t> SoundHandles();
std::optional<SoundInfo> Sound(uint64_t handle);
// Replaces what the getters of a live sound return; false for no live sound.
bool SetSoundParameters(uint64_t handle, const SoundParameters& parameters);

// Byte value of a lent output buffer before the callback writes it.
inline constexpr uint8_t kUnwrittenByte = 0xA5;

// Size of the buffers QNAudioGetOutputBuffer lends for this sound from now on
// (default: the sound's buffer_bytes); false for no live sound.
bool SetOutputBufferSize(uint64_t handle, uint32_t bytes);

// Calls the sound's data-needed callback once, on the calling thread. Pulls of
// one sound do not overlap: a pull waits for one in flight. Returns false, and
// calls nothing, when the handle names no live sound (never created, or
// destroyed, also while this pull waited). Whether the sound was started does
// not matter.
bool PullData(uint64_t handle);

// Contents of every buffer handed back with QNAudioReleaseOutputBuffer for this
// sound, in order; the sound may have been destroyed.
std::vector<std::vector<uint8_t>> ReleasedBuffers(uint64_t handle);

// ---------------------------------------------------------------------------
// Acoustic scene

struct SceneState {
  bool map_enable = false;
  Ondrel::KIV3::MultibandLevel transmission{1.0f, 1.0f, 1.0f, 1.0f};
  Ondrel::KIV3::DispersionProperties dispersion = Ondrel::KIV3::kDefaultDispersionProperties;
  Ondrel::KIV3::ReverbProperties reverb = Ondrel::KIV3::kDefaultReverbProperties;
};
// QNAudioResetAcousticScene restores SceneState{}.
SceneState Scene();
void SetScene(const SceneState& scene);

// The map that QNAudioGetChangedAcousticMap offers. Starts empty with version 0.
void SetAcousticMap(std::vector<uint8_t> bytes, uint32_t version);
// When set, QNAudioGetChangedAcousticMap hands out a copy of the map bytes even
// when the caller already knows the current version (default: it hands out
// null then).
void SetHandMapWhenUnchanged(bool hand_out);

// ---------------------------------------------------------------------------
// Ray casts

// The requests every QNAudioGetSpatialRaycastRequests call hands out (a fresh
// array per call) until replaced. Start empty.
void SetRaycastRequests(std::vector<QNAudioRaycastRequest> requests);
// The results of the last successful QNAudioSetSpatialRaycastResults call.
std::vector<QNAudioRaycastResult> RaycastResults();

// ---------------------------------------------------------------------------
// Microphone analysis

struct AnalysisInfo {
  uint64_t handle = 0;
  bool spectral = false;
  int32_t target = 0;
  QNAudioTraitAnalysisCallback trait_callback = nullptr;
  QNAudioSpectralAnalysisCallback spectral_callback = nullptr;
  void* context = nullptr;
  bool ended = false;
};

void SetNextAnalysisHandle(uint64_t handle);
std::vector<uint64_t> AnalysisHandles();  // every analysis begun since Reset
std::optional<AnalysisInfo> Analysis(uint64_t handle);
// The running (not ended) trait or spectral analysis of a target begun last.
std::optional<uint64_t> RunningTraitAnalysis(QNAudioTraitAnalysisTarget target);
std::optional<uint64_t> RunningSpectralAnalysis(QNAudioSpectralAnalysisTarget target);

// Calls a running analysis's callback once on the calling thread with the value
// (which also becomes what the Get call returns). False, and nothing called,
// for an analysis that is not running or is of the other kind. Emissions of one
// analysis do not overlap.
bool EmitTrait(uint64_t handle, float value);
// The callback receives a copy of `data` that is freed when it returns.
bool EmitSpectral(uint64_t handle, const std::vector<float>& data, uint32_t inner_count, uint32_t outer_count);

// What QNAudioGetTraitAnalysis / QNAudioGetSpectralAnalysis return for a
// running analysis; without a value they return QNAudioResult_OperationNotReady.
bool SetTraitValue(uint64_t handle, float value);
bool SetSpectralValue(uint64_t handle, const std::vector<float>& data, uint32_t inner_count, uint32_t outer_count);

}  // namespace QNAudioDouble
