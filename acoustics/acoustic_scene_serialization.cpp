// Saving and loading scenes: the scene byte image, saved models (the acoustic
// map's bytes followed by a scene image) and copies of whole element maps.
//
// Bytes to be read come from outside (files, other processes). They are
// decoded and checked in full before the modeler's lock is taken; only bytes
// that are whole and usable are applied, in one step under the lock, and only
// then removed from the front of the caller's vector.
#include <cstdint>
#include <type_traits>
#include <utility>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"
#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

static_assert(std::is_same_v<unsigned long, uint64_t>, "element maps are keyed by unsigned long");

namespace {

// Parameters replaced, elements upserted by identifier, mapEnable set.
void ApplySceneUpdate(AcousticScene& scene, AcousticSceneUpdate& update) {
  static_cast<AcousticSceneParameters&>(scene) = update.parameters;
  for (auto& [id, e] : update.bodies) scene.bodies.insert_or_assign(id, std::move(e));
  for (auto& [id, e] : update.regions) scene.regions.insert_or_assign(id, e);
  for (auto& [id, e] : update.tiles) scene.tiles.insert_or_assign(id, std::move(e));
  for (auto& [id, e] : update.features) scene.features.insert_or_assign(id, std::move(e));
  for (auto& [id, e] : update.rooms) scene.rooms.insert_or_assign(id, std::move(e));
  for (auto& [id, e] : update.bricks) scene.bricks.insert_or_assign(id, e);
  scene.mapEnable = update.mapEnable;
}

void EraseFront(std::vector<unsigned char>& bytes, size_t n) {
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

QNResult AcousticModeler::SaveAcousticModel(uint64_t sceneId, std::vector<unsigned char>* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(mutex_);
  const AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  EncodeAcousticMap(acousticMap, out);
  EncodeAcousticScene(*scene, out);
  return QNResult_Ok;
}

QNResult AcousticModeler::LoadAcousticModel(std::vector<unsigned char>& bytes, uint64_t* sceneId) {
  if (sceneId == nullptr) return QNResult_InvalidParam;

  ByteReader reader(bytes);
  AcousticMapUpdate map;
  AcousticSceneUpdate update;
  char reason[160] = {};
  if (DecodeAcousticMap(reader, &map, reason, sizeof reason) != AcousticMapStatus::Ok) {
    PluginLog(Error, "AcousticModeler::LoadAcousticModel: saved model of %zu bytes refused: map: %s", bytes.size(),
              reason);
    return QNResult_InvalidParam;
  }
  if (DecodeAcousticScene(reader, &update, reason, sizeof reason) != SceneImageStatus::Ok) {
    PluginLog(Error, "AcousticModeler::LoadAcousticModel: saved model of %zu bytes refused: scene: %s", bytes.size(),
              reason);
    return QNResult_InvalidParam;
  }

  AcousticScene loaded;
  ApplySceneUpdate(loaded, update);
  loaded.changed = true;  // a model is generated for it at the next update

  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acousticMap.voxels.swap(map.voxels);  // the old voxels are released after the lock
    for (auto& [key, feature] : map.features) acousticMap.features.insert_or_assign(key, std::move(feature));
    for (auto& [key, region] : map.regions) acousticMap.regions.insert_or_assign(key, region);
    // The map changed under every scene that uses it, as when the platform
    // sends one; their models are regenerated.
    if (featureConfiguration.diffusionZoneMode != 0) {
      for (auto& [other, scene] : scenes) {
        if (scene.mapEnable) scene.changed = true;
      }
    }
    id = GetUniqueSceneID();
    scenes.insert_or_assign(id, std::move(loaded));
    // Identifiers drawn later must not repeat one that was loaded.
    if (update.highestElementId != 0) AdvanceElementIdsPast(update.highestElementId);
  }
  EraseFront(bytes, reader.position());  // bytes after the scene stay for the caller
  *sceneId = id;
  return QNResult_Ok;
}

QNResult AcousticModeler::SerializeScene(uint64_t sceneId, std::vector<unsigned char>* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  std::lock_guard<std::mutex> lock(mutex_);
  const AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  EncodeAcousticScene(*scene, out);
  return QNResult_Ok;
}

QNResult AcousticModeler::DeserializeScene(uint64_t sceneId, std::vector<unsigned char>* in) {
  if (in == nullptr) return QNResult_InvalidParam;
  {
    // An unknown scene reads nothing, whatever the bytes hold.
    std::lock_guard<std::mutex> lock(mutex_);
    if (FindScene(sceneId) == nullptr) return QNAudioResult_HandleNotFound;
  }

  ByteReader reader(*in);
  AcousticSceneUpdate update;
  char reason[160] = {};
  if (DecodeAcousticScene(reader, &update, reason, sizeof reason) != SceneImageStatus::Ok) {
    PluginLog(Error, "AcousticModeler::DeserializeScene: scene bytes of %zu bytes refused: %s", in->size(), reason);
    return QNResult_InvalidParam;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    AcousticScene* scene = FindScene(sceneId);
    if (scene == nullptr) return QNAudioResult_HandleNotFound;  // collected meanwhile
    ApplySceneUpdate(*scene, update);
    MarkChanged(*scene);
    if (update.highestElementId != 0) AdvanceElementIdsPast(update.highestElementId);
  }
  EraseFront(*in, reader.position());
  return QNResult_Ok;
}

QNResult AcousticModeler::GetAcousticBodies(uint64_t sceneId, std::unordered_map<unsigned long, AcousticBody>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  out = scene->bodies;
  return QNResult_Ok;
}

QNResult AcousticModeler::GetAcousticRooms(uint64_t sceneId, std::unordered_map<unsigned long, AcousticRoom>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const AcousticScene* scene = FindScene(sceneId);
  if (scene == nullptr) return QNAudioResult_HandleNotFound;
  out = scene->rooms;
  return QNResult_Ok;
}

}  // namespace Ondrel::KIV3
