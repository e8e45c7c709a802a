#pragma once
// Parallel shelf banks: one low and one high first-order shelf per vector lane,
// filtering one mono input into several outputs at once. The lane
// maths is that of the scalar shelves, operation for operation, so
// each lane equals a scalar DualShelf bit for bit.
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/dsp_dual_shelf.h"
#include "core/dsp_high_shelf.h"
#include "core/dsp_low_shelf.h"
#include "core/multiband_level.h"
#include "core/simd_SSE.h"

namespace Ondrel::Audio {

// Tag: corner 250 Hz, low-shelf design formula.
struct LowShelfType {
  static constexpr float kPiFc = 785.3982f;  // pi * 250 in single precision
  static void Design(float gain, float ratio, float k, float* b0, float* b1, float* a1) {
    KIV3::LowShelf::Design(gain, ratio, k, b0, b1, a1);
  }
};

// Tag: corner 4000 Hz, high-shelf design formula.
struct HighShelfType {
  static constexpr float kPiFc = 12566.371f;  // pi * 4000 in single precision
  static void Design(float gain, float ratio, float k, float* b0, float* b1, float* a1) {
    KIV3::HighShelf::Design(gain, ratio, k, b0, b1, a1);
  }
};

// Gain then ratio of one shelf section (linear).
struct ShelfSetting {
  float gain = 1.0f;
  float ratio = 1.0f;
};

template <typename T>
struct FirstOrderIIRCoefficients {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float a1 = 0.0f;
  float K = 0.0f;  // tan(pi fc / fs) in single precision

  FirstOrderIIRCoefficients() = default;
  explicit FirstOrderIIRCoefficients(float sampleRate) : K(std::tan(T::kPiFc / sampleRate)) {}

  // b0, b1, a1 of the shelf (gain, ratio) with this record's K.
  void Design(float gain, float ratio) { T::Design(gain, ratio, K, &b0, &b1, &a1); }
};

// A single first-order section: y = b0 x + s; s = b1 x - a1 y.
template <typename T>
class IIRFirstOrder {
 public:
  IIRFirstOrder() = default;
  explicit IIRFirstOrder(const FirstOrderIIRCoefficients<T>& c) { Set(c); }

  // Takes the coefficients; the state is kept.
  void Set(const FirstOrderIIRCoefficients<T>& c) {
    b0_ = c.b0;
    b1_ = c.b1;
    a1_ = c.a1;
  }
  void SetState(float s) { state_ = s; }
  float GetState() const { return state_; }
  void ZeroState() { state_ = 0.0f; }

  // Filters n samples; input and output may be the same buffer. Equal to the
  // sample-by-sample recursion.
  void Process(const float* input, float* output, uint64_t n);

 private:
  float state_ = 0.0f;
  float b0_ = 1.0f;
  float b1_ = 0.0f;
  float a1_ = 0.0f;
};

// One bank of first-order shelves of type T, one per lane.
template <typename T>
class IIRFirstOrderParallel {
 public:
  static constexpr uint64_t kMaxLanes = SIMD::kMaxRegisterWidthf32;

  // Lane arrays, contiguous so that the lanes load as one vector.
  struct LaneArrays {
    float b0[kMaxLanes];
    float b1[kMaxLanes];
    float a1[kMaxLanes];
    float state[kMaxLanes];
  };

  // Identity lanes (b0 1, b1 0, a1 0), zero states; lanes at most kMaxLanes.
  IIRFirstOrderParallel(float sampleRate, uint64_t lanes);

  uint64_t GetNumLanes() const { return num_lanes_; }

  // Stores the lane's setting and recomputes its coefficients unconditionally;
  // a lane at or above the lane count is ignored.
  void Set(uint64_t lane, float gain, float ratio);
  // The stored setting of a lane below the lane count; otherwise nothing.
  void Get(uint64_t lane, ShelfSetting* setting) const;
  void ZeroState(uint64_t lane);
  void ZeroStateAll();

  // Coefficient record of a lane below the lane count.
  const FirstOrderIIRCoefficients<T>& GetCoefficients(uint64_t lane) const { return coefficients_[lane]; }
  const LaneArrays& Lanes() const { return lanes_; }
  LaneArrays& Lanes() { return lanes_; }

 private:
  ShelfSetting settings_[kMaxLanes];
  // One record per lane in use (the first num_lanes_), kept inside the bank
  // beside the lane arrays: setting a lane touches no memory elsewhere.
  uint64_t num_lanes_ = 0;
  FirstOrderIIRCoefficients<T> coefficients_[kMaxLanes];
  LaneArrays lanes_;
};

class DualShelfParallel {
 public:
  // The four floats of DualShelf::Setting: low gain (1), LF ratio, gain, HF ratio.
  struct Setting {
    ShelfSetting low;   // {low gain, LF ratio}
    ShelfSetting high;  // {gain, HF ratio}

    Setting() = default;
    Setting(float gain, float lfRatio, float hfRatio) { Set(gain, lfRatio, hfRatio); }
    // The log-domain fit of the scalar shelves, bit for bit.
    explicit Setting(const KIV3::MultibandLevel& level);

    // Sets the three values and the low gain back to 1.
    void Set(float gain, float lfRatio, float hfRatio) {
      low.gain = 1.0f;
      low.ratio = lfRatio;
      high.gain = gain;
      high.ratio = hfRatio;
    }
    // Writes each value whose pointer is not null.
    void Get(float* gain, float* lfRatio, float* hfRatio) const {
      if (gain) *gain = high.gain;
      if (lfRatio) *lfRatio = low.ratio;
      if (hfRatio) *hfRatio = high.ratio;
    }
  };
  static_assert(sizeof(Setting) == 16);

  explicit DualShelfParallel(float sampleRate);

  static constexpr uint64_t GetNumFiltersInParallel() { return SIMD::GetRegisterWidthf32(); }

  // Stores the lane's settings and recomputes both sections unconditionally.
  // A lane at or above the lane count is ignored.
  void Set(uint64_t lane, const Setting& setting);
  // The stored settings of a lane below the lane count; otherwise nothing.
  void Get(uint64_t lane, Setting* setting) const;
  void ZeroState(uint64_t lane);
  void ZeroStateAll();
  // A lane's low and high section states (lanes below the lane count; others
  // read nothing and write nothing).
  void GetLaneStates(uint64_t lane, float* low, float* high) const;
  void SetLaneStates(uint64_t lane, float low, float high);

  // For each sample, all lanes filter input[i]; lane k's output is added into
  // outputs[k][i] for k < min(numOutputs, lanes). Every lane's state advances
  // whatever numOutputs is.
  void ProcessAddMonoInMultiOut(const float* input, float* const* outputs, uint64_t numOutputs, uint64_t n);

  // One bank's part of a multi-bank pass: the bank, its output pointers and
  // how many of them it writes (as in ProcessAddMonoInMultiOut); a null
  // pointer below that count leaves its lane's output unwritten (the lane
  // still filters).
  struct BankOutputs {
    DualShelfParallel* bank = nullptr;
    float* outputs[SIMD::kMaxRegisterWidthf32] = {};
    uint64_t numOutputs = 0;
    // The bank's own input, or null for the pass's input.
    const float* input = nullptr;
  };
  // Runs every listed bank over its input, as if each one's
  // ProcessAddMonoInMultiOut ran in turn, in list order: every lane gives the
  // same samples bit for bit, and banks that add into the same output add in
  // list order. Several banks share one pass, so their independent
  // recursions overlap in the processor instead of waiting on each other.
  // No output may overlap an input.
  // Where the processor has 256-bit vectors (AVX), two banks share one
  // register; the operations per lane stay the same. kFourLaneVectors keeps
  // to four-lane SSE whatever the processor has; kEightLaneVectors to the
  // AVX pass with 16 registers (even where AVX-512VL offers 32).
  // kSixteenLaneVectors packs four banks into each 512-bit register where the
  // processor has AVX-512 (else it is kEightLaneVectors); kAuto does so only
  // where SIMD::SixteenLaneVectorsRunAtFullSpeed().
  enum class BankPass { kAuto, kFourLaneVectors, kEightLaneVectors, kSixteenLaneVectors };
  static void ProcessAddMonoInMultiOutBanks(const float* input, BankOutputs* banks, uint64_t numBanks, uint64_t n,
                                            BankPass pass = BankPass::kAuto);
  // The processor has the 256-bit vectors the kAuto pass uses.
  static bool HasEightLaneVectors();
  // The processor has the 512-bit vectors kSixteenLaneVectors uses.
  static bool HasSixteenLaneVectors();

  static void CalculateLogGains(const KIV3::MultibandLevel& level, float* gainLog, float* lfLog, float* hfLog) {
    KIV3::DualShelf::CalculateLogGains(level, gainLog, lfLog, hfLog);
  }

  const IIRFirstOrderParallel<LowShelfType>& LowBank() const { return low_; }
  const IIRFirstOrderParallel<HighShelfType>& HighBank() const { return high_; }

 private:
  // The pass over V banks behind ProcessAddMonoInMultiOutBanks.
  template <int V>
  static void RunBanks(const float* input, BankOutputs* banks, uint64_t n);
  // Y pairs of banks in 256-bit registers and X further banks in 128-bit
  // ones, in one pass (AVX only).
  template <int Y, int X>
  static void RunBanksWide(const float* input, BankOutputs* banks, uint64_t n);
  // The same, compiled for AVX-512VL's 32 registers (still 256-bit vectors).
  template <int Y, int X>
  static void RunBanksWideExtended(const float* input, BankOutputs* banks, uint64_t n);
  template <int Y, int X>
  static void RunBanksWideBody(const float* input, BankOutputs* banks, uint64_t n);
  // Q registers of four banks each in one pass (AVX-512F).
  template <int Q>
  static void RunBanksQuad(const float* input, BankOutputs* banks, uint64_t n);
  // RunBanksWideExtended where extended, else RunBanksWide.
  template <int Y, int X>
  static void RunBanksWideBest(bool extended, const float* input, BankOutputs* banks, uint64_t n);

  IIRFirstOrderParallel<LowShelfType> low_;
  IIRFirstOrderParallel<HighShelfType> high_;
};

extern template class IIRFirstOrder<LowShelfType>;
extern template class IIRFirstOrder<HighShelfType>;
extern template class IIRFirstOrderParallel<LowShelfType>;
extern template class IIRFirstOrderParallel<HighShelfType>;

}  // namespace Ondrel::Audio
