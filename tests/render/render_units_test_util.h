#pragma once
// Helpers shared by the cluster and reverb unit tests: a log capture, test
// doubles for the speaker array and the directional filter banks, signals and
// decay measurement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/bus_pool.h"
#include "core/multiband_level.h"
#include "core/plugin_logging.h"

namespace kivtest {

using Bus = std::vector<float>;
using Ondrel::KIV3::BusPool;
using Ondrel::KIV3::MultibandLevel;

inline constexpr double kSampleRate = 48000.0;

// Collects every delivered log line.
struct LogCapture {
  struct Line {
    int level;
    std::string text;
  };
  static std::vector<Line>& Lines() {
    static std::vector<Line> lines;
    return lines;
  }
  static void Callback(Ondrel::KIV3::PluginLogLevel level, const char* text) { Lines().push_back({level, text}); }

  LogCapture() {
    Lines().clear();
    Ondrel::KIV3::RegisterLogCallback(&Callback);
    Ondrel::KIV3::SetPluginLogLevel(5);
  }
  ~LogCapture() { Ondrel::KIV3::RegisterLogCallback(nullptr); }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const Line& line : Lines()) n += line.text == text ? 1 : 0;
    return n;
  }
  size_t Size() const { return Lines().size(); }
};

// Speaker-array double for the cluster unit: keeps what each direction
// received in the current block and appends it to a per-direction stream
// (zeros for a direction that received nothing).
struct BasicArrayRecorder {
  static constexpr uint32_t kDirections = 22;
  Bus block[kDirections];
  std::vector<float> stream[kDirections];
  int calls[kDirections] = {};
  int total_calls = 0;

  void MixIntoBasicArrayBus(uint32_t direction, float gain, BusPool* pool, const Bus& bus) {
    pool->MixIntoBus(bus, gain, &block[direction]);
    ++calls[direction];
    ++total_calls;
  }
  // Moves this block's buses into the streams and back to the pool.
  void EndBlock(BusPool* pool) {
    const uint32_t frames = pool->GetFramesPerSlice();
    for (uint32_t d = 0; d < kDirections; ++d) {
      if (block[d].empty()) {
        stream[d].insert(stream[d].end(), frames, 0.0f);
      } else {
        stream[d].insert(stream[d].end(), block[d].begin(), block[d].end());
        pool->FreeBus(&block[d]);
      }
    }
  }
};

inline std::vector<float> Noise(size_t n, uint32_t seed, float peak = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-peak, peak);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

inline double Energy(const float* x, size_t n) {
  double e = 0.0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * double(x[i]);
  return e;
}
inline double Energy(const std::vector<float>& x) { return Energy(x.data(), x.size()); }

// Reverberation time from the Schroeder backward-integrated energy decay
// curve, fitted by least squares between -5 and -35 dB.
inline double MeasureRT60(const std::vector<float>& h) {
  std::vector<double> edc(h.size());
  double acc = 0.0;
  for (size_t i = h.size(); i-- > 0;) {
    acc += double(h[i]) * double(h[i]);
    edc[i] = acc;
  }
  if (acc <= 0.0) return 0.0;
  double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    const double db = 10.0 * std::log10(edc[i] / acc);
    if (db > -5.0 || db < -35.0) continue;
    const double t = double(i) / kSampleRate;
    n += 1;
    st += t;
    sy += db;
    stt += t * t;
    sty += t * db;
  }
  const double slope = (n * sty - st * sy) / (n * stt - st * st);  // dB per second
  return -60.0 / slope;
}

}  // namespace kivtest
