#pragma once
// Four-lane single-precision vector operations on float arrays (SSE; no
// alignment required).
#include <cstdint>

namespace Ondrel::Audio {

class SIMD {
 public:
  // Floats per vector register in this build.
  static constexpr uint64_t GetRegisterWidthf32() { return 4; }
  // Widest register the layouts leave room for.
  static constexpr uint64_t kMaxRegisterWidthf32 = 8;

  // out[i] = a[i] + b[i].
  static void Add(const float* a, const float* b, float* out, uint64_t n);
  // out[i] = a[i] * b[i].
  static void Multiply(const float* a, const float* b, float* out, uint64_t n);
  // out[i] = a[i] * s.
  static void Multiply(const float* a, float s, float* out, uint64_t n);
  // Four partial sums over whole groups of four (sum k takes positions 4j + k),
  // combined as (((0 + sum0) + sum1) + sum2) + sum3, then the n mod 4 remaining
  // products added one by one in order.
  static float DotProd(const float* a, const float* b, uint64_t n);
  // Whether any of the n samples is infinite or NaN (eight lanes at a time
  // where the processor has AVX). Denormals, -0 and the largest finite values
  // count as finite, whether or not denormals are being flushed.
  static bool HasNonFinite(const float* x, uint64_t n);
  // Whether any of the n samples is NaN or larger than bound in magnitude
  // (infinities included; eight lanes at a time where the processor has AVX).
  static bool HasSampleBeyond(const float* x, uint64_t n, float bound);
  // The same four lanes at a time, whatever the processor has (the form used
  // without AVX).
  static bool HasSampleBeyondFourLanes(const float* x, uint64_t n, float bound);

  // Whether the processor (and the operating system) supports 256-bit vectors
  // (AVX), for kernels compiled for it alone and chosen at run time. Read once.
  static bool HasEightLaneVectors();
  // Whether the processor (and the operating system) supports AVX-512VL: the
  // same 256-bit operations with 32 vector registers instead of 16. Read once.
  static bool HasExtendedVectorRegisters();
  // Whether the processor (and the operating system) supports 512-bit vectors
  // (AVX-512F with VL). Read once.
  static bool HasSixteenLaneVectors();
  // Whether 512-bit vector work runs at the processor's full clock. Some
  // processors lower their clock for a while after heavy 512-bit arithmetic,
  // which costs the whole host more than a pass saves; the AMD processors
  // that have AVX-512 keep their clock. Read once.
  static bool SixteenLaneVectorsRunAtFullSpeed();
};

}  // namespace Ondrel::Audio
