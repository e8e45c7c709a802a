#include "core/simd_SSE.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/filter_test_util.h"

namespace {
using Ondrel::Audio::SIMD;
using kivtest::Bits;

TEST(SIMD, RegisterWidth) { EXPECT_EQ(SIMD::GetRegisterWidthf32(), 4u); }

TEST(SIMD, DotProdSimple) {
  const float a[] = {1, 2, 3, 4, 5};
  const float b[] = {1, 1, 1, 1, 1};
  EXPECT_EQ(SIMD::DotProd(a, b, 5), 15.0f);
  EXPECT_EQ(SIMD::DotProd(a, b, 0), 0.0f);
  EXPECT_EQ(SIMD::DotProd(a, b, 3), 6.0f);
}

// 1e8 + 1 rounds back to 1e8 in single precision (spacing 8), so the order of
// summation shows in the result.
TEST(SIMD, DotProdPartialSumsOverGroupsOfFour) {
  const float a[] = {1e8f, 1, 1, 1, -1e8f, 1, 1, 1};
  const float one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // Partial sums: 0, 2, 2, 2 -> 6. A sequential sum would give 3.
  EXPECT_EQ(SIMD::DotProd(a, one, 8), 6.0f);
}

TEST(SIMD, DotProdCombinesPartialSumsLeftToRight) {
  // Partial sums 1, 1e8, -1e8, 1: (((0 + 1) + 1e8) - 1e8) + 1 = 1.
  // Pairwise (s0 + s1) + (s2 + s3) would give 0.
  const float a[] = {1, 1e8f, -1e8f, 1};
  const float one[4] = {1, 1, 1, 1};
  EXPECT_EQ(SIMD::DotProd(a, one, 4), 1.0f);
  // Partial sums 1e8, -1e8, 1, 1: 2. Interleaved (s0 + s2) + (s1 + s3) gives 0.
  const float c[] = {1e8f, -1e8f, 1, 1};
  EXPECT_EQ(SIMD::DotProd(c, one, 4), 2.0f);
}

TEST(SIMD, DotProdRemainderAddedInOrderAfterTheGroups) {
  // Groups: 1e8 (the three 1s are lost); then -1e8, then 1 -> 1.
  // Folding the remainder into the partial sums would give 4.
  const float a[] = {1e8f, 1, 1, 1, -1e8f, 1};
  const float one[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(SIMD::DotProd(a, one, 6), 1.0f);
  // Groups 1e8; remainder -1e8, 1: in order 1, reversed 0, summed apart 0.
  const float b[] = {1e8f, 0, 0, 0, -1e8f, 1};
  EXPECT_EQ(SIMD::DotProd(b, one, 6), 1.0f);
}

TEST(SIMD, DotProdMatchesFourPartialSumsOrderOnRandomData) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  for (uint64_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 64u, 67u, 1001u}) {
    std::vector<float> a(n), b(n);
    for (uint64_t i = 0; i < n; ++i) {
      a[i] = u(rng);
      b[i] = u(rng);
    }
    float s[4] = {0, 0, 0, 0};
    const uint64_t whole = n / 4 * 4;
    for (uint64_t i = 0; i < whole; ++i) s[i % 4] = s[i % 4] + a[i] * b[i];
    float want = (((0.0f + s[0]) + s[1]) + s[2]) + s[3];
    for (uint64_t i = whole; i < n; ++i) want = want + a[i] * b[i];
    EXPECT_EQ(Bits(SIMD::DotProd(a.data(), b.data(), n)), Bits(want)) << n;
  }
}

TEST(SIMD, AddAndMultiplyAnyLength) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  for (uint64_t n : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 9u, 17u, 255u}) {
    std::vector<float> a(n + 8), b(n + 8);
    for (auto& v : a) v = u(rng);
    for (auto& v : b) v = u(rng);
    const float guard = 12345.0f;
    // Unaligned pointers: start one float in.
    std::vector<float> sum(n + 2, guard), prod(n + 2, guard), scaled(n + 2, guard);
    SIMD::Add(a.data() + 1, b.data() + 1, sum.data() + 1, n);
    SIMD::Multiply(a.data() + 1, b.data() + 1, prod.data() + 1, n);
    SIMD::Multiply(a.data() + 1, 0.3f, scaled.data() + 1, n);
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(Bits(sum[i + 1]), Bits(a[i + 1] + b[i + 1])) << n << " " << i;
      EXPECT_EQ(Bits(prod[i + 1]), Bits(a[i + 1] * b[i + 1])) << n << " " << i;
      EXPECT_EQ(Bits(scaled[i + 1]), Bits(a[i + 1] * 0.3f)) << n << " " << i;
    }
    // Nothing written outside [0, n).
    EXPECT_EQ(sum[0], guard);
    EXPECT_EQ(sum[n + 1], guard);
    EXPECT_EQ(prod[0], guard);
    EXPECT_EQ(prod[n + 1], guard);
    EXPECT_EQ(scaled[0], guard);
    EXPECT_EQ(scaled[n + 1], guard);
  }
}

TEST(SIMD, AddInPlace) {
  std::vector<float> a = {1, 2, 3, 4, 5, 6, 7}, b = {10, 20, 30, 40, 50, 60, 70};
  SIMD::Add(a.data(), b.data(), a.data(), a.size());
  EXPECT_EQ(a, (std::vector<float>{11, 22, 33, 44, 55, 66, 77}));
}

}  // namespace

// The look for samples beyond a bound (or NaN), in both forms, at every
// position of blocks of every length up to 40 (whole vectors and tails):
// exactly the samples with !(|x| <= bound) count.
TEST(SIMD, HasSampleBeyondFindsExactlyTheSamplesOutOfBounds) {
  const float bound = 0x1p64f;
  const float inf = std::numeric_limits<float>::infinity();
  struct Value {
    float v;
    bool beyond;
  };
  const Value values[] = {{bound, false},
                          {-bound, false},
                          {std::nextafter(bound, inf), true},
                          {-std::nextafter(bound, inf), true},
                          {std::numeric_limits<float>::max(), true},
                          {inf, true},
                          {-inf, true},
                          {std::numeric_limits<float>::quiet_NaN(), true},
                          {-std::numeric_limits<float>::quiet_NaN(), true},
                          {std::numeric_limits<float>::denorm_min(), false},
                          {-0.0f, false}};
  for (uint64_t n = 0; n <= 40; ++n) {
    std::vector<float> x(n, 0.5f);
    EXPECT_FALSE(SIMD::HasSampleBeyond(x.data(), n, bound)) << n;
    EXPECT_FALSE(SIMD::HasSampleBeyondFourLanes(x.data(), n, bound)) << n;
    for (uint64_t at = 0; at < n; ++at) {
      for (const Value& value : values) {
        x[at] = value.v;
        ASSERT_EQ(SIMD::HasSampleBeyond(x.data(), n, bound), value.beyond) << n << " " << at << " " << value.v;
        ASSERT_EQ(SIMD::HasSampleBeyondFourLanes(x.data(), n, bound), value.beyond) << n << " " << at << " " << value.v;
      }
      x[at] = 0.5f;
    }
  }
}

// The look for non-finite samples finds NaN and the infinities anywhere in
// blocks of every length, and nothing in finite ones, the largest included.
TEST(SIMD, HasNonFiniteFindsExactlyNaNAndInfinities) {
  const float inf = std::numeric_limits<float>::infinity();
  const float finite[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(), -0.0f, 1e30f};
  const float non_finite[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN()};
  for (uint64_t n = 1; n <= 20; ++n) {
    for (uint64_t at = 0; at < n; ++at) {
      std::vector<float> x(n, 0.25f);
      for (float v : finite) {
        x[at] = v;
        ASSERT_FALSE(SIMD::HasNonFinite(x.data(), n)) << n << " " << at << " " << v;
      }
      for (float v : non_finite) {
        x[at] = v;
        ASSERT_TRUE(SIMD::HasNonFinite(x.data(), n)) << n << " " << at << " " << v;
      }
    }
  }
  EXPECT_FALSE(SIMD::HasNonFinite(nullptr, 0));
}
