// HRTF filter and source delay line: cost per frame of one 256-frame block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "render/resampling_delay.h"
#include "render/spatial_hrtf_filter.h"

namespace {
using namespace Ondrel::KIV3;

constexpr uint64_t kFrames = 256;

std::vector<float> TestSignal(size_t n, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(step * static_cast<float>(i));
  return v;
}

const HRTF& Longest() {
  int longest = 0;
  for (int d = 1; d < kNumHRTFDirections; ++d) {
    if (g_hrtfs[d].num_taps > g_hrtfs[longest].num_taps) longest = d;
  }
  return g_hrtfs[longest];
}

void SetPerFrame(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Argument: 0 keeps the filter to four lanes, 1 to 256-bit vectors at the
// most, 2 lets it use the widest the processor offers.
void BM_HRTFFilterPair(benchmark::State& state) {
  SpatialHRTFFilter filter(Longest());
  if (state.range(0) == 0) filter.UseFourLaneVectorsOnly();
  if (state.range(0) == 1) filter.UseEightLaneVectorsAtMost();
  const std::vector<float> left = TestSignal(kFrames, 0.01f), right = TestSignal(kFrames, 0.013f);
  std::vector<float> out_left(kFrames, 0.0f), out_right(kFrames, 0.0f);
  for (auto _ : state) {
    filter.ProcessBinauralPair(left.data(), right.data(), kFrames, out_left.data(), out_right.data());
    benchmark::DoNotOptimize(out_left.data());
    benchmark::DoNotOptimize(out_right.data());
    benchmark::ClobberMemory();
  }
  SetPerFrame(state);
}
BENCHMARK(BM_HRTFFilterPair)->ArgName("wide")->Arg(0)->Arg(1)->Arg(2);

void BM_HRTFFilterLeft(benchmark::State& state) {
  SpatialHRTFFilter filter(Longest());
  const std::vector<float> left = TestSignal(kFrames, 0.01f);
  std::vector<float> out_left(kFrames, 0.0f);
  for (auto _ : state) {
    filter.ProcessBinauralLeft(left.data(), kFrames, out_left.data());
    benchmark::DoNotOptimize(out_left.data());
    benchmark::ClobberMemory();
  }
  SetPerFrame(state);
}
BENCHMARK(BM_HRTFFilterLeft);

// One block written, then read by one send (the samples as they are) while
// the delay sweeps between 5 and 15 ms, so the reader keeps gliding.
void BM_DelayWriteReadGlide(benchmark::State& state) {
  ResamplingDelay<4800> line(kFrames);
  ResamplingDelay<4800>::Reader reader;
  PassThrough pre;
  const std::vector<float> in = TestSignal(kFrames, 0.02f);
  std::vector<float> out(kFrames);
  bool active = false;
  uint64_t block = 0;
  for (auto _ : state) {
    line.WriteInput(in.data(), kFrames);
    const float delay_time = 0.01f + 0.005f * std::sin(0.05f * static_cast<float>(block++));
    active = reader.Read(line, kFrames, delay_time, active, pre, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPerFrame(state);
}
BENCHMARK(BM_DelayWriteReadGlide);

// The same at a steady delay: whole-sample reads.
void BM_DelayWriteReadSteady(benchmark::State& state) {
  ResamplingDelay<4800> line(kFrames);
  ResamplingDelay<4800>::Reader reader;
  PassThrough pre;
  const std::vector<float> in = TestSignal(kFrames, 0.02f);
  std::vector<float> out(kFrames);
  bool active = false;
  for (auto _ : state) {
    line.WriteInput(in.data(), kFrames);
    active = reader.Read(line, kFrames, 0.01f, active, pre, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPerFrame(state);
}
BENCHMARK(BM_DelayWriteReadSteady);

}  // namespace
