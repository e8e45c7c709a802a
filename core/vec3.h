#pragma once
// Three-component single-precision vector: x to the right, y up, -z ahead.
#include <cmath>

namespace Ondrel::KIV3 {

// The platform's vector record (metres).
struct QNVec3f {
  float x;
  float y;
  float z;
};
static_assert(sizeof(QNVec3f) == 12);

class ConstVec3 {
 public:
  constexpr ConstVec3(float x, float y, float z) : x(x), y(y), z(z) {}
  constexpr void Get(float* ox, float* oy, float* oz) const {
    *ox = x;
    *oy = y;
    *oz = z;
  }
  const float x;
  const float y;
  const float z;
};

class Vec3 {
 public:
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  constexpr Vec3() = default;
  constexpr Vec3(float vx, float vy, float vz) : x(vx), y(vy), z(vz) {}
  constexpr Vec3(const QNVec3f& v) : x(v.x), y(v.y), z(v.z) {}  // NOLINT: implicit by design
  constexpr Vec3(const ConstVec3& v) : x(v.x), y(v.y), z(v.z) {}  // NOLINT

  constexpr QNVec3f ToQN() const { return QNVec3f{x, y, z}; }

  constexpr void Get(float* ox, float* oy, float* oz) const {
    *ox = x;
    *oy = y;
    *oz = z;
  }
  constexpr void Set(float vx, float vy, float vz) {
    x = vx;
    y = vy;
    z = vz;
  }

  constexpr Vec3 Add(const Vec3& o) const { return Vec3(x + o.x, y + o.y, z + o.z); }
  constexpr Vec3 Sub(const Vec3& o) const { return Vec3(x - o.x, y - o.y, z - o.z); }
  constexpr Vec3 Scale(float s) const { return Vec3(x * s, y * s, z * s); }
  constexpr float Dot(const Vec3& o) const { return (x * o.x + y * o.y) + z * o.z; }
  constexpr Vec3 Cross(const Vec3& o) const {
    return Vec3(y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x);
  }
  constexpr float MagSq() const { return (x * x + y * y) + z * z; }
  float Mag() const { return std::sqrt(MagSq()); }

  // Unit vector in the same direction; (0, 0, 1) for a zero vector. A NaN
  // component is not caught by the zero test and gives NaN components.
  Vec3 Normalize() const {
    const float m = MagSq();
    if (m == 0.0f) return Vec3(0.0f, 0.0f, 1.0f);
    const float r = 1.0f / std::sqrt(m);
    return Vec3(x * r, y * r, z * r);
  }

  constexpr Vec3 operator+(const Vec3& o) const { return Add(o); }
  constexpr Vec3 operator-(const Vec3& o) const { return Sub(o); }
  constexpr Vec3 operator*(float s) const { return Scale(s); }
  // One single-precision reciprocal, then three products.
  constexpr Vec3 operator/(float s) const {
    const float r = 1.0f / s;
    return Vec3(x * r, y * r, z * r);
  }
  constexpr explicit operator bool() const { return x != 0.0f || y != 0.0f || z != 0.0f; }
};
static_assert(sizeof(Vec3) == 12);

}  // namespace Ondrel::KIV3
