#include "core/dsp_dual_shelf.h"

#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "core/simd_transpose.h"

namespace Ondrel::KIV3 {

namespace {
// The smallest normal single-precision float: a zero level keeps a finite log.
constexpr float kLogFloor = 1.17549435e-38f;
// Single-precision bits 3FB1721A (not the single-precision ln 4, 3FB17218).
constexpr float kLogSpan = 1.3862946f;
}  // namespace

void DualShelf::CalculateLogGains(const MultibandLevel& level, float* gainLog, float* lfLog, float* hfLog) {
  const float g = level.gain;
  const float l = std::log(level.lf * g + kLogFloor);
  const float m = std::log(level.mf * g + kLogFloor);
  const float h = std::log(g * level.hf + kLogFloor);

  const float mid = std::max(h - kLogSpan, std::max(l - kLogSpan, m));
  const float lo = std::min(mid + kLogSpan, std::max(mid - kLogSpan, l));
  const float hi = std::min(mid + kLogSpan, std::max(mid - kLogSpan, h));

  *gainLog = (1.312707f * mid + -0.15210554f * lo) + -0.16060129f * hi;
  *lfLog = (-0.6522965f * mid + 0.5756002f * lo) + 0.0766963f * hi;
  *hfLog = (-0.61719483f * mid + 0.06885522f * lo) + 0.54833966f * hi;
}

DualShelf::Setting::Setting(const MultibandLevel& level) {
  float gainLog, lfLog, hfLog;
  CalculateLogGains(level, &gainLog, &lfLog, &hfLog);
  low.gain = 1.0f;
  low.ratio = std::exp(lfLog);
  high.gain = std::exp(gainLog);
  high.ratio = std::exp(hfLog);
}

// The sections are copied into locals so that coefficients and states stay in
// registers (the output may alias anything the compiler cannot rule out).
void DualShelf::ProcessBlock(const float* in, float* out, uint64_t n) {
  LowShelf lo = low_;
  HighShelf hi = high_;
  for (uint64_t i = 0; i < n; ++i) out[i] = hi.Process(lo.Process(in[i]));
  low_ = lo;
  high_ = hi;
}

void DualShelf::ProcessBlockAdd(const float* in, float* out, uint64_t n) {
  LowShelf lo = low_;
  HighShelf hi = high_;
  for (uint64_t i = 0; i < n; ++i) out[i] += hi.Process(lo.Process(in[i]));
  low_ = lo;
  high_ = hi;
}

template <int N>
struct DualShelf::SideBySide {
  bool used[N];
  alignas(32) float lb0[N], lb1[N], la1[N], hb0[N], hb1[N], ha1[N], ls[N], hs[N];

  SideBySide(DualShelf* const* shelves, float* const* buffers) {
    for (int k = 0; k < N; ++k) {
      used[k] = shelves[k] != nullptr && buffers[k] != nullptr;
      // An unused lane filters zeros with zero coefficients.
      lb0[k] = lb1[k] = la1[k] = ls[k] = hb0[k] = hb1[k] = ha1[k] = hs[k] = 0.0f;
      if (!used[k]) continue;
      const DualShelf& d = *shelves[k];
      lb0[k] = d.low_.B0();
      lb1[k] = d.low_.B1();
      la1[k] = d.low_.A1();
      ls[k] = d.low_.State();
      hb0[k] = d.high_.B0();
      hb1[k] = d.high_.B1();
      ha1[k] = d.high_.A1();
      hs[k] = d.high_.State();
    }
  }
  // Hands the states in ls and hs back to the shelves in use.
  void StoreStates(DualShelf* const* shelves) const {
    for (int k = 0; k < N; ++k) {
      if (!used[k]) continue;
      shelves[k]->low_.Set(ls[k]);
      shelves[k]->high_.Set(hs[k]);
    }
  }
};

void DualShelf::ProcessBlocksInPlace4(DualShelf* const shelves[4], float* const buffers[4], uint64_t n) {
  SideBySide<4> lanes(shelves, buffers);
  const bool* used = lanes.used;
  const __m128 vlb0 = _mm_loadu_ps(lanes.lb0), vlb1 = _mm_loadu_ps(lanes.lb1), vla1 = _mm_loadu_ps(lanes.la1);
  const __m128 vhb0 = _mm_loadu_ps(lanes.hb0), vhb1 = _mm_loadu_ps(lanes.hb1), vha1 = _mm_loadu_ps(lanes.ha1);
  __m128 vls = _mm_loadu_ps(lanes.ls), vhs = _mm_loadu_ps(lanes.hs);

  // LowShelf::Process then HighShelf::Process, lane by lane.
  auto step = [&](__m128 x) {
    const __m128 y1 = _mm_add_ps(_mm_mul_ps(vlb0, x), vls);
    vls = _mm_sub_ps(_mm_mul_ps(vlb1, x), _mm_mul_ps(vla1, y1));
    const __m128 y2 = _mm_add_ps(_mm_mul_ps(vhb0, y1), vhs);
    vhs = _mm_sub_ps(_mm_mul_ps(vhb1, y1), _mm_mul_ps(vha1, y2));
    return y2;
  };

  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Rows are buffers, columns samples; transposed, each vector holds one
    // sample of every buffer.
    __m128 r[4];
    for (int k = 0; k < 4; ++k) r[k] = used[k] ? _mm_loadu_ps(buffers[k] + i) : _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    __m128 y[4];
    for (int t = 0; t < 4; ++t) y[t] = step(r[t]);
    _MM_TRANSPOSE4_PS(y[0], y[1], y[2], y[3]);
    for (int k = 0; k < 4; ++k) {
      if (used[k]) _mm_storeu_ps(buffers[k] + i, y[k]);
    }
  }
  for (; i < n; ++i) {
    float x[4], y[4];
    for (int k = 0; k < 4; ++k) x[k] = used[k] ? buffers[k][i] : 0.0f;
    _mm_storeu_ps(y, step(_mm_loadu_ps(x)));
    for (int k = 0; k < 4; ++k) {
      if (used[k]) buffers[k][i] = y[k];
    }
  }

  _mm_storeu_ps(lanes.ls, vls);
  _mm_storeu_ps(lanes.hs, vhs);
  lanes.StoreStates(shelves);
}

// Rows k and k + 4 share a register (low and high half), so the four-by-four
// transposes run in both halves at once: after it, vector t holds sample t of
// buffers 0-3 in its low half and of buffers 4-7 in its high half, and lane k
// is shelf k's.
__attribute__((target("avx"))) void DualShelf::ProcessBlocksInPlace8(DualShelf* const shelves[8],
                                                                     float* const buffers[8], uint64_t n) {
  SideBySide<8> lanes(shelves, buffers);
  const bool* used = lanes.used;
  const __m256 vlb0 = _mm256_load_ps(lanes.lb0), vlb1 = _mm256_load_ps(lanes.lb1);
  const __m256 vla1 = _mm256_load_ps(lanes.la1);
  const __m256 vhb0 = _mm256_load_ps(lanes.hb0), vhb1 = _mm256_load_ps(lanes.hb1);
  const __m256 vha1 = _mm256_load_ps(lanes.ha1);
  __m256 vls = _mm256_load_ps(lanes.ls), vhs = _mm256_load_ps(lanes.hs);

  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256 r[4];
    for (int k = 0; k < 4; ++k) {
      const __m128 lo = used[k] ? _mm_loadu_ps(buffers[k] + i) : _mm_setzero_ps();
      const __m128 hi = used[k + 4] ? _mm_loadu_ps(buffers[k + 4] + i) : _mm_setzero_ps();
      r[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
    __m256 c[4];
    Audio::TransposeInLanes(r[0], r[1], r[2], r[3], c[0], c[1], c[2], c[3]);
    for (int t = 0; t < 4; ++t) {
      // LowShelf::Process then HighShelf::Process, lane by lane.
      const __m256 x = c[t];
      const __m256 y1 = _mm256_add_ps(_mm256_mul_ps(vlb0, x), vls);
      vls = _mm256_sub_ps(_mm256_mul_ps(vlb1, x), _mm256_mul_ps(vla1, y1));
      const __m256 y2 = _mm256_add_ps(_mm256_mul_ps(vhb0, y1), vhs);
      vhs = _mm256_sub_ps(_mm256_mul_ps(vhb1, y1), _mm256_mul_ps(vha1, y2));
      c[t] = y2;
    }
    Audio::TransposeInLanes(c[0], c[1], c[2], c[3], r[0], r[1], r[2], r[3]);
    for (int k = 0; k < 4; ++k) {
      if (used[k]) _mm_storeu_ps(buffers[k] + i, _mm256_castps256_ps128(r[k]));
      if (used[k + 4]) _mm_storeu_ps(buffers[k + 4] + i, _mm256_extractf128_ps(r[k], 1));
    }
  }
  for (; i < n; ++i) {
    alignas(32) float x[8], y[8];
    for (int k = 0; k < 8; ++k) x[k] = used[k] ? buffers[k][i] : 0.0f;
    const __m256 v = _mm256_load_ps(x);
    const __m256 y1 = _mm256_add_ps(_mm256_mul_ps(vlb0, v), vls);
    vls = _mm256_sub_ps(_mm256_mul_ps(vlb1, v), _mm256_mul_ps(vla1, y1));
    const __m256 y2 = _mm256_add_ps(_mm256_mul_ps(vhb0, y1), vhs);
    vhs = _mm256_sub_ps(_mm256_mul_ps(vhb1, y1), _mm256_mul_ps(vha1, y2));
    _mm256_store_ps(y, y2);
    for (int k = 0; k < 8; ++k) {
      if (used[k]) buffers[k][i] = y[k];
    }
  }

  _mm256_store_ps(lanes.ls, vls);
  _mm256_store_ps(lanes.hs, vhs);
  _mm256_zeroupper();
  lanes.StoreStates(shelves);
}

}  // namespace Ondrel::KIV3
