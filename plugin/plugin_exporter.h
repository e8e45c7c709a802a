#pragma once
// The process-wide state of the host plug-in layer and the plain functions the
// application's scripts call (unmangled, `export_` followed by the operation).
//
// State: the single plug-in hub and the mutex that guards its creation and
// deletion, the count of live spatializer and ambisonic effect instances with the
// scripts' source callback, the map from the scripts' float source keys to source
// identifiers, and the two ray-cast exchange lists.
//
// Using the hub: the effects' process callbacks hold the hub-instance mutex for a
// whole block. Every other caller (the exports, the effects' create, release,
// parameter and distance callbacks) takes a PluginHubUse for the time it talks to
// the hub; deleting the hub waits until no use is left and no new one can start,
// so no call ever meets a hub that is being deleted.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/plugin_logging.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"
#include "plugin/plugin_property_definitions.h"

#define KIV_EXPORT __attribute__((visibility("default")))

namespace Ondrel::KIV3 {

class PluginHub;
enum class PluginMode : int32_t;

using PluginSourceFunc = void (*)();

// Ray-cast records held for the scripts at most: requests nobody fetches are
// dropped oldest first beyond this, and larger result arrays are refused.
inline constexpr size_t kMaxRaycastRecords = 65536;

std::mutex& GetGlobalPluginHubInstanceMutex();
// The hub, or null. Stable only while the hub-instance mutex is held or a
// PluginHubUse that saw it is alive.
PluginHub* GetGlobalPluginHubInstance();
// Frames per block of the current hub (0 without one); read with the
// hub-instance mutex held.
uint32_t GetGlobalPluginBlockLength();
// Deletes the hub, if there is one, and clears the pointer. Takes the
// hub-instance mutex: the caller must not hold it, nor a PluginHubUse.
void DestroyGlobalPluginHubInstance();

// Counts a spatializer or ambisonic instance; the count's step from 0 to 1 calls
// the scripts' source callback (or logs that none is registered). Call it with
// no hub use or hub mutex held: the callback may call the exports.
void AddSource();
void RemoveSource();
void RegisterSourceCallback(PluginSourceFunc func);
int32_t GetNumOfSources();

// The point-source identifier registered under exactly `key`, or all ones.
uint64_t FindPointSourceID(float key);

// One use of the hub outside the hub-instance mutex. While it lives, the hub it
// saw (possibly none) stays alive.
class PluginHubUse {
 public:
  PluginHubUse();
  ~PluginHubUse();
  PluginHubUse(const PluginHubUse&) = delete;
  PluginHubUse& operator=(const PluginHubUse&) = delete;

  PluginHub* get() const { return hub_; }
  PluginHub* operator->() const { return hub_; }
  PluginHub& operator*() const { return *hub_; }
  explicit operator bool() const { return hub_ != nullptr; }

 private:
  PluginHub* hub_;
};

}  // namespace Ondrel::KIV3

extern "C" {

KIV_EXPORT int32_t export_Init(uint32_t frames, int32_t unused, bool osOffload);
KIV_EXPORT int32_t export_Destroy();
KIV_EXPORT bool export_IsInitialized();
KIV_EXPORT int32_t export_GetPluginMode(Ondrel::KIV3::PluginMode* mode);
KIV_EXPORT int32_t export_RegisterPointSourceUniqueID(uint64_t id, float uniqueId);
KIV_EXPORT int32_t export_UnregisterPointSourceUniqueID(float uniqueId);
KIV_EXPORT int32_t export_GetPointSourceDefaultParameterInfo();
KIV_EXPORT int32_t export_RegisterLogCallback(Ondrel::KIV3::PluginLogFunc func);
KIV_EXPORT int32_t export_SetPluginLogLevel(Ondrel::KIV3::PluginLogLevel level);
KIV_EXPORT int32_t export_RegisterSourceCallback(Ondrel::KIV3::PluginSourceFunc func);
KIV_EXPORT int32_t export_GetHeadposeRelativeEarPositions(Ondrel::KIV3::QNVec3f* left, Ondrel::KIV3::QNVec3f* right);
KIV_EXPORT int32_t export_SetHeadpose(Ondrel::KIV3::QNTransform pose);
KIV_EXPORT int32_t export_Process(float* out);
KIV_EXPORT int32_t export_SetAcousticSceneMapEnable(bool enable);
KIV_EXPORT int32_t export_SetAcousticSceneTransmissionDefault(Ondrel::KIV3::MultibandLevel transmission);
KIV_EXPORT int32_t export_GetAcousticSceneTransmissionDefault(Ondrel::KIV3::MultibandLevel* transmission);
KIV_EXPORT int32_t export_SetAcousticSceneDispersionDefault(Ondrel::KIV3::DispersionProperties dispersion);
KIV_EXPORT int32_t export_GetAcousticSceneDispersionDefault(Ondrel::KIV3::DispersionProperties* dispersion);
KIV_EXPORT int32_t export_SetAcousticSceneReverbDefault(Ondrel::KIV3::ReverbProperties reverb);
KIV_EXPORT int32_t export_GetAcousticSceneReverbDefault(Ondrel::KIV3::ReverbProperties* reverb);
KIV_EXPORT int32_t export_ClearRaycasts();
KIV_EXPORT int32_t export_InitializeRaycastRequests(int32_t* count);
KIV_EXPORT int32_t export_FillRaycastRequests(void* out, int32_t count);
KIV_EXPORT int32_t export_SetRaycastResults(const void* results, int32_t count);
KIV_EXPORT int32_t export_SetPointSourceObstruction(uint64_t id, Ondrel::KIV3::Obstruction left,
                                                    Ondrel::KIV3::Obstruction right);
KIV_EXPORT int32_t export_GetPropertyDefinition(const char* key, Ondrel::KIV3::KIVPropertyDefinition* out);

}  // extern "C"
