/*
 * Checks the binary encodings of acoustic scenes, saved models and single element records against
 * buffers built here from literal offsets. Small writers place fields in zeroed buffers, record
 * builders combine them, and SceneBytes joins parameters, six counted sections and the map flag.
 * Tests fill a modeler directly or from such bytes, then compare what it writes, reads or refuses
 * with the sample records. The fixture gives each test its own modeler and an emptied log, but
 * scene and element identifiers come from static counters shared by the whole process, so tests
 * mostly compare one draw with another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"
#include "core/plugin_logging.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;
using Bytes = std::vector<unsigned char>;

// NaN and infinity are planted in otherwise good records by the refused-load cases, where one such
// float must refuse the whole load.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Must stay clear of the identifiers that the scene counter hands out, which rise by 8 a draw, or
// the HandleNotFound checks would hit a real scene.
constexpr uint64_t kUnknownScene = 0xDEAD0;

// ---- The byte formats, written out independently of the codecs ------------------
//
// Every field is put at the offset the format gives it, into buffers that start
// out all zero, so comparing against these bytes checks the layout, the zeros
// in padding and container slots and the byte order.

// Native little-endian; a field that would not fit its buffer stops the test program.
void PutRaw(Bytes& b, size_t off, const void* p, size_t n) {
  // The check is on the end of the field: 4 bytes at offset 240 of the 244-byte parameter block
  // pass, at offset 241 they abort.
  if (off + n > b.size()) std::abort();
  // memcpy puts no alignment demand on the target, which the field-wise layouts need: they place
  // floats at odd offsets such as 45.
  std::memcpy(b.data() + off, p, n);
}
// This writer and the three after it pass the width as a literal 4 or 8, so the expected bytes do
// not move with the size of a type in the code under test.
void PutF(Bytes& b, size_t off, float v) { PutRaw(b, off, &v, 4); }
void PutU32(Bytes& b, size_t off, uint32_t v) { PutRaw(b, off, &v, 4); }
void PutI32(Bytes& b, size_t off, int32_t v) { PutRaw(b, off, &v, 4); }
void PutU64(Bytes& b, size_t off, uint64_t v) { PutRaw(b, off, &v, 8); }
// A level takes 16 bytes, so one placed at offset 48 ends at 64, where the body image has its next
// flag.
void PutLevel(Bytes& b, size_t off, const MultibandLevel& l) {
  PutF(b, off, l.gain);
  PutF(b, off + 4, l.lf);
  PutF(b, off + 8, l.mf);
  PutF(b, off + 12, l.hf);
}
void PutVec(Bytes& b, size_t off, const QNVec3f& v) {
  PutF(b, off, v.x);
  PutF(b, off + 4, v.y);
  PutF(b, off + 8, v.z);
}
// N comes from the argument: a mutation has 3 factors and takes 12 bytes, a material has 6 and
// takes 24. In the body image they therefore sit at 88 and 100 and end at 124.
template <size_t N>
void PutFloats(Bytes& b, size_t off, const std::array<float, N>& a) {
  for (size_t i = 0; i < N; ++i) PutF(b, off + 4 * i, a[i]);
}
// Geometry takes 44 bytes: the primitive, four rotation floats from 4, the position from 20 and
// the dimensions from 32. It opens each record except the brick image, where the brick type pushes
// it 4 bytes in.
void PutGeometry(Bytes& b, size_t off, const AcousticGeometry& g) {
  PutI32(b, off + 0, static_cast<int32_t>(g.primitive));
  PutF(b, off + 4, g.transform.rotation.x);
  PutF(b, off + 8, g.transform.rotation.y);
  PutF(b, off + 12, g.transform.rotation.z);
  PutF(b, off + 16, g.transform.rotation.w);
  PutVec(b, off + 20, g.transform.position);
  PutVec(b, off + 32, g.Dimensions);
}
// Takes 20 bytes, a level and then the pre-delay. In the parameter block the default dispersion at
// 16 thus ends at 36, where the default reverb starts.
void PutDispersion(Bytes& b, size_t off, const DispersionProperties& d) {
  PutLevel(b, off, d.gain);
  PutF(b, off + 16, d.preDelay);
}
// Takes 32 bytes. The decay time at +20 and the two ratios at +24 and +28 are the fields that the
// refused cases set to zero or below, for instance at 36 + 20 = 56 in the parameter block.
void PutReverb(Bytes& b, size_t off, const ReverbProperties& r) {
  PutLevel(b, off, r.gain);
  PutF(b, off + 16, r.preDelay);
  PutF(b, off + 20, r.decayTime);
  PutF(b, off + 24, r.decayTimeLFRatio);
  PutF(b, off + 28, r.decayTimeHFRatio);
}
void Append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }
Bytes U32Bytes(uint32_t v) {
  Bytes b(4);
  PutU32(b, 0, v);
  return b;
}

// The block is 61 floats with no gaps, 61 x 4 = 244 bytes, and the last level at 228 ends exactly
// there. A whole scene can be passed too, since AcousticScene derives from the parameters; only
// that part is read.
Bytes ParameterBlock(const AcousticSceneParameters& p) {
  Bytes b(244, 0);
  PutLevel(b, 0, p.transmissionDefault);
  PutDispersion(b, 16, p.dispersionDefault);
  PutReverb(b, 36, p.reverbDefault);
  PutLevel(b, 68, p.transmissionMutation);
  PutF(b, 84, p.transmissionMutationAmount);
  PutLevel(b, 88, p.reflectivityMutation);
  PutF(b, 104, p.reflectivityMutationAmount);
  PutDispersion(b, 108, p.dispersionMutation);
  PutF(b, 128, p.dispersionGainAmount);
  PutF(b, 132, p.dispersionPreDelayAmount);
  PutReverb(b, 136, p.reverbMutation);
  PutF(b, 168, p.reverbGainAmount);
  PutF(b, 172, p.reverbPreDelayAmount);
  PutF(b, 176, p.reverbDecayAmount);
  PutLevel(b, 180, p.transmissionMaster);
  PutLevel(b, 196, p.reflectivityMaster);
  PutLevel(b, 212, p.dispersionMaster);
  PutLevel(b, 228, p.reverbMaster);
  return b;
}

// Entries of the element sections: u64 identifier, then the image.
Bytes BodyEntry(uint64_t id, const AcousticBody& e) {
  // Image bytes 45-47, 65-67, 85-87, 124-151 and 164-167 are not written below and stay zero. Of
  // these, 128-151 is the slot of the mode list, so the modes of the record are not in this
  // encoding at all.
  Bytes b(8 + 168, 0);
  PutU64(b, 0, id);
  const size_t o = 8;
  PutGeometry(b, o, e.geometry);
  // A bool stored in a byte becomes 0 or 1, the only flag values a writer is expected to produce;
  // readers are tested with other non-zero bytes as well.
  b[o + 44] = e.transmissionActive;
  PutLevel(b, o + 48, e.transmission);
  b[o + 64] = e.reflectivityActive;
  PutLevel(b, o + 68, e.reflectivity);
  b[o + 84] = e.collisionSoundActive;
  PutFloats(b, o + 88, e.collisionSoundMutation.factors);
  PutFloats(b, o + 100, e.collisionSoundMaterial.factors);
  PutVec(b, o + 152, e.collisionSoundSize);
  return b;
}

Bytes RegionEntry(uint64_t id, const AcousticRegion& e) {
  // A region holds no container, so its image has padding only after the three flags at 44, 84 and
  // 124. The last field, three floats at 128, ends at 140.
  Bytes b(8 + 140, 0);
  PutU64(b, 0, id);
  const size_t o = 8;
  PutGeometry(b, o, e.geometry);
  b[o + 44] = e.transmissionActive;
  PutLevel(b, o + 48, e.transmission);
  PutLevel(b, o + 64, e.transmissionMutation);
  PutF(b, o + 80, e.transmissionMutationAmount);
  b[o + 84] = e.reflectivityActive;
  PutLevel(b, o + 88, e.reflectivity);
  PutLevel(b, o + 104, e.reflectivityMutation);
  PutF(b, o + 120, e.reflectivityMutationAmount);
  b[o + 124] = e.collisionSoundActive;
  PutFloats(b, o + 128, e.collisionSoundMutation.factors);
  return b;
}

Bytes TileEntry(uint64_t id, const AcousticTile& e) {
  // Unwritten image bytes are the padding after the two flags, the mode list slot at 120-143 and
  // the tail padding at 156-159.
  Bytes b(8 + 160, 0);
  PutU64(b, 0, id);
  const size_t o = 8;
  PutGeometry(b, o, e.geometry);
  b[o + 44] = e.transmissionActive;
  PutLevel(b, o + 48, e.transmission);
  b[o + 64] = e.collisionSoundActive;
  PutI32(b, o + 68, static_cast<int32_t>(e.collisionSoundPrimitive));
  PutVec(b, o + 72, e.collisionSoundDimensions);
  PutFloats(b, o + 84, e.collisionSoundMutation.factors);
  PutFloats(b, o + 96, e.collisionSoundMaterial.factors);
  PutVec(b, o + 144, e.collisionSoundSize);
  return b;
}

Bytes RoomEntry(uint64_t id, const AcousticRoom& e) {
  // The last level ends at 164. The remaining 28 bytes, 4 of padding and the 24-byte slot of the
  // partner map, stay zero, so partners are lost in this encoding.
  Bytes b(8 + 192, 0);
  PutU64(b, 0, id);
  const size_t o = 8;
  PutGeometry(b, o, e.geometry);
  PutDispersion(b, o + 44, e.dispersion);
  PutF(b, o + 64, e.effectiveDispersionPreDelay);
  PutReverb(b, o + 68, e.reverb);
  PutLevel(b, o + 100, e.reverbCrossfeedOutput);
  PutLevel(b, o + 116, e.reverbCrossfeedInput);
  PutLevel(b, o + 132, e.windowCrossfeedOutput);
  PutLevel(b, o + 148, e.windowCrossfeedInput);
  return b;
}

Bytes BrickEntry(uint64_t id, const AcousticBrick& e) {
  // The fields fill the image without a gap: 4 for the type, 44 of geometry and two 8-byte room
  // identifiers make 64.
  Bytes b(8 + 64, 0);
  PutU64(b, 0, id);
  const size_t o = 8;
  PutI32(b, o + 0, static_cast<int32_t>(e.brickType));
  PutGeometry(b, o + 4, e.geometry);
  PutU64(b, o + 48, e.roomA);
  PutU64(b, o + 56, e.roomB);
  return b;
}

// Entries per section, in the order bodies, regions, tiles, features, rooms, bricks.
using Sections = std::array<std::vector<Bytes>, 6>;

// Each section starts with its u32 count even when it has no entries, so a scene with none is 244
// + 6 x 4 + 1 = 269 bytes. The map flag is a raw byte here, which lets a test pass a value such as
// 0x42.
Bytes SceneBytes(const Bytes& parameters, const Sections& sections, uint8_t mapEnable) {
  Bytes b = parameters;
  for (const auto& section : sections) {
    Append(b, U32Bytes(static_cast<uint32_t>(section.size())));
    for (const Bytes& entry : section) Append(b, entry);
  }
  b.push_back(mapEnable);
  return b;
}

// The field-wise encodings.
void PutModes(Bytes& b, size_t off, const std::vector<ResonantMode>& modes) {
  // A count is followed by 12 bytes a mode. For the second mode, i = 1, amplitude, frequency and
  // damping land at off + 16, off + 20 and off + 24. The caller must have sized the buffer for
  // them.
  PutU32(b, off, static_cast<uint32_t>(modes.size()));
  for (size_t i = 0; i < modes.size(); ++i) {
    PutF(b, off + 4 + 12 * i, modes[i].amplitude);
    PutF(b, off + 8 + 12 * i, modes[i].frequency);
    PutF(b, off + 12 + 12 * i, modes[i].damping);
  }
}

// Fields follow each other without padding: the flag at 44 pushes the level to 45, the next flag
// to 61 and so on. The modes are part of this encoding, so what comes after them shifts by 12
// bytes a mode; with two modes the size vector starts at 119 + 24 = 143.
Bytes BodyFields(const AcousticBody& e) {
  const size_t n = e.collisionSoundModes.size();
  Bytes b(131 + 12 * n, 0);
  PutGeometry(b, 0, e.geometry);
  b[44] = e.transmissionActive;
  PutLevel(b, 45, e.transmission);
  b[61] = e.reflectivityActive;
  PutLevel(b, 62, e.reflectivity);
  b[78] = e.collisionSoundActive;
  PutFloats(b, 79, e.collisionSoundMutation.factors);
  PutFloats(b, 91, e.collisionSoundMaterial.factors);
  PutModes(b, 115, e.collisionSoundModes);
  PutVec(b, 119 + 12 * n, e.collisionSoundSize);
  return b;
}

// Packed like the body, but a tile has two flags and an extra primitive. Fixed fields add up to
// 130 bytes, with the mode count at 114 and the size vector after the last mode.
Bytes TileFields(const AcousticTile& e) {
  const size_t n = e.collisionSoundModes.size();
  Bytes b(130 + 12 * n, 0);
  PutGeometry(b, 0, e.geometry);
  b[44] = e.transmissionActive;
  PutLevel(b, 45, e.transmission);
  b[61] = e.collisionSoundActive;
  PutI32(b, 62, static_cast<int32_t>(e.collisionSoundPrimitive));
  PutVec(b, 66, e.collisionSoundDimensions);
  PutFloats(b, 78, e.collisionSoundMutation.factors);
  PutFloats(b, 90, e.collisionSoundMaterial.factors);
  PutModes(b, 114, e.collisionSoundModes);
  PutVec(b, 118 + 12 * n, e.collisionSoundSize);
  return b;
}

// Up to 164 the offsets equal those of the room image, since no flag forces padding there. After
// that come the partners as a count and entries instead of an empty slot.
Bytes RoomFields(const AcousticRoom& e) {
  const size_t n = e.partnerCrossfeeds.size();
  Bytes b(168 + 24 * n, 0);
  PutGeometry(b, 0, e.geometry);
  PutDispersion(b, 44, e.dispersion);
  PutF(b, 64, e.effectiveDispersionPreDelay);
  PutReverb(b, 68, e.reverb);
  PutLevel(b, 100, e.reverbCrossfeedOutput);
  PutLevel(b, 116, e.reverbCrossfeedInput);
  PutLevel(b, 132, e.windowCrossfeedOutput);
  PutLevel(b, 148, e.windowCrossfeedInput);
  PutU32(b, 164, static_cast<uint32_t>(n));
  // An entry is an 8-byte key and a 16-byte level, so the two partners of a sample room start at
  // 168 and 192 and the record ends at 216.
  size_t at = 168;
  for (const auto& [key, level] : e.partnerCrossfeeds) {  // ascending keys
    PutU64(b, at, key);
    PutLevel(b, at + 8, level);
    at += 24;
  }
  return b;
}

// The mode count sits at 80, after 44 bytes of geometry, 12 of mutation and 24 of material. With
// three modes the record is 96 + 36 = 132 bytes.
Bytes ResonatorFields(const ResonatorProperties& e) {
  const size_t n = e.modes.size();
  Bytes b(96 + 12 * n, 0);
  PutGeometry(b, 0, e.geometry);
  PutFloats(b, 44, e.mutation.factors);
  PutFloats(b, 56, e.material.factors);
  PutModes(b, 80, e.modes);
  PutVec(b, 84 + 12 * n, e.resonanceSize);
  return b;
}

// ---- Sample records: every field away from its default -------------------------------

AcousticGeometry SampleGeometry(int32_t primitive, float seed) {
  // The primitive is cast from a plain integer; the samples use 0 to 5, and the refused cases show
  // 6, 7 and negative values turned away. The rotation has length 1, as 4 x 0.25 = 1, and one
  // negative part, so swapping that part with another would show.
  AcousticGeometry g;
  g.primitive = static_cast<GeometryPrimitive>(primitive);
  g.transform.rotation = {0.5f, -0.5f, 0.5f, 0.5f};
  g.transform.position = {seed, -seed, 2.0f * seed};
  g.Dimensions = {0.25f, 3.5f, 7.0f + seed};
  return g;
}

// The seed reaches the geometry, the last reflectivity band and the frequency of the second mode,
// so bodies with different seeds can be told apart with or without their modes. SampleBody(1) has
// 0.01 and 1761 there. One flag is false between two true ones, which would reveal flags read from
// the wrong place.
AcousticBody SampleBody(float seed) {
  AcousticBody b;
  b.geometry = SampleGeometry(5, seed);
  b.transmissionActive = true;
  b.transmission = {0.11f, 0.22f, 0.33f, 0.44f};
  b.reflectivityActive = false;
  b.reflectivity = {0.55f, 0.66f, 0.77f, seed / 100.0f};
  b.collisionSoundActive = true;
  b.collisionSoundMutation.factors = {2.0f, 0.5f, 4.0f};
  b.collisionSoundMaterial.factors = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  b.collisionSoundModes = {{0.5f, 440.0f, 0.25f}, {0.125f, 1760.0f + seed, 0.75f}};
  b.collisionSoundSize = {1.5f, 2.5f, 3.5f};
  return b;
}

// The seed reaches the geometry and the reflectivity mutation amount, which is 0.002 for seed 2.
AcousticRegion SampleRegion(float seed) {
  AcousticRegion r;
  r.geometry = SampleGeometry(3, seed);
  r.transmissionActive = true;
  r.transmission = {7.5f, 1.5f, 0.5f, 1.25f};
  r.transmissionMutation = {0.1f, 0.2f, 0.3f, 0.4f};
  r.transmissionMutationAmount = 0.625f;
  r.reflectivityActive = true;
  r.reflectivity = {2.5f, 0.25f, 1.75f, 0.125f};
  r.reflectivityMutation = {0.9f, 0.8f, 0.7f, 0.6f};
  r.reflectivityMutationAmount = seed / 1000.0f;
  r.collisionSoundActive = true;
  r.collisionSoundMutation.factors = {8.0f, 1.0f, 0.75f};
  return r;
}

// The collision primitive is set by name and differs in place from the one in the geometry, so the
// tile has two checked primitives: at 0 and at 68 in its image.
AcousticTile SampleTile(float seed) {
  AcousticTile t;
  t.geometry = SampleGeometry(1, seed);
  t.transmissionActive = true;
  t.transmission = {0.9f, 0.8f, 0.7f, 0.6f};
  t.collisionSoundActive = true;
  t.collisionSoundPrimitive = GeometryPrimitive::Cylinder;
  t.collisionSoundDimensions = {0.1f, 0.2f, 0.3f + seed};
  t.collisionSoundMutation.factors = {0.5f, 0.25f, 6.0f};
  t.collisionSoundMaterial.factors = {0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f};
  t.collisionSoundModes = {{0.5f, 220.0f, 0.5f}};
  t.collisionSoundSize = {4.0f, 5.0f, 6.0f};
  return t;
}

AcousticRoom SampleRoom(float seed) {
  AcousticRoom m;
  m.geometry = SampleGeometry(2, seed);
  m.dispersion = {{0.5f, 0.9f, 0.8f, 0.7f}, 0.02f};
  m.effectiveDispersionPreDelay = 0.015f;
  // The seed is added to the decay time, which the readers accept only above zero. The seeds in
  // use here run from 0 to 49 and give 1.25 to 50.25.
  m.reverb = {{0.3f, 0.95f, 0.85f, 0.75f}, 0.05f, 1.25f + seed, 1.1f, 0.55f};
  m.reverbCrossfeedOutput = {0.1f, 0.2f, 0.3f, 0.4f};
  m.reverbCrossfeedInput = {0.5f, 0.6f, 0.7f, 0.8f};
  m.windowCrossfeedOutput = {0.9f, 0.15f, 0.25f, 0.35f};
  m.windowCrossfeedInput = {0.45f, 0.55f, 0.65f, 0.75f};
  // Listed as 21 and then 13, yet the map iterates as 13 and then 21, which is the order the
  // field-wise encoding must show.
  m.partnerCrossfeeds = {{21, {0.5f, 0.25f, 0.125f, 1.0f}}, {13, {0.75f, 0.5f, 0.25f, 0.0f}}};
  return m;
}

AcousticBrick SampleBrick(float seed) {
  AcousticBrick k;
  k.brickType = AcousticBrickType::Junction;
  k.geometry = SampleGeometry(4, seed);
  k.roomA = 13;
  // Uses both halves of the 64 bits; cut to 32 bits it would come back as 0x9ABCDEF5 and fail the
  // comparison.
  k.roomB = 0x123456789ABCDEF5ull;
  return k;
}

// Compares memory, not values: 0.0f and -0.0f differ here, and a NaN equals the same NaN. It suits
// only types without padding bytes, whose content would otherwise decide the result.
template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}
// Sizes are compared first so that memcmp never reads past the shorter list, and the empty case
// returns early because data() of an empty vector may be null. The literal 12 relies on a mode
// being three floats.
bool SameModes(const std::vector<ResonantMode>& a, const std::vector<ResonantMode>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 12 * a.size()) == 0);
}

// Field by field, floats bit for bit.
void ExpectSame(const AcousticBody& a, const AcousticBody& b, bool modes) {
  EXPECT_TRUE(SameBits(a.geometry, b.geometry));
  EXPECT_EQ(a.transmissionActive, b.transmissionActive);
  EXPECT_TRUE(SameBits(a.transmission, b.transmission));
  EXPECT_EQ(a.reflectivityActive, b.reflectivityActive);
  EXPECT_TRUE(SameBits(a.reflectivity, b.reflectivity));
  EXPECT_EQ(a.collisionSoundActive, b.collisionSoundActive);
  EXPECT_TRUE(SameBits(a.collisionSoundMutation, b.collisionSoundMutation));
  EXPECT_TRUE(SameBits(a.collisionSoundMaterial, b.collisionSoundMaterial));
  EXPECT_TRUE(SameBits(a.collisionSoundSize, b.collisionSoundSize));
  // With modes set, the lists must match, as after a field-wise read. Without it the second record
  // must have no modes, as after a scene read, because the image leaves the list slot zero.
  if (modes) {
    EXPECT_TRUE(SameModes(a.collisionSoundModes, b.collisionSoundModes));
  } else {
    EXPECT_TRUE(b.collisionSoundModes.empty());
  }
}
void ExpectSame(const AcousticRegion& a, const AcousticRegion& b) {
  EXPECT_TRUE(SameBits(a.geometry, b.geometry));
  EXPECT_EQ(a.transmissionActive, b.transmissionActive);
  EXPECT_TRUE(SameBits(a.transmission, b.transmission));
  EXPECT_TRUE(SameBits(a.transmissionMutation, b.transmissionMutation));
  EXPECT_TRUE(SameBits(a.transmissionMutationAmount, b.transmissionMutationAmount));
  EXPECT_EQ(a.reflectivityActive, b.reflectivityActive);
  EXPECT_TRUE(SameBits(a.reflectivity, b.reflectivity));
  EXPECT_TRUE(SameBits(a.reflectivityMutation, b.reflectivityMutation));
  EXPECT_TRUE(SameBits(a.reflectivityMutationAmount, b.reflectivityMutationAmount));
  EXPECT_EQ(a.collisionSoundActive, b.collisionSoundActive);
  EXPECT_TRUE(SameBits(a.collisionSoundMutation, b.collisionSoundMutation));
}
void ExpectSame(const AcousticTile& a, const AcousticTile& b, bool modes) {
  EXPECT_TRUE(SameBits(a.geometry, b.geometry));
  EXPECT_EQ(a.transmissionActive, b.transmissionActive);
  EXPECT_TRUE(SameBits(a.transmission, b.transmission));
  EXPECT_EQ(a.collisionSoundActive, b.collisionSoundActive);
  EXPECT_EQ(a.collisionSoundPrimitive, b.collisionSoundPrimitive);
  EXPECT_TRUE(SameBits(a.collisionSoundDimensions, b.collisionSoundDimensions));
  EXPECT_TRUE(SameBits(a.collisionSoundMutation, b.collisionSoundMutation));
  EXPECT_TRUE(SameBits(a.collisionSoundMaterial, b.collisionSoundMaterial));
  EXPECT_TRUE(SameBits(a.collisionSoundSize, b.collisionSoundSize));
  if (modes) {
    EXPECT_TRUE(SameModes(a.collisionSoundModes, b.collisionSoundModes));
  } else {
    EXPECT_TRUE(b.collisionSoundModes.empty());
  }
}
// The partners flag plays the part that modes has for bodies: true for field-wise reads and
// in-memory copies, false for rooms that went through a scene image.
void ExpectSame(const AcousticRoom& a, const AcousticRoom& b, bool partners) {
  EXPECT_TRUE(SameBits(a.geometry, b.geometry));
  EXPECT_TRUE(SameBits(a.dispersion, b.dispersion));
  EXPECT_EQ(std::bit_cast<uint32_t>(a.effectiveDispersionPreDelay), std::bit_cast<uint32_t>(b.effectiveDispersionPreDelay));
  EXPECT_TRUE(SameBits(a.reverb, b.reverb));
  EXPECT_TRUE(SameBits(a.reverbCrossfeedOutput, b.reverbCrossfeedOutput));
  EXPECT_TRUE(SameBits(a.reverbCrossfeedInput, b.reverbCrossfeedInput));
  EXPECT_TRUE(SameBits(a.windowCrossfeedOutput, b.windowCrossfeedOutput));
  EXPECT_TRUE(SameBits(a.windowCrossfeedInput, b.windowCrossfeedInput));
  if (partners) {
    // Equal sizes plus every key of the first map being in the second make the key sets equal. A
    // failed ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_EQ(a.partnerCrossfeeds.size(), b.partnerCrossfeeds.size());
    for (const auto& [k, l] : a.partnerCrossfeeds) {
      ASSERT_EQ(b.partnerCrossfeeds.count(k), 1u) << k;
      EXPECT_TRUE(SameBits(l, b.partnerCrossfeeds.at(k)));
    }
  } else {
    EXPECT_TRUE(b.partnerCrossfeeds.empty());
  }
}
void ExpectSame(const AcousticBrick& a, const AcousticBrick& b) {
  EXPECT_EQ(a.brickType, b.brickType);
  EXPECT_TRUE(SameBits(a.geometry, b.geometry));
  EXPECT_EQ(a.roomA, b.roomA);
  EXPECT_EQ(a.roomB, b.roomB);
}
void ExpectSame(const ResonatorProperties& a, const ResonatorProperties& b) {
  EXPECT_TRUE(SameBits(a.geometry, b.geometry));
  EXPECT_TRUE(SameBits(a.mutation, b.mutation));
  EXPECT_TRUE(SameBits(a.material, b.material));
  EXPECT_TRUE(SameModes(a.modes, b.modes));
  EXPECT_TRUE(SameBits(a.resonanceSize, b.resonanceSize));
}

// Parameters with every float away from its default (and no two alike).
AcousticSceneParameters SampleParameters() {
  AcousticSceneParameters p;
  float floats[61];
  // Steps of 1/64 are exact in a float, so values run from 0.125 to 1.0625 without rounding and no
  // two coincide. All are above zero, which keeps the decay times and ratios among them acceptable
  // to the reader.
  for (int i = 0; i < 61; ++i) floats[i] = 0.125f + static_cast<float>(i) / 64.0f;
  // The memcpy below is only right while the parameter struct is exactly 61 floats; an added field
  // stops the build here, and the offsets in ParameterBlock then need the same change.
  static_assert(sizeof floats == sizeof p);
  std::memcpy(&p, floats, sizeof p);
  return p;
}

// ---- Log capture ---------------------------------------------------------------------------

struct LogLine {
  int level;
  std::string text;
};
// The log callback is a plain function pointer with no context argument, so the lines have to be
// collected in a variable outside the fixture. It outlives a test and is therefore emptied in
// SetUp.
std::vector<LogLine> g_log;
// The text is copied into a string, so the entry stays valid whatever the logger does with its
// buffer after the call.
void CaptureLog(PluginLogLevel level, const char* text) { g_log.push_back({level, text}); }

// A scene with one sample element of each kind, put in place directly.
constexpr uint64_t kBodyId = 17, kRegionId = 18, kTileId = 19, kFeatureId = 20, kRoomId = 21, kBrickId = 22;

// Sample element identifiers are 16 plus the kind: bodies 1, regions 2, tiles 3, features 4, rooms
// 5, bricks 6. The scene reader checks those low three bits against the section, so a sample
// record put under another kind's identifier would be refused.
class SceneBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    RegisterLogCallback(&CaptureLog);
    SetPluginLogLevel(5);
  }
  // The callback is process-wide, so it is taken out again; otherwise later tests without this
  // fixture would go on adding to g_log.
  void TearDown() override { RegisterLogCallback(nullptr); }

  // Returns a value, so it can use EXPECT but not ASSERT, which needs a void function. If creation
  // fails, the returned 0 names the default scene.
  uint64_t NewScene() {
    uint64_t id = 0;
    EXPECT_EQ(modeler_.CreateAcousticScene(&id), QNResult_Ok);
    return id;
  }
  // Hands back a copy: it does not follow later changes, so tests call this again after each
  // operation.
  AcousticScene Scene(uint64_t id) {
    AcousticScene s;
    EXPECT_EQ(modeler_.CopyAcousticScene(id, &s), QNResult_Ok);
    return s;
  }
  // Resets the mark so that a true value found later can only come from the operation under test.
  void ClearChanged(uint64_t id) {
    ASSERT_EQ(modeler_.WithAcousticScene(id, [](AcousticScene& s) { s.changed = false; }), QNResult_Ok);
  }
  uint64_t SampleScene() {
    const uint64_t id = NewScene();
    modeler_.WithAcousticScene(id, [](AcousticScene& s) {
      // Assigning through the base reference replaces the 61 parameters only and leaves the
      // element maps and the flags of the scene alone.
      static_cast<AcousticSceneParameters&>(s) = SampleParameters();
      // Elements are put under fixed keys without going through CreateAcousticElement, so the
      // identifiers are known in advance and no draw is made from the element counter.
      s.bodies[kBodyId] = SampleBody(1);
      s.regions[kRegionId] = SampleRegion(2);
      s.tiles[kTileId] = SampleTile(3);
      s.features[kFeatureId] = SampleBody(4);
      s.rooms[kRoomId] = SampleRoom(5);
      s.bricks[kBrickId] = SampleBrick(6);
      s.mapEnable = true;
    });
    return id;
  }
  // The bytes that SampleScene must serialise to, built without a modeler. In the braces the outer
  // pair is the std::array, the next its inner array, and then each section is a vector of
  // entries.
  static Bytes SampleSceneBytes() {
    return SceneBytes(ParameterBlock(SampleParameters()),
                      {{{BodyEntry(kBodyId, SampleBody(1))},
                        {RegionEntry(kRegionId, SampleRegion(2))},
                        {TileEntry(kTileId, SampleTile(3))},
                        {BodyEntry(kFeatureId, SampleBody(4))},
                        {RoomEntry(kRoomId, SampleRoom(5))},
                        {BrickEntry(kBrickId, SampleBrick(6))}}},
                      1);
  }
  // The bytes of the current map. A saved model is these followed by the scene bytes, which
  // several tests use to build or check one.
  Bytes MapBytes() {
    Bytes out;
    EXPECT_EQ(modeler_.SerializeMap(&out), QNResult_Ok);
    return out;
  }

  // Must stay declared before modeler_, which is constructed from it: members are initialised in
  // the order of declaration.
  FeatureConfiguration config_{1, 1, 1, 8};
  AcousticModeler modeler_{config_};
};

// The 61 default parameter floats, written out.
Bytes DefaultParameterBlock() {
  // The rows hold 4, 5, 8, 5, 5, 7, 11, 8 and 8 values, 61 together. A value left out would not
  // stop the build: the array would be filled up with a zero at its end and the bytes after the
  // gap would shift.
  const float defaults[61] = {
      0.2f,  0.8f, 0.3f, 0.1f,                                        // transmissionDefault
      0.25f, 1,    1,    1,    0.01f,                                 // dispersionDefault
      0.16f, 1,    1,    1,    0.03f, 0.7f, 1.0f, 0.6f,               // reverbDefault
      0.2f,  0.8f, 0.3f, 0.1f, 0,                                     // transmissionMutation, amount
      0.75f, 1,    0.5f, 0.25f, 0,                                    // reflectivityMutation, amount
      0.25f, 1,    1,    1,    0.01f, 0, 0,                           // dispersionMutation, two amounts
      0.16f, 1,    1,    1,    0.03f, 0.7f, 1.0f, 0.6f, 0, 0, 0,      // reverbMutation, three amounts
      1,     1,    1,    1,    1,     1,    1,    1,                  // transmission, reflectivity masters
      1,     1,    1,    1,    1,     1,    1,    1,                  // dispersion, reverb masters
  };
  Bytes b(244, 0);
  for (int i = 0; i < 61; ++i) PutF(b, 4 * i, defaults[i]);
  return b;
}

// ---- Sizes and empty scenes ----------------------------------------------------------------

TEST_F(SceneBytesTest, EmptySceneAndEmptySavedModel) {
  const uint64_t id = NewScene();
  Bytes scene;
  ASSERT_EQ(modeler_.SerializeScene(id, &scene), QNResult_Ok);
  ASSERT_EQ(scene.size(), 269u);
  EXPECT_EQ(kEmptySceneSize, 269u);
  Bytes expected = DefaultParameterBlock();
  // The reader and the writer both need all six counts: 244 + 24 + 1 gives the 269 bytes checked
  // above.
  Append(expected, Bytes(24, 0));  // six zero counts
  expected.push_back(0);           // mapEnable
  EXPECT_EQ(scene, expected);
  // Compares the defaults in the struct with the literal list, so a changed default is caught even
  // if writer and struct agree with each other.
  EXPECT_EQ(ParameterBlock(AcousticSceneParameters{}), DefaultParameterBlock());

  Bytes saved;
  ASSERT_EQ(modeler_.SaveAcousticModel(id, &saved), QNResult_Ok);
  ASSERT_EQ(saved.size(), 281u);
  // A map opens the saved model with the counts of voxels, features and regions, 4 bytes each.
  // Together with the scene that makes 12 + 269 = 281.
  Bytes expectedSaved(12, 0);  // an empty map: three zero counts
  Append(expectedSaved, expected);
  EXPECT_EQ(saved, expectedSaved);
}

TEST_F(SceneBytesTest, CodecSizes) {
  AcousticBody body = SampleBody(1);
  AcousticTile tile = SampleTile(1);
  AcousticRoom room = SampleRoom(1);
  AcousticBrick brick;
  ResonatorProperties resonator;
  resonator.modes.resize(3);
  // Image sizes do not depend on the content: this body has two modes and the room below two
  // partners, yet they take the same 168 and 192 bytes as empty ones.
  EXPECT_EQ(Serializable<AcousticBody>(body).GetDataSize(), 168u);
  EXPECT_EQ(Serializable<AcousticTile>(tile).GetDataSize(), 160u);
  EXPECT_EQ(Serializable<AcousticRoom>(room).GetDataSize(), 192u);
  EXPECT_EQ(Serializable<AcousticBrick>(brick).GetDataSize(), 64u);
  // The field-wise size does grow: two modes add 24 bytes to the body, one mode adds 12 to the
  // tile and two partners add 48 to the room.
  EXPECT_EQ(SerialAcousticBody(body).GetDataSize(), 131u + 24);
  EXPECT_EQ(SerialAcousticFeature(body).GetDataSize(), 131u + 24);
  EXPECT_EQ(SerialAcousticTile(tile).GetDataSize(), 130u + 12);
  EXPECT_EQ(SerialRoom(room).GetDataSize(), 168u + 48);
  EXPECT_EQ(SerialResonator(resonator).GetDataSize(), 96u + 36);
  std::vector<ResonantMode> modes(5);
  EXPECT_EQ(SerialVector<ResonantMode>(modes).GetDataSize(), 4u + 60);
  std::map<uint64_t, MultibandLevel> partners{{5, {}}, {13, {}}};
  EXPECT_EQ((SerialMap<uint64_t, MultibandLevel>(partners).GetDataSize()), 4u + 48);
  std::unordered_map<uint64_t, AcousticBody> bodies{{1, body}};
  std::unordered_map<uint64_t, AcousticTile> tiles{{3, tile}, {11, tile}};
  std::unordered_map<uint64_t, AcousticRoom> rooms{{5, room}};
  std::unordered_map<uint64_t, AcousticBrick> bricks{{6, brick}, {14, brick}, {22, brick}};
  // In a keyed map each image is preceded by its 8-byte key: 176 for a body, 168 for a tile, 200
  // for a room and 72 for a brick, after one 4-byte count.
  EXPECT_EQ((SerialUnorderedMap<uint64_t, AcousticBody>(bodies).GetDataSize()), 4u + 176);
  EXPECT_EQ((SerialUnorderedMap<uint64_t, AcousticTile>(tiles).GetDataSize()), 4u + 168 * 2);
  EXPECT_EQ((SerialUnorderedMap<uint64_t, AcousticRoom>(rooms).GetDataSize()), 4u + 200);
  EXPECT_EQ((SerialUnorderedMap<uint64_t, AcousticBrick>(bricks).GetDataSize()), 4u + 72 * 3);
}

TEST_F(SceneBytesTest, LoadingAnEmptySavedModel) {
  // A map with voxels and a feature in place beforehand.
  AcousticMap map;
  map.voxels.resize(3);
  // Voxels carry no key and form a list, while features are keyed. That is why the load below
  // empties the one and keeps the other.
  map.features[40].transmission.gain = 0.5f;
  Bytes mapBytes;
  EncodeAcousticMap(map, &mapBytes);
  ASSERT_EQ(modeler_.DeserializeMap(&mapBytes), QNResult_Ok);

  Bytes saved(12, 0);
  Append(saved, DefaultParameterBlock());
  // Twenty-four zero bytes are the six section counts and the last one is the map flag.
  Append(saved, Bytes(25, 0));
  // Reading the counter also advances it, so the scene created by the load gets the value 8 above
  // this one, not this one.
  const uint64_t before = AcousticModeler::GetUniqueSceneID();
  uint64_t id = 0;
  ASSERT_EQ(modeler_.LoadAcousticModel(saved, &id), QNResult_Ok);
  EXPECT_EQ(id, before + 8) << "the next scene identifier";
  // LoadAcousticModel takes the buffer by reference and removes the bytes it has read; callers
  // that need them again must keep a copy.
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(g_log.empty());
  const AcousticScene s = Scene(id);
  EXPECT_EQ(ParameterBlock(s), DefaultParameterBlock());
  EXPECT_TRUE(s.bodies.empty() && s.regions.empty() && s.tiles.empty() && s.features.empty() && s.rooms.empty() &&
              s.bricks.empty());
  EXPECT_TRUE(s.changed);
  EXPECT_FALSE(s.mapEnable || s.inUpdate || s.destroyPending);
  AcousticMap after;
  ASSERT_EQ(modeler_.CopyAcousticMap(&after), QNResult_Ok);
  EXPECT_TRUE(after.voxels.empty()) << "the voxel list is replaced";
  EXPECT_EQ(after.features.count(40), 1u) << "features are upserted";
}

// ---- Element images -------------------------------------------------------------------------

TEST_F(SceneBytesTest, EveryElementKindIsWrittenAtItsOffsets) {
  const uint64_t id = SampleScene();
  Bytes out = {0xAB};
  ASSERT_EQ(modeler_.SerializeScene(id, &out), QNResult_Ok);
  // The leading byte would be lost or overwritten if the writer cleared the vector or wrote from
  // its start.
  Bytes expected = {0xAB};  // appended after what the vector held
  Append(expected, SampleSceneBytes());
  EXPECT_EQ(out, expected) << "no modes, no partners, zeros in padding and slots";
  // The six entries add 940 bytes to the 269 of an empty scene, and the byte that was there before
  // makes it 1210.
  EXPECT_EQ(out.size(), 1u + 269 + 176 + 148 + 168 + 176 + 200 + 72);

  Bytes saved;
  ASSERT_EQ(modeler_.SaveAcousticModel(id, &saved), QNResult_Ok);
  // Map first, then scene, with no header or separator between them.
  Bytes expectedSaved = MapBytes();
  Append(expectedSaved, SampleSceneBytes());
  EXPECT_EQ(saved, expectedSaved);
}

TEST_F(SceneBytesTest, EveryElementKindRoundTripsBitForBit) {
  const uint64_t target = NewScene();
  // Without this the changed check further down would not show that the read itself set the mark.
  ClearChanged(target);
  Bytes in = SampleSceneBytes();
  ASSERT_EQ(modeler_.DeserializeScene(target, &in), QNResult_Ok);
  EXPECT_TRUE(in.empty());
  const AcousticScene s = Scene(target);
  EXPECT_EQ(ParameterBlock(s), ParameterBlock(SampleParameters()));
  ASSERT_EQ(s.bodies.size(), 1u);
  // The last argument expects empty mode lists: the records went through images, which do not
  // carry them. The rooms below are checked for no partners in the same way.
  ExpectSame(SampleBody(1), s.bodies.at(kBodyId), false);
  ExpectSame(SampleRegion(2), s.regions.at(kRegionId));
  ExpectSame(SampleTile(3), s.tiles.at(kTileId), false);
  ExpectSame(SampleBody(4), s.features.at(kFeatureId), false);
  ExpectSame(SampleRoom(5), s.rooms.at(kRoomId), false);
  ExpectSame(SampleBrick(6), s.bricks.at(kBrickId));
  EXPECT_TRUE(s.mapEnable);
  EXPECT_TRUE(s.changed) << "a deserialised scene gets a new model";

  Bytes again;
  ASSERT_EQ(modeler_.SerializeScene(target, &again), QNResult_Ok);
  EXPECT_EQ(again, SampleSceneBytes());

  // Non-finite-free extremes pass through unchanged, including -0 and subnormals.
  const uint64_t other = NewScene();
  AcousticSceneParameters p = SampleParameters();
  // Finite but extreme values are accepted, negative gains included. Comparing the encoded blocks
  // rather than floats keeps -0 apart from 0.
  p.transmissionDefault = {-0.0f, std::numeric_limits<float>::denorm_min(), -1e30f, 3e38f};
  // The smallest positive float is still above zero, so it lies just on the accepted side of the
  // rule that refuses a decay time of 0.
  p.reverbDefault.decayTime = std::numeric_limits<float>::denorm_min();
  // Empty braces for the sections give six empty vectors, so only six zero counts follow the
  // parameters.
  Bytes odd = SceneBytes(ParameterBlock(p), {}, 0);
  ASSERT_EQ(modeler_.DeserializeScene(other, &odd), QNResult_Ok);
  EXPECT_EQ(ParameterBlock(Scene(other)), ParameterBlock(p));
}

TEST_F(SceneBytesTest, PaddingAndSlotsAreIgnoredAndBoolsNormalised) {
  Bytes body = BodyEntry(kBodyId, SampleBody(1));
  // The added 8 skips the identifier, as these are offsets within the image. Byte 64, the false
  // reflectivity flag, is left out of the list since any non-zero value there would turn it true.
  for (size_t off : {45, 46, 47, 65, 66, 67, 85, 86, 87, 124, 125, 126, 127, 164, 165, 166, 167}) body[8 + off] = 0xEE;
  // These 24 bytes are the mode list slot. A reader that copied them into the list object would
  // leave it with garbage pointers, so the list must come out empty instead.
  for (size_t off = 128; off < 152; ++off) body[8 + off] = static_cast<unsigned char>(off);  // a would-be list
  // Flags other than 0 and 1 must read as true, with no single bit deciding: the values used here
  // and below are 0x02, 0xFF, 0x80, 0x10 and 0x42.
  body[8 + 44] = 0x02;
  body[8 + 84] = 0xFF;
  Bytes tile = TileEntry(kTileId, SampleTile(3));
  for (size_t off : {45, 46, 47, 65, 66, 67, 156, 157, 158, 159}) tile[8 + off] = 0x77;
  // The mode list slot of a tile lies 8 bytes earlier than that of a body.
  for (size_t off = 120; off < 144; ++off) tile[8 + off] = 0xFF;
  tile[8 + 44] = 0x80;
  tile[8 + 64] = 0x10;
  Bytes room = RoomEntry(kRoomId, SampleRoom(5));
  for (size_t off = 164; off < 192; ++off) room[8 + off] = 0x5A;  // padding and the partner map slot
  Bytes in = SceneBytes(ParameterBlock(SampleParameters()), {{{body}, {}, {tile}, {}, {room}, {}}}, 0x42);

  const uint64_t id = NewScene();
  ASSERT_EQ(modeler_.DeserializeScene(id, &in), QNResult_Ok);
  const AcousticScene s = Scene(id);
  ExpectSame(SampleBody(1), s.bodies.at(kBodyId), false);
  ExpectSame(SampleTile(3), s.tiles.at(kTileId), false);
  ExpectSame(SampleRoom(5), s.rooms.at(kRoomId), false);
  EXPECT_TRUE(s.mapEnable);

  Bytes out;
  // Writing the scene again shows that nothing of the junk was kept: the expected bytes are built
  // from the plain samples, with the map flag 0x42 back as 1.
  ASSERT_EQ(modeler_.SerializeScene(id, &out), QNResult_Ok);
  EXPECT_EQ(out, SceneBytes(ParameterBlock(SampleParameters()),
                            {{{BodyEntry(kBodyId, SampleBody(1))},
                              {},
                              {TileEntry(kTileId, SampleTile(3))},
                              {},
                              {RoomEntry(kRoomId, SampleRoom(5))},
                              {}}},
                            1))
      << "written back with flags 0 or 1 and zeros in padding and slots";
}

// ---- Field-wise codecs ------------------------------------------------------------------------

TEST_F(SceneBytesTest, FieldWiseCodecsWriteEveryFieldAtItsUnalignedOffset) {
  AcousticBody body = SampleBody(1);
  // Two bytes ahead of the record show that the codec appends, and shift every offset checked
  // below by 2.
  Bytes out = {0x01, 0x02};
  SerialAcousticBody(body).Serialize(&out);
  Bytes expected = {0x01, 0x02};
  Append(expected, BodyFields(SampleBody(1)));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.size(), 2u + 155);
  // A few fields read back at their literal offsets.
  float f = 0;
  // 45 is the first byte after the 44 bytes of geometry and the flag: the gain of the
  // transmission, which is 0.11.
  std::memcpy(&f, out.data() + 2 + 45, 4);
  EXPECT_EQ(f, 0.11f);
  uint32_t n = 0;
  std::memcpy(&n, out.data() + 2 + 115, 4);
  EXPECT_EQ(n, 2u);
  // Modes start at 119 after the count. Adding 12 skips the first mode and adding 4 skips the
  // amplitude of the second, leaving 1760 + 1.
  std::memcpy(&f, out.data() + 2 + 119 + 12 + 4, 4);
  EXPECT_EQ(f, 1761.0f) << "second mode's frequency";

  // A feature is filled from a body sample and expected in the same layout, so a change to the
  // body encoding changes the feature encoding too.
  AcousticFeature feature = SampleBody(2);
  out.clear();
  SerialAcousticFeature(feature).Serialize(&out);
  EXPECT_EQ(out, BodyFields(SampleBody(2)));

  AcousticTile tile = SampleTile(1);
  out.clear();
  SerialAcousticTile(tile).Serialize(&out);
  EXPECT_EQ(out, TileFields(SampleTile(1)));
  EXPECT_EQ(out.size(), 130u + 12);

  AcousticRoom room = SampleRoom(1);
  out.clear();
  SerialRoom(room).Serialize(&out);
  EXPECT_EQ(out, RoomFields(SampleRoom(1)));
  ASSERT_EQ(out.size(), 168u + 48);
  uint64_t key = 0;
  // 168 is the first partner key, right after the count at 164.
  std::memcpy(&key, out.data() + 168, 8);
  EXPECT_EQ(key, 13u) << "partners in ascending keys";

  ResonatorProperties resonator;
  resonator.geometry = SampleGeometry(3, 9);
  resonator.mutation.factors = {0.5f, 0.75f, 2.0f};
  resonator.material.factors = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
  resonator.modes = {{0.5f, 100.0f, 0.5f}, {0.25f, 200.0f, 0.25f}, {0.125f, 300.0f, 0.125f}};
  resonator.resonanceSize = {7.0f, 8.0f, 9.0f};
  out.clear();
  SerialResonator(resonator).Serialize(&out);
  EXPECT_EQ(out, ResonatorFields(resonator));
  EXPECT_EQ(out.size(), 96u + 36);

  std::vector<ResonantMode> modes = body.collisionSoundModes;
  out.clear();
  SerialVector<ResonantMode>(modes).Serialize(&out);
  // A bare mode list has the same form as inside a record: the count and then 12 bytes a mode, 28
  // bytes for these two.
  Bytes modeBytes(4 + 24, 0);
  PutModes(modeBytes, 0, modes);
  EXPECT_EQ(out, modeBytes);
}

TEST_F(SceneBytesTest, FieldWiseCodecsReadBackWithTheirContainers) {
  // Body: the mode list is replaced, not appended to.
  AcousticBody body;
  // Seven old modes against two in the bytes: a reader that appended would end with nine.
  body.collisionSoundModes.resize(7);
  Bytes in = BodyFields(SampleBody(1));
  // One byte beyond the record must be left in the buffer; the reader takes its 155 bytes from the
  // front and no more.
  in.push_back(0x99);
  ASSERT_TRUE(SerialAcousticBody(body).Deserialize(&in));
  ExpectSame(SampleBody(1), body, true);
  EXPECT_EQ(in, Bytes{0x99});

  AcousticFeature feature;
  in = BodyFields(SampleBody(3));
  in[44] = 0x7F;  // any non-zero byte is true
  ASSERT_TRUE(SerialAcousticFeature(feature).Deserialize(&in));
  ExpectSame(SampleBody(3), feature, true);
  EXPECT_TRUE(in.empty());

  AcousticTile tile;
  tile.collisionSoundModes.resize(3);
  in = TileFields(SampleTile(2));
  ASSERT_TRUE(SerialAcousticTile(tile).Deserialize(&in));
  ExpectSame(SampleTile(2), tile, true);
  EXPECT_TRUE(in.empty());

  // Room: partner entries are merged into the room's map.
  AcousticRoom room;
  // Key 13 is also in the bytes and is overwritten; key 45 is not and survives. The room ends with
  // 13, 21 and 45.
  room.partnerCrossfeeds = {{13, {1, 1, 1, 1}}, {45, {0.5f, 0.5f, 0.5f, 0.5f}}};
  in = RoomFields(SampleRoom(4));
  ASSERT_TRUE(SerialRoom(room).Deserialize(&in));
  AcousticRoom expected = SampleRoom(4);
  expected.partnerCrossfeeds[45] = {0.5f, 0.5f, 0.5f, 0.5f};
  ExpectSame(expected, room, true);
  EXPECT_TRUE(in.empty());

  // Partners out of order and repeated: the last entry of a key wins.
  Bytes partners = RoomFields(SampleRoom(4));
  // Raises the count from 2 to 3 to match the entry appended below. That entry can simply go at
  // the end because partners are the last field of the record.
  PutU32(partners, 164, 3);
  Bytes extra(24, 0);
  // Key 21 already occurs in the record with another level. The result has to keep two partners,
  // 13 and 21, with this later level for 21.
  PutU64(extra, 0, 21);
  PutLevel(extra, 8, {0.1f, 0.2f, 0.3f, 0.4f});
  Append(partners, extra);
  AcousticRoom merged;
  ASSERT_TRUE(SerialRoom(merged).Deserialize(&partners));
  EXPECT_TRUE(SameBits(merged.partnerCrossfeeds.at(21), MultibandLevel{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(merged.partnerCrossfeeds.size(), 2u);

  ResonatorProperties resonator;
  resonator.modes.resize(2);
  ResonatorProperties source;
  source.geometry = SampleGeometry(0, 1);
  source.modes = {{0.5f, 50.0f, 0.5f}};
  in = ResonatorFields(source);
  ASSERT_TRUE(SerialResonator(resonator).Deserialize(&in));
  ExpectSame(source, resonator);
}

TEST_F(SceneBytesTest, FieldWiseReadersTakeAllOrNothing) {
  // Every prefix of each encoding is refused, leaving the record and the bytes.
  auto check = [](const Bytes& full, auto read, const char* what) {
    // Covers each cut from the empty buffer to one byte short, 155 of them for the sample body, so
    // a cut inside any field or inside the mode list is tried.
    for (size_t n = 0; n < full.size(); ++n) {
      Bytes in(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      const Bytes before = in;
      EXPECT_FALSE(read(&in)) << what << " prefix " << n;
      EXPECT_EQ(in, before) << what << " prefix " << n;
    }
    // The full bytes must then be accepted, which shows that the refusals came from the length and
    // not from the content.
    Bytes in = full;
    EXPECT_TRUE(read(&in)) << what;
  };
  const AcousticBody sentinelBody = SampleBody(9);
  AcousticBody body = sentinelBody;
  check(BodyFields(SampleBody(1)), [&](Bytes* in) {
    const bool ok = SerialAcousticBody(body).Deserialize(in);
    // The record is compared only after a refusal; the final full read is meant to change it.
    if (!ok) ExpectSame(sentinelBody, body, true);
    return ok;
  }, "body");
  AcousticTile tile = SampleTile(9);
  check(TileFields(SampleTile(1)), [&](Bytes* in) {
    const bool ok = SerialAcousticTile(tile).Deserialize(in);
    if (!ok) ExpectSame(SampleTile(9), tile, true);
    return ok;
  }, "tile");
  AcousticRoom room = SampleRoom(9);
  // Holds one partner that is not in the bytes, so a cut inside the partner list that had already
  // merged key 13 would be noticed.
  room.partnerCrossfeeds = {{45, {}}};
  const AcousticRoom sentinelRoom = room;
  check(RoomFields(SampleRoom(1)), [&](Bytes* in) {
    const bool ok = SerialRoom(room).Deserialize(in);
    if (!ok) ExpectSame(sentinelRoom, room, true);
    return ok;
  }, "room");
  ResonatorProperties sentinel;
  sentinel.modes = {{0.5f, 5.0f, 0.5f}};
  ResonatorProperties resonator = sentinel;
  ResonatorProperties source;
  source.modes.resize(2);
  check(ResonatorFields(source), [&](Bytes* in) {
    const bool ok = SerialResonator(resonator).Deserialize(in);
    if (!ok) ExpectSame(sentinel, resonator);
    return ok;
  }, "resonator");

  // Counts that ask for far more than there is are refused without trying.
  Bytes huge = BodyFields(AcousticBody{});
  // 115 is where the mode count of a body stands. The record holds no modes, so only the 12 bytes
  // of the size vector follow the count.
  PutU32(huge, 115, 0xFFFFFFFFu);
  EXPECT_FALSE(SerialAcousticBody(body).Deserialize(&huge));
  huge = TileFields(AcousticTile{});
  PutU32(huge, 114, 0x15555556u);  // 12 x count wraps 32 bits to 8
  // Adds just the 8 bytes that the wrapped product would ask for. A size check done in 32 bits
  // would be satisfied by them, so only a wider one or a division refuses.
  huge.resize(huge.size() + 8, 0);
  EXPECT_FALSE(SerialAcousticTile(tile).Deserialize(&huge));
  huge = RoomFields(AcousticRoom{});
  PutU32(huge, 164, 0xAAAAAAABu);  // 24 x count wraps 32 bits to 8
  huge.resize(huge.size() + 8, 0);
  EXPECT_FALSE(SerialRoom(room).Deserialize(&huge));
  EXPECT_FALSE(SerialRoom(room).Deserialize(nullptr));
}

// ---- Deserialising into a scene ----------------------------------------------------------------

TEST_F(SceneBytesTest, DeserializeSceneUpsertsElementsAndMarksTheScene) {
  const uint64_t id = NewScene();
  Bytes first = SceneBytes(ParameterBlock(AcousticSceneParameters{}),
                           {{{BodyEntry(17, SampleBody(1)), BodyEntry(25, SampleBody(2))}, {}, {}, {}, {}, {}}}, 1);
  ASSERT_EQ(modeler_.DeserializeScene(id, &first), QNResult_Ok);
  ClearChanged(id);

  // Three bytes after the scene stand for whatever a caller keeps behind it in the same buffer.
  const Bytes tail = {1, 2, 3};
  Bytes second = SceneBytes(ParameterBlock(SampleParameters()),
                            {{{BodyEntry(17, SampleBody(3))}, {}, {}, {}, {RoomEntry(21, SampleRoom(1))}, {}}}, 0);
  Append(second, tail);
  ASSERT_EQ(modeler_.DeserializeScene(id, &second), QNResult_Ok);
  EXPECT_EQ(second, tail) << "bytes after the scene stay";
  AcousticScene s = Scene(id);
  ASSERT_EQ(s.bodies.size(), 2u);
  ExpectSame(SampleBody(3), s.bodies.at(17), false);  // replaced
  ExpectSame(SampleBody(2), s.bodies.at(25), false);  // kept
  ASSERT_EQ(s.rooms.size(), 1u);
  EXPECT_EQ(ParameterBlock(s), ParameterBlock(SampleParameters()));
  // The map flag is taken from the bytes like the parameters: it was 1 after the first read and is
  // 0 now. Elements are the part that is merged by identifier.
  EXPECT_FALSE(s.mapEnable);
  EXPECT_TRUE(s.changed);

  // Inside a batch the mark waits for its end; the other flags are left alone.
  ClearChanged(id);
  // While an update is open the read still takes effect at once, as the parameters checked below
  // show; only the changed mark is held back.
  ASSERT_EQ(modeler_.BeginAcousticSceneUpdate(id), QNResult_Ok);
  Bytes third = SceneBytes(DefaultParameterBlock(), {}, 0);
  ASSERT_EQ(modeler_.DeserializeScene(id, &third), QNResult_Ok);
  s = Scene(id);
  EXPECT_FALSE(s.changed);
  EXPECT_TRUE(s.inUpdate);
  EXPECT_FALSE(s.destroyPending);
  EXPECT_EQ(ParameterBlock(s), DefaultParameterBlock());

  // An unknown scene reads nothing, even bytes that would be refused.
  Bytes bytes = SampleSceneBytes();
  const Bytes copy = bytes;
  EXPECT_EQ(modeler_.DeserializeScene(kUnknownScene, &bytes), QNAudioResult_HandleNotFound);
  EXPECT_EQ(bytes, copy);
  // Ten bytes are too few for a scene, which alone would give InvalidParam. HandleNotFound shows
  // that the scene is looked up before the bytes are examined.
  Bytes shortBytes(10, 0);
  EXPECT_EQ(modeler_.DeserializeScene(kUnknownScene, &shortBytes), QNAudioResult_HandleNotFound);
  EXPECT_EQ(shortBytes.size(), 10u);
  EXPECT_EQ(modeler_.DeserializeScene(id, nullptr), QNResult_InvalidParam);
}

TEST_F(SceneBytesTest, LoadAcousticModelReadsMapThenSceneAndLeavesTheRest) {
  const uint64_t source = SampleScene();
  AcousticMap map;
  map.voxels.resize(2);
  map.voxels[1].position = {1, 2, 3};
  // The low bits of 77 are 5, which a scene section for regions would not take; the map reader is
  // expected to accept the key here.
  map.regions[77].transmissionActive = true;
  Bytes mapBytes;
  EncodeAcousticMap(map, &mapBytes);
  ASSERT_EQ(modeler_.DeserializeMap(&mapBytes), QNResult_Ok);

  Bytes saved;
  ASSERT_EQ(modeler_.SaveAcousticModel(source, &saved), QNResult_Ok);
  const Bytes tail = {0xDE, 0xAD};
  Append(saved, tail);

  FeatureConfiguration config{1, 1, 1, 8};
  // A second modeler with a map and scenes of its own, so whatever it holds afterwards must have
  // come from the bytes.
  AcousticModeler other(config);
  uint64_t id = 0;
  ASSERT_EQ(other.LoadAcousticModel(saved, &id), QNResult_Ok);
  EXPECT_EQ(saved, tail);
  AcousticScene s;
  ASSERT_EQ(other.CopyAcousticScene(id, &s), QNResult_Ok);
  EXPECT_EQ(ParameterBlock(s), ParameterBlock(SampleParameters()));
  ExpectSame(SampleBody(1), s.bodies.at(kBodyId), false);
  ExpectSame(SampleRoom(5), s.rooms.at(kRoomId), false);
  ExpectSame(SampleBrick(6), s.bricks.at(kBrickId));
  EXPECT_TRUE(s.mapEnable);
  EXPECT_TRUE(s.changed);
  Bytes otherMap;
  ASSERT_EQ(other.SerializeMap(&otherMap), QNResult_Ok);
  // Compares the map bytes of the two modelers, which covers the two voxels and region 77 without
  // checking them one by one.
  EXPECT_EQ(otherMap, MapBytes()) << "the map came along";

  // The missing output pointer is refused with the buffer left as it was.
  EXPECT_EQ(other.LoadAcousticModel(saved, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(saved, tail);
}

// ---- Deterministic saves ---------------------------------------------------------------
//
// A saved model written by hand the way an older writer could have put it: a
// few hundred elements of every kind, map features and regions included, in
// a shuffled order. The identifiers carry their kind in the low bits and are
// spread out, so that hash-map order and identifier order disagree.

constexpr size_t kManyElements = 300;

std::vector<uint64_t> ShuffledIds(AcousticElementType kind, uint32_t seed) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= kManyElements; ++i) {
    // 100003 is prime and i is below it, so the 300 products have different remainders and no
    // identifier repeats. With seed 1, i = 12 gives 95029 and i = 13 gives 2945, so the values
    // jump about even before the shuffle.
    ids.push_back(((i * 7919u + seed) % 100003u) * kElementIdStep + static_cast<uint64_t>(kind));
  }
  std::mt19937 shuffle(seed);
  // The order std::shuffle makes from a given generator may differ between standard libraries. The
  // tests do not depend on it: they sort before comparing.
  std::shuffle(ids.begin(), ids.end(), shuffle);
  return ids;
}

template <typename Entry>
std::vector<Bytes> Entries(const std::vector<uint64_t>& ids, Entry&& entry) {
  std::vector<Bytes> out;
  // The sample seed runs 0 to 49 and starts over, so records next to each other differ. Seed 0
  // puts a -0.0f into the position, which a byte comparison also has to find unchanged.
  for (size_t i = 0; i < ids.size(); ++i) out.push_back(entry(ids[i], static_cast<float>(i % 50)));
  return out;
}

Bytes ShuffledSavedModel() {
  // The map part is the voxel count, then features, then regions, in the same entry layouts as the
  // scene sections.
  Bytes b = U32Bytes(0);  // no voxels
  for (const std::vector<Bytes>& section :
       {Entries(ShuffledIds(AcousticElementType::Feature, 1), [](uint64_t id, float s) { return BodyEntry(id, SampleBody(s)); }),
        Entries(ShuffledIds(AcousticElementType::Region, 2),
                [](uint64_t id, float s) { return RegionEntry(id, SampleRegion(s)); })}) {
    Append(b, U32Bytes(static_cast<uint32_t>(section.size())));
    for (const Bytes& entry : section) Append(b, entry);
  }
  // Each section has its own seed, so the regions and features of the scene are not given the same
  // identifiers as those of the map by construction.
  Append(b, SceneBytes(ParameterBlock(SampleParameters()),
                       {{Entries(ShuffledIds(AcousticElementType::Body, 3),
                                 [](uint64_t id, float s) { return BodyEntry(id, SampleBody(s)); }),
                         Entries(ShuffledIds(AcousticElementType::Region, 4),
                                 [](uint64_t id, float s) { return RegionEntry(id, SampleRegion(s)); }),
                         Entries(ShuffledIds(AcousticElementType::Tile, 5),
                                 [](uint64_t id, float s) { return TileEntry(id, SampleTile(s)); }),
                         Entries(ShuffledIds(AcousticElementType::Feature, 6),
                                 [](uint64_t id, float s) { return BodyEntry(id, SampleBody(s)); }),
                         Entries(ShuffledIds(AcousticElementType::Room, 7),
                                 [](uint64_t id, float s) { return RoomEntry(id, SampleRoom(s)); }),
                         Entries(ShuffledIds(AcousticElementType::Brick, 8),
                                 [](uint64_t id, float s) { return BrickEntry(id, SampleBrick(s)); })}},
                       1));
  return b;
}

// The identifiers of the eight counted sections of a saved model with no
// voxels: the map's features and regions, then the scene's six kinds.
std::vector<std::vector<uint64_t>> SectionIds(const Bytes& saved) {
  std::vector<std::vector<uint64_t>> out;
  size_t at = 0;
  // Reads one count and the identifiers behind it, moving the shared position to the next section.
  // It returns false when the bytes run out, leaving the result with fewer lists, which callers
  // catch by asserting eight.
  const auto section = [&](size_t entrySize) {
    uint32_t count = 0;
    if (at + 4 > saved.size()) return false;
    std::memcpy(&count, saved.data() + at, 4);
    at += 4;
    // Divides instead of multiplying, so a huge count cannot wrap around and pass. The subtraction
    // cannot go below zero because the line above made sure that the count itself fits.
    if (count > (saved.size() - at) / entrySize) return false;
    std::vector<uint64_t> ids(count);
    for (uint32_t i = 0; i < count; ++i, at += entrySize) std::memcpy(&ids[i], saved.data() + at, 8);
    out.push_back(std::move(ids));
    return true;
  };
  uint32_t voxels = 1;
  std::memcpy(&voxels, saved.data(), 4);
  EXPECT_EQ(voxels, 0u);
  at = 4;
  // The && stops at the first section that fails, so later ones are not read from a wrong
  // position.
  bool whole = section(176) && section(148);
  // Steps over the parameter block between the map and the scene sections.
  at += 244;
  for (const size_t entrySize : {176, 148, 168, 176, 200, 72}) whole = whole && section(entrySize);
  EXPECT_TRUE(whole);
  EXPECT_EQ(at + 1, saved.size()) << "the mapEnable byte ends the model";
  return out;
}

TEST_F(SceneBytesTest, SavesWriteElementsInIdentifierOrderAndRoundTripByteForByte) {
  const Bytes old = ShuffledSavedModel();
  // Loading empties the buffer it is given, and the original is needed again for the comparisons
  // below.
  Bytes in = old;
  uint64_t loaded = 0;
  ASSERT_EQ(modeler_.LoadAcousticModel(in, &loaded), QNResult_Ok) << "a file in any order loads";
  EXPECT_TRUE(in.empty());

  Bytes first;
  ASSERT_EQ(modeler_.SaveAcousticModel(loaded, &first), QNResult_Ok);
  // Both sides are 281 + 300 x 1264 = 379481 bytes, where 1264 is the sum of the eight entry
  // sizes.
  ASSERT_EQ(first.size(), old.size());
  const std::vector<std::vector<uint64_t>> written = SectionIds(first);
  const std::vector<std::vector<uint64_t>> given = SectionIds(old);
  ASSERT_EQ(written.size(), 8u);
  ASSERT_EQ(given.size(), 8u);
  for (size_t k = 0; k < written.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(written[k].size(), kManyElements);
    EXPECT_TRUE(std::is_sorted(written[k].begin(), written[k].end())) << "ascending identifiers";
    // is_sorted accepts equal neighbours, so repeated identifiers need this check of their own.
    EXPECT_EQ(std::adjacent_find(written[k].begin(), written[k].end()), written[k].end());
    std::vector<uint64_t> expected = given[k];
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written[k], expected) << "the same elements";
  }

  // Sorted, the hand-written model is what a save writes.
  const auto entrySizes = std::array<size_t, 8>{176, 148, 176, 148, 168, 176, 200, 72};
  Bytes sortedOld;
  {
    size_t at = 0;
    // Copies n bytes as they are and moves on. It serves for the parts whose order is fixed: the
    // voxel count, the section counts, the parameters and the map flag.
    const auto copy = [&](size_t n) {
      sortedOld.insert(sortedOld.end(), old.begin() + at, old.begin() + at + n);
      at += n;
    };
    copy(4);
    for (size_t k = 0; k < 8; ++k) {
      // Sections 0 and 1 belong to the map; the parameter block stands in front of section 2, the
      // scene's bodies.
      if (k == 2) copy(244);
      uint32_t count = 0;
      std::memcpy(&count, old.data() + at, 4);
      copy(4);
      std::vector<Bytes> entries;
      // The position moves past the entries without copying them, as they are added only after
      // sorting.
      for (uint32_t i = 0; i < count; ++i, at += entrySizes[k]) {
        entries.emplace_back(old.begin() + at, old.begin() + at + entrySizes[k]);
      }
      // The identifier has to be read as a number. Comparing the raw bytes would be wrong for
      // little-endian values: 256 starts with a zero byte and would come before 1.
      std::sort(entries.begin(), entries.end(), [](const Bytes& a, const Bytes& b) {
        uint64_t ia = 0, ib = 0;
        std::memcpy(&ia, a.data(), 8);
        std::memcpy(&ib, b.data(), 8);
        return ia < ib;
      });
      for (const Bytes& e : entries) Append(sortedOld, e);
    }
    copy(1);
  }
  EXPECT_TRUE(first == sortedOld) << "every record written as it was read";

  // Save, load (into a modeler of its own, and into this one), save: the same bytes.
  FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler fresh(config);
  Bytes again = first;
  uint64_t reloaded = 0;
  ASSERT_EQ(fresh.LoadAcousticModel(again, &reloaded), QNResult_Ok);
  Bytes second;
  ASSERT_EQ(fresh.SaveAcousticModel(reloaded, &second), QNResult_Ok);
  EXPECT_TRUE(second == first) << "a round trip changes no byte";

  // The same modeler already holds this map, so its features and regions are replaced by equal
  // ones under the same keys and the map stays as it was. The scene is a new one each time.
  again = first;
  ASSERT_EQ(modeler_.LoadAcousticModel(again, &reloaded), QNResult_Ok);
  Bytes third;
  ASSERT_EQ(modeler_.SaveAcousticModel(reloaded, &third), QNResult_Ok);
  EXPECT_TRUE(third == first);

  // The scene bytes alone follow the same rule.
  Bytes sceneOnly;
  // reloaded was overwritten by the second load, so it names a scene of modeler_ here and no
  // longer one of the other modeler.
  ASSERT_EQ(modeler_.SerializeScene(reloaded, &sceneOnly), QNResult_Ok);
  Bytes mapOnly = MapBytes();
  Append(mapOnly, sceneOnly);
  EXPECT_TRUE(mapOnly == first);
}

// The keyed-map codec writes a hash map in ascending keys too.
TEST(SerialKeyedMapCodec, HashMapsAreWrittenInAscendingKeys) {
  std::unordered_map<unsigned long, AcousticBrick> bricks;
  std::vector<uint64_t> ids = ShuffledIds(AcousticElementType::Brick, 9);
  for (size_t i = 0; i < ids.size(); ++i) bricks[ids[i]] = SampleBrick(static_cast<float>(i % 7));
  Bytes out;
  SerialUnorderedMap<unsigned long, AcousticBrick> writer(bricks);
  writer.Serialize(&out);
  // Each of the 300 entries is an 8-byte key and a 64-byte brick image, which gives 21604 bytes
  // with the count.
  ASSERT_EQ(out.size(), 4 + 72 * ids.size());
  std::sort(ids.begin(), ids.end());
  Bytes expected = U32Bytes(static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) Append(expected, BrickEntry(id, bricks.at(id)));
  EXPECT_TRUE(out == expected);

  // A hash map rebuilt from the bytes may iterate in another order than the first one; the second
  // writing must not show that.
  std::unordered_map<unsigned long, AcousticBrick> back;
  Bytes in = out;
  SerialUnorderedMap<unsigned long, AcousticBrick> reader(back);
  ASSERT_TRUE(reader.Deserialize(&in));
  Bytes rewritten;
  SerialUnorderedMap<unsigned long, AcousticBrick> rewriter(back);
  rewriter.Serialize(&rewritten);
  EXPECT_TRUE(rewritten == out);
}

TEST_F(SceneBytesTest, LoadingMarksTheScenesThatUseTheMap) {
  struct Case {
    uint32_t diffusionZoneMode;
    bool mapEnable;
    bool inUpdate;
    bool marked;
  };
  // A scene is marked when the mode is not 0 and its map flag is set. The second row has an open
  // update and is marked all the same, unlike a scene that DeserializeScene reads into during an
  // update.
  const Case cases[] = {
      {1, true, false, true}, {1, true, true, true},   {1, false, false, false},
      {3, true, false, true}, {0, true, false, false}, {0, false, false, false},
  };
  for (const Case& c : cases) {
    const FeatureConfiguration config{1, 1, c.diffusionZoneMode, 8};
    AcousticModeler modeler(config);
    uint64_t user = 0;
    ASSERT_EQ(modeler.CreateAcousticScene(&user), QNResult_Ok);
    ASSERT_EQ(modeler.SetAcousticSceneMapEnable(user, c.mapEnable), QNResult_Ok);
    if (c.inUpdate) {
      ASSERT_EQ(modeler.BeginAcousticSceneUpdate(user), QNResult_Ok);
    }
    modeler.WithAcousticScene(user, [](AcousticScene& s) { s.changed = false; });
    // The default scene is cleared too, so the check at the end can tell whether the load touched
    // it.
    modeler.WithAcousticScene(kDefaultSceneID, [](AcousticScene& s) { s.changed = false; });
    // Even an empty map counts as a new one: three zero counts are enough to mark the scenes that
    // use it.
    Bytes saved(12, 0);
    Append(saved, SceneBytes(DefaultParameterBlock(), {}, 0));
    uint64_t loaded = 0;
    ASSERT_EQ(modeler.LoadAcousticModel(saved, &loaded), QNResult_Ok);
    AcousticScene s;
    ASSERT_EQ(modeler.CopyAcousticScene(user, &s), QNResult_Ok);
    EXPECT_EQ(s.changed, c.marked) << "mode " << c.diffusionZoneMode << " enable " << c.mapEnable;
    EXPECT_EQ(s.inUpdate, c.inUpdate);
    ASSERT_EQ(modeler.CopyAcousticScene(kDefaultSceneID, &s), QNResult_Ok);
    EXPECT_FALSE(s.changed) << "scene 0 does not use the map";
    ASSERT_EQ(modeler.CopyAcousticScene(loaded, &s), QNResult_Ok);
    // The loaded scene is marked in every case, also with mode 0 and its own map flag off, because
    // it is new.
    EXPECT_TRUE(s.changed);
  }
}

// ---- Identifiers read from bytes --------------------------------------------------------------

TEST_F(SceneBytesTest, LoadedIdentifiersMoveTheCounterPastThem) {
  // A multiple of 8 well above what drawing alone reaches, so the low three bits are free for the
  // kind added below.
  const uint64_t high = (uint64_t{1} << 40) + 3 * 8;
  Bytes saved(12, 0);
  Append(saved, SceneBytes(DefaultParameterBlock(),
                           {{{BodyEntry(9, SampleBody(1))}, {}, {}, {}, {RoomEntry(high + 5, SampleRoom(1))}, {}}},
                           0));
  uint64_t scene = 0;
  ASSERT_EQ(modeler_.LoadAcousticModel(saved, &scene), QNResult_Ok);
  uint64_t created = 0;
  ASSERT_EQ(modeler_.CreateAcousticElement(scene, AcousticElementType::Room, &created), QNResult_Ok);
  // At least, not exactly: the counter is shared by the process and may already stand higher. The
  // next slot after high + 5 is high + 8, plus 5 for a room.
  EXPECT_GE(created, high + 8 + 5) << "no identifier already in use";
  EXPECT_EQ(Scene(scene).rooms.size(), 2u);

  // Through DeserializeScene as well; the counter never moves back.
  const uint64_t higher = high + (uint64_t{1} << 20);
  Bytes bytes = SceneBytes(DefaultParameterBlock(), {{{}, {}, {TileEntry(higher + 3, SampleTile(1))}, {}, {}, {}}}, 0);
  ASSERT_EQ(modeler_.DeserializeScene(scene, &bytes), QNResult_Ok);
  ASSERT_EQ(modeler_.CreateAcousticElement(scene, AcousticElementType::Tile, &created), QNResult_Ok);
  EXPECT_GE(created, higher + 8 + 3);
  Bytes low = SceneBytes(DefaultParameterBlock(), {{{BodyEntry(1, SampleBody(1))}, {}, {}, {}, {}, {}}}, 0);
  ASSERT_EQ(modeler_.DeserializeScene(scene, &low), QNResult_Ok);
  const uint64_t next = AcousticModeler::GetUniqueElementID(AcousticElementType::Body);
  // created is a tile; clearing its low three bits leaves its slot. One counter serves all kinds,
  // so a body drawn next gets the following slot plus 1. Had loading identifier 1 moved the
  // counter back, this would be far lower.
  EXPECT_EQ(next, (created & ~uint64_t{7}) + 8 + 1);
}

TEST(SceneBytesFreshProcess, IdentifiersUpToTheLoadableBoundMoveTheCounter) {
  // The exact value expected at the end needs a counter that has not yet passed the bound, and
  // raising it that far would spoil identifiers for other tests in the same process.
  KIV_RUN_IN_FRESH_PROCESS();
  const FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler(config);
  // Beyond the bound: refused, so the counter can never be driven near its end
  // (where later draws would wrap onto identifiers in use).
  for (uint64_t high : {kHighestLoadableElementId + 8, uint64_t{0xFFFFFFFFFFFFFFF0ull}}) {
    // Adding 1 gives the kind bits of a body, so the identifier fits its section and only its
    // height can be the reason for the refusal.
    Bytes bytes = SceneBytes(DefaultParameterBlock(), {{{BodyEntry(high + 1, SampleBody(1))}, {}, {}, {}, {}, {}}}, 0);
    EXPECT_EQ(modeler.DeserializeScene(kDefaultSceneID, &bytes), QNResult_InvalidParam) << high;
  }
  // At the bound: accepted, and the counter moves past it.
  Bytes bytes = SceneBytes(DefaultParameterBlock(),
                           {{{BodyEntry(kHighestLoadableElementId + 1, SampleBody(1))}, {}, {}, {}, {}, {}}}, 0);
  ASSERT_EQ(modeler.DeserializeScene(kDefaultSceneID, &bytes), QNResult_Ok);
  // The next slot after the bound plus 2 for a region. The bound limits what can be loaded;
  // drawing goes on above it.
  EXPECT_EQ(AcousticModeler::GetUniqueElementID(AcousticElementType::Region), kHighestLoadableElementId + 8 + 2);
}

// ---- Refused bytes ------------------------------------------------------------------------------

class RefusedSceneBytesTest : public SceneBytesTest {
 protected:
  // Loads bytes that must be refused, as a saved model (after the current map)
  // and as scene bytes, and checks that nothing changed anywhere.
  void ExpectRefused(const Bytes& scene, const std::string& what) {
    SCOPED_TRACE(what);
    // Set up on the first call and kept for the rest of the test. That works because each refused
    // load must leave the scene and the map exactly as they were, which is checked at the end of
    // each call.
    if (user_ == 0) {
      user_ = SampleScene();
      // With the map in use, storing a new map would mark this scene, as the marking test shows,
      // so the unchanged mark below also proves that no map was stored.
      ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(user_, true), QNResult_Ok);
      AcousticMap map;
      map.voxels.resize(1);
      map.features[8].transmission.gain = 0.25f;
      Bytes b;
      EncodeAcousticMap(map, &b);
      ASSERT_EQ(modeler_.DeserializeMap(&b), QNResult_Ok);
    }
    ClearChanged(user_);
    const Bytes mapBefore = MapBytes();
    const Bytes sceneBefore = Serialized(user_);
    // The map in front is valid, so the refusal comes only after the map has been read; the load
    // may store neither part before both have been accepted.
    Bytes saved = mapBefore;
    Append(saved, scene);
    const Bytes savedCopy = saved;
    // This draw and the next advance the counters by 8 themselves. If the second draws below are
    // exactly 8 higher, nothing in between created a scene or moved the element counter.
    const uint64_t sceneIdBefore = AcousticModeler::GetUniqueSceneID();
    const uint64_t elementIdBefore = AcousticModeler::GetUniqueElementID(AcousticElementType::Body);

    g_log.clear();
    // An arbitrary value that must survive, showing that the output is not written on failure.
    uint64_t loaded = 12345;
    EXPECT_EQ(modeler_.LoadAcousticModel(saved, &loaded), QNResult_InvalidParam);
    EXPECT_EQ(loaded, 12345u) << "no identifier handed out";
    EXPECT_EQ(saved, savedCopy) << "nothing removed";
    // Exactly one line for each refused call, so the reason is logged once and not again at each
    // level of the reader.
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].level, 1);
    // rfind with position 0 can only match at the very start, so this tests for a prefix without
    // searching the rest of the message.
    EXPECT_EQ(g_log[0].text.rfind("AcousticModeler::LoadAcousticModel: saved model of ", 0), 0u) << g_log[0].text;

    g_log.clear();
    Bytes bytes = scene;
    EXPECT_EQ(modeler_.DeserializeScene(user_, &bytes), QNResult_InvalidParam);
    EXPECT_EQ(bytes, scene);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].text.rfind("AcousticModeler::DeserializeScene: scene bytes of ", 0), 0u) << g_log[0].text;

    EXPECT_EQ(MapBytes(), mapBefore) << "the map is untouched";
    EXPECT_EQ(Serialized(user_), sceneBefore) << "the scene is untouched";
    EXPECT_FALSE(Scene(user_).changed) << "no scene marked";
    EXPECT_EQ(AcousticModeler::GetUniqueSceneID(), sceneIdBefore + 8) << "no scene created";
    EXPECT_EQ(AcousticModeler::GetUniqueElementID(AcousticElementType::Body), elementIdBefore + 8)
        << "the element counter did not move";
  }
  Bytes Serialized(uint64_t id) {
    Bytes out;
    EXPECT_EQ(modeler_.SerializeScene(id, &out), QNResult_Ok);
    return out;
  }

  uint64_t user_ = 0;
};

TEST_F(RefusedSceneBytesTest, EveryShortPrefixIsRefusedWhole) {
  // With a high identifier in it, so a partial load would also move the counter.
  const Bytes full = SceneBytes(ParameterBlock(SampleParameters()),
                                {{{BodyEntry((uint64_t{1} << 44) + 1, SampleBody(1))},
                                  {RegionEntry(kRegionId, SampleRegion(2))},
                                  {TileEntry(kTileId, SampleTile(3))},
                                  {BodyEntry(kFeatureId, SampleBody(4))},
                                  {RoomEntry(kRoomId, SampleRoom(5))},
                                  {BrickEntry(kBrickId, SampleBrick(6))}}},
                                1);
  // Runs over 1209 cuts, from no bytes to one short of the full 269 + 940, each tried as a saved
  // model and as scene bytes.
  for (size_t n = 0; n < full.size(); ++n) {
    ExpectRefused(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), "prefix " + std::to_string(n));
    // An ASSERT inside the helper returns from the helper only; without this the loop would repeat
    // the failure for each remaining cut.
    if (HasFatalFailure()) return;
  }
}

TEST_F(RefusedSceneBytesTest, CountsBeyondTheBytesAreRefused) {
  // count x entry size wraps 32 bits to less than the 4096 bytes that follow.
  const struct {
    int section;
    uint32_t count;
  } cases[] = {
      {0, 0x1745D175u},  // 176 x count = 16 x 2^32 + 112
      {1, 0x1BACF915u},  // 148 x count = 16 x 2^32 + 36
      {4, 0x147AE148u},  // 200 x count = 16 x 2^32 + 64
      {5, 0x38E38E39u},  // 72 x count = 16 x 2^32 + 8
      {2, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    Bytes b = DefaultParameterBlock();
    // Zero counts for the earlier sections bring the reader to the section under test, where the
    // large count then stands.
    for (int s = 0; s < c.section; ++s) Append(b, U32Bytes(0));
    Append(b, U32Bytes(c.count));
    // Enough bytes for the small remainders that the wrapped products leave, 112 at most in the
    // first four rows, so a 32-bit check would let those counts through.
    b.resize(b.size() + 4096, 0);
    ExpectRefused(b, "section " + std::to_string(c.section));
  }
}

TEST_F(RefusedSceneBytesTest, UnusableValuesRefuseTheWholeLoad) {
  struct Case {
    const char* what;
    int section;    // -1: the parameter block; else the element section
    size_t offset;  // within the parameter block or the record image
    float value;
  };
  // Offsets are sums of the layout above: the default reverb at 36 has its decay at +20, so 56,
  // and a room's reverb at 68 has it at 88. For bricks 4 is added for the type. Decay times and
  // ratios must be above zero, so 0 and -0 are refused there; elsewhere only NaN and infinity are
  // tried.
  const Case cases[] = {
      {"transmission default NaN", -1, 0, kNaN},
      {"dispersion default preDelay inf", -1, 32, kInf},
      {"reverb default decay 0", -1, 56, 0.0f},
      {"reverb default decay -0", -1, 56, -0.0f},
      {"reverb default LF ratio negative", -1, 60, -1.0f},
      {"reverb default HF ratio 0", -1, 64, 0.0f},
      {"transmission mutation amount NaN", -1, 84, kNaN},
      {"reverb mutation decay 0", -1, 156, 0.0f},
      {"reverb mutation HF ratio -inf", -1, 164, -kInf},
      {"reverb decay amount NaN", -1, 176, kNaN},
      {"reverb master hf inf", -1, 240, kInf},
      {"body rotation NaN", 0, 16, kNaN},
      {"body dimension inf", 0, 36, kInf},
      {"body transmission NaN", 0, 48, kNaN},
      {"body material NaN", 0, 100, kNaN},
      {"body size inf", 0, 160, kInf},
      {"region mutation amount NaN", 1, 80, kNaN},
      {"region collision mutation inf", 1, 136, kInf},
      {"tile position NaN", 2, 20, kNaN},
      {"tile collision dimensions NaN", 2, 76, kNaN},
      {"tile size inf", 2, 152, kInf},
      {"feature reflectivity NaN", 3, 80, kNaN},
      {"room dispersion preDelay NaN", 4, 60, kNaN},
      {"room effective pre-delay inf", 4, 64, kInf},
      {"room reverb decay 0", 4, 88, 0.0f},
      {"room reverb LF ratio negative", 4, 92, -0.5f},
      {"room reverb HF ratio NaN", 4, 96, kNaN},
      {"room window crossfeed input NaN", 4, 160, kNaN},
      {"brick dimension NaN", 5, 4 + 32, kNaN},
  };
  // The value comes as a plain pointer because both floats and 32-bit primitives are patched in;
  // either way 4 bytes are copied.
  auto build = [](int section, size_t offset, const void* value) {
    Bytes params = ParameterBlock(SampleParameters());
    // Two bodies, with the second one patched: a reader that stored records while still checking
    // would already have replaced the first.
    Sections sections = {{{BodyEntry(kBodyId, SampleBody(1)), BodyEntry(kBodyId + 8, SampleBody(2))},
                          {RegionEntry(kRegionId, SampleRegion(2))},
                          {TileEntry(kTileId, SampleTile(3))},
                          {BodyEntry(kFeatureId, SampleBody(4))},
                          {RoomEntry(kRoomId, SampleRoom(5))},
                          {BrickEntry(kBrickId, SampleBrick(6))}}};
    if (section < 0) {
      std::memcpy(&params[offset], value, 4);
    } else {
      // The 8 skips the identifier, so the offset counts from the start of the image.
      std::memcpy(&sections[section].back()[8 + offset], value, 4);  // the last entry of the section
    }
    return SceneBytes(params, sections, 1);
  };
  for (const Case& c : cases) ExpectRefused(build(c.section, c.offset, &c.value), c.what);
  // The nearest value above the accepted range, one further, and two negative ones; a check of the
  // upper end alone would let the negative ones in.
  for (int32_t primitive : {6, 7, -1, std::numeric_limits<int32_t>::min()}) {
    const std::string p = std::to_string(primitive);
    ExpectRefused(build(0, 0, &primitive), "body primitive " + p);
    ExpectRefused(build(1, 0, &primitive), "region primitive " + p);
    ExpectRefused(build(2, 0, &primitive), "tile primitive " + p);
    ExpectRefused(build(2, 68, &primitive), "tile collision primitive " + p);
    ExpectRefused(build(3, 0, &primitive), "feature primitive " + p);
    ExpectRefused(build(4, 0, &primitive), "room primitive " + p);
    // The brick geometry starts at 4, after the brick type, so its primitive is there and not at
    // 0.
    ExpectRefused(build(5, 4, &primitive), "brick primitive " + p);
  }
}

TEST_F(RefusedSceneBytesTest, IdentifiersMustFitTheirSection) {
  const Bytes params = DefaultParameterBlock();
  const struct {
    const char* what;
    int section;
    uint64_t id;
  } cases[] = {
      {"region identifier among the bodies", 0, 18},
      {"kind bits 0", 0, 16},
      {"kind bits 7", 3, 23},
      {"body identifier among the rooms", 4, 17},
      {"room identifier among the bricks", 5, 21},
      {"the last slot", 0, 0xFFFFFFFFFFFFFFF9ull},
      {"the last slot, bricks", 5, 0xFFFFFFFFFFFFFFFEull},
  };
  // The low three bits of an identifier give its kind: 18 is 2 x 8 + 2, a region, and so refused
  // among bodies. Kinds 0 and 7 belong to no section. The last two rows have the right kind bits,
  // 1 and 6, but lie above the highest loadable identifier.
  for (const auto& c : cases) {
    Sections sections;
    switch (c.section) {
      case 0: sections[0] = {BodyEntry(c.id, SampleBody(1))}; break;
      case 3: sections[3] = {BodyEntry(c.id, SampleBody(1))}; break;
      case 4: sections[4] = {RoomEntry(c.id, SampleRoom(1))}; break;
      case 5: sections[5] = {BrickEntry(c.id, SampleBrick(1))}; break;
    }
    ExpectRefused(SceneBytes(params, sections, 0), c.what);
  }
}

TEST_F(RefusedSceneBytesTest, ARefusedMapRefusesTheLoad) {
  // A map voxel with decay time 0 ahead of good scene bytes.
  Bytes bad(4, 0);
  PutU32(bad, 0, 1);
  Bytes voxel(80, 0);
  // Writes the zero that is already there, to name the field that makes the voxel unacceptable:
  // its decay time at offset 60.
  PutF(voxel, 60, 0.0f);
  Append(bad, voxel);
  // The counts of features and regions, both zero, complete the map, so its length is right and
  // only the voxel is at fault.
  Append(bad, Bytes(8, 0));
  Append(bad, SceneBytes(DefaultParameterBlock(), {}, 0));
  const Bytes copy = bad;
  const Bytes mapBefore = MapBytes();
  uint64_t loaded = 0;
  EXPECT_EQ(modeler_.LoadAcousticModel(bad, &loaded), QNResult_InvalidParam);
  EXPECT_EQ(bad, copy);
  EXPECT_EQ(MapBytes(), mapBefore);
  ASSERT_EQ(g_log.size(), 1u);
  // The message gives the part and the index of the record, counted from 0.
  EXPECT_NE(g_log[0].text.find("map: voxel 0"), std::string::npos) << g_log[0].text;
}

// ---- Copies of element maps -------------------------------------------------------------------

TEST_F(SceneBytesTest, GetAcousticBodiesAndRoomsReplaceTheCallersMap) {
  const uint64_t id = SampleScene();
  modeler_.WithAcousticScene(id, [](AcousticScene& s) { s.bodies[25] = SampleBody(7); });
  // One key that the scene lacks and one that it has: the first must vanish and the second must
  // get the scene's body.
  std::unordered_map<unsigned long, AcousticBody> bodies{{999, AcousticBody{}}, {17, AcousticBody{}}};
  ASSERT_EQ(modeler_.GetAcousticBodies(id, bodies), QNResult_Ok);
  ASSERT_EQ(bodies.size(), 2u);
  // Modes are expected here, since the call copies records in memory and no image is involved.
  ExpectSame(SampleBody(1), bodies.at(17), true);
  ExpectSame(SampleBody(7), bodies.at(25), true);
  std::unordered_map<unsigned long, AcousticRoom> rooms{{5, AcousticRoom{}}};
  ASSERT_EQ(modeler_.GetAcousticRooms(id, rooms), QNResult_Ok);
  ASSERT_EQ(rooms.size(), 1u);
  ExpectSame(SampleRoom(5), rooms.at(kRoomId), true);

  EXPECT_EQ(modeler_.GetAcousticBodies(kUnknownScene, bodies), QNAudioResult_HandleNotFound);
  EXPECT_EQ(bodies.size(), 2u) << "left as it was";
  EXPECT_EQ(modeler_.GetAcousticRooms(kUnknownScene, rooms), QNAudioResult_HandleNotFound);
  EXPECT_EQ(rooms.size(), 1u);
}

TEST_F(SceneBytesTest, WritersCheckTheirArguments) {
  Bytes out = {7};
  // The vector already holds a byte, so the check below shows that a failing writer neither clears
  // nor extends it.
  EXPECT_EQ(modeler_.SaveAcousticModel(kUnknownScene, &out), QNAudioResult_HandleNotFound);
  EXPECT_EQ(modeler_.SerializeScene(kUnknownScene, &out), QNAudioResult_HandleNotFound);
  EXPECT_EQ(out, Bytes{7});
  EXPECT_EQ(modeler_.SaveAcousticModel(kDefaultSceneID, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(modeler_.SerializeScene(kDefaultSceneID, nullptr), QNResult_InvalidParam);
}

// ---- Fuzz seeds ------------------------------------------------------------------------------

Bytes ReadFile(const std::filesystem::path& p) {
  // Binary mode keeps line-end bytes as they are. A file that cannot be opened gives an empty
  // vector, which then fails in the reader that gets it.
  std::ifstream file(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST_F(SceneBytesTest, FuzzSeedsAreValidEncodings) {
  // The seeds are written by a generator of their own; each must be read whole
  // by its reader (a seed named with_trailing_bytes leaves 4 bytes).
  const char* root = std::getenv("KIV_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "KIV_SOURCE_DIR not set (run through ctest)";
  const std::filesystem::path corpus = std::filesystem::path(root) / "fuzz" / "corpus";
  struct Reader {
    const char* name;
    std::function<bool(Bytes*)> read;
  };
  const Reader readers[] = {
      {"acoustic_scene",
       [&](Bytes* b) {
         // A modeler for each seed, so what one seed loads cannot influence the next; directory
         // order is unspecified.
         AcousticModeler m(config_);
         return m.DeserializeScene(kDefaultSceneID, b) == QNResult_Ok;
       }},
      {"saved_model",
       [&](Bytes* b) {
         AcousticModeler m(config_);
         uint64_t id = 0;
         return m.LoadAcousticModel(*b, &id) == QNResult_Ok;
       }},
      {"serial_body", [](Bytes* b) { AcousticBody r; return SerialAcousticBody(r).Deserialize(b); }},
      {"serial_feature", [](Bytes* b) { AcousticFeature r; return SerialAcousticFeature(r).Deserialize(b); }},
      {"serial_tile", [](Bytes* b) { AcousticTile r; return SerialAcousticTile(r).Deserialize(b); }},
      {"serial_room", [](Bytes* b) { AcousticRoom r; return SerialRoom(r).Deserialize(b); }},
      {"serial_resonator", [](Bytes* b) { ResonatorProperties r; return SerialResonator(r).Deserialize(b); }},
  };
  for (const Reader& reader : readers) {
    const std::filesystem::path dir = corpus / reader.name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      Bytes bytes = ReadFile(entry.path());
      const bool hasTail = entry.path().stem() == "with_trailing_bytes";
      // A successful read must log nothing, so lines left by the seed before are dropped first.
      g_log.clear();
      EXPECT_TRUE(reader.read(&bytes)) << entry.path();
      EXPECT_TRUE(g_log.empty()) << entry.path();
      // Leftover bytes count as well as the result: a reader could succeed on a seed and still
      // stop early.
      EXPECT_EQ(bytes.size(), hasTail ? 4u : 0u) << entry.path();
      ++seeds;
    }
    // Without a minimum an empty directory would pass, as the loop above would check nothing.
    EXPECT_GE(seeds, 3) << reader.name;
  }
}

}  // namespace
