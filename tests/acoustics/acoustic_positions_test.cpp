/*
 * Checks the point queries of AcousticPositions: whether a point lies in a shape, and which
 * transmission, reflectivity and resonator hold at a point of an AcousticModel. Small builders
 * make shapes and elements, each with just the fields a query should read or ignore, and the tests
 * run a query and compare its result with values worked out by hand. Failure tests fill the output
 * with marker values first, so that a result code and an untouched output are checked together.
 * Trace and error lines reach the tests through a log callback that appends to one global list,
 * which has to be cleared between steps whose lines are counted.
 */
#include "acoustics/acoustic_positions.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/plugin_logging.h"

namespace {
using namespace Ondrel::KIV3;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Kept in double so that AxisAngle does its trigonometry in double and rounds to float once, at
// the end.
constexpr double kPi = 3.14159265358979323846;

// One delivered log line. The text is an owned copy, so it stays readable after the logger's
// buffer is gone, and the level is held as a plain int for comparison in AtLevel.
struct LogLine {
  int level;
  std::string text;
};
// Global because the log callback is a plain function with no context argument to carry a list. It
// has no lock: the tests here run their queries on the test's own thread.
std::vector<LogLine> g_log;
void CaptureLog(PluginLogLevel level, const char* text) { g_log.push_back({level, text}); }

// Routes plugin log lines into g_log for the life of the object. Since the list, the callback and
// the threshold are all process-wide, two of these must not overlap: the first to go would
// unregister the callback the other still relies on. Captured lines stay in g_log after
// destruction, until the next constructor clears them.
class LogCapture {
 public:
  // The threshold decides which lines are delivered at all: the tests below see Debug lines at 4
  // and none at 3.
  explicit LogCapture(int threshold = 5) {
    // Cleared before the callback is registered, so that lines left by an earlier test are not
    // counted in this one.
    g_log.clear();
    SetPluginLogLevel(threshold);
    RegisterLogCallback(&CaptureLog);
  }
  // Puts the threshold back to 5, the constructor's default, and not to whatever value was set
  // before the object was made.
  ~LogCapture() {
    RegisterLogCallback(nullptr);
    SetPluginLogLevel(5);
  }
  // Returns copies in order of arrival, so the result outlives a later g_log.clear(). Being
  // static, it reads whatever g_log holds, with or without a living LogCapture.
  static std::vector<std::string> AtLevel(int level) {
    std::vector<std::string> out;
    // Lines of other levels are skipped and not treated as errors; a test that wants no lines
    // whatsoever has to look at g_log itself.
    for (const LogLine& l : g_log)
      if (l.level == level) out.push_back(l.text);
    return out;
  }
};

// Quaternion of a rotation by angle (radians) about a unit axis.
QNQuaternionf AxisAngle(double ax, double ay, double az, double angle) {
  // A quaternion carries half the angle: 90 degrees about x gives x = sin 45 = 0.7071 and w = cos
  // 45 = 0.7071. The axis must have length 1, or the result is not a unit quaternion and ToWorld
  // would scale as well as turn.
  const double s = std::sin(angle / 2);
  return QNQuaternionf{static_cast<float>(ax * s), static_cast<float>(ay * s), static_cast<float>(az * s),
                       static_cast<float>(std::cos(angle / 2))};
}

// A local point of an element placed by (q, c), taken into the world with the
// quaternion rotation v' = v + 2w (q x v) + 2 q x (q x v), in double.
QNVec3f ToWorld(const QNQuaternionf& q, const QNVec3f& c, const QNVec3f& l) {
  // Widened first so that rounding happens just in the final casts; points close to a surface then
  // stay on their intended side. With 30 degrees about z and c = (1, 2, 3), the local point (1.8,
  // 0.2, 0.1) turns to (1.459, 1.073, 0.1) and lands at (2.459, 3.073, 3.1).
  const double qx = q.x, qy = q.y, qz = q.z, w = q.w;
  const double vx = l.x, vy = l.y, vz = l.z;
  const double tx = qy * vz - qz * vy, ty = qz * vx - qx * vz, tz = qx * vy - qy * vx;  // q x v
  const double ux = qy * tz - qz * ty, uy = qz * tx - qx * tz, uz = qx * ty - qy * tx;  // q x (q x v)
  return QNVec3f{static_cast<float>(vx + 2 * w * tx + 2 * ux + c.x), static_cast<float>(vy + 2 * w * ty + 2 * uy + c.y),
                 static_cast<float>(vz + 2 * w * tz + 2 * uz + c.z)};
}

// Takes the position before the rotation, the reverse of QNTransform's field order. The defaults
// leave the shape unturned at the origin.
AcousticGeometry Geometry(GeometryPrimitive p, QNVec3f dims, QNVec3f pos = {0, 0, 0},
                          QNQuaternionf rot = kIdentityQuaternion) {
  AcousticGeometry g;
  g.primitive = p;
  g.Dimensions = dims;
  g.transform = QNTransform{rot, pos};
  return g;
}

// Text for failure messages. It prints six decimals, so two points that differ by less can look
// the same.
std::string Str(const QNVec3f& v) {
  return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

// ---- Point tests ---------------------------------------------------------------

TEST(AcousticPositionsGeometry, PrimitiveByPointTable) {
  using P = GeometryPrimitive;
  // Away from the origin, so that a query that ignored the position would fail: (2, 2, 3) is on
  // the +x face of the 2 x 4 x 6 box here, but outside the same box centred on the origin. The
  // whole numbers are exact in float, which lets the surface cases land exactly on the surface.
  const QNVec3f c{1, 2, 3};
  const QNQuaternionf rot30z = AxisAngle(0, 0, 1, kPi / 6);
  const QNQuaternionf rot90x = AxisAngle(1, 0, 0, kPi / 2);
  const QNVec3f cr{-2, 0.5f, 4};
  // One shape, one point and the expected answer; the name in the first field goes into each
  // failure message, as the cases share one loop.
  struct Case {
    const char* what;
    AcousticGeometry geometry;
    QNVec3f point;
    bool inside;
  };
  // Boundary rules differ by shape. Box faces, ellipsoid surfaces and the curved side of a
  // cylinder count as inside, but the flat ends of a cylinder do not. A box may have zero
  // thickness, while a round shape with a zero diameter holds nothing. Near a corner the ellipsoid
  // sum decides: (1.9, 3.9, 5.9) is (0.9, 1.9, 2.9) from the centre, and 0.81 + 0.90 + 0.93
  // exceeds 1. The capsule point at y = 2 lies on the excluded end of its middle cylinder, so the
  // cap has to accept it.
  const Case cases[] = {
      // Box 2 x 4 x 6 centred on (1, 2, 3): the dimensions are full sizes.
      {"box centre", Geometry(P::Box, {2, 4, 6}, c), {1, 2, 3}, true},
      {"box on +x face", Geometry(P::Box, {2, 4, 6}, c), {2, 2, 3}, true},
      {"box on -y face", Geometry(P::Box, {2, 4, 6}, c), {1, 0, 3}, true},
      {"box on a corner", Geometry(P::Box, {2, 4, 6}, c), {2, 4, 6}, true},
      {"box just past +x face", Geometry(P::Box, {2, 4, 6}, c), {2.01f, 2, 3}, false},
      {"box past z", Geometry(P::Box, {2, 4, 6}, c), {1, 2, 6.5f}, false},
      {"box at the world origin (not its centre)", Geometry(P::Box, {2, 4, 6}, c), {0, 0, 0}, true},
      {"box flat in z: on the mid-plane", Geometry(P::Box, {1, 1, 0}), {0.2f, 0.3f, 0}, true},
      {"box flat in z: off the mid-plane", Geometry(P::Box, {1, 1, 0}), {0, 0, 0.001f}, false},
      {"plate on a face", Geometry(P::Plate, {2, 0.1f, 2}, c), {1, 2.05f, 3}, true},
      {"plate past a face", Geometry(P::Plate, {2, 0.1f, 2}, c), {1, 2.06f, 3}, false},
      {"plate corner", Geometry(P::Plate, {2, 0.1f, 2}, c), {1.99f, 2, 3.99f}, true},
      // Sphere: an ellipsoid with diameters 2, 4, 6.
      {"sphere centre", Geometry(P::Sphere, {2, 4, 6}, c), {1, 2, 3}, true},
      {"sphere surface x", Geometry(P::Sphere, {2, 4, 6}, c), {2, 2, 3}, true},
      {"sphere surface y", Geometry(P::Sphere, {2, 4, 6}, c), {1, 0, 3}, true},
      {"sphere surface z", Geometry(P::Sphere, {2, 4, 6}, c), {1, 2, 6}, true},
      {"sphere just past x", Geometry(P::Sphere, {2, 4, 6}, c), {2.01f, 2, 3}, false},
      {"sphere: box corner region is outside", Geometry(P::Sphere, {2, 4, 6}, c), {1.9f, 3.9f, 5.9f}, false},
      {"sphere inside off-axis", Geometry(P::Sphere, {2, 4, 6}, c), {1.5f, 3, 4}, true},
      {"sphere with a zero diameter: not even its centre", Geometry(P::Sphere, {0, 1, 1}), {0, 0, 0}, false},
      // Cylinder: axis along local y, diameters 2 (x) and 2 (z), height 4.
      {"cylinder centre", Geometry(P::Cylinder, {2, 4, 2}), {0, 0, 0}, true},
      {"cylinder side surface", Geometry(P::Cylinder, {2, 4, 2}), {1, 0, 0}, true},
      {"cylinder side surface z", Geometry(P::Cylinder, {2, 4, 2}), {0, 1.5f, -1}, true},
      {"cylinder on the top cap", Geometry(P::Cylinder, {2, 4, 2}), {0, 2, 0}, false},
      {"cylinder on the bottom cap", Geometry(P::Cylinder, {2, 4, 2}), {0.3f, -2, 0.3f}, false},
      {"cylinder just below the cap", Geometry(P::Cylinder, {2, 4, 2}), {0, 1.99f, 0}, true},
      {"cylinder: box corner region is outside", Geometry(P::Cylinder, {2, 4, 2}), {0.8f, 0, 0.8f}, false},
      {"cylinder elliptic section", Geometry(P::Cylinder, {4, 1, 1}), {1.9f, 0, 0}, true},
      {"cylinder elliptic section, narrow axis", Geometry(P::Cylinder, {4, 1, 1}), {0, 0, 0.6f}, false},
      {"cylinder with zero diameter", Geometry(P::Cylinder, {1, 1, 0}), {0, 0, 0}, false},
      {"circular plate on the cap", Geometry(P::CircularPlate, {2, 0.2f, 2}), {0, 0.1f, 0}, false},
      {"circular plate inside near the rim", Geometry(P::CircularPlate, {2, 0.2f, 2}), {0, 0.05f, 0.99f}, true},
      {"circular plate past the rim", Geometry(P::CircularPlate, {2, 0.2f, 2}), {0, 0, 1.01f}, false},
      // Capsule 2 x 6 x 2: r = 1, a cylinder of height 4 and two caps of height 1.
      {"capsule centre", Geometry(P::Capsule, {2, 6, 2}), {0, 0, 0}, true},
      {"capsule top tip", Geometry(P::Capsule, {2, 6, 2}), {0, 3, 0}, true},
      {"capsule bottom tip", Geometry(P::Capsule, {2, 6, 2}), {0, -3, 0}, true},
      {"capsule past the tip", Geometry(P::Capsule, {2, 6, 2}), {0, 3.01f, 0}, false},
      {"capsule side", Geometry(P::Capsule, {2, 6, 2}), {1, 0, 0}, true},
      {"capsule in a cap near the seam", Geometry(P::Capsule, {2, 6, 2}), {0.99f, 2, 0}, true},
      {"capsule: outside the cap", Geometry(P::Capsule, {2, 6, 2}), {1, 2.5f, 0}, false},
      {"capsule: bounding-box corner", Geometry(P::Capsule, {2, 6, 2}), {0.9f, 2.9f, 0}, false},
      // Capsule shorter than wide: r = Dy/2, no cylinder part, an ellipsoid.
      {"short capsule inside", Geometry(P::Capsule, {2, 1, 2}), {0.8f, 0.25f, 0}, true},
      {"short capsule top surface", Geometry(P::Capsule, {2, 1, 2}), {0, 0.5f, 0}, true},
      {"short capsule: no straight side", Geometry(P::Capsule, {2, 1, 2}), {0.99f, 0.2f, 0}, false},
      {"capsule with zero width", Geometry(P::Capsule, {0, 2, 1}), {0, 0, 0}, false},
      // Rotated frames: the point is taken back with the inverse rotation. A
      // long thin box turned 30 degrees about z; the wrong direction of turn
      // would put these points 60 degrees off the box's axis.
      {"box turned 30 deg: along its axis", Geometry(P::Box, {4, 0.5f, 0.5f}, c, rot30z),
       ToWorld(rot30z, c, {1.8f, 0.2f, 0.1f}), true},
      {"box turned 30 deg: just off its side", Geometry(P::Box, {4, 0.5f, 0.5f}, c, rot30z),
       ToWorld(rot30z, c, {1.8f, 0.3f, 0}), false},
      {"box turned 30 deg: along the unturned axis", Geometry(P::Box, {4, 0.5f, 0.5f}, c, rot30z),
       QNVec3f{c.x + 1.8f, c.y + 0.2f, c.z}, false},
      {"box turned 30 deg: along the counter-turned axis", Geometry(P::Box, {4, 0.5f, 0.5f}, c, rot30z),
       ToWorld(AxisAngle(0, 0, 1, -kPi / 6), c, {1.8f, 0.2f, 0}), false},
      // A cylinder turned 90 degrees about x stands along world z.
      {"cylinder turned onto z: along z", Geometry(P::Cylinder, {1, 4, 1}, cr, rot90x), {cr.x, cr.y, cr.z + 1.9f},
       true},
      {"cylinder turned onto z: along y", Geometry(P::Cylinder, {1, 4, 1}, cr, rot90x), {cr.x, cr.y + 1.9f, cr.z},
       false},
      {"capsule turned onto z: tip", Geometry(P::Capsule, {1, 4, 1}, cr, rot90x), {cr.x, cr.y, cr.z - 1.99f}, true},
  };
  for (const Case& k : cases) {
    // Starts as the opposite of the expected answer, so a call that returned Ok without writing
    // would fail the case.
    bool inside = !k.inside;
    EXPECT_EQ(AcousticPositions::IsPositionInAcousticGeometry(k.geometry, k.point, &inside), QNResult_Ok) << k.what;
    EXPECT_EQ(inside, k.inside) << k.what << " at " << Str(k.point);
  }
}

// The box is 100 wide around the origin and the other two coordinates are 0, so the bad coordinate
// alone is the ground for refusal.
TEST(AcousticPositionsGeometry, NonFinitePositionIsInvalid) {
  const AcousticGeometry g = Geometry(GeometryPrimitive::Box, {100, 100, 100});
  // Each axis is tried with NaN and with an infinity, so a check that skipped one coordinate would
  // be caught.
  const QNVec3f points[] = {{kNaN, 0, 0}, {0, kNaN, 0}, {0, 0, kNaN}, {kInf, 0, 0}, {0, -kInf, 0}, {0, 0, kInf}};
  for (const QNVec3f& p : points) {
    // True, because an ordinary comparison with NaN or infinity would end in false; a write of
    // that answer would show.
    bool inside = true;
    EXPECT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, p, &inside), QNResult_InvalidParam) << Str(p);
    EXPECT_TRUE(inside) << "left unwritten";
  }
}

// A null output counts as nothing to do and not as an error. The transmission and reflectivity
// queries further down differ: they return InvalidParam for it.
TEST(AcousticPositionsGeometry, NullInsideDoesNothing) {
  const AcousticGeometry g = Geometry(GeometryPrimitive::Sphere, {1, 1, 1});
  EXPECT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, QNVec3f{0, 0, 0}, nullptr), QNResult_Ok);
  // Even a position that would be rejected: the missing output comes first.
  EXPECT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, QNVec3f{kNaN, 0, 0}, nullptr), QNResult_Ok);
  // Calls the per-shape template directly, past the switch on the primitive, to show that it
  // accepts a null output by itself. The capsule is the shape that passes its output on to
  // sub-tests.
  EXPECT_EQ(AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Capsule>({1, 2, 1}, g.transform,
                                                                                  QNVec3f{0, 0, 0}, nullptr),
            QNResult_Ok);
}

TEST(AcousticPositionsGeometry, UnknownPrimitiveFailsAndLogs) {
  LogCapture log;
  // Includes a negative value because the message prints the primitive as unsigned: -1 must appear
  // as 4294967295.
  const int32_t values[] = {6, 7, -1, 1000};
  for (int32_t v : values) {
    // Emptied for each value, or the count of one error below would fail from the second round on.
    g_log.clear();
    AcousticGeometry g = Geometry(GeometryPrimitive::Box, {10, 10, 10});
    g.primitive = static_cast<GeometryPrimitive>(v);
    bool inside = true;
    // The point is the centre of the shape, so falling back to a box test would return Ok instead
    // of the failure code.
    EXPECT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, QNVec3f{0, 0, 0}, &inside),
              QNResult_UnspecifiedFailure)
        << v;
    EXPECT_TRUE(inside) << "left unwritten for " << v;
    const std::vector<std::string> errors = LogCapture::AtLevel(Error);
    ASSERT_EQ(errors.size(), 1u) << v;
    // Compared word for word, including the AcousticCalculator prefix, which differs from the
    // class called here. Rewording the message means changing this test and the transmission
    // failure test too.
    EXPECT_EQ(errors[0], "AcousticCalculator::IsPositionInAcousticGeometry unrecognized primitive: " +
                             std::to_string(static_cast<uint32_t>(v)));
  }
}

// Builds the trace line expected from one bounds test: dimensions, rotation as x, y, z, w,
// position, point, then the address of the output. The pointer is printed and not read. It goes
// through an integer and %llx because the form that %p prints depends on the platform.
std::string BoundsLine(const char* name, const QNVec3f& d, const QNTransform& t, const QNVec3f& p, const bool* inside) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "AcousticCalculator::IsPositionInRoomPrimitive<%s>(Dimensions(%f, %f, %f), Transform(%f, %f, %f, %f),"
                "(%f, %f, %f); Point: (%f,%f,%f), 0x%llx)",
                name, d.x, d.y, d.z, t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w, t.position.x,
                t.position.y, t.position.z, p.x, p.y, p.z,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(inside)));
  return buf;
}

TEST(AcousticPositionsGeometry, TraceLinesAtDebugLevel) {
  // 4 is enough for Debug lines to be delivered; the next test shows that 3 is not.
  LogCapture log(4);
  // Position, point and dimensions together use the digits 1 to 9 once each, so two swapped fields
  // cannot give the same line.
  const QNTransform t{QNQuaternionf{0, 0, 0, 1}, QNVec3f{4, 5, 6}};
  const QNVec3f p{7, 8, 9};
  bool inside = false;

  AcousticGeometry g{GeometryPrimitive::Box, t, QNVec3f{1, 2, 3}};
  ASSERT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, p, &inside), QNResult_Ok);
  std::vector<std::string> lines = LogCapture::AtLevel(Debug);
  ASSERT_EQ(lines.size(), 1u);
  char address[32];
  // The line ends with the caller's own pointer, so the expected text has to be made at run time
  // from the address of this variable.
  std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&inside)));
  // Spelled out instead of built with BoundsLine, so the format is checked once against plain text
  // before the helper is relied on below.
  EXPECT_EQ(lines[0], std::string("AcousticCalculator::IsPositionInRoomPrimitive<Box>(Dimensions(1.000000, 2.000000, "
                                  "3.000000), Transform(0.000000, 0.000000, 0.000000, 1.000000),(4.000000, 5.000000, "
                                  "6.000000); Point: (7.000000,8.000000,9.000000), ") +
                          address + ")");

  // A plate announces itself, then is tested as a box.
  g_log.clear();
  // Only the primitive changes; the second line must therefore carry the same dimensions,
  // transform and output pointer under the name Box.
  g.primitive = GeometryPrimitive::Plate;
  ASSERT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, p, &inside), QNResult_Ok);
  lines = LogCapture::AtLevel(Debug);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "AcousticCalculator::IsPositionInRoomPrimitive<Plate>");
  EXPECT_EQ(lines[1], BoundsLine("Box", g.Dimensions, t, p, &inside));

  g_log.clear();
  // Same pattern as the plate, but handed on to the cylinder test, which is why its flat ends are
  // outside in the table above.
  g.primitive = GeometryPrimitive::CircularPlate;
  ASSERT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, p, &inside), QNResult_Ok);
  lines = LogCapture::AtLevel(Debug);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "AcousticCalculator::IsPositionInRoomPrimitive<CircularPlate>");
  EXPECT_EQ(lines[1], BoundsLine("Cylinder", g.Dimensions, t, p, &inside));

  g_log.clear();
  // A sphere is tested directly, without a header line of its own, hence one line and not two.
  g.primitive = GeometryPrimitive::Sphere;
  ASSERT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, p, &inside), QNResult_Ok);
  lines = LogCapture::AtLevel(Debug);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], BoundsLine("Sphere", g.Dimensions, t, p, &inside));

  // A capsule (2 x 6 x 2, r = 1) at a point in its lower cap: the header, then
  // its sub-tests on the local point with identity frames: the middle
  // cylinder, the top cap, the bottom cap.
  g_log.clear();
  // The sub-shapes follow from these sizes: r = 2 / 2 = 1, the middle cylinder is 6 - 2 * 1 = 4
  // high, and the caps are 2 x 2 x 2 ellipsoids centred at y = 2 and y = -2.
  const AcousticGeometry capsule{GeometryPrimitive::Capsule, t, QNVec3f{2, 6, 2}};
  // Chosen so that all three sub-tests run. Relative to the capsule's centre it is (0, -2.5, 0):
  // past the cylinder's half height of 2, 4.5 from the top cap's centre, and 0.5 from the bottom
  // cap's centre, where it is found at last. A point in the cylinder would not show this whole
  // sequence.
  const QNVec3f q{4, 5 - 2.5f, 6};
  const QNVec3f local{0, -2.5f, 0};
  ASSERT_EQ(AcousticPositions::IsPositionInAcousticGeometry(capsule, q, &inside), QNResult_Ok);
  EXPECT_TRUE(inside);
  lines = LogCapture::AtLevel(Debug);
  ASSERT_EQ(lines.size(), 4u);
  const QNQuaternionf id{0, 0, 0, 1};
  EXPECT_EQ(lines[0], "AcousticCalculator::IsPositionInRoomPrimitive<Capsule>");
  // The sub-tests write to the caller's variable, so its address appears in each of these lines,
  // while the transform is the sub-shape's and not the capsule's.
  EXPECT_EQ(lines[1], BoundsLine("Cylinder", {2, 4, 2}, QNTransform{id, {0, 0, 0}}, local, &inside));
  EXPECT_EQ(lines[2], BoundsLine("Sphere", {2, 2, 2}, QNTransform{id, {0, 2, 0}}, local, &inside));
  EXPECT_EQ(lines[3], BoundsLine("Sphere", {2, 2, 2}, QNTransform{id, {0, -2, 0}}, local, &inside));

  // Beyond the tips the capsule stops before any sub-test.
  g_log.clear();
  // Local y is 9 - 5 = 4, beyond the half height of 3, so the header is the one line logged.
  ASSERT_EQ(AcousticPositions::IsPositionInAcousticGeometry(capsule, QNVec3f{4, 9, 6}, &inside), QNResult_Ok);
  EXPECT_FALSE(inside);
  EXPECT_EQ(LogCapture::AtLevel(Debug).size(), 1u);
}

// Tracing must not affect the answer: the capsule and local point match the traced case above, and
// the result is still true. The whole list has to be empty, not just its Debug lines.
TEST(AcousticPositionsGeometry, NoTraceBelowDebugThreshold) {
  LogCapture log(3);
  bool inside = false;
  const AcousticGeometry g = Geometry(GeometryPrimitive::Capsule, {2, 6, 2});
  ASSERT_EQ(AcousticPositions::IsPositionInAcousticGeometry(g, QNVec3f{0, -2.5f, 0}, &inside), QNResult_Ok);
  EXPECT_TRUE(inside);
  EXPECT_TRUE(g_log.empty());
}

// ---- Transmission --------------------------------------------------------------

constexpr MultibandLevel kModelDefault{0.3f, 0.6f, 0.9f, 0.4f};
// Within half size 1 of kAround on each axis, and nearly 10 away from the centre of kElsewhere,
// whose radius is 0.5. Tests rely on both, so moving it changes which elements apply.
const QNVec3f kProbe{0.25f, -0.5f, 0.75f};
const AcousticGeometry kAround = Geometry(GeometryPrimitive::Box, {2, 2, 2});                 // contains kProbe
const AcousticGeometry kElsewhere = Geometry(GeometryPrimitive::Sphere, {1, 1, 1}, {10, 0, 0});  // does not

// Also used to fill the feature lists and maps, so an AcousticBody has to be usable as an
// AcousticFeature. Collision sound fields keep their defaults.
AcousticBody Solid(const AcousticGeometry& g, bool active, MultibandLevel t) {
  AcousticBody b;
  b.geometry = g;
  b.transmissionActive = active;
  b.transmission = t;
  return b;
}
// The tile counterpart of Solid, needed because AcousticTile is a type of its own.
AcousticTile Tile(const AcousticGeometry& g, bool active, MultibandLevel t) {
  AcousticTile b;
  b.geometry = g;
  b.transmissionActive = active;
  b.transmission = t;
  return b;
}
// The multiplier scales the level; the mutation is a level to blend toward, and the amount says
// how far. The default amount of 0 turns the blend off, whatever the mutation holds.
AcousticRegion TransmissionRegion(const AcousticGeometry& g, bool active, MultibandLevel multiplier,
                                  MultibandLevel mutation = kTransmissionDefault, float amount = 0.0f) {
  AcousticRegion r;
  r.geometry = g;
  r.transmissionActive = active;
  r.transmission = multiplier;
  r.transmissionMutation = mutation;
  r.transmissionMutationAmount = amount;
  return r;
}

// Compares band by band so that a failure names the band. A tolerance of 0 asks for exact
// equality, which is how the sentinel checks prove that nothing was written.
void ExpectNear(const std::string& what, const MultibandLevel& got, const MultibandLevel& want, float tol = 1e-6f) {
  EXPECT_NEAR(got.gain, want.gain, tol) << what << " gain";
  EXPECT_NEAR(got.lf, want.lf, tol) << what << " lf";
  EXPECT_NEAR(got.mf, want.mf, tol) << what << " mf";
  EXPECT_NEAR(got.hf, want.hf, tol) << what << " hf";
}

TEST(AcousticPositionsTransmission, CompositionTable) {
  // Its lf of 0.8 is above the model default's 0.6 and must still come out as 0.8: the default
  // stands in when no element applies and takes no part in the minimum.
  constexpr MultibandLevel kBody{0.2f, 0.8f, 0.3f, 0.1f};
  constexpr MultibandLevel kHalf{0.5f, 0.5f, 0.5f, 0.5f};
  constexpr MultibandLevel kLow{0.1f, 0.1f, 0.1f, 0.1f};
  constexpr MultibandLevel kOne{1, 1, 1, 1};
  struct Case {
    const char* what;
    std::vector<AcousticBody> bodies;
    std::vector<AcousticFeature> features;
    std::vector<AcousticTile> tiles;
    std::vector<AcousticRegion> regions;
    MultibandLevel expected;
  };
  // Regions act after the base level is settled. In the two-mutation case the mean target is (0.3,
  // 0.4, 0.5, 0.6) and the mean amount 0.4, so gain goes 0.2 + 0.4 * 0.1 = 0.24. The last case
  // fixes the order: lf 0.8 blends halfway to 1, giving 0.9, and times 0.75 is 0.675; scaling
  // first would give 0.6 and then 0.8.
  const Case cases[] = {
      {"nothing: the model's default", {}, {}, {}, {}, kModelDefault},
      {"inactive body around the point: default", {Solid(kAround, false, kBody)}, {}, {}, {}, kModelDefault},
      {"active body elsewhere: default", {Solid(kElsewhere, true, kBody)}, {}, {}, {}, kModelDefault},
      {"active body", {Solid(kAround, true, kBody)}, {}, {}, {}, kBody},
      {"body and feature: minimum per band",
       {Solid(kAround, true, kBody)},
       {Solid(kAround, true, kHalf)},
       {},
       {},
       {0.2f, 0.5f, 0.3f, 0.1f}},
      {"two bodies: minimum per band",
       {Solid(kAround, true, {0.2f, 0.9f, 0.3f, 0.9f}), Solid(kAround, true, {0.7f, 0.1f, 0.8f, 0.05f})},
       {},
       {},
       {},
       {0.2f, 0.1f, 0.3f, 0.05f}},
      {"active feature hides a lower tile", {}, {Solid(kAround, true, kHalf)}, {Tile(kAround, true, kLow)}, {}, kHalf},
      {"inactive feature: the tile counts", {}, {Solid(kAround, false, kHalf)}, {Tile(kAround, true, kLow)}, {}, kLow},
      {"active feature elsewhere: the tile counts",
       {},
       {Solid(kElsewhere, true, kHalf)},
       {Tile(kAround, true, kLow)},
       {},
       kLow},
      {"inactive tile: default", {}, {}, {Tile(kAround, false, kLow)}, {}, kModelDefault},
      {"body and tile: minimum per band",
       {Solid(kAround, true, {0.05f, 0.8f, 0.3f, 0.1f})},
       {},
       {Tile(kAround, true, kLow)},
       {},
       {0.05f, 0.1f, 0.1f, 0.1f}},
      {"region multiplier on the default halves the gain",
       {},
       {},
       {},
       {TransmissionRegion(kAround, true, {0.5f, 1, 1, 1})},
       {0.15f, 0.6f, 0.9f, 0.4f}},
      {"inactive region and region elsewhere change nothing",
       {Solid(kAround, true, kBody)},
       {},
       {},
       {TransmissionRegion(kAround, false, {0.5f, 0.5f, 0.5f, 0.5f}, kOne, 1.0f),
        TransmissionRegion(kElsewhere, true, {0.5f, 0.5f, 0.5f, 0.5f}, kOne, 1.0f)},
       kBody},
      {"two region multipliers: their mean",
       {Solid(kAround, true, kBody)},
       {},
       {},
       {TransmissionRegion(kAround, true, {0.5f, 1, 2, 1}), TransmissionRegion(kAround, true, {1.5f, 0, 1, 1})},
       {0.2f, 0.4f, 0.45f, 0.1f}},
      // Amounts 0.2 and 0.6, mutations X and Y: toward (X + Y) / 2 by 0.4.
      {"two mutations: toward their mean by the mean amount",
       {Solid(kAround, true, kBody)},
       {},
       {},
       {TransmissionRegion(kAround, true, kOne, {0.1f, 0.2f, 0.3f, 0.4f}, 0.2f),
        TransmissionRegion(kAround, true, kOne, {0.5f, 0.6f, 0.7f, 0.8f}, 0.6f)},
       {0.24f, 0.64f, 0.38f, 0.3f}},
      // A region with amount 0 counts for the multiplier only: blend by 0.5
      // toward 1, then scale by the mean of 0.5 and (1.5, 1, 1, 1).
      {"blend first, then the mean multiplier",
       {Solid(kAround, true, kBody)},
       {},
       {},
       {TransmissionRegion(kAround, true, kHalf, kOne, 0.5f), TransmissionRegion(kAround, true, {1.5f, 1, 1, 1})},
       {0.6f, 0.675f, 0.4875f, 0.4125f}},
  };
  for (const Case& k : cases) {
    AcousticModel model;
    model.transmissionDefault = kModelDefault;
    // Raised before each use and shared by the four loops, so the first element gets 16 and no two
    // elements of a case share an identifier, even across kinds.
    uint64_t id = 8;
    for (const AcousticBody& b : k.bodies) model.bodies[id += 8] = b;
    for (const AcousticFeature& f : k.features) model.features[id += 8] = f;
    for (const AcousticTile& t : k.tiles) model.tiles[id += 8] = t;
    for (const AcousticRegion& r : k.regions) model.regions[id += 8] = r;
    // No case expects -1, so an output left unwritten fails in each band.
    MultibandLevel out{-1, -1, -1, -1};
    ASSERT_EQ(AcousticPositions::GetTransmissionAtPosition(model, kProbe, &out), QNResult_Ok) << k.what;
    ExpectNear(k.what, out, k.expected);
  }
}

TEST(AcousticPositionsTransmission, FailuresLeaveOutputUnwritten) {
  LogCapture log;
  AcousticModel model;
  model.bodies[16] = Solid(kAround, true, {0.2f, 0.8f, 0.3f, 0.1f});
  // Four different values, so that swapped bands would be noticed as well as overwritten ones.
  const MultibandLevel sentinel{-1, -2, -3, -4};

  MultibandLevel out = sentinel;
  EXPECT_EQ(AcousticPositions::GetTransmissionAtPosition(model, QNVec3f{kNaN, 0, 0}, &out), QNResult_InvalidParam);
  ExpectNear("NaN position", out, sentinel, 0);
  // The position is valid here, so the null output alone causes the refusal.
  EXPECT_EQ(AcousticPositions::GetTransmissionAtPosition(model, kProbe, nullptr), QNResult_InvalidParam);

  // Primitive 7 in any map: its code, the message, nothing written.
  const char* kinds[] = {"body", "feature", "tile", "region"};
  for (const char* kind : kinds) {
    // A fresh copy for each kind keeps a single bad element in the model. The good body 16 stays,
    // so a usable base level exists and still must not be written.
    AcousticModel bad = model;
    AcousticGeometry g = kAround;
    g.primitive = static_cast<GeometryPrimitive>(7);
    const std::string k = kind;
    if (k == "body") bad.bodies[24] = Solid(g, true, {0.5f, 0.5f, 0.5f, 0.5f});
    // Inactive on purpose, unlike the other three: the query has to fail all the same, so a
    // feature's shape is tested even when its transmission is switched off.
    if (k == "feature") bad.features[24] = Solid(g, false, {0.5f, 0.5f, 0.5f, 0.5f});
    // The model holds no feature in this round, which matters because an active feature around the
    // point keeps tiles from counting.
    if (k == "tile") bad.tiles[24] = Tile(g, true, {0.5f, 0.5f, 0.5f, 0.5f});
    if (k == "region") bad.regions[24] = TransmissionRegion(g, true, {0.5f, 0.5f, 0.5f, 0.5f});
    g_log.clear();
    out = sentinel;
    EXPECT_EQ(AcousticPositions::GetTransmissionAtPosition(bad, kProbe, &out), QNResult_UnspecifiedFailure) << kind;
    ExpectNear(kind, out, sentinel, 0);
    const std::vector<std::string> errors = LogCapture::AtLevel(Error);
    ASSERT_EQ(errors.size(), 1u) << kind;
    EXPECT_EQ(errors[0], "AcousticCalculator::IsPositionInAcousticGeometry unrecognized primitive: 7");
  }
}

// ---- Reflectivity --------------------------------------------------------------

AcousticRegion ReflectivityRegion(const AcousticGeometry& g, bool active, MultibandLevel multiplier,
                                  MultibandLevel mutation, float amount) {
  // Sets up a region for the reflectivity query, with every parameter given by the caller: an
  // amount of 0 has to be passed to switch the blend off.
  AcousticRegion r;
  r.geometry = g;
  r.reflectivityActive = active;
  r.reflectivity = multiplier;
  r.reflectivityMutation = mutation;
  r.reflectivityMutationAmount = amount;
  // Transmission fields that would change the result if they were read.
  r.transmissionActive = true;
  // Mixing up the two sets of fields could not go unnoticed: a blend by 1 toward 0 would bring
  // every band to 0.
  r.transmission = {0.01f, 0.01f, 0.01f, 0.01f};
  r.transmissionMutation = {0, 0, 0, 0};
  r.transmissionMutationAmount = 1.0f;
  return r;
}

TEST(AcousticPositionsReflectivity, RegionsChangeTheLevel) {
  constexpr MultibandLevel kLevel{0.8f, 0.4f, 0.2f, 0.1f};
  constexpr MultibandLevel kOne{1, 1, 1, 1};
  struct Case {
    const char* what;
    std::vector<AcousticRegion> regions;
    MultibandLevel expected;
  };
  // Blend, then scale, as for transmission, but starting from the level passed in. In the
  // multiplier case the amount is 0, so the target of 1 has no pull and 0.4 * 2 gives 0.8. With
  // two regions, the targets 0 and 1 average to 0.5 and the amounts to 0.5, so 0.8 becomes 0.65;
  // the multipliers 0.5 and 1.5 average to 1.
  const Case cases[] = {
      {"no region: the level itself", {}, kLevel},
      {"inactive region", {ReflectivityRegion(kAround, false, {0.5f, 0.5f, 0.5f, 0.5f}, kOne, 0.5f)}, kLevel},
      {"region elsewhere", {ReflectivityRegion(kElsewhere, true, {0.5f, 0.5f, 0.5f, 0.5f}, kOne, 0.5f)}, kLevel},
      {"multiplier", {ReflectivityRegion(kAround, true, {0.5f, 2, 1, 0}, kOne, 0)}, {0.4f, 0.8f, 0.2f, 0}},
      {"mutation by half toward 1", {ReflectivityRegion(kAround, true, kOne, kOne, 0.5f)}, {0.9f, 0.7f, 0.6f, 0.55f}},
      {"two regions: mean mutation and mean amount, then mean multiplier",
       {ReflectivityRegion(kAround, true, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 0, 0}, 0.25f),
        ReflectivityRegion(kAround, true, {1.5f, 1.5f, 1.5f, 1.5f}, {1, 1, 1, 1}, 0.75f)},
       // toward 0.5 by 0.5, then times 1.
       {0.65f, 0.45f, 0.35f, 0.3f}},
  };
  for (const Case& k : cases) {
    AcousticModel model;
    // Surrounds the point with a low transmission that must have no effect, since this query takes
    // its starting level from the argument.
    model.bodies[8] = Solid(kAround, true, {0.1f, 0.1f, 0.1f, 0.1f});
    uint64_t id = 2;
    for (const AcousticRegion& r : k.regions) model.regions[id += 8] = r;
    MultibandLevel out{-1, -1, -1, -1};
    ASSERT_EQ(AcousticPositions::ApplyRegionReflectivityAtPosition(model, kProbe, kLevel, &out), QNResult_Ok)
        << k.what;
    ExpectNear(k.what, out, k.expected);
  }
}

TEST(AcousticPositionsReflectivity, NullOutputAndFailedTests) {
  LogCapture log;
  AcousticModel model;
  model.regions[10] = ReflectivityRegion(kAround, true, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 1, 1}, 0);
  const MultibandLevel level{0.8f, 0.4f, 0.2f, 0.1f};
  EXPECT_EQ(AcousticPositions::ApplyRegionReflectivityAtPosition(model, kProbe, level, nullptr),
            QNResult_InvalidParam);
  // An empty model leaves nothing to apply, yet the null output is still refused.
  EXPECT_EQ(AcousticPositions::ApplyRegionReflectivityAtPosition(AcousticModel{}, kProbe, level, nullptr),
            QNResult_InvalidParam);

  const MultibandLevel sentinel{-1, -2, -3, -4};
  MultibandLevel out = sentinel;
  EXPECT_EQ(AcousticPositions::ApplyRegionReflectivityAtPosition(model, QNVec3f{0, kInf, 0}, level, &out),
            QNResult_InvalidParam);
  ExpectNear("infinite position", out, sentinel, 0);

  // Region 10 stays valid and contains the point. One region that cannot be tested fails the whole
  // query, and what the other would have contributed is not written.
  model.regions[18] = model.regions[10];
  model.regions[18].geometry.primitive = static_cast<GeometryPrimitive>(9);
  EXPECT_EQ(AcousticPositions::ApplyRegionReflectivityAtPosition(model, kProbe, level, &out),
            QNResult_UnspecifiedFailure);
  ExpectNear("unknown primitive", out, sentinel, 0);
}

// ---- Resonators ----------------------------------------------------------------

AcousticFeature ResonantFeature(const AcousticGeometry& g, bool active, float tag) {
  // The tag marks which feature was chosen: it becomes the first material factor and scales the
  // first mode, so 1 gives 440 and 2 gives 880.
  AcousticFeature f;
  f.geometry = g;
  f.collisionSoundActive = active;
  f.collisionSoundMutation.factors = {0.5f, 0.4f, 0.3f};
  f.collisionSoundMaterial.factors = {tag, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  f.collisionSoundModes = {ResonantMode{0.9f, 440.0f * tag, 0.01f}, ResonantMode{0.5f, 880.0f, 0.02f}};
  // Differs from the default of 1 on each axis, so a size copied to the resonator would be seen.
  f.collisionSoundSize = {3, 4, 5};
  return f;
}

// Has two shapes: the geometry decides whether the point is in the tile, and the collision
// primitive with its dimensions is what the resonator should report. They differ so that a test
// can tell which one came out.
AcousticTile ResonantTile(const AcousticGeometry& g, bool active) {
  AcousticTile t;
  t.geometry = g;
  t.collisionSoundActive = active;
  t.collisionSoundPrimitive = GeometryPrimitive::Sphere;
  t.collisionSoundDimensions = {0.3f, 0.4f, 0.5f};
  t.collisionSoundMutation.factors = {2, 3, 4};
  t.collisionSoundMaterial.factors = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
  t.collisionSoundModes = {ResonantMode{0.1f, 100.0f, 0.3f}};
  t.collisionSoundSize = {7, 8, 9};
  return t;
}

// Carries mutation factors alone; a region adjusts a resonator found elsewhere and cannot supply
// one.
AcousticRegion ResonantRegion(const AcousticGeometry& g, bool active, std::array<float, 3> m) {
  AcousticRegion r;
  r.geometry = g;
  r.collisionSoundActive = active;
  r.collisionSoundMutation.factors = m;
  return r;
}

// An output filled with values that no builder here produces. Five modes, against two from a
// feature and one from a tile, also show whether the list was replaced or appended to.
ResonatorProperties Sentinel() {
  ResonatorProperties r;
  r.geometry.primitive = GeometryPrimitive::Capsule;
  r.mutation.factors = {-1, -1, -1};
  r.modes.assign(5, ResonantMode{-1, -1, -1});
  r.resonanceSize = {-1, -1, -1};
  return r;
}

TEST(AcousticPositionsResonator, FeatureSuppliesTheResonator) {
  AcousticModel model;
  // Centred at z = 0.5 while the probe is at z = 0.75, so the geometry checked below is the
  // feature's own and not one placed at the query point.
  model.features[12] = ResonantFeature(Geometry(GeometryPrimitive::Sphere, {2, 2, 2}, {0.25f, -0.5f, 0.5f}), true, 1);
  model.tiles[11] = ResonantTile(kAround, true);                     // a feature wins over a tile
  model.bodies[9] = Solid(kAround, true, {0.1f, 0.1f, 0.1f, 0.1f});  // bodies are not consulted
  model.bodies[9].collisionSoundActive = true;
  model.regions[10] = ResonantRegion(kAround, true, {2, 0.5f, 1});
  model.regions[18] = ResonantRegion(kAround, true, {1.5f, 1, 3});
  // This region and the next would multiply the result by 100 if the active flag or the shape test
  // were skipped.
  model.regions[26] = ResonantRegion(kAround, false, {100, 100, 100});
  model.regions[34] = ResonantRegion(kElsewhere, true, {100, 100, 100});

  bool found = false;
  ResonatorProperties out = Sentinel();
  ASSERT_EQ(AcousticPositions::GetResonatorPropertiesAtPositionInModel(model, kProbe, &found, &out), QNResult_Ok);
  ASSERT_TRUE(found);
  const AcousticFeature& f = model.features[12];
  EXPECT_EQ(out.geometry.primitive, GeometryPrimitive::Sphere);
  EXPECT_EQ(out.geometry.transform.position.z, 0.5f);
  EXPECT_EQ(out.geometry.Dimensions.x, 2.0f);
  // Mutation (0.5, 0.4, 0.3) times (2, 0.5, 1) times (1.5, 1, 3).
  EXPECT_FLOAT_EQ(out.mutation.factors[0], 1.5f);
  EXPECT_FLOAT_EQ(out.mutation.factors[1], 0.2f);
  EXPECT_FLOAT_EQ(out.mutation.factors[2], 0.9f);
  // Regions change the mutation factors and leave the material as the feature has it.
  EXPECT_EQ(out.material.factors, f.collisionSoundMaterial.factors);
  ASSERT_EQ(out.modes.size(), 2u);
  EXPECT_EQ(out.modes[0].frequency, 440.0f);
  EXPECT_EQ(out.modes[1].frequency, 880.0f);
  // The resonance size stays at its default, whatever the feature's size.
  EXPECT_EQ(out.resonanceSize.x, 1.0f);
  EXPECT_EQ(out.resonanceSize.y, 1.0f);
  EXPECT_EQ(out.resonanceSize.z, 1.0f);
}

// Neither feature qualifies, one for its flag and one for its place, so the query falls through to
// the tile.
TEST(AcousticPositionsResonator, TileWhenNoFeatureQualifies) {
  AcousticModel model;
  model.features[12] = ResonantFeature(kAround, false, 1);     // inactive
  model.features[20] = ResonantFeature(kElsewhere, true, 2);  // elsewhere
  model.tiles[11] = ResonantTile(kAround, true);
  model.regions[10] = ResonantRegion(kAround, true, {0.5f, 2, 0.25f});

  bool found = false;
  ResonatorProperties out = Sentinel();
  ASSERT_EQ(AcousticPositions::GetResonatorPropertiesAtPositionInModel(model, kProbe, &found, &out), QNResult_Ok);
  ASSERT_TRUE(found);
  // The tile's collision shape: its own primitive and dimensions, no rotation,
  // and no place of its own.
  EXPECT_EQ(out.geometry.primitive, GeometryPrimitive::Sphere);
  EXPECT_EQ(out.geometry.transform.rotation.w, 1.0f);
  EXPECT_EQ(out.geometry.transform.rotation.x, 0.0f);
  // NaN is unequal even to itself, so isnan is needed here. Code that uses this geometry must not
  // feed the position into arithmetic.
  EXPECT_TRUE(std::isnan(out.geometry.transform.position.x));
  EXPECT_TRUE(std::isnan(out.geometry.transform.position.y));
  EXPECT_TRUE(std::isnan(out.geometry.transform.position.z));
  EXPECT_EQ(out.geometry.Dimensions.x, 0.3f);
  EXPECT_EQ(out.geometry.Dimensions.z, 0.5f);
  // The tile's (2, 3, 4) times the region's (0.5, 2, 0.25).
  EXPECT_FLOAT_EQ(out.mutation.factors[0], 1.0f);
  EXPECT_FLOAT_EQ(out.mutation.factors[1], 6.0f);
  EXPECT_FLOAT_EQ(out.mutation.factors[2], 1.0f);
  EXPECT_EQ(out.material.factors[0], 0.9f);
  ASSERT_EQ(out.modes.size(), 1u);  // the sentinel's five modes are replaced
  EXPECT_EQ(out.modes[0].frequency, 100.0f);
  EXPECT_EQ(out.resonanceSize.x, 1.0f);
}

TEST(AcousticPositionsResonator, FirstFeatureInMapOrder) {
  AcousticModel model;
  // Six features with identifiers 12, 20, 28, 36, 44 and 52, each tagged with its own identifier
  // and all around the probe.
  for (uint64_t id = 12; id < 12 + 8 * 6; id += 8) model.features[id] = ResonantFeature(kAround, true, float(id));
  // Read from the map instead of assumed to be 12, so the test holds for whatever order the map
  // iterates in.
  const float first = static_cast<float>(model.features.begin()->first);
  bool found = false;
  ResonatorProperties out;
  ASSERT_EQ(AcousticPositions::GetResonatorPropertiesAtPositionInModel(model, kProbe, &found, &out), QNResult_Ok);
  ASSERT_TRUE(found);
  EXPECT_EQ(out.material.factors[0], first);
}

// The region around the point, and the body with its collision sound on, do not count as sources.
TEST(AcousticPositionsResonator, NothingFoundLeavesOutputUntouched) {
  AcousticModel model;
  model.features[12] = ResonantFeature(kAround, false, 1);
  model.tiles[11] = ResonantTile(kElsewhere, true);
  model.bodies[9].collisionSoundActive = true;
  model.bodies[9].geometry = kAround;
  model.regions[10] = ResonantRegion(kAround, true, {2, 2, 2});
  // True beforehand, so the query has to write false; a result of Ok alone does not mean that a
  // resonator was found.
  bool found = true;
  ResonatorProperties out = Sentinel();
  ASSERT_EQ(AcousticPositions::GetResonatorPropertiesAtPositionInModel(model, kProbe, &found, &out), QNResult_Ok);
  EXPECT_FALSE(found);
  EXPECT_EQ(out.geometry.primitive, GeometryPrimitive::Capsule);
  EXPECT_EQ(out.mutation.factors[0], -1.0f);
  EXPECT_EQ(out.modes.size(), 5u);
  EXPECT_EQ(out.resonanceSize.x, -1.0f);
}

TEST(AcousticPositionsResonator, InvalidArgumentsAndFailedTests) {
  LogCapture log;
  AcousticModel model;
  model.features[12] = ResonantFeature(kAround, true, 1);
  bool found = true;
  ResonatorProperties out = Sentinel();
  EXPECT_EQ(AcousticPositions::GetResonatorPropertiesAtPositionInModel(model, kProbe, nullptr, &out),
            QNResult_InvalidParam);
  EXPECT_EQ(AcousticPositions::GetResonatorPropertiesAtPositionInModel(model, kProbe, &found, nullptr),
            QNResult_InvalidParam);
  // A refused call leaves the output alone even when the other pointer was the bad one.
  EXPECT_EQ(out.modes.size(), 5u);

  EXPECT_EQ(AcousticPositions::GetResonatorPropertiesAtPositionInModel(model, QNVec3f{0, 0, kNaN}, &found, &out),
            QNResult_InvalidParam);
  // Unlike the point test, which leaves its flag unwritten on failure, this query clears found, so
  // a caller that looks at the flag alone does not take old output for a result.
  EXPECT_FALSE(found);
  EXPECT_EQ(out.modes.size(), 5u);

  // A region that cannot be tested fails the query after the feature matched:
  // nothing is reported found and the output keeps its contents.
  model.regions[10] = ResonantRegion(kAround, true, {2, 2, 2});
  model.regions[10].geometry.primitive = static_cast<GeometryPrimitive>(7);
  // Set again because the previous call cleared it; otherwise the check below would prove nothing.
  found = true;
  EXPECT_EQ(AcousticPositions::GetResonatorPropertiesAtPositionInModel(model, kProbe, &found, &out),
            QNResult_UnspecifiedFailure);
  EXPECT_FALSE(found);
  EXPECT_EQ(out.modes.size(), 5u);
  EXPECT_EQ(out.mutation.factors[0], -1.0f);
}

// ---- LerpBands -----------------------------------------------------------------

TEST(AcousticPositionsLerpBands, EachBandByItsOwnFactor) {
  // Factor 0 keeps the first level and 1 gives the second. The values are exact in float, hence
  // the tolerance of 0.
  ExpectNear("ones to zeros", AcousticPositions::LerpBands({1, 1, 1, 1}, {0, 0, 0, 0}, {1, 0.5f, 0, 1}),
             {0, 0.5f, 1, 0}, 0);
  // Factors beyond 1 are not clamped: mf goes from 1 toward 3 by 1.5 and ends at 4. The hf band
  // has equal ends, so its factor makes no difference.
  ExpectNear("general", AcousticPositions::LerpBands({0.2f, 0.4f, 1, 2}, {0.6f, 0, 3, 2}, {0.25f, 0.5f, 1.5f, 0.3f}),
             {0.3f, 0.2f, 4, 2});
}

}  // namespace
