#pragma once
// Reaches what an app-hosted gateway owns, so that tests can show what its
// operations did there and start from a known silent-block count.
#include <cstdint>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "plugin/plugin_gateway_app_hosted.h"
#include "render/spatializer.h"

namespace Ondrel::KIV3 {

class AppHostedGatewayTestPeer {
 public:
  static AcousticModeler& Modeler(AppHostedGateway& g) { return *g.modeler; }
  static AcousticCalculator& Calculator(AppHostedGateway& g) { return *g.calculator; }
  static Spatializer& Engine(AppHostedGateway& g) { return *g.engine; }
  static const FeatureConfiguration* Configuration(AppHostedGateway& g) { return &g.featureConfiguration; }
  static uint32_t MapVersion(AppHostedGateway& g) { return g.acousticMapVersion; }
  static uint32_t SilentSliceCount() { return AppHostedGateway::silent_slice_count.load(); }
  static void ResetSilentSliceCount() { AppHostedGateway::silent_slice_count.store(0); }
};

}  // namespace Ondrel::KIV3
