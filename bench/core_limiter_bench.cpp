// Limiter::Process on one 256-frame interleaved stereo block, as the output
// stage runs it (2 channels, 8 ms look-ahead, 48000 Hz).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/dsp_limiter.h"

namespace {
using Ondrel::AudioAlgorithm::Limiter;

constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 256;
constexpr int kBlocks = 16;  // distinct input blocks, cycled

std::vector<float> Noise(float peak, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-peak, peak);
  std::vector<float> x(static_cast<size_t>(kBlocks) * kFrames * kChannels);
  for (float& v : x) v = dist(rng);
  return x;
}

void RunLimiter(benchmark::State& state, float peak) {
  Limiter limiter(kChannels, 0.008f, Limiter::kSampleRate48000);
  const std::vector<float> in = Noise(peak, 1);
  std::vector<float> out(kFrames * kChannels);
  // Warm up: fill the delay and, for the loud case, the peak queue.
  for (int b = 0; b < kBlocks; ++b) limiter.Process(in.data() + b * kFrames * kChannels, out.data(), kFrames, true);
  int b = 0;
  for (auto _ : state) {
    limiter.Process(in.data() + b * kFrames * kChannels, out.data(), kFrames, true);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    b = (b + 1) % kBlocks;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Never above the threshold: one comparison per frame beyond the delay.
void BM_LimiterQuietStereo256(benchmark::State& state) { RunLimiter(state, 0.5f); }
// Noise peaking at about 2.0 throughout: most frames queue a peak.
void BM_LimiterLoudStereo256(benchmark::State& state) { RunLimiter(state, 2.0f); }

BENCHMARK(BM_LimiterQuietStereo256);
BENCHMARK(BM_LimiterLoudStereo256);

}  // namespace
