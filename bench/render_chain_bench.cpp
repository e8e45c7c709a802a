// The speaker array's block render with every direction active, one binaural
// splitter, and one filter bank: cost per frame of a 256-frame block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/bus_pool.h"
#include "core/spatial_utilities.h"
#include "render/binaural_splitter.h"
#include "render/spatial_filter_bank.h"
#include "render/virtualizer.h"

namespace {
using namespace Ondrel::KIV3;

constexpr uint32_t kFrames = 256;

std::vector<float> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

void SetPerFrame(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Every basic bus carries sound, so all 22 splitters run and all 44 ear buses
// go through their HRTFs. Includes mixing the 22 inputs into the array.
void BM_VirtualizerAllDirections(benchmark::State& state) {
  const ScopedFlushDenormals ftz;
  BusPool pool(kFrames);
  Virtualizer array(kFrames);
  const std::vector<float> input = Noise(kFrames, 1);
  std::vector<float> out(2 * kFrames);
  for (auto _ : state) {
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      array.MixIntoBasicArrayBus(static_cast<HRTFDirection>(d), 0.1f, &pool, input);
    }
    array.Process(&pool, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPerFrame(state);
}
BENCHMARK(BM_VirtualizerAllDirections);

// Only the binaural array, both ears of all 22 directions: the HRTF pass alone.
void BM_VirtualizerBinauralArrayOnly(benchmark::State& state) {
  const ScopedFlushDenormals ftz;
  BusPool pool(kFrames);
  Virtualizer array(kFrames);
  const std::vector<float> input = Noise(kFrames, 2);
  std::vector<float> out(2 * kFrames);
  std::vector<Vec3> directions;
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    Virtualizer::VirtualSpeakerInfo info;
    Virtualizer::GetVirtualSpeakerInfo(static_cast<HRTFDirection>(d), &info);
    directions.push_back(info.right_ear);
  }
  for (auto _ : state) {
    for (const Vec3& v : directions) {
      array.PanIntoBinauralArray(0.1f, v, &pool, input, Virtualizer::kLeftEar);
      array.PanIntoBinauralArray(0.1f, v, &pool, input, Virtualizer::kRightEar);
    }
    array.Process(&pool, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPerFrame(state);
}
BENCHMARK(BM_VirtualizerBinauralArrayOnly);

// One binaural splitter with a different EQ on each ear, panned into the
// array; the array's Process is not part of the timing. Arg 1: the ITD moves
// every block, so each block crossfades.
void BM_BinauralSplitter(benchmark::State& state) {
  const ScopedFlushDenormals ftz;
  const bool moving = state.range(0) != 0;
  BusPool pool(kFrames);
  Virtualizer array(kFrames);
  BinauralSplitter splitter;
  const std::vector<float> input = Noise(kFrames, 3);
  PanMix left, right;
  left.direction = Vec3(-0.5f, 0.1f, -0.8f);
  left.level = MultibandLevel{0.8f, 1.2f, 1.0f, 0.4f};
  right.direction = Vec3(0.6f, 0.1f, -0.7f);
  right.level = MultibandLevel{0.6f, 0.7f, 1.0f, 0.2f};
  std::vector<float> out(2 * kFrames);
  uint64_t block = 0;
  for (auto _ : state) {
    const float itd = moving ? 0.0003f * std::sin(0.3f * static_cast<float>(block)) : 0.0003f;
    splitter.Update(left, right, itd);
    std::vector<float> bus;
    pool.MixIntoBus(input, 1.0f, &bus);
    splitter.Process(&bus, &pool, &array);
    benchmark::DoNotOptimize(array.BinauralBus(Virtualizer::kLeftEar, k0em30a).data());
    benchmark::ClobberMemory();
    if (++block % 1024 == 0) {
      state.PauseTiming();
      array.Process(&pool, out.data());  // hand the ear buses back now and then
      state.ResumeTiming();
    }
  }
  SetPerFrame(state);
}
BENCHMARK(BM_BinauralSplitter)->Arg(0)->Arg(1);

// A reverb-style filter bank: all 22 directions with their own levels.
void BM_FilterBankAllDirections(benchmark::State& state) {
  const ScopedFlushDenormals ftz;
  BusPool pool(kFrames);
  SpatialFilterBank bank;
  SpatialFilterBank::Mix mix;
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    mix.SetChannel(static_cast<HRTFDirection>(d), MultibandLevel{0.5f, 1.0f + 0.05f * d, 1.0f, 0.9f - 0.02f * d});
  }
  bank.Set(mix, mix);
  const std::vector<float> input = Noise(kFrames, 4);
  std::array<std::vector<float>, kNumHRTFDirections> outputs;
  for (auto _ : state) {
    bank.Process(input, &pool, outputs);
    benchmark::DoNotOptimize(outputs[0].data());
    benchmark::ClobberMemory();
    for (auto& b : outputs) pool.FreeBus(&b);
  }
  SetPerFrame(state);
}
BENCHMARK(BM_FilterBankAllDirections);

// A cluster mix's filter bank: a few directions of the eight-speaker set,
// spread over three banks, with levels that change every block.
void BM_FilterBankEightSpeakerMix(benchmark::State& state) {
  const ScopedFlushDenormals ftz;
  BusPool pool(kFrames);
  SpatialFilterBank bank;
  const std::vector<float> input = Noise(kFrames, 5);
  std::array<std::vector<float>, kNumHRTFDirections> outputs;
  float t = 0.0f;
  for (auto _ : state) {
    SpatialFilterBank::Mix mix;
    for (HRTFDirection d : {k0e30a, k0em30a, k0e90a, k0e150a, k90e0a}) {
      mix.SetChannel(d, MultibandLevel{0.5f + 0.1f * std::sin(t + float(d)), 0.8f, 0.3f, 0.1f});
    }
    t += 0.01f;
    bank.Set(mix, mix);
    bank.Process(input, &pool, outputs);
    benchmark::DoNotOptimize(outputs[1].data());
    benchmark::ClobberMemory();
    for (auto& b : outputs) pool.FreeBus(&b);
  }
  SetPerFrame(state);
}
BENCHMARK(BM_FilterBankEightSpeakerMix);

}  // namespace
