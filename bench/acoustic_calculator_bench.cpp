// Cost of the calculator's start-of-block calls (model update, requested
// clusters and reverbs, output mixes) and of regenerating a changed scene.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"

namespace {
using namespace Ondrel::KIV3;

struct Setup {
  explicit Setup(FeatureConfiguration c, int voxels) : config(c) {
    modeler.CreateAcousticScene(&scene);
    if (voxels > 0) {
      AcousticMap map;
      for (int i = 0; i < voxels; ++i) {
        MapVoxel v;
        v.position = {static_cast<float>(i % 32) - 16.0f, 0.0f, static_cast<float>(i / 32) - 16.0f};
        map.voxels.push_back(v);
      }
      std::vector<unsigned char> bytes;
      EncodeAcousticMap(map, &bytes);
      modeler.SetAcousticMap(bytes);
      modeler.SetAcousticSceneMapEnable(scene, true);
    }
    calculator.UpdateAcousticModels();
  }
  FeatureConfiguration config;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  uint64_t scene = 0;
  std::vector<SpatialClusterSettings> clusters;
  std::vector<SpatialReverbSettings> reverbs;
};

// One block without scene changes; range(0) map voxels in the gateway's scene.
void BM_CalculatorBlock(benchmark::State& state) {
  Setup s(FeatureConfiguration{1, 1, 1, 8}, static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    s.calculator.SetHeadpose({{0, 0, 0, 1}, {static_cast<float>(++i & 15) - 8.0f, 1.6f, 0.0f}});
    s.calculator.UpdateAcousticModels();
    s.calculator.GetRequestedClustersAndReverbs(&s.clusters, &s.reverbs);
    s.calculator.CalculateReverbOutputMixes(&s.reverbs);
    benchmark::DoNotOptimize(s.reverbs.data());
  }
}
BENCHMARK(BM_CalculatorBlock)->Arg(0)->Arg(64)->Arg(1024);

// A block in which the gateway's scene changed and is regenerated.
void BM_CalculatorBlockWithRegeneration(benchmark::State& state) {
  Setup s(FeatureConfiguration{1, 1, 1, 8}, static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const float decay = (++i & 1) ? 0.7f : 0.8f;
    s.modeler.SetAcousticSceneReverbDefault(s.scene, {{0.16f, 1, 1, 1}, 0.03f, decay, 1.0f, 0.6f});
    s.calculator.UpdateAcousticModels();
    s.calculator.GetRequestedClustersAndReverbs(&s.clusters, &s.reverbs);
    benchmark::DoNotOptimize(s.reverbs.data());
  }
}
BENCHMARK(BM_CalculatorBlockWithRegeneration)->Arg(0)->Arg(1024);

}  // namespace
