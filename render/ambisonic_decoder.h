#pragma once
// First-order ambisonic input and its decode onto the speaker array.
//
// Ambisonic sources hand in blocks of four channels, interleaved frame by frame
// in the AmbiX order W, Y, Z, X (W omnidirectional, Y left, Z up, X front).
// Every block is scaled by the source's gain, turned by the source's rotation
// and added into the engine's single first-order bus. When a source's gain or
// rotation differs from its last block's, the block glides from the last
// block's matrix to its own (each entry linearly across the block), so that a
// field that turns or a gain that steps between blocks does not click. At the
// start of each render pass the bus is decoded onto six directions of the
// speaker array's basic array (front, left, right, back, up, down) and
// cleared. The pre-emphasis comes after all of that, on the array's buses (so
// it sees the scaled, turned field, and a gain or rotation that changes
// between blocks, or a source that stops, leaves nothing behind in the
// de-emphasis).
//
// Threading: inputs arrive on the host's threads while the rendering thread
// decodes. The bus and its content flag are guarded by a lock of their own,
// held only to add one finished block into the bus or to take the bus out for
// decoding; nothing else is locked while it is held. The decode works on a copy
// owned by the rendering thread, so the render pass never waits for more than
// one block addition.
#include <cstdint>
#include <mutex>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/bus_pool.h"
#include "core/pose_types.h"
#include "render/virtualizer.h"

namespace Ondrel::KIV3 {

// Four values in the AmbiX channel order.
template <typename T>
struct AmbiX1 {
  T w{};  // omnidirectional
  T y{};  // left
  T z{};  // up
  T x{};  // front
};
static_assert(sizeof(AmbiX1<float>) == 4 * sizeof(float), "a bus frame is four interleaved floats");

class AmbisonicDecoder;

// A block's gain and rotation as the matrix that maps an input frame onto the
// bus: W is scaled by w, the first-order part by m (rows and columns in the
// order Y, Z, X), the gain folded into every entry.
struct AmbisonicMatrix {
  float w = 0.0f;
  float m[3][3] = {};

  // The matrix of gain and the quaternion, used as it is (not normalised):
  // the field turned by the inverse of rotation.
  static AmbisonicMatrix Of(float gain, const QNQuaternionf& rotation);
  // Every entry equal (so +0 and -0 match, and a NaN matches nothing).
  bool operator==(const AmbisonicMatrix& o) const;
  bool operator!=(const AmbisonicMatrix& o) const { return !(*this == o); }
  bool IsFinite() const;
};

// One ambisonic source: its parameters.
struct AmbisonicSource {
  AmbisonicSourceProperties properties;
  // The last block mixed in held a NaN or an infinity (the source store's
  // record, for logging such input once per run of bad blocks).
  bool input_non_finite = false;
  // The matrix of the last block mixed in, where matrix_known (a block with
  // a finite matrix was mixed since the creation or reset).
  AmbisonicMatrix matrix;
  bool matrix_known = false;

  // The decoder's gliding MixIntoAmbisonicBus with this source's gain and
  // rotation, from the last block's matrix (the first block of the source
  // takes its own matrix from its first frame); remembers this block's
  // matrix. A null buffer, scratch or decoder mixes nothing and remembers
  // nothing. scratch must hold the decoder's block length of frames.
  void ProcessAmbisonicSend(const float* buffer, const QNQuaternionf& rotation, AmbisonicDecoder* decoder,
                            AmbiX1<float>* scratch);

  // Back to a new source's state: gain 1, not head-relative, the identity
  // rotation, no bad input seen and no last matrix. A freed slot is
  // reused by the next creation, which must not inherit its previous
  // source's parameters.
  void Reset();
};

class AmbisonicDecoder {
 public:
  // Decode gains: every direction gets kOmniGain of W plus kDirectionalGain of
  // the component along it.
  static constexpr float kOmniGain = 0.2357f;
  static constexpr float kDirectionalGain = 0.5f;

  // A zeroed bus of frames frames, no content.
  explicit AmbisonicDecoder(uint32_t frames);
  AmbisonicDecoder(const AmbisonicDecoder&) = delete;
  AmbisonicDecoder& operator=(const AmbisonicDecoder&) = delete;

  uint32_t Frames() const { return frames_; }

  // Writes into out (frames frames) the gain-scaled, rotated block of buffer
  // (4 * frames floats, W Y Z X per frame), overwriting it. The field is
  // turned by the inverse of rotation; the quaternion is used as it is,
  // without normalising. Any thread; touches nothing but its arguments.
  static void ProcessAmbisonicBlock(const float* buffer, uint32_t frames, float gain, const QNQuaternionf& rotation,
                                    AmbiX1<float>* out);
  // The same with the matrix given: every frame through to.
  static void ProcessAmbisonicBlock(const float* buffer, uint32_t frames, const AmbisonicMatrix& to,
                                    AmbiX1<float>* out);
  // A block that glides: frame i goes through the matrix whose every entry is
  // f + (t - f) * weights[i], f and t the entries of from and to (weights
  // (i + 1) / frames end the block at to). With from equal to to, the block
  // through to, bit for bit.
  static void GlideAmbisonicBlock(const float* buffer, uint32_t frames, const AmbisonicMatrix& from,
                                  const AmbisonicMatrix& to, const float* weights, AmbiX1<float>* out);

  // ProcessAmbisonicBlock into scratch (Frames() frames, owned by the caller
  // and used by no other thread meanwhile), then, under the bus lock, adds it
  // into the bus and marks the bus as having content. A null buffer or
  // scratch mixes nothing.
  void MixIntoAmbisonicBus(const float* buffer, float gain, const QNQuaternionf& rotation, AmbiX1<float>* scratch);
  // The same for a block that glides from *from to to with the weights
  // (i + 1) / Frames(); a null from takes to for the whole block.
  void MixIntoAmbisonicBus(const float* buffer, const AmbisonicMatrix* from, const AmbisonicMatrix& to,
                           AmbiX1<float>* scratch);

  // Zeroes the bus; the content flag is left as it is.
  void ClearAmbisonicBus();

  // Rendering thread. With content: takes the bus out (the bus is zeroed and
  // loses its content flag), lends six zeroed buses from pool, decodes into
  // them and mixes them into the basic array with gain 1 (front into
  // direction 0, left into 4, right into 3, back into 7, up into 20, down
  // into 21), then hands the six back. Without content, or with a null pool
  // or array, nothing happens.
  void ProcessOutput(BusPool* pool, Virtualizer* virtualizer);

  // Something was mixed in since the last decode.
  bool HasContent() const;
  // A copy of the bus (Frames() frames) into out.
  void CopyAmbisonicBus(AmbiX1<float>* out) const;

 private:
  const uint32_t frames_;
  mutable std::mutex bus_mutex_;        // guards bus_ and has_content_; innermost
  std::vector<AmbiX1<float>> bus_;      // one frame per frame of the block
  bool has_content_ = false;
  std::vector<AmbiX1<float>> decoding_;  // the rendering thread's copy of the bus
  std::vector<float> outputs_[6];        // decoded buses, lent from the pool
  std::vector<float> glide_weights_;     // (i + 1) / frames, for the blocks that glide
};

}  // namespace Ondrel::KIV3
