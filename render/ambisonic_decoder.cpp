#include "render/ambisonic_decoder.h"

#include <algorithm>

#include "acoustics/hrtf_direction.h"

namespace Ondrel::KIV3 {

void AmbisonicSource::ProcessAmbisonicSend(const float* buffer, const QNQuaternionf& rotation,
                                           AmbisonicDecoder* decoder, AmbiX1<float>* scratch) {
  if (decoder == nullptr) return;
  decoder->MixIntoAmbisonicBus(buffer, properties.gain, rotation, scratch);
}

void AmbisonicSource::Reset() { *this = AmbisonicSource{}; }

AmbisonicDecoder::AmbisonicDecoder(uint32_t frames) : frames_(frames), bus_(frames), decoding_(frames) {}

void AmbisonicDecoder::ProcessAmbisonicBlock(const float* buffer, uint32_t frames, float gain,
                                             const QNQuaternionf& rotation, AmbiX1<float>* out) {
  // Rotation matrix of the quaternion with the gain folded into every term.
  const float x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
  const float g = gain;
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

  for (uint32_t i = 0; i < frames; ++i) {
    const float* in = buffer + 4 * static_cast<size_t>(i);
    const float wp = in[0];
    const float yp = in[1];
    const float zp = in[2];
    const float xp = in[3];
    // In the engine's axes (x right, y up, -z ahead) the first-order part is
    // the vector (-Y, Z, -X). Applying the transpose of the matrix to it and
    // mapping back turns the field by the inverse of the quaternion.
    AmbiX1<float>& o = out[i];
    o.w = g * wp;
    o.y = r00 * yp - r10 * zp + r20 * xp;
    o.z = -r01 * yp + r11 * zp - r21 * xp;
    o.x = r02 * yp - r12 * zp + r22 * xp;
  }
}

void AmbisonicDecoder::MixIntoAmbisonicBus(const float* buffer, float gain, const QNQuaternionf& rotation,
                                           AmbiX1<float>* scratch) {
  if (buffer == nullptr || scratch == nullptr) return;
  ProcessAmbisonicBlock(buffer, frames_, gain, rotation, scratch);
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
