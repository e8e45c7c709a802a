/*
 * Checks the float vector's arithmetic, conversions, normalisation and truth value. Results that
 * single precision holds exactly are compared exactly through one helper, and lengths that may
 * round get a tolerance.
 */
#include "core/vec3.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {
using Ondrel::KIV3::ConstVec3;
using Ondrel::KIV3::QNVec3f;
using Ondrel::KIV3::Vec3;

// Compares with ==, so -0 passes for 0 and a NaN never matches; NaN results need isnan.
void ExpectVec(const Vec3& v, float x, float y, float z) {
  EXPECT_EQ(v.x, x);
  EXPECT_EQ(v.y, y);
  EXPECT_EQ(v.z, z);
}

TEST(Vec3, ArithmeticAndConversions) {
  const Vec3 a(1, 2, 3), b(4, -5, 6);
  ExpectVec(a + b, 5, -3, 9);
  ExpectVec(a - b, -3, 7, -3);
  ExpectVec(a * 2.0f, 2, 4, 6);
  // 1*4 + 2*(-5) + 3*6 = 12.
  EXPECT_EQ(a.Dot(b), 12.0f);
  EXPECT_EQ(a.MagSq(), 14.0f);
  EXPECT_FLOAT_EQ(Vec3(3, 4, 0).Mag(), 5.0f);
  ExpectVec(Vec3(1, 0, 0).Cross(Vec3(0, 1, 0)), 0, 0, 1);
  ExpectVec(Vec3(0, 1, 0).Cross(Vec3(1, 0, 0)), 0, 0, -1);
  ExpectVec(Vec3(QNVec3f{1, 2, 3}), 1, 2, 3);
  ExpectVec(Vec3(ConstVec3(7, 8, 9)), 7, 8, 9);
  float x, y, z;
  a.Get(&x, &y, &z);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  EXPECT_EQ(z, 3);
  Vec3 c;
  c.Set(-1, -2, -3);
  ExpectVec(c, -1, -2, -3);
}

// 1/3 is rounded before it is multiplied, so the last bit can differ from a direct division; the
// expected values take the same two steps.
TEST(Vec3, DivisionMultipliesByTheReciprocal) {
  const Vec3 v(1.0f, 3.0f, 7.0f);
  const float s = 3.0f;
  const float r = 1.0f / s;
  ExpectVec(v / s, 1.0f * r, 3.0f * r, 7.0f * r);
  ExpectVec(v / 2.0f, 0.5f, 1.5f, 3.5f);
  // The reciprocal is infinity, and 0 * infinity is NaN.
  const Vec3 d = Vec3(1, 0, -1) / 0.0f;
  EXPECT_EQ(d.x, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(d.y));
  EXPECT_EQ(d.z, -std::numeric_limits<float>::infinity());
}

TEST(Vec3, NormalizeEdgeCases) {
  ExpectVec(Vec3(0, 0, 0).Normalize(), 0, 0, 1);
  ExpectVec(Vec3(-0.0f, 0, -0.0f).Normalize(), 0, 0, 1);
  // Squares of denormals underflow to zero: treated as a zero vector.
  ExpectVec(Vec3(1e-40f, 1e-40f, 0).Normalize(), 0, 0, 1);
  // One NaN component must spread to all three, not give the (0, 0, 1) fallback.
  const Vec3 n = Vec3(std::nanf(""), 1, 1).Normalize();
  EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));
  const Vec3 u = Vec3(3, 0, -4).Normalize();
  EXPECT_NEAR(u.Mag(), 1.0f, 1e-7f);
  EXPECT_NEAR(u.x, 0.6f, 1e-7f);
  EXPECT_NEAR(u.z, -0.8f, 1e-7f);
}

TEST(Vec3, BoolIsFalseOnlyForAllZero) {
  EXPECT_FALSE(static_cast<bool>(Vec3(0, 0, 0)));
  EXPECT_FALSE(static_cast<bool>(Vec3(-0.0f, -0.0f, 0)));
  EXPECT_TRUE(static_cast<bool>(Vec3(0, 0, FLT_MIN)));
  // NaN compares unequal to zero, so it counts as non-zero.
  EXPECT_TRUE(static_cast<bool>(Vec3(std::nanf(""), 0, 0)));
}

}  // namespace
