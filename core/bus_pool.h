#pragma once
// Pool of mono block buffers ("buses") for the render path.
//
// A bus is a float vector of one block length. An empty vector means "no bus":
// the stage has nothing for that direction, ear or unit in this block. Stages
// lend buses lazily and hand them back when the block is done; the pool keeps
// the returned storage and lends it again last in, first out, so that after
// the first blocks rendering no longer allocates memory for buses.
//
// Used only on the thread that renders a block; not thread-safe.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ondrel::KIV3 {

class BusPool {
 public:
  explicit BusPool(uint32_t framesPerSlice);
  ~BusPool();

  BusPool(const BusPool&) = delete;
  BusPool& operator=(const BusPool&) = delete;

  uint32_t GetFramesPerSlice() const { return framesPerSlice_; }
  // Buses handed back and waiting to be lent again.
  size_t GetFreeBusCount() const { return freeList_.size(); }

  // Lends a bus of exactly framesPerSlice samples into *bus (expected empty;
  // whatever storage it held is released). With zero set the bus is all zeros;
  // otherwise a recycled bus keeps the samples of its previous use and the
  // caller must overwrite all of them. A bus created from an empty pool is all
  // zeros either way.
  void AllocBus(std::vector<float>* bus, bool zero);

  // Takes the storage of *bus back into the pool; *bus ends empty with no
  // storage. An empty vector is left alone and the pool is unchanged.
  // (Inline: most callers hand back buses that are already empty.)
  void FreeBus(std::vector<float>* bus) {
    if (bus != nullptr && !bus->empty()) TakeBack(bus);
  }

  // *dst += src * gain over framesPerSlice samples, lending *dst first (without
  // stale samples) if it is empty. Samples that src does not hold count as
  // zero: a short or empty source never reads past its end. A non-empty
  // destination shorter than framesPerSlice is only written where it holds
  // samples.
  void MixIntoBus(const std::vector<float>& src, float gain, std::vector<float>* dst);

  // MixIntoBus(src, gains[k], dsts[k]) for k = 0 .. count - 1, in that order,
  // with the same samples bit for bit; destinations that hold a whole block
  // are added into in one pass over the source. The destinations must be
  // distinct and none may be src.
  void MixIntoBuses(const std::vector<float>& src, const float* gains, std::vector<float>* const* dsts, int count);

  // Keeps MixIntoBus and MixIntoBuses to four-lane vectors whatever the
  // processor has (for comparing the two paths; the samples are the same).
  void UseFourLaneVectorsOnly() { wide_ = false; }

 private:
  // FreeBus of a bus that holds samples.
  void TakeBack(std::vector<float>* bus);

  std::vector<std::vector<float>> freeList_;  // returned storage, used last in, first out
  uint32_t framesPerSlice_;
  // Accumulating mixes run in 256-bit vectors (the processor has AVX).
  bool wide_ = false;
};

}  // namespace Ondrel::KIV3
