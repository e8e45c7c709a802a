/*
 * Turns blocks of first-order ambisonic input into six buses for the speaker array. A source's
 * gain and rotation become one matrix, the frames of its block pass through that matrix or through
 * a glide from the previous block's, and the result is summed into a shared bus under a mutex. The
 * render pass takes the whole bus out under the same mutex, then decodes its own copy without
 * holding it. The last matrix lives in the source and has no lock here, so the caller must keep
 * two blocks of one source from running at once.
 */
#include "render/ambisonic_decoder.h"

#include <algorithm>
#include <cmath>

#include "acoustics/hrtf_direction.h"

namespace Ondrel::KIV3 {

// A quarter turn about the up axis at gain 1, q = (0, 0.7071, 0, 0.7071), gives r02 = 1, r20 = -1
// and r00 = r22 = 0. The output is then y = -x and x = y, so a sound straight ahead moves to the
// right.
AmbisonicMatrix AmbisonicMatrix::Of(float gain, const QNQuaternionf& rotation) {
  // Rotation matrix of the quaternion with the gain folded into every term.
  const float x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
  const float g = gain;
  // Only the diagonal terms start from g itself, so an all-zero quaternion leaves g on the
  // diagonal and 0 elsewhere, the same as the identity.
  const float g2 = 2.0f * g;
  const float r00 = g - g2 * (y * y + z * z);
  const float r01 = g2 * (x * y - w * z);
  const float r02 = g2 * (x * z + w * y);
  const float r10 = g2 * (x * y + w * z);
  const float r11 = g - g2 * (x * x + z * z);
  const float r12 = g2 * (y * z - w * x);
  const float r20 = g2 * (x * z - w * y);
  const float r21 = g2 * (y * z + w * x);
  const float r22 = g - g2 * (x * x + y * y);
  // In the engine's axes (x right, y up, -z ahead) the first-order part is
  // the vector (-Y, Z, -X). Applying the transpose of the rotation matrix to
  // it and mapping back turns the field by the inverse of the quaternion; the
  // signs of that mapping are folded into the entries (negating a product's
  // factor rounds as negating the product, so the sums are those of the
  // unfolded form, bit for bit).
  AmbisonicMatrix a;
  // W has no direction, so it takes the gain and no part of the rotation.
  a.w = g;
  a.m[0][0] = r00, a.m[0][1] = -r10, a.m[0][2] = r20;
  a.m[1][0] = -r01, a.m[1][1] = r11, a.m[1][2] = -r21;
  a.m[2][0] = r02, a.m[2][1] = -r12, a.m[2][2] = r22;
  return a;
}

bool AmbisonicMatrix::operator==(const AmbisonicMatrix& o) const {
  if (w != o.w) return false;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (m[r][c] != o.m[r][c]) return false;
    }
  }
  return true;
}

bool AmbisonicMatrix::IsFinite() const {
  if (!std::isfinite(w)) return false;
  for (const auto& row : m) {
    for (const float v : row) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

void AmbisonicSource::ProcessAmbisonicSend(const float* buffer, const QNQuaternionf& rotation,
                                           AmbisonicDecoder* decoder, AmbiX1<float>* scratch) {
  // Returns before the matrix is touched, so after a skipped block the next one still glides from
  // the last block that was mixed.
  if (decoder == nullptr || buffer == nullptr || scratch == nullptr) return;
  const AmbisonicMatrix to = AmbisonicMatrix::Of(properties.gain, rotation);
  decoder->MixIntoAmbisonicBus(buffer, matrix_known ? &matrix : nullptr, to, scratch);
  // A matrix with a NaN or an infinity is not glided from: the next block
  // starts at its own.
  matrix = to;
  // Gliding from a non-finite entry would spoil the whole next block, even one whose own matrix is
  // finite.
  matrix_known = to.IsFinite();
}

void AmbisonicSource::Reset() { *this = AmbisonicSource{}; }

AmbisonicDecoder::AmbisonicDecoder(uint32_t frames)
    : frames_(frames), bus_(frames), decoding_(frames), glide_weights_(frames) {
  // With 4 frames the weights are 0.25, 0.5, 0.75 and 1: the first frame already moves off the
  // matrix on which the previous block ended, and the last one lands on the new matrix.
  for (uint32_t i = 0; i < frames; ++i) {
    glide_weights_[i] = static_cast<float>(i + 1) / static_cast<float>(frames);
  }
}

void AmbisonicDecoder::ProcessAmbisonicBlock(const float* buffer, uint32_t frames, float gain,
                                             const QNQuaternionf& rotation, AmbiX1<float>* out) {
  ProcessAmbisonicBlock(buffer, frames, AmbisonicMatrix::Of(gain, rotation), out);
}

void AmbisonicDecoder::ProcessAmbisonicBlock(const float* buffer, uint32_t frames, const AmbisonicMatrix& to,
                                             AmbiX1<float>* out) {
  const float g = to.w;
  const float m00 = to.m[0][0], m01 = to.m[0][1], m02 = to.m[0][2];
  const float m10 = to.m[1][0], m11 = to.m[1][1], m12 = to.m[1][2];
  const float m20 = to.m[2][0], m21 = to.m[2][1], m22 = to.m[2][2];
  for (uint32_t i = 0; i < frames; ++i) {
    const float* in = buffer + 4 * static_cast<size_t>(i);
    const float wp = in[0];
    const float yp = in[1];
    const float zp = in[2];
    const float xp = in[3];
    AmbiX1<float>& o = out[i];
    o.w = g * wp;
    o.y = m00 * yp + m01 * zp + m02 * xp;
    o.z = m10 * yp + m11 * zp + m12 * xp;
    o.x = m20 * yp + m21 * zp + m22 * xp;
  }
}

void AmbisonicDecoder::GlideAmbisonicBlock(const float* buffer, uint32_t frames, const AmbisonicMatrix& from,
                                           const AmbisonicMatrix& to, const float* weights, AmbiX1<float>* out) {
  // A matrix with a NaN compares unequal even to itself, so it takes the glide below.
  if (from == to) {
    ProcessAmbisonicBlock(buffer, frames, to, out);
    return;
  }
  const float fw = from.w, dw = to.w - from.w;
  float f[3][3], d[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      f[r][c] = from.m[r][c];
      d[r][c] = to.m[r][c] - from.m[r][c];
    }
  }
  for (uint32_t i = 0; i < frames; ++i) {
    const float* in = buffer + 4 * static_cast<size_t>(i);
    const float wp = in[0];
    const float yp = in[1];
    const float zp = in[2];
    const float xp = in[3];
    const float k = weights[i];
    AmbiX1<float>& o = out[i];
    // Entries are interpolated one by one, so the matrix midway is a blend and not a rotation.
    // Halfway through a half turn about the up axis, y and x shrink to 0 while w and z keep their
    // level.
    o.w = (fw + dw * k) * wp;
    o.y = (f[0][0] + d[0][0] * k) * yp + (f[0][1] + d[0][1] * k) * zp + (f[0][2] + d[0][2] * k) * xp;
    o.z = (f[1][0] + d[1][0] * k) * yp + (f[1][1] + d[1][1] * k) * zp + (f[1][2] + d[1][2] * k) * xp;
    o.x = (f[2][0] + d[2][0] * k) * yp + (f[2][1] + d[2][1] * k) * zp + (f[2][2] + d[2][2] * k) * xp;
  }
}

void AmbisonicDecoder::MixIntoAmbisonicBus(const float* buffer, float gain, const QNQuaternionf& rotation,
                                           AmbiX1<float>* scratch) {
  MixIntoAmbisonicBus(buffer, nullptr, AmbisonicMatrix::Of(gain, rotation), scratch);
}

void AmbisonicDecoder::MixIntoAmbisonicBus(const float* buffer, const AmbisonicMatrix* from,
                                           const AmbisonicMatrix& to, AmbiX1<float>* scratch) {
  if (buffer == nullptr || scratch == nullptr) return;
  // The matrix work runs on the caller's scratch before the lock is taken, so callers on several
  // threads wait for each other only during the addition.
  if (from == nullptr) {
    ProcessAmbisonicBlock(buffer, frames_, to, scratch);
  } else {
    GlideAmbisonicBlock(buffer, frames_, *from, to, glide_weights_.data(), scratch);
  }
  std::lock_guard<std::mutex> lock(bus_mutex_);
  for (uint32_t i = 0; i < frames_; ++i) {
    AmbiX1<float>& b = bus_[i];
    const AmbiX1<float>& s = scratch[i];
    b.w += s.w;
    b.y += s.y;
    b.z += s.z;
    b.x += s.x;
  }
  has_content_ = true;
}

void AmbisonicDecoder::ClearAmbisonicBus() {
  std::lock_guard<std::mutex> lock(bus_mutex_);
  // If the flag was set, the next ProcessOutput still runs and mixes six silent buses.
  std::fill(bus_.begin(), bus_.end(), AmbiX1<float>{});
}

bool AmbisonicDecoder::HasContent() const {
  std::lock_guard<std::mutex> lock(bus_mutex_);
  return has_content_;
}

void AmbisonicDecoder::CopyAmbisonicBus(AmbiX1<float>* out) const {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(bus_mutex_);
  std::copy(bus_.begin(), bus_.end(), out);
}

void AmbisonicDecoder::ProcessOutput(BusPool* pool, Virtualizer* virtualizer) {
  if (pool == nullptr || virtualizer == nullptr) return;
  {
    // Copying, zeroing and dropping the flag must be one step under the lock, or a block added in
    // between would be zeroed unheard. A block that arrives later stays in the bus for the next
    // pass.
    std::lock_guard<std::mutex> lock(bus_mutex_);
    if (!has_content_) return;
    std::copy(bus_.begin(), bus_.end(), decoding_.begin());
    std::fill(bus_.begin(), bus_.end(), AmbiX1<float>{});
    has_content_ = false;
  }

  enum { kFront, kLeft, kRight, kBack, kUp, kDown };
  for (std::vector<float>& bus : outputs_) pool->AllocBus(&bus, true);
  // The lent buses have the pool's length; never write past it.
  const uint32_t n = std::min<uint32_t>(frames_, pool->GetFramesPerSlice());
  float* front = outputs_[kFront].data();
  float* left = outputs_[kLeft].data();
  float* right = outputs_[kRight].data();
  float* back = outputs_[kBack].data();
  float* up = outputs_[kUp].data();
  float* down = outputs_[kDown].data();
  for (uint32_t i = 0; i < n; ++i) {
    const AmbiX1<float>& f = decoding_[i];
    // A sound straight ahead with W = 1 and X = 1 gives front 0.2357 + 0.5 = 0.7357, back 0.2357 -
    // 0.5 = -0.2643 and 0.2357 on the other four. The directional parts cancel in pairs, so the
    // six add up to about 1.414 times W.
    const float e = kOmniGain * f.w;
    front[i] += e + kDirectionalGain * f.x;
    left[i] += e + kDirectionalGain * f.y;
    right[i] += e - kDirectionalGain * f.y;
    back[i] += e - kDirectionalGain * f.x;
    up[i] += e + kDirectionalGain * f.z;
    down[i] += e - kDirectionalGain * f.z;
  }

  virtualizer->MixIntoBasicArrayBus(k0e0a, 1.0f, pool, outputs_[kFront]);
  virtualizer->MixIntoBasicArrayBus(k0em90a, 1.0f, pool, outputs_[kLeft]);
  virtualizer->MixIntoBasicArrayBus(k0e90a, 1.0f, pool, outputs_[kRight]);
  virtualizer->MixIntoBasicArrayBus(k0e180a, 1.0f, pool, outputs_[kBack]);
  virtualizer->MixIntoBasicArrayBus(k90e0a, 1.0f, pool, outputs_[kUp]);
  virtualizer->MixIntoBasicArrayBus(km90e0a, 1.0f, pool, outputs_[kDown]);
  for (std::vector<float>& bus : outputs_) pool->FreeBus(&bus);
}

}  // namespace Ondrel::KIV3
