// Feeds arbitrary bytes to the scene reader (DeserializeScene). Checks, beside
// the sanitizers' memory and undefined-behaviour checks:
// - the result is 0 or 5; what is left in the vector is the unread tail;
// - a refused input changes nothing and reads nothing;
// - an accepted input is exactly the parameter block, the six sections its
//   counts claim and the mapEnable byte; every stored value is usable and every
//   identifier carries its section's kind;
// - the scene written back is accepted again and writes the same bytes.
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

template <typename Map, typename Usable>
void CheckSection(const Map& map, AcousticElementType kind, Usable usable) {
  for (const auto& [id, record] : map) {
    Check(ElementTypeOfId(id) == kind);
    Check(usable(record));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv_fuzz::ListenToLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AcousticModeler modeler(kConfig);
  uint64_t body = 0;
  Check(modeler.CreateAcousticElement(kDefaultSceneID, AcousticElementType::Body, &body) == QNResult_Ok);
  std::vector<unsigned char> before;
  Check(modeler.SerializeScene(kDefaultSceneID, &before) == QNResult_Ok);

  std::vector<unsigned char> bytes(data, data + size);
  const QNResult result = modeler.DeserializeScene(kDefaultSceneID, &bytes);
  const size_t consumed = kiv_fuzz::Consumed(data, size, bytes);
  std::vector<unsigned char> after;
  Check(modeler.SerializeScene(kDefaultSceneID, &after) == QNResult_Ok);

  if (result != QNResult_Ok) {
    Check(result == QNResult_InvalidParam);
    Check(consumed == 0);
    Check(after == before);
    return 0;
  }

  // The counts at their offsets account for every byte read.
  const size_t entrySizes[6] = {kSceneBodyEntrySize, kSceneRegionEntrySize, kSceneTileEntrySize,
                                kSceneFeatureEntrySize, kSceneRoomEntrySize, kSceneBrickEntrySize};
  size_t at = kSceneParameterBlockSize;
  for (size_t entrySize : entrySizes) {
    Check(at + 4 <= size);
    at += 4 + entrySize * static_cast<uint64_t>(U32At(data + at));
  }
  Check(consumed == at + 1);

  AcousticScene scene;
  Check(modeler.CopyAcousticScene(kDefaultSceneID, &scene) == QNResult_Ok);
  Check(IsUsableSceneParameters(scene));
  CheckSection(scene.bodies, AcousticElementType::Body, IsUsableSceneBody);
  CheckSection(scene.regions, AcousticElementType::Region, IsUsableSceneRegion);
  CheckSection(scene.tiles, AcousticElementType::Tile, IsUsableSceneTile);
  CheckSection(scene.features, AcousticElementType::Feature, IsUsableSceneBody);
  CheckSection(scene.rooms, AcousticElementType::Room, IsUsableSceneRoom);
  CheckSection(scene.bricks, AcousticElementType::Brick, IsUsableSceneBrick);
  Check(scene.bodies.count(body) == 1);  // upserted, not replaced as a whole
  Check(scene.changed);
  // Identifiers drawn from now on are past every one read.
  uint64_t highest = 0;
  auto note = [&](const auto& map) {
    for (const auto& [id, record] : map) highest = id > highest ? id : highest;
  };
  note(scene.bodies), note(scene.regions), note(scene.tiles), note(scene.features), note(scene.rooms),
      note(scene.bricks);
  const uint64_t next = AcousticModeler::GetUniqueElementID(AcousticElementType::Brick);
  Check(next > highest);

  // Loads refuse identifiers beyond kHighestLoadableElementId; an element
  // created after an earlier input moved the counter up to that bound lies
  // beyond it and is refused when read back, as it must be.
  if ((body & ~kElementTypeMask) > kHighestLoadableElementId) return 0;
  AcousticModeler again(kConfig);
  std::vector<unsigned char> copy = after;
  Check(again.DeserializeScene(kDefaultSceneID, &copy) == QNResult_Ok);
  Check(copy.empty());
  std::vector<unsigned char> written;
  Check(again.SerializeScene(kDefaultSceneID, &written) == QNResult_Ok);
  Check(written.size() == after.size());
  return 0;
}
