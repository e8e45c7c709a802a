#pragma once
// Microphone analysis for the application's scripts: four traits (ambient sound
// level, user voice presence, user voice level, user voice pitch) and the MFCC
// spectra of the user's voice, all computed by the platform's audio service.
//
// The scripts start and stop each analysis and poll its latest results. The
// platform reports results through the cb* callbacks below, on its own threads;
// each callback appends to its analysis's queue, which keeps the two newest
// results (a third drops the oldest). A started flag per analysis (set between
// a successful start and the next stop) decides whether the scripts can read
// the queue. Queues and flags are process-wide and outlive any hub.
//
// Locks: one mutex per queue, innermost, held only to move entries in or out;
// the callbacks write their standard-error lines and the exports their log
// lines after releasing it. The hub's analysis mutex (plugin_hub_analysis.cpp)
// is held across the platform's begin, get and end; no callback takes it.
#include <cstdint>

#include "platform/qn_audio.h"
#include "plugin/plugin_exporter.h"

namespace Ondrel::KIV3 {

// Results each queue keeps at most.
inline constexpr int kAnalysisQueueLength = 2;

// Largest MFCC result (inner count × outer count floats) a callback takes; a
// larger one is dropped unread as a bad count.
inline constexpr uint64_t kMaxSpectralAnalysisValues = uint64_t{1} << 20;

}  // namespace Ondrel::KIV3

extern "C" {

// Trait analyses: start (no hub: 4), stop, availability (a value is queued and
// the analysis is started) and the oldest queued value (0x9E11000D when none).
KIV_EXPORT int32_t export_StartTraitAnalysis_AmbientSoundLevelDbfs();
KIV_EXPORT int32_t export_StopTraitAnalysis_AmbientSoundLevelDbfs();
KIV_EXPORT int32_t export_IsTraitAvailable_AmbientSoundLevelDbfs(bool* out);
KIV_EXPORT int32_t export_GetTraitAnalysis_AmbientSoundLevelDbfs(float* out);

KIV_EXPORT int32_t export_StartTraitAnalysis_UserVoicePresence();
KIV_EXPORT int32_t export_StopTraitAnalysis_UserVoicePresence();
KIV_EXPORT int32_t export_IsTraitAvailable_UserVoicePresence(bool* out);
KIV_EXPORT int32_t export_GetTraitAnalysis_UserVoicePresence(float* out);

KIV_EXPORT int32_t export_StartTraitAnalysis_UserVoiceLevelDbfs();
KIV_EXPORT int32_t export_StopTraitAnalysis_UserVoiceLevelDbfs();
KIV_EXPORT int32_t export_IsTraitAvailable_UserVoiceLevelDbfs(bool* out);
KIV_EXPORT int32_t export_GetTraitAnalysis_UserVoiceLevelDbfs(float* out);

KIV_EXPORT int32_t export_StartTraitAnalysis_UserVoicePitch();
KIV_EXPORT int32_t export_StopTraitAnalysis_UserVoicePitch();
KIV_EXPORT int32_t export_IsTraitAvailable_UserVoicePitch(bool* out);
KIV_EXPORT int32_t export_GetTraitAnalysis_UserVoicePitch(float* out);

// MFCC analysis. The size function reports the oldest result's outer count
// (`first`) and inner count (`second`) and leaves it queued; the getter removes
// the oldest result and copies its inner × outer floats to `out`, but only when
// that result has the size the size function reported last (otherwise
// 0x9E11000D and the result stays queued), so `out` always has room for it.
KIV_EXPORT int32_t export_StartSpectralAnalysisMFCC();
KIV_EXPORT int32_t export_StopSpectralAnalysisMFCC();
KIV_EXPORT int32_t export_IsSpectralAnalysisMFCC(bool* out);
KIV_EXPORT int32_t export_GetSpectralAnalysisMFCCSize(int32_t* first, int32_t* second);
KIV_EXPORT int32_t export_GetSpectralAnalysisMFCC(float* out);

// The platform's callbacks. They ignore the handle, target and context.
KIV_EXPORT void cbTraitAnalysisAmbientSoundLevelDbfs(uint64_t handle, QNAudioTraitAnalysisTarget target, float value,
                                                     void* context) noexcept;
KIV_EXPORT void cbTraitAnalysisUserVoicePresence(uint64_t handle, QNAudioTraitAnalysisTarget target, float value,
                                                 void* context) noexcept;
KIV_EXPORT void cbTraitAnalysisUserVoiceLevelDbfs(uint64_t handle, QNAudioTraitAnalysisTarget target, float value,
                                                  void* context) noexcept;
KIV_EXPORT void cbTraitAnalysisUserVoicePitch(uint64_t handle, QNAudioTraitAnalysisTarget target, float value,
                                              void* context) noexcept;
// Takes its own copy of the result's floats. A result whose counts (as signed
// 32-bit values) are not both above 0 is queued without values; one with more
// than kMaxSpectralAnalysisValues floats, a null data pointer, or whose copy
// cannot be allocated is dropped with a standard-error line.
KIV_EXPORT void cbSpectralAnalysisMFCC(uint64_t handle, QNAudioSpectralAnalysisTarget target,
                                       QNAudioSpectralAnalysis result, void* context) noexcept;

}  // extern "C"
