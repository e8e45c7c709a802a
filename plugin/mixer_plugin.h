#pragma once
// The "KIV Mixer" effect, placed on a mixer group: it writes the group's left
// channel into the point source the scripts registered under its "ID" key and
// outputs silence. It owns no source.
#include <atomic>
#include <vector>

#include "platform/host_audio_plugin.h"

namespace Mixer {

enum Param : int {
  P_ID = 0,
  P_NUM = 1,
};

// The "ID" parameter is atomic: the host may set it while a block is processed.
// The channel buffers belong to the process callback.
struct MixerInstanceData {
  std::atomic<float> p[P_NUM] = {};
  std::vector<float> left;
  std::vector<float> right;
};

// Allocates and registers the one parameter; returns 1.
int InternalRegisterEffectDefinition(HostAudioEffectDefinition& definition);

int CreateCallback(HostAudioEffectState* state);
int ReleaseCallback(HostAudioEffectState* state);
int ResetCallback(HostAudioEffectState* state);
int ProcessCallback(HostAudioEffectState* state, float* in, float* out, unsigned length, int inchannels,
                    int outchannels);
int SetFloatParameterCallback(HostAudioEffectState* state, int index, float value);
int GetFloatParameterCallback(HostAudioEffectState* state, int index, float* value, char* valuestr);
int GetFloatBufferCallback(HostAudioEffectState* state, const char* name, float* buffer, int numsamples);

}  // namespace Mixer
