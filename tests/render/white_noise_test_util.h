#pragma once
// A reproducible white-noise block (a linear congruential generator, uniform
// in [-amplitude, amplitude)), the same samples on every machine.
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

}  // namespace kivtest
