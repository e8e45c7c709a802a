#pragma once
// The listener modelled as a rigid head. The application sets the pose of the
// device on the head (the head pose); the head turns it into the transforms the
// propagation calculator needs (world to head-pose frame, head centre to world
// and back) and the world positions of both ears.
//
// The head centre sits behind and below the head-pose origin and is tilted by
// 10 degrees about x; the adjustment can be switched off, and the head centre
// then coincides with the head pose.
//
// All frames have x to the right, y up and -z ahead; lengths are metres.
//
// Threading: the pose is written by the application's thread (any thread, in
// fact) and read by the render thread many times per block. The derived frames
// are published as one snapshot: a reader never sees parts of two poses, never
// takes a lock and never waits for a writer that was preempted mid-write.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "acoustics/propagation_records.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"
#include "core/vec3.h"

namespace Ondrel::KIV3 {

// 3 x 4 affine transform of floats, stored row by row; each row holds three
// rotation elements followed by one translation element. Applied to a point p
// it gives row_i . p + t_i. A transform named A-to-B maps points given in frame
// B into frame A (it is the pose of frame B expressed in frame A).
struct Mat {
  float m[3][4];

  static constexpr Mat Identity() {
    return Mat{{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}}};
  }

  // The transform applied to a point: rotation, then translation.
  Vec3 Apply(const Vec3& p) const {
    return Vec3(((m[0][0] * p.x + m[0][1] * p.y) + m[0][2] * p.z) + m[0][3],
                ((m[1][0] * p.x + m[1][1] * p.y) + m[1][2] * p.z) + m[1][3],
                ((m[2][0] * p.x + m[2][1] * p.y) + m[2][2] * p.z) + m[2][3]);
  }
  // The rotation part alone applied to a direction.
  Vec3 Rotate(const Vec3& v) const;
  Vec3 Translation() const { return Vec3(m[0][3], m[1][3], m[2][3]); }
  // [R^T | -R^T t]: the inverse of a rigid transform [R | t].
  Mat RigidInverse() const;
};
static_assert(sizeof(Mat) == 48);
static_assert(std::is_trivially_copyable_v<Mat>);

// lhs becomes lhs . rhs, the transform that applies rhs first and then lhs:
// rotation lhs.R . rhs.R, translation lhs.R . rhs.t + lhs.t.
Mat& operator*=(Mat& lhs, const Mat& rhs);

// Rotation matrix of a quaternion (x, y, z, w), built without normalising;
// the translation is zero. An all-zero quaternion gives the identity.
Mat RotationMatrix(const QNQuaternionf& q);

// Quaternion of the rotation part of m. Of the four candidate components the
// branch picks one by the diagonal and computes it from T = 1 +- diagonal
// terms, so that component is always positive.
QNQuaternionf QuaternionOfRotation(const Mat& m);

// Everything the head derives from one pose. Readers take one copy per
// calculation so that every transform and ear position they use belongs to the
// same pose.
struct HeadFrames {
  Mat headpose_to_world;     // maps world points into the head-pose frame
  Mat world_to_head_center;  // maps head-centre points into the world
  Mat head_center_to_world;  // maps world points into the head-centre frame
  Vec3 ear_left;             // world position of the left ear
  Vec3 ear_right;            // world position of the right ear

  // v minus the head centre's world position: the vector from the head centre
  // to the world point v, still in world axes (not rotated).
  Vec3 HeadRelativePosition(const Vec3& v) const { return v - world_to_head_center.Translation(); }

  // The head pose these frames were built from: the rotation is the quaternion
  // of R, the transpose of the rotation of headpose_to_world, and the position
  // is -R . t with t its translation.
  QNTransform Headpose() const;
};
static_assert(std::is_trivially_copyable_v<HeadFrames>);
static_assert(sizeof(HeadFrames) % sizeof(uint32_t) == 0);

class AcousticHead {
 public:
  // Maps head-pose-frame points into the head-centre frame: a rotation of 10
  // degrees about x, the head-pose origin 0.02 m above and 0.12 m ahead of the
  // head centre.
  static constexpr Mat kHeadCenterToHeadpose{{{1.0f, 0.0f, 0.0f, 0.0f},
                                              {0.0f, 0.98480773f, 0.17364818f, 0.02f},
                                              {0.0f, -0.17364818f, 0.98480773f, -0.12f}}};
  // Its inverse: maps head-centre points into the head-pose frame; the
  // translation is the head centre in the head-pose frame.
  static constexpr Mat kHeadposeToHeadCenter{{{1.0f, 0.0f, 0.0f, 0.0f},
                                              {0.0f, 0.98480773f, -0.17364818f, -0.040533934f},
                                              {0.0f, 0.17364818f, 0.98480773f, 0.11470396f}}};
  // The ears in the head-centre frame.
  static constexpr ConstVec3 kHeadCenterToEarLPos{-0.104973458f, 0.00932566449f, -0.0185096432f};
  static constexpr ConstVec3 kHeadCenterToEarRPos{0.104973458f, 0.00932566449f, -0.0185096432f};
  // The ear axes in the head-centre frame: unit vectors pointing outward, 10
  // degrees forward and 5 degrees up.
  static constexpr ConstVec3 kHeadCenterToEarLDir{-0.981060326f, 0.0871557444f, -0.172987312f};
  static constexpr ConstVec3 kHeadCenterToEarRDir{0.981060326f, 0.0871557444f, -0.172987312f};

  // Adjustment on, identity pose (rotation (0, 0, 0, 1), position 0).
  AcousticHead();
  AcousticHead(const AcousticHead&) = delete;
  AcousticHead& operator=(const AcousticHead&) = delete;

  // Stores a new pose and publishes the frames derived from it. Returns
  // QNResult_InvalidParam, with nothing changed, when a position component is
  // not finite or the rotation's squared length is outside [0.98, 1.02] or not
  // finite.
  QNResult SetHeadpose(const QNTransform& pose);
  QNTransform GetHeadpose() const;

  // Takes effect at the next SetHeadpose.
  QNResult SetDisableHeadposeAdjustment(bool disable);
  bool GetDisableHeadposeAdjustment() const;

  // One consistent copy of all frames. Lock-free; cheap enough to call once
  // per calculation on the render thread.
  HeadFrames GetFrames() const;

  // Which published copy a read saw: its slot and that slot's sequence count.
  // A slot's frames change only with its sequence, so two reads with equal
  // stamps read equal frames. The default stamp names no copy.
  struct FrameStamp {
    uint32_t slot = ~0u;
    uint32_t sequence = 1u;  // odd: never the count of a complete copy
  };
  // Brings *frames up to date with the current frames: when *stamp names the
  // copy that is current, *frames (read with that stamp) is left as it is;
  // otherwise the current frames are copied into it and *stamp names them.
  void RefreshFrames(HeadFrames* frames, FrameStamp* stamp) const;

  // Each of these takes its own snapshot; a calculation that needs more than
  // one value should use GetFrames() once instead.
  Mat GetHeadposeToWorld() const { return GetFrames().headpose_to_world; }
  Mat GetWorldToHeadCenter() const { return GetFrames().world_to_head_center; }
  Mat GetHeadCenterToWorld() const { return GetFrames().head_center_to_world; }
  Vec3 GetWorldToEarPositionLeft() const { return GetFrames().ear_left; }
  Vec3 GetWorldToEarPositionRight() const { return GetFrames().ear_right; }
  Vec3 GetHeadRelativePosition(const Vec3& v) const { return GetFrames().HeadRelativePosition(v); }

  // Fixed ear positions reported to the application, independent of the pose
  // and of the adjustment flag. QNResult_InvalidParam when both are null;
  // otherwise writes each non-null pointer and returns QNResult_Ok.
  static QNResult GetHeadposeRelativeEarPositions(QNVec3f* left, QNVec3f* right);

 private:
  static constexpr size_t kFrameWords = sizeof(HeadFrames) / sizeof(uint32_t);
  using FrameWords = std::array<uint32_t, kFrameWords>;

  // One published copy of the frames, guarded by its own sequence counter
  // (odd while it is being written).
  struct alignas(64) Slot {
    std::atomic<uint32_t> sequence{0};
    std::array<std::atomic<uint32_t>, kFrameWords> words{};
  };

  static HeadFrames BuildFrames(const QNTransform& pose, bool disable_adjustment);
  // Writes the slot that readers are not directed to, then directs them to it.
  // Called with writer_mutex_ held.
  void Publish(const HeadFrames& frames);

  // Serialises writers; readers never take it.
  std::mutex writer_mutex_;
  std::atomic<bool> disable_adjustment_{false};
  std::atomic<uint32_t> active_slot_{0};
  Slot slots_[2];
};

// Rotation of an ambisonic source's sound field into the listener's head
// frame. Head-relative: the inverse of the source's rotation. World-locked: the
// quaternion of (H . R)^T, with R the source's rotation and H the rotation of
// head_center_to_world, so that the field stays fixed in the world while the
// head turns. QNResult_InvalidParam for a null out, else QNResult_Ok.
QNResult CalculateAmbisonicSourceRotation(const HeadFrames& frames, const AmbisonicSourceProperties& properties,
                                          QNQuaternionf* out);
// The same with one snapshot of the head's current frames.
QNResult CalculateAmbisonicSourceRotation(const AcousticHead& head, const AmbisonicSourceProperties& properties,
                                          QNQuaternionf* out);

}  // namespace Ondrel::KIV3
