#include "render/resampling_delay.h"

#include <algorithm>
#include <climits>

#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

template class ResamplingDelay<4800>;

namespace resampling_delay_log {

void NegativeDelayTime() { PluginLog(Error, "Error calling ResamplingDelay::Reader::Read() with delay_time < 0"); }

void NonFiniteDelayTime() {
  PluginLog(Error, "Error calling ResamplingDelay::Reader::Read() with a non-finite delay_time");
}

void ReadBeyondReach(uint64_t max_delay_frames, uint64_t frames) {
  PluginLog(Error, "RingBuffer<kMaxDelayFrames=%d>::SetReadDelayFrames(%d,X)",
            static_cast<int>(std::min<uint64_t>(max_delay_frames, INT_MAX)),
            static_cast<int>(std::min<uint64_t>(frames, INT_MAX)));
}

}  // namespace resampling_delay_log

}  // namespace Ondrel::KIV3
