#pragma once
// A reproducible white-noise block (a linear congruential generator, uniform
// in [-amplitude, amplitude)), the same samples on every machine.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivtest {

inline std::vector<float> WhiteNoise(size_t n, uint32_t seed, float amplitude) {
  std::vector<float> x(n);
  uint32_t s = seed;
  for (float& v : x) {
    s = s * 1664525u + 1013904223u;
    v = amplitude * (float(s >> 8) / float(1u << 23) - 1.0f);
  }
  return x;
}

// Samples whose magnitudes span about 2^-40 to 2^32 (uniform mantissas scaled
// by powers of two that cycle every nine samples), with a -0 at index 7 and a
// denormal at index 8 when the block is that long: for bit-for-bit checks of
// filter forms against each other. n must be at least 9.
inline std::vector<float> WideRangeSamples(size_t n, uint32_t seed) {
  std::vector<float> x(n);
  uint32_t s = seed;
  for (size_t i = 0; i < x.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    const float v = float(int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
    x[i] = std::ldexp(v, int(i % 9) * 9 - 40);
  }
  x[7] = -0.0f;
  x[8] = 1e-40f;
  return x;
}

}  // namespace kivtest
