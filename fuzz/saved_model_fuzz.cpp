// Feeds arbitrary bytes to LoadAcousticModel (acoustic map bytes followed by a
// scene image). Checks, beside the sanitizers' memory and undefined-behaviour
// checks:
// - the result is 0 or 5; what is left in the vector is the unread tail;
// - a refused input changes nothing: no scene, no map change, no identifier drawn;
// - an accepted input is exactly the three map sections and the scene image
//   that the counts claim, and makes one new scene, marked changed;
// - the model saved back from it is loaded again whole.
#include <cstdint>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"
#include "fuzz/fuzz_support.h"

using namespace Ondrel::KIV3;
using kiv_fuzz::Check;
using kiv_fuzz::U32At;

namespace {

const FeatureConfiguration kConfig{1, 1, 1, 8};

// The size of the sections at `at` with these entry sizes, or 0 when a count is missing.
size_t Sections(const uint8_t* data, size_t size, size_t at, const size_t* entrySizes, int n) {
  for (int i = 0; i < n; ++i) {
    if (at + 4 > size) return 0;
    at += 4 + entrySizes[i] * static_cast<uint64_t>(U32At(data + at));
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv_fuzz::ListenToLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AcousticModeler modeler(kConfig);
  Check(modeler.SetAcousticSceneMapEnable(kDefaultSceneID, true) == QNResult_Ok);
  modeler.WithAcousticScene(kDefaultSceneID, [](AcousticScene& s) { s.changed = false; });
  std::vector<unsigned char> mapBefore;
  Check(modeler.SerializeMap(&mapBefore) == QNResult_Ok);
  const uint64_t sceneIdBefore = AcousticModeler::GetUniqueSceneID();

  std::vector<unsigned char> bytes(data, data + size);
  uint64_t id = 0;
  const QNResult result = modeler.LoadAcousticModel(bytes, &id);
  const size_t consumed = kiv_fuzz::Consumed(data, size, bytes);

  if (result != QNResult_Ok) {
    Check(result == QNResult_InvalidParam);
    Check(consumed == 0);
    std::vector<unsigned char> mapAfter;
    Check(modeler.SerializeMap(&mapAfter) == QNResult_Ok);
    Check(mapAfter == mapBefore);
    AcousticScene scene;
    Check(modeler.CopyAcousticScene(kDefaultSceneID, &scene) == QNResult_Ok);
    Check(!scene.changed);
    Check(AcousticModeler::GetUniqueSceneID() == sceneIdBefore + 8);
    return 0;
  }

  const size_t mapEntries[3] = {kMapVoxelRecordSize, kMapFeatureEntrySize, kMapRegionEntrySize};
  const size_t sceneStart = Sections(data, size, 0, mapEntries, 3);
  Check(sceneStart != 0);
  const size_t sceneEntries[6] = {kSceneBodyEntrySize, kSceneRegionEntrySize, kSceneTileEntrySize,
                                  kSceneFeatureEntrySize, kSceneRoomEntrySize, kSceneBrickEntrySize};
  const size_t sceneEnd = Sections(data, size, sceneStart + kSceneParameterBlockSize, sceneEntries, 6);
  Check(sceneEnd != 0);
  Check(consumed == sceneEnd + 1);
  Check(id == sceneIdBefore + 8);

  AcousticScene scene;
  Check(modeler.CopyAcousticScene(id, &scene) == QNResult_Ok);
  Check(scene.changed);
  Check(IsUsableSceneParameters(scene));
  Check(modeler.CopyAcousticScene(kDefaultSceneID, &scene) == QNResult_Ok);
  Check(scene.changed);  // its map was replaced

  std::vector<unsigned char> saved;
  Check(modeler.SaveAcousticModel(id, &saved) == QNResult_Ok);
  AcousticModeler again(kConfig);
  std::vector<unsigned char> copy = saved;
  uint64_t id2 = 0;
  Check(again.LoadAcousticModel(copy, &id2) == QNResult_Ok);
  Check(copy.empty());
  std::vector<unsigned char> saved2;
  Check(again.SaveAcousticModel(id2, &saved2) == QNResult_Ok);
  Check(saved2.size() == saved.size());
  return 0;
}
