#pragma once
// ITD/EQ binaural splitter: one mono bus becomes a left-ear and a right-ear
// signal that differ by a whole-sample interaural delay and by a per-ear
// shelving EQ, then each ear is panned into the speaker array's binaural
// buses.
//
// ItdEq is the core. It delays one ear by at most kMaxDelayFrames through a
// small ring, crossfades over 49 samples whenever the delay changes, and
// equalises neither ear, one ear, both ears apart, or both ears with one
// shared filter (run once, before the ring). The choice has hysteresis: an
// ear that is equalised keeps its EQ until its ratio rises above a second,
// higher threshold. Mode and zone are decided once per block; each
// combination runs its own straight loop.
#include <algorithm>
#include <cassert>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/bus_pool.h"
#include "core/dsp_dual_shelf.h"

namespace Ondrel::KIV3 {

class Virtualizer;

namespace itd_eq_log {
// Level-1 line for a delay beyond the ring's reach.
void DelayBeyondReach(int max_delay_frames, int64_t frames);
}  // namespace itd_eq_log

// Filter: Setting, State, ProcessBlock(in, out, n) (in place allowed),
// Set(Setting), Set(State), Get(State*), ZeroState, and the class-level
// NeedsEQUnityGain / DifferentEQUnityGain predicates (DualShelf has them all).
template <typename Filter, int kMaxDelayFrames>
class ItdEq {
 public:
  using Setting = typename Filter::Setting;
  using State = typename Filter::State;

  enum EQMode : uint32_t {
    kNoEq = 0,         // neither ear
    kFirstEarEq = 1,   // first (left) ear only, after the delay
    kSecondEarEq = 2,  // second (right) ear only, after the delay
    kDifferentEq = 3,  // both ears, each its own setting, after the delay
    kSameEq = 4,       // both ears with the first setting, filtered once before the ring
  };
  enum ItdZone : uint32_t {
    kZeroItd = 0,
    kNegativeItd = 1,  // the second (right) ear is delayed
    kPositiveItd = 2,  // the first (left) ear is delayed
  };

  static constexpr uint64_t kRingSize = std::bit_ceil(static_cast<uint64_t>(kMaxDelayFrames) + 1);
  static constexpr uint64_t kRingMask = kRingSize - 1;
  static constexpr uint64_t kCrossfadeFrames = 49;
  static constexpr float kCrossfadeStep = 0.020408163f;  // 1/49
  static constexpr float kSampleRate = 48000.0f;
  // Products beyond this are clamped before the conversion to whole samples.
  static constexpr float kMaxItdFrames = 1.0e9f;

  // Whole samples of an ITD in seconds, halves away from zero. A non-finite
  // ITD counts as 0 and a huge one is clamped, so the conversion is defined.
  static int32_t ItdFrames(float itd_seconds) {
    if (!std::isfinite(itd_seconds)) itd_seconds = 0.0f;
    const float p = std::clamp(itd_seconds * kSampleRate, -kMaxItdFrames, kMaxItdFrames);
    return static_cast<int32_t>(p + std::copysign(0.49999997f, p));
  }
  static ItdZone Zone(int32_t frames) { return frames < 0 ? kNegativeItd : frames > 0 ? kPositiveItd : kZeroItd; }

  // Writes n samples to each output (overwrites). The outputs must not overlap
  // the input or each other. t1 is the threshold for an ear that was not
  // equalised in the last block, t2 (higher) for one that was. A block needs
  // hand-over + 49 samples for a full crossfade; a shorter one ends the
  // crossfade early.
  void ProcessBlock(float itd_seconds, const Setting& first, const Setting& second, float t1, float t2,
                    const float* input, uint64_t n, float* first_out, float* second_out);

  // The next ProcessBlock starts afresh: zeroed ring, requested delay without
  // crossfade, silent filter states.
  void Restart() { initialised_ = false; }

  void SetFilterStates(const State& state) {
    first_filter_.Set(state);
    second_filter_.Set(state);
  }
  void GetFirstFilterState(State* state) const { first_filter_.Get(state); }

  bool Initialised() const { return initialised_; }
  int32_t Itd() const { return itd_; }
  EQMode PreviousMode() const { return previous_mode_; }
  const Filter& FirstFilter() const { return first_filter_; }
  const Filter& SecondFilter() const { return second_filter_; }

 private:
  // Delay of the ring for an ITD of d samples, at most kMaxDelayFrames
  // (logged when capped).
  static uint64_t DelayFrames(int32_t d) {
    const int64_t m = d < 0 ? -static_cast<int64_t>(d) : d;
    if (m > kMaxDelayFrames) {
      itd_eq_log::DelayBeyondReach(kMaxDelayFrames, m);
      return kMaxDelayFrames;
    }
    return static_cast<uint64_t>(m);
  }

  // The fixed-delay loop: src into the ring, the delayed ear reads it, the
  // other ear takes src. src may be the undelayed ear's output buffer.
  template <ItdZone kZone>
  void FixedRing(const float* src, uint64_t n, float* first_out, float* second_out);
  void FixedRing(ItdZone zone, const float* src, uint64_t n, float* first_out, float* second_out);

  // The 49-sample crossfade from the old delay path to the new one.
  template <ItdZone kFrom, ItdZone kTo>
  void CrossfadeRing(const float* src, uint64_t n, float* first_out, float* second_out);
  void CrossfadeRing(ItdZone from, ItdZone to, const float* src, uint64_t n, float* first_out, float* second_out);

  bool initialised_ = false;
  int32_t itd_ = 0;
  EQMode previous_mode_ = kNoEq;
  float ring_[kRingSize] = {};
  uint64_t write_position_ = kMaxDelayFrames;
  uint64_t fade_read_position_ = 0;
  uint64_t read_position_ = 0;
  Filter first_filter_;
  Filter second_filter_;
};

// How a writer panned its last block into the speaker array, so that the
// next block can glide from there: the gain-table cell of each speaker bus it
// writes (one ear's binaural buses, or the basic buses), its directional gain
// (which scales the cells), and the gain of each stereo output (the
// non-directional share).
struct PanGains {
  float speakers[kNumHRTFDirections] = {};
  float stereo[2] = {0.0f, 0.0f};  // left, right
  float gain = 0.0f;
  bool known = false;  // a block has been panned since the start or a reset
};

class BinauralSplitter {
 public:
  using Core = ItdEq<DualShelf, 62>;
  static constexpr int kMaxDelayFrames = 62;
  static constexpr float kThresholdEnter = 0.9772372f;  // -0.2 dB: an ear not equalised before
  static constexpr float kThresholdStay = 0.9885531f;   // -0.1 dB: an ear equalised before

  BinauralSplitter() = default;

  // Stores the ears' pan directions and levels and the ITD (seconds,
  // positive when the left ear hears later); no processing.
  void Update(const PanMix& left, const PanMix& right, float itd) {
    left_ = left;
    right_ = right;
    itd_ = itd;
  }

  // Splits the bus into the two ears and pans them into the array's binaural
  // buses: each ear's level is fitted to a shelf pair whose gain becomes the
  // ear's pan gain while the filter keeps only the spectral shape. Where a
  // pan gain differs from the last block's, it glides there across the block
  // (so that a level or a pan cell that changes between blocks does not
  // click). The input bus goes back to the pool (the caller's vector ends
  // empty). An empty bus does nothing.
  void Process(std::vector<float>* bus, BusPool* pool, Virtualizer* virtualizer);

  // The next Process starts afresh (at its own pan gains, without gliding).
  void ZeroState() {
    core_.Restart();
    pan_gains_[0] = PanGains{};
    pan_gains_[1] = PanGains{};
  }
  // Both ear filters take the state; GetState reads the first ear's.
  void SetState(const DualShelf::State& state) { core_.SetFilterStates(state); }
  void GetState(DualShelf::State* state) const {
    if (state != nullptr) core_.GetFirstFilterState(state);
  }

  float Itd() const { return itd_; }
  const PanMix& Left() const { return left_; }
  const PanMix& Right() const { return right_; }
  const Core& GetCore() const { return core_; }
  const PanGains& EarPanGains(int ear) const { return pan_gains_[ear]; }

 private:
  float itd_ = 0.0f;
  Core core_;
  PanMix left_;
  PanMix right_;
  PanGains pan_gains_[2];  // left ear, right ear
};

// ---------------------------------------------------------------------------

template <typename Filter, int kMaxDelayFrames>
template <typename ItdEq<Filter, kMaxDelayFrames>::ItdZone kZone>
void ItdEq<Filter, kMaxDelayFrames>::FixedRing(const float* src, uint64_t n, float* first_out, float* second_out) {
  uint64_t w = write_position_;
  uint64_t r = read_position_;
  const uint64_t delay = w - r;
  if (delay < kRingSize) {
    // Block copies with the loop's result: the delayed ear reads the ring's
    // older samples for its first `delay` outputs and then src itself, delay
    // samples back (a position written in this block is only read once the
    // write has happened); the ring ends holding src's last samples.
    float* const delayed = kZone == kPositiveItd ? first_out : second_out;
    float* const direct = kZone == kPositiveItd ? second_out : first_out;
    if constexpr (kZone != kZeroItd) {
      const uint64_t head = std::min(delay, n);
      for (uint64_t i = 0; i < head; ++i) delayed[i] = ring_[(r + i) & kRingMask];
      std::copy(src, src + (n - head), delayed + head);
    } else {
      if (second_out != src) std::copy(src, src + n, second_out);
    }
    if (direct != src) std::copy(src, src + n, direct);
    for (uint64_t j = n > kRingSize ? n - kRingSize : 0; j < n; ++j) ring_[(w + j) & kRingMask] = src[j];
    write_position_ = w + n;
    read_position_ = r + n;
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const float s = src[i];
    ring_[w & kRingMask] = s;
    if constexpr (kZone == kPositiveItd) {
      first_out[i] = ring_[r & kRingMask];
      second_out[i] = s;
    } else if constexpr (kZone == kNegativeItd) {
      first_out[i] = s;
      second_out[i] = ring_[r & kRingMask];
    } else {
      first_out[i] = s;
      second_out[i] = s;
    }
    ++w;
    ++r;
  }
  write_position_ = w;
  read_position_ = r;
}

template <typename Filter, int kMaxDelayFrames>
void ItdEq<Filter, kMaxDelayFrames>::FixedRing(ItdZone zone, const float* src, uint64_t n, float* first_out,
                                               float* second_out) {
  switch (zone) {
    case kPositiveItd:
      FixedRing<kPositiveItd>(src, n, first_out, second_out);
      break;
    case kNegativeItd:
      FixedRing<kNegativeItd>(src, n, first_out, second_out);
      break;
    default:
      FixedRing<kZeroItd>(src, n, first_out, second_out);
      break;
  }
}

template <typename Filter, int kMaxDelayFrames>
template <typename ItdEq<Filter, kMaxDelayFrames>::ItdZone kFrom, typename ItdEq<Filter, kMaxDelayFrames>::ItdZone kTo>
void ItdEq<Filter, kMaxDelayFrames>::CrossfadeRing(const float* src, uint64_t n, float* first_out,
                                                   float* second_out) {
  uint64_t w = write_position_;
  uint64_t fr = fade_read_position_;
  uint64_t r = read_position_;
  float g = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    const float s = src[i];
    ring_[w & kRingMask] = s;
    const float old_value = ring_[fr & kRingMask];
    const float new_value = ring_[r & kRingMask];
    const float old_first = kFrom == kPositiveItd ? old_value : s;
    const float old_second = kFrom == kNegativeItd ? old_value : s;
    const float new_first = kTo == kPositiveItd ? new_value : s;
    const float new_second = kTo == kNegativeItd ? new_value : s;
    g = g + kCrossfadeStep;
    first_out[i] = old_first + (new_first - old_first) * g;
    second_out[i] = old_second + (new_second - old_second) * g;
    ++w;
    ++fr;
    ++r;
  }
  write_position_ = w;
  fade_read_position_ = fr;
  read_position_ = r;
}

template <typename Filter, int kMaxDelayFrames>
void ItdEq<Filter, kMaxDelayFrames>::CrossfadeRing(ItdZone from, ItdZone to, const float* src, uint64_t n,
                                                   float* first_out, float* second_out) {
  switch (from * 3 + to) {
    case kZeroItd * 3 + kNegativeItd:
      return CrossfadeRing<kZeroItd, kNegativeItd>(src, n, first_out, second_out);
    case kZeroItd * 3 + kPositiveItd:
      return CrossfadeRing<kZeroItd, kPositiveItd>(src, n, first_out, second_out);
    case kNegativeItd * 3 + kZeroItd:
      return CrossfadeRing<kNegativeItd, kZeroItd>(src, n, first_out, second_out);
    case kNegativeItd * 3 + kNegativeItd:
      return CrossfadeRing<kNegativeItd, kNegativeItd>(src, n, first_out, second_out);
    case kNegativeItd * 3 + kPositiveItd:
      return CrossfadeRing<kNegativeItd, kPositiveItd>(src, n, first_out, second_out);
    case kPositiveItd * 3 + kZeroItd:
      return CrossfadeRing<kPositiveItd, kZeroItd>(src, n, first_out, second_out);
    case kPositiveItd * 3 + kNegativeItd:
      return CrossfadeRing<kPositiveItd, kNegativeItd>(src, n, first_out, second_out);
    case kPositiveItd * 3 + kPositiveItd:
      return CrossfadeRing<kPositiveItd, kPositiveItd>(src, n, first_out, second_out);
    default:  // zero to zero is no change of delay
      return CrossfadeRing<kZeroItd, kZeroItd>(src, n, first_out, second_out);
  }
}

template <typename Filter, int kMaxDelayFrames>
void ItdEq<Filter, kMaxDelayFrames>::ProcessBlock(float itd_seconds, const Setting& first, const Setting& second,
                                                  float t1, float t2, const float* input, uint64_t n,
                                                  float* first_out, float* second_out) {
  // Hysteresis: an ear (or the pair's difference) that was equalised in the
  // last block is judged against the higher threshold.
  uint32_t p = previous_mode_;
  const float first_threshold = (p == kFirstEarEq || p == kDifferentEq || p == kSameEq) ? t2 : t1;
  const float second_threshold = (p == kSecondEarEq || p == kDifferentEq || p == kSameEq) ? t2 : t1;
  const float difference_threshold = p == kDifferentEq ? t2 : t1;
  const bool f = Filter::NeedsEQUnityGain(first, first_threshold);
  const bool s = Filter::NeedsEQUnityGain(second, second_threshold);
  EQMode mode = kNoEq;
  if (f && s) {
    mode = Filter::DifferentEQUnityGain(first, second, difference_threshold) ? kDifferentEq : kSameEq;
  } else if (f) {
    mode = kFirstEarEq;
  } else if (s) {
    mode = kSecondEarEq;
  }

  const int32_t d = ItdFrames(itd_seconds);

  if (!initialised_) {
    std::fill(std::begin(ring_), std::end(ring_), 0.0f);
    read_position_ = write_position_ - DelayFrames(d);
    itd_ = d;
    first_filter_.ZeroState();
    second_filter_.ZeroState();
    previous_mode_ = mode;
    initialised_ = true;
    p = mode;
  }

  const ItdZone previous_zone = Zone(itd_);

  // Shared-form hand-over: while the ring still holds samples filtered before
  // it (kSameEq), run the shared form until they have been read. At most the
  // ring's reach: a stored ITD beyond it was delayed by kMaxDelayFrames only.
  float shared[kMaxDelayFrames];
  auto hand_over = [&]() {
    const uint64_t k = std::min({static_cast<uint64_t>(kMaxDelayFrames),
                                 static_cast<uint64_t>(itd_ < 0 ? -static_cast<int64_t>(itd_) : itd_), n});
    first_filter_.ProcessBlock(input, shared, k);
    FixedRing(previous_zone, shared, k, first_out, second_out);
    input += k;
    first_out += k;
    second_out += k;
    n -= k;
  };

  State saved;
  switch (mode) {
    case kNoEq:
      break;
    case kFirstEarEq:
      if (p == kNoEq || p == kSecondEarEq) first_filter_.ZeroState();
      if (p == kSameEq && previous_zone == kPositiveItd) {
        first_filter_.Get(&saved);
        hand_over();
        first_filter_.Set(saved);
      }
      first_filter_.Set(first);
      break;
    case kSecondEarEq:
      if (p == kNoEq || p == kFirstEarEq) second_filter_.ZeroState();
      if (p == kSameEq) {
        first_filter_.Get(&saved);
        if (previous_zone == kNegativeItd) hand_over();
        second_filter_.Set(saved);
      }
      second_filter_.Set(second);
      break;
    case kDifferentEq:
      if (p == kNoEq) {
        first_filter_.ZeroState();
        second_filter_.ZeroState();
      } else if (p == kFirstEarEq) {
        second_filter_.ZeroState();
      } else if (p == kSecondEarEq) {
        first_filter_.ZeroState();
      } else if (p == kSameEq) {
        first_filter_.Get(&saved);
        if (previous_zone == kNegativeItd) {
          hand_over();
          second_filter_.Set(saved);
        } else if (previous_zone == kPositiveItd) {
          hand_over();
          State after;
          first_filter_.Get(&after);
          first_filter_.Set(saved);
          second_filter_.Set(after);
        } else {
          second_filter_.Set(saved);
        }
      }
      first_filter_.Set(first);
      second_filter_.Set(second);
      break;
    case kSameEq:
      if (p == kDifferentEq && previous_zone == kPositiveItd) {
        State second_state;
        second_filter_.Get(&second_state);
        first_filter_.Set(second_state);
      } else if (p == kNoEq || p == kFirstEarEq || p == kSecondEarEq) {
        first_filter_.ZeroState();
      }
      first_filter_.Set(first);
      break;
  }

  // From here on every sample is post-filtered (modes 1-3) or pre-filtered (mode 4).
  float* const post_first = first_out;
  float* const post_second = second_out;
  const uint64_t post_frames = n;

  if (d != itd_) {
    const ItdZone new_zone = Zone(d);
    const uint64_t old_delay = DelayFrames(itd_);
    const uint64_t new_delay = DelayFrames(d);
    fade_read_position_ = write_position_ - old_delay;
    read_position_ = write_position_ - new_delay;
    const uint64_t k = std::min(kCrossfadeFrames, n);
    if (mode == kSameEq) {
      float filtered[kCrossfadeFrames];
      first_filter_.ProcessBlock(input, filtered, k);
      CrossfadeRing(previous_zone, new_zone, filtered, k, first_out, second_out);
    } else {
      CrossfadeRing(previous_zone, new_zone, input, k, first_out, second_out);
    }
    itd_ = d;
    input += k;
    first_out += k;
    second_out += k;
    n -= k;
  }

  const ItdZone zone = Zone(itd_);
  if (mode == kSameEq) {
    // Filter into the undelayed ear's output, then run the ring from there.
    float* undelayed = zone == kNegativeItd ? first_out : second_out;
    if (zone == kZeroItd) undelayed = first_out;
    first_filter_.ProcessBlock(input, undelayed, n);
    FixedRing(zone, undelayed, n, first_out, second_out);
  } else {
    FixedRing(zone, input, n, first_out, second_out);
    if (mode == kFirstEarEq || mode == kDifferentEq) first_filter_.ProcessBlock(post_first, post_first, post_frames);
    if (mode == kSecondEarEq || mode == kDifferentEq) {
      second_filter_.ProcessBlock(post_second, post_second, post_frames);
    }
  }
  previous_mode_ = mode;
}

}  // namespace Ondrel::KIV3
