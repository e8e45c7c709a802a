#pragma once
// The "KIV Spatializer" effect, one instance per audio source of the host: it
// hands the source's audio, position and orientation to a point source of the
// plug-in hub and outputs silence. Also the definition entry point the host
// calls to learn the three effects.
#include <atomic>
#include <cstdint>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "platform/host_audio_plugin.h"
#include "plugin/effect_source_turn.h"
#include "plugin/plugin_exporter.h"

extern "C" {
// Stores the address of the array of effect definitions ("KIV Spatializer",
// "KIV Ambisonic", "KIV Mixer") through `definitions` and returns their number.
// The table is built by the first call and the same one is returned afterwards.
KIV_EXPORT int UnityGetAudioEffectDefinitions(HostAudioEffectDefinition*** definitions);
}

namespace Spatializer {

// Parameter indexes.
enum Param : int {
  P_LISTENER_PLUGIN = 0,
  P_ID = 1,
  P_BILLBOARDING = 2,
  P_SEND_TO_MIXER_GROUP = 3,
  P_OVERRIDE_3D = 4,
  P_MIN_DISTANCE = 5,
  P_MAX_DISTANCE = 6,
  P_ROLLOFF = 7,
  P_OMNIDIRECTIONAL = 8,
  P_INNER_ANGLE = 9,
  P_OUTER_ANGLE = 10,
  P_OUTER_GAIN = 11,  // 11 to 14: main, lf, mf, hf
  P_GAIN = 15,
  P_OBSTRUCTION_OVERRIDE = 16,  // 16 to 19
  P_DIRECT_LEVEL = 20,          // 20 to 23
  P_INDIRECT_LEVEL = 24,        // 24 to 27
  P_REFLECTIONS_SEND_LEVEL = 28,  // 28 to 31, kept only
  P_DISPERSION_SEND_LEVEL = 32,   // 32 to 35
  P_REVERB_SEND_LEVEL = 36,       // 36 to 39
  P_CPU_USAGE = 40,
  P_PAUSED = 41,
  P_NUM = 42,
};

// One instance's record. The host may call the instance's callbacks on several
// threads at once, so every field another callback reads is atomic:
// - `p` and the two flags are written by the set-parameter callback (and the
//   identifier parameter with the source) and read by all of them;
// - `point_source_id` is read by every callback but changed only by the holder
//   of the instance's source turn (`source_turn`, see effect_source_turn.h):
//   the process callback for its block, or the "Paused" setter;
// - the channel buffers belong to the process callback.
// Records handed to the hub are built from the parameters on each call.
struct SpatializerInstanceData {
  std::atomic<float> p[P_NUM] = {};
  // Channel buffers of the host's block length at creation.
  std::vector<float> left;
  std::vector<float> right;
  std::atomic<bool> override3D{false};
  std::atomic<bool> omnidirectional{false};
  std::atomic<uint64_t> point_source_id{Ondrel::KIV3::kInvalidSourceId};
  Ondrel::KIV3::SourceTurn::Flag source_turn;
};

// Allocates the definition's 42 parameter records, registers them and marks the
// definition as a spatializer; returns 42.
int InternalRegisterEffectDefinition(HostAudioEffectDefinition& definition);

int CreateCallback(HostAudioEffectState* state);
int ReleaseCallback(HostAudioEffectState* state);
int ResetCallback(HostAudioEffectState* state);
int ProcessCallback(HostAudioEffectState* state, float* in, float* out, unsigned length, int inchannels,
                    int outchannels);
int SetFloatParameterCallback(HostAudioEffectState* state, int index, float value);
int GetFloatParameterCallback(HostAudioEffectState* state, int index, float* value, char* valuestr);
int GetFloatBufferCallback(HostAudioEffectState* state, const char* name, float* buffer, int numsamples);
int DistanceAttenuationCallback(HostAudioEffectState* state, float distanceIn, float attenuationIn,
                                float* attenuationOut);

}  // namespace Spatializer
