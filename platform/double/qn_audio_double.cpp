// Test double of the platform audio library: the QNAudio entry points and the
// control functions of qn_audio_double.h, all behind one mutex.
#include "platform/double/qn_audio_double.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace QNAudioDouble {
namespace {

using Ondrel::KIV3::DispersionProperties;
using Ondrel::KIV3::DistanceProperties;
using Ondrel::KIV3::DualConeRadiationProperties;
using Ondrel::KIV3::MultibandLevel;
using Ondrel::KIV3::Obstruction;
using Ondrel::KIV3::QNQuaternionf;
using Ondrel::KIV3::QNResult;
using Ondrel::KIV3::QNVec3f;
using Ondrel::KIV3::ReverbProperties;

constexpr QNResult kOk = Ondrel::KIV3::QNResult_Ok;
constexpr QNResult kInvalidParam = Ondrel::KIV3::QNResult_InvalidParam;
constexpr QNResult kHandleNotFound = Ondrel::KIV3::QNAudioResult_HandleNotFound;

// Every entry point that returns a result code, for checking failure rules.
constexpr const char* kFailableFunctions[] = {
    "QNAudioGetBufferedOutputDefaults",
    "QNAudioCreateSoundWithBufferedOutput",
    "QNAudioStartSound",
    "QNAudioStopSound",
    "QNAudioDestroySound",
    "QNAudioGetOutputBuffer",
    "QNAudioReleaseOutputBuffer",
    "QNAudioSetSoundVolumeLinear",
    "QNAudioGetSoundVolumeLinear",
    "QNAudioSetSpatialSoundEnable",
    "QNAudioSetSpatialSoundHeadRelative",
    "QNAudioGetSpatialSoundHeadRelative",
    "QNAudioSetSpatialSoundPosition",
    "QNAudioGetSpatialSoundPosition",
    "QNAudioSetSpatialSoundDirection",
    "QNAudioGetSpatialSoundDirection",
    "QNAudioSetSpatialSoundBillboarding",
    "QNAudioGetSpatialSoundBillboarding",
    "QNAudioSetSpatialSoundObstruction",
    "QNAudioGetSpatialSoundObstruction",
    "QNAudioSetSpatialSoundObstructionOverride",
    "QNAudioGetSpatialSoundObstructionOverride",
    "QNAudioSetSpatialSoundDistanceAttenuation",
    "QNAudioGetSpatialSoundDistanceAttenuation",
    "QNAudioSetSpatialSoundRadiation",
    "QNAudioGetSpatialSoundRadiation",
    "QNAudioSetSpatialSoundDirectLevel",
    "QNAudioGetSpatialSoundDirectLevel",
    "QNAudioSetSpatialSoundIndirectLevel",
    "QNAudioGetSpatialSoundIndirectLevel",
    "QNAudioSetSpatialSoundDispersionSendLevel",
    "QNAudioGetSpatialSoundDispersionSendLevel",
    "QNAudioSetSpatialSoundReverbSendLevel",
    "QNAudioGetSpatialSoundReverbSendLevel",
    "QNAudioSetAcousticSceneMapEnable",
    "QNAudioGetAcousticSceneMapEnable",
    "QNAudioSetAcousticSceneTransmissionDefault",
    "QNAudioGetAcousticSceneTransmissionDefault",
    "QNAudioSetAcousticSceneDispersionDefault",
    "QNAudioGetAcousticSceneDispersionDefault",
    "QNAudioSetAcousticSceneReverbDefault",
    "QNAudioGetAcousticSceneReverbDefault",
    "QNAudioResetAcousticScene",
    "QNAudioGetChangedAcousticMap",
    "QNAudioGetSpatialRaycastRequests",
    "QNAudioSetSpatialRaycastResults",
    "QNAudioBeginTraitAnalysisFromMicCapture",
    "QNAudioGetTraitAnalysis",
    "QNAudioEndTraitAnalysis",
    "QNAudioBeginSpectralAnalysisFromMicCapture",
    "QNAudioGetSpectralAnalysis",
    "QNAudioEndSpectralAnalysis",
};

// A one-shot rule set with nth 3 starts at countdown 3, lets two calls through and fires on the
// third. A persistent rule is stored with countdown 0 and is not decremented.
struct FailRule {
  int countdown;  // calls until it fires; unused for persistent rules
  int32_t code;
  bool always;
};

// A destroyed sound keeps its record, with info.destroyed set, until Reset, so a test can still
// read its parameters and released buffers. The pulling and puller fields are written by PullData
// alone.
struct SoundRec {
  SoundInfo info;
  // Starts as the sound's buffer_bytes. A change by SetOutputBufferSize counts from the next
  // buffer lent; one already out keeps its size.
  uint32_t lend_size = 0;
  // Null means no buffer is out, so a lent buffer of zero bytes still counts as lent.
  std::unique_ptr<std::vector<uint8_t>> lent;  // the buffer out between get and release
  std::vector<std::vector<uint8_t>> released;
  bool pulling = false;
  // Meaningful only while pulling is true; a destroy compares it with its own thread to learn that
  // it runs inside the callback.
  std::thread::id puller;
};

struct AnalysisRec {
  AnalysisInfo info;
  bool emitting = false;
  std::thread::id emitter;
  // Empty until a value is set or emitted; until then the matching getter answers that the
  // operation is not ready.
  std::optional<float> trait_value;
  std::optional<QNAudioSpectralAnalysis> spectral_value;
  std::deque<std::vector<float>> spectral_store;  // keeps every handed-out data pointer valid
};

// The mutex guards every other field. One condition variable serves pulls, emissions, destroys,
// ends and Reset, each with its own condition, so wake-ups use notify_all: notify_one could wake a
// thread that has to go on waiting and leave the right one asleep.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  // Those threads hold references into the maps below, so Reset waits for zero before it erases
  // anything.
  int active_waiters = 0;  // threads inside a pull or an emission, or waiting in a destroy or end
  std::vector<Call> calls;
  // std::less<> lets Enter look a name up by string_view without building a string.
  std::map<std::string, std::vector<FailRule>, std::less<>> failures;
  BufferedOutputDefaults defaults;
  uint64_t next_sound = 1;
  uint64_t next_analysis = 1;
  // References to records are held while the mutex is released, which works because std::map does
  // not move its elements when others are inserted.
  std::map<uint64_t, SoundRec> sounds;
  std::map<uint64_t, AnalysisRec> analyses;
  SceneState scene;
  std::vector<uint8_t> map_bytes;
  uint32_t map_version = 0;
  bool hand_map_when_unchanged = false;
  std::vector<QNAudioRaycastRequest> requests;
  std::vector<QNAudioRaycastResult> results;
};

// Never destroyed, so that threads still running at exit find it intact.
State& S() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static State* state = new State;
  return *state;
}

// Misuse of the double ends the process with the reason on stderr, so callers need no path for a
// return.
[[noreturn]] void Die(const char* what, const char* detail) {
  std::fprintf(stderr, "QNAudioDouble: %s: %s\n", what, detail);
  std::abort();
}

// Names are compared by content. Without this check a misspelt name would make a rule that no call
// ever matches. QNAudioGetResultString is refused too: it returns text, not a code, and is not in
// the table.
void CheckFailable(const char* function) {
  if (function == nullptr) Die("failure rule without a function name", "");
  for (const char* f : kFailableFunctions)
    if (std::strcmp(f, function) == 0) return;
  Die("no failable QNAudio function of this name", function);
}

// Stores the raw bytes of the argument, 4 for a uint32_t, so T must be trivially copyable.
template <class T>
Arg Val(const T& value) {
  Arg a;
  a.bytes.resize(sizeof(T));
  std::memcpy(a.bytes.data(), &value, sizeof(T));
  return a;
}

// Copies the pointed-to bytes at the time of the call, so the record stays right when the caller
// later changes or frees them. A null pointer is recorded as a pointer with no bytes.
Arg InBytes(const void* p, size_t size) {
  Arg a;
  a.is_pointer = true;
  a.pointer = p;
  if (p != nullptr && size > 0) {
    a.bytes.resize(size);
    std::memcpy(a.bytes.data(), p, size);
  }
  return a;
}

// Runs before the entry point checks its parameters: null is tolerated, but a non-null p must
// point to a whole T.
template <class T>
Arg In(const T* p) {
  return InBytes(p, sizeof(T));
}

// Records the address alone. An output has no content yet when the call is entered, and a context
// pointer is opaque, so neither is read.
Arg Out(const void* p) {
  Arg a;
  a.is_pointer = true;
  a.pointer = p;
  return a;
}

// A cast from function pointer to object pointer is conditionally supported in C++; the platform's
// compiler has to accept it.
template <class F>
Arg Fn(F f) {
  return Out(reinterpret_cast<const void*>(f));
}

// Records the call and applies the failure rules; the code of the rule that
// fires, if any. Called with the mutex held.
std::optional<int32_t> Enter(State& st, const char* name, std::vector<Arg> args) {
  // Recorded before the rules are looked at, so a call that a rule makes fail still shows up in
  // Calls.
  st.calls.push_back(Call{name, std::move(args)});
  auto it = st.failures.find(std::string_view(name));
  if (it == st.failures.end()) return std::nullopt;
  std::optional<int32_t> code;
  auto& rules = it->second;
  // Each one-shot rule counts this call even when an earlier rule has already supplied the code.
  // With two rules due on the same call, the one set first gives the code and the other is spent.
  // A persistent rule set before a one-shot rule hides it in the same way.
  for (FailRule& r : rules) {
    if (r.always) {
      if (!code) code = r.code;
    } else if (--r.countdown == 0 && !code) {
      code = r.code;
    }
  }
  // Spent rules are removed after the loop, since erasing inside it would invalidate the
  // iteration. One-shot rules that stay have a countdown of 1 or more.
  std::erase_if(rules, [](const FailRule& r) { return !r.always && r.countdown <= 0; });
  return code;
}

// Opens every entry point that returns a result code. It leaves `st` and `lock` in scope with the
// mutex held for the rest of the body. __func__ yields the plain function name, which is what the
// failure table and the call queries compare with. A rule's code is returned before parameter
// checks and state changes, so a failed call has no effect beyond its record and the rule
// countdowns. The final statement takes its semicolon from the place of use.
#define QN_ENTER(...)                       \
  State& st = S();                          \
  std::unique_lock<std::mutex> lock(st.mu); \
  if (auto failure = Enter(st, __func__, {__VA_ARGS__})) return *failure

// A handle that was never given out and one that was destroyed both give null. Call with the mutex
// held.
SoundRec* LiveSound(State& st, uint64_t handle) {
  auto it = st.sounds.find(handle);
  if (it == st.sounds.end() || it->second.info.destroyed) return nullptr;
  return &it->second;
}

// The kind has to match as well: the handle of a trait analysis is not found by the spectral
// functions, and the reverse.
AnalysisRec* LiveAnalysis(State& st, uint64_t handle, bool spectral) {
  auto it = st.analyses.find(handle);
  if (it == st.analyses.end() || it->second.info.ended || it->second.info.spectral != spectral) return nullptr;
  return &it->second;
}

// Backs the setters of a single sound field; the member pointer picks the field. Parameters are
// checked before the handle, so a null value on an unknown handle gives the invalid-parameter
// code. Channel 0 is the one accepted, for four-channel sounds too, and functions without a
// channel pass 0. The value itself is stored without a range check.
template <class T>
QNResult SetSoundField(State& st, uint64_t handle, uint32_t channel, const T* value, T SoundParameters::*field) {
  if (value == nullptr || channel != 0) return kInvalidParam;
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  s->info.parameters.*field = *value;
  return kOk;
}

// The read counterpart, with the same order of checks; *out is left untouched on failure.
template <class T>
QNResult GetSoundField(State& st, uint64_t handle, uint32_t channel, T* out, T SoundParameters::*field) {
  if (out == nullptr || channel != 0) return kInvalidParam;
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  *out = s->info.parameters.*field;
  return kOk;
}

// There is a single scene, so unlike the sound fields this needs no handle and can fail on null
// alone.
template <class T>
QNResult SetSceneField(State& st, const T* value, T SceneState::*field) {
  if (value == nullptr) return kInvalidParam;
  st.scene.*field = *value;
  return kOk;
}

template <class T>
QNResult GetSceneField(State& st, T* out, T SceneState::*field) {
  if (out == nullptr) return kInvalidParam;
  *out = st.scene.*field;
  return kOk;
}

// Shared by both kinds of analysis. The caller passes the callback of its kind and null for the
// other. A refused request uses up no handle and leaves *out_handle alone.
QNResult BeginAnalysis(State& st, bool spectral, int32_t target, QNAudioTraitAnalysisCallback trait_cb,
                       QNAudioSpectralAnalysisCallback spectral_cb, void* context, uint64_t* out_handle) {
  if (out_handle == nullptr || (trait_cb == nullptr && spectral_cb == nullptr)) return kInvalidParam;
  // Targets run from 0 up to and including this value, which depends on the kind requested.
  const int32_t last_target =
      spectral ? int32_t{QNAudioSpectralAnalysisTarget_MFCC} : int32_t{QNAudioTraitAnalysisTarget_UserVoicePitch};
  if (target < 0 || target > last_target) return kInvalidParam;
  while (st.analyses.count(st.next_analysis) != 0) ++st.next_analysis;
  // Handles still on record, ended ones included, have been skipped, so none is reused before
  // Reset. If the counter is set to 5 while 5 and 6 are on record, this analysis gets 7 and the
  // counter moves to 8.
  const uint64_t handle = st.next_analysis++;
  AnalysisRec& a = st.analyses[handle];
  a.info = AnalysisInfo{handle, spectral, target, trait_cb, spectral_cb, context, false};
  *out_handle = handle;
  return kOk;
}

// Marks the analysis ended, then blocks until a callback in flight on another thread has returned,
// after which the caller may release its context. It needs the caller's own lock because the wait
// has to let go of the mutex. A second end finds no live analysis and returns without waiting.
QNResult EndAnalysis(State& st, std::unique_lock<std::mutex>& lock, uint64_t handle, bool spectral) {
  AnalysisRec* a = LiveAnalysis(st, handle, spectral);
  if (a == nullptr) return kHandleNotFound;
  a->info.ended = true;
  st.cv.notify_all();  // emissions waiting their turn give up
  // An end from inside the analysis's own callback cannot wait for it.
  const auto self = std::this_thread::get_id();
  // Counted so that Reset cannot erase the record behind `a` while this thread sleeps.
  ++st.active_waiters;
  st.cv.wait(lock, [&] { return !a->emitting || a->emitter == self; });
  --st.active_waiters;
  // Reset may be waiting for the counter to drop to zero.
  st.cv.notify_all();
  return kOk;
}

// The result points into the stored copy, not into the argument, so it outlives the caller's
// vector. The two counts are kept as given and are not compared with the size of the data.
void StoreSpectral(AnalysisRec& a, const std::vector<float>& data, uint32_t inner, uint32_t outer) {
  a.spectral_store.push_back(data);
  a.spectral_value = QNAudioSpectralAnalysis{a.spectral_store.back().data(), inner, outer};
}

// Runs `invoke` outside the mutex as the analysis's single emission in flight.
bool Emit(uint64_t handle, bool spectral, const std::function<void(AnalysisRec&)>& before,
          const std::function<void(const AnalysisInfo&)>& invoke) {
  State& st = S();
  std::unique_lock<std::mutex> lock(st.mu);
  auto it = st.analyses.find(handle);
  if (it == st.analyses.end()) return false;
  // Stays valid while the mutex is released below: the map does not move its elements, and the
  // waiter count holds off Reset.
  AnalysisRec& a = it->second;
  ++st.active_waiters;
  // Emissions of one analysis from several threads take turns here. A callback must therefore not
  // emit on its own analysis, as it would be waiting for itself to finish.
  st.cv.wait(lock, [&] { return a.info.ended || !a.emitting; });
  // Looked at after the wait, because the analysis may have been ended meanwhile. A handle of the
  // other kind also ends here with false.
  const bool run = !a.info.ended && a.info.spectral == spectral;
  if (run) {
    a.emitting = true;
    a.emitter = std::this_thread::get_id();
    // Still under the mutex and ahead of the callback, so a callback that polls the analysis
    // already gets the new value.
    before(a);
    // The callback works from this copy, so nothing in the shared record is read without the
    // mutex.
    const AnalysisInfo info = a.info;
    // The callback may call the library, whose entry points take this mutex; std::mutex is not
    // recursive, so holding it here would deadlock.
    lock.unlock();
    invoke(info);
    lock.lock();
    a.emitting = false;
    a.emitter = std::thread::id();
  }
  --st.active_waiters;
  // Wakes the next emission in turn, a pending end and a pending Reset.
  st.cv.notify_all();
  return run;
}

struct ResultText {
  QNResult code;
  const char* text;
};
constexpr ResultText kResultTexts[] = {
    {Ondrel::KIV3::QNResult_Ok, "Success"},
    {Ondrel::KIV3::QNResult_Pending, "Pending"},
    {Ondrel::KIV3::QNResult_Timeout, "Timeout"},
    {Ondrel::KIV3::QNResult_Locked, "Locked"},
    {Ondrel::KIV3::QNResult_UnspecifiedFailure, "Unspecified failure"},
    {Ondrel::KIV3::QNResult_InvalidParam, "Invalid parameter"},
    {Ondrel::KIV3::QNResult_AllocFailed, "Allocation failed"},
    {Ondrel::KIV3::QNResult_PermissionDenied, "Permission denied"},
    {Ondrel::KIV3::QNResult_NotImplemented, "Not implemented"},
    {Ondrel::KIV3::QNAudioResult_NotImplemented, "Audio: not implemented"},
    {Ondrel::KIV3::QNAudioResult_HandleNotFound, "Audio: handle not found"},
    {Ondrel::KIV3::QNAudioResult_InvalidSampleRate, "Audio: invalid sample rate"},
    {Ondrel::KIV3::QNAudioResult_InvalidBitsPerSample, "Audio: invalid bits per sample"},
    {Ondrel::KIV3::QNAudioResult_InvalidValidBits, "Audio: invalid valid bits"},
    {Ondrel::KIV3::QNAudioResult_InvalidSampleFormat, "Audio: invalid sample format"},
    {Ondrel::KIV3::QNAudioResult_InvalidChannelCount, "Audio: invalid channel count"},
    {Ondrel::KIV3::QNAudioResult_InvalidBufferSize, "Audio: invalid buffer size"},
    {Ondrel::KIV3::QNAudioResult_BufferNotReady, "Audio: buffer not ready"},
    {Ondrel::KIV3::QNAudioResult_OperationUnavailable, "Audio: operation unavailable"},
    {Ondrel::KIV3::QNAudioResult_OperationNotReady, "Audio: operation not ready"},
    {Ondrel::KIV3::QNAudioResult_InternalConfigError, "Audio: internal configuration error"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Control functions

void Arg::CheckSize(size_t size, bool at_least) const {
  // An argument recorded by address alone, or a null input, holds no bytes, so reading it as a
  // value of non-zero size aborts.
  if (at_least ? bytes.size() >= size : bytes.size() == size) return;
  char detail[96];
  std::snprintf(detail, sizeof detail, "%zu recorded bytes, %zu wanted", bytes.size(), size);
  Die("argument read with the wrong size", detail);
}

// The order matters: marking everything destroyed or ended makes queued pulls and emissions give
// up, the wait lets running callbacks return, and only then are the records erased. It must not be
// called from a callback, which would be waiting for itself. Handles start from 1 again
// afterwards, so handles kept from before may come to name new sounds or analyses.
void Reset() {
  State& st = S();
  std::unique_lock<std::mutex> lock(st.mu);
  for (auto& [h, s] : st.sounds) s.info.destroyed = true;
  for (auto& [h, a] : st.analyses) a.info.ended = true;
  st.cv.notify_all();
  st.cv.wait(lock, [&] {
    if (st.active_waiters != 0) return false;
    for (auto& [h, s] : st.sounds)
      if (s.pulling) return false;
    return true;
  });
  st.calls.clear();
  st.failures.clear();
  st.defaults = BufferedOutputDefaults{};
  st.next_sound = 1;
  st.next_analysis = 1;
  // Sound records are erased nowhere else; no thread refers to one any more at this point.
  st.sounds.clear();
  st.analyses.clear();
  st.scene = SceneState{};
  st.map_bytes.clear();
  st.map_version = 0;
  st.hand_map_when_unchanged = false;
  st.requests.clear();
  st.results.clear();
}

// Returns a copy made under the mutex, so calls recorded later do not change it.
std::vector<Call> Calls() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.calls;
}

// Keeps the order of the calls. The name has to match exactly, and an unknown one gives an empty
// list.
std::vector<Call> CallsTo(std::string_view function) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  std::vector<Call> out;
  for (const Call& c : st.calls)
    if (c.name == function) out.push_back(c);
  return out;
}

// The name is not checked against the table, so a misspelt one counts 0 instead of aborting.
size_t CallCount(std::string_view function) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  return static_cast<size_t>(
      std::count_if(st.calls.begin(), st.calls.end(), [&](const Call& c) { return c.name == function; }));
}

std::vector<std::string> CallNames() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  std::vector<std::string> names;
  names.reserve(st.calls.size());
  for (const Call& c : st.calls) names.push_back(c.name);
  return names;
}

// Clears the record of calls; failure rules and their countdowns go on as they were.
void ClearCalls() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.calls.clear();
}

// Makes the nth call from now fail once. Rules add up, each counting from the moment it was set:
// one with nth 1 and one with nth 2 fail the next two calls.
void FailNext(const char* function, int32_t code, int nth) {
  CheckFailable(function);
  // A countdown of 0 would go straight to -1 and be dropped without firing.
  if (nth < 1) Die("FailNext needs nth of 1 or more", function);
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.failures[function].push_back(FailRule{nth, code, false});
}

// Stays in force until ClearFailures or Reset. A second persistent rule for the same function has
// no effect while the first stands, as the earlier one supplies the code.
void FailAlways(const char* function, int32_t code) {
  CheckFailable(function);
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.failures[function].push_back(FailRule{0, code, true});
}

// A view of a static table, valid for the whole run.
std::span<const char* const> FailableFunctions() { return kFailableFunctions; }

// Also drops one-shot rules that have not fired yet.
void ClearFailures() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.failures.clear();
}

// The values are handed out unchecked by the next query; min_buffer_bytes is taken as the size for
// one channel.
void SetBufferedOutputDefaults(const BufferedOutputDefaults& defaults) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.defaults = defaults;
}

// A starting point, not a promise: creation moves on past handles that are still on record.
void SetNextSoundHandle(uint64_t handle) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.next_sound = handle;
}

// Includes destroyed sounds, in ascending order of handle, which differs from the order of
// creation when the next handle was set to a lower number.
std::vector<uint64_t> SoundHandles() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  std::vector<uint64_t> out;
  for (const auto& [h, s] : st.sounds) out.push_back(h);
  return out;
}

// A copy of the state, for destroyed sounds too; empty only if the handle is not on record.
std::optional<SoundInfo> Sound(uint64_t handle) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.sounds.find(handle);
  if (it == st.sounds.end()) return std::nullopt;
  return it->second.info;
}

// Replaces the whole set behind the library's back: no call is recorded and no failure rule
// applies. False for an unknown or destroyed sound.
bool SetSoundParameters(uint64_t handle, const SoundParameters& parameters) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return false;
  s->info.parameters = parameters;
  return true;
}

// Neither zero nor a size that is not a whole number of frames is refused here, unlike the buffer
// size given at creation.
bool SetOutputBufferSize(uint64_t handle, uint32_t bytes) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return false;
  s->lend_size = bytes;
  return true;
}

// Runs the sound's data callback on the calling thread and returns true if it ran. The sound need
// not have been started. Pulls of one sound take turns, so the callback must not pull its own
// sound. False means an unknown handle, or a sound destroyed before this pull had its turn.
bool PullData(uint64_t handle) {
  State& st = S();
  std::unique_lock<std::mutex> lock(st.mu);
  auto it = st.sounds.find(handle);
  if (it == st.sounds.end()) return false;
  SoundRec& s = it->second;
  // From here until the decrement Reset keeps the record, so `s` survives both the wait and the
  // unlocked callback.
  ++st.active_waiters;
  st.cv.wait(lock, [&] { return s.info.destroyed || !s.pulling; });
  const bool run = !s.info.destroyed;
  if (run) {
    s.pulling = true;
    s.puller = std::this_thread::get_id();
    // Read under the mutex, since the callback itself runs without it.
    const QNAudioDataNeededCallback callback = s.info.callback;
    void* const context = s.info.context;
    // The callback fetches and releases its buffer through entry points that lock the same mutex.
    lock.unlock();
    callback(handle, context);
    lock.lock();
    s.pulling = false;
    s.puller = std::thread::id();
  }
  --st.active_waiters;
  // Lets the next pull, a waiting destroy or a waiting Reset look at its condition again.
  st.cv.notify_all();
  return run;
}

// Contents in order of release, readable after the sound is destroyed as well. A buffer that is
// out but not yet released is missing from the list, and an unknown handle looks like a sound that
// released nothing.
std::vector<std::vector<uint8_t>> ReleasedBuffers(uint64_t handle) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.sounds.find(handle);
  if (it == st.sounds.end()) return {};
  return it->second.released;
}

SceneState Scene() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.scene;
}

// Sets the whole scene at once, without a recorded call or a failure rule.
void SetScene(const SceneState& scene) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.scene = scene;
}

// Change is judged by the version alone: new bytes under the version the caller already knows are
// reported as unchanged, unless SetHandMapWhenUnchanged is on.
void SetAcousticMap(std::vector<uint8_t> bytes, uint32_t version) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.map_bytes = std::move(bytes);
  st.map_version = version;
}

// With true, the map getter hands out the bytes even to a caller whose version is current.
void SetHandMapWhenUnchanged(bool hand_out) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.hand_map_when_unchanged = hand_out;
}

// Fetching does not use the requests up: later queries return the same list until it is replaced
// or Reset.
void SetRaycastRequests(std::vector<QNAudioRaycastRequest> requests) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.requests = std::move(requests);
}

// The latest accepted submission alone, since each one replaces the one before.
std::vector<QNAudioRaycastResult> RaycastResults() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.results;
}

// As with sounds, handles still on record are skipped when the next analysis begins.
void SetNextAnalysisHandle(uint64_t handle) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  st.next_analysis = handle;
}

// Both kinds together, ended analyses included, in ascending order of handle.
std::vector<uint64_t> AnalysisHandles() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  std::vector<uint64_t> out;
  for (const auto& [h, a] : st.analyses) out.push_back(h);
  return out;
}

std::optional<AnalysisInfo> Analysis(uint64_t handle) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.analyses.find(handle);
  if (it == st.analyses.end()) return std::nullopt;
  return it->second.info;
}

namespace {
std::optional<uint64_t> RunningAnalysis(bool spectral, int32_t target) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  // Goes from the highest handle down, so of several matching analyses the latest is found, as
  // long as the handles were given out in rising order.
  for (auto it = st.analyses.rbegin(); it != st.analyses.rend(); ++it) {
    const AnalysisInfo& info = it->second.info;
    if (!info.ended && info.spectral == spectral && info.target == target) return it->first;
  }
  return std::nullopt;
}
}  // namespace

std::optional<uint64_t> RunningTraitAnalysis(QNAudioTraitAnalysisTarget target) {
  return RunningAnalysis(false, target);
}

std::optional<uint64_t> RunningSpectralAnalysis(QNAudioSpectralAnalysisTarget target) {
  return RunningAnalysis(true, target);
}

// The value is stored for polling first, then passed to the callback. If the handle is unknown,
// ended or of the other kind, nothing is stored and the result is false. The lambdas may capture
// by reference because Emit runs them before it returns.
bool EmitTrait(uint64_t handle, float value) {
  return Emit(
      handle, false, [&](AnalysisRec& a) { a.trait_value = value; },
      [&](const AnalysisInfo& info) {
        info.trait_callback(handle, static_cast<QNAudioTraitAnalysisTarget>(info.target), value, info.context);
      });
}

// Polling and the callback get separate copies: the stored one lasts until Reset, the callback's
// is freed as soon as the callback returns.
bool EmitSpectral(uint64_t handle, const std::vector<float>& data, uint32_t inner_count, uint32_t outer_count) {
  return Emit(
      handle, true, [&](AnalysisRec& a) { StoreSpectral(a, data, inner_count, outer_count); },
      [&](const AnalysisInfo& info) {
        // A copy that lives only for the call, so a callee that keeps the pointer is caught.
        std::unique_ptr<float[]> copy;
        // With no data the callback receives a null pointer, together with the counts as given.
        if (!data.empty()) {
          // Sized exactly to the data, so a memory checker can notice a read past the end.
          copy = std::make_unique<float[]>(data.size());
          std::copy(data.begin(), data.end(), copy.get());
        }
        info.spectral_callback(handle, static_cast<QNAudioSpectralAnalysisTarget>(info.target),
                               QNAudioSpectralAnalysis{copy.get(), inner_count, outer_count}, info.context);
      });
}

// Changes what polling returns without running the callback, and without waiting for one in
// flight.
bool SetTraitValue(uint64_t handle, float value) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  AnalysisRec* a = LiveAnalysis(st, handle, false);
  if (a == nullptr) return false;
  a->trait_value = value;
  return true;
}

// Earlier results stay in the store, so a pointer already handed out by the getter remains usable.
bool SetSpectralValue(uint64_t handle, const std::vector<float>& data, uint32_t inner_count, uint32_t outer_count) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  AnalysisRec* a = LiveAnalysis(st, handle, true);
  if (a == nullptr) return false;
  StoreSpectral(*a, data, inner_count, outer_count);
  return true;
}

}  // namespace QNAudioDouble

// ---------------------------------------------------------------------------
// Library entry points

using namespace QNAudioDouble;
using Ondrel::KIV3::DispersionProperties;
using Ondrel::KIV3::DistanceProperties;
using Ondrel::KIV3::DualConeRadiationProperties;
using Ondrel::KIV3::MultibandLevel;
using Ondrel::KIV3::Obstruction;
using Ondrel::KIV3::QNQuaternionf;
using Ondrel::KIV3::QNResult;
using Ondrel::KIV3::QNVec3f;
using Ondrel::KIV3::ReverbProperties;

extern "C" {

// The three outputs are optional and filled independently of each other.
QNResult QNAudioGetBufferedOutputDefaults(uint32_t channel_count, uint32_t sample_rate, float playback_rate,
                                          uint32_t* out_frames_per_buffer, uint32_t* out_buffer_count,
                                          uint32_t* out_min_buffer_bytes) {
  QN_ENTER(Val(channel_count), Val(sample_rate), Val(playback_rate), Out(out_frames_per_buffer), Out(out_buffer_count),
           Out(out_min_buffer_bytes));
  if (channel_count != 1 && channel_count != 4) return Ondrel::KIV3::QNAudioResult_InvalidChannelCount;
  if (sample_rate != 48000) return Ondrel::KIV3::QNAudioResult_InvalidSampleRate;
  // Written as a negation so that NaN is refused along with zero and negative rates.
  if (!(playback_rate > 0.0f)) return kInvalidParam;
  if (out_frames_per_buffer != nullptr) *out_frames_per_buffer = st.defaults.frames_per_buffer;
  if (out_buffer_count != nullptr) *out_buffer_count = st.defaults.buffer_count;
  // The stored figure is per channel: with 1024 set, a mono query gives 1024 and a four-channel
  // query 4096.
  if (out_min_buffer_bytes != nullptr) *out_min_buffer_bytes = st.defaults.min_buffer_bytes * channel_count;
  return kOk;
}

// The order of the checks decides which code a format with several errors gets. A refused request
// uses up no handle and leaves *out_handle alone. No callback runs from here; data is asked for
// through PullData.
QNResult QNAudioCreateSoundWithBufferedOutput(const SoundFormat* format, uint32_t buffer_bytes,
                                              QNAudioDataNeededCallback callback, void* context, uint64_t* out_handle) {
  QN_ENTER(In(format), Val(buffer_bytes), Fn(callback), Out(context), Out(out_handle));
  // The context is not checked: null is accepted and handed back to the callback as it is.
  if (format == nullptr || callback == nullptr || out_handle == nullptr) return kInvalidParam;
  const uint32_t channels = format->channel_count;
  if (channels != 1 && channels != 4) return Ondrel::KIV3::QNAudioResult_InvalidChannelCount;
  if (format->sample_rate != 48000) return Ondrel::KIV3::QNAudioResult_InvalidSampleRate;
  if (format->bits_per_sample != 16) return Ondrel::KIV3::QNAudioResult_InvalidBitsPerSample;
  if (format->valid_bits != 16) return Ondrel::KIV3::QNAudioResult_InvalidValidBits;
  // The layout has to agree with the channel count, so four channels marked as mono are refused.
  const uint32_t layout = channels == 1 ? QNAudioChannelLayout_Mono : QNAudioChannelLayout_Ambisonic;
  if (format->reserved != 0 || format->layout != layout) return Ondrel::KIV3::QNAudioResult_InvalidSampleFormat;
  // A buffer holds whole frames of 16-bit samples, 2 bytes for mono and 8 for four channels. 1020
  // bytes pass for mono but not for four channels, as 1020 / 8 is not whole.
  if (buffer_bytes == 0 || buffer_bytes % (2 * channels) != 0) return Ondrel::KIV3::QNAudioResult_InvalidBufferSize;
  while (st.sounds.count(st.next_sound) != 0) ++st.next_sound;
  // Handles of destroyed sounds are skipped as well, so a stale handle does not come to mean a new
  // sound before Reset.
  const uint64_t handle = st.next_sound++;
  SoundRec& s = st.sounds[handle];
  s.info.handle = handle;
  s.info.format = *format;
  s.info.buffer_bytes = buffer_bytes;
  s.info.callback = callback;
  s.info.context = context;
  s.lend_size = buffer_bytes;
  *out_handle = handle;
  return kOk;
}

// Sets a flag and nothing more; starting a started sound succeeds again.
QNResult QNAudioStartSound(uint64_t handle) {
  QN_ENTER(Val(handle));
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  s->info.started = true;
  return kOk;
}

QNResult QNAudioStopSound(uint64_t handle) {
  QN_ENTER(Val(handle));
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  s->info.started = false;
  return kOk;
}

// Once this returns, the callback is not running and will not be run again for this sound, so its
// context may be released. The exception is a destroy from inside the callback, which returns
// while that callback is still active. A second destroy reports that the handle is not found.
QNResult QNAudioDestroySound(uint64_t handle) {
  QN_ENTER(Val(handle));
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  s->info.destroyed = true;
  s->info.started = false;
  st.cv.notify_all();  // pulls waiting their turn give up
  // A destroy from inside the sound's own callback cannot wait for it.
  const auto self = std::this_thread::get_id();
  // Keeps Reset from erasing the record that `s` points to during the wait.
  ++st.active_waiters;
  st.cv.wait(lock, [&] { return !s->pulling || s->puller == self; });
  --st.active_waiters;
  st.cv.notify_all();
  return kOk;
}

QNResult QNAudioGetOutputBuffer(uint64_t handle, QNAudioOutputBuffer* out_buf) {
  QN_ENTER(Val(handle), Out(out_buf));
  if (out_buf == nullptr) return kInvalidParam;
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  // A second get before the release returns the same buffer with what was written so far. A fresh
  // one is filled with kUnwrittenByte, so a test can tell which bytes the client left alone.
  if (!s->lent) s->lent = std::make_unique<std::vector<uint8_t>>(s->lend_size, kUnwrittenByte);
  out_buf->data = s->lent->data();
  out_buf->size = static_cast<uint32_t>(s->lent->size());
  return kOk;
}

QNResult QNAudioReleaseOutputBuffer(uint64_t handle) {
  QN_ENTER(Val(handle));
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  // A release has to follow a get; a second release in a row ends here.
  if (!s->lent) return Ondrel::KIV3::QNAudioResult_OperationUnavailable;
  s->released.push_back(std::move(*s->lent));
  // The moved-from vector still exists, so without this the next get would hand it out instead of
  // making a new buffer.
  s->lent.reset();
  return kOk;
}

// Passing the address of the by-value argument lets it share the common setter, whose null check
// then cannot fail.
QNResult QNAudioSetSoundVolumeLinear(uint64_t handle, float volume) {
  QN_ENTER(Val(handle), Val(volume));
  return SetSoundField(st, handle, 0, &volume, &SoundParameters::volume);
}

QNResult QNAudioGetSoundVolumeLinear(uint64_t handle, float* out_volume) {
  QN_ENTER(Val(handle), Out(out_volume));
  return GetSoundField(st, handle, 0, out_volume, &SoundParameters::volume);
}

// The flag can be read back through Sound.
QNResult QNAudioSetSpatialSoundEnable(uint64_t handle, bool enable) {
  QN_ENTER(Val(handle), Val(enable));
  return SetSoundField(st, handle, 0, &enable, &SoundParameters::spatial_enabled);
}

QNResult QNAudioSetSpatialSoundHeadRelative(uint64_t handle, bool head_relative) {
  QN_ENTER(Val(handle), Val(head_relative));
  return SetSoundField(st, handle, 0, &head_relative, &SoundParameters::head_relative);
}

QNResult QNAudioGetSpatialSoundHeadRelative(uint64_t handle, bool* out_head_relative) {
  QN_ENTER(Val(handle), Out(out_head_relative));
  return GetSoundField(st, handle, 0, out_head_relative, &SoundParameters::head_relative);
}

QNResult QNAudioSetSpatialSoundPosition(uint64_t handle, uint32_t channel, const QNVec3f* position) {
  QN_ENTER(Val(handle), Val(channel), In(position));
  return SetSoundField(st, handle, channel, position, &SoundParameters::position);
}

QNResult QNAudioGetSpatialSoundPosition(uint64_t handle, uint32_t channel, QNVec3f* out_position) {
  QN_ENTER(Val(handle), Val(channel), Out(out_position));
  return GetSoundField(st, handle, channel, out_position, &SoundParameters::position);
}

QNResult QNAudioSetSpatialSoundDirection(uint64_t handle, uint32_t channel, const QNQuaternionf* direction) {
  QN_ENTER(Val(handle), Val(channel), In(direction));
  return SetSoundField(st, handle, channel, direction, &SoundParameters::direction);
}

QNResult QNAudioGetSpatialSoundDirection(uint64_t handle, uint32_t channel, QNQuaternionf* out_direction) {
  QN_ENTER(Val(handle), Val(channel), Out(out_direction));
  return GetSoundField(st, handle, channel, out_direction, &SoundParameters::direction);
}

QNResult QNAudioSetSpatialSoundBillboarding(uint64_t handle, bool billboarding) {
  QN_ENTER(Val(handle), Val(billboarding));
  return SetSoundField(st, handle, 0, &billboarding, &SoundParameters::billboarding);
}

QNResult QNAudioGetSpatialSoundBillboarding(uint64_t handle, bool* out_billboarding) {
  QN_ENTER(Val(handle), Out(out_billboarding));
  return GetSoundField(st, handle, 0, out_billboarding, &SoundParameters::billboarding);
}

// Two fields change together, so the checks of SetSoundField are repeated here. Both pointers are
// checked before either ear is stored, so a refused call does not update one ear alone.
QNResult QNAudioSetSpatialSoundObstruction(uint64_t handle, uint32_t channel, const Obstruction* left_ear,
                                           const Obstruction* right_ear) {
  QN_ENTER(Val(handle), Val(channel), In(left_ear), In(right_ear));
  if (left_ear == nullptr || right_ear == nullptr || channel != 0) return kInvalidParam;
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  s->info.parameters.obstruction_left = *left_ear;
  s->info.parameters.obstruction_right = *right_ear;
  return kOk;
}

QNResult QNAudioGetSpatialSoundObstruction(uint64_t handle, uint32_t channel, Obstruction* out_left_ear,
                                           Obstruction* out_right_ear) {
  QN_ENTER(Val(handle), Val(channel), Out(out_left_ear), Out(out_right_ear));
  // Both outputs are required; neither is written if one is null.
  if (out_left_ear == nullptr || out_right_ear == nullptr || channel != 0) return kInvalidParam;
  SoundRec* s = LiveSound(st, handle);
  if (s == nullptr) return kHandleNotFound;
  *out_left_ear = s->info.parameters.obstruction_left;
  *out_right_ear = s->info.parameters.obstruction_right;
  return kOk;
}

// Applies to the sound as a whole, so there is no channel to check.
QNResult QNAudioSetSpatialSoundObstructionOverride(uint64_t handle, const MultibandLevel* level) {
  QN_ENTER(Val(handle), In(level));
  return SetSoundField(st, handle, 0, level, &SoundParameters::obstruction_override);
}

QNResult QNAudioGetSpatialSoundObstructionOverride(uint64_t handle, MultibandLevel* out_level) {
  QN_ENTER(Val(handle), Out(out_level));
  return GetSoundField(st, handle, 0, out_level, &SoundParameters::obstruction_override);
}

QNResult QNAudioSetSpatialSoundDistanceAttenuation(uint64_t handle, uint32_t channel,
                                                   const DistanceProperties* distance) {
  QN_ENTER(Val(handle), Val(channel), In(distance));
  return SetSoundField(st, handle, channel, distance, &SoundParameters::distance);
}

QNResult QNAudioGetSpatialSoundDistanceAttenuation(uint64_t handle, uint32_t channel,
                                                   DistanceProperties* out_distance) {
  QN_ENTER(Val(handle), Val(channel), Out(out_distance));
  return GetSoundField(st, handle, channel, out_distance, &SoundParameters::distance);
}

QNResult QNAudioSetSpatialSoundRadiation(uint64_t handle, uint32_t channel,
                                         const DualConeRadiationProperties* radiation) {
  QN_ENTER(Val(handle), Val(channel), In(radiation));
  return SetSoundField(st, handle, channel, radiation, &SoundParameters::radiation);
}

QNResult QNAudioGetSpatialSoundRadiation(uint64_t handle, uint32_t channel,
                                         DualConeRadiationProperties* out_radiation) {
  QN_ENTER(Val(handle), Val(channel), Out(out_radiation));
  return GetSoundField(st, handle, channel, out_radiation, &SoundParameters::radiation);
}

QNResult QNAudioSetSpatialSoundDirectLevel(uint64_t handle, uint32_t channel, const MultibandLevel* level) {
  QN_ENTER(Val(handle), Val(channel), In(level));
  return SetSoundField(st, handle, channel, level, &SoundParameters::direct_level);
}

QNResult QNAudioGetSpatialSoundDirectLevel(uint64_t handle, uint32_t channel, MultibandLevel* out_level) {
  QN_ENTER(Val(handle), Val(channel), Out(out_level));
  return GetSoundField(st, handle, channel, out_level, &SoundParameters::direct_level);
}

QNResult QNAudioSetSpatialSoundIndirectLevel(uint64_t handle, uint32_t channel, const MultibandLevel* level) {
  QN_ENTER(Val(handle), Val(channel), In(level));
  return SetSoundField(st, handle, channel, level, &SoundParameters::indirect_level);
}

QNResult QNAudioGetSpatialSoundIndirectLevel(uint64_t handle, uint32_t channel, MultibandLevel* out_level) {
  QN_ENTER(Val(handle), Val(channel), Out(out_level));
  return GetSoundField(st, handle, channel, out_level, &SoundParameters::indirect_level);
}

QNResult QNAudioSetSpatialSoundDispersionSendLevel(uint64_t handle, uint32_t channel, const MultibandLevel* level) {
  QN_ENTER(Val(handle), Val(channel), In(level));
  return SetSoundField(st, handle, channel, level, &SoundParameters::dispersion_send_level);
}

QNResult QNAudioGetSpatialSoundDispersionSendLevel(uint64_t handle, uint32_t channel, MultibandLevel* out_level) {
  QN_ENTER(Val(handle), Val(channel), Out(out_level));
  return GetSoundField(st, handle, channel, out_level, &SoundParameters::dispersion_send_level);
}

QNResult QNAudioSetSpatialSoundReverbSendLevel(uint64_t handle, uint32_t channel, const MultibandLevel* level) {
  QN_ENTER(Val(handle), Val(channel), In(level));
  return SetSoundField(st, handle, channel, level, &SoundParameters::reverb_send_level);
}

QNResult QNAudioGetSpatialSoundReverbSendLevel(uint64_t handle, uint32_t channel, MultibandLevel* out_level) {
  QN_ENTER(Val(handle), Val(channel), Out(out_level));
  return GetSoundField(st, handle, channel, out_level, &SoundParameters::reverb_send_level);
}

QNResult QNAudioSetAcousticSceneMapEnable(bool enable) {
  QN_ENTER(Val(enable));
  st.scene.map_enable = enable;
  return kOk;
}

QNResult QNAudioGetAcousticSceneMapEnable(bool* out_enable) {
  QN_ENTER(Out(out_enable));
  return GetSceneField(st, out_enable, &SceneState::map_enable);
}

QNResult QNAudioSetAcousticSceneTransmissionDefault(const MultibandLevel* transmission) {
  QN_ENTER(In(transmission));
  return SetSceneField(st, transmission, &SceneState::transmission);
}

QNResult QNAudioGetAcousticSceneTransmissionDefault(MultibandLevel* out_transmission) {
  QN_ENTER(Out(out_transmission));
  return GetSceneField(st, out_transmission, &SceneState::transmission);
}

QNResult QNAudioSetAcousticSceneDispersionDefault(const DispersionProperties* dispersion) {
  QN_ENTER(In(dispersion));
  return SetSceneField(st, dispersion, &SceneState::dispersion);
}

QNResult QNAudioGetAcousticSceneDispersionDefault(DispersionProperties* out_dispersion) {
  QN_ENTER(Out(out_dispersion));
  return GetSceneField(st, out_dispersion, &SceneState::dispersion);
}

QNResult QNAudioSetAcousticSceneReverbDefault(const ReverbProperties* reverb) {
  QN_ENTER(In(reverb));
  return SetSceneField(st, reverb, &SceneState::reverb);
}

QNResult QNAudioGetAcousticSceneReverbDefault(ReverbProperties* out_reverb) {
  QN_ENTER(Out(out_reverb));
  return GetSceneField(st, out_reverb, &SceneState::reverb);
}

// Returns the scene settings to their defaults; the map bytes, their version and the raycast lists
// are kept.
QNResult QNAudioResetAcousticScene(void) {
  QN_ENTER();
  st.scene = SceneState{};
  return kOk;
}

QNResult QNAudioGetChangedAcousticMap(uint32_t known_version, uint8_t** out_data, uint32_t* out_size,
                                      uint32_t* out_version) {
  QN_ENTER(Val(known_version), Out(out_data), Out(out_size), Out(out_version));
  if (out_data == nullptr || out_size == nullptr || out_version == nullptr) return kInvalidParam;
  *out_version = st.map_version;
  // The version has been written in both cases. An unchanged map is a success with null and size
  // 0. The version starts at 0, so a caller that begins with 0 is told of no change until a map is
  // set.
  if (st.map_version == known_version && !st.hand_map_when_unchanged) {
    *out_data = nullptr;
    *out_size = 0;
    return kOk;
  }
  const size_t size = st.map_bytes.size();
  // The double keeps no pointer to this block: the caller owns it and frees it with ::operator
  // delete. A size of 0 still yields a non-null pointer, which sets a changed but empty map apart
  // from an unchanged one.
  auto* bytes = static_cast<uint8_t*>(::operator new(size));
  if (size > 0) std::memcpy(bytes, st.map_bytes.data(), size);
  *out_data = bytes;
  *out_size = static_cast<uint32_t>(size);
  return kOk;
}

// Locks by hand because QN_ENTER returns a result code and this function returns text. The strings
// are literals, so the caller may keep the pointer and must not free it.
const char* QNAudioGetResultString(QNResult result) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mu);
  // The returned code can be ignored: CheckFailable refuses rules for this name.
  Enter(st, __func__, {Val(result)});
  for (const ResultText& r : kResultTexts)
    if (r.code == result) return r.text;
  return "Unknown result";
}

QNResult QNAudioGetSpatialRaycastRequests(QNAudioRaycastRequest** out_requests, uint32_t* out_count) {
  QN_ENTER(Out(out_requests), Out(out_count));
  if (out_requests == nullptr || out_count == nullptr) return kInvalidParam;
  const size_t count = st.requests.size();
  QNAudioRaycastRequest* array = nullptr;
  // With no requests nothing is allocated and the caller gets null and 0. Otherwise the array
  // belongs to the caller, to be freed with ::operator delete.
  if (count > 0) {
    array = static_cast<QNAudioRaycastRequest*>(::operator new(count * sizeof(QNAudioRaycastRequest)));
    std::memcpy(static_cast<void*>(array), st.requests.data(), count * sizeof(QNAudioRaycastRequest));
  }
  *out_requests = array;
  *out_count = static_cast<uint32_t>(count);
  return kOk;
}

QNResult QNAudioSetSpatialRaycastResults(const QNAudioRaycastResult* results, uint32_t count) {
  // The results are copied before the check below, so a non-null pointer must have `count`
  // elements behind it. Widening count first keeps the product from wrapping at 32 bits where
  // size_t is wider.
  QN_ENTER(InBytes(results, size_t{count} * sizeof(QNAudioRaycastResult)), Val(count));
  if (results == nullptr && count != 0) return kInvalidParam;
  // Null with a count of 0 is valid and empties the stored list.
  st.results.assign(results, results + count);
  return kOk;
}

QNResult QNAudioBeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget target,
                                                 QNAudioTraitAnalysisCallback callback, void* context,
                                                 uint64_t* out_handle) {
  QN_ENTER(Val(target), Fn(callback), Out(context), Out(out_handle));
  if (callback == nullptr) return kInvalidParam;
  return BeginAnalysis(st, false, target, callback, nullptr, context, out_handle);
}

QNResult QNAudioGetTraitAnalysis(uint64_t handle, float* out_value) {
  QN_ENTER(Val(handle), Out(out_value));
  if (out_value == nullptr) return kInvalidParam;
  AnalysisRec* a = LiveAnalysis(st, handle, false);
  if (a == nullptr) return kHandleNotFound;
  // A live analysis without a value is told apart from an unknown or ended one. Reading does not
  // use the value up, so polling again gives the same one.
  if (!a->trait_value) return Ondrel::KIV3::QNAudioResult_OperationNotReady;
  *out_value = *a->trait_value;
  return kOk;
}

QNResult QNAudioEndTraitAnalysis(uint64_t handle) {
  QN_ENTER(Val(handle));
  // Passes on the lock taken by QN_ENTER, which EndAnalysis releases while it waits.
  return EndAnalysis(st, lock, handle, false);
}

QNResult QNAudioBeginSpectralAnalysisFromMicCapture(QNAudioSpectralAnalysisTarget target,
                                                    QNAudioSpectralAnalysisCallback callback, void* context,
                                                    uint64_t* out_handle) {
  QN_ENTER(Val(target), Fn(callback), Out(context), Out(out_handle));
  if (callback == nullptr) return kInvalidParam;
  return BeginAnalysis(st, true, target, nullptr, callback, context, out_handle);
}

// The data pointer handed out refers to the record's own store: the caller must not free it, and
// it stays valid past newer values and the end of the analysis, until Reset.
QNResult QNAudioGetSpectralAnalysis(uint64_t handle, QNAudioSpectralAnalysis* out_result) {
  QN_ENTER(Val(handle), Out(out_result));
  if (out_result == nullptr) return kInvalidParam;
  AnalysisRec* a = LiveAnalysis(st, handle, true);
  if (a == nullptr) return kHandleNotFound;
  if (!a->spectral_value) return Ondrel::KIV3::QNAudioResult_OperationNotReady;
  *out_result = *a->spectral_value;
  return kOk;
}

QNResult QNAudioEndSpectralAnalysis(uint64_t handle) {
  QN_ENTER(Val(handle));
  return EndAnalysis(st, lock, handle, true);
}

}  // extern "C"
