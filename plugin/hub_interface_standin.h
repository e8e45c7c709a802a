/*
 * Gives calling code a PluginHub type to compile against, although no object of it can be
 * constructed. One macro generates the hub operations as inline members that ignore their
 * arguments and return QNAudioResult_OperationUnavailable. The signatures are therefore what
 * matters here: they decide which calls compile and with which argument types.
 */
#pragma once
// TEMPORARY: the plug-in hub's interface as the effects and exports use it, for
// building and testing the layer before plugin/plugin_hub.h exists. Included only
// when that header is missing; no hub of this kind is ever created (export_Init
// refuses), so every caller takes its no-hub path. Delete with the hub's arrival.
#include <cstdint>
#include <vector>

#include "acoustics/feature_configuration.h"
#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"
#include "platform/qn_audio.h"

#define KIV_PLUGIN_HUB_STANDIN 1

namespace Ondrel::KIV3 {

using RaycastRequest = QNAudioRaycastRequest;
using RaycastResult = QNAudioRaycastResult;

// Width and numbers are spelled out, so reordering the names cannot change their values.
enum class PluginMode : int32_t { AppHosted = 0, OsOffload = 1 };

class PluginHub {
 public:
  // Also stops a derived class from being default-constructed, since its constructor would need
  // this one.
  PluginHub() = delete;
  virtual ~PluginHub() = default;

// The whole declarator is a single macro argument, because commas inside its parameter list are
// protected by the parentheses. A trailing const belongs inside the argument, so that it lands
// before the body: F(int) const becomes QNResult F(int) const { ... }.
#define KIV_STANDIN(signature) \
  QNResult signature { return QNAudioResult_OperationUnavailable; }
  // Pointer parameters are left unwritten, so a caller has to check the result before reading an
  // output. After CreatePointSource, for example, an identifier preset to 7 would still be 7.
  KIV_STANDIN(GetPluginMode(PluginMode*))
  KIV_STANDIN(SetHeadpose(const QNTransform&))
  KIV_STANDIN(GetHeadposeRelativeEarPositions(QNVec3f*, QNVec3f*) const)
  KIV_STANDIN(RenderSpatialOutput(float*))
  KIV_STANDIN(SetAcousticSceneMapEnable(bool))
  KIV_STANDIN(SetAcousticSceneTransmissionDefault(const MultibandLevel&))
  KIV_STANDIN(GetAcousticSceneTransmissionDefault(MultibandLevel*))
  KIV_STANDIN(SetAcousticSceneDispersionDefault(const DispersionProperties&))
  KIV_STANDIN(GetAcousticSceneDispersionDefault(DispersionProperties*))
  KIV_STANDIN(SetAcousticSceneReverbDefault(const ReverbProperties&))
  KIV_STANDIN(GetAcousticSceneReverbDefault(ReverbProperties*))
  KIV_STANDIN(GetRaycastRequests(std::vector<RaycastRequest>*))
  KIV_STANDIN(SetRaycastResults(const std::vector<RaycastResult>&))
  KIV_STANDIN(CreatePointSource(uint64_t*))
  KIV_STANDIN(DestroyPointSource(uint64_t))
  KIV_STANDIN(WritePointSourceInput(uint64_t, const float*))
  KIV_STANDIN(SetPointSourceGain(uint64_t, float))
  KIV_STANDIN(SetPointSourcePosition(uint64_t, const QNVec3f&))
  KIV_STANDIN(SetPointSourceOrientation(uint64_t, const QNQuaternionf&))
  KIV_STANDIN(SetPointSourceBillboarding(uint64_t, bool))
  KIV_STANDIN(SetPointSourceObstruction(uint64_t, const Obstruction&, const Obstruction&))
  KIV_STANDIN(SetPointSourceObstructionOverride(uint64_t, const MultibandLevel&))
  KIV_STANDIN(SetPointSourceDistanceProperties(uint64_t, const DistanceProperties&))
  KIV_STANDIN(SetPointSourceRadiationProperties(uint64_t, const DualConeRadiationProperties&))
  KIV_STANDIN(SetPointSourceDirectLevel(uint64_t, const MultibandLevel&))
  KIV_STANDIN(SetPointSourceIndirectLevel(uint64_t, const MultibandLevel&))
  KIV_STANDIN(SetPointSourceDispersionSendLevel(uint64_t, const MultibandLevel&))
  KIV_STANDIN(SetPointSourceReverbSendLevel(uint64_t, const MultibandLevel&))
  KIV_STANDIN(CreateAmbisonicSource(uint64_t*))
  KIV_STANDIN(DestroyAmbisonicSource(uint64_t))
  KIV_STANDIN(ProcessAmbisonicSourceInput(uint64_t, const float*))
  KIV_STANDIN(SetAmbisonicSourceGain(uint64_t, float))
  KIV_STANDIN(SetAmbisonicSourceHeadRelative(uint64_t, bool))
  KIV_STANDIN(SetAmbisonicSourceRotation(uint64_t, const QNQuaternionf&))
#undef KIV_STANDIN
};

}  // namespace Ondrel::KIV3
