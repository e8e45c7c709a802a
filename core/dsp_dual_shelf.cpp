#include "core/dsp_dual_shelf.h"

#include <algorithm>
#include <cmath>

namespace Ondrel::KIV3 {

namespace {
// The smallest normal single-precision float: a zero level keeps a finite log.
constexpr float kLogFloor = 1.17549435e-38f;
// Single-precision bits 3FB1721A (not the single-precision ln 4, 3FB17218).
constexpr float kLogSpan = 1.3862946f;
}  // namespace

void DualShelf::CalculateLogGains(const MultibandLevel& level, float* gainLog, float* lfLog, float* hfLog) {
  const float g = level.gain;
  const float l = std::log(level.lf * g + kLogFloor);
  const float m = std::log(level.mf * g + kLogFloor);
  const float h = std::log(g * level.hf + kLogFloor);

  const float mid = std::max(h - kLogSpan, std::max(l - kLogSpan, m));
  const float lo = std::min(mid + kLogSpan, std::max(mid - kLogSpan, l));
  const float hi = std::min(mid + kLogSpan, std::max(mid - kLogSpan, h));

  *gainLog = (1.312707f * mid + -0.15210554f * lo) + -0.16060129f * hi;
  *lfLog = (-0.6522965f * mid + 0.5756002f * lo) + 0.0766963f * hi;
  *hfLog = (-0.61719483f * mid + 0.06885522f * lo) + 0.54833966f * hi;
}

DualShelf::Setting::Setting(const MultibandLevel& level) {
  float gainLog, lfLog, hfLog;
  CalculateLogGains(level, &gainLog, &lfLog, &hfLog);
  low.gain = 1.0f;
  low.ratio = std::exp(lfLog);
  high.gain = std::exp(gainLog);
  high.ratio = std::exp(hfLog);
}

// The sections are copied into locals so that coefficients and states stay in
// registers (the output may alias anything the compiler cannot rule out).
void DualShelf::ProcessBlock(const float* in, float* out, uint64_t n) {
  LowShelf lo = low_;
  HighShelf hi = high_;
  for (uint64_t i = 0; i < n; ++i) out[i] = hi.Process(lo.Process(in[i]));
  low_ = lo;
  high_ = hi;
}

void DualShelf::ProcessBlockAdd(const float* in, float* out, uint64_t n) {
  LowShelf lo = low_;
  HighShelf hi = high_;
  for (uint64_t i = 0; i < n; ++i) out[i] += hi.Process(lo.Process(in[i]));
  low_ = lo;
  high_ = hi;
}

}  // namespace Ondrel::KIV3
