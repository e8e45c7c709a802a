/*
 * Supplies the out-of-line parts of the delay line: its log lines, its vector loops and its
 * instantiation for a reach of 4800 frames. Writing input copies it through CopyBounded, whose
 * result decides how long the ring counts as holding an unbounded sample. Reading whole samples
 * through the pre-emphasis sends stretches of more than 16 samples to the eight-lane loop. The AVX
 * loops need a processor check first: CopyBounded makes its own, the pre-emphasis leaves it to the
 * caller.
 */
#include "render/resampling_delay.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <immintrin.h>

#include "core/plugin_logging.h"
#include "core/simd_SSE.h"

namespace Ondrel::KIV3 {

// Pairs with the extern template declaration in the header, which keeps including files from
// instantiating the class implicitly.
template class ResamplingDelay<4800>;

namespace resampling_delay_log {

void NegativeDelayTime() { PluginLog(Error, "Error calling ResamplingDelay::Reader::Read() with delay_time < 0"); }

void NonFiniteDelayTime() {
  PluginLog(Error, "Error calling ResamplingDelay::Reader::Read() with a non-finite delay_time");
}

void ReadBeyondReach(uint64_t max_delay_frames, uint64_t frames) {
  PluginLog(Error, "RingBuffer<kMaxDelayFrames=%d>::SetReadDelayFrames(%d,X)",
            static_cast<int>(std::min<uint64_t>(max_delay_frames, INT_MAX)),
            static_cast<int>(std::min<uint64_t>(frames, INT_MAX)));
}

}  // namespace resampling_delay_log

namespace resampling_delay_simd {

bool HasEightLaneVectors() { return Audio::SIMD::HasEightLaneVectors(); }

__attribute__((target("avx"))) void PreemphasisStretchEightLanes(const float* x, float* y, uint64_t count,
                                                                 float c) {
  const __m256 vc = _mm256_set1_ps(c);
  uint64_t k = 0;
  for (; k + 8 <= count; k += 8) {
    // Multiply and subtract stay separate: a fused operation rounds once and could change the last
    // bit.
    _mm256_storeu_ps(y + k, _mm256_sub_ps(_mm256_loadu_ps(x + k), _mm256_mul_ps(vc, _mm256_loadu_ps(x + k - 1))));
  }
  for (; k < count; ++k) y[k] = x[k] - c * (x + k)[-1];
}

namespace {

// All bits set in the lanes where |v| <= bound (an ordered compare: NaN
// fails it).
__attribute__((target("avx"), always_inline)) inline __m256 BoundedLanes(__m256 v, __m256 magnitude, __m256 bound) {
  return _mm256_cmp_ps(_mm256_and_ps(v, magnitude), bound, _CMP_LE_OQ);
}

__attribute__((target("avx"))) bool CopyBoundedWide(const float* x, float* y, uint64_t count, float bound) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 vb = _mm256_set1_ps(bound);
  // Starts all ones, so an empty input counts as bounded.
  __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  uint64_t k = 0;
  // With count 45, this loop takes 32 samples, the next 8 and the scalar loop the last 5.
  for (; k + 32 <= count; k += 32) {
    const __m256 a = _mm256_loadu_ps(x + k);
    const __m256 b = _mm256_loadu_ps(x + k + 8);
    const __m256 c = _mm256_loadu_ps(x + k + 16);
    const __m256 d = _mm256_loadu_ps(x + k + 24);
    _mm256_storeu_ps(y + k, a);
    _mm256_storeu_ps(y + k + 8, b);
    _mm256_storeu_ps(y + k + 16, c);
    _mm256_storeu_ps(y + k + 24, d);
    const __m256 ab = _mm256_and_ps(BoundedLanes(a, magnitude, vb), BoundedLanes(b, magnitude, vb));
    const __m256 cd = _mm256_and_ps(BoundedLanes(c, magnitude, vb), BoundedLanes(d, magnitude, vb));
    // A failed lane stays zero, but copying goes on: y receives every sample whatever the result.
    ok = _mm256_and_ps(ok, _mm256_and_ps(ab, cd));
  }
  for (; k + 8 <= count; k += 8) {
    const __m256 v = _mm256_loadu_ps(x + k);
    _mm256_storeu_ps(y + k, v);
    ok = _mm256_and_ps(ok, BoundedLanes(v, magnitude, vb));
  }
  bool all = _mm256_movemask_ps(ok) == 0xFF;
  // Clears the upper register halves, which could slow later SSE code; ok has already been reduced
  // to a bool.
  _mm256_zeroupper();
  for (; k < count; ++k) {
    y[k] = x[k];
    all = all && std::fabs(x[k]) <= bound;
  }
  return all;
}

}  // namespace

bool CopyBounded(const float* x, float* y, uint64_t count, float bound) {
  if (HasEightLaneVectors()) return CopyBoundedWide(x, y, count, bound);
  return CopyBoundedFourLanes(x, y, count, bound);
}

bool CopyBoundedFourLanes(const float* x, float* y, uint64_t count, float bound) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 vb = _mm_set1_ps(bound);
  __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
  uint64_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128 v = _mm_loadu_ps(x + k);
    _mm_storeu_ps(y + k, v);
    ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_and_ps(v, magnitude), vb));  // false for NaN
  }
  bool all = _mm_movemask_ps(ok) == 0xF;
  for (; k < count; ++k) {
    y[k] = x[k];
    all = all && std::fabs(x[k]) <= bound;
  }
  return all;
}

}  // namespace resampling_delay_simd

}  // namespace Ondrel::KIV3
