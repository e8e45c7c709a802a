#pragma once
// What an acoustic model says about one point in the world: whether the point
// lies inside an element's geometry, how much sound passes through whatever is
// there (transmission), how the regions around a reflection point change its
// reflectivity, and which resonating object sits there.
//
// All queries only read the model. They run on the render thread inside the
// image calculation, so they take no locks and do not allocate; the one
// exception is the resonator query, which copies the mode list into the
// caller's record (reusing its capacity). Every element of the
// kinds a query consults is visited in the iteration order of the model's maps;
// only the resonator query depends on that order (it takes the first match).
//
// Every point test logs one trace line at level 4, formatted only when a log
// callback would receive it.
#include "acoustics/acoustic_elements.h"
#include "acoustics/acoustic_model.h"
#include "core/multiband_level.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"
#include "core/vec3.h"

namespace Ondrel::KIV3 {

struct AcousticPositions {
  // Whether position lies inside a primitive of the given full sizes
  // (dimensions) placed by transform. The point is taken into the primitive's
  // frame as R^T (p - c), R the rotation matrix of the transform's quaternion
  // built without normalising, c its position. Writes *inside (nothing for a
  // null pointer) and returns QNResult_Ok.
  //   Box, Plate: |l| <= D/2 on every axis; the faces belong to the box.
  //   Sphere: the ellipsoid whose diameters are D; its surface belongs to it.
  //   Cylinder, CircularPlate: axis along local y, elliptic cross-section of
  //     diameters Dx and Dz; the side belongs to it, the end caps do not.
  //   Capsule: a cylinder of height Dy - 2r with two half-ellipsoid ends of
  //     height r, r = min((Dx + Dz) / 4, Dy / 2).
  // A zero dimension makes Sphere, Cylinder and Capsule contain nothing and a
  // Box or Plate contain only points exactly on its mid-plane.
  template <GeometryPrimitive P>
  static QNResult IsPositionWithinBounds(const QNVec3f& dimensions, const QNTransform& transform, const Vec3& position,
                                         bool* inside);

  // The point test for the geometry's primitive. A null inside: QNResult_Ok and
  // nothing done. A position with a component that is not finite:
  // QNResult_InvalidParam. A primitive value outside Box..Capsule: logged at
  // level 1, QNResult_UnspecifiedFailure, *inside not written.
  static QNResult IsPositionInAcousticGeometry(const AcousticGeometry& geometry, const Vec3& position, bool* inside);

  // Transmission at position: the component-wise minimum over the active
  // bodies and features containing it (tiles only when no active feature
  // contains it), else the model's default transmission; then the regions
  // containing it blend it toward their mean mutation by their mean amount and
  // scale it by their mean multiplier. QNResult_InvalidParam for a null out; a
  // failed point test returns its code with *out unwritten.
  static QNResult GetTransmissionAtPosition(const AcousticModel& model, const Vec3& position, MultibandLevel* out);

  // level changed by the reflectivity fields of the regions containing
  // position, by the same blend-then-scale rule as the transmission; level
  // itself when no region applies. QNResult_InvalidParam for a null out; a
  // failed point test returns its code with *out unwritten.
  static QNResult ApplyRegionReflectivityAtPosition(const AcousticModel& model, const Vec3& position,
                                                    MultibandLevel level, MultibandLevel* out);

  // The resonating object at position in model: the first feature with an
  // active collision sound that contains the point, else the first such tile
  // (its collision primitive and dimensions, identity rotation, NaN position,
  // since a tile's collision shape has no place of its own); bodies are not
  // consulted. The mutation is then multiplied by that of every region with an
  // active collision sound containing the point. *found tells whether anything
  // qualified; *out is written only then. QNResult_InvalidParam for a null
  // found or out; a failed point test returns its code with *out unwritten.
  static QNResult GetResonatorPropertiesAtPositionInModel(const AcousticModel& model, const Vec3& position,
                                                          bool* found, ResonatorProperties* out);

  // a + (b - a) * t, each component blended by its own factor in t.
  static MultibandLevel LerpBands(const MultibandLevel& a, const MultibandLevel& b, const MultibandLevel& t);
};

// One instance per primitive, compiled with the queries.
extern template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Box>(const QNVec3f&,
                                                                                          const QNTransform&,
                                                                                          const Vec3&, bool*);
extern template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Plate>(const QNVec3f&,
                                                                                            const QNTransform&,
                                                                                            const Vec3&, bool*);
extern template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Sphere>(const QNVec3f&,
                                                                                             const QNTransform&,
                                                                                             const Vec3&, bool*);
extern template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Cylinder>(const QNVec3f&,
                                                                                               const QNTransform&,
                                                                                               const Vec3&, bool*);
extern template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::CircularPlate>(
    const QNVec3f&, const QNTransform&, const Vec3&, bool*);
extern template QNResult AcousticPositions::IsPositionWithinBounds<GeometryPrimitive::Capsule>(const QNVec3f&,
                                                                                              const QNTransform&,
                                                                                              const Vec3&, bool*);

}  // namespace Ondrel::KIV3
