#pragma once
// The platform's audio service library, libaudio.ondrel.so.
//
// Conventions of every call:
// - The result is a signed 32-bit QNResult (0 for success, names in
//   core/spatial_utilities.h); sound and analysis handles are unsigned 64-bit.
// - Outputs are valid only when a call returns 0. The library keeps none of the
//   records a caller passes in; it copies what it needs during the call.
// - Callbacks are called on the library's own threads.
// - Records are native little-endian with 32-bit floats. The spatial records are
//   the program's own (core/, acoustics/), whose layout is the one the library
//   expects; the records below are the library's alone.
// - Memory the library hands out (acoustic-map bytes, ray-cast request arrays)
//   is allocated with the global allocation function ::operator new(size) and
//   belongs to the caller, who releases it with the global ::operator delete.
#include <cstddef>
#include <cstdint>

#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"
#include "core/vec3.h"

// ---------------------------------------------------------------------------
// Library records

// Format of a buffered-output sound: six unsigned 32-bit words.
struct SoundFormat {
  uint32_t channel_count;
  uint32_t sample_rate;
  uint32_t bits_per_sample;
  uint32_t valid_bits;
  uint32_t reserved;  // always 0
  uint32_t layout;    // QNAudioChannelLayout_Mono or QNAudioChannelLayout_Ambisonic
};
static_assert(sizeof(SoundFormat) == 24);
static_assert(offsetof(SoundFormat, channel_count) == 0);
static_assert(offsetof(SoundFormat, sample_rate) == 4);
static_assert(offsetof(SoundFormat, bits_per_sample) == 8);
static_assert(offsetof(SoundFormat, valid_bits) == 12);
static_assert(offsetof(SoundFormat, reserved) == 16);
static_assert(offsetof(SoundFormat, layout) == 20);

inline constexpr uint32_t QNAudioChannelLayout_Mono = 0;
inline constexpr uint32_t QNAudioChannelLayout_Ambisonic = 1;  // four-channel first order

// The buffer a sound's data-needed callback fills: `size` bytes at `data`,
// lent by the library between QNAudioGetOutputBuffer and QNAudioReleaseOutputBuffer.
struct QNAudioOutputBuffer {
  uint8_t* data;
  uint32_t size;
};
static_assert(sizeof(QNAudioOutputBuffer) == 16);
static_assert(offsetof(QNAudioOutputBuffer, data) == 0);
static_assert(offsetof(QNAudioOutputBuffer, size) == 8);

// One leg of one image of one source for the application to test against its
// geometry; 48-byte stride.
struct QNAudioRaycastRequest {
  uint64_t source_id;
  uint64_t image_id;
  uint32_t leg_index;
  Ondrel::KIV3::QNVec3f ray_start;
  Ondrel::KIV3::QNVec3f ray_end;
  uint32_t reserved;  // carries nothing
};
static_assert(sizeof(QNAudioRaycastRequest) == 48);
static_assert(offsetof(QNAudioRaycastRequest, source_id) == 0);
static_assert(offsetof(QNAudioRaycastRequest, image_id) == 8);
static_assert(offsetof(QNAudioRaycastRequest, leg_index) == 16);
static_assert(offsetof(QNAudioRaycastRequest, ray_start) == 20);
static_assert(offsetof(QNAudioRaycastRequest, ray_end) == 32);
static_assert(offsetof(QNAudioRaycastRequest, reserved) == 44);
static_assert(sizeof(Ondrel::KIV3::Ray) == 2 * sizeof(Ondrel::KIV3::QNVec3f));

// The answer to one request: the request's first 44 bytes, then the leg's
// obstruction; 64-byte stride.
struct QNAudioRaycastResult {
  uint64_t source_id;
  uint64_t image_id;
  uint32_t leg_index;
  Ondrel::KIV3::QNVec3f ray_start;
  Ondrel::KIV3::QNVec3f ray_end;
  Ondrel::KIV3::Obstruction obstruction;
  uint32_t reserved;  // carries nothing
};
static_assert(sizeof(QNAudioRaycastResult) == 64);
static_assert(offsetof(QNAudioRaycastResult, source_id) == 0);
static_assert(offsetof(QNAudioRaycastResult, image_id) == 8);
static_assert(offsetof(QNAudioRaycastResult, leg_index) == 16);
static_assert(offsetof(QNAudioRaycastResult, ray_start) == 20);
static_assert(offsetof(QNAudioRaycastResult, ray_end) == 32);
static_assert(offsetof(QNAudioRaycastResult, obstruction) == 44);
static_assert(offsetof(QNAudioRaycastResult, obstruction) + offsetof(Ondrel::KIV3::Obstruction, hit_point) == 48);
static_assert(offsetof(QNAudioRaycastResult, reserved) == 60);

enum QNAudioTraitAnalysisTarget : int32_t {
  QNAudioTraitAnalysisTarget_AmbientSoundLevelDbfs = 0,
  QNAudioTraitAnalysisTarget_UserVoicePresence = 1,
  QNAudioTraitAnalysisTarget_UserVoiceLevelDbfs = 2,
  QNAudioTraitAnalysisTarget_UserVoicePitch = 3,
};
static_assert(sizeof(QNAudioTraitAnalysisTarget) == 4);

enum QNAudioSpectralAnalysisTarget : int32_t {
  QNAudioSpectralAnalysisTarget_MFCC = 0,
};
static_assert(sizeof(QNAudioSpectralAnalysisTarget) == 4);

// A spectral result: outer_count runs of inner_count consecutive floats.
struct QNAudioSpectralAnalysis {
  float* data;
  uint32_t inner_count;
  uint32_t outer_count;
};
static_assert(sizeof(QNAudioSpectralAnalysis) == 16);
static_assert(offsetof(QNAudioSpectralAnalysis, data) == 0);
static_assert(offsetof(QNAudioSpectralAnalysis, inner_count) == 8);
static_assert(offsetof(QNAudioSpectralAnalysis, outer_count) == 12);

// Layout of the program's records as the library reads and writes them.
static_assert(sizeof(Ondrel::KIV3::MultibandLevel) == 16);
static_assert(offsetof(Ondrel::KIV3::MultibandLevel, gain) == 0);
static_assert(offsetof(Ondrel::KIV3::MultibandLevel, lf) == 4);
static_assert(offsetof(Ondrel::KIV3::MultibandLevel, mf) == 8);
static_assert(offsetof(Ondrel::KIV3::MultibandLevel, hf) == 12);
static_assert(sizeof(Ondrel::KIV3::Obstruction) == 16);
static_assert(offsetof(Ondrel::KIV3::Obstruction, factor) == 0);
static_assert(offsetof(Ondrel::KIV3::Obstruction, hit_point) == 4);
static_assert(sizeof(Ondrel::KIV3::DistanceProperties) == 12);
static_assert(offsetof(Ondrel::KIV3::DistanceProperties, min_distance) == 0);
static_assert(offsetof(Ondrel::KIV3::DistanceProperties, max_distance) == 4);
static_assert(offsetof(Ondrel::KIV3::DistanceProperties, rolloff_factor) == 8);
static_assert(sizeof(Ondrel::KIV3::DualConeRadiationProperties) == 24);
static_assert(offsetof(Ondrel::KIV3::DualConeRadiationProperties, inner_span_degrees) == 0);
static_assert(offsetof(Ondrel::KIV3::DualConeRadiationProperties, outer_span_degrees) == 4);
static_assert(offsetof(Ondrel::KIV3::DualConeRadiationProperties, outer_gain) == 8);
static_assert(sizeof(Ondrel::KIV3::DispersionProperties) == 20);
static_assert(offsetof(Ondrel::KIV3::DispersionProperties, gain) == 0);
static_assert(offsetof(Ondrel::KIV3::DispersionProperties, preDelay) == 16);
static_assert(sizeof(Ondrel::KIV3::ReverbProperties) == 32);
static_assert(offsetof(Ondrel::KIV3::ReverbProperties, gain) == 0);
static_assert(offsetof(Ondrel::KIV3::ReverbProperties, preDelay) == 16);
static_assert(offsetof(Ondrel::KIV3::ReverbProperties, decayTime) == 20);
static_assert(offsetof(Ondrel::KIV3::ReverbProperties, decayTimeLFRatio) == 24);
static_assert(offsetof(Ondrel::KIV3::ReverbProperties, decayTimeHFRatio) == 28);
static_assert(sizeof(Ondrel::KIV3::QNVec3f) == 12);
static_assert(sizeof(Ondrel::KIV3::QNQuaternionf) == 16);
static_assert(offsetof(Ondrel::KIV3::QNQuaternionf, w) == 12);

extern "C" {

// ---------------------------------------------------------------------------
// Callbacks

// A buffered-output sound needs data: the callee takes the sound's buffer with
// QNAudioGetOutputBuffer, fills all of it and hands it back with
// QNAudioReleaseOutputBuffer. `context` is the one given at creation.
typedef void (*QNAudioDataNeededCallback)(uint64_t handle, void* context);

// A new value of a running trait analysis.
typedef void (*QNAudioTraitAnalysisCallback)(uint64_t handle, QNAudioTraitAnalysisTarget target, float value,
                                             void* context);

// A new result of a running spectral analysis. `result.data` is valid only
// during the call; a callee that keeps the values copies them.
typedef void (*QNAudioSpectralAnalysisCallback)(uint64_t handle, QNAudioSpectralAnalysisTarget target,
                                                QNAudioSpectralAnalysis result, void* context);

// ---------------------------------------------------------------------------
// Buffered output

// Buffer requirements of a buffered-output sound with the given channel count
// and sample rate at the given playback rate (1.0 for normal speed). Each
// output pointer may be null; `out_min_buffer_bytes` receives the byte size of
// one pull of such a sound.
Ondrel::KIV3::QNResult QNAudioGetBufferedOutputDefaults(uint32_t channel_count, uint32_t sample_rate,
                                                        float playback_rate, uint32_t* out_frames_per_buffer,
                                                        uint32_t* out_buffer_count, uint32_t* out_min_buffer_bytes);

// Creates a sound that pulls `buffer_bytes` bytes per data-needed callback.
Ondrel::KIV3::QNResult QNAudioCreateSoundWithBufferedOutput(const SoundFormat* format, uint32_t buffer_bytes,
                                                            QNAudioDataNeededCallback callback, void* context,
                                                            uint64_t* out_handle);
Ondrel::KIV3::QNResult QNAudioStartSound(uint64_t handle);
Ondrel::KIV3::QNResult QNAudioStopSound(uint64_t handle);
// Once this returns, the sound's data-needed callback is not called again.
Ondrel::KIV3::QNResult QNAudioDestroySound(uint64_t handle);

Ondrel::KIV3::QNResult QNAudioGetOutputBuffer(uint64_t handle, QNAudioOutputBuffer* out_buf);
Ondrel::KIV3::QNResult QNAudioReleaseOutputBuffer(uint64_t handle);

// ---------------------------------------------------------------------------
// Sound parameters. `channel` is the sound's channel; the plug-in passes 0.

Ondrel::KIV3::QNResult QNAudioSetSoundVolumeLinear(uint64_t handle, float volume);
Ondrel::KIV3::QNResult QNAudioGetSoundVolumeLinear(uint64_t handle, float* out_volume);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundEnable(uint64_t handle, bool enable);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundHeadRelative(uint64_t handle, bool head_relative);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundHeadRelative(uint64_t handle, bool* out_head_relative);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundPosition(uint64_t handle, uint32_t channel,
                                                      const Ondrel::KIV3::QNVec3f* position);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundPosition(uint64_t handle, uint32_t channel,
                                                      Ondrel::KIV3::QNVec3f* out_position);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundDirection(uint64_t handle, uint32_t channel,
                                                       const Ondrel::KIV3::QNQuaternionf* direction);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundDirection(uint64_t handle, uint32_t channel,
                                                       Ondrel::KIV3::QNQuaternionf* out_direction);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundBillboarding(uint64_t handle, bool billboarding);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundBillboarding(uint64_t handle, bool* out_billboarding);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundObstruction(uint64_t handle, uint32_t channel,
                                                         const Ondrel::KIV3::Obstruction* left_ear,
                                                         const Ondrel::KIV3::Obstruction* right_ear);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundObstruction(uint64_t handle, uint32_t channel,
                                                         Ondrel::KIV3::Obstruction* out_left_ear,
                                                         Ondrel::KIV3::Obstruction* out_right_ear);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundObstructionOverride(uint64_t handle,
                                                                 const Ondrel::KIV3::MultibandLevel* level);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundObstructionOverride(uint64_t handle,
                                                                 Ondrel::KIV3::MultibandLevel* out_level);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundDistanceAttenuation(uint64_t handle, uint32_t channel,
                                                                 const Ondrel::KIV3::DistanceProperties* distance);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundDistanceAttenuation(uint64_t handle, uint32_t channel,
                                                                 Ondrel::KIV3::DistanceProperties* out_distance);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundRadiation(uint64_t handle, uint32_t channel,
                                                       const Ondrel::KIV3::DualConeRadiationProperties* radiation);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundRadiation(uint64_t handle, uint32_t channel,
                                                       Ondrel::KIV3::DualConeRadiationProperties* out_radiation);

Ondrel::KIV3::QNResult QNAudioSetSpatialSoundDirectLevel(uint64_t handle, uint32_t channel,
                                                         const Ondrel::KIV3::MultibandLevel* level);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundDirectLevel(uint64_t handle, uint32_t channel,
                                                         Ondrel::KIV3::MultibandLevel* out_level);
Ondrel::KIV3::QNResult QNAudioSetSpatialSoundIndirectLevel(uint64_t handle, uint32_t channel,
                                                           const Ondrel::KIV3::MultibandLevel* level);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundIndirectLevel(uint64_t handle, uint32_t channel,
                                                           Ondrel::KIV3::MultibandLevel* out_level);
Ondrel::KIV3::QNResult QNAudioSetSpatialSoundDispersionSendLevel(uint64_t handle, uint32_t channel,
                                                                 const Ondrel::KIV3::MultibandLevel* level);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundDispersionSendLevel(uint64_t handle, uint32_t channel,
                                                                 Ondrel::KIV3::MultibandLevel* out_level);
Ondrel::KIV3::QNResult QNAudioSetSpatialSoundReverbSendLevel(uint64_t handle, uint32_t channel,
                                                             const Ondrel::KIV3::MultibandLevel* level);
Ondrel::KIV3::QNResult QNAudioGetSpatialSoundReverbSendLevel(uint64_t handle, uint32_t channel,
                                                             Ondrel::KIV3::MultibandLevel* out_level);

// ---------------------------------------------------------------------------
// Acoustic scene

Ondrel::KIV3::QNResult QNAudioSetAcousticSceneMapEnable(bool enable);
Ondrel::KIV3::QNResult QNAudioGetAcousticSceneMapEnable(bool* out_enable);
Ondrel::KIV3::QNResult QNAudioSetAcousticSceneTransmissionDefault(const Ondrel::KIV3::MultibandLevel* transmission);
Ondrel::KIV3::QNResult QNAudioGetAcousticSceneTransmissionDefault(Ondrel::KIV3::MultibandLevel* out_transmission);
Ondrel::KIV3::QNResult QNAudioSetAcousticSceneDispersionDefault(const Ondrel::KIV3::DispersionProperties* dispersion);
Ondrel::KIV3::QNResult QNAudioGetAcousticSceneDispersionDefault(Ondrel::KIV3::DispersionProperties* out_dispersion);
Ondrel::KIV3::QNResult QNAudioSetAcousticSceneReverbDefault(const Ondrel::KIV3::ReverbProperties* reverb);
Ondrel::KIV3::QNResult QNAudioGetAcousticSceneReverbDefault(Ondrel::KIV3::ReverbProperties* out_reverb);
Ondrel::KIV3::QNResult QNAudioResetAcousticScene(void);

// The current acoustic map when its version differs from `known_version`. On 0
// `*out_version` holds the current version; when that differs from the known
// one, `*out_data` points to `*out_size` bytes of the map. Whatever `*out_data`
// points to afterwards belongs to the caller (::operator delete).
Ondrel::KIV3::QNResult QNAudioGetChangedAcousticMap(uint32_t known_version, uint8_t** out_data, uint32_t* out_size,
                                                    uint32_t* out_version);

// Constant text naming a result code; never null.
const char* QNAudioGetResultString(Ondrel::KIV3::QNResult result);

// ---------------------------------------------------------------------------
// Ray casts

// The pending requests as an array of `*out_count` records that belongs to the
// caller (::operator delete); null when there are none.
Ondrel::KIV3::QNResult QNAudioGetSpatialRaycastRequests(QNAudioRaycastRequest** out_requests, uint32_t* out_count);
// `results` may be null when `count` is 0.
Ondrel::KIV3::QNResult QNAudioSetSpatialRaycastResults(const QNAudioRaycastResult* results, uint32_t count);

// ---------------------------------------------------------------------------
// Microphone analysis

Ondrel::KIV3::QNResult QNAudioBeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget target,
                                                               QNAudioTraitAnalysisCallback callback, void* context,
                                                               uint64_t* out_handle);
Ondrel::KIV3::QNResult QNAudioGetTraitAnalysis(uint64_t handle, float* out_value);
// Once this returns, the analysis's callback is not called again.
Ondrel::KIV3::QNResult QNAudioEndTraitAnalysis(uint64_t handle);

Ondrel::KIV3::QNResult QNAudioBeginSpectralAnalysisFromMicCapture(QNAudioSpectralAnalysisTarget target,
                                                                  QNAudioSpectralAnalysisCallback callback,
                                                                  void* context, uint64_t* out_handle);
// `out_result->data` points into the library's storage, valid until the
// analysis's next result.
Ondrel::KIV3::QNResult QNAudioGetSpectralAnalysis(uint64_t handle, QNAudioSpectralAnalysis* out_result);
Ondrel::KIV3::QNResult QNAudioEndSpectralAnalysis(uint64_t handle);

}  // extern "C"
