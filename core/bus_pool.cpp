#include "core/bus_pool.h"

#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstddef>

#include "core/simd_SSE.h"

namespace Ondrel::KIV3 {

BusPool::BusPool(uint32_t framesPerSlice)
    : framesPerSlice_(framesPerSlice), wide_(Audio::SIMD::HasEightLaneVectors()) {}

BusPool::~BusPool() = default;

void BusPool::AllocBus(std::vector<float>* bus, bool zero) {
  if (bus == nullptr) return;
  const size_t frames = framesPerSlice_;
  if (freeList_.empty()) {
    // A bus created from nothing is all zeros already. A caller's vector that
    // still held samples keeps them unless zeroing was asked for.
    const bool wasEmpty = bus->empty();
    bus->resize(frames);
    if (zero && !wasEmpty) std::fill(bus->begin(), bus->end(), 0.0f);
    return;
  }
  // Take the most recently returned storage; the caller's previous storage
  // goes out with the removed free-list entry.
  bus->swap(freeList_.back());
  freeList_.pop_back();
  if (bus->size() != frames) {
    // Storage handed back with another length: lend it at the pool's length.
    bus->resize(frames);
  }
  if (zero) std::fill(bus->begin(), bus->end(), 0.0f);
}

void BusPool::TakeBack(std::vector<float>* bus) {
  freeList_.emplace_back();
  freeList_.back().swap(*bus);
}

namespace {

// d[k][i] = s[i] * gains[k] + d[k][i] for N distinct destinations, four
// samples at a time.
template <int N>
void MixJoint(const float* s, size_t n, float* const* d, const float* gains) {
  __m128 g[N];
  for (int k = 0; k < N; ++k) g[k] = _mm_set1_ps(gains[k]);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(s + i);
    for (int k = 0; k < N; ++k) _mm_storeu_ps(d[k] + i, _mm_add_ps(_mm_mul_ps(x, g[k]), _mm_loadu_ps(d[k] + i)));
  }
  for (; i < n; ++i) {
    const float x = s[i];
    for (int k = 0; k < N; ++k) d[k][i] = x * gains[k] + d[k][i];
  }
}

// The same eight samples at a time in 256-bit vectors (AVX only); each
// sample takes the same multiply and add.
template <int N>
__attribute__((target("avx"))) void MixJointWide(const float* s, size_t n, float* const* d, const float* gains) {
  __m256 g[N];
  for (int k = 0; k < N; ++k) g[k] = _mm256_set1_ps(gains[k]);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(s + i);
    for (int k = 0; k < N; ++k) {
      _mm256_storeu_ps(d[k] + i, _mm256_add_ps(_mm256_mul_ps(x, g[k]), _mm256_loadu_ps(d[k] + i)));
    }
  }
  for (; i < n; ++i) {
    const float x = s[i];
    for (int k = 0; k < N; ++k) d[k][i] = x * gains[k] + d[k][i];
  }
  _mm256_zeroupper();
}

template <int N>
void MixJointBest(bool wide, const float* s, size_t n, float* const* d, const float* gains) {
  if (wide) {
    MixJointWide<N>(s, n, d, gains);
  } else {
    MixJoint<N>(s, n, d, gains);
  }
}

}  // namespace

void BusPool::MixIntoBus(const std::vector<float>& src, float gain, std::vector<float>* dst) {
  if (dst == nullptr) return;
  const size_t frames = framesPerSlice_;
  const size_t have = std::min(src.size(), frames);
  const float* s = src.data();
  if (dst->empty()) {
    // Copy src * gain over the lent bus; samples src lacks become zero so no
    // stale samples of a recycled bus survive.
    AllocBus(dst, false);
    float* d = dst->data();
    for (size_t i = 0; i < have; ++i) d[i] = s[i] * gain;
    for (size_t i = have; i < frames; ++i) d[i] = 0.0f;
    return;
  }
  // Accumulate; beyond the source's end the destination is left as it is.
  const size_t n = std::min(have, dst->size());
  float* d = dst->data();
  if (wide_) {
    MixJointWide<1>(s, n, &d, &gain);
    return;
  }
  for (size_t i = 0; i < n; ++i) d[i] = s[i] * gain + d[i];
}


void BusPool::MixIntoBuses(const std::vector<float>& src, const float* gains, std::vector<float>* const* dsts,
                           int count) {
  const size_t frames = framesPerSlice_;
  const size_t have = std::min(src.size(), frames);
  // The destinations that take the whole source: d = s * gain + d, sample by
  // sample as MixIntoBus does it; the others go through MixIntoBus itself.
  constexpr int kMaxJoint = 4;
  float* joint[kMaxJoint];
  float joint_gain[kMaxJoint];
  int joint_count = 0;
  for (int k = 0; k < count; ++k) {
    std::vector<float>* dst = dsts[k];
    if (dst == nullptr) continue;
    if (joint_count < kMaxJoint && !dst->empty() && dst->size() >= have) {
      joint[joint_count] = dst->data();
      joint_gain[joint_count++] = gains[k];
    } else {
      MixIntoBus(src, gains[k], dst);
    }
  }
  switch (joint_count) {
    case 1:
      MixJointBest<1>(wide_, src.data(), have, joint, joint_gain);
      break;
    case 2:
      MixJointBest<2>(wide_, src.data(), have, joint, joint_gain);
      break;
    case 3:
      MixJointBest<3>(wide_, src.data(), have, joint, joint_gain);
      break;
    case 4:
      MixJointBest<4>(wide_, src.data(), have, joint, joint_gain);
      break;
    default:
      break;
  }
}

}  // namespace Ondrel::KIV3
