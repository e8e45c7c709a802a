#pragma once
// How the acoustic element setters decide whether a new value changes what is
// stored: levels and amounts compare as numbers, whole records bit for bit.
#include <cstring>
#include <type_traits>

#include "core/multiband_level.h"

namespace Ondrel::KIV3 {

// Levels and amounts compare as numbers (0 equals -0).
inline bool SameNumbers(const MultibandLevel& a, const MultibandLevel& b) {
  return a.gain == b.gain && a.lf == b.lf && a.mf == b.mf && a.hf == b.hf;
}

// Records of floats without padding (dispersion, reverb) compare by their
// stored bytes.
template <typename T>
bool SameBits(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace Ondrel::KIV3
