/*
 * Joins a modeler for the acoustic scene, a calculator for the head pose, an engine for sources
 * and rendering, and a collision synthesizer behind one set of calls. Source input is staged in
 * the engine and wakes the gateway; the render then refreshes the acoustic map where due, runs the
 * engine and measures the output. After enough silent blocks in a row it stops running the engine
 * and writes zeros until the next input. Input and render threads meet in inputCount and isActive,
 * and the order of their updates keeps a late input from being slept through. The remaining
 * operations forward to one part and return its result.
 */
#include "plugin/plugin_gateway_app_hosted.h"

#include <cstring>
#include <new>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/plugin_logging.h"
#include "platform/qn_audio.h"
#include "render/collision_synthesizer.h"
#include "render/spatializer.h"

namespace Ondrel::KIV3 {
namespace {

// Hands a platform buffer back to the process's deallocation function.
struct PlatformBuffer {
  uint8_t* data = nullptr;
  // Runs on every way out of the scope, exceptions included; deleting null does nothing, so a call
  // that delivered no buffer needs no extra case.
  ~PlatformBuffer() { ::operator delete(data); }
};

}  // namespace

// Silent blocks seen in a row. It is static, so the process has one count, not one per gateway.
std::atomic<uint32_t> AppHostedGateway::silent_slice_count{0};

// Each part takes a reference or raw pointer to the parts before it, so the members must be
// declared in this order. Inside the initializers featureConfiguration means the parameter: the
// caller's object is what the engine and the synthesizer refer to, and it must outlive the
// gateway.
AppHostedGateway::AppHostedGateway(uint32_t frames, const FeatureConfiguration& featureConfiguration)
    : frames(frames),
      modeler(std::make_unique<AcousticModeler>(featureConfiguration)),
      calculator(std::make_unique<AcousticCalculator>(*modeler, featureConfiguration)),
      // The engine and the synthesizer keep the configuration by non-const
      // reference but never write it.
      engine(std::make_unique<Spatializer>(frames, calculator.get(),
                                           const_cast<FeatureConfiguration&>(featureConfiguration))),
      collisionSynthesizer(std::make_unique<CollisionSynthesizer>(
          frames, engine.get(), calculator.get(), const_cast<FeatureConfiguration&>(featureConfiguration))),
      featureConfiguration(featureConfiguration) {
  // This one scene serves every scene call below and every point source created here.
  modeler->CreateAcousticScene(&sceneId);  // its result is not examined: a fresh modeler creates it
  idleBlockThreshold = IdleBlockThreshold(frames);
}

AppHostedGateway::~AppHostedGateway() {
  // Users go before what they use: the synthesizer points to the engine and the calculator, the
  // engine to the calculator, and the calculator refers to the modeler.
  collisionSynthesizer.reset();
  engine.reset();
  calculator.reset();
  modeler.reset();
}

// Number of silent blocks that must pass before the engine may rest, so that sound still inside
// its latency gets out. Both times are in microseconds: 1024 frames last 21333, so a latency of
// 50000 would give 50000 / 21333 + 1 = 3 blocks.
uint32_t AppHostedGateway::IdleBlockThreshold(uint32_t frames) {
  uint32_t latency = 0;
  Spatializer::GetLatency(&latency);
  // The product needs 64 bits: from 4295 frames on, frames * 1000000 no longer fits in 32.
  const float micros = static_cast<float>(uint64_t{frames} * 1000000u) / 48000.0f;
  // Converting a float of 2^32 or more to uint32_t is undefined, hence the clamp.
  const uint32_t duration = micros >= 4294967296.0f ? UINT32_MAX : static_cast<uint32_t>(micros);
  // Only zero frames give a zero duration, as a single frame already lasts 20 microseconds; the
  // division below must not see it.
  if (duration == 0) return 1;
  return latency / duration + 1;
}

bool AppHostedGateway::IsSilentBlock(const float* interleaved, uint32_t frames) {
  // An empty block counts as silent, which also keeps the division below away from zero.
  if (frames == 0) return true;
  float sum = 0.0f;
  for (uint32_t i = 0; i < frames; ++i) sum += interleaved[i] * interleaved[i];
  // The threshold is compared with a mean of squares, not with an amplitude. A NaN sum compares
  // false, so such a block counts as audible and keeps the gateway awake.
  return sum / static_cast<float>(frames) < kSilenceThreshold;
}

// Two interleaved channels: 512 frames clear 1024 floats, or 4096 bytes.
void AppHostedGateway::WriteSilence(float* out) const {
  std::memset(out, 0, size_t{2} * frames * sizeof(float));
}

// ---------------------------------------------------------------------------
// Render

QNResult AppHostedGateway::RenderSpatialOutput(float* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  // While idle, neither the engine nor the map poll runs; only NoteInput, or the recheck further
  // down, sets the flag again.
  if (!isActive.load()) {
    WriteSilence(out);
    return QNResult_Ok;
  }
  // Inputs counted so far have been staged, so this block's engine run takes
  // them; any input counted later may have missed it.
  const uint64_t inputsBefore = inputCount.load();

  bool mapEnabled = false;
  const QNResult mapSwitch = modeler->GetAcousticSceneMapEnable(sceneId, &mapEnabled);
  if (mapSwitch != QNResult_Ok) {
    WriteSilence(out);  // never hand back what the buffer held before
    return mapSwitch;
  }
  if (!mapEnabled) {
    // Forgetting the version makes the first poll after the map is enabled again ask from 0, not
    // from the version applied last.
    acousticMapVersion = 0;
  } else if (featureConfiguration.diffusionZoneMode >= 1 && featureConfiguration.diffusionZoneMode <= 3) {
    // Only a map the modeler rejects ends the block here. A failed fetch comes back as Ok, and the
    // render goes on with the scene as it was.
    const QNResult refused = PollAcousticMap();
    if (refused != QNResult_Ok) {
      WriteSilence(out);
      return refused;
    }
  }

  // The result is kept until the idle count is updated, so a failing engine run is counted by its
  // output like any other.
  const QNResult result = engine->RenderSpatialOutput(out);

  if (IsSilentBlock(out, frames)) {
    // With a threshold of 3, the first two silent blocks store 1 and 2, and the third tries to put
    // the gateway to sleep.
    const uint32_t count = silent_slice_count.load(std::memory_order_relaxed) + 1;
    if (count >= idleBlockThreshold) {
      // Input threads do not wait for the render: one may have staged a block
      // after the engine took this block's inputs. The flag is cleared first
      // and the count looked at afterwards, so that such an input either is
      // counted here (and the gateway stays awake to render it) or sets the
      // flag again after it was cleared.
      isActive.store(false);
      if (inputCount.load() != inputsBefore) {
        isActive.store(true);
        // Keeping the count, not restarting it, lets the next silent block try again at once: 3 is
        // stored, 4 is reached, and the threshold of 3 is still met.
        silent_slice_count.store(count, std::memory_order_relaxed);
      } else {
        // The next wake-up starts a full run of silent blocks again.
        silent_slice_count.store(0, std::memory_order_relaxed);
      }
    } else {
      silent_slice_count.store(count, std::memory_order_relaxed);
    }
  } else {
    silent_slice_count.store(0, std::memory_order_relaxed);
  }
  return result;
}

QNResult AppHostedGateway::PollAcousticMap() {
  // Declared first, so that the platform's bytes are released on each return below and also if the
  // copy throws.
  PlatformBuffer buffer;
  uint32_t size = 0;
  // Starts as the known version, so a call that leaves it untouched reads as no change.
  uint32_t version = acousticMapVersion;
  QNResult result = QNAudioGetChangedAcousticMap(acousticMapVersion, &buffer.data, &size, &version);
  if (result == QNResult_Ok && version != acousticMapVersion && buffer.data == nullptr) {
    // A changed map without its bytes is a failed delivery.
    result = QNResult_UnspecifiedFailure;
  }
  if (result != QNResult_Ok) {
    PluginLog(Error, "RenderSpatialOutput: Error retrieving AcousticMap data: %s", QNAudioGetResultString(result));
    return QNResult_Ok;
  }
  if (version == acousticMapVersion) return QNResult_Ok;
  if (size > kMaxAcousticMapBytes) {
    // A size the platform cannot mean: nothing is copied, and the known
    // version stays, as after any failed delivery.
    PluginLog(Error, "RenderSpatialOutput: AcousticMap of %u bytes refused: more than %u bytes", size,
              kMaxAcousticMapBytes);
    return QNResult_Ok;
  }

  // The modeler is given a copy, because the platform's buffer is freed when this method returns.
  std::vector<unsigned char> bytes(buffer.data, buffer.data + size);
  const QNResult applied = modeler->SetAcousticMap(bytes);
  if (applied != QNResult_Ok) return applied;  // the same map is fetched again next block
  // Advanced only once the modeler has accepted the map; set earlier, a rejected map would count
  // as known and not be asked for again.
  acousticMapVersion = version;
  return QNResult_Ok;
}

// ---------------------------------------------------------------------------
// Listener and scene

QNResult AppHostedGateway::SetHeadpose(const QNTransform& pose) { return calculator->SetHeadpose(pose); }

// The pose is held by the calculator, the same object the engine and the synthesizer were given.
QNResult AppHostedGateway::GetHeadpose(QNTransform* pose) const { return calculator->GetHeadpose(pose); }

QNResult AppHostedGateway::DisableHeadposeAdjustment(bool disable) {
  return calculator->DisableHeadposeAdjustment(disable);
}

// The render reads this switch at each active block, so a change made while the gateway is idle is
// taken up only after an input wakes it.
QNResult AppHostedGateway::SetAcousticSceneMapEnable(bool enable) {
  return modeler->SetAcousticSceneMapEnable(sceneId, enable);
}

QNResult AppHostedGateway::GetAcousticSceneMapEnable(bool* enable) {
  return modeler->GetAcousticSceneMapEnable(sceneId, enable);
}

QNResult AppHostedGateway::SetAcousticSceneTransmissionDefault(const MultibandLevel& transmission) {
  return modeler->SetAcousticSceneTransmissionDefault(sceneId, transmission);
}

QNResult AppHostedGateway::GetAcousticSceneTransmissionDefault(MultibandLevel* transmission) {
  return modeler->GetAcousticSceneTransmissionDefault(sceneId, transmission);
}

QNResult AppHostedGateway::SetAcousticSceneDispersionDefault(const DispersionProperties& dispersion) {
  return modeler->SetAcousticSceneDispersionDefault(sceneId, dispersion);
}

QNResult AppHostedGateway::GetAcousticSceneDispersionDefault(DispersionProperties* dispersion) {
  return modeler->GetAcousticSceneDispersionDefault(sceneId, dispersion);
}

QNResult AppHostedGateway::SetAcousticSceneReverbDefault(const ReverbProperties& reverb) {
  return modeler->SetAcousticSceneReverbDefault(sceneId, reverb);
}

QNResult AppHostedGateway::GetAcousticSceneReverbDefault(ReverbProperties* reverb) {
  return modeler->GetAcousticSceneReverbDefault(sceneId, reverb);
}

// ---------------------------------------------------------------------------
// Ray casts and sources: the engine's operations

QNResult AppHostedGateway::GetRaycastRequests(std::vector<RaycastRequest>* requests) {
  return engine->GetRaycastRequests(requests);
}

// Results do not count as input and leave an idle gateway asleep.
QNResult AppHostedGateway::SetRaycastResults(const std::vector<RaycastResult>& results) {
  return engine->SetRaycastResults(results);
}

// The source joins the gateway's own scene; callers never name one. Creating it does not wake the
// gateway, only its input does.
QNResult AppHostedGateway::CreatePointSource(uint64_t* id) { return engine->CreatePointSource(sceneId, id); }

QNResult AppHostedGateway::DestroyPointSource(uint64_t id) { return engine->DestroyPointSource(id); }

QNResult AppHostedGateway::WritePointSourceInput(uint64_t id, const float* mono_buffer) {
  const QNResult result = engine->WritePointSourceInput(id, mono_buffer);
  // Noted whatever the engine answered: a refused input also wakes the gateway, which falls asleep
  // again after the usual run of silent blocks.
  NoteInput();
  return result;
}

// After the input is staged: counted, then the flag set (the order the idle
// rule of the render relies on).
void AppHostedGateway::NoteInput() {
  // With the flag set first, the render could clear it, find the count unchanged and go to sleep
  // on a staged block. Both operations use the default sequentially consistent order, which the
  // render's store and load need as their counterpart.
  inputCount.fetch_add(1);
  isActive.store(true);
}

// Like the other property setters below, this goes straight to the engine without NoteInput: a
// change made while idle is heard only once input arrives.
QNResult AppHostedGateway::SetPointSourceGain(uint64_t id, float gain) { return engine->SetPointSourceGain(id, gain); }

QNResult AppHostedGateway::GetPointSourceGain(uint64_t id, float* gain) { return engine->GetPointSourceGain(id, gain); }

QNResult AppHostedGateway::SetPointSourceHeadRelative(uint64_t id, bool head_relative) {
  return engine->SetPointSourceHeadRelative(id, head_relative);
}

QNResult AppHostedGateway::GetPointSourceHeadRelative(uint64_t id, bool* head_relative) {
  return engine->GetPointSourceHeadRelative(id, head_relative);
}

QNResult AppHostedGateway::SetPointSourcePosition(uint64_t id, const QNVec3f& position) {
  return engine->SetPointSourcePosition(id, position);
}

QNResult AppHostedGateway::GetPointSourcePosition(uint64_t id, QNVec3f* position) {
  return engine->GetPointSourcePosition(id, position);
}

QNResult AppHostedGateway::SetPointSourceOrientation(uint64_t id, const QNQuaternionf& orientation) {
  return engine->SetPointSourceOrientation(id, orientation);
}

QNResult AppHostedGateway::GetPointSourceOrientation(uint64_t id, QNQuaternionf* orientation) {
  return engine->GetPointSourceOrientation(id, orientation);
}

QNResult AppHostedGateway::SetPointSourceBillboarding(uint64_t id, bool billboarding) {
  return engine->SetPointSourceBillboarding(id, billboarding);
}

QNResult AppHostedGateway::GetPointSourceBillboarding(uint64_t id, bool* billboarding) {
  return engine->GetPointSourceBillboarding(id, billboarding);
}

QNResult AppHostedGateway::SetPointSourceObstruction(uint64_t id, const Obstruction& left_ear,
                                                     const Obstruction& right_ear) {
  return engine->SetPointSourceObstruction(id, left_ear, right_ear);
}

QNResult AppHostedGateway::GetPointSourceObstruction(uint64_t id, Obstruction* left_ear, Obstruction* right_ear) {
  return engine->GetPointSourceObstruction(id, left_ear, right_ear);
}

// Takes one level for the source, where SetPointSourceObstruction takes a value for each ear.
QNResult AppHostedGateway::SetPointSourceObstructionOverride(uint64_t id, const MultibandLevel& level) {
  return engine->SetPointSourceObstructionOverride(id, level);
}

QNResult AppHostedGateway::GetPointSourceObstructionOverride(uint64_t id, MultibandLevel* level) {
  return engine->GetPointSourceObstructionOverride(id, level);
}

QNResult AppHostedGateway::SetPointSourceDistanceProperties(uint64_t id, const DistanceProperties& distance) {
  return engine->SetPointSourceDistanceProperties(id, distance);
}

QNResult AppHostedGateway::GetPointSourceDistanceProperties(uint64_t id, DistanceProperties* distance) {
  return engine->GetPointSourceDistanceProperties(id, distance);
}

QNResult AppHostedGateway::SetPointSourceRadiationProperties(uint64_t id,
                                                             const DualConeRadiationProperties& radiation) {
  return engine->SetPointSourceRadiationProperties(id, radiation);
}

QNResult AppHostedGateway::GetPointSourceRadiationProperties(uint64_t id, DualConeRadiationProperties* radiation) {
  return engine->GetPointSourceRadiationProperties(id, radiation);
}

QNResult AppHostedGateway::SetPointSourceDirectLevel(uint64_t id, const MultibandLevel& level) {
  return engine->SetPointSourceDirectLevel(id, level);
}

QNResult AppHostedGateway::GetPointSourceDirectLevel(uint64_t id, MultibandLevel* level) {
  return engine->GetPointSourceDirectLevel(id, level);
}

QNResult AppHostedGateway::SetPointSourceIndirectLevel(uint64_t id, const MultibandLevel& level) {
  return engine->SetPointSourceIndirectLevel(id, level);
}

QNResult AppHostedGateway::GetPointSourceIndirectLevel(uint64_t id, MultibandLevel* level) {
  return engine->GetPointSourceIndirectLevel(id, level);
}

QNResult AppHostedGateway::SetPointSourceDispersionSendLevel(uint64_t id, const MultibandLevel& level) {
  return engine->SetPointSourceDispersionSendLevel(id, level);
}

QNResult AppHostedGateway::GetPointSourceDispersionSendLevel(uint64_t id, MultibandLevel* level) {
  return engine->GetPointSourceDispersionSendLevel(id, level);
}

QNResult AppHostedGateway::SetPointSourceReverbSendLevel(uint64_t id, const MultibandLevel& level) {
  return engine->SetPointSourceReverbSendLevel(id, level);
}

QNResult AppHostedGateway::GetPointSourceReverbSendLevel(uint64_t id, MultibandLevel* level) {
  return engine->GetPointSourceReverbSendLevel(id, level);
}

// Unlike a point source, an ambisonic source is created without the scene identifier.
QNResult AppHostedGateway::CreateAmbisonicSource(uint64_t* id) { return engine->CreateAmbisonicSource(id); }

QNResult AppHostedGateway::DestroyAmbisonicSource(uint64_t id) { return engine->DestroyAmbisonicSource(id); }

QNResult AppHostedGateway::ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer) {
  const QNResult result = engine->ProcessAmbisonicSourceInput(id, ambisonic_buffer);
  // Shares the counter and flag with the point sources, so input of either kind keeps the gateway
  // awake; it must likewise come after the engine has taken the buffer.
  NoteInput();
  return result;
}

QNResult AppHostedGateway::SetAmbisonicSourceGain(uint64_t id, float gain) {
  return engine->SetAmbisonicSourceGain(id, gain);
}

QNResult AppHostedGateway::GetAmbisonicSourceGain(uint64_t id, float* gain) {
  return engine->GetAmbisonicSourceGain(id, gain);
}

QNResult AppHostedGateway::SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative) {
  return engine->SetAmbisonicSourceHeadRelative(id, head_relative);
}

QNResult AppHostedGateway::GetAmbisonicSourceHeadRelative(uint64_t id, bool* head_relative) {
  return engine->GetAmbisonicSourceHeadRelative(id, head_relative);
}

QNResult AppHostedGateway::SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation) {
  return engine->SetAmbisonicSourceRotation(id, rotation);
}

QNResult AppHostedGateway::GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* rotation) {
  return engine->GetAmbisonicSourceRotation(id, rotation);
}

}  // namespace Ondrel::KIV3
