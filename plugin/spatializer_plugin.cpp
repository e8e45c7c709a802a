/*
 * Gives the host a table of three audio effects and implements the spatializer, which ties an
 * effect instance to a point source in a hub shared by the whole library. The host reads the
 * table, creates instances, sets parameters and processes blocks; parameters are stored and, where
 * they concern the source, passed to the hub, and a usable block sends the source's pose and its
 * left channel there. An instance can outlive a hub, so its source id may be invalid until a later
 * block renews it. The hub is reached under its mutex or a PluginHubUse, while AddSource and the
 * hub's destruction must happen outside such a use.
 */
#include "plugin/spatializer_plugin.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/plugin_logging.h"
#include "core/spatial_utilities.h"
#include "plugin/ambisonic_plugin.h"
#include "plugin/mixer_plugin.h"
#include "plugin/plugin_hub.h"
#include "plugin/plugin_property_definitions.h"
#include "plugin/plugin_utils.h"

using namespace Ondrel::KIV3;

namespace {

// ---------------------------------------------------------------------------
// Effect definition table

constexpr int kMaxEffectDefinitions = 256;
constexpr uint32_t kPluginVersion = 0x010000;

// Fixed arrays, because `pointers` holds the addresses of elements in `definitions` and the host
// receives them; a container that grows would move the records.
struct EffectDefinitionTable {
  HostAudioEffectDefinition definitions[kMaxEffectDefinitions];
  HostAudioEffectDefinition* pointers[kMaxEffectDefinitions];
  int count;

  // The table lives as long as the library; its parameter records go with it
  // when the library is unloaded.
  ~EffectDefinitionTable() {
    for (int i = 0; i < count; ++i) FreeParameterDefinitions(definitions[i]);
  }
};

EffectDefinitionTable g_effectDefinitions{};
std::once_flag g_effectDefinitionsBuilt;

// Filled by position in BuildEffectDefinitions. Create, release and reset share one signature, so
// swapping them there would still compile.
struct EffectCallbacks {
  HostAudioEffect_CreateCallback create;
  HostAudioEffect_ReleaseCallback release;
  HostAudioEffect_ResetCallback reset;
  HostAudioEffect_ProcessCallback process;
  HostAudioEffect_SetFloatParameterCallback set_float_parameter;
  HostAudioEffect_GetFloatParameterCallback get_float_parameter;
  HostAudioEffect_GetFloatBufferCallback get_float_buffer;
};

void DeclareEffect(const char* name, const EffectCallbacks& callbacks,
                   HostAudioRegisterEffectDefinitionFunc register_definition) {
  EffectDefinitionTable& table = g_effectDefinitions;
  if (table.count >= kMaxEffectDefinitions) return;
  HostAudioEffectDefinition& definition = table.definitions[table.count];
  // Has to come before register_definition, which attaches the parameter array and may set flags
  // in this same record; clearing it later would lose both.
  std::memset(&definition, 0, sizeof definition);
  std::snprintf(definition.name, sizeof definition.name, "%s", name);
  definition.struct_size = kHostAudioEffectDefinitionSize;
  definition.parameter_struct_size = kHostAudioParameterDefinitionSize;
  definition.interface_version = kHostAudioInterfaceVersion;
  definition.plugin_version = kPluginVersion;
  definition.channel_count = 0;
  definition.create_callback = callbacks.create;
  definition.release_callback = callbacks.release;
  definition.reset_callback = callbacks.reset;
  definition.process_callback = callbacks.process;
  definition.set_float_parameter_callback = callbacks.set_float_parameter;
  definition.get_float_parameter_callback = callbacks.get_float_parameter;
  definition.get_float_buffer_callback = callbacks.get_float_buffer;
  // Counted before registration, so the record is already within the destructor's loop when its
  // parameter array is allocated.
  ++table.count;
  register_definition(definition);
}

void BuildEffectDefinitions() {
  DeclareEffect("KIV Spatializer",
                {::Spatializer::CreateCallback, ::Spatializer::ReleaseCallback, ::Spatializer::ResetCallback,
                 ::Spatializer::ProcessCallback, ::Spatializer::SetFloatParameterCallback,
                 ::Spatializer::GetFloatParameterCallback, ::Spatializer::GetFloatBufferCallback},
                ::Spatializer::InternalRegisterEffectDefinition);
  DeclareEffect("KIV Ambisonic",
                {Ambisonic::CreateCallback, Ambisonic::ReleaseCallback, Ambisonic::ResetCallback,
                 Ambisonic::ProcessCallback, Ambisonic::SetFloatParameterCallback,
                 Ambisonic::GetFloatParameterCallback, Ambisonic::GetFloatBufferCallback},
                Ambisonic::InternalRegisterEffectDefinition);
  DeclareEffect("KIV Mixer",
                {Mixer::CreateCallback, Mixer::ReleaseCallback, Mixer::ResetCallback, Mixer::ProcessCallback,
                 Mixer::SetFloatParameterCallback, Mixer::GetFloatParameterCallback,
                 Mixer::GetFloatBufferCallback},
                Mixer::InternalRegisterEffectDefinition);
}

}  // namespace

extern "C" int UnityGetAudioEffectDefinitions(HostAudioEffectDefinition*** definitions) {
  // The table and its pointer list are written once; later calls only read them.
  std::call_once(g_effectDefinitionsBuilt, [] {
    BuildEffectDefinitions();
    EffectDefinitionTable& built = g_effectDefinitions;
    // Runs after all effects are declared, so the count is final; the pointer slots behind it stay
    // null.
    for (int i = 0; i < built.count; ++i) built.pointers[i] = &built.definitions[i];
  });
  const EffectDefinitionTable& table = g_effectDefinitions;
  // A null argument is accepted and yields just the count. The cast only takes away the const that
  // the local reference added, because the host's signature has none.
  if (definitions != nullptr) *definitions = const_cast<HostAudioEffectDefinition**>(table.pointers);
  return table.count;
}

namespace Spatializer {

namespace {

constexpr float kNoSourceParameter = static_cast<float>(kInvalidSourceId);  // 1.8446744e19
constexpr float kFloatMax = 3.4028235e38f;
// Distance properties that leave the distance gain at 1 (the host attenuates).
constexpr DistanceProperties kHostDistanceAttenuation{100000.0f, 100000.0f, 0.0f};
// A 360-degree inner cone has no outside, so the full level applies in every direction; outer
// gains of 1 would give the same result.
constexpr DualConeRadiationProperties kOmnidirectionalRadiation{360.0f, 360.0f, {1.0f, 1.0f, 1.0f, 1.0f}};

// Registry key of every parameter; null for those defined here.
constexpr const char* kParameterKeys[P_NUM] = {
    nullptr,  // "Listener Plugin"
    nullptr,  // "ID"
    "PointSource/isBillboarding",
    "PointSource/sendToMixerGroup",
    nullptr,  // "override3D"
    "PointSource/distanceProperties/minDistance",
    "PointSource/distanceProperties/maxDistance",
    "PointSource/distanceProperties/rolloffFactor",
    "PointSource/radiationProperties/omnidirectional",
    "PointSource/radiationProperties/innerAngle",
    "PointSource/radiationProperties/outerAngle",
    "PointSource/radiationProperties/outerGain/main",
    "PointSource/radiationProperties/outerGain/lf",
    "PointSource/radiationProperties/outerGain/mf",
    "PointSource/radiationProperties/outerGain/hf",
    "PointSource/gain",
    "PointSource/obstructionOverride/main",
    "PointSource/obstructionOverride/lf",
    "PointSource/obstructionOverride/mf",
    "PointSource/obstructionOverride/hf",
    "PointSource/directLevel/main",
    "PointSource/directLevel/lf",
    "PointSource/directLevel/mf",
    "PointSource/directLevel/hf",
    "PointSource/indirectLevel/main",
    "PointSource/indirectLevel/lf",
    "PointSource/indirectLevel/mf",
    "PointSource/indirectLevel/hf",
    "PointSource/reflectionsSendLevel/main",
    "PointSource/reflectionsSendLevel/lf",
    "PointSource/reflectionsSendLevel/mf",
    "PointSource/reflectionsSendLevel/hf",
    "PointSource/dispersionSendLevel/main",
    "PointSource/dispersionSendLevel/lf",
    "PointSource/dispersionSendLevel/mf",
    "PointSource/dispersionSendLevel/hf",
    "PointSource/reverbSendLevel/main",
    "PointSource/reverbSendLevel/lf",
    "PointSource/reverbSendLevel/mf",
    "PointSource/reverbSendLevel/hf",
    nullptr,  // "CPU Usage"
    nullptr,  // "Paused"
};

// `index` says which parameter a row describes, so the order of the rows does not matter. The
// default stands before the limits here, while RegisterParameter takes it after them.
struct FixedParameter {
  int index;
  const char* name;
  float default_value;
  float minimum;
  float maximum;
};

constexpr FixedParameter kFixedParameters[] = {
    {P_LISTENER_PLUGIN, "Listener Plugin", 0.0f, 0.0f, 1.0f},
    {P_ID, "ID", kNoSourceParameter, kNoSourceParameter, kFloatMax},
    {P_OVERRIDE_3D, "override3D", 0.0f, 0.0f, 1.0f},
    {P_CPU_USAGE, "CPU Usage", 0.0f, 0.0f, 100.0f},
    {P_PAUSED, "Paused", 0.0f, 0.0f, 1.0f},
};

void RegisterSpatializerParameter(HostAudioEffectDefinition& definition, int index) {
  // The fixed rows are tried first and return, so a parameter defined here does not reach the
  // lookup with its null key.
  for (const FixedParameter& fixed : kFixedParameters) {
    if (fixed.index == index) {
      RegisterParameter(definition, fixed.name, "", fixed.minimum, fixed.maximum, fixed.default_value, 1.0f, 1.0f,
                        index, "");
      return;
    }
  }
  KIVPropertyDefinition property{};
  // Takes range and default from the registry. A key without a record there, such as
  // "PointSource/reflectionsSendLevel/main", goes to the else branch and is registered with range
  // 0 to 1 and default 0, so its index is still filled.
  if (FindPropertyDefinition(kParameterKeys[index], &property)) {
    char name[16];
    // The name is made from the index and not from the registry's display name, and the newline is
    // part of it: index 7 gives "P_7" followed by a newline.
    std::snprintf(name, sizeof name, "P_%d\n", index);
    RegisterParameter(definition, name, "", property.min_value, property.max_value, property.default_value, 1.0f,
                      1.0f, index, "");
  } else {
    RegisterParameter(definition, "Unknown", "", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, index, "");
  }
}

SpatializerInstanceData* InstanceOf(HostAudioEffectState* state) {
  return state != nullptr ? state->GetEffectData<SpatializerInstanceData>() : nullptr;
}

// Needs the four parameters next to each other in the order main, lf, mf, hf, as kParameterKeys
// lists them; `first` is the index of main.
MultibandLevel LevelAt(const SpatializerInstanceData& data, int first) {
  return MultibandLevel{data.p[first], data.p[first + 1], data.p[first + 2], data.p[first + 3]};
}

void SendDistanceProperties(PluginHub& hub, SpatializerInstanceData& data) {
  // Builds the whole triple each time, so a minimum, maximum or roll-off set while the override is
  // off stays in p and takes effect when the override goes on. With the override off, the
  // registry's roll-off formula gives 100000 / (100000 + 0) = 1 at any distance.
  data.distance = data.override3D ? DistanceProperties{data.p[P_MIN_DISTANCE], data.p[P_MAX_DISTANCE], data.p[P_ROLLOFF]}
                                  : kHostDistanceAttenuation;
  hub.SetPointSourceDistanceProperties(data.point_source_id, data.distance);
}

void SendRadiationProperties(PluginHub& hub, SpatializerInstanceData& data) {
  data.radiation = data.omnidirectional
                       ? kOmnidirectionalRadiation
                       : DualConeRadiationProperties{data.p[P_INNER_ANGLE], data.p[P_OUTER_ANGLE], LevelAt(data, P_OUTER_GAIN)};
  hub.SetPointSourceRadiationProperties(data.point_source_id, data.radiation);
}

void CreateSource(PluginHub& hub, SpatializerInstanceData& data) {
  hub.CreatePointSource(&data.point_source_id);
  // P_ID mirrors the id for the host to read. A float holds every integer exactly only up to
  // 16,777,216, so hub calls use point_source_id and not this copy.
  data.p[P_ID] = static_cast<float>(data.point_source_id);
}

// Pause destroys the source; resume creates one when there is none.
void ApplyPaused(PluginHub& hub, SpatializerInstanceData& data, float value) {
  PluginLog(Info, "APPLICATION_IS_%s", value > 0.0f ? "PAUSED" : "UNPAUSED");
  const bool has_source = data.point_source_id != kInvalidSourceId;
  if (value > 0.0f) {
    if (!has_source) return;  // paused without a source: stays without one
    // The destroy call and the log still need the id, so it is reset last, together with its copy
    // in P_ID.
    hub.DestroyPointSource(data.point_source_id);
    PluginLog(Info, "DestroyPointSource:  %llu", static_cast<unsigned long long>(data.point_source_id));
    data.p[P_ID] = kNoSourceParameter;
    data.point_source_id = kInvalidSourceId;
  } else if (!has_source) {
    CreateSource(hub, data);
    PluginLog(Info, "CreatePointSource:  %llu", static_cast<unsigned long long>(data.point_source_id));
  }
}

// Hands the stored value of parameter `index` to the point source.
void ApplyParameter(PluginHub& hub, SpatializerInstanceData& data, int index, float value) {
  // The caller stores the value in p before this runs, because the level, distance and radiation
  // cases read their complete groups from p and not from `value`.
  const uint64_t id = data.point_source_id;
  switch (index) {
    case P_BILLBOARDING:
      hub.SetPointSourceBillboarding(id, value > 0.0f || !data.override3D);
      break;
    case P_OVERRIDE_3D:
      // Set before sending, since SendDistanceProperties chooses between the stored values and the
      // flat ones by this flag. The omnidirectional case below relies on the same order.
      data.override3D = value > 0.0f;
      SendDistanceProperties(hub, data);
      break;
    case P_MIN_DISTANCE:
    case P_MAX_DISTANCE:
    case P_ROLLOFF:
      SendDistanceProperties(hub, data);
      break;
    case P_OMNIDIRECTIONAL:
      data.omnidirectional = value > 0.0f;
      hub.SetPointSourceBillboarding(id, data.p[P_BILLBOARDING] > 0.0f && !data.omnidirectional);
      SendRadiationProperties(hub, data);
      break;
    case P_INNER_ANGLE:
    case P_OUTER_ANGLE:
    case P_OUTER_GAIN:
    case P_OUTER_GAIN + 1:
    case P_OUTER_GAIN + 2:
    case P_OUTER_GAIN + 3:
      SendRadiationProperties(hub, data);
      break;
    case P_GAIN:
      hub.SetPointSourceGain(id, value);
      break;
    case P_OBSTRUCTION_OVERRIDE:
    case P_OBSTRUCTION_OVERRIDE + 1:
    case P_OBSTRUCTION_OVERRIDE + 2:
    case P_OBSTRUCTION_OVERRIDE + 3:
      // One changed band resends all four: setting lf to 0.5 while the others are 0 sends (0, 0.5,
      // 0, 0).
      data.obstruction_override = LevelAt(data, P_OBSTRUCTION_OVERRIDE);
      hub.SetPointSourceObstructionOverride(id, data.obstruction_override);
      break;
    case P_DIRECT_LEVEL:
    case P_DIRECT_LEVEL + 1:
    case P_DIRECT_LEVEL + 2:
    case P_DIRECT_LEVEL + 3:
      data.direct_level = LevelAt(data, P_DIRECT_LEVEL);
      hub.SetPointSourceDirectLevel(id, data.direct_level);
      break;
    case P_INDIRECT_LEVEL:
    case P_INDIRECT_LEVEL + 1:
    case P_INDIRECT_LEVEL + 2:
    case P_INDIRECT_LEVEL + 3:
      data.indirect_level = LevelAt(data, P_INDIRECT_LEVEL);
      hub.SetPointSourceIndirectLevel(id, data.indirect_level);
      break;
    case P_DISPERSION_SEND_LEVEL:
    case P_DISPERSION_SEND_LEVEL + 1:
    case P_DISPERSION_SEND_LEVEL + 2:
    case P_DISPERSION_SEND_LEVEL + 3:
      data.dispersion_send_level = LevelAt(data, P_DISPERSION_SEND_LEVEL);
      hub.SetPointSourceDispersionSendLevel(id, data.dispersion_send_level);
      break;
    case P_REVERB_SEND_LEVEL:
    case P_REVERB_SEND_LEVEL + 1:
    case P_REVERB_SEND_LEVEL + 2:
    case P_REVERB_SEND_LEVEL + 3:
      data.reverb_send_level = LevelAt(data, P_REVERB_SEND_LEVEL);
      hub.SetPointSourceReverbSendLevel(id, data.reverb_send_level);
      break;
    case P_PAUSED:
      ApplyPaused(hub, data, value);
      break;
    default:  // "Listener Plugin", sendToMixerGroup, the reflections send level, "CPU Usage": kept only
      break;
  }
}

}  // namespace

int InternalRegisterEffectDefinition(HostAudioEffectDefinition& definition) {
  // Allocates one zeroed record per parameter; those of the effect table are freed by its
  // destructor. The function serves both the table and CreateCallback, which hands it to
  // InitParametersFromDefinitions, so it must not depend on being run once.
  definition.parameter_definitions = new HostAudioParameterDefinition[P_NUM]();
  for (int index = 0; index < P_NUM; ++index) RegisterSpatializerParameter(definition, index);
  definition.flags |= kHostAudioEffectFlag_IsSpatializer;
  return P_NUM;
}

int CreateCallback(HostAudioEffectState* state) {
  if (state == nullptr) return 1;
  auto* data = new SpatializerInstanceData();
  state->effect_data = data;
  // spatializer_data is read only after the compatibility test, since the record of an older host
  // may be too short to hold it.
  if (IsHostCompatible(state) && state->spatializer_data != nullptr) {
    state->spatializer_data->distance_attenuation_callback = DistanceAttenuationCallback;
  }
  // Sized by the host's buffer length up to the cap: 1024 gives 1024 frames, 100000 gives 65536.
  // ProcessCallback compares each block it would split with this size.
  data->left.assign(EffectBufferFrames(state->dsp_buffer_length), 0.0f);
  data->right.assign(EffectBufferFrames(state->dsp_buffer_length), 0.0f);
  // Comes before the source is created, because CreateSource writes p[P_ID] and filling in the
  // defaults afterwards would overwrite it.
  InitParametersFromDefinitions(InternalRegisterEffectDefinition, data->p);
  {
    // The braces end the hub use before AddSource is called. Without a hub the instance is kept
    // all the same and the callback still returns 0.
    PluginHubUse hub;
    if (hub) {
      CreateSource(*hub, *data);
      PluginLog(Info, "CreatePointSource: %llu", static_cast<unsigned long long>(data->point_source_id));
    } else {
      PluginLog(Warning,
                "Created an audio source without a valid QNPointSource ID. This can occur if the QNListener is "
                "not present in the scene. Ensure the Audio Source spatilized and auto listener create "
                "propesrties are set");
    }
  }
  // These flags are derived from p and have to agree with it from the start; afterwards
  // ApplyParameter keeps them in step.
  data->override3D = data->p[P_OVERRIDE_3D] != 0.0f;
  data->omnidirectional = data->p[P_OMNIDIRECTIONAL] != 0.0f;
  // Outside every hub use: the source callback may call the exports.
  AddSource();
  return 0;
}

int ReleaseCallback(HostAudioEffectState* state) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr) return 1;
  {
    // Ends with its block, so the hub is no longer held when DestroyGlobalPluginHubInstance takes
    // the mutex; holding it there could deadlock.
    PluginHubUse hub;
    if (hub) hub->DestroyPointSource(data->point_source_id);
  }
  // The hub-instance mutex is taken inside; no hub use may be held here.
  if (data->p[P_LISTENER_PLUGIN] == 1.0f) DestroyGlobalPluginHubInstance();
  // Only possible after the last read of p above. Clearing effect_data next keeps the state from
  // pointing at freed memory.
  delete data;
  state->effect_data = nullptr;
  RemoveSource();
  return 0;
}

int ResetCallback(HostAudioEffectState* state) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr) return 1;
  // Sends each stored value through the ordinary setter, so the hub receives the set again. The
  // setter leaves P_ID alone, and its results are ignored, so a missing hub does not make the
  // reset fail.
  for (int index = 0; index < P_NUM; ++index) SetFloatParameterCallback(state, index, data->p[index]);
  return 0;
}

int SetFloatParameterCallback(HostAudioEffectState* state, int index, float value) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr || index < 0 || index >= P_NUM) return 1;
  PluginHubUse hub;
  // Without a hub the value is refused before it is stored: p keeps its former content and the
  // host gets 1.
  if (!hub) return 1;
  // The id is set by the code that creates or destroys the source, so a write from the host is
  // accepted but dropped. Storing it would make P_ID differ from the real source.
  if (index == P_ID) return 0;
  data->p[index] = value;
  ApplyParameter(*hub, *data, index, value);
  return 0;
}

int GetFloatParameterCallback(HostAudioEffectState* state, int index, float* value, char* valuestr) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr || index < 0 || index >= P_NUM) return 1;
  // Reads the stored value alone and therefore needs no hub; either output pointer may be null.
  if (value != nullptr) *value = data->p[index];
  if (valuestr != nullptr) valuestr[0] = '\0';
  return 0;
}

int GetFloatBufferCallback(HostAudioEffectState* /*state*/, const char* /*name*/, float* /*buffer*/,
                           int /*numsamples*/) {
  return 0;
}

int DistanceAttenuationCallback(HostAudioEffectState* state, float /*distanceIn*/, float attenuationIn,
                                float* attenuationOut) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr) return 1;
  PluginHubUse hub;
  if (!hub) return 1;
  DistanceProperties distance = kHostDistanceAttenuation;
  float attenuation = attenuationIn;
  // Keeps distance gain from being applied twice. With the override on, an incoming 0.25 becomes 1
  // and the hub applies the roll-off; with it off, 0.25 goes back to the host and the hub gets the
  // flat properties.
  if (data->override3D) {
    distance = DistanceProperties{data->p[P_MIN_DISTANCE], data->p[P_MAX_DISTANCE], data->p[P_ROLLOFF]};
    attenuation = 1.0f;
  }
  if (attenuationOut != nullptr) *attenuationOut = attenuation;
  hub->SetPointSourceDistanceProperties(data->point_source_id, distance);
  return 0;
}

int ProcessCallback(HostAudioEffectState* state, float* in, float* out, unsigned length, int inchannels,
                    int outchannels) {
  // Held for the whole block, so a release on another thread cannot destroy the hub while this
  // block works with it.
  std::lock_guard<std::mutex> lock(GetGlobalPluginHubInstanceMutex());
  SpatializerInstanceData* data = InstanceOf(state);
  PluginHub* hub = GetGlobalPluginHubInstance();
  // The order of the tests matters: a null state gives null data and ends the test at once, and
  // spatializer_data is read only when the host's record is known to be large enough.
  if (data == nullptr || inchannels != 2 || outchannels != 2 || !IsHostCompatible(state) || hub == nullptr ||
      state->spatializer_data == nullptr) {
    // The source, if any, is forgotten, not destroyed: a later hub's block creates a new one.
    if (data != nullptr) data->point_source_id = kInvalidSourceId;
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }
  // The renderer takes exactly its block length from the channel buffer: any
  // other block is passed through, and the source is kept for the next one.
  if (in == nullptr || out == nullptr || length != GetGlobalPluginBlockLength() || length > data->left.size()) {
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }

  // Replaces a source that was forgotten in the first branch above or dropped after a failed write
  // below.
  if (data->point_source_id == kInvalidSourceId) {
    CreateSource(*hub, *data);
    PluginLog(Info, "CreatePointSource (Process):  %llu", static_cast<unsigned long long>(data->point_source_id));
  }

  float* m = state->spatializer_data->source_matrix;
  hub->SetPointSourcePosition(data->point_source_id, SourcePositionFromMatrix(m));
  // Writes the rebuilt rotation rows back into the host's own matrix; elements 12 to 14, which
  // give the position, are not changed by it.
  hub->SetPointSourceOrientation(data->point_source_id, OrientSourceMatrix(m));

  // The pose is sent before this return, because the source still needs it when its audio arrives
  // through the mixer group.
  if (data->p[P_SEND_TO_MIXER_GROUP] != 0.0f) {  // a mixer effect feeds the source
    PassThroughAudio(in, out, length, 2, 2);
    return 0;
  }

  float* channels[2] = {data->left.data(), data->right.data()};
  DeinterleaveAudio(in, channels, static_cast<int32_t>(length), 2);
  // Only the left channel feeds the source: from the samples L0 R0 L1 R1 the hub gets L0 L1.
  const QNResult result = hub->WritePointSourceInput(data->point_source_id, data->left.data());
  // A buffer that is not ready leaves the source in place. After any other failure the source is
  // destroyed, unless the hub no longer knows it, and the id is cleared so that the next usable
  // block creates a new one.
  if (result != QNResult_Ok && result != QNAudioResult_BufferNotReady) {
    if (result != QNAudioResult_HandleNotFound) hub->DestroyPointSource(data->point_source_id);
    data->point_source_id = kInvalidSourceId;
  }
  // The audio has gone to the hub, so the dry input is not passed on; the output is silent after a
  // failed write as well.
  WriteSilence(out, length, 2);
  return 0;
}

}  // namespace Spatializer
