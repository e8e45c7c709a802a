/*
 * Feeds one channel of a stereo group to a hub source chosen by a single float parameter. Creation
 * hangs a heap record on the host state, the parameter, buffer and process callbacks fetch it
 * through InstanceOf, and release deletes it. The setter stores the key atomically and the process
 * callback loads it for each block it hands over, so a new key applies without recreating the
 * instance.
 */
#include "plugin/mixer_plugin.h"

#include <cstring>
#include <mutex>

#include "plugin/plugin_exporter.h"
#include "plugin/plugin_hub.h"
#include "plugin/plugin_utils.h"

using namespace Ondrel::KIV3;

namespace Mixer {

namespace {

MixerInstanceData* InstanceOf(HostAudioEffectState* state) {
  return state != nullptr ? state->GetEffectData<MixerInstanceData>() : nullptr;
}

}  // namespace

int InternalRegisterEffectDefinition(HostAudioEffectDefinition& definition) {
  definition.parameter_definitions = new HostAudioParameterDefinition[P_NUM]();
  RegisterParameter(definition, "ID", "", 0.0f, 3.4028235e38f, 1.0f, 1.0f, 1.0f, P_ID, "ID");
  definition.parameter_count = P_NUM;
  return P_NUM;
}

int CreateCallback(HostAudioEffectState* state) {
  if (state == nullptr) return 1;
  auto* data = new MixerInstanceData();
  state->effect_data = data;
  // Sized once here: the process callback does not grow these buffers and passes longer blocks
  // through.
  data->left.assign(EffectBufferFrames(state->dsp_buffer_length), 0.0f);
  data->right.assign(EffectBufferFrames(state->dsp_buffer_length), 0.0f);
  float defaults[P_NUM] = {};
  InitParametersFromDefinitions(InternalRegisterEffectDefinition, defaults);
  data->p[P_ID].store(defaults[P_ID]);
  return 0;
}

int ReleaseCallback(HostAudioEffectState* state) {
  MixerInstanceData* data = InstanceOf(state);
  if (data == nullptr) return 1;
  delete data;
  // Cleared so that a repeated release finds no record and returns 1 instead of deleting twice.
  state->effect_data = nullptr;
  return 0;
}

int ResetCallback(HostAudioEffectState* /*state*/) { return 0; }

int SetFloatParameterCallback(HostAudioEffectState* state, int index, float value) {
  MixerInstanceData* data = InstanceOf(state);
  if (data == nullptr || index != P_ID) return 1;
  data->p[P_ID].store(value);
  return 0;
}

int GetFloatParameterCallback(HostAudioEffectState* state, int index, float* value, char* valuestr) {
  MixerInstanceData* data = InstanceOf(state);
  if (data == nullptr || index != P_ID) return 1;
  if (value != nullptr) *value = data->p[P_ID].load();
  if (valuestr != nullptr) valuestr[0] = '\0';
  return 0;
}

// Fills only the first element, whatever numsamples is, and returns 0 even when nothing was
// written.
int GetFloatBufferCallback(HostAudioEffectState* state, const char* name, float* buffer, int numsamples) {
  MixerInstanceData* data = InstanceOf(state);
  if (data != nullptr && name != nullptr && buffer != nullptr && numsamples > 0 && std::strcmp(name, "ID") == 0) {
    buffer[0] = data->p[P_ID].load();
  }
  return 0;
}

int ProcessCallback(HostAudioEffectState* state, float* in, float* out, unsigned length, int inchannels,
                    int outchannels) {
  // Taken before the hub pointer is fetched and held through the write, so the pointer is never
  // used outside the lock.
  std::lock_guard<std::mutex> lock(GetGlobalPluginHubInstanceMutex());
  MixerInstanceData* data = InstanceOf(state);
  PluginHub* hub = GetGlobalPluginHubInstance();
  // The renderer takes exactly its block length from the channel buffer.
  if (data == nullptr || inchannels != 2 || outchannels != 2 || hub == nullptr || !IsHostCompatible(state) ||
      in == nullptr || out == nullptr || length != GetGlobalPluginBlockLength() || length > data->left.size()) {
    // With a plug-in block length of 1024, for example, a call with 512 frames ends here and hands
    // nothing to the hub.
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }
  float* channels[2] = {data->left.data(), data->right.data()};
  // Both channels are split out, but only the left buffer goes on to the hub.
  DeinterleaveAudio(in, channels, static_cast<int32_t>(length), 2);
  hub->WritePointSourceInput(FindPointSourceID(data->p[P_ID].load()), data->left.data());
  WriteSilence(out, length, 2);
  return 0;
}

}  // namespace Mixer
