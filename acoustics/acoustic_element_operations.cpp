// Creating, destroying, changing and reading the elements of a scene.
//
// Every operation runs under the modeler's lock: find the scene, take the
// kind from the identifier's low three bits, test that the operation applies
// to that kind, find the element in the map of its kind. Setters store only a
// value that differs from the stored one (each by its own equality: levels
// and amounts as numbers, so 0 equals -0; geometry, modes, materials,
// mutations, dimensions, dispersion and reverb bit for bit; flags, primitives,
// types and room identifiers by value), and a real change marks the scene
// changed unless an update batch is open.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/record_equality.h"
#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

namespace {

using Kind = AcousticElementType;
// Short names for the six kinds, used both in ordinary comparisons and as the template arguments
// that list which kinds an operation accepts.
constexpr Kind kBody = Kind::Body;
constexpr Kind kRegion = Kind::Region;
constexpr Kind kTile = Kind::Tile;
constexpr Kind kFeature = Kind::Feature;
constexpr Kind kRoom = Kind::Room;
constexpr Kind kBrick = Kind::Brick;

// ---- Value checks (closed ranges; NaN and infinities fail) -------------------

bool InRange(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Broadband gain in [0, gainMax], each band in [0, bandMax].
bool LevelInRange(const MultibandLevel& l, float gainMax, float bandMax) {
  // The broadband gain has its own ceiling, separate from the one shared by the three bands. With
  // gainMax 8 and bandMax 2, a gain of 5 with bands at 1.5 passes, while a gain of 1 with one band
  // at 2.5 fails.
  return InRange(l.gain, 0.0f, gainMax) && InRange(l.lf, 0.0f, bandMax) && InRange(l.mf, 0.0f, bandMax) &&
         InRange(l.hf, 0.0f, bandMax);
}
// For levels that may only attenuate: neither the gain nor a band can exceed 1. Mutations and
// crossfeeds use it for every kind they apply to, transmission and reflectivity for kinds other
// than regions.
bool UnitLevel(const MultibandLevel& l) { return LevelInRange(l, 1.0f, 1.0f); }
// A region's transmission and reflectivity are multipliers.
bool RegionMultiplier(const MultibandLevel& l) { return LevelInRange(l, 8.0f, 2.0f); }

// Positive, normal and finite: sizes and dimensions.
bool SizeInRange(const QNVec3f& v) {
  // FLT_MIN is the smallest positive normal float, not the most negative one, so this lower bound
  // refuses zero, negative and subnormal components.
  return InRange(v.x, FLT_MIN, FLT_MAX) && InRange(v.y, FLT_MIN, FLT_MAX) && InRange(v.z, FLT_MIN, FLT_MAX);
}

// Box..Capsule. A negative value names no primitive either.
bool PrimitiveInRange(GeometryPrimitive primitive) {
  // The enum value is compared as a signed integer so that both ends can be tested, whatever
  // number a caller has cast into the enum.
  const int32_t p = static_cast<int32_t>(primitive);
  return p >= 0 && p <= kLastGeometryPrimitive;
}

// Position may be any finite point, negative included, while the dimensions must be strictly
// positive. The geometry is stored as given, so a rotation that passes here is not normalised
// afterwards by the setter.
bool GeometryInRange(const AcousticGeometry& g) {
  const QNQuaternionf& q = g.transform.rotation;
  // The squared length avoids a square root. Bounds of 0.98 and 1.02 let the length itself lie
  // between roughly 0.99 and 1.01, which tolerates rounding in a unit quaternion. The identity (0,
  // 0, 0, 1) gives 1 and passes; an all-zero rotation gives 0 and fails. A NaN component makes the
  // sum NaN, which InRange refuses.
  const float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  return PrimitiveInRange(g.primitive) && IsFinite(g.transform.position) && InRange(lengthSquared, 0.98f, 1.02f) &&
         SizeInRange(g.Dimensions);
}

// All three values must be strictly positive, so a mode with zero amplitude or zero damping is
// refused rather than stored as a silent entry.
bool ModeInRange(const ResonantMode& m) {
  return InRange(m.amplitude, FLT_MIN, 1.0f) && InRange(m.frequency, FLT_MIN, 20000.0f) &&
         InRange(m.damping, FLT_MIN, 1.0f);
}

bool MaterialInRange(const MaterialProperties& m) {
  // One factor outside 0 to 1 refuses the whole material.
  for (float f : m.factors) {
    if (!InRange(f, 0.0f, 1.0f)) return false;
  }
  return true;
}

// The first factor may be zero, but the other two start at FLT_MIN and so must be positive. The
// middle one also has the lower ceiling, 1 instead of 8.
bool MutationInRange(const ResonanceMutation& m) {
  return InRange(m.factors[0], 0.0f, 8.0f) && InRange(m.factors[1], FLT_MIN, 1.0f) &&
         InRange(m.factors[2], FLT_MIN, 8.0f);
}

// The pre-delay range fits the reverb's. EffectiveDispersionPreDelay caps it at the reverb
// pre-delay less 0.01, and since that pre-delay runs from 0.02 to 0.1, the cap runs from about
// 0.01 to 0.09. The cap therefore stays above the 0.005 minimum here, and capping does not push a
// value below this range.
bool DispersionInRange(const DispersionProperties& d) {
  return LevelInRange(d.gain, 8.0f, 1.0f) && InRange(d.preDelay, 0.005f, 0.09f);
}

// The gain limits match those for dispersion. The lower bound of 0.02 on the pre-delay keeps the
// limit derived from it in EffectiveDispersionPreDelay positive.
bool ReverbInRange(const ReverbProperties& r) {
  return LevelInRange(r.gain, 8.0f, 1.0f) && InRange(r.preDelay, 0.02f, 0.1f) && InRange(r.decayTime, 0.1f, 20.0f) &&
         InRange(r.decayTimeLFRatio, 0.5f, 2.0f) && InRange(r.decayTimeHFRatio, 0.5f, 2.0f);
}

// ---- Equality ------------------------------------------------------------------

bool SameModes(const std::vector<ResonantMode>& a, const std::vector<ResonantMode>& b) {
  // The sizes are compared first so that memcmp reads no further than either array. An empty
  // vector may return a null data pointer, which must not reach memcmp even with length 0, hence
  // the separate test. Order counts: the same modes in another sequence are a difference.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(ResonantMode)) == 0);
}

// std::map iterates in ascending key order, so two equal maps yield the same pairs in step, and
// one parallel walk is enough.
bool SamePartners(const std::map<uint64_t, MultibandLevel>& a, const std::map<uint64_t, MultibandLevel>& b) {
  // Equal sizes are what make it valid to advance j while testing only i against the end.
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    // The room identifiers must match exactly, while the levels are compared as numbers, so a
    // level of -0 equals a stored 0.
    if (i->first != j->first || !SameNumbers(i->second, j->second)) return false;
  }
  return true;
}

// ---- Element maps by kind ---------------------------------------------------

template <Kind K>
auto& ElementMap(AcousticScene& s) {
  // Each branch returns a map of a different type. Because the choice is made at compile time, the
  // untaken branches are discarded and auto& is deduced from a single return. An ordinary if would
  // not compile here.
  if constexpr (K == kBody) {
    return s.bodies;
  } else if constexpr (K == kRegion) {
    return s.regions;
  } else if constexpr (K == kTile) {
    return s.tiles;
  } else if constexpr (K == kFeature) {
    return s.features;
  } else if constexpr (K == kRoom) {
    return s.rooms;
  } else {
    // Without this assertion, instantiating the template for a further kind would quietly select
    // the brick map; with it, the build stops until that kind gets its own branch.
    static_assert(K == kBrick);
    return s.bricks;
  }
}

// Inserts a record with every default under `id`.
void InsertDefaultElement(AcousticScene& s, Kind kind, uint64_t id) {
  // insert_or_assign replaces any record already held under the identifier, so the result is a
  // default record in either case. A value outside the six kinds matches no case and inserts
  // nothing; CreateAcousticElement tests for that before calling.
  switch (kind) {
    case kBody: s.bodies.insert_or_assign(id, AcousticBody{}); break;
    case kRegion: s.regions.insert_or_assign(id, AcousticRegion{}); break;
    case kTile: s.tiles.insert_or_assign(id, AcousticTile{}); break;
    case kFeature: s.features.insert_or_assign(id, AcousticFeature{}); break;
    case kRoom: s.rooms.insert_or_assign(id, AcousticRoom{}); break;
    case kBrick: s.bricks.insert_or_assign(id, AcousticBrick{}); break;
  }
}

// Erasing by key returns the number of records removed, 0 or 1 in a map, so true means the element
// existed and is now gone.
bool EraseElement(AcousticScene& s, Kind kind, uint64_t id) {
  switch (kind) {
    case kBody: return s.bodies.erase(id) != 0;
    case kRegion: return s.regions.erase(id) != 0;
    case kTile: return s.tiles.erase(id) != 0;
    case kFeature: return s.features.erase(id) != 0;
    case kRoom: return s.rooms.erase(id) != 0;
    case kBrick: return s.bricks.erase(id) != 0;
  }
  // Reached only for a value outside the six kinds, which DestroyAcousticElement filters out
  // before calling.
  return false;
}

// The dispersion pre-delay, kept 0.01 s below the reverb pre-delay.
float EffectiveDispersionPreDelay(const AcousticRoom& room) {
  // With a reverb pre-delay of 0.05 the limit is 0.04: a dispersion pre-delay of 0.06 becomes
  // 0.04, and one of 0.03 is kept. The result goes into a separate field, so the requested value
  // survives and takes effect again once the reverb pre-delay is raised far enough.
  const float limit = room.reverb.preDelay - 0.01f;
  return room.dispersion.preDelay > limit ? limit : room.dispersion.preDelay;
}

// Call this only after releasing mutex_, because logging may run a callback that enters the
// modeler again. The cast makes the argument match %llu on platforms where uint64_t is a different
// integer type.
void LogUnknownKind(const char* operation, uint64_t elementId) {
  PluginLog(Error, "AcousticModeler::%s received ID for unknown AcousticElementType: %llu", operation,
            static_cast<unsigned long long>(elementId));
}

// A setter's body: when `same` holds nothing is stored; else `store` runs and
// the scene is marked.
template <typename Same, typename Store>
auto Change(Same same, Store store) {
  // The returned callable keeps its own copies of `same` and `store`, but those lambdas refer to
  // the setter's parameters by reference. That holds because OnElement runs the callable before
  // the setter returns; it must not be kept for later. The boolean it returns tells OnElement
  // whether to mark the scene.
  return [same, store](auto& e) {
    if (same(e)) return false;
    store(e);
    return true;
  };
}

// A getter's body: copies, never marks.
template <typename Copy>
auto Read(Copy copy) {
  // Returning false here is what keeps a getter from marking the scene, since getters and setters
  // share the same path through OnElement.
  return [copy](auto& e) {
    copy(e);
    return false;
  };
}

}  // namespace

// The common path of the getters and setters. Callers list the accepted kinds explicitly and Fn is
// deduced from the argument. The tests run in a fixed order that decides which error wins: missing
// scene, unknown kind, kind not accepted, bad values, missing element. `fn` receives the record
// and returns true when it changed it. It runs with mutex_ held, and a std::mutex cannot be locked
// twice by one thread, so `fn` must not call back into a method that takes the lock.
template <AcousticElementType... kKinds, typename Fn>
QNResult AcousticModeler::OnElement(const char* operation, uint64_t sceneId, uint64_t elementId, bool valuesOk,
                                    Fn&& fn) {
  QNResult result = QNAudioResult_HandleNotFound;
  // Carries the finding out of the locked block, so that the message can be written after the lock
  // is released.
  bool unknownKind = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    AcousticScene* scene = FindScene(sceneId);
    // A missing scene ends the call before the kind is examined, so an unknown kind in a missing
    // scene yields HandleNotFound and is not logged.
    if (scene == nullptr) return QNAudioResult_HandleNotFound;
    const Kind kind = ElementTypeOfId(elementId);
    if (!IsKnownElementType(kind)) {
      unknownKind = true;
      result = QNResult_InvalidParam;
    } else if (((kind != kKinds) && ...)) {
      // The fold is true when the kind equals none of those listed. A tile identifier passed to a
      // reflectivity operation, which lists body, region and feature, ends here, whether or not
      // that tile exists.
      result = QNAudioResult_OperationUnavailable;
    } else if (!valuesOk) {
      // Comes before the map lookup, so bad values for an accepted kind give InvalidParam even
      // when the element does not exist.
      result = QNResult_InvalidParam;
    } else {
      // Turns the run-time kind into a compile-time one. The lambda is instantiated once for each
      // listed kind, so `fn` is compiled only against those record types and may use fields that
      // other kinds lack. The fold below calls every instance, and all but the matching one return
      // at the first line.
      auto visit = [&]<Kind K>() {
        if (kind != K) return;
        auto& map = ElementMap<K>(*scene);
        auto it = map.find(elementId);
        if (it == map.end()) return;  // HandleNotFound
        result = QNResult_Ok;
        // The change is marked under the same lock that protected the write, so no other holder of
        // the lock can see the new value before the mark has been made.
        if (fn(it->second)) MarkChanged(*scene);
      };
      (visit.template operator()<kKinds>(), ...);
    }
  }
  // Logged without the lock, so that a log callback may call back in.
  if (unknownKind) LogUnknownKind(operation, elementId);
  // Unless one of the branches above replaced it, this is still the initial HandleNotFound, which
  // is how a missing element is reported.
  return result;
}

// Raises next_id_high_bits to at least one step above the given identifier and never lowers it.
// The kind bits are cleared first, so identifiers that differ only in kind lead to the same
// result.
void AcousticModeler::AdvanceElementIdsPast(uint64_t elementId) {
  // The caller has refused identifiers above kHighestLoadableElementId, so this cannot wrap.
  const uint64_t past = (elementId & ~kElementTypeMask) + kElementIdStep;
  // When the exchange fails, compare_exchange_weak reloads `current` with the present value and
  // the condition is tested again. The loop ends either when this thread has stored `past` or when
  // another has already moved the counter that far. A spurious failure only costs another round.
  uint64_t current = next_id_high_bits.load();
  while (current < past && !next_id_high_bits.compare_exchange_weak(current, past)) {
  }
}

// ---- Creation and removal --------------------------------------------------------

QNResult AcousticModeler::CreateAcousticElement(uint64_t sceneId, AcousticElementType type, uint64_t* elementId) {
  // Tested before an identifier is drawn, so a call with no place to put the result spends none.
  if (elementId == nullptr) return QNResult_InvalidParam;
  const bool known = IsKnownElementType(type);
  {
    // A missing scene returns with *elementId unwritten. With an unknown type it is written
    // although no element exists, so callers must go by the result code and not by the identifier.
    std::lock_guard<std::mutex> lock(mutex_);
    AcousticScene* scene = FindScene(sceneId);
    if (scene == nullptr) return QNAudioResult_HandleNotFound;
    // The identifier is drawn, and handed out, even for an unknown type: the
    // value is spent either way.
    const uint64_t id = GetUniqueElementID(type);
    *elementId = id;
    // For an unknown type the scene is neither altered nor marked.
    if (known) {
      InsertDefaultElement(*scene, type, id);
      MarkChanged(*scene);
    }
  }
  // Logged after the block above has released the lock, for the same reason as in OnElement.
  if (!known) {
    PluginLog(Error, "AcousticModeler::CreateAcousticElement received unknown AcousticElementType: %d",
              static_cast<int>(type));
    return QNResult_InvalidParam;
  }
  return QNResult_Ok;
}

// Works on the map itself rather than on a record, so it does not use OnElement. Destroying the
// same identifier twice gives Ok, then HandleNotFound. Bricks and partner maps that name a
// destroyed room are not edited here and go on holding its identifier.
QNResult AcousticModeler::DestroyAcousticElement(uint64_t sceneId, uint64_t elementId) {
  const Kind kind = ElementTypeOfId(elementId);
  QNResult result = QNResult_InvalidParam;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    AcousticScene* scene = FindScene(sceneId);
    if (scene == nullptr) return QNAudioResult_HandleNotFound;
    if (IsKnownElementType(kind)) {
      // The kind is valid from here on, so the only remaining failure is that no such element is
      // in the map.
      result = QNAudioResult_HandleNotFound;
      if (EraseElement(*scene, kind, elementId)) {
        MarkChanged(*scene);
        result = QNResult_Ok;
      }
    }
  }
  if (!IsKnownElementType(kind)) LogUnknownKind("DestroyAcousticElement", elementId);
  return result;
}

// ---- Geometry: every kind --------------------------------------------------------

QNResult AcousticModeler::SetAcousticElementGeometry(uint64_t sceneId, uint64_t elementId,
                                                     const AcousticGeometry& geometry) {
  // Checked before the scene is looked up, so bad geometry gives InvalidParam even when the scene
  // or element does not exist.
  if (!GeometryInRange(geometry)) return QNResult_InvalidParam;
  // All six kinds are listed, which requires every record type to have a `geometry` field; a kind
  // without one would fail to compile here.
  return OnElement<kBody, kRegion, kTile, kFeature, kRoom, kBrick>(
      "SetAcousticElementGeometry", sceneId, elementId, true,
      Change([&](const auto& e) { return SameBits(e.geometry, geometry); },
             [&](auto& e) { e.geometry = geometry; }));
}

QNResult AcousticModeler::GetAcousticElementGeometry(uint64_t sceneId, uint64_t elementId,
                                                     AcousticGeometry* geometry) {
  // As in the other getters, the output is written only when the element is found; after any error
  // the caller's variable keeps its former value.
  if (geometry == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kTile, kFeature, kRoom, kBrick>(
      "GetAcousticElementGeometry", sceneId, elementId, true, Read([&](const auto& e) { *geometry = e.geometry; }));
}

// ---- Transmission: body, region, tile, feature ----------------------------------

QNResult AcousticModeler::SetAcousticElementTransmissionActive(uint64_t sceneId, uint64_t elementId, bool active) {
  // A room or brick identifier gets OperationUnavailable. The flag is separate from the levels, so
  // switching it off leaves the stored transmission in place for when it is switched on again.
  return OnElement<kBody, kRegion, kTile, kFeature>(
      "SetAcousticElementTransmissionActive", sceneId, elementId, true,
      Change([&](const auto& e) { return e.transmissionActive == active; },
             [&](auto& e) { e.transmissionActive = active; }));
}

QNResult AcousticModeler::GetAcousticElementTransmissionActive(uint64_t sceneId, uint64_t elementId, bool* active) {
  if (active == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kTile, kFeature>("GetAcousticElementTransmissionActive", sceneId, elementId, true,
                                                    Read([&](const auto& e) { *active = e.transmissionActive; }));
}

QNResult AcousticModeler::SetAcousticElementTransmission(uint64_t sceneId, uint64_t elementId,
                                                         const MultibandLevel& transmission) {
  // The range follows the kind bits; other kinds are refused by the kind test.
  const Kind kind = ElementTypeOfId(elementId);
  // Regions get the wider range because their levels scale others. A gain of 1.5 is accepted for a
  // region but refused by the next line for a body, tile or feature.
  if (kind == kRegion && !RegionMultiplier(transmission)) return QNResult_InvalidParam;
  if ((kind == kBody || kind == kTile || kind == kFeature) && !UnitLevel(transmission)) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kTile, kFeature>(
      "SetAcousticElementTransmission", sceneId, elementId, true,
      Change([&](const auto& e) { return SameNumbers(e.transmission, transmission); },
             [&](auto& e) { e.transmission = transmission; }));
}

QNResult AcousticModeler::GetAcousticElementTransmission(uint64_t sceneId, uint64_t elementId,
                                                         MultibandLevel* transmission) {
  if (transmission == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kTile, kFeature>("GetAcousticElementTransmission", sceneId, elementId, true,
                                                    Read([&](const auto& e) { *transmission = e.transmission; }));
}

// ---- Reflectivity: body, region, feature ------------------------------------------

QNResult AcousticModeler::SetAcousticElementReflectivityActive(uint64_t sceneId, uint64_t elementId, bool active) {
  // Tiles are not listed, so unlike transmission, reflectivity is unavailable for them.
  return OnElement<kBody, kRegion, kFeature>(
      "SetAcousticElementReflectivityActive", sceneId, elementId, true,
      Change([&](const auto& e) { return e.reflectivityActive == active; },
             [&](auto& e) { e.reflectivityActive = active; }));
}

QNResult AcousticModeler::GetAcousticElementReflectivityActive(uint64_t sceneId, uint64_t elementId, bool* active) {
  if (active == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kFeature>("GetAcousticElementReflectivityActive", sceneId, elementId, true,
                                             Read([&](const auto& e) { *active = e.reflectivityActive; }));
}

QNResult AcousticModeler::SetAcousticElementReflectivity(uint64_t sceneId, uint64_t elementId,
                                                         const MultibandLevel& reflectivity) {
  const Kind kind = ElementTypeOfId(elementId);
  if (kind == kRegion && !RegionMultiplier(reflectivity)) return QNResult_InvalidParam;
  // Tiles, rooms and bricks match neither range test and go on to OnElement, which answers
  // OperationUnavailable whatever the levels are.
  if ((kind == kBody || kind == kFeature) && !UnitLevel(reflectivity)) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kFeature>(
      "SetAcousticElementReflectivity", sceneId, elementId, true,
      Change([&](const auto& e) { return SameNumbers(e.reflectivity, reflectivity); },
             [&](auto& e) { e.reflectivity = reflectivity; }));
}

QNResult AcousticModeler::GetAcousticElementReflectivity(uint64_t sceneId, uint64_t elementId,
                                                         MultibandLevel* reflectivity) {
  if (reflectivity == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kFeature>("GetAcousticElementReflectivity", sceneId, elementId, true,
                                             Read([&](const auto& e) { *reflectivity = e.reflectivity; }));
}

// ---- Region mutations: values checked once the kind is known ------------------------

QNResult AcousticModeler::SetAcousticRegionTransmissionMutation(uint64_t sceneId, uint64_t elementId,
                                                                const MultibandLevel& mutation, float amount) {
  // The outcome is passed on instead of being returned at once, so that OnElement can test the
  // kind first. A gain of 3 sent to a body gives OperationUnavailable, while the same gain sent to
  // a region gives InvalidParam.
  const bool valuesOk = UnitLevel(mutation) && InRange(amount, 0.0f, 1.0f);
  return OnElement<kRegion>(
      "SetAcousticRegionTransmissionMutation", sceneId, elementId, valuesOk,
      Change(
          [&](const AcousticRegion& e) {
            // Level and amount form one setting: if either differs, both are stored and the scene
            // is marked once.
            return SameNumbers(e.transmissionMutation, mutation) && e.transmissionMutationAmount == amount;
          },
          [&](AcousticRegion& e) {
            e.transmissionMutation = mutation;
            e.transmissionMutationAmount = amount;
          }));
}

QNResult AcousticModeler::GetAcousticRegionTransmissionMutation(uint64_t sceneId, uint64_t elementId,
                                                                MultibandLevel* mutation, float* amount) {
  // A caller may ask for just one of the two values by passing null for the other, but asking for
  // neither is an error.
  if (mutation == nullptr && amount == nullptr) return QNResult_InvalidParam;
  return OnElement<kRegion>("GetAcousticRegionTransmissionMutation", sceneId, elementId, true,
                            Read([&](const AcousticRegion& e) {
                              // Both copies are made under one lock, so the level and amount
                              // belong to the same setter call.
                              if (mutation != nullptr) *mutation = e.transmissionMutation;
                              if (amount != nullptr) *amount = e.transmissionMutationAmount;
                            }));
}

QNResult AcousticModeler::SetAcousticRegionReflectivityMutation(uint64_t sceneId, uint64_t elementId,
                                                                const MultibandLevel& mutation, float amount) {
  // Follows the same order of tests as the transmission mutation: kind first, then values.
  const bool valuesOk = UnitLevel(mutation) && InRange(amount, 0.0f, 1.0f);
  return OnElement<kRegion>(
      "SetAcousticRegionReflectivityMutation", sceneId, elementId, valuesOk,
      Change(
          [&](const AcousticRegion& e) {
            return SameNumbers(e.reflectivityMutation, mutation) && e.reflectivityMutationAmount == amount;
          },
          [&](AcousticRegion& e) {
            e.reflectivityMutation = mutation;
            e.reflectivityMutationAmount = amount;
          }));
}

QNResult AcousticModeler::GetAcousticRegionReflectivityMutation(uint64_t sceneId, uint64_t elementId,
                                                                MultibandLevel* mutation, float* amount) {
  if (mutation == nullptr && amount == nullptr) return QNResult_InvalidParam;
  return OnElement<kRegion>("GetAcousticRegionReflectivityMutation", sceneId, elementId, true,
                            Read([&](const AcousticRegion& e) {
                              if (mutation != nullptr) *mutation = e.reflectivityMutation;
                              if (amount != nullptr) *amount = e.reflectivityMutationAmount;
                            }));
}

// ---- Collision sound -----------------------------------------------------------------

QNResult AcousticModeler::SetAcousticElementCollisionSoundActive(uint64_t sceneId, uint64_t elementId, bool active) {
  // Regions are included here and for the mutation, but not for resonance or material, which
  // belong to bodies, tiles and features.
  return OnElement<kBody, kRegion, kTile, kFeature>(
      "SetAcousticElementCollisionSoundActive", sceneId, elementId, true,
      Change([&](const auto& e) { return e.collisionSoundActive == active; },
             [&](auto& e) { e.collisionSoundActive = active; }));
}

QNResult AcousticModeler::GetAcousticElementCollisionSoundActive(uint64_t sceneId, uint64_t elementId,
                                                                 bool* active) {
  if (active == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kTile, kFeature>("GetAcousticElementCollisionSoundActive", sceneId, elementId,
                                                    true,
                                                    Read([&](const auto& e) { *active = e.collisionSoundActive; }));
}

QNResult AcousticModeler::SetAcousticElementCollisionSoundResonance(uint64_t sceneId, uint64_t elementId,
                                                                    const std::vector<ResonantMode>& modes,
                                                                    const QNVec3f& size) {
  // One bad mode refuses the whole list before anything is stored. An empty list passes, and
  // storing it removes the element's modes.
  for (const ResonantMode& m : modes) {
    if (!ModeInRange(m)) return QNResult_InvalidParam;
  }
  if (!SizeInRange(size)) return QNResult_InvalidParam;
  return OnElement<kBody, kTile, kFeature>(
      "SetAcousticElementCollisionSoundResonance", sceneId, elementId, true,
      Change(
          [&](const auto& e) {
            return SameModes(e.collisionSoundModes, modes) && SameBits(e.collisionSoundSize, size);
          },
          [&](auto& e) {
            // The list is replaced as a whole and copied, so the caller may change or free its own
            // vector afterwards.
            e.collisionSoundModes = modes;
            e.collisionSoundSize = size;
          }));
}

QNResult AcousticModeler::GetAcousticElementCollisionSoundResonance(uint64_t sceneId, uint64_t elementId,
                                                                    std::vector<ResonantMode>* modes,
                                                                    QNVec3f* size) {
  if (modes == nullptr && size == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kTile, kFeature>("GetAcousticElementCollisionSoundResonance", sceneId, elementId, true,
                                           Read([&](const auto& e) {
                                             // Assignment discards whatever the caller's vector
                                             // held and leaves it with an independent copy.
                                             if (modes != nullptr) *modes = e.collisionSoundModes;
                                             if (size != nullptr) *size = e.collisionSoundSize;
                                           }));
}

QNResult AcousticModeler::SetAcousticElementCollisionSoundMaterialProperties(uint64_t sceneId, uint64_t elementId,
                                                                             const MaterialProperties& material) {
  // The check needs no knowledge of the kind, so a bad material gives InvalidParam even for a
  // region, which has no material to set.
  if (!MaterialInRange(material)) return QNResult_InvalidParam;
  return OnElement<kBody, kTile, kFeature>(
      "SetAcousticElementCollisionSoundMaterialProperties", sceneId, elementId, true,
      Change([&](const auto& e) { return SameBits(e.collisionSoundMaterial, material); },
             [&](auto& e) { e.collisionSoundMaterial = material; }));
}

QNResult AcousticModeler::GetAcousticElementCollisionSoundMaterialProperties(uint64_t sceneId, uint64_t elementId,
                                                                             MaterialProperties* material) {
  if (material == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kTile, kFeature>("GetAcousticElementCollisionSoundMaterialProperties", sceneId, elementId,
                                           true,
                                           Read([&](const auto& e) { *material = e.collisionSoundMaterial; }));
}

QNResult AcousticModeler::SetAcousticElementCollisionSoundMutation(uint64_t sceneId, uint64_t elementId,
                                                                   const ResonanceMutation& mutation) {
  if (!MutationInRange(mutation)) return QNResult_InvalidParam;
  // Unlike resonance and material, the mutation also applies to regions.
  return OnElement<kBody, kRegion, kTile, kFeature>(
      "SetAcousticElementCollisionSoundMutation", sceneId, elementId, true,
      Change([&](const auto& e) { return SameBits(e.collisionSoundMutation, mutation); },
             [&](auto& e) { e.collisionSoundMutation = mutation; }));
}

QNResult AcousticModeler::GetAcousticElementCollisionSoundMutation(uint64_t sceneId, uint64_t elementId,
                                                                   ResonanceMutation* mutation) {
  if (mutation == nullptr) return QNResult_InvalidParam;
  return OnElement<kBody, kRegion, kTile, kFeature>(
      "GetAcousticElementCollisionSoundMutation", sceneId, elementId, true,
      Read([&](const auto& e) { *mutation = e.collisionSoundMutation; }));
}

// ---- Tile collision shape ----------------------------------------------------------------

QNResult AcousticModeler::SetAcousticTileCollisionSoundGeometry(uint64_t sceneId, uint64_t elementId,
                                                                GeometryPrimitive primitive,
                                                                const QNVec3f& dimensions) {
  // A tile's collision shape is a primitive and dimensions of its own, stored apart from the
  // tile's geometry. Setting one does not alter the other.
  if (!PrimitiveInRange(primitive) || !SizeInRange(dimensions)) return QNResult_InvalidParam;
  return OnElement<kTile>(
      "SetAcousticTileCollisionSoundGeometry", sceneId, elementId, true,
      Change(
          [&](const AcousticTile& e) {
            return e.collisionSoundPrimitive == primitive && SameBits(e.collisionSoundDimensions, dimensions);
          },
          [&](AcousticTile& e) {
            e.collisionSoundPrimitive = primitive;
            e.collisionSoundDimensions = dimensions;
          }));
}

QNResult AcousticModeler::GetAcousticTileCollisionSoundGeometry(uint64_t sceneId, uint64_t elementId,
                                                                GeometryPrimitive* primitive, QNVec3f* dimensions) {
  // Either output may be null, but not both.
  if (primitive == nullptr && dimensions == nullptr) return QNResult_InvalidParam;
  return OnElement<kTile>("GetAcousticTileCollisionSoundGeometry", sceneId, elementId, true,
                          Read([&](const AcousticTile& e) {
                            if (primitive != nullptr) *primitive = e.collisionSoundPrimitive;
                            if (dimensions != nullptr) *dimensions = e.collisionSoundDimensions;
                          }));
}

// ---- Rooms -----------------------------------------------------------------------------------

QNResult AcousticModeler::SetAcousticRoomDispersion(uint64_t sceneId, uint64_t elementId,
                                                    const DispersionProperties& dispersion) {
  // Only the absolute range is tested. A pre-delay too long for the room's present reverb is
  // accepted and stored as given.
  if (!DispersionInRange(dispersion)) return QNResult_InvalidParam;
  return OnElement<kRoom>("SetAcousticRoomDispersion", sceneId, elementId, true,
                          Change([&](const AcousticRoom& e) { return SameBits(e.dispersion, dispersion); },
                                 [&](AcousticRoom& e) {
                                   e.dispersion = dispersion;
                                   // Must follow the assignment, because the function reads the
                                   // new dispersion from the record itself.
                                   e.effectiveDispersionPreDelay = EffectiveDispersionPreDelay(e);
                                 }));
}

QNResult AcousticModeler::GetAcousticRoomDispersion(uint64_t sceneId, uint64_t elementId,
                                                    DispersionProperties* dispersion) {
  if (dispersion == nullptr) return QNResult_InvalidParam;
  // Returns the pre-delay as it was set, not the capped one. After setting 0.08 in a room whose
  // reverb pre-delay is 0.05, this still reads 0.08 while the effective value is about 0.04.
  return OnElement<kRoom>("GetAcousticRoomDispersion", sceneId, elementId, true,
                          Read([&](const AcousticRoom& e) { *dispersion = e.dispersion; }));
}

QNResult AcousticModeler::SetAcousticRoomReverb(uint64_t sceneId, uint64_t elementId, const ReverbProperties& reverb) {
  if (!ReverbInRange(reverb)) return QNResult_InvalidParam;
  return OnElement<kRoom>("SetAcousticRoomReverb", sceneId, elementId, true,
                          Change([&](const AcousticRoom& e) { return SameBits(e.reverb, reverb); },
                                 [&](AcousticRoom& e) {
                                   e.reverb = reverb;
                                   // The reverb pre-delay sets the limit, so a reverb change must
                                   // refresh the derived value too. With a dispersion pre-delay of
                                   // 0.08, lowering the reverb's from 0.1 to 0.05 moves the
                                   // effective value from 0.08 to about 0.04; without this line it
                                   // would stay at 0.08.
                                   e.effectiveDispersionPreDelay = EffectiveDispersionPreDelay(e);
                                 }));
}

QNResult AcousticModeler::GetAcousticRoomReverb(uint64_t sceneId, uint64_t elementId, ReverbProperties* reverb) {
  if (reverb == nullptr) return QNResult_InvalidParam;
  return OnElement<kRoom>("GetAcousticRoomReverb", sceneId, elementId, true,
                          Read([&](const AcousticRoom& e) { *reverb = e.reverb; }));
}

QNResult AcousticModeler::SetAcousticRoomReverbCrossfeed(uint64_t sceneId, uint64_t elementId,
                                                         const MultibandLevel& output, const MultibandLevel& input) {
  // Both levels must pass before either is stored, so a call cannot update only one side.
  if (!UnitLevel(output) || !UnitLevel(input)) return QNResult_InvalidParam;
  return OnElement<kRoom>(
      "SetAcousticRoomReverbCrossfeed", sceneId, elementId, true,
      Change(
          [&](const AcousticRoom& e) {
            return SameNumbers(e.reverbCrossfeedOutput, output) && SameNumbers(e.reverbCrossfeedInput, input);
          },
          [&](AcousticRoom& e) {
            e.reverbCrossfeedOutput = output;
            e.reverbCrossfeedInput = input;
          }));
}

QNResult AcousticModeler::GetAcousticRoomReverbCrossfeed(uint64_t sceneId, uint64_t elementId, MultibandLevel* output,
                                                         MultibandLevel* input) {
  if (output == nullptr && input == nullptr) return QNResult_InvalidParam;
  return OnElement<kRoom>("GetAcousticRoomReverbCrossfeed", sceneId, elementId, true,
                          Read([&](const AcousticRoom& e) {
                            if (output != nullptr) *output = e.reverbCrossfeedOutput;
                            if (input != nullptr) *input = e.reverbCrossfeedInput;
                          }));
}

QNResult AcousticModeler::SetAcousticRoomWindowCrossfeed(uint64_t sceneId, uint64_t elementId,
                                                         const MultibandLevel& output, const MultibandLevel& input) {
  // The window pair has the same limits as the reverb pair but its own fields, so the two are set
  // independently.
  if (!UnitLevel(output) || !UnitLevel(input)) return QNResult_InvalidParam;
  return OnElement<kRoom>(
      "SetAcousticRoomWindowCrossfeed", sceneId, elementId, true,
      Change(
          [&](const AcousticRoom& e) {
            return SameNumbers(e.windowCrossfeedOutput, output) && SameNumbers(e.windowCrossfeedInput, input);
          },
          [&](AcousticRoom& e) {
            e.windowCrossfeedOutput = output;
            e.windowCrossfeedInput = input;
          }));
}

QNResult AcousticModeler::GetAcousticRoomWindowCrossfeed(uint64_t sceneId, uint64_t elementId, MultibandLevel* output,
                                                         MultibandLevel* input) {
  if (output == nullptr && input == nullptr) return QNResult_InvalidParam;
  return OnElement<kRoom>("GetAcousticRoomWindowCrossfeed", sceneId, elementId, true,
                          Read([&](const AcousticRoom& e) {
                            if (output != nullptr) *output = e.windowCrossfeedOutput;
                            if (input != nullptr) *input = e.windowCrossfeedInput;
                          }));
}

QNResult AcousticModeler::SetAcousticRoomPartnerCrossfeeds(uint64_t sceneId, uint64_t elementId,
                                                           const std::map<uint64_t, MultibandLevel>& partners) {
  // Keys need only carry the room kind bits; the rooms are not looked up. A single bad entry
  // refuses the whole map, and an empty map passes and clears the partners.
  for (const auto& [room, level] : partners) {
    if (!IsRoomId(room) || !UnitLevel(level)) return QNResult_InvalidParam;
  }
  // The new map replaces the old one, so partners left out of it are dropped. To alter one
  // partner, a caller reads the map, edits it and writes it back; those are two separate locked
  // calls, and a change made by another thread in between would be overwritten.
  return OnElement<kRoom>("SetAcousticRoomPartnerCrossfeeds", sceneId, elementId, true,
                          Change([&](const AcousticRoom& e) { return SamePartners(e.partnerCrossfeeds, partners); },
                                 [&](AcousticRoom& e) { e.partnerCrossfeeds = partners; }));
}

QNResult AcousticModeler::GetAcousticRoomPartnerCrossfeeds(uint64_t sceneId, uint64_t elementId,
                                                           std::map<uint64_t, MultibandLevel>* partners) {
  if (partners == nullptr) return QNResult_InvalidParam;
  return OnElement<kRoom>("GetAcousticRoomPartnerCrossfeeds", sceneId, elementId, true,
                          Read([&](const AcousticRoom& e) { *partners = e.partnerCrossfeeds; }));
}

// ---- Bricks ------------------------------------------------------------------------------------

QNResult AcousticModeler::SetAcousticBrickProperties(uint64_t sceneId, uint64_t elementId, AcousticBrickType type,
                                                     uint64_t roomA, uint64_t roomB) {
  // The rooms need not exist; only their kind bits are checked. roomB joins
  // a second room only for a junction and is stored unchecked otherwise.
  if (!IsRoomId(roomA)) return QNResult_InvalidParam;
  // A junction needs two different rooms. With any other type, roomB may hold any value, including
  // one equal to roomA.
  if (type == AcousticBrickType::Junction && (!IsRoomId(roomB) || roomB == roomA)) return QNResult_InvalidParam;
  return OnElement<kBrick>("SetAcousticBrickProperties", sceneId, elementId, true,
                           Change(
                               [&](const AcousticBrick& e) {
                                 // roomB is compared for every type, so changing it alone counts
                                 // as a change even when the brick is not a junction.
                                 return e.brickType == type && e.roomA == roomA && e.roomB == roomB;
                               },
                               [&](AcousticBrick& e) {
                                 e.brickType = type;
                                 e.roomA = roomA;
                                 e.roomB = roomB;
                               }));
}

QNResult AcousticModeler::GetAcousticBrickProperties(uint64_t sceneId, uint64_t elementId, AcousticBrickType* type,
                                                     uint64_t* roomA, uint64_t* roomB) {
  // At least one output is required; those passed as null are skipped, and the others are filled
  // under one lock and so agree with each other.
  if (type == nullptr && roomA == nullptr && roomB == nullptr) return QNResult_InvalidParam;
  return OnElement<kBrick>("GetAcousticBrickProperties", sceneId, elementId, true, Read([&](const AcousticBrick& e) {
                             if (type != nullptr) *type = e.brickType;
                             if (roomA != nullptr) *roomA = e.roomA;
                             if (roomB != nullptr) *roomB = e.roomB;
                           }));
}

}  // namespace Ondrel::KIV3
