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

uint64_t SourceOf(const AmbisonicInstanceData& data) { return data.ambisonic_source_id.load(); }

// Creates the instance's source, world-locked. With the source turn held.
void CreateSource(PluginHub& hub, AmbisonicInstanceData& data) {
  uint64_t id = kInvalidSourceId;
  hub.CreateAmbisonicSource(&id);
  data.ambisonic_source_id.store(id);
  hub.SetAmbisonicSourceHeadRelative(id, false);
}

// 0 and a full buffer keep the source; an unknown identifier is forgotten; any
// other failure destroys the source first. With the source turn held.
void TakeAnswer(PluginHub& hub, AmbisonicInstanceData& data, QNResult result, bool buffer_not_ready_keeps) {
  if (result == QNResult_Ok || (buffer_not_ready_keeps && result == QNAudioResult_BufferNotReady)) return;
  if (result != QNAudioResult_HandleNotFound) hub.DestroyAmbisonicSource(SourceOf(data));
  data.ambisonic_source_id.store(kInvalidSourceId);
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
  float defaults[P_NUM] = {};
  InitParametersFromDefinitions(InternalRegisterEffectDefinition, defaults);
  for (int index = 0; index < P_NUM; ++index) data->p[index].store(defaults[index]);
  {
    PluginHubUse hub;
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
    const uint64_t id = SourceOf(*data);
    if (hub && id != kInvalidSourceId) hub->DestroyAmbisonicSource(id);
  }
  RemoveSource();
  delete data;
  state->effect_data = nullptr;
  return 0;
}

int ResetCallback(HostAudioEffectState* /*state*/) { return 0; }

int SetFloatParameterCallback(HostAudioEffectState* state, int index, float value) {
  AmbisonicInstanceData* data = InstanceOf(state);
  if (data == nullptr || index < 0 || index >= P_NUM) return 1;
  data->p[index].store(value);
  enum { kNothing, kDestroyed, kCreated } action = kNothing;
  uint64_t id = kInvalidSourceId;
  {
    PluginHubUse hub;
    if (!hub) return 0;
    if (index == P_GAIN) {
      id = SourceOf(*data);
      if (id != kInvalidSourceId) hub->SetAmbisonicSourceGain(id, value);
      return 0;
    }
    // Waits for the process block in flight, which may be changing the source too.
    SourceTurn turn(data->source_turn, SourceTurn::Mode::kWait);
    id = SourceOf(*data);
    const bool has_source = id != kInvalidSourceId;
    if (value > 0.0f) {
      if (!has_source) return 0;  // paused without a source: stays without one
      hub->DestroyAmbisonicSource(id);
      data->ambisonic_source_id.store(kInvalidSourceId);
      action = kDestroyed;
    } else if (!has_source) {
      CreateSource(*hub, *data);
      id = SourceOf(*data);
      action = kCreated;
    }
  }
  // Logged with no hub use held.
  if (action == kDestroyed) PluginLog(Debug, "Destroy Ambisonic Source:  %llu", static_cast<unsigned long long>(id));
  if (action == kCreated) PluginLog(Debug, "Create Ambisonic Source:  %llu", static_cast<unsigned long long>(id));
  return 0;
}

int GetFloatParameterCallback(HostAudioEffectState* state, int index, float* value, char* valuestr) {
  AmbisonicInstanceData* data = InstanceOf(state);
  if (data == nullptr || index < 0 || index >= P_NUM) return 1;
  if (value != nullptr) *value = data->p[index].load();
  if (valuestr != nullptr) valuestr[0] = '\0';
  return 0;
}

int GetFloatBufferCallback(HostAudioEffectState* /*state*/, const char* /*name*/, float* /*buffer*/,
                           int /*numsamples*/) {
  return 0;
}

int ProcessCallback(HostAudioEffectState* state, float* in, float* out, unsigned length, int inchannels,
                    int outchannels) {
  std::lock_guard<std::mutex> lock(GetGlobalPluginHubInstanceMutex());
  AmbisonicInstanceData* data = InstanceOf(state);
  if (data == nullptr) {
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }
  SourceTurn turn(data->source_turn, SourceTurn::Mode::kTry);
  if (!turn) {
    // A pause or resume is changing the source right now: this block is not handed over.
    WriteSilence(out, length, outchannels);
    return 0;
  }
  PluginHub* hub = GetGlobalPluginHubInstance();
  if (!IsHostCompatible(state) || hub == nullptr || state->ambisonic_data == nullptr) {
    // The source, if any, is forgotten, not destroyed.
    data->ambisonic_source_id.store(kInvalidSourceId);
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

  if (SourceOf(*data) == kInvalidSourceId) {
    CreateSource(*hub, *data);
    PluginLog(Debug, "CreateAmbisonicSource (Process):  %llu", static_cast<unsigned long long>(SourceOf(*data)));
  }

  const QNQuaternionf rotation = OrientSourceMatrix(state->ambisonic_data->source_matrix);
  TakeAnswer(*hub, *data, hub->SetAmbisonicSourceRotation(SourceOf(*data), rotation),
             /*buffer_not_ready_keeps=*/false);
  TakeAnswer(*hub, *data, hub->ProcessAmbisonicSourceInput(SourceOf(*data), in),
             /*buffer_not_ready_keeps=*/true);
  WriteSilence(out, length, outchannels);
  return 0;
}

}  // namespace Ambisonic
