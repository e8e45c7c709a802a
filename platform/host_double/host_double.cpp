#include "platform/host_double/host_double.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>

namespace kiv_host {

namespace {

template <class F>
void Resolve(void* handle, const char* name, F& slot, std::vector<std::string>& missing) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) missing.emplace_back(name);
  slot = reinterpret_cast<F>(symbol);
}

}  // namespace

const std::vector<std::string>& ExportNames() {
  static const std::vector<std::string> names = {
      "export_Init",
      "export_Destroy",
      "export_IsInitialized",
      "export_GetPluginMode",
      "export_RegisterPointSourceUniqueID",
      "export_UnregisterPointSourceUniqueID",
      "export_GetPointSourceDefaultParameterInfo",
      "export_RegisterLogCallback",
      "export_SetPluginLogLevel",
      "export_RegisterSourceCallback",
      "export_GetHeadposeRelativeEarPositions",
      "export_SetHeadpose",
      "export_Process",
      "export_SetAcousticSceneMapEnable",
      "export_SetAcousticSceneTransmissionDefault",
      "export_GetAcousticSceneTransmissionDefault",
      "export_SetAcousticSceneDispersionDefault",
      "export_GetAcousticSceneDispersionDefault",
      "export_SetAcousticSceneReverbDefault",
      "export_GetAcousticSceneReverbDefault",
      "export_ClearRaycasts",
      "export_InitializeRaycastRequests",
      "export_FillRaycastRequests",
      "export_SetRaycastResults",
      "export_SetPointSourceObstruction",
      "export_GetPropertyDefinition",
  };
  return names;
}

const std::vector<std::string>& AnalysisExportNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const char* suffix : {"AmbientSoundLevelDbfs", "UserVoicePresence", "UserVoiceLevelDbfs", "UserVoicePitch"}) {
      for (const char* prefix :
           {"export_StartTraitAnalysis_", "export_StopTraitAnalysis_", "export_IsTraitAvailable_",
            "export_GetTraitAnalysis_"}) {
        list.push_back(std::string(prefix) + suffix);
      }
    }
    for (const char* name : {"export_StartSpectralAnalysisMFCC", "export_StopSpectralAnalysisMFCC",
                             "export_IsSpectralAnalysisMFCC", "export_GetSpectralAnalysisMFCCSize",
                             "export_GetSpectralAnalysisMFCC"}) {
      list.emplace_back(name);
    }
    return list;
  }();
  return names;
}

const std::vector<std::string>& AnalysisCallbackNames() {
  static const std::vector<std::string> names = {
      "cbTraitAnalysisAmbientSoundLevelDbfs", "cbTraitAnalysisUserVoicePresence",
      "cbTraitAnalysisUserVoiceLevelDbfs",    "cbTraitAnalysisUserVoicePitch",
      "cbSpectralAnalysisMFCC",
  };
  return names;
}

namespace {

void ResolveAnalysis(void* handle, AnalysisExports& a, std::vector<std::string>& missing) {
  const std::vector<std::string>& n = AnalysisExportNames();
  const std::vector<std::string>& cb = AnalysisCallbackNames();
  size_t i = 0;
  for (size_t t = 0; t < 4; ++t) {
    Resolve(handle, n[i++].c_str(), a.trait[t].Start, missing);
    Resolve(handle, n[i++].c_str(), a.trait[t].Stop, missing);
    Resolve(handle, n[i++].c_str(), a.trait[t].IsAvailable, missing);
    Resolve(handle, n[i++].c_str(), a.trait[t].Get, missing);
    Resolve(handle, cb[t].c_str(), a.trait[t].Callback, missing);
  }
  Resolve(handle, n[i++].c_str(), a.StartMFCC, missing);
  Resolve(handle, n[i++].c_str(), a.StopMFCC, missing);
  Resolve(handle, n[i++].c_str(), a.IsMFCCAvailable, missing);
  Resolve(handle, n[i++].c_str(), a.GetMFCCSize, missing);
  Resolve(handle, n[i++].c_str(), a.GetMFCC, missing);
  Resolve(handle, cb[4].c_str(), a.MFCCCallback, missing);
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* message = dlerror();
    error_ = message != nullptr ? message : "dlopen failed";
    return;
  }
  Resolve(handle_, "UnityGetAudioEffectDefinitions", get_definitions_, missing_);
  const std::vector<std::string>& n = ExportNames();
  Exports& e = exports_;
  size_t i = 0;
  Resolve(handle_, n[i++].c_str(), e.Init, missing_);
  Resolve(handle_, n[i++].c_str(), e.Destroy, missing_);
  Resolve(handle_, n[i++].c_str(), e.IsInitialized, missing_);
  Resolve(handle_, n[i++].c_str(), e.GetPluginMode, missing_);
  Resolve(handle_, n[i++].c_str(), e.RegisterPointSourceUniqueID, missing_);
  Resolve(handle_, n[i++].c_str(), e.UnregisterPointSourceUniqueID, missing_);
  Resolve(handle_, n[i++].c_str(), e.GetPointSourceDefaultParameterInfo, missing_);
  Resolve(handle_, n[i++].c_str(), e.RegisterLogCallback, missing_);
  Resolve(handle_, n[i++].c_str(), e.SetPluginLogLevel, missing_);
  Resolve(handle_, n[i++].c_str(), e.RegisterSourceCallback, missing_);
  Resolve(handle_, n[i++].c_str(), e.GetHeadposeRelativeEarPositions, missing_);
  Resolve(handle_, n[i++].c_str(), e.SetHeadpose, missing_);
  Resolve(handle_, n[i++].c_str(), e.Process, missing_);
  Resolve(handle_, n[i++].c_str(), e.SetAcousticSceneMapEnable, missing_);
  Resolve(handle_, n[i++].c_str(), e.SetAcousticSceneTransmissionDefault, missing_);
  Resolve(handle_, n[i++].c_str(), e.GetAcousticSceneTransmissionDefault, missing_);
  Resolve(handle_, n[i++].c_str(), e.SetAcousticSceneDispersionDefault, missing_);
  Resolve(handle_, n[i++].c_str(), e.GetAcousticSceneDispersionDefault, missing_);
  Resolve(handle_, n[i++].c_str(), e.SetAcousticSceneReverbDefault, missing_);
  Resolve(handle_, n[i++].c_str(), e.GetAcousticSceneReverbDefault, missing_);
  Resolve(handle_, n[i++].c_str(), e.ClearRaycasts, missing_);
  Resolve(handle_, n[i++].c_str(), e.InitializeRaycastRequests, missing_);
  Resolve(handle_, n[i++].c_str(), e.FillRaycastRequests, missing_);
  Resolve(handle_, n[i++].c_str(), e.SetRaycastResults, missing_);
  Resolve(handle_, n[i++].c_str(), e.SetPointSourceObstruction, missing_);
  Resolve(handle_, n[i++].c_str(), e.GetPropertyDefinition, missing_);
  ResolveAnalysis(handle_, analysis_, missing_);
  if (!missing_.empty()) {
    error_ = "unresolved:";
    for (const std::string& name : missing_) error_ += " " + name;
  }
}

PluginLibrary::~PluginLibrary() { Close(); }

void* PluginLibrary::Symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

std::vector<HostAudioEffectDefinition*> PluginLibrary::Definitions() const {
  if (get_definitions_ == nullptr) return {};
  HostAudioEffectDefinition** list = nullptr;
  const int count = get_definitions_(&list);
  if (count <= 0 || list == nullptr) return {};
  return std::vector<HostAudioEffectDefinition*>(list, list + count);
}

HostAudioEffectDefinition* PluginLibrary::Definition(const std::string& name) const {
  for (HostAudioEffectDefinition* definition : Definitions()) {
    if (name == definition->name) return definition;
  }
  return nullptr;
}

int PluginLibrary::Close() {
  if (handle_ == nullptr) return 0;
  const int result = dlclose(handle_);
  handle_ = nullptr;
  exports_ = Exports{};
  analysis_ = AnalysisExports{};
  get_definitions_ = nullptr;
  return result;
}

EffectInstance::EffectInstance(const HostAudioEffectDefinition& definition, const HostConfig& config)
    : definition_(definition),
      state_storage_(std::max<size_t>(config.state_size, sizeof(HostAudioEffectState)), 0) {
  state_ = reinterpret_cast<HostAudioEffectState*>(state_storage_.data());
  state_->struct_size = config.state_size;
  state_->sample_rate = config.sample_rate;
  state_->dsp_buffer_length = config.dsp_buffer_length;
  state_->host_interface_version = config.host_version;
  state_->spatializer_data = config.spatializer_data ? &spatializer_data_ : nullptr;
  state_->ambisonic_data = config.ambisonic_data ? &ambisonic_data_ : nullptr;
  for (float* m : {spatializer_data_.source_matrix, spatializer_data_.listener_matrix,
                   ambisonic_data_.source_matrix, ambisonic_data_.listener_matrix}) {
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  }
  // The host's own values of the fields behind the callback slot.
  spatializer_data_.min_distance = 1.0f;
  spatializer_data_.max_distance = 500.0f;
  ambisonic_data_.ambisonic_out_channels = 2;
  ambisonic_data_.volume = 1.0f;
}

EffectInstance::~EffectInstance() {
  if (created_) Release();
}

int EffectInstance::Create() {
  const int result = definition_.create_callback(state_);
  created_ = true;
  return result;
}

int EffectInstance::Release() {
  created_ = false;
  return definition_.release_callback(state_);
}

int EffectInstance::Reset() { return definition_.reset_callback(state_); }

int EffectInstance::SetParameter(int index, float value) {
  return definition_.set_float_parameter_callback(state_, index, value);
}

float EffectInstance::GetParameter(int index, int* result) {
  float value = std::numeric_limits<float>::quiet_NaN();
  char text[64] = "unwritten";
  const int r = definition_.get_float_parameter_callback(state_, index, &value, text);
  if (result != nullptr) *result = r;
  return value;
}

int EffectInstance::GetFloatBuffer(const char* name, float* buffer, int numsamples) {
  return definition_.get_float_buffer_callback(state_, name, buffer, numsamples);
}

int EffectInstance::Process(const float* in, float* out, unsigned length, int inchannels, int outchannels) {
  return definition_.process_callback(state_, const_cast<float*>(in), out, length, inchannels, outchannels);
}

bool EffectInstance::HasDistanceCallback() const { return spatializer_data_.distance_attenuation_callback != nullptr; }

int EffectInstance::CallDistanceAttenuation(float distance, float attenuation_in, float* attenuation_out) {
  return spatializer_data_.distance_attenuation_callback(state_, distance, attenuation_in, attenuation_out);
}

void EffectInstance::SetSourcePosition(float x, float y, float z) {
  for (float* m : {spatializer_data_.source_matrix, ambisonic_data_.source_matrix}) {
    m[12] = x;
    m[13] = y;
    m[14] = z;
  }
}

void EffectInstance::SetSourceRotation(const float rows[3][3]) {
  for (float* m : {spatializer_data_.source_matrix, ambisonic_data_.source_matrix}) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r + 4 * c] = rows[r][c];
    }
  }
}

namespace {
std::mutex g_log_mutex;
std::vector<LogLine> g_log_lines;
}  // namespace

void CollectLog(PluginLogLevel level, const char* text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.push_back(LogLine{static_cast<int>(level), text != nullptr ? text : ""});
}

std::vector<LogLine> CollectedLogs() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log_lines;
}

void ClearCollectedLogs() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.clear();
}

size_t CountLogs(int level, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return static_cast<size_t>(std::count_if(g_log_lines.begin(), g_log_lines.end(), [&](const LogLine& line) {
    return line.level == level && line.text == text;
  }));
}

size_t CountLogsStartingWith(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return static_cast<size_t>(std::count_if(g_log_lines.begin(), g_log_lines.end(), [&](const LogLine& line) {
    return line.text.rfind(prefix, 0) == 0;
  }));
}

std::vector<float> InterleavedSine(unsigned frames, int channels, float frequency, float amplitude,
                                   unsigned start_frame, float sample_rate) {
  std::vector<float> block(static_cast<size_t>(frames) * channels);
  for (unsigned k = 0; k < frames; ++k) {
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(start_frame + k) / sample_rate;
    const float v = amplitude * static_cast<float>(std::sin(phase));
    for (int c = 0; c < channels; ++c) block[static_cast<size_t>(k) * channels + c] = v;
  }
  return block;
}

float ChannelRms(const std::vector<float>& block, int channels, int channel) {
  const size_t frames = block.size() / static_cast<size_t>(channels);
  if (frames == 0) return 0.0f;
  double sum = 0.0;
  for (size_t k = 0; k < frames; ++k) {
    const double v = block[k * channels + channel];
    sum += v * v;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(frames)));
}

bool AllFinite(const std::vector<float>& block) {
  return std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); });
}

float PeakMagnitude(const std::vector<float>& block) {
  float peak = 0.0f;
  for (float v : block) peak = std::max(peak, std::fabs(v));
  return peak;
}

}  // namespace kiv_host
