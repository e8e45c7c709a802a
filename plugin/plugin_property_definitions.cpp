/*
 * Turns a compile-time table of property rows into a map of fixed-size records and answers lookups
 * by key. A lookup first makes sure the map is filled, then finds the key and copies the record
 * into the caller's struct. An atomic flag and a once flag share the guarding of the fill: the
 * first gives a quick way past once it is done, the second makes concurrent first callers wait.
 * Compile-time checks tie the table to the record count and the field sizes, so a row that does
 * not fit stops the build.
 */
#include "plugin/plugin_property_definitions.h"

#include <cfloat>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>

namespace Ondrel::KIV3 {

PropertyDefinitionMap g_pluginDefinitions;
// A shortcut for EnsurePropertyDefinitionsRegistered. Calling RegisterPropertyDefinitions directly
// leaves it false, so a first lookup after that still runs the fill over the same entries.
std::atomic<bool> g_propertyDefinitionsAreRegistered{false};

namespace {

// One table row, in the order the initialisers below are written: default first, then minimum and
// maximum, and the name before the description. KIVPropertyDefinition holds the description before
// the name, so the fill copies field by field and not by position.
struct PropertySource {
  // Must be unique in the table: a second row with the same key would overwrite the first one's
  // record and leave the map one entry short, while the row count would still pass its check.
  const char* key;
  // May be empty but not null, because the length check builds a string_view from it and strnlen
  // reads it. The same holds for the description.
  const char* name;
  // The three numbers are copied as they stand, so a row has to keep minimum <= default <= maximum
  // itself; the decay time row, for instance, has 0.1 <= 0.7 <= 20.
  float default_value;
  float min_value;
  float max_value;
  const char* description;
};

// clang-format off
constexpr PropertySource kProperties[] = {
    {"PointSource/enableObstructions", "Enable Obstructions", 1.0f, 0.0f, 1.0f,
     "Enable direct path obstructions for this source."},
    {"PointSource/isBillboarding", "Billboarding", 1.0f, 0.0f, 1.0f,
     "Billboarding renders this source as though it always faced the listener."},
    {"PointSource/sendToMixerGroup", "SendToMixerGroup", 0.0f, 0.0f, 1.0f,
     "Sends this source's audio on to its mixer group instead of handing it to the spatializer directly; "
     "a mixer effect on that group then feeds the source."},
    {"PointSource/distanceProperties/override3DProperties", "", 0.0f, 0.0f, 1.0f,
     "Overrides Audio Source 3D properties and use Tonvale 3D properties instead."},
    {"PointSource/distanceProperties/minDistance", "", 1.0f, 0.0f, FLT_MAX,
     "Minimum distance of the source in metres. Closer than the minimum distance, the gain offset stays "
     "that at the minimum distance."},
    {"PointSource/distanceProperties/maxDistance", "", 250.0f, 0.0f, FLT_MAX,
     "Maximum distance of the source in metres. Farther than the maximum distance, the gain offset stays "
     "that at the maximum distance; the maximum distance must not be below the minimum distance."},
    {"PointSource/distanceProperties/rolloffFactor", "", 1.0f, 0.0f, 100.0f,
     "Roll-off factor of the inverse-distance roll-off model: gain = minDistance / (minDistance + "
     "rolloffFactor * (distance - minDistance)). A roll-off factor of 0 leaves the gain unaffected by distance."},
    {"PointSource/radiationProperties/omnidirectional", "", 0.0f, 0.0f, 1.0f,
     "Overrides the radiation cones so that the source radiates equally in every direction (omnidirectional)."},
    {"PointSource/radiationProperties/innerAngle", "", 50.0f, 0.0f, 360.0f,
     "Angle in degrees of the inner radiation cone, inside which the source radiates at full level. "
     "Range: 0 to 360."},
    {"PointSource/radiationProperties/outerAngle", "", 340.0f, 0.0f, 360.0f,
     "Angle in degrees of the outer radiation cone, outside which the outer cone gain applies. "
     "Range: 0 to 360."},
    {"PointSource/radiationProperties/outerGain/main", "Main", 1.0f, 0.0f, 1.0f,
     "Gain in dB outside the outer cone. Range: -96 to 0."},
    {"PointSource/radiationProperties/outerGain/lf", "LF", 0.65f, 0.0f, 1.0f,
     "Gain offset of the low frequency band outside the outer cone."},
    {"PointSource/radiationProperties/outerGain/mf", "MF", 0.4f, 0.0f, 1.0f,
     "Gain offset of the mid frequency band outside the outer cone."},
    {"PointSource/radiationProperties/outerGain/hf", "HF", 0.08f, 0.0f, 1.0f,
     "Gain offset of the high frequency band outside the outer cone."},
    {"PointSource/gain", "", 1.0f, 0.0f, 8.0f,
     "Set the overall gain for a source. This gain affects all paths: Direct, Reflections, and Reverb."},
    {"PointSource/obstructionOverride/main", "Main", 0.0f, 0.0f, 1.0f,
     "Overrides the obstruction of this source in all bands: 0 keeps the obstruction found for the source, "
     "1 lets its sound through unobstructed."},
    {"PointSource/obstructionOverride/lf", "LF", 0.0f, 0.0f, 1.0f,
     "Overrides the obstruction of this source in the low frequency band."},
    {"PointSource/obstructionOverride/mf", "MF", 0.0f, 0.0f, 1.0f,
     "Overrides the obstruction of this source in the mid frequency band."},
    {"PointSource/obstructionOverride/hf", "HF", 0.0f, 0.0f, 1.0f,
     "Overrides the obstruction of this source in the high frequency band."},
    {"PointSource/directLevel/main", "Main", 1.0f, 0.0f, 1.0f,
     "Broadband gain offset of the direct path."},
    {"PointSource/directLevel/lf", "LF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the direct path in the low frequency band."},
    {"PointSource/directLevel/mf", "MF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the direct path in the mid frequency band."},
    {"PointSource/directLevel/hf", "HF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the direct path in the high frequency band."},
    {"PointSource/indirectLevel/main", "Main", 1.0f, 0.0f, 1.0f,
     "Broadband gain offset of the indirect path. It affects both the dispersion and the reverb paths."},
    {"PointSource/indirectLevel/lf", "LF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the indirect path in the low frequency band. It affects both the dispersion and the "
     "reverb paths."},
    {"PointSource/indirectLevel/mf", "MF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the indirect path in the mid frequency band. It affects both the dispersion and the "
     "reverb paths."},
    {"PointSource/indirectLevel/hf", "HF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the indirect path in the high frequency band. It affects both the dispersion and the "
     "reverb paths."},
    {"PointSource/dispersionSendLevel/main", "Main", 1.0f, 0.0f, 1.0f,
     "Broadband gain offset of the dispersion path. The dispersion path is also affected by the indirect level."},
    {"PointSource/dispersionSendLevel/lf", "LF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the dispersion path in the low frequency band. The dispersion path is also affected by "
     "the indirect level."},
    {"PointSource/dispersionSendLevel/mf", "MF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the dispersion path in the mid frequency band. The dispersion path is also affected by "
     "the indirect level."},
    {"PointSource/dispersionSendLevel/hf", "HF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the dispersion path in the high frequency band. The dispersion path is also affected by "
     "the indirect level."},
    {"PointSource/reverbSendLevel/main", "Main", 1.0f, 0.0f, 1.0f,
     "Broadband gain offset of the reverb path. The reverb path is also affected by the indirect level."},
    {"PointSource/reverbSendLevel/lf", "LF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the reverb path in the low frequency band. The reverb path is also affected by the "
     "indirect level."},
    {"PointSource/reverbSendLevel/mf", "MF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the reverb path in the mid frequency band. The reverb path is also affected by the "
     "indirect level."},
    {"PointSource/reverbSendLevel/hf", "HF", 1.0f, 0.0f, 1.0f,
     "Gain offset of the reverb path in the high frequency band. The reverb path is also affected by the "
     "indirect level."},
    {"AmbisonicSource/gain", "Gain", 1.0f, 0.0f, 8.0f,
     "Gain in dB. Range: -96 to 18."},
    {"AmbisonicSource/isHeadRelative", "IsHeadRelative", 0.0f, 0.0f, 1.0f,
     "Locks the ambisonic sound to the head, so that it turns with the listener (head-locked)."},
    {"Listener/enableAcousticMap", "Enable Acoustic Map", 0.0f, 0.0f, 1.0f,
     "Turns on/off Acoustic Mapping."},
    {"Listener/transmissionDefault/main", "Main", 0.2f, 0.0f, 1.0f,
     "Broadband level of sound transmitted through objects that are not acoustic elements."},
    {"Listener/transmissionDefault/lf", "LF", 0.8f, 0.0f, 1.0f,
     "Low frequency level of sound transmitted through objects that are not acoustic elements."},
    {"Listener/transmissionDefault/mf", "MF", 0.3f, 0.0f, 1.0f,
     "Mid frequency level of sound transmitted through objects that are not acoustic elements."},
    {"Listener/transmissionDefault/hf", "HF", 0.1f, 0.0f, 1.0f,
     "High frequency level of sound transmitted through objects that are not acoustic elements."},
    {"Listener/dispersionDefault/gain/main", "Main", 0.25f, 0.0f, 1.0f,
     "Broadband level of sound dispersion."},
    {"Listener/dispersionDefault/gain/lf", "LF", 1.0f, 0.0f, 1.0f,
     "Low frequency level of sound dispersion."},
    {"Listener/dispersionDefault/gain/mf", "MF", 1.0f, 0.0f, 1.0f,
     "Mid frequency level of sound dispersion."},
    {"Listener/dispersionDefault/gain/hf", "HF", 1.0f, 0.0f, 1.0f,
     "High frequency level of sound dispersion."},
    {"Listener/dispersionDefault/preDelay", "Pre Delay", 0.01f, 0.005f, 0.09f,
     "Pre-delay of sound dispersion in seconds."},
    {"Listener/reverbDefault/gain/main", "Main", 0.16f, 0.0f, 1.0f,
     "Broadband level of the fallback reverb, used when no other reverb is specified."},
    {"Listener/reverbDefault/gain/lf", "LF", 1.0f, 0.0f, 1.0f,
     "Low frequency level of the fallback reverb, applied outside specified zones."},
    {"Listener/reverbDefault/gain/mf", "MF", 1.0f, 0.0f, 1.0f,
     "Mid frequency level of the fallback reverb, applied outside specified zones."},
    {"Listener/reverbDefault/gain/hf", "HF", 1.0f, 0.0f, 1.0f,
     "High frequency level of the fallback reverb, applied outside specified zones."},
    {"Listener/reverbDefault/preDelay", "Pre Delay", 0.03f, 0.02f, 0.1f,
     "Pre-delay in seconds of the fallback reverb, used when no other reverb is specified."},
    {"Listener/reverbDefault/decayTime", "Decay Time", 0.7f, 0.1f, 20.0f,
     "Decay time in seconds of the fallback reverb, used when no other reverb is specified."},
    {"Listener/reverbDefault/decayTimeLFRatio", "Decay Time LF Ratio", 1.0f, 0.5f, 2.0f,
     "Low frequency decay time factor of the fallback reverb, used when no other reverb is specified."},
    {"Listener/reverbDefault/decayTimeHFRatio", "Decay Time HF Ratio", 0.6f, 0.5f, 2.0f,
     "High frequency decay time factor of the fallback reverb, used when no other reverb is specified."},
    {"AcousticAnalysis/readUserVoicePresence", "Read User Voice Presence", 0.0f, 0.0f, 1.0f,
     "Voice Presence, indicates absence (0) or presence (1) of voice in a voice mic stream."},
    {"AcousticAnalysis/readUserVoiceLevel", "Read User Voice Level", 0.0f, 0.0f, 1.0f,
     "Level of the user's voice in dBFS, measured on a voice mic stream."},
    {"AcousticAnalysis/readUserVoicePitch", "Read User Voice Pitch", 0.0f, 0.0f, 1.0f,
     "Pitch of the user's voice in hertz."},
    {"AcousticAnalysis/readAmbientSound", "Read Ambient Sound", 0.0f, 0.0f, 1.0f,
     "Level of the ambient sound in dBFS."},
    {"AcousticAnalysis/readMFCC", "Read MFCC", 0.0f, 0.0f, 1.0f,
     "MFCC spectrum (Mel frequency cepstral coefficients) of the voice, for phoneme identification."},
    {"PointSource/int", "", 1.0f, 0.0f, 1.0f, ""},
};
// clang-format on

constexpr bool AllTextsFitTheirFields() {
  for (const PropertySource& p : kProperties) {
    // The comparison is >= because the terminator needs a byte too: the 1024-byte description
    // takes at most 1023 characters and the 32-byte name at most 31. The 19 characters of "Decay
    // Time LF Ratio" leave 13 bytes, all zero in the registry.
    if (std::string_view(p.description).size() >= kPropertyDescriptionSize) return false;
    if (std::string_view(p.name).size() >= kPropertyNameSize) return false;
  }
  return true;
}
// Adding or removing a row means changing kNumPropertyDefinitions in the header as well. This
// counts rows, not distinct keys.
static_assert(std::size(kProperties) == kNumPropertyDefinitions);
static_assert(AllTextsFitTheirFields(), "a property text does not fit its field with its terminator");

// Writes `text` into a fixed field: at most size - 1 bytes of it, the rest of
// the field zero, so the field is always terminated.
void StoreFixedText(char* field, size_t size, const char* text) {
  // Bounded at size - 1 to leave the last byte for the terminator; size must be at least 1, since
  // 0 would wrap to a huge bound. For the name "LF" in a 32-byte field, n is 2 and bytes 2 to 31
  // stay zero.
  const size_t n = strnlen(text, size - 1);
  std::memset(field, 0, size);
  std::memcpy(field, text, n);
}

// Copies a fixed field's text with its terminator and nothing behind it. A
// field without a terminator is cut at its last byte, which becomes the
// terminator, so the copy never reads or writes outside the field.
void CopyFixedText(char* out, const char* field, size_t size) {
  // Copying "LF" writes three bytes and leaves the rest of the caller's field alone. `out` needs
  // room for `size` bytes, which holds in the lookup because both sides are fields of the same
  // struct type.
  const size_t n = strnlen(field, size - 1);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Stays unset when the fill throws, for instance when the map cannot allocate a node: the
// exception reaches that caller and the next lookup tries again.
std::once_flag g_propertyDefinitionsOnce;

void EnsurePropertyDefinitionsRegistered() {
  // The acquire load pairs with the release store after the fill, so a thread that reads true also
  // sees the map nodes written before it. With a relaxed load it could read a map that looks half
  // built.
  if (g_propertyDefinitionsAreRegistered.load(std::memory_order_acquire)) return;
  std::call_once(g_propertyDefinitionsOnce, [] {
    RegisterPropertyDefinitions();
    // Must follow the fill: set earlier, it would let other threads past call_once and into a map
    // that is still changing.
    g_propertyDefinitionsAreRegistered.store(true, std::memory_order_release);
  });
}

}  // namespace

// Walks the table in its own order, but the map sorts by key, so iterating over the registry does
// not give the table's order.
void RegisterPropertyDefinitions() {
  for (const PropertySource& p : kProperties) {
    // A new entry starts with every byte zero.
    KIVPropertyDefinition& def = g_pluginDefinitions.try_emplace(p.key, KIVPropertyDefinition{}).first->second;
    // An entry that already exists is overwritten and not skipped, so the table's values win over
    // anything put under the same key before the fill.
    def.default_value = p.default_value;
    def.min_value = p.min_value;
    def.max_value = p.max_value;
    StoreFixedText(def.description, sizeof(def.description), p.description);
    StoreFixedText(def.name, sizeof(def.name), p.name);
  }
}

// The fill concerns g_pluginDefinitions alone, even when `definitions` is another map; that one is
// searched just as the caller passed it.
bool FindPropertyDefinition(const char* key, const PropertyDefinitionMap& definitions, KIVPropertyDefinition* out) {
  EnsurePropertyDefinitionsRegistered();
  // Tested after the fill, so even a call with a null key fills the registry, and before the
  // string_view, whose construction from a null pointer is undefined.
  if (key == nullptr || out == nullptr) return false;
  const auto it = definitions.find(std::string_view(key));
  if (it == definitions.end()) return false;
  const KIVPropertyDefinition& def = it->second;
  // Copied field by field, because assigning the whole struct would also overwrite the caller's
  // bytes behind each terminator with the registry's zero padding.
  out->default_value = def.default_value;
  out->min_value = def.min_value;
  out->max_value = def.max_value;
  CopyFixedText(out->description, def.description, sizeof(def.description));
  CopyFixedText(out->name, def.name, sizeof(def.name));
  return true;
}

// Passes the global map by reference, so the records entered by the fill inside the other overload
// are there for the search that follows it.
bool FindPropertyDefinition(const char* key, KIVPropertyDefinition* out) {
  return FindPropertyDefinition(key, g_pluginDefinitions, out);
}

}  // namespace Ondrel::KIV3
