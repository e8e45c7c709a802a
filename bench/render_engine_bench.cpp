// One engine block as the host drives it: every source's input and new
// position (each source circles the listener), then RenderSpatialOutput, in
// the shipped feature configuration {1, 1, 1, 8}.
//
// Arguments: moving point sources, block length, indirect sound (1: the
// dispersion images and the reverb at their default levels; 0: indirect
// level and reverb send 0, so only the direct paths are heard).
//
// EngineBlockGliding: the same with a fourth argument, glide (1: every
// source's distance also changes every block, along a sine of 1.5 m that
// advances 0.01 radian per block (up to 2.8 m/s at 256 frames), so every
// delay read glides; 0: as EngineBlock), for 32 and 128 sources at 256 frames
// with indirect sound.
//
// Counters: us_per_block (thread CPU time), rt_fraction (CPU time over the
// block's audio time: the share of one core the engine needs in real time)
// and allocs_per_block (heap allocations of the whole block, every thread,
// after warm-up).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "render/spatializer.h"
#include "support/allocation_counter.h"

namespace {
using namespace Ondrel::KIV3;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::vector<float> x(n);
  uint32_t s = seed;
  for (float& v : x) {
    s = s * 1664525u + 1013904223u;
    v = 0.25f * float(int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
  }
  return x;
}

void RunEngineBlocks(benchmark::State& state, bool glide) {
  const int sources = int(state.range(0));
  const uint32_t frames = uint32_t(state.range(1));
  const bool indirect = state.range(2) != 0;

  FeatureConfiguration config = kPluginFeatureConfiguration;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  Spatializer engine{frames, &calculator, config};

  std::vector<uint64_t> ids(size_t(sources), 0);
  for (uint64_t& id : ids) {
    engine.CreatePointSource(kDefaultSceneID, &id);
    if (!indirect) {
      engine.SetPointSourceIndirectLevel(id, {0, 0, 0, 0});
      engine.SetPointSourceReverbSendLevel(id, {0, 0, 0, 0});
    }
  }
  constexpr int kInputBlocks = 8;
  const std::vector<float> input = Noise(size_t(kInputBlocks) * frames, 7);
  std::vector<float> out(2 * size_t(frames));

  // Each source turns a quarter circle per second at 2 to 5 m, all at
  // different phases.
  const float step = 1.5707964f * float(frames) / float(Spatializer::kSampleRate);
  float turn = 0.0f;
  uint64_t block = 0;
  auto one_block = [&] {
    for (int s = 0; s < sources; ++s) {
      const float angle = turn + 0.7f * float(s);
      float r = 2.0f + float(s % 4);
      if (glide) r += 1.5f * std::sin(0.01f * float(block) + float(s));
      engine.SetPointSourcePosition(ids[size_t(s)], {r * std::sin(angle), 0.3f, -r * std::cos(angle)});
      engine.WritePointSourceInput(ids[size_t(s)], input.data() + ((block + uint64_t(s)) % kInputBlocks) * frames);
    }
    engine.RenderSpatialOutput(out.data());
    ++block;
  };

  // Warm-up: every source sweeps the whole circle once, so that every
  // direction of the speaker array has had its buses, and the pools and lists
  // have reached their sizes.
  constexpr int kWarmUpBlocks = 96;
  for (int i = 0; i < kWarmUpBlocks; ++i, turn += 6.2831855f / kWarmUpBlocks) one_block();
  const int64_t allocations_before = kiv_test::GlobalAllocations();
  const double cpu_before = ThreadCpuSeconds();
  for (auto _ : state) {
    one_block();
    turn += step;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double cpu = ThreadCpuSeconds() - cpu_before;
  const int64_t allocations = kiv_test::GlobalAllocations() - allocations_before;

  const double iterations = double(state.iterations());
  const double block_seconds = double(frames) / double(Spatializer::kSampleRate);
  state.counters["us_per_block"] = 1e6 * cpu / iterations;
  state.counters["rt_fraction"] = cpu / (iterations * block_seconds);
  state.counters["allocs_per_block"] = double(allocations) / iterations;
}

void EngineBlock(benchmark::State& state) { RunEngineBlocks(state, false); }
void EngineBlockGliding(benchmark::State& state) { RunEngineBlocks(state, state.range(3) != 0); }

BENCHMARK(EngineBlock)
    ->ArgNames({"sources", "frames", "indirect"})
    ->ArgsProduct({{1, 8, 32, 128}, {128, 256, 512}, {0, 1}})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(EngineBlockGliding)
    ->ArgNames({"sources", "frames", "indirect", "glide"})
    ->ArgsProduct({{32, 128}, {256}, {1}, {0, 1}})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
