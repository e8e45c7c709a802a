// One cluster unit and one reverb unit rendering 256-frame blocks, as the
// output stage runs them once per block, with denormals flushed as the render
// call does. The speaker array and the directional filter banks are replaced
// by minimal stand-ins that mix into pooled buses, so the figures are the
// units' own cost plus their bus traffic.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "core/bus_pool.h"
#include "core/spatial_utilities.h"
#include "render/cluster_unit.h"
#include "render/reverb_unit.h"

namespace {
using namespace Ondrel::KIV3;
using Bus = std::vector<float>;

constexpr uint32_t kFrames = 256;
constexpr int kBlocks = 16;  // distinct input blocks, cycled

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Spreads a cluster send over the first `directions` directions.
struct SpreadBank {
  uint32_t directions = 22;
  void Process(const Bus& in, BusPool* pool, Bus* out) {
    for (uint32_t d = 0; d < directions; ++d) pool->MixIntoBus(in, 0.2f, &out[d]);
  }
};

// Basic array of 22 buses, emptied after every block.
struct BasicArray {
  Bus buses[22];
  void MixIntoBasicArrayBus(uint32_t d, float gain, BusPool* pool, const Bus& bus) {
    pool->MixIntoBus(bus, gain, &buses[d]);
  }
  void EndBlock(BusPool* pool) {
    for (Bus& b : buses) pool->FreeBus(&b);
  }
};

void RunCluster(benchmark::State& state, uint32_t directions, bool input) {
  ScopedFlushDenormals ftz;
  ClusterUnit unit;
  unit.SetDuration(0.05f);
  BusPool pool(kFrames);
  BasicArray array;
  SpreadBank bank{directions};
  const std::vector<float> noise = Noise(size_t(kBlocks) * kFrames, 1);
  std::vector<Bus> blocks;
  for (int b = 0; b < kBlocks; ++b) blocks.emplace_back(noise.begin() + b * kFrames, noise.begin() + (b + 1) * kFrames);
  // Warm up: fill the rings and the pool.
  for (int b = 0; b < kBlocks; ++b) {
    unit.FilterAndMixIntoInputArray(blocks[b], bank, &pool);
    unit.ProcessOutput(&pool, &array);
    array.EndBlock(&pool);
  }
  int b = 0;
  for (auto _ : state) {
    unit.SetDuration(0.05f);
    if (input) unit.FilterAndMixIntoInputArray(blocks[b], bank, &pool);
    unit.ProcessOutput(&pool, &array);
    benchmark::DoNotOptimize(array.buses[0].data());
    array.EndBlock(&pool);
    benchmark::ClobberMemory();
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Every direction fed: the heaviest block a cluster unit renders.
void BM_ClusterUnit22Directions256(benchmark::State& state) { RunCluster(state, 22, true); }
// Four directions fed, the rest silent.
void BM_ClusterUnit4Directions256(benchmark::State& state) { RunCluster(state, 4, true); }
// No input and no tails: only the per-direction delay updates.
void BM_ClusterUnitIdle256(benchmark::State& state) {
  ScopedFlushDenormals ftz;
  ClusterUnit unit;
  BusPool pool(kFrames);
  BasicArray array;
  for (auto _ : state) {
    unit.ProcessOutput(&pool, &array);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Ear signal straight into direction 0 of its ear.
struct PassBank {
  struct Mix {
    void SetChannel(uint32_t, const MultibandLevel&) {}
  };
  void Set(const Mix&, const Mix&) {}
  void ZeroState() {}
  void Process(const Bus& in, BusPool* pool, Bus* out) { pool->MixIntoBus(in, 1.0f, &out[0]); }
};
struct BinauralArray {
  Bus ears[2][22];
  template <typename Bank>
  void FilterAndMixIntoBinauralArray(const Bus& bus, Bank& bank, BusPool* pool, uint32_t ear) {
    bank.Process(bus, pool, ears[ear]);
  }
  void EndBlock(BusPool* pool) {
    for (auto& ear : ears) {
      for (Bus& b : ear) pool->FreeBus(&b);
    }
  }
};
using Unit = ReverbUnitT<PassBank>;

void RunReverb(benchmark::State& state, bool low_end) {
  ScopedFlushDenormals ftz;
  Unit unit;
  SpatialReverbSettings settings;
  settings.reverb_id = 1;
  settings.properties.decayTime = 1.5f;
  BusPool pool(kFrames);
  BinauralArray array;
  const std::map<uint64_t, Unit*> units{{1, &unit}};
  const std::vector<float> noise = Noise(size_t(kBlocks) * kFrames, 2);
  std::vector<Bus> blocks;
  for (int b = 0; b < kBlocks; ++b) blocks.emplace_back(noise.begin() + b * kFrames, noise.begin() + (b + 1) * kFrames);
  auto block = [&](int b) {
    unit.Update(settings, false);
    unit.SetLowEndCorrelation(low_end, true, 1.0f, 600.0f);
    unit.MixSourceInput(blocks[b], &pool);
    unit.ProcessOutput(&pool, &array, units);
    array.EndBlock(&pool);
    unit.PrepareForNextSlice();
  };
  for (int b = 0; b < kBlocks; ++b) block(b);
  int b = 0;
  for (auto _ : state) {
    block(b);
    benchmark::ClobberMemory();
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// The planner's per-block update, a source send, the core, the low-end
// coherence stage and the crossfeed line.
void BM_ReverbUnit256(benchmark::State& state) { RunReverb(state, true); }
void BM_ReverbUnitNoLowEnd256(benchmark::State& state) { RunReverb(state, false); }

// The core alone, one block.
void BM_ReverbProcessorBlock256(benchmark::State& state) {
  ScopedFlushDenormals ftz;
  ReverbProcessor core;
  core.SetDecayTimes(1.5f, 1.0f, 0.6f);
  const std::vector<float> noise = Noise(kFrames, 3);
  std::vector<float> l(kFrames), r(kFrames), m(kFrames);
  for (auto _ : state) {
    core.ProcessBlock(noise.data(), l.data(), r.data(), m.data(), nullptr, kFrames);
    benchmark::DoNotOptimize(l.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_ClusterUnit22Directions256);
BENCHMARK(BM_ClusterUnit4Directions256);
BENCHMARK(BM_ClusterUnitIdle256);
BENCHMARK(BM_ReverbUnit256);
BENCHMARK(BM_ReverbUnitNoLowEnd256);
BENCHMARK(BM_ReverbProcessorBlock256);

}  // namespace
