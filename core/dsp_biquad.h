#pragma once
// Second-order IIR section with a Butterworth low-/high-pass designer for
// 48000 Hz. The owner runs it sample by sample (direct form II);
// Process is that computation.
#include <cstdint>

namespace Ondrel::KIV3 {

class Biquad {
 public:
  enum Type : int32_t {
    kLowPass = 0,
    kHighPass = 1,
  };

  struct Setting {
    int32_t type = kLowPass;  // 0 low-pass, 1 high-pass
    float frequency = 0.0f;   // Hz
  };

  // All seven values 0: a filter that outputs silence.
  Biquad() = default;
  // Raw coefficients, states 0.
  Biquad(float a1, float a2, float b0, float b1, float b2) : a1(a1), a2(a2), b0(b0), b1(b1), b2(b2) {}
  // States 0, then the design; a refused setting leaves the coefficients 0.
  explicit Biquad(const Setting& setting) { Set(setting); }

  // The Butterworth design for the setting; states are kept. A frequency at or
  // below 0 or at or above 24000 Hz changes nothing. A type other than 0 or 1
  // updates a1 and a2 only.
  void Set(const Setting& setting);

  // One sample, direct form II, in the order the owners use:
  // w = (x - a1 w1) - a2 w2; y = (b0 w + b1 w1) + b2 w2; w2 = w1; w1 = w.
  float Process(float x) {
    const float w = (x - a1 * w1) - a2 * w2;
    const float y = (b0 * w + b1 * w1) + b2 * w2;
    w2 = w1;
    w1 = w;
    return y;
  }

  float a1 = 0.0f;
  float a2 = 0.0f;
  float b0 = 0.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float w1 = 0.0f;  // internal signal one sample back
  float w2 = 0.0f;  // internal signal two samples back
};
static_assert(sizeof(Biquad) == 28);

}  // namespace Ondrel::KIV3
