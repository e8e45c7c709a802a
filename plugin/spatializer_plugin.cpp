/*
 * Offers the host a table of three audio effects and implements the callbacks of the spatializer
 * among them. An effect instance keeps its parameters as atomics beside two channel buffers and
 * the id of one point source in the shared hub. Parameter calls store a value and then send the
 * affected group of settings to that source, while the audio callback updates the source's pose
 * and hands it the block's left channel. The hub can be absent at any callback, so each use
 * obtains it anew and checks it. Changes of the source id by pause, resume and the audio callback
 * are serialised by the instance's source turn.
 */
#include "plugin/spatializer_plugin.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/plugin_logging.h"
#include "core/spatial_utilities.h"
#include "plugin/ambisonic_plugin.h"
#include "plugin/mixer_plugin.h"
#include "plugin/plugin_boundary.h"
#include "plugin/plugin_hub.h"
#include "plugin/plugin_property_definitions.h"
#include "plugin/plugin_utils.h"

using namespace Ondrel::KIV3;

namespace {

// ---------------------------------------------------------------------------
// Effect definition table

constexpr int kMaxEffectDefinitions = 256;
constexpr uint32_t kPluginVersion = 0x010000;

// The host is given addresses inside this table, so the entries sit in fixed arrays and never
// move. Entries from 0 up to count - 1 are in use, and each of them owns its parameter records.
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
// Passed only when a build finishes. A build that throws leaves the flag open, so a later request
// runs the build again.
std::once_flag g_effectDefinitionsBuilt;

struct EffectCallbacks {
  HostAudioEffect_CreateCallback create;
  HostAudioEffect_ReleaseCallback release;
  HostAudioEffect_ResetCallback reset;
  HostAudioEffect_ProcessCallback process;
  HostAudioEffect_SetFloatParameterCallback set_float_parameter;
  HostAudioEffect_GetFloatParameterCallback get_float_parameter;
  HostAudioEffect_GetFloatBufferCallback get_float_buffer;
};

// Fills the next free slot and lets the effect add its parameters through register_definition. A
// full table ignores the call.
void DeclareEffect(const char* name, const EffectCallbacks& callbacks,
                   HostAudioRegisterEffectDefinitionFunc register_definition) {
  EffectDefinitionTable& table = g_effectDefinitions;
  if (table.count >= kMaxEffectDefinitions) return;
  HostAudioEffectDefinition& definition = table.definitions[table.count];
  // The registration step relies on this clearing: it ORs bits into flags, and the cleanup loops
  // may meet an entry whose parameter records were never allocated.
  std::memset(&definition, 0, sizeof definition);
  // Cuts a name that is too long for the field and still terminates it.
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
  // Counted before the effect registers its parameters. If that step throws, the half-filled entry
  // is already below count, so the next build or the destructor releases what it had allocated.
  ++table.count;
  register_definition(definition);
}

// Every callback the host gets is behind the plug-in's boundary.
#define KIV_EFFECT_CALLBACKS(Scope, Name)                                                               \
  EffectCallbacks {                                                                                 \
    EffectBoundary<&Scope::CreateCallback, Name "::CreateCallback">::Call,                        \
        EffectBoundary<&Scope::ReleaseCallback, Name "::ReleaseCallback">::Call,                  \
        EffectBoundary<&Scope::ResetCallback, Name "::ResetCallback">::Call,                      \
        EffectBoundary<&Scope::ProcessCallback, Name "::ProcessCallback">::Call,                  \
        EffectBoundary<&Scope::SetFloatParameterCallback, Name "::SetFloatParameterCallback">::Call, \
        EffectBoundary<&Scope::GetFloatParameterCallback, Name "::GetFloatParameterCallback">::Call, \
        EffectBoundary<&Scope::GetFloatBufferCallback, Name "::GetFloatBufferCallback">::Call     \
  }

// The call order fixes the order in which the host sees the effects: spatializer at 0, ambisonic
// at 1, mixer at 2.
void BuildEffectDefinitions() {
  DeclareEffect("KIV Spatializer", KIV_EFFECT_CALLBACKS(::Spatializer, "Spatializer"), ::Spatializer::InternalRegisterEffectDefinition);
  DeclareEffect("KIV Ambisonic", KIV_EFFECT_CALLBACKS(Ambisonic, "Ambisonic"), Ambisonic::InternalRegisterEffectDefinition);
  DeclareEffect("KIV Mixer", KIV_EFFECT_CALLBACKS(Mixer, "Mixer"), Mixer::InternalRegisterEffectDefinition);
}

#undef KIV_EFFECT_CALLBACKS

}  // namespace

extern "C" int UnityGetAudioEffectDefinitions(HostAudioEffectDefinition*** definitions) {
  // A build that fails (memory) offers no effects; the next call builds again.
  return CallAtBoundary<int>(
      "UnityGetAudioEffectDefinitions",
      [&] {
        // The table and its pointer list are written once; later calls only read them.
        std::call_once(g_effectDefinitionsBuilt, [] {
          EffectDefinitionTable& built = g_effectDefinitions;
          // Releases what an earlier build left behind when it threw midway. On the first run
          // count is 0 and the loop does nothing.
          for (int i = 0; i < built.count; ++i) FreeParameterDefinitions(built.definitions[i]);
          built.count = 0;
          BuildEffectDefinitions();
          // Filled after all effects are declared, so the list and the count returned to the host
          // describe the same finished build.
          for (int i = 0; i < built.count; ++i) built.pointers[i] = &built.definitions[i];
        });
        const EffectDefinitionTable& table = g_effectDefinitions;
        // The cast drops the const that comes from the local reference; the table stays owned by
        // the library. A caller that passes null gets the count alone.
        if (definitions != nullptr) *definitions = const_cast<HostAudioEffectDefinition**>(table.pointers);
        return table.count;
      },
      [](bool) { return 0; });
}

namespace Spatializer {

namespace {

// The "ID" parameter is a float and holds large ids inexactly: 16777217 would read back as
// 16777216. Hub calls therefore take the id from point_source_id, never from this parameter.
constexpr float kNoSourceParameter = static_cast<float>(kInvalidSourceId);  // 1.8446744e19
constexpr float kFloatMax = 3.4028235e38f;
// Distance properties that leave the distance gain at 1 (the host attenuates).
constexpr DistanceProperties kHostDistanceAttenuation{100000.0f, 100000.0f, 0.0f};
// Outer gains of 1 in every band leave nothing to attenuate outside the cone, whatever way the
// source faces.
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

struct FixedParameter {
  int index;
  const char* name;
  float default_value;
  float minimum;
  float maximum;
};

// Searched by index, so the order of the rows is free. A parameter with a null registry key needs
// a row here, or it ends up registered as "Unknown".
constexpr FixedParameter kFixedParameters[] = {
    {P_LISTENER_PLUGIN, "Listener Plugin", 0.0f, 0.0f, 1.0f},
    {P_ID, "ID", kNoSourceParameter, kNoSourceParameter, kFloatMax},
    {P_OVERRIDE_3D, "override3D", 0.0f, 0.0f, 1.0f},
    {P_CPU_USAGE, "CPU Usage", 0.0f, 0.0f, 100.0f},
    {P_PAUSED, "Paused", 0.0f, 0.0f, 1.0f},
};

// Looks among the fixed parameters first, then in the property registry by key. One record is
// registered for every index, even when neither source knows it.
void RegisterSpatializerParameter(HostAudioEffectDefinition& definition, int index) {
  for (const FixedParameter& fixed : kFixedParameters) {
    if (fixed.index == index) {
      RegisterParameter(definition, fixed.name, "", fixed.minimum, fixed.maximum, fixed.default_value, 1.0f, 1.0f,
                        index, "");
      return;
    }
  }
  // Zeroed first because a successful lookup leaves the bytes behind each text's terminator
  // untouched.
  KIVPropertyDefinition property{};
  if (FindPropertyDefinition(kParameterKeys[index], &property)) {
    char name[16];
    // Index 5 is registered as "P_5" followed by a line break, which is part of the name. The
    // registry's display name and description are not passed on.
    std::snprintf(name, sizeof name, "P_%d\n", index);
    // The order here is minimum, maximum, default, whereas the registry record stores the default
    // first.
    RegisterParameter(definition, name, "", property.min_value, property.max_value, property.default_value, 1.0f,
                      1.0f, index, "");
  } else {
    // Reached for a null or unknown key. The placeholder with range 0 to 1 keeps the position
    // occupied, so later parameters keep their indexes.
    RegisterParameter(definition, "Unknown", "", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, index, "");
  }
}

SpatializerInstanceData* InstanceOf(HostAudioEffectState* state) {
  return state != nullptr ? state->GetEffectData<SpatializerInstanceData>() : nullptr;
}

// Relaxed order suffices for a single value but gives no ordering between parameters. A group read
// while another thread sets one of its members can mix old and new values; the set that follows
// its own store sends the group again.
float P(const SpatializerInstanceData& data, int index) { return data.p[index].load(std::memory_order_relaxed); }

// Needs four adjacent parameters in the order main, lf, mf, hf, as the key table lists them.
// Inserting a parameter inside such a group would shift the bands.
MultibandLevel LevelAt(const SpatializerInstanceData& data, int first) {
  return MultibandLevel{P(data, first), P(data, first + 1), P(data, first + 2), P(data, first + 3)};
}

uint64_t SourceOf(const SpatializerInstanceData& data) { return data.point_source_id.load(); }

// Takes the flag as an argument instead of loading it, so a caller can base several decisions on
// one reading.
DistanceProperties DistanceOf(const SpatializerInstanceData& data, bool override3D) {
  return override3D ? DistanceProperties{P(data, P_MIN_DISTANCE), P(data, P_MAX_DISTANCE), P(data, P_ROLLOFF)}
                    : kHostDistanceAttenuation;
}

// Reads the stored override3D flag, so a caller that changes the flag must store it before
// calling.
void SendDistanceProperties(PluginHub& hub, const SpatializerInstanceData& data) {
  hub.SetPointSourceDistanceProperties(SourceOf(data), DistanceOf(data, data.override3D.load()));
}

void SendRadiationProperties(PluginHub& hub, const SpatializerInstanceData& data) {
  const DualConeRadiationProperties radiation =
      data.omnidirectional.load()
          ? kOmnidirectionalRadiation
          : DualConeRadiationProperties{P(data, P_INNER_ANGLE), P(data, P_OUTER_ANGLE), LevelAt(data, P_OUTER_GAIN)};
  hub.SetPointSourceRadiationProperties(SourceOf(data), radiation);
}

// With the instance's source turn held.
void CreateSource(PluginHub& hub, SpatializerInstanceData& data) {
  // Preset so that a creation that writes no id leaves the instance marked as having no source.
  // The audio callback then tries again on a later block.
  uint64_t id = kInvalidSourceId;
  hub.CreatePointSource(&id);
  data.point_source_id.store(id);
  data.p[P_ID].store(static_cast<float>(id));
}

// What a "Paused" set did, for the lines logged once no lock or hub use is held.
struct PauseOutcome {
  enum { kNothing, kDestroyed, kCreated } action = kNothing;
  uint64_t id = kInvalidSourceId;
};

// Pause destroys the source; resume creates one when there is none. With the
// instance's source turn held.
PauseOutcome ApplyPaused(PluginHub& hub, SpatializerInstanceData& data, float value) {
  // With source 7 present, a value of 1 destroys it and reports kDestroyed with id 7; a second 1
  // reports kNothing. A following 0 creates a source and reports its id, and a second 0 changes
  // nothing.
  PauseOutcome outcome;
  const uint64_t id = SourceOf(data);
  const bool has_source = id != kInvalidSourceId;
  if (value > 0.0f) {
    if (!has_source) return outcome;  // paused without a source: stays without one
    hub.DestroyPointSource(id);
    data.p[P_ID].store(kNoSourceParameter);
    data.point_source_id.store(kInvalidSourceId);
    outcome.action = PauseOutcome::kDestroyed;
    // Uses the copy taken at the start, because the instance's own id has just been reset.
    outcome.id = id;
  } else if (!has_source) {
    CreateSource(hub, data);
    outcome.action = PauseOutcome::kCreated;
    outcome.id = SourceOf(data);
  }
  return outcome;
}

void LogPaused(float value, const PauseOutcome& outcome) {
  PluginLog(Info, "APPLICATION_IS_%s", value > 0.0f ? "PAUSED" : "UNPAUSED");
  // The cast matches %llu on platforms where uint64_t is a different integer type.
  const auto id = static_cast<unsigned long long>(outcome.id);
  if (outcome.action == PauseOutcome::kDestroyed) PluginLog(Info, "DestroyPointSource:  %llu", id);
  if (outcome.action == PauseOutcome::kCreated) PluginLog(Info, "CreatePointSource:  %llu", id);
}

// Hands the stored value of parameter `index` to the point source ("Paused"
// excepted: it changes the source itself).
void ApplyParameter(PluginHub& hub, SpatializerInstanceData& data, int index, float value) {
  // Expects the new value to be in data.p already: the grouped settings below are rebuilt from the
  // stored parameters, not from the value argument.
  const uint64_t id = SourceOf(data);
  switch (index) {
    case P_BILLBOARDING:
      hub.SetPointSourceBillboarding(id, value > 0.0f || !data.override3D.load());
      break;
    case P_OVERRIDE_3D:
      // Stored before sending, since the distance properties are chosen by this flag.
      data.override3D.store(value > 0.0f);
      SendDistanceProperties(hub, data);
      break;
    case P_MIN_DISTANCE:
    case P_MAX_DISTANCE:
    case P_ROLLOFF:
      SendDistanceProperties(hub, data);
      break;
    case P_OMNIDIRECTIONAL: {
      const bool omnidirectional = value > 0.0f;
      // Has to precede SendRadiationProperties, which reads the flag to choose between the
      // full-circle record and the stored cone.
      data.omnidirectional.store(omnidirectional);
      hub.SetPointSourceBillboarding(id, P(data, P_BILLBOARDING) > 0.0f && !omnidirectional);
      SendRadiationProperties(hub, data);
      break;
    }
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
      // The hub takes all four bands at once, so a change of one band resends the other three from
      // their stored values. The level groups below work the same way.
      hub.SetPointSourceObstructionOverride(id, LevelAt(data, P_OBSTRUCTION_OVERRIDE));
      break;
    case P_DIRECT_LEVEL:
    case P_DIRECT_LEVEL + 1:
    case P_DIRECT_LEVEL + 2:
    case P_DIRECT_LEVEL + 3:
      hub.SetPointSourceDirectLevel(id, LevelAt(data, P_DIRECT_LEVEL));
      break;
    case P_INDIRECT_LEVEL:
    case P_INDIRECT_LEVEL + 1:
    case P_INDIRECT_LEVEL + 2:
    case P_INDIRECT_LEVEL + 3:
      hub.SetPointSourceIndirectLevel(id, LevelAt(data, P_INDIRECT_LEVEL));
      break;
    case P_DISPERSION_SEND_LEVEL:
    case P_DISPERSION_SEND_LEVEL + 1:
    case P_DISPERSION_SEND_LEVEL + 2:
    case P_DISPERSION_SEND_LEVEL + 3:
      hub.SetPointSourceDispersionSendLevel(id, LevelAt(data, P_DISPERSION_SEND_LEVEL));
      break;
    case P_REVERB_SEND_LEVEL:
    case P_REVERB_SEND_LEVEL + 1:
    case P_REVERB_SEND_LEVEL + 2:
    case P_REVERB_SEND_LEVEL + 3:
      hub.SetPointSourceReverbSendLevel(id, LevelAt(data, P_REVERB_SEND_LEVEL));
      break;
    default:  // "Listener Plugin", sendToMixerGroup, the reflections send level, "CPU Usage": kept only
      break;
  }
}

}  // namespace

// Serves two callers: the host's definition table, and CreateCallback, which reads the defaults
// through it. The array is allocated here and belongs to the definition, to be released with
// FreeParameterDefinitions.
int InternalRegisterEffectDefinition(HostAudioEffectDefinition& definition) {
  definition.parameter_definitions = new HostAudioParameterDefinition[P_NUM]();
  for (int index = 0; index < P_NUM; ++index) RegisterSpatializerParameter(definition, index);
  definition.flags |= kHostAudioEffectFlag_IsSpatializer;
  return P_NUM;
}

int CreateCallback(HostAudioEffectState* state) {
  if (state == nullptr) return 1;
  auto* data = new SpatializerInstanceData();
  // Attached to the state before the buffers are allocated, so the instance stays reachable
  // through the state if a later step throws.
  state->effect_data = data;
  // The compatibility test must come first: it establishes that the state record is large enough
  // to contain the spatializer_data field.
  if (IsHostCompatible(state) && state->spatializer_data != nullptr) {
    state->spatializer_data->distance_attenuation_callback =
        EffectBoundary<&DistanceAttenuationCallback, "Spatializer::DistanceAttenuationCallback">::Call;
  }
  // Sized once here so that the audio callback never allocates. A host length of 1024 gives 1024
  // samples per channel; 100000 is cut to 65536.
  data->left.assign(EffectBufferFrames(state->dsp_buffer_length), 0.0f);
  data->right.assign(EffectBufferFrames(state->dsp_buffer_length), 0.0f);
  float defaults[P_NUM] = {};
  InitParametersFromDefinitions(InternalRegisterEffectDefinition, defaults);
  // Must run before CreateSource, which writes the new source's id over the default of "ID".
  for (int index = 0; index < P_NUM; ++index) data->p[index].store(defaults[index]);
  {
    // A missing hub is not an error: the instance is still created, without a source, and the
    // audio callback makes one when a hub is there.
    PluginHubUse hub;
    if (hub) {
      CreateSource(*hub, *data);
      PluginLog(Info, "CreatePointSource: %llu", static_cast<unsigned long long>(SourceOf(*data)));
    } else {
      PluginLog(Warning,
                "Created an audio source without a valid QNPointSource ID. This can occur if the QNListener is "
                "not present in the scene. Ensure the Audio Source spatilized and auto listener create "
                "propesrties are set");
    }
  }
  // These two flags mirror their parameters and must agree with the defaults from the start,
  // because the distance and radiation choices read the flags and not the parameters.
  data->override3D.store(P(*data, P_OVERRIDE_3D) != 0.0f);
  data->omnidirectional.store(P(*data, P_OMNIDIRECTIONAL) != 0.0f);
  // Outside every hub use: the source callback may call the exports.
  AddSource();
  return 0;
}

// The source is destroyed first, while the hub is still present. An instance whose "Listener
// Plugin" parameter is exactly 1 then takes the hub itself down.
int ReleaseCallback(HostAudioEffectState* state) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr) return 1;
  {
    PluginHubUse hub;
    if (hub) hub->DestroyPointSource(SourceOf(*data));
  }
  // The hub-instance mutex is taken inside; no hub use may be held here.
  if (P(*data, P_LISTENER_PLUGIN) == 1.0f) DestroyGlobalPluginHubInstance();
  delete data;
  // Later callbacks on this state find no instance and return early instead of touching freed
  // memory.
  state->effect_data = nullptr;
  RemoveSource();
  return 0;
}

int ResetCallback(HostAudioEffectState* state) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr) return 1;
  // Replays the stored values through the normal set path, so flags and hub settings are rebuilt
  // from the parameters. "ID" is skipped there, and "Paused" may create or destroy the source.
  // Results are ignored: without a hub nothing is sent, yet the reset reports success.
  for (int index = 0; index < P_NUM; ++index) SetFloatParameterCallback(state, index, P(*data, index));
  return 0;
}

int SetFloatParameterCallback(HostAudioEffectState* state, int index, float value) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr || index < 0 || index >= P_NUM) return 1;
  PauseOutcome paused;
  {
    PluginHubUse hub;
    // Returns before the store, so a value set while there is no hub is refused and the old one
    // remains.
    if (!hub) return 1;
    // "ID" is an output of the plug-in, written when the source is created or destroyed. A set
    // from the host is accepted and ignored.
    if (index == P_ID) return 0;
    // Stored before ApplyParameter, which reads whole groups back from data->p.
    data->p[index].store(value);
    if (index != P_PAUSED) {
      ApplyParameter(*hub, *data, index, value);
      return 0;
    }
    // Waits for the process block in flight, which may be changing the source too.
    SourceTurn turn(data->source_turn, SourceTurn::Mode::kWait);
    paused = ApplyPaused(*hub, *data, value);
  }
  LogPaused(value, paused);
  return 0;
}

int GetFloatParameterCallback(HostAudioEffectState* state, int index, float* value, char* valuestr) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr || index < 0 || index >= P_NUM) return 1;
  if (value != nullptr) *value = P(*data, index);
  // Leaves no display text; the caller gets an empty string.
  if (valuestr != nullptr) valuestr[0] = '\0';
  return 0;
}

int GetFloatBufferCallback(HostAudioEffectState* /*state*/, const char* /*name*/, float* /*buffer*/,
                           int /*numsamples*/) {
  return 0;
}

// Makes sure distance is applied in one place. For an incoming 0.25 with override3D off, the host
// keeps 0.25 and the hub gets properties that hold its own gain at 1. With override3D on, the host
// gets 1 and the hub attenuates by the stored distances.
int DistanceAttenuationCallback(HostAudioEffectState* state, float /*distanceIn*/, float attenuationIn,
                                float* attenuationOut) {
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr) return 1;
  PluginHubUse hub;
  if (!hub) return 1;
  // Loaded once for both decisions. Two loads could straddle a parameter change and have both
  // sides attenuate, or neither.
  const bool override3D = data->override3D.load();
  const DistanceProperties distance = DistanceOf(*data, override3D);
  const float attenuation = override3D ? 1.0f : attenuationIn;
  if (attenuationOut != nullptr) *attenuationOut = attenuation;
  hub->SetPointSourceDistanceProperties(SourceOf(*data), distance);
  return 0;
}

int ProcessCallback(HostAudioEffectState* state, float* in, float* out, unsigned length, int inchannels,
                    int outchannels) {
  // Held for the whole block, so the hub pointer fetched below stays valid: destroying the hub
  // takes the same mutex.
  std::lock_guard<std::mutex> lock(GetGlobalPluginHubInstanceMutex());
  SpatializerInstanceData* data = InstanceOf(state);
  if (data == nullptr) {
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }
  // Tries instead of waiting, so the audio callback is not held up by a pause or resume that
  // already has the turn.
  SourceTurn turn(data->source_turn, SourceTurn::Mode::kTry);
  if (!turn) {
    // A pause or resume is changing the source right now: this block is not handed over.
    WriteSilence(out, length, outchannels);
    return 0;
  }
  PluginHub* hub = GetGlobalPluginHubInstance();
  if (inchannels != 2 || outchannels != 2 || !IsHostCompatible(state) || hub == nullptr ||
      state->spatializer_data == nullptr) {
    // The source, if any, is forgotten, not destroyed: a later hub's block creates a new one.
    data->point_source_id.store(kInvalidSourceId);
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }
  // The renderer takes exactly its block length from the channel buffer: any
  // other block is passed through, and the source is kept for the next one.
  if (in == nullptr || out == nullptr || length != GetGlobalPluginBlockLength() || length > data->left.size()) {
    PassThroughAudio(in, out, length, inchannels, outchannels);
    return 0;
  }

  // Reached when the instance was created without a hub, when an earlier block forgot the source,
  // or when a failed write dropped it.
  if (SourceOf(*data) == kInvalidSourceId) {
    CreateSource(*hub, *data);
    PluginLog(Info, "CreatePointSource (Process):  %llu", static_cast<unsigned long long>(SourceOf(*data)));
  }
  const uint64_t id = SourceOf(*data);

  float* m = state->spatializer_data->source_matrix;
  // A matrix with translation (1, 2, 3) gives the position (1, 2, -3).
  hub->SetPointSourcePosition(id, SourcePositionFromMatrix(m));
  // Also writes the orthonormalised rows back into the host's own matrix. The translation elements
  // are not part of that, so the position above does not depend on the order.
  hub->SetPointSourceOrientation(id, OrientSourceMatrix(m));

  if (P(*data, P_SEND_TO_MIXER_GROUP) != 0.0f) {  // a mixer effect feeds the source
    // The pose has been updated by now, so the source keeps following the object although its
    // samples come from elsewhere.
    PassThroughAudio(in, out, length, 2, 2);
    return 0;
  }

  float* channels[2] = {data->left.data(), data->right.data()};
  // Input L0 R0 L1 R1 becomes left = L0 L1 and right = R0 R1. The write below hands over the left
  // channel alone.
  DeinterleaveAudio(in, channels, static_cast<int32_t>(length), 2);
  const QNResult result = hub->WritePointSourceInput(id, data->left.data());
  // A buffer that is not ready costs this block but keeps the source for the next one. Other
  // failures end in a forgotten id, so the next block creates a fresh source.
  if (result != QNResult_Ok && result != QNAudioResult_BufferNotReady) {
    // When the hub does not know the handle there is nothing left to destroy.
    if (result != QNAudioResult_HandleNotFound) hub->DestroyPointSource(id);
    data->point_source_id.store(kInvalidSourceId);
  }
  // The samples went to the hub's source, so the unprocessed signal must not also continue along
  // the host's path.
  WriteSilence(out, length, 2);
  return 0;
}

}  // namespace Spatializer
