#pragma once
// Right-ear head-related impulse responses of the 22 virtual speaker
// directions at 48000 Hz, indexed by HRTFDirection. The left ear uses the
// table of the mirrored direction. The tables are written by tools/hrtf_gen
// (render/spatial_hrtf_tables.cpp is its output): minimum phase, so the energy
// sits in the first taps, and each summing to 1.
#include <cstdint>

#include "acoustics/hrtf_direction.h"

namespace Ondrel::KIV3 {

// One direction's response: num_taps floats in static storage.
struct HRTF {
  const float* taps;
  uint64_t num_taps;
};

extern const HRTF g_hrtfs[kNumHRTFDirections];

// Length of the longest table: the tail a direction leaves after it falls silent.
inline constexpr uint64_t kMaxHRTFTaps = 44;

extern const float hrtf_filter_0e0a[44];
extern const float hrtf_filter_0e30a[44];
extern const float hrtf_filter_0em30a[40];
extern const float hrtf_filter_0e90a[44];
extern const float hrtf_filter_0em90a[32];
extern const float hrtf_filter_0e150a[44];
extern const float hrtf_filter_0em150a[32];
extern const float hrtf_filter_0e180a[44];
extern const float hrtf_filter_40e30a[40];
extern const float hrtf_filter_40em30a[36];
extern const float hrtf_filter_40e90a[40];
extern const float hrtf_filter_40em90a[32];
extern const float hrtf_filter_40e150a[36];
extern const float hrtf_filter_40em150a[32];
extern const float hrtf_filter_m40e30a[36];
extern const float hrtf_filter_m40em30a[36];
extern const float hrtf_filter_m40e90a[44];
extern const float hrtf_filter_m40em90a[36];
extern const float hrtf_filter_m40e150a[44];
extern const float hrtf_filter_m40em150a[40];
extern const float hrtf_filter_90e0a[28];
extern const float hrtf_filter_m90e0a[44];

}  // namespace Ondrel::KIV3
