// Feeds arbitrary bytes to the field-wise tile reader (SerialAcousticTile):
// no crash, no read past the end, exactly one encoding consumed, the mode list
// replaced, a refused input leaving the record and the bytes as they were.
#include "acoustics/acoustic_serialization.h"
#include "fuzz/field_codec_fuzz.h"

using namespace Ondrel::KIV3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AcousticTile tile;
  tile.collisionSoundModes = {{0.5f, 440.0f, 0.5f}};
  tile.collisionSoundActive = true;
  kiv_fuzz::FuzzFieldCodec<SerialAcousticTile>(data, size, tile, {114, 130, 12, {44, 61}},
                                               [](std::vector<unsigned char>&, const AcousticTile&) {});
  return 0;
}
