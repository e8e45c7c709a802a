#include "plugin/plugin_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {
using namespace Ondrel::KIV3;

// Column-major matrix with the given rotation rows (element (r, c) at m[r + 4c])
// and position.
struct Matrix {
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  Matrix() = default;
  Matrix(std::initializer_list<std::initializer_list<float>> rows) {
    int r = 0;
    for (const auto& row : rows) {
      int c = 0;
      for (float v : row) m[r + 4 * c++] = v;
      ++r;
    }
  }
  float R(int r, int c) const { return m[r + 4 * c]; }
};

// The rotation matrix of a unit quaternion (x, y, z, w), rows of R.
Matrix MatrixOf(double x, double y, double z, double w) {
  return Matrix{{static_cast<float>(1 - 2 * (y * y + z * z)), static_cast<float>(2 * (x * y - z * w)),
                 static_cast<float>(2 * (x * z + y * w))},
                {static_cast<float>(2 * (x * y + z * w)), static_cast<float>(1 - 2 * (x * x + z * z)),
                 static_cast<float>(2 * (y * z - x * w))},
                {static_cast<float>(2 * (x * z - y * w)), static_cast<float>(2 * (y * z + x * w)),
                 static_cast<float>(1 - 2 * (x * x + y * y))}};
}

struct QuaternionCase {
  const char* name;
  Matrix matrix;
  QNQuaternionf expected;
};

// One case per branch of the extraction: positive trace, then the largest
// diagonal element R00, R11 or R22.
const QuaternionCase kQuaternionCases[] = {
    {"identity", Matrix{}, {0, 0, 0, 1}},
    {"quarter turn about y (positive trace)", Matrix{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
     {0, -0.7071068f, 0, 0.7071068f}},
    {"half turn about x (R00 largest)", Matrix{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, {1, 0, 0, 0}},
    {"half turn about (0.6, 0.8, 0) (R11 largest)", Matrix{{-0.28f, 0.96f, 0}, {0.96f, 0.28f, 0}, {0, 0, -1}},
     {0.6f, 0.8f, 0, 0}},
    {"half turn about z (R22 largest)", Matrix{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, -1, 0}},
    // Turns of 135 degrees: the usual quaternion (sin 67.5, cos 67.5) comes out as
    // (qx, qy, -qz, -qw), so the sign of w is pinned in the three branches too.
    {"135 degrees about x (R00 largest)", Matrix{{1, 0, 0}, {0, -0.70710677f, -0.70710677f}, {0, 0.70710677f, -0.70710677f}},
     {0.9238795f, 0, 0, -0.3826834f}},
    {"135 degrees about y (R11 largest)", Matrix{{-0.70710677f, 0, 0.70710677f}, {0, 1, 0}, {-0.70710677f, 0, -0.70710677f}},
     {0, 0.9238795f, 0, -0.3826834f}},
    {"135 degrees about z (R22 largest)", Matrix{{-0.70710677f, -0.70710677f, 0}, {0.70710677f, -0.70710677f, 0}, {0, 0, 1}},
     {0, 0, -0.9238795f, -0.3826834f}},
};

TEST(SourceMatrixOrientation, OneCasePerBranchOfTheExtraction) {
  for (const QuaternionCase& c : kQuaternionCases) {
    SCOPED_TRACE(c.name);
    Matrix matrix = c.matrix;
    const QNQuaternionf q = OrientSourceMatrix(matrix.m);
    EXPECT_NEAR(q.x, c.expected.x, 1e-6f);
    EXPECT_NEAR(q.y, c.expected.y, 1e-6f);
    EXPECT_NEAR(q.z, c.expected.z, 1e-6f);
    EXPECT_NEAR(q.w, c.expected.w, 1e-6f);
  }
}

// Every rotation comes out as the same rotation mirrored into the platform's
// frame: (-x, -y, z, w) of the result is, up to its sign, the usual quaternion of
// the host's rotation.
TEST(SourceMatrixOrientation, RandomRotationsMirrorIntoTheSameRotation) {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  int branches[4] = {};
  for (int i = 0; i < 2000; ++i) {
    double x = normal(rng), y = normal(rng), z = normal(rng), w = normal(rng);
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    x /= n, y /= n, z /= n, w /= n;
    Matrix matrix = MatrixOf(x, y, z, w);
    const float trace = matrix.R(0, 0) + matrix.R(1, 1) + matrix.R(2, 2);
    if (trace > 0) {
      ++branches[0];
    } else if (matrix.R(0, 0) > matrix.R(1, 1) && matrix.R(0, 0) > matrix.R(2, 2)) {
      ++branches[1];
    } else if (matrix.R(1, 1) > matrix.R(2, 2)) {
      ++branches[2];
    } else {
      ++branches[3];
    }
    const QNQuaternionf q = RotationToQuaternion(matrix.m);
    const double back[4] = {-q.x, -q.y, q.z, q.w};
    const double dot = back[0] * x + back[1] * y + back[2] * z + back[3] * w;
    ASSERT_NEAR(std::fabs(dot), 1.0, 2e-5) << "case " << i;
    const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    ASSERT_NEAR(length, 1.0, 2e-5);
  }
  for (int b : branches) EXPECT_GT(b, 50);
}

TEST(SourceMatrixOrientation, RowsAreWrittenBackOrthonormal) {
  // A quarter turn about y with rows of length 2 (a scaled source).
  Matrix matrix{{0, 0, 2}, {0, 2, 0}, {-2, 0, 0}};
  matrix.m[12] = 5, matrix.m[13] = 6, matrix.m[14] = 7;
  const QNQuaternionf q = OrientSourceMatrix(matrix.m);
  for (int r = 0; r < 3; ++r) {
    float length = 0;
    for (int c = 0; c < 3; ++c) length += matrix.R(r, c) * matrix.R(r, c);
    EXPECT_NEAR(length, 1.0f, 1e-6f) << "row " << r;
  }
  for (int a = 0; a < 3; ++a) {
    for (int b = a + 1; b < 3; ++b) {
      float dot = 0;
      for (int c = 0; c < 3; ++c) dot += matrix.R(a, c) * matrix.R(b, c);
      EXPECT_NEAR(dot, 0.0f, 1e-6f) << "rows " << a << ", " << b;
    }
  }
  EXPECT_EQ(matrix.R(0, 2), 1.0f);  // each row keeps its direction
  EXPECT_EQ(matrix.R(1, 1), 1.0f);
  EXPECT_EQ(matrix.R(2, 0), -1.0f);
  EXPECT_NEAR(q.y, -0.7071068f, 1e-6f);
  EXPECT_NEAR(q.w, 0.7071068f, 1e-6f);
  EXPECT_EQ(matrix.m[12], 5.0f);  // the position is not touched
  EXPECT_EQ(matrix.m[15], 1.0f);
}

// A matrix whose rotation cannot be normalised stays as the host gave it; its
// orientation is not finite, so the renderer refuses it.
TEST(SourceMatrixOrientation, DegenerateRotationIsNotWrittenBack) {
  const Matrix cases[] = {
      Matrix{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      Matrix{{1, 0, 0}, {0, 0, 0}, {0, 0, 1}},
      Matrix{{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      Matrix{{INFINITY, 0, 0}, {0, 1, 0}, {0, 0, 1}},
  };
  for (const Matrix& original : cases) {
    Matrix matrix = original;
    const QNQuaternionf q = OrientSourceMatrix(matrix.m);
    for (int i = 0; i < 16; ++i) {
      if (std::isnan(original.m[i])) {
        EXPECT_TRUE(std::isnan(matrix.m[i]));
      } else {
        EXPECT_EQ(matrix.m[i], original.m[i]) << "element " << i;
      }
    }
    EXPECT_FALSE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w));
  }
}

TEST(SourceMatrixPosition, ZIsNegated) {
  Matrix matrix;
  matrix.m[12] = 1, matrix.m[13] = 2, matrix.m[14] = 3;
  const QNVec3f p = SourcePositionFromMatrix(matrix.m);
  EXPECT_EQ(p.x, 1.0f);
  EXPECT_EQ(p.y, 2.0f);
  EXPECT_EQ(p.z, -3.0f);
}

TEST(DeinterleaveAudio, SplitsEveryChannelAndIgnoresEmptyCounts) {
  const std::vector<float> in = {0, 10, 20, 1, 11, 21, 2, 12, 22};
  std::vector<float> a(3, -1), b(3, -1), c(3, -1);
  float* outs[3] = {a.data(), b.data(), c.data()};
  DeinterleaveAudio(in.data(), outs, 3, 3);
  EXPECT_EQ(a, (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(b, (std::vector<float>{10, 11, 12}));
  EXPECT_EQ(c, (std::vector<float>{20, 21, 22}));

  std::vector<float> untouched(3, -1);
  float* one[1] = {untouched.data()};
  DeinterleaveAudio(in.data(), one, 0, 1);
  DeinterleaveAudio(in.data(), one, -2, 1);
  DeinterleaveAudio(in.data(), one, 3, 0);
  DeinterleaveAudio(in.data(), one, 3, -1);
  EXPECT_EQ(untouched, (std::vector<float>(3, -1)));
}

TEST(PassThroughAudio, CopiesOnlyWhatBothBuffersHold) {
  struct Case {
    int in_channels;
    int out_channels;
  };
  for (const Case& c : {Case{2, 2}, Case{1, 2}, Case{2, 1}, Case{4, 2}, Case{0, 2}, Case{-1, 2}}) {
    const unsigned frames = 8;
    // Exactly as large as the input holds; anything beyond is out of bounds.
    std::vector<float> in(frames * std::max(c.in_channels, 0));
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1);
    std::vector<float> out(frames * c.out_channels, -7.0f);
    PassThroughAudio(in.empty() ? nullptr : in.data(), out.data(), frames, c.in_channels, c.out_channels);
    const size_t copied = frames * std::max(0, std::min(c.in_channels, c.out_channels));
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], i < copied ? in[i] : 0.0f) << c.in_channels << " -> " << c.out_channels << " at " << i;
    }
  }
  PassThroughAudio(nullptr, nullptr, 8, 2, 2);  // nothing to do, no crash
}

TEST(HostCompatibility, NeedsTheWholeRecordAndTheInterfaceVersion) {
  struct Case {
    uint32_t size;
    uint32_t version;
    bool compatible;
  };
  for (const Case& c : {Case{80, 0x010402, true}, Case{200, 0x020000, true}, Case{79, 0x010402, false},
                        Case{80, 0x010401, false}, Case{0, 0, false}}) {
    HostAudioEffectState state{};
    state.struct_size = c.size;
    state.host_interface_version = c.version;
    EXPECT_EQ(IsHostCompatible(&state), c.compatible) << c.size << " " << std::hex << c.version;
  }
  EXPECT_FALSE(IsHostCompatible(nullptr));
}

}  // namespace
