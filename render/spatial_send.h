#pragma once
// Sends: the paths by which one source's delayed signal reaches one render
// stage in one block.
//
// - BinauralSend renders one image on its own with an interaural delay and
//   per-ear equalisation (its own splitter) into the binaural array.
// - BasicSend renders one image on its own, equalised to the image's level and
//   panned into the basic array.
// - ClusterSend holds every image of a source that one cluster unit renders,
//   grouped by delay: each delay group (a ClusterMix) reads the source once
//   and spreads its images' levels over the 22 speaker directions with one
//   filter bank.
// - ReverbSend feeds the source into one reverb unit at the unit's send delay,
//   equalised to the send level.
//
// Every send reads the source's delay line through its own reader, so image
// delays move smoothly, and every kind can fade in or out over exactly one
// block with an equal-power ramp. The sends work on the signal as it is: the
// speaker array first-differences its input buses once all of a block has
// been written (and undoes that after mixing), so that gains, filters, pans
// and fades that change from block to block leave nothing behind in its
// de-emphasis. Binaural and basic sends also glide their pan gains across a
// block where they changed since the block before, so that a moving source
// does not click at block edges. Sends are touched only by the rendering
// thread; they have no locks.
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/bus_pool.h"
#include "core/dsp_dual_shelf.h"
#include "core/multiband_level.h"
#include "render/binaural_splitter.h"
#include "render/cluster_unit.h"
#include "render/resampling_delay.h"
#include "render/reverb_unit.h"
#include "render/spatial_filter_bank.h"

namespace Ondrel::KIV3 {

class Virtualizer;

using SourceDelayLine = ResamplingDelay<4800>;

// How a send is weighted across one block.
enum RampDirection : int32_t {
  kFadeOut = -1,
  kSteady = 0,
  kFadeIn = 1,
};

// Weight of sample i of an n-frame block: sin(i/n * pi/2) fading in,
// cos(i/n * pi/2) fading out, 1 when steady. A fade-in starts at 0 and ends
// just short of 1; a fade-out starts at 1. Fading in and out at the same i
// sum to 1 in power.
inline float RampWeight(RampDirection ramp, uint32_t i, uint32_t n) {
  if (ramp == kSteady || n == 0) return 1.0f;
  const float phase = ((static_cast<float>(i) / static_cast<float>(n)) * 3.1415927f) * 0.5f;
  return ramp == kFadeIn ? std::sin(phase) : std::cos(phase);
}

// Multiplies the n samples by the ramp's weights; a steady ramp does nothing.
void ApplyRamp(RampDirection ramp, float* samples, uint32_t n);

// The weights RampWeight gives for i = 0 .. n - 1 of a fade of n-frame
// blocks, bit for bit, from a table that PrepareRampWeights(n) built; null
// for a steady ramp or a block length without a table (callers then compute
// the weights). Lock-free; any thread.
const float* RampWeights(RampDirection ramp, uint32_t n);
// Builds the fade tables of n-frame blocks once for the process (it takes a
// lock and computes 2n weights: call it off the render path, such as when an
// engine is built). A few block lengths get tables; later ones are left to
// the callers' own computation.
void PrepareRampWeights(uint32_t n);

// A delay in seconds as sends keep it: a NaN or an infinity counts as 0, so
// delays can be compared and ordered and every read has a defined position.
inline float FiniteDelay(float seconds) { return std::isfinite(seconds) ? seconds : 0.0f; }

// One delayed read of a source (the samples as they are): the read half of
// every source send.
struct SourceDelayTap {
  bool active = false;
  SourceDelayLine::Reader reader;

  // The next read jumps straight to its delay.
  void SlamDelay() { active = false; }

  // Reads one block (the pool's block length) at delay_time seconds into
  // *bus, lending it from the pool (not cleared) when it is empty. On
  // success active is set; on failure the bus goes back to the pool and
  // active is cleared. Returns whether *bus holds a block.
  bool ReadInput(const SourceDelayLine& line, float delay_time, BusPool* pool, std::vector<float>* bus);
  // ReadInput for a caller that would throw the block away: the same result
  // and state afterwards (reader, active), without a bus.
  bool SkipInput(const SourceDelayLine& line, float delay_time, uint32_t frames);

  // Whether the reads of this block (also a second one after SlamDelay, and
  // their crossfaded sum) give finite samples for sure: the line holds only
  // bounded samples, so interpolating stays far below the float range. False
  // says nothing.
  static bool ReadsAreFinite(const SourceDelayLine& line) { return line.HoldsBoundedSamples(); }
};

class BinauralSend {
 public:
  BinauralSend() = default;
  BinauralSend(BinauralSend&&) = default;
  BinauralSend& operator=(BinauralSend&&) = default;

  // The splitter gets the interaural delay left - right and the two ears'
  // pans; the line is read at the earlier ear's delay.
  void Update(float delay_left, float delay_right, const PanMix& left, const PanMix& right, RampDirection ramp);

  // Reads the block, applies the ramp, and splits it into the binaural array.
  // A read without signal renders nothing and clears active.
  void Process(const SourceDelayLine& line, BusPool* pool, Virtualizer* virtualizer);

  // Clears the splitter's state; the next block starts it afresh.
  void ZeroState() { splitter_.ZeroState(); }

  bool IsActive() const { return tap_.active; }
  float GetDelay() const { return delay_; }
  RampDirection GetRamp() const { return ramp_; }
  const BinauralSplitter& GetSplitter() const { return splitter_; }
  const SourceDelayLine::Reader& GetReader() const { return tap_.reader; }

 private:
  SourceDelayTap tap_;
  BinauralSplitter splitter_;
  float delay_ = 0.0f;
  RampDirection ramp_ = kSteady;
};

class BasicSend {
 public:
  // Stores the delay, the pan, the non-directional gains and the ramp, and
  // fits the shelf pair to the pan's level; the fit's broadband gain is kept
  // apart, as a pan gain.
  void Update(float delay, const PanMix& pan, float gain_left, float gain_right, RampDirection ramp);

  // Reads the block, equalises it to the level's shape, applies the ramp and
  // pans it into the basic array with the level's gain. Pan gains that differ
  // from the last block's glide there across the block. A read without
  // signal renders nothing and clears active.
  void Process(const SourceDelayLine& line, BusPool* pool, Virtualizer* virtualizer);

  // Clears the shelf pair's state; the next block pans at its own gains.
  void ZeroState() {
    shelf_.ZeroState();
    pan_gains_ = PanGains{};
  }

  bool IsActive() const { return tap_.active; }
  float GetDelay() const { return delay_; }
  RampDirection GetRamp() const { return ramp_; }
  const PanMix& GetPan() const { return pan_; }
  float GetGainLeft() const { return gain_left_; }
  float GetGainRight() const { return gain_right_; }
  const DualShelf& GetShelf() const { return shelf_; }
  // The broadband gain of the pan's level (the shelf pair keeps the shape).
  float GetLevelGain() const { return level_gain_; }
  const PanGains& GetPanGains() const { return pan_gains_; }

 private:
  SourceDelayTap tap_;
  PanMix pan_;
  float delay_ = 0.0f;
  DualShelf shelf_;
  float level_gain_ = 1.0f;
  float gain_left_ = 0.0f;
  float gain_right_ = 0.0f;
  RampDirection ramp_ = kSteady;
  PanGains pan_gains_;  // the gains of the last block panned
};

// What a cluster send folds its images into before it hands the levels to a
// mix's filter bank: the two pan lists and the two folded level sets. One per
// renderer, shared by every send in turn, so that the fold stays in cache
// instead of each send carrying its own copy. Render thread only.
struct ClusterFold {
  std::vector<PanMix> not_fading_in;
  std::vector<PanMix> not_fading_out;
  SpatialFilterBank::Mix first;   // images not fading in
  SpatialFilterBank::Mix second;  // images not fading out (while some fade)
  bool fading = false;
};

class ClusterSend {
 public:
  struct ClusterImage {
    PanMix pan;
    RampDirection ramp = kSteady;
  };

  struct ClusterMix {
    // The previous_delay of a mix that has not been read yet.
    static constexpr float kNoPreviousDelay = -1.0f;

    SourceDelayTap tap;
    std::map<uint64_t, ClusterImage> images;
    VirtualSpeakerSet speaker_set = kEightSpeakerSet;
    SpatialFilterBank filter_bank;
    float previous_delay = kNoPreviousDelay;
  };

  using Mixes = std::map<float, ClusterMix>;

  // The image gets this pan and ramp in the mix at that delay; mix and image
  // are created when absent.
  void SetImage(float delay, uint64_t image_id, const PanMix& pan, RampDirection ramp);

  // Removes the image from the mix at exactly that delay, and the mix when it
  // has no image left. *now_empty (may be null) receives whether the send has
  // no mix left.
  void ClearImage(float delay, uint64_t image_id, bool* now_empty);

  // Moves the mix at the old delay, with its read state, images, speaker set
  // and filter bank, to the new delay (overwriting a mix there), so that its
  // next block crossfades from the old delay to the new one. Nothing happens
  // when the delays are equal or no mix sits at the old delay.
  void SetDelay(float old_delay, float new_delay);

  // Sets the speaker set of the mix at that delay, if there is one.
  void SetClusterMixConfig(float delay, VirtualSpeakerSet set);

  // Reads every mix once (twice, crossfaded, in the block after a delay
  // change), folds its images into the filter bank's levels and mixes the
  // result into the unit's directional inputs.
  // With a batch, the filter banks' work joins it and is done when it runs
  // (before the unit renders). The fold is scratch for the levels (null: one
  // shared by the calling thread).
  void Process(const SourceDelayLine& line, BusPool* pool, ClusterUnit* unit, FilterBankBatch* batch = nullptr,
               ClusterFold* fold = nullptr);

  const Mixes& GetMixes() const { return mixes_; }
  bool IsEmpty() const { return mixes_.empty(); }

 private:
  // Folds the mix's images into fold->first (and fold->second while some
  // fade).
  static void FoldImages(const ClusterMix& mix, ClusterFold* fold);
  // Hands the folded levels to the mix's filter bank.
  static void SetFolded(ClusterMix& mix, const ClusterFold& fold);

  Mixes mixes_;
};

class ReverbSend;

// Reverb sends of several sources, gathered so that their shelf pairs run
// side by side in one vector (a lone shelf pair waits on its own feedback):
// each send's block is read when the send is processed, and equalised and
// added into its unit when the batch runs, in the order the sends came. The
// output is that of sends processed one by one, bit for bit. Render thread
// only.
class ReverbSendBatch {
 public:
  // Sends per run: eight where the processor has 256-bit vectors (AVX), else
  // four.
  static constexpr size_t kWidth = 8;

  ReverbSendBatch();
  // Whatever is still held is dropped unmixed (its units may be gone); the
  // buses go back to the pool.
  ~ReverbSendBatch();
  ReverbSendBatch(const ReverbSendBatch&) = delete;
  ReverbSendBatch& operator=(const ReverbSendBatch&) = delete;

  // Equalises the blocks held, adds each into its unit's source input in the
  // order added and hands the buses back to their pool.
  void Run();
  bool IsEmpty() const { return count_ == 0; }
  size_t Width() const { return width_; }
  // Four sends per run whatever the processor has (for comparing the two
  // widths; the samples are the same). What is held runs first.
  void UseFourLaneVectorsOnly() {
    Run();
    width_ = 4;
  }

 private:
  friend class ReverbSend;
  // Takes *bus (left empty); runs by itself when full.
  void Add(std::vector<float>* bus, DualShelf* shelf, ReverbUnitCore* unit, BusPool* pool);

  std::vector<float> buses_[kWidth];
  DualShelf* shelves_[kWidth] = {};
  ReverbUnitCore* units_[kWidth] = {};
  size_t count_ = 0;
  size_t width_;
  BusPool* pool_ = nullptr;
};

class ReverbSend {
 public:
  // Fits the shelf pair to the send level.
  void Update(const MultibandLevel& level);

  // Reads the block at the unit's send delay, equalises it and adds it into
  // the unit's source input. A read without signal renders nothing and
  // clears active. With a batch, the block is equalised and added when the
  // batch runs; the send and the unit must stay until then.
  void Process(const SourceDelayLine& line, BusPool* pool, ReverbUnitCore* unit, ReverbSendBatch* batch = nullptr);

  bool IsActive() const { return tap_.active; }
  const DualShelf& GetShelf() const { return shelf_; }

 private:
  SourceDelayTap tap_;
  DualShelf shelf_;
};

}  // namespace Ondrel::KIV3
