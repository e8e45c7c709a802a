#pragma once
// The gateway of the OS-offload mode: every point and ambisonic source becomes
// a buffered-output sound of the platform's audio service, and the source
// identifier is the sound's handle. Input blocks are converted to 16-bit
// samples and queued in one byte ring per sound; the service's data-needed
// callback, on the service's own thread, takes each pull from that ring.
// Parameters, scene defaults and ray casts go straight to the platform
// library; the head pose is only validated and kept; the rendered output is
// silence.
//
// One mutex guards the ring map, the map of sound contexts, every ring's bytes
// and offsets, and the head pose. It is innermost: no platform call that may
// wait for a data-needed callback is made while it is held, and nothing is
// logged under it.
//
// Every sound is registered with a small context of its own, not with the
// gateway: the platform may refuse to destroy a sound and go on pulling it after
// the gateway is gone. The gateway frees a context once the platform has
// destroyed its sound; a context whose sound the platform still holds when the
// gateway goes is cut loose from the gateway (under the context's mutex, which
// the callback holds while it uses the gateway) and kept until the library is
// unloaded, so that the sound's later pulls get silence. That costs one context
// (a mutex and two pointers) per sound whose last destroy was refused.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/qn_audio.h"
#include "plugin/plugin_gateway.h"

namespace Ondrel::KIV3 {

class OsOffloadGateway : public PluginGateway {
 public:
  // One sound's queue of signed 16-bit little-endian samples (mono, or four
  // channels interleaved). `ring_read` == `ring_write` means empty; the writer
  // always leaves at least one sample free. Both offsets stay even and below
  // `ring_bufsize`.
  struct RingFree {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  using RingBytes = std::unique_ptr<uint8_t[], RingFree>;
  struct RingBuffer {
    RingBytes data;
    uint32_t ring_bufsize = 0;
    uint32_t ring_read = 0;
    uint32_t ring_write = 0;
    bool is_ambisonic = false;
  };

  // A ray-cast fetch that reports more requests than this is not believed.
  static constexpr uint32_t kMaxRaycastRequests = 1u << 20;

  explicit OsOffloadGateway(uint32_t frames);
  // Resets the platform's acoustic scene, then stops and destroys every sound
  // in ascending handle order and frees its ring.
  ~OsOffloadGateway() override;
  OsOffloadGateway(const OsOffloadGateway&) = delete;
  OsOffloadGateway& operator=(const OsOffloadGateway&) = delete;

  // Bytes of one platform pull of a mono sound; an ambisonic pull is four times this.
  uint32_t GetMinBufferSize() const { return min_buf_size; }
  // Ring sizes in bytes for this gateway's block length and pull size; 0 when
  // such a ring cannot be represented.
  uint32_t PointSourceRingSize() const;
  uint32_t AmbisonicRingSize() const;

  // Sample conversion of the input path: x * 32767, clamped to [-32768, 32767],
  // truncated toward zero; NaN gives 0.
  static int16_t ConvertSample(float x);

  // The context a sound is registered with. `gateway` is the gateway that owns
  // the sound, or null once that gateway is gone while the platform still holds
  // the sound; it is read and cleared under `mutex` only.
  struct SoundContext {
    std::mutex mutex;
    OsOffloadGateway* gateway = nullptr;
    SoundContext* next_kept = nullptr;  // links the contexts kept after their gateway
  };

  // Registered with every sound; `context` is the sound's SoundContext.
  static void DataNeededCallback(uint64_t handle, void* context);

  QNResult SetHeadpose(const QNTransform& pose) override;
  QNResult GetHeadpose(QNTransform* pose) const override;
  QNResult SetAcousticSceneMapEnable(bool enable) override;
  QNResult GetAcousticSceneMapEnable(bool* enable) override;
  QNResult SetAcousticSceneTransmissionDefault(const MultibandLevel& transmission) override;
  QNResult GetAcousticSceneTransmissionDefault(MultibandLevel* transmission) override;
  QNResult SetAcousticSceneDispersionDefault(const DispersionProperties& dispersion) override;
  QNResult GetAcousticSceneDispersionDefault(DispersionProperties* dispersion) override;
  QNResult SetAcousticSceneReverbDefault(const ReverbProperties& reverb) override;
  QNResult GetAcousticSceneReverbDefault(ReverbProperties* reverb) override;
  QNResult DisableHeadposeAdjustment(bool disable) override;

  QNResult RenderSpatialOutput(float* out) override;

  QNResult GetRaycastRequests(std::vector<RaycastRequest>* requests) override;
  QNResult SetRaycastResults(const std::vector<RaycastResult>& results) override;

  QNResult CreatePointSource(uint64_t* id) override;
  QNResult DestroyPointSource(uint64_t id) override;
  QNResult WritePointSourceInput(uint64_t id, const float* mono_buffer) override;
  QNResult SetPointSourceGain(uint64_t id, float gain) override;
  QNResult GetPointSourceGain(uint64_t id, float* gain) override;
  QNResult SetPointSourceHeadRelative(uint64_t id, bool head_relative) override;
  QNResult GetPointSourceHeadRelative(uint64_t id, bool* head_relative) override;
  QNResult SetPointSourcePosition(uint64_t id, const QNVec3f& position) override;
  QNResult GetPointSourcePosition(uint64_t id, QNVec3f* position) override;
  QNResult SetPointSourceOrientation(uint64_t id, const QNQuaternionf& orientation) override;
  QNResult GetPointSourceOrientation(uint64_t id, QNQuaternionf* orientation) override;
  QNResult SetPointSourceBillboarding(uint64_t id, bool billboarding) override;
  QNResult GetPointSourceBillboarding(uint64_t id, bool* billboarding) override;
  QNResult SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear, const Obstruction& right_ear) override;
  QNResult GetPointSourceObstruction(uint64_t id, Obstruction* left_ear, Obstruction* right_ear) override;
  QNResult SetPointSourceObstructionOverride(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceObstructionOverride(uint64_t id, MultibandLevel* level) override;
  QNResult SetPointSourceDistanceProperties(uint64_t id, const DistanceProperties& distance) override;
  QNResult GetPointSourceDistanceProperties(uint64_t id, DistanceProperties* distance) override;
  QNResult SetPointSourceRadiationProperties(uint64_t id, const DualConeRadiationProperties& radiation) override;
  QNResult GetPointSourceRadiationProperties(uint64_t id, DualConeRadiationProperties* radiation) override;
  QNResult SetPointSourceDirectLevel(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceDirectLevel(uint64_t id, MultibandLevel* level) override;
  QNResult SetPointSourceIndirectLevel(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceIndirectLevel(uint64_t id, MultibandLevel* level) override;
  QNResult SetPointSourceDispersionSendLevel(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceDispersionSendLevel(uint64_t id, MultibandLevel* level) override;
  QNResult SetPointSourceReverbSendLevel(uint64_t id, const MultibandLevel& level) override;
  QNResult GetPointSourceReverbSendLevel(uint64_t id, MultibandLevel* level) override;

  QNResult CreateAmbisonicSource(uint64_t* id) override;
  QNResult DestroyAmbisonicSource(uint64_t id) override;
  QNResult ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer) override;
  QNResult SetAmbisonicSourceGain(uint64_t id, float gain) override;
  QNResult GetAmbisonicSourceGain(uint64_t id, float* gain) override;
  QNResult SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative) override;
  QNResult GetAmbisonicSourceHeadRelative(uint64_t id, bool* head_relative) override;
  QNResult SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation) override;
  QNResult GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* rotation) override;

 private:
  QNResult CreateSound(bool ambisonic, uint64_t* id);
  // Stops and destroys a sound that never reached the caller, then drops its
  // ring if it has one.
  void AbandonSound(uint64_t handle, bool ambisonic);
  // Queues `sample_count` converted samples (a null block gives zeros).
  QNResult WriteInput(uint64_t id, const float* block, uint32_t sample_count, bool ambisonic);
  // What one pull did, for the log line written once every lock is released.
  struct PullReport;
  // Fills the platform's buffer for one pull of `handle` from its ring.
  void FillPull(uint64_t handle, PullReport* report);
  // Removes and frees the ring and the context of `handle`, if any: the platform
  // has let the sound go.
  void ForgetSound(uint64_t handle);

  QNTransform headpose;
  const uint32_t frames;
  const SoundFormat monoFormat;
  const SoundFormat ambisonicFormat;
  uint32_t min_buf_size = 0;
  std::map<uint64_t, RingBuffer> ringBuffers;
  // The context of every sound the platform may still hold, by handle; also of
  // sounds abandoned at creation whose destroy was refused.
  std::map<uint64_t, std::unique_ptr<SoundContext>> soundContexts;
  mutable std::mutex ringMutex;
};

}  // namespace Ondrel::KIV3
