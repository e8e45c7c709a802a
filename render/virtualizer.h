#pragma once
// The virtual speaker array: 22 loudspeaker directions around the head,
// rendered binaurally.
//
// Two ways in. The basic array holds one bus per direction; each is split
// into two ears by that direction's fixed interaural delay and panned ear by
// ear into the binaural array. The binaural array holds a left-ear and a
// right-ear bus per direction, fed directly by binaural sends and reverb
// filter banks. Signal that is not directional (a pan direction shorter than
// 1) bypasses the speakers and goes straight to the stereo pair.
//
// Once per block Process first-differences every one of these input buses
// (the 22 basic, the 44 binaural and the 2 stereo buses) once everything has
// been written into them: the pre-emphasis. It then splits the basic buses,
// filters each direction's ear pair with its HRTF, sums everything into the
// stereo pair, removes the pre-emphasis with a leaky integrator and writes
// interleaved stereo. Because the difference is taken here and not by each
// stage that writes, a gain, filter, pan or fade that changes between blocks,
// or a writer that stops, leaves nothing behind in the integrator: a bus that
// falls silent carries, for one block, the one sample that takes its last
// value back.
//
// The left ear is panned with x mirrored, so one set of (right-ear) HRTFs
// serves both ears.
#include <array>
#include <cstdint>
#include <vector>

#include "acoustics/hrtf_direction.h"
#include "core/bus_pool.h"
#include "core/vec3.h"
#include "render/binaural_splitter.h"
#include "render/resampling_delay.h"
#include "render/spatial_filter_bank.h"
#include "render/spatial_hrtf_filter.h"

namespace Ondrel::KIV3 {

// The pre-emphasis of n samples in place: the same samples, bit for bit, as
// state->Process of each one in turn (state->previous ends as the last input
// sample), computed four at a time.
void FirstDifferenceInPlace(float* x, uint64_t n, Preemphasis* state);

// Gains that glide across a block: sample i is weighted from + (to - from) *
// w[i], w the array's glide weights ((i + 1) / frames: the block ends at to).
// x[i] *= that weight (eight samples at a time where the processor has AVX
// and wide is set, else four; the same samples either way):
void GlideScaleInPlace(float* x, uint64_t n, float from, float to, const float* w, bool wide);
// d[i] = s[i] * that weight + d[i]:
void GlideMixInto(const float* s, float* d, uint64_t n, float from, float to, const float* w);
// GlideMixInto for count destinations d[k] with their own from[k] and to[k],
// in one pass over s: eight samples at a time where the processor has AVX
// (wide), else four, with the same samples either way.
void GlideMixIntoMany(const float* s, float* const* d, int count, uint64_t n, const float* from, const float* to,
                      const float* w, bool wide);

class Virtualizer {
 public:
  enum EarSelect : uint32_t {
    kLeftEar = 0,
    kRightEar = 1,
  };

  struct VirtualSpeakerInfo {
    Vec3 direction;  // set for the horizontal directions 0-7 only
    Vec3 left_ear;   // where the left ear's signal of this speaker is panned
    Vec3 right_ear;
    float itd;  // seconds; positive when the left ear hears later
  };

  // Block lengths the array serves: a splitter's ITD crossfade follows a
  // hand-over of up to 62 samples, and a source's delay line reaches 4800.
  static constexpr uint32_t kMinBlockFrames = 111;
  static constexpr uint32_t kMaxBlockFrames = 4800;
  // Leak of the de-emphasis integrator.
  static constexpr float kDeemphasisLeak = 0.998f;

  // frames must lie in kMinBlockFrames..kMaxBlockFrames.
  explicit Virtualizer(uint32_t frames);
  ~Virtualizer();
  Virtualizer(const Virtualizer&) = delete;
  Virtualizer& operator=(const Virtualizer&) = delete;

  // The speaker table. A null record or a direction above 21 does nothing.
  static void GetVirtualSpeakerInfo(HRTFDirection direction, VirtualSpeakerInfo* info);

  // The directional share of the bus (|direction|, at most 1) goes into the
  // basic array through the gain table; the rest into the stereo outputs,
  // scaled by gain_left and gain_right.
  void PanIntoBasicArray(float gain_left, float gain_right, const Vec3& direction, BusPool* pool,
                         const std::vector<float>& bus);
  // The same into one ear's binaural buses, all scaled by gain; the left ear
  // looks the table up with x mirrored.
  void PanIntoBinauralArray(float gain, const Vec3& direction, BusPool* pool, const std::vector<float>& bus,
                            EarSelect ear);
  // The pans above for a writer whose pan changes from block to block (bus
  // is the writer's own and may be scaled in place). Where the pan differs
  // from the one in *previous, the gain of each bus (speaker or stereo) glides
  // there linearly across the block, reaching it at the last sample: the
  // directional gain (e * gain, e the direction's length) on the bus itself,
  // a gain-table cell or a stereo share that changed on its own. *previous
  // then holds this block's pan. A first block (previous->known false), and
  // a block with the pan of the one before, is the plain pan: for the
  // binaural form, bit for bit. The basic form's gain scales every share,
  // directional or not.
  void PanIntoBinauralArrayGliding(float gain, const Vec3& direction, BusPool* pool, std::vector<float>& bus,
                                   EarSelect ear, PanGains* previous);
  void PanIntoBasicArrayGliding(float gain, float gain_left, float gain_right, const Vec3& direction, BusPool* pool,
                                std::vector<float>& bus, PanGains* previous);
  // (i + 1) / frames for i = 0 .. frames - 1.
  const float* GlideWeights() const { return glide_weights_.data(); }
  // Keeps the glides to four-lane vectors whatever the processor has (for
  // comparing the two forms; the samples are the same).
  void UseFourLaneVectorsOnly() { wide_ = false; }
  // basic[direction] += bus * gain.
  void MixIntoBasicArrayBus(HRTFDirection direction, float gain, BusPool* pool, const std::vector<float>& bus);
  // The bank's Process into that ear's 22 binaural buses.
  void FilterAndMixIntoBinauralArray(const std::vector<float>& bus, SpatialFilterBank& bank, BusPool* pool,
                                     EarSelect ear);

  // Renders the block into out (frames interleaved pairs, left first),
  // overwriting it. Every bus of the array is back in the pool afterwards.
  void Process(BusPool* pool, float* out);

  // Process's first step: the first difference of every input bus (basic,
  // binaural and stereo), each continuing from its own last sample of the
  // block before; an empty bus whose last sample was not 0 is lent (zeroed)
  // and gets -coefficient * that sample as its first sample. Once per block:
  // a second call before Process does nothing, and Process skips the step
  // when it was called (so that the array's input can be looked at). Nothing
  // may be mixed in between.
  void PreemphasizeInputs(BusPool* pool);

  uint32_t Frames() const { return frames_; }
  // Read access to the array's buses between mixing and Process.
  const std::vector<float>& BasicBus(HRTFDirection direction) const { return basic_[direction]; }
  const std::vector<float>& BinauralBus(EarSelect ear, HRTFDirection direction) const {
    return binaural_[ear][direction];
  }
  const std::vector<float>& StereoBus(EarSelect ear) const { return stereo_[ear]; }

 private:
  static constexpr float kDirectionalThreshold = 0.99217224f;  // (254/255)^2
  static constexpr float kMinDirectional = 0.003921569f;       // 1/255

  // Mixes bus into the stereo outputs with next's stereo shares and into the
  // speaker buses with its cells times gain (the directional gain), gliding
  // from *previous where they differ (not when previous->known is false);
  // then *previous holds next with that gain.
  void MixPanned(std::vector<float>& bus, float gain, const PanGains& next, PanGains* previous,
                 std::array<std::vector<float>, kNumHRTFDirections>& speakers, BusPool* pool);

  // One direction's HRTF pass, flushing the tail of an ear that fell silent.
  void FilterDirection(int d, BusPool* pool);
  // The pre-emphasis of one input bus (see PreemphasizeInputs).
  void PreemphasizeBus(std::vector<float>* bus, Preemphasis* state, BusPool* pool) const;

  uint32_t frames_;
  std::array<std::vector<float>, kNumHRTFDirections> basic_;
  BinauralSplitter splitters_[kNumHRTFDirections];
  std::array<std::vector<float>, kNumHRTFDirections> binaural_[2];
  // The ear's bus held sound in the last block: its HRTF tail is still to flush.
  bool previous_active_[2][kNumHRTFDirections] = {};
  std::vector<float> stereo_[2];
  // Each input bus's pre-emphasis: its last sample of the block before.
  Preemphasis basic_emphasis_[kNumHRTFDirections];
  Preemphasis binaural_emphasis_[2][kNumHRTFDirections];
  Preemphasis stereo_emphasis_[2];
  bool inputs_preemphasized_ = false;  // PreemphasizeInputs ran since the last Process
  float deemphasis_[2] = {0.0f, 0.0f};
  std::vector<SpatialHRTFFilter> filters_;
  float zeros_[kMaxHRTFTaps] = {};
  std::vector<float> glide_weights_;  // see GlideWeights
  bool wide_;                         // glides run in 256-bit vectors (the processor has AVX)
};

}  // namespace Ondrel::KIV3
