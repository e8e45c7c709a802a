#include "plugin/microphone_analysis.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/plugin_logging.h"
#include "core/spatial_utilities.h"
#include "plugin/plugin_boundary.h"
#include "plugin/plugin_hub.h"

namespace Ondrel::KIV3 {

namespace {

// The newest results of one analysis, oldest first, in a fixed ring of
// kAnalysisQueueLength slots: appending never allocates. Everything that
// leaves the ring (a dropped or cleared entry) is destroyed after the mutex
// is released, so a callback waits at most for a few moves.
template <typename T>
class AnalysisQueue {
 public:
  constexpr AnalysisQueue() = default;

  // Appends `entry`. When the queue was full the oldest entry is dropped: it is
  // handed back in `entry` and the result is true.
  bool Push(T& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == kLength) {
      std::swap(slots_[head_], entry);
      head_ = (head_ + 1) % kLength;
      return true;
    }
    std::swap(slots_[(head_ + count_) % kLength], entry);
    ++count_;
    return false;
  }

  bool HasEntry() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_ > 0;
  }

  // Moves the oldest entry into `out`; false when the queue is empty.
  bool PopOldest(T* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return PopOldestLocked(out);
  }

  void Clear() {
    std::array<T, kLength> old{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ClearLocked(old);
    }
  }

 protected:
  static constexpr size_t kLength = static_cast<size_t>(kAnalysisQueueLength);

  bool PopOldestLocked(T* out) {
    if (count_ == 0) return false;
    std::swap(*out, slots_[head_]);
    head_ = (head_ + 1) % kLength;
    --count_;
    return true;
  }
  void ClearLocked(std::array<T, kLength>& old) {
    std::swap(old, slots_);
    head_ = 0;
    count_ = 0;
  }
  const T* OldestLocked() const { return count_ > 0 ? &slots_[head_] : nullptr; }

  std::mutex mutex_;
  std::array<T, kLength> slots_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

// One MFCC result: `outer_count` runs of `inner_count` floats. `values` holds
// all of them when both counts, taken as signed 32-bit values, are above 0, and
// is empty otherwise.
struct SpectralResult {
  uint32_t inner_count = 0;
  uint32_t outer_count = 0;
  std::vector<float> values;
};

bool HasValues(uint32_t inner_count, uint32_t outer_count) {
  return static_cast<int32_t>(inner_count) > 0 && static_cast<int32_t>(outer_count) > 0;
}

// The MFCC queue also remembers the size its size query reported last, which
// is the size the scripts made room for.
class SpectralQueue : public AnalysisQueue<SpectralResult> {
 public:
  constexpr SpectralQueue() = default;

  // Counts of the oldest result; false when the queue is empty.
  bool ReportOldestSize(uint32_t* inner_count, uint32_t* outer_count) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SpectralResult* oldest = OldestLocked();
    if (oldest == nullptr) return false;
    *inner_count = oldest->inner_count;
    *outer_count = oldest->outer_count;
    reported_ = true;
    reportedInner_ = oldest->inner_count;
    reportedOuter_ = oldest->outer_count;
    return true;
  }

  enum class Take { kEmpty, kSizeNotReported, kTaken };
  // Moves the oldest result into `out` when it carries no values or has the
  // size reported last; otherwise leaves it queued.
  Take TakeOldest(SpectralResult* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SpectralResult* oldest = OldestLocked();
    if (oldest == nullptr) return Take::kEmpty;
    if (HasValues(oldest->inner_count, oldest->outer_count) &&
        (!reported_ || oldest->inner_count != reportedInner_ || oldest->outer_count != reportedOuter_)) {
      *out = SpectralResult{oldest->inner_count, oldest->outer_count, {}};
      return Take::kSizeNotReported;
    }
    PopOldestLocked(out);
    return Take::kTaken;
  }

  // Empties the queue and forgets the reported size.
  void Clear() {
    std::array<SpectralResult, kLength> old{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ClearLocked(old);
      reported_ = false;
    }
  }

 private:
  bool reported_ = false;
  uint32_t reportedInner_ = 0;
  uint32_t reportedOuter_ = 0;
};

// Process-wide analysis state: constant-initialised, so it exists before any
// static initialiser or platform callback can run.
constinit AnalysisQueue<float> m_ASLDValues;
constinit AnalysisQueue<float> m_UVPValues;
constinit AnalysisQueue<float> m_UVLDValues;
constinit AnalysisQueue<float> m_UVPitchValues;
constinit SpectralQueue m_MFCCValues;

constinit std::atomic<bool> m_isASLDStarted{false};
constinit std::atomic<bool> m_isUVPStarted{false};
constinit std::atomic<bool> m_isUVLDStarted{false};
constinit std::atomic<bool> m_isUVPitchStarted{false};
constinit std::atomic<bool> m_isMFCCStarted{false};

struct TraitAnalysis {
  QNAudioTraitAnalysisTarget target;
  AnalysisQueue<float>& values;
  std::atomic<bool>& started;
  QNAudioTraitAnalysisCallback callback;
  const char* fullMessage;
  const char* resultLine;  // printf format with one %f
};

// Writes one standard-error line of the analysis; never while a queue mutex is held.
void WriteStderr(const char* text) { std::fputs(text, stderr); }

QNResult StartTrait(const TraitAnalysis& a) {
  PluginHubUse hub;
  if (!hub) {
    if (a.target == QNAudioTraitAnalysisTarget_UserVoicePresence) WriteStderr("ANALYSIS: NO Instance!!\n");
    return QNResult_UnspecifiedFailure;
  }
  const QNResult result = hub->BeginTraitAnalysisFromMicCapture(a.target, a.callback, nullptr);
  if (result != QNResult_Ok) {
    a.started.store(false);
    return result;
  }
  // Values left from an earlier run go before the scripts can read the queue.
  a.values.Clear();
  a.started.store(true);
  return QNResult_Ok;
}

// With the flag set the hub's end runs as for any stop. With the flag clear an
// analysis the hub still has running (a refused second start clears the flag but
// leaves the first one running) is ended too, so a stop always stops it; with
// nothing running the stop stays silent and returns 0.
template <typename End, typename EndIfRunning, typename Queue>
QNResult StopAnalysis(std::atomic<bool>& started, Queue& values, End end, EndIfRunning endIfRunning) {
  PluginHubUse hub;
  if (hub) {
    const QNResult result = started.load() ? end(*hub) : endIfRunning(*hub);
    if (result != QNResult_Ok) {
      started.store(false);
      return result;
    }
    values.Clear();
  }
  started.store(false);
  return QNResult_Ok;
}

QNResult StopTrait(const TraitAnalysis& a) {
  return StopAnalysis(
      a.started, a.values, [&](PluginHub& hub) { return hub.EndTraitAnalysis(a.target); },
      [&](PluginHub& hub) { return hub.EndTraitAnalysisIfRunning(a.target); });
}

template <typename Queue>
QNResult IsAvailable(std::atomic<bool>& started, Queue& values, bool* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  *out = started.load() && values.HasEntry();
  return QNResult_Ok;
}

QNResult GetTrait(const TraitAnalysis& a, float* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  if (!a.started.load()) return QNAudioResult_OperationUnavailable;
  float value = 0.0f;
  if (!a.values.PopOldest(&value)) return QNAudioResult_OperationUnavailable;
  *out = value;
  return QNResult_Ok;
}

void TraitCallback(const TraitAnalysis& a, float value) noexcept {
  float entry = value;
  const bool dropped = a.values.Push(entry);
  if (dropped) WriteStderr(a.fullMessage);
  std::fprintf(stderr, a.resultLine, static_cast<double>(value));
}

}  // namespace

}  // namespace Ondrel::KIV3

using namespace Ondrel::KIV3;

namespace {

const TraitAnalysis kAmbientSoundLevel{QNAudioTraitAnalysisTarget_AmbientSoundLevelDbfs,
                                       m_ASLDValues,
                                       m_isASLDStarted,
                                       cbTraitAnalysisAmbientSoundLevelDbfs,
                                       "ANALYSIS: ASLD buffer full!!\n",
                                       "ANALYSIS: Ambient Sound Level Dbfs Callback result %f\n"};
const TraitAnalysis kUserVoicePresence{QNAudioTraitAnalysisTarget_UserVoicePresence,
                                       m_UVPValues,
                                       m_isUVPStarted,
                                       cbTraitAnalysisUserVoicePresence,
                                       "ANALYSIS: UVP buffer full!!\n",
                                       "ANALYSIS: User Voice Presence Callback result %f\n"};
const TraitAnalysis kUserVoiceLevel{QNAudioTraitAnalysisTarget_UserVoiceLevelDbfs,
                                    m_UVLDValues,
                                    m_isUVLDStarted,
                                    cbTraitAnalysisUserVoiceLevelDbfs,
                                    "ANALYSIS: UVLD buffer full!!\n",
                                    "ANALYSIS: User Voice Level Callback result %f\n"};
const TraitAnalysis kUserVoicePitch{QNAudioTraitAnalysisTarget_UserVoicePitch,
                                    m_UVPitchValues,
                                    m_isUVPitchStarted,
                                    cbTraitAnalysisUserVoicePitch,
                                    "ANALYSIS: UVPitch buffer full!!\n",
                                    "ANALYSIS: User Voice Pitch Callback result %f\n"};

}  // namespace

extern "C" {

// Every export runs behind the plug-in's boundary (plugin_boundary.h).
#define KIV_TRAIT_EXPORTS(Suffix, analysis)                                                                  \
  int32_t export_StartTraitAnalysis_##Suffix() {                                                            \
    return CallExportAtBoundary("export_StartTraitAnalysis_" #Suffix, [] { return StartTrait(analysis); }); \
  }                                                                                                          \
  int32_t export_StopTraitAnalysis_##Suffix() {                                                             \
    return CallExportAtBoundary("export_StopTraitAnalysis_" #Suffix, [] { return StopTrait(analysis); });   \
  }                                                                                                          \
  int32_t export_IsTraitAvailable_##Suffix(bool* out) {                                                     \
    return CallExportAtBoundary("export_IsTraitAvailable_" #Suffix,                                         \
                                [&] { return IsAvailable(analysis.started, analysis.values, out); });       \
  }                                                                                                          \
  int32_t export_GetTraitAnalysis_##Suffix(float* out) {                                                    \
    return CallExportAtBoundary("export_GetTraitAnalysis_" #Suffix, [&] { return GetTrait(analysis, out); }); \
  }

KIV_TRAIT_EXPORTS(AmbientSoundLevelDbfs, kAmbientSoundLevel)
KIV_TRAIT_EXPORTS(UserVoicePresence, kUserVoicePresence)
KIV_TRAIT_EXPORTS(UserVoiceLevelDbfs, kUserVoiceLevel)
KIV_TRAIT_EXPORTS(UserVoicePitch, kUserVoicePitch)

#undef KIV_TRAIT_EXPORTS

namespace {

QNResult StartMFCC() {
  PluginHubUse hub;
  if (!hub) return QNResult_UnspecifiedFailure;
  const QNResult result =
      hub->BeginSpectralAnalysisFromMicCapture(QNAudioSpectralAnalysisTarget_MFCC, cbSpectralAnalysisMFCC, nullptr);
  if (result != QNResult_Ok) {
    m_isMFCCStarted.store(false);
    return result;
  }
  m_MFCCValues.Clear();
  m_isMFCCStarted.store(true);
  return QNResult_Ok;
}

QNResult StopMFCC() {
  return StopAnalysis(
      m_isMFCCStarted, m_MFCCValues,
      [](PluginHub& hub) { return hub.EndSpectralAnalysis(QNAudioSpectralAnalysisTarget_MFCC); },
      [](PluginHub& hub) { return hub.EndSpectralAnalysisIfRunning(QNAudioSpectralAnalysisTarget_MFCC); });
}

QNResult GetMFCCSize(int32_t* first, int32_t* second) {
  if (first == nullptr || second == nullptr) return QNResult_InvalidParam;
  if (!m_isMFCCStarted.load()) return QNAudioResult_OperationUnavailable;
  uint32_t inner = 0;
  uint32_t outer = 0;
  if (!m_MFCCValues.ReportOldestSize(&inner, &outer)) return QNAudioResult_OperationUnavailable;
  *first = static_cast<int32_t>(outer);
  *second = static_cast<int32_t>(inner);
  return QNResult_Ok;
}

QNResult GetMFCC(float* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  if (!m_isMFCCStarted.load()) return QNAudioResult_OperationUnavailable;
  SpectralResult taken;
  switch (m_MFCCValues.TakeOldest(&taken)) {
    case SpectralQueue::Take::kEmpty:
      return QNAudioResult_OperationUnavailable;
    case SpectralQueue::Take::kSizeNotReported:
      PluginLog(Warning,
                "MFCC result of %d x %d values not copied: its size was not reported by "
                "export_GetSpectralAnalysisMFCCSize",
                static_cast<int32_t>(taken.outer_count), static_cast<int32_t>(taken.inner_count));
      return QNAudioResult_OperationUnavailable;
    case SpectralQueue::Take::kTaken:
      break;
  }
  // The callback stored exactly inner × outer values for such a result, none otherwise.
  if (!taken.values.empty()) std::memcpy(out, taken.values.data(), taken.values.size() * sizeof(float));
  return QNResult_Ok;
}

}  // namespace

int32_t export_StartSpectralAnalysisMFCC() {
  return CallExportAtBoundary("export_StartSpectralAnalysisMFCC", StartMFCC);
}

int32_t export_StopSpectralAnalysisMFCC() { return CallExportAtBoundary("export_StopSpectralAnalysisMFCC", StopMFCC); }

int32_t export_IsSpectralAnalysisMFCC(bool* out) {
  return CallExportAtBoundary("export_IsSpectralAnalysisMFCC",
                              [&] { return IsAvailable(m_isMFCCStarted, m_MFCCValues, out); });
}

int32_t export_GetSpectralAnalysisMFCCSize(int32_t* first, int32_t* second) {
  return CallExportAtBoundary("export_GetSpectralAnalysisMFCCSize", [&] { return GetMFCCSize(first, second); });
}

int32_t export_GetSpectralAnalysisMFCC(float* out) {
  return CallExportAtBoundary("export_GetSpectralAnalysisMFCC", [&] { return GetMFCC(out); });
}

void cbTraitAnalysisAmbientSoundLevelDbfs(uint64_t, QNAudioTraitAnalysisTarget, float value, void*) noexcept {
  TraitCallback(kAmbientSoundLevel, value);
}

void cbTraitAnalysisUserVoicePresence(uint64_t, QNAudioTraitAnalysisTarget, float value, void*) noexcept {
  TraitCallback(kUserVoicePresence, value);
}

void cbTraitAnalysisUserVoiceLevelDbfs(uint64_t, QNAudioTraitAnalysisTarget, float value, void*) noexcept {
  TraitCallback(kUserVoiceLevel, value);
}

void cbTraitAnalysisUserVoicePitch(uint64_t, QNAudioTraitAnalysisTarget, float value, void*) noexcept {
  TraitCallback(kUserVoicePitch, value);
}

void cbSpectralAnalysisMFCC(uint64_t, QNAudioSpectralAnalysisTarget, QNAudioSpectralAnalysis result,
                            void*) noexcept {
  SpectralResult entry;
  entry.inner_count = result.inner_count;
  entry.outer_count = result.outer_count;
  if (HasValues(result.inner_count, result.outer_count)) {
    // Both counts are below 2^31, so the product fits in 64 bits.
    const uint64_t count = uint64_t{result.inner_count} * uint64_t{result.outer_count};
    if (count > kMaxSpectralAnalysisValues) {
      WriteStderr("ANALYSIS: MFCC result dropped: too many values!!\n");
      return;
    }
    if (result.data == nullptr) {
      WriteStderr("ANALYSIS: MFCC result dropped: no data!!\n");
      return;
    }
    try {
      entry.values.assign(result.data, result.data + count);
    } catch (...) {  // std::bad_alloc, or std::length_error from the vector
      WriteStderr("ANALYSIS: MFCC result dropped: out of memory!!\n");
      return;
    }
  }
  const bool dropped = m_MFCCValues.Push(entry);
  if (dropped) WriteStderr("ANALYSIS: MFCC buffer full!!\n");
  // `entry` now holds the dropped result, freed here after the queue's mutex.
}

}  // extern "C"
