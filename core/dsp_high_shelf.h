#pragma once
// First-order high shelf (corner 4000 Hz at 48000 Hz), transposed direct form II,
// single precision.
#include "core/multiband_level.h"

namespace Ondrel::KIV3 {

class HighShelf {
 public:
  // tan(pi * 4000 / 48000) in single precision.
  static constexpr float kK = 0.2679492f;

  // gain: linear; ratio: linear, the square root of the shelf's gain step.
  struct Setting {
    float gain = 1.0f;
    float ratio = 1.0f;
  };

  HighShelf() = default;

  // Stores (gain, ratio) and recomputes the coefficients unless both equal the
  // stored values exactly (a NaN is never equal, so it always recomputes).
  // The state is kept.
  void Set(const Setting& setting) {
    if (setting.gain == gain_ && setting.ratio == ratio_) return;
    UpdateGains(setting.gain, setting.ratio);
  }
  // Stores and recomputes unconditionally.
  void UpdateGains(float gain, float ratio);
  void Get(Setting* setting) const {
    setting->gain = gain_;
    setting->ratio = ratio_;
  }

  // One sample: y = b0 x + s; s = b1 x - a1 y.
  float Process(float x) {
    const float y = b0_ * x + s_;
    s_ = b1_ * x - a1_ * y;
    return y;
  }

  void Set(float state) { s_ = state; }
  void Get(float* state) const { *state = s_; }
  void ZeroState() { s_ = 0.0f; }

  // Coefficients of the shelf for (gain, ratio) with the pre-warped corner k =
  // tan(pi fc / fs). The parallel banks use the same routine, so
  // their lanes are bit-identical to this shelf.
  static void Design(float gain, float ratio, float k, float* b0, float* b1, float* a1) {
    const float p = k * ratio;
    const float r2 = ratio * ratio;
    *b0 = ((p + r2) * gain) / (1.0f + p);
    *b1 = ((p - r2) * gain) / (1.0f + p);
    *a1 = (p - 1.0f) / (1.0f + p);
  }

  // True when the ratio is at most x (a NaN ratio is not).
  static bool NeedsEQUnityGain(const Setting& setting, float x) { return setting.ratio <= x; }
  // True when the smaller ratio is at most x times the larger; with both 0,
  // 1 <= x.
  static bool DifferentEQUnityGain(const Setting& a, const Setting& b, float x);

  // Read access for tests and analysis.
  float A1() const { return a1_; }
  float B0() const { return b0_; }
  float B1() const { return b1_; }
  float State() const { return s_; }

 private:
  float s_ = 0.0f;
  float a1_ = 0.0f;
  float b0_ = 1.0f;
  float b1_ = 0.0f;
  float gain_ = 1.0f;
  float ratio_ = 1.0f;
};
static_assert(sizeof(HighShelf) == 24);

}  // namespace Ondrel::KIV3
