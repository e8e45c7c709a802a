/*
 * Stateless helpers that move interleaved audio between host and effect buffers and turn the
 * host's source matrix into a position and a quaternion. OrientSourceMatrix rebuilds the three
 * rotation rows in a local copy and hands that copy to RotationToQuaternion. Position and
 * quaternion both carry the change from a left-handed to a right-handed frame, so they belong
 * together.
 */
#include "plugin/plugin_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Ondrel::KIV3 {

void DeinterleaveAudio(const float* in, float** outputs, int32_t frames, int32_t channels) {
  if (frames <= 0 || channels <= 0 || in == nullptr || outputs == nullptr) return;
  for (int32_t c = 0; c < channels; ++c) {
    float* out = outputs[c];
    if (out == nullptr) continue;
    const float* src = in + c;
    // For two channels, frame 3 of channel 1 comes from in[1 + 3 * 2] = in[7]. The index is
    // widened before multiplying, so it cannot overflow 32 bits.
    for (int32_t k = 0; k < frames; ++k) out[k] = src[static_cast<size_t>(k) * static_cast<size_t>(channels)];
  }
}

bool IsHostCompatible(const HostAudioEffectState* state) {
  return state != nullptr && state->struct_size >= kHostAudioEffectStateMinSize &&
         state->host_interface_version >= kHostAudioInterfaceVersion;
}

void PassThroughAudio(const float* in, float* out, uint32_t length, int32_t inchannels, int32_t outchannels) {
  if (out == nullptr || outchannels <= 0) return;
  const size_t out_count = static_cast<size_t>(length) * static_cast<size_t>(outchannels);
  size_t copied = 0;
  if (in != nullptr && inchannels > 0) {
    copied = static_cast<size_t>(length) * static_cast<size_t>(std::min(inchannels, outchannels));
    // memmove allows partly overlapping buffers. With 4 frames going from one channel to two, 4
    // floats are copied and floats 4 to 7 are cleared below.
    if (in != out) std::memmove(out, in, copied * sizeof(float));
  }
  std::fill(out + copied, out + out_count, 0.0f);
}

void WriteSilence(float* out, uint32_t length, int32_t channels) {
  if (out == nullptr || channels <= 0) return;
  std::fill(out, out + static_cast<size_t>(length) * static_cast<size_t>(channels), 0.0f);
}

QNVec3f SourcePositionFromMatrix(const float* m) { return QNVec3f{m[12], m[13], -m[14]}; }

namespace {

struct Row {
  float x, y, z;
};

Row Normalised(const Row& r) {
  const float length = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
  return Row{r.x / length, r.y / length, r.z / length};
}

Row Cross(const Row& a, const Row& b) {
  return Row{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool IsFinite(const Row& r) { return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z); }

}  // namespace

QNQuaternionf OrientSourceMatrix(float* m) {
  const Row a = Normalised(Row{m[0], m[4], m[8]});
  const Row b = Normalised(Row{m[1], m[5], m[9]});
  const Row c = Cross(a, b);
  // Removes from b its part along a: for a unit a, c x a equals b - a(a.b).
  const Row b2 = Cross(c, a);
  float r[16];
  std::memcpy(r, m, sizeof r);
  r[0] = a.x, r[4] = a.y, r[8] = a.z;
  r[1] = b2.x, r[5] = b2.y, r[9] = b2.z;
  r[2] = c.x, r[6] = c.y, r[10] = c.z;
  if (IsFinite(a) && IsFinite(b2) && IsFinite(c)) std::memcpy(m, r, sizeof r);
  return RotationToQuaternion(r);
}

QNQuaternionf RotationToQuaternion(const float* m) {
  auto R = [m](int row, int column) { return m[row + 4 * column]; };
  QNQuaternionf q{};
  const float trace = R(0, 0) + R(1, 1) + R(2, 2);
  // The identity has trace 3, so s = 0.25, w = 1 and the rest is 0. A half turn about x has the
  // diagonal 1, -1, -1, takes the next branch with s = 4 and gives x = 1. Choosing the largest
  // diagonal element keeps the divisor away from zero.
  if (trace > 0.0f) {
    const float s = 0.5f / std::sqrt(trace + 1.0f);
    q.w = 0.25f / s;
    q.x = (R(1, 2) - R(2, 1)) * s;
    q.y = (R(2, 0) - R(0, 2)) * s;
    q.z = (R(1, 0) - R(0, 1)) * s;
  } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
    const float s = 2.0f * std::sqrt(1.0f + R(0, 0) - R(1, 1) - R(2, 2));
    q.w = (R(1, 2) - R(2, 1)) / s;
    q.x = 0.25f * s;
    q.y = (R(0, 1) + R(1, 0)) / s;
    q.z = -(R(0, 2) + R(2, 0)) / s;
  } else if (R(1, 1) > R(2, 2)) {
    const float s = 2.0f * std::sqrt(1.0f + R(1, 1) - R(0, 0) - R(2, 2));
    q.w = (R(2, 0) - R(0, 2)) / s;
    q.x = (R(0, 1) + R(1, 0)) / s;
    q.y = 0.25f * s;
    q.z = -(R(1, 2) + R(2, 1)) / s;
  } else {
    const float s = 2.0f * std::sqrt(1.0f + R(2, 2) - R(0, 0) - R(1, 1));
    q.w = (R(0, 1) - R(1, 0)) / s;
    q.x = (R(0, 2) + R(2, 0)) / s;
    q.y = (R(1, 2) + R(2, 1)) / s;
    q.z = -0.25f * s;
  }
  return q;
}

}  // namespace Ondrel::KIV3
