#pragma once
// Helpers shared by the filter tests: frequency responses evaluated from
// coefficients (double precision) and measured from processed sinusoids.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kivtest {

inline constexpr double kFs = 48000.0;
inline constexpr double kPi = 3.14159265358979323846;

inline uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
inline float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// |H(e^jw)| of y = b0 x + s; s = b1 x - a1 y, i.e. (b0 + b1 z^-1) / (1 + a1 z^-1).
inline double FirstOrderMagnitude(float b0, float b1, float a1, double hz) {
  const std::complex<double> zi = std::polar(1.0, -2.0 * kPi * hz / kFs);
  return std::abs((double(b0) + double(b1) * zi) / (1.0 + double(a1) * zi));
}

// |H(e^jw)| of (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
inline double BiquadMagnitude(float a1, float a2, float b0, float b1, float b2, double hz) {
  const std::complex<double> zi = std::polar(1.0, -2.0 * kPi * hz / kFs);
  const std::complex<double> zi2 = zi * zi;
  return std::abs((double(b0) + double(b1) * zi + double(b2) * zi2) / (1.0 + double(a1) * zi + double(a2) * zi2));
}

// Steady-state gain measured by running `process` (float in, float out, one
// sample) over a unit sinusoid. DC feeds 1, Nyquist feeds +1, -1, ...; other
// frequencies are measured by projection on sine and cosine over whole periods
// after `settle` samples.
template <typename F>
double MeasuredMagnitude(F&& process, double hz, int settle = 48000) {
  if (hz == 0.0) {
    float y = 0.0f;
    for (int i = 0; i < settle; ++i) y = process(1.0f);
    return std::fabs(double(y));
  }
  if (hz == kFs / 2) {
    float y = 0.0f;
    for (int i = 0; i < settle; ++i) y = process((i & 1) ? -1.0f : 1.0f);
    return std::fabs(double(y));
  }
  const double w = 2.0 * kPi * hz / kFs;
  for (int i = 0; i < settle; ++i) process(float(std::sin(w * i)));
  // Whole periods: hz divides 48000 for every frequency the tests use.
  const int period = int(std::lround(kFs / hz));
  const int count = period * std::max(1, 9600 / period);
  double cs = 0.0, sn = 0.0;
  for (int i = settle; i < settle + count; ++i) {
    const double y = process(float(std::sin(w * i)));
    sn += y * std::sin(w * i);
    cs += y * std::cos(w * i);
  }
  return 2.0 / count * std::sqrt(sn * sn + cs * cs);
}

// The value printed with `digits` significant digits, as the reference values are written.
inline std::string Sig(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

inline double Db(double linear) { return 20.0 * std::log10(linear); }

}  // namespace kivtest
