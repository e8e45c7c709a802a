#pragma once
#include <type_traits>

namespace Ondrel::KIV3 {

// A broadband linear gain and the relative linear gains of the low, mid and
// high bands; the level of a band is gain times the band's value.
struct MultibandLevel {
  float gain = 1.0f;
  float lf = 1.0f;
  float mf = 1.0f;
  float hf = 1.0f;
};
static_assert(sizeof(MultibandLevel) == 16);
static_assert(std::is_standard_layout_v<MultibandLevel>);

}  // namespace Ondrel::KIV3
