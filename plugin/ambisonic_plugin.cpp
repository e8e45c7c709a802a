/*
 * Feeds the host's ambisonic blocks to a hub source tied to each effect instance. Creation
 * allocates the instance, fills its parameters and tries to make the source; processing makes one
 * if it is missing, then sends rotation and samples. The source identifier is the state the
 * callbacks share, and kInvalidSourceId marks an instance that has no source. Parameter changes,
 * creation and release reach the hub through a PluginHubUse, while processing locks the global
 * mutex itself.
 */
#include "plugin/ambisonic_plugin.h"

#include <mutex>

#include "core/plugin_logging.h"
#include "core/spatial_utilities.h"
#include "plugin/plugin_exporter.h"
#include "plugin/plugin_hub.h"
#include "plugin/plugin_utils.h"

using namespace Ondrel::KIV3;

namespace Ambisonic {

namespace {

// First-order input: W, Y, Z, X.
constexpr int kAmbisonicChannels = 4;

AmbisonicInstanceData* InstanceOf(HostAudioEffectState* state) {
  return state != nullptr ? state->GetEffectData<AmbisonicInstanceData>() : nullptr;
}

// Creates the instance's source, world-locked.
void CreateSource(PluginHub& hub, AmbisonicInstanceData& data) {
  hub.CreateAmbisonicSource(&data.ambisonic_source_id);
  hub.SetAmbisonicSourceHeadRelative(data.ambisonic_source_id, false);
}

// 0 and a full buffer keep the source; an unknown identifier is forgotten; any
// other failure destroys the source first.
void TakeAnswer(PluginHub& hub, AmbisonicInstanceData& data, QNResult result, bool buffer_not_ready_keeps) {
  // A full buffer is tolerated only for sample input; the same answer to a rotation call falls
  // through and drops the source.
  if (result == QNResult_Ok || (buffer_not_ready_keeps && result == QNAudioResult_BufferNotReady)) return;
  if (result != QNAudioResult_HandleNotFound) hub.DestroyAmbisonicSource(data.ambisonic_source_id);
  // Clearing the identifier makes the next processed block create a fresh source.
  data.ambisonic_source_id = kInvalidSourceId;
}

}  // namespace

int InternalRegisterEffectDefinition(HostAudioEffectDefinition& definition) {
  definition.parameter_definitions = new HostAudioParameterDefinition[P_NUM]();
  RegisterParameter(definition, "Gain", "", 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, P_GAIN, "Gain");
  RegisterParameter(definition, "Paused", "", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, P_PAUSED, "");
  definition.parameter_count = P_NUM;
  // OR-ed in, so flags already set on the definition survive.
  definition.flags |= kHostAudioEffectFlag_IsAmbisonicDecoder;
  return P_NUM;
}

int CreateCallback(HostAudioEffectState* state) {
  if (state == nullptr) return 1;
  auto* data = new AmbisonicInstanceData();
  state->effect_data = data;
  // Starting values come from the same definitions the host gets, so defaults are written in one
  // place.
  InitParametersFromDefinitions(InternalRegisterEffectDefinition, data->p);
  {
    PluginHubUse hub;
    // Having no hub is not a failure: the identifier stays kInvalidSourceId and ProcessCallback
    // creates the source later.
    if (hub) CreateSource(*hub, *data);
  }
  // Outside every hub use: the source callback may call the exports.
  AddSource();
  return 0;
}

int ReleaseCallback(HostAudioEffectState* state) {
  AmbisonicInstanceData* data = InstanceOf(state);
  if (data == nullptr) return 1;
  {
    PluginHubUse hub;
    if (hub && data->ambisonic_source_id != kInvalidSourceId) hub->DestroyAmbisonicSource(data->ambisonic_source_id);
  }
  // Balances the AddSource of CreateCallback, again after the hub use has ended.
  RemoveSource();
  delete data;
  // With the pointer cleared, a repeated release returns 1 above instead of deleting twice or
  // calling RemoveSource again.
  state->effect_data = nullptr;
  return 0;
}

int ResetCallback(HostAudioEffectState* /*state*/) { return 0; }

int SetFloatParameterCallback(HostAudioEffectState* state, int index, float value) {
  AmbisonicInstanceData* data = InstanceOf(state);
  if (data == nullptr || index < 0 || index >= P_NUM) return 1;
  // Stored before the hub is looked for, so the value can be read back even when there is no hub.
  data->p[index] = value;
  PluginHubUse hub;
  if (!hub) return 0;
  const bool has_source = data->ambisonic_source_id != kInvalidSourceId;
  if (index == P_GAIN) {
    if (has_source) hub->SetAmbisonicSourceGain(data->ambisonic_source_id, value);
    return 0;
  }
  // Anything above zero counts as paused, so 0.5 destroys the source just as 1 does, while 0 takes
  // the branch that creates one.
  if (value > 0.0f) {
    if (!has_source) return 0;  // paused without a source: stays without one
    hub->DestroyAmbisonicSource(data->ambisonic_source_id);
    PluginLog(Debug, "Destroy Ambisonic Source:  %llu", static_cast<unsigned long long>(data->ambisonic_source_id));
    // Cleared last, because the destroy call and the log line still need the old identifier.
    data->ambisonic_source_id = kInvalidSourceId;
  } else if (!has_source) {
    CreateSource(*hub, *data);
    PluginLog(Debug, "Create Ambisonic Source:  %llu", static_cast<unsigned long long>(data->ambisonic_source_id));
  }
  return 0;
}

int GetFloatParameterCallback(HostAudioEffectState* state, int index, float* value, char* valuestr) {
  AmbisonicInstanceData* data = InstanceOf(state);
  if (data == nullptr || index < 0 || index >= P_NUM) return 1;
  // Either output may be null; the caller then gets just the other one.
  if (value != nullptr) *value = data->p[index];
  if (valuestr != nullptr) valuestr[0] = '\0';
  return 0;
}

int GetFloatBufferCallback(HostAudioEffectState* /*state*/, const char* /*name*/, float* /*buffer*/,
                           int /*numsamples*/) {
  return 0;
}

int ProcessCallback(HostAudioEffectState* state, float* in, float* out, unsigned length, int inchannels,
                    int outchannels) {
  // Held until return, so the raw hub pointer fetched below is obtained and used under one lock.
  std::lock_guard<std::mutex> lock(GetGlobalPluginHubInstanceMutex());
  AmbisonicInstanceData* data = InstanceOf(state);
  PluginHub* hub = GetGlobalPluginHubInstance();
  // The order matters: a null state gives null data, which ends the test before state is
  // dereferenced.
  if (data == nullptr || !IsHostCompatible(state) || hub == nullptr || state->ambisonic_data == nullptr) {
    // The source, if any, is forgotten, not destroyed.
    if (data != nullptr) data->ambisonic_source_id = kInvalidSourceId;
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }
  // The renderer reads exactly its block length of four-channel frames: a block
  // of another shape is passed through and the source kept for the next one
  // (forgetting it would leave it, unreachable, in the renderer).
  if (in == nullptr || out == nullptr || inchannels != kAmbisonicChannels || outchannels <= 0 ||
      length != GetGlobalPluginBlockLength()) {
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }

  // The source can be missing because CreateCallback found no hub or an earlier block dropped it.
  if (data->ambisonic_source_id == kInvalidSourceId) {
    CreateSource(*hub, *data);
    PluginLog(Debug, "CreateAmbisonicSource (Process):  %llu",
              static_cast<unsigned long long>(data->ambisonic_source_id));
  }

  // Rotation is sent before the samples, so the hub has this block's orientation when its input
  // arrives.
  const QNQuaternionf rotation = OrientSourceMatrix(state->ambisonic_data->source_matrix);
  TakeAnswer(*hub, *data, hub->SetAmbisonicSourceRotation(data->ambisonic_source_id, rotation),
             /*buffer_not_ready_keeps=*/false);
  TakeAnswer(*hub, *data, hub->ProcessAmbisonicSourceInput(data->ambisonic_source_id, in),
             /*buffer_not_ready_keeps=*/true);
  // Written whatever the two hub calls answered, unlike the early exits, which pass the input
  // through.
  WriteSilence(out, length, outchannels);
  return 0;
}

}  // namespace Ambisonic
