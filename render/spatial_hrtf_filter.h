#pragma once
// FIR filter of one virtual speaker direction, applied to that direction's
// left-ear and right-ear buses at once with the same taps (the left ear is
// panned mirrored, so the right-ear response serves both).
#include <cstdint>
#include <vector>

#include "render/spatial_hrtf_tables.h"

namespace Ondrel::KIV3 {

class SpatialHRTFFilter {
 public:
  // Needs at least one tap. Allocates here and nowhere else.
  explicit SpatialHRTFFilter(const HRTF& hrtf);

  // Filters n samples of both ear buses and adds the results into the outputs.
  void ProcessBinauralPair(const float* left_in, const float* right_in, uint64_t n, float* left_out,
                           float* right_out);
  // The right input is taken as silence; only the left output is touched.
  void ProcessBinauralLeft(const float* left_in, uint64_t n, float* left_out);
  // The left input is taken as silence; only the right output is touched.
  void ProcessBinauralRight(const float* right_in, uint64_t n, float* right_out);

  uint64_t NumTaps() const { return num_taps_; }
  // Keeps to four-lane vectors whatever the processor has (for comparing the
  // two paths).
  void UseFourLaneVectorsOnly() {
    wide_ = false;
    widest_ = false;
  }
  // Keeps to 256-bit vectors at the most.
  void UseEightLaneVectorsAtMost() { widest_ = false; }

 private:
  // Samples filtered per pass over the linear history.
  static constexpr uint64_t kChunk = 64;

  template <bool kLeft, bool kRight>
  void Process(const float* left_in, const float* right_in, uint64_t n, float* left_out, float* right_out);
  // Filters c samples whose inputs sit at x[0..c-1] with the last N - 1 inputs
  // before them at x[-1], x[-2], ...
  template <bool kLeft, bool kRight>
  void ProcessChunk(const float* xl, const float* xr, uint64_t c, float* left_out, float* right_out);

  uint64_t num_taps_;
  // Taps 0..N-1 twice: the N values from N - b on are the response rotated by b.
  std::vector<float> doubled_taps_;
  // Per ear, the last N - 1 inputs (oldest first) followed by room for one
  // chunk: the left ear's buffer, then the right ear's.
  std::vector<float> history_;
  // The slot of the next input in the circular view of the history: the sum
  // for an output runs over the slots k = 0..N-1 in order, where slot
  // (b + j) mod N holds the input of j samples ago and meets tap j. Runs
  // downward.
  uint64_t position_ = 0;
  // Groups of outputs run in 256-bit vectors (the processor has AVX); the
  // sums are the same either way.
  bool wide_ = false;
  // Groups of 32 outputs run in 512-bit vectors (the processor has AVX-512
  // and keeps full clock with it).
  bool widest_ = false;
};

}  // namespace Ondrel::KIV3
