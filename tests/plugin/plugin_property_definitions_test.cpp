/*
 * Checks the property registry from its first fill to repeated lookups, against the expected table
 * and against hand-built records. A lookup fills the global map on first use, then copies the
 * matching record into the caller's struct, so tests that read the map directly make a lookup
 * first. Output structs are prefilled with a known byte, which shows both what a hit writes and
 * that a miss writes nothing. The map is shared by tests in one process, so a test that alters an
 * entry has to leave it restored.
 */
#include "plugin/plugin_property_definitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cstring>
#include <set>
#include <string>

#include "tests/plugin/property_table.h"
#include "support/fresh_process.h"

// Tests that look at the registry before its first lookup run in a process of
// their own.

namespace {
using namespace Ondrel::KIV3;
using kiv_test::Expected;
using kiv_test::kExpected;

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A record whose every byte is `fill`, to see which bytes a lookup writes.
KIVPropertyDefinition Filled(unsigned char fill) {
  KIVPropertyDefinition d;
  // Setting the raw bytes covers any padding too, so two records filled alike compare equal in
  // SameBytes.
  std::memset(&d, fill, sizeof(d));
  return d;
}

bool SameBytes(const KIVPropertyDefinition& a, const KIVPropertyDefinition& b) {
  // Compares bits, not values: the float fields may hold fill patterns, and any padding counts as
  // well.
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Every byte from the text's terminator to the end of the field is zero.
bool TerminatedAndZeroPadded(const char* field, size_t size) {
  // strnlen stops at the field's end, so n == size means that no terminator was found; strlen
  // would read on past an unterminated field.
  const size_t n = strnlen(field, size);
  if (n >= size) return false;
  for (size_t i = n; i < size; ++i) {
    if (field[i] != '\0') return false;
  }
  return true;
}

TEST(PropertyRegistry, EmptyAtLoadAndFilledByFirstLookupOfMissingKey) {
  // The registry is global, so a lookup by an earlier test in the same process would already have
  // filled it.
  KIV_RUN_IN_FRESH_PROCESS();
  EXPECT_TRUE(g_pluginDefinitions.empty());
  EXPECT_FALSE(g_propertyDefinitionsAreRegistered.load());
  KIVPropertyDefinition out = Filled(0x5A);
  EXPECT_FALSE(FindPropertyDefinition("No/such/key", &out));
  EXPECT_TRUE(g_propertyDefinitionsAreRegistered.load());
  EXPECT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
  EXPECT_TRUE(SameBytes(out, Filled(0x5A)));
}

TEST(PropertyRegistry, NullArgumentsFailButStillFill) {
  KIV_RUN_IN_FRESH_PROCESS();
  ASSERT_TRUE(g_pluginDefinitions.empty());
  KIVPropertyDefinition out = Filled(0x33);
  // The map is still empty here, so this passes only if the fill happens before a null key is
  // turned down.
  EXPECT_FALSE(FindPropertyDefinition(nullptr, &out));
  EXPECT_TRUE(SameBytes(out, Filled(0x33)));
  EXPECT_TRUE(g_propertyDefinitionsAreRegistered.load());
  EXPECT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
  // This key exists, so the failure comes from the null output alone.
  EXPECT_FALSE(FindPropertyDefinition("PointSource/gain", nullptr));
  EXPECT_FALSE(FindPropertyDefinition(nullptr, g_pluginDefinitions, nullptr));
}

TEST(PropertyRegistry, EveryKeyHoldsItsRecord) {
  std::set<std::string> keys;
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.key);
    // The set drops duplicates, so a key listed twice in the table makes the size check after the
    // loop fail.
    keys.insert(e.key);
    KIVPropertyDefinition out = Filled(0);
    ASSERT_TRUE(FindPropertyDefinition(e.key, &out));
    EXPECT_EQ(out.default_value, e.default_value);
    EXPECT_EQ(out.min_value, e.min_value);
    EXPECT_EQ(out.max_value, e.max_value);
    EXPECT_STREQ(out.name, e.name);
    // Rows without an exact description give a topic instead, sought in the lowercased text; the
    // topic itself is not lowered, so it must be written in lower case.
    if (e.description != nullptr) {
      EXPECT_STREQ(out.description, e.description);
    } else {
      EXPECT_NE(Lower(out.description).find(e.topic), std::string::npos) << out.description;
    }
  }
  ASSERT_EQ(keys.size(), kNumPropertyDefinitions);
  ASSERT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
  // Equal sizes plus every registry key being in the set means the two key sets are identical.
  for (const auto& [key, def] : g_pluginDefinitions) EXPECT_EQ(keys.count(key), 1u) << key;
}

TEST(PropertyRegistry, LargestFiniteFloatIsTheDistanceBound) {
  KIVPropertyDefinition out{};
  ASSERT_TRUE(FindPropertyDefinition("PointSource/distanceProperties/maxDistance", &out));
  EXPECT_EQ(out.max_value, FLT_MAX);
}

TEST(PropertyRegistry, TextsAreTerminatedWithinTheirFieldsAndZeroPadded) {
  KIVPropertyDefinition out{};
  // Called only to fill the registry in case this test runs first; the size check then keeps the
  // loop from passing on an empty map.
  FindPropertyDefinition("PointSource/gain", &out);
  ASSERT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
  for (const auto& [key, def] : g_pluginDefinitions) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(TerminatedAndZeroPadded(def.description, sizeof(def.description)));
    EXPECT_TRUE(TerminatedAndZeroPadded(def.name, sizeof(def.name)));
    EXPECT_LT(std::strlen(def.description), 1024u);
    EXPECT_LT(std::strlen(def.name), 32u);
    if (key != "PointSource/int") {
      EXPECT_GT(std::strlen(def.description), 0u);
    }
  }
  const KIVPropertyDefinition& empty = g_pluginDefinitions.at("PointSource/int");
  for (char c : empty.description) ASSERT_EQ(c, '\0');
  for (char c : empty.name) ASSERT_EQ(c, '\0');
}

TEST(PropertyRegistry, KeysMatchOnlyWhole) {
  // Near misses of real keys: changed case, extra or missing characters, bare prefixes and a
  // different separator.
  const char* const kMissing[] = {
      "pointsource/gain",
      "POINTSOURCE/GAIN",
      "PointSource/Gain",
      "PointSource/gain/",
      "PointSource/gain ",
      " PointSource/gain",
      "PointSource/reflectionsSendLevel/main",
      "",
      "P",
      "PointSource",
      "PointSource/",
      "PointSource/gai",
      "PointSource/directLevel/mai",
      "Listener/reverbDefault/gain",
      "Listener/reverbDefault/decayTimeLF",
      "AcousticAnalysis/readMFCCs",
      "PointSource\\gain",
  };
  for (const char* key : kMissing) {
    SCOPED_TRACE(key);
    KIVPropertyDefinition out = Filled(0xC7);
    EXPECT_FALSE(FindPropertyDefinition(key, &out));
    EXPECT_TRUE(SameBytes(out, Filled(0xC7)));
  }
  EXPECT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
}

TEST(PropertyRegistry, LookupWritesTextsUpToTheirTerminatorsOnly) {
  struct Case {
    const char* key;
    const char* description;
    const char* name;
  };
  const Case cases[] = {
      {"PointSource/enableObstructions", "Enable direct path obstructions for this source.", "Enable Obstructions"},
      {"PointSource/gain", "Set the overall gain for a source. This gain affects all paths: Direct, Reflections, and Reverb.", ""},
      {"PointSource/int", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    KIVPropertyDefinition out = Filled(0xAB);
    ASSERT_TRUE(FindPropertyDefinition(c.key, &out));
    const size_t dn = std::strlen(c.description);
    const size_t nn = std::strlen(c.name);
    // The + 1 takes in the terminator. For "Enable Obstructions" nn is 19, so 20 bytes must match
    // and the name's bytes from index 20 on must still be 0xAB. For an empty text only byte 0 is
    // written.
    EXPECT_EQ(std::memcmp(out.description, c.description, dn + 1), 0);
    EXPECT_EQ(std::memcmp(out.name, c.name, nn + 1), 0);
    for (size_t i = dn + 1; i < sizeof(out.description); ++i) ASSERT_EQ(static_cast<unsigned char>(out.description[i]), 0xAB) << i;
    for (size_t i = nn + 1; i < sizeof(out.name); ++i) ASSERT_EQ(static_cast<unsigned char>(out.name[i]), 0xAB) << i;
  }
  KIVPropertyDefinition out = Filled(0xAB);
  ASSERT_TRUE(FindPropertyDefinition("PointSource/int", &out));
  EXPECT_EQ(out.default_value, 1.0f);
  EXPECT_EQ(out.min_value, 0.0f);
  EXPECT_EQ(out.max_value, 1.0f);
}

TEST(PropertyRegistry, RepeatedLookupsNeverChangeTheKeyCount) {
  for (int i = 0; i < 500; ++i) {
    KIVPropertyDefinition out{};
    // Each missing key is new, so a lookup that inserted what it did not find, as operator[] does,
    // would grow the map.
    const std::string missing = "Missing/" + std::to_string(i);
    EXPECT_FALSE(FindPropertyDefinition(missing.c_str(), &out));
    // The modulo cycles through the table, mixing hits with the misses.
    EXPECT_TRUE(FindPropertyDefinition(kExpected[i % std::size(kExpected)].key, &out));
  }
  EXPECT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
}

// The map form searches only the map it is given, fills the registry all the
// same, and never copies more of a text than its field holds: an entry whose
// texts lack a terminator is cut at the field's last byte.
TEST(PropertyRegistry, GivenMapIsSearchedAndUnterminatedTextsAreCut) {
  PropertyDefinitionMap own;
  KIVPropertyDefinition raw;
  raw.default_value = 2.0f;
  raw.min_value = -1.0f;
  raw.max_value = 3.0f;
  std::memset(raw.description, 'd', sizeof(raw.description));
  std::memset(raw.name, 'n', sizeof(raw.name));
  own.emplace("Own/key", raw);

  KIVPropertyDefinition out = Filled(0x11);
  // The key is in the registry but not in this map, so a fallback to the registry would show up as
  // a hit.
  EXPECT_FALSE(FindPropertyDefinition("PointSource/gain", own, &out));
  EXPECT_TRUE(SameBytes(out, Filled(0x11)));
  EXPECT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
  // The converse: an entry of the caller's map must not be found in the registry.
  EXPECT_FALSE(FindPropertyDefinition("Own/key", &out));

  ASSERT_TRUE(FindPropertyDefinition("Own/key", own, &out));
  EXPECT_EQ(out.default_value, 2.0f);
  EXPECT_EQ(out.min_value, -1.0f);
  EXPECT_EQ(out.max_value, 3.0f);
  // The explicit length compares 1023 characters of text; the byte after them must be the
  // terminator, written over the last 'd'. The name is cut the same way at 31.
  EXPECT_EQ(std::string(out.description, 1023), std::string(1023, 'd'));
  EXPECT_EQ(out.description[1023], '\0');
  EXPECT_EQ(std::string(out.name, 31), std::string(31, 'n'));
  EXPECT_EQ(out.name[31], '\0');
}

TEST(PropertyRegistry, RegisteringAgainRestoresWholeRecords) {
  KIVPropertyDefinition out{};
  ASSERT_TRUE(FindPropertyDefinition("PointSource/gain", &out));
  KIVPropertyDefinition& stored = g_pluginDefinitions.at("PointSource/gain");
  // A copy, since `stored` refers to the live entry that is overwritten next.
  const KIVPropertyDefinition before = stored;
  stored.default_value = 7.0f;
  // Overwrites terminators and padding too. Registering must therefore rewrite the whole field:
  // copying just an empty name's terminator would leave 'z' from byte 1 on and fail the byte
  // comparison.
  std::memset(stored.description, 'z', sizeof(stored.description));
  std::memset(stored.name, 'z', sizeof(stored.name));
  RegisterPropertyDefinitions();
  EXPECT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
  EXPECT_TRUE(SameBytes(g_pluginDefinitions.at("PointSource/gain"), before));
}

}  // namespace
