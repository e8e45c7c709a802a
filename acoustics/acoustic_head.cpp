#include "acoustics/acoustic_head.h"

#include <bit>
#include <cmath>

namespace Ondrel::KIV3 {

namespace {

// Dot product of a row's rotation part with a vector, summed left to right.
inline float RowDot(const float* row, float x, float y, float z) { return (row[0] * x + row[1] * y) + row[2] * z; }

// The rotation part transposed, zero translation.
Mat TransposedRotation(const Mat& a) {
  Mat t{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) t.m[i][j] = a.m[j][i];
    t.m[i][3] = 0.0f;
  }
  return t;
}

bool IsValidHeadposeRotation(const QNQuaternionf& q) {
  const float n = ((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w;
  // Written so that a NaN length fails too; an infinite one fails the upper bound.
  return n >= 0.98f && n <= 1.02f;
}

}  // namespace

Vec3 Mat::Rotate(const Vec3& v) const {
  return Vec3(RowDot(m[0], v.x, v.y, v.z), RowDot(m[1], v.x, v.y, v.z), RowDot(m[2], v.x, v.y, v.z));
}

Mat Mat::RigidInverse() const {
  Mat inv = TransposedRotation(*this);
  const float tx = m[0][3], ty = m[1][3], tz = m[2][3];
  for (int i = 0; i < 3; ++i) inv.m[i][3] = -RowDot(inv.m[i], tx, ty, tz);
  return inv;
}

Mat& operator*=(Mat& lhs, const Mat& rhs) {
  const Mat a = lhs;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) lhs.m[i][j] = RowDot(a.m[i], rhs.m[0][j], rhs.m[1][j], rhs.m[2][j]);
    lhs.m[i][3] = RowDot(a.m[i], rhs.m[0][3], rhs.m[1][3], rhs.m[2][3]) + a.m[i][3];
  }
  return lhs;
}

Mat RotationMatrix(const QNQuaternionf& q) {
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  Mat r{};
  r.m[0][0] = 1.0f - 2.0f * (y * y + z * z);
  r.m[0][1] = 2.0f * (x * y - z * w);
  r.m[0][2] = 2.0f * (x * z + y * w);
  r.m[1][0] = 2.0f * (x * y + z * w);
  r.m[1][1] = 1.0f - 2.0f * (x * x + z * z);
  r.m[1][2] = 2.0f * (y * z - x * w);
  r.m[2][0] = 2.0f * (x * z - y * w);
  r.m[2][1] = 2.0f * (y * z + x * w);
  r.m[2][2] = 1.0f - 2.0f * (x * x + y * y);
  return r;
}

QNQuaternionf QuaternionOfRotation(const Mat& a) {
  const float r00 = a.m[0][0], r01 = a.m[0][1], r02 = a.m[0][2];
  const float r10 = a.m[1][0], r11 = a.m[1][1], r12 = a.m[1][2];
  const float r20 = a.m[2][0], r21 = a.m[2][1], r22 = a.m[2][2];
  QNQuaternionf q{};
  if (r22 < 0.0f) {
    if (r00 > r11) {
      const float t = ((1.0f + r00) - r11) - r22;
      const float s = 0.5f / std::sqrt(t);
      q = {t * s, (r01 + r10) * s, (r02 + r20) * s, (r21 - r12) * s};
    } else {
      const float t = ((1.0f - r00) + r11) - r22;
      const float s = 0.5f / std::sqrt(t);
      q = {(r01 + r10) * s, t * s, (r12 + r21) * s, (r02 - r20) * s};
    }
  } else {
    if (r00 < -r11) {
      const float t = ((1.0f - r00) - r11) + r22;
      const float s = 0.5f / std::sqrt(t);
      q = {(r02 + r20) * s, (r12 + r21) * s, t * s, (r10 - r01) * s};
    } else {
      const float t = ((1.0f + r00) + r11) + r22;
      const float s = 0.5f / std::sqrt(t);
      q = {(r21 - r12) * s, (r02 - r20) * s, (r10 - r01) * s, t * s};
    }
  }
  return q;
}

QNTransform HeadFrames::Headpose() const {
  const Mat r = TransposedRotation(headpose_to_world);
  const Vec3 p = r.Rotate(headpose_to_world.Translation());
  QNTransform pose{};
  pose.rotation = QuaternionOfRotation(r);
  pose.position = QNVec3f{-p.x, -p.y, -p.z};
  return pose;
}

AcousticHead::AcousticHead() {
  // The identity pose cannot be rejected.
  Publish(BuildFrames(QNTransform{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}}, false));
}

HeadFrames AcousticHead::BuildFrames(const QNTransform& pose, bool disable_adjustment) {
  // [R | p]: the head pose expressed in the world.
  Mat world_to_headpose = RotationMatrix(pose.rotation);
  world_to_headpose.m[0][3] = pose.position.x;
  world_to_headpose.m[1][3] = pose.position.y;
  world_to_headpose.m[2][3] = pose.position.z;

  HeadFrames f{};
  f.headpose_to_world = world_to_headpose.RigidInverse();
  f.world_to_head_center = world_to_headpose;
  if (!disable_adjustment) f.world_to_head_center *= kHeadposeToHeadCenter;
  f.head_center_to_world = f.world_to_head_center.RigidInverse();
  f.ear_left = f.world_to_head_center.Apply(kHeadCenterToEarLPos);
  f.ear_right = f.world_to_head_center.Apply(kHeadCenterToEarRPos);
  return f;
}

QNResult AcousticHead::SetHeadpose(const QNTransform& pose) {
  if (!IsFinite(pose.position) || !IsValidHeadposeRotation(pose.rotation)) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(writer_mutex_);
  Publish(BuildFrames(pose, disable_adjustment_.load(std::memory_order_relaxed)));
  return QNResult_Ok;
}

QNTransform AcousticHead::GetHeadpose() const { return GetFrames().Headpose(); }

QNResult AcousticHead::SetDisableHeadposeAdjustment(bool disable) {
  disable_adjustment_.store(disable, std::memory_order_relaxed);
  return QNResult_Ok;
}

bool AcousticHead::GetDisableHeadposeAdjustment() const { return disable_adjustment_.load(std::memory_order_relaxed); }

// Two slots, each a sequence lock. The writer fills the slot readers are not
// directed to and only then redirects them, so a writer stalled halfway never
// holds a reader up: the slot it is filling is not the one readers use. A read
// is retried only when, during the copy, a write completed and a second one
// started on the very slot being read.
void AcousticHead::Publish(const HeadFrames& frames) {
  const FrameWords words = std::bit_cast<FrameWords>(frames);
  const uint32_t next = active_slot_.load(std::memory_order_relaxed) ^ 1u;
  Slot& slot = slots_[next];
  const uint32_t seq = slot.sequence.load(std::memory_order_relaxed);
  slot.sequence.store(seq + 1u, std::memory_order_relaxed);
  // Release stores: a reader that sees any new word also sees the odd sequence.
  for (size_t i = 0; i < kFrameWords; ++i) slot.words[i].store(words[i], std::memory_order_release);
  slot.sequence.store(seq + 2u, std::memory_order_release);
  active_slot_.store(next, std::memory_order_release);
}

HeadFrames AcousticHead::GetFrames() const {
  FrameWords words;
  for (;;) {
    const Slot& slot = slots_[active_slot_.load(std::memory_order_acquire)];
    const uint32_t seq = slot.sequence.load(std::memory_order_acquire);
    if (seq & 1u) continue;  // a writer has moved on to this slot; the other one is complete
    // Acquire loads keep the second sequence load after the copy.
    for (size_t i = 0; i < kFrameWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
    if (slot.sequence.load(std::memory_order_relaxed) == seq) break;
  }
  return std::bit_cast<HeadFrames>(words);
}

void AcousticHead::RefreshFrames(HeadFrames* frames, FrameStamp* stamp) const {
  FrameWords words;
  for (;;) {
    const uint32_t index = active_slot_.load(std::memory_order_acquire);
    const Slot& slot = slots_[index];
    const uint32_t seq = slot.sequence.load(std::memory_order_acquire);
    if (seq & 1u) continue;  // a writer has moved on to this slot; the other one is complete
    // No write has begun on the slot since the copy the stamp names.
    if (index == stamp->slot && seq == stamp->sequence) return;
    for (size_t i = 0; i < kFrameWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
    if (slot.sequence.load(std::memory_order_relaxed) == seq) {
      *frames = std::bit_cast<HeadFrames>(words);
      *stamp = FrameStamp{index, seq};
      return;
    }
  }
}

QNResult AcousticHead::GetHeadposeRelativeEarPositions(QNVec3f* left, QNVec3f* right) {
  if (left == nullptr && right == nullptr) return QNResult_InvalidParam;
  if (left != nullptr) *left = QNVec3f{-0.104973458f, -0.0106743351f, 0.101490356f};
  if (right != nullptr) *right = QNVec3f{0.104973458f, -0.0106743351f, 0.101490356f};
  return QNResult_Ok;
}

QNResult CalculateAmbisonicSourceRotation(const HeadFrames& frames, const AmbisonicSourceProperties& properties,
                                          QNQuaternionf* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  const Mat r = RotationMatrix(properties.rotation);
  if (properties.head_relative) {
    *out = QuaternionOfRotation(TransposedRotation(r));
    return QNResult_Ok;
  }
  Mat h = frames.head_center_to_world;
  for (auto& row : h.m) row[3] = 0.0f;
  h *= r;
  *out = QuaternionOfRotation(TransposedRotation(h));
  return QNResult_Ok;
}

QNResult CalculateAmbisonicSourceRotation(const AcousticHead& head, const AmbisonicSourceProperties& properties,
                                          QNQuaternionf* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  if (properties.head_relative) {
    // The head's frames are not needed.
    static constexpr HeadFrames kUnused{};
    return CalculateAmbisonicSourceRotation(kUnused, properties, out);
  }
  return CalculateAmbisonicSourceRotation(head.GetFrames(), properties, out);
}

}  // namespace Ondrel::KIV3
