// The shared library as a host loads it: its entry points, the effect
// definitions, the property lookup and everything that works without a hub.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/spatial_utilities.h"
#include "plugin/plugin_property_definitions.h"
#include "platform/host_double/host_double.h"
#include "tests/plugin/property_table.h"

namespace {
using namespace kiv_host;
using Ondrel::KIV3::QNAudioResult_InvalidBufferSize;
using Ondrel::KIV3::QNAudioResult_OperationUnavailable;
using Ondrel::KIV3::QNResult_InvalidParam;
using Ondrel::KIV3::QNResult_NotImplemented;
using Ondrel::KIV3::QNResult_Ok;

// The literal rounds to exactly 2^64 as a float. It is both default and minimum of the "ID"
// parameter, so it is also what a spatializer without a source reports when SpatializerWithoutAHub
// reads index 1.
constexpr float kNoSourceParameter = 1.8446744e19f;
// Expected log text, kept character for character as the library emits it, odd spelling included;
// change it only together with the library's message.
constexpr const char* kCreatedWithoutHub =
    "Created an audio source without a valid QNPointSource ID. This can occur if the QNListener is not present in "
    "the scene. Ensure the Audio Source spatilized and auto listener create propesrties are set";
// Expected at level 2 when an instance is counted as the first one while no source callback is
// registered.
constexpr const char* kNoSourceCallback =
    "g_PluginPointSourceFunc not registered, Ensure kiv_startup.cs script is present in the plugin package.";

// GoogleTest builds a new fixture object for each test, so each test constructs its own
// PluginLibrary and starts with an empty log. No test in this fixture ends up with a hub: the only
// Init calls are ones that must be refused. What is checked is therefore the behaviour a host sees
// before Init or after a failed one.
class PluginLibraryTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use the exports
  // without checking the load again.
  void SetUp() override {
    ASSERT_TRUE(library_.ok()) << library_.error();
    // The collected messages live outside the fixture. They are emptied before the callback is
    // registered, so the counts in a test cover only that test's messages.
    ClearCollectedLogs();
    ASSERT_EQ(x().RegisterLogCallback(CollectLog), QNResult_Ok);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, hence the check before calling into the library.
    // Unregistering leaves the library without a pointer to CollectLog.
    if (library_.ok()) x().RegisterLogCallback(nullptr);
  }
  const Exports& x() const { return library_.exports(); }
  // Precondition: the name is one of the three registered effects. ASSERT macros cannot be used in
  // a function that returns a value, which is why the lookup is checked with EXPECT_NE.
  const HostAudioEffectDefinition& Effect(const char* name) {
    HostAudioEffectDefinition* definition = library_.Definition(name);
    EXPECT_NE(definition, nullptr) << name;
    return *definition;
  }

  // As a member it outlives both the test body and TearDown, so effect instances local to a test
  // are gone before the library object is destroyed.
  PluginLibrary library_{KIV_PLUGIN_LIBRARY_PATH};
};

// ---------------------------------------------------------------------------
// Entry points

TEST_F(PluginLibraryTest, EveryEntryPointResolvesByItsUnmangledName) {
  // Printing error() alongside means a failed run also shows what the loader had to say.
  EXPECT_TRUE(library_.missing().empty()) << library_.error();
  EXPECT_NE(library_.entry_point(), nullptr);
  // Pins the length of the name list itself: with a shorter list the loop below would still pass
  // while checking fewer entry points.
  EXPECT_EQ(ExportNames().size(), 26u);
  for (const std::string& name : ExportNames()) EXPECT_NE(library_.Symbol(name.c_str()), nullptr) << name;
}

TEST_F(PluginLibraryTest, OnlyTheEntryPointsAreVisible) {
  // Internal functions of the plug-in (mangled C++ names) stay hidden.
  for (const char* hidden : {"_ZN6Ondrel4KIV39PluginLogEiPKcz", "_ZN6Ondrel4KIV317DeinterleaveAudioEPKfPPfii",
                             "_ZN11Spatializer14CreateCallbackEP20HostAudioEffectState"}) {
    // A mangled name encodes both name and signature. When one of these functions is renamed or
    // its parameters change, the string here must follow, or the lookup returns null simply
    // because no such symbol exists.
    EXPECT_EQ(library_.Symbol(hidden), nullptr) << hidden;
  }
}

// ---------------------------------------------------------------------------
// Effect definitions

struct ParameterRow {
  // Compared as a whole string, so the trailing newline in names such as "P_15\n" is part of the
  // expectation.
  const char* name;
  // Used twice: against the definition table in ExpectDefinition, and against a fresh instance's
  // values in SpatializerWithoutAHub. Both compare floats for exact equality, so fractions need
  // the f suffix to give the same bits.
  float default_value;
  float minimum;
  // FLT_MAX stands for a range without a practical upper limit.
  float maximum;
};

// The spatializer's 42 parameters: index, then name, default and range.
const ParameterRow kSpatializerParameters[42] = {
    {"Listener Plugin", 0, 0, 1},  {"ID", kNoSourceParameter, kNoSourceParameter, FLT_MAX},
    {"P_2\n", 1, 0, 1},            {"P_3\n", 0, 0, 1},
    {"override3D", 0, 0, 1},       {"P_5\n", 1, 0, FLT_MAX},
    {"P_6\n", 250, 0, FLT_MAX},    {"P_7\n", 1, 0, 100},
    {"P_8\n", 0, 0, 1},            {"P_9\n", 50, 0, 360},
    {"P_10\n", 340, 0, 360},       {"P_11\n", 1, 0, 1},
    {"P_12\n", 0.65f, 0, 1},       {"P_13\n", 0.4f, 0, 1},
    {"P_14\n", 0.08f, 0, 1},       {"P_15\n", 1, 0, 8},
    {"P_16\n", 0, 0, 1},           {"P_17\n", 0, 0, 1},
    {"P_18\n", 0, 0, 1},           {"P_19\n", 0, 0, 1},
    {"P_20\n", 1, 0, 1},           {"P_21\n", 1, 0, 1},
    {"P_22\n", 1, 0, 1},           {"P_23\n", 1, 0, 1},
    {"P_24\n", 1, 0, 1},           {"P_25\n", 1, 0, 1},
    {"P_26\n", 1, 0, 1},           {"P_27\n", 1, 0, 1},
    {"Unknown", 0, 0, 1},          {"Unknown", 0, 0, 1},
    {"Unknown", 0, 0, 1},          {"Unknown", 0, 0, 1},
    {"P_32\n", 1, 0, 1},           {"P_33\n", 1, 0, 1},
    {"P_34\n", 1, 0, 1},           {"P_35\n", 1, 0, 1},
    {"P_36\n", 1, 0, 1},           {"P_37\n", 1, 0, 1},
    {"P_38\n", 1, 0, 1},           {"P_39\n", 1, 0, 1},
    {"CPU Usage", 0, 0, 100},      {"Paused", 0, 0, 1},
};

// Expected content of one effect definition. The number of rows in parameters is at the same time
// the expected parameter_count.
struct EffectRow {
  const char* name;
  uint64_t flags;
  std::vector<ParameterRow> parameters;
  // Either empty, meaning each parameter's description must be "", or one entry per parameter in
  // the same order, because ExpectDefinition indexes it with the parameter's index.
  std::vector<const char*> descriptions;
};

// A failed ASSERT returns from this helper only, so the caller's loop still goes on to the next
// effect. The traces put the effect's name and the parameter's index into each failure message.
void ExpectDefinition(const HostAudioEffectDefinition& d, const EffectRow& e) {
  SCOPED_TRACE(e.name);
  EXPECT_STREQ(d.name, e.name);
  // This size and the next are written as numbers instead of sizeof, so a changed record layout
  // cannot silently move the expectation along with it.
  EXPECT_EQ(d.struct_size, 136u);
  EXPECT_EQ(d.parameter_struct_size, 64u);
  // One above 0x010401, the host version for which UnsuitableHostsGetNoDistanceCallback expects no
  // distance callback.
  EXPECT_EQ(d.interface_version, 0x010402u);
  EXPECT_EQ(d.plugin_version, 0x010000u);
  EXPECT_EQ(d.channel_count, 0u);
  EXPECT_EQ(d.flags, e.flags);
  EXPECT_NE(d.create_callback, nullptr);
  EXPECT_NE(d.release_callback, nullptr);
  EXPECT_NE(d.reset_callback, nullptr);
  EXPECT_NE(d.process_callback, nullptr);
  // The one callback slot that has to stay null; the others in this record must be filled.
  EXPECT_EQ(d.unused_callback, nullptr);
  EXPECT_NE(d.set_float_parameter_callback, nullptr);
  EXPECT_NE(d.get_float_parameter_callback, nullptr);
  EXPECT_NE(d.get_float_buffer_callback, nullptr);
  // Count and pointer are asserted before the loop, because it indexes the library's array with
  // the expected count.
  ASSERT_EQ(d.parameter_count, e.parameters.size());
  ASSERT_NE(d.parameter_definitions, nullptr);
  for (size_t i = 0; i < e.parameters.size(); ++i) {
    SCOPED_TRACE("parameter " + std::to_string(i));
    const HostAudioParameterDefinition& p = d.parameter_definitions[i];
    EXPECT_STREQ(p.name, e.parameters[i].name);
    EXPECT_STREQ(p.unit, "");
    // A null description is a failure of its own and not the same as an empty one.
    ASSERT_NE(p.description, nullptr);
    // For the ambisonic effect this expects "Gain" at index 0 and "" at index 1; for the
    // spatializer, whose list is empty, it expects "" for all 42.
    EXPECT_STREQ(p.description, e.descriptions.empty() ? "" : e.descriptions[i]);
    EXPECT_EQ(p.default_value, e.parameters[i].default_value);
    EXPECT_EQ(p.minimum, e.parameters[i].minimum);
    EXPECT_EQ(p.maximum, e.parameters[i].maximum);
    EXPECT_EQ(p.display_scale, 1.0f);
    EXPECT_EQ(p.display_exponent, 1.0f);
  }
}

TEST_F(PluginLibraryTest, DefinitionTableHoldsTheThreeEffects) {
  HostAudioEffectDefinition** list = nullptr;
  // The entry point returns the number of effects and hands out the table through its argument.
  // The loop below relies on the 3 asserted here when it indexes the table.
  ASSERT_EQ(library_.entry_point()(&list), 3);
  ASSERT_NE(list, nullptr);
  const EffectRow rows[] = {
      {"KIV Spatializer", 2,
       std::vector<ParameterRow>(std::begin(kSpatializerParameters), std::end(kSpatializerParameters)), {}},
      {"KIV Ambisonic", 4, {{"Gain", 1, 0, 1}, {"Paused", 0, 0, 1}}, {"Gain", ""}},
      {"KIV Mixer", 0, {{"ID", 1, 0, FLT_MAX}}, {"ID"}},
  };
  // The comparison goes by position, so the order of the table is part of what is fixed, not only
  // its content.
  for (int i = 0; i < 3; ++i) ExpectDefinition(*list[i], rows[i]);
}

TEST_F(PluginLibraryTest, SecondCallReturnsTheSameTable) {
  HostAudioEffectDefinition** first = nullptr;
  HostAudioEffectDefinition** second = nullptr;
  ASSERT_EQ(library_.entry_point()(&first), 3);
  // The pointers are copied out before the second call. If both calls return the same array,
  // comparing second[i] with first[i] would compare the table with itself and could never fail.
  std::vector<HostAudioEffectDefinition*> entries(first, first + 3);
  std::vector<HostAudioParameterDefinition*> parameters;
  // Saved as well, since a second call could keep the definitions but give them new parameter
  // arrays.
  for (HostAudioEffectDefinition* d : entries) parameters.push_back(d->parameter_definitions);
  ASSERT_EQ(library_.entry_point()(&second), 3);
  EXPECT_EQ(second, first);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(second[i], entries[i]);
    EXPECT_EQ(second[i]->parameter_definitions, parameters[i]);
  }
  // Equal pointers do not show that the contents survived, so one name and one count are read
  // again through the second table.
  EXPECT_STREQ(second[0]->parameter_definitions[15].name, "P_15\n");
  EXPECT_EQ(second[0]->parameter_count, 42u);
}

// ---------------------------------------------------------------------------
// Property lookup

TEST_F(PluginLibraryTest, EveryRegisteredPropertyReadsBackWhole) {
  // The test's own copy of the registry lists the keys.
  Ondrel::KIV3::KIVPropertyDefinition probe{};
  // Neither the return value nor probe is used afterwards; what matters is that a lookup has run
  // in the test's own copy before g_pluginDefinitions is read.
  Ondrel::KIV3::FindPropertyDefinition("PointSource/gain", &probe);
  // Also keeps the loop from passing without a single check, as it would over an empty map.
  ASSERT_EQ(Ondrel::KIV3::g_pluginDefinitions.size(), 61u);
  // The expected values come from the registry linked into the test, so this loop finds
  // differences between that copy and the export. Wrong values present in both are caught by the
  // next test, which uses a separate table.
  for (const auto& [key, expected] : Ondrel::KIV3::g_pluginDefinitions) {
    SCOPED_TRACE(key);
    KIVPropertyDefinition out;
    // With this fill a field the library leaves unwritten shows up as a strange value, whereas a
    // zeroed record would hide a missing 0.
    std::memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(x().GetPropertyDefinition(key.c_str(), &out), QNResult_Ok);
    EXPECT_EQ(out.default_value, expected.default_value);
    EXPECT_EQ(out.min_value, expected.min_value);
    EXPECT_EQ(out.max_value, expected.max_value);
    EXPECT_STREQ(out.description, expected.description);
    EXPECT_STREQ(out.name, expected.name);
  }
  // One key is checked against plain numbers, independent of the registry. Default and range are
  // the same as those of the spatializer's parameter 15.
  KIVPropertyDefinition gain{};
  ASSERT_EQ(x().GetPropertyDefinition("PointSource/gain", &gain), QNResult_Ok);
  EXPECT_EQ(gain.default_value, 1.0f);
  EXPECT_EQ(gain.min_value, 0.0f);
  EXPECT_EQ(gain.max_value, 8.0f);
  EXPECT_STREQ(gain.description,
               "Set the overall gain for a source. This gain affects all paths: Direct, Reflections, and Reverb.");
}

// Every documented key read through the export into a record full of other
// bytes: the values, the texts up to their terminators, and nothing behind them.
TEST_F(PluginLibraryTest, EveryDocumentedPropertyReadsBackThroughTheExport) {
  for (const kiv_test::Expected& e : kiv_test::kExpected) {
    SCOPED_TRACE(e.key);
    KIVPropertyDefinition out;
    // The fill serves two purposes: unwritten fields become visible, and the bytes behind the
    // texts can be checked for being untouched.
    std::memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(x().GetPropertyDefinition(e.key, &out), QNResult_Ok);
    EXPECT_EQ(out.default_value, e.default_value);
    EXPECT_EQ(out.min_value, e.min_value);
    EXPECT_EQ(out.max_value, e.max_value);
    // strnlen stops at the end of the array, so a missing terminator gives the array's full size
    // and fails the ASSERT_LT below, before the text is used as a string.
    const size_t description = strnlen(out.description, sizeof out.description);
    const size_t name = strnlen(out.name, sizeof out.name);
    ASSERT_LT(description, 1024u);
    ASSERT_LT(name, 32u);
    EXPECT_STREQ(out.name, e.name);
    std::string text(out.description);
    // A table entry gives either the exact description or, when that is null, only a topic word
    // that has to occur in it.
    if (e.description != nullptr) {
      EXPECT_EQ(text, e.description);
    } else {
      // The text is lowercased before the search, so topics in the table must be lowercase. The
      // cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF.
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(text.find(e.topic), std::string::npos) << out.description;
    }
    // Starts behind the terminator: for a text of 4 characters the terminator is byte 4 and the
    // check begins at byte 5. It fails if the library copies its whole array instead of just the
    // text.
    for (size_t i = description + 1; i < sizeof out.description; ++i) {
      ASSERT_EQ(static_cast<uint8_t>(out.description[i]), 0x5A) << "description byte " << i;
    }
    for (size_t i = name + 1; i < sizeof out.name; ++i) {
      ASSERT_EQ(static_cast<uint8_t>(out.name[i]), 0x5A) << "name byte " << i;
    }
  }
  // The same number as the registry size in the previous test, so a key added there also needs an
  // entry in this table.
  EXPECT_EQ(std::size(kiv_test::kExpected), 61u);
}

TEST_F(PluginLibraryTest, PropertyLookupFailures) {
  struct Case {
    const char* key;
    // Passes a null output pointer; the local record is then compared anyway, which holds
    // trivially.
    bool null_out;
    int32_t expected;
  };
  // The lookup is exact: another letter case, a trailing slash, a path that is no key and an empty
  // string each count as unknown. Null pointers are told apart from that by a different result
  // code, even when the key itself exists.
  const Case cases[] = {
      {"pointsource/gain", false, QNAudioResult_OperationUnavailable},
      {"PointSource/gain/", false, QNAudioResult_OperationUnavailable},
      {"PointSource/reflectionsSendLevel/main", false, QNAudioResult_OperationUnavailable},
      {"", false, QNAudioResult_OperationUnavailable},
      {nullptr, false, QNResult_InvalidParam},
      {"PointSource/gain", true, QNResult_InvalidParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key != nullptr ? c.key : "(null)");
    KIVPropertyDefinition out;
    std::memset(&out, 0x5A, sizeof out);
    KIVPropertyDefinition before = out;
    EXPECT_EQ(x().GetPropertyDefinition(c.key, c.null_out ? nullptr : &out), c.expected);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);  // nothing written
  }
}

// ---------------------------------------------------------------------------
// Exports without a hub

TEST_F(PluginLibraryTest, WithoutAHubTheHubBackedExportsAreUnavailable) {
  const Exports& e = x();
  EXPECT_FALSE(e.IsInitialized());
  const int32_t kNone = QNAudioResult_OperationUnavailable;
  // A value the library would not write, so the check after the call shows that a failing getter
  // leaves the output alone.
  PluginMode mode = static_cast<PluginMode>(-1);
  MultibandLevel level{};
  DispersionProperties dispersion{};
  ReverbProperties reverb{};
  // Filled with 3.0f because a render without a hub must not even write silence.
  std::vector<float> out(512, 3.0f);
  EXPECT_EQ(e.GetPluginMode(&mode), kNone);
  EXPECT_EQ(mode, static_cast<PluginMode>(-1));
  EXPECT_EQ(e.SetHeadpose(QNTransform{{0, 0, 0, 1}, {0, 0, 0}}), kNone);
  EXPECT_EQ(e.Process(out.data()), kNone);
  EXPECT_EQ(out, std::vector<float>(512, 3.0f));
  EXPECT_EQ(e.SetAcousticSceneMapEnable(true), kNone);
  EXPECT_EQ(e.SetAcousticSceneTransmissionDefault(level), kNone);
  EXPECT_EQ(e.GetAcousticSceneTransmissionDefault(&level), kNone);
  EXPECT_EQ(e.SetAcousticSceneDispersionDefault(dispersion), kNone);
  EXPECT_EQ(e.GetAcousticSceneDispersionDefault(&dispersion), kNone);
  EXPECT_EQ(e.SetAcousticSceneReverbDefault(reverb), kNone);
  EXPECT_EQ(e.GetAcousticSceneReverbDefault(&reverb), kNone);
  // A failing call must leave the count as it was; a caller sizing a buffer from it cannot rely on
  // getting 0.
  int32_t count = -5;
  EXPECT_EQ(e.InitializeRaycastRequests(&count), kNone);
  EXPECT_EQ(count, -5);
  EXPECT_EQ(e.SetRaycastResults(nullptr, 0), kNone);
  EXPECT_EQ(e.SetPointSourceObstruction(0, Obstruction{}, Obstruction{}), kNone);
  // Destroying what does not exist is reported like the other calls, not accepted silently.
  EXPECT_EQ(e.Destroy(), kNone);

  // The ear positions answer "not implemented" instead, also for null outputs.
  QNVec3f left{}, right{};
  EXPECT_EQ(e.GetHeadposeRelativeEarPositions(&left, &right), QNResult_NotImplemented);
  EXPECT_EQ(e.GetHeadposeRelativeEarPositions(nullptr, &right), QNResult_NotImplemented);
}

TEST_F(PluginLibraryTest, ExportsThatNeedNoHub) {
  const Exports& e = x();
  EXPECT_EQ(e.GetPointSourceDefaultParameterInfo(), QNResult_Ok);
  EXPECT_EQ(e.RegisterPointSourceUniqueID(7, 3.5f), QNResult_Ok);
  // A second source under a key already in use is accepted, not refused as a duplicate.
  EXPECT_EQ(e.RegisterPointSourceUniqueID(8, 3.5f), QNResult_Ok);
  EXPECT_EQ(e.UnregisterPointSourceUniqueID(3.5f), QNResult_Ok);
  EXPECT_EQ(e.UnregisterPointSourceUniqueID(3.5f), QNResult_Ok);  // absent: still 0
  // NaN compares unequal to everything, itself included, so an entry under it could not be found
  // again by comparison. Registration therefore refuses it, while unregistering it below is
  // treated like any absent key.
  EXPECT_EQ(e.RegisterPointSourceUniqueID(7, NAN), QNResult_InvalidParam);
  EXPECT_EQ(CountLogs(1, "A source key that is not a number cannot be registered (source 7)"), 1u);
  EXPECT_EQ(e.UnregisterPointSourceUniqueID(NAN), QNResult_Ok);
  EXPECT_EQ(e.RegisterSourceCallback(nullptr), QNResult_Ok);
  EXPECT_EQ(e.ClearRaycasts(), QNResult_Ok);

  // Nothing pending: only a count of 0 matches.
  uint8_t slot[48];
  // One slot of 48 bytes, the size of a single request. The fill shows at the end that the refused
  // calls wrote nothing.
  std::memset(slot, 0xEE, sizeof slot);
  EXPECT_EQ(e.FillRaycastRequests(nullptr, 0), QNResult_Ok);
  // The count must equal the number of pending requests, which is 0 here; larger and negative
  // counts are refused alike.
  EXPECT_EQ(e.FillRaycastRequests(slot, 1), QNAudioResult_InvalidBufferSize);
  EXPECT_EQ(e.FillRaycastRequests(slot, -1), QNAudioResult_InvalidBufferSize);
  EXPECT_EQ(e.FillRaycastRequests(slot, 0x7FFFFFFF), QNAudioResult_InvalidBufferSize);
  for (uint8_t b : slot) EXPECT_EQ(b, 0xEE);
}

TEST_F(PluginLibraryTest, LogThresholdAndCallbackReachTheLibrary) {
  const HostAudioEffectDefinition& spatializer = Effect("KIV Spatializer");
  ASSERT_EQ(x().SetPluginLogLevel(Ondrel::KIV3::Error), QNResult_Ok);
  {
    // The inner block ends the instance's life before the next one is created, so each creation is
    // again that of a first instance and could log both warnings.
    EffectInstance instance(spatializer);
    instance.Create();
  }
  EXPECT_TRUE(CollectedLogs().empty());  // both warnings are above the threshold
  // The same creation, now with level 2 messages let through, proves that the silence before came
  // from the threshold.
  ASSERT_EQ(x().SetPluginLogLevel(Ondrel::KIV3::Warning), QNResult_Ok);
  {
    EffectInstance instance(spatializer);
    instance.Create();
  }
  EXPECT_EQ(CountLogs(2, kCreatedWithoutHub), 1u);
  x().RegisterLogCallback(nullptr);
  // The earlier warnings are still in the collection; without clearing, the last check could not
  // show that a library without a callback delivers nothing.
  ClearCollectedLogs();
  {
    EffectInstance instance(spatializer);
    instance.Create();
  }
  EXPECT_TRUE(CollectedLogs().empty());
}

TEST_F(PluginLibraryTest, BlockLengthsTheEngineCannotRenderAreRefused) {
  struct Case {
    uint32_t frames;
    bool offload;
  };
  // Zero is refused in both modes. The other lengths are tried without offload only, because the
  // offload mode accepts lengths such as 50 and 4801, as
  // BlockLengthsAboveTheEngineLimitAreAccepted shows.
  for (const Case& c : {Case{0, false}, Case{0, true}, Case{110, false}, Case{4801, false}, Case{1, false},
                        Case{0xFFFFFFFFu, false}}) {
    EXPECT_EQ(x().Init(c.frames, 0, c.offload), QNResult_InvalidParam) << c.frames << " offload " << c.offload;
    EXPECT_FALSE(x().IsInitialized());
  }
  // The message names the refused length, so exactly one of the attempts above produces this text.
  EXPECT_EQ(CountLogs(1, "Plugin Hub not created: a block length of 4801 frames cannot be rendered"), 1u);
}

// ---------------------------------------------------------------------------
// Effects without a hub

TEST_F(PluginLibraryTest, SpatializerWithoutAHub) {
  EffectInstance instance(Effect("KIV Spatializer"));
  // A missing hub is no reason for Create to fail: the host gets a working effect that passes
  // audio through.
  ASSERT_EQ(instance.Create(), 0);
  EXPECT_EQ(CountLogs(2, kCreatedWithoutHub), 1u);
  EXPECT_TRUE(instance.HasDistanceCallback());

  // The registered defaults are loaded.
  for (int i = 0; i < 42; ++i) {
    // Starts at -1 so that a getter that never sets its result is noticed.
    int result = -1;
    EXPECT_EQ(instance.GetParameter(i, &result), kSpatializerParameters[i].default_value) << i;
    EXPECT_EQ(result, 0);
  }
  // Sets are refused and not stored.
  EXPECT_EQ(instance.SetParameter(15, 2.0f), 1);
  EXPECT_EQ(instance.GetParameter(15), 1.0f);
  int result = 0;
  // Valid indexes run from 0 to 41, so 42 and -1 are the nearest ones outside on either side.
  instance.GetParameter(42, &result);
  EXPECT_EQ(result, 1);
  instance.GetParameter(-1, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(instance.SetParameter(42, 0.0f), 1);
  EXPECT_EQ(instance.SetParameter(-1, 0.0f), 1);

  // The distance callback answers 1 and writes nothing.
  float attenuation = -3.0f;
  EXPECT_EQ(instance.CallDistanceAttenuation(2.0f, 0.5f, &attenuation), 1);
  EXPECT_EQ(attenuation, -3.0f);

  // Blocks pass through.
  const std::vector<float> in = InterleavedSine(256, 2, 440.0f, 0.5f);
  std::vector<float> out(in.size(), 9.0f);
  // The arguments after the buffers are frames, input channels and output channels. The output
  // starts at 9.0f, so an untouched buffer cannot pass for a copy.
  EXPECT_EQ(instance.Process(in.data(), out.data(), 256, 2, 2), 0);
  EXPECT_EQ(out, in);
  EXPECT_EQ(instance.Reset(), 0);
  EXPECT_EQ(instance.Release(), 0);
}

TEST_F(PluginLibraryTest, UnsuitableHostsGetNoDistanceCallback) {
  struct Case {
    const char* what;
    HostConfig config;
  };
  // Each of the three configurations departs from the default in a single setting, so each
  // condition is shown to be enough on its own.
  HostConfig small;
  small.state_size = 72;
  HostConfig old;
  old.host_version = 0x010401;
  HostConfig no_data;
  no_data.spatializer_data = false;
  for (const Case& c : {Case{"small record", small}, Case{"old host", old}, Case{"no spatializer data", no_data}}) {
    SCOPED_TRACE(c.what);
    EffectInstance instance(Effect("KIV Spatializer"), c.config);
    // Create still succeeds for such a host; only the distance callback is left out, and blocks
    // pass through as usual.
    ASSERT_EQ(instance.Create(), 0);
    EXPECT_FALSE(instance.HasDistanceCallback());
    const std::vector<float> in = InterleavedSine(256, 2, 440.0f, 0.5f);
    std::vector<float> out(in.size(), 9.0f);
    EXPECT_EQ(instance.Process(in.data(), out.data(), 256, 2, 2), 0);
    EXPECT_EQ(out, in);
  }
}

// A block with fewer input than output channels: only what the input holds is
// copied (the input buffer here is exactly that large), the rest is silence.
TEST_F(PluginLibraryTest, PassThroughReadsNoMoreThanTheInputHolds) {
  for (const char* name : {"KIV Spatializer", "KIV Ambisonic", "KIV Mixer"}) {
    SCOPED_TRACE(name);
    EffectInstance instance(Effect(name));
    ASSERT_EQ(instance.Create(), 0);
    const std::vector<float> in = InterleavedSine(256, 1, 440.0f, 0.5f);
    std::vector<float> out(512, 9.0f);
    EXPECT_EQ(instance.Process(in.data(), out.data(), 256, 1, 2), 0);
    // The copy is flat, not spread over the channels: the 256 mono samples fill out[0] to out[255]
    // as they are, and out[256] to out[511] become 0.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < in.size() ? in[i] : 0.0f) << i;
    // Null buffers are not touched.
    EXPECT_EQ(instance.Process(nullptr, nullptr, 256, 2, 2), 0);
  }
}

TEST_F(PluginLibraryTest, AmbisonicWithoutAHubStoresItsParameters) {
  EffectInstance instance(Effect("KIV Ambisonic"));
  ASSERT_EQ(instance.Create(), 0);
  // The spatializer's warning about a missing source must not appear here, which leaves room for
  // one message at most.
  EXPECT_TRUE(CollectedLogs().size() <= 1u);  // at most the missing source callback
  EXPECT_EQ(instance.GetParameter(0), 1.0f);
  EXPECT_EQ(instance.GetParameter(1), 0.0f);
  EXPECT_EQ(instance.SetParameter(0, 0.5f), 0);
  EXPECT_EQ(instance.GetParameter(0), 0.5f);
  EXPECT_EQ(instance.SetParameter(1, 1.0f), 0);
  EXPECT_EQ(instance.GetParameter(1), 1.0f);
  EXPECT_EQ(instance.SetParameter(2, 0.0f), 1);
  EXPECT_EQ(instance.SetParameter(-1, 0.0f), 1);
  int result = 0;
  instance.GetParameter(2, &result);
  EXPECT_EQ(result, 1);
  const std::vector<float> in = InterleavedSine(256, 4, 440.0f, 0.5f);
  std::vector<float> out(in.size(), 9.0f);
  EXPECT_EQ(instance.Process(in.data(), out.data(), 256, 4, 4), 0);
  EXPECT_EQ(out, in);
  EXPECT_EQ(instance.Reset(), 0);
}

TEST_F(PluginLibraryTest, MixerParameterAndBuffer) {
  EffectInstance instance(Effect("KIV Mixer"));
  ASSERT_EQ(instance.Create(), 0);
  EXPECT_EQ(instance.GetParameter(0), 1.0f);
  EXPECT_EQ(instance.SetParameter(0, 3.5f), 0);
  EXPECT_EQ(instance.GetParameter(0), 3.5f);
  EXPECT_EQ(instance.SetParameter(1, 2.0f), 1);
  int result = 0;
  instance.GetParameter(1, &result);
  EXPECT_EQ(result, 1);
  float buffer[2] = {-1.0f, -1.0f};
  // The buffer has room for two values but only the first is written; the second keeps its -1.
  EXPECT_EQ(instance.GetFloatBuffer("ID", buffer, 2), 0);
  EXPECT_EQ(buffer[0], 3.5f);
  EXPECT_EQ(buffer[1], -1.0f);
  buffer[0] = -1.0f;
  // Names are compared with regard to case. An unknown name and a length of 0 both return 0, so
  // the untouched buffer is the only sign that nothing was delivered.
  EXPECT_EQ(instance.GetFloatBuffer("Id", buffer, 2), 0);
  EXPECT_EQ(instance.GetFloatBuffer("ID", buffer, 0), 0);
  EXPECT_EQ(buffer[0], -1.0f);
  const std::vector<float> in = InterleavedSine(256, 2, 440.0f, 0.5f);
  std::vector<float> out(in.size(), 9.0f);
  EXPECT_EQ(instance.Process(in.data(), out.data(), 256, 2, 2), 0);
  EXPECT_EQ(out, in);
}

// ---------------------------------------------------------------------------
// Counting instances and the source callback

int g_source_callbacks = 0;
// The library takes a plain function without arguments, so the count has to be kept in a global,
// which the test resets at its start.
void CountSourceCallback() { ++g_source_callbacks; }

TEST_F(PluginLibraryTest, SourceCallbackFiresWhenTheFirstCountedInstanceAppears) {
  g_source_callbacks = 0;
  ASSERT_EQ(x().RegisterSourceCallback(CountSourceCallback), QNResult_Ok);
  {
    EffectInstance mixer(Effect("KIV Mixer"));
    mixer.Create();
    EXPECT_EQ(g_source_callbacks, 0);  // mixers are not counted
    EffectInstance first(Effect("KIV Spatializer"));
    first.Create();
    // The callback fires when the count goes from 0 to 1. The ambisonic instance below raises it
    // to 2 and triggers nothing.
    EXPECT_EQ(g_source_callbacks, 1);
    EffectInstance second(Effect("KIV Ambisonic"));
    second.Create();
    EXPECT_EQ(g_source_callbacks, 1);
  }
  EffectInstance again(Effect("KIV Ambisonic"));
  again.Create();
  // Leaving the block released both counted instances, so this one is a first instance again,
  // although of another effect.
  EXPECT_EQ(g_source_callbacks, 2);
  EXPECT_EQ(CountLogs(2, kNoSourceCallback), 0u);
}

TEST_F(PluginLibraryTest, MissingSourceCallbackIsLoggedOncePerFirstInstance) {
  {
    EffectInstance first(Effect("KIV Spatializer"));
    first.Create();
    EffectInstance second(Effect("KIV Spatializer"));
    second.Create();
    // The second instance adds no message while the first is alive.
    EXPECT_EQ(CountLogs(2, kNoSourceCallback), 1u);
  }
  EffectInstance again(Effect("KIV Spatializer"));
  again.Create();
  // The count fell back to 0 at the end of the block, so the message comes a second time: once per
  // first instance, not once per process.
  EXPECT_EQ(CountLogs(2, kNoSourceCallback), 2u);
}

// ---------------------------------------------------------------------------
// Unloading

TEST(PluginLibraryUnload, UnloadsCleanlyAfterUse) {
  // Used without the fixture because this test closes the library itself and wants no call into it
  // afterwards.
  PluginLibrary library(KIV_PLUGIN_LIBRARY_PATH);
  ASSERT_TRUE(library.ok()) << library.error();
  {
    // Scoped so that the instance is gone before Close: its callbacks are code inside the library
    // and must not be called once it is unloaded.
    EffectInstance instance(*library.Definition("KIV Spatializer"));
    instance.Create();
    KIVPropertyDefinition out{};
    EXPECT_EQ(library.exports().GetPropertyDefinition("PointSource/gain", &out), QNResult_Ok);
  }
  EXPECT_EQ(library.Close(), 0);
}

}  // namespace
