#pragma once
// Reverb unit: renders one late reverberation. Point sources' reverb sends and
// the crossfeeds of coupled units are summed into its input; the reverb core
// turns each input sample into channel outputs, of which the first two become
// the left and right ear signals (spread over the 22 speaker directions by one
// directional filter bank per ear) and the third feeds the unit's own delay
// line, from which coupled units read their crossfeeds. An optional low-end
// coherence stage gives both ears one shared low band below a crossover.
//
// ReverbUnitCore holds everything but the two directional filter banks;
// ReverbUnitT<FilterBank> adds them and hands the ear signals to the speaker
// array. Used only on the rendering thread; no locks.
#include <cassert>
#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/bus_pool.h"
#include "core/dsp_biquad.h"
#include "core/dsp_dual_shelf.h"
#include "core/multiband_level.h"
#include "render/spatial_filter_bank.h"
#include "render/spatial_reverb_processor.h"

namespace Ondrel::KIV3 {

// Mono delay line that a reverb unit feeds with its third output, block by
// block, and that its crossfeeds read at whole-sample delays. It keeps the
// last 8192 samples and reaches back at most 4800 frames.
class ReverbFeedLine {
 public:
  static constexpr uint64_t kMaxDelayFrames = 4800;
  static constexpr uint64_t kSize = 8192;
  static constexpr uint64_t kMask = kSize - 1;

  ReverbFeedLine() : buffer_(kSize, 0.0f) {}

  // Appends frames samples of input.
  void WriteInput(const float* input, uint64_t frames);

  // Reads frames samples ending delay_time seconds before the write position,
  // each through the filter, into out. Returns false, writing nothing, when
  // no input has reached that delay yet. *last_delay_frames holds the delay
  // of the previous read of this reader and receives this read's delay.
  bool Read(float delay_time, uint64_t frames, DualShelf& filter, float* out, uint64_t* last_delay_frames) const;

  uint64_t GetWritePosition() const { return write_position_; }
  uint64_t GetSignalFrames() const { return signal_frames_; }
  uint64_t GetSilentFrames() const { return silent_frames_; }
  const std::vector<float>& GetBuffer() const { return buffer_; }

 private:
  std::vector<float> buffer_;
  uint64_t write_position_ = kMaxDelayFrames;
  uint64_t signal_frames_ = 0;
  uint64_t silent_frames_ = kMaxDelayFrames;
};

class ReverbUnitCore;

// One unit's feed into a coupled unit, read from the feeding unit's line.
class ReverbCrossfeed {
 public:
  // The level is fitted to the shelf pair; the delay is in seconds.
  void Update(const MultibandLevel& level, float delay);
  // Adds the delayed, equalised line into the receiving unit's crossfeed
  // input. A read before the line holds that much signal mixes nothing.
  void Process(const ReverbFeedLine& line, BusPool* pool, ReverbUnitCore* unit);

  float GetDelay() const { return delay_; }
  const DualShelf& GetShelf() const { return shelf_; }

 private:
  uint64_t last_delay_frames_ = 0;
  DualShelf shelf_;
  float delay_ = 0.0f;
};

class ReverbUnitCore {
 public:
  using Bus = std::vector<float>;
  // Block lengths the renderer runs with.
  static constexpr uint32_t kMinBlockFrames = 111;
  static constexpr uint32_t kMaxBlockFrames = 4800;
  // Output RMS below this (-96 dB) counts as quiet.
  static constexpr float kQuietThreshold = 1.5849e-5f;
  // Sends read their sources this much earlier than the reverb's pre-delay.
  static constexpr float kSendDelayOffset = -0.01f;

  // An index that converts to an enumeration of the speaker array (ear,
  // direction) whatever its type, and to a plain integer.
  struct IndexArg {
    uint32_t value;
    constexpr operator uint32_t() const { return value; }
    template <typename E>
      requires std::is_enum_v<E>
    constexpr operator E() const {
      return static_cast<E>(value);
    }
  };

  ReverbUnitCore();
  ReverbUnitCore(const ReverbUnitCore&) = delete;
  ReverbUnitCore& operator=(const ReverbUnitCore&) = delete;

  void SetLowEndCorrelation(bool enable, bool filter, float mix, float frequency);
  // The reverb's pre-delay less 0.01 s; a negative result is logged and gives 0.
  float GetReverbSendDelayTime() const;

  // Add the bus with gain 1 into this block's source input, or into the
  // crossfeed input that is heard with the next block's source input.
  void MixSourceInput(const Bus& bus, BusPool* pool);
  void MixCrossfeedInput(const Bus& bus, BusPool* pool);

  bool IsQuiet() const { return output_rms_ < kQuietThreshold; }
  bool IsCurrent() const { return current_; }
  // This block's crossfeed input becomes the next block's source input.
  void PrepareForNextSlice();
  void GetOutputRMSLevel(float* out) const {
    if (out != nullptr) *out = output_rms_;
  }

  // Returns every input bus the unit holds to the pool.
  void ReleaseBuses(BusPool* pool);

  // Inspection.
  const SpatialReverbSettings& GetSettings() const { return settings_; }
  const ReverbProcessor& GetProcessor() const { return processor_; }
  const ReverbFeedLine& GetCrossfeedLine() const { return crossfeed_line_; }
  const std::map<uint64_t, ReverbCrossfeed>& GetCrossfeedSends() const { return crossfeed_sends_; }
  const Bus& GetSourceInput() const { return input_buses_[source_index_]; }
  const Bus& GetCrossfeedInput() const { return input_buses_[1 - source_index_]; }
  bool GetLowEndEnable() const { return low_end_enable_; }
  bool GetLowEndFilter() const { return low_end_filter_; }
  float GetLowEndMix() const { return low_end_mix_; }

 protected:
  ~ReverbUnitCore() = default;

  // Stores the settings, sets the decay times and the crossfeeds; with reset
  // the core's lines are cleared. Marks the unit current.
  void UpdateCore(SpatialReverbSettings&& settings, bool reset);
  // The same from a copy that reuses the storage of the stored settings.
  void UpdateCore(const SpatialReverbSettings& settings, bool reset);
  // Renders the block's ear signals into *left and *right (lent from the
  // pool), appends the third output to the crossfeed line and returns the
  // source input. False, with nothing lent or written, when the unit has no
  // input and is quiet.
  bool RenderBlock(BusPool* pool, Bus* left, Bus* right);
  // Runs every crossfeed whose partner the lookup finds.
  template <typename Units>
  void ProcessCrossfeeds(BusPool* pool, const Units& units) {
    for (auto& [partner, crossfeed] : crossfeed_sends_) {
      const auto it = units.find(partner);
      if (it == units.end() || it->second == nullptr) continue;
      crossfeed.Process(crossfeed_line_, pool, it->second);
    }
  }
  // Clears the core's lines and gives held buses back to the pool they came from.
  void ZeroStateCore();

 private:
  Bus& SourceInput() { return input_buses_[source_index_]; }
  Bus& CrossfeedInput() { return input_buses_[1 - source_index_]; }

  Bus input_buses_[2];
  int source_index_ = 0;  // input_buses_[source_index_] is the source input
  ReverbProcessor processor_;
  SpatialReverbSettings settings_;
  ReverbFeedLine crossfeed_line_;
  std::map<uint64_t, ReverbCrossfeed> crossfeed_sends_;
  float output_rms_ = 0.0f;
  bool current_ = true;
  Biquad high_pass_left_;
  Biquad high_pass_right_;
  Biquad low_pass_;
  Biquad low_cut_;
  bool low_end_enable_ = true;
  bool low_end_filter_ = true;
  float low_end_mix_ = 1.0f;
  BusPool* bus_pool_ = nullptr;  // where the held input buses came from
  Bus mid_;                      // third output, empty between blocks
};

// A reverb unit with its two directional filter banks. FilterBank provides
// a nested Mix (default-constructible, SetChannel(direction, MultibandLevel)),
// Set(Mix, Mix) and ZeroState(); the speaker array passed to ProcessOutput
// provides FilterAndMixIntoBinauralArray(bus, FilterBank&, BusPool*, ear)
// with ear 0 left and 1 right.
template <typename FilterBank>
class ReverbUnitT : public ReverbUnitCore {
 public:
  ReverbUnitT() = default;

  void Update(SpatialReverbSettings settings, bool reset) {
    SetFilterBanks(settings, reset);
    UpdateCore(std::move(settings), reset);
  }
  // The same for settings the caller keeps: they are copied into the unit's
  // own record, whose crossfeed list keeps its storage from block to block.
  void UpdateFrom(const SpatialReverbSettings& settings, bool reset) {
    SetFilterBanks(settings, reset);
    UpdateCore(settings, reset);
  }

  // Renders one block into the speaker array's binaural buses, then runs the
  // crossfeeds into the partners found in units (a map from reverb
  // identifier to unit pointer).
  template <typename BinauralArray, typename Units>
  void ProcessOutput(BusPool* pool, BinauralArray* array, const Units& units) {
    if (pool == nullptr || array == nullptr) return;
    assert(pool->GetFramesPerSlice() >= kMinBlockFrames && pool->GetFramesPerSlice() <= kMaxBlockFrames);
    if (!RenderBlock(pool, &left_, &right_)) return;
    array->FilterAndMixIntoBinauralArray(left_, filter_bank_left_, pool, IndexArg{0});
    array->FilterAndMixIntoBinauralArray(right_, filter_bank_right_, pool, IndexArg{1});
    pool->FreeBus(&left_);
    pool->FreeBus(&right_);
    ProcessCrossfeeds(pool, units);
  }

  // Reset for reuse by the pool: clears the core's lines and gives held input
  // buses back to the bus pool. Filter banks, crossfeeds and the crossfeed
  // line carry over.
  void ZeroState() { ZeroStateCore(); }

  const FilterBank& GetFilterBankLeft() const { return filter_bank_left_; }
  const FilterBank& GetFilterBankRight() const { return filter_bank_right_; }

 private:
  void SetFilterBanks(const SpatialReverbSettings& settings, bool reset) {
    typename FilterBank::Mix mix;
    for (uint32_t d = 0; d < kNumHRTFDirections; ++d) mix.SetChannel(IndexArg{d}, settings.output_mixes[d]);
    filter_bank_left_.Set(mix, mix);
    filter_bank_right_.Set(mix, mix);
    if (reset) {
      filter_bank_left_.ZeroState();
      filter_bank_right_.ZeroState();
    }
  }

  FilterBank filter_bank_left_;
  FilterBank filter_bank_right_;
  Bus left_;   // empty between blocks
  Bus right_;  // empty between blocks
};

// The engine's reverb unit: the ear signals spread by the spatial filter bank.
using ReverbUnit = ReverbUnitT<SpatialFilterBank>;

}  // namespace Ondrel::KIV3
