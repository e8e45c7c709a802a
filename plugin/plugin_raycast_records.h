#pragma once
// The ray-cast exchange records: one leg of one image of one point source for
// the application to test, and the application's answer. Their in-memory form
// is the byte record the scripts and the platform exchange (48- and 64-byte
// strides, native little-endian).
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "acoustics/propagation_records.h"

namespace Ondrel::KIV3 {

struct RaycastRequest {
  uint64_t source_id = 0;
  uint64_t image_id = 0;  // never the direct path
  uint32_t leg_index = 0;  // position of the leg in the image's list of legs
  Ray ray;
};
static_assert(std::is_trivially_copyable_v<RaycastRequest>);
static_assert(sizeof(RaycastRequest) == 48);
static_assert(offsetof(RaycastRequest, leg_index) == 16);
static_assert(offsetof(RaycastRequest, ray) == 20);

struct RaycastResult {
  uint64_t source_id = 0;
  uint64_t image_id = 0;
  uint32_t leg_index = 0;
  Ray ray;
  Obstruction obstruction;
};
static_assert(std::is_trivially_copyable_v<RaycastResult>);
static_assert(sizeof(RaycastResult) == 64);
static_assert(offsetof(RaycastResult, obstruction) == 44);

}  // namespace Ondrel::KIV3
