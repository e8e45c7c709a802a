#include "acoustics/source_emanation.h"

#include <cmath>

namespace Ondrel::KIV3 {

namespace {

// pi / 360: a full cone span in degrees becomes a half-angle in radians.
constexpr float kHalfAngleRadiansPerDegree = 0.008726646f;

// Transition widths (radians, outer minus inner half-angle) below which the
// closed-form integral is not used. Its terms grow as 1 / width^2 and cancel
// each other, so in single precision its error grows the same way: about 1e-4
// at 0.05 rad, 0.003 at 0.01 rad, and values far above 1 (or a negative sum and
// NaN) for cones that differ by a hundredth of a degree. Simpson's rule over
// the transition zone is better than 1.5e-5 everywhere below this width, and
// the closed form better than that above it.
constexpr float kNarrowTransition = 0.15f;

struct Cones {
  float inner;  // half-angles, radians
  float outer;
  float width;
  float cos_inner, sin_inner, cos_outer, sin_outer;
  float sin_middle;  // only for a narrow transition
};

// Integral of gain(theta)^2 sin(theta) over the transition zone, the gain
// falling linearly from 1 at the inner edge to g at the outer edge.
float TransitionEnergy(const Cones& c, float g) {
  if (c.width == 0.0f) return 0.0f;
  if (c.width < kNarrowTransition) {
    const float mid_gain = 0.5f * (1.0f + g);
    return c.width / 6.0f * ((c.sin_inner + 4.0f * (mid_gain * mid_gain) * c.sin_middle) + (g * g) * c.sin_outer);
  }
  const float a = (g - 1.0f) / c.width;
  const float b = (c.outer - g * c.inner) / c.width;
  const float fi = a * c.inner + b;  // the gains at the two cone edges
  const float fo = a * c.outer + b;
  const float a2 = 2.0f * (a * a);
  return ((fi * fi - a2) * c.cos_inner - 2.0f * a * fi * c.sin_inner) -
         ((fo * fo - a2) * c.cos_outer - 2.0f * a * fo * c.sin_outer);
}

float ComponentEmanation(const Cones& c, float g) {
  if (g == 1.0f) return 1.0f;
  // Outer cap, inner cap and transition zone, divided by the sphere's 2 (the
  // integral of sin(theta) over 0..pi).
  const float sum = (g * g) * (1.0f + c.cos_outer) + (1.0f - c.cos_inner) + TransitionEnergy(c, g);
  const float mean_square = 0.5f * sum;
  // The true mean square is never negative; keep rounding from turning it into NaN.
  return mean_square > 0.0f ? std::sqrt(mean_square) : 0.0f;
}

}  // namespace

QNResult CalculateEmanation(const DualConeRadiationProperties& radiation, MultibandLevel* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  Cones c{};
  c.inner = radiation.inner_span_degrees * kHalfAngleRadiansPerDegree;
  c.outer = radiation.outer_span_degrees * kHalfAngleRadiansPerDegree;
  c.width = c.outer - c.inner;
  c.cos_inner = std::cos(c.inner);
  c.sin_inner = std::sin(c.inner);
  c.cos_outer = std::cos(c.outer);
  c.sin_outer = std::sin(c.outer);
  c.sin_middle = (c.width != 0.0f && c.width < kNarrowTransition) ? std::sin(0.5f * (c.inner + c.outer)) : 0.0f;

  const MultibandLevel& g = radiation.outer_gain;
  *out = MultibandLevel{ComponentEmanation(c, g.gain), ComponentEmanation(c, g.lf), ComponentEmanation(c, g.mf),
                        ComponentEmanation(c, g.hf)};
  return QNResult_Ok;
}

}  // namespace Ondrel::KIV3
