#include "render/spatial_hrtf_filter.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/simd_SSE.h"

namespace Ondrel::KIV3 {

SpatialHRTFFilter::SpatialHRTFFilter(const HRTF& hrtf)
    : num_taps_(hrtf.num_taps),
      doubled_taps_(2 * hrtf.num_taps),
      history_(2 * (hrtf.num_taps - 1 + kChunk), 0.0f),
      wide_(Audio::SIMD::HasEightLaneVectors()),
      widest_(Audio::SIMD::SixteenLaneVectorsRunAtFullSpeed()) {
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

// The history is kept linear per ear: each chunk of input is appended behind
// the last N - 1 inputs, filtered, and the newest N - 1 inputs move to the
// front. A one-sided call appends silence to the other ear, so a later pair
// call sees that side as having been silent.
template <bool kLeft, bool kRight>
void SpatialHRTFFilter::Process(const float* left_in, const float* right_in, uint64_t n, float* left_out,
                                float* right_out) {
  if (n == 0) return;
  assert((!kLeft || (left_in != nullptr && left_out != nullptr)) &&
         (!kRight || (right_in != nullptr && right_out != nullptr)));
  const uint64_t past = num_taps_ - 1;
  float* left = history_.data();
  float* right = left + past + kChunk;
  for (uint64_t done = 0; done < n;) {
    const uint64_t c = std::min(kChunk, n - done);
    if (kLeft) {
      std::memcpy(left + past, left_in + done, c * sizeof(float));
    } else {
      std::fill(left + past, left + past + c, 0.0f);
    }
    if (kRight) {
      std::memcpy(right + past, right_in + done, c * sizeof(float));
    } else {
      std::fill(right + past, right + past + c, 0.0f);
    }
    ProcessChunk<kLeft, kRight>(left + past, right + past, c, kLeft ? left_out + done : nullptr,
                                kRight ? right_out + done : nullptr);
    std::memmove(left, left + c, past * sizeof(float));
    std::memmove(right, right + c, past * sizeof(float));
    done += c;
  }
}

// Output t, with b its position and s = (N - b) mod N, is the sum over
// k = 0..N-1 in order of tap j * x[t - j] with j = (s + k) mod N, starting from
// 0, in single precision: the slot order of the circular history.
//
// W consecutive outputs t..t+W-1 are computed at once, one per lane (W = 8 as
// two vectors per ear, or 4). Lane l has position b - l, so at step k it takes
// tap (j + l) mod N, j being lane 0's index. While j + l < N that is tap j + l
// times x[t - j], the same input in every lane; once j + l >= N (the last W - 1
// steps of a round) the lane takes x[t + N - j] instead, an input of the same
// group. The lanes' taps are the doubled taps from j on. So every lane adds
// exactly the products of its own scalar sum, in their order, and the result
// is the same bit for bit; the W lanes' sums run as independent chains.
namespace {

// kLaneMasks[q]: lanes q..3 set.
alignas(16) constexpr uint32_t kLaneMasks[5][4] = {
    {~0u, ~0u, ~0u, ~0u}, {0, ~0u, ~0u, ~0u}, {0, 0, ~0u, ~0u}, {0, 0, 0, ~0u}, {0, 0, 0, 0}};

inline __m128 LaneMask(int64_t q) { return _mm_load_ps(reinterpret_cast<const float*>(kLaneMasks[q])); }

// One group of 4 * kVectors outputs for the ears selected; needs N >= 4 * kVectors.
template <int kVectors, bool kLeft, bool kRight>
inline void Group(const float* doubled, uint64_t taps, uint64_t s, const float* l, const float* r, float* left_out,
                  float* right_out) {
  constexpr uint64_t kWidth = 4 * kVectors;
  __m128 acc_left[kVectors], acc_right[kVectors];
  for (int v = 0; v < kVectors; ++v) acc_left[v] = acc_right[v] = _mm_setzero_ps();

  auto same_input = [&](uint64_t from, uint64_t to) {
    for (uint64_t j = from; j < to; ++j) {
      const int64_t back = -static_cast<int64_t>(j);
      const __m128 xl = kLeft ? _mm_set1_ps(l[back]) : _mm_setzero_ps();
      const __m128 xr = kRight ? _mm_set1_ps(r[back]) : _mm_setzero_ps();
      for (int v = 0; v < kVectors; ++v) {
        const __m128 t = _mm_loadu_ps(doubled + j + 4 * v);
        if (kLeft) acc_left[v] = _mm_add_ps(acc_left[v], _mm_mul_ps(t, xl));
        if (kRight) acc_right[v] = _mm_add_ps(acc_right[v], _mm_mul_ps(t, xr));
      }
    }
  };
  auto wrapping = [&](uint64_t from, uint64_t to) {
    for (uint64_t j = from; j < to; ++j) {
      const int64_t back = -static_cast<int64_t>(j);
      const int64_t ahead = static_cast<int64_t>(taps - j);  // lanes from here on wrap
      const __m128 lo_l = kLeft ? _mm_set1_ps(l[back]) : _mm_setzero_ps();
      const __m128 hi_l = kLeft ? _mm_set1_ps(l[ahead]) : _mm_setzero_ps();
      const __m128 lo_r = kRight ? _mm_set1_ps(r[back]) : _mm_setzero_ps();
      const __m128 hi_r = kRight ? _mm_set1_ps(r[ahead]) : _mm_setzero_ps();
      for (int v = 0; v < kVectors; ++v) {
        const __m128 t = _mm_loadu_ps(doubled + j + 4 * v);
        const __m128 m = LaneMask(std::clamp<int64_t>(ahead - 4 * v, 0, 4));
        if (kLeft) {
          const __m128 x = _mm_or_ps(_mm_and_ps(m, hi_l), _mm_andnot_ps(m, lo_l));
          acc_left[v] = _mm_add_ps(acc_left[v], _mm_mul_ps(t, x));
        }
        if (kRight) {
          const __m128 x = _mm_or_ps(_mm_and_ps(m, hi_r), _mm_andnot_ps(m, lo_r));
          acc_right[v] = _mm_add_ps(acc_right[v], _mm_mul_ps(t, x));
        }
      }
    }
  };

  const uint64_t wrap = taps - kWidth + 1;
  if (s <= wrap) {
    same_input(s, wrap);
    wrapping(wrap, taps);
    same_input(0, s);
  } else {
    wrapping(s, taps);
    same_input(0, wrap);
    wrapping(wrap, s);
  }
  for (int v = 0; v < kVectors; ++v) {
    if (kLeft) _mm_storeu_ps(left_out + 4 * v, _mm_add_ps(_mm_loadu_ps(left_out + 4 * v), acc_left[v]));
    if (kRight) _mm_storeu_ps(right_out + 4 * v, _mm_add_ps(_mm_loadu_ps(right_out + 4 * v), acc_right[v]));
  }
}

// The same groups with 256-bit vectors (AVX only): eight lanes per vector,
// each lane the same products in the same order as above. Written without
// lambdas so that every step is compiled for AVX and inlined.
alignas(32) constexpr uint32_t kWideLaneMasks[9][8] = {
    {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}, {0, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u},
    {0, 0, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u},     {0, 0, 0, ~0u, ~0u, ~0u, ~0u, ~0u},
    {0, 0, 0, 0, ~0u, ~0u, ~0u, ~0u},         {0, 0, 0, 0, 0, ~0u, ~0u, ~0u},
    {0, 0, 0, 0, 0, 0, ~0u, ~0u},             {0, 0, 0, 0, 0, 0, 0, ~0u},
    {0, 0, 0, 0, 0, 0, 0, 0}};

// Steps j = from..to-1 of a group with the same input in every lane.
template <int kVectors, bool kLeft, bool kRight>
__attribute__((target("avx"), always_inline)) inline void WideSameInput(const float* doubled, uint64_t from,
                                                                          uint64_t to, const float* l, const float* r,
                                                                          __m256* acc_left, __m256* acc_right) {
  for (uint64_t j = from; j < to; ++j) {
    const int64_t back = -static_cast<int64_t>(j);
    const __m256 xl = kLeft ? _mm256_broadcast_ss(l + back) : _mm256_setzero_ps();
    const __m256 xr = kRight ? _mm256_broadcast_ss(r + back) : _mm256_setzero_ps();
    for (int v = 0; v < kVectors; ++v) {
      const __m256 t = _mm256_loadu_ps(doubled + j + 8 * v);
      if (kLeft) acc_left[v] = _mm256_add_ps(acc_left[v], _mm256_mul_ps(t, xl));
      if (kRight) acc_right[v] = _mm256_add_ps(acc_right[v], _mm256_mul_ps(t, xr));
    }
  }
}

// Steps j = from..to-1 where the lanes from taps - j on take the input
// taps - j samples ahead.
template <int kVectors, bool kLeft, bool kRight>
__attribute__((target("avx"), always_inline)) inline void WideWrapping(const float* doubled, uint64_t taps,
                                                                         uint64_t from, uint64_t to, const float* l,
                                                                         const float* r, __m256* acc_left,
                                                                         __m256* acc_right) {
  for (uint64_t j = from; j < to; ++j) {
    const int64_t back = -static_cast<int64_t>(j);
    const int64_t ahead = static_cast<int64_t>(taps - j);
    const __m256 lo_l = kLeft ? _mm256_broadcast_ss(l + back) : _mm256_setzero_ps();
    const __m256 hi_l = kLeft ? _mm256_broadcast_ss(l + ahead) : _mm256_setzero_ps();
    const __m256 lo_r = kRight ? _mm256_broadcast_ss(r + back) : _mm256_setzero_ps();
    const __m256 hi_r = kRight ? _mm256_broadcast_ss(r + ahead) : _mm256_setzero_ps();
    for (int v = 0; v < kVectors; ++v) {
      const __m256 t = _mm256_loadu_ps(doubled + j + 8 * v);
      const __m256 m =
          _mm256_load_ps(reinterpret_cast<const float*>(kWideLaneMasks[std::clamp<int64_t>(ahead - 8 * v, 0, 8)]));
      if (kLeft) {
        const __m256 x = _mm256_or_ps(_mm256_and_ps(m, hi_l), _mm256_andnot_ps(m, lo_l));
        acc_left[v] = _mm256_add_ps(acc_left[v], _mm256_mul_ps(t, x));
      }
      if (kRight) {
        const __m256 x = _mm256_or_ps(_mm256_and_ps(m, hi_r), _mm256_andnot_ps(m, lo_r));
        acc_right[v] = _mm256_add_ps(acc_right[v], _mm256_mul_ps(t, x));
      }
    }
  }
}

// Groups of 8 * kVectors outputs from output *i on while a whole group fits
// in c, advancing *i and the position *b; needs N >= 8 * kVectors.
template <int kVectors, bool kLeft, bool kRight>
__attribute__((target("avx"))) void WideGroups(const float* doubled, uint64_t taps, uint64_t* b, uint64_t* i,
                                               uint64_t c, const float* xl, const float* xr, float* left_out,
                                               float* right_out) {
  constexpr uint64_t kWidth = 8 * kVectors;
  const uint64_t wrap = taps - kWidth + 1;
  for (; *i + kWidth <= c; *i += kWidth) {
    const uint64_t s = *b == 0 ? 0 : taps - *b;
    const float* l = xl + *i;
    const float* r = xr + *i;
    __m256 acc_left[kVectors], acc_right[kVectors];
    for (int v = 0; v < kVectors; ++v) acc_left[v] = acc_right[v] = _mm256_setzero_ps();
    if (s <= wrap) {
      WideSameInput<kVectors, kLeft, kRight>(doubled, s, wrap, l, r, acc_left, acc_right);
      WideWrapping<kVectors, kLeft, kRight>(doubled, taps, wrap, taps, l, r, acc_left, acc_right);
      WideSameInput<kVectors, kLeft, kRight>(doubled, 0, s, l, r, acc_left, acc_right);
    } else {
      WideWrapping<kVectors, kLeft, kRight>(doubled, taps, s, taps, l, r, acc_left, acc_right);
      WideSameInput<kVectors, kLeft, kRight>(doubled, 0, wrap, l, r, acc_left, acc_right);
      WideWrapping<kVectors, kLeft, kRight>(doubled, taps, wrap, s, l, r, acc_left, acc_right);
    }
    for (int v = 0; v < kVectors; ++v) {
      if (kLeft) {
        float* o = left_out + *i + 8 * v;
        _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), acc_left[v]));
      }
      if (kRight) {
        float* o = right_out + *i + 8 * v;
        _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), acc_right[v]));
      }
    }
    *b = *b >= kWidth ? *b - kWidth : *b + taps - kWidth;
  }
  _mm256_zeroupper();
}

// The same groups with 512-bit vectors (AVX-512F): sixteen lanes per vector,
// each lane again the same products in the same order; the lanes that take
// the input ahead are picked with a mask register.
template <int kVectors, bool kLeft, bool kRight>
__attribute__((target("avx2,avx512f,avx512vl"), always_inline)) inline void WiderSteps(
    const float* doubled, uint64_t taps, uint64_t from, uint64_t to, bool wrapping, const float* l, const float* r,
    __m512* acc_left, __m512* acc_right) {
  for (uint64_t j = from; j < to; ++j) {
    const int64_t back = -static_cast<int64_t>(j);
    const int64_t ahead = static_cast<int64_t>(taps - j);
    const __m512 lo_l = kLeft ? _mm512_set1_ps(l[back]) : _mm512_setzero_ps();
    const __m512 lo_r = kRight ? _mm512_set1_ps(r[back]) : _mm512_setzero_ps();
    __m512 hi_l = lo_l, hi_r = lo_r;
    if (wrapping) {
      if (kLeft) hi_l = _mm512_set1_ps(l[ahead]);
      if (kRight) hi_r = _mm512_set1_ps(r[ahead]);
    }
    for (int v = 0; v < kVectors; ++v) {
      const __m512 t = _mm512_loadu_ps(doubled + j + 16 * v);
      // Lanes from ahead - 16 v on take the input ahead.
      const int64_t q = std::clamp<int64_t>(ahead - 16 * v, 0, 16);
      const __mmask16 m = static_cast<__mmask16>((0xFFFFu << q) & 0xFFFFu);
      if (kLeft) {
        const __m512 x = wrapping ? _mm512_mask_blend_ps(m, lo_l, hi_l) : lo_l;
        acc_left[v] = _mm512_add_ps(acc_left[v], _mm512_mul_ps(t, x));
      }
      if (kRight) {
        const __m512 x = wrapping ? _mm512_mask_blend_ps(m, lo_r, hi_r) : lo_r;
        acc_right[v] = _mm512_add_ps(acc_right[v], _mm512_mul_ps(t, x));
      }
    }
  }
}

// Groups of 16 * kVectors outputs, as WideGroups; needs N >= 16 * kVectors.
template <int kVectors, bool kLeft, bool kRight>
__attribute__((target("avx2,avx512f,avx512vl"))) void WiderGroups(const float* doubled, uint64_t taps, uint64_t* b,
                                                                   uint64_t* i, uint64_t c, const float* xl,
                                                                   const float* xr, float* left_out,
                                                                   float* right_out) {
  constexpr uint64_t kWidth = 16 * kVectors;
  const uint64_t wrap = taps - kWidth + 1;
  for (; *i + kWidth <= c; *i += kWidth) {
    const uint64_t s = *b == 0 ? 0 : taps - *b;
    const float* l = xl + *i;
    const float* r = xr + *i;
    __m512 acc_left[kVectors], acc_right[kVectors];
    for (int v = 0; v < kVectors; ++v) acc_left[v] = acc_right[v] = _mm512_setzero_ps();
    if (s <= wrap) {
      WiderSteps<kVectors, kLeft, kRight>(doubled, taps, s, wrap, false, l, r, acc_left, acc_right);
      WiderSteps<kVectors, kLeft, kRight>(doubled, taps, wrap, taps, true, l, r, acc_left, acc_right);
      WiderSteps<kVectors, kLeft, kRight>(doubled, taps, 0, s, false, l, r, acc_left, acc_right);
    } else {
      WiderSteps<kVectors, kLeft, kRight>(doubled, taps, s, taps, true, l, r, acc_left, acc_right);
      WiderSteps<kVectors, kLeft, kRight>(doubled, taps, 0, wrap, false, l, r, acc_left, acc_right);
      WiderSteps<kVectors, kLeft, kRight>(doubled, taps, wrap, s, true, l, r, acc_left, acc_right);
    }
    for (int v = 0; v < kVectors; ++v) {
      if (kLeft) {
        float* o = left_out + *i + 16 * v;
        _mm512_storeu_ps(o, _mm512_add_ps(_mm512_loadu_ps(o), acc_left[v]));
      }
      if (kRight) {
        float* o = right_out + *i + 16 * v;
        _mm512_storeu_ps(o, _mm512_add_ps(_mm512_loadu_ps(o), acc_right[v]));
      }
    }
    *b = *b >= kWidth ? *b - kWidth : *b + taps - kWidth;
  }
  _mm256_zeroupper();
}

// Output i of an ear the pass writes; an ear it skips has no output buffer
// (null), and no offset is taken from null.
template <bool kEar>
inline float* OutputAt(float* out, uint64_t i) {
  if constexpr (kEar) {
    return out + i;
  } else {
    return nullptr;
  }
}

}  // namespace

template <bool kLeft, bool kRight>
void SpatialHRTFFilter::ProcessChunk(const float* xl, const float* xr, uint64_t c, float* left_out,
                                     float* right_out) {
  const uint64_t taps = num_taps_;
  const float* doubled = doubled_taps_.data();
  uint64_t b = position_;
  uint64_t i = 0;
  auto start = [&]() { return b == 0 ? uint64_t{0} : taps - b; };
  auto advance = [&](uint64_t w) { b = b >= w ? b - w : b + taps - w; };

  // 24 outputs at a time where the taps allow (six independent sums per
  // step keep the adders busy), then 16 and 8.
  // 32 outputs at a time in 512-bit vectors where the processor's 512-bit
  // work keeps full clock and the taps allow.
  if (widest_ && taps >= 32 && c >= 32) {
    WiderGroups<2, kLeft, kRight>(doubled, taps, &b, &i, c, xl, xr, left_out, right_out);
  }
  if (wide_ && c >= 8) {
    if (taps >= 24) WideGroups<3, kLeft, kRight>(doubled, taps, &b, &i, c, xl, xr, left_out, right_out);
    if (taps >= 16) WideGroups<2, kLeft, kRight>(doubled, taps, &b, &i, c, xl, xr, left_out, right_out);
    if (taps >= 8) WideGroups<1, kLeft, kRight>(doubled, taps, &b, &i, c, xl, xr, left_out, right_out);
  }
  if (taps >= 8) {
    for (; i + 8 <= c; i += 8) {
      Group<2, kLeft, kRight>(doubled, taps, start(), xl + i, xr + i, OutputAt<kLeft>(left_out, i),
                                 OutputAt<kRight>(right_out, i));
      advance(8);
    }
  }
  if (taps >= 4) {
    for (; i + 4 <= c; i += 4) {
      Group<1, kLeft, kRight>(doubled, taps, start(), xl + i, xr + i, OutputAt<kLeft>(left_out, i),
                                 OutputAt<kRight>(right_out, i));
      advance(4);
    }
  }
  // The rest one output at a time, in the same order.
  for (; i < c; ++i) {
    const uint64_t s = start();
    float acc_left = 0.0f;
    float acc_right = 0.0f;
    const float* l = xl + i;
    const float* r = xr + i;
    for (uint64_t k = 0; k < taps; ++k) {
      const uint64_t j = s + k < taps ? s + k : s + k - taps;
      if (kLeft) acc_left += doubled[j] * l[-static_cast<int64_t>(j)];
      if (kRight) acc_right += doubled[j] * r[-static_cast<int64_t>(j)];
    }
    if (kLeft) left_out[i] += acc_left;
    if (kRight) right_out[i] += acc_right;
    advance(1);
  }
  position_ = b;
}

}  // namespace Ondrel::KIV3
