// Core filter costs per frame: one scalar DualShelf against a four-lane
// DualShelfParallel bank over the same 256-frame block. Target: the four-lane
// bank costs at most 1.5x one scalar DualShelf.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/dsp_dual_shelf.h"
#include "core/dual_shelf_parallel.h"
#include "core/spatial_utilities.h"

namespace {
using Ondrel::Audio::DualShelfParallel;
using Ondrel::KIV3::DualShelf;
using Ondrel::KIV3::MultibandLevel;

constexpr int kFrames = 256;

std::vector<float> Input() {
  std::vector<float> x(kFrames);
  for (int i = 0; i < kFrames; ++i) x[i] = 0.5f * std::sin(0.013f * float(i)) + 0.25f * std::sin(0.31f * float(i));
  return x;
}

// Frames per second (items) and time per frame.
void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["time_per_frame"] =
      benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const MultibandLevel kLevels[4] = {
    {0.8f, 0.5f, 1.0f, 0.7f}, {1.2f, 1.3f, 1.0f, 0.4f}, {0.3f, 1.0f, 1.0f, 2.0f}, {1.0f, 0.25f, 1.0f, 0.9f}};

void BM_DualShelf_ProcessBlockAdd(benchmark::State& state) {
  const Ondrel::KIV3::ScopedFlushDenormals ftz;
  const std::vector<float> x = Input();
  std::vector<float> out(kFrames, 0.0f);
  DualShelf shelf;
  shelf.Set(DualShelf::Setting(kLevels[0]));
  for (auto _ : state) {
    shelf.ProcessBlockAdd(x.data(), out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_DualShelf_ProcessBlockAdd);

void BM_DualShelf_ProcessBlock(benchmark::State& state) {
  const Ondrel::KIV3::ScopedFlushDenormals ftz;
  const std::vector<float> x = Input();
  std::vector<float> out(kFrames, 0.0f);
  DualShelf shelf;
  shelf.Set(DualShelf::Setting(kLevels[0]));
  for (auto _ : state) {
    shelf.ProcessBlock(x.data(), out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_DualShelf_ProcessBlock);

// Context: four scalar DualShelfs doing the bank's work one after another.
void BM_DualShelf_x4_ProcessBlockAdd(benchmark::State& state) {
  const Ondrel::KIV3::ScopedFlushDenormals ftz;
  const std::vector<float> x = Input();
  std::vector<std::vector<float>> out(4, std::vector<float>(kFrames, 0.0f));
  DualShelf shelf[4];
  for (int k = 0; k < 4; ++k) shelf[k].Set(DualShelf::Setting(kLevels[k]));
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) shelf[k].ProcessBlockAdd(x.data(), out[k].data(), kFrames);
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_DualShelf_x4_ProcessBlockAdd);

void BM_DualShelfParallel_ProcessAddMonoInMultiOut_m4(benchmark::State& state) {
  const Ondrel::KIV3::ScopedFlushDenormals ftz;
  const std::vector<float> x = Input();
  std::vector<std::vector<float>> out(4, std::vector<float>(kFrames, 0.0f));
  float* outs[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
  DualShelfParallel bank(48000.0f);
  for (int k = 0; k < 4; ++k) bank.Set(k, DualShelfParallel::Setting(kLevels[k]));
  for (auto _ : state) {
    bank.ProcessAddMonoInMultiOut(x.data(), outs, 4, kFrames);
    benchmark::ClobberMemory();
  }
  Report(state);
}
BENCHMARK(BM_DualShelfParallel_ProcessAddMonoInMultiOut_m4);

// The cluster mixes' multi-bank pass: banks with inputs of their own (two
// banks per input, as the mixes of the eight-speaker set have), each lane
// adding into a bus of its own. Arguments: the number of banks and the pass
// (0 the processor's best, 1 four lanes, 2 eight, 3 sixteen).
void BM_DualShelfParallel_Banks(benchmark::State& state) {
  const Ondrel::KIV3::ScopedFlushDenormals ftz;
  using Pass = DualShelfParallel::BankPass;
  const auto banks = static_cast<size_t>(state.range(0));
  const Pass pass = std::vector<Pass>{Pass::kAuto, Pass::kFourLaneVectors, Pass::kEightLaneVectors,
                                      Pass::kSixteenLaneVectors}[static_cast<size_t>(state.range(1))];
  std::vector<DualShelfParallel> bank(banks, DualShelfParallel(48000.0f));
  std::vector<std::vector<float>> inputs((banks + 1) / 2, Input());
  std::vector<std::vector<float>> out(4 * banks, std::vector<float>(kFrames, 0.0f));
  std::vector<DualShelfParallel::BankOutputs> jobs(banks);
  for (size_t b = 0; b < banks; ++b) {
    for (int k = 0; k < 4; ++k) bank[b].Set(k, DualShelfParallel::Setting(kLevels[(b + k) % 4]));
    jobs[b].bank = &bank[b];
    jobs[b].input = inputs[b / 2].data();
    jobs[b].numOutputs = 4;
    for (int k = 0; k < 4; ++k) jobs[b].outputs[k] = out[4 * b + k].data();
  }
  for (auto _ : state) {
    DualShelfParallel::ProcessAddMonoInMultiOutBanks(nullptr, jobs.data(), banks, kFrames, pass);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames * int64_t(banks));
}
BENCHMARK(BM_DualShelfParallel_Banks)->ArgsProduct({{6, 12, 18, 24, 36}, {1, 2, 0, 3}});

}  // namespace
