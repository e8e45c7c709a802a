#pragma once
// The host engine's native audio plug-in interface: the records the host and the
// plug-in exchange (little-endian, 64-bit pointers), the callback types, and the
// parameter-definition helper routines that come with the interface.
#include <cstddef>
#include <cstdint>

struct HostAudioEffectState;
struct HostAudioEffectDefinition;

extern "C" {

typedef int (*HostAudioEffect_CreateCallback)(HostAudioEffectState* state);
typedef int (*HostAudioEffect_ReleaseCallback)(HostAudioEffectState* state);
typedef int (*HostAudioEffect_ResetCallback)(HostAudioEffectState* state);
typedef int (*HostAudioEffect_ProcessCallback)(HostAudioEffectState* state, float* in, float* out, unsigned length,
                                               int inchannels, int outchannels);
typedef int (*HostAudioEffect_SetFloatParameterCallback)(HostAudioEffectState* state, int index, float value);
typedef int (*HostAudioEffect_GetFloatParameterCallback)(HostAudioEffectState* state, int index, float* value,
                                                         char* valuestr);
typedef int (*HostAudioEffect_GetFloatBufferCallback)(HostAudioEffectState* state, const char* name, float* buffer,
                                                      int numsamples);
typedef int (*HostAudioEffect_DistanceAttenuationCallback)(HostAudioEffectState* state, float distanceIn,
                                                           float attenuationIn, float* attenuationOut);

}  // extern "C"

// Interface version the plug-in is written against, and the oldest host it accepts.
inline constexpr uint32_t kHostAudioInterfaceVersion = 0x010402;
inline constexpr uint32_t kHostAudioEffectDefinitionSize = 136;
inline constexpr uint32_t kHostAudioParameterDefinitionSize = 64;
// The smallest effect-state record that holds every field the plug-in reads.
inline constexpr uint32_t kHostAudioEffectStateMinSize = 80;

// Values of HostAudioEffectDefinition::flags.
inline constexpr uint64_t kHostAudioEffectFlag_IsSpatializer = 2;
inline constexpr uint64_t kHostAudioEffectFlag_IsAmbisonicDecoder = 4;

// One parameter of an effect, as RegisterParameter fills it.
struct HostAudioParameterDefinition {
  char name[16];            // NUL-terminated
  char unit[16];            // NUL-terminated
  const char* description;  // owned by the definition (see RegisterParameter)
  float minimum;
  float maximum;
  float default_value;
  float display_scale;
  float display_exponent;
};
static_assert(sizeof(HostAudioParameterDefinition) == 64);
static_assert(offsetof(HostAudioParameterDefinition, name) == 0);
static_assert(offsetof(HostAudioParameterDefinition, unit) == 16);
static_assert(offsetof(HostAudioParameterDefinition, description) == 32);
static_assert(offsetof(HostAudioParameterDefinition, minimum) == 40);
static_assert(offsetof(HostAudioParameterDefinition, maximum) == 44);
static_assert(offsetof(HostAudioParameterDefinition, default_value) == 48);
static_assert(offsetof(HostAudioParameterDefinition, display_scale) == 52);
static_assert(offsetof(HostAudioParameterDefinition, display_exponent) == 56);

// One effect the plug-in offers.
struct HostAudioEffectDefinition {
  uint32_t struct_size;            // kHostAudioEffectDefinitionSize
  uint32_t parameter_struct_size;  // kHostAudioParameterDefinitionSize
  uint32_t interface_version;
  uint32_t plugin_version;
  uint32_t channel_count;
  uint32_t parameter_count;
  uint64_t flags;  // kHostAudioEffectFlag_...
  char name[32];   // NUL-terminated
  HostAudioEffect_CreateCallback create_callback;
  HostAudioEffect_ReleaseCallback release_callback;
  HostAudioEffect_ResetCallback reset_callback;
  HostAudioEffect_ProcessCallback process_callback;
  void* unused_callback;  // not used by the plug-in; left null
  HostAudioParameterDefinition* parameter_definitions;
  HostAudioEffect_SetFloatParameterCallback set_float_parameter_callback;
  HostAudioEffect_GetFloatParameterCallback get_float_parameter_callback;
  HostAudioEffect_GetFloatBufferCallback get_float_buffer_callback;
};
static_assert(sizeof(HostAudioEffectDefinition) == 136);
static_assert(offsetof(HostAudioEffectDefinition, struct_size) == 0);
static_assert(offsetof(HostAudioEffectDefinition, parameter_struct_size) == 4);
static_assert(offsetof(HostAudioEffectDefinition, interface_version) == 8);
static_assert(offsetof(HostAudioEffectDefinition, plugin_version) == 12);
static_assert(offsetof(HostAudioEffectDefinition, channel_count) == 16);
static_assert(offsetof(HostAudioEffectDefinition, parameter_count) == 20);
static_assert(offsetof(HostAudioEffectDefinition, flags) == 24);
static_assert(offsetof(HostAudioEffectDefinition, name) == 32);
static_assert(offsetof(HostAudioEffectDefinition, create_callback) == 64);
static_assert(offsetof(HostAudioEffectDefinition, release_callback) == 72);
static_assert(offsetof(HostAudioEffectDefinition, reset_callback) == 80);
static_assert(offsetof(HostAudioEffectDefinition, process_callback) == 88);
static_assert(offsetof(HostAudioEffectDefinition, unused_callback) == 96);
static_assert(offsetof(HostAudioEffectDefinition, parameter_definitions) == 104);
static_assert(offsetof(HostAudioEffectDefinition, set_float_parameter_callback) == 112);
static_assert(offsetof(HostAudioEffectDefinition, get_float_parameter_callback) == 120);
static_assert(offsetof(HostAudioEffectDefinition, get_float_buffer_callback) == 128);

// What the host tells a spatializer effect about its source each block.
struct HostAudioSpatializerData {
  float listener_matrix[16];  // not read by the plug-in
  // Column-major 4 x 4 transform: element i is row i % 4, column i / 4; the
  // position is elements 12, 13 and 14.
  float source_matrix[16];
  float host_reserved[4];
  HostAudioEffect_DistanceAttenuationCallback distance_attenuation_callback;  // installed by the plug-in
  float min_distance;  // the host's own distance range; not read or written by the plug-in
  float max_distance;
};
static_assert(sizeof(HostAudioSpatializerData) == 160);
static_assert(offsetof(HostAudioSpatializerData, listener_matrix) == 0);
static_assert(offsetof(HostAudioSpatializerData, source_matrix) == 64);
static_assert(offsetof(HostAudioSpatializerData, host_reserved) == 128);
static_assert(offsetof(HostAudioSpatializerData, distance_attenuation_callback) == 144);
static_assert(offsetof(HostAudioSpatializerData, min_distance) == 152);
static_assert(offsetof(HostAudioSpatializerData, max_distance) == 156);

// What the host tells an ambisonic decoder effect about its source each block.
// The plug-in reads only the source matrix.
struct HostAudioAmbisonicData {
  float listener_matrix[16];  // not read by the plug-in
  float source_matrix[16];    // as in HostAudioSpatializerData
  float host_reserved[4];
  HostAudioEffect_DistanceAttenuationCallback distance_attenuation_callback;  // left as the host set it
  int ambisonic_out_channels;
  float volume;
};
static_assert(sizeof(HostAudioAmbisonicData) == 160);
static_assert(offsetof(HostAudioAmbisonicData, listener_matrix) == 0);
static_assert(offsetof(HostAudioAmbisonicData, source_matrix) == 64);
static_assert(offsetof(HostAudioAmbisonicData, host_reserved) == 128);
static_assert(offsetof(HostAudioAmbisonicData, distance_attenuation_callback) == 144);
static_assert(offsetof(HostAudioAmbisonicData, ambisonic_out_channels) == 152);
static_assert(offsetof(HostAudioAmbisonicData, volume) == 156);

// The per-instance record the host passes to every callback.
struct HostAudioEffectState {
  uint32_t struct_size;  // size of this record as the host knows it
  uint32_t sample_rate;
  uint64_t dsp_tick;
  uint64_t host_reserved0[2];
  void* effect_data;  // the plug-in's instance record, stored by its create callback
  uint64_t host_reserved1[2];
  HostAudioSpatializerData* spatializer_data;  // spatializer effects only
  uint32_t dsp_buffer_length;                  // frames per block
  uint32_t host_interface_version;
  HostAudioAmbisonicData* ambisonic_data;  // ambisonic decoder effects only

  template <class T>
  T* GetEffectData() const {
    return static_cast<T*>(effect_data);
  }
};
static_assert(sizeof(HostAudioEffectState) == 80);
static_assert(offsetof(HostAudioEffectState, struct_size) == 0);
static_assert(offsetof(HostAudioEffectState, effect_data) == 32);
static_assert(offsetof(HostAudioEffectState, spatializer_data) == 56);
static_assert(offsetof(HostAudioEffectState, dsp_buffer_length) == 64);
static_assert(offsetof(HostAudioEffectState, host_interface_version) == 68);
static_assert(offsetof(HostAudioEffectState, ambisonic_data) == 72);

// The plug-in's definition entry point: stores the address of its array of
// definition pointers through `definitions` and returns how many there are.
typedef int (*HostAudioGetEffectDefinitionsFunc)(HostAudioEffectDefinition*** definitions);

// An effect's registration function: fills the definition's parameter array
// (through RegisterParameter) and returns the number of parameters.
typedef int (*HostAudioRegisterEffectDefinitionFunc)(HostAudioEffectDefinition& definition);

// Parameter-definition routines.
//
// Ownership: a registration function allocates its definition's parameter array
// value-initialised, `new HostAudioParameterDefinition[count]()`, before it
// registers any parameter. RegisterParameter gives every parameter a
// description of its own, allocated with new[]. FreeParameterDefinitions
// releases both; InitParametersFromDefinitions calls it for its scratch
// definition.

// Fills parameter `index` of `definition.parameter_definitions`: name and unit
// are copied into their 16-byte fields, cut to 15 characters and NUL-terminated
// (a null text counts as empty); the description, or the name when the
// description is null, is copied into new storage, replacing (and freeing) one
// an earlier registration of the index gave it. Raises parameter_count to
// index + 1 when it is lower. The array must hold at least index + 1 records.
// Returns 0, or 1 with nothing changed for a negative index or a definition
// without an array.
int RegisterParameter(HostAudioEffectDefinition& definition, const char* name, const char* unit, float minimum,
                      float maximum, float default_value, float display_scale, float display_exponent, int index,
                      const char* description);

// Runs `register_definition` on a cleared scratch definition, copies the
// default of each of its parameter_count parameters into `parameters` in index
// order and frees the scratch records. `parameters` needs room for that many
// floats. Returns the number of values copied, or -1 with nothing run or copied
// for a null argument.
int InitParametersFromDefinitions(HostAudioRegisterEffectDefinitionFunc register_definition, float* parameters);

// Frees the descriptions of the first parameter_count parameters and the
// parameter array; sets parameter_definitions to null and parameter_count to 0.
void FreeParameterDefinitions(HostAudioEffectDefinition& definition);
