// Cost of the per-image queries: point tests, transmission over a model of a
// few dozen elements, and the binaural settings on both paths.
#include <benchmark/benchmark.h>

#include "acoustics/acoustic_positions.h"
#include "acoustics/binaural_settings.h"

namespace {
using namespace Ondrel::KIV3;

AcousticGeometry Geometry(GeometryPrimitive p, float x) {
  AcousticGeometry g;
  g.primitive = p;
  g.transform = QNTransform{{0.0f, 0.38268343f, 0.0f, 0.92387953f}, {x, 1.0f, -2.0f}};
  g.Dimensions = {2.0f, 3.0f, 1.5f};
  return g;
}

void BM_PointTest(benchmark::State& state) {
  // The benchmark argument is cast straight to the enum, so the range registered below has to stay
  // within the values of GeometryPrimitive.
  const AcousticGeometry g = Geometry(static_cast<GeometryPrimitive>(state.range(0)), 0.0f);
  const Vec3 p(0.3f, 1.2f, -1.8f);
  bool inside = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AcousticPositions::IsPositionInAcousticGeometry(g, p, &inside));
    benchmark::DoNotOptimize(inside);
  }
}
// DenseRange includes both ends, giving six runs, one for each value from 0 to 5.
BENCHMARK(BM_PointTest)->DenseRange(0, 5);

void BM_TransmissionAtPosition(benchmark::State& state) {
  AcousticModel model;
  // Keys step by 8 with a different offset per map, so no two elements share one: i = 2 gives body
  // 17, region 18, tile 19 and feature 20.
  for (uint64_t i = 0; i < 16; ++i) {
    const float x = static_cast<float>(i) * 1.5f;
    model.bodies[8 * i + 1].geometry = Geometry(GeometryPrimitive::Box, x);
    model.bodies[8 * i + 1].transmissionActive = true;
    model.features[8 * i + 4].geometry = Geometry(GeometryPrimitive::Capsule, x);
    model.tiles[8 * i + 3].geometry = Geometry(GeometryPrimitive::Plate, x);
    model.regions[8 * i + 2].geometry = Geometry(GeometryPrimitive::Sphere, x);
    model.regions[8 * i + 2].transmissionActive = true;
  }
  // Lies close to the elements of i = 2, placed at (3.0, 1.0, -2.0), and so is offset from them by
  // only (0.1, 0.2, 0.2).
  const Vec3 p(3.1f, 1.2f, -1.8f);
  MultibandLevel out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AcousticPositions::GetTransmissionAtPosition(model, p, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TransmissionAtPosition);

void BM_BinauralSettings(benchmark::State& state) {
  // Benchmark arguments are integers, so the distance is passed in hundredths: 5, 80 and 300
  // become 0.05, 0.8 and 3.0.
  const float d = static_cast<float>(state.range(0)) / 100.0f;
  // Normalizing before scaling makes the length of p equal d, so the runs differ in distance but
  // not in direction.
  const Vec3 p = Vec3(0.5f, 0.2f, -0.8f).Normalize() * d;
  const DistanceProperties dist;
  PointSourceImageSettings s;
  for (auto _ : state) {
    BinauralSettings::CalculateBinauralSettings(p, dist, s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BinauralSettings)->Arg(5)->Arg(80)->Arg(300);

}  // namespace
