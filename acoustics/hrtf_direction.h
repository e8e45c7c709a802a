#pragma once
// The 22 directions of the virtual speaker array, named after elevation and
// azimuth in degrees (m for minus). Azimuth grows from straight ahead toward
// the right; with x right, y up and -z ahead, elevation e and azimuth a point
// along (cos e sin a, sin e, -cos e cos a).
#include <cstdint>

#include "acoustics/propagation_records.h"  // kNumHRTFDirections

namespace Ondrel::KIV3 {

enum HRTFDirection : uint32_t {
  k0e0a = 0,
  k0e30a = 1,
  k0em30a = 2,
  k0e90a = 3,
  k0em90a = 4,
  k0e150a = 5,
  k0em150a = 6,
  k0e180a = 7,
  k40e30a = 8,
  k40em30a = 9,
  k40e90a = 10,
  k40em90a = 11,
  k40e150a = 12,
  k40em150a = 13,
  km40e30a = 14,
  km40em30a = 15,
  km40e90a = 16,
  km40em90a = 17,
  km40e150a = 18,
  km40em150a = 19,
  k90e0a = 20,   // straight up
  km90e0a = 21,  // straight down
};

static_assert(km90e0a + 1 == kNumHRTFDirections);

}  // namespace Ondrel::KIV3
