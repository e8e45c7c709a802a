/*
 * Redesigns the shelf's coefficients while its filter state runs on, and compares two settings by
 * ratio alone, ignoring gain.
 */
#include "core/dsp_high_shelf.h"

#include <algorithm>

namespace Ondrel::KIV3 {

void HighShelf::UpdateGains(float gain, float ratio) {
  gain_ = gain;
  ratio_ = ratio;
  Design(gain, ratio, kK, &b0_, &b1_, &a1_);
}

bool HighShelf::DifferentEQUnityGain(const Setting& a, const Setting& b, float x) {
  const float mx = std::max(a.ratio, b.ratio);
  const float mn = std::min(a.ratio, b.ratio);
  // Two zero ratios would divide to NaN, which compares false for every x.
  if (mx == 0.0f) return 1.0f <= x;
  return mn / mx <= x;
}

}  // namespace Ondrel::KIV3
