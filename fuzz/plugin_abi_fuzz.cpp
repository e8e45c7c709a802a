// Drives the built plug-in library as a hostile host and a failing platform
// would: it is loaded with dlopen through the host double, and each input is a
// sequence of calls of its exports and effect callbacks and of the platform
// double's controls (failure injection, data pulls, analysis emissions).
//
// Checks, beside the sanitizers' memory and undefined-behaviour checks and
// libFuzzer's -timeout (a deadlock is a hang):
// - every sample export_Process renders is finite and at most 1 in magnitude;
// - every sample an effect's process callback writes is 0 or the input sample
//   at the same place (silence or pass-through), and it writes them all;
// - the texts handed to the log callback are readable C strings.
//
// Byte format (stable: corpus files keep their meaning; new operations get new
// opcodes and new table entries go at the end). An input is a sequence of
// operations read front to back; a read past the end yields zero bytes. Each
// operation is an opcode byte followed by its arguments; an unknown opcode is
// skipped. Argument encodings, all little-endian:
//   u8, u16, u32   unsigned integers; i8 a u8 taken as signed.
//   F              a float: a byte s; s < 32 picks kFloats[s], otherwise the
//                  next four bytes are the float's bits.
//   slot           a u8, modulo 8: one of eight effect-instance slots.
//   id             a source identifier: a byte s; s < 0x80: the identifier held
//                  by the instance in slot s % 8 (parameter 1; all ones when the
//                  slot is empty); 0x80..0xFE: s - 0x80; 0xFF: a u64 follows.
//
//   0x01 Init           u16 frames, u8 flags (bit 0 OS offload), u32 second argument
//   0x02 Destroy
//   0x03 Query          u8 flags: bit 0 export_IsInitialized; bit 1 export_GetPluginMode,
//                       with a null pointer when bit 2 is set
//   0x04 RegisterKey    id, F key
//   0x05 UnregisterKey  F key
//   0x06 Log            u8 callback (odd: the fuzzer's, even: none), u32 level
//   0x07 Reentry        u8 trigger (kLogTriggers index, modulo), u8 action (kActions
//                       index, modulo), u8 times: the log callback runs the action
//                       on the next `times` lines that begin with the trigger
//   0x08 SourceCallback u8 (odd: a callback that runs the re-entry action, even: none)
//   0x09 EarPositions   u8 flags: bit 0 null left, bit 1 null right
//   0x0A Headpose       F x7: rotation x, y, z, w, position x, y, z
//   0x0B Render         u8 n: export_Process for 1 + n % 4 blocks
//   0x0C SceneDefault   u8 which % 7: 0 map enable (u8), 1 set transmission (F x4),
//                       2 set dispersion (F x5), 3 set reverb (F x8); 4, 5, 6 get
//                       transmission, dispersion, reverb (u8: odd a null pointer)
//   0x0D ClearRaycasts
//   0x0E InitRequests   u8 (odd: a null count pointer)
//   0x0F FillRequests   i8 delta, u8 flags: count = pending + delta into a buffer of
//                       that many records (null when bit 0 is set)
//   0x10 SetResults     i8 delta, F factor, F x3 hit point, u8 flags: the results are
//                       the records last filled (zero records beyond them), count =
//                       filled + delta (a null array when bit 0 is set)
//   0x11 Obstruction    id, F x8: left factor, hit point, right factor, hit point
//   0x12 Property       u8 n: 0xFF a null key, else n bytes of key; u8 (odd: null out)
//   0x13 Create         slot, u8 kind % 3 (spatializer, ambisonic, mixer), u8 record
//                       size (kStateSizes index), u8 host version (kHostVersions
//                       index), u16 DSP buffer length, u8 flags: bit 0 no spatializer
//                       data, bit 1 no ambisonic data. An instance in the slot is
//                       released first.
//   0x14 Release        slot
//   0x15 Reset          slot
//   0x16 SetParameter   slot, i8 index, F value
//   0x17 GetParameter   slot, i8 index, u8 flags: bit 0 null value, bit 1 null text
//   0x18 Process        slot, u16 length, u8 in channels, u8 out channels (both
//                       kChannels index), u8 signal % 4: sine at 0.5, silence, full
//                       scale, hostile (NaN, infinities, huge values)
//   0x19 Distance       slot, F distance, F attenuation (when the callback is installed)
//   0x1A Matrix         slot, u8 what % 3: 0 position F x3; 1 rotation rows F x9;
//                       2 u8 element % 16, F: one element of both source matrices
//   0x1B FloatBuffer    slot, u8 name % 4 ("ID", "", null, "Gain"), u8 samples
//   0x1C Analysis       u8 export % 21 (kAnalysisExports order), u8 (odd: null outputs)
//   0x1D EmitTrait      u8 target % 4, F value, u8 (odd: also the value Get returns)
//   0x1E EmitSpectral   u8 inner, u8 outer, u8 (odd: also the value Get returns)
//   0x1F Fail           u8 function (index into qd::FailableFunctions(), modulo), u8 mode % 3
//                       (next, always, clear all), u8 code (kCodes index, modulo), u8 nth
//   0x20 Pull           u8 n: every live sound of the platform is pulled 1 + n % 4 times
//   0x21 PlatformRequests u8 n % 8, then per request: id, u8 image, u8 leg, F x6
//   0x22 AcousticMap    u16 length, that many bytes, u32 version, u8 (odd: handed out
//                       even when unchanged)
//   0x23 OutputDefaults u16 minimum buffer bytes, u16 frames per buffer, u8 buffer count
//   0x24 OutputBuffer   u8 sound (index among the platform's sounds), u16 bytes
//
// After the last operation every instance is released, the hub destroyed, every
// sound the platform still holds pulled once (the platform may pull a sound it
// has not let go), the failure rules cleared, the analyses stopped and all
// process-wide state the input changed put back, so inputs do not depend on
// each other.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "platform/double/qn_audio_double.h"
#include "platform/host_double/host_double.h"

using namespace kiv_host;
namespace qd = QNAudioDouble;
using Ondrel::KIV3::QNQuaternionf;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "plugin_abi_fuzz: %s\n", what);
    std::abort();
  }
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const float kFloats[32] = {0.0f,     1.0f,    -1.0f,    0.5f,   2.0f,     kNaN,    kInf,   -kInf,
                           1e20f,    3e38f,   -3e38f,   FLT_MAX, FLT_MIN, 1e-45f,  -0.0f,  0.7071068f,
                           0.98f,    1.02f,   100.0f,   1e6f,   -1e6f,    1.5f,    0.107f, 250.0f,
                           360.0f,   8.0f,    1e-20f,   -2.0f,  1.8446744e19f, 4.0f, 10.0f, 0.25f};

// Lines of the log callback that the re-entry actions can be tied to.
const char* const kLogTriggers[] = {
    "",                          // every line
    "APPLICATION_IS_",           // the pause parameter of a spatializer
    "CreatePointSource (Process)",
    "CreatePointSource",
    "DestroyPointSource",
    "Create Ambisonic Source",
    "CreateAmbisonicSource (Process)",
    "Destroy Ambisonic Source",
    "g_PluginPointSourceFunc",
    "Created an audio source without",
    "Plugin Hub",
};

enum Action : uint8_t {
  kNothing,
  kDestroy,
  kInitAppHosted,
  kInitOffload,
  kRender,
  kSetHeadpose,
  kGetPluginMode,
  kUnregisterLog,
  kObstruct,
  kInitRequests,
  kStartTrait,
  kStopTrait,
  kGetProperty,
  kSetReverb,
  kActionCount
};

const uint32_t kStateSizes[] = {kHostAudioEffectStateMinSize, 0, 72, 79, 96, 4096};
const uint32_t kHostVersions[] = {kHostAudioInterfaceVersion, 0x010401, 0, 0x020000, 0xFFFFFFFF};
const int kChannels[] = {2, 1, 4, 0, 3, 6, 8};
const int32_t kCodes[] = {1, 5, 8, -1, 0x7FFFFFFF, static_cast<int32_t>(0x9E110001), static_cast<int32_t>(0x9E110007),
                          static_cast<int32_t>(0x9E110008), static_cast<int32_t>(0x9E11000D)};


template <class T, size_t N>
const T& Pick(const T (&table)[N], uint32_t i) {
  return table[i % N];
}

// The input, read front to back; zeros past its end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return U32() | (static_cast<uint64_t>(U32()) << 32); }
  int8_t I8() { return static_cast<int8_t>(U8()); }
  float F() {
    const uint8_t s = U8();
    if (s < 32) return kFloats[s];
    const uint32_t bits = U32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// ---- Process-wide state of the fuzzer --------------------------------------------

PluginLibrary* g_library = nullptr;
const Exports* x = nullptr;
const AnalysisExports* a = nullptr;
const HostAudioEffectDefinition* g_effects[3] = {};

constexpr int kSlots = 8;
std::unique_ptr<EffectInstance> g_slots[kSlots];

// The longest block any init was asked for (kept across inputs, as a hub
// whose deletion was refused may outlive its input). An init's log lines reach the log
// callback before the init returns, and the callback may render, or init again,
// from there: which hub is current is then known only to the plug-in. Output
// buffers hold the longest block so that they fit whichever hub renders.
uint32_t g_longest_frames = 0;
std::vector<float> g_out;

int32_t InitHub(uint32_t frames, int32_t second, bool offload) {
  g_longest_frames = std::max(g_longest_frames, frames);
  return x->Init(frames, second, offload);
}
std::vector<float> g_keys;  // keys registered, unregistered at the end
std::vector<uint8_t> g_filled;  // the request records last filled

struct Reentry {
  const char* trigger = "";
  uint8_t action = kNothing;
  int times = 0;
  int depth = 0;
} g_reentry;

void CheckRendered(const std::vector<float>& out) {
  for (float v : out) Check(std::isfinite(v) && std::fabs(v) <= 1.0f, "a rendered sample is not finite or above 1");
}

void Render(int blocks) {
  for (int b = 0; b < blocks; ++b) {
    if (g_longest_frames == 0) {
      x->Process(nullptr);
      continue;
    }
    g_out.assign(2 * static_cast<size_t>(g_longest_frames), 0.0f);
    if (x->Process(g_out.data()) == 0) CheckRendered(g_out);
  }
}

void RunAction(uint8_t action) {
  switch (action) {
    case kDestroy:
      x->Destroy();
      break;
    case kInitAppHosted:
      InitHub(256, 0, false);
      break;
    case kInitOffload:
      InitHub(256, 0, true);
      break;
    case kRender:
      Render(1);
      break;
    case kSetHeadpose:
      x->SetHeadpose(Ondrel::KIV3::QNTransform{{0, 0, 0, 1}, {0, 0, 0}});
      break;
    case kGetPluginMode: {
      PluginMode mode{};
      x->GetPluginMode(&mode);
      break;
    }
    case kUnregisterLog:
      x->RegisterLogCallback(nullptr);
      break;
    case kObstruct:
      x->SetPointSourceObstruction(0, Obstruction{0.5f, {1, 0, 0}}, Obstruction{0.5f, {-1, 0, 0}});
      break;
    case kInitRequests: {
      int32_t count = 0;
      x->InitializeRaycastRequests(&count);
      break;
    }
    case kStartTrait:
      a->trait[0].Start();
      break;
    case kStopTrait:
      a->trait[0].Stop();
      break;
    case kGetProperty: {
      Ondrel::KIV3::KIVPropertyDefinition out{};
      x->GetPropertyDefinition("PointSource/gain", &out);
      break;
    }
    case kSetReverb:
      x->SetAcousticSceneReverbDefault(Ondrel::KIV3::kDefaultReverbProperties);
      break;
    default:
      break;
  }
}

void FuzzLog(PluginLogLevel, const char* text) {
  Check(text != nullptr, "a null log text");
  const size_t length = std::strlen(text);  // the whole text must be readable
  Reentry& r = g_reentry;
  if (r.times <= 0 || r.depth > 0) return;
  const size_t n = std::strlen(r.trigger);
  if (length < n || std::memcmp(text, r.trigger, n) != 0) return;
  --r.times;
  ++r.depth;
  RunAction(r.action);
  --r.depth;
}

void FuzzSourceCallback() {
  Reentry& r = g_reentry;
  if (r.depth > 0) return;
  ++r.depth;
  RunAction(r.action);
  --r.depth;
}

uint64_t SourceId(Reader& in) {
  const uint8_t s = in.U8();
  if (s < 0x80) {
    EffectInstance* e = g_slots[s % kSlots].get();
    if (e == nullptr || !e->created()) return ~uint64_t{0};
    const float id = e->GetParameter(1);
    // Parameter 1 holds the identifier as a float; all ones when it is not one.
    return std::isfinite(id) && id >= 0.0f && id < 1.8e19f ? static_cast<uint64_t>(id) : ~uint64_t{0};
  }
  if (s < 0xFF) return s - 0x80u;
  return in.U64();
}

// ---- Effect instances ---------------------------------------------------------------

void ReleaseSlot(int slot) {
  if (g_slots[slot] && g_slots[slot]->created()) g_slots[slot]->Release();
  g_slots[slot].reset();
}

void CreateSlot(Reader& in) {
  const int slot = in.U8() % kSlots;
  const int kind = in.U8() % 3;
  HostConfig config;
  config.state_size = Pick(kStateSizes, in.U8());
  config.host_version = Pick(kHostVersions, in.U8());
  config.dsp_buffer_length = in.U16();
  const uint8_t flags = in.U8();
  config.spatializer_data = (flags & 1) == 0;
  config.ambisonic_data = (flags & 2) == 0;
  ReleaseSlot(slot);
  g_slots[slot] = std::make_unique<EffectInstance>(*g_effects[kind], config);
  g_slots[slot]->Create();
}

std::vector<float> Signal(int kind, size_t count) {
  std::vector<float> s(count);
  const float hostile[] = {kNaN, kInf, -kInf, 3e38f, -1e20f, 0.25f, FLT_MIN, 1e-45f};
  for (size_t k = 0; k < count; ++k) {
    switch (kind) {
      case 0:
        s[k] = 0.5f * std::sin(0.0575f * static_cast<float>(k));
        break;
      case 1:
        s[k] = 0.0f;
        break;
      case 2:
        s[k] = (k / 37) % 2 == 0 ? 1.0f : -1.0f;
        break;
      default:
        s[k] = hostile[k % 8];
        break;
    }
  }
  return s;
}

void ProcessSlot(Reader& in) {
  EffectInstance* e = g_slots[in.U8() % kSlots].get();
  const unsigned length = in.U16();
  const int inchannels = Pick(kChannels, in.U8());
  const int outchannels = Pick(kChannels, in.U8());
  const int kind = in.U8() % 4;
  if (e == nullptr || !e->created()) return;
  // The host's buffers hold exactly length frames of their channels.
  const std::vector<float> input = Signal(kind, static_cast<size_t>(length) * inchannels);
  std::vector<float> out(static_cast<size_t>(length) * outchannels, kNaN);
  e->Process(input.empty() ? nullptr : input.data(), out.empty() ? nullptr : out.data(), length, inchannels,
             outchannels);
  for (size_t k = 0; k < out.size(); ++k) {
    const bool silent = out[k] == 0.0f;
    const bool passed = k < input.size() && std::memcmp(&out[k], &input[k], sizeof(float)) == 0;
    Check(silent || passed, "an effect's output sample is neither silence nor its input");
  }
}

void SetMatrix(Reader& in) {
  EffectInstance* e = g_slots[in.U8() % kSlots].get();
  const int what = in.U8() % 3;
  float v[9];
  int count = what == 0 ? 3 : what == 1 ? 9 : 0;
  for (int i = 0; i < count; ++i) v[i] = in.F();
  uint8_t element = 0;
  float value = 0.0f;
  if (what == 2) {
    element = in.U8() % 16;
    value = in.F();
  }
  if (e == nullptr) return;
  if (what == 0) {
    e->SetSourcePosition(v[0], v[1], v[2]);
  } else if (what == 1) {
    const float rows[3][3] = {{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}};
    e->SetSourceRotation(rows);
  } else {
    e->SpatializerSourceMatrix()[element] = value;
    e->AmbisonicSourceMatrix()[element] = value;
  }
}

// ---- Exports with records -------------------------------------------------------------

void SceneDefault(Reader& in) {
  const int which = in.U8() % 7;
  switch (which) {
    case 0:
      x->SetAcousticSceneMapEnable((in.U8() & 1) != 0);
      break;
    case 1: {
      const MultibandLevel v{in.F(), in.F(), in.F(), in.F()};
      x->SetAcousticSceneTransmissionDefault(v);
      break;
    }
    case 2: {
      DispersionProperties v{};
      v.gain = MultibandLevel{in.F(), in.F(), in.F(), in.F()};
      v.preDelay = in.F();
      x->SetAcousticSceneDispersionDefault(v);
      break;
    }
    case 3: {
      ReverbProperties v{};
      v.gain = MultibandLevel{in.F(), in.F(), in.F(), in.F()};
      v.preDelay = in.F();
      v.decayTime = in.F();
      v.decayTimeLFRatio = in.F();
      v.decayTimeHFRatio = in.F();
      x->SetAcousticSceneReverbDefault(v);
      break;
    }
    default: {
      const bool null = (in.U8() & 1) != 0;
      MultibandLevel t{};
      DispersionProperties d{};
      ReverbProperties r{};
      if (which == 4) x->GetAcousticSceneTransmissionDefault(null ? nullptr : &t);
      if (which == 5) x->GetAcousticSceneDispersionDefault(null ? nullptr : &d);
      if (which == 6) x->GetAcousticSceneReverbDefault(null ? nullptr : &r);
      break;
    }
  }
}

void FillRequests(Reader& in) {
  const int delta = in.I8();
  const bool null = (in.U8() & 1) != 0;
  int32_t pending = 0;
  // The count the scripts last saw; asking again fetches nothing new in most states.
  x->InitializeRaycastRequests(&pending);
  const int32_t count = std::max(pending + delta, -1);
  std::vector<uint8_t> buffer(48 * static_cast<size_t>(std::max(count, 0)), 0xEE);
  if (x->FillRaycastRequests(null || buffer.empty() ? nullptr : buffer.data(), count) == 0 && !buffer.empty()) {
    g_filled = buffer;
  }
}

void SetResults(Reader& in) {
  const int delta = in.I8();
  const Obstruction o{in.F(), {in.F(), in.F(), in.F()}};
  const bool null = (in.U8() & 1) != 0;
  const int32_t filled = static_cast<int32_t>(g_filled.size() / 48);
  const int32_t count = filled + delta;
  std::vector<uint8_t> results(64 * static_cast<size_t>(std::max(count, 0)), 0);
  for (int32_t i = 0; i < std::min(count, filled); ++i) {
    std::memcpy(&results[64 * i], &g_filled[48 * i], 44);
    std::memcpy(&results[64 * i + 44], &o, sizeof o);
  }
  x->SetRaycastResults(null || results.empty() ? nullptr : results.data(), count);
}

void Property(Reader& in) {
  const uint8_t n = in.U8();
  std::string key;
  for (int i = 0; n != 0xFF && i < n; ++i) key.push_back(static_cast<char>(in.U8()));
  const bool null_out = (in.U8() & 1) != 0;
  Ondrel::KIV3::KIVPropertyDefinition out{};
  x->GetPropertyDefinition(n == 0xFF ? nullptr : key.c_str(), null_out ? nullptr : &out);
}

void Analysis(Reader& in) {
  const int which = in.U8() % 21;
  const bool null = (in.U8() & 1) != 0;
  if (which < 16) {
    const AnalysisExports::Trait& t = a->trait[which / 4];
    bool available = false;
    float value = 0.0f;
    switch (which % 4) {
      case 0:
        t.Start();
        break;
      case 1:
        t.Stop();
        break;
      case 2:
        t.IsAvailable(null ? nullptr : &available);
        break;
      default:
        t.Get(null ? nullptr : &value);
        break;
    }
    return;
  }
  switch (which) {
    case 16:
      a->StartMFCC();
      break;
    case 17:
      a->StopMFCC();
      break;
    case 18: {
      bool available = false;
      a->IsMFCCAvailable(null ? nullptr : &available);
      break;
    }
    case 19: {
      int32_t first = 0, second = 0;
      a->GetMFCCSize(null ? nullptr : &first, null ? nullptr : &second);
      break;
    }
    default: {
      // The scripts size the buffer by the size export.
      int32_t first = 0, second = 0;
      a->GetMFCCSize(&first, &second);
      const size_t count =
          first > 0 && second > 0 ? static_cast<size_t>(first) * static_cast<size_t>(second) : 0;
      std::vector<float> out(std::min<size_t>(count, 1 << 20) + (count == 0 ? 1 : 0));
      a->GetMFCC(null ? nullptr : out.data());
      break;
    }
  }
}

void EmitTrait(Reader& in) {
  const auto target = static_cast<QNAudioTraitAnalysisTarget>(in.U8() % 4);
  const float value = in.F();
  const bool also_value = (in.U8() & 1) != 0;
  const std::optional<uint64_t> handle = qd::RunningTraitAnalysis(target);
  if (!handle) return;
  if (also_value) qd::SetTraitValue(*handle, value);
  qd::EmitTrait(*handle, value);
}

void EmitSpectral(Reader& in) {
  const uint32_t inner = in.U8();
  const uint32_t outer = in.U8();
  const bool also_value = (in.U8() & 1) != 0;
  const std::optional<uint64_t> handle = qd::RunningSpectralAnalysis(QNAudioSpectralAnalysisTarget_MFCC);
  if (!handle) return;
  std::vector<float> data(static_cast<size_t>(inner) * outer);
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<float>(k) * 0.25f - 3.0f;
  if (also_value) qd::SetSpectralValue(*handle, data, inner, outer);
  qd::EmitSpectral(*handle, data, inner, outer);
}

void Fail(Reader& in) {
  const std::span<const char* const> functions = qd::FailableFunctions();
  const char* function = functions[in.U8() % functions.size()];
  const int mode = in.U8() % 3;
  const int32_t code = Pick(kCodes, in.U8());
  const int nth = 1 + in.U8() % 8;
  if (mode == 0) qd::FailNext(function, code, nth);
  if (mode == 1) qd::FailAlways(function, code);
  if (mode == 2) qd::ClearFailures();
}

void PullAll(int times) {
  for (int t = 0; t < times; ++t) {
    for (uint64_t handle : qd::SoundHandles()) qd::PullData(handle);
  }
}

void PlatformRequests(Reader& in) {
  const int n = in.U8() % 8;
  std::vector<QNAudioRaycastRequest> requests(n);
  for (QNAudioRaycastRequest& r : requests) {
    r.source_id = SourceId(in);
    r.image_id = in.U8();
    r.leg_index = in.U8();
    r.ray_start = QNVec3f{in.F(), in.F(), in.F()};
    r.ray_end = QNVec3f{in.F(), in.F(), in.F()};
    r.reserved = 0;
  }
  qd::SetRaycastRequests(std::move(requests));
}

void AcousticMap(Reader& in) {
  const uint16_t n = in.U16();
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < n && !in.done(); ++i) bytes.push_back(in.U8());
  const uint32_t version = in.U32();
  qd::SetHandMapWhenUnchanged((in.U8() & 1) != 0);
  qd::SetAcousticMap(std::move(bytes), version);
}

void OutputDefaults(Reader& in) {
  qd::BufferedOutputDefaults d;
  d.min_buffer_bytes = in.U16();
  d.frames_per_buffer = in.U16();
  d.buffer_count = in.U8();
  qd::SetBufferedOutputDefaults(d);
}

void OutputBuffer(Reader& in) {
  const uint8_t which = in.U8();
  const uint16_t bytes = in.U16();
  const std::vector<uint64_t> handles = qd::SoundHandles();
  if (!handles.empty()) qd::SetOutputBufferSize(handles[which % handles.size()], bytes);
}

// ---- One input ------------------------------------------------------------------------------

void Run(Reader& in) {
  while (!in.done()) {
    switch (in.U8()) {
      case 0x01: {
        const uint16_t frames = in.U16();
        const bool offload = (in.U8() & 1) != 0;
        const int32_t second = static_cast<int32_t>(in.U32());
        InitHub(frames, second, offload);
        break;
      }
      case 0x02:
        x->Destroy();
        break;
      case 0x03: {
        const uint8_t flags = in.U8();
        if (flags & 1) x->IsInitialized();
        if (flags & 2) {
          PluginMode mode{};
          x->GetPluginMode((flags & 4) != 0 ? nullptr : &mode);
        }
        break;
      }
      case 0x04: {
        const uint64_t id = SourceId(in);
        const float key = in.F();
        if (x->RegisterPointSourceUniqueID(id, key) == 0) g_keys.push_back(key);
        break;
      }
      case 0x05:
        x->UnregisterPointSourceUniqueID(in.F());
        break;
      case 0x06: {
        const bool listen = (in.U8() & 1) != 0;
        x->RegisterLogCallback(listen ? FuzzLog : nullptr);
        x->SetPluginLogLevel(static_cast<PluginLogLevel>(in.U32()));
        break;
      }
      case 0x07:
        g_reentry.trigger = Pick(kLogTriggers, in.U8());
        g_reentry.action = in.U8() % kActionCount;
        g_reentry.times = in.U8();
        break;
      case 0x08:
        x->RegisterSourceCallback((in.U8() & 1) != 0 ? FuzzSourceCallback : nullptr);
        break;
      case 0x09: {
        const uint8_t flags = in.U8();
        QNVec3f left{}, right{};
        x->GetHeadposeRelativeEarPositions((flags & 1) ? nullptr : &left, (flags & 2) ? nullptr : &right);
        break;
      }
      case 0x0A: {
        Ondrel::KIV3::QNTransform pose{};
        pose.rotation = QNQuaternionf{in.F(), in.F(), in.F(), in.F()};
        pose.position = QNVec3f{in.F(), in.F(), in.F()};
        x->SetHeadpose(pose);
        break;
      }
      case 0x0B:
        Render(1 + in.U8() % 4);
        break;
      case 0x0C:
        SceneDefault(in);
        break;
      case 0x0D:
        x->ClearRaycasts();
        break;
      case 0x0E: {
        int32_t count = 0;
        x->InitializeRaycastRequests((in.U8() & 1) != 0 ? nullptr : &count);
        break;
      }
      case 0x0F:
        FillRequests(in);
        break;
      case 0x10:
        SetResults(in);
        break;
      case 0x11: {
        const uint64_t id = SourceId(in);
        const Obstruction left{in.F(), {in.F(), in.F(), in.F()}};
        const Obstruction right{in.F(), {in.F(), in.F(), in.F()}};
        x->SetPointSourceObstruction(id, left, right);
        break;
      }
      case 0x12:
        Property(in);
        break;
      case 0x13:
        CreateSlot(in);
        break;
      case 0x14:
        ReleaseSlot(in.U8() % kSlots);
        break;
      case 0x15: {
        EffectInstance* e = g_slots[in.U8() % kSlots].get();
        if (e != nullptr && e->created()) e->Reset();
        break;
      }
      case 0x16: {
        EffectInstance* e = g_slots[in.U8() % kSlots].get();
        const int index = in.I8();
        const float value = in.F();
        if (e != nullptr && e->created()) e->SetParameter(index, value);
        break;
      }
      case 0x17: {
        EffectInstance* e = g_slots[in.U8() % kSlots].get();
        const int index = in.I8();
        const uint8_t flags = in.U8();
        if (e == nullptr || !e->created()) break;
        float value = 0.0f;
        char text[64] = "";
        e->definition().get_float_parameter_callback(&e->state(), index, (flags & 1) ? nullptr : &value,
                                                     (flags & 2) ? nullptr : text);
        break;
      }
      case 0x18:
        ProcessSlot(in);
        break;
      case 0x19: {
        EffectInstance* e = g_slots[in.U8() % kSlots].get();
        const float distance = in.F();
        const float attenuation = in.F();
        if (e != nullptr && e->created() && e->HasDistanceCallback()) {
          float result = 0.0f;
          e->CallDistanceAttenuation(distance, attenuation, &result);
        }
        break;
      }
      case 0x1A:
        SetMatrix(in);
        break;
      case 0x1B: {
        EffectInstance* e = g_slots[in.U8() % kSlots].get();
        const int name = in.U8() % 4;
        const int samples = in.U8();
        if (e == nullptr || !e->created()) break;
        const char* names[] = {"ID", "", nullptr, "Gain"};
        std::vector<float> buffer(std::max(samples, 1), 0.0f);
        e->GetFloatBuffer(names[name], buffer.data(), samples);
        break;
      }
      case 0x1C:
        Analysis(in);
        break;
      case 0x1D:
        EmitTrait(in);
        break;
      case 0x1E:
        EmitSpectral(in);
        break;
      case 0x1F:
        Fail(in);
        break;
      case 0x20:
        PullAll(1 + in.U8() % 4);
        break;
      case 0x21:
        PlatformRequests(in);
        break;
      case 0x22:
        AcousticMap(in);
        break;
      case 0x23:
        OutputDefaults(in);
        break;
      case 0x24:
        OutputBuffer(in);
        break;
      default:
        break;
    }
  }
}

// Puts back everything an input may have changed.
void TearDown() {
  g_reentry = Reentry{};
  for (int slot = 0; slot < kSlots; ++slot) ReleaseSlot(slot);
  x->Destroy();
  // The platform may still pull a sound it was refused to let go.
  PullAll(1);
  qd::ClearFailures();
  for (const AnalysisExports::Trait& t : a->trait) t.Stop();
  a->StopMFCC();
  for (float key : g_keys) x->UnregisterPointSourceUniqueID(key);
  g_keys.clear();
  x->ClearRaycasts();
  g_filled.clear();
  x->RegisterLogCallback(nullptr);
  x->SetPluginLogLevel(static_cast<PluginLogLevel>(5));
  x->RegisterSourceCallback(nullptr);
  qd::Reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Loaded once and kept: the library's coverage counters register at load.
  g_library = new PluginLibrary(KIV_PLUGIN_LIBRARY_PATH);
  Check(g_library->ok(), "the plug-in library did not load");
  x = &g_library->exports();
  a = &g_library->analysis();
  const char* names[3] = {"KIV Spatializer", "KIV Ambisonic", "KIV Mixer"};
  for (int i = 0; i < 3; ++i) {
    g_effects[i] = g_library->Definition(names[i]);
    Check(g_effects[i] != nullptr, "an effect definition is missing");
  }
  qd::Reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Run(in);
  TearDown();
  return 0;
}
