#pragma once
// Records of the elements that make up an acoustic scene (bodies, regions,
// tiles, features, rooms, bricks), their geometry and collision-sound data,
// the voxels of the platform's acoustic map, and the map itself.
//
// Records hold plain values and start at their defaults; valid ranges are
// enforced by the setters, not by the records.
#include <array>
#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/pose_types.h"
#include "core/vec3.h"

namespace Ondrel::KIV3 {

// Four-band levels in the order gain, lf, mf, hf.
inline constexpr MultibandLevel kTransmissionDefault{0.2f, 0.8f, 0.3f, 0.1f};
inline constexpr MultibandLevel kReflectivityDefault{0.75f, 1.0f, 0.5f, 0.25f};
inline constexpr MultibandLevel kDefaultCrossfeedOutputScaling{0.3f, 1.0f, 0.5f, 0.25f};
inline constexpr MultibandLevel kDefaultCrossfeedInputScaling{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr MultibandLevel kUnityLevel{1.0f, 1.0f, 1.0f, 1.0f};
inline constexpr QNQuaternionf kIdentityQuaternion{0.0f, 0.0f, 0.0f, 1.0f};

// The kind of an element. It also sits in the low three bits of every element
// identifier; 0 and 7 there name no kind.
enum class AcousticElementType : int32_t {
  Body = 1,
  Region = 2,
  Tile = 3,
  Feature = 4,
  Room = 5,
  Brick = 6,
};
static_assert(sizeof(AcousticElementType) == 4);

inline constexpr uint64_t kElementTypeMask = 7;
// Step of the element identifier counter; keeps the low three bits free for the kind.
inline constexpr uint64_t kElementIdStep = 8;

// The kind bits of an element identifier (not necessarily a known kind).
constexpr AcousticElementType ElementTypeOfId(uint64_t elementId) {
  return static_cast<AcousticElementType>(static_cast<int32_t>(elementId & kElementTypeMask));
}
constexpr bool IsKnownElementType(AcousticElementType type) {
  const int32_t t = static_cast<int32_t>(type);
  return t >= 1 && t <= 6;
}
constexpr bool IsRoomId(uint64_t id) { return ElementTypeOfId(id) == AcousticElementType::Room; }

// Shape of an element's geometry. Stored as a signed 32-bit value; the setters
// reject values above Capsule, the map reader anything outside Box..Capsule.
enum class GeometryPrimitive : int32_t {
  Box = 0,
  Plate = 1,
  Sphere = 2,
  Cylinder = 3,
  CircularPlate = 4,
  Capsule = 5,
};
static_assert(sizeof(GeometryPrimitive) == 4);
inline constexpr int32_t kLastGeometryPrimitive = static_cast<int32_t>(GeometryPrimitive::Capsule);

// An element's shape and its local frame in the world (metres).
struct AcousticGeometry {
  GeometryPrimitive primitive = GeometryPrimitive::Box;
  QNTransform transform{kIdentityQuaternion, QNVec3f{0.0f, 0.0f, 0.0f}};
  QNVec3f Dimensions{1.0f, 1.0f, 1.0f};  // size along the local axes
};
static_assert(sizeof(AcousticGeometry) == 44);
static_assert(std::is_trivially_copyable_v<AcousticGeometry>);
static_assert(offsetof(AcousticGeometry, transform) == 4);
static_assert(offsetof(AcousticGeometry, Dimensions) == 32);

// One mode of a resonating object. Only the frequency (Hz) has a fixed
// meaning; the other two values are carried for the collision synthesizer.
struct ResonantMode {
  float amplitude = FLT_MIN;
  float frequency = FLT_MIN;
  float damping = FLT_MIN;
};
static_assert(sizeof(ResonantMode) == 12);
static_assert(std::is_trivially_copyable_v<ResonantMode>);

// Six material factors of a resonating object, each in [0, 1].
struct MaterialProperties {
  std::array<float, 6> factors{0.75f, 0.75f, 0.25f, std::bit_cast<float>(0x3D22443Au), 0.0f, 0.0f};
};
static_assert(sizeof(MaterialProperties) == 24);
static_assert(std::is_trivially_copyable_v<MaterialProperties>);

// Three factors that modify a resonator; a region's mutation multiplies, factor
// by factor, that of a resonator inside it.
struct ResonanceMutation {
  std::array<float, 3> factors{1.0f, 1.0f, 1.0f};
};
static_assert(sizeof(ResonanceMutation) == 12);
static_assert(std::is_trivially_copyable_v<ResonanceMutation>);

// One resonating object as the position query builds it and the collision
// synthesizer takes it.
struct ResonatorProperties {
  AcousticGeometry geometry;
  ResonanceMutation mutation;
  MaterialProperties material;
  std::vector<ResonantMode> modes;
  QNVec3f resonanceSize{1.0f, 1.0f, 1.0f};
};

// A solid object that lets sound through and reflects it. Scene bodies and
// features (which also come from the acoustic map) share this record; the map
// an element is kept in decides how it is used.
struct AcousticBody {
  AcousticGeometry geometry;
  bool transmissionActive = false;
  MultibandLevel transmission = kTransmissionDefault;  // each value in [0, 1]
  bool reflectivityActive = false;
  MultibandLevel reflectivity = kReflectivityDefault;  // each value in [0, 1]
  bool collisionSoundActive = false;
  ResonanceMutation collisionSoundMutation;
  MaterialProperties collisionSoundMaterial;
  std::vector<ResonantMode> collisionSoundModes;
  QNVec3f collisionSoundSize{1.0f, 1.0f, 1.0f};  // resonance size, metres
};
using AcousticFeature = AcousticBody;

// A volume that scales the transmission and reflectivity found inside it.
struct AcousticRegion {
  AcousticGeometry geometry;
  bool transmissionActive = false;
  MultibandLevel transmission = kUnityLevel;  // multiplier: gain in [0, 8], bands in [0, 2]
  MultibandLevel transmissionMutation = kTransmissionDefault;  // blend target, each in [0, 1]
  float transmissionMutationAmount = 0.0f;
  bool reflectivityActive = false;
  MultibandLevel reflectivity = kUnityLevel;  // multiplier: gain in [0, 8], bands in [0, 2]
  MultibandLevel reflectivityMutation = kReflectivityDefault;
  float reflectivityMutationAmount = 0.0f;
  bool collisionSoundActive = false;
  ResonanceMutation collisionSoundMutation;
};
static_assert(std::is_trivially_copyable_v<AcousticRegion>);
static_assert(sizeof(AcousticRegion) == 140);
static_assert(offsetof(AcousticRegion, transmissionActive) == 44);
static_assert(offsetof(AcousticRegion, transmission) == 48);
static_assert(offsetof(AcousticRegion, transmissionMutation) == 64);
static_assert(offsetof(AcousticRegion, transmissionMutationAmount) == 80);
static_assert(offsetof(AcousticRegion, reflectivityActive) == 84);
static_assert(offsetof(AcousticRegion, reflectivity) == 88);
static_assert(offsetof(AcousticRegion, reflectivityMutation) == 104);
static_assert(offsetof(AcousticRegion, reflectivityMutationAmount) == 120);
static_assert(offsetof(AcousticRegion, collisionSoundActive) == 124);
static_assert(offsetof(AcousticRegion, collisionSoundMutation) == 128);

// A thin surface with a collision shape of its own; it has no reflectivity.
struct AcousticTile {
  AcousticGeometry geometry;
  bool transmissionActive = false;
  MultibandLevel transmission = kTransmissionDefault;
  bool collisionSoundActive = false;
  GeometryPrimitive collisionSoundPrimitive = GeometryPrimitive::Box;
  QNVec3f collisionSoundDimensions{1.0f, 1.0f, 1.0f};
  ResonanceMutation collisionSoundMutation;
  MaterialProperties collisionSoundMaterial;
  std::vector<ResonantMode> collisionSoundModes;
  QNVec3f collisionSoundSize{1.0f, 1.0f, 1.0f};
};

// A volume with its own dispersion and late reverb.
struct AcousticRoom {
  AcousticGeometry geometry;
  DispersionProperties dispersion = kDefaultDispersionProperties;
  // Recomputed when the dispersion or the reverb is set: the dispersion
  // pre-delay, kept 0.01 s below the reverb pre-delay. 0 until then.
  float effectiveDispersionPreDelay = 0.0f;
  ReverbProperties reverb = kDefaultReverbProperties;
  MultibandLevel reverbCrossfeedOutput = kDefaultCrossfeedOutputScaling;
  MultibandLevel reverbCrossfeedInput = kDefaultCrossfeedInputScaling;
  MultibandLevel windowCrossfeedOutput = kDefaultCrossfeedOutputScaling;
  MultibandLevel windowCrossfeedInput = kDefaultCrossfeedInputScaling;
  std::map<uint64_t, MultibandLevel> partnerCrossfeeds;  // room identifier -> crossfeed level
};

// A room identifier that names no room.
inline constexpr uint64_t kNoRoomID = ~uint64_t{0};

// 1 marks a brick that joins two rooms; every other value a brick of one room.
enum class AcousticBrickType : int32_t {
  Wall = 0,
  Junction = 1,
};

// A piece of wall that belongs to one room or joins two.
struct AcousticBrick {
  AcousticBrickType brickType = AcousticBrickType::Wall;
  AcousticGeometry geometry;
  uint64_t roomA = kNoRoomID;
  uint64_t roomB = kNoRoomID;
};
static_assert(std::is_trivially_copyable_v<AcousticBrick>);
static_assert(sizeof(AcousticBrick) == 64);
static_assert(offsetof(AcousticBrick, geometry) == 4);
static_assert(offsetof(AcousticBrick, roomA) == 48);
static_assert(offsetof(AcousticBrick, roomB) == 56);

// One cell of the platform's acoustic map. The reserved bytes are carried and
// stored as received, never interpreted.
struct MapVoxel {
  std::array<uint8_t, 8> reserved0{};
  QNVec3f position{0.0f, 0.0f, 0.0f};
  DispersionProperties dispersion = kDefaultDispersionProperties;
  ReverbProperties reverb = kDefaultReverbProperties;
  std::array<uint8_t, 8> reserved1{};
};
static_assert(std::is_trivially_copyable_v<MapVoxel>);
static_assert(sizeof(MapVoxel) == 80);
static_assert(offsetof(MapVoxel, position) == 8);
static_assert(offsetof(MapVoxel, dispersion) == 20);
static_assert(offsetof(MapVoxel, reverb) == 40);
static_assert(offsetof(MapVoxel, reserved1) == 72);

// The modeler's copy of the platform's acoustic map, shared by all its scenes.
struct AcousticMap {
  std::vector<MapVoxel> voxels;
  std::unordered_map<uint64_t, AcousticFeature> features;
  std::unordered_map<uint64_t, AcousticRegion> regions;
};

}  // namespace Ondrel::KIV3
