#pragma once
// Direction-averaged level of a dual-cone radiation pattern. A directional
// source sends less energy into the room than an omnidirectional one of the
// same gain; the diffuse parts of its sound (dispersion images, reverb sends)
// are scaled by this level.
#include "acoustics/propagation_records.h"
#include "core/multiband_level.h"
#include "core/spatial_utilities.h"

namespace Ondrel::KIV3 {

// The root mean square over the sphere of the pattern's gain, per component of
// outer_gain (gain, lf, mf, hf), each from its own value: 1 inside the inner
// cone, the component outside the outer cone, linear in angle between them.
// Writes *out and returns QNResult_Ok; a null out returns QNResult_InvalidParam.
QNResult CalculateEmanation(const DualConeRadiationProperties& radiation, MultibandLevel* out);

}  // namespace Ondrel::KIV3
