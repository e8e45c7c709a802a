#pragma once
// Four-by-four transposes inside each 128-bit lane of 256-bit and 512-bit
// vectors: with rows a, b, c, d, row k of the result holds, in every 128-bit
// lane, element k of each row's same lane, in row order. Data movement only, so every float
// keeps its bits. Callable from functions compiled for AVX (256-bit) or
// AVX-512F (512-bit).
#include <immintrin.h>

namespace Ondrel::Audio {

__attribute__((target("avx"), always_inline)) inline void TransposeInLanes(__m256 a, __m256 b, __m256 c, __m256 d,
                                                                           __m256& r0, __m256& r1, __m256& r2,
                                                                           __m256& r3) {
  const __m256 t0 = _mm256_unpacklo_ps(a, b);
  const __m256 t1 = _mm256_unpacklo_ps(c, d);
  const __m256 t2 = _mm256_unpackhi_ps(a, b);
  const __m256 t3 = _mm256_unpackhi_ps(c, d);
  r0 = _mm256_shuffle_ps(t0, t1, 0x44);
  r1 = _mm256_shuffle_ps(t0, t1, 0xEE);
  r2 = _mm256_shuffle_ps(t2, t3, 0x44);
  r3 = _mm256_shuffle_ps(t2, t3, 0xEE);
}

// GCC's 512-bit intrinsics start some results from a deliberately undefined
// register, which its own uninitialised-value analysis then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

__attribute__((target("avx2,avx512f,avx512vl"), always_inline)) inline void TransposeInLanes(
    __m512 a, __m512 b, __m512 c, __m512 d, __m512& r0, __m512& r1, __m512& r2, __m512& r3) {
  const __m512 t0 = _mm512_unpacklo_ps(a, b);
  const __m512 t1 = _mm512_unpacklo_ps(c, d);
  const __m512 t2 = _mm512_unpackhi_ps(a, b);
  const __m512 t3 = _mm512_unpackhi_ps(c, d);
  r0 = _mm512_shuffle_ps(t0, t1, 0x44);
  r1 = _mm512_shuffle_ps(t0, t1, 0xEE);
  r2 = _mm512_shuffle_ps(t2, t3, 0x44);
  r3 = _mm512_shuffle_ps(t2, t3, 0xEE);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace Ondrel::Audio
