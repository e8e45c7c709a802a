#include "core/bus_pool.h"

#include <algorithm>
#include <cstddef>

namespace Ondrel::KIV3 {

BusPool::BusPool(uint32_t framesPerSlice) : framesPerSlice_(framesPerSlice) {}

BusPool::~BusPool() = default;

void BusPool::AllocBus(std::vector<float>* bus, bool zero) {
  if (bus == nullptr) return;
  const size_t frames = framesPerSlice_;
  if (freeList_.empty()) {
    // A bus created from nothing is all zeros already. A caller's vector that
    // still held samples keeps them unless zeroing was asked for.
    const bool wasEmpty = bus->empty();
    bus->resize(frames);
    if (zero && !wasEmpty) std::fill(bus->begin(), bus->end(), 0.0f);
    return;
  }
  // Take the most recently returned storage; the caller's previous storage
  // goes out with the removed free-list entry.
  bus->swap(freeList_.back());
  freeList_.pop_back();
  if (bus->size() != frames) {
    // Storage handed back with another length: lend it at the pool's length.
    bus->resize(frames);
  }
  if (zero) std::fill(bus->begin(), bus->end(), 0.0f);
}

void BusPool::FreeBus(std::vector<float>* bus) {
  if (bus == nullptr || bus->empty()) return;
  freeList_.emplace_back();
  freeList_.back().swap(*bus);
}

void BusPool::MixIntoBus(const std::vector<float>& src, float gain, std::vector<float>* dst) {
  if (dst == nullptr) return;
  const size_t frames = framesPerSlice_;
  const size_t have = std::min(src.size(), frames);
  const float* s = src.data();
  if (dst->empty()) {
    // Copy src * gain over the lent bus; samples src lacks become zero so no
    // stale samples of a recycled bus survive.
    AllocBus(dst, false);
    float* d = dst->data();
    for (size_t i = 0; i < have; ++i) d[i] = s[i] * gain;
    for (size_t i = have; i < frames; ++i) d[i] = 0.0f;
    return;
  }
  // Accumulate; beyond the source's end the destination is left as it is.
  const size_t n = std::min(have, dst->size());
  float* d = dst->data();
  for (size_t i = 0; i < n; ++i) d[i] = s[i] * gain + d[i];
}

}  // namespace Ondrel::KIV3
