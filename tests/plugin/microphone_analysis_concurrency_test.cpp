// Microphone analysis while the platform (its double) calls back on threads of
// its own: the scripts start, stop and read the analyses at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;
namespace qd = QNAudioDouble;

constexpr unsigned kFrames = 256;
constexpr int kEmissions = 1500;
// On a loaded machine the readers may start late: the platform goes on
// emitting past kEmissions, up to this many, until they have read.
constexpr int kMaxEmissions = 100 * kEmissions;
constexpr int kCycles = 150;

// Size of MFCC result k: 1..13 coefficients in 1..4 runs, every value k.
uint32_t InnerOf(uint32_t k) { return 1 + k % 13; }
uint32_t OuterOf(uint32_t k) { return 1 + k % 4; }

class MicrophoneAnalysisConcurrency : public LoadedPlugin {
 protected:
  const AnalysisExports& a() const { return library_.analysis(); }
};

TEST_F(MicrophoneAnalysisConcurrency, CallbacksOnPlatformThreadsWhileTheScriptsReadAndRestart) {
  ASSERT_EQ(x().Init(kFrames, 0, false), QNResult_Ok);
  const AnalysisExports& e = a();
  for (int t = 0; t < 4; ++t) ASSERT_EQ(e.trait[t].Start(), QNResult_Ok);
  ASSERT_EQ(e.StartMFCC(), QNResult_Ok);
  testing::internal::CaptureStderr();  // every trait callback writes a line

  std::atomic<int> emitters_left{5};
  std::atomic<bool> control_done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> trait_reads{0};
  std::atomic<int> mfcc_reads{0};
  std::latch start(9);
  std::vector<std::thread> threads;

  // The platform: one thread per analysis, values 1, 2, 3, ... to whichever
  // analysis of its target runs at the moment.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 1; k <= kMaxEmissions && (k <= kEmissions || trait_reads.load() == 0); ++k) {
        const std::optional<uint64_t> handle = qd::RunningTraitAnalysis(static_cast<QNAudioTraitAnalysisTarget>(t));
        if (handle) qd::EmitTrait(*handle, static_cast<float>(k));
        if (k % 64 == 0) std::this_thread::yield();
      }
      --emitters_left;
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (uint32_t k = 1; k <= kMaxEmissions && (k <= kEmissions || mfcc_reads.load() == 0); ++k) {
      const std::optional<uint64_t> handle = qd::RunningSpectralAnalysis(QNAudioSpectralAnalysisTarget_MFCC);
      if (handle) {
        const std::vector<float> data(InnerOf(k) * OuterOf(k), static_cast<float>(k));
        qd::EmitSpectral(*handle, data, InnerOf(k), OuterOf(k));
      }
      if (k % 64 == 0) std::this_thread::yield();
    }
    --emitters_left;
  });

  const auto running = [&] { return emitters_left.load() > 0 || !control_done.load(); };

  // Two script threads read the traits: values leave each queue oldest first,
  // so what one reader sees of a trait only grows (a restart empties the queue,
  // the platform's count goes on).
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      float last[4] = {0, 0, 0, 0};
      while (running()) {
        for (int t = 0; t < 4; ++t) {
          bool available = false;
          if (e.trait[t].IsAvailable(&available) != QNResult_Ok) ++wrong;
          float value = -1.0f;
          const int32_t r = e.trait[t].Get(&value);
          if (r == QNResult_Ok) {
            if (!(value >= 1.0f && value <= kMaxEmissions) || value <= last[t]) ++wrong;
            last[t] = value;
            ++trait_reads;
          } else if (r != QNAudioResult_OperationUnavailable) {
            ++wrong;
          }
        }
      }
    });
  }

  // One script thread reads the MFCC results with a buffer of exactly the size
  // it was told, guarded on both sides.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    constexpr float kGuard = -3.0f;
    std::vector<float> buffer;
    while (running()) {
      int32_t first = 0, second = 0;
      if (e.GetMFCCSize(&first, &second) != QNResult_Ok) continue;
      if (first < 1 || first > 4 || second < 1 || second > 13) {
        ++wrong;
        continue;
      }
      const size_t n = static_cast<size_t>(first) * static_cast<size_t>(second);
      buffer.assign(n + 2, kGuard);
      const int32_t r = e.GetMFCC(buffer.data() + 1);
      if (r == QNAudioResult_OperationUnavailable) continue;  // replaced by a result of another size
      if (r != QNResult_Ok) {
        ++wrong;
        continue;
      }
      ++mfcc_reads;
      if (buffer.front() != kGuard || buffer.back() != kGuard) ++wrong;
      const float k = buffer[1];
      const uint32_t ki = static_cast<uint32_t>(k);
      if (static_cast<float>(ki) != k || InnerOf(ki) != static_cast<uint32_t>(second) ||
          OuterOf(ki) != static_cast<uint32_t>(first)) {
        ++wrong;
      }
      for (size_t i = 1; i <= n; ++i) {
        if (buffer[i] != k) ++wrong;
      }
    }
  });

  // Another script thread stops and restarts the analyses, now and then with a
  // refused second start, and once replaces the hub.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int c = 0; c < kCycles; ++c) {
      for (int t = 0; t < 4; ++t) {
        if (e.trait[t].Stop() != QNResult_Ok) ++wrong;
        if (e.trait[t].Start() != QNResult_Ok) ++wrong;
        if (c % 5 == 0 && e.trait[t].Start() != QNAudioResult_OperationUnavailable) ++wrong;
      }
      if (e.StopMFCC() != QNResult_Ok) ++wrong;
      if (e.StartMFCC() != QNResult_Ok) ++wrong;
      if (c % 7 == 0 && e.StartMFCC() != QNAudioResult_OperationUnavailable) ++wrong;
      if (c == kCycles / 2) {
        // The old hub's analyses keep running; the new hub begins its own.
        if (x().Destroy() != QNResult_Ok || x().Init(kFrames, 0, false) != QNResult_Ok) ++wrong;
        for (int t = 0; t < 4; ++t) {
          if (e.trait[t].Start() != QNResult_Ok) ++wrong;
        }
        if (e.StartMFCC() != QNResult_Ok) ++wrong;
      }
      std::this_thread::yield();
    }
    control_done = true;
  });

  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(e.trait[t].Stop(), QNResult_Ok);
  EXPECT_EQ(e.StopMFCC(), QNResult_Ok);
  testing::internal::GetCapturedStderr();

  RecordProperty("trait_reads", trait_reads.load());
  RecordProperty("mfcc_reads", mfcc_reads.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(trait_reads.load(), 0);
  EXPECT_GT(mfcc_reads.load(), 0);
  // Only the five analyses the first hub left running at its deletion still
  // run: every other one was ended by a stop.
  int still_running = 0;
  for (const uint64_t handle : qd::AnalysisHandles()) still_running += qd::Analysis(handle)->ended ? 0 : 1;
  EXPECT_EQ(still_running, 5);
}

}  // namespace
