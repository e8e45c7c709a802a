/*
 * Fixes one set of calls for driving spatial audio, so that code holding a gateway by base pointer
 * works the same whichever renderer is behind it. A source is created first; the id it yields goes
 * into the other calls for that source, its input is written block by block, and destroying it
 * ends the id's use. The two implementations differ in where the sound comes out: the in-process
 * one mixes it into the buffer of the render call, while the offloading one queues input for the
 * platform and fills that buffer with zeros.
 */
#pragma once
// The one interface through which the plug-in hub reaches whatever renders the
// sound: the in-process engine (AppHostedGateway) or the platform's audio
// service (OsOffloadGateway). Every operation returns a result code, 0 for
// success; values come back through pointer arguments. Source identifiers are
// unsigned 64-bit.
#include <cstdint>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"
#include "core/vec3.h"
#include "render/spatializer.h"

namespace Ondrel::KIV3 {

// The operations are pure virtual, so a new one has to be implemented in both gateways before
// either can be constructed again. An operation that a renderer cannot offer still needs a body
// that returns a code, as the offloading gateway does for the head pose adjustment.
class PluginGateway {
 public:
  // Virtual because gateways are deleted through this base: the implementations' destructors do
  // real work, such as stopping platform sounds or tearing the engine down in order.
  virtual ~PluginGateway() = default;

  // Listener and scene.
  virtual QNResult SetHeadpose(const QNTransform& pose) = 0;
  // A pose that SetHeadpose refused is not stored by the offloading gateway, so this keeps giving
  // the last accepted one there, or the identity pose before any was accepted.
  virtual QNResult GetHeadpose(QNTransform* pose) const = 0;
  virtual QNResult SetAcousticSceneMapEnable(bool enable) = 0;
  virtual QNResult GetAcousticSceneMapEnable(bool* enable) = 0;
  virtual QNResult SetAcousticSceneTransmissionDefault(const MultibandLevel& transmission) = 0;
  virtual QNResult GetAcousticSceneTransmissionDefault(MultibandLevel* transmission) = 0;
  virtual QNResult SetAcousticSceneDispersionDefault(const DispersionProperties& dispersion) = 0;
  virtual QNResult GetAcousticSceneDispersionDefault(DispersionProperties* dispersion) = 0;
  virtual QNResult SetAcousticSceneReverbDefault(const ReverbProperties& reverb) = 0;
  virtual QNResult GetAcousticSceneReverbDefault(ReverbProperties* reverb) = 0;
  virtual QNResult DisableHeadposeAdjustment(bool disable) = 0;

  // One block of interleaved stereo: `out` has room for 2 x block length floats.
  virtual QNResult RenderSpatialOutput(float* out) = 0;

  // Ray-cast exchange.
  virtual QNResult GetRaycastRequests(std::vector<RaycastRequest>* requests) = 0;
  // The answering half of the exchange: the caller fetches the requests, casts the rays in its own
  // scene and hands the outcomes back here. An empty vector is a valid argument.
  virtual QNResult SetRaycastResults(const std::vector<RaycastResult>& results) = 0;

  // Point sources. The input is one mono block of block length samples.
  virtual QNResult CreatePointSource(uint64_t* id) = 0;
  // The id comes from the matching create call of the same gateway. The offloading gateway uses
  // the platform's sound handle as the id, the in-process one the engine's, so ids cannot be
  // carried from one gateway to the other.
  virtual QNResult DestroyPointSource(uint64_t id) = 0;
  virtual QNResult WritePointSourceInput(uint64_t id, const float* mono_buffer) = 0;
  virtual QNResult SetPointSourceGain(uint64_t id, float gain) = 0;
  virtual QNResult GetPointSourceGain(uint64_t id, float* gain) = 0;
  virtual QNResult SetPointSourceHeadRelative(uint64_t id, bool head_relative) = 0;
  virtual QNResult GetPointSourceHeadRelative(uint64_t id, bool* head_relative) = 0;
  virtual QNResult SetPointSourcePosition(uint64_t id, const QNVec3f& position) = 0;
  virtual QNResult GetPointSourcePosition(uint64_t id, QNVec3f* position) = 0;
  virtual QNResult SetPointSourceOrientation(uint64_t id, const QNQuaternionf& orientation) = 0;
  virtual QNResult GetPointSourceOrientation(uint64_t id, QNQuaternionf* orientation) = 0;
  virtual QNResult SetPointSourceBillboarding(uint64_t id, bool billboarding) = 0;
  virtual QNResult GetPointSourceBillboarding(uint64_t id, bool* billboarding) = 0;
  virtual QNResult SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear,
                                             const Obstruction& right_ear) = 0;
  // Fills each output that is not null.
  virtual QNResult GetPointSourceObstruction(uint64_t id, Obstruction* left_ear, Obstruction* right_ear) = 0;
  virtual QNResult SetPointSourceObstructionOverride(uint64_t id, const MultibandLevel& level) = 0;
  virtual QNResult GetPointSourceObstructionOverride(uint64_t id, MultibandLevel* level) = 0;
  virtual QNResult SetPointSourceDistanceProperties(uint64_t id, const DistanceProperties& distance) = 0;
  virtual QNResult GetPointSourceDistanceProperties(uint64_t id, DistanceProperties* distance) = 0;
  virtual QNResult SetPointSourceRadiationProperties(uint64_t id, const DualConeRadiationProperties& radiation) = 0;
  virtual QNResult GetPointSourceRadiationProperties(uint64_t id, DualConeRadiationProperties* radiation) = 0;
  virtual QNResult SetPointSourceDirectLevel(uint64_t id, const MultibandLevel& level) = 0;
  virtual QNResult GetPointSourceDirectLevel(uint64_t id, MultibandLevel* level) = 0;
  virtual QNResult SetPointSourceIndirectLevel(uint64_t id, const MultibandLevel& level) = 0;
  virtual QNResult GetPointSourceIndirectLevel(uint64_t id, MultibandLevel* level) = 0;
  virtual QNResult SetPointSourceDispersionSendLevel(uint64_t id, const MultibandLevel& level) = 0;
  virtual QNResult GetPointSourceDispersionSendLevel(uint64_t id, MultibandLevel* level) = 0;
  virtual QNResult SetPointSourceReverbSendLevel(uint64_t id, const MultibandLevel& level) = 0;
  virtual QNResult GetPointSourceReverbSendLevel(uint64_t id, MultibandLevel* level) = 0;

  // Ambisonic sources. The input is block length frames of four interleaved
  // channels (W, Y, Z, X).
  virtual QNResult CreateAmbisonicSource(uint64_t* id) = 0;
  virtual QNResult DestroyAmbisonicSource(uint64_t id) = 0;
  // One block is 4 x block length floats, so 256 frames mean 1024 floats. The offloading gateway
  // refuses an id that belongs to a point source.
  virtual QNResult ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer) = 0;
  virtual QNResult SetAmbisonicSourceGain(uint64_t id, float gain) = 0;
  virtual QNResult GetAmbisonicSourceGain(uint64_t id, float* gain) = 0;
  virtual QNResult SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative) = 0;
  virtual QNResult GetAmbisonicSourceHeadRelative(uint64_t id, bool* head_relative) = 0;
  virtual QNResult SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation) = 0;
  virtual QNResult GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* rotation) = 0;
};

}  // namespace Ondrel::KIV3
