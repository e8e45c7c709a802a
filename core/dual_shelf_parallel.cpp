#include "core/dual_shelf_parallel.h"

#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>

#include "core/simd_transpose.h"

namespace Ondrel::Audio {

static_assert(SIMD::GetRegisterWidthf32() == 4, "the SSE processing loop is written for four lanes");

// ---- IIRFirstOrder ---------------------------------------------------------

template <typename T>
void IIRFirstOrder<T>::Process(const float* input, float* output, uint64_t n) {
  const float a1 = a1_;
  float s = state_;
  uint64_t i = 0;
  if (n >= 4) {
    const __m128 vb0 = _mm_set1_ps(b0_);
    const __m128 vb1 = _mm_set1_ps(b1_);
    for (; i + 4 <= n; i += 4) {
      const __m128 x = _mm_loadu_ps(input + i);
      float b0x[4], b1x[4];
      _mm_storeu_ps(b0x, _mm_mul_ps(vb0, x));
      _mm_storeu_ps(b1x, _mm_mul_ps(vb1, x));
      for (int j = 0; j < 4; ++j) {
        const float y = b0x[j] + s;
        s = b1x[j] - a1 * y;
        output[i + j] = y;
      }
    }
  }
  const float b0 = b0_, b1 = b1_;
  for (; i < n; ++i) {
    const float x = input[i];
    const float y = b0 * x + s;
    s = b1 * x - a1 * y;
    output[i] = y;
  }
  state_ = s;
}

// ---- IIRFirstOrderParallel -------------------------------------------------

template <typename T>
IIRFirstOrderParallel<T>::IIRFirstOrderParallel(float sampleRate, uint64_t lanes)
    : num_lanes_(std::min<uint64_t>(lanes, kMaxLanes)) {
  for (uint64_t k = 0; k < num_lanes_; ++k) coefficients_[k] = FirstOrderIIRCoefficients<T>(sampleRate);
  for (uint64_t k = 0; k < kMaxLanes; ++k) {
    lanes_.b0[k] = k < num_lanes_ ? 1.0f : 0.0f;
    lanes_.b1[k] = 0.0f;
    lanes_.a1[k] = 0.0f;
    lanes_.state[k] = 0.0f;
  }
}

template <typename T>
void IIRFirstOrderParallel<T>::Set(uint64_t lane, float gain, float ratio) {
  if (lane >= num_lanes_) return;
  settings_[lane].gain = gain;
  settings_[lane].ratio = ratio;
  FirstOrderIIRCoefficients<T>& c = coefficients_[lane];
  c.Design(gain, ratio);
  lanes_.b0[lane] = c.b0;
  lanes_.b1[lane] = c.b1;
  lanes_.a1[lane] = c.a1;
}

template <typename T>
void IIRFirstOrderParallel<T>::Get(uint64_t lane, ShelfSetting* setting) const {
  if (lane >= num_lanes_) return;
  *setting = settings_[lane];
}

template <typename T>
void IIRFirstOrderParallel<T>::ZeroState(uint64_t lane) {
  if (lane >= num_lanes_) return;
  lanes_.state[lane] = 0.0f;
}

template <typename T>
void IIRFirstOrderParallel<T>::ZeroStateAll() {
  for (float& s : lanes_.state) s = 0.0f;
}

template class IIRFirstOrder<LowShelfType>;
template class IIRFirstOrder<HighShelfType>;
template class IIRFirstOrderParallel<LowShelfType>;
template class IIRFirstOrderParallel<HighShelfType>;

// ---- DualShelfParallel -----------------------------------------------------

DualShelfParallel::Setting::Setting(const KIV3::MultibandLevel& level) {
  const KIV3::DualShelf::Setting fit(level);
  low.gain = fit.low.gain;
  low.ratio = fit.low.ratio;
  high.gain = fit.high.gain;
  high.ratio = fit.high.ratio;
}

DualShelfParallel::DualShelfParallel(float sampleRate)
    : low_(sampleRate, GetNumFiltersInParallel()), high_(sampleRate, GetNumFiltersInParallel()) {}

void DualShelfParallel::Set(uint64_t lane, const Setting& setting) {
  if (lane >= SIMD::kMaxRegisterWidthf32 || lane >= GetNumFiltersInParallel()) return;
  low_.Set(lane, setting.low.gain, setting.low.ratio);
  high_.Set(lane, setting.high.gain, setting.high.ratio);
}

void DualShelfParallel::Get(uint64_t lane, Setting* setting) const {
  if (lane >= GetNumFiltersInParallel()) return;
  low_.Get(lane, &setting->low);
  high_.Get(lane, &setting->high);
}

void DualShelfParallel::ZeroState(uint64_t lane) {
  low_.ZeroState(lane);
  high_.ZeroState(lane);
}

void DualShelfParallel::GetLaneStates(uint64_t lane, float* low, float* high) const {
  if (lane >= GetNumFiltersInParallel()) return;
  *low = low_.Lanes().state[lane];
  *high = high_.Lanes().state[lane];
}

void DualShelfParallel::SetLaneStates(uint64_t lane, float low, float high) {
  if (lane >= GetNumFiltersInParallel()) return;
  low_.Lanes().state[lane] = low;
  high_.Lanes().state[lane] = high;
}

void DualShelfParallel::ZeroStateAll() {
  low_.ZeroStateAll();
  high_.ZeroStateAll();
}

void DualShelfParallel::ProcessAddMonoInMultiOut(const float* input, float* const* outputs, uint64_t numOutputs,
                                                 uint64_t n) {
  constexpr uint64_t kLanes = GetNumFiltersInParallel();
  const uint64_t m = std::min(numOutputs, kLanes);

  IIRFirstOrderParallel<LowShelfType>::LaneArrays& lo = low_.Lanes();
  IIRFirstOrderParallel<HighShelfType>::LaneArrays& hi = high_.Lanes();
  const __m128 lb0 = _mm_loadu_ps(lo.b0), lb1 = _mm_loadu_ps(lo.b1), la1 = _mm_loadu_ps(lo.a1);
  const __m128 hb0 = _mm_loadu_ps(hi.b0), hb1 = _mm_loadu_ps(hi.b1), ha1 = _mm_loadu_ps(hi.a1);
  __m128 ls = _mm_loadu_ps(lo.state);
  __m128 hs = _mm_loadu_ps(hi.state);

  // The scalar shelf's operations, in its order, on four lanes:
  // y1 = b0 x + s; s = b1 x - a1 y1; then the same on y1.
  auto step = [&](float sample) {
    const __m128 x = _mm_set1_ps(sample);
    const __m128 y1 = _mm_add_ps(_mm_mul_ps(lb0, x), ls);
    ls = _mm_sub_ps(_mm_mul_ps(lb1, x), _mm_mul_ps(la1, y1));
    const __m128 y2 = _mm_add_ps(_mm_mul_ps(hb0, y1), hs);
    hs = _mm_sub_ps(_mm_mul_ps(hb1, y1), _mm_mul_ps(ha1, y2));
    return y2;
  };

  uint64_t i = 0;
  // Four samples at a time: transpose so that each lane's four outputs add into
  // its output bus as one vector.
  for (; i + 4 <= n; i += 4) {
    __m128 c0 = step(input[i]);
    __m128 c1 = step(input[i + 1]);
    __m128 c2 = step(input[i + 2]);
    __m128 c3 = step(input[i + 3]);
    if (m == 0) continue;
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    const __m128 lane[4] = {c0, c1, c2, c3};
    for (uint64_t k = 0; k < m; ++k) {
      float* o = outputs[k] + i;
      _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o), lane[k]));
    }
  }
  for (; i < n; ++i) {
    float y[4];
    _mm_storeu_ps(y, step(input[i]));
    for (uint64_t k = 0; k < m; ++k) outputs[k][i] += y[k];
  }

  _mm_storeu_ps(lo.state, ls);
  _mm_storeu_ps(hi.state, hs);
}

namespace {

// The four lanes of one bank's output group (four samples) added into its
// output buses: the transpose turns sample-major into lane-major.
#define KIV_ADD_LANES(c0, c1, c2, c3, job, m, i)                         \
  do {                                                                   \
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);                                   \
    const __m128 lane_[4] = {c0, c1, c2, c3};                            \
    for (uint64_t k_ = 0; k_ < (m); ++k_) {                              \
      if ((job).outputs[k_] == nullptr) continue;                        \
      float* o_ = (job).outputs[k_] + (i);                               \
      _mm_storeu_ps(o_, _mm_add_ps(_mm_loadu_ps(o_), lane_[k_]));        \
    }                                                                    \
  } while (false)

}  // namespace

// V banks' lanes, advanced together one input sample at a time. Each bank's
// operations are those of ProcessAddMonoInMultiOut, in its order.
template <int V>
void DualShelfParallel::RunBanks(const float* input, BankOutputs* jobs, uint64_t n) {
  using LowLanes = IIRFirstOrderParallel<LowShelfType>::LaneArrays;
  using HighLanes = IIRFirstOrderParallel<HighShelfType>::LaneArrays;
  __m128 lb0[V], lb1[V], la1[V], hb0[V], hb1[V], ha1[V], ls[V], hs[V];
  uint64_t m[V];
  for (int v = 0; v < V; ++v) {
    const LowLanes& lo = jobs[v].bank->low_.Lanes();
    const HighLanes& hi = jobs[v].bank->high_.Lanes();
    lb0[v] = _mm_loadu_ps(lo.b0);
    lb1[v] = _mm_loadu_ps(lo.b1);
    la1[v] = _mm_loadu_ps(lo.a1);
    hb0[v] = _mm_loadu_ps(hi.b0);
    hb1[v] = _mm_loadu_ps(hi.b1);
    ha1[v] = _mm_loadu_ps(hi.a1);
    ls[v] = _mm_loadu_ps(lo.state);
    hs[v] = _mm_loadu_ps(hi.state);
    m[v] = std::min<uint64_t>(jobs[v].numOutputs, DualShelfParallel::GetNumFiltersInParallel());
  }

  auto step = [&](int v, __m128 x) {
    const __m128 y1 = _mm_add_ps(_mm_mul_ps(lb0[v], x), ls[v]);
    ls[v] = _mm_sub_ps(_mm_mul_ps(lb1[v], x), _mm_mul_ps(la1[v], y1));
    const __m128 y2 = _mm_add_ps(_mm_mul_ps(hb0[v], y1), hs[v]);
    hs[v] = _mm_sub_ps(_mm_mul_ps(hb1[v], y1), _mm_mul_ps(ha1[v], y2));
    return y2;
  };

  const float* in[V];
  for (int v = 0; v < V; ++v) in[v] = jobs[v].input != nullptr ? jobs[v].input : input;

  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 c0[V], c1[V], c2[V], c3[V];
    for (int v = 0; v < V; ++v) c0[v] = step(v, _mm_set1_ps(in[v][i]));
    for (int v = 0; v < V; ++v) c1[v] = step(v, _mm_set1_ps(in[v][i + 1]));
    for (int v = 0; v < V; ++v) c2[v] = step(v, _mm_set1_ps(in[v][i + 2]));
    for (int v = 0; v < V; ++v) c3[v] = step(v, _mm_set1_ps(in[v][i + 3]));
    for (int v = 0; v < V; ++v) {
      if (m[v] == 0) continue;
      KIV_ADD_LANES(c0[v], c1[v], c2[v], c3[v], jobs[v], m[v], i);
    }
  }
  for (; i < n; ++i) {
    for (int v = 0; v < V; ++v) {
      float y[4];
      _mm_storeu_ps(y, step(v, _mm_set1_ps(in[v][i])));
      for (uint64_t k = 0; k < m[v]; ++k) {
        if (jobs[v].outputs[k] != nullptr) jobs[v].outputs[k][i] += y[k];
      }
    }
  }

  for (int v = 0; v < V; ++v) {
    _mm_storeu_ps(jobs[v].bank->low_.Lanes().state, ls[v]);
    _mm_storeu_ps(jobs[v].bank->high_.Lanes().state, hs[v]);
  }
}


// The same recursion as RunBanks; a 256-bit register holds bank 2y in its
// low half and bank 2y + 1 in its high half, so each half does exactly the
// four-lane operations.
template <int Y, int X>
__attribute__((target("avx"), always_inline)) inline void DualShelfParallel::RunBanksWideBody(const float* input,
                                                                                             BankOutputs* jobs,
                                                                                             uint64_t n) {
  constexpr uint64_t kLanes = GetNumFiltersInParallel();
  __m256 lb0[Y], lb1[Y], la1[Y], hb0[Y], hb1[Y], ha1[Y], ls[Y], hs[Y];
  __m128 xlb0[X > 0 ? X : 1], xlb1[X > 0 ? X : 1], xla1[X > 0 ? X : 1], xhb0[X > 0 ? X : 1],
      xhb1[X > 0 ? X : 1], xha1[X > 0 ? X : 1], xls[X > 0 ? X : 1], xhs[X > 0 ? X : 1];
  uint64_t m[2 * Y + X];
  for (int j = 0; j < 2 * Y + X; ++j) m[j] = std::min<uint64_t>(jobs[j].numOutputs, kLanes);
#define KIV_PAIR(a, b) _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1)
  for (int y = 0; y < Y; ++y) {
    const DualShelfParallel& a = *jobs[2 * y].bank;
    const DualShelfParallel& b = *jobs[2 * y + 1].bank;
    lb0[y] = KIV_PAIR(a.low_.Lanes().b0, b.low_.Lanes().b0);
    lb1[y] = KIV_PAIR(a.low_.Lanes().b1, b.low_.Lanes().b1);
    la1[y] = KIV_PAIR(a.low_.Lanes().a1, b.low_.Lanes().a1);
    hb0[y] = KIV_PAIR(a.high_.Lanes().b0, b.high_.Lanes().b0);
    hb1[y] = KIV_PAIR(a.high_.Lanes().b1, b.high_.Lanes().b1);
    ha1[y] = KIV_PAIR(a.high_.Lanes().a1, b.high_.Lanes().a1);
    ls[y] = KIV_PAIR(a.low_.Lanes().state, b.low_.Lanes().state);
    hs[y] = KIV_PAIR(a.high_.Lanes().state, b.high_.Lanes().state);
  }
#undef KIV_PAIR
  for (int x = 0; x < X; ++x) {
    const DualShelfParallel& a = *jobs[2 * Y + x].bank;
    xlb0[x] = _mm_loadu_ps(a.low_.Lanes().b0);
    xlb1[x] = _mm_loadu_ps(a.low_.Lanes().b1);
    xla1[x] = _mm_loadu_ps(a.low_.Lanes().a1);
    xhb0[x] = _mm_loadu_ps(a.high_.Lanes().b0);
    xhb1[x] = _mm_loadu_ps(a.high_.Lanes().b1);
    xha1[x] = _mm_loadu_ps(a.high_.Lanes().a1);
    xls[x] = _mm_loadu_ps(a.low_.Lanes().state);
    xhs[x] = _mm_loadu_ps(a.high_.Lanes().state);
  }

  // Each half of a pair reads its own bank's input.
  const float* in_low[Y];
  const float* in_high[Y];
  const float* in_x[X > 0 ? X : 1];
  for (int y = 0; y < Y; ++y) {
    in_low[y] = jobs[2 * y].input != nullptr ? jobs[2 * y].input : input;
    in_high[y] = jobs[2 * y + 1].input != nullptr ? jobs[2 * y + 1].input : input;
  }
  for (int x = 0; x < X; ++x) in_x[x] = jobs[2 * Y + x].input != nullptr ? jobs[2 * Y + x].input : input;

  // The buses each pair's lanes add into (null: not written), looked up once
  // for the whole pass instead of once per group of four samples.
  float* out_a[Y][kLanes];
  float* out_b[Y][kLanes];
  bool writes[Y];
  // Whether a lane of bank b adds into the bus of another lane of bank a:
  // then the pair's rows go bank after bank, as the banks run alone would
  // add them, instead of lane by lane.
  bool crossed[Y];
  for (int y = 0; y < Y; ++y) {
    writes[y] = false;
    crossed[y] = false;
    for (uint64_t k = 0; k < kLanes; ++k) {
      out_a[y][k] = k < m[2 * y] ? jobs[2 * y].outputs[k] : nullptr;
      out_b[y][k] = k < m[2 * y + 1] ? jobs[2 * y + 1].outputs[k] : nullptr;
      writes[y] = writes[y] || out_a[y][k] != nullptr || out_b[y][k] != nullptr;
    }
    for (uint64_t k = 0; k < kLanes; ++k) {
      for (uint64_t l = 0; l < kLanes; ++l) {
        crossed[y] = crossed[y] || (k != l && out_b[y][k] != nullptr && out_b[y][k] == out_a[y][l]);
      }
    }
  }

  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256 c[4][Y];
    __m128 xc[4][X > 0 ? X : 1];
    for (int t = 0; t < 4; ++t) {
      for (int y = 0; y < Y; ++y) {
        const __m256 v = _mm256_blend_ps(_mm256_broadcast_ss(in_low[y] + i + t), _mm256_broadcast_ss(in_high[y] + i + t),
                                         0xF0);
        const __m256 y1 = _mm256_add_ps(_mm256_mul_ps(lb0[y], v), ls[y]);
        ls[y] = _mm256_sub_ps(_mm256_mul_ps(lb1[y], v), _mm256_mul_ps(la1[y], y1));
        const __m256 y2 = _mm256_add_ps(_mm256_mul_ps(hb0[y], y1), hs[y]);
        hs[y] = _mm256_sub_ps(_mm256_mul_ps(hb1[y], y1), _mm256_mul_ps(ha1[y], y2));
        c[t][y] = y2;
      }
      for (int x = 0; x < X; ++x) {
        const __m128 u = _mm_broadcast_ss(in_x[x] + i + t);
        const __m128 y1 = _mm_add_ps(_mm_mul_ps(xlb0[x], u), xls[x]);
        xls[x] = _mm_sub_ps(_mm_mul_ps(xlb1[x], u), _mm_mul_ps(xla1[x], y1));
        const __m128 y2 = _mm_add_ps(_mm_mul_ps(xhb0[x], y1), xhs[x]);
        xhs[x] = _mm_sub_ps(_mm_mul_ps(xhb1[x], y1), _mm_mul_ps(xha1[x], y2));
        xc[t][x] = y2;
      }
    }
    for (int y = 0; y < Y; ++y) {
      if (!writes[y]) continue;
      // Both banks' four-by-four transposes at once (the shuffles stay within
      // each half): row k then holds lane k's four samples of bank a in its
      // low half and of bank b in its high half.
      __m256 row[4];
      TransposeInLanes(c[0][y], c[1][y], c[2][y], c[3][y], row[0], row[1], row[2], row[3]);
      if (crossed[y]) {
        for (uint64_t k = 0; k < 4; ++k) {
          if (float* oa = out_a[y][k]; oa != nullptr) {
            _mm_storeu_ps(oa + i, _mm_add_ps(_mm_loadu_ps(oa + i), _mm256_castps256_ps128(row[k])));
          }
        }
        for (uint64_t k = 0; k < 4; ++k) {
          if (float* ob = out_b[y][k]; ob != nullptr) {
            _mm_storeu_ps(ob + i, _mm_add_ps(_mm_loadu_ps(ob + i), _mm256_extractf128_ps(row[k], 1)));
          }
        }
        continue;
      }
      for (uint64_t k = 0; k < 4; ++k) {
        float* oa = out_a[y][k];
        float* ob = out_b[y][k];
        if (oa != nullptr && ob != nullptr && oa != ob) {
          oa += i;
          ob += i;
          const __m256 o = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(oa)), _mm_loadu_ps(ob), 1);
          const __m256 sum = _mm256_add_ps(o, row[k]);
          _mm_storeu_ps(oa, _mm256_castps256_ps128(sum));
          _mm_storeu_ps(ob, _mm256_extractf128_ps(sum, 1));
        } else {
          // One bank's lane alone, or both banks adding into the same bus
          // (two mixes into one cluster): bank a's sum first, then b's.
          if (oa != nullptr) {
            oa += i;
            _mm_storeu_ps(oa, _mm_add_ps(_mm_loadu_ps(oa), _mm256_castps256_ps128(row[k])));
          }
          if (ob != nullptr) {
            ob += i;
            _mm_storeu_ps(ob, _mm_add_ps(_mm_loadu_ps(ob), _mm256_extractf128_ps(row[k], 1)));
          }
        }
      }
    }
    for (int x = 0; x < X; ++x) {
      const int j = 2 * Y + x;
      if (m[j] == 0) continue;
      KIV_ADD_LANES(xc[0][x], xc[1][x], xc[2][x], xc[3][x], jobs[j], m[j], i);
    }
  }
  for (; i < n; ++i) {
    for (int y = 0; y < Y; ++y) {
      const __m256 v = _mm256_blend_ps(_mm256_broadcast_ss(in_low[y] + i), _mm256_broadcast_ss(in_high[y] + i), 0xF0);
      const __m256 y1 = _mm256_add_ps(_mm256_mul_ps(lb0[y], v), ls[y]);
      ls[y] = _mm256_sub_ps(_mm256_mul_ps(lb1[y], v), _mm256_mul_ps(la1[y], y1));
      const __m256 y2 = _mm256_add_ps(_mm256_mul_ps(hb0[y], y1), hs[y]);
      hs[y] = _mm256_sub_ps(_mm256_mul_ps(hb1[y], y1), _mm256_mul_ps(ha1[y], y2));
      float out[8];
      _mm256_storeu_ps(out, y2);
      for (uint64_t k = 0; k < m[2 * y]; ++k) {
        if (jobs[2 * y].outputs[k] != nullptr) jobs[2 * y].outputs[k][i] += out[k];
      }
      for (uint64_t k = 0; k < m[2 * y + 1]; ++k) {
        if (jobs[2 * y + 1].outputs[k] != nullptr) jobs[2 * y + 1].outputs[k][i] += out[4 + k];
      }
    }
    for (int x = 0; x < X; ++x) {
      const __m128 u = _mm_broadcast_ss(in_x[x] + i);
      const __m128 y1 = _mm_add_ps(_mm_mul_ps(xlb0[x], u), xls[x]);
      xls[x] = _mm_sub_ps(_mm_mul_ps(xlb1[x], u), _mm_mul_ps(xla1[x], y1));
      const __m128 y2 = _mm_add_ps(_mm_mul_ps(xhb0[x], y1), xhs[x]);
      xhs[x] = _mm_sub_ps(_mm_mul_ps(xhb1[x], y1), _mm_mul_ps(xha1[x], y2));
      float out[4];
      _mm_storeu_ps(out, y2);
      for (uint64_t k = 0; k < m[2 * Y + x]; ++k) {
        if (jobs[2 * Y + x].outputs[k] != nullptr) jobs[2 * Y + x].outputs[k][i] += out[k];
      }
    }
  }

  for (int y = 0; y < Y; ++y) {
    _mm_storeu_ps(jobs[2 * y].bank->low_.Lanes().state, _mm256_castps256_ps128(ls[y]));
    _mm_storeu_ps(jobs[2 * y + 1].bank->low_.Lanes().state, _mm256_extractf128_ps(ls[y], 1));
    _mm_storeu_ps(jobs[2 * y].bank->high_.Lanes().state, _mm256_castps256_ps128(hs[y]));
    _mm_storeu_ps(jobs[2 * y + 1].bank->high_.Lanes().state, _mm256_extractf128_ps(hs[y], 1));
  }
  for (int x = 0; x < X; ++x) {
    _mm_storeu_ps(jobs[2 * Y + x].bank->low_.Lanes().state, xls[x]);
    _mm_storeu_ps(jobs[2 * Y + x].bank->high_.Lanes().state, xhs[x]);
  }
}

#undef KIV_ADD_LANES

template <int Y, int X>
__attribute__((target("avx"))) void DualShelfParallel::RunBanksWide(const float* input, BankOutputs* jobs,
                                                                    uint64_t n) {
  RunBanksWideBody<Y, X>(input, jobs, n);
}

// The same pass compiled for processors with AVX-512VL: still 256-bit
// vectors and the same operations, but 32 of them in registers instead of 16,
// so the three pairs' coefficients and states stay out of memory.
template <int Y, int X>
__attribute__((target("avx2,avx512f,avx512vl"))) void DualShelfParallel::RunBanksWideExtended(const float* input,
                                                                                              BankOutputs* jobs,
                                                                                              uint64_t n) {
  RunBanksWideBody<Y, X>(input, jobs, n);
}

template <int Y, int X>
void DualShelfParallel::RunBanksWideBest(bool extended, const float* input, BankOutputs* jobs, uint64_t n) {
  if (extended) {
    RunBanksWideExtended<Y, X>(input, jobs, n);
  } else {
    RunBanksWide<Y, X>(input, jobs, n);
  }
}

// GCC's 512-bit intrinsics start some results from a deliberately undefined
// register, which its own uninitialised-value analysis then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace {

// Four floats from each of a, b, c, d in 128-bit lanes 0 to 3 of one register
// (with single: only the first float of each, in the lane's first place).
__attribute__((target("avx2,avx512f,avx512vl"), always_inline)) inline __m512 LoadQuad(const float* a, const float* b,
                                                                                     const float* c, const float* d,
                                                                                     bool single = false) {
  if (single) {
    __m512 v = _mm512_zextps128_ps512(_mm_load_ss(a));
    v = _mm512_insertf32x4(v, _mm_load_ss(b), 1);
    v = _mm512_insertf32x4(v, _mm_load_ss(c), 2);
    return _mm512_insertf32x4(v, _mm_load_ss(d), 3);
  }
  __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(a));
  v = _mm512_insertf32x4(v, _mm_loadu_ps(b), 1);
  v = _mm512_insertf32x4(v, _mm_loadu_ps(c), 2);
  return _mm512_insertf32x4(v, _mm_loadu_ps(d), 3);
}

}  // namespace

// The same recursion again, with four banks in each 512-bit register (bank
// 4q + j in 128-bit lane j), so each lane still does exactly the four-lane
// operations. Outputs are added bank after bank within each group of four
// samples, the order in which banks run one after the other add them.
template <int Q>
__attribute__((target("avx2,avx512f,avx512vl"))) void DualShelfParallel::RunBanksQuad(const float* input,
                                                                                     BankOutputs* jobs, uint64_t n) {
  constexpr uint64_t kLanes = GetNumFiltersInParallel();
  constexpr int B = 4 * Q;
  __m512 lb0[Q], lb1[Q], la1[Q], hb0[Q], hb1[Q], ha1[Q], ls[Q], hs[Q];
  for (int q = 0; q < Q; ++q) {
    const DualShelfParallel* b[4] = {jobs[4 * q].bank, jobs[4 * q + 1].bank, jobs[4 * q + 2].bank,
                                     jobs[4 * q + 3].bank};
#define KIV_QUAD(section, field)                                                                              \
  LoadQuad(b[0]->section.Lanes().field, b[1]->section.Lanes().field, b[2]->section.Lanes().field,            \
           b[3]->section.Lanes().field)
    lb0[q] = KIV_QUAD(low_, b0);
    lb1[q] = KIV_QUAD(low_, b1);
    la1[q] = KIV_QUAD(low_, a1);
    hb0[q] = KIV_QUAD(high_, b0);
    hb1[q] = KIV_QUAD(high_, b1);
    ha1[q] = KIV_QUAD(high_, a1);
    ls[q] = KIV_QUAD(low_, state);
    hs[q] = KIV_QUAD(high_, state);
#undef KIV_QUAD
  }

  const float* in[B];
  // The buses each bank's lanes add into (null: not written), looked up once
  // for the whole pass.
  float* out[B][kLanes];
  bool writes[B];
  for (int j = 0; j < B; ++j) {
    in[j] = jobs[j].input != nullptr ? jobs[j].input : input;
    const uint64_t m = std::min<uint64_t>(jobs[j].numOutputs, kLanes);
    writes[j] = false;
    for (uint64_t k = 0; k < kLanes; ++k) {
      out[j][k] = k < m ? jobs[j].outputs[k] : nullptr;
      writes[j] = writes[j] || out[j][k] != nullptr;
    }
  }

#define KIV_STEP(q, v, y)                                                                \
  do {                                                                                   \
    const __m512 v_ = (v);                                                               \
    const __m512 y1_ = _mm512_add_ps(_mm512_mul_ps(lb0[q], v_), ls[q]);                  \
    ls[q] = _mm512_sub_ps(_mm512_mul_ps(lb1[q], v_), _mm512_mul_ps(la1[q], y1_));        \
    (y) = _mm512_add_ps(_mm512_mul_ps(hb0[q], y1_), hs[q]);                              \
    hs[q] = _mm512_sub_ps(_mm512_mul_ps(hb1[q], y1_), _mm512_mul_ps(ha1[q], (y)));       \
  } while (false)
#define KIV_ADD_INTO(o, v) _mm_storeu_ps((o), _mm_add_ps(_mm_loadu_ps(o), (v)))

  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m512 c[4][Q];
    for (int q = 0; q < Q; ++q) {
      // Four samples of each of the four banks' inputs, one bank per
      // 128-bit lane; sample t is then spread across its lane.
      const __m512 x = LoadQuad(in[4 * q] + i, in[4 * q + 1] + i, in[4 * q + 2] + i, in[4 * q + 3] + i);
      KIV_STEP(q, _mm512_permute_ps(x, 0x00), c[0][q]);
      KIV_STEP(q, _mm512_permute_ps(x, 0x55), c[1][q]);
      KIV_STEP(q, _mm512_permute_ps(x, 0xAA), c[2][q]);
      KIV_STEP(q, _mm512_permute_ps(x, 0xFF), c[3][q]);
    }
    for (int q = 0; q < Q; ++q) {
      if (!writes[4 * q] && !writes[4 * q + 1] && !writes[4 * q + 2] && !writes[4 * q + 3]) continue;
      // Four four-by-four transposes at once (the shuffles stay within each
      // 128-bit lane): row k holds lane k's four samples of bank 4q + j in
      // its 128-bit lane j.
      __m512 row[4];
      TransposeInLanes(c[0][q], c[1][q], c[2][q], c[3][q], row[0], row[1], row[2], row[3]);
      for (uint64_t k = 0; k < kLanes; ++k) {
        if (out[4 * q][k] != nullptr) KIV_ADD_INTO(out[4 * q][k] + i, _mm512_castps512_ps128(row[k]));
      }
      for (uint64_t k = 0; k < kLanes; ++k) {
        if (out[4 * q + 1][k] != nullptr) KIV_ADD_INTO(out[4 * q + 1][k] + i, _mm512_extractf32x4_ps(row[k], 1));
      }
      for (uint64_t k = 0; k < kLanes; ++k) {
        if (out[4 * q + 2][k] != nullptr) KIV_ADD_INTO(out[4 * q + 2][k] + i, _mm512_extractf32x4_ps(row[k], 2));
      }
      for (uint64_t k = 0; k < kLanes; ++k) {
        if (out[4 * q + 3][k] != nullptr) KIV_ADD_INTO(out[4 * q + 3][k] + i, _mm512_extractf32x4_ps(row[k], 3));
      }
    }
  }
  for (; i < n; ++i) {
    for (int q = 0; q < Q; ++q) {
      const __m512 x = LoadQuad(in[4 * q] + i, in[4 * q + 1] + i, in[4 * q + 2] + i, in[4 * q + 3] + i, true);
      __m512 yv;
      KIV_STEP(q, _mm512_permute_ps(x, 0x00), yv);
      float y[4 * kLanes];
      _mm512_storeu_ps(y, yv);
      for (int j = 0; j < 4; ++j) {
        for (uint64_t k = 0; k < kLanes; ++k) {
          if (out[4 * q + j][k] != nullptr) out[4 * q + j][k][i] += y[kLanes * j + k];
        }
      }
    }
  }

  for (int q = 0; q < Q; ++q) {
    float l[4 * kLanes], h[4 * kLanes];
    _mm512_storeu_ps(l, ls[q]);
    _mm512_storeu_ps(h, hs[q]);
    for (int j = 0; j < 4; ++j) {
      std::copy(l + kLanes * j, l + kLanes * (j + 1), jobs[4 * q + j].bank->low_.Lanes().state);
      std::copy(h + kLanes * j, h + kLanes * (j + 1), jobs[4 * q + j].bank->high_.Lanes().state);
    }
  }
#undef KIV_ADD_INTO
#undef KIV_STEP
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool DualShelfParallel::HasEightLaneVectors() { return SIMD::HasEightLaneVectors(); }

bool DualShelfParallel::HasSixteenLaneVectors() { return SIMD::HasSixteenLaneVectors(); }

namespace {

// Whether a pass packs four banks per 512-bit register: asked for, or left to
// kAuto on a processor whose 512-bit work costs no clock speed.
bool UsesSixteenLanes(DualShelfParallel::BankPass pass) {
  if (!SIMD::HasSixteenLaneVectors()) return false;
  return pass == DualShelfParallel::BankPass::kSixteenLaneVectors ||
         (pass == DualShelfParallel::BankPass::kAuto && SIMD::SixteenLaneVectorsRunAtFullSpeed());
}

}  // namespace

void DualShelfParallel::ProcessAddMonoInMultiOutBanks(const float* input, BankOutputs* banks, uint64_t numBanks,
                                                      uint64_t n, BankPass pass) {
  if (banks == nullptr) return;
  if (pass != BankPass::kFourLaneVectors && numBanks >= 2 && HasEightLaneVectors()) {
    const bool extended = pass == BankPass::kAuto && SIMD::HasExtendedVectorRegisters();
    uint64_t b = 0;
    if (UsesSixteenLanes(pass)) {
      // Three registers of four banks per pass, as many as there are; the
      // remaining one to three banks go on below.
      while (numBanks - b >= 12) {
        RunBanksQuad<3>(input, banks + b, n);
        b += 12;
      }
      if (numBanks - b >= 8) {
        RunBanksQuad<2>(input, banks + b, n);
        b += 8;
      }
      if (numBanks - b >= 4) {
        RunBanksQuad<1>(input, banks + b, n);
        b += 4;
      }
    }
    // Three pairs per pass: six banks' recursions keep the adders busy
    // (coefficients the registers cannot hold are read from the stack, off
    // the feedback path); the rest in smaller passes.
    while (numBanks - b >= 6) {
      RunBanksWideBest<3, 0>(extended, input, banks + b, n);
      b += 6;
    }
    while (numBanks - b >= 4 && numBanks - b != 5) {
      RunBanksWideBest<2, 0>(extended, input, banks + b, n);
      b += 4;
    }
    switch (numBanks - b) {
      case 1:
        RunBanks<1>(input, banks + b, n);
        break;
      case 2:
        RunBanksWideBest<1, 0>(extended, input, banks + b, n);
        break;
      case 3:
        RunBanksWideBest<1, 1>(extended, input, banks + b, n);
        break;
      case 5:
        RunBanksWideBest<2, 1>(extended, input, banks + b, n);
        break;
      default:
        break;
    }
    return;
  }
  uint64_t b = 0;
  // Two banks per pass: their two recursions fill each other's latency
  // without running out of vector registers.
  for (; b + 2 <= numBanks; b += 2) RunBanks<2>(input, banks + b, n);
  if (b < numBanks) RunBanks<1>(input, banks + b, n);
}

}  // namespace Ondrel::Audio
