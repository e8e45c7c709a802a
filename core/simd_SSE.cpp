#include "core/simd_SSE.h"

#include <xmmintrin.h>

namespace Ondrel::Audio {

void SIMD::Add(const float* a, const float* b, float* out, uint64_t n) {
  uint64_t i = 0;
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
    return HasSixteenLaneVectors() && __builtin_cpu_is("amd") != 0;
  }();
  return fast;
}

}  // namespace Ondrel::Audio
