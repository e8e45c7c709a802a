/*
 * Holds constant data and no functions: one array of rows, each giving the metadata that one
 * property must report. A test can walk the array, take a property by its key and compare the
 * remaining fields with what the plugin returns. The text check branches per row, because exactly
 * one of the last two pointers is set. Everything is inline, so test sources that include the
 * header share a single table, and the pointers refer to string literals that nobody has to free.
 */
#pragma once
// The 61 documented properties as the tests expect them: key, display name,
// default, range, and the description (word for word where it is fixed,
// otherwise a word it must contain, compared in lower case).
namespace kiv_test {

// Rows are filled by position, so the member order is part of the table's format. Swapping two
// members of the same type, such as the default and the minimum, would still compile and would
// silently change the meaning of every row.
struct Expected {
  // Slash-separated path that identifies the row. It has to be unique, since the display name
  // cannot tell rows apart: "LF" belongs to outerGain/lf as well as directLevel/lf.
  const char* key;
  // Never null, but shared by many rows, so a failure message should quote the key instead.
  const char* name;
  // Lies within the row's minimum and maximum, both ends included. On/off properties use the same
  // float, with 0 or 1 in a range of 0 to 1.
  float default_value;
  // Not 0 everywhere: the pre-delays, the decay time and its two ratios start above it, so 0 is
  // out of range for those.
  float min_value;
  // Gains are linear even where the description speaks of dB. AmbisonicSource/gain has a maximum
  // of 8, and 20 * log10(8) is about 18, the upper end its text gives; its default of 1 is 0 dB.
  float max_value;
  // The whole description where it is fixed word for word; otherwise null and
  // `topic` names a word the description must contain.
  const char* description;
  // Must be written in lower case, because the description is lowered before the search: "dbfs"
  // can match a text containing "dBFS", while "dBFS" here never could. Null when the description
  // is fixed, so test for that before using it.
  const char* topic;
};

// The largest finite float, which leaves the two distance properties without a practical upper
// limit. The literal is rounded up slightly but still converts to that value and not to infinity.
inline constexpr float kMax = 3.4028235e38f;

// clang-format off
inline const Expected kExpected[] = {
    {"PointSource/enableObstructions", "Enable Obstructions", 1, 0, 1, "Enable direct path obstructions for this source.", nullptr},
    {"PointSource/isBillboarding", "Billboarding", 1, 0, 1, nullptr, "listener"},
    {"PointSource/sendToMixerGroup", "SendToMixerGroup", 0, 0, 1, nullptr, "mixer group"},
    {"PointSource/distanceProperties/override3DProperties", "", 0, 0, 1, "Overrides Audio Source 3D properties and use Tonvale 3D properties instead.", nullptr},
    {"PointSource/distanceProperties/minDistance", "", 1, 0, kMax, nullptr, "minimum"},
    {"PointSource/distanceProperties/maxDistance", "", 250, 0, kMax, nullptr, "maximum"},
    {"PointSource/distanceProperties/rolloffFactor", "", 1, 0, 100, nullptr, "roll-off"},
    {"PointSource/radiationProperties/omnidirectional", "", 0, 0, 1, nullptr, "omnidirectional"},
    {"PointSource/radiationProperties/innerAngle", "", 50, 0, 360, nullptr, "inner"},
    {"PointSource/radiationProperties/outerAngle", "", 340, 0, 360, nullptr, "outer"},
    {"PointSource/radiationProperties/outerGain/main", "Main", 1, 0, 1, "Gain in dB outside the outer cone. Range: -96 to 0.", nullptr},
    {"PointSource/radiationProperties/outerGain/lf", "LF", 0.65f, 0, 1, nullptr, "low"},
    {"PointSource/radiationProperties/outerGain/mf", "MF", 0.4f, 0, 1, nullptr, "mid"},
    {"PointSource/radiationProperties/outerGain/hf", "HF", 0.08f, 0, 1, nullptr, "high"},
    {"PointSource/gain", "", 1, 0, 8, "Set the overall gain for a source. This gain affects all paths: Direct, Reflections, and Reverb.", nullptr},
    {"PointSource/obstructionOverride/main", "Main", 0, 0, 1, nullptr, "obstruction"},
    {"PointSource/obstructionOverride/lf", "LF", 0, 0, 1, nullptr, "low"},
    {"PointSource/obstructionOverride/mf", "MF", 0, 0, 1, nullptr, "mid"},
    {"PointSource/obstructionOverride/hf", "HF", 0, 0, 1, nullptr, "high"},
    {"PointSource/directLevel/main", "Main", 1, 0, 1, nullptr, "direct"},
    {"PointSource/directLevel/lf", "LF", 1, 0, 1, nullptr, "low"},
    {"PointSource/directLevel/mf", "MF", 1, 0, 1, nullptr, "mid"},
    {"PointSource/directLevel/hf", "HF", 1, 0, 1, nullptr, "high"},
    {"PointSource/indirectLevel/main", "Main", 1, 0, 1, nullptr, "indirect"},
    {"PointSource/indirectLevel/lf", "LF", 1, 0, 1, nullptr, "low"},
    {"PointSource/indirectLevel/mf", "MF", 1, 0, 1, nullptr, "mid"},
    {"PointSource/indirectLevel/hf", "HF", 1, 0, 1, nullptr, "high"},
    {"PointSource/dispersionSendLevel/main", "Main", 1, 0, 1, nullptr, "dispersion"},
    {"PointSource/dispersionSendLevel/lf", "LF", 1, 0, 1, nullptr, "low"},
    {"PointSource/dispersionSendLevel/mf", "MF", 1, 0, 1, nullptr, "mid"},
    {"PointSource/dispersionSendLevel/hf", "HF", 1, 0, 1, nullptr, "high"},
    {"PointSource/reverbSendLevel/main", "Main", 1, 0, 1, nullptr, "reverb"},
    {"PointSource/reverbSendLevel/lf", "LF", 1, 0, 1, nullptr, "low"},
    {"PointSource/reverbSendLevel/mf", "MF", 1, 0, 1, nullptr, "mid"},
    {"PointSource/reverbSendLevel/hf", "HF", 1, 0, 1, nullptr, "high"},
    {"AmbisonicSource/gain", "Gain", 1, 0, 8, "Gain in dB. Range: -96 to 18.", nullptr},
    {"AmbisonicSource/isHeadRelative", "IsHeadRelative", 0, 0, 1, nullptr, "head"},
    {"Listener/enableAcousticMap", "Enable Acoustic Map", 0, 0, 1, "Turns on/off Acoustic Mapping.", nullptr},
    {"Listener/transmissionDefault/main", "Main", 0.2f, 0, 1, nullptr, "transmitted"},
    {"Listener/transmissionDefault/lf", "LF", 0.8f, 0, 1, nullptr, "low"},
    {"Listener/transmissionDefault/mf", "MF", 0.3f, 0, 1, nullptr, "mid"},
    {"Listener/transmissionDefault/hf", "HF", 0.1f, 0, 1, nullptr, "high"},
    {"Listener/dispersionDefault/gain/main", "Main", 0.25f, 0, 1, nullptr, "dispersion"},
    {"Listener/dispersionDefault/gain/lf", "LF", 1, 0, 1, nullptr, "low"},
    {"Listener/dispersionDefault/gain/mf", "MF", 1, 0, 1, nullptr, "mid"},
    {"Listener/dispersionDefault/gain/hf", "HF", 1, 0, 1, nullptr, "high"},
    {"Listener/dispersionDefault/preDelay", "Pre Delay", 0.01f, 0.005f, 0.09f, nullptr, "pre-delay"},
    {"Listener/reverbDefault/gain/main", "Main", 0.16f, 0, 1, nullptr, "reverb"},
    {"Listener/reverbDefault/gain/lf", "LF", 1, 0, 1, nullptr, "low"},
    {"Listener/reverbDefault/gain/mf", "MF", 1, 0, 1, nullptr, "mid"},
    {"Listener/reverbDefault/gain/hf", "HF", 1, 0, 1, nullptr, "high"},
    {"Listener/reverbDefault/preDelay", "Pre Delay", 0.03f, 0.02f, 0.1f, nullptr, "pre-delay"},
    {"Listener/reverbDefault/decayTime", "Decay Time", 0.7f, 0.1f, 20, nullptr, "decay time"},
    {"Listener/reverbDefault/decayTimeLFRatio", "Decay Time LF Ratio", 1, 0.5f, 2, nullptr, "low"},
    {"Listener/reverbDefault/decayTimeHFRatio", "Decay Time HF Ratio", 0.6f, 0.5f, 2, nullptr, "high"},
    {"AcousticAnalysis/readUserVoicePresence", "Read User Voice Presence", 0, 0, 1, "Voice Presence, indicates absence (0) or presence (1) of voice in a voice mic stream.", nullptr},
    {"AcousticAnalysis/readUserVoiceLevel", "Read User Voice Level", 0, 0, 1, nullptr, "dbfs"},
    {"AcousticAnalysis/readUserVoicePitch", "Read User Voice Pitch", 0, 0, 1, nullptr, "hertz"},
    {"AcousticAnalysis/readAmbientSound", "Read Ambient Sound", 0, 0, 1, nullptr, "ambient"},
    {"AcousticAnalysis/readMFCC", "Read MFCC", 0, 0, 1, nullptr, "cepstral"},
    {"PointSource/int", "", 1, 0, 1, "", nullptr},
};
// clang-format on

}  // namespace kiv_test
