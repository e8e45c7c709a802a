#pragma once
// Helpers shared by the send, point-source and send-state tests: input
// signals, cross-correlation, and
// counts of the buses that render stages still hold (so that a test can tell
// a bus lent downstream from a bus lost).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/bus_pool.h"
#include "render/cluster_unit.h"
#include "render/reverb_unit.h"
#include "render/virtualizer.h"
#include "render_units_test_util.h"

namespace kivtest {

using Ondrel::KIV3::ClusterUnit;
using Ondrel::KIV3::HRTFDirection;
using Ondrel::KIV3::ReverbUnitCore;
using Ondrel::KIV3::Virtualizer;

// Sample n of a signal, 0 before its start and after its end (the delay
// line's ring starts silent).
inline float At(const std::vector<float>& x, int64_t n) {
  return n >= 0 && n < static_cast<int64_t>(x.size()) ? x[static_cast<size_t>(n)] : 0.0f;
}

// Normalised cross-correlation of b against a at a lag (b[n] ~ a[n - lag]).
inline double Correlation(const std::vector<float>& a, const std::vector<float>& b, int lag) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (size_t n = 0; n < b.size(); ++n) {
    const int64_t m = static_cast<int64_t>(n) - lag;
    if (m < 0 || m >= static_cast<int64_t>(a.size())) continue;
    ab += double(a[size_t(m)]) * double(b[n]);
    aa += double(a[size_t(m)]) * double(a[size_t(m)]);
    bb += double(b[n]) * double(b[n]);
  }
  return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The lag in [min_lag, max_lag] at which b correlates best with a.
inline int BestLag(const std::vector<float>& a, const std::vector<float>& b, int min_lag, int max_lag) {
  int best = min_lag;
  double best_value = -2.0;
  for (int lag = min_lag; lag <= max_lag; ++lag) {
    const double c = Correlation(a, b, lag);
    if (c > best_value) {
      best_value = c;
      best = lag;
    }
  }
  return best;
}

// Buses a speaker array holds between mixing and its Process.
inline size_t HeldBuses(const Virtualizer& v) {
  size_t n = 0;
  for (uint32_t d = 0; d < Ondrel::KIV3::kNumHRTFDirections; ++d) {
    const auto dir = static_cast<HRTFDirection>(d);
    n += v.BasicBus(dir).empty() ? 0 : 1;
    n += v.BinauralBus(Virtualizer::kLeftEar, dir).empty() ? 0 : 1;
    n += v.BinauralBus(Virtualizer::kRightEar, dir).empty() ? 0 : 1;
  }
  n += v.StereoBus(Virtualizer::kLeftEar).empty() ? 0 : 1;
  n += v.StereoBus(Virtualizer::kRightEar).empty() ? 0 : 1;
  return n;
}

inline size_t HeldBuses(const ClusterUnit& unit) {
  size_t n = 0;
  for (uint32_t d = 0; d < ClusterUnit::kNumDirections; ++d) n += unit.GetInputBus(d).empty() ? 0 : 1;
  return n;
}

inline size_t HeldBuses(const ReverbUnitCore& unit) {
  return (unit.GetSourceInput().empty() ? 0 : 1) + (unit.GetCrossfeedInput().empty() ? 0 : 1);
}

// One block of a longer signal.
inline const float* Block(const std::vector<float>& x, uint32_t frames, int block) {
  return x.data() + size_t(block) * frames;
}

}  // namespace kivtest
