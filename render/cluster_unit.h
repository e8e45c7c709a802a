#pragma once
// Cluster unit: renders a cluster of reflections. Cluster sends spread their
// sources over 22 directional inputs (one per virtual speaker direction); each
// direction runs a fixed short delay and a nested all-pass whose length follows
// the cluster's duration, and the result goes into the speaker array's basic
// (panned) bus of that direction.
//
// Delay lengths change without clicks: a running delay that is asked for a new
// length waits a random number of blocks, fades out over about five blocks,
// jumps, and fades back in over about five blocks.
//
// Used only on the rendering thread; no locks. rand() is the only shared state.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "core/bus_pool.h"

namespace Ondrel::KIV3 {

// Smallest power of two strictly above n.
constexpr uint64_t RingSizeAbove(uint64_t n) {
  uint64_t size = 1;
  while (size <= n) size <<= 1;
  return size;
}

// Logs the clamp of a delay length above a line's maximum.
void LogDelayLengthClamp(uint64_t max_frames, uint64_t requested_frames);

// A delay line whose length can change without a click. The ring holds the
// smallest power of two above kMaxDelay samples; position p addresses
// ring[p mod size]. Every read of a sample happens before the write at the
// same position, so a length of L returns what was written L samples earlier.
template <typename T, uint64_t kMaxDelay>
class DynamicDelay {
 public:
  static constexpr uint64_t kMaxDelayFrames = kMaxDelay;
  static constexpr uint64_t kRingSize = RingSizeAbove(kMaxDelay);
  static constexpr uint64_t kMask = kRingSize - 1;

  DynamicDelay() : ring_(kRingSize, T(0)) {}

  // Sets the length to move to, limited to kMaxDelay (a longer request is
  // logged and clamped). A delay that is not running takes it at once; a
  // running one moves to it through Update.
  void SetTargetDelay(uint64_t frames) {
    target_delay_ = Clamp(frames);
    if (!running_) Jump();
  }

  // Once per block, before the block is processed; frames is the block length.
  void Update(uint64_t frames);

  // Silent ring, not running, at its target length with no fade. The target,
  // the hold count and the waiting flag are kept.
  void ZeroState();

  // Per-sample access, in this order: Read, Write, Advance.
  T Read() const { return ring_[read_index_ & kMask] * fade_gain_; }
  void Write(T x) { ring_[write_index_ & kMask] = x; }
  void Advance() {
    ++write_index_;
    ++read_index_;
    fade_gain_ += fade_step_;
  }

  // Block access: the hot loops copy the state into a cursor, run, and store
  // it back, so ring stores cannot force reloads of the indices and gains.
  struct Cursor {
    T* ring;
    uint64_t write;
    uint64_t read;
    T gain;
    T step;
  };
  Cursor Begin() { return Cursor{ring_.data(), write_index_, read_index_, fade_gain_, fade_step_}; }
  void End(const Cursor& c) {
    write_index_ = c.write;
    read_index_ = c.read;
    fade_gain_ = c.gain;
  }

  uint64_t GetDelay() const { return write_index_ - read_index_; }
  uint64_t GetTargetDelay() const { return target_delay_; }
  uint64_t GetWriteIndex() const { return write_index_; }
  uint64_t GetHoldBlocks() const { return hold_blocks_; }
  bool IsRunning() const { return running_; }
  bool IsWaiting() const { return waiting_; }
  T GetFadeGain() const { return fade_gain_; }
  T GetFadeStep() const { return fade_step_; }
  const std::vector<T>& GetRing() const { return ring_; }

 private:
  static uint64_t Clamp(uint64_t frames) {
    if (frames > kMaxDelay) {
      LogDelayLengthClamp(kMaxDelay, frames);
      return kMaxDelay;
    }
    return frames;
  }
  void Jump() {
    read_index_ = write_index_ - target_delay_;
    fade_gain_ = T(1);
    fade_step_ = T(0);
  }

  std::vector<T> ring_;
  uint64_t write_index_ = kMaxDelay;
  uint64_t read_index_ = kMaxDelay;
  uint64_t target_delay_ = 0;
  uint64_t hold_blocks_ = 0;
  bool running_ = false;
  bool waiting_ = false;
  T fade_gain_ = T(1);
  T fade_step_ = T(0);
};

// An all-pass whose delay contains a second all-pass.
template <uint64_t kOuterMax, uint64_t kInnerMax>
struct DynamicNestedAllPass {
  float outer_coefficient = 0.5f;
  DynamicDelay<float, kOuterMax> outer;
  float inner_coefficient = 0.5f;
  DynamicDelay<float, kInnerMax> inner;

  void ZeroState() {
    outer.ZeroState();
    inner.ZeroState();
  }
};

class ClusterUnit {
 public:
  static constexpr uint32_t kNumDirections = 22;
  // Block lengths the renderer runs with.
  static constexpr uint32_t kMinBlockFrames = 111;
  static constexpr uint32_t kMaxBlockFrames = 4800;
  // A tail stops after a block whose every sample is at or below this (-96 dB)
  // once the output has stayed there for as long as the direction's delays
  // hold samples (see TailSpan).
  static constexpr float kTailThreshold = 1.5849e-5f;
  // Durations below this act as this; it is also the duration a new unit runs with.
  static constexpr float kMinDuration = 0.01f;

  // Fixed reflection delays and all-pass base lengths per speaker direction
  // (samples at 48000 Hz).
  static constexpr uint64_t kReflectionsDelayLength[kNumDirections] = {
      1, 27, 42, 100, 59, 111, 14, 40, 55, 113, 72, 124, 89, 119, 145, 170, 195, 131, 158, 183, 208, 221};
  static constexpr uint64_t kReflectionsAllPassLength[kNumDirections] = {
      405, 333, 468, 396, 324, 459, 387, 315, 450, 378, 306, 441, 369, 495, 432, 360, 486, 423, 351, 477, 414, 342};

  using Bus = std::vector<float>;
  using TapDelay = DynamicDelay<float, 5021>;
  using AllPass = DynamicNestedAllPass<2074, 746>;

  // A direction index that converts to the speaker array's direction
  // enumeration (whatever its type) and to a plain integer.
  struct DirectionArg {
    uint32_t value;
    constexpr operator uint32_t() const { return value; }
    template <typename E>
      requires std::is_enum_v<E>
    constexpr operator E() const {
      return static_cast<E>(value);
    }
  };

  ClusterUnit();
  ClusterUnit(const ClusterUnit&) = delete;
  ClusterUnit& operator=(const ClusterUnit&) = delete;

  // Sets the all-pass lengths of every direction from the duration (seconds).
  // The same duration again changes nothing.
  void SetDuration(float duration);
  void GetDuration(float* out) const {
    if (out != nullptr) *out = duration_;
  }

  // Hands a mono block to a filter bank, which splits it by direction and mixes
  // it into the 22 input buses, lending them from the pool as needed. The bank
  // is called as bank.Process(input, pool, buses) with buses an array of 22
  // Bus (it binds to Bus(&)[22] or decays to Bus*).
  template <typename FilterBank>
  void FilterAndMixIntoInputArray(const Bus& input, FilterBank& filter_bank, BusPool* pool) {
    if (pool == nullptr) return;
    filter_bank.Process(input, pool, input_buses_);
  }
  // The same through a batch of filter-bank work (bank.Process(input, pool,
  // buses, batch)), which may take the input bus; the batch must run before
  // ProcessOutput.
  template <typename FilterBank, typename Batch>
  void FilterAndMixIntoInputArray(Bus& input, FilterBank& filter_bank, BusPool* pool, Batch* batch) {
    if (pool == nullptr) return;
    filter_bank.Process(input, pool, input_buses_, batch);
  }
  // The same for a caller that knows whether every input sample is finite
  // (bank.Process(input, pool, buses, batch, input_finite)).
  template <typename FilterBank, typename Batch>
  void FilterAndMixIntoInputArray(Bus& input, FilterBank& filter_bank, BusPool* pool, Batch* batch,
                                  bool input_finite) {
    if (pool == nullptr) return;
    filter_bank.Process(input, pool, input_buses_, batch, input_finite);
  }

  // Renders one block of every direction and adds each rendered direction into
  // the speaker array with array->MixIntoBasicArrayBus(direction, 1.0f, pool,
  // bus); then returns all input buses to the pool.
  template <typename BasicArray>
  void ProcessOutput(BusPool* pool, BasicArray* array) {
    if (pool == nullptr || array == nullptr) return;
    assert(pool->GetFramesPerSlice() >= kMinBlockFrames && pool->GetFramesPerSlice() <= kMaxBlockFrames);
    for (uint32_t d = 0; d < kNumDirections; ++d) {
      if (!RenderDirection(d, pool, &output_)) continue;
      array->MixIntoBasicArrayBus(DirectionArg{d}, 1.0f, pool, output_);
      pool->FreeBus(&output_);
    }
    for (Bus& bus : input_buses_) pool->FreeBus(&bus);
  }

  // Clears the unit for reuse: silent rings, no fades, every delay at its
  // target length. The duration, the targets and the input buses are kept.
  void ZeroState();

  // Inspection.
  const TapDelay& GetTap(uint32_t direction) const { return taps_[direction]; }
  const AllPass& GetAllPass(uint32_t direction) const { return allpasses_[direction]; }
  bool IsTailActive(uint32_t direction) const { return tail_active_[direction]; }
  // Samples the direction has stayed at or below the threshold, up to the end
  // of its last rendered block.
  uint64_t GetQuietFrames(uint32_t direction) const { return quiet_frames_[direction]; }
  // Samples a value written into the direction's delays can take to come out
  // again: tap, outer and inner lengths (the longer of current and target).
  uint64_t TailSpan(uint32_t direction) const;
  const Bus& GetInputBus(uint32_t direction) const { return input_buses_[direction]; }
  // Keeps the recursion to one sample at a time (for comparing it with the
  // four-sample groups, which give the same samples).
  void UseSampleBySampleLoop() { sample_by_sample_ = true; }

 private:
  void ApplyDuration(float duration);
  // Updates the direction's delays and renders its block into *out (lent from
  // the pool) when it has input or a tail; false when it renders nothing.
  bool RenderDirection(uint32_t direction, BusPool* pool, Bus* out);
  // The per-sample recursion over n samples; input null renders a tail.
  // Returns whether any output sample was above the threshold and updates
  // the direction's quiet count.
  bool Run(uint32_t direction, const float* input, float* out, uint64_t n);

  float duration_ = 0.0f;
  Bus input_buses_[kNumDirections];
  bool tail_active_[kNumDirections] = {};
  uint64_t quiet_frames_[kNumDirections] = {};
  TapDelay taps_[kNumDirections];
  AllPass allpasses_[kNumDirections];
  Bus output_;  // empty between blocks
  bool sample_by_sample_ = false;
};

// ---------------------------------------------------------------------------

template <typename T, uint64_t kMaxDelay>
void DynamicDelay<T, kMaxDelay>::Update(uint64_t frames) {
  const T f = static_cast<T>(frames);
  if (fade_step_ == T(0)) {
    running_ = true;
    if (write_index_ - read_index_ == target_delay_) {
      waiting_ = false;
    } else if (hold_blocks_ > 0) {
      --hold_blocks_;
    } else if (waiting_) {
      fade_step_ = fade_gain_ / f / T(-5);  // fade out over five blocks
    } else {
      waiting_ = true;
      hold_blocks_ = static_cast<uint64_t>(std::rand() % 40);
    }
    return;
  }
  if (fade_step_ < T(0)) {
    if (fade_gain_ > T(0.01)) return;
    // Faded out: jump to the new length and fade in from the gain reached.
    read_index_ = write_index_ - target_delay_;
    fade_step_ = (T(1) - fade_gain_) / f / T(5);
    return;
  }
  if (fade_gain_ < T(0.99)) return;
  fade_gain_ = T(1);
  fade_step_ = T(0);
  hold_blocks_ = static_cast<uint64_t>(std::rand() % 40);
}

template <typename T, uint64_t kMaxDelay>
void DynamicDelay<T, kMaxDelay>::ZeroState() {
  std::fill(ring_.begin(), ring_.end(), T(0));
  running_ = false;
  target_delay_ = Clamp(target_delay_);
  Jump();
}

}  // namespace Ondrel::KIV3
