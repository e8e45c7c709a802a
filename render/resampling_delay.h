#pragma once
// A source's delay line: a ring of the last 8192 input samples, written once
// per block, and the reader through which each send takes the signal at its own
// delay. A reader averages its target delay over 16 blocks and, while the delay
// moves, glides the read point across the block (resampling the signal); every
// sample read passes through the caller's per-sample filter.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace Ondrel::KIV3 {

namespace resampling_delay_log {
void NegativeDelayTime();
void NonFiniteDelayTime();
void ReadBeyondReach(uint64_t max_delay_frames, uint64_t frames);
}  // namespace resampling_delay_log

namespace resampling_delay_simd {
// Whether the processor has 256-bit vectors (AVX); read once.
bool HasEightLaneVectors();
// y[k] = x[k] - c * x[k - 1] for k in 0 .. count - 1 (x[-1] is read), eight
// at a time; the same operations per sample as the four-lane loop, so the
// same bits. Call only where HasEightLaneVectors().
void PreemphasisStretchEightLanes(const float* x, float* y, uint64_t count, float c);
// Copies count samples from x to y and returns whether every one is finite
// and at most bound in magnitude.
bool CopyBounded(const float* x, float* y, uint64_t count, float bound);
// CopyBounded four samples at a time, whatever the processor has (the form
// used without AVX).
bool CopyBoundedFourLanes(const float* x, float* y, uint64_t count, float bound);
}  // namespace resampling_delay_simd

// The pre-emphasis: y = x - coefficient * previous x. With the coefficient 1
// it is a first difference. The speaker array applies it to each of its input
// buses once every send and unit has written its block, and undoes it once,
// after mixing.
struct Preemphasis {
  float previous = 0.0f;
  float coefficient = 1.0f;

  float Process(float x) {
    const float y = x - coefficient * previous;
    previous = x;
    return y;
  }
};

// The read filter of source sends: the samples as they are. Their gains,
// filters, pans and fades then work on the signal itself, so that a change
// between blocks leaves nothing behind in the speaker array's de-emphasis.
struct PassThrough {
  float Process(float x) const { return x; }
};

template <uint64_t kMaxDelayFrames>
class ResamplingDelay {
 public:
  static constexpr uint64_t kRingSize = 8192;
  static constexpr uint64_t kRingMask = kRingSize - 1;
  static constexpr float kSampleRate = 48000.0f;
  // Engine block lengths the line serves: a read reaches back at most
  // kMaxDelayFrames, a whole block included.
  static constexpr uint64_t kMinBlockFrames = 111;
  static constexpr uint64_t kMaxBlockFrames = kMaxDelayFrames;
  static constexpr uint64_t kMaxCount = (uint64_t{1} << 63) - 1;
  static_assert(kMaxDelayFrames < kRingSize);

  explicit ResamplingDelay(uint64_t block_frames) : block_frames_(block_frames), buffer_(kRingSize, 0.0f) {
    assert(block_frames >= kMinBlockFrames && block_frames <= kMaxBlockFrames);
  }

  // Samples no larger than this in magnitude keep every read of the line
  // finite: a read interpolates between two of them with weights far below
  // 2^20 in magnitude, and the pre-emphasis adds one earlier such value times
  // its coefficient.
  static constexpr float kBoundedSample = 0x1p64f;

  // Appends frames samples of real input (the values are only compared with
  // kBoundedSample).
  void WriteInput(const float* input, uint64_t frames) {
    assert(input != nullptr || frames == 0);
    uint64_t skip = 0;
    if (frames > kRingSize) skip = frames - kRingSize;  // only the last kRingSize survive
    const bool bounded = Store(input + skip, write_position_ + skip, frames - skip);
    write_position_ += frames;
    // Once a whole ring has been written after it, no such sample is left.
    if (!bounded) unbounded_until_ = write_position_ + kRingSize;
    signal_frames_ = SaturatingAdd(signal_frames_, frames);
    silent_frames_ = 0;
  }

  // Appends frames samples of silence.
  void WriteZeros(uint64_t frames) {
    Store(nullptr, write_position_, std::min(frames, kRingSize));
    write_position_ += frames;
    silent_frames_ = SaturatingAdd(silent_frames_, frames);
  }

  // Every sample in the ring is finite and at most kBoundedSample in
  // magnitude (so is the zeroed ring of a new or reset line).
  bool HoldsBoundedSamples() const { return write_position_ >= unbounded_until_; }

  // No input for kMaxDelayFrames frames: no read can find signal any more.
  bool IsFlushed() const { return silent_frames_ >= kMaxDelayFrames; }

  // Back to the state of construction (zeroed ring), without allocating.
  void Reset() {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    write_position_ = kMaxDelayFrames;
    signal_frames_ = 0;
    silent_frames_ = kMaxDelayFrames;
    unbounded_until_ = 0;
  }

  uint64_t BlockFrames() const { return block_frames_; }
  uint64_t WritePosition() const { return write_position_; }
  uint64_t SignalFrames() const { return signal_frames_; }
  uint64_t SilentFrames() const { return silent_frames_; }
  // Ring element of position p (p mod 8192).
  float At(uint64_t p) const { return buffer_[p & kRingMask]; }

  // The read state of one send; all zero at start.
  class Reader {
   public:
    // Reads frames samples at delay_time seconds into out through filter
    // (any type with float Process(float)). active is the caller's flag that
    // its previous read succeeded. Returns true and writes out when the read
    // window holds signal; otherwise writes nothing and leaves the filter as it
    // was. frames_past_silence (may be null) receives how far the delay lies
    // beyond the line's trailing silence.
    template <typename Filter>
    bool Read(const ResamplingDelay& delay, uint64_t frames, float delay_time, bool active, Filter& filter,
              float* out, uint32_t* frames_past_silence) {
      return ReadOrSkip(delay, frames, delay_time, active, filter, out, frames_past_silence);
    }

    // Everything a Read with the same arguments does except writing the
    // samples: the same result, log lines, delay averaging and read
    // position, and the filter left as that read would leave it. For a
    // caller that would throw the samples away; the filter must be one whose
    // state is only the last sample read (Preemphasis) or none (PassThrough).
    template <typename Filter>
    bool Skip(const ResamplingDelay& delay, uint64_t frames, float delay_time, bool active, Filter& filter,
              uint32_t* frames_past_silence) {
      static_assert(std::is_same_v<Filter, Preemphasis> || std::is_same_v<Filter, PassThrough>);
      return ReadOrSkip(delay, frames, delay_time, active, filter, nullptr, frames_past_silence);
    }

   private:
    // Read, or with out null Skip.
    template <typename Filter>
    bool ReadOrSkip(const ResamplingDelay& delay, uint64_t frames, float delay_time, bool active, Filter& filter,
                    float* out, uint32_t* frames_past_silence) {
      // Target delay in whole frames, clamped to the line's reach before the
      // conversion (a NaN or a huge value has no integer value).
      if (delay_time < 0.0f) {
        resampling_delay_log::NegativeDelayTime();
        delay_time = 0.0f;
      } else if (!std::isfinite(delay_time)) {
        resampling_delay_log::NonFiniteDelayTime();
        delay_time = 0.0f;
      }
      const uint64_t reach = frames < kMaxDelayFrames ? kMaxDelayFrames - frames : 0;
      const float target = delay_time * kSampleRate;
      uint64_t d = target >= static_cast<float>(reach) ? reach : static_cast<uint64_t>(target);

      if (active) {
        if (previous_active_) {
          history_sum_ -= delay_history_[history_index_];
          delay_history_[history_index_] = d;
          history_sum_ += d;
          history_index_ = (history_index_ + 1) % kHistoryLength;
          d = history_sum_ / kHistoryLength;
        } else {
          std::fill(std::begin(delay_history_), std::end(delay_history_), d);
          history_sum_ = kHistoryLength * d;
        }
      }
      previous_active_ = active;

      const uint64_t last = last_delay_frames_;
      const bool ok = d < delay.signal_frames_ && last + frames > delay.silent_frames_;
      if (ok && frames > 0) {
        if (active && d != last) {
          Glide(delay, frames, last, d, filter, out);
        } else if (out != nullptr) {
          WholeSamples(delay, frames, d, filter, out);
        } else {
          SkipWholeSamples(delay, frames, d, filter);
        }
      }
      last_delay_frames_ = d;
      if (frames_past_silence != nullptr) {
        *frames_past_silence = d >= delay.silent_frames_ ? static_cast<uint32_t>(d - delay.silent_frames_) : 0u;
      }
      return ok;
    }

   public:
    uint64_t LastDelayFrames() const { return last_delay_frames_; }
    uint64_t ReadPosition() const { return read_position_; }

   private:
    static constexpr uint64_t kHistoryLength = 16;

    // The read point moves linearly from where a read at the old delay begins
    // to where a read at the new delay ends; samples are interpolated linearly.
    template <typename Filter>
    void Glide(const ResamplingDelay& delay, uint64_t frames, uint64_t last, uint64_t d, Filter& filter,
               float* out) {
      float m = static_cast<float>(last + frames);
      const float step = (static_cast<float>(d) - m) / static_cast<float>(frames);
      uint64_t i = 0;
      if constexpr (std::is_same_v<Filter, Preemphasis> || std::is_same_v<Filter, PassThrough>) {
        if (out != nullptr) i = GlideGroups(delay, frames, step, m, filter, out);
      }
      for (; i < frames; ++i) {
        const uint64_t p = m > 0.0f ? static_cast<uint64_t>(m) : 0;
        uint64_t index = p;
        if (p >= kMaxDelayFrames + 1) {
          resampling_delay_log::ReadBeyondReach(kMaxDelayFrames, p);
          index = kMaxDelayFrames;
        }
        const uint64_t a = delay.write_position_ - index;
        read_position_ = a + 1;
        // A skip needs only the last sample, for the filter's state.
        if (out != nullptr || i + 1 == frames) {
          const float f = m - static_cast<float>(p);
          // A glide toward delay 0 ends with read points less than two frames
          // behind the write position, where the newer of the two samples
          // would be the one at write_position_: not written yet, the ring
          // still holds the sample of 8192 frames before there. Such a read
          // takes the newest written sample instead.
          const uint64_t older = index >= 1 ? a : delay.write_position_ - 1;
          const uint64_t newer = index >= 2 ? a + 1 : delay.write_position_ - 1;
          const float x = f * delay.At(older) + (1.0f - f) * delay.At(newer);
          const float y = filter.Process(x);
          if (out != nullptr) out[i] = y;
        }
        m += step;
      }
    }

    // max(v, 1) in each of four signed 32-bit lanes (SSE2 has no such max).
    static __m128i AtLeastOne(__m128i v) {
      const __m128i one = _mm_set1_epi32(1);
      const __m128i below = _mm_cmplt_epi32(v, one);
      return _mm_or_si128(_mm_and_si128(below, one), _mm_andnot_si128(below, v));
    }
    // The glide through the pre-emphasis, or through no filter, four samples
    // at a time, for as many whole groups of four as the block holds;
    // returns how many samples it wrote and leaves m where the per-sample
    // loop continues. Each sample is computed with the same operations in
    // the same order as the per-sample loop (the read points are stepped one
    // by one, so they are the same floats), so the output is the same bit for
    // bit. A group with a read point beyond the line's reach is left to the
    // per-sample loop, which logs it.
    template <typename Filter>
    uint64_t GlideGroups(const ResamplingDelay& delay, uint64_t frames, float step, float& m,
                         [[maybe_unused]] Filter& filter, float* out) {
      constexpr bool kDifference = std::is_same_v<Filter, Preemphasis>;
      const float* ring = delay.buffer_.data();
      float coefficient = 0.0f;
      float previous = 0.0f;
      if constexpr (kDifference) {
        coefficient = filter.coefficient;
        previous = filter.previous;
      }
      const __m128 one = _mm_set1_ps(1.0f);
      const __m128i mask = _mm_set1_epi32(static_cast<int32_t>(kRingMask));
      const __m128i beyond = _mm_set1_epi32(static_cast<int32_t>(kMaxDelayFrames));
      // The ring index of write_position_ - p depends only on the low bits.
      const __m128i write_low = _mm_set1_epi32(static_cast<int32_t>(delay.write_position_ & kRingMask));
      const __m128i one_frame = _mm_set1_epi32(1);
      uint64_t last_p = 0;
      uint64_t i = 0;
      for (; i + 4 <= frames; i += 4) {
        alignas(16) float ms[4];
        float n = m;
        for (float& v : ms) {
          v = n;
          n += step;
        }
        const __m128 vm = _mm_load_ps(ms);
        // The read points stay far below 2^31: truncation as a 32-bit integer
        // is the unsigned conversion, and a point at or below zero reads 0.
        const __m128i p = _mm_and_si128(_mm_cvttps_epi32(vm), _mm_castps_si128(_mm_cmpgt_ps(vm, _mm_setzero_ps())));
        if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(p, beyond))) != 0) break;
        m = n;
        alignas(16) int32_t first[4];
        // The two samples p and p - 1 frames behind the write position, each
        // at least one frame behind it (the newest written sample), as in the
        // per-sample loop.
        alignas(16) int32_t second[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(first),
                        _mm_and_si128(_mm_sub_epi32(write_low, AtLeastOne(p)), mask));
        _mm_store_si128(reinterpret_cast<__m128i*>(second),
                        _mm_and_si128(_mm_sub_epi32(write_low, AtLeastOne(_mm_sub_epi32(p, one_frame))), mask));
        const __m128 at_a = _mm_setr_ps(ring[first[0]], ring[first[1]], ring[first[2]], ring[first[3]]);
        const __m128 at_b = _mm_setr_ps(ring[second[0]], ring[second[1]], ring[second[2]], ring[second[3]]);
        const __m128 f = _mm_sub_ps(vm, _mm_cvtepi32_ps(p));
        const __m128 x = _mm_add_ps(_mm_mul_ps(f, at_a), _mm_mul_ps(_mm_sub_ps(one, f), at_b));
        if constexpr (kDifference) {
          // Each sample's previous input: the filter's for the first, then x shifted by one.
          const __m128 shifted = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(x), 4));
          const __m128 prev = _mm_move_ss(shifted, _mm_set_ss(previous));
          _mm_storeu_ps(out + i, _mm_sub_ps(x, _mm_mul_ps(_mm_set1_ps(coefficient), prev)));
          alignas(16) float xs[4];
          _mm_store_ps(xs, x);
          previous = xs[3];
        } else {
          _mm_storeu_ps(out + i, x);
        }
        last_p = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(p, _MM_SHUFFLE(3, 3, 3, 3))));
      }
      if (i > 0) {
        if constexpr (kDifference) filter.previous = previous;
        read_position_ = delay.write_position_ - last_p + 1;
      }
      return i;
    }

    template <typename Filter>
    void WholeSamples(const ResamplingDelay& delay, uint64_t frames, uint64_t d, Filter& filter, float* out) {
      uint64_t c = frames + d;
      if (c > kMaxDelayFrames) {
        resampling_delay_log::ReadBeyondReach(kMaxDelayFrames, c);
        c = kMaxDelayFrames;
      }
      const uint64_t s = delay.write_position_ - c;
      const float* ring = delay.buffer_.data();
      if constexpr (std::is_same_v<Filter, Preemphasis>) {
        PreemphasisRun(ring, s, frames, filter, out);
      } else if constexpr (std::is_same_v<Filter, PassThrough>) {
        const uint64_t offset = s & kRingMask;
        const uint64_t first = std::min(frames, kRingSize - offset);
        std::copy(ring + offset, ring + offset + first, out);
        std::copy(ring, ring + (frames - first), out + first);
      } else {
        for (uint64_t i = 0; i < frames; ++i) out[i] = filter.Process(ring[(s + i) & kRingMask]);
      }
      read_position_ = s + frames;
    }

    // WholeSamples without the samples: the read position, the log line and
    // the filter's state (the pre-emphasis keeps the last sample read).
    static_assert(sizeof(Preemphasis) == 2 * sizeof(float));
    template <typename Filter>
    void SkipWholeSamples(const ResamplingDelay& delay, uint64_t frames, uint64_t d, Filter& filter) {
      uint64_t c = frames + d;
      if (c > kMaxDelayFrames) {
        resampling_delay_log::ReadBeyondReach(kMaxDelayFrames, c);
        c = kMaxDelayFrames;
      }
      const uint64_t s = delay.write_position_ - c;
      filter.Process(delay.At(s + frames - 1));
      read_position_ = s + frames;
    }

    // The pre-emphasis over ring positions s .. s + frames - 1: each output
    // is x - coefficient * previous x, exactly as Preemphasis::Process gives
    // it sample by sample, but with the previous x read from the ring, so
    // that four outputs are computed at once within each unbroken stretch of
    // the ring.
    static void PreemphasisRun(const float* ring, uint64_t s, uint64_t frames, Preemphasis& filter, float* out) {
      const float c = filter.coefficient;
      const __m128 vc = _mm_set1_ps(c);
      float previous = filter.previous;
      uint64_t i = 0;
      while (i < frames) {
        const uint64_t offset = (s + i) & kRingMask;
        const uint64_t run = std::min(frames - i, kRingSize - offset);
        const float* x = ring + offset;
        float* y = out + i;
        y[0] = x[0] - c * previous;
        uint64_t j = 1;
        if (run > 16 && resampling_delay_simd::HasEightLaneVectors()) {
          const uint64_t wide = (run - 1) & ~uint64_t{7};
          resampling_delay_simd::PreemphasisStretchEightLanes(x + 1, y + 1, wide, c);
          j += wide;
        }
        for (; j + 4 <= run; j += 4) {
          _mm_storeu_ps(y + j, _mm_sub_ps(_mm_loadu_ps(x + j), _mm_mul_ps(vc, _mm_loadu_ps(x + j - 1))));
        }
        for (; j < run; ++j) y[j] = x[j] - c * x[j - 1];
        previous = x[run - 1];
        i += run;
      }
      filter.previous = previous;
    }

    bool previous_active_ = false;
    uint64_t last_delay_frames_ = 0;
    uint64_t read_position_ = 0;
    uint64_t delay_history_[kHistoryLength] = {};
    uint64_t history_index_ = 0;
    uint64_t history_sum_ = 0;
  };

 private:
  static uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b > kMaxCount - a ? kMaxCount : a + b; }

  // Writes count samples (zeros when from is null) at positions start, start + 1, ...
  // Returns whether every sample stored is finite and at most
  // kBoundedSample in magnitude (zeros are).
  bool Store(const float* from, uint64_t start, uint64_t count) {
    float* ring = buffer_.data();
    const uint64_t offset = start & kRingMask;
    const uint64_t first = std::min(count, kRingSize - offset);
    if (from != nullptr) {
      const bool head = resampling_delay_simd::CopyBounded(from, ring + offset, first, kBoundedSample);
      const bool tail =
          count == first || resampling_delay_simd::CopyBounded(from + first, ring, count - first, kBoundedSample);
      return head && tail;
    }
    std::fill(ring + offset, ring + offset + first, 0.0f);
    std::fill(ring, ring + (count - first), 0.0f);
    return true;
  }

  uint64_t block_frames_;
  std::vector<float> buffer_;
  uint64_t write_position_ = kMaxDelayFrames;
  uint64_t signal_frames_ = 0;
  uint64_t silent_frames_ = kMaxDelayFrames;
  // The write position from which on HoldsBoundedSamples() holds.
  uint64_t unbounded_until_ = 0;
};

extern template class ResamplingDelay<4800>;

}  // namespace Ondrel::KIV3
