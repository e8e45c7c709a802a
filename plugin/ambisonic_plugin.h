#pragma once
// The "KIV Ambisonic" effect: each instance owns an ambisonic source of the
// plug-in hub and hands it every block of first-order input (W, Y, Z, X
// interleaved) with the rotation of the host's source matrix; it outputs silence.
#include <cstdint>

#include "acoustics/propagation_records.h"
#include "platform/host_audio_plugin.h"

namespace Ambisonic {

enum Param : int {
  P_GAIN = 0,
  P_PAUSED = 1,
  P_NUM = 2,
};

struct AmbisonicInstanceData {
  uint64_t ambisonic_source_id = Ondrel::KIV3::kInvalidSourceId;
  float p[P_NUM] = {};
};

// Allocates and registers the two parameters and marks the definition as an
// ambisonic decoder; returns 2.
int InternalRegisterEffectDefinition(HostAudioEffectDefinition& definition);

int CreateCallback(HostAudioEffectState* state);
int ReleaseCallback(HostAudioEffectState* state);
int ResetCallback(HostAudioEffectState* state);
int ProcessCallback(HostAudioEffectState* state, float* in, float* out, unsigned length, int inchannels,
                    int outchannels);
int SetFloatParameterCallback(HostAudioEffectState* state, int index, float value);
int GetFloatParameterCallback(HostAudioEffectState* state, int index, float* value, char* valuestr);
int GetFloatBufferCallback(HostAudioEffectState* state, const char* name, float* buffer, int numsamples);

}  // namespace Ambisonic
