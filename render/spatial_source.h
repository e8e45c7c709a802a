#pragma once
// A point source: one mono source of the engine with its parameters, the
// images the propagation calculator rebuilds for it every block, the planner
// settings that decide how those images are rendered, one delay line into
// which its input is written once per block, and the sends that render its
// images (one per image, per cluster unit or per reverb unit).
//
// Input is written by the caller of the engine's input operation; everything
// else runs inside the render call. The delay line has no lock: the engine's
// caller must not write a source's input while a render call runs.
#include <cstdint>
#include <map>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/bus_pool.h"
#include "core/multiband_level.h"
#include "render/cluster_unit.h"
#include "render/image_send_state.h"
#include "render/reverb_unit.h"
#include "render/spatial_filter_bank.h"
#include "render/spatial_send.h"

namespace Ondrel::KIV3 {

class Virtualizer;

class PointSource {
 public:
  static constexpr uint64_t kNeverWritten = ~uint64_t{0};
  static constexpr uint32_t kDefaultMaxNumberImages = 1000;
  static constexpr uint32_t kDefaultNumImagesBeforeCluster = 1000;

  using BinauralSends = std::map<uint64_t, BinauralSend>;
  using BasicSends = std::map<uint64_t, BasicSend>;
  using ClusterSends = std::map<uint64_t, ClusterSend>;
  using ReverbSends = std::map<uint64_t, ReverbSend>;

  // block_frames is the engine's block length (111 to 4800 frames).
  explicit PointSource(uint32_t block_frames);
  PointSource(const PointSource&) = delete;
  PointSource& operator=(const PointSource&) = delete;
  // Moving keeps the images' storage, so references into `images` stay valid.
  PointSource(PointSource&&) = default;
  PointSource& operator=(PointSource&&) = default;

  // --- Input ---------------------------------------------------------------

  // Appends one block to the delay line (silence when mono_buffer is null;
  // a buffer counts as signal whatever it holds) and records slice as the
  // block of the last input.
  void WriteInput(const float* mono_buffer, uint32_t frames, uint64_t slice);
  // Appends frames zeros; the last input's block stays as it was.
  void WriteZeros(uint32_t frames);
  // No input for the whole reach of the delay line (4800 frames).
  bool IsDelayFlushed() const { return delay_line_.IsFlushed(); }
  uint64_t GetLastSliceCounter() const { return last_slice_counter_; }

  // Every field back to its default, properties included; the ring zeroed,
  // images, reverb send settings and every send gone.
  void Reset();

  // --- Send bookkeeping (the planner) --------------------------------------

  // One step of the image's send state toward its status. Both flags are
  // always written: true when the image's binaural (basic) send was updated
  // and must be processed this block.
  void UpdateImageSendState(ImageReference& ref, bool* binaural_updated, bool* basic_updated);
  // Removes every send the reference's send state says exists; for an image
  // that has gone.
  void RemoveSendsFromImage(const ImageReference& ref);

  // Takes the image out of the cluster send's mix at that delay, erasing the
  // cluster send when it is left without mixes.
  void RemoveClusterImage(uint64_t cluster_id, float delay, uint64_t image_id);
  // Sets the speaker set of the cluster send's mix at that delay, if the
  // source has a cluster send for that cluster (none is created: it would
  // hold no image and cost a command every block).
  void UpdateClusterMixConfig(uint64_t cluster_id, float delay, VirtualSpeakerSet set);
  // Moves the cluster send's mix from the old delay to the new one, if the
  // source has a cluster send for that cluster.
  void UpdateClusterSendDelay(uint64_t cluster_id, float old_delay, float new_delay);
  void RemoveClusterSend(uint64_t cluster_id);
  // The reverb send (created when absent) takes the level.
  void UpdateReverbSend(uint64_t reverb_id, const MultibandLevel& level);
  void RemoveReverbSend(uint64_t reverb_id);

  const ClusterSends& GetClusterSends() const { return cluster_sends_; }

  // --- Processing (the output stage, once per send command) ----------------

  // Each looks the send up by its key and renders one block from the source's
  // delay line; a key with no send renders nothing (no send is created).
  void ProcessBinauralSend(uint64_t image_id, BusPool* pool, Virtualizer* virtualizer);
  void ProcessBasicSend(uint64_t image_id, BusPool* pool, Virtualizer* virtualizer);
  // With a batch, the cluster send's filter-bank work joins it; the fold is
  // the renderer's scratch for the levels (may be null).
  void ProcessClusterSend(uint64_t cluster_id, BusPool* pool, ClusterUnit* unit, FilterBankBatch* batch = nullptr,
                          ClusterFold* fold = nullptr);
  // With a batch, the reverb send's equalisation and mix join it.
  void ProcessReverbSend(uint64_t reverb_id, BusPool* pool, ReverbUnit* unit, ReverbSendBatch* batch = nullptr);

  // --- Inspection ----------------------------------------------------------

  const SourceDelayLine& GetDelayLine() const { return delay_line_; }
  const BinauralSends& GetBinauralSends() const { return binaural_sends_; }
  const BasicSends& GetBasicSends() const { return basic_sends_; }
  const ReverbSends& GetReverbSends() const { return reverb_sends_; }

  // --- Records and planner settings ----------------------------------------

  PointSourceProperties properties;
  // The acoustic scene whose model the calculator uses for this source.
  uint64_t scene_id = 0;
  // Destroyed by the engine's caller: removed once the delay line flushed.
  bool destroy_pending = false;
  // This block's images and reverb sends, rebuilt by the calculator.
  std::vector<PointSourceImage> images;
  std::vector<ReverbSendSettings> reverb_send_settings;
  // The last block's images, which the calculator matches new images against.
  std::vector<PointSourceImage> previous_images;
  SourceCalculationLimits calculation_limits;
  // The calculator's counter for new image identifiers (0 is the direct path).
  uint64_t next_image_id = 1;
  // Images rendered on their own get a binaural send when set, a basic
  // (panned) send otherwise.
  bool binaural_resolution = true;
  // Images beyond this count, in list order, are not rendered.
  uint32_t max_number_images = kDefaultMaxNumberImages;
  // Images rendered on their own before further images are grouped.
  uint32_t num_images_before_cluster = kDefaultNumImagesBeforeCluster;
  // Stored by its setter; no rendering decision reads it.
  bool ramp_culled_images = true;
  // With the override set, cluster_mix_config replaces the planner's choice
  // of speaker set for every cluster mix of the source.
  VirtualSpeakerSet cluster_mix_config = kEightSpeakerSet;
  bool cluster_mix_override = false;

 private:
  void NewBinaural(uint64_t image_id);
  void NewBasic(uint64_t image_id);
  void DropBinaural(uint64_t image_id) { binaural_sends_.erase(image_id); }
  void DropBasic(uint64_t image_id) { basic_sends_.erase(image_id); }
  void SetClusterImage(const ClusterAssignment& at, const ImageReference& ref, RampDirection ramp);
  void RemoveFrom(const ClusterAssignment& at, uint64_t image_id);
  void UpdateBinaural(const ImageReference& ref, RampDirection ramp);
  void UpdateBasic(const ImageReference& ref, RampDirection ramp);

  // Sets the new state, runs the actions of one transition (a set of the
  // flags in image_send_state.cpp) and the basic, then the binaural update
  // (a RampDirection, or a value outside -1..1 for none).
  void ApplyTransition(ImageReference& ref, uint32_t to, uint32_t actions, int32_t basic_ramp, int32_t binaural_ramp,
                       bool* binaural_updated, bool* basic_updated);
  void StepBinaural(ImageReference& ref, bool* binaural_updated, bool* basic_updated);
  void StepBasic(ImageReference& ref, bool* binaural_updated, bool* basic_updated);
  void StepGroupedCluster(ImageReference& ref, bool* binaural_updated, bool* basic_updated);
  void StepOwnCluster(ImageReference& ref);
  void StepCulled(ImageReference& ref, bool* binaural_updated, bool* basic_updated);

  SourceDelayLine delay_line_;
  uint64_t last_slice_counter_ = kNeverWritten;
  BinauralSends binaural_sends_;
  BasicSends basic_sends_;
  ClusterSends cluster_sends_;
  ReverbSends reverb_sends_;
};

}  // namespace Ondrel::KIV3
