// Feeds arbitrary bytes to the acoustic map reader, as the platform might.
// Checks, beside the sanitizers' memory and undefined-behaviour checks:
// - SetAcousticMap always returns 0;
// - what it leaves in the vector is the unread tail of the input, and it reads
//   either nothing (map refused) or exactly the three sections the counts claim;
// - a map it accepted is written back with the same voxel section, byte for
//   byte, and that output is accepted again whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"
#include "core/plugin_logging.h"

using namespace Ondrel::KIV3;

namespace {

void DiscardLog(PluginLogLevel, const char*) {}

uint32_t U32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

const FeatureConfiguration kConfig{1, 1, 1, 8};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A listener makes the refusal messages get formatted too.
  RegisterLogCallback(&DiscardLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AcousticModeler modeler(kConfig);
  Check(modeler.SetAcousticSceneMapEnable(kDefaultSceneID, true) == QNResult_Ok);
  std::vector<unsigned char> bytes(data, data + size);
  Check(modeler.SetAcousticMap(bytes) == QNResult_Ok);

  Check(bytes.size() <= size);
  Check(std::equal(bytes.begin(), bytes.end(), data + (size - bytes.size())));
  const size_t consumed = size - bytes.size();

  std::vector<unsigned char> out;
  Check(modeler.SerializeMap(&out) == QNResult_Ok);
  if (consumed == 0) {
    // Refused: the modeler still holds its empty map.
    Check(out == std::vector<unsigned char>(12, 0));
    return 0;
  }

  // Accepted: the counts at their offsets account for every byte read.
  const uint64_t voxels = U32At(data);
  const size_t featureCountAt = 4 + 80 * voxels;
  const uint64_t features = U32At(data + featureCountAt);
  const size_t regionCountAt = featureCountAt + 4 + 176 * features;
  const uint64_t regions = U32At(data + regionCountAt);
  Check(consumed == regionCountAt + 4 + 148 * regions);
  // Voxels come back byte for byte (reserved bytes included); repeated feature
  // and region identifiers collapse to one entry each.
  Check(out.size() >= featureCountAt && std::equal(out.begin(), out.begin() + featureCountAt, data));
  Check(out.size() <= consumed);

  AcousticModeler again(kConfig);
  std::vector<unsigned char> copy = out;
  Check(again.DeserializeMap(&copy) == QNResult_Ok);
  Check(copy.empty());
  std::vector<unsigned char> out2;
  Check(again.SerializeMap(&out2) == QNResult_Ok);
  Check(out2.size() == out.size());
  return 0;
}
