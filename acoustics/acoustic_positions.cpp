/*
 * Decides whether a point lies inside an element's shape and, from that, which transmission,
 * region-adjusted reflectivity and resonator apply at that point of an acoustic model. A query
 * walks the model's element maps and passes the geometry of the elements it visits to one runtime
 * dispatcher, which picks the compile-time test for the primitive; that test moves the point into
 * the element's frame first. The first failing test ends the query with its error, before the
 * result is written. Nothing is kept between calls: the model is only read, and results leave
 * through the caller's pointers.
 */
#include "acoustics/acoustic_positions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "acoustics/acoustic_head.h"
#include "core/plugin_logging.h"

namespace Ondrel::KIV3 {

namespace {

// Frame reported for the capsule's cylinder sub-test, whose point is already local.
constexpr QNTransform kIdentityTransform{kIdentityQuaternion, QNVec3f{0.0f, 0.0f, 0.0f}};

const char* PrimitiveName(GeometryPrimitive p) {
  switch (p) {
    case GeometryPrimitive::Box:
      return "Box";
    case GeometryPrimitive::Plate:
      return "Plate";
    case GeometryPrimitive::Sphere:
      return "Sphere";
    case GeometryPrimitive::Cylinder:
      return "Cylinder";
    case GeometryPrimitive::CircularPlate:
      return "CircularPlate";
    case GeometryPrimitive::Capsule:
      return "Capsule";
  }
  return "?";
}

// The line every elementary test writes. The check comes first so that the
// twelve floats are not even converted when nobody would read the line.
void TraceBoundsTest(const char* name, const QNVec3f& d, const QNTransform& t, const Vec3& p, const bool* inside) {
  if (!PluginLogWouldDeliver(Debug)) return;
  // The last field is the address of the output flag, not its value: the line is written before
  // the test has run.
  PluginLog(Debug,
            "AcousticCalculator::IsPositionInRoomPrimitive<%s>(Dimensions(%f, %f, %f), Transform(%f, %f, %f, %f),"
            "(%f, %f, %f); Point: (%f,%f,%f), 0x%llx)",
            name, d.x, d.y, d.z, t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w, t.position.x, t.position.y,
            t.position.z, p.x, p.y, p.z,
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(inside)));
}

// The header line of a primitive that is tested as another one.
void TraceAlias(const char* line) {
  if (PluginLogWouldDeliver(Debug)) PluginLog(Debug, "%s", line);
}

// R^T (p - c): the point in the element's frame. R is not normalised, so a
// quaternion that is not of unit length scales the frame as it does elsewhere.
Vec3 LocalPoint(const QNTransform& t, const Vec3& p) {
  const Mat r = RotationMatrix(t.rotation);
  const Vec3 v = p - Vec3(t.position);
  // The columns of R are dotted with v, which multiplies by the transpose; for a unit quaternion
  // that is the inverse rotation, so no matrix inversion is needed.
  return Vec3((r.m[0][0] * v.x + r.m[1][0] * v.y) + r.m[2][0] * v.z,
              (r.m[0][1] * v.x + r.m[1][1] * v.y) + r.m[2][1] * v.z,
              (r.m[0][2] * v.x + r.m[1][2] * v.y) + r.m[2][2] * v.z);
}

// The elementary tests on a local point l. Written so that a NaN quotient
// (zero over zero) or an infinite one (non-zero over zero) fails.
bool InsideBox(const Vec3& l, const QNVec3f& d) {
  // Faces count as inside. A dimension of 0 admits only points whose local coordinate is exactly
  // 0, so a plate without thickness still contains its own plane; a negative dimension admits
  // nothing.
  return std::fabs(l.x) <= d.x * 0.5f && std::fabs(l.y) <= d.y * 0.5f && std::fabs(l.z) <= d.z * 0.5f;
}

bool InsideEllipsoid(const Vec3& l, const QNVec3f& d) {
  // Sum of (2l/d) squared over the axes, with d as full diameters; the surface itself is inside.
  // With d = (2, 4, 2) and l = (0, 2, 0) the sum is 16/16 = 1, which passes. One zero dimension
  // makes the whole shape empty.
  const float q = ((4.0f * l.x * l.x) / (d.x * d.x) + (4.0f * l.y * l.y) / (d.y * d.y)) + (4.0f * l.z * l.z) / (d.z * d.z);
  return q <= 1.0f;
}

// The axis is local y, and x and z are the full diameters of an elliptical cross-section. The side
// wall is inside. A height of 0 contains nothing, unlike the box test, because the height
// comparison is strict.
bool InsideCylinder(const Vec3& l, const QNVec3f& d) {
  if (!(std::fabs(l.y) < d.y * 0.5f)) return false;  // the end caps are outside
  const float q = (4.0f * l.x * l.x) / (d.x * d.x) + (4.0f * l.z * l.z) / (d.z * d.z);
  return q <= 1.0f;
}

// The region rule shared by transmission and reflectivity: over the regions
// that contain position and have the property active, blend the value toward
// the mean mutation by the mean amount (only the regions with a non-zero
// amount count there), then scale it by the mean multiplier.
template <bool AcousticRegion::*Active, MultibandLevel AcousticRegion::*Multiplier,
          MultibandLevel AcousticRegion::*Mutation, float AcousticRegion::*Amount>
QNResult ApplyRegions(const AcousticModel& model, const Vec3& position, MultibandLevel* value) {
  // n and s count and sum the multipliers of the active regions around the point; k, m and a do
  // the same for the mutations and amounts of those with a non-zero amount.
  uint32_t n = 0;
  MultibandLevel s{0.0f, 0.0f, 0.0f, 0.0f};
  uint32_t k = 0;
  MultibandLevel m{0.0f, 0.0f, 0.0f, 0.0f};
  float a = 0.0f;
  for (const auto& [id, region] : model.regions) {
    bool in = false;
    const QNResult r = AcousticPositions::IsPositionInAcousticGeometry(region.geometry, position, &in);
    // *value is written only at the end, so a failure here leaves it as it was.
    if (r != QNResult_Ok) return r;
    if (!in || !(region.*Active)) continue;
    ++n;
    const MultibandLevel& mul = region.*Multiplier;
    s = {s.gain + mul.gain, s.lf + mul.lf, s.mf + mul.mf, s.hf + mul.hf};
    // Counting a region without a mutation would dilute the blend of the others: amounts 0.5 and 0
    // give t = 0.5 here, not 0.25.
    if (region.*Amount != 0.0f) {
      ++k;
      const MultibandLevel& mut = region.*Mutation;
      m = {m.gain + mut.gain, m.lf + mut.lf, m.mf + mut.mf, m.hf + mut.hf};
      a += region.*Amount;
    }
  }
  MultibandLevel v = *value;
  if (k > 0) {
    const float kf = static_cast<float>(k);
    const float t = a / kf;
    v = {v.gain + (m.gain / kf - v.gain) * t, v.lf + (m.lf / kf - v.lf) * t, v.mf + (m.mf / kf - v.mf) * t,
         v.hf + (m.hf / kf - v.hf) * t};
  }
  // Scaling comes after the blend, so the multiplier acts on the mutation as well. Example: gain
  // 0.8, region A with multiplier 0.5, mutation 0.2 and amount 0.5, region B with multiplier 1 and
  // amount 0. The blend gives 0.8 + (0.2 - 0.8) * 0.5 = 0.5, the mean multiplier is 0.75, and the
  // result is 0.375.
  if (n > 0) {
    const float nf = static_cast<float>(n);
    v = {v.gain * (s.gain / nf), v.lf * (s.lf / nf), v.mf * (s.mf / nf), v.hf * (s.hf / nf)};
  }
  *value = v;
  return QNResult_Ok;
}

// Bands are compared separately, so the result can mix bands from different elements.
MultibandLevel Min(const MultibandLevel& a, const MultibandLevel& b) {
  return {std::min(a.gain, b.gain), std::min(a.lf, b.lf), std::min(a.mf, b.mf), std::min(a.hf, b.hf)};
}

// Folds the transmission of every active element of one map that contains the
// point into *m; *counted tells whether any did.
template <class Map>
QNResult FoldTransmission(const Map& elements, const Vec3& position, MultibandLevel* m, bool* counted) {
  // *m and *counted are carried on, never reset, so the caller seeds them and can chain several
  // maps into one minimum. After an error they may hold a partial fold and must be dropped.
  for (const auto& [id, element] : elements) {
    bool in = false;
    const QNResult r = AcousticPositions::IsPositionInAcousticGeometry(element.geometry, position, &in);
    if (r != QNResult_Ok) return r;
    // The flag is read after the geometry test, so an inactive element with an unrecognized
    // primitive still fails the query.
    if (in && element.transmissionActive) {
      *m = Min(*m, element.transmission);
      *counted = true;
    }
  }
  return QNResult_Ok;
}

// The first element of the map with an active collision sound that contains
// the point, or null.
template <class Map>
QNResult FirstResonator(const Map& elements, const Vec3& position, const typename Map::mapped_type** first) {
  // Where elements overlap, the map's iteration order decides, not size or distance. *first is
  // left alone when nothing matches, so the caller must set it to null beforehand; a match points
  // into the map and lasts no longer than the element there.
  for (const auto& [id, element] : elements) {
    bool in = false;
    const QNResult r = AcousticPositions::IsPositionInAcousticGeometry(element.geometry, position, &in);
    if (r != QNResult_Ok) return r;
    if (in && element.collisionSoundActive) {
      *first = &element;
      return QNResult_Ok;
    }
  }
  return QNResult_Ok;
}

}  // namespace

// The shape is chosen at compile time. Plates are tested as boxes and circular plates as
// cylinders, each adding a header line to the trace. The point is not checked for finiteness here;
// a NaN coordinate comes out as outside.
template <GeometryPrimitive P>
QNResult AcousticPositions::IsPositionWithinBounds(const QNVec3f& dimensions, const QNTransform& transform,
                                                   const Vec3& position, bool* inside) {
  if (inside == nullptr) return QNResult_Ok;
  if constexpr (P == GeometryPrimitive::Plate) {
    TraceAlias("AcousticCalculator::IsPositionInRoomPrimitive<Plate>");
    return IsPositionWithinBounds<GeometryPrimitive::Box>(dimensions, transform, position, inside);
  } else if constexpr (P == GeometryPrimitive::CircularPlate) {
    TraceAlias("AcousticCalculator::IsPositionInRoomPrimitive<CircularPlate>");
    return IsPositionWithinBounds<GeometryPrimitive::Cylinder>(dimensions, transform, position, inside);
  } else if constexpr (P == GeometryPrimitive::Capsule) {
    TraceAlias("AcousticCalculator::IsPositionInRoomPrimitive<Capsule>");
    const Vec3 l = LocalPoint(transform, position);
    const QNVec3f& d = dimensions;
    // Early rejection beyond the capsule's full height; the negated comparison also sends a NaN
    // here.
    if (!(std::fabs(l.y) <= d.y * 0.5f)) {
      *inside = false;
      return QNResult_Ok;
    }
    // The sub-tests run on the local point with identity frames; they are the
    // elementary tests, traced as such.
    const float r = std::min((d.x + d.z) * 0.25f, d.y * 0.5f);
    // r is the mean of the two half-widths, capped at half the height. For d = (1, 3, 1), r = 0.5:
    // a body of height 2 and caps of height 1 centred at y = 1 and y = -1. For the squat d = (2,
    // 1, 2), r is capped at 0.5, the body has height 0 and contains nothing, and both caps
    // coincide as one ellipsoid.
    const QNVec3f body{d.x, d.y - 2.0f * r, d.z};
    TraceBoundsTest("Cylinder", body, kIdentityTransform, l, inside);
    // The cylinder leaves out its end planes, but those are the middle planes of the caps, which
    // have the same cross-section, so the joints are not lost.
    if (InsideCylinder(l, body)) {
      *inside = true;
      return QNResult_Ok;
    }
    // Whole ellipsoids are tested, not halves: the inner half of one adds no points beyond the
    // body and the other cap.
    const QNVec3f cap{d.x, 2.0f * r, d.z};
    const float offset = d.y * 0.5f - r;
    const QNTransform top{kIdentityQuaternion, QNVec3f{0.0f, offset, 0.0f}};
    TraceBoundsTest("Sphere", cap, top, l, inside);
    if (InsideEllipsoid(Vec3(l.x, l.y - offset, l.z), cap)) {
      *inside = true;
      return QNResult_Ok;
    }
    // The centre is the negative of offset, so subtracting it raises the point. In the (1, 3, 1)
    // capsule an axis point at y = -1.4 becomes -0.4, and 4 * 0.16 / 1 = 0.64 passes.
    const QNTransform bottom{kIdentityQuaternion, QNVec3f{0.0f, r - d.y * 0.5f, 0.0f}};
    TraceBoundsTest("Sphere", cap, bottom, l, inside);
    *inside = InsideEllipsoid(Vec3(l.x, l.y - bottom.position.y, l.z), cap);
    return QNResult_Ok;
  } else {
    TraceBoundsTest(PrimitiveName(P), dimensions, transform, position, inside);
    const Vec3 l = LocalPoint(transform, position);
    if constexpr (P == GeometryPrimitive::Box) {
      *inside = InsideBox(l, dimensions);
    } else if constexpr (P == GeometryPrimitive::Sphere) {
      *inside = InsideEllipsoid(l, dimensions);
    } else {
      // A primitive added without its own branch stops the build here instead of being tested as a
      // cylinder.
      static_assert(P == GeometryPrimitive::Cylinder);
      *inside = InsideCylinder(l, dimensions);
    }
    return QNResult_Ok;
  }
}

// The template body is in this source file, so callers elsewhere link against these
// instantiations. A new primitive needs one here, a branch above and a case in the dispatcher
// below.
template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Box>(const QNVec3f&,
                                                                                   const QNTransform&, const Vec3&,
                                                                                   bool*);
template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Plate>(const QNVec3f&,
                                                                                     const QNTransform&, const Vec3&,
                                                                                     bool*);
template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Sphere>(const QNVec3f&,
                                                                                      const QNTransform&,
                                                                                      const Vec3&, bool*);
template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Cylinder>(const QNVec3f&,
                                                                                        const QNTransform&,
                                                                                        const Vec3&, bool*);
template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::CircularPlate>(const QNVec3f&,
                                                                                             const QNTransform&,
                                                                                             const Vec3&, bool*);
template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Capsule>(const QNVec3f&,
                                                                                       const QNTransform&,
                                                                                       const Vec3&, bool*);

// Turns the primitive stored in the geometry into the matching template call. A null inside
// returns Ok before the point is looked at, and *inside stays untouched on both error returns.
QNResult AcousticPositions::IsPositionInAcousticGeometry(const AcousticGeometry& geometry, const Vec3& position,
                                                         bool* inside) {
  if (inside == nullptr) return QNResult_Ok;
  if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z)) {
    return QNResult_InvalidParam;
  }
  const QNVec3f& d = geometry.Dimensions;
  const QNTransform& t = geometry.transform;
  switch (geometry.primitive) {
    case GeometryPrimitive::Box:
      return IsPositionWithinBounds<GeometryPrimitive::Box>(d, t, position, inside);
    case GeometryPrimitive::Plate:
      return IsPositionWithinBounds<GeometryPrimitive::Plate>(d, t, position, inside);
    case GeometryPrimitive::Sphere:
      return IsPositionWithinBounds<GeometryPrimitive::Sphere>(d, t, position, inside);
    case GeometryPrimitive::Cylinder:
      return IsPositionWithinBounds<GeometryPrimitive::Cylinder>(d, t, position, inside);
    case GeometryPrimitive::CircularPlate:
      return IsPositionWithinBounds<GeometryPrimitive::CircularPlate>(d, t, position, inside);
    case GeometryPrimitive::Capsule:
      return IsPositionWithinBounds<GeometryPrimitive::Capsule>(d, t, position, inside);
  }
  // Reached when the stored value matches no enumerator. It is printed as unsigned, so -1 reads
  // 4294967295.
  PluginLog(Error, "AcousticCalculator::IsPositionInAcousticGeometry unrecognized primitive: %u",
            static_cast<unsigned>(static_cast<int32_t>(geometry.primitive)));
  return QNResult_UnspecifiedFailure;
}

// Takes the band-wise minimum over the active elements around the point, then applies the regions.
// With gains of 0.5 for a body, 0.7 for a feature and 0.2 for a tile, the tile is skipped and the
// result before regions is 0.5.
QNResult AcousticPositions::GetTransmissionAtPosition(const AcousticModel& model, const Vec3& position,
                                                      MultibandLevel* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  // Ones are neutral in a minimum for levels up to 1; a level above 1 would come out as 1.
  MultibandLevel m{1.0f, 1.0f, 1.0f, 1.0f};
  bool hit = false;
  QNResult r = FoldTransmission(model.bodies, position, &m, &hit);
  if (r != QNResult_Ok) return r;
  // Kept apart from hit because only a feature may suppress the tiles; a body around the point
  // does not.
  bool feature_hit = false;
  r = FoldTransmission(model.features, position, &m, &feature_hit);
  if (r != QNResult_Ok) return r;
  // A feature stands in for the tiles it covers: tiles count only where no
  // active feature does.
  if (!feature_hit) {
    r = FoldTransmission(model.tiles, position, &m, &hit);
    if (r != QNResult_Ok) return r;
  }
  // The flags decide, not the value of m, since a fully transmitting element also leaves ones.
  // Regions act on the model's default just as they do on an element's level.
  MultibandLevel base = (hit || feature_hit) ? m : model.transmissionDefault;
  r = ApplyRegions<&AcousticRegion::transmissionActive, &AcousticRegion::transmission,
                   &AcousticRegion::transmissionMutation, &AcousticRegion::transmissionMutationAmount>(model, position,
                                                                                                      &base);
  if (r != QNResult_Ok) return r;
  *out = base;
  return QNResult_Ok;
}

// The caller supplies the starting reflectivity; level is a by-value copy used as scratch, so *out
// changes only on success. With no active region around the point the level comes back unchanged.
QNResult AcousticPositions::ApplyRegionReflectivityAtPosition(const AcousticModel& model, const Vec3& position,
                                                              MultibandLevel level, MultibandLevel* out) {
  if (out == nullptr) return QNResult_InvalidParam;
  const QNResult r = ApplyRegions<&AcousticRegion::reflectivityActive, &AcousticRegion::reflectivity,
                                  &AcousticRegion::reflectivityMutation, &AcousticRegion::reflectivityMutationAmount>(
      model, position, &level);
  if (r != QNResult_Ok) return r;
  *out = level;
  return QNResult_Ok;
}

// Looks for a sounding feature first and a tile second. Finding neither is Ok with *found false;
// *found is also false after an error in the search.
QNResult AcousticPositions::GetResonatorPropertiesAtPositionInModel(const AcousticModel& model, const Vec3& position,
                                                                    bool* found, ResonatorProperties* out) {
  if (found == nullptr || out == nullptr) return QNResult_InvalidParam;
  *found = false;
  const AcousticFeature* feature = nullptr;
  QNResult r = FirstResonator(model.features, position, &feature);
  if (r != QNResult_Ok) return r;
  const AcousticTile* tile = nullptr;
  // Only a feature whose collision sound is active hides the tile, so one that merely affects
  // transmission leaves the tile audible here.
  if (feature == nullptr) {
    r = FirstResonator(model.tiles, position, &tile);
    if (r != QNResult_Ok) return r;
    if (tile == nullptr) return QNResult_Ok;
  }

  // Exactly one of feature and tile is non-null from here on. The mutation is copied so that the
  // region factors never reach the model.
  ResonanceMutation mutation = feature != nullptr ? feature->collisionSoundMutation : tile->collisionSoundMutation;
  for (const auto& [id, region] : model.regions) {
    bool in = false;
    r = IsPositionInAcousticGeometry(region.geometry, position, &in);
    if (r != QNResult_Ok) return r;
    if (!in || !region.collisionSoundActive) continue;
    // Regions compound here instead of being averaged as in ApplyRegions: factors 0.5 and 0.8 turn
    // 1 into 0.4.
    for (size_t i = 0; i < mutation.factors.size(); ++i) mutation.factors[i] *= region.collisionSoundMutation.factors[i];
  }

  // Written only once every test has passed, so a failure leaves *out as it was.
  if (feature != nullptr) {
    out->geometry = feature->geometry;
    out->material = feature->collisionSoundMaterial;
    out->modes.assign(feature->collisionSoundModes.begin(), feature->collisionSoundModes.end());
  } else {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    out->geometry.primitive = tile->collisionSoundPrimitive;
    // The tile's sound shape supplies a primitive and dimensions but no placement, so the position
    // is NaN and must not be used as coordinates; a bounds test against it reports outside.
    out->geometry.transform = QNTransform{kIdentityQuaternion, QNVec3f{kNaN, kNaN, kNaN}};
    out->geometry.Dimensions = tile->collisionSoundDimensions;
    out->material = tile->collisionSoundMaterial;
    out->modes.assign(tile->collisionSoundModes.begin(), tile->collisionSoundModes.end());
  }
  out->mutation = mutation;
  // The same for features and tiles; no size is read from the element.
  out->resonanceSize = QNVec3f{1.0f, 1.0f, 1.0f};
  *found = true;
  return QNResult_Ok;
}

MultibandLevel AcousticPositions::LerpBands(const MultibandLevel& a, const MultibandLevel& b, const MultibandLevel& t) {
  return {a.gain + (b.gain - a.gain) * t.gain, a.lf + (b.lf - a.lf) * t.lf, a.mf + (b.mf - a.mf) * t.mf,
          a.hf + (b.hf - a.hf) * t.hf};
}

}  // namespace Ondrel::KIV3
