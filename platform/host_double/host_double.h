#pragma once
// A stand-in for the host application that loads the plug-in library: it opens
// the built libAudioPluginKIVSpatializer.so with dlopen, resolves the definition
// entry point and every script export by its unmangled name, and drives effect
// instances the way the host does (a zeroed state record of a chosen size, host
// version and block length; create, parameters, one process call per block with a
// source matrix, the distance callback the plug-in installed, reset, release).
// Needs no test framework, so tools can use it as well.
#include <cstdint>
#include <string>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/plugin_logging.h"
#include "core/pose_types.h"
#include "platform/host_audio_plugin.h"
#include "platform/qn_audio.h"
#include "plugin/plugin_property_definitions.h"

namespace Ondrel::KIV3 {
enum class PluginMode : int32_t;  // the plug-in's mode: 0 app-hosted, 1 OS offload
}  // namespace Ondrel::KIV3

namespace kiv_host {

using Ondrel::KIV3::DispersionProperties;
using Ondrel::KIV3::KIVPropertyDefinition;
using Ondrel::KIV3::MultibandLevel;
using Ondrel::KIV3::Obstruction;
using Ondrel::KIV3::PluginLogFunc;
using Ondrel::KIV3::PluginLogLevel;
using Ondrel::KIV3::PluginMode;
using Ondrel::KIV3::QNTransform;
using Ondrel::KIV3::QNVec3f;
using Ondrel::KIV3::ReverbProperties;

using SourceFunc = void (*)();

// The script interface of the library, resolved by name.
struct Exports {
  int32_t (*Init)(uint32_t frames, int32_t unused, bool osOffload) = nullptr;
  int32_t (*Destroy)() = nullptr;
  bool (*IsInitialized)() = nullptr;
  int32_t (*GetPluginMode)(PluginMode* mode) = nullptr;
  int32_t (*RegisterPointSourceUniqueID)(uint64_t id, float key) = nullptr;
  int32_t (*UnregisterPointSourceUniqueID)(float key) = nullptr;
  int32_t (*GetPointSourceDefaultParameterInfo)() = nullptr;
  int32_t (*RegisterLogCallback)(PluginLogFunc func) = nullptr;
  int32_t (*SetPluginLogLevel)(PluginLogLevel level) = nullptr;
  int32_t (*RegisterSourceCallback)(SourceFunc func) = nullptr;
  int32_t (*GetHeadposeRelativeEarPositions)(QNVec3f* left, QNVec3f* right) = nullptr;
  int32_t (*SetHeadpose)(QNTransform pose) = nullptr;
  int32_t (*Process)(float* out) = nullptr;
  int32_t (*SetAcousticSceneMapEnable)(bool enable) = nullptr;
  int32_t (*SetAcousticSceneTransmissionDefault)(MultibandLevel value) = nullptr;
  int32_t (*GetAcousticSceneTransmissionDefault)(MultibandLevel* value) = nullptr;
  int32_t (*SetAcousticSceneDispersionDefault)(DispersionProperties value) = nullptr;
  int32_t (*GetAcousticSceneDispersionDefault)(DispersionProperties* value) = nullptr;
  int32_t (*SetAcousticSceneReverbDefault)(ReverbProperties value) = nullptr;
  int32_t (*GetAcousticSceneReverbDefault)(ReverbProperties* value) = nullptr;
  int32_t (*ClearRaycasts)() = nullptr;
  int32_t (*InitializeRaycastRequests)(int32_t* count) = nullptr;
  int32_t (*FillRaycastRequests)(void* out, int32_t count) = nullptr;
  int32_t (*SetRaycastResults)(const void* results, int32_t count) = nullptr;
  int32_t (*SetPointSourceObstruction)(uint64_t id, Obstruction left, Obstruction right) = nullptr;
  int32_t (*GetPropertyDefinition)(const char* key, KIVPropertyDefinition* out) = nullptr;
};

// Names of the script exports above, in their order.
const std::vector<std::string>& ExportNames();

// The microphone-analysis exports and the platform callbacks, resolved by name.
struct AnalysisExports {
  struct Trait {
    int32_t (*Start)() = nullptr;
    int32_t (*Stop)() = nullptr;
    int32_t (*IsAvailable)(bool* out) = nullptr;
    int32_t (*Get)(float* out) = nullptr;
    void (*Callback)(uint64_t handle, QNAudioTraitAnalysisTarget target, float value, void* context) = nullptr;
  };
  // By trait target: 0 ambient sound level, 1 user voice presence, 2 user voice
  // level, 3 user voice pitch.
  Trait trait[4];
  int32_t (*StartMFCC)() = nullptr;
  int32_t (*StopMFCC)() = nullptr;
  int32_t (*IsMFCCAvailable)(bool* out) = nullptr;
  int32_t (*GetMFCCSize)(int32_t* first, int32_t* second) = nullptr;
  int32_t (*GetMFCC)(float* out) = nullptr;
  // The spectral result record passed by value: data pointer, inner count, outer count.
  using SpectralResult = QNAudioSpectralAnalysis;
  void (*MFCCCallback)(uint64_t handle, QNAudioSpectralAnalysisTarget target, SpectralResult result,
                       void* context) = nullptr;
};
// The 21 analysis exports: per trait (in target order) start, stop,
// availability and getter, then the five MFCC exports.
const std::vector<std::string>& AnalysisExportNames();
// The five callbacks, the traits' in target order, then the MFCC one.
const std::vector<std::string>& AnalysisCallbackNames();

// The loaded library. Unloaded (dlclose) by Close or the destructor.
class PluginLibrary {
 public:
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // True when the library was opened and the entry point and every export resolved.
  bool ok() const { return handle_ != nullptr && missing_.empty(); }
  // dlopen's message, or the names that did not resolve.
  const std::string& error() const { return error_; }
  const std::vector<std::string>& missing() const { return missing_; }

  // Looks a symbol up by its unmangled name; null when absent.
  void* Symbol(const char* name) const;

  const Exports& exports() const { return exports_; }
  const AnalysisExports& analysis() const { return analysis_; }
  HostAudioGetEffectDefinitionsFunc entry_point() const { return get_definitions_; }

  // Calls the entry point: the effect definitions it reports, in order.
  std::vector<HostAudioEffectDefinition*> Definitions() const;
  // The definition with this name, or null.
  HostAudioEffectDefinition* Definition(const std::string& name) const;

  // dlclose; returns its result (0 on success). Later calls do nothing and return 0.
  int Close();

 private:
  void* handle_ = nullptr;
  std::string error_;
  std::vector<std::string> missing_;
  Exports exports_;
  AnalysisExports analysis_;
  HostAudioGetEffectDefinitionsFunc get_definitions_ = nullptr;
};

// How the host sets up an instance's state record.
struct HostConfig {
  uint32_t state_size = kHostAudioEffectStateMinSize;  // the record's size as reported
  uint32_t host_version = kHostAudioInterfaceVersion;
  uint32_t dsp_buffer_length = 256;
  uint32_t sample_rate = 48000;
  bool spatializer_data = true;  // give the record spatializer data
  bool ambisonic_data = true;    // give the record ambisonic data
};

// One effect instance as the host holds it. Its source matrix starts as the
// identity at the origin.
class EffectInstance {
 public:
  EffectInstance(const HostAudioEffectDefinition& definition, const HostConfig& config = HostConfig{});
  ~EffectInstance();  // releases the instance when it is still created
  EffectInstance(const EffectInstance&) = delete;
  EffectInstance& operator=(const EffectInstance&) = delete;

  int Create();
  int Release();
  int Reset();
  int SetParameter(int index, float value);
  // The parameter's value (NaN when the call failed); `result` receives the code.
  float GetParameter(int index, int* result = nullptr);
  int GetFloatBuffer(const char* name, float* buffer, int numsamples);
  int Process(const float* in, float* out, unsigned length, int inchannels, int outchannels);

  // Whether the plug-in installed its distance callback, and calling it as the
  // host does; `attenuation_out` receives what the plug-in wrote (untouched
  // when it wrote nothing).
  bool HasDistanceCallback() const;
  int CallDistanceAttenuation(float distance, float attenuation_in, float* attenuation_out);

  // The host's full-size spatializer and ambisonic records the state points to
  // (each given or not as the HostConfig said).
  HostAudioSpatializerData& spatializer_data() { return spatializer_data_; }
  HostAudioAmbisonicData& ambisonic_data() { return ambisonic_data_; }

  // The source matrices (column-major, 16 floats) the host hands over in the
  // spatializer and the ambisonic data.
  float* SpatializerSourceMatrix() { return spatializer_data_.source_matrix; }
  float* AmbisonicSourceMatrix() { return ambisonic_data_.source_matrix; }
  // Both setters write both matrices.
  void SetSourcePosition(float x, float y, float z);
  // Rotation rows as the host writes them: element (r, c) at m[r + 4c].
  void SetSourceRotation(const float rows[3][3]);

  HostAudioEffectState& state() { return *state_; }
  bool created() const { return created_; }
  const HostAudioEffectDefinition& definition() const { return definition_; }

 private:
  const HostAudioEffectDefinition& definition_;
  std::vector<uint8_t> state_storage_;
  HostAudioEffectState* state_ = nullptr;
  HostAudioSpatializerData spatializer_data_{};
  HostAudioAmbisonicData ambisonic_data_{};
  bool created_ = false;
};

// A log callback for export_RegisterLogCallback that keeps every line, from any
// thread, until cleared.
struct LogLine {
  int level;
  std::string text;
};
void CollectLog(PluginLogLevel level, const char* text);
std::vector<LogLine> CollectedLogs();
void ClearCollectedLogs();
// Lines of this level whose text is exactly `text`.
size_t CountLogs(int level, const std::string& text);
// Lines whose text begins with `prefix`, any level.
size_t CountLogsStartingWith(const std::string& prefix);

// Interleaved test signals and measurements.
std::vector<float> InterleavedSine(unsigned frames, int channels, float frequency, float amplitude,
                                   unsigned start_frame = 0, float sample_rate = 48000.0f);
// Root mean square of one channel of an interleaved block.
float ChannelRms(const std::vector<float>& block, int channels, int channel);
bool AllFinite(const std::vector<float>& block);
float PeakMagnitude(const std::vector<float>& block);

}  // namespace kiv_host
