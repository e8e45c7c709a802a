/*
 * Adds, multiplies, sums and scans float arrays with SSE, and reports which wider vector sets the
 * processor offers. The array loops take whole groups of four (eight in the AVX scan) and finish
 * the rest one by one, so a length of zero is valid. Only the magnitude scan picks its form at run
 * time: HasNonFinite goes through HasSampleBeyond, which asks HasEightLaneVectors.
 */
#include "core/simd_SSE.h"

#include <cmath>
#include <limits>

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

namespace Ondrel::Audio {

namespace {

// |v| > bound or v NaN: the unordered compare "not less or equal" is true
// for NaN.
__attribute__((target("avx"))) bool HasSampleBeyondWide(const float* x, uint64_t n, float bound) {
  // Clears the sign bit so one compare covers both signs: with bound 1, a sample of -2 becomes 2
  // and is flagged.
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 vb = _mm256_set1_ps(bound);
  __m256 beyond = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_and_ps(_mm256_loadu_ps(x + i), magnitude);
    beyond = _mm256_or_ps(beyond, _mm256_cmp_ps(v, vb, _CMP_NLE_UQ));
  }
  bool any = _mm256_movemask_ps(beyond) != 0;
  // Stale upper register halves can slow down SSE code that runs after this.
  _mm256_zeroupper();
  // Written as a negated <= because NaN fails every ordered compare and so counts as beyond.
  for (; i < n; ++i) any = any || !(std::fabs(x[i]) <= bound);
  return any;
}

}  // namespace

bool SIMD::HasSampleBeyond(const float* x, uint64_t n, float bound) {
  // The AVX form must stay behind this check, as its instructions fault on a processor without
  // AVX.
  if (HasEightLaneVectors()) return HasSampleBeyondWide(x, n, bound);
  return HasSampleBeyondFourLanes(x, n, bound);
}

bool SIMD::HasSampleBeyondFourLanes(const float* x, uint64_t n, float bound) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 vb = _mm_set1_ps(bound);
  __m128 beyond = _mm_setzero_ps();
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    beyond = _mm_or_ps(beyond, _mm_cmpnle_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitude), vb));
  }
  bool any = _mm_movemask_ps(beyond) != 0;
  for (; i < n; ++i) any = any || !(std::fabs(x[i]) <= bound);
  return any;
}

void SIMD::Add(const float* a, const float* b, float* out, uint64_t n) {
  uint64_t i = 0;
  // Each group is read before it is written, so out may be a or b itself, but not start partway
  // into them.
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  for (; i < n; ++i) out[i] = a[i] + b[i];
}

void SIMD::Multiply(const float* a, const float* b, float* out, uint64_t n) {
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

void SIMD::Multiply(const float* a, float s, float* out, uint64_t n) {
  const __m128 vs = _mm_set1_ps(s);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(a + i), vs));
  for (; i < n; ++i) out[i] = a[i] * s;
}

float SIMD::DotProd(const float* a, const float* b, uint64_t n) {
  __m128 acc = _mm_setzero_ps();
  uint64_t i = 0;
  // Rounding depends on the order of additions, so another grouping can change the last bits. With
  // n = 6, each lane takes one product, then products 4 and 5 are added in turn.
  for (; i + 4 <= n; i += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  float partial[4];
  _mm_storeu_ps(partial, acc);
  float sum = (((0.0f + partial[0]) + partial[1]) + partial[2]) + partial[3];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

bool SIMD::HasEightLaneVectors() {
  // The explicit init makes the answer right even if the first call comes
  // before the runtime's own start-up code has run (a library loaded early by
  // its host).
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

bool SIMD::HasExtendedVectorRegisters() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0 && __builtin_cpu_supports("avx2") != 0 &&
           __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  }();
  return has;
}

bool SIMD::HasSixteenLaneVectors() { return HasExtendedVectorRegisters(); }

bool SIMD::SixteenLaneVectorsRunAtFullSpeed() {
  static const bool fast = [] {
    __builtin_cpu_init();
    // The vendor alone does not settle it, since AMD processors without AVX-512 exist too.
    return HasSixteenLaneVectors() && __builtin_cpu_is("amd") != 0;
  }();
  return fast;
}

bool SIMD::HasNonFinite(const float* x, uint64_t n) {
  // Only NaN and the infinities are beyond the largest finite magnitude.
  return HasSampleBeyond(x, n, std::numeric_limits<float>::max());
}

}  // namespace Ondrel::Audio
