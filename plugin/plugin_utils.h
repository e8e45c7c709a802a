#pragma once
// Small helpers shared by the three host effects: splitting interleaved audio,
// the host compatibility test, pass-through and silence, and turning the host's
// source matrix into a position and an orientation in the platform's frame.
#include <cstdint>

#include "core/pose_types.h"
#include "core/vec3.h"
#include "platform/host_audio_plugin.h"

namespace Ondrel::KIV3 {

// Sample k of outputs[c] receives in[k * channels + c], for every channel c below
// `channels` and every frame k below `frames`. Does nothing for a frame or channel
// count of 0 or below, or a null input or output list.
void DeinterleaveAudio(const float* in, float** outputs, int32_t frames, int32_t channels);

// True when the host's state record holds every field the effects read and the
// host speaks at least the interface version the plug-in is written against.
bool IsHostCompatible(const HostAudioEffectState* state);

// Copies the block from `in` to `out` as far as both buffers reach: the first
// length * min(inchannels, outchannels) floats. The rest of `out` (when it has more
// channels than the input) is cleared. Null buffers and negative counts are
// treated as empty.
void PassThroughAudio(const float* in, float* out, uint32_t length, int32_t inchannels, int32_t outchannels);

// The longest block whose channel buffers an effect allocates when it is created:
// far above any host's mixing block, far below a length that could exhaust
// memory. The state's buffer length comes from the host and is clamped to this;
// longer blocks pass through, as every block whose length the buffers cannot
// hold does.
inline constexpr uint32_t kMaxEffectBufferFrames = 65536;

// The frame count of an effect's channel buffers for the host's buffer length.
inline uint32_t EffectBufferFrames(uint32_t host_buffer_length) {
  return host_buffer_length < kMaxEffectBufferFrames ? host_buffer_length : kMaxEffectBufferFrames;
}

// Writes length * channels zeros to `out` (nothing for a null buffer or a channel
// count of 0 or below).
void WriteSilence(float* out, uint32_t length, int32_t channels);

// The position of a column-major source matrix (elements 12, 13, 14) carried into
// the platform's right-handed frame: z is negated.
QNVec3f SourcePositionFromMatrix(const float* m);

// Re-orthonormalises the rotation part of a column-major source matrix and
// returns it as the orientation handed to the renderer:
//   a = row 0 / |row 0|, b = row 1 / |row 1|, c = a x b, b' = c x a,
// then the rotation (rows a, b', c) is converted to a quaternion (below). The
// rows are written back into `m` only when all nine values are finite, so a
// degenerate matrix (a zero row) is left as the host gave it; its quaternion then
// has non-finite components, which the renderer refuses.
QNQuaternionf OrientSourceMatrix(float* m);

// Quaternion (x, y, z, w) of the rotation part of a column-major matrix, Rrc =
// m[r + 4c]. For the usual unit quaternion q of R the result is
// (-qx, -qy, qz, qw) when the trace is positive and (qx, qy, -qz, -qw)
// otherwise: the same rotation, mirrored from the host's left-handed frame into
// the platform's right-handed one.
QNQuaternionf RotationToQuaternion(const float* m);

}  // namespace Ondrel::KIV3
