/*
 * Builds, reads and releases the parameter array of an effect definition. A registration function
 * allocates the array and fills it through RegisterParameter, which gives each record its own heap
 * description; InitParametersFromDefinitions runs such a function on a temporary definition just
 * to collect the defaults, then hands it to FreeParameterDefinitions.
 */
#include "platform/host_audio_plugin.h"

#include <cstring>

namespace {

// Copies at most size - 1 characters of `text` (null: none) and terminates.
void CopyField(char* field, size_t size, const char* text) {
  // Zeroing the whole field supplies the terminator, which the memcpy leaves out, and clears the
  // tail of a longer earlier text.
  std::memset(field, 0, size);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, size - 1));
}

// `text` must not be null; RegisterParameter substitutes an empty string.
char* CopyText(const char* text) {
  const size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

int RegisterParameter(HostAudioEffectDefinition& definition, const char* name, const char* unit, float minimum,
                      float maximum, float default_value, float display_scale, float display_exponent, int index,
                      const char* description) {
  if (index < 0 || definition.parameter_definitions == nullptr) return 1;
  HostAudioParameterDefinition& p = definition.parameter_definitions[index];
  CopyField(p.name, sizeof p.name, name);
  CopyField(p.unit, sizeof p.unit, unit);
  const char* text = description != nullptr ? description : (name != nullptr ? name : "");
  delete[] p.description;
  p.description = CopyText(text);
  p.minimum = minimum;
  p.maximum = maximum;
  p.default_value = default_value;
  p.display_scale = display_scale;
  p.display_exponent = display_exponent;
  // Indices may come in any order: registering 3 and then 0 leaves the count at 4.
  if (definition.parameter_count < static_cast<uint32_t>(index) + 1) definition.parameter_count = index + 1;
  return 0;
}

int InitParametersFromDefinitions(HostAudioRegisterEffectDefinitionFunc register_definition, float* parameters) {
  if (register_definition == nullptr || parameters == nullptr) return -1;
  HostAudioEffectDefinition scratch{};
  register_definition(scratch);
  int copied = 0;
  if (scratch.parameter_definitions != nullptr) {
    for (uint32_t i = 0; i < scratch.parameter_count; ++i)
      parameters[i] = scratch.parameter_definitions[i].default_value;
    // Skipped indices count too, their defaults being the zeros of the value-initialised array.
    copied = static_cast<int>(scratch.parameter_count);
  }
  FreeParameterDefinitions(scratch);
  return copied;
}

void FreeParameterDefinitions(HostAudioEffectDefinition& definition) {
  if (definition.parameter_definitions != nullptr) {
    // Descriptions go first, while the array holding their pointers still exists; a
    // never-registered record has null, which delete[] ignores.
    for (uint32_t i = 0; i < definition.parameter_count; ++i) delete[] definition.parameter_definitions[i].description;
    delete[] definition.parameter_definitions;
  }
  definition.parameter_definitions = nullptr;
  definition.parameter_count = 0;
}
