#pragma once
// Direction gains of the 22 virtual speakers and the filter bank that spreads
// one mono bus over them.
//
// g_gain_table maps an (elevation, azimuth) grid to at most four speakers with
// byte gains. SpatialFilterBank::Mix holds one band level per speaker
// direction; SpatialFilterBank realises those levels on one input bus with the
// four-lane parallel shelf banks, adding each direction's share into that
// direction's bus.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "acoustics/hrtf_direction.h"
#include "acoustics/propagation_records.h"
#include "core/bus_pool.h"
#include "core/dual_shelf_parallel.h"
#include "core/multiband_level.h"

namespace Ondrel::KIV3 {

enum VirtualSpeakerSet : uint32_t {
  // Horizontal directions 1-6 plus straight up and down, sine/cosine panning.
  kEightSpeakerSet = 0,
  // All 22 directions through the gain table.
  kFullSpeakerSet = 1,
};

// One cell of the panning table: a speaker direction and its gain in 1/255.
// Unused cells hold direction kGainTableNoDirection and gain 0.
struct GainTableCell {
  uint8_t direction;
  uint8_t gain;
};
static_assert(sizeof(GainTableCell) == 2);

inline constexpr int kGainTableRows = 37;     // elevation -90 + 5 r degrees
inline constexpr int kGainTableColumns = 361;  // azimuth c degrees, 0..360 inclusive
inline constexpr int kGainTableCells = 4;      // sorted by gain, highest first
inline constexpr uint8_t kGainTableNoDirection = 255;

using GainTableEntry = GainTableCell[kGainTableCells];

// The panning table, rows first. Built at compile time from the speaker rings:
// linear interpolation between the two rings that bracket the elevation and,
// within each ring, between the two members that bracket the azimuth.
extern const GainTableCell (&g_gain_table)[kGainTableRows][kGainTableColumns][kGainTableCells];
static_assert(sizeof(GainTableCell[kGainTableRows][kGainTableColumns][kGainTableCells]) == 106856);

// The table entry for the direction (x, y, z): azimuth atan2(x, -z), elevation
// asin(elevation_sine). The sine is clamped to [-1, 1], the row and column to
// the table, and a non-finite angle counts as 0, so no input indexes outside
// it. Read the cells in order up to the first with kGainTableNoDirection.
const GainTableEntry& LookupGainTable(float x, float z, float elevation_sine);

// (speaker direction, linear gain) pairs of one panned feed.
using SpeakerGains = std::vector<std::pair<HRTFDirection, float>>;


class FilterBankBatch;

class SpatialFilterBank {
 public:
  static constexpr float kSampleRate = 48000.0f;

  // One band level per speaker direction, in direction order.
  class Mix {
   public:
    // All levels (0, 0, 0, 0).
    Mix();
    explicit Mix(const std::array<MultibandLevel, kNumHRTFDirections>& levels);
    explicit Mix(const MultibandLevel (&levels)[kNumHRTFDirections]);

    void Reset();

    // Directions from 22 on are ignored (GetChannel then leaves *level alone,
    // as it does for a null level).
    void SetChannel(HRTFDirection direction, const MultibandLevel& level);
    void GetChannel(HRTFDirection direction, MultibandLevel* level) const;
    const MultibandLevel& operator[](HRTFDirection direction) const { return levels_[direction]; }

    // Bit d is set when direction d has sound: a gain other than zero and
    // some band other than zero (NaN counts as other than zero). Kept up to
    // date by every change of the levels, so that the filter bank does not
    // test 22 levels again wherever it asks.
    uint32_t SoundMask() const { return sound_; }

    // Folds the feeds into the levels by energy, band by band: the stored
    // levels become band amplitudes with gain 1, each feed adds its squared
    // band amplitudes times its squared speaker gains, and the square roots
    // are taken at the end. Allocates nothing.
    void MixEqualPower(const std::vector<PanMix>& mixes, VirtualSpeakerSet set);
    // Reset() and then MixEqualPower(mixes, set), bit for bit, without the
    // passes over the directions no feed reaches (their levels end as
    // (1, 0, 0, 0)).
    void SetEqualPower(const std::vector<PanMix>& mixes, VirtualSpeakerSet set);
    // Does nothing.
    void MixAddAndClip(const std::vector<PanMix>& mixes, VirtualSpeakerSet set);

    // Appends the speaker gains of the feed's direction (its level is not
    // used). kFullSpeakerSet reads the gain table with the direction's y as
    // the elevation sine, so the vector's length scales nothing;
    // kEightSpeakerSet pans with sine/cosine laws; any other set appends
    // nothing. A null vector does nothing.
    static void GetBusGainsFromDirection(const PanMix& mix, VirtualSpeakerSet set, SpeakerGains* gains);

   private:
    void UpdateSoundMask();
    static uint32_t AddFeeds(const std::vector<PanMix>& mixes, VirtualSpeakerSet set, MultibandLevel* levels);

    MultibandLevel levels_[kNumHRTFDirections];
    uint32_t sound_ = 0;
  };

  SpatialFilterBank();
  SpatialFilterBank(const SpatialFilterBank&) = default;
  SpatialFilterBank& operator=(const SpatialFilterBank&) = default;

  // a is what Process applies; b is kept beside it.
  void Set(const Mix& a, const Mix& b);
  // Set(a, a).
  void Set(const Mix& a);
  const Mix& MixA() const { return mix_a_; }
  const Mix& MixB() const { return b_is_a_ ? mix_a_ : mix_b_; }

  // Filters the input bus (at least one block) with each non-silent
  // direction's level and adds the result into outputs[d] (22 buses), lending
  // an empty output bus zeroed from the pool. A direction whose level turned
  // silent since the last block is processed once more with the fit of its
  // silent level, so its filter state decays, and then dropped. Banks with
  // no lane to run are skipped.
  void Process(const std::vector<float>& input, BusPool* pool, std::vector<float>* outputs);
  void Process(const std::vector<float>& input, BusPool* pool,
               std::array<std::vector<float>, kNumHRTFDirections>& outputs) {
    Process(input, pool, outputs.data());
  }
  // The same, but the filtering joins the batch (which takes the input bus,
  // leaving it empty) and is done when the batch runs; with no banks to run,
  // or no batch, it is done at once and the input stays with the caller.
  // The output buses must stay where they are until the batch has run.
  // With input_finite the caller vouches that every input sample is finite,
  // and the bank does not look through them (only a non-finite sample
  // matters to its lanes never set).
  void Process(std::vector<float>& input, BusPool* pool, std::vector<float>* outputs, FilterBankBatch* batch,
               bool input_finite = false);

  // Zeroes every lane's filter state; the active flags stay.
  void ZeroState();

  // Whether Process with a as Mix A would run any lane: some direction of a
  // has sound, or one that had sound in the last block dies away now.
  // Otherwise Process adds nothing anywhere (and changes nothing but the
  // scratch's size).
  bool WouldProcess(const Mix& a) const;


  // The direction was processed with a non-silent level in the last block.
  bool IsActive(HRTFDirection direction) const {
    return direction < kNumHRTFDirections && ((active_ >> direction) & 1u) != 0;
  }

  // A lane that runs with its bank this block but must come out with the
  // states it went in with.
  struct FrozenLane {
    Audio::DualShelfParallel* bank = nullptr;
    uint64_t lane = 0;
    float low_state = 0.0f;
    float high_state = 0.0f;
  };
  // Puts the lanes' states back.
  static void ThawLanes(const FrozenLane* lanes, size_t count);

 private:
  friend class FilterBankBatch;
  static constexpr uint64_t kLanes = Audio::DualShelfParallel::GetNumFiltersInParallel();
  static constexpr uint64_t kNumBanks = (kNumHRTFDirections + kLanes - 1) / kLanes;
  static_assert(kLanes == 4 && kNumBanks == 6, "the lane order below is written for six banks of four");
  // The direction in each bank's lanes, bank after bank (kNoDirection: none).
  // The eight directions of kEightSpeakerSet (1-6, up, down) come first.
  static constexpr uint8_t kNoDirection = 0xFF;
  static constexpr uint8_t kSlotDirection[kNumBanks * kLanes] = {
      1, 2, 3, 4, 5, 6, 20, 21, 0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, kNoDirection, kNoDirection};
  // Direction masks (bit d: direction d) below.
  static constexpr uint32_t kAllDirections = (1u << kNumHRTFDirections) - 1u;
  // The directions in each bank's lanes (checked against kSlotDirection
  // where the bank is built).
  static constexpr uint32_t kBankDirections[kNumBanks] = {0x1Eu, 0x300060u, 0x381u, 0x3C00u, 0x3C000u, 0xC0000u};
  // Each direction's lane within its bank.
  static constexpr uint8_t kDirectionLane[kNumHRTFDirections] = {0, 0, 1, 2, 3, 0, 1, 1, 2, 3, 0,
                                                                 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};

 public:
  // Whether kBankDirections and kDirectionLane hold the places of
  // kSlotDirection, with directions ascending through each bank's lanes.
  static constexpr bool BankMasksMatchSlots();

 private:

  // Lends the buses, sets the lanes and lists the banks to run in jobs_;
  // returns how many (0 when nothing runs or the input is short).
  uint64_t PrepareJobs(const std::vector<float>& input, BusPool* pool, std::vector<float>* outputs,
                       bool input_finite);
  // Process without a batch.
  void ProcessNow(const std::vector<float>& input, BusPool* pool, std::vector<float>* outputs, bool input_finite);

  Mix mix_a_;
  // Mix B, unless it is the same as Mix A (b_is_a_): the common case, where
  // copying it would only move memory.
  Mix mix_b_;
  bool b_is_a_ = false;
  std::vector<Audio::DualShelfParallel> banks_;
  // The banks to run this block with their lane output pointers, rebuilt in
  // Process; all of them run in one pass over the input.
  Audio::DualShelfParallel::BankOutputs jobs_[kNumBanks] = {};
  // Directions processed with a non-silent level in the last block (bit d).
  uint32_t active_ = 0;
  // The level each direction's lane was last set from: a lane whose level has
  // not changed keeps the coefficients it has (the fit would give the same).
  MultibandLevel lane_level_[kNumHRTFDirections] = {};
  // Directions whose lane has been set (bit d).
  uint32_t lane_set_ = 0;
  // This block's frozen lanes (set by PrepareJobs).
  FrozenLane frozen_[kNumBanks * kLanes] = {};
  size_t num_frozen_ = 0;
};

// The filter-bank work of several mixes, gathered so that their banks share
// passes over their inputs: a mix's three or so banks leave the processor
// waiting on their feedback, the banks of a few mixes together do not. The
// batch keeps each mix's input bus until it runs and then hands it back to
// the pool. Every lane and every output ends as if each mix had run on its
// own, in the order added. Render thread only.
class FilterBankBatch {
 public:
  // The batch runs by itself once it holds this many banks (two passes of
  // twelve banks with 512-bit vectors, four of six with 256-bit ones).
  static constexpr size_t kRunAtBanks = 24;

  FilterBankBatch();
  // Drops what is still held without running it; the inputs go back to the
  // pool, which must outlive the batch.
  ~FilterBankBatch();
  FilterBankBatch(const FilterBankBatch&) = delete;
  FilterBankBatch& operator=(const FilterBankBatch&) = delete;

  // Runs what is held, in the order added, and returns the input buses to
  // their pool.
  void Run();
  bool IsEmpty() const { return jobs_.empty(); }

 private:
  friend class SpatialFilterBank;
  // Takes *input (left empty) and the banks that run over it; all of one
  // batch's inputs come from one pool.
  void Add(std::vector<float>* input, const Audio::DualShelfParallel::BankOutputs* jobs, size_t count,
           BusPool* pool, const SpatialFilterBank::FrozenLane* frozen, size_t frozen_count);

  std::vector<Audio::DualShelfParallel::BankOutputs> jobs_;
  // Lanes whose states go back once the held banks have run.
  std::vector<SpatialFilterBank::FrozenLane> frozen_;
  std::vector<std::vector<float>> inputs_;  // the first held_ are in use
  size_t held_ = 0;
  BusPool* pool_ = nullptr;
};

}  // namespace Ondrel::KIV3
