#pragma once
// Late-reverberation core: a feedback delay network of 16 delay lines in four
// layers of four channels. Input enters the first all-pass layer's delays,
// each layer's delayed outputs are mixed across the four channels by an
// orthogonal matrix, a nested all-pass (second and third all-pass layers)
// diffuses them, and the result is both the output and, through the out
// layer's long delays, the feedback into the first layer. Every line has its
// own two-shelf decay filter, so the decay time is frequency dependent.
#include <cstdint>
#include <vector>

#include "core/dsp_dual_shelf.h"

namespace Ondrel::KIV3 {

class ReverbProcessor {
 public:
  enum Layer : int32_t {
    kOutLayer = 0,
    kAllPass0Layer = 1,
    kAllPass1Layer = 2,
    kAllPass2Layer = 3,
  };
  static constexpr int32_t kNumLayers = 4;
  static constexpr int32_t kNumChannels = 4;

  // Line lengths in samples; line k of a layer belongs to channel k.
  static constexpr int32_t koutdls_[kNumChannels] = {4850, 4498, 4515, 4658};
  static constexpr int32_t kap0dls_[kNumChannels] = {1, 557, 1691, 2739};
  static constexpr int32_t kap1dls_[kNumChannels] = {1490, 1674, 2038, 2406};
  static constexpr int32_t kap2dls_[kNumChannels] = {493, 552, 680, 803};
  // Ring length and first write position of each layer's lines.
  static constexpr uint64_t kBufferLength[kNumLayers] = {16384, 8192, 8192, 4096};
  static constexpr uint64_t kInitialWritePosition[kNumLayers] = {8500, 4700, 6800, 3400};

  // A position p addresses buffer[p mod buffer length]; the line's length is
  // write_position - read_position, and both advance by one per sample.
  struct DelayLine {
    std::vector<float> buffer;
    uint64_t write_position = 0;
    uint64_t read_position = 0;
  };

  ReverbProcessor();

  // Stores twice the given decay time and the two ratios, then re-derives
  // every line's length and decay filter.
  void SetDecayTimes(float decay_time, float lf_ratio, float hf_ratio);
  void SetAllDelayLengths();
  // Sets the line's read position from its table length and designs its decay
  // filter. A layer or line outside the network does nothing.
  void SetDelayLength(Layer layer, int32_t line);
  // SetAllDelayLengths, then every line silent. Filter states are kept.
  void ZeroState();

  // One input sample to the four channel outputs; null outputs are skipped.
  void ProcessSample(float x, float* out0, float* out1, float* out2, float* out3);
  // frames samples, equal sample for sample to ProcessSample (four channels in
  // one vector). A null input is silence; null outputs are skipped.
  void ProcessBlock(const float* in, float* out0, float* out1, float* out2, float* out3, uint64_t frames);

  // Sum of the 16 line lengths in seconds.
  float GetSumOfDelayLengthsSeconds() const;

  // The channel mixing of one layer: out_k = (sum of in / 2) - in_k, summed in
  // channel order. The matrix is symmetric and its own inverse, so it keeps
  // the energy of the four channels.
  static void MixChannels(const float in[kNumChannels], float out[kNumChannels]);

  static const int32_t* LayerLengths(Layer layer);

  // Inspection.
  const DelayLine& GetDelayLine(Layer layer, int32_t line) const { return delay_lines_[layer][line]; }
  const DualShelf& GetDecayFilter(Layer layer, int32_t line) const { return decay_filters_[layer][line]; }
  float GetDecayTime() const { return decay_time_; }
  float GetDecayLFRatio() const { return decay_lf_ratio_; }
  float GetDecayHFRatio() const { return decay_hf_ratio_; }
  float GetOuterCoefficient() const { return outer_coefficient_; }
  float GetInnerCoefficient() const { return inner_coefficient_; }

 private:
  float sample_rate_ = 48000.0f;
  DelayLine delay_lines_[kNumLayers][kNumChannels];
  DualShelf decay_filters_[kNumLayers][kNumChannels];
  float outer_coefficient_ = 0.6f;
  float inner_coefficient_ = 0.6f;
  float decay_time_ = 0.7f;
  float decay_lf_ratio_ = 1.0f;
  float decay_hf_ratio_ = 0.6f;
};

}  // namespace Ondrel::KIV3
