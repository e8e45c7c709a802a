#include "plugin/plugin_exporter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <vector>

#include "platform/qn_audio.h"
#include "plugin/plugin_boundary.h"
#include "plugin/plugin_hub.h"
#include "render/spatializer.h"

namespace Ondrel::KIV3 {

// Load order: the mutexes need no construction; the source-key map, then the
// ray-cast lists are built by static initialisers and destroyed in reverse at
// unload. A hub still alive at unload is not deleted.
constinit std::mutex plugin_hub_instance_mutex;
// Stored only with both the hub-instance mutex and g_hubUseMutex held, so holding either one keeps
// it from changing; atomic because export_IsInitialized reads it with neither.
constinit std::atomic<PluginHub*> g_PluginHubInstance{nullptr};
constinit std::atomic<int32_t> g_numOfSources{0};
constinit std::atomic<PluginSourceFunc> g_PluginSourceFunc{nullptr};

namespace {

// Frames per block of the hub; written and read under plugin_hub_instance_mutex.
uint32_t g_pluginBlockLength = 0;

// Uses of the hub outside plugin_hub_instance_mutex.
constinit std::mutex g_hubUseMutex;
std::condition_variable g_hubUseDone;
uint32_t g_hubUsers = 0;  // guarded by g_hubUseMutex

constinit std::mutex g_uniquePointSourceIDsMutex;
constinit std::mutex g_raycastMutex;

// Set while a hub taken off g_PluginHubInstance is being deleted; guarded by
// plugin_hub_instance_mutex. export_Init refuses to build a new hub meanwhile.
bool g_hubBeingDeleted = false;

// Unpublishes the hub under plugin_hub_instance_mutex, so that no process
// callback and no new use can reach it, then waits, with that mutex released,
// until the last use has ended, and deletes it. The deletion may wait for a
// platform callback in flight (an OS-offload sound's pull) whose log line the
// application may answer with an export: that export must not find the mutex
// held. The deletion's own lines are delivered once the hub is gone. False
// when there was no hub to delete.
bool DeleteHub() {
  DeferredLogScope deferred;
  PluginHub* hub = nullptr;
  {
    std::lock_guard<std::mutex> lock(plugin_hub_instance_mutex);
    {
      std::lock_guard<std::mutex> use_lock(g_hubUseMutex);
      hub = g_PluginHubInstance.exchange(nullptr);
    }
    if (hub == nullptr) return false;
    g_hubBeingDeleted = true;
    g_pluginBlockLength = 0;
  }
  {
    std::unique_lock<std::mutex> lock(g_hubUseMutex);
    g_hubUseDone.wait(lock, [] { return g_hubUsers == 0; });
  }
  delete hub;
  std::lock_guard<std::mutex> lock(plugin_hub_instance_mutex);
  g_hubBeingDeleted = false;
  return true;
}

}  // namespace

std::map<float, uint64_t> g_uniquePointSourceIDs;  // guarded by g_uniquePointSourceIDsMutex
std::vector<QNAudioRaycastRequest> out_raycast_requests;  // guarded by g_raycastMutex
std::vector<RaycastResult> in_raycast_results;            // guarded by g_raycastMutex

std::mutex& GetGlobalPluginHubInstanceMutex() { return plugin_hub_instance_mutex; }

PluginHub* GetGlobalPluginHubInstance() { return g_PluginHubInstance.load(); }

uint32_t GetGlobalPluginBlockLength() { return g_pluginBlockLength; }

void DestroyGlobalPluginHubInstance() { DeleteHub(); }

// A use defers the lines logged while it lives: they are delivered after it
// has ended, so that a log callback may delete the hub.
PluginHubUse::PluginHubUse() {
  BeginDeferredLog();
  std::lock_guard<std::mutex> lock(g_hubUseMutex);
  hub_ = g_PluginHubInstance.load();
  if (hub_ != nullptr) ++g_hubUsers;
}

PluginHubUse::~PluginHubUse() {
  if (hub_ != nullptr) {
    std::lock_guard<std::mutex> lock(g_hubUseMutex);
    if (--g_hubUsers == 0) g_hubUseDone.notify_all();
  }
  EndDeferredLog();
}

void AddSource() {
  // fetch_add returns the old value, so exactly one of several simultaneous callers sees 1. The
  // callback runs again whenever the count has gone back to 0: 0 to 1 calls it, 1 to 2 does not,
  // and after two removals the next add does.
  const int32_t count = g_numOfSources.fetch_add(1) + 1;
  if (count != 1) return;
  PluginSourceFunc func = g_PluginSourceFunc.load();
  if (func != nullptr) {
    func();
  } else {
    PluginLog(Warning,
              "g_PluginPointSourceFunc not registered, Ensure kiv_startup.cs script is present in the plugin "
              "package.");
  }
}

// Must pair with an earlier AddSource: from 0 it would leave -1, and the next add would reach 0
// instead of 1 and skip the callback.
void RemoveSource() { g_numOfSources.fetch_sub(1); }

void RegisterSourceCallback(PluginSourceFunc func) { g_PluginSourceFunc.store(func); }

int32_t GetNumOfSources() { return g_numOfSources.load(); }

uint64_t FindPointSourceID(float key) {
  // NaN compares neither less nor greater than any key, so the map would take an unrelated entry
  // for a match.
  if (std::isnan(key)) return kInvalidSourceId;
  std::lock_guard<std::mutex> lock(g_uniquePointSourceIDsMutex);
  auto it = g_uniquePointSourceIDs.find(key);
  return it == g_uniquePointSourceIDs.end() ? kInvalidSourceId : it->second;
}

}  // namespace Ondrel::KIV3

using namespace Ondrel::KIV3;

namespace {
static_assert(sizeof(RaycastResult) == sizeof(QNAudioRaycastResult));
static_assert(std::is_trivially_copyable_v<RaycastResult>);
static_assert(std::is_trivially_copyable_v<RaycastRequest>);
// export_InitializeRaycastRequests copies 44 bytes out of each RaycastRequest; a smaller type
// would make it read past the object.
static_assert(sizeof(RaycastRequest) >= 44);

// Records are spaced by the stride, but fewer bytes are copied. Request 2 starts at byte 96 and
// fills 96 to 139, leaving 140 to 143 of the caller's buffer untouched; result 1 is read from
// bytes 64 to 123.
constexpr size_t kRequestStride = sizeof(QNAudioRaycastRequest);  // 48
constexpr size_t kRequestBytes = 44;
constexpr size_t kResultStride = sizeof(QNAudioRaycastResult);  // 64
constexpr size_t kResultBytes = 60;
}  // namespace

extern "C" {

// Every export runs behind the plug-in's boundary (plugin_boundary.h): its log
// lines arrive after it has let go of every lock and hub use, and an exception
// becomes one log line and a failure code.

int32_t export_Init(uint32_t frames, int32_t /*unused*/, bool osOffload) {
  return CallExportAtBoundary("export_Init", [&]() -> QNResult {
    std::lock_guard<std::mutex> lock(plugin_hub_instance_mutex);
    // A hub still being deleted counts as present.
    if (g_PluginHubInstance.load() != nullptr || g_hubBeingDeleted) return QNAudioResult_OperationUnavailable;
    // The engine's delay lines and splitters render 111 to 4800 frames per block;
    // the ring buffers of the offload mode take any block but an empty one.
    if (frames == 0 || (!osOffload && (frames < Spatializer::kMinFrames || frames > Spatializer::kMaxFrames))) {
      PluginLog(Error, "Plugin Hub not created: a block length of %u frames cannot be rendered", frames);
      return QNResult_InvalidParam;
    }
    PluginHub* hub = new PluginHub(osOffload ? PluginMode::OsOffload : PluginMode::AppHosted, frames,
                                   kPluginFeatureConfiguration);
    g_pluginBlockLength = frames;
    {
      std::lock_guard<std::mutex> use_lock(g_hubUseMutex);
      g_PluginHubInstance.store(hub);
    }
    return QNResult_Ok;
  });
}

int32_t export_Destroy() {
  return CallExportAtBoundary("export_Destroy",
                              [] { return DeleteHub() ? QNResult_Ok : QNAudioResult_OperationUnavailable; });
}

bool export_IsInitialized() { return g_PluginHubInstance.load() != nullptr; }

int32_t export_GetPluginMode(PluginMode* mode) {
  return CallExportAtBoundary("export_GetPluginMode", [&] {
    PluginHubUse hub;
    if (!hub) return QNAudioResult_OperationUnavailable;
    return hub->GetPluginMode(mode);
  });
}

int32_t export_RegisterPointSourceUniqueID(uint64_t id, float uniqueId) {
  return CallExportAtBoundary("export_RegisterPointSourceUniqueID", [&] {
    if (std::isnan(uniqueId)) {
      PluginLog(Error, "A source key that is not a number cannot be registered (source %llu)",
                static_cast<unsigned long long>(id));
      return QNResult_InvalidParam;
    }
    std::lock_guard<std::mutex> lock(g_uniquePointSourceIDsMutex);
    g_uniquePointSourceIDs.insert_or_assign(uniqueId, id);
    return QNResult_Ok;
  });
}

int32_t export_UnregisterPointSourceUniqueID(float uniqueId) {
  return CallExportAtBoundary("export_UnregisterPointSourceUniqueID", [&] {
    if (std::isnan(uniqueId)) return QNResult_Ok;  // no entry can have this key
    std::lock_guard<std::mutex> lock(g_uniquePointSourceIDsMutex);
    g_uniquePointSourceIDs.erase(uniqueId);
    return QNResult_Ok;
  });
}

// The four below cannot fail: no lock, no allocation, nothing that throws.
int32_t export_GetPointSourceDefaultParameterInfo() { return QNResult_Ok; }

int32_t export_RegisterLogCallback(PluginLogFunc func) {
  RegisterLogCallback(func);
  return QNResult_Ok;
}

int32_t export_SetPluginLogLevel(PluginLogLevel level) {
  SetPluginLogLevel(level);
  return QNResult_Ok;
}

int32_t export_RegisterSourceCallback(PluginSourceFunc func) {
  RegisterSourceCallback(func);
  return QNResult_Ok;
}

int32_t export_GetHeadposeRelativeEarPositions(QNVec3f* left, QNVec3f* right) {
  return CallExportAtBoundary("export_GetHeadposeRelativeEarPositions", [&] {
    if (left == nullptr || right == nullptr) return QNResult_NotImplemented;
    PluginHubUse hub;
    if (!hub) return QNResult_NotImplemented;
    return hub->GetHeadposeRelativeEarPositions(left, right);
  });
}

// Without a hub: QNAudioResult_OperationUnavailable; else the hub's answer.
#define KIV_WITH_HUB(name, call)                             \
  return CallExportAtBoundary(name, [&] {                    \
    PluginHubUse hub;                                        \
    if (!hub) return QNAudioResult_OperationUnavailable;     \
    return hub->call;                                        \
  })

int32_t export_SetHeadpose(QNTransform pose) { KIV_WITH_HUB("export_SetHeadpose", SetHeadpose(pose)); }

// A render that fails by an exception hands back silence, not what the
// buffer held.
int32_t export_Process(float* out) {
  size_t samples = 0;
  return CallAtBoundary<QNResult>(
      "export_Process",
      [&] {
        PluginHubUse hub;
        if (!hub) return QNAudioResult_OperationUnavailable;
        samples = size_t{2} * hub->GetBlockLength();
        return hub->RenderSpatialOutput(out);
      },
      [&](bool out_of_memory) {
        if (out != nullptr) std::fill(out, out + samples, 0.0f);
        return BoundaryFailureCode(out_of_memory);
      });
}

int32_t export_SetAcousticSceneMapEnable(bool enable) {
  KIV_WITH_HUB("export_SetAcousticSceneMapEnable", SetAcousticSceneMapEnable(enable));
}

int32_t export_SetAcousticSceneTransmissionDefault(MultibandLevel transmission) {
  KIV_WITH_HUB("export_SetAcousticSceneTransmissionDefault", SetAcousticSceneTransmissionDefault(transmission));
}

int32_t export_GetAcousticSceneTransmissionDefault(MultibandLevel* transmission) {
  KIV_WITH_HUB("export_GetAcousticSceneTransmissionDefault", GetAcousticSceneTransmissionDefault(transmission));
}

int32_t export_SetAcousticSceneDispersionDefault(DispersionProperties dispersion) {
  KIV_WITH_HUB("export_SetAcousticSceneDispersionDefault", SetAcousticSceneDispersionDefault(dispersion));
}

int32_t export_GetAcousticSceneDispersionDefault(DispersionProperties* dispersion) {
  KIV_WITH_HUB("export_GetAcousticSceneDispersionDefault", GetAcousticSceneDispersionDefault(dispersion));
}

int32_t export_SetAcousticSceneReverbDefault(ReverbProperties reverb) {
  KIV_WITH_HUB("export_SetAcousticSceneReverbDefault", SetAcousticSceneReverbDefault(reverb));
}

int32_t export_GetAcousticSceneReverbDefault(ReverbProperties* reverb) {
  KIV_WITH_HUB("export_GetAcousticSceneReverbDefault", GetAcousticSceneReverbDefault(reverb));
}

int32_t export_SetPointSourceObstruction(uint64_t id, Obstruction left, Obstruction right) {
  KIV_WITH_HUB("export_SetPointSourceObstruction", SetPointSourceObstruction(id, left, right));
}

#undef KIV_WITH_HUB

int32_t export_ClearRaycasts() {
  return CallExportAtBoundary("export_ClearRaycasts", [] {
    std::lock_guard<std::mutex> lock(g_raycastMutex);
    out_raycast_requests.clear();
    in_raycast_results.clear();
    return QNResult_Ok;
  });
}

int32_t export_InitializeRaycastRequests(int32_t* count) {
  return CallExportAtBoundary("export_InitializeRaycastRequests", [&] {
    PluginHubUse hub;
    if (!hub) return QNAudioResult_OperationUnavailable;
    if (count == nullptr) return QNResult_InvalidParam;
    std::vector<RaycastRequest> fetched;
    const QNResult result = hub->GetRaycastRequests(&fetched);
    size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(g_raycastMutex);
      for (const RaycastRequest& request : fetched) {
        QNAudioRaycastRequest record{};
        std::memcpy(static_cast<void*>(&record), static_cast<const void*>(&request), kRequestBytes);
        out_raycast_requests.push_back(record);
      }
      if (out_raycast_requests.size() > kMaxRaycastRecords) {
        dropped = out_raycast_requests.size() - kMaxRaycastRecords;
        out_raycast_requests.erase(out_raycast_requests.begin(),
                                   out_raycast_requests.begin() + static_cast<std::ptrdiff_t>(dropped));
      }
      *count = static_cast<int32_t>(out_raycast_requests.size());
    }
    if (dropped > 0) {
      PluginLog(Warning, "Raycast requests were not fetched: the %zu oldest were dropped", dropped);
    }
    return result;
  });
}

int32_t export_FillRaycastRequests(void* out, int32_t count) {
  return CallExportAtBoundary("export_FillRaycastRequests", [&] {
    std::lock_guard<std::mutex> lock(g_raycastMutex);
    if (count < 0 || static_cast<size_t>(count) != out_raycast_requests.size()) return QNAudioResult_InvalidBufferSize;
    if (out_raycast_requests.empty()) return QNResult_Ok;
    if (out == nullptr) return QNResult_InvalidParam;
    uint8_t* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < out_raycast_requests.size(); ++i) {
      std::memcpy(bytes + i * kRequestStride, static_cast<const void*>(&out_raycast_requests[i]), kRequestBytes);
    }
    out_raycast_requests.clear();
    return QNResult_Ok;
  });
}

int32_t export_SetRaycastResults(const void* results, int32_t count) {
  return CallExportAtBoundary("export_SetRaycastResults", [&] {
    PluginHubUse hub;
    if (!hub) return QNAudioResult_OperationUnavailable;
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    if (n > 0 && results == nullptr) return QNResult_InvalidParam;
    if (n > kMaxRaycastRecords) {
      PluginLog(Error, "Raycast results not taken: %zu records are more than %zu", n, kMaxRaycastRecords);
      return QNResult_InvalidParam;
    }
    std::vector<RaycastResult> handed;
    {
      std::lock_guard<std::mutex> lock(g_raycastMutex);
      in_raycast_results.resize(n);
      const uint8_t* bytes = static_cast<const uint8_t*>(results);
      for (size_t i = 0; i < n; ++i) {
        std::memcpy(static_cast<void*>(&in_raycast_results[i]), bytes + i * kResultStride, kResultBytes);
      }
      handed = in_raycast_results;
    }
    return hub->SetRaycastResults(handed);
  });
}

int32_t export_GetPropertyDefinition(const char* key, KIVPropertyDefinition* out) {
  return CallExportAtBoundary("export_GetPropertyDefinition", [&] {
    if (key == nullptr || out == nullptr) return QNResult_InvalidParam;
    return FindPropertyDefinition(key, out) ? QNResult_Ok : QNAudioResult_OperationUnavailable;
  });
}

}  // extern "C"
