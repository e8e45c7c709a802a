#include "render/ambisonic_decoder.h"

#include <gtest/gtest.h>

#include "support/allocation_counter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <vector>

#include "acoustics/hrtf_direction.h"
#include "core/plugin_logging.h"

// Counted by the test programs' global operator new (support/allocation_counter.cpp).

namespace {
using namespace Ondrel::KIV3;

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kFrames = 128;
constexpr QNQuaternionf kIdentity{0.0f, 0.0f, 0.0f, 1.0f};

using Frame = AmbiX1<float>;

struct V3 {
  double x, y, z;
};
double Dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A direction at elevation e and azimuth a (degrees, azimuth toward the right)
// in the engine's axes: x right, y up, -z ahead.
V3 DirectionAt(double e_deg, double a_deg) {
  const double e = e_deg * kPi / 180.0, a = a_deg * kPi / 180.0;
  return {std::cos(e) * std::sin(a), std::sin(e), -std::cos(e) * std::cos(a)};
}

// AmbiX first-order components of a plane wave of amplitude s arriving from
// the engine-axes direction u: X points ahead (-z), Y to the left (-x), Z up.
Frame PlaneWave(const V3& u, double s) {
  return {float(s), float(-u.x * s), float(u.y * s), float(-u.z * s)};
}
// The direction (engine axes) that the first-order part of f points along.
V3 DirectionOf(const Frame& f) { return {-double(f.y), double(f.z), -double(f.x)}; }

// Interleaved input block: frame i from make(i).
template <typename F>
std::vector<float> Block(F make) {
  std::vector<float> b(4 * kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const Frame f = make(i);
    b[4 * i] = f.w;
    b[4 * i + 1] = f.y;
    b[4 * i + 2] = f.z;
    b[4 * i + 3] = f.x;
  }
  return b;
}
std::vector<float> Impulse(const Frame& f) {
  return Block([&](uint32_t i) { return i == 0 ? f : Frame{}; });
}

QNQuaternionf RandomUnitQuaternion(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  float q[4];
  double len = 0.0;
  do {
    len = 0.0;
    for (float& c : q) {
      c = n(rng);
      len += double(c) * c;
    }
  } while (len < 1e-6);
  const float inv = float(1.0 / std::sqrt(len));
  return {q[0] * inv, q[1] * inv, q[2] * inv, q[3] * inv};
}

// v rotated by the inverse of q, by the quaternion product conj(q) v q.
V3 RotateByInverse(const QNQuaternionf& q, const V3& v) {
  struct Q {
    double w, x, y, z;
  };
  auto mul = [](const Q& a, const Q& b) {
    return Q{a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
             a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
  };
  const Q qq{q.w, q.x, q.y, q.z};
  const Q conj{q.w, -q.x, -q.y, -q.z};
  const Q r = mul(mul(conj, Q{0.0, v.x, v.y, v.z}), qq);
  return {r.x, r.y, r.z};
}

// Frame 0 of one block.
Frame FirstFrame(const Frame& in, float gain, const QNQuaternionf& q) {
  const std::vector<float> block = Impulse(in);
  std::vector<Frame> out(kFrames);
  AmbisonicDecoder::ProcessAmbisonicBlock(block.data(), kFrames, gain, q, out.data());
  return out[0];
}

// The six decode directions and their speakers.
struct DecodeDirection {
  HRTFDirection speaker;
  V3 direction;
};
const std::array<DecodeDirection, 6> kDecodeDirections{{
    {k0e0a, DirectionAt(0, 0)},      // front
    {k0em90a, DirectionAt(0, -90)},  // left
    {k0e90a, DirectionAt(0, 90)},    // right
    {k0e180a, DirectionAt(0, 180)},  // back
    {k90e0a, DirectionAt(90, 0)},    // up
    {km90e0a, DirectionAt(-90, 0)},  // down
}};

bool IsDecodeSpeaker(uint32_t d) {
  for (const DecodeDirection& dd : kDecodeDirections) {
    if (dd.speaker == d) return true;
  }
  return false;
}

class AmbisonicDecoderTest : public ::testing::Test {
 protected:
  std::vector<Frame> Bus() const {
    std::vector<Frame> b(kFrames);
    decoder_.CopyAmbisonicBus(b.data());
    return b;
  }

  BusPool pool_{kFrames};
  Virtualizer array_{kFrames};
  AmbisonicDecoder decoder_{kFrames};
};

// W constantly 1 reaches every decode direction with the omnidirectional
// gain; the array's pre-emphasis passes only the step, at its first frame, and
// when the input stops, the one sample that takes it back.
TEST_F(AmbisonicDecoderTest, StepInWReachesTheArrayAsTheOmniGainInSixDirectionsAtItsFirstFrame) {
  const std::vector<float> block = Block([](uint32_t) { return Frame{1.0f, 0.0f, 0.0f, 0.0f}; });
  std::vector<Frame> scratch(kFrames);
  for (int blk = 0; blk < 3; ++blk) {
    SCOPED_TRACE(blk);
    if (blk < 2) decoder_.MixIntoAmbisonicBus(block.data(), 1.0f, kIdentity, scratch.data());
    decoder_.ProcessOutput(&pool_, &array_);
    if (blk == 0) {
      // The decode itself: the omnidirectional gain in every frame.
      for (const DecodeDirection& dd : kDecodeDirections) {
        for (float s : array_.BasicBus(dd.speaker)) ASSERT_FLOAT_EQ(s, 0.2357f) << dd.speaker;
      }
    }
    array_.PreemphasizeInputs(&pool_);
    for (uint32_t d = 0; d < kNumHRTFDirections; ++d) {
      SCOPED_TRACE(d);
      const std::vector<float>& bus = array_.BasicBus(HRTFDirection(d));
      if (!IsDecodeSpeaker(d)) {
        EXPECT_TRUE(bus.empty());
        continue;
      }
      ASSERT_EQ(bus.size(), kFrames);
      const float first = blk == 0 ? 0.2357f : blk == 1 ? 0.0f : -0.2357f;
      EXPECT_FLOAT_EQ(bus[0], first);
      for (uint32_t i = 1; i < kFrames; ++i) ASSERT_EQ(bus[i], 0.0f) << i;
    }
    std::vector<float> out(2 * kFrames);
    array_.Process(&pool_, out.data());  // hands the buses back
  }
}

// A gain that steps between blocks scales the field before the array's
// pre-emphasis: the first difference runs on the scaled signal, so over both
// blocks it adds up to the new level and leaves nothing else behind.
TEST_F(AmbisonicDecoderTest, GainStepReachesTheArrayAsOneStepOfTheScaledField) {
  const std::vector<float> block = Block([](uint32_t) { return Frame{1.0f, 0.0f, 0.0f, 0.0f}; });
  std::vector<Frame> scratch(kFrames);
  std::vector<float> out(2 * kFrames);
  double sum = 0.0;
  for (const float gain : {1.0f, 0.1f}) {
    SCOPED_TRACE(gain);
    decoder_.MixIntoAmbisonicBus(block.data(), gain, kIdentity, scratch.data());
    decoder_.ProcessOutput(&pool_, &array_);
    array_.PreemphasizeInputs(&pool_);
    const std::vector<float>& front = array_.BasicBus(k0e0a);
    ASSERT_EQ(front.size(), kFrames);
    EXPECT_NEAR(front[0], gain == 1.0f ? 0.2357 : 0.2357 * 0.1 - 0.2357, 1e-7);
    for (uint32_t i = 1; i < kFrames; ++i) ASSERT_EQ(front[i], 0.0f) << i;
    for (float s : front) sum += s;
    array_.Process(&pool_, out.data());
  }
  EXPECT_NEAR(sum, 0.2357 * 0.1, 1e-7);
}

// A plane wave from u gives each decode direction d the first-order pattern
// 0.2357 + 0.5 cos(u, d): loudest toward the wave, least opposite it.
TEST_F(AmbisonicDecoderTest, PlaneWaveDecodesToTheFirstOrderPatternOfItsDirection) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> elevation(-90.0, 90.0), azimuth(-180.0, 180.0);
  std::vector<V3> directions;
  for (const DecodeDirection& dd : kDecodeDirections) directions.push_back(dd.direction);
  for (int n = 0; n < 20; ++n) directions.push_back(DirectionAt(elevation(rng), azimuth(rng)));

  for (const V3& u : directions) {
    SCOPED_TRACE(testing::Message() << "u = (" << u.x << ", " << u.y << ", " << u.z << ")");
    BusPool pool(kFrames);
    Virtualizer array(kFrames);
    const std::vector<float> block = Impulse(PlaneWave(u, 1.0));
    std::vector<Frame> scratch(kFrames);
    decoder_.MixIntoAmbisonicBus(block.data(), 1.0f, kIdentity, scratch.data());
    decoder_.ProcessOutput(&pool, &array);
    for (const DecodeDirection& dd : kDecodeDirections) {
      const double expected = 0.2357 + 0.5 * Dot(u, dd.direction);
      const std::vector<float>& bus = array.BasicBus(dd.speaker);
      ASSERT_EQ(bus.size(), kFrames);
      EXPECT_NEAR(bus[0], expected, 1e-6) << dd.speaker;
      EXPECT_EQ(bus[1], 0.0f);
    }
    // The array's pre-emphasis: the first difference of the impulse.
    array.PreemphasizeInputs(&pool);
    for (const DecodeDirection& dd : kDecodeDirections) {
      const double expected = 0.2357 + 0.5 * Dot(u, dd.direction);
      const std::vector<float>& bus = array.BasicBus(dd.speaker);
      EXPECT_NEAR(bus[0], expected, 1e-6) << dd.speaker;
      EXPECT_NEAR(bus[1], -expected, 1e-6) << dd.speaker;
      EXPECT_EQ(bus[2], 0.0f);
    }
    std::vector<float> out(2 * kFrames);
    array.Process(&pool, out.data());
  }
}

// 90 degrees about the vertical axis: the field turns by the inverse, so a
// wave from straight ahead comes from the right.
TEST_F(AmbisonicDecoderTest, QuarterTurnAboutTheVerticalMovesFrontToTheRight) {
  const QNQuaternionf yaw90{0.0f, 0.70710677f, 0.0f, 0.70710677f};
  const std::vector<float> block = Impulse({0.0f, 0.0f, 0.0f, 1.0f});
  std::vector<Frame> scratch(kFrames);
  decoder_.MixIntoAmbisonicBus(block.data(), 1.0f, yaw90, scratch.data());
  const Frame f = Bus()[0];
  EXPECT_NEAR(f.y, -1.0f, 1e-6);
  EXPECT_NEAR(f.x, 0.0f, 1e-6);
  EXPECT_NEAR(f.z, 0.0f, 1e-6);
  EXPECT_EQ(f.w, 0.0f);
}

// For random unit quaternions the mix is a proper rotation of the first-order
// part: orthonormal with determinant 1, so energy is kept, W stays apart, and
// a plane wave's direction turns as conj(q) u q.
TEST_F(AmbisonicDecoderTest, RotationIsOrthonormalAndTurnsPlaneWavesByTheInverseQuaternion) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int n = 0; n < 200; ++n) {
    const QNQuaternionf q = RandomUnitQuaternion(rng);
    SCOPED_TRACE(testing::Message() << "q = (" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ")");

    // Columns: the images of the unit plane waves along x, y and z.
    V3 col[3];
    const V3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int c = 0; c < 3; ++c) {
      Frame in = PlaneWave(axes[c], 1.0);
      in.w = 0.0f;
      const Frame out = FirstFrame(in, 1.0f, q);
      EXPECT_EQ(out.w, 0.0f);
      col[c] = DirectionOf(out);
      const V3 expected = RotateByInverse(q, axes[c]);
      EXPECT_NEAR(col[c].x, expected.x, 2e-6);
      EXPECT_NEAR(col[c].y, expected.y, 2e-6);
      EXPECT_NEAR(col[c].z, expected.z, 2e-6);
    }
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) EXPECT_NEAR(Dot(col[a], col[b]), a == b ? 1.0 : 0.0, 4e-6);
    }
    const double det = col[0].x * (col[1].y * col[2].z - col[1].z * col[2].y) -
                       col[1].x * (col[0].y * col[2].z - col[0].z * col[2].y) +
                       col[2].x * (col[0].y * col[1].z - col[0].z * col[1].y);
    EXPECT_NEAR(det, 1.0, 6e-6);

    // Any frame: W passes unchanged and the first-order energy is kept.
    const Frame in{u(rng), u(rng), u(rng), u(rng)};
    const Frame out = FirstFrame(in, 1.0f, q);
    EXPECT_EQ(out.w, in.w);
    const double e_in = double(in.y) * in.y + double(in.z) * in.z + double(in.x) * in.x;
    const double e_out = double(out.y) * out.y + double(out.z) * out.z + double(out.x) * out.x;
    EXPECT_NEAR(e_out, e_in, 1e-5);
  }
}

// The map of gain g and rotation q on the first-order part, in double
// precision from the quaternion product: column c is the image of the unit
// frame along component c (Y, Z, X), rows in the same order.
struct Map {
  double w;
  double m[3][3];
};
Map MapOf(double g, const QNQuaternionf& q) {
  Map a{g, {}};
  for (int c = 0; c < 3; ++c) {
    Frame unit{};
    (c == 0 ? unit.y : c == 1 ? unit.z : unit.x) = 1.0f;
    const V3 u = RotateByInverse(q, DirectionOf(unit));
    // PlaneWave's components of u, scaled by g: Y = -x, Z = y, X = -z.
    a.m[0][c] = -g * u.x;
    a.m[1][c] = g * u.y;
    a.m[2][c] = -g * u.z;
  }
  return a;
}
// Frame f through the map whose every entry lies the fraction k of the way
// from a to b.
Frame ThroughMap(const Map& a, const Map& b, double k, const Frame& f) {
  auto at = [&](int r, int c) { return a.m[r][c] + (b.m[r][c] - a.m[r][c]) * k; };
  const double in[3] = {f.y, f.z, f.x};
  double out[3];
  for (int r = 0; r < 3; ++r) out[r] = at(r, 0) * in[0] + at(r, 1) * in[1] + at(r, 2) * in[2];
  return {float((a.w + (b.w - a.w) * k) * f.w), float(out[0]), float(out[1]), float(out[2])};
}

// A source's block whose gain or rotation differs from its last block's
// glides there: frame i goes through the map lying (i + 1) / frames of the
// way from the last block's map to this one's, so the block ends at its own.
// The first block of a source, of a reset one, or after a block whose matrix
// was not finite takes its own map from its first frame, and a block that
// repeats the last one's gain and rotation is the plain block, bit for bit.
TEST_F(AmbisonicDecoderTest, SourceGlidesFromItsLastBlocksMatrixAcrossTheBlock) {
  const float nan = std::nanf("");
  auto yaw = [](double deg) {
    const double h = deg * kPi / 360.0;
    return QNQuaternionf{0.0f, float(std::sin(h)), 0.0f, float(std::cos(h))};
  };
  struct Case {
    const char* name;
    float gain0;
    QNQuaternionf q0;
    float gain1;
    QNQuaternionf q1;
    bool reset;   // the source is reset between the blocks
    bool glides;  // the second block glides from the first's map
  };
  const Case cases[] = {
      {"a steady turn of 1.5 degrees a block", 1.0f, yaw(30.0), 1.0f, yaw(31.5), false, true},
      {"a quarter turn at once", 1.0f, yaw(0.0), 1.0f, yaw(90.0), false, true},
      {"a gain step down", 1.0f, yaw(20.0), 0.1f, yaw(20.0), false, true},
      {"a gain step up from silence", 0.0f, kIdentity, 2.0f, kIdentity, false, true},
      {"gain and a tilted turn together", 0.5f, {0.1f, 0.7f, -0.1f, 0.7f}, 1.5f, {0.3f, 0.2f, 0.5f, 0.787401f},
       false, true},
      {"a reset source", 1.0f, yaw(0.0), 0.5f, yaw(90.0), true, false},
      {"after a rotation that is not finite", 1.0f, {nan, 0.0f, 0.0f, 1.0f}, 1.0f, yaw(45.0), false, false},
  };
  // A 1 kHz plane wave at 48 kHz from the left and above, and a field of
  // noise, so that all four channels and all nine entries count.
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const V3 from = DirectionAt(30, -60);
  const std::vector<float> wave =
      Block([&](uint32_t i) { return PlaneWave(from, 0.5 * std::sin(2.0 * kPi * 1000.0 * (kFrames + i) / 48000.0)); });
  const std::vector<float> noise = Block([&](uint32_t) { return Frame{u(rng), u(rng), u(rng), u(rng)}; });
  auto frame = [](const std::vector<float>& b, uint32_t i) {
    return Frame{b[4 * i], b[4 * i + 1], b[4 * i + 2], b[4 * i + 3]};
  };

  for (const Case& c : cases) {
    for (const std::vector<float>* input : {&wave, &noise}) {
      SCOPED_TRACE(testing::Message() << c.name << (input == &wave ? ", plane wave" : ", noise"));
      AmbisonicDecoder decoder(kFrames);
      AmbisonicSource source;
      std::vector<Frame> scratch(kFrames);
      source.properties.gain = c.gain0;
      source.ProcessAmbisonicSend(input->data(), c.q0, &decoder, scratch.data());
      const Map first = MapOf(c.gain0, c.q0);
      std::vector<Frame> bus(kFrames);
      decoder.CopyAmbisonicBus(bus.data());
      if (std::isfinite(c.q0.x)) {
        // A new source's first block: its own map throughout.
        for (uint32_t i = 0; i < kFrames; ++i) {
          const Frame e = ThroughMap(first, first, 0.0, frame(*input, i));
          ASSERT_NEAR(bus[i].w, e.w, 2e-6) << i;
          ASSERT_NEAR(bus[i].y, e.y, 2e-6) << i;
          ASSERT_NEAR(bus[i].z, e.z, 2e-6) << i;
          ASSERT_NEAR(bus[i].x, e.x, 2e-6) << i;
        }
      }
      decoder.ClearAmbisonicBus();

      if (c.reset) source.Reset();
      source.properties.gain = c.gain1;
      source.ProcessAmbisonicSend(input->data(), c.q1, &decoder, scratch.data());
      decoder.CopyAmbisonicBus(bus.data());
      const Map second = MapOf(c.gain1, c.q1);
      const Map& start = c.glides ? first : second;
      const double tolerance = 3e-6 * (1.0 + std::max(c.gain0, c.gain1));
      for (uint32_t i = 0; i < kFrames; ++i) {
        const Frame e = ThroughMap(start, second, double(i + 1) / kFrames, frame(*input, i));
        ASSERT_NEAR(bus[i].w, e.w, tolerance) << i;
        ASSERT_NEAR(bus[i].y, e.y, tolerance) << i;
        ASSERT_NEAR(bus[i].z, e.z, tolerance) << i;
        ASSERT_NEAR(bus[i].x, e.x, tolerance) << i;
      }
      decoder.ClearAmbisonicBus();

      // The same gain and rotation again: the plain block, bit for bit.
      source.ProcessAmbisonicSend(input->data(), c.q1, &decoder, scratch.data());
      decoder.CopyAmbisonicBus(bus.data());
      std::vector<Frame> plain(kFrames);
      AmbisonicDecoder::ProcessAmbisonicBlock(input->data(), kFrames, c.gain1, c.q1, plain.data());
      for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(bus[i].w, 0.0f + plain[i].w) << i;
        ASSERT_EQ(bus[i].y, 0.0f + plain[i].y) << i;
        ASSERT_EQ(bus[i].z, 0.0f + plain[i].z) << i;
        ASSERT_EQ(bus[i].x, 0.0f + plain[i].x) << i;
      }
    }
  }
}

// The gain scales all four channels once: amplitude g, energy g squared.
TEST_F(AmbisonicDecoderTest, GainScalesEveryChannelOnce) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const float g : {0.0f, 0.25f, 0.5f, 2.0f, 8.0f}) {
    SCOPED_TRACE(g);
    const QNQuaternionf q = RandomUnitQuaternion(rng);
    const Frame in{u(rng), u(rng), u(rng), u(rng)};
    const Frame unit = FirstFrame(in, 1.0f, q);
    const Frame out = FirstFrame(in, g, q);
    EXPECT_FLOAT_EQ(out.w, g * in.w);
    const double e_in = double(in.y) * in.y + double(in.z) * in.z + double(in.x) * in.x;
    const double e_out = double(out.y) * out.y + double(out.z) * out.z + double(out.x) * out.x;
    EXPECT_NEAR(e_out, double(g) * g * e_in, 1e-5 * (1.0 + double(g) * g));
    EXPECT_NEAR(out.y, g * unit.y, 1e-5f * (1.0f + g));
    EXPECT_NEAR(out.z, g * unit.z, 1e-5f * (1.0f + g));
    EXPECT_NEAR(out.x, g * unit.x, 1e-5f * (1.0f + g));
  }
}

// The bus holds each block as it came, scaled and turned only: no frame
// depends on the block before (the pre-emphasis is the array's).
TEST_F(AmbisonicDecoderTest, BusHoldsTheInputItselfBlockAfterBlock) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<Frame> frames(2 * kFrames);
  for (Frame& f : frames) f = {u(rng), u(rng), u(rng), u(rng)};
  std::vector<Frame> scratch(kFrames);
  for (int blk = 0; blk < 2; ++blk) {
    SCOPED_TRACE(blk);
    AmbisonicDecoder decoder(kFrames);
    const std::vector<float> block = Block([&](uint32_t i) { return frames[blk * kFrames + i]; });
    decoder.MixIntoAmbisonicBus(block.data(), 1.0f, kIdentity, scratch.data());
    std::vector<Frame> bus(kFrames);
    decoder.CopyAmbisonicBus(bus.data());
    for (uint32_t i = 0; i < kFrames; ++i) {
      const Frame cur = frames[blk * kFrames + i];
      ASSERT_EQ(bus[i].w, cur.w) << i;
      ASSERT_EQ(bus[i].y, cur.y) << i;
      ASSERT_EQ(bus[i].z, cur.z) << i;
      ASSERT_EQ(bus[i].x, cur.x) << i;
    }
  }
}

// Two inputs of one block add up in the bus; the decode takes them once and
// leaves an empty bus, so the next decode adds nothing.
TEST_F(AmbisonicDecoderTest, InputsOfOneBlockAreSummedAndDecodedOnce) {
  const V3 front = DirectionAt(0, 0), left = DirectionAt(0, -90);
  const std::vector<float> a = Impulse(PlaneWave(front, 1.0));
  const std::vector<float> b = Impulse(PlaneWave(left, 0.5));
  std::vector<Frame> scratch(kFrames);
  EXPECT_FALSE(decoder_.HasContent());
  decoder_.MixIntoAmbisonicBus(a.data(), 1.0f, kIdentity, scratch.data());
  decoder_.MixIntoAmbisonicBus(b.data(), 1.0f, kIdentity, scratch.data());
  EXPECT_TRUE(decoder_.HasContent());
  const Frame f = Bus()[0];
  EXPECT_FLOAT_EQ(f.w, 1.5f);
  EXPECT_FLOAT_EQ(f.x, 1.0f);
  EXPECT_FLOAT_EQ(f.y, 0.5f);
  EXPECT_NEAR(f.z, 0.0f, 1e-7);

  decoder_.ProcessOutput(&pool_, &array_);
  EXPECT_FALSE(decoder_.HasContent());
  for (const Frame& g : Bus()) ASSERT_TRUE(g.w == 0.0f && g.y == 0.0f && g.z == 0.0f && g.x == 0.0f);
  std::vector<std::vector<float>> decoded;
  for (const DecodeDirection& dd : kDecodeDirections) {
    const double expected = 0.2357 * 1.5 + 0.5 * Dot(front, dd.direction) + 0.25 * Dot(left, dd.direction);
    EXPECT_NEAR(array_.BasicBus(dd.speaker)[0], expected, 1e-6) << dd.speaker;
    decoded.push_back(array_.BasicBus(dd.speaker));
  }

  decoder_.ProcessOutput(&pool_, &array_);
  for (size_t k = 0; k < kDecodeDirections.size(); ++k) {
    EXPECT_EQ(array_.BasicBus(kDecodeDirections[k].speaker), decoded[k]);
  }
}

// Clearing zeroes the bus but keeps the flag; missing arguments change nothing.
TEST_F(AmbisonicDecoderTest, ClearKeepsTheFlagAndMissingArgumentsChangeNothing) {
  std::vector<Frame> scratch(kFrames);
  decoder_.MixIntoAmbisonicBus(nullptr, 1.0f, kIdentity, scratch.data());
  const std::vector<float> block = Impulse({1.0f, 1.0f, 1.0f, 1.0f});
  decoder_.MixIntoAmbisonicBus(block.data(), 1.0f, kIdentity, nullptr);
  EXPECT_FALSE(decoder_.HasContent());

  decoder_.MixIntoAmbisonicBus(block.data(), 1.0f, kIdentity, scratch.data());
  decoder_.ProcessOutput(nullptr, &array_);
  decoder_.ProcessOutput(&pool_, nullptr);
  EXPECT_TRUE(decoder_.HasContent());
  EXPECT_EQ(Bus()[0].w, 1.0f);

  decoder_.ClearAmbisonicBus();
  EXPECT_TRUE(decoder_.HasContent());
  EXPECT_EQ(Bus()[0].w, 0.0f);
  decoder_.ProcessOutput(&pool_, &array_);
  EXPECT_FALSE(decoder_.HasContent());
  for (const DecodeDirection& dd : kDecodeDirections) {
    for (float s : array_.BasicBus(dd.speaker)) ASSERT_EQ(s, 0.0f);
  }
}

// Once the bus pool is warm, mixing, decoding and rendering a block allocate
// nothing.
TEST_F(AmbisonicDecoderTest, SteadyStateInputAndDecodeAllocateNothing) {
  RegisterLogCallback(nullptr);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const std::vector<float> block = Block([&](uint32_t) { return Frame{u(rng), u(rng), u(rng), u(rng)}; });
  std::vector<Frame> scratch(kFrames);
  std::vector<float> out(2 * kFrames);
  AmbisonicSource turning;  // a rotation that changes every block glides
  const QNQuaternionf turns[2] = {{0.5f, 0.5f, 0.5f, 0.5f}, {0.0f, 0.70710677f, 0.0f, 0.70710677f}};
  long before = 0;
  for (int n = 0; n < 10; ++n) {
    if (n == 5) before = kiv_test::GlobalAllocations();
    decoder_.MixIntoAmbisonicBus(block.data(), 0.5f, kIdentity, scratch.data());
    decoder_.MixIntoAmbisonicBus(block.data(), 1.0f, {0.5f, 0.5f, 0.5f, 0.5f}, scratch.data());
    turning.ProcessAmbisonicSend(block.data(), turns[n & 1], &decoder_, scratch.data());
    decoder_.ProcessOutput(&pool_, &array_);
    array_.Process(&pool_, out.data());
  }
  EXPECT_EQ(kiv_test::GlobalAllocations() - before, 0);
  for (float s : out) ASSERT_TRUE(std::isfinite(s));
}

}  // namespace
