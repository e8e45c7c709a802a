/*
 * Turns one input channel into four decaying outputs by circulating it through filtered delay
 * lines, either one sample at a time or as a block with four channels per SSE vector. Both paths
 * share the same rings, positions and filter states, so their calls can alternate within one
 * stream. The block path copies that state into vector form, runs every frame and writes it back
 * at the end. Their arithmetic follows the same order of operations, so a change to one must be
 * mirrored in the other or the results stop matching bit for bit.
 */
#include "render/spatial_reverb_processor.h"

#include <emmintrin.h>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace Ondrel::KIV3 {

namespace {

constexpr double kLn1000 = 6.907755278982137;
constexpr double kMinDecayGain = 0.001;

// Gain that a signal passing a line of this length must receive so that it
// falls by 60 dB in the time constant's decay, never below 0.001. A time
// constant that is not positive (or NaN) would ask for a gain of 1 or more
// and a network that never decays or grows without bound; it gets the
// fastest decay instead.
double DecayGain(double line_seconds, double tau) {
  if (!(tau > 0.0)) return kMinDecayGain;
  const double g = std::exp(-line_seconds / tau);
  // The floor takes over once the line is longer than the 60 dB decay time itself, since the
  // exponential then drops below 0.001.
  return g > kMinDecayGain ? g : kMinDecayGain;
}

// A one-sample block filtered in place; the filter's state carries over to the next call.
inline float Filter(DualShelf& filter, float x) {
  filter.ProcessBlock(&x, &x, 1);
  return x;
}

}  // namespace

const int32_t* ReverbProcessor::LayerLengths(Layer layer) {
  switch (layer) {
    case kOutLayer:
      return koutdls_;
    case kAllPass0Layer:
      return kap0dls_;
    case kAllPass1Layer:
      return kap1dls_;
    case kAllPass2Layer:
      return kap2dls_;
  }
  return nullptr;
}

ReverbProcessor::ReverbProcessor() {
  for (int32_t layer = 0; layer < kNumLayers; ++layer) {
    for (DelayLine& line : delay_lines_[layer]) {
      line.buffer.assign(kBufferLength[layer], 0.0f);
      // The start value exceeds the layer's longest line (8500 against 4850 in the out layer), so
      // the unsigned subtraction in SetDelayLength cannot wrap.
      line.write_position = kInitialWritePosition[layer];
      line.read_position = kInitialWritePosition[layer];
    }
  }
  // Until this call every line has length zero; it sets the read positions and designs the filters
  // from the default decay values.
  ZeroState();
}

void ReverbProcessor::SetDecayTimes(float decay_time, float lf_ratio, float hf_ratio) {
  decay_time_ = decay_time + decay_time;
  decay_lf_ratio_ = lf_ratio;
  decay_hf_ratio_ = hf_ratio;
  SetAllDelayLengths();
}

void ReverbProcessor::SetAllDelayLengths() {
  for (int32_t layer = 0; layer < kNumLayers; ++layer) {
    for (int32_t line = 0; line < kNumChannels; ++line) SetDelayLength(static_cast<Layer>(layer), line);
  }
}

void ReverbProcessor::SetDelayLength(Layer layer, int32_t line) {
  // This also keeps the null that LayerLengths returns for an unknown layer from being indexed
  // below.
  if (layer < 0 || layer >= kNumLayers || line < 0 || line >= kNumChannels) return;
  const int32_t length = LayerLengths(layer)[line];
  DelayLine& delay = delay_lines_[layer][line];
  // Only the read side is set. Repeating this mid-stream gives the same position again, so the
  // sound held in the ring plays on.
  delay.read_position = delay.write_position - static_cast<uint64_t>(length);

  // Dividing by ln 1000 turns a 60 dB decay time into an exponential time constant. With
  // decay_time_ at 0.7 it is about 0.1013 s, so a 4850-sample line (0.1010 s) gets a gain near
  // 0.369, and near 0.190 at a high-frequency ratio of 0.6.
  const double tau = static_cast<double>(decay_time_) / kLn1000;
  const double tau_lf = tau * static_cast<double>(decay_lf_ratio_);
  const double tau_hf = tau * static_cast<double>(decay_hf_ratio_);
  const double seconds = static_cast<double>(length) / static_cast<double>(sample_rate_);
  const double g = DecayGain(seconds, tau);
  const double g_lf = DecayGain(seconds, tau_lf);
  const double g_hf = DecayGain(seconds, tau_hf);
  decay_filters_[layer][line].Set(
      DualShelf::Setting(static_cast<float>(g), static_cast<float>(g_lf), static_cast<float>(g_hf)));
}

void ReverbProcessor::ZeroState() {
  SetAllDelayLengths();
  for (auto& layer : delay_lines_) {
    for (DelayLine& line : layer) std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
  }
}

float ReverbProcessor::GetSumOfDelayLengthsSeconds() const {
  int32_t sum = 0;
  for (const auto& layer : delay_lines_) {
    // Lengths come from the live positions, not the tables. The table lengths add up to 33645
    // samples, about 0.70 s at 48 kHz.
    for (const DelayLine& line : layer) sum += static_cast<int32_t>(line.write_position - line.read_position);
  }
  return static_cast<float>(sum) / sample_rate_;
}

void ReverbProcessor::MixChannels(const float in[kNumChannels], float out[kNumChannels]) {
  float half[kNumChannels];
  // Halving into a copy first lets in and out be the same array. An input of 1, 0, 0, 0 gives
  // -0.5, 0.5, 0.5, 0.5.
  for (int32_t i = 0; i < kNumChannels; ++i) half[i] = 0.5f * in[i];
  for (int32_t k = 0; k < kNumChannels; ++k) {
    float sum = k == 0 ? -half[0] : half[0];
    for (int32_t i = 1; i < kNumChannels; ++i) sum += i == k ? -half[i] : half[i];
    out[k] = sum;
  }
}

void ReverbProcessor::ProcessSample(float x, float* out0, float* out1, float* out2, float* out3) {
  DelayLine (&P)[kNumChannels] = delay_lines_[kOutLayer];
  DelayLine (&Q0)[kNumChannels] = delay_lines_[kAllPass0Layer];
  DelayLine (&Q1)[kNumChannels] = delay_lines_[kAllPass1Layer];
  DelayLine (&Q2)[kNumChannels] = delay_lines_[kAllPass2Layer];
  auto at = [](DelayLine& line, uint64_t position) -> float& {
    // Positions only grow; the mask finds the slot because ring lengths are powers of two. In a
    // ring of 16384, position 16390 is slot 6.
    return line.buffer[position & (line.buffer.size() - 1)];
  };

  float A[kNumChannels], B[kNumChannels], C[kNumChannels];
  // All twelve reads come before any write to these layers, because each mixed value needs all
  // four channels.
  for (int32_t k = 0; k < kNumChannels; ++k) {
    A[k] = Filter(decay_filters_[kAllPass0Layer][k], at(Q0[k], Q0[k].read_position));
    B[k] = Filter(decay_filters_[kAllPass1Layer][k], at(Q1[k], Q1[k].read_position));
    C[k] = Filter(decay_filters_[kAllPass2Layer][k], at(Q2[k], Q2[k].read_position));
  }
  float HA[kNumChannels], HB[kNumChannels], HC[kNumChannels];
  MixChannels(A, HA);
  MixChannels(B, HB);
  MixChannels(C, HC);

  const float g1 = outer_coefficient_;
  const float g2 = inner_coefficient_;
  float y[kNumChannels];
  for (int32_t k = 0; k < kNumChannels; ++k) {
    // The inner all-pass around Q2 sits inside the outer one around Q1: v is the outer input node,
    // w the inner one, and the inner output g2 * w + HC is what Q1 delays.
    const float v = HA[k] - g1 * HB[k];
    const float w = v - g2 * HC[k];
    y[k] = g1 * v + HB[k];
    at(Q2[k], Q2[k].write_position) = w;
    at(Q1[k], Q1[k].write_position) = g2 * w + HC[k];
    at(P[k], P[k].write_position) = y[k];
    const float feedback = Filter(decay_filters_[kOutLayer][k], at(P[k], P[k].read_position));
    // The input enters here, after y is computed, so it is first heard one sample later, through
    // the one-sample line of channel 0.
    at(Q0[k], Q0[k].write_position) = feedback + x;
    for (DelayLine* line : {&P[k], &Q0[k], &Q1[k], &Q2[k]}) {
      ++line->write_position;
      ++line->read_position;
    }
  }

  if (out0 != nullptr) *out0 = y[0];
  if (out1 != nullptr) *out1 = y[1];
  if (out2 != nullptr) *out2 = y[2];
  if (out3 != nullptr) *out3 = y[3];
}

namespace {

// The decay filters of one layer, one channel per lane. Each lane runs the
// scalar shelf recursion operation for operation (no fused operations), so
// the result equals the scalar DualShelf bit for bit.
struct LaneShelves {
  __m128 lo_b0, lo_b1, lo_a1, lo_s;
  __m128 hi_b0, hi_b1, hi_a1, hi_s;

  // Transposes the filters: row c of v holds one coefficient or state for all four channels.
  void Load(const DualShelf* filters) {
    alignas(16) float v[8][4];
    for (int k = 0; k < 4; ++k) {
      const LowShelf& lo = filters[k].Low();
      const HighShelf& hi = filters[k].High();
      v[0][k] = lo.B0();
      v[1][k] = lo.B1();
      v[2][k] = lo.A1();
      v[3][k] = lo.State();
      v[4][k] = hi.B0();
      v[5][k] = hi.B1();
      v[6][k] = hi.A1();
      v[7][k] = hi.State();
    }
    lo_b0 = _mm_load_ps(v[0]);
    lo_b1 = _mm_load_ps(v[1]);
    lo_a1 = _mm_load_ps(v[2]);
    lo_s = _mm_load_ps(v[3]);
    hi_b0 = _mm_load_ps(v[4]);
    hi_b1 = _mm_load_ps(v[5]);
    hi_a1 = _mm_load_ps(v[6]);
    hi_s = _mm_load_ps(v[7]);
  }
  // Only the states go back, as Process never changes the coefficients.
  void Store(DualShelf* filters) const {
    alignas(16) float lo[4], hi[4];
    _mm_store_ps(lo, lo_s);
    _mm_store_ps(hi, hi_s);
    for (int k = 0; k < 4; ++k) filters[k].Set(DualShelf::State{lo[k], hi[k]});
  }
  __m128 Process(__m128 x) {
    // Each shelf outputs b0 * x plus its state, then forms the next state from that input and
    // output. The low shelf's output feeds the high shelf.
    const __m128 y = _mm_add_ps(_mm_mul_ps(lo_b0, x), lo_s);
    lo_s = _mm_sub_ps(_mm_mul_ps(lo_b1, x), _mm_mul_ps(lo_a1, y));
    const __m128 z = _mm_add_ps(_mm_mul_ps(hi_b0, y), hi_s);
    hi_s = _mm_sub_ps(_mm_mul_ps(hi_b1, y), _mm_mul_ps(hi_a1, z));
    return z;
  }
};

// The four lines of one layer: their buffers, the shared write position and
// each line's length.
struct LaneLines {
  float* buffer[4];
  uint64_t mask;
  uint64_t write;
  uint64_t length[4];

  void Load(ReverbProcessor::DelayLine* lines) {
    // One mask and one write position serve all four lines, which holds because a layer's rings
    // are equally long and advance together.
    mask = lines[0].buffer.size() - 1;
    write = lines[0].write_position;
    for (int k = 0; k < 4; ++k) {
      assert(lines[k].write_position == write);
      buffer[k] = lines[k].buffer.data();
      length[k] = lines[k].write_position - lines[k].read_position;
    }
  }
  // Lengths differ per channel, so each lane reads its own slot, while Write puts all four lanes
  // at the same index.
  __m128 Read() const {
    return _mm_setr_ps(buffer[0][(write - length[0]) & mask], buffer[1][(write - length[1]) & mask],
                       buffer[2][(write - length[2]) & mask], buffer[3][(write - length[3]) & mask]);
  }
  void Write(__m128 v) const {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    const uint64_t at = write & mask;
    for (int k = 0; k < 4; ++k) buffer[k][at] = lanes[k];
  }
};

template <int kLane>
inline __m128 Broadcast(__m128 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(kLane, kLane, kLane, kLane));
}

// MixChannels on four lanes: lane k sums the halved inputs in channel order
// with the k-th one negated.
inline __m128 Mix(__m128 in) {
  const __m128 half = _mm_mul_ps(_mm_set1_ps(0.5f), in);
  // INT32_MIN has only the sign bit set, so the XOR negates that one lane and leaves the others
  // unchanged.
  const __m128 sign0 = _mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, 0, 0, 0));
  const __m128 sign1 = _mm_castsi128_ps(_mm_setr_epi32(0, INT32_MIN, 0, 0));
  const __m128 sign2 = _mm_castsi128_ps(_mm_setr_epi32(0, 0, INT32_MIN, 0));
  const __m128 sign3 = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, INT32_MIN));
  __m128 sum = _mm_xor_ps(Broadcast<0>(half), sign0);
  // Float addition rounds at each step, so the channels must be added in this order to equal
  // MixChannels exactly.
  sum = _mm_add_ps(sum, _mm_xor_ps(Broadcast<1>(half), sign1));
  sum = _mm_add_ps(sum, _mm_xor_ps(Broadcast<2>(half), sign2));
  sum = _mm_add_ps(sum, _mm_xor_ps(Broadcast<3>(half), sign3));
  return sum;
}

}  // namespace

void ReverbProcessor::ProcessBlock(const float* in, float* out0, float* out1, float* out2, float* out3,
                                   uint64_t frames) {
  LaneLines lines[kNumLayers];
  LaneShelves shelves[kNumLayers];
  for (int32_t layer = 0; layer < kNumLayers; ++layer) {
    lines[layer].Load(delay_lines_[layer]);
    shelves[layer].Load(decay_filters_[layer]);
  }
  LaneLines& P = lines[kOutLayer];
  LaneLines& Q0 = lines[kAllPass0Layer];
  LaneLines& Q1 = lines[kAllPass1Layer];
  LaneLines& Q2 = lines[kAllPass2Layer];
  const __m128 g1 = _mm_set1_ps(outer_coefficient_);
  const __m128 g2 = _mm_set1_ps(inner_coefficient_);

  for (uint64_t j = 0; j < frames; ++j) {
    // The input is read before this frame's outputs are stored, so an output may share the input's
    // buffer.
    const __m128 x = _mm_set1_ps(in != nullptr ? in[j] : 0.0f);
    const __m128 A = shelves[kAllPass0Layer].Process(Q0.Read());
    const __m128 B = shelves[kAllPass1Layer].Process(Q1.Read());
    const __m128 C = shelves[kAllPass2Layer].Process(Q2.Read());
    const __m128 HA = Mix(A);
    const __m128 HB = Mix(B);
    const __m128 HC = Mix(C);
    const __m128 v = _mm_sub_ps(HA, _mm_mul_ps(g1, HB));
    const __m128 w = _mm_sub_ps(v, _mm_mul_ps(g2, HC));
    const __m128 y = _mm_add_ps(_mm_mul_ps(g1, v), HB);
    Q2.Write(w);
    Q1.Write(_mm_add_ps(_mm_mul_ps(g2, w), HC));
    P.Write(y);
    // Reading after the write is harmless: the out layer's lines are at least 4498 samples long,
    // so the slot read is an older one.
    const __m128 feedback = shelves[kOutLayer].Process(P.Read());
    Q0.Write(_mm_add_ps(feedback, x));
    for (LaneLines& layer : lines) ++layer.write;

    alignas(16) float lanes[4];
    _mm_store_ps(lanes, y);
    if (out0 != nullptr) out0[j] = lanes[0];
    if (out1 != nullptr) out1[j] = lanes[1];
    if (out2 != nullptr) out2[j] = lanes[2];
    if (out3 != nullptr) out3[j] = lanes[3];
  }

  for (int32_t layer = 0; layer < kNumLayers; ++layer) {
    shelves[layer].Store(decay_filters_[layer]);
    for (DelayLine& line : delay_lines_[layer]) {
      // The loop advanced only the local write counters; both members move by the same amount
      // here, which keeps each line's length.
      line.write_position += frames;
      line.read_position += frames;
    }
  }
}

}  // namespace Ondrel::KIV3
