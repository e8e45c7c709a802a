// Feeds arbitrary bytes to the field-wise resonator reader (SerialResonator):
// no crash, no read past the end, exactly one encoding consumed, the mode list
// replaced, a refused input leaving the record and the bytes as they were.
#include "acoustics/acoustic_serialization.h"
#include "fuzz/field_codec_fuzz.h"

using namespace Ondrel::KIV3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResonatorProperties resonator;
  resonator.modes = {{0.5f, 440.0f, 0.5f}, {0.25f, 880.0f, 0.25f}, {0.125f, 1760.0f, 0.125f}};
  kiv_fuzz::FuzzFieldCodec<SerialResonator>(data, size, resonator, {80, 96, 12, {}},
                                            [](std::vector<unsigned char>&, const ResonatorProperties&) {});
  return 0;
}
