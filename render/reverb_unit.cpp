/*
 * Does the per-block work of one reverb. Sends are summed into the source input, which is rendered
 * into two ear signals and a third output; that output is appended to the delay line before any
 * crossfeed reads it. A crossfeed's samples land in the partner's other input slot, and the swap
 * between blocks makes them source input. Coupled units can therefore feed each other in a loop,
 * one block late, whatever order they render in, provided they all swap together. Buses are
 * borrowed from the pool, so each one taken has to go back.
 */
#include "render/reverb_unit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

namespace {

constexpr float kSampleRate = 48000.0f;
constexpr float kDefaultCrossover = 600.0f;

}  // namespace

// --- ReverbFeedLine ---------------------------------------------------------

void ReverbFeedLine::WriteInput(const float* input, uint64_t frames) {
  for (uint64_t i = 0; i < frames; ++i) buffer_[(write_position_ + i) & kMask] = input[i];
  write_position_ += frames;
  constexpr uint64_t kSaturate = (uint64_t{1} << 63) - 1;
  // Saturates instead of wrapping: a wrapped count would make Read() treat a long-running line as
  // if it had no signal yet.
  signal_frames_ = frames > kSaturate - signal_frames_ ? kSaturate : signal_frames_ + frames;
  silent_frames_ = 0;
}

bool ReverbFeedLine::Read(float delay_time, uint64_t frames, DualShelf& filter, float* out,
                          uint64_t* last_delay_frames) const {
  if (delay_time < 0.0f) {
    PluginLog(Error, "Error calling ResamplingDelay::Reader::Read() with delay_time < 0");
    delay_time = 0.0f;
  }
  // Whole samples, at most as far back as the line reaches for this block.
  const uint64_t reach = kMaxDelayFrames - frames;
  const float target = delay_time * kSampleRate;
  // With 1024 frames the reach is 3776: 0.05 s gives 2400 frames, while 0.1 s gives 4800 and is
  // cut to 3776. A NaN fails the comparison and also takes the reach, so it is never converted to
  // an integer.
  const uint64_t delay = target < static_cast<float>(reach) ? static_cast<uint64_t>(target) : reach;

  // Saved before the overwrite, because the test below needs the earlier delay. The new delay is
  // recorded even when the read returns false.
  const uint64_t previous = *last_delay_frames;
  *last_delay_frames = delay;
  // Signal has reached the read position, and the previous window still
  // reaches into it.
  if (!(delay < signal_frames_ && previous + frames > silent_frames_)) return false;

  uint64_t back = frames + delay;
  if (back > kMaxDelayFrames) {
    PluginLog(Error, "RingBuffer<kMaxDelayFrames=%d>::SetReadDelayFrames(%d,X)", static_cast<int>(kMaxDelayFrames),
              static_cast<int>(back));
    back = kMaxDelayFrames;
  }
  // Cannot go below zero: the write position starts at kMaxDelayFrames and back is no larger than
  // that. A window reaching past the first input reads the buffer's initial zeros.
  const uint64_t start = write_position_ - back;
  for (uint64_t i = 0; i < frames; ++i) out[i] = buffer_[(start + i) & kMask];
  filter.ProcessBlock(out, out, frames);
  return true;
}

// --- ReverbCrossfeed --------------------------------------------------------

void ReverbCrossfeed::Update(const MultibandLevel& level, float delay) {
  shelf_.Set(DualShelf::Setting(level));
  delay_ = delay;
}

void ReverbCrossfeed::Process(const ReverbFeedLine& line, BusPool* pool, ReverbUnitCore* unit) {
  if (pool == nullptr || unit == nullptr) return;
  std::vector<float> bus;
  pool->AllocBus(&bus, false);
  // The shelf filter and the last delay belong to this crossfeed, so both carry on from one block
  // to the next.
  if (line.Read(delay_, pool->GetFramesPerSlice(), shelf_, bus.data(), &last_delay_frames_)) {
    unit->MixCrossfeedInput(bus, pool);
  }
  pool->FreeBus(&bus);
}

// --- ReverbUnitCore ---------------------------------------------------------

ReverbUnitCore::ReverbUnitCore()
    : high_pass_left_(Biquad::Setting{Biquad::kHighPass, kDefaultCrossover}),
      high_pass_right_(Biquad::Setting{Biquad::kHighPass, kDefaultCrossover}),
      low_pass_(Biquad::Setting{Biquad::kLowPass, kDefaultCrossover}),
      // A narrow cut: 0 dB at 0 Hz and at the Nyquist frequency, -10 dB at 360 Hz.
      low_cut_(-1.9862211f, 0.98842847f, 0.99604386f, -1.9862211f, 0.9923846f) {}

void ReverbUnitCore::SetLowEndCorrelation(bool enable, bool filter, float mix, float frequency) {
  low_end_enable_ = enable;
  low_end_filter_ = filter;
  low_end_mix_ = mix;
  high_pass_left_.Set(Biquad::Setting{Biquad::kHighPass, frequency});
  high_pass_right_.Set(Biquad::Setting{Biquad::kHighPass, frequency});
  low_pass_.Set(Biquad::Setting{Biquad::kLowPass, frequency});
}

// A pre-delay of 0.03 s gives 0.02 s; 0.005 s would give -0.005 s and returns 0.
float ReverbUnitCore::GetReverbSendDelayTime() const {
  const float delay = settings_.properties.preDelay + kSendDelayOffset;
  // A NaN pre-delay is no delay either: the sends must read at a real position.
  if (!(delay >= 0.0f)) {
    PluginLog(Error, "ReverbUnit::GetReverbSendDelayTime requesting negative delay: %f", static_cast<double>(delay));
    return 0.0f;
  }
  return delay;
}

void ReverbUnitCore::MixSourceInput(const Bus& bus, BusPool* pool) {
  if (pool == nullptr) return;
  bus_pool_ = pool;
  pool->MixIntoBus(bus, 1.0f, &SourceInput());
}

void ReverbUnitCore::MixCrossfeedInput(const Bus& bus, BusPool* pool) {
  if (pool == nullptr) return;
  bus_pool_ = pool;
  pool->MixIntoBus(bus, 1.0f, &CrossfeedInput());
}

// Call between blocks, after rendering has given back the source input. The slot freed there then
// collects the new crossfeeds; input still in it would be mixed with them.
void ReverbUnitCore::PrepareForNextSlice() {
  source_index_ = 1 - source_index_;
  current_ = false;
}

void ReverbUnitCore::ReleaseBuses(BusPool* pool) {
  if (pool == nullptr) return;
  for (Bus& bus : input_buses_) pool->FreeBus(&bus);
}

void ReverbUnitCore::UpdateCore(SpatialReverbSettings&& settings, bool reset) {
  settings_ = std::move(settings);
  // Refers to the stored record, since the parameter has just been moved from.
  const ReverbProperties& p = settings_.properties;
  processor_.SetDecayTimes(p.decayTime, p.decayTimeLFRatio, p.decayTimeHFRatio);
  for (const ReverbCrossfeedSettings& crossfeed : settings_.crossfeeds) {
    // Updates an existing entry in place, so its last read delay survives; a new partner gets a
    // fresh one.
    crossfeed_sends_[crossfeed.partner_reverb_id].Update(crossfeed.level, crossfeed.delay);
  }
  if (reset) processor_.ZeroState();
  current_ = true;
}

void ReverbUnitCore::UpdateCore(const SpatialReverbSettings& settings, bool reset) {
  // Copy-assigned into the stored record's own storage, then stored back.
  SpatialReverbSettings copy = std::move(settings_);
  // The source must not be the unit's own record, which was moved from just above.
  copy = settings;
  // The move selects the rvalue overload; passing copy as an lvalue would call this function again
  // without end.
  UpdateCore(std::move(copy), reset);
}

bool ReverbUnitCore::RenderBlock(BusPool* pool, Bus* left, Bus* right) {
  Bus& source = SourceInput();
  // Tested before any bus is taken, so the caller has nothing to free on false.
  if (source.empty() && output_rms_ < kQuietThreshold) return false;
  bus_pool_ = pool;

  const uint32_t frames = pool->GetFramesPerSlice();
  pool->AllocBus(left, false);
  pool->AllocBus(right, false);
  pool->AllocBus(&mid_, false);
  float* L = left->data();
  float* R = right->data();
  float* M = mid_.data();
  // Without input the tail keeps ringing on silence.
  processor_.ProcessBlock(source.empty() ? nullptr : source.data(), L, R, M, nullptr, frames);

  float sum = 0.0f;
  if (low_end_enable_) {
    // Mix 0 leaves the ears unchanged (c = 1, s = 0), 0.5 weights both versions by about 0.707,
    // and 1 leaves just the high-passed ear plus the shared low band.
    const float theta = low_end_mix_ * 3.1415927f * 0.5f;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    for (uint32_t j = 0; j < frames; ++j) {
      const float l = L[j];
      const float r = R[j];
      // Run once per sample and shared: a call per ear would advance the filter state twice and
      // give the ears different lows.
      float low = low_pass_.Process(M[j]);
      if (low_end_filter_) low = low_cut_.Process(low);
      L[j] = l * c + (high_pass_left_.Process(l) + low) * s;
      R[j] = r * c + (high_pass_right_.Process(r) + low) * s;
      sum += L[j] * L[j];
    }
  } else {
    for (uint32_t j = 0; j < frames; ++j) sum += L[j] * L[j];
  }
  // Measured on the left ear alone; the next block's quiet test uses it.
  output_rms_ = std::sqrt(sum / static_cast<float>(frames));

  pool->FreeBus(&source);
  // Must come before mid_ is freed, because M points into that bus.
  crossfeed_line_.WriteInput(M, frames);
  pool->FreeBus(&mid_);
  return true;
}

// The pool pointer stays null until a mix or render supplies one, and until then no input bus is
// held.
void ReverbUnitCore::ZeroStateCore() {
  processor_.ZeroState();
  // A crossfeed delivered in the unit's last block is still held as input;
  // it goes back to the bus pool rather than being heard by the next reverb
  // this unit renders.
  if (bus_pool_ != nullptr) ReleaseBuses(bus_pool_);
}

}  // namespace Ondrel::KIV3
