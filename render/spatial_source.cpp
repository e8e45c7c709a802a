/*
 * Feeds a source's mono blocks into one delay line and lets its binaural, basic, cluster and
 * reverb sends read from that line when the output stage processes them. The sends sit in maps
 * keyed by image, cluster or reverb id. The planner's calls create, change and erase entries, and
 * the output stage then looks them up, so a block's bookkeeping has to be finished before its
 * processing starts. Reset returns a slot to its starting state for reuse.
 */
#include "render/spatial_source.h"

namespace Ondrel::KIV3 {

PointSource::PointSource(uint32_t block_frames) : delay_line_(block_frames) {}

void PointSource::WriteInput(const float* mono_buffer, uint32_t frames, uint64_t slice) {
  if (mono_buffer != nullptr) {
    delay_line_.WriteInput(mono_buffer, frames);
  } else {
    // Silence advances the line by as many frames as a signal would, so the delays at which the
    // sends read keep their meaning.
    delay_line_.WriteZeros(frames);
  }
  // The render call compares this with its own slice to tell whether a block without staged input
  // still needs padding.
  last_slice_counter_ = slice;
}

void PointSource::WriteZeros(uint32_t frames) { delay_line_.WriteZeros(frames); }

void PointSource::Reset() {
  properties = PointSourceProperties{};
  scene_id = 0;
  destroy_pending = false;
  images.clear();
  reverb_send_settings.clear();
  previous_images.clear();
  calculation_limits = SourceCalculationLimits{};
  next_image_id = 1;
  binaural_resolution = true;
  max_number_images = kDefaultMaxNumberImages;
  num_images_before_cluster = kDefaultNumImagesBeforeCluster;
  ramp_culled_images = true;
  cluster_mix_config = kEightSpeakerSet;
  cluster_mix_override = false;
  // The ring is zeroed in place: the slot keeps its storage for the next source.
  delay_line_.Reset();
  last_slice_counter_ = kNeverWritten;
  binaural_sends_.clear();
  basic_sends_.clear();
  cluster_sends_.clear();
  reverb_sends_.clear();
}

void PointSource::RemoveClusterImage(uint64_t cluster_id, float delay, uint64_t image_id) {
  const auto it = cluster_sends_.find(cluster_id);
  if (it == cluster_sends_.end()) return;
  bool now_empty = false;
  it->second.ClearImage(delay, image_id, &now_empty);
  // The erase comes last because it invalidates the iterator that ClearImage was called through.
  if (now_empty) cluster_sends_.erase(it);
}

void PointSource::UpdateClusterMixConfig(uint64_t cluster_id, float delay, VirtualSpeakerSet set) {
  // A send created here would hold no image, and nothing would remove it.
  const auto it = cluster_sends_.find(cluster_id);
  if (it != cluster_sends_.end()) it->second.SetClusterMixConfig(delay, set);
}

void PointSource::UpdateClusterSendDelay(uint64_t cluster_id, float old_delay, float new_delay) {
  const auto it = cluster_sends_.find(cluster_id);
  if (it != cluster_sends_.end()) it->second.SetDelay(old_delay, new_delay);
}

// Erasing an id that has no send does nothing, so a caller need not check first.
void PointSource::RemoveClusterSend(uint64_t cluster_id) { cluster_sends_.erase(cluster_id); }

void PointSource::UpdateReverbSend(uint64_t reverb_id, const MultibandLevel& level) {
  // Unlike the cluster updates above, operator[] inserts here: the first level for a reverb starts
  // its send, which then stays until RemoveReverbSend or Reset.
  reverb_sends_[reverb_id].Update(level);
}

void PointSource::RemoveReverbSend(uint64_t reverb_id) { reverb_sends_.erase(reverb_id); }

// The output stage's entry points find the send without inserting: a command
// whose send is gone renders nothing and allocates nothing on the render thread.

void PointSource::ProcessBinauralSend(uint64_t image_id, BusPool* pool, Virtualizer* virtualizer) {
  const auto it = binaural_sends_.find(image_id);
  if (it != binaural_sends_.end()) it->second.Process(delay_line_, pool, virtualizer);
}

void PointSource::ProcessBasicSend(uint64_t image_id, BusPool* pool, Virtualizer* virtualizer) {
  const auto it = basic_sends_.find(image_id);
  if (it != basic_sends_.end()) it->second.Process(delay_line_, pool, virtualizer);
}

void PointSource::ProcessClusterSend(uint64_t cluster_id, BusPool* pool, ClusterUnit* unit, FilterBankBatch* batch,
                                     ClusterFold* fold) {
  const auto it = cluster_sends_.find(cluster_id);
  if (it != cluster_sends_.end()) it->second.Process(delay_line_, pool, unit, batch, fold);
}

void PointSource::ProcessReverbSend(uint64_t reverb_id, BusPool* pool, ReverbUnit* unit, ReverbSendBatch* batch) {
  const auto it = reverb_sends_.find(reverb_id);
  if (it != reverb_sends_.end()) it->second.Process(delay_line_, pool, unit, batch);
}

}  // namespace Ondrel::KIV3
