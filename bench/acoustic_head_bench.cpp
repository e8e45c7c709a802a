// Cost of the head's reads and writes and of the emanation level.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "acoustics/acoustic_head.h"
#include "acoustics/source_emanation.h"

namespace {
using namespace Ondrel::KIV3;

void BM_HeadGetFrames(benchmark::State& state) {
  AcousticHead head;
  // The quaternion is ordered x, y, z, w: 0.38268343 is sin(22.5°) and 0.92387953 is cos(22.5°),
  // so the head is turned 45 degrees about the y axis instead of keeping the identity rotation.
  head.SetHeadpose(QNTransform{{0.0f, 0.38268343f, 0.0f, 0.92387953f}, {1.0f, 1.6f, -2.0f}});
  for (auto _ : state) benchmark::DoNotOptimize(head.GetFrames());
}
BENCHMARK(BM_HeadGetFrames);

// Reads while another thread sets poses as fast as it can.
void BM_HeadGetFramesUnderWrites(benchmark::State& state) {
  AcousticHead head;
  std::atomic<bool> stop{false};
  // The lambda captures head and stop by reference, so the thread has to be joined before either
  // goes out of scope.
  std::thread writer([&] {
    int i = 0;
    // Relaxed order is enough because the flag only ends the loop and publishes no other data.
    while (!stop.load(std::memory_order_relaxed))
      head.SetHeadpose(QNTransform{{0.0f, 0.0f, 0.0f, 1.0f}, {float(++i & 7), 0.0f, 0.0f}});
  });
  for (auto _ : state) benchmark::DoNotOptimize(head.GetFrames());
  // Must come before join(), which would otherwise wait forever on the writer's loop.
  stop.store(true);
  writer.join();
}
BENCHMARK(BM_HeadGetFramesUnderWrites);

void BM_HeadSetHeadpose(benchmark::State& state) {
  AcousticHead head;
  const QNTransform pose{{0.0f, 0.38268343f, 0.0f, 0.92387953f}, {1.0f, 1.6f, -2.0f}};
  for (auto _ : state) benchmark::DoNotOptimize(head.SetHeadpose(pose));
}
BENCHMARK(BM_HeadSetHeadpose);

void BM_CalculateEmanation(benchmark::State& state) {
  const DualConeRadiationProperties radiation;
  MultibandLevel out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CalculateEmanation(radiation, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CalculateEmanation);

}  // namespace
