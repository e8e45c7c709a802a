// The hub's microphone-analysis operations: it begins and ends the platform's
// analyses and keeps their handles per target.
//
// The analysis mutex is held for the whole of each operation, the platform call
// included, so two concurrent starts of one target cannot both begin it. No
// analysis callback touches the handle maps, so holding the mutex across the
// platform's end (which waits for a callback in flight) cannot block one. The
// log lines are chosen under the mutex and written after it is released: the
// application's log callback may call straight back into the analysis exports.
#include <map>
#include <mutex>

#include "core/plugin_logging.h"
#include "plugin/plugin_hub.h"

namespace Ondrel::KIV3 {

namespace {

struct AnalysisTexts {
  const char* alreadyRunning;
  const char* beginDisabled;
  const char* getBeforeBegin;
  const char* getDisabled;
  const char* endBeforeBegin;
  const char* endDisabled;
  const char* endFailedPrefix;  // followed by the handle and " to INVALID!!"
  const char* disabling;
};

constexpr AnalysisTexts kTraitTexts{
    "Trait analysis already running, first call End before reinitiating analysis",
    "Trait analysis disabled due to previous error!!",
    "Trait analysis requested before analysis begun",
    "Trait analysis disabled due to previous error!!",
    "End Trait Analysis called before analysis begun",
    "Trait analysis disabled due to previous error!!",
    "Error ending trait analysis - setting handle: ",
    "Disabling this trait analysis until app is restarted!!",
};

constexpr AnalysisTexts kSpectralTexts{
    "Spectral analysis already running, first call End before reinitiating analysis",
    "Spectral analysis disabled due to previous error!!",
    "Spectral analysis requested before analysis begun",
    "Spectral Analysis disabled due to previous error!!",
    "End Spectral Analysis called before analysis begun",
    "Spectral Analysis disabled due to previous error!!",
    "Error ending spectral analysis - setting handle: ",
    "Disabling this spectral analysis until app is restarted!!",
};

constexpr uint64_t kDisabled = PluginHub::kDisabledAnalysisHandle;

QNResult Refuse(const char* text) {
  PluginLog(Error, "%s", text);
  return QNAudioResult_OperationUnavailable;
}

template <typename Target, typename BeginFn>
QNResult BeginAnalysis(std::mutex& mutex, std::map<Target, uint64_t>& handles, Target target,
                       const AnalysisTexts& texts, BeginFn begin) {
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = handles.find(target);
    if (it != handles.end()) {
      refusal = it->second == kDisabled ? texts.beginDisabled : texts.alreadyRunning;
    } else {
      uint64_t handle = 0;
      const QNResult result = begin(&handle);
      if (result != QNResult_Ok) return result;
      handles.emplace(target, handle);
      return QNResult_Ok;
    }
  }
  return Refuse(refusal);
}

template <typename Target, typename Out, typename GetFn>
QNResult GetAnalysis(std::mutex& mutex, const std::map<Target, uint64_t>& handles, Target target,
                     const AnalysisTexts& texts, Out* out, GetFn get) {
  if (out == nullptr) return QNResult_InvalidParam;
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = handles.find(target);
    if (it == handles.end()) {
      refusal = texts.getBeforeBegin;
    } else if (it->second == kDisabled) {
      refusal = texts.getDisabled;
    } else {
      return get(it->second, out);
    }
  }
  return Refuse(refusal);
}

// `onlyIfRunning`: a target without a running analysis (never begun, ended or
// disabled) is not refused but answered with 0, without a log line.
template <typename Target, typename EndFn>
QNResult EndAnalysis(std::mutex& mutex, std::map<Target, uint64_t>& handles, Target target,
                     const AnalysisTexts& texts, bool onlyIfRunning, EndFn end) {
  const char* refusal = nullptr;
  uint64_t failedHandle = 0;
  QNResult result = QNResult_Ok;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = handles.find(target);
    if (it == handles.end() || it->second == kDisabled) {
      if (onlyIfRunning) return QNResult_Ok;
      refusal = it == handles.end() ? texts.endBeforeBegin : texts.endDisabled;
    } else {
      result = end(it->second);
      if (result == QNResult_Ok) {
        handles.erase(it);
        return QNResult_Ok;
      }
      // The platform may still run it; the handle is no longer trusted.
      failedHandle = it->second;
      it->second = kDisabled;
    }
  }
  if (refusal != nullptr) return Refuse(refusal);
  PluginLog(Error, "%s%llu to INVALID!!", texts.endFailedPrefix, static_cast<unsigned long long>(failedHandle));
  PluginLog(Error, "%s", texts.disabling);
  return result;
}

}  // namespace

QNResult PluginHub::BeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget target,
                                                     QNAudioTraitAnalysisCallback callback, void* context) {
  return BeginAnalysis(analysisMutex, traitAnalysisHandles, target, kTraitTexts, [&](uint64_t* handle) {
    return QNAudioBeginTraitAnalysisFromMicCapture(target, callback, context, handle);
  });
}

QNResult PluginHub::GetTraitAnalysis(QNAudioTraitAnalysisTarget target, float* value) {
  return GetAnalysis(analysisMutex, traitAnalysisHandles, target, kTraitTexts, value,
                     [](uint64_t handle, float* out) { return QNAudioGetTraitAnalysis(handle, out); });
}

QNResult PluginHub::EndTraitAnalysis(QNAudioTraitAnalysisTarget target) {
  return EndAnalysis(analysisMutex, traitAnalysisHandles, target, kTraitTexts, false,
                     [](uint64_t handle) { return QNAudioEndTraitAnalysis(handle); });
}

QNResult PluginHub::EndTraitAnalysisIfRunning(QNAudioTraitAnalysisTarget target) {
  return EndAnalysis(analysisMutex, traitAnalysisHandles, target, kTraitTexts, true,
                     [](uint64_t handle) { return QNAudioEndTraitAnalysis(handle); });
}

QNResult PluginHub::BeginSpectralAnalysisFromMicCapture(QNAudioSpectralAnalysisTarget target,
                                                        QNAudioSpectralAnalysisCallback callback, void* context) {
  return BeginAnalysis(analysisMutex, spectralAnalysisHandles, target, kSpectralTexts, [&](uint64_t* handle) {
    return QNAudioBeginSpectralAnalysisFromMicCapture(target, callback, context, handle);
  });
}

QNResult PluginHub::GetSpectralAnalysis(QNAudioSpectralAnalysisTarget target, QNAudioSpectralAnalysis* result) {
  return GetAnalysis(
      analysisMutex, spectralAnalysisHandles, target, kSpectralTexts, result,
      [](uint64_t handle, QNAudioSpectralAnalysis* out) { return QNAudioGetSpectralAnalysis(handle, out); });
}

QNResult PluginHub::EndSpectralAnalysis(QNAudioSpectralAnalysisTarget target) {
  return EndAnalysis(analysisMutex, spectralAnalysisHandles, target, kSpectralTexts, false,
                     [](uint64_t handle) { return QNAudioEndSpectralAnalysis(handle); });
}

QNResult PluginHub::EndSpectralAnalysisIfRunning(QNAudioSpectralAnalysisTarget target) {
  return EndAnalysis(analysisMutex, spectralAnalysisHandles, target, kSpectralTexts, true,
                     [](uint64_t handle) { return QNAudioEndSpectralAnalysis(handle); });
}

}  // namespace Ondrel::KIV3
