/*
 * Drives each element operation of AcousticModeler and checks four things after a call: the result
 * code, the scene's changed mark, the stored data and the log. Operations are wrapped as Op values
 * that pair the call with a predicate on the stored result, and a table of rows runs them against
 * a new ElementFixture each time. Scenes are compared through Fingerprint, which turns a copied
 * scene into bytes that do not depend on map order. Log lines arrive in the global g_log while a
 * LogCapture is alive, so a capture has to be open around the call being checked. Separate tests
 * cover getters, creation, identifier slots and the derived room pre-delay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"
#include "core/plugin_logging.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;
using Bytes = std::vector<unsigned char>;

// NaN compares false with everything, so a range check written as "refuse if below or above" would
// let it through. The rows that pass it expect a refusal and so demand checks that accept only
// what is proven to be inside the range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The smallest positive float, far below FLT_MIN. It is greater than zero, so a row using it tells
// a lower bound of FLT_MIN apart from a plain "greater than zero" check.
constexpr float kDenorm = std::numeric_limits<float>::denorm_min();
// Stands for a scene that does not exist. It must stay different from any identifier
// CreateAcousticScene hands out, or the rows expecting kNotFound would reach a real scene.
constexpr uint64_t kUnknownScene = 0xDEAD0;

constexpr QNResult kOk = QNResult_Ok;
constexpr QNResult kInvalid = QNResult_InvalidParam;
constexpr QNResult kNotFound = QNAudioResult_HandleNotFound;
constexpr QNResult kUnavailable = QNAudioResult_OperationUnavailable;

// ---- Log capture ------------------------------------------------------------------

struct LogLine {
  int level;
  std::string text;
};
// Shared by all tests here and filled only by CaptureLog. It has no lock, so captured operations
// have to log on the test's own thread.
std::vector<LogLine> g_log;
// A plain function without captures, as the callback is registered by its address; that is why the
// lines go to a global. The text is copied into a std::string, so the entry stays valid after the
// logger's buffer is gone.
void CaptureLog(PluginLogLevel level, const char* text) { g_log.push_back({level, text}); }

// Scope guard for log checks. Captures must not overlap: a second one empties g_log when it
// starts, and its destructor unregisters the callback for the outer one too. Lines remain readable
// in g_log after the guard has ended, until the next capture or an explicit clear.
class LogCapture {
 public:
  LogCapture() {
    // Emptied before the callback is registered, so counts such as "exactly one line" include only
    // what is logged during this capture.
    g_log.clear();
    RegisterLogCallback(&CaptureLog);
    SetPluginLogLevel(5);
  }
  ~LogCapture() { RegisterLogCallback(nullptr); }
};

// Builds the exact line expected when the low three bits of an identifier name no element kind.
// The operation name is part of it, so an operation that logs under another one's name fails the
// comparison.
std::string UnknownKindText(const std::string& operation, uint64_t id) {
  return "AcousticModeler::" + operation + " received ID for unknown AcousticElementType: " + std::to_string(id);
}

// Compares representations, not numbers: 0.0f and -0.0f differ, while two NaNs with the same bits
// are equal. Both arguments must have the same type, and that type has to be trivially copyable
// and without padding, because padding bytes would be compared as well.
template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// ---- Scene fingerprint: every stored field of every element, in identifier order --

template <typename Map, typename Encode>
void AppendSorted(Bytes& out, const Map& map, Encode encode) {
  // The identifiers are collected and sorted first because a hash map may list the same elements
  // in a different order in a copy. Without the sort, two equal scenes could give different bytes.
  std::vector<uint64_t> ids;
  for (const auto& [id, e] : map) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) {
    // The eight raw bytes of the identifier go in front of its record, so a record that moved to
    // another identifier changes the result. They are in host byte order, which is enough because
    // fingerprints are compared only within one run.
    out.insert(out.end(), reinterpret_cast<const unsigned char*>(&id), reinterpret_cast<const unsigned char*>(&id) + 8);
    encode(map.at(id));
  }
}

// Two scenes are taken as equal when these bytes are equal. The element maps are appended in a
// fixed order, each through its record's own encoder. The changed flag is not appended here; tests
// check it separately, since it has its own expected value in each row.
Bytes Fingerprint(const AcousticScene& s) {
  Bytes out;
  RecordImage<AcousticSceneParameters>::Encode(s, &out);
  AppendSorted(out, s.bodies, [&](AcousticBody b) { SerialAcousticBody(b).Serialize(&out); });
  AppendSorted(out, s.regions, [&](const AcousticRegion& r) { RecordImage<AcousticRegion>::Encode(r, &out); });
  AppendSorted(out, s.tiles, [&](AcousticTile t) { SerialAcousticTile(t).Serialize(&out); });
  AppendSorted(out, s.features, [&](AcousticFeature f) { SerialAcousticFeature(f).Serialize(&out); });
  AppendSorted(out, s.rooms, [&](AcousticRoom r) { SerialRoom(r).Serialize(&out); });
  AppendSorted(out, s.bricks, [&](const AcousticBrick& b) { RecordImage<AcousticBrick>::Encode(b, &out); });
  // These scene flags are added by hand, one byte each, so that an operation that disturbs an open
  // batch or a pending destruction also shows up as a difference.
  out.push_back(s.mapEnable);
  out.push_back(s.inUpdate);
  out.push_back(s.destroyPending);
  return out;
}

// Calls f(record) on the element `id` of `scene`; false when there is none.
template <typename F>
bool WithElement(const AcousticScene& s, uint64_t id, F f) {
  // The generic lambda is compiled for all six record types, whichever map is chosen at run time.
  // Whatever is passed as f therefore has to compile for each record type, which is why callers
  // test for a field with if constexpr before they use it.
  auto find = [&](const auto& map) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    return f(it->second);
  };
  // The kind comes from the identifier alone, so only one map is searched. An identifier whose
  // kind bits match no case falls through to the final false, the same answer as for an element
  // that is not there.
  switch (ElementTypeOfId(id)) {
    case AcousticElementType::Body: return find(s.bodies);
    case AcousticElementType::Region: return find(s.regions);
    case AcousticElementType::Tile: return find(s.tiles);
    case AcousticElementType::Feature: return find(s.features);
    case AcousticElementType::Room: return find(s.rooms);
    case AcousticElementType::Brick: return find(s.bricks);
  }
  return false;
}

// ---- Operations with their values -------------------------------------------------

using Run = std::function<QNResult(AcousticModeler&, uint64_t scene, uint64_t id)>;
using Holds = std::function<bool(const AcousticScene&, uint64_t id)>;

// One operation with its arguments already bound. The name has to be the method's exact name
// because it is also used to build the expected log line. holds is called on a copy of the scene
// taken after run, and only for rows that expect a stored value.
struct Op {
  std::string name;
  Run run;
  Holds holds;  // the element holds the value the operation stores
};

// Builds a predicate that compares one field with the given value by bits. The outer lambda
// captures by copy, so the Op can outlive the factory's parameters. The requires test gives false
// for record types without the field; without it the lambda would not compile for a brick when
// asked about transmission, for example.
#define KIV_HOLDS(field, value)                                                     \
  [=](const AcousticScene& s, uint64_t id) {                                        \
    return WithElement(s, id, [&](const auto& e) {                                  \
      if constexpr (requires { e.field; }) {                                        \
        return SameBits(e.field, value);                                            \
      } else {                                                                      \
        return false;                                                               \
      }                                                                             \
    });                                                                             \
  }

// The pattern for the factories below: run and holds each keep their own copy of the argument, so
// one Op can be placed in many rows and called against any modeler, scene and identifier.
Op SetGeometry(const AcousticGeometry& g) {
  return {"SetAcousticElementGeometry",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticElementGeometry(s, id, g); },
          KIV_HOLDS(geometry, g)};
}
Op SetTransmissionActive(bool v) {
  return {"SetAcousticElementTransmissionActive",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticElementTransmissionActive(s, id, v); },
          KIV_HOLDS(transmissionActive, v)};
}
Op SetTransmission(const MultibandLevel& l) {
  return {"SetAcousticElementTransmission",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticElementTransmission(s, id, l); },
          KIV_HOLDS(transmission, l)};
}
Op SetReflectivityActive(bool v) {
  return {"SetAcousticElementReflectivityActive",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticElementReflectivityActive(s, id, v); },
          KIV_HOLDS(reflectivityActive, v)};
}
Op SetReflectivity(const MultibandLevel& l) {
  return {"SetAcousticElementReflectivity",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticElementReflectivity(s, id, l); },
          KIV_HOLDS(reflectivity, l)};
}
// Two values are stored by one call, so both are compared; a setter that kept the levels but
// dropped the amount would fail. The lookup uses at, which throws when the identifier is not a
// region, so rows expecting a new value must target a region.
Op SetRegionTransmissionMutation(const MultibandLevel& l, float amount) {
  return {"SetAcousticRegionTransmissionMutation",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) {
            return m.SetAcousticRegionTransmissionMutation(s, id, l, amount);
          },
          [=](const AcousticScene& s, uint64_t id) {
            const AcousticRegion& r = s.regions.at(id);
            return SameBits(r.transmissionMutation, l) && SameBits(r.transmissionMutationAmount, amount);
          }};
}
Op SetRegionReflectivityMutation(const MultibandLevel& l, float amount) {
  return {"SetAcousticRegionReflectivityMutation",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) {
            return m.SetAcousticRegionReflectivityMutation(s, id, l, amount);
          },
          [=](const AcousticScene& s, uint64_t id) {
            const AcousticRegion& r = s.regions.at(id);
            return SameBits(r.reflectivityMutation, l) && SameBits(r.reflectivityMutationAmount, amount);
          }};
}
Op SetCollisionSoundActive(bool v) {
  return {"SetAcousticElementCollisionSoundActive",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) {
            return m.SetAcousticElementCollisionSoundActive(s, id, v);
          },
          KIV_HOLDS(collisionSoundActive, v)};
}
// The modes are kept as a copy in both lambdas. The vector and the size are set together, so a row
// with an empty list and size 2, 2, 2 still counts as a change.
Op SetResonance(const std::vector<ResonantMode>& modes, const QNVec3f& size) {
  return {"SetAcousticElementCollisionSoundResonance",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) {
            return m.SetAcousticElementCollisionSoundResonance(s, id, modes, size);
          },
          [=](const AcousticScene& s, uint64_t id) {
            return WithElement(s, id, [&](const auto& e) {
              if constexpr (requires { e.collisionSoundModes; }) {
                // The length is compared first so that memcmp reads equally many modes on both
                // sides. An empty list skips memcmp, as data() may then be null. A mode is three
                // floats, hence 12 bytes each: two modes compare 24 bytes.
                return e.collisionSoundModes.size() == modes.size() &&
                       (modes.empty() ||
                        std::memcmp(e.collisionSoundModes.data(), modes.data(), 12 * modes.size()) == 0) &&
                       SameBits(e.collisionSoundSize, size);
              } else {
                return false;
              }
            });
          }};
}
Op SetMaterial(const MaterialProperties& v) {
  return {"SetAcousticElementCollisionSoundMaterialProperties",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) {
            return m.SetAcousticElementCollisionSoundMaterialProperties(s, id, v);
          },
          KIV_HOLDS(collisionSoundMaterial, v)};
}
Op SetCollisionMutation(const ResonanceMutation& v) {
  return {"SetAcousticElementCollisionSoundMutation",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) {
            return m.SetAcousticElementCollisionSoundMutation(s, id, v);
          },
          KIV_HOLDS(collisionSoundMutation, v)};
}
// The primitive is passed as the enum, so rows cast 6 and -1 to it to reach the refusal. The
// predicate reads the tile map with at and therefore serves only rows whose target is a tile.
Op SetTileCollisionGeometry(GeometryPrimitive p, const QNVec3f& d) {
  return {"SetAcousticTileCollisionSoundGeometry",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) {
            return m.SetAcousticTileCollisionSoundGeometry(s, id, p, d);
          },
          [=](const AcousticScene& s, uint64_t id) {
            const AcousticTile& t = s.tiles.at(id);
            return t.collisionSoundPrimitive == p && SameBits(t.collisionSoundDimensions, d);
          }};
}
Op SetRoomDispersion(const DispersionProperties& d) {
  return {"SetAcousticRoomDispersion",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticRoomDispersion(s, id, d); },
          KIV_HOLDS(dispersion, d)};
}
Op SetRoomReverb(const ReverbProperties& r) {
  return {"SetAcousticRoomReverb",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticRoomReverb(s, id, r); },
          KIV_HOLDS(reverb, r)};
}
// Output comes before input, both in the call and in the predicate. Rows should use different
// values for the two, such as 0 and 1, because equal ones would not reveal a swap.
Op SetReverbCrossfeed(const MultibandLevel& out, const MultibandLevel& in) {
  return {"SetAcousticRoomReverbCrossfeed",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticRoomReverbCrossfeed(s, id, out, in); },
          [=](const AcousticScene& s, uint64_t id) {
            const AcousticRoom& r = s.rooms.at(id);
            return SameBits(r.reverbCrossfeedOutput, out) && SameBits(r.reverbCrossfeedInput, in);
          }};
}
Op SetWindowCrossfeed(const MultibandLevel& out, const MultibandLevel& in) {
  return {"SetAcousticRoomWindowCrossfeed",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticRoomWindowCrossfeed(s, id, out, in); },
          [=](const AcousticScene& s, uint64_t id) {
            const AcousticRoom& r = s.rooms.at(id);
            return SameBits(r.windowCrossfeedOutput, out) && SameBits(r.windowCrossfeedInput, in);
          }};
}
// The map is taken whole: the setter replaces the partners and does not merge them, which the
// predicate checks by size as well as by content.
Op SetPartners(const std::map<uint64_t, MultibandLevel>& p) {
  return {"SetAcousticRoomPartnerCrossfeeds",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticRoomPartnerCrossfeeds(s, id, p); },
          [=](const AcousticScene& s, uint64_t id) {
            const auto& stored = s.rooms.at(id).partnerCrossfeeds;
            // With equal sizes, finding each expected key in the stored map proves that the key
            // sets are the same. Without this check, a partner left over from before would go
            // unnoticed.
            if (stored.size() != p.size()) return false;
            for (const auto& [k, l] : p) {
              if (stored.count(k) == 0 || !SameBits(stored.at(k), l)) return false;
            }
            return true;
          }};
}
// Takes the type as a number so that rows can also use values for which they have no enumerator
// name at hand, such as 7. The two room values are only numbers here; the rows use identifiers
// like 13, whose low bits 5 mark a room, though no such room is created.
Op SetBrick(int32_t type, uint64_t a, uint64_t b) {
  const auto t = static_cast<AcousticBrickType>(type);
  return {"SetAcousticBrickProperties",
          [=](AcousticModeler& m, uint64_t s, uint64_t id) { return m.SetAcousticBrickProperties(s, id, t, a, b); },
          [=](const AcousticScene& s, uint64_t id) {
            const AcousticBrick& k = s.bricks.at(id);
            return k.brickType == t && k.roomA == a && k.roomB == b;
          }};
}
// For destruction, "the new value is stored" means that the element can no longer be found. The
// callback given to WithElement accepts any record, so the result depends on presence alone.
Op Destroy() {
  return {"DestroyAcousticElement",
          [](AcousticModeler& m, uint64_t s, uint64_t id) { return m.DestroyAcousticElement(s, id); },
          [](const AcousticScene& s, uint64_t id) {
            return !WithElement(s, id, [](const auto&) { return true; });
          }};
}

// ---- Values ---------------------------------------------------------------------------

AcousticGeometry Geometry(int32_t primitive = 2, QNQuaternionf rotation = {0.5f, 0.5f, -0.5f, 0.5f},
                          QNVec3f position = {1.0f, -2.0f, 3.5f}, QNVec3f dimensions = {0.5f, 2.0f, 4.0f}) {
  // The defaults describe a valid geometry that differs from a new element's, so setting it always
  // counts as a change. The default rotation has components of 0.5 or -0.5, and 4 x 0.25 gives a
  // squared length of exactly 1. Rows replace one argument at a time to break a single rule, and
  // the cast below lets them pass primitives out of range.
  AcousticGeometry g;
  g.primitive = static_cast<GeometryPrimitive>(primitive);
  g.transform = {rotation, position};
  g.Dimensions = dimensions;
  return g;
}
// The value a new element already holds. Setting it has to succeed without marking the scene
// changed.
AcousticGeometry DefaultGeometry() { return AcousticGeometry{}; }
// Equal to the default by number but not by bits, since only the sign of z differs. A geometry
// setter that compared with == would treat it as unchanged and fail its row.
AcousticGeometry NegativeZeroZ() {
  AcousticGeometry g;
  g.transform.position.z = -0.0f;
  return g;
}
// Order is gain, then low, middle and high band. The gain has its own limit in some setters: a
// region takes L(8, 2, 2, 2), yet a band of 2.5 is refused there.
MultibandLevel L(float g, float lf, float mf, float hf) { return {g, lf, mf, hf}; }
MultibandLevel U(float v) { return {v, v, v, v}; }
ResonantMode Mode(float a, float f, float d) { return {a, f, d}; }
MaterialProperties Material(std::array<float, 6> f) { return {f}; }
ResonanceMutation Mutation(float a, float b, float c) { return {{a, b, c}}; }
// One number fills all three bands. The pre-delay rows mark the accepted range from both sides:
// 0.005 and 0.09 are taken, 0.004 and 0.095 are refused.
DispersionProperties Dispersion(float gain, float band, float preDelay) { return {{gain, band, band, band}, preDelay}; }
ReverbProperties Reverb(float gain, float band, float preDelay, float decay, float lfRatio, float hfRatio) {
  return {{gain, band, band, band}, preDelay, decay, lfRatio, hfRatio};
}

// Which identifier a row uses.
enum Target {
  // The first six values are indexes into ElementFixture::ids and must keep the order of its kinds
  // array. The whole enum also indexes kTargetNames in the table test, so a new entry needs a name
  // at the same position there.
  kBodyElement,
  kRegionElement,
  kTileElement,
  kFeatureElement,
  kRoomElement,
  kBrickElement,
  kAbsentBody,    // kind bits of a body, no such element
  kAbsentRegion,  // kind bits of a region, no such element
  // Low three bits 0 and 7 lie on either side of the valid kinds 1 to 6. Such an identifier is
  // refused for its kind before any element is looked up.
  kKindBits0,
  kKindBits7,
};

// What the element holds after the operation.
enum Stored {
  kAsBefore,  // every field of every element and the scene as before
  kNewValue,  // the element holds the value given (and nothing else changed but what the operation sets)
};

// One call and everything expected of it. result, changed and stored are expectations, not inputs;
// only op, target and sceneExists shape the call. The note appears in failure messages, which
// matters because all rows share the same assertions.
struct Row {
  Op op;
  Target target;
  bool sceneExists;
  QNResult result;
  bool changed;
  Stored stored;
  const char* note;
};

// A scene holding one element of each kind. The body's transmission has a zero
// band, so that a -0 can be set against it.
class ElementFixture {
 public:
  // Uses EXPECT and not ASSERT because a fatal assertion returns from the function with a plain
  // return, which GoogleTest does not support in constructors. A failed step is therefore reported
  // and the construction goes on.
  ElementFixture() {
    EXPECT_EQ(modeler.CreateAcousticScene(&scene), kOk);
    // The position in this array decides what ids[i] is, and Target relies on it. The kinds are
    // numbered from 1 in the same order, so ids[i] & 7 is i + 1.
    const AcousticElementType kinds[6] = {AcousticElementType::Body,    AcousticElementType::Region,
                                          AcousticElementType::Tile,    AcousticElementType::Feature,
                                          AcousticElementType::Room,    AcousticElementType::Brick};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(modeler.CreateAcousticElement(scene, kinds[i], &ids[i]), kOk);
    // The zero high band is what the "-0 equals 0" row needs: it sets the same four numbers with
    // -0.0f in the last place and expects no change. The other three values must stay equal to
    // those in that row.
    EXPECT_EQ(modeler.SetAcousticElementTransmission(scene, ids[0], L(0.2f, 0.8f, 0.3f, 0.0f)), kOk);
    // Creating elements and setting the transmission mark the scene. The mark is cleared so that a
    // test finding it set knows its own operation did it.
    modeler.WithAcousticScene(scene, [](AcousticScene& s) { s.changed = false; });
  }
  // Maps a target to an identifier. The first six give real elements; the rest give identifiers
  // that are surely not in the scene.
  uint64_t Id(Target t) const {
    if (t <= kBrickElement) return ids[t];
    // Identifiers advance in slots of 8 with the kind in the low three bits. Clearing those bits
    // and adding 0x1000 lands 512 slots past the last element created here. With a last identifier
    // of 54, for example, 48 + 4096 is 4144, so the absent body is 4145 and the absent region
    // 4146.
    const uint64_t free = (ids[5] & ~uint64_t{7}) + 0x1000;
    switch (t) {
      case kAbsentBody: return free + 1;
      case kAbsentRegion: return free + 2;
      case kKindBits0: return free;
      default: return free + 7;
    }
  }
  // Returns a copy, so a scene taken before an operation is not altered by it. The EXPECT is again
  // required, since a fatal assertion works only in functions that return void.
  AcousticScene Scene() {
    AcousticScene s;
    EXPECT_EQ(modeler.CopyAcousticScene(scene, &s), kOk);
    return s;
  }

  // Has to stay declared before modeler: members are initialised in declaration order, and modeler
  // is built from this configuration.
  FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler{config};
  uint64_t scene = 0;
  uint64_t ids[6] = {};
};

// One table for every setter and for destruction: which identifier, whether the
// scene exists and the value decide the result code, whether the scene is
// marked changed and what is stored. Unknown kind bits are logged; nothing
// else is.
TEST(AcousticElementOperations, SettersFollowTheirPrecedenceRangesAndEquality) {
  // Kept apart because many rows use it with different targets and scenes; the target then is the
  // only thing that differs between them.
  const Op geometry = SetGeometry(Geometry());
  // The rows also fix which check wins when several would fail. Levels of 9 on an unknown scene
  // give kInvalid for SetTransmission, as its range comes first, while the region mutations give
  // kNotFound there because they look up the scene first. Values are chosen close to a limit: a
  // rotation of 0.99 has squared length 0.9801 and is accepted, 0.98 gives 0.9604 and is refused.
  // When a setter's order of checks changes, expect the combined rows to fail first.
  const std::vector<Row> rows = {
      // Geometry: every kind, values first, compared by bits.
      {geometry, kBodyElement, true, kOk, true, kNewValue, "body"},
      {geometry, kRegionElement, true, kOk, true, kNewValue, "region"},
      {geometry, kTileElement, true, kOk, true, kNewValue, "tile"},
      {geometry, kFeatureElement, true, kOk, true, kNewValue, "feature"},
      {geometry, kRoomElement, true, kOk, true, kNewValue, "room"},
      {geometry, kBrickElement, true, kOk, true, kNewValue, "brick"},
      {SetGeometry(DefaultGeometry()), kBodyElement, true, kOk, false, kAsBefore, "same value"},
      {SetGeometry(NegativeZeroZ()), kBodyElement, true, kOk, true, kNewValue, "-0 differs by bits"},
      {SetGeometry(Geometry(5)), kTileElement, true, kOk, true, kNewValue, "capsule"},
      {SetGeometry(Geometry(6)), kBodyElement, true, kInvalid, false, kAsBefore, "primitive 6"},
      {SetGeometry(Geometry(-1)), kBodyElement, true, kInvalid, false, kAsBefore, "negative primitive"},
      {SetGeometry(Geometry(INT32_MIN)), kRoomElement, true, kInvalid, false, kAsBefore, "most negative primitive"},
      {SetGeometry(Geometry(0, {0, 0, 0, 0.99f})), kBodyElement, true, kOk, true, kNewValue, "|q|^2 0.9801"},
      {SetGeometry(Geometry(0, {0, 0, 0, 0.98f})), kBodyElement, true, kInvalid, false, kAsBefore, "|q|^2 0.9604"},
      {SetGeometry(Geometry(0, {0, 0, 0, 1.0099f})), kBodyElement, true, kOk, true, kNewValue, "|q|^2 1.0199"},
      {SetGeometry(Geometry(0, {0, 0, 0, 1.011f})), kBodyElement, true, kInvalid, false, kAsBefore, "|q|^2 1.022"},
      {SetGeometry(Geometry(0, {0, 0, 0, kNaN})), kBodyElement, true, kInvalid, false, kAsBefore, "NaN rotation"},
      {SetGeometry(Geometry(0, {1e30f, 0, 0, 1})), kBodyElement, true, kInvalid, false, kAsBefore, "|q|^2 overflows"},
      {SetGeometry(Geometry(0, {0, 0, 0, 1}, {kInf, 0, 0})), kBodyElement, true, kInvalid, false, kAsBefore,
       "infinite position"},
      {SetGeometry(Geometry(0, {0, 0, 0, 1}, {0, kNaN, 0})), kBodyElement, true, kInvalid, false, kAsBefore,
       "NaN position"},
      {SetGeometry(Geometry(0, {0, 0, 0, 1}, {0, 0, 0}, {FLT_MIN, FLT_MAX, 1})), kBodyElement, true, kOk, true,
       kNewValue, "dimensions at their bounds"},
      {SetGeometry(Geometry(0, {0, 0, 0, 1}, {0, 0, 0}, {0, 1, 1})), kBodyElement, true, kInvalid, false, kAsBefore,
       "zero dimension"},
      {SetGeometry(Geometry(0, {0, 0, 0, 1}, {0, 0, 0}, {1, kDenorm, 1})), kBodyElement, true, kInvalid, false,
       kAsBefore, "subnormal dimension"},
      {SetGeometry(Geometry(0, {0, 0, 0, 1}, {0, 0, 0}, {1, 1, kInf})), kBodyElement, true, kInvalid, false,
       kAsBefore, "infinite dimension"},
      {SetGeometry(Geometry(6)), kBodyElement, false, kInvalid, false, kAsBefore, "values before the scene"},
      {geometry, kBodyElement, false, kNotFound, false, kAsBefore, "unknown scene"},
      {geometry, kAbsentBody, true, kNotFound, false, kAsBefore, "no such element"},
      {geometry, kKindBits0, true, kInvalid, false, kAsBefore, "kind bits 0"},
      {geometry, kKindBits7, true, kInvalid, false, kAsBefore, "kind bits 7"},
      {geometry, kKindBits0, false, kNotFound, false, kAsBefore, "scene before kind"},

      // Transmission flag: body, region, tile, feature; no value check; by value.
      {SetTransmissionActive(true), kBodyElement, true, kOk, true, kNewValue, ""},
      {SetTransmissionActive(true), kRegionElement, true, kOk, true, kNewValue, ""},
      {SetTransmissionActive(true), kTileElement, true, kOk, true, kNewValue, ""},
      {SetTransmissionActive(true), kFeatureElement, true, kOk, true, kNewValue, ""},
      {SetTransmissionActive(false), kBodyElement, true, kOk, false, kAsBefore, "same value"},
      {SetTransmissionActive(true), kRoomElement, true, kUnavailable, false, kAsBefore, ""},
      {SetTransmissionActive(true), kBrickElement, true, kUnavailable, false, kAsBefore, ""},
      {SetTransmissionActive(true), kKindBits7, true, kInvalid, false, kAsBefore, ""},
      {SetTransmissionActive(true), kAbsentRegion, true, kNotFound, false, kAsBefore, ""},

      // Transmission: range by kind bits before anything is looked up; by numbers.
      {SetTransmission(U(0.5f)), kBodyElement, true, kOk, true, kNewValue, ""},
      {SetTransmission(U(1.0f)), kTileElement, true, kOk, true, kNewValue, ""},
      {SetTransmission(U(0.0f)), kFeatureElement, true, kOk, true, kNewValue, ""},
      {SetTransmission(L(8, 2, 2, 2)), kRegionElement, true, kOk, true, kNewValue, "region multiplier"},
      {SetTransmission(L(8, 2, 2, 2)), kBodyElement, true, kInvalid, false, kAsBefore, "body range [0, 1]"},
      {SetTransmission(L(1, 1, 1, 1.5f)), kTileElement, true, kInvalid, false, kAsBefore, "tile range [0, 1]"},
      {SetTransmission(L(0.5f, -0.1f, 0, 0)), kFeatureElement, true, kInvalid, false, kAsBefore, "negative band"},
      {SetTransmission(L(8.5f, 1, 1, 1)), kRegionElement, true, kInvalid, false, kAsBefore, "region gain above 8"},
      {SetTransmission(L(1, 1, 2.5f, 1)), kRegionElement, true, kInvalid, false, kAsBefore, "region band above 2"},
      {SetTransmission(L(kNaN, 0, 0, 0)), kBodyElement, true, kInvalid, false, kAsBefore, "NaN"},
      {SetTransmission(L(9, 9, 9, 9)), kRoomElement, true, kUnavailable, false, kAsBefore, "rooms skip the range"},
      {SetTransmission(L(kNaN, 9, 9, 9)), kBrickElement, true, kUnavailable, false, kAsBefore, "bricks too"},
      {SetTransmission(L(9, 9, 9, 9)), kKindBits0, true, kInvalid, false, kAsBefore, "unknown kind skips the range"},
      {SetTransmission(L(9, 9, 9, 9)), kBodyElement, false, kInvalid, false, kAsBefore, "values before the scene"},
      {SetTransmission(L(9, 9, 9, 9)), kAbsentRegion, false, kInvalid, false, kAsBefore, "region range, no scene"},
      {SetTransmission(U(0.5f)), kBodyElement, false, kNotFound, false, kAsBefore, ""},
      {SetTransmission(U(0.5f)), kAbsentBody, true, kNotFound, false, kAsBefore, ""},
      {SetTransmission(L(0.2f, 0.8f, 0.3f, -0.0f)), kBodyElement, true, kOk, false, kAsBefore, "-0 equals 0"},

      // Reflectivity flag: body, region, feature.
      {SetReflectivityActive(true), kFeatureElement, true, kOk, true, kNewValue, ""},
      {SetReflectivityActive(true), kRegionElement, true, kOk, true, kNewValue, ""},
      {SetReflectivityActive(true), kTileElement, true, kUnavailable, false, kAsBefore, "tiles do not reflect"},
      {SetReflectivityActive(false), kBodyElement, true, kOk, false, kAsBefore, "same value"},

      // Reflectivity.
      {SetReflectivity(U(0.25f)), kBodyElement, true, kOk, true, kNewValue, ""},
      {SetReflectivity(L(8, 0, 2, 1)), kRegionElement, true, kOk, true, kNewValue, ""},
      {SetReflectivity(L(1.1f, 0, 0, 0)), kFeatureElement, true, kInvalid, false, kAsBefore, ""},
      {SetReflectivity(U(0.25f)), kTileElement, true, kUnavailable, false, kAsBefore, ""},
      {SetReflectivity(U(5.0f)), kTileElement, true, kUnavailable, false, kAsBefore, "tiles skip the range"},
      {SetReflectivity(U(0.25f)), kRoomElement, true, kUnavailable, false, kAsBefore, ""},
      {SetReflectivity(kReflectivityDefault), kBodyElement, true, kOk, false, kAsBefore, "same value"},

      // Region mutations: scene, kind, then the values, then the element.
      {SetRegionTransmissionMutation(U(0.5f), 0.5f), kRegionElement, true, kOk, true, kNewValue, ""},
      {SetRegionTransmissionMutation(kTransmissionDefault, -0.0f), kRegionElement, true, kOk, false, kAsBefore,
       "same by numbers"},
      {SetRegionTransmissionMutation(U(0.5f), 1.5f), kRegionElement, true, kInvalid, false, kAsBefore, ""},
      {SetRegionTransmissionMutation(L(0.5f, 1.5f, 0, 0), 0.5f), kRegionElement, true, kInvalid, false, kAsBefore,
       ""},
      {SetRegionTransmissionMutation(U(0.5f), 1.5f), kRegionElement, false, kNotFound, false, kAsBefore,
       "scene before values"},
      {SetRegionTransmissionMutation(U(0.5f), 1.5f), kBodyElement, true, kUnavailable, false, kAsBefore,
       "kind before values"},
      {SetRegionTransmissionMutation(U(0.5f), 1.5f), kKindBits7, true, kInvalid, false, kAsBefore, "logged"},
      {SetRegionTransmissionMutation(U(0.5f), 1.5f), kAbsentRegion, true, kInvalid, false, kAsBefore,
       "values before the element"},
      {SetRegionTransmissionMutation(U(0.5f), 0.5f), kAbsentRegion, true, kNotFound, false, kAsBefore, ""},
      {SetRegionReflectivityMutation(U(0.0f), 1.0f), kRegionElement, true, kOk, true, kNewValue, ""},
      {SetRegionReflectivityMutation(U(0.5f), kNaN), kRegionElement, true, kInvalid, false, kAsBefore, ""},
      {SetRegionReflectivityMutation(U(0.5f), kNaN), kFeatureElement, true, kUnavailable, false, kAsBefore, ""},
      {SetRegionReflectivityMutation(U(0.5f), kNaN), kRegionElement, false, kNotFound, false, kAsBefore, ""},

      // Collision-sound flag: body, region, tile, feature.
      {SetCollisionSoundActive(true), kRegionElement, true, kOk, true, kNewValue, ""},
      {SetCollisionSoundActive(true), kTileElement, true, kOk, true, kNewValue, ""},
      {SetCollisionSoundActive(true), kRoomElement, true, kUnavailable, false, kAsBefore, ""},
      {SetCollisionSoundActive(false), kFeatureElement, true, kOk, false, kAsBefore, "same value"},

      // Resonance: body, tile, feature; every mode checked; by bits.
      {SetResonance({Mode(1, 20000, FLT_MIN), Mode(FLT_MIN, FLT_MIN, 1)}, {1, 2, 3}), kBodyElement, true, kOk, true,
       kNewValue, "modes at their bounds"},
      {SetResonance({Mode(0.5f, 440, 0.5f)}, {1, 1, 1}), kTileElement, true, kOk, true, kNewValue, ""},
      {SetResonance({}, {2, 2, 2}), kFeatureElement, true, kOk, true, kNewValue, "size only"},
      {SetResonance({}, {1, 1, 1}), kBodyElement, true, kOk, false, kAsBefore, "same value"},
      {SetResonance({Mode(0, 440, 0.5f)}, {1, 1, 1}), kBodyElement, true, kInvalid, false, kAsBefore, "zero value"},
      {SetResonance({Mode(0.5f, 20001, 0.5f)}, {1, 1, 1}), kBodyElement, true, kInvalid, false, kAsBefore,
       "above 20 kHz"},
      {SetResonance({Mode(0.5f, 440, 0.5f), Mode(0.5f, 440, 1.5f)}, {1, 1, 1}), kBodyElement, true, kInvalid, false,
       kAsBefore, "second mode bad"},
      {SetResonance({}, {1, 0, 1}), kBodyElement, true, kInvalid, false, kAsBefore, "zero size"},
      {SetResonance({Mode(0.5f, 440, 0.5f)}, {1, 1, 1}), kRegionElement, true, kUnavailable, false, kAsBefore, ""},
      {SetResonance({Mode(0, 0, 0)}, {1, 1, 1}), kRegionElement, true, kInvalid, false, kAsBefore,
       "values before the kind"},
      {SetResonance({Mode(0, 0, 0)}, {1, 1, 1}), kBodyElement, false, kInvalid, false, kAsBefore,
       "values before the scene"},

      // Material: body, tile, feature; by bits.
      {SetMaterial(Material({0, 1, 0.5f, 0.5f, 1, 0})), kTileElement, true, kOk, true, kNewValue, ""},
      {SetMaterial(MaterialProperties{}), kBodyElement, true, kOk, false, kAsBefore, "same value"},
      {SetMaterial(Material({0.75f, 0.75f, 0.25f, std::bit_cast<float>(0x3D22443Au), -0.0f, 0})), kBodyElement,
       true, kOk, true, kNewValue, "-0 differs by bits"},
      {SetMaterial(Material({0, 0, 0, 0, 0, 1.1f})), kFeatureElement, true, kInvalid, false, kAsBefore, ""},
      {SetMaterial(MaterialProperties{}), kRegionElement, true, kUnavailable, false, kAsBefore, ""},

      // Collision mutation: body, region, tile, feature; by bits.
      {SetCollisionMutation(Mutation(0, FLT_MIN, 8)), kRegionElement, true, kOk, true, kNewValue, "bounds"},
      {SetCollisionMutation(Mutation(8, 1, FLT_MIN)), kTileElement, true, kOk, true, kNewValue, "bounds"},
      {SetCollisionMutation(Mutation(1, 0, 1)), kBodyElement, true, kInvalid, false, kAsBefore, "second above 0"},
      {SetCollisionMutation(Mutation(8.5f, 1, 1)), kBodyElement, true, kInvalid, false, kAsBefore, ""},
      {SetCollisionMutation(Mutation(1, 1, 8.5f)), kBodyElement, true, kInvalid, false, kAsBefore, ""},
      {SetCollisionMutation(Mutation(1, 1, 1)), kFeatureElement, true, kOk, false, kAsBefore, "same value"},
      {SetCollisionMutation(Mutation(1, 1, 2)), kBrickElement, true, kUnavailable, false, kAsBefore, ""},

      // Tile collision shape.
      {SetTileCollisionGeometry(GeometryPrimitive::Sphere, {0.5f, 0.5f, 0.5f}), kTileElement, true, kOk, true,
       kNewValue, ""},
      {SetTileCollisionGeometry(GeometryPrimitive::Box, {1, 1, 1}), kTileElement, true, kOk, false, kAsBefore,
       "same value"},
      {SetTileCollisionGeometry(static_cast<GeometryPrimitive>(6), {1, 1, 1}), kTileElement, true, kInvalid, false,
       kAsBefore, ""},
      {SetTileCollisionGeometry(static_cast<GeometryPrimitive>(-1), {1, 1, 1}), kTileElement, true, kInvalid, false,
       kAsBefore, "negative primitive"},
      {SetTileCollisionGeometry(GeometryPrimitive::Box, {1, 1, 0}), kTileElement, true, kInvalid, false, kAsBefore,
       ""},
      {SetTileCollisionGeometry(GeometryPrimitive::Box, {1, 1, 2}), kBodyElement, true, kUnavailable, false,
       kAsBefore, ""},

      // Room dispersion and reverb: by bits.
      {SetRoomDispersion(Dispersion(8, 1, 0.005f)), kRoomElement, true, kOk, true, kNewValue, ""},
      {SetRoomDispersion(Dispersion(0, 0, 0.09f)), kRoomElement, true, kOk, true, kNewValue, ""},
      {SetRoomDispersion(kDefaultDispersionProperties), kRoomElement, true, kOk, false, kAsBefore, "same value"},
      {SetRoomDispersion(Dispersion(1, 1, 0.004f)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetRoomDispersion(Dispersion(1, 1, 0.095f)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetRoomDispersion(Dispersion(1, 1.5f, 0.01f)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetRoomDispersion(kDefaultDispersionProperties), kBodyElement, true, kUnavailable, false, kAsBefore, ""},
      {SetRoomDispersion(Dispersion(1, 1, 0.004f)), kBodyElement, true, kInvalid, false, kAsBefore,
       "values before the kind"},
      {SetRoomReverb(Reverb(8, 1, 0.1f, 20, 2, 0.5f)), kRoomElement, true, kOk, true, kNewValue, ""},
      {SetRoomReverb(kDefaultReverbProperties), kRoomElement, true, kOk, false, kAsBefore, "same value"},
      {SetRoomReverb(Reverb(1, 1, 0.03f, 0.05f, 1, 1)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetRoomReverb(Reverb(1, 1, 0.03f, 1, 2.5f, 1)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetRoomReverb(Reverb(1, 1, 0.019f, 1, 1, 1)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetRoomReverb(Reverb(1, 1, 0.03f, 1, 1, kInf)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetRoomReverb(kDefaultReverbProperties), kKindBits0, true, kInvalid, false, kAsBefore, "logged"},

      // Crossfeeds: all eight values in [0, 1]; by numbers.
      {SetReverbCrossfeed(U(0), U(1)), kRoomElement, true, kOk, true, kNewValue, ""},
      {SetReverbCrossfeed(kDefaultCrossfeedOutputScaling, U(1)), kRoomElement, true, kOk, false, kAsBefore,
       "same value"},
      {SetReverbCrossfeed(U(0.5f), L(1, 1, 1, 1.1f)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetWindowCrossfeed(U(0.5f), U(0.25f)), kRoomElement, true, kOk, true, kNewValue, ""},
      {SetWindowCrossfeed(L(-0.1f, 0, 0, 0), U(0.25f)), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetWindowCrossfeed(U(0.5f), U(0.25f)), kTileElement, true, kUnavailable, false, kAsBefore, ""},

      // Partner crossfeeds: room keys only.
      {SetPartners({{13, U(0.5f)}, {0xFFFFFFFFFFFFFFF5ull, U(1)}}), kRoomElement, true, kOk, true, kNewValue,
       "rooms need not exist"},
      {SetPartners({}), kRoomElement, true, kOk, false, kAsBefore, "same (empty)"},
      {SetPartners({{13, U(0.5f)}, {17, U(0.5f)}}), kRoomElement, true, kInvalid, false, kAsBefore, "key of a body"},
      {SetPartners({{13, L(0.5f, 0.5f, 1.5f, 0.5f)}}), kRoomElement, true, kInvalid, false, kAsBefore, ""},
      {SetPartners({{13, U(0.5f)}}), kTileElement, true, kUnavailable, false, kAsBefore, ""},

      // Bricks: roomA must be a room; a junction's roomB too, and another one.
      {SetBrick(1, 13, 21), kBrickElement, true, kOk, true, kNewValue, "junction"},
      {SetBrick(1, 13, 13), kBrickElement, true, kInvalid, false, kAsBefore, "junction of one room"},
      {SetBrick(1, 13, 17), kBrickElement, true, kInvalid, false, kAsBefore, "junction with a body"},
      {SetBrick(0, 13, 17), kBrickElement, true, kOk, true, kNewValue, "roomB unchecked"},
      {SetBrick(0, 13, kNoRoomID), kBrickElement, true, kOk, true, kNewValue, "one room"},
      {SetBrick(7, 13, 13), kBrickElement, true, kOk, true, kNewValue, "other types are of one room"},
      {SetBrick(0, 17, kNoRoomID), kBrickElement, true, kInvalid, false, kAsBefore, "roomA not a room"},
      {SetBrick(0, kNoRoomID, kNoRoomID), kBrickElement, true, kInvalid, false, kAsBefore, "no roomA"},
      {SetBrick(0, 13, 21), kRoomElement, true, kUnavailable, false, kAsBefore, ""},
      {SetBrick(0, 17, 21), kRoomElement, false, kInvalid, false, kAsBefore, "values before the scene"},

      // Destruction: every kind.
      {Destroy(), kBodyElement, true, kOk, true, kNewValue, ""},
      {Destroy(), kRoomElement, true, kOk, true, kNewValue, ""},
      {Destroy(), kBrickElement, true, kOk, true, kNewValue, ""},
      {Destroy(), kAbsentBody, true, kNotFound, false, kAsBefore, ""},
      {Destroy(), kKindBits0, true, kInvalid, false, kAsBefore, ""},
      {Destroy(), kKindBits7, true, kInvalid, false, kAsBefore, ""},
      {Destroy(), kBodyElement, false, kNotFound, false, kAsBefore, ""},
  };

  // Each row gets its own modeler and scene, so rows do not depend on their order and can be added
  // or removed freely. The identifiers still differ from row to row, since they are drawn from a
  // counter that all modelers share.
  for (const Row& row : rows) {
    ElementFixture f;
    const uint64_t id = f.Id(row.target);
    // Only the scene is replaced; the identifier still belongs to an element of the real scene. A
    // row can therefore show that nothing was stored there even though the call named another
    // scene.
    const uint64_t scene = row.sceneExists ? f.scene : kUnknownScene;
    static const char* const kTargetNames[] = {"body",        "region",      "tile",        "feature",
                                               "room",        "brick",       "absent body", "absent region",
                                               "kind bits 0", "kind bits 7"};
    SCOPED_TRACE(row.op.name + " on " + kTargetNames[row.target] + (row.sceneExists ? "" : " of no scene") + ": " +
                 row.note);
    // Taken before the call and outside the capture, so that copying the scene adds nothing to the
    // log being counted.
    const AcousticScene before = f.Scene();
    const Bytes fingerprint = Fingerprint(before);
    // Declared outside the block so that the capture can end before the scene is copied and the
    // result is checked.
    QNResult result;
    {
      LogCapture log;
      result = row.op.run(f.modeler, scene, id);
      // Decided from the expected result, not the actual one. Bad kind bits are logged only once
      // the scene has been found, so the "scene before kind" row, which expects kNotFound, has to
      // stay silent. Any other refusal must leave the log empty too.
      const bool unknownKind = row.sceneExists && row.result == kInvalid &&
                               (row.target == kKindBits0 || row.target == kKindBits7);
      if (unknownKind) {
        // Fatal, because the next lines read the first entry. When it fails the test ends here and
        // later rows do not run, but the capture's destructor still unregisters the callback.
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0].level, 1);
        EXPECT_EQ(g_log[0].text, UnknownKindText(row.op.name, id));
      } else {
        EXPECT_TRUE(g_log.empty()) << (g_log.empty() ? "" : g_log[0].text);
      }
    }
    EXPECT_EQ(result, row.result);
    const AcousticScene after = f.Scene();
    // Checked for each row, also for refusals, so an operation that marks the scene before it has
    // finished its checks is caught.
    EXPECT_EQ(after.changed, row.changed);
    // A row that stores nothing is held to the whole scene, which also catches a write to some
    // other element. A row that stores a value is checked only through its predicate.
    if (row.stored == kAsBefore) {
      EXPECT_EQ(Fingerprint(after), fingerprint) << "nothing stored";
    } else {
      EXPECT_TRUE(row.op.holds(after, id)) << "new value stored";
    }
  }
}

// ---- Getters ------------------------------------------------------------------------------

TEST(AcousticElementOperations, GettersCopyWhatIsAskedAndChangeNothing) {
  ElementFixture f;
  const uint64_t body = f.ids[0], region = f.ids[1], tile = f.ids[2], room = f.ids[4], brick = f.ids[5];
  const std::vector<ResonantMode> modes = {Mode(0.5f, 440, 0.25f), Mode(0.25f, 880, 0.5f)};
  // Each value set here differs from the default and from the values the outputs are preset to
  // below, so a getter that wrote nothing or read another field would be noticed.
  ASSERT_EQ(f.modeler.SetAcousticElementCollisionSoundResonance(f.scene, tile, modes, {2, 3, 4}), kOk);
  ASSERT_EQ(f.modeler.SetAcousticRegionTransmissionMutation(f.scene, region, U(0.5f), 0.75f), kOk);
  ASSERT_EQ(f.modeler.SetAcousticRoomPartnerCrossfeeds(f.scene, room, {{13, U(0.5f)}, {21, U(0.25f)}}), kOk);
  ASSERT_EQ(f.modeler.SetAcousticBrickProperties(f.scene, brick, AcousticBrickType::Junction, 13, 21), kOk);
  ASSERT_EQ(f.modeler.SetAcousticRoomReverbCrossfeed(f.scene, room, U(0.125f), U(0.375f)), kOk);
  f.modeler.WithAcousticScene(f.scene, [](AcousticScene& s) { s.changed = false; });
  // Taken after the setup and compared again at the end, which shows that none of the getter calls
  // in between altered the scene.
  const Bytes fingerprint = Fingerprint(f.Scene());
  LogCapture log;

  // One output: null gives 5 whatever else is wrong.
  EXPECT_EQ(f.modeler.GetAcousticElementGeometry(f.scene, body, nullptr), kInvalid);
  // With both the scene unknown and the output null, the answer is kInvalid and not kNotFound, so
  // the null check has to come before the scene lookup.
  EXPECT_EQ(f.modeler.GetAcousticElementGeometry(kUnknownScene, body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticElementTransmissionActive(f.scene, body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticElementTransmission(f.scene, body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticElementReflectivityActive(f.scene, body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticElementReflectivity(f.scene, body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticElementCollisionSoundActive(f.scene, body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticElementCollisionSoundMaterialProperties(f.scene, body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticElementCollisionSoundMutation(f.scene, body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticRoomDispersion(f.scene, room, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticRoomReverb(f.scene, room, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticRoomPartnerCrossfeeds(f.scene, room, nullptr), kInvalid);
  // Several outputs: only all null gives 5.
  EXPECT_EQ(f.modeler.GetAcousticRegionTransmissionMutation(f.scene, region, nullptr, nullptr), kInvalid);
  // The other getters with several outputs follow the same rule: a null output is simply left out
  // as long as another one is given. The calls further down rely on that to ask for a single
  // value.
  EXPECT_EQ(f.modeler.GetAcousticRegionReflectivityMutation(f.scene, region, nullptr, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticElementCollisionSoundResonance(f.scene, tile, nullptr, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticTileCollisionSoundGeometry(f.scene, tile, nullptr, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticRoomReverbCrossfeed(f.scene, room, nullptr, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticRoomWindowCrossfeed(f.scene, room, nullptr, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.GetAcousticBrickProperties(f.scene, brick, nullptr, nullptr, nullptr), kInvalid);
  EXPECT_TRUE(g_log.empty()) << "null outputs are not logged";

  // Starts at -1, which is not a valid amount, so success without a write would be noticed. The
  // expected 0.75 is exactly representable, which makes the exact comparison correct.
  float amount = -1;
  EXPECT_EQ(f.modeler.GetAcousticRegionTransmissionMutation(f.scene, region, nullptr, &amount), kOk);
  EXPECT_EQ(amount, 0.75f);
  // Preset to 9, outside the crossfeed range of 0 to 1. Output was set to 0.125 and input to
  // 0.375, so a getter that mixed up the two would fail as well.
  MultibandLevel input{9, 9, 9, 9};
  EXPECT_EQ(f.modeler.GetAcousticRoomReverbCrossfeed(f.scene, room, nullptr, &input), kOk);
  EXPECT_TRUE(SameBits(input, U(0.375f)));
  // Asks for the last output alone. With type and roomA null, the getter must not stop at, or
  // write through, the earlier pointers.
  uint64_t roomB = 0;
  EXPECT_EQ(f.modeler.GetAcousticBrickProperties(f.scene, brick, nullptr, nullptr, &roomB), kOk);
  EXPECT_EQ(roomB, 21u);
  AcousticBrickType type{};
  uint64_t roomA = 0;
  EXPECT_EQ(f.modeler.GetAcousticBrickProperties(f.scene, brick, &type, &roomA, nullptr), kOk);
  EXPECT_EQ(type, AcousticBrickType::Junction);
  EXPECT_EQ(roomA, 13u);
  // The tile was given a resonance size of 2, 3, 4 but no collision shape, so its shape dimensions
  // are still the default 1, 1, 1. This would reveal a getter that returned the resonance size.
  QNVec3f dims{0, 0, 0};
  EXPECT_EQ(f.modeler.GetAcousticTileCollisionSoundGeometry(f.scene, tile, nullptr, &dims), kOk);
  EXPECT_TRUE(SameBits(dims, QNVec3f{1, 1, 1}));

  // A list or map getter replaces the caller's content.
  std::vector<ResonantMode> gotModes(5);
  EXPECT_EQ(f.modeler.GetAcousticElementCollisionSoundResonance(f.scene, tile, &gotModes, nullptr), kOk);
  ASSERT_EQ(gotModes.size(), 2u);
  // 24 bytes are two modes of three floats; the size assertion above makes sure that many are
  // there to read.
  EXPECT_EQ(std::memcmp(gotModes.data(), modes.data(), 24), 0);
  QNVec3f size{0, 0, 0};
  // The body has no modes, so the correct answer is an empty list. The entry placed here has to
  // disappear; a getter that appended, or returned early on an empty source, would leave it.
  gotModes = {Mode(1, 1, 1)};
  EXPECT_EQ(f.modeler.GetAcousticElementCollisionSoundResonance(f.scene, body, &gotModes, &size), kOk);
  EXPECT_TRUE(gotModes.empty());
  EXPECT_TRUE(SameBits(size, QNVec3f{1, 1, 1}));
  // Key 45 is not among the stored partners 13 and 21. It must be gone afterwards, and inserting
  // into the caller's map without clearing it would give three entries.
  std::map<uint64_t, MultibandLevel> partners{{45, U(1)}};
  EXPECT_EQ(f.modeler.GetAcousticRoomPartnerCrossfeeds(f.scene, room, &partners), kOk);
  ASSERT_EQ(partners.size(), 2u);
  EXPECT_EQ(partners.count(45), 0u);
  EXPECT_TRUE(SameBits(partners.at(21), U(0.25f)));

  // The kind and lookup rules of the setters.
  MultibandLevel level{};
  // A valid output pointer is passed from here on, so the refusal can only come from the kind of
  // element: tiles have no reflectivity.
  EXPECT_EQ(f.modeler.GetAcousticElementReflectivity(f.scene, tile, &level), kUnavailable);
  EXPECT_EQ(f.modeler.GetAcousticElementTransmission(kUnknownScene, body, &level), kNotFound);
  EXPECT_EQ(f.modeler.GetAcousticElementTransmission(f.scene, f.Id(kAbsentBody), &level), kNotFound);
  AcousticGeometry g;
  // A brick has no transmission or reflectivity but does have a geometry, so this call succeeds
  // and logs nothing. The empty log checked next is also what makes the count of one below
  // meaningful.
  EXPECT_EQ(f.modeler.GetAcousticElementGeometry(f.scene, brick, &g), kOk);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(f.modeler.GetAcousticElementGeometry(f.scene, f.Id(kKindBits0), &g), kInvalid);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].text, UnknownKindText("GetAcousticElementGeometry", f.Id(kKindBits0)));

  const AcousticScene after = f.Scene();
  EXPECT_FALSE(after.changed) << "getters never mark";
  EXPECT_EQ(Fingerprint(after), fingerprint);
}

TEST(AcousticElementOperations, EveryOperationNamesItselfForUnknownKindBits) {
  ElementFixture f;
  // The scene exists and only the kind bits are bad, so each call below should get as far as the
  // check that logs.
  const uint64_t id = f.Id(kKindBits0);
  const uint64_t s = f.scene;
  AcousticModeler& m = f.modeler;
  bool flag = false;
  MultibandLevel level{};
  float amount = 0;
  std::vector<ResonantMode> modes;
  QNVec3f vec{};
  MaterialProperties material;
  ResonanceMutation mutation;
  GeometryPrimitive primitive{};
  DispersionProperties dispersion{};
  ReverbProperties reverb{};
  std::map<uint64_t, MultibandLevel> partners;
  AcousticBrickType type{};
  uint64_t room = 0;
  AcousticGeometry geometry;
  // The arguments have to be valid: several setters check values first, and a bad one would give
  // the same kInvalid but no log line. Getters with several outputs receive at least one that is
  // not null for the same reason. The lambdas capture the local variables by reference and must
  // not outlive this test. A new operation belongs in this list under its exact method name.
  const std::vector<std::pair<std::string, std::function<QNResult()>>> ops = {
      {"DestroyAcousticElement", [&] { return m.DestroyAcousticElement(s, id); }},
      {"SetAcousticElementGeometry", [&] { return m.SetAcousticElementGeometry(s, id, geometry); }},
      {"GetAcousticElementGeometry", [&] { return m.GetAcousticElementGeometry(s, id, &geometry); }},
      {"SetAcousticElementTransmissionActive", [&] { return m.SetAcousticElementTransmissionActive(s, id, true); }},
      {"GetAcousticElementTransmissionActive", [&] { return m.GetAcousticElementTransmissionActive(s, id, &flag); }},
      {"SetAcousticElementTransmission", [&] { return m.SetAcousticElementTransmission(s, id, U(0.5f)); }},
      {"GetAcousticElementTransmission", [&] { return m.GetAcousticElementTransmission(s, id, &level); }},
      {"SetAcousticElementReflectivityActive", [&] { return m.SetAcousticElementReflectivityActive(s, id, true); }},
      {"GetAcousticElementReflectivityActive", [&] { return m.GetAcousticElementReflectivityActive(s, id, &flag); }},
      {"SetAcousticElementReflectivity", [&] { return m.SetAcousticElementReflectivity(s, id, U(0.5f)); }},
      {"GetAcousticElementReflectivity", [&] { return m.GetAcousticElementReflectivity(s, id, &level); }},
      {"SetAcousticRegionTransmissionMutation",
       [&] { return m.SetAcousticRegionTransmissionMutation(s, id, U(0.5f), 0.5f); }},
      {"GetAcousticRegionTransmissionMutation",
       [&] { return m.GetAcousticRegionTransmissionMutation(s, id, &level, &amount); }},
      {"SetAcousticRegionReflectivityMutation",
       [&] { return m.SetAcousticRegionReflectivityMutation(s, id, U(0.5f), 0.5f); }},
      {"GetAcousticRegionReflectivityMutation",
       [&] { return m.GetAcousticRegionReflectivityMutation(s, id, nullptr, &amount); }},
      {"SetAcousticElementCollisionSoundActive",
       [&] { return m.SetAcousticElementCollisionSoundActive(s, id, true); }},
      {"GetAcousticElementCollisionSoundActive",
       [&] { return m.GetAcousticElementCollisionSoundActive(s, id, &flag); }},
      {"SetAcousticElementCollisionSoundResonance",
       [&] { return m.SetAcousticElementCollisionSoundResonance(s, id, {}, {1, 1, 1}); }},
      {"GetAcousticElementCollisionSoundResonance",
       [&] { return m.GetAcousticElementCollisionSoundResonance(s, id, &modes, nullptr); }},
      {"SetAcousticElementCollisionSoundMaterialProperties",
       [&] { return m.SetAcousticElementCollisionSoundMaterialProperties(s, id, material); }},
      {"GetAcousticElementCollisionSoundMaterialProperties",
       [&] { return m.GetAcousticElementCollisionSoundMaterialProperties(s, id, &material); }},
      {"SetAcousticElementCollisionSoundMutation",
       [&] { return m.SetAcousticElementCollisionSoundMutation(s, id, mutation); }},
      {"GetAcousticElementCollisionSoundMutation",
       [&] { return m.GetAcousticElementCollisionSoundMutation(s, id, &mutation); }},
      {"SetAcousticTileCollisionSoundGeometry",
       [&] { return m.SetAcousticTileCollisionSoundGeometry(s, id, GeometryPrimitive::Box, {1, 1, 1}); }},
      {"GetAcousticTileCollisionSoundGeometry",
       [&] { return m.GetAcousticTileCollisionSoundGeometry(s, id, &primitive, &vec); }},
      {"SetAcousticRoomDispersion", [&] { return m.SetAcousticRoomDispersion(s, id, kDefaultDispersionProperties); }},
      {"GetAcousticRoomDispersion", [&] { return m.GetAcousticRoomDispersion(s, id, &dispersion); }},
      {"SetAcousticRoomReverb", [&] { return m.SetAcousticRoomReverb(s, id, kDefaultReverbProperties); }},
      {"GetAcousticRoomReverb", [&] { return m.GetAcousticRoomReverb(s, id, &reverb); }},
      {"SetAcousticRoomReverbCrossfeed", [&] { return m.SetAcousticRoomReverbCrossfeed(s, id, U(1), U(1)); }},
      {"GetAcousticRoomReverbCrossfeed", [&] { return m.GetAcousticRoomReverbCrossfeed(s, id, &level, nullptr); }},
      {"SetAcousticRoomWindowCrossfeed", [&] { return m.SetAcousticRoomWindowCrossfeed(s, id, U(1), U(1)); }},
      {"GetAcousticRoomWindowCrossfeed", [&] { return m.GetAcousticRoomWindowCrossfeed(s, id, nullptr, &level); }},
      {"SetAcousticRoomPartnerCrossfeeds", [&] { return m.SetAcousticRoomPartnerCrossfeeds(s, id, {}); }},
      {"GetAcousticRoomPartnerCrossfeeds", [&] { return m.GetAcousticRoomPartnerCrossfeeds(s, id, &partners); }},
      {"SetAcousticBrickProperties",
       [&] { return m.SetAcousticBrickProperties(s, id, AcousticBrickType::Wall, 13, kNoRoomID); }},
      {"GetAcousticBrickProperties", [&] { return m.GetAcousticBrickProperties(s, id, &type, &room, &room); }},
  };
  // The capture is created inside the loop, so the log starts empty for each operation and the
  // count of one applies to that operation alone.
  for (const auto& [name, op] : ops) {
    LogCapture log;
    EXPECT_EQ(op(), kInvalid) << name;
    ASSERT_EQ(g_log.size(), 1u) << name;
    EXPECT_EQ(g_log[0].level, 1) << name;
    EXPECT_EQ(g_log[0].text, UnknownKindText(name, id));
  }
  // Checked once at the end: the mark stays set until someone clears it, so a single wrongly
  // marking setter among all of these would still show.
  EXPECT_FALSE(f.Scene().changed);
}

// ---- Creation ---------------------------------------------------------------------------------

TEST(AcousticElementOperations, CreatedElementsHoldTheirDefaultsAndMarkTheScene) {
  ElementFixture f;
  const AcousticScene s = f.Scene();
  ASSERT_EQ(s.bodies.size(), 1u);
  ASSERT_EQ(s.regions.size(), 1u);
  ASSERT_EQ(s.tiles.size(), 1u);
  ASSERT_EQ(s.features.size(), 1u);
  ASSERT_EQ(s.rooms.size(), 1u);
  ASSERT_EQ(s.bricks.size(), 1u);
  // The kind is stored in the low three bits as 1 to 6, in the order in which the fixture creates
  // the elements.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(static_cast<int>(f.ids[k] & 7), k + 1);
  // Record by record, as a default-constructed one (the body's transmission was set).
  EXPECT_EQ(Fingerprint([&] {
              AcousticScene e = s;
              // The fixture changed this one field, so it is put back to its default in a copy.
              // All other fields are compared as they were created.
              e.bodies.at(f.ids[0]).transmission = kTransmissionDefault;
              return e;
            }()),
            Fingerprint([&] {
              AcousticScene e = s;
              // The second copy has each record replaced by a default-constructed one under the
              // same identifier. Equal fingerprints then mean that creation set nothing beyond the
              // defaults. The use of at instead of [] makes a wrong identifier throw and not
              // quietly add an element.
              e.bodies.at(f.ids[0]) = AcousticBody{};
              e.regions.at(f.ids[1]) = AcousticRegion{};
              e.tiles.at(f.ids[2]) = AcousticTile{};
              e.features.at(f.ids[3]) = AcousticFeature{};
              e.rooms.at(f.ids[4]) = AcousticRoom{};
              e.bricks.at(f.ids[5]) = AcousticBrick{};
              return e;
            }()));
  // The derived pre-delay is read directly, so this check does not depend on whether the record's
  // encoding includes it.
  EXPECT_EQ(s.rooms.at(f.ids[4]).effectiveDispersionPreDelay, 0.0f);
  // Still false from the fixture, so the creation that follows is what sets it.
  EXPECT_FALSE(s.changed);

  uint64_t id = 0;
  ASSERT_EQ(f.modeler.CreateAcousticElement(f.scene, AcousticElementType::Region, &id), kOk);
  EXPECT_TRUE(f.Scene().changed);

  // Inside a batch the mark waits for its end.
  f.modeler.WithAcousticScene(f.scene, [](AcousticScene& sc) { sc.changed = false; });
  // The three operations up to the end of the batch are a creation, a setter and a destruction,
  // one of each way to change a scene. None of them may set the mark by itself.
  ASSERT_EQ(f.modeler.BeginAcousticSceneUpdate(f.scene), kOk);
  ASSERT_EQ(f.modeler.CreateAcousticElement(f.scene, AcousticElementType::Tile, &id), kOk);
  ASSERT_EQ(f.modeler.SetAcousticElementTransmission(f.scene, id, U(0.5f)), kOk);
  ASSERT_EQ(f.modeler.DestroyAcousticElement(f.scene, f.ids[0]), kOk);
  EXPECT_FALSE(f.Scene().changed);
  ASSERT_EQ(f.modeler.EndAcousticSceneUpdate(f.scene), kOk);
  EXPECT_TRUE(f.Scene().changed);
  // Only the mark is deferred, not lost data: the value set within the batch is in the scene once
  // the batch has ended.
  EXPECT_EQ(f.Scene().tiles.at(id).transmission.gain, 0.5f);
}

TEST(AcousticElementOperations, CreationRefusals) {
  ElementFixture f;
  LogCapture log;
  // The null output is refused before the scene is looked up, as the next call shows: an unknown
  // scene together with a null output still gives kInvalid.
  EXPECT_EQ(f.modeler.CreateAcousticElement(f.scene, AcousticElementType::Body, nullptr), kInvalid);
  EXPECT_EQ(f.modeler.CreateAcousticElement(kUnknownScene, AcousticElementType::Body, nullptr), kInvalid);
  // An arbitrary start value. It has to survive a creation in an unknown scene, which shows that
  // the output is not touched on that path.
  uint64_t id = 12345;
  EXPECT_EQ(f.modeler.CreateAcousticElement(kUnknownScene, AcousticElementType::Body, &id), kNotFound);
  EXPECT_EQ(id, 12345u) << "nothing drawn for an unknown scene";
  EXPECT_TRUE(g_log.empty());

  const AcousticScene before = f.Scene();
  // Both types fit into three bits, so unlike larger ones they remain visible in the identifier.
  // The caller receives that identifier although the call is refused, so the result code alone
  // tells whether an element exists.
  for (int32_t type : {0, 7}) {
    // One capture covers the whole test, so the line from the previous type has to be dropped
    // before counting again.
    g_log.clear();
    EXPECT_EQ(f.modeler.CreateAcousticElement(f.scene, static_cast<AcousticElementType>(type), &id), kInvalid);
    EXPECT_EQ(static_cast<int32_t>(id & 7), type) << "the drawn identifier is handed out";
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].level, 1);
    EXPECT_EQ(g_log[0].text,
              "AcousticModeler::CreateAcousticElement received unknown AcousticElementType: " + std::to_string(type));
  }
  EXPECT_EQ(Fingerprint(f.Scene()), Fingerprint(before)) << "nothing inserted";
  EXPECT_FALSE(f.Scene().changed);
}

TEST(AcousticElementOperations, TypesBeyondTheKindBitsDoNotCarryIntoAnotherIdentifier) {
  // 9 = 8 + Body would otherwise give the next slot's body identifier.
  for (int32_t type : {8, 9, 14, 0x7FFFFFFF, -1, -8}) {
    // Slots advance by 8. Adding 9 to a slot at 80 would give 89, which is 88 + 1 and so the body
    // identifier of the following slot. Types that do not fit into three bits must therefore leave
    // those bits at 0, giving 80.
    const uint64_t id = AcousticModeler::GetUniqueElementID(static_cast<AcousticElementType>(type));
    const uint64_t next = AcousticModeler::GetUniqueElementID(AcousticElementType::Body);
    EXPECT_EQ(id & 7, 0u) << type << ": no kind";
    // The body drawn next is its slot plus 1, so next - 1 is the slot itself and must lie exactly
    // 8 past id. With id at 80, next has to be 89. Nothing else may draw an identifier between the
    // two calls.
    EXPECT_EQ(next - 1, id + 8) << type << ": the identifier stays in its own slot";
  }
  ElementFixture f;
  LogCapture log;
  uint64_t id = 0;
  EXPECT_EQ(f.modeler.CreateAcousticElement(f.scene, static_cast<AcousticElementType>(9), &id), kInvalid);
  EXPECT_EQ(id & 7, 0u);
  ASSERT_EQ(g_log.size(), 1u);
  // The log shows the type as it was given, 9, although the identifier no longer contains it.
  EXPECT_EQ(g_log[0].text, "AcousticModeler::CreateAcousticElement received unknown AcousticElementType: 9");
  uint64_t body = 0;
  ASSERT_EQ(f.modeler.CreateAcousticElement(f.scene, AcousticElementType::Body, &body), kOk);
  // The refused creation used up one slot and no more: 8 for the following slot and 1 for the body
  // kind. If the refusal used none, this would be id + 1.
  EXPECT_EQ(body, id + 8 + 1);
}

TEST(ElementCreationFreshProcess, AnUnknownTypeSpendsItsIdentifier) {
  // The identifier counter is shared by the whole process, so the absolute numbers below hold only
  // when no earlier test has drawn from it. The line has to come before anything that draws an
  // identifier.
  KIV_RUN_IN_FRESH_PROCESS();
  const FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler(config);
  LogCapture log;
  uint64_t id = 0;
  ASSERT_EQ(modeler.CreateAcousticElement(kDefaultSceneID, AcousticElementType::Room, &id), kOk);
  // The first slot starts at 8 and a room is kind 5, hence 13. This is done in the default scene,
  // which needs no creation first.
  EXPECT_EQ(id, 13u);
  EXPECT_EQ(modeler.CreateAcousticElement(kDefaultSceneID, static_cast<AcousticElementType>(7), &id), kInvalid);
  // Second slot 16 plus the unknown type 7. The identifier is spent although no element was
  // inserted.
  EXPECT_EQ(id, 23u);
  ASSERT_EQ(modeler.CreateAcousticElement(kDefaultSceneID, AcousticElementType::Body, &id), kOk);
  // Third slot 24 plus 1 for a body. Had the refusal returned its slot, the body would have been
  // 16 + 1 = 17, so callers that replay a sequence of creations must include the refused ones to
  // get the same identifiers.
  EXPECT_EQ(id, 25u) << "8 higher than without the refused creation";
}

// ---- Room pre-delay ---------------------------------------------------------------------------

TEST(AcousticElementOperations, EffectiveDispersionPreDelayFollowsBothSetters) {
  ElementFixture f;
  const uint64_t room = f.ids[4];
  // Copies the scene on each call, so it reads the current value and not one from before the last
  // setter.
  auto effective = [&] { return f.Scene().rooms.at(room).effectiveDispersionPreDelay; };
  EXPECT_EQ(effective(), 0.0f) << "0 until first set";
  // Setting the value the room already has ends before the derived value is computed. That is why
  // the effective pre-delay remains 0 here even though the default properties have a pre-delay of
  // their own.
  ASSERT_EQ(f.modeler.SetAcousticRoomDispersion(f.scene, room, kDefaultDispersionProperties), kOk);
  EXPECT_EQ(effective(), 0.0f) << "an unchanged value recomputes nothing";
  ASSERT_EQ(f.modeler.SetAcousticRoomDispersion(f.scene, room, Dispersion(0.25f, 1, 0.05f)), kOk);
  // The effective value is the smaller of the dispersion pre-delay and the reverb pre-delay minus
  // 0.01. Here 0.03 - 0.01 = 0.02 is below 0.05 and wins. The bits are compared with the float
  // subtraction itself, since writing 0.02f could round differently.
  EXPECT_EQ(std::bit_cast<uint32_t>(effective()), std::bit_cast<uint32_t>(0.03f - 0.01f)) << "reverb pre-delay 0.03";
  ReverbProperties reverb = kDefaultReverbProperties;
  reverb.preDelay = 0.1f;
  // The limit rises to about 0.09, so the 0.05 set earlier applies in full. The requested
  // dispersion value must therefore be kept apart from the effective one; if the earlier 0.02 had
  // overwritten it, 0.05 could not come back.
  ASSERT_EQ(f.modeler.SetAcousticRoomReverb(f.scene, room, reverb), kOk);
  EXPECT_EQ(effective(), 0.05f) << "the dispersion pre-delay when it is below the limit";
  // Places the limit at about 0.045, just under the 0.05 asked for. The effective value has to
  // drop again through the reverb setter alone, without a new call to the dispersion setter.
  reverb.preDelay = 0.055f;
  ASSERT_EQ(f.modeler.SetAcousticRoomReverb(f.scene, room, reverb), kOk);
  EXPECT_EQ(std::bit_cast<uint32_t>(effective()), std::bit_cast<uint32_t>(0.055f - 0.01f));
}

}  // namespace
