// Cost of the calculator's start-of-block calls (model update, requested
// clusters and reverbs, output mixes), of regenerating a changed scene, and of
// rebuilding one point source's images.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <utility>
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

// One moving source per iteration, as the engine runs it each block: its
// images rebuilt against the previous block's, every leg answered, one ear
// obstructed. range(0) is the indirect image mode (1 dispersion, 2
// reflections), range(1) the number of transmitting bodies in the scene.
void BM_CalculatePointSource(benchmark::State& state) {
  Setup s(FeatureConfiguration{static_cast<uint32_t>(state.range(0)), 1, 1, 8}, 0);
  const int bodies = static_cast<int>(state.range(1));
  s.modeler.WithAcousticScene(s.scene, [bodies](AcousticScene& scene) {
    for (int i = 0; i < bodies; ++i) {
      AcousticBody body;
      body.geometry.transform.position = {static_cast<float>(i % 8) - 4.0f, 1.0f, static_cast<float>(i / 8) - 4.0f};
      body.transmissionActive = true;
      scene.bodies[8 * static_cast<uint64_t>(i + 1) + 1] = body;
    }
    scene.changed = true;
  });
  s.calculator.UpdateAcousticModels();
  s.calculator.GetRequestedClustersAndReverbs(&s.clusters, &s.reverbs);
  s.calculator.InitializeSlewRate(5.0f);

  PointSourceProperties properties;
  properties.left_ear = Obstruction{0.5f, {0.0f, 1.0f, 0.0f}};
  SourceCalculationLimits limits;
  std::vector<PointSourceImage> images, previous;
  std::vector<ReverbSendSettings> sends;
  uint64_t next = 1;
  int i = 0;
  for (auto _ : state) {
    const float t = 0.01f * static_cast<float>(++i & 1023);
    properties.position = {3.0f * std::sin(t), 1.0f, -2.0f - std::cos(t)};
    std::swap(previous, images);
    s.calculator.CalculatePointSource(s.scene, properties, limits, previous, next, &next, &images, &sends);
    for (PointSourceImage& image : images) {
      if (image.id == 0) continue;
      image.leg_obstructions.resize(image.legs.size(), Obstruction{0.5f, {0.0f, 1.0f, 0.0f}});
    }
    benchmark::DoNotOptimize(images.data());
    benchmark::DoNotOptimize(sends.data());
  }
}
BENCHMARK(BM_CalculatePointSource)->Args({1, 0})->Args({1, 16})->Args({2, 0})->Args({2, 16});

}  // namespace
