#pragma once
// The interface for synthesising collision sounds: resonators (sounding
// objects, made from an acoustic body or placed at a tile) and contacts
// (touches between two resonators, with their physics and obstruction).
//
// No synthesis is done yet: every operation succeeds after at most a log line,
// and nothing is rendered. The two creating operations hand out real, unique
// identifiers from process-wide counters shared by every instance: resonators
// get 1, 3, 5, ... and contacts 2, 4, 6, ..., never reused. Any thread may call
// any operation; identifiers passed in are accepted without a lookup.
#include <cstdint>

#include "acoustics/acoustic_elements.h"
#include "acoustics/feature_configuration.h"
#include "acoustics/propagation_records.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"

namespace Ondrel::KIV3 {
class Spatializer;
class AcousticCalculator;
}  // namespace Ondrel::KIV3

namespace Ondrel::KIV3 {

// The physics of one contact between two resonators. Carried for a future
// synthesizer; nothing reads or fills it yet.
struct ContactPhysics {
  float impulse = 0.0f;       // normal impulse of the touch, newton seconds
  float slip_velocity = 0.0f;  // tangential speed of the touch, metres per second
  float friction = 0.0f;       // friction factor, 0 to 1
};

// Material presets a resonator's properties can be populated from. Carried for
// a future synthesizer; nothing reads them yet.
enum class MaterialPreset : int32_t {
  Default = 0,
  Wood = 1,
  Metal = 2,
  Glass = 3,
  Stone = 4,
  Plastic = 5,
};

// Every getter, and the populate and generate operations, return QNResult_Ok
// and leave their outputs untouched (null outputs included).
class CollisionSynthesizer {
 public:
  // Keeps the four values; none is owned and none is used.
  CollisionSynthesizer(uint32_t frames, KIV3::Spatializer* spatializer, AcousticCalculator* calculator,
                       FeatureConfiguration& feature_configuration);

  uint32_t GetFrames() const { return frames; }
  KIV3::Spatializer* GetSpatializer() const { return spatializer; }
  AcousticCalculator* GetCalculator() const { return calculator; }
  FeatureConfiguration* GetFeatureConfiguration() const { return feature_configuration; }

  QNResult GenerateSynthesisOutput();

  // Null out_id: QNResult_InvalidParam and no identifier is consumed.
  QNResult CreateResonatorFromBody(uint64_t scene_id, uint64_t body_id, uint64_t* out_id);
  static uint64_t GetUniqueResonatorID();
  // Produces no identifier: *out_id is left as it was.
  QNResult CreateResonatorAtTile(uint64_t scene_id, uint64_t tile_id, const QNVec3f& position, uint64_t* out_id);
  QNResult DestroyResonator(uint64_t id);
  QNResult SetResonatorProperties(uint64_t id, const ResonatorProperties& properties);
  QNResult GetResonatorProperties(uint64_t id, ResonatorProperties* out);
  QNResult SetResonatorTransform(uint64_t id, const QNTransform& transform);
  QNResult GetResonatorTransform(uint64_t id, QNTransform* out);
  QNResult SetResonatorObstruction(uint64_t id, const Obstruction& left_ear, const Obstruction& right_ear);
  QNResult GetResonatorObstruction(uint64_t id, Obstruction* out_left_ear, Obstruction* out_right_ear);
  QNResult GetResonatorIsQuiet(uint64_t id, bool* out);

  // Null out_id: QNResult_InvalidParam and no identifier is consumed.
  QNResult CreateContact(const ContactPhysics& physics, const Obstruction& left_ear, const Obstruction& right_ear,
                         uint64_t resonator_a, uint64_t resonator_b, uint64_t* out_id);
  static uint64_t GetUniqueContactID();
  QNResult DestroyContact(uint64_t id);
  QNResult SetContactPhysics(uint64_t id, const ContactPhysics& physics);
  QNResult GetContactPhysics(uint64_t id, ContactPhysics* out);
  QNResult SetContactPoint(uint64_t id, const QNVec3f& point);
  QNResult GetContactPoint(uint64_t id, QNVec3f* out);
  QNResult SetContactObstruction(uint64_t id, const Obstruction& left_ear, const Obstruction& right_ear);
  QNResult GetContactObstruction(uint64_t id, Obstruction* out_left_ear, Obstruction* out_right_ear);

  QNResult GetResonatorDefaultProperties(ResonatorProperties* out);
  QNResult PopulateResonatorMaterialProperties(MaterialPreset preset, ResonatorProperties* properties);
  QNResult GenerateResonatorModalProperties(ResonatorProperties* properties);

 private:
  uint32_t frames;
  KIV3::Spatializer* spatializer;
  AcousticCalculator* calculator;
  FeatureConfiguration* feature_configuration;
};

}  // namespace Ondrel::KIV3
