/*
 * Answers the collision sound calls with fixed results: setters, getters and destroyers ignore
 * their arguments and keep nothing, so one call affects a later one only through the two
 * identifier counters. CreateResonatorFromBody and CreateContact log first, then reject a null
 * output, then draw a number from a function-local atomic. The constructor's values are read back
 * only through the accessors in the class. No call has to come before another.
 */
#include "render/collision_synthesizer.h"

#include <atomic>

#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

// The configuration arrives by reference but is stored as its address, so the caller's object must
// outlive every use of the pointer GetFeatureConfiguration returns.
CollisionSynthesizer::CollisionSynthesizer(uint32_t frames, KIV3::Spatializer* spatializer,
                                           AcousticCalculator* calculator,
                                           FeatureConfiguration& feature_configuration)
    : frames(frames),
      spatializer(spatializer),
      calculator(calculator),
      feature_configuration(&feature_configuration) {}

QNResult CollisionSynthesizer::GenerateSynthesisOutput() {
  PluginLog(Trace, "CollisionSynthesizer::GenerateSynthesisOutput");
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::CreateResonatorFromBody(uint64_t /*scene_id*/, uint64_t /*body_id*/,
                                                       uint64_t* out_id) {
  PluginLog(Debug, "CollisionSynthesizer::CreateResonatorFromBody");
  // This test must stay ahead of the draw, because a drawn number is not given back: after 1 and
  // 3, a null call still leaves 5 as the next identifier.
  if (out_id == nullptr) return QNResult_InvalidParam;
  *out_id = GetUniqueResonatorID();
  return QNResult_Ok;
}

uint64_t CollisionSynthesizer::GetUniqueResonatorID() {
  static std::atomic<uint64_t> next_resonator_id{1};
  // fetch_add returns the value from before the addition, so the first call gives 1. Relaxed order
  // is enough: the atomic addition alone makes the values distinct, and no other data is published
  // with them.
  return next_resonator_id.fetch_add(2, std::memory_order_relaxed);
}

// Unlike CreateResonatorFromBody, this accepts a null out_id, so an Ok result does not tell the
// caller that an identifier was written.
QNResult CollisionSynthesizer::CreateResonatorAtTile(uint64_t /*scene_id*/, uint64_t /*tile_id*/,
                                                     const QNVec3f& /*position*/, uint64_t* /*out_id*/) {
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::DestroyResonator(uint64_t /*id*/) { return QNResult_Ok; }

QNResult CollisionSynthesizer::SetResonatorProperties(uint64_t /*id*/, const ResonatorProperties& /*properties*/) {
  PluginLog(Debug, "CollisionSynthesizer::SetResonatorProperties");
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::GetResonatorProperties(uint64_t /*id*/, ResonatorProperties* /*out*/) {
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::SetResonatorTransform(uint64_t /*id*/, const QNTransform& /*transform*/) {
  PluginLog(Debug, "CollisionSynthesizer::SetResonatorTransform");
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::GetResonatorTransform(uint64_t /*id*/, QNTransform* /*out*/) { return QNResult_Ok; }

QNResult CollisionSynthesizer::SetResonatorObstruction(uint64_t /*id*/, const Obstruction& /*left_ear*/,
                                                       const Obstruction& /*right_ear*/) {
  PluginLog(Debug, "CollisionSynthesizer::SetResonatorObstruction");
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::GetResonatorObstruction(uint64_t /*id*/, Obstruction* /*out_left_ear*/,
                                                       Obstruction* /*out_right_ear*/) {
  return QNResult_Ok;
}

// The caller must initialise the flag before the call, since Ok comes back without a value being
// stored.
QNResult CollisionSynthesizer::GetResonatorIsQuiet(uint64_t /*id*/, bool* /*out*/) { return QNResult_Ok; }

QNResult CollisionSynthesizer::CreateContact(const ContactPhysics& /*physics*/, const Obstruction& /*left_ear*/,
                                             const Obstruction& /*right_ear*/, uint64_t /*resonator_a*/,
                                             uint64_t /*resonator_b*/, uint64_t* out_id) {
  PluginLog(Debug, "CollisionSynthesizer::CreateContact");
  // Only the output pointer is checked; the same resonator passed twice, or an unknown one, still
  // yields a contact identifier.
  if (out_id == nullptr) return QNResult_InvalidParam;
  *out_id = GetUniqueContactID();
  return QNResult_Ok;
}

uint64_t CollisionSynthesizer::GetUniqueContactID() {
  // Starting at 2 with a step of 2 keeps contacts even while resonators stay odd; a change to
  // either start or step must keep the two sequences apart.
  static std::atomic<uint64_t> next_contact_id{2};
  return next_contact_id.fetch_add(2, std::memory_order_relaxed);
}

QNResult CollisionSynthesizer::DestroyContact(uint64_t /*id*/) {
  PluginLog(Debug, "CollisionSynthesizer::DestroyContact");
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::SetContactPhysics(uint64_t /*id*/, const ContactPhysics& /*physics*/) {
  PluginLog(Debug, "CollisionSynthesizer::SetContactPhysics");
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::GetContactPhysics(uint64_t /*id*/, ContactPhysics* /*out*/) { return QNResult_Ok; }

QNResult CollisionSynthesizer::SetContactPoint(uint64_t /*id*/, const QNVec3f& /*point*/) {
  PluginLog(Debug, "CollisionSynthesizer::SetContactPoint");
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::GetContactPoint(uint64_t /*id*/, QNVec3f* /*out*/) { return QNResult_Ok; }

QNResult CollisionSynthesizer::SetContactObstruction(uint64_t /*id*/, const Obstruction& /*left_ear*/,
                                                     const Obstruction& /*right_ear*/) {
  PluginLog(Debug, "CollisionSynthesizer::SetContactObstruction");
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::GetContactObstruction(uint64_t /*id*/, Obstruction* /*out_left_ear*/,
                                                     Obstruction* /*out_right_ear*/) {
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::GetResonatorDefaultProperties(ResonatorProperties* /*out*/) { return QNResult_Ok; }

// The preset is not range-checked, and the caller's properties keep the values they had.
QNResult CollisionSynthesizer::PopulateResonatorMaterialProperties(MaterialPreset /*preset*/,
                                                                   ResonatorProperties* /*properties*/) {
  return QNResult_Ok;
}

QNResult CollisionSynthesizer::GenerateResonatorModalProperties(ResonatorProperties* /*properties*/) {
  return QNResult_Ok;
}

}  // namespace Ondrel::KIV3
