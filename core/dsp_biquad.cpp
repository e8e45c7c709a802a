/*
 * Designs both filter types by the bilinear transform: they share the feedback terms, and the type
 * selects only the feedforward ones.
 */
#include "core/dsp_biquad.h"

#include <cmath>

namespace Ondrel::KIV3 {

void Biquad::Set(const Setting& setting) {
  const float f = setting.frequency;
  // Written so that a NaN frequency is refused as well.
  if (!(f > 0.0f && f < 24000.0f)) return;

  const float x = f / 48000.0f * 3.1415927f;
  // The cotangent prewarps the cutoff: at 12000 Hz x is pi/4, so c is about 1 and a1 about 0.
  const float c = std::cos(x) / std::sin(x);
  const float e = (1.4142135f * c + c * c) + 1.0f;

  a1 = ((-2.0f * c) * c + 2.0f) / e;
  a2 = (((c * -1.4142135f) + c * c) + 1.0f) / e;
  switch (setting.type) {
    case kLowPass:
      b0 = 1.0f / e;
      b1 = 2.0f / e;
      b2 = 1.0f / e;
      break;
    case kHighPass:
      b0 = (c * c) / e;
      b1 = ((-2.0f * c) * c) / e;
      b2 = (c * c) / e;
      break;
    default:
      break;
  }
}

}  // namespace Ondrel::KIV3
