// Feeds arbitrary bytes to the field-wise body reader (SerialAcousticBody):
// no crash, no read past the end, exactly one encoding consumed, the mode list
// replaced, a refused input leaving the record and the bytes as they were.
#include "acoustics/acoustic_serialization.h"
#include "fuzz/field_codec_fuzz.h"

using namespace Ondrel::KIV3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AcousticBody body;
  body.collisionSoundModes = {{0.5f, 440.0f, 0.5f}, {0.25f, 880.0f, 0.25f}};
  body.transmissionActive = true;
  kiv_fuzz::FuzzFieldCodec<SerialAcousticBody>(data, size, body, {115, 131, 12, {44, 61, 78}},
                                               [](std::vector<unsigned char>&, const AcousticBody&) {});
  return 0;
}
