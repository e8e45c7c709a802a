/*
 * Pins the values that the acoustic element records and named constants hold when nothing has been
 * set, and how an element id yields its kind. The Expect helpers each compare one small value type
 * field by field, and the tests combine them to cover the larger records that embed those types.
 * Expected numbers are written out as literals instead of being read from the library's constants,
 * so a changed default fails here rather than moving both sides of the comparison. No state is
 * shared between tests, so they can run in any order.
 */
#include "acoustics/acoustic_elements.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <string>

namespace {
using namespace Ondrel::KIV3;

// Plain aggregate, so a table row or call can give a level as a braced list. Values are matched by
// position: in {0.2f, 0.8f, 0.3f, 0.1f} the overall gain comes first, then low, mid and high.
struct Level4 {
  float gain, lf, mf, hf;
};

// Compares exactly, with no tolerance, which works because a default should be the same float
// literal as the one expected. The checks are non-fatal, so one run reports every field that
// differs, labelled with what.
void ExpectLevel(const std::string& what, const MultibandLevel& l, Level4 e) {
  EXPECT_EQ(l.gain, e.gain) << what;
  EXPECT_EQ(l.lf, e.lf) << what;
  EXPECT_EQ(l.mf, e.mf) << what;
  EXPECT_EQ(l.hf, e.hf) << what;
}

void ExpectVec(const std::string& what, const QNVec3f& v, float x, float y, float z) {
  EXPECT_EQ(v.x, x) << what;
  EXPECT_EQ(v.y, y) << what;
  EXPECT_EQ(v.z, z) << what;
}

void ExpectDefaultGeometry(const std::string& what, const AcousticGeometry& g) {
  EXPECT_EQ(g.primitive, GeometryPrimitive::Box) << what;
  EXPECT_EQ(g.transform.rotation.x, 0.0f) << what;
  EXPECT_EQ(g.transform.rotation.y, 0.0f) << what;
  EXPECT_EQ(g.transform.rotation.z, 0.0f) << what;
  // Identity rotation needs w = 1; a transform that was merely zero-filled would fail here.
  EXPECT_EQ(g.transform.rotation.w, 1.0f) << what;
  ExpectVec(what + " position", g.transform.position, 0, 0, 0);
  ExpectVec(what + " dimensions", g.Dimensions, 1, 1, 1);
}

void ExpectDefaultMutation(const std::string& what, const ResonanceMutation& m) {
  EXPECT_EQ(m.factors[0], 1.0f) << what;
  EXPECT_EQ(m.factors[1], 1.0f) << what;
  EXPECT_EQ(m.factors[2], 1.0f) << what;
}

void ExpectDefaultMaterial(const std::string& what, const MaterialProperties& m) {
  // Bit patterns avoid any doubt about decimal rounding for the fourth factor, roughly 0.0396.
  // They also tell 0.0 from -0.0, which a float comparison treats as equal.
  const uint32_t bits[6] = {0x3F400000u, 0x3F400000u, 0x3E800000u, 0x3D22443Au, 0u, 0u};  // 0.75 0.75 0.25 ... 0 0
  for (int i = 0; i < 6; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(m.factors[i]), bits[i]) << what << " factor " << i;
}

TEST(AcousticElementRecords, SolidElementDefaults) {
  // A const object with no initializer compiles only if its type has a default constructor of its
  // own or initializers for its members, so these declarations also guard against a plain field
  // left unset.
  const AcousticBody body;
  const AcousticFeature feature;
  const AcousticTile tile;
  const AcousticRegion region;

  ExpectDefaultGeometry("body", body.geometry);
  ExpectDefaultGeometry("feature", feature.geometry);
  ExpectDefaultGeometry("tile", tile.geometry);
  ExpectDefaultGeometry("region", region.geometry);

  // Holds a pointer, not a copy, so the records must outlive the table; here both are locals of
  // the same test.
  struct LevelCase {
    const char* what;
    const MultibandLevel* level;
    Level4 expected;
  };
  const LevelCase levels[] = {
      {"body transmission", &body.transmission, {0.2f, 0.8f, 0.3f, 0.1f}},
      {"body reflectivity", &body.reflectivity, {0.75f, 1.0f, 0.5f, 0.25f}},
      {"feature transmission", &feature.transmission, {0.2f, 0.8f, 0.3f, 0.1f}},
      {"feature reflectivity", &feature.reflectivity, {0.75f, 1.0f, 0.5f, 0.25f}},
      {"tile transmission", &tile.transmission, {0.2f, 0.8f, 0.3f, 0.1f}},
      {"region transmission multiplier", &region.transmission, {1, 1, 1, 1}},
      {"region transmission mutation", &region.transmissionMutation, {0.2f, 0.8f, 0.3f, 0.1f}},
      {"region reflectivity multiplier", &region.reflectivity, {1, 1, 1, 1}},
      {"region reflectivity mutation", &region.reflectivityMutation, {0.75f, 1.0f, 0.5f, 0.25f}},
  };
  for (const LevelCase& c : levels) ExpectLevel(c.what, *c.level, c.expected);

  struct FlagCase {
    const char* what;
    bool value;
  };
  const FlagCase flags[] = {
      {"body transmissionActive", body.transmissionActive},
      {"body reflectivityActive", body.reflectivityActive},
      {"body collisionSoundActive", body.collisionSoundActive},
      {"tile transmissionActive", tile.transmissionActive},
      {"tile collisionSoundActive", tile.collisionSoundActive},
      {"region transmissionActive", region.transmissionActive},
      {"region reflectivityActive", region.reflectivityActive},
      {"region collisionSoundActive", region.collisionSoundActive},
  };
  for (const FlagCase& c : flags) EXPECT_FALSE(c.value) << c.what;

  // The mutation levels checked above start at non-neutral values, while their amounts start at 0
  // and the multipliers at 1.
  EXPECT_EQ(region.transmissionMutationAmount, 0.0f);
  EXPECT_EQ(region.reflectivityMutationAmount, 0.0f);

  ExpectDefaultMutation("body", body.collisionSoundMutation);
  ExpectDefaultMutation("tile", tile.collisionSoundMutation);
  ExpectDefaultMutation("region", region.collisionSoundMutation);
  ExpectDefaultMaterial("body", body.collisionSoundMaterial);
  ExpectDefaultMaterial("tile", tile.collisionSoundMaterial);
  EXPECT_TRUE(body.collisionSoundModes.empty());
  EXPECT_TRUE(tile.collisionSoundModes.empty());
  ExpectVec("body size", body.collisionSoundSize, 1, 1, 1);
  ExpectVec("tile size", tile.collisionSoundSize, 1, 1, 1);
  // A tile carries a collision primitive and dimensions of its own besides its geometry, so the
  // geometry helper does not cover them.
  EXPECT_EQ(tile.collisionSoundPrimitive, GeometryPrimitive::Box);
  ExpectVec("tile collision dimensions", tile.collisionSoundDimensions, 1, 1, 1);
}

TEST(AcousticElementRecords, RoomAndBrickDefaults) {
  const AcousticRoom room;
  ExpectDefaultGeometry("room", room.geometry);
  ExpectLevel("room dispersion gain", room.dispersion.gain, {0.25f, 1, 1, 1});
  EXPECT_EQ(room.dispersion.preDelay, 0.01f);
  // Not the 0.01 the defaults would give: it is only computed when dispersion or reverb is set.
  EXPECT_EQ(room.effectiveDispersionPreDelay, 0.0f);
  ExpectLevel("room reverb gain", room.reverb.gain, {0.16f, 1, 1, 1});
  EXPECT_EQ(room.reverb.preDelay, 0.03f);
  EXPECT_EQ(room.reverb.decayTime, 0.7f);
  EXPECT_EQ(room.reverb.decayTimeLFRatio, 1.0f);
  EXPECT_EQ(room.reverb.decayTimeHFRatio, 0.6f);
  ExpectLevel("reverb crossfeed out", room.reverbCrossfeedOutput, {0.3f, 1.0f, 0.5f, 0.25f});
  ExpectLevel("reverb crossfeed in", room.reverbCrossfeedInput, {1, 1, 1, 1});
  ExpectLevel("window crossfeed out", room.windowCrossfeedOutput, {0.3f, 1.0f, 0.5f, 0.25f});
  ExpectLevel("window crossfeed in", room.windowCrossfeedInput, {1, 1, 1, 1});
  EXPECT_TRUE(room.partnerCrossfeeds.empty());

  const AcousticBrick brick;
  // The cast pins the numeric value of the default type, not just its enumerator name.
  EXPECT_EQ(static_cast<int32_t>(brick.brickType), 0);
  ExpectDefaultGeometry("brick", brick.geometry);
  // An unset room reference has all 64 bits set. Its low three bits are 7, which the kind test
  // below expects to be no known element type, so it cannot be taken for a room.
  EXPECT_EQ(brick.roomA, ~uint64_t{0});
  EXPECT_EQ(brick.roomB, ~uint64_t{0});
}

TEST(AcousticElementRecords, CollisionSoundRecordDefaults) {
  const ResonantMode mode;
  // Compared as bits to require exactly 2^-126, the smallest positive normal float. A zeroed mode
  // would fail, as would any nearby tiny value.
  EXPECT_EQ(std::bit_cast<uint32_t>(mode.amplitude), 0x00800000u);  // FLT_MIN
  EXPECT_EQ(std::bit_cast<uint32_t>(mode.frequency), 0x00800000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(mode.damping), 0x00800000u);

  // Empty braces would zero any member lacking an initializer, so the expected ones and material
  // factors must come from the types themselves.
  ExpectDefaultMutation("mutation", ResonanceMutation{});
  ExpectDefaultMaterial("material", MaterialProperties{});

  const ResonatorProperties resonator;
  ExpectDefaultGeometry("resonator", resonator.geometry);
  ExpectDefaultMutation("resonator", resonator.mutation);
  ExpectDefaultMaterial("resonator", resonator.material);
  EXPECT_TRUE(resonator.modes.empty());
  ExpectVec("resonance size", resonator.resonanceSize, 1, 1, 1);
}

TEST(AcousticElementRecords, MapVoxelDefaults) {
  const MapVoxel voxel;
  for (uint8_t b : voxel.reserved0) EXPECT_EQ(b, 0);
  for (uint8_t b : voxel.reserved1) EXPECT_EQ(b, 0);
  ExpectVec("position", voxel.position, 0, 0, 0);
  // The voxel's dispersion and reverb are expected to match the room's, but the numbers are
  // repeated here, so a deliberate change of default has to be made in both tests.
  ExpectLevel("dispersion gain", voxel.dispersion.gain, {0.25f, 1, 1, 1});
  EXPECT_EQ(voxel.dispersion.preDelay, 0.01f);
  ExpectLevel("reverb gain", voxel.reverb.gain, {0.16f, 1, 1, 1});
  EXPECT_EQ(voxel.reverb.preDelay, 0.03f);
  EXPECT_EQ(voxel.reverb.decayTime, 0.7f);
  EXPECT_EQ(voxel.reverb.decayTimeLFRatio, 1.0f);
  EXPECT_EQ(voxel.reverb.decayTimeHFRatio, 0.6f);

  const AcousticMap map;
  EXPECT_TRUE(map.voxels.empty());
  EXPECT_TRUE(map.features.empty());
  EXPECT_TRUE(map.regions.empty());
}

TEST(AcousticElementRecords, NamedConstants) {
  ExpectLevel("kTransmissionDefault", kTransmissionDefault, {0.2f, 0.8f, 0.3f, 0.1f});
  ExpectLevel("kReflectivityDefault", kReflectivityDefault, {0.75f, 1.0f, 0.5f, 0.25f});
  ExpectLevel("kDefaultCrossfeedOutputScaling", kDefaultCrossfeedOutputScaling, {0.3f, 1.0f, 0.5f, 0.25f});
  ExpectLevel("kDefaultCrossfeedInputScaling", kDefaultCrossfeedInputScaling, {1, 1, 1, 1});
  EXPECT_EQ(kIdentityQuaternion.x, 0.0f);
  EXPECT_EQ(kIdentityQuaternion.y, 0.0f);
  EXPECT_EQ(kIdentityQuaternion.z, 0.0f);
  EXPECT_EQ(kIdentityQuaternion.w, 1.0f);
}

// The kind is the id's low three bits, and the rest of the id must not affect it. For example 27
// is 24 + 3 and gives kind 3, while 56 is a multiple of 8 and gives 0. Kinds 1 to 6 are known; 0
// and 7 are not.
TEST(AcousticElementRecords, KindFromLowThreeBits) {
  struct Case {
    uint64_t id;
    int32_t kind;
    bool known;
  };
  // The last two rows set the top bit, which catches signed arithmetic: a signed remainder by 8
  // would give -1 for all ones and -3 for 2^63 + 5, instead of 7 and 5.
  const Case cases[] = {
      {8 + 1, 1, true},       {16 + 2, 2, true},       {24 + 3, 3, true},   {32 + 4, 4, true},
      {40 + 5, 5, true},      {48 + 6, 6, true},       {56, 0, false},      {63, 7, false},
      {0, 0, false},          {7, 7, false},           {~uint64_t{0}, 7, false},
      {(uint64_t{1} << 63) + 5, 5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(ElementTypeOfId(c.id)), c.kind) << c.id;
    EXPECT_EQ(IsKnownElementType(ElementTypeOfId(c.id)), c.known) << c.id;
  }
  // Rooms are kind 5: 13 is 8 + 5 and qualifies, while 17 is 16 + 1 and has kind 1.
  EXPECT_TRUE(IsRoomId(13));
  EXPECT_FALSE(IsRoomId(17));
  EXPECT_FALSE(IsRoomId(kNoRoomID));
}

}  // namespace
