/*
 * Builds acoustic maps from hand-made voxels, pushes them into a modeler in encoded form, and
 * compares levels and reverb records within a tolerance. A map goes from struct to bytes to
 * SetAcousticMap, so tests that use it also pass through the encoder. The log collector hooks the
 * plugin's log callback for its lifetime and keeps its lines in static storage behind a mutex, so
 * that state is shared by the whole process and not held per object.
 */
#pragma once
// Helpers shared by the model, calculator and request tests: acoustic maps in
// their byte form and comparisons of levels and reverb records.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "acoustics/acoustic_elements.h"
#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"
#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/plugin_logging.h"

namespace kiv_test {

using Ondrel::KIV3::AcousticMap;
using Ondrel::KIV3::DispersionProperties;
using Ondrel::KIV3::MapVoxel;
using Ondrel::KIV3::MultibandLevel;
using Ondrel::KIV3::QNVec3f;
using Ondrel::KIV3::ReverbProperties;

inline MapVoxel Voxel(QNVec3f position, DispersionProperties dispersion = Ondrel::KIV3::kDefaultDispersionProperties,
                      ReverbProperties reverb = Ondrel::KIV3::kDefaultReverbProperties) {
  MapVoxel v;
  v.position = position;
  v.dispersion = dispersion;
  v.reverb = reverb;
  return v;
}

// A voxel whose reverb is told apart by its broadband gain and decay time.
inline MapVoxel TaggedVoxel(QNVec3f position, float reverbGain, float decay) {
  // Starts from the default record, so two tagged voxels differ in their reverb only by these two
  // values.
  ReverbProperties r = Ondrel::KIV3::kDefaultReverbProperties;
  r.gain.gain = reverbGain;
  r.decayTime = decay;
  return Voxel(position, Ondrel::KIV3::kDefaultDispersionProperties, r);
}

// Applies a map of these voxels (and optional extra elements) to the modeler.
inline void ApplyMap(Ondrel::KIV3::AcousticModeler& modeler, const std::vector<MapVoxel>& voxels,
                     const AcousticMap& extra = {}) {
  AcousticMap map = extra;
  // Replaces any voxels that came in through extra; only its other elements survive.
  map.voxels = voxels;
  std::vector<unsigned char> bytes;
  Ondrel::KIV3::EncodeAcousticMap(map, &bytes);
  // Ok alone does not show that the map was taken. An accepted map leaves the buffer empty, which
  // the next check looks at. A failed ASSERT returns from this helper only, and the calling test
  // runs on.
  ASSERT_EQ(modeler.SetAcousticMap(bytes), Ondrel::KIV3::QNResult_Ok);
  ASSERT_TRUE(bytes.empty()) << "the map was refused";
}

// The tolerance is absolute, not relative, so large values may need a wider one. A NaN on either
// side fails.
inline void ExpectLevelNear(const MultibandLevel& actual, const MultibandLevel& expected, float tolerance = 1e-6f) {
  EXPECT_NEAR(actual.gain, expected.gain, tolerance);
  EXPECT_NEAR(actual.lf, expected.lf, tolerance);
  EXPECT_NEAR(actual.mf, expected.mf, tolerance);
  EXPECT_NEAR(actual.hf, expected.hf, tolerance);
}

inline void ExpectReverbNear(const ReverbProperties& actual, const ReverbProperties& expected,
                             float tolerance = 1e-6f) {
  ExpectLevelNear(actual.gain, expected.gain, tolerance);
  EXPECT_NEAR(actual.preDelay, expected.preDelay, tolerance);
  EXPECT_NEAR(actual.decayTime, expected.decayTime, tolerance);
  EXPECT_NEAR(actual.decayTimeLFRatio, expected.decayTimeLFRatio, tolerance);
  EXPECT_NEAR(actual.decayTimeHFRatio, expected.decayTimeHFRatio, tolerance);
}

inline bool AllFinite(const MultibandLevel& l) {
  return std::isfinite(l.gain) && std::isfinite(l.lf) && std::isfinite(l.mf) && std::isfinite(l.hf);
}

// Collects the log lines delivered while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Lines from an earlier capture stay in the static store after it ends, so they are dropped
    // before the callback is registered.
    Clear();
    Ondrel::KIV3::RegisterLogCallback(&Callback);
  }
  // Unregisters for the whole process: with two captures alive, ending one stops the other as
  // well.
  ~LogCapture() { Ondrel::KIV3::RegisterLogCallback(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
  static std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Store();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().clear();
  }

 private:
  static void Callback(Ondrel::KIV3::PluginLogLevel level, const char* text) {
    // The text is copied into a string under the lock, so the pointer is not needed after the
    // call.
    std::lock_guard<std::mutex> lock(Mutex());
    Store().emplace_back(static_cast<int>(level), text);
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<int, std::string>>& Store() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
  }
};

}  // namespace kiv_test
