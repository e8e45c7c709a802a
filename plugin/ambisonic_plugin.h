#pragma once
// The "KIV Ambisonic" effect: each instance owns an ambisonic source of the
// plug-in hub and hands it every block of first-order input (W, Y, Z, X
// interleaved) with the rotation of the host's source matrix; it outputs silence.
#include <atomic>
#include <cstdint>

#include "acoustics/propagation_records.h"
#include "platform/host_audio_plugin.h"
#include "plugin/effect_source_turn.h"

namespace Ambisonic {

enum Param : int {
  P_GAIN = 0,
  P_PAUSED = 1,
  P_NUM = 2,
};

// One instance's record, shared by callbacks that the host may call on several
// threads at once: the parameters are atomic, and the identifier, read by every
// callback, is changed only by the holder of the instance's source turn
// (effect_source_turn.h): the process callback for its block, or the "Paused"
// setter.
struct AmbisonicInstanceData {
  std::atomic<uint64_t> ambisonic_source_id{Ondrel::KIV3::kInvalidSourceId};
  std::atomic<float> p[P_NUM] = {};
  Ondrel::KIV3::SourceTurn::Flag source_turn;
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
