#pragma once
// A 250 Hz low shelf followed by a 4000 Hz high shelf, and the log-domain fit of
// a MultibandLevel to the pair.
#include <cstdint>

#include "core/dsp_high_shelf.h"
#include "core/dsp_low_shelf.h"
#include "core/multiband_level.h"

namespace Ondrel::KIV3 {

class DualShelf {
 public:
  // Four floats: low gain (always 1 unless written directly), LF ratio, overall
  // gain, HF ratio.
  struct Setting {
    LowShelf::Setting low;
    HighShelf::Setting high;

    Setting() = default;
    Setting(float gain, float lfRatio, float hfRatio) : low{1.0f, lfRatio}, high{gain, hfRatio} {}
    // The log-domain fit of the level.
    explicit Setting(const MultibandLevel& level);

    // Overwrites the three values; the low gain stays as it is.
    void Set(float gain, float lfRatio, float hfRatio) {
      high.gain = gain;
      low.ratio = lfRatio;
      high.ratio = hfRatio;
    }
    // Writes each value whose pointer is not null.
    void Get(float* gain, float* lfRatio, float* hfRatio) const {
      if (gain) *gain = high.gain;
      if (lfRatio) *lfRatio = low.ratio;
      if (hfRatio) *hfRatio = high.ratio;
    }

    float& Gain() { return high.gain; }
    float Gain() const { return high.gain; }
    float& GainLFRatio() { return low.ratio; }
    float GainLFRatio() const { return low.ratio; }
    float& GainHFRatio() { return high.ratio; }
    float GainHFRatio() const { return high.ratio; }

    // Multiplies gain, LF ratio and HF ratio; the low gain is untouched.
    Setting& operator*=(const Setting& other) {
      high.gain *= other.high.gain;
      low.ratio *= other.low.ratio;
      high.ratio *= other.high.ratio;
      return *this;
    }
  };
  static_assert(sizeof(Setting) == 16);

  // The low section's state, then the high section's.
  struct State {
    float low = 0.0f;
    float high = 0.0f;
  };

  DualShelf() = default;

  // Each section recomputes only when its part of the setting changed.
  void Set(const Setting& setting) {
    low_.Set(setting.low);
    high_.Set(setting.high);
  }
  void Get(Setting* setting) const {
    low_.Get(&setting->low);
    high_.Get(&setting->high);
  }

  // out[i] = high(low(in[i])); in and out may be the same buffer.
  void ProcessBlock(const float* in, float* out, uint64_t n);
  // out[i] += high(low(in[i])).
  void ProcessBlockAdd(const float* in, float* out, uint64_t n);

  // Up to four shelves, each over its own buffer in place, as ProcessBlock
  // would run them one after the other: the shelves run side by side in the
  // lanes of one vector, with each lane's operations those of the scalar
  // shelf, so every output and state is the same bit for bit. A null shelf
  // or buffer leaves its lane out; no two buffers may overlap.
  static void ProcessBlocksInPlace4(DualShelf* const shelves[4], float* const buffers[4], uint64_t n);
  // The same for eight shelf pairs in one 256-bit vector; only where the
  // processor has AVX (Audio::SIMD::HasEightLaneVectors).
  static void ProcessBlocksInPlace8(DualShelf* const shelves[8], float* const buffers[8], uint64_t n);

  void Set(const State& state) {
    low_.Set(state.low);
    high_.Set(state.high);
  }
  void Get(State* state) const {
    low_.Get(&state->low);
    high_.Get(&state->high);
  }
  // Both states to 0; coefficients and stored settings are kept.
  void ZeroState() {
    low_.ZeroState();
    high_.ZeroState();
  }

  // True when the high section's ratio is at most x, else when the low
  // section's is (a NaN ratio is not).
  static bool NeedsEQUnityGain(const Setting& setting, float x) {
    return HighShelf::NeedsEQUnityGain(setting.high, x) || LowShelf::NeedsEQUnityGain(setting.low, x);
  }
  // Decided by the high section, then (if that is false) by the low section.
  static bool DifferentEQUnityGain(const Setting& a, const Setting& b, float x) {
    return HighShelf::DifferentEQUnityGain(a.high, b.high, x) ||
           LowShelf::DifferentEQUnityGain(a.low, b.low, x);
  }

  // Natural logarithms of the fitted gain, LF ratio and HF ratio (steps 1-4 of
  // the fit). All three pointers are required.
  static void CalculateLogGains(const MultibandLevel& level, float* gainLog, float* lfLog, float* hfLog);

  const LowShelf& Low() const { return low_; }
  const HighShelf& High() const { return high_; }

 private:
  // The coefficients and states of N shelf pairs side by side, as the
  // ProcessBlocksInPlace forms load them; a lane without shelf or buffer
  // holds zeros and is not used.
  template <int N>
  struct SideBySide;
  LowShelf low_;
  HighShelf high_;
};
static_assert(sizeof(DualShelf) == 48);

}  // namespace Ondrel::KIV3
