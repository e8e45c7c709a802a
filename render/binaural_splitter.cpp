#include "render/binaural_splitter.h"

#include "core/plugin_logging.h"
#include "render/virtualizer.h"

namespace Ondrel::KIV3 {

namespace itd_eq_log {
void DelayBeyondReach(int max_delay_frames, int64_t frames) {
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
    // An ear gain that changed since the last block glides there across this
    // one, on the ear's own bus; the pan then glides only the shares that
    // changed.
    const float gains[2] = {gain_left, gain_right};
    std::vector<float>* ear_buses[2] = {&left_bus, &right_bus};
    const PanMix* pans[2] = {&left_, &right_};
    for (int ear = 0; ear < 2; ++ear) {
      PanGains& previous = pan_gains_[ear];
      float pan_gain = gains[ear];
      if (previous.known && previous.gain != gains[ear]) {
        GlideScaleInPlace(ear_buses[ear]->data(), frames, previous.gain, gains[ear], virtualizer->GlideWeights());
        pan_gain = 1.0f;
      }
      previous.gain = gains[ear];
      virtualizer->PanIntoBinauralArrayGliding(pan_gain, pans[ear]->direction, pool, *ear_buses[ear],
                                               static_cast<Virtualizer::EarSelect>(ear), &previous);
    }
  }
  pool->FreeBus(&left_bus);
  pool->FreeBus(&right_bus);
}

}  // namespace Ondrel::KIV3
