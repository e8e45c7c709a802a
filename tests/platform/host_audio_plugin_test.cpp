/*
 * Checks the helpers that fill, read and free the parameter table of a host audio effect. A
 * registration function allocates a zeroed array and registers records by index; each record gets
 * fixed-size text fields and its own heap copy of the description. InitParametersFromDefinitions
 * runs such a function on a scratch definition, copies the default values out and frees the
 * scratch again. Several tests rely on a leak checker to notice a description or an array that was
 * not released.
 */
#include "platform/host_audio_plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

namespace {

// The host reads and writes these records as raw bytes.
static_assert(std::is_standard_layout_v<HostAudioEffectDefinition> &&
              std::is_trivially_copyable_v<HostAudioEffectDefinition>);
static_assert(std::is_standard_layout_v<HostAudioParameterDefinition> &&
              std::is_trivially_copyable_v<HostAudioParameterDefinition>);
static_assert(std::is_standard_layout_v<HostAudioEffectState> && std::is_trivially_copyable_v<HostAudioEffectState>);
// Just the layout is required of these last two records; nothing here asks that they be trivially
// copyable.
static_assert(std::is_standard_layout_v<HostAudioSpatializerData>);
static_assert(std::is_standard_layout_v<HostAudioAmbisonicData>);

// Owns a definition with a value-initialised parameter array, as a
// registration function builds it.
struct Definition {
  // The trailing () zeroes the records, so names start empty and description pointers start null.
  // Registration replaces an earlier description, so the pointer must not start as garbage.
  explicit Definition(int count) { d.parameter_definitions = new HostAudioParameterDefinition[count](); }
  ~Definition() { FreeParameterDefinitions(d); }
  HostAudioEffectDefinition d{};
};

TEST(RegisterParameter, FillsTheRecord) {
  Definition def(4);
  // The index argument is 2, so the third record is filled and the count becomes index + 1 = 3.
  ASSERT_EQ(RegisterParameter(def.d, "Gain", "dB", -60.0f, 12.0f, 0.5f, 2.0f, 3.0f, 2, "Output gain"), 0);
  const HostAudioParameterDefinition& p = def.d.parameter_definitions[2];
  EXPECT_STREQ(p.name, "Gain");
  EXPECT_STREQ(p.unit, "dB");
  EXPECT_STREQ(p.description, "Output gain");
  EXPECT_EQ(p.minimum, -60.0f);
  EXPECT_EQ(p.maximum, 12.0f);
  EXPECT_EQ(p.default_value, 0.5f);
  EXPECT_EQ(p.display_scale, 2.0f);
  EXPECT_EQ(p.display_exponent, 3.0f);
  EXPECT_EQ(def.d.parameter_count, 3u);
  // Records of other indexes are untouched.
  EXPECT_EQ(def.d.parameter_definitions[1].description, nullptr);
  EXPECT_EQ(def.d.parameter_definitions[3].name[0], '\0');
}

TEST(RegisterParameter, DescriptionIsACopyAndFallsBackToTheName) {
  Definition def(2);
  char description[] = "changes later";
  ASSERT_EQ(RegisterParameter(def.d, "A", "", 0, 1, 0, 1, 1, 0, description), 0);
  ASSERT_EQ(RegisterParameter(def.d, "Listener Plugin", "", 0, 1, 0, 1, 1, 1, nullptr), 0);
  // Changing the caller's buffer after registration shows that the record holds its own copy of
  // the text.
  description[0] = 'X';
  EXPECT_NE(def.d.parameter_definitions[0].description, description);
  EXPECT_STREQ(def.d.parameter_definitions[0].description, "changes later");
  EXPECT_STREQ(def.d.parameter_definitions[1].description, "Listener Plugin");
  // The fallback must be a separate copy too, not a pointer into the record's own name field.
  EXPECT_NE(def.d.parameter_definitions[1].description, def.d.parameter_definitions[1].name);
}

TEST(RegisterParameter, TextFieldsAreCutAndTerminated) {
  struct Case {
    const char* text;
    std::string stored;
  };
  const Case cases[] = {
      {"Listener Plugin", "Listener Plugin"},             // 15 characters: fits exactly
      {"PointSource/isBillboarding", "PointSource/isB"},  // cut to 15
      {"P_15\n", "P_15\n"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    Definition def(1);
    // Filling the record with 'Z' proves that the zero bytes checked below were written by the
    // registration and were not there before.
    std::memset(def.d.parameter_definitions, 'Z', sizeof(HostAudioParameterDefinition));
    // The fill also overwrote this pointer. It must be null again before registering, which would
    // otherwise take the junk for an earlier description.
    def.d.parameter_definitions[0].description = nullptr;
    ASSERT_EQ(RegisterParameter(def.d, c.text, c.text, 0, 1, 0, 1, 1, 0, "d"), 0);
    const HostAudioParameterDefinition& p = def.d.parameter_definitions[0];
    for (const char* field : {p.name, p.unit}) {
      EXPECT_EQ(std::string(field), c.stored) << (c.text ? c.text : "(null)");
      // A field has 16 bytes. For a text cut to 15 characters this checks just the terminator; for
      // an empty text it checks the whole field.
      for (size_t i = c.stored.size(); i < 16; ++i) EXPECT_EQ(field[i], '\0') << i;
    }
  }
}

// Index 5 raises the count to 6. Registering index 1 afterwards would by itself need 2, but must
// not hide the higher record.
TEST(RegisterParameter, CountOnlyRises) {
  Definition def(6);
  ASSERT_EQ(RegisterParameter(def.d, "b", "", 0, 1, 0, 1, 1, 5, nullptr), 0);
  EXPECT_EQ(def.d.parameter_count, 6u);
  ASSERT_EQ(RegisterParameter(def.d, "a", "", 0, 1, 0, 1, 1, 1, nullptr), 0);
  EXPECT_EQ(def.d.parameter_count, 6u);
}

TEST(RegisterParameter, ReRegistrationReplacesTheDescription) {
  Definition def(1);
  ASSERT_EQ(RegisterParameter(def.d, "a", "", 0, 1, 0, 1, 1, 0, "first"), 0);
  ASSERT_EQ(RegisterParameter(def.d, "a", "", 0, 1, 0.25f, 1, 1, 0, "second"), 0);
  EXPECT_STREQ(def.d.parameter_definitions[0].description, "second");
  EXPECT_EQ(def.d.parameter_definitions[0].default_value, 0.25f);
  EXPECT_EQ(def.d.parameter_count, 1u);
}  // the first description must not leak (leak checker)

// A refused registration returns 1 and leaves both the count and the record as they were.
TEST(RegisterParameter, RejectsNegativeIndexAndMissingArray) {
  Definition def(1);
  EXPECT_EQ(RegisterParameter(def.d, "a", "", 0, 1, 0, 1, 1, -1, nullptr), 1);
  EXPECT_EQ(def.d.parameter_count, 0u);
  EXPECT_EQ(def.d.parameter_definitions[0].description, nullptr);

  HostAudioEffectDefinition empty{};
  EXPECT_EQ(RegisterParameter(empty, "a", "", 0, 1, 0, 1, 1, 0, nullptr), 1);
  EXPECT_EQ(empty.parameter_count, 0u);
}

// Counts runs of RegisterThree, so a test can tell that it ran once or not at all. Tests that read
// it set it to zero first.
int g_registrations = 0;

// Leaves the array to whoever owns the definition and returns the number of parameters, which
// InitParametersFromDefinitions passes on. The last default is the largest finite float and must
// survive the copy unchanged.
int RegisterThree(HostAudioEffectDefinition& definition) {
  ++g_registrations;
  definition.parameter_definitions = new HostAudioParameterDefinition[3]();
  RegisterParameter(definition, "zero", "", 0, 10, 7.5f, 1, 1, 0, nullptr);
  RegisterParameter(definition, "one", "", 0, 10, -2.0f, 1, 1, 1, "described");
  RegisterParameter(definition, "two", "", 0, 10, 3.4028235e38f, 1, 1, 2, nullptr);
  return 3;
}

// Registers index 3 only, of a larger array, then declares a count of 2 as the
// ambisonic effect does after registering.
int RegisterSparse(HostAudioEffectDefinition& definition) {
  definition.parameter_definitions = new HostAudioParameterDefinition[8]();
  RegisterParameter(definition, "three", "", 0, 1, 9.0f, 1, 1, 3, nullptr);
  return 4;
}

// Leaves the array pointer null, so the caller has nothing to copy or free.
int RegisterNothing(HostAudioEffectDefinition&) { return 0; }

TEST(InitParametersFromDefinitions, CopiesDefaultsInIndexOrderAndFreesTheScratch) {
  g_registrations = 0;
  float parameters[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
  EXPECT_EQ(InitParametersFromDefinitions(RegisterThree, parameters), 3);
  EXPECT_EQ(g_registrations, 1);
  EXPECT_EQ(parameters[0], 7.5f);
  EXPECT_EQ(parameters[1], -2.0f);
  EXPECT_EQ(parameters[2], 3.4028235e38f);
  EXPECT_EQ(parameters[3], -1.0f);  // beyond the registered count
}  // the scratch array and its descriptions must not leak (leak checker)

// Indexes 0 to 2 come from zeroed records and give 0, index 3 gives its registered 9, and
// parameters[4] keeps its -1 because four values are copied.
TEST(InitParametersFromDefinitions, UnregisteredIndexesGiveZero) {
  float parameters[5] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
  EXPECT_EQ(InitParametersFromDefinitions(RegisterSparse, parameters), 4);
  EXPECT_EQ(parameters[0], 0.0f);
  EXPECT_EQ(parameters[2], 0.0f);
  EXPECT_EQ(parameters[3], 9.0f);
  EXPECT_EQ(parameters[4], -1.0f);
}

// A null argument gives -1 before the registration function is run, which the unchanged counter
// shows. Registering no parameters is no error and gives 0.
TEST(InitParametersFromDefinitions, NullArgumentsAndEmptyRegistrations) {
  g_registrations = 0;
  float parameters[1] = {-1.0f};
  EXPECT_EQ(InitParametersFromDefinitions(nullptr, parameters), -1);
  EXPECT_EQ(InitParametersFromDefinitions(RegisterThree, nullptr), -1);
  EXPECT_EQ(g_registrations, 0);
  EXPECT_EQ(InitParametersFromDefinitions(RegisterNothing, parameters), 0);
  EXPECT_EQ(parameters[0], -1.0f);
}

// No owner object is used here, because the test itself frees twice: the first call must null the
// pointer and zero the count so that the second finds nothing.
TEST(FreeParameterDefinitions, ClearsTheDefinition) {
  HostAudioEffectDefinition d{};
  RegisterThree(d);
  FreeParameterDefinitions(d);
  EXPECT_EQ(d.parameter_definitions, nullptr);
  EXPECT_EQ(d.parameter_count, 0u);
  FreeParameterDefinitions(d);  // nothing left to free
}

}  // namespace
