#include "render/spatial_hrtf_filter.h"

#include <emmintrin.h>

#include <cassert>

namespace Ondrel::KIV3 {

SpatialHRTFFilter::SpatialHRTFFilter(const HRTF& hrtf)
    : num_taps_(hrtf.num_taps), doubled_taps_(2 * hrtf.num_taps), history_(2 * hrtf.num_taps, 0.0f) {
  assert(hrtf.taps != nullptr && hrtf.num_taps >= 1);
  for (uint64_t k = 0; k < num_taps_; ++k) {
    doubled_taps_[k] = hrtf.taps[k];
    doubled_taps_[num_taps_ + k] = hrtf.taps[k];
  }
}

void SpatialHRTFFilter::ProcessBinauralPair(const float* left_in, const float* right_in, uint64_t n,
                                            float* left_out, float* right_out) {
  Process<true, true>(left_in, right_in, n, left_out, right_out);
}

void SpatialHRTFFilter::ProcessBinauralLeft(const float* left_in, uint64_t n, float* left_out) {
  Process<true, false>(left_in, nullptr, n, left_out, nullptr);
}

void SpatialHRTFFilter::ProcessBinauralRight(const float* right_in, uint64_t n, float* right_out) {
  Process<false, true>(nullptr, right_in, n, nullptr, right_out);
}

// Per sample: store the input pair in slot b, then y = sum over slots k of
// tap((k - b) mod N) * slot k, summed in slot order for both ears side by side.
// One four-lane multiply covers two taps of both ears; the products are then
// added pair by pair, so every ear's sum runs k = 0, 1, ..., N - 1.
template <bool kLeft, bool kRight>
void SpatialHRTFFilter::Process(const float* left_in, const float* right_in, uint64_t n, float* left_out,
                                float* right_out) {
  if (n == 0) return;
  assert((!kLeft || (left_in != nullptr && left_out != nullptr)) &&
         (!kRight || (right_in != nullptr && right_out != nullptr)));
  const uint64_t taps = num_taps_;
  const uint64_t rounds = taps / 4;
  float* history = history_.data();
  const float* doubled = doubled_taps_.data();
  uint64_t b = position_;
  for (uint64_t i = 0; i < n; ++i) {
    history[2 * b] = kLeft ? left_in[i] : 0.0f;
    history[2 * b + 1] = kRight ? right_in[i] : 0.0f;
    const float* w = doubled + (taps - b);
    __m128 acc = _mm_setzero_ps();  // lanes 0 and 1: left and right sums
    for (uint64_t r = 0; r < rounds; ++r) {
      const __m128 t = _mm_loadu_ps(w + 4 * r);
      const __m128 h0 = _mm_loadu_ps(history + 8 * r);      // slots k, k + 1
      const __m128 h1 = _mm_loadu_ps(history + 8 * r + 4);  // slots k + 2, k + 3
      const __m128 p0 = _mm_mul_ps(_mm_unpacklo_ps(t, t), h0);
      const __m128 p1 = _mm_mul_ps(_mm_unpackhi_ps(t, t), h1);
      acc = _mm_add_ps(acc, p0);
      acc = _mm_add_ps(acc, _mm_movehl_ps(p0, p0));
      acc = _mm_add_ps(acc, p1);
      acc = _mm_add_ps(acc, _mm_movehl_ps(p1, p1));
    }
    alignas(16) float sums[4];
    _mm_store_ps(sums, acc);
    float acc_left = sums[0];
    float acc_right = sums[1];
    for (uint64_t k = 4 * rounds; k < taps; ++k) {
      acc_left += w[k] * history[2 * k];
      acc_right += w[k] * history[2 * k + 1];
    }
    if (b == 0) b = taps;
    --b;
    if (kLeft) left_out[i] += acc_left;
    if (kRight) right_out[i] += acc_right;
  }
  position_ = b;
}

}  // namespace Ondrel::KIV3
