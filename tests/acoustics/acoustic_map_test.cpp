/*
 * Checks how AcousticModeler reads, merges and writes its acoustic map, a byte stream of three
 * sections (voxels, features, regions), each a 32-bit count followed by fixed-size records. Tests
 * build the bytes by hand from sample records, pass them to SetAcousticMap or DeserializeMap, and
 * compare the map copied out or serialised again with what went in. A good map is consumed from
 * the front of the caller's buffer; a refused one must leave buffer, map and scene marks untouched
 * and log a single line. The fixture collects log lines in a global list, which tests clear before
 * counting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"
#include "core/plugin_logging.h"

namespace {
using namespace Ondrel::KIV3;
using Bytes = std::vector<unsigned char>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- The byte format, written out independently of the codec ------------------
//
// Every field is put at the offset the format gives it, into records that start
// out all zero, so a test that compares against these bytes checks the layout.

void PutF(Bytes& b, size_t off, float v) { std::memcpy(&b[off], &v, 4); }
// memcpy stores the value in the machine's own byte order and needs no alignment. The buffer must
// already reach past the last byte written; nothing here grows it.
void PutU32(Bytes& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
void PutU64(Bytes& b, size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); }
// Takes 16 bytes in the order gain, lf, mf, hf, so the voxel's level at offset 20 ends at 36,
// where its preDelay begins.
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
// Fills 44 bytes: 4 for the primitive, 16 for the rotation, 12 for the position and 12 for the
// dimensions. Features and regions both start with this block, which is why their first flag sits
// at offset 44.
void PutGeometry(Bytes& b, size_t off, const AcousticGeometry& g) {
  PutU32(b, off + 0, static_cast<uint32_t>(g.primitive));
  PutF(b, off + 4, g.transform.rotation.x);
  PutF(b, off + 8, g.transform.rotation.y);
  PutF(b, off + 12, g.transform.rotation.z);
  PutF(b, off + 16, g.transform.rotation.w);
  PutVec(b, off + 20, g.transform.position);
  PutVec(b, off + 32, g.Dimensions);
}

// The fields add up to the full 80 bytes without a gap. The reserved bytes at both ends are copied
// as they are, and there is no identifier, unlike in the other two kinds of record.
Bytes VoxelBytes(const MapVoxel& v) {
  Bytes b(80, 0);
  std::memcpy(&b[0], v.reserved0.data(), 8);
  PutVec(b, 8, v.position);
  PutLevel(b, 20, v.dispersion.gain);
  PutF(b, 36, v.dispersion.preDelay);
  PutLevel(b, 40, v.reverb.gain);
  PutF(b, 56, v.reverb.preDelay);
  PutF(b, 60, v.reverb.decayTime);
  PutF(b, 64, v.reverb.decayTimeLFRatio);
  PutF(b, 68, v.reverb.decayTimeHFRatio);
  std::memcpy(&b[72], v.reserved1.data(), 8);
  return b;
}

// One feature entry: u64 identifier, then the 168-byte image.
Bytes FeatureEntryBytes(uint64_t id, const AcousticFeature& f) {
  Bytes b(176, 0);
  PutU64(b, 0, id);
  const size_t o = 8;
  PutGeometry(b, o, f.geometry);
  // A flag takes one byte, and the three after it stay zero, so the next float begins on a
  // multiple of four.
  b[o + 44] = f.transmissionActive ? 1 : 0;
  PutLevel(b, o + 48, f.transmission);
  b[o + 64] = f.reflectivityActive ? 1 : 0;
  PutLevel(b, o + 68, f.reflectivity);
  b[o + 84] = f.collisionSoundActive ? 1 : 0;
  for (int i = 0; i < 3; ++i) PutF(b, o + 88 + 4 * i, f.collisionSoundMutation.factors[i]);
  // The six material factors end at 124. Bytes 124 to 151 remain zero, four of padding and the
  // 24-byte mode slot; the size then fills 152 to 163, and four more zeros complete the 168.
  for (int i = 0; i < 6; ++i) PutF(b, o + 100 + 4 * i, f.collisionSoundMaterial.factors[i]);
  PutVec(b, o + 152, f.collisionSoundSize);
  return b;
}

// One region entry: u64 identifier, then the 140-byte image.
Bytes RegionEntryBytes(uint64_t id, const AcousticRegion& r) {
  Bytes b(148, 0);
  PutU64(b, 0, id);
  const size_t o = 8;
  PutGeometry(b, o, r.geometry);
  b[o + 44] = r.transmissionActive ? 1 : 0;
  PutLevel(b, o + 48, r.transmission);
  // Transmission and reflectivity each carry a second level and an amount here, which a feature
  // lacks: the level at 48, its mutation at 64, the amount at 80. The next flag therefore comes at
  // 84, and the last factor ends at 140.
  PutLevel(b, o + 64, r.transmissionMutation);
  PutF(b, o + 80, r.transmissionMutationAmount);
  b[o + 84] = r.reflectivityActive ? 1 : 0;
  PutLevel(b, o + 88, r.reflectivity);
  PutLevel(b, o + 104, r.reflectivityMutation);
  PutF(b, o + 120, r.reflectivityMutationAmount);
  b[o + 124] = r.collisionSoundActive ? 1 : 0;
  for (int i = 0; i < 3; ++i) PutF(b, o + 128 + 4 * i, r.collisionSoundMutation.factors[i]);
  return b;
}

void Append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }
void AppendU32(Bytes& to, uint32_t v) {
  Bytes b(4);
  PutU32(b, 0, v);
  Append(to, b);
}

// The counts come from the list sizes, so this builds only consistent maps. Tests that need a
// false count or a cut-off section assemble or trim the bytes themselves. Three empty lists give
// twelve zero bytes.
Bytes MapBytes(const std::vector<Bytes>& voxels, const std::vector<Bytes>& features, const std::vector<Bytes>& regions) {
  Bytes b;
  AppendU32(b, static_cast<uint32_t>(voxels.size()));
  for (const Bytes& v : voxels) Append(b, v);
  AppendU32(b, static_cast<uint32_t>(features.size()));
  for (const Bytes& f : features) Append(b, f);
  AppendU32(b, static_cast<uint32_t>(regions.size()));
  for (const Bytes& r : regions) Append(b, r);
  return b;
}

// Records with every field away from its default, so a field read from the
// wrong place shows.
MapVoxel SampleVoxel(float seed) {
  // Seed 4, for example, gives position (5.5, 1.75, 7) and a decay time of 5.25. The seed has to
  // stay above -1.25, or the decay time is no longer positive and the map is refused.
  MapVoxel v;
  for (int i = 0; i < 8; ++i) {
    v.reserved0[i] = static_cast<uint8_t>(0xA0 + i);
    v.reserved1[i] = static_cast<uint8_t>(0x50 + i);
  }
  v.position = {seed + 1.5f, seed - 2.25f, seed + 3.0f};
  v.dispersion = {{0.5f, 0.9f, 0.8f, 0.7f}, 0.02f};
  v.reverb = {{0.3f, 0.95f, 0.85f, 0.75f}, 0.05f, seed + 1.25f, 1.1f, 0.55f};
  return v;
}

AcousticGeometry SampleGeometry(float seed) {
  AcousticGeometry g;
  g.primitive = GeometryPrimitive::Capsule;
  g.transform.rotation = {0.5f, -0.5f, 0.5f, 0.5f};
  g.transform.position = {seed, -seed, 2.0f * seed};
  g.Dimensions = {0.25f, 3.5f, 7.0f};
  return g;
}

AcousticFeature SampleFeature(float seed) {
  AcousticFeature f;
  f.geometry = SampleGeometry(seed);
  f.transmissionActive = true;
  f.transmission = {0.11f, 0.22f, 0.33f, 0.44f};
  // Off although its levels are filled in below, so a reader that skips the levels of an inactive
  // property is caught.
  f.reflectivityActive = false;
  f.reflectivity = {0.55f, 0.66f, 0.77f, seed / 100.0f};
  f.collisionSoundActive = true;
  f.collisionSoundMutation.factors = {2.0f, 0.5f, 4.0f};
  f.collisionSoundMaterial.factors = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  f.collisionSoundSize = {1.5f, 2.5f, 3.5f};
  return f;
}

AcousticRegion SampleRegion(float seed) {
  AcousticRegion r;
  r.geometry = SampleGeometry(seed);
  // A different primitive from the feature's, so that mixing up the two kinds of record would
  // show.
  r.geometry.primitive = GeometryPrimitive::Cylinder;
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

// Compares memory, so a NaN equals its own copy and 0 differs from -0. It suits types without
// padding; records with flags go through ExpectSameFeature and ExpectSameRegion instead.
template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

void ExpectSameVoxel(const MapVoxel& a, const MapVoxel& b) { EXPECT_TRUE(SameBits(a, b)); }

void ExpectSameFeature(const AcousticFeature& a, const AcousticFeature& b) {
  // The expected record goes first, because only b, the one read back, is required to have an
  // empty mode list. A single memcmp would not do, since the feature holds a container, whose own
  // bytes say nothing about its contents.
  EXPECT_TRUE(SameBits(a.geometry, b.geometry));
  EXPECT_EQ(a.transmissionActive, b.transmissionActive);
  EXPECT_TRUE(SameBits(a.transmission, b.transmission));
  EXPECT_EQ(a.reflectivityActive, b.reflectivityActive);
  EXPECT_TRUE(SameBits(a.reflectivity, b.reflectivity));
  EXPECT_EQ(a.collisionSoundActive, b.collisionSoundActive);
  EXPECT_TRUE(SameBits(a.collisionSoundMutation, b.collisionSoundMutation));
  EXPECT_TRUE(SameBits(a.collisionSoundMaterial, b.collisionSoundMaterial));
  EXPECT_TRUE(SameBits(a.collisionSoundSize, b.collisionSoundSize));
  EXPECT_TRUE(b.collisionSoundModes.empty());
}

void ExpectSameRegion(const AcousticRegion& a, const AcousticRegion& b) {
  EXPECT_TRUE(SameBits(a.geometry, b.geometry));
  EXPECT_EQ(a.transmissionActive, b.transmissionActive);
  EXPECT_TRUE(SameBits(a.transmission, b.transmission));
  EXPECT_TRUE(SameBits(a.transmissionMutation, b.transmissionMutation));
  // Comparing bit patterns is as strict as SameBits is for the other fields.
  EXPECT_EQ(std::bit_cast<uint32_t>(a.transmissionMutationAmount), std::bit_cast<uint32_t>(b.transmissionMutationAmount));
  EXPECT_EQ(a.reflectivityActive, b.reflectivityActive);
  EXPECT_TRUE(SameBits(a.reflectivity, b.reflectivity));
  EXPECT_TRUE(SameBits(a.reflectivityMutation, b.reflectivityMutation));
  EXPECT_EQ(std::bit_cast<uint32_t>(a.reflectivityMutationAmount), std::bit_cast<uint32_t>(b.reflectivityMutationAmount));
  EXPECT_EQ(a.collisionSoundActive, b.collisionSoundActive);
  EXPECT_TRUE(SameBits(a.collisionSoundMutation, b.collisionSoundMutation));
}

// ---- Log capture ---------------------------------------------------------------

struct LogLine {
  int level;
  std::string text;
};
// Global because the callback is a plain function that receives no object to write to.
std::vector<LogLine> g_log;
void CaptureLog(PluginLogLevel level, const char* text) { g_log.push_back({level, text}); }

class AcousticMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before registering, so each test starts with no lines from the one before.
    g_log.clear();
    RegisterLogCallback(&CaptureLog);
    SetPluginLogLevel(5);
  }
  // Without this, lines logged by later tests in the same program would still land in g_log.
  void TearDown() override { RegisterLogCallback(nullptr); }

  // ASSERT macros need a function that returns void, so the helpers that return a value use EXPECT
  // and carry on after a failure.
  AcousticMap Map() {
    AcousticMap copy;
    EXPECT_EQ(modeler_.CopyAcousticMap(&copy), QNResult_Ok);
    return copy;
  }
  bool Changed(uint64_t id) {
    AcousticScene s;
    EXPECT_EQ(modeler_.CopyAcousticScene(id, &s), QNResult_Ok);
    return s.changed;
  }
  // Resets the mark, so that one seen afterwards comes from the call under test.
  void ClearChanged(uint64_t id) {
    ASSERT_EQ(modeler_.WithAcousticScene(id, [](AcousticScene& s) { s.changed = false; }), QNResult_Ok);
  }
  Bytes Serialized() {
    // SerializeMap appends to its output, so a fresh buffer is needed to get the map alone.
    Bytes out;
    EXPECT_EQ(modeler_.SerializeMap(&out), QNResult_Ok);
    return out;
  }
  // A map already in place, to show that a refused map changes none of it.
  void ApplyBaseline() {
    // The refused maps use neither key 100 nor key 200, so a feature or region wrongly taken from
    // one of them would add an entry and show in the serialised bytes.
    Bytes b = MapBytes({VoxelBytes(SampleVoxel(1)), VoxelBytes(SampleVoxel(2))},
                       {FeatureEntryBytes(100, SampleFeature(1))}, {RegionEntryBytes(200, SampleRegion(1))});
    ASSERT_EQ(modeler_.SetAcousticMap(b), QNResult_Ok);
    ASSERT_TRUE(b.empty());
    g_log.clear();
  }

  // Declared before modeler_, because members are initialised in declaration order and the modeler
  // is built from this. The third value is the diffusion zone mode; at 0 a new map would mark no
  // scene.
  FeatureConfiguration config_{1, 1, 1, 8};
  AcousticModeler modeler_{config_};
};

// ---- Layout --------------------------------------------------------------------

TEST_F(AcousticMapTest, RecordSizesOfTheFormat) {
  EXPECT_EQ(kMapVoxelRecordSize, 80u);
  // An entry is an 8-byte identifier plus the record image: 8 + 168 = 176 here and 8 + 140 = 148
  // for a region.
  EXPECT_EQ(kMapFeatureEntrySize, 176u);
  EXPECT_EQ(kMapRegionEntrySize, 148u);
  MapVoxel v;
  AcousticFeature f;
  AcousticRegion r;
  EXPECT_EQ(Serializable<MapVoxel>(v).GetDataSize(), 80u);
  EXPECT_EQ(Serializable<AcousticFeature>(f).GetDataSize(), 168u);
  EXPECT_EQ(Serializable<AcousticRegion>(r).GetDataSize(), 140u);
  std::vector<MapVoxel> voxels(3);
  std::unordered_map<uint64_t, AcousticFeature> features{{1, f}, {2, f}};
  std::unordered_map<uint64_t, AcousticRegion> regions{{1, r}, {2, r}, {3, r}, {4, r}};
  EXPECT_EQ(SerialVector<MapVoxel>(voxels).GetDataSize(), 4u + 80 * 3);
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments. Two features come to 4 + 352 = 356 bytes.
  EXPECT_EQ((SerialUnorderedMap<uint64_t, AcousticFeature>(features).GetDataSize()), 4u + 176 * 2);
  EXPECT_EQ((SerialUnorderedMap<uint64_t, AcousticRegion>(regions).GetDataSize()), 4u + 148 * 4);
}

TEST_F(AcousticMapTest, ReadsEveryFieldAtItsOffset) {
  // Both identifiers use their upper 32 bits, so a key cut down to 32 bits would not be found
  // below.
  const Bytes in = MapBytes({VoxelBytes(SampleVoxel(4))}, {FeatureEntryBytes(0x1234567890ABCDEFull, SampleFeature(5))},
                            {RegionEntryBytes(0xFEDCBA0987654321ull, SampleRegion(6))});
  ASSERT_EQ(in.size(), 12u + 80 + 176 + 148);
  // SetAcousticMap removes what it has read from the vector it is given, so it works on a copy.
  Bytes bytes = in;
  ASSERT_EQ(modeler_.SetAcousticMap(bytes), QNResult_Ok);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(g_log.empty());
  const AcousticMap map = Map();
  ASSERT_EQ(map.voxels.size(), 1u);
  ExpectSameVoxel(SampleVoxel(4), map.voxels[0]);
  ASSERT_EQ(map.features.count(0x1234567890ABCDEFull), 1u);
  ExpectSameFeature(SampleFeature(5), map.features.at(0x1234567890ABCDEFull));
  ASSERT_EQ(map.regions.count(0xFEDCBA0987654321ull), 1u);
  ExpectSameRegion(SampleRegion(6), map.regions.at(0xFEDCBA0987654321ull));
}

TEST_F(AcousticMapTest, RoundTripIsByteExactWithReservedBytesKept) {
  // One voxel, one feature, one region: 4 + 80 + 4 + 176 + 4 + 148 = 416 bytes.
  const Bytes in = MapBytes({VoxelBytes(SampleVoxel(7))}, {FeatureEntryBytes(44, SampleFeature(8))},
                            {RegionEntryBytes(45, SampleRegion(9))});
  Bytes bytes = in;
  ASSERT_EQ(modeler_.SetAcousticMap(bytes), QNResult_Ok);
  const Bytes out = Serialized();
  ASSERT_EQ(out.size(), 416u);
  EXPECT_EQ(out, in) << "the reserved voxel bytes, every field and zero padding come back as they went in";

  // Read back into an empty copy: the same fields again.
  AcousticModeler other(config_);
  Bytes again = out;
  ASSERT_EQ(other.DeserializeMap(&again), QNResult_Ok);
  Bytes out2;
  ASSERT_EQ(other.SerializeMap(&out2), QNResult_Ok);
  EXPECT_EQ(out2, in);
}

TEST_F(AcousticMapTest, RoundTripOfManyEntriesIgnoresTheirOrder) {
  std::vector<Bytes> voxels, features, regions;
  for (int i = 0; i < 5; ++i) voxels.push_back(VoxelBytes(SampleVoxel(static_cast<float>(i))));
  for (int i = 0; i < 7; ++i) features.push_back(FeatureEntryBytes(1000 + 8 * i + 4, SampleFeature(static_cast<float>(i))));
  for (int i = 0; i < 6; ++i) regions.push_back(RegionEntryBytes(2000 + 8 * i + 2, SampleRegion(static_cast<float>(i))));
  const Bytes in = MapBytes(voxels, features, regions);
  Bytes bytes = in;
  ASSERT_EQ(modeler_.SetAcousticMap(bytes), QNResult_Ok);
  const Bytes out = Serialized();
  // Both sides hold 12 + 400 + 1232 + 888 = 2532 bytes. This is checked with a fatal assertion, so
  // that the ranges taken from out below stay within it.
  ASSERT_EQ(out.size(), in.size());
  // Voxels keep their order; feature and region entries may come in any order.
  const size_t voxelEnd = 4 + 80 * 5;
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + voxelEnd, out.begin()));
  // Cuts a section into its entries and sorts them as byte strings, so two sections match when
  // they hold the same entries in a different order. The start has to lie just past the section's
  // count.
  auto entries = [](const Bytes& b, size_t start, size_t count, size_t size) {
    std::vector<Bytes> e;
    for (size_t i = 0; i < count; ++i) e.emplace_back(b.begin() + start + i * size, b.begin() + start + (i + 1) * size);
    std::sort(e.begin(), e.end());
    return e;
  };
  EXPECT_EQ(entries(out, voxelEnd + 4, 7, 176), entries(in, voxelEnd + 4, 7, 176));
  // 404 + 4 + 1232 + 4 = 1644, which skips the voxels, the feature count, the seven feature
  // entries and the region count.
  const size_t regionStart = voxelEnd + 4 + 176 * 7 + 4;
  EXPECT_EQ(entries(out, regionStart, 6, 148), entries(in, regionStart, 6, 148));
}

TEST_F(AcousticMapTest, PaddingAndModeSlotAreIgnoredAndBoolsNormalised) {
  Bytes feature = FeatureEntryBytes(12, SampleFeature(3));
  const Bytes clean = feature;
  // Offsets are within the image, so 8 is added for the identifier. These are the three bytes
  // after each flag, the four before the mode slot and the last four of the record.
  for (size_t off : {45, 46, 47, 65, 66, 67, 85, 86, 87, 124, 125, 126, 127, 164, 165, 166, 167}) feature[8 + off] = 0xEE;
  for (size_t off = 128; off < 152; ++off) feature[8 + off] = static_cast<unsigned char>(off);  // a would-be list
  feature[8 + 44] = 0x02;  // any non-zero byte is true
  feature[8 + 64] = 0x00;
  feature[8 + 84] = 0xFF;
  Bytes region = RegionEntryBytes(13, SampleRegion(3));
  const Bytes cleanRegion = region;
  for (size_t off : {45, 46, 47, 85, 86, 87, 125, 126, 127}) region[8 + off] = 0x77;
  // Three different non-zero bytes, one of them with only the top bit set, must all read as true.
  region[8 + 44] = 0x80;
  region[8 + 84] = 0x01;
  region[8 + 124] = 0x10;

  Bytes bytes = MapBytes({}, {feature}, {region});
  ASSERT_EQ(modeler_.SetAcousticMap(bytes), QNResult_Ok);
  const AcousticMap map = Map();
  ExpectSameFeature(SampleFeature(3), map.features.at(12));
  EXPECT_TRUE(map.features.at(12).collisionSoundModes.empty());
  ExpectSameRegion(SampleRegion(3), map.regions.at(13));
  // Written back: flags as 0 or 1, padding and the mode slot as zeros.
  EXPECT_EQ(Serialized(), MapBytes({}, {clean}, {cleanRegion}));
}

TEST_F(AcousticMapTest, CodecsWriteTheSameBytesAsTheMap) {
  AcousticFeature f = SampleFeature(2);
  f.collisionSoundModes = {ResonantMode{0.5f, 440.0f, 0.25f}, ResonantMode{0.25f, 880.0f, 0.5f}};
  Bytes image;
  Serializable<AcousticFeature>(f).Serialize(&image);
  // The identifier does not matter, as the comparison skips the first 8 bytes: an image on its own
  // carries no key.
  const Bytes entry = FeatureEntryBytes(0, SampleFeature(2));
  EXPECT_EQ(image, Bytes(entry.begin() + 8, entry.end())) << "modes are not written: the slot is 24 zeros";

  std::unordered_map<uint64_t, AcousticRegion> regions{{77, SampleRegion(1)}};
  Bytes section;
  SerialUnorderedMap<uint64_t, AcousticRegion>(regions).Serialize(&section);
  Bytes expected;
  AppendU32(expected, 1);
  Append(expected, RegionEntryBytes(77, SampleRegion(1)));
  EXPECT_EQ(section, expected);
}

// ---- Sections one by one through the codec objects ------------------------------

TEST_F(AcousticMapTest, SectionCodecsTakeTheirBytesFromTheFront) {
  Bytes bytes = MapBytes({VoxelBytes(SampleVoxel(1)), VoxelBytes(SampleVoxel(2))},
                         {FeatureEntryBytes(9, SampleFeature(1))}, {RegionEntryBytes(10, SampleRegion(1))});
  // A stray byte behind the map, which has to be all that is left once each section has taken its
  // share.
  bytes.push_back(0x5A);
  // The first two containers start with contents, to tell replacing from merging: seven voxels
  // become two, while feature 3 stays beside the newly read 9.
  std::vector<MapVoxel> voxels(7);
  std::unordered_map<uint64_t, AcousticFeature> features{{3, AcousticFeature{}}};
  std::unordered_map<uint64_t, AcousticRegion> regions;
  ASSERT_TRUE(SerialVector<MapVoxel>(voxels).Deserialize(&bytes));
  EXPECT_EQ(voxels.size(), 2u) << "the list is replaced";
  // The voxel section of 4 + 2 * 80 = 164 bytes is gone, so the next codec finds the feature count
  // in front. The sections therefore have to be read in this order.
  EXPECT_EQ(bytes.size(), 4u + 176 + 4 + 148 + 1);
  ASSERT_TRUE((SerialUnorderedMap<uint64_t, AcousticFeature>(features).Deserialize(&bytes)));
  EXPECT_EQ(features.size(), 2u) << "entries are upserted, others kept";
  ASSERT_TRUE((SerialUnorderedMap<uint64_t, AcousticRegion>(regions).Deserialize(&bytes)));
  ASSERT_EQ(bytes, Bytes{0x5A});

  // A short section is refused whole: nothing read, nothing removed.
  Bytes shortSection;
  // Two entries would need 4 + 296 = 300 bytes, but only 152 are present. Not even the one
  // complete entry may be taken.
  AppendU32(shortSection, 2);
  Append(shortSection, RegionEntryBytes(11, SampleRegion(2)));
  const Bytes before = shortSection;
  EXPECT_FALSE((SerialUnorderedMap<uint64_t, AcousticRegion>(regions).Deserialize(&shortSection)));
  EXPECT_EQ(shortSection, before);
  EXPECT_EQ(regions.count(11), 0u);
  EXPECT_FALSE(SerialVector<MapVoxel>(voxels).Deserialize(nullptr));
}

// ---- Applying maps ---------------------------------------------------------------

TEST_F(AcousticMapTest, VoxelsAreReplacedFeaturesAndRegionsUpserted) {
  // Voxels carry no key to match old ones by, so each map brings the whole list. Features and
  // regions are matched by identifier: feature 20 is in both maps, feature 28 and region 30 only
  // in the first, region 38 only in the second.
  Bytes first = MapBytes({VoxelBytes(SampleVoxel(1)), VoxelBytes(SampleVoxel(2)), VoxelBytes(SampleVoxel(3))},
                         {FeatureEntryBytes(20, SampleFeature(1)), FeatureEntryBytes(28, SampleFeature(2))},
                         {RegionEntryBytes(30, SampleRegion(1))});
  ASSERT_EQ(modeler_.SetAcousticMap(first), QNResult_Ok);
  Bytes second = MapBytes({VoxelBytes(SampleVoxel(9))}, {FeatureEntryBytes(20, SampleFeature(9))},
                          {RegionEntryBytes(38, SampleRegion(9))});
  ASSERT_EQ(modeler_.SetAcousticMap(second), QNResult_Ok);
  AcousticMap map = Map();
  ASSERT_EQ(map.voxels.size(), 1u);
  ExpectSameVoxel(SampleVoxel(9), map.voxels[0]);
  ASSERT_EQ(map.features.size(), 2u);
  ExpectSameFeature(SampleFeature(9), map.features.at(20));  // replaced field by field
  ExpectSameFeature(SampleFeature(2), map.features.at(28));  // omitted later: kept
  ASSERT_EQ(map.regions.size(), 2u);
  ExpectSameRegion(SampleRegion(1), map.regions.at(30));
  ExpectSameRegion(SampleRegion(9), map.regions.at(38));

  // Three zero counts, the smallest complete map.
  Bytes empty(12, 0);
  ASSERT_EQ(modeler_.SetAcousticMap(empty), QNResult_Ok);
  EXPECT_TRUE(empty.empty());
  map = Map();
  EXPECT_TRUE(map.voxels.empty()) << "an empty voxel section empties the list";
  EXPECT_EQ(map.features.size(), 2u);
  EXPECT_EQ(map.regions.size(), 2u);
}

TEST_F(AcousticMapTest, AKeyTwiceInOneMapKeepsItsLastRecord) {
  // The two records under each key come from different seeds, so a reader that kept the first one
  // would be found out.
  Bytes b = MapBytes({}, {FeatureEntryBytes(5, SampleFeature(1)), FeatureEntryBytes(5, SampleFeature(2))},
                     {RegionEntryBytes(6, SampleRegion(1)), RegionEntryBytes(6, SampleRegion(2))});
  ASSERT_EQ(modeler_.SetAcousticMap(b), QNResult_Ok);
  const AcousticMap map = Map();
  ASSERT_EQ(map.features.size(), 1u);
  ExpectSameFeature(SampleFeature(2), map.features.at(5));
  ExpectSameRegion(SampleRegion(2), map.regions.at(6));
}

TEST_F(AcousticMapTest, TrailingBytesStayWithTheCaller) {
  Bytes b = MapBytes({VoxelBytes(SampleVoxel(1))}, {}, {});
  // Thirteen bytes would be enough for another three counts, so this also shows that one call
  // reads one map and stops.
  const Bytes tail = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  Append(b, tail);
  ASSERT_EQ(modeler_.SetAcousticMap(b), QNResult_Ok);
  EXPECT_EQ(b, tail);
  Bytes c = MapBytes({}, {}, {});
  Append(c, tail);
  ASSERT_EQ(modeler_.DeserializeMap(&c), QNResult_Ok);
  EXPECT_EQ(c, tail);
}

TEST_F(AcousticMapTest, MapEnabledScenesAreMarkedEvenInsideABatch) {
  struct Case {
    uint32_t diffusionZoneMode;
    bool mapEnable;
    bool inUpdate;
    bool marked;
  };
  // The expected mark is a non-zero mode together with an enabled map; an open batch makes no
  // difference. Modes 2, 3 and 0xFFFFFFFF are there so that a check for mode 1 alone would fail.
  const Case cases[] = {
      {1, true, false, true},  {1, true, true, true},   {1, false, false, false}, {1, false, true, false},
      {2, true, true, true},   {3, true, false, true},  {0, true, false, false},  {0, true, true, false},
      {0, false, false, false}, {0xFFFFFFFFu, true, false, true},
  };
  for (const Case& c : cases) {
    const FeatureConfiguration config{1, 1, c.diffusionZoneMode, 8};
    AcousticModeler modeler(config);
    uint64_t id = 0;
    ASSERT_EQ(modeler.CreateAcousticScene(&id), QNResult_Ok);
    ASSERT_EQ(modeler.SetAcousticSceneMapEnable(id, c.mapEnable), QNResult_Ok);
    if (c.inUpdate) {
      ASSERT_EQ(modeler.BeginAcousticSceneUpdate(id), QNResult_Ok);
    }
    // Done after the setup calls, so that a mark they may have left is not mistaken for one made
    // by the map.
    for (uint64_t s : {kDefaultSceneID, id}) {
      modeler.WithAcousticScene(s, [](AcousticScene& scene) { scene.changed = false; });
    }
    // Even a map without records marks the scenes: what counts is that one was applied, not what
    // it holds.
    Bytes b(12, 0);
    ASSERT_EQ(modeler.SetAcousticMap(b), QNResult_Ok);
    AcousticScene scene;
    ASSERT_EQ(modeler.CopyAcousticScene(id, &scene), QNResult_Ok);
    EXPECT_EQ(scene.changed, c.marked) << "mode " << c.diffusionZoneMode << " enable " << c.mapEnable << " batch "
                                       << c.inUpdate;
    EXPECT_EQ(scene.inUpdate, c.inUpdate) << "the batch stays open";
    ASSERT_EQ(modeler.CopyAcousticScene(kDefaultSceneID, &scene), QNResult_Ok);
    EXPECT_FALSE(scene.changed) << "scene 0 has the map disabled";
  }
}

TEST_F(AcousticMapTest, DeserializeMapMarksNoScene) {
  // With the map enabled, this is a scene that SetAcousticMap would mark, so a mark that stays
  // away says something about DeserializeMap.
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(kDefaultSceneID, true), QNResult_Ok);
  ClearChanged(kDefaultSceneID);
  Bytes b = MapBytes({VoxelBytes(SampleVoxel(1))}, {}, {});
  ASSERT_EQ(modeler_.DeserializeMap(&b), QNResult_Ok);
  EXPECT_FALSE(Changed(kDefaultSceneID));
  EXPECT_EQ(Map().voxels.size(), 1u);
}

TEST_F(AcousticMapTest, MapInUseFollowsTheScenesSwitches) {
  // Starts as true, so the first check passes only if the call writes false.
  bool inUse = true;
  Bytes b = MapBytes({VoxelBytes(SampleVoxel(1))}, {}, {});
  ASSERT_EQ(modeler_.SetAcousticMap(b), QNResult_Ok);
  ASSERT_EQ(modeler_.IsAcousticMapInUse(&inUse), QNResult_Ok);
  EXPECT_FALSE(inUse) << "a map applied is not a map in use";
  uint64_t id = 0;
  ASSERT_EQ(modeler_.CreateAcousticScene(&id), QNResult_Ok);
  // One enabled scene is enough, although the default scene still has the map disabled.
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(id, true), QNResult_Ok);
  ASSERT_EQ(modeler_.IsAcousticMapInUse(&inUse), QNResult_Ok);
  EXPECT_TRUE(inUse);
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(id, false), QNResult_Ok);
  ASSERT_EQ(modeler_.IsAcousticMapInUse(&inUse), QNResult_Ok);
  EXPECT_FALSE(inUse);
  EXPECT_EQ(modeler_.IsAcousticMapInUse(nullptr), QNResult_InvalidParam);
}

TEST_F(AcousticMapTest, SerializeAppendsAndChecksItsOutput) {
  Bytes b = MapBytes({VoxelBytes(SampleVoxel(1))}, {}, {});
  const Bytes in = b;
  ASSERT_EQ(modeler_.SetAcousticMap(b), QNResult_Ok);
  // Bytes already in the output must stay in front, with the map added behind them.
  Bytes out = {0xAB, 0xCD};
  ASSERT_EQ(modeler_.SerializeMap(&out), QNResult_Ok);
  Bytes expected = {0xAB, 0xCD};
  Append(expected, in);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(modeler_.SerializeMap(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(modeler_.DeserializeMap(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(modeler_.CopyAcousticMap(nullptr), QNResult_InvalidParam);

  // A modeler that was given no map still writes its three counts, so its output is itself a map
  // that can be read back.
  AcousticModeler empty(config_);
  Bytes zeros;
  ASSERT_EQ(empty.SerializeMap(&zeros), QNResult_Ok);
  EXPECT_EQ(zeros, Bytes(12, 0));
}

// ---- Refused maps -------------------------------------------------------------------

class RefusedMapTest : public AcousticMapTest {
 protected:
  // Applies bytes that must be refused and checks that nothing changed.
  void ExpectDropped(Bytes bytes, const std::string& what) {
    SCOPED_TRACE(what);
    // The default scene needs the map enabled, otherwise its missing mark would prove nothing.
    ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(kDefaultSceneID, true), QNResult_Ok);
    ClearChanged(kDefaultSceneID);
    const Bytes mapBefore = Serialized();
    const Bytes in = bytes;
    g_log.clear();
    // The two entry points refuse the same bytes but report it differently: SetAcousticMap returns
    // Ok and leaves the log line as the only sign, while DeserializeMap returns InvalidParam.
    // Neither may consume any of the input.
    EXPECT_EQ(modeler_.SetAcousticMap(bytes), QNResult_Ok) << "success, so the gateway does not refetch";
    EXPECT_EQ(bytes, in) << "a dropped map leaves the caller's bytes";
    EXPECT_EQ(Serialized(), mapBefore) << "nothing of a dropped map is applied";
    EXPECT_FALSE(Changed(kDefaultSceneID)) << "no scene marked";
    // Fatal, because the next lines index the first entry.
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].level, 1);
    // rfind with start 0 can match only at the beginning, so this tests the prefix and leaves the
    // rest of the text free to vary.
    EXPECT_EQ(g_log[0].text.rfind("AcousticModeler::SetAcousticMap: acoustic map of ", 0), 0u) << g_log[0].text;

    g_log.clear();
    Bytes again = in;
    EXPECT_EQ(modeler_.DeserializeMap(&again), QNResult_InvalidParam) << "loading reports the refusal";
    EXPECT_EQ(again, in);
    EXPECT_EQ(Serialized(), mapBefore);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].level, 1);
  }
};

TEST_F(RefusedMapTest, EveryShortPrefixIsDroppedWhole) {
  ApplyBaseline();
  const Bytes full = MapBytes({VoxelBytes(SampleVoxel(5)), VoxelBytes(SampleVoxel(6))},
                              {FeatureEntryBytes(300, SampleFeature(5)), FeatureEntryBytes(308, SampleFeature(6))},
                              {RegionEntryBytes(400, SampleRegion(5)), RegionEntryBytes(408, SampleRegion(6))});
  // The full map is 12 + 160 + 352 + 296 = 820 bytes, so lengths 0 to 819 are tried. They include
  // the empty buffer and cuts that fall exactly between sections, such as 164, right after the
  // voxels.
  for (size_t n = 0; n < full.size(); ++n) {
    ExpectDropped(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), "prefix " + std::to_string(n));
    // A fatal failure inside ExpectDropped leaves only that function, so the loop has to look for
    // it; otherwise hundreds of further prefixes could report the same error.
    if (HasFatalFailure()) return;
  }
}

TEST_F(RefusedMapTest, CountsThatWouldWrapA32BitProductAreRefused) {
  ApplyBaseline();
  // count x record size wraps to a small number in 32 bits; that many bytes follow.
  struct Case {
    const char* what;
    uint32_t count;
    size_t recordSize;
    int section;
  };
  const Case cases[] = {
      {"voxels", 53687092u, 80, 0},      // 80 x count = 2^32 + 64
      {"features", 24403224u, 176, 1},   // 176 x count = 2^32 + 128
      {"regions", 29020050u, 148, 2},    // 148 x count = 2^32 + 104
      {"voxels all ones", 0xFFFFFFFFu, 80, 0},
  };
  for (const Case& c : cases) {
    // Unsigned arithmetic wraps by definition: 53687092 * 80 = 4294967360, and taking off 2^32 =
    // 4294967296 leaves 64. A size check done in 32 bits would ask for just those 64 bytes and
    // find them.
    const uint32_t wrapped = static_cast<uint32_t>(c.count * static_cast<uint32_t>(c.recordSize));
    Bytes b;
    // Empty sections in front, so the reader gets as far as the false count before it finds
    // anything to refuse.
    for (int s = 0; s < c.section; ++s) AppendU32(b, 0);
    AppendU32(b, c.count);
    // For a count of all ones the product wraps to 2^32 - 80, so the filler is capped at 4096
    // bytes. In the first case the 8 extra bytes can pass for the feature and region counts, which
    // leaves the voxel count as the only thing wrong.
    b.resize(b.size() + std::min<size_t>(wrapped, 4096) + 8, 0);
    ExpectDropped(b, c.what);
  }
}

TEST_F(RefusedMapTest, UnusableValuesDropTheWholeMap) {
  ApplyBaseline();
  struct Case {
    const char* what;
    int section;  // 0 voxel, 1 feature, 2 region
    size_t offset;  // within the record image
    float value;
  };
  // Offsets match the byte builders: the reverb hf level, for instance, is at 40 + 12 = 52.
  // Non-finite floats are refused in all three kinds of record. The decay time must also be above
  // zero, which -0 is not, and the ratios must not be too small: 0.0199 is refused, while the
  // sample's 0.55 passes.
  const Case floats[] = {
      {"voxel position NaN", 0, 8, kNaN},
      {"voxel position z inf", 0, 16, kInf},
      {"voxel dispersion gain -inf", 0, 20, -kInf},
      {"voxel dispersion preDelay NaN", 0, 36, kNaN},
      {"voxel reverb hf NaN", 0, 52, kNaN},
      {"voxel reverb preDelay inf", 0, 56, kInf},
      {"voxel decay time 0", 0, 60, 0.0f},
      {"voxel decay time -0", 0, 60, -0.0f},
      {"voxel decay time negative", 0, 60, -1.0f},
      {"voxel decay time NaN", 0, 60, kNaN},
      {"voxel LF ratio 0", 0, 64, 0.0f},
      {"voxel LF ratio negative", 0, 64, -0.5f},
      {"voxel HF ratio 0", 0, 68, 0.0f},
      {"voxel HF ratio inf", 0, 68, kInf},
      {"voxel LF ratio too small for a finite band decay", 0, 64, 0.005f},
      {"voxel HF ratio just below the usable minimum", 0, 68, 0.0199f},
      {"feature rotation w NaN", 1, 16, kNaN},
      {"feature position inf", 1, 20, kInf},
      {"feature dimension NaN", 1, 40, kNaN},
      {"feature transmission NaN", 1, 48, kNaN},
      {"feature reflectivity inf", 1, 80, kInf},
      {"feature collision mutation NaN", 1, 88, kNaN},
      {"feature material inf", 1, 120, kInf},
      {"feature size NaN", 1, 160, kNaN},
      {"region rotation NaN", 2, 4, kNaN},
      {"region transmission inf", 2, 60, kInf},
      {"region transmission mutation NaN", 2, 64, kNaN},
      {"region transmission amount NaN", 2, 80, kNaN},
      {"region reflectivity -inf", 2, 88, -kInf},
      {"region reflectivity mutation NaN", 2, 116, kNaN},
      {"region reflectivity amount inf", 2, 120, kInf},
      {"region collision mutation NaN", 2, 136, kNaN},
  };
  // Takes a raw pointer and a width, so that floats and the integer primitive go through the same
  // code.
  auto build = [](int section, size_t offset, const void* value, size_t width) {
    // The bad record comes second, after a good one of its kind.
    std::vector<Bytes> v = {VoxelBytes(SampleVoxel(1)), VoxelBytes(SampleVoxel(2))};
    std::vector<Bytes> f = {FeatureEntryBytes(1, SampleFeature(1)), FeatureEntryBytes(2, SampleFeature(2))};
    std::vector<Bytes> r = {RegionEntryBytes(1, SampleRegion(1)), RegionEntryBytes(2, SampleRegion(2))};
    // By the time the reader meets this record it has already seen a good one, which must not end
    // up in the map either. A reader that stored records as it went would fail here.
    Bytes& rec = section == 0 ? v[1] : section == 1 ? f[1] : r[1];
    // Features and regions have their identifier in front of the image; voxels do not.
    const size_t base = section == 0 ? 0 : 8;
    std::memcpy(&rec[base + offset], value, width);
    return MapBytes(v, f, r);
  };
  for (const Case& c : floats) ExpectDropped(build(c.section, c.offset, &c.value, 4), c.what);
  // The primitive is at offset 0 of both images. Values above the range, below zero and at both
  // ends of 32 bits are tried, so a check of one side only would be caught.
  for (int32_t primitive : {6, 7, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    ExpectDropped(build(1, 0, &primitive, 4), "feature primitive " + std::to_string(primitive));
    ExpectDropped(build(2, 0, &primitive, 4), "region primitive " + std::to_string(primitive));
  }
}

TEST_F(AcousticMapTest, OtherValuesAreTakenAsTheyCome) {
  // The scene setters' ranges do not bind the platform's map.
  MapVoxel v = SampleVoxel(1);
  // Negative gains and gains far above 1 pass, because they are finite.
  v.dispersion.gain = {100.0f, -3.0f, 0.0f, 50.0f};
  v.dispersion.preDelay = -0.5f;
  v.reverb.preDelay = 0.0f;
  // The smallest positive float. Zero is refused, so this sits right at the edge of what is taken.
  v.reverb.decayTime = std::numeric_limits<float>::denorm_min();
  v.reverb.decayTimeLFRatio = 1000.0f;
  // Close to the float maximum of about 3.4e38, yet still finite.
  v.position = {-3.0e38f, 3.0e38f, 0.0f};
  AcousticFeature f = SampleFeature(1);
  f.geometry.primitive = GeometryPrimitive::Box;
  // Neither a rotation of length zero nor dimensions of zero or below are refused, so code that
  // uses the map has to cope with both.
  f.geometry.transform.rotation = {0, 0, 0, 0};
  f.geometry.Dimensions = {0.0f, -1.0f, 0.0f};
  f.transmission = {5.0f, -1.0f, 9.0f, 0.0f};
  AcousticRegion r = SampleRegion(1);
  r.geometry.primitive = GeometryPrimitive::Capsule;
  r.transmissionMutationAmount = 17.0f;
  Bytes b = MapBytes({VoxelBytes(v)}, {FeatureEntryBytes(1, f)}, {RegionEntryBytes(2, r)});
  ASSERT_EQ(modeler_.SetAcousticMap(b), QNResult_Ok);
  EXPECT_TRUE(g_log.empty());
  const AcousticMap map = Map();
  ASSERT_EQ(map.voxels.size(), 1u);
  ExpectSameVoxel(v, map.voxels[0]);
  ExpectSameFeature(f, map.features.at(1));
  ExpectSameRegion(r, map.regions.at(2));
}

TEST_F(AcousticMapTest, FuzzSeedsAreValidMaps) {
  // The fuzz target's seeds are written by a generator of their own; each must
  // be read whole (only the seed with a tail leaves bytes behind) and unrefused.
  const char* root = std::getenv("KIV_SOURCE_DIR");
  // Without the variable there is no path to the seeds, so the test is skipped instead of failed.
  if (root == nullptr) GTEST_SKIP() << "KIV_SOURCE_DIR not set (run through ctest)";
  const std::filesystem::path dir = std::filesystem::path(root) / "fuzz" / "corpus" / "acoustic_map";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator stop the line from being parsed as a
    // function declaration.
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const bool hasTail = entry.path().filename() == "with_trailing_bytes.bin";
    // A fresh modeler for each seed, so that none is read on top of another.
    AcousticModeler modeler(config_);
    g_log.clear();
    ASSERT_EQ(modeler.SetAcousticMap(bytes), QNResult_Ok);
    EXPECT_TRUE(g_log.empty()) << entry.path();
    EXPECT_EQ(bytes.size(), hasTail ? 4u : 0u) << entry.path();
    ++seeds;
  }
  // Guards against a directory with few or no files, where the loop would pass without proving
  // much.
  EXPECT_GE(seeds, 5);
}

}  // namespace
