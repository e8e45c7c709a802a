#pragma once
// The process-wide feature switches, fixed at start-up. The plug-in hub owns the
// one copy; the modeler, the calculator, the engine and the app-hosted gateway
// keep a reference and read the words where they need them.
#include <cstdint>
#include <type_traits>

namespace Ondrel::KIV3 {

struct FeatureConfiguration {
  // How indirect images are built (dispersion images or reflection images).
  uint32_t indirectImageMode = 0;
  // Layout of the default diffusion zones of a model (1 or 2: one zone, 3: two coupled zones).
  uint32_t reverbLayoutMode = 0;
  // 0: the acoustic map is ignored; 1: map voxels become diffusion zones; 1 to 3: the map is polled.
  uint32_t diffusionZoneMode = 0;
  // Bit value 8: blend the five nearest voxels instead of taking the nearest one.
  uint32_t diffusionZoneFlags = 0;
};
static_assert(sizeof(FeatureConfiguration) == 16);
static_assert(std::is_standard_layout_v<FeatureConfiguration>);
static_assert(std::is_trivially_copyable_v<FeatureConfiguration>);

// What the exported initialisation always builds.
inline constexpr FeatureConfiguration kPluginFeatureConfiguration{1, 1, 1, 8};

}  // namespace Ondrel::KIV3
