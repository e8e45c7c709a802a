#include "render/resampling_delay.h"

#include <algorithm>
#include <climits>

#include <immintrin.h>

#include "core/plugin_logging.h"
#include "core/simd_SSE.h"

namespace Ondrel::KIV3 {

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
    _mm256_storeu_ps(y + k, _mm256_sub_ps(_mm256_loadu_ps(x + k), _mm256_mul_ps(vc, _mm256_loadu_ps(x + k - 1))));
  }
  for (; k < count; ++k) y[k] = x[k] - c * x[k - 1];
}

}  // namespace resampling_delay_simd

}  // namespace Ondrel::KIV3
