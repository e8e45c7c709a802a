#pragma once
// The platform's pose records, in metres: x to the right, y up, -z ahead.
#include <cmath>

#include "core/vec3.h"

namespace Ondrel::KIV3 {

struct QNQuaternionf {
  float x;
  float y;
  float z;
  float w;
};
static_assert(sizeof(QNQuaternionf) == 16);

// Rotation, then position.
struct QNTransform {
  QNQuaternionf rotation;
  QNVec3f position;
};
static_assert(sizeof(QNTransform) == 28);

inline bool IsFinite(const QNVec3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace Ondrel::KIV3
