#include "render/cluster_unit.h"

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

  for (uint64_t j = 0; j < n; ++j) {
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
  }

  taps_[direction].End(tap);
  allpass.outer.End(outer);
  allpass.inner.End(inner);
  const bool loud = quiet_from > 0;
  quiet_frames_[direction] = loud ? n - quiet_from : quiet_frames_[direction] + n;
  return loud;
}

}  // namespace Ondrel::KIV3
