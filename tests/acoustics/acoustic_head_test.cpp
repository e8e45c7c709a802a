/*
 * Checks AcousticHead, the Mat transforms and CalculateAmbisonicSourceRotation against a second
 * set of maths, written here with double-precision quaternions instead of float matrices. A
 * typical test draws a rotation and a position from a seeded generator, passes them to
 * SetHeadpose, and compares the resulting HeadFrames with points moved by RotateBy and
 * HeadCenterPointInWorld. Since the head receives floats, the closer comparisons start from the
 * values as rounded by Stored. The adjustment flag must be set before SetHeadpose, because it
 * takes effect with the next pose. Refused poses and frame refreshes are checked byte for byte.
 */
#include "acoustics/acoustic_head.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {
using namespace Ondrel::KIV3;

constexpr double kPi = 3.14159265358979323846;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Independent reference maths, in double precision -------------------------

struct Qd {
  // The scalar part comes last, as the brace initialisers in this file assume; the identity is {0,
  // 0, 0, 1}.
  double x, y, z, w;
};
struct Vd {
  double x, y, z;
};

Vd ToVd(const Vec3& v) { return Vd{v.x, v.y, v.z}; }
Vd Add(const Vd& a, const Vd& b) { return Vd{a.x + b.x, a.y + b.y, a.z + b.z}; }
Vd Sub(const Vd& a, const Vd& b) { return Vd{a.x - b.x, a.y - b.y, a.z - b.z}; }

// Hamilton product a * b.
Qd Mul(const Qd& a, const Qd& b) {
  // Order matters: {1, 0, 0, 0} times {0, 1, 0, 0} leaves only a.x * b.y and gives {0, 0, 1, 0},
  // while swapped operands give {0, 0, -1, 0}. Used with RotateBy, the right-hand rotation acts
  // first.
  return Qd{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// Equals the inverse only for unit length, which RotateBy and the expected ambisonic rotations
// rely on.
Qd Conj(const Qd& q) { return Qd{-q.x, -q.y, -q.z, q.w}; }

// q v q*, for a unit q.
Vd RotateBy(const Qd& q, const Vd& v) {
  // The vector travels as a quaternion with w = 0. A q of length k would also scale the result by
  // k squared, so callers pass normalised rotations.
  const Qd r = Mul(Mul(q, Qd{v.x, v.y, v.z, 0.0}), Conj(q));
  return Vd{r.x, r.y, r.z};
}

// The axis must have unit length. Dividing by 360 instead of 180 yields the half angle in radians:
// 90 degrees gives h = 0.7854 and, about y, {0, 0.7071, 0, 0.7071}.
Qd AxisAngle(double ax, double ay, double az, double degrees) {
  const double h = degrees * kPi / 360.0;
  const double s = std::sin(h);
  return Qd{ax * s, ay * s, az * s, std::cos(h)};
}

// The head centre sits so that, in the head-centre frame, the head-pose origin
// is 0.02 m up and 0.12 m ahead, and the head-pose frame is the head-centre
// frame turned by 10 degrees about x. A head-centre point c therefore lies in
// the head-pose frame at Rx(10) (c - (0, 0.02, -0.12)).
Vd HeadCenterPointInHeadposeFrame(const Vd& c) {
  // Shift first, then tilt. For the centre itself, c = 0, the shift gives (0, -0.02, 0.12); the
  // turn gives y = -0.02 * 0.98481 - 0.12 * 0.17365 = -0.040534 and z = -0.02 * 0.17365 + 0.12 *
  // 0.98481 = 0.114704, the translation that the identity-pose test expects.
  return RotateBy(AxisAngle(1, 0, 0, 10.0), Sub(c, Vd{0.0, 0.02, -0.12}));
}

// The world position of a head-centre point for a head pose (q, p).
Vd HeadCenterPointInWorld(const Qd& q, const Vd& p, const Vd& c, bool adjusted) {
  // Offset and tilt are applied before the pose, so they turn with the head. Without the
  // adjustment the head centre coincides with the head-pose origin.
  return Add(p, RotateBy(q, adjusted ? HeadCenterPointInHeadposeFrame(c) : c));
}

// Ears in the head-centre frame, in metres: mirrored in x, a little above the centre and, as -z is
// ahead, a little in front of it.
const Vd kEarL{-0.104973458, 0.00932566449, -0.0185096432};
const Vd kEarR{0.104973458, 0.00932566449, -0.0185096432};

// ---- Helpers -----------------------------------------------------------------

void ExpectNear(const Vec3& v, const Vd& e, double tol, const char* what = "") {
  // A difference equal to the tolerance passes, so a tolerance of 0.0 demands equal values but
  // still lets 0 match -0.
  EXPECT_NEAR(v.x, e.x, tol) << what;
  EXPECT_NEAR(v.y, e.y, tol) << what;
  EXPECT_NEAR(v.z, e.z, tol) << what;
}

// Columns 0 to 2 hold the rotation and column 3 the translation; there is no bottom row to
// compare.
void ExpectMatNear(const Mat& a, const float (&e)[3][4], double tol, const char* what) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(a.m[i][j], e[i][j], tol) << what << " [" << i << "][" << j << "]";
}

void ExpectIdentity(const Mat& a, const char* what) { ExpectMatNear(a, Mat::Identity().m, 0.0, what); }

// Quaternions q and -q are the same rotation.
void ExpectSameRotation(const QNQuaternionf& q, const Qd& e, double tol) {
  // The reference is flipped to the sign of the result before comparing. For q = {0, 0, 0, -1} and
  // e = {0, 0, 0, 1} the dot product is -1, so s = -1 and w is compared with -1.
  const double dot = q.x * e.x + q.y * e.y + q.z * e.z + q.w * e.w;
  const double s = dot < 0.0 ? -1.0 : 1.0;
  EXPECT_NEAR(q.x, s * e.x, tol);
  EXPECT_NEAR(q.y, s * e.y, tol);
  EXPECT_NEAR(q.z, s * e.z, tol);
  EXPECT_NEAR(q.w, s * e.w, tol);
}

// Stricter than comparing values, since 0 and -0 differ here. It shows that a refused pose or a
// flag change left the frames exactly as they were.
bool SameBits(const HeadFrames& a, const HeadFrames& b) { return std::memcmp(&a, &b, sizeof(HeadFrames)) == 0; }

QNTransform Pose(const QNQuaternionf& q, const QNVec3f& p) { return QNTransform{q, p}; }
// The casts are required, because narrowing a double variable inside braces does not compile.
QNTransform Pose(const Qd& q, const Vd& p) {
  return QNTransform{{float(q.x), float(q.y), float(q.z), float(q.w)}, {float(p.x), float(p.y), float(p.z)}};
}

// A fixed seed makes a failing case come back on the next run. All draws share one generator, so
// adding a draw to a test shifts every later value in it.
class RandomPoses {
 public:
  explicit RandomPoses(uint32_t seed) : rng_(seed) {}
  // Four independent normal values scaled to unit length favour no direction, so rotations are
  // spread evenly. Both q and -q turn up, which is why round trips are compared through
  // ExpectSameRotation.
  Qd Rotation() {
    std::normal_distribution<double> n;
    Qd q{n(rng_), n(rng_), n(rng_), n(rng_)};
    const double len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return Qd{q.x / len, q.y / len, q.z / len, q.w / len};
  }
  Vd Position(double range) {
    std::uniform_real_distribution<double> u(-range, range);
    return Vd{u(rng_), u(rng_), u(rng_)};
  }

 private:
  std::mt19937 rng_;
};

// The quaternion actually stored after rounding to float, in double.
Qd Stored(const Qd& q) { return Qd{float(q.x), float(q.y), float(q.z), float(q.w)}; }
// Near a coordinate of 20, neighbouring floats lie about 1.9e-6 apart, so rounding alone moves a
// component by up to about 1e-6. Starting from the rounded value keeps that out of the measured
// error.
Vd Stored(const Vd& p) { return Vd{float(p.x), float(p.y), float(p.z)}; }

// Each test gets a fresh head, which starts at the identity pose with the adjustment on.
class AcousticHeadTest : public ::testing::Test {
 protected:
  AcousticHead head_;
};

// ---- Construction and the adjustment -----------------------------------------

TEST_F(AcousticHeadTest, IdentityPoseWithAdjustment) {
  EXPECT_FALSE(head_.GetDisableHeadposeAdjustment());
  const HeadFrames f = head_.GetFrames();
  ExpectIdentity(f.headpose_to_world, "headpose_to_world");

  // The head centre in the world and the tilt of 10 degrees about x.
  const double c = std::cos(10.0 * kPi / 180.0), s = std::sin(10.0 * kPi / 180.0);
  // Row 1 is (0, cos, -sin) and row 2 is (0, sin, cos), a turn about x, with the head centre's
  // world position in the last column. This frame therefore takes head-centre points to the world,
  // and head_center_to_world takes them back.
  const float rx10[3][4] = {{1, 0, 0, 0}, {0, float(c), float(-s), -0.040533934f}, {0, float(s), float(c), 0.11470396f}};
  ExpectMatNear(f.world_to_head_center, rx10, 1e-7, "world_to_head_center");
  ExpectMatNear(f.head_center_to_world, AcousticHead::kHeadCenterToHeadpose.m, 1e-7, "head_center_to_world");

  // Literals are checked as well as the reference function, to catch an error that the head and
  // the reference had in common. For the left ear, y = -0.0106743 * 0.98481 - 0.1014904 * 0.17365
  // = -0.028136.
  ExpectNear(f.ear_left, Vd{-0.104973, -0.028136, 0.098095}, 1e-6, "left ear");
  ExpectNear(f.ear_right, Vd{0.104973, -0.028136, 0.098095}, 1e-6, "right ear");
  ExpectNear(f.ear_left, HeadCenterPointInHeadposeFrame(kEarL), 1e-7, "left ear");
  ExpectNear(f.ear_right, HeadCenterPointInHeadposeFrame(kEarR), 1e-7, "right ear");

  // The individual getters read the same frames.
  EXPECT_EQ(head_.GetWorldToEarPositionLeft().y, f.ear_left.y);
  EXPECT_EQ(head_.GetWorldToEarPositionRight().z, f.ear_right.z);
  EXPECT_EQ(head_.GetWorldToHeadCenter().m[1][3], f.world_to_head_center.m[1][3]);
  EXPECT_EQ(head_.GetHeadCenterToWorld().m[2][1], f.head_center_to_world.m[2][1]);
  EXPECT_EQ(head_.GetHeadposeToWorld().m[0][0], 1.0f);
}

TEST_F(AcousticHeadTest, AdjustmentSwitchTakesEffectAtTheNextPose) {
  const HeadFrames adjusted = head_.GetFrames();
  EXPECT_EQ(head_.SetDisableHeadposeAdjustment(true), QNResult_Ok);
  EXPECT_TRUE(head_.GetDisableHeadposeAdjustment());
  EXPECT_TRUE(SameBits(head_.GetFrames(), adjusted)) << "the flag alone changes nothing";

  // The pose has the same value as before; setting it again is what brings the flag into the
  // frames. With head centre and head-pose origin now the same, all three matrices are the
  // identity.
  ASSERT_EQ(head_.SetHeadpose(Pose(QNQuaternionf{0, 0, 0, 1}, QNVec3f{0, 0, 0})), QNResult_Ok);
  const HeadFrames f = head_.GetFrames();
  ExpectIdentity(f.headpose_to_world, "headpose_to_world");
  ExpectIdentity(f.world_to_head_center, "world_to_head_center");
  ExpectIdentity(f.head_center_to_world, "head_center_to_world");
  // Zero tolerance works only against the rounded constants, since the doubles hold digits that a
  // float cannot.
  ExpectNear(f.ear_left, Stored(kEarL), 0.0, "left ear");
  ExpectNear(f.ear_right, Stored(kEarR), 0.0, "right ear");

  EXPECT_EQ(head_.SetDisableHeadposeAdjustment(false), QNResult_Ok);
  ASSERT_EQ(head_.SetHeadpose(Pose(QNQuaternionf{0, 0, 0, 1}, QNVec3f{0, 0, 0})), QNResult_Ok);
  // Equal bits show that nothing of the unadjusted state lingers after switching back.
  EXPECT_TRUE(SameBits(head_.GetFrames(), adjusted));
}

// ---- Validation --------------------------------------------------------------

struct RotationCase {
  const char* name;
  QNQuaternionf rotation;
  // Whether SetHeadpose takes the rotation; a refusal must also leave the frames untouched.
  bool accepted;
};

class HeadposeRotationValidity : public ::testing::TestWithParam<RotationCase> {};

TEST_P(HeadposeRotationValidity, SquaredLengthWithinBounds) {
  const RotationCase& c = GetParam();
  AcousticHead head;
  // A turned and shifted starting pose, so that a refused rotation which reset the head or was
  // partly applied would show in the byte comparison.
  ASSERT_EQ(head.SetHeadpose(Pose(QNQuaternionf{0, 0.70710677f, 0, 0.70710677f}, QNVec3f{-1, 2, 4})), QNResult_Ok);
  const HeadFrames before = head.GetFrames();

  const QNResult r = head.SetHeadpose(Pose(c.rotation, QNVec3f{3, -2, 1}));
  if (c.accepted) {
    EXPECT_EQ(r, QNResult_Ok);
    const QNTransform got = head.GetHeadpose();
    EXPECT_NEAR(got.position.x, 3.0f, 0.1f);  // not orthonormal at the bounds: approximately the position
    EXPECT_FALSE(SameBits(head.GetFrames(), before));
  } else {
    EXPECT_EQ(r, QNResult_InvalidParam);
    EXPECT_TRUE(SameBits(head.GetFrames(), before)) << "a rejected pose must leave the head as it was";
  }
}

// On the low side, 0.99 squared is 0.9801 and passes, while 0.9899 squared is 0.9799 and fails.
// SpreadOverComponents sums to 3 * 0.25 + 0.255025 = 1.005025, which is in range only if all four
// components count. HugeComponents reaches 1.8e39, beyond the float maximum of about 3.4e38.
// GoogleTest accepts only letters, digits and underscores in the case names.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadposeRotationValidity,
    ::testing::Values(RotationCase{"UpperBoundInside", {0, 0, 0, 1.0099f}, true},      // 1.01990
                      // 1.0201 lies above the bound of 1.02 on the squared length.
                      RotationCase{"JustAboveUpperBound", {0, 0, 0, 1.01f}, false},    // 1.0201
                      RotationCase{"UpperBoundOutside", {0, 0, 0, 1.011f}, false},     // 1.022121
                      RotationCase{"LowerBoundInside", {0, 0, 0, 0.99f}, true},        // 0.9801
                      RotationCase{"LowerBoundOutside", {0, 0, 0, 0.9899f}, false},    // 0.97990
                      RotationCase{"SpreadOverComponents", {0.5f, -0.5f, 0.5f, 0.505f}, true},
                      RotationCase{"Zero", {0, 0, 0, 0}, false},
                      RotationCase{"Half", {0, 0, 0, 0.5f}, false},
                      RotationCase{"NaNComponent", {kNaN, 0, 0, 1}, false},
                      RotationCase{"InfiniteComponent", {0, 0, kInf, 1}, false},
                      RotationCase{"HugeComponents", {3e19f, 3e19f, 0, 0}, false}),  // squared length overflows
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

TEST_F(AcousticHeadTest, NonFinitePositionIsRejectedAndTheOldPoseKept) {
  // Away from the identity on purpose: the refused poses below are the identity apart from one bad
  // component, so taking any part of them would alter the frames.
  const QNTransform old = Pose(AxisAngle(0, 1, 0, 30), Vd{1, 2, 3});
  ASSERT_EQ(head_.SetHeadpose(old), QNResult_Ok);
  const HeadFrames before = head_.GetFrames();
  for (int axis = 0; axis < 3; ++axis) {
    for (float bad : {kNaN, kInf, -kInf}) {
      // Built afresh each time, so each attempt has exactly one non-finite component: three axes
      // times three values make nine refusals.
      QNTransform pose = Pose(QNQuaternionf{0, 0, 0, 1}, QNVec3f{0, 0, 0});
      (axis == 0 ? pose.position.x : axis == 1 ? pose.position.y : pose.position.z) = bad;
      EXPECT_EQ(head_.SetHeadpose(pose), QNResult_InvalidParam) << "axis " << axis << " value " << bad;
      EXPECT_TRUE(SameBits(head_.GetFrames(), before));
    }
  }
  const QNTransform got = head_.GetHeadpose();
  EXPECT_NEAR(got.position.x, 1.0f, 1e-6f);
  EXPECT_NEAR(got.position.y, 2.0f, 1e-6f);
  EXPECT_NEAR(got.position.z, 3.0f, 1e-6f);
}

// ---- GetHeadpose -------------------------------------------------------------

TEST(AcousticHead, RandomUnitPosesRoundTrip) {
  RandomPoses random(12345);
  // GetHeadpose must return the pose that was set and not the head centre, hence the runs with and
  // without the adjustment.
  for (bool disable : {false, true}) {
    AcousticHead head;
    head.SetDisableHeadposeAdjustment(disable);
    // One head takes all 500 poses in turn, so anything left over from an earlier pose would show.
    for (int i = 0; i < 500; ++i) {
      const Qd q = random.Rotation();
      const Vd p = random.Position(50.0);
      ASSERT_EQ(head.SetHeadpose(Pose(q, p)), QNResult_Ok);
      const QNTransform got = head.GetHeadpose();
      ExpectSameRotation(got.rotation, q, 2e-6);
      // The allowance grows with the position because float spacing does: at p = (50, 50, 50) it
      // is 1e-6 * 151 = 1.51e-4, near the origin about 1e-6.
      const double tol = 1e-6 * (1.0 + std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z));
      EXPECT_NEAR(got.position.x, p.x, tol);
      EXPECT_NEAR(got.position.y, p.y, tol);
      EXPECT_NEAR(got.position.z, p.z, tol);
    }
  }
}

struct SignCase {
  const char* name;
  QNQuaternionf set;
  QNQuaternionf expected;
};

class HeadposeQuaternionSign : public ::testing::TestWithParam<SignCase> {};

// Each branch of the matrix-to-quaternion conversion returns its own
// component positive, so a quaternion may come back negated.
TEST_P(HeadposeQuaternionSign, BranchComponentIsPositive) {
  const SignCase& c = GetParam();
  AcousticHead head;
  ASSERT_EQ(head.SetHeadpose(Pose(c.set, QNVec3f{0, 0, 0})), QNResult_Ok);
  const QNQuaternionf got = head.GetHeadpose().rotation;
  // Compared component by component, since ExpectSameRotation accepts either sign and would hide
  // what is tested here.
  EXPECT_NEAR(got.x, c.expected.x, 1e-7);
  EXPECT_NEAR(got.y, c.expected.y, 1e-7);
  EXPECT_NEAR(got.z, c.expected.z, 1e-7);
  EXPECT_NEAR(got.w, c.expected.w, 1e-7);
}

// Half turns have w = 0, so the sign has to be settled by x, y or z, one in each case. In the
// negated quarter turn y and w are equally large, and both must come back positive.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadposeQuaternionSign,
    ::testing::Values(SignCase{"NegatedIdentity", {0, 0, 0, -1}, {0, 0, 0, 1}},
                      SignCase{"HalfTurnAboutX", {-1, 0, 0, 0}, {1, 0, 0, 0}},
                      SignCase{"HalfTurnAboutY", {0, -1, 0, 0}, {0, 1, 0, 0}},
                      SignCase{"HalfTurnAboutZ", {0, 0, -1, 0}, {0, 0, 1, 0}},
                      SignCase{"NegatedQuarterTurnAboutY", {0, -0.70710677f, 0, -0.70710677f},
                               {0, 0.70710677f, 0, 0.70710677f}}),
    [](const ::testing::TestParamInfo<SignCase>& info) { return std::string(info.param.name); });

// ---- Frames against quaternion maths -----------------------------------------

// Turning the head 90 degrees to the left (positive rotation about +y) makes
// the world's -x its ahead, and puts the world's ahead (-z) on its right.
TEST_F(AcousticHeadTest, QuarterYawTurnsWorldAheadToTheRight) {
  const Qd yaw = AxisAngle(0, 1, 0, 90);
  const Vd p{2, 0, 5};
  ASSERT_EQ(head_.SetDisableHeadposeAdjustment(true), QNResult_Ok);
  ASSERT_EQ(head_.SetHeadpose(Pose(yaw, p)), QNResult_Ok);
  // This matrix takes world coordinates into the head-pose frame. Rotate leaves out the
  // translation and suits directions; Apply includes it and suits points.
  const Mat m = head_.GetHeadposeToWorld();

  ExpectNear(m.Rotate(Vec3(0, 0, -1)), Vd{1, 0, 0}, 1e-6, "world ahead");
  ExpectNear(m.Rotate(Vec3(-1, 0, 0)), Vd{0, 0, -1}, 1e-6, "world left");
  // The point lies at offset (-1, 0, 0) from p, and the head looks along world -x, so it comes out
  // straight ahead at (0, 0, -1).
  ExpectNear(m.Apply(Vec3(1, 0, 5)), Vd{0, 0, -1}, 1e-6, "a point 1 m to the head's front");
  ExpectNear(m.Apply(Vec3(2, 0, 4)), Vd{1, 0, 0}, 1e-6, "a point 1 m world-ahead");
  // The same from the reference algebra: q* (w - p) q.
  ExpectNear(m.Apply(Vec3(2, 0, 4)), RotateBy(Conj(yaw), Sub(Vd{2, 0, 4}, p)), 1e-6, "reference");
  // Unadjusted, the ears turn with the head: the left ear now points to world +z.
  ExpectNear(head_.GetWorldToEarPositionLeft(), Add(p, RotateBy(yaw, kEarL)), 1e-6, "left ear");
  // A quarter turn about y sends (x, z) to (z, -x), so the left ear's x of -0.104973 becomes a
  // world z offset of +0.104973, just above the 0.1 asked for.
  EXPECT_GT(head_.GetWorldToEarPositionLeft().z, p.z + 0.1);
}

TEST(AcousticHead, FramesMatchQuaternionAlgebra) {
  RandomPoses random(777);
  for (bool adjusted : {true, false}) {
    AcousticHead head;
    head.SetDisableHeadposeAdjustment(!adjusted);
    for (int i = 0; i < 200; ++i) {
      const Qd q = random.Rotation();
      const Vd p = random.Position(10.0);
      ASSERT_EQ(head.SetHeadpose(Pose(q, p)), QNResult_Ok);
      const Qd qs = Stored(q);
      const Vd ps = Stored(p);
      // One copy supplies all matrices and both ears, so they belong to the same pose.
      const HeadFrames f = head.GetFrames();

      const Vd w = random.Position(20.0);
      const double tol = 1e-5;
      ExpectNear(f.headpose_to_world.Apply(Vec3(float(w.x), float(w.y), float(w.z))),
                 RotateBy(Conj(qs), Sub(Stored(w), ps)), tol, "world point in the head-pose frame");

      // A point away from the centre tests the rotation part as well as the translation.
      const Vd c = random.Position(1.0);
      const Vec3 cf(float(c.x), float(c.y), float(c.z));
      const Vd c_world = HeadCenterPointInWorld(qs, ps, Stored(c), adjusted);
      ExpectNear(f.world_to_head_center.Apply(cf), c_world, tol, "head-centre point in the world");
      // Applying both matrices in turn shows that they are inverses of each other.
      ExpectNear(f.head_center_to_world.Apply(f.world_to_head_center.Apply(cf)), Stored(c), tol, "round trip");
      ExpectNear(f.ear_left, HeadCenterPointInWorld(qs, ps, kEarL, adjusted), tol, "left ear");
      ExpectNear(f.ear_right, HeadCenterPointInWorld(qs, ps, kEarR, adjusted), tol, "right ear");

      // The ears stay 2 * 0.104973458 m apart whatever the pose.
      EXPECT_NEAR((f.ear_right - f.ear_left).Mag(), 2 * 0.104973458, 1e-6);
    }
  }
}

TEST(AcousticHead, HeadRelativePositionIsFromTheHeadCentreInWorldAxes) {
  RandomPoses random(99);
  AcousticHead head;
  for (int i = 0; i < 50; ++i) {
    const Qd q = random.Rotation();
    const Vd p = random.Position(10.0);
    ASSERT_EQ(head.SetHeadpose(Pose(q, p)), QNResult_Ok);
    const Vd centre = HeadCenterPointInWorld(Stored(q), Stored(p), Vd{0, 0, 0}, true);
    const Vec3 centre_f = head.GetWorldToHeadCenter().Translation();
    ExpectNear(centre_f, centre, 1e-5, "head centre");
    // The centre goes back in exactly as the head gave it, so the subtraction cancels completely
    // and zero can be asked for without a tolerance.
    const Vec3 zero = head.GetHeadRelativePosition(centre_f);
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
    // Not rotated into the head frame.
    ExpectNear(head.GetHeadRelativePosition(Vec3(1, 2, 3)), Sub(Vd{1, 2, 3}, centre), 1e-5, "offset");
  }
}

TEST(AcousticHead, HeadposeRelativeEarPositions) {
  // These are the ears minus the offset (0, 0.02, -0.12): y = 0.0093257 - 0.02 = -0.0106743 and z
  // = -0.0185096 + 0.12 = 0.1014904. The 10 degree tilt is not included, so they differ from the
  // ears at the identity pose, where y is -0.028136.
  const QNVec3f kLeft{-0.104973458f, -0.0106743351f, 0.101490356f};
  const QNVec3f kRight{0.104973458f, -0.0106743351f, 0.101490356f};
  // Either output may be null, but not both. The value 9 is far from the results, so an output
  // left unwritten is noticed.
  QNVec3f left{9, 9, 9}, right{9, 9, 9};
  EXPECT_EQ(AcousticHead::GetHeadposeRelativeEarPositions(nullptr, nullptr), QNResult_InvalidParam);

  EXPECT_EQ(AcousticHead::GetHeadposeRelativeEarPositions(nullptr, &right), QNResult_Ok);
  EXPECT_EQ(std::memcmp(&right, &kRight, sizeof right), 0);

  EXPECT_EQ(AcousticHead::GetHeadposeRelativeEarPositions(&left, nullptr), QNResult_Ok);
  EXPECT_EQ(std::memcmp(&left, &kLeft, sizeof left), 0);

  // Refilled, since both already hold the right values and would otherwise pass without being
  // written.
  left = right = QNVec3f{9, 9, 9};
  EXPECT_EQ(AcousticHead::GetHeadposeRelativeEarPositions(&left, &right), QNResult_Ok);
  EXPECT_EQ(std::memcmp(&left, &kLeft, sizeof left), 0);
  EXPECT_EQ(std::memcmp(&right, &kRight, sizeof right), 0);
}

// ---- Mat ---------------------------------------------------------------------

TEST(Mat, ProductAppliesRightThenLeft) {
  // A translation by +x and a quarter turn about z do not commute.
  const Mat shift{{{1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  const Mat turn{{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}}};
  Mat a = shift;
  Mat& ref = (a *= turn);
  // The operator changes its left side in place and returns that same object, which is why the
  // loop below copies x before multiplying.
  EXPECT_EQ(&ref, &a);
  // The turn takes (1, 0, 0) to (0, 1, 0), then the shift makes it (1, 1, 0). Whole numbers leave
  // no rounding, so the tolerance is zero.
  ExpectNear(a.Apply(Vec3(1, 0, 0)), Vd{1, 1, 0}, 0.0, "shift after turn");
  Mat b = turn;
  b *= shift;
  // In the other order the shift gives (2, 0, 0) and the turn (0, 2, 0).
  ExpectNear(b.Apply(Vec3(1, 0, 0)), Vd{0, 2, 0}, 0.0, "turn after shift");

  RandomPoses random(4242);
  for (int i = 0; i < 100; ++i) {
    const Qd qx = random.Rotation(), qy = random.Rotation();
    const Vd tx = random.Position(5), ty = random.Position(5);
    // RotationMatrix leaves the translation at zero; the loop below writes it into column 3 to
    // make a full rigid transform.
    Mat x = RotationMatrix(Pose(qx, tx).rotation);
    Mat y = RotationMatrix(Pose(qy, ty).rotation);
    for (int r = 0; r < 3; ++r) {
      x.m[r][3] = float(r == 0 ? tx.x : r == 1 ? tx.y : tx.z);
      y.m[r][3] = float(r == 0 ? ty.x : r == 1 ? ty.y : ty.z);
    }
    const Vec3 pt(1.5f, -2.0f, 0.25f);
    Mat xy = x;
    xy *= y;
    const Vec3 expected = x.Apply(y.Apply(pt));
    ExpectNear(xy.Apply(pt), ToVd(expected), 1e-5, "composition");
    // Against the quaternion algebra: qx (qy p qy* + ty) qx* + tx.
    ExpectNear(xy.Apply(pt), Add(RotateBy(Stored(qx), Add(RotateBy(Stored(qy), ToVd(pt)), Stored(ty))), Stored(tx)),
               1e-5, "reference");

    Mat id = x.RigidInverse();
    id *= x;
    // Rotation and translation must both cancel for this to be the identity.
    ExpectMatNear(id, Mat::Identity().m, 1e-6, "inverse times transform");
  }
}

TEST(Mat, RotationMatrixRotatesLikeTheQuaternion) {
  RandomPoses random(31);
  for (int i = 0; i < 200; ++i) {
    const Qd q = random.Rotation();
    const Mat r = RotationMatrix(Pose(q, Vd{0, 0, 0}).rotation);
    const Vd v = random.Position(3.0);
    ExpectNear(r.Rotate(Vec3(float(v.x), float(v.y), float(v.z))), RotateBy(Stored(q), Stored(v)), 1e-5, "rotation");
    EXPECT_EQ(r.m[0][3], 0.0f);
  }
  // An all-zero quaternion is treated as no rotation and gives exactly the identity.
  ExpectIdentity(RotationMatrix(QNQuaternionf{0, 0, 0, 0}), "zero quaternion");
}

// ---- Ambisonic source rotation -----------------------------------------------

AmbisonicSourceProperties Ambisonic(bool head_relative, const QNQuaternionf& rotation) {
  AmbisonicSourceProperties p;
  p.head_relative = head_relative;
  p.rotation = rotation;
  return p;
}

TEST_F(AcousticHeadTest, HeadRelativeAmbisonicRotationIsTheInverse) {
  QNQuaternionf out{};
  // A head-relative field depends on its own rotation alone. The result is the conjugate, so +90
  // degrees about y becomes -90: y changes sign and w stays.
  ASSERT_EQ(CalculateAmbisonicSourceRotation(head_, Ambisonic(true, {0, 0.70710677f, 0, 0.70710677f}), &out),
            QNResult_Ok);
  EXPECT_NEAR(out.x, 0.0f, 1e-7);
  EXPECT_NEAR(out.y, -0.70710677f, 1e-7);
  EXPECT_NEAR(out.z, 0.0f, 1e-7);
  EXPECT_NEAR(out.w, 0.70710677f, 1e-7);

  // An all-zero rotation counts as none.
  ASSERT_EQ(CalculateAmbisonicSourceRotation(head_, Ambisonic(true, {0, 0, 0, 0}), &out), QNResult_Ok);
  EXPECT_EQ(out.x, 0.0f);
  EXPECT_EQ(out.y, 0.0f);
  EXPECT_EQ(out.z, 0.0f);
  EXPECT_EQ(out.w, 1.0f);

  // Independent of the head pose.
  RandomPoses random(5);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(head_.SetHeadpose(Pose(random.Rotation(), random.Position(3))), QNResult_Ok);
    const Qd r = random.Rotation();
    ASSERT_EQ(CalculateAmbisonicSourceRotation(head_, Ambisonic(true, Pose(r, Vd{}).rotation), &out), QNResult_Ok);
    ExpectSameRotation(out, Conj(r), 2e-6);
  }
}

TEST(AcousticHead, WorldLockedAmbisonicRotationFollowsTheHeadCentre) {
  RandomPoses random(2024);
  // The tilt goes on the right in Mul, so it acts first and the pose turns the result. With an
  // identity pose and an unrotated field, the expected output is the tilt itself, {0.0872, 0, 0,
  // 0.9962}.
  const Qd tilt = AxisAngle(1, 0, 0, 10.0);
  for (bool adjusted : {true, false}) {
    AcousticHead head;
    head.SetDisableHeadposeAdjustment(!adjusted);
    for (int i = 0; i < 100; ++i) {
      const Qd q = random.Rotation();
      ASSERT_EQ(head.SetHeadpose(Pose(q, random.Position(5))), QNResult_Ok);
      // The head-centre frame's rotation in the world.
      const Qd centre = adjusted ? Mul(Stored(q), tilt) : Stored(q);

      QNQuaternionf out{};
      ASSERT_EQ(CalculateAmbisonicSourceRotation(head, Ambisonic(false, {0, 0, 0, 1}), &out), QNResult_Ok);
      ExpectSameRotation(out, centre, 3e-6);

      // A rotated field: the field's rotation undone, then the head centre's.
      const Qd r = random.Rotation();
      ASSERT_EQ(CalculateAmbisonicSourceRotation(head, Ambisonic(false, Pose(r, Vd{}).rotation), &out), QNResult_Ok);
      ExpectSameRotation(out, Mul(Conj(Stored(r)), centre), 3e-6);

      // The frames overload gives the same from one snapshot.
      QNQuaternionf from_frames{};
      ASSERT_EQ(CalculateAmbisonicSourceRotation(head.GetFrames(), Ambisonic(false, Pose(r, Vd{}).rotation),
                                                 &from_frames),
                QNResult_Ok);
      // Compared bit for bit, because the head has not moved in between and both calls start from
      // the same frames.
      EXPECT_EQ(std::memcmp(&from_frames, &out, sizeof out), 0);
    }
  }
}

TEST_F(AcousticHeadTest, AmbisonicRotationRejectsNullOutput) {
  EXPECT_EQ(CalculateAmbisonicSourceRotation(head_, Ambisonic(false, {0, 0, 0, 1}), nullptr), QNResult_InvalidParam);
  EXPECT_EQ(CalculateAmbisonicSourceRotation(head_, Ambisonic(true, {0, 0, 0, 1}), nullptr), QNResult_InvalidParam);
  EXPECT_EQ(CalculateAmbisonicSourceRotation(head_.GetFrames(), Ambisonic(false, {0, 0, 0, 1}), nullptr),
            QNResult_InvalidParam);
}

// A random valid pose: a unit quaternion and a position within 10 m.
QNTransform RandomPose(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  float x, y, z, w, n;
  // Near-zero draws are thrown away: dividing by a tiny length would magnify rounding, and a zero
  // length would give NaN.
  do {
    x = u(rng), y = u(rng), z = u(rng), w = u(rng);
    n = std::sqrt(x * x + y * y + z * z + w * w);
  } while (n < 0.1f);
  return QNTransform{{x / n, y / n, z / n, w / n}, {10.0f * u(rng), 10.0f * u(rng), 10.0f * u(rng)}};
}

// A refresh leaves the caller's frames alone only while no pose has been
// published since it read them: after any number of new poses (one, two, so
// that the other slot and then the same slot again were written, or three)
// and adjustment switches, the refreshed frames are the current ones bit for
// bit.
TEST(AcousticHead, RefreshedFramesAreTheCurrentFramesAfterAnyPublication) {
  std::mt19937 rng(11);
  AcousticHead head;
  HeadFrames frames{};
  AcousticHead::FrameStamp stamp;
  head.RefreshFrames(&frames, &stamp);
  {
    const HeadFrames current = head.GetFrames();
    EXPECT_EQ(std::memcmp(&frames, &current, sizeof frames), 0) << "a default stamp names no copy";
  }
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The cycle 0, 1, 2, 3 covers an unchanged head as well as each number of publications; 400
    // rounds give every case 100 times.
    const int poses = round % 4;
    for (int i = 0; i < poses; ++i) {
      // About one pose in three follows a flag change, which reaches the frames through that pose.
      if (rng() % 3 == 0) head.SetDisableHeadposeAdjustment(rng() % 2 == 0);
      ASSERT_EQ(head.SetHeadpose(RandomPose(rng)), QNResult_Ok);
    }
    // A refused pose publishes nothing.
    if (round % 7 == 0) {
      // Only x is bad. In rounds divisible by 28, such as 0 and 28, this is the only pose offered,
      // and the stamp must stay as it was.
      EXPECT_EQ(head.SetHeadpose(QNTransform{{0, 0, 0, 1}, {kNaN, 0, 0}}), QNResult_InvalidParam);
    }
    const AcousticHead::FrameStamp before = stamp;
    head.RefreshFrames(&frames, &stamp);
    const HeadFrames current = head.GetFrames();
    ASSERT_EQ(std::memcmp(&frames, &current, sizeof frames), 0);
    // The stamp has to move exactly when a pose was published. If it stayed behind, a later
    // refresh would keep old frames.
    EXPECT_EQ(poses == 0, before.slot == stamp.slot && before.sequence == stamp.sequence);
    if (poses == 0) continue;
    // With the stamp of the copy that is current, the frames are not touched.
    HeadFrames marked = current;
    // No pose here can produce this value, as positions stay within 10 m. It survives only if the
    // refresh copies nothing.
    marked.ear_left.x = 1234.5f;
    head.RefreshFrames(&marked, &stamp);
    EXPECT_EQ(marked.ear_left.x, 1234.5f);
    head.RefreshFrames(&frames, &stamp);
  }
}

}  // namespace
