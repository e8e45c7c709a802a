#include "render/cluster_unit.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

namespace {

// One unit of scale is 1/60 s.
constexpr float kScaleUnitSeconds = 0.016666668f;
// Outer and inner lengths split the scaled base length 1 : 0.36.
constexpr float kOuterShare = 1.36f;
constexpr float kInnerShare = 0.36f;

// A non-negative length in samples, saturated for values no integer holds.
uint64_t ToFrames(float samples) {
  if (!(samples < 18446744073709551616.0f)) return UINT64_MAX;
  if (!(samples > 0.0f)) return 0;
  return static_cast<uint64_t>(samples);
}

}  // namespace

void LogDelayLengthClamp(uint64_t max_frames, uint64_t requested_frames) {
  const int requested = requested_frames > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(requested_frames);
  PluginLog(Error, "RingBuffer<kMaxDelayFrames=%d>::SetReadDelayFrames(%d,X)", static_cast<int>(max_frames), requested);
}

ClusterUnit::ClusterUnit() {
  for (uint32_t d = 0; d < kNumDirections; ++d) taps_[d].SetTargetDelay(kReflectionsDelayLength[d]);
  // A zero all-pass length would read a whole ring back (echoes 21 and 85 ms
  // late), so a new unit starts at the lengths of the shortest duration.
  ApplyDuration(0.0f);
}

void ClusterUnit::SetDuration(float duration) {
  if (duration == duration_) return;
  ApplyDuration(duration);
}

void ClusterUnit::ApplyDuration(float duration) {
  // fmax: durations below the minimum, and NaN, act as the minimum.
  const float scale = std::fmax(duration, kMinDuration) / kScaleUnitSeconds;
  duration_ = duration;
  for (uint32_t d = 0; d < kNumDirections; ++d) {
    const float base = static_cast<float>(kReflectionsAllPassLength[d]);
    const float outer = base * scale / kOuterShare;
    const float inner = outer * kInnerShare;
    allpasses_[d].outer.SetTargetDelay(ToFrames(outer));
    allpasses_[d].inner.SetTargetDelay(ToFrames(inner));
  }
}

void ClusterUnit::ZeroState() {
  for (uint32_t d = 0; d < kNumDirections; ++d) {
    taps_[d].ZeroState();
    allpasses_[d].ZeroState();
  }
}

bool ClusterUnit::RenderDirection(uint32_t direction, BusPool* pool, Bus* out) {
  const uint32_t frames = pool->GetFramesPerSlice();
  AllPass& allpass = allpasses_[direction];
  taps_[direction].Update(frames);
  allpass.outer.Update(frames);
  allpass.inner.Update(frames);

  const Bus& input = input_buses_[direction];
  if (!input.empty()) {
    pool->AllocBus(out, false);
    Run(direction, input.data(), out->data(), frames);
    tail_active_[direction] = true;
    return true;
  }
  if (!tail_active_[direction]) return false;
  tail_active_[direction] = false;
  pool->AllocBus(out, false);
  const bool loud = Run(direction, nullptr, out->data(), frames);
  // One quiet block is not the end when the delays are longer than a block:
  // a sparse input (an impulse, a click) leaves silent stretches between its
  // echoes while the rings still hold them. The tail ends once the output
  // has been quiet for as long as a sample can stay inside the delays.
  if (loud || quiet_frames_[direction] < TailSpan(direction)) tail_active_[direction] = true;
  return true;
}

uint64_t ClusterUnit::TailSpan(uint32_t direction) const {
  auto longer = [](const auto& delay) { return std::max(delay.GetDelay(), delay.GetTargetDelay()); };
  return longer(taps_[direction]) + longer(allpasses_[direction].outer) + longer(allpasses_[direction].inner);
}

namespace {

// The gains a fading delay applies to its next four samples, in the scalar
// loop's order (one addition per sample), and the gain after them. A steady
// delay's gain stays as it is (adding a zero step changes no gain that is not
// a negative zero).
inline __m128 FourGains(float* gain, float step) {
  if (step == 0.0f && !std::signbit(*gain)) return _mm_set1_ps(*gain);
  const float g0 = *gain;
  const float g1 = g0 + step;
  const float g2 = g1 + step;
  const float g3 = g2 + step;
  *gain = g3 + step;
  return _mm_setr_ps(g0, g1, g2, g3);
}

// Four consecutive positions from p stay inside the ring (no wrap).
inline bool FourFit(uint64_t p, uint64_t mask) { return (p & mask) <= mask - 3; }

}  // namespace

bool ClusterUnit::Run(uint32_t direction, const float* input, float* out, uint64_t n) {
  constexpr uint64_t kTapMask = TapDelay::kMask;
  constexpr uint64_t kOuterMask = decltype(AllPass::outer)::kMask;
  constexpr uint64_t kInnerMask = decltype(AllPass::inner)::kMask;

  AllPass& allpass = allpasses_[direction];
  auto tap = taps_[direction].Begin();
  auto outer = allpass.outer.Begin();
  auto inner = allpass.inner.Begin();
  const float g1 = allpass.outer_coefficient;
  const float g2 = allpass.inner_coefficient;
  uint64_t quiet_from = 0;  // one past the last sample above the threshold

  auto step = [&](uint64_t j) {
    const float x = input != nullptr ? input[j] : 0.0f;
    // Fixed reflection delay.
    tap.ring[tap.write & kTapMask] = x;
    const float t = tap.ring[tap.read & kTapMask] * tap.gain;
    ++tap.write;
    ++tap.read;
    tap.gain += tap.step;
    // Output of the outer all-pass's delay, fed through the inner all-pass.
    const float a = outer.ring[outer.read & kOuterMask] * outer.gain;
    const float b = inner.ring[inner.read & kInnerMask] * inner.gain;
    const float y2 = b - g2 * a;
    inner.ring[inner.write & kInnerMask] = a + g2 * y2;
    ++inner.write;
    ++inner.read;
    inner.gain += inner.step;
    // Outer all-pass.
    const float y1 = y2 - g1 * t;
    outer.ring[outer.write & kOuterMask] = t + g1 * y1;
    ++outer.write;
    ++outer.read;
    outer.gain += outer.step;

    out[j] = y1;
    if (std::fabs(y1) > kTailThreshold) quiet_from = j + 1;
  };

  uint64_t j = 0;
  // Four samples at a time while every delay is at least four samples long:
  // the four reads of a delay then come from before its four writes, so each
  // sample sees what the sample-by-sample loop gives it, with the same
  // operations. A group whose ring window wraps runs sample by sample.
  if (!sample_by_sample_ && tap.write - tap.read >= 4 && outer.write - outer.read >= 4 &&
      inner.write - inner.read >= 4) {
    const __m128 vg1 = _mm_set1_ps(g1);
    const __m128 vg2 = _mm_set1_ps(g2);
    const __m128 threshold = _mm_set1_ps(kTailThreshold);
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    for (; j + 4 <= n; j += 4) {
      if (!FourFit(tap.write, kTapMask) || !FourFit(tap.read, kTapMask) || !FourFit(outer.write, kOuterMask) ||
          !FourFit(outer.read, kOuterMask) || !FourFit(inner.write, kInnerMask) ||
          !FourFit(inner.read, kInnerMask)) {
        for (uint64_t k = 0; k < 4; ++k) step(j + k);
        continue;
      }
      const __m128 x = input != nullptr ? _mm_loadu_ps(input + j) : _mm_setzero_ps();
      _mm_storeu_ps(tap.ring + (tap.write & kTapMask), x);
      const __m128 t = _mm_mul_ps(_mm_loadu_ps(tap.ring + (tap.read & kTapMask)), FourGains(&tap.gain, tap.step));
      const __m128 a =
          _mm_mul_ps(_mm_loadu_ps(outer.ring + (outer.read & kOuterMask)), FourGains(&outer.gain, outer.step));
      const __m128 b =
          _mm_mul_ps(_mm_loadu_ps(inner.ring + (inner.read & kInnerMask)), FourGains(&inner.gain, inner.step));
      const __m128 y2 = _mm_sub_ps(b, _mm_mul_ps(vg2, a));
      _mm_storeu_ps(inner.ring + (inner.write & kInnerMask), _mm_add_ps(a, _mm_mul_ps(vg2, y2)));
      const __m128 y1 = _mm_sub_ps(y2, _mm_mul_ps(vg1, t));
      _mm_storeu_ps(outer.ring + (outer.write & kOuterMask), _mm_add_ps(t, _mm_mul_ps(vg1, y1)));
      _mm_storeu_ps(out + j, y1);
      tap.write += 4;
      tap.read += 4;
      outer.write += 4;
      outer.read += 4;
      inner.write += 4;
      inner.read += 4;
      const int loud = _mm_movemask_ps(_mm_cmpgt_ps(_mm_and_ps(y1, abs_mask), threshold));
      if (loud != 0) quiet_from = j + 1 + static_cast<uint64_t>(31 - __builtin_clz(static_cast<unsigned>(loud)));
    }
  }
  for (; j < n; ++j) step(j);

  taps_[direction].End(tap);
  allpass.outer.End(outer);
  allpass.inner.End(inner);
  const bool loud = quiet_from > 0;
  quiet_frames_[direction] = loud ? n - quiet_from : quiet_frames_[direction] + n;
  return loud;
}

}  // namespace Ondrel::KIV3
