// Ambisonic input and decode on 256-frame blocks: one source's block through
// the store (lookup, head-frame rotation, gain and rotation, bus add), with a
// rotation that holds or one that turns every block, and the render pass's
// decode into the speaker array's basic array.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/bus_pool.h"
#include "core/spatial_utilities.h"
#include "render/ambisonic_decoder.h"
#include "render/ambisonic_sources.h"
#include "render/virtualizer.h"

namespace {
using namespace Ondrel::KIV3;

constexpr uint32_t kFrames = 256;

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

struct Rig {
  Rig() {
    store.CreateAmbisonicSource(&id);
    store.SetAmbisonicSourceRotation(id, {0.1f, 0.7f, -0.1f, 0.7f});
    calculator.SetHeadpose({{0.0f, 0.38268343f, 0.0f, 0.92387953f}, {0.0f, 1.6f, 0.0f}});
  }
  FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  AmbisonicDecoder decoder{kFrames};
  std::atomic<uint64_t> next_id{0};
  AmbisonicSourceStore store{next_id, calculator, decoder};
  uint64_t id = 0;
};

void BM_AmbisonicSourceInput(benchmark::State& state) {
  Rig rig;
  const std::vector<float> block = Noise(4 * kFrames, 1);
  for (auto _ : state) {
    rig.store.ProcessAmbisonicSourceInput(rig.id, block.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AmbisonicSourceInput);

// The rotation turns a little before every block, as a head-tracked listener
// turns it, so every block's matrix differs from the last one's.
void BM_AmbisonicSourceInputTurning(benchmark::State& state) {
  Rig rig;
  const std::vector<float> block = Noise(4 * kFrames, 1);
  const QNQuaternionf turns[2] = {{0.1f, 0.7f, -0.1f, 0.7f}, {0.1f, 0.71f, -0.1f, 0.69f}};
  uint32_t n = 0;
  for (auto _ : state) {
    rig.store.SetAmbisonicSourceRotation(rig.id, turns[++n & 1u]);
    rig.store.ProcessAmbisonicSourceInput(rig.id, block.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AmbisonicSourceInputTurning);

// Decode of a full bus plus the array render that empties the basic array again.
void BM_AmbisonicDecodeAndArray(benchmark::State& state) {
  ScopedFlushDenormals flush;
  Rig rig;
  BusPool pool(kFrames);
  Virtualizer array(kFrames);
  const std::vector<float> block = Noise(4 * kFrames, 2);
  std::vector<float> out(2 * kFrames);
  for (auto _ : state) {
    state.PauseTiming();
    rig.store.ProcessAmbisonicSourceInput(rig.id, block.data());
    state.ResumeTiming();
    rig.decoder.ProcessOutput(&pool, &array);
    array.Process(&pool, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AmbisonicDecodeAndArray);

}  // namespace
