// Feeds arbitrary bytes to the field-wise room reader (SerialRoom): no crash,
// no read past the end, exactly one encoding consumed, a refused input leaving
// the room and the bytes as they were. The partner entries are merged into
// the room's map, which already holds one partner: the room written back has
// the fixed fields read and, in ascending keys, every partner key with the
// last level read for it.
#include <cstring>
#include <map>

#include "acoustics/acoustic_serialization.h"
#include "fuzz/field_codec_fuzz.h"

using namespace Ondrel::KIV3;

namespace {
constexpr uint64_t kHeldPartner = 0x8000000000000005ull;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AcousticRoom room;
  room.partnerCrossfeeds[kHeldPartner] = {0.5f, 0.5f, 0.5f, 0.5f};
  kiv_fuzz::FuzzFieldCodec<SerialRoom>(
      data, size, room, {164, 168, 24, {}}, [](std::vector<unsigned char>& expected, const AcousticRoom&) {
        std::map<uint64_t, std::vector<unsigned char>> partners;
        partners[kHeldPartner] = {0, 0, 0, 0x3F, 0, 0, 0, 0x3F, 0, 0, 0, 0x3F, 0, 0, 0, 0x3F};
        for (size_t at = 168; at + 24 <= expected.size(); at += 24) {
          uint64_t key = 0;
          std::memcpy(&key, &expected[at], 8);
          partners[key].assign(expected.begin() + static_cast<std::ptrdiff_t>(at + 8),
                               expected.begin() + static_cast<std::ptrdiff_t>(at + 24));
        }
        expected.resize(168);
        const uint32_t n = static_cast<uint32_t>(partners.size());
        std::memcpy(&expected[164], &n, 4);
        for (const auto& [key, level] : partners) {
          const auto* k = reinterpret_cast<const unsigned char*>(&key);
          expected.insert(expected.end(), k, k + 8);
          expected.insert(expected.end(), level.begin(), level.end());
        }
      });
  return 0;
}
