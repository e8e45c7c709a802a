#include "render/binaural_splitter.h"

#include "core/plugin_logging.h"
#include "render/virtualizer.h"

namespace Ondrel::KIV3 {

namespace itd_eq_log {
void DelayBeyondReach(int max_delay_frames, int64_t frames) {
  // The narrowing cast loses nothing, since ItdFrames clamps to 1e9 samples before a delay gets
  // here.
  PluginLog(Error, "RingBuffer<kMaxDelayFrames=%d>::SetReadDelayFrames(%d,X)", max_delay_frames,
            static_cast<int>(frames));
}
}  // namespace itd_eq_log

template class ItdEq<DualShelf, 62>;

void BinauralSplitter::Process(std::vector<float>* bus, BusPool* pool, Virtualizer* virtualizer) {
  if (bus == nullptr || bus->empty() || pool == nullptr) return;
  const uint64_t frames = pool->GetFramesPerSlice();
  assert(bus->size() >= frames);

  // Each ear's gain leaves the filter and becomes its pan gain.
  DualShelf::Setting left(left_.level);
  DualShelf::Setting right(right_.level);
  const float gain_left = left.Gain();
  const float gain_right = right.Gain();
  left.Gain() = 1.0f;
  right.Gain() = 1.0f;

  std::vector<float> left_bus, right_bus;
  pool->AllocBus(&left_bus, false);  // every sample is written below
  pool->AllocBus(&right_bus, false);
  core_.ProcessBlock(itd_, left, right, kThresholdEnter, kThresholdStay, bus->data(), frames, left_bus.data(),
                     right_bus.data());
  pool->FreeBus(bus);

  if (virtualizer != nullptr) {
    // Gains that changed since the last block glide there across this one.
    virtualizer->PanIntoBinauralArrayGliding(gain_left, left_.direction, pool, left_bus, Virtualizer::kLeftEar,
                                             &pan_gains_[0]);
    virtualizer->PanIntoBinauralArrayGliding(gain_right, right_.direction, pool, right_bus, Virtualizer::kRightEar,
                                             &pan_gains_[1]);
  }
  pool->FreeBus(&left_bus);
  pool->FreeBus(&right_bus);
}

}  // namespace Ondrel::KIV3
