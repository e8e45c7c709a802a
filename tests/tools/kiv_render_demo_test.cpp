// The built-in demo's signals, made as they are read.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <vector>

#include "tools/kiv-render/render_session.h"

namespace {

using namespace kiv_render;

long MaxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The longest demo the command line allows (an hour: 172.8 million frames per
// source) needs no more memory than a short one.
TEST(KivRenderDemo, TheLongestDemoIsNotHeldInMemory) {
  const long before = MaxResidentKiB();
  std::vector<Source> sources = DemoSources(kMaxDurationSeconds);
  ASSERT_EQ(sources.size(), 2u);
  std::vector<float> block(kMaxBlockLength);
  for (Source& s : sources) {
    EXPECT_EQ(s.signal->frames(), 172800000u);
    s.signal->Read(block.data(), kMaxBlockLength);
  }
  EXPECT_LT(MaxResidentKiB() - before, 64 * 1024) << "KiB more resident memory";
}

// The bursts: 120 ms of noise every 250 ms, silent between; the tone fades in
// from 0 and out to 0 at the demo's end; silence after it.
TEST(KivRenderDemo, BurstsAreGatedAndTheToneFadesToSilenceAtTheEnd) {
  constexpr unsigned kBlock = 256;
  constexpr size_t kFrames = 48000;  // one second
  std::vector<Source> sources = DemoSources(1.0);
  std::vector<float> signal[2];
  std::vector<float> block(kBlock);
  for (int i = 0; i < 2; ++i) {
    for (size_t done = 0; done < kFrames + kBlock; done += kBlock) {
      sources[i].signal->Read(block.data(), kBlock);
      signal[i].insert(signal[i].end(), block.begin(), block.end());
    }
  }
  const std::vector<float>& bursts = signal[0];
  for (size_t burst = 0; burst < 4; ++burst) {
    const size_t at = burst * 12000;
    double squares = 0.0;
    for (size_t n = at + 240; n < at + 5760 - 240; ++n) squares += double{bursts[n]} * bursts[n];
    // Uniform noise of amplitude 0.25: RMS 0.25 / sqrt(3).
    EXPECT_NEAR(std::sqrt(squares / (5760 - 480)), 0.25 / std::sqrt(3.0), 0.01) << burst;
    for (size_t n = at + 5760; n < at + 12000; ++n) ASSERT_EQ(bursts[n], 0.0f) << n;
  }
  const std::vector<float>& tone = signal[1];
  EXPECT_EQ(tone[0], 0.0f);
  EXPECT_EQ(tone[kFrames - 1], 0.0f);
  for (size_t n = kFrames; n < tone.size(); ++n) ASSERT_EQ(tone[n], 0.0f) << n;
  double peak = 0.0;
  for (size_t n = 2400; n < kFrames - 2400; ++n) peak = std::max(peak, std::fabs(double{tone[n]}));
  EXPECT_GT(peak, 0.15);
  EXPECT_LE(peak, 0.21);  // 0.12 + 0.06 + 0.03
}

}  // namespace
