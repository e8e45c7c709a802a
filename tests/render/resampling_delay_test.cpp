#include "render/resampling_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "core/plugin_logging.h"
#include "render/white_noise_test_util.h"

namespace {
using namespace Ondrel::KIV3;

using Delay = ResamplingDelay<4800>;

struct Identity {
  float Process(float x) { return x; }
};

std::vector<std::string> g_log;
void Capture(PluginLogLevel level, const char* text) {
  g_log.push_back(std::to_string(static_cast<int>(level)) + " " + text);
}

class ResamplingDelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    RegisterLogCallback(&Capture);
    SetPluginLogLevel(5);
  }
  void TearDown() override { RegisterLogCallback(nullptr); }
};

// Writes a block whose every sample holds its own ring position, so that a
// read's output tells exactly where it read.
void WritePositions(Delay& line, uint64_t frames) {
  std::vector<float> block(frames);
  for (uint64_t i = 0; i < frames; ++i) block[i] = static_cast<float>(line.WritePosition() + i);
  line.WriteInput(block.data(), frames);
}

// In a glide the read point m runs linearly from last + frames (where a read
// at the old delay begins) toward the new delay, and interpolates between the
// samples m and m - 1 frames behind the write position; over samples that hold
// their own position this reads write_position + 1 - m.
double GlideSample(double write_position, uint64_t last, uint64_t target, uint64_t frames, uint64_t i) {
  const double m0 = static_cast<double>(last + frames);
  const double m = m0 + static_cast<double>(i) * (static_cast<double>(target) - m0) / static_cast<double>(frames);
  return write_position + 1.0 - m;
}

TEST_F(ResamplingDelayTest, NewLineIsFlushedUntilInputArrives) {
  Delay line(256);
  EXPECT_TRUE(line.IsFlushed());
  EXPECT_EQ(line.SilentFrames(), 4800u);
  EXPECT_EQ(line.SignalFrames(), 0u);
  EXPECT_EQ(line.WritePosition(), 4800u);
  std::vector<float> block(256, 0.5f);
  line.WriteInput(block.data(), 256);
  EXPECT_FALSE(line.IsFlushed());
  EXPECT_EQ(line.SignalFrames(), 256u);
  for (int i = 0; i < 18; ++i) line.WriteZeros(256);  // 4608 silent frames
  EXPECT_FALSE(line.IsFlushed());
  line.WriteZeros(191);  // 4799
  EXPECT_FALSE(line.IsFlushed());
  line.WriteZeros(1);  // 4800
  EXPECT_TRUE(line.IsFlushed());
  EXPECT_EQ(line.SignalFrames(), 256u);
  EXPECT_EQ(line.WritePosition(), 4800u + 256u + 4800u);
}

TEST_F(ResamplingDelayTest, ZerosFromABufferCountAsSignal) {
  Delay line(128);
  std::vector<float> zeros(128, 0.0f);
  line.WriteInput(zeros.data(), 128);
  EXPECT_FALSE(line.IsFlushed());
  EXPECT_EQ(line.SilentFrames(), 0u);
  EXPECT_EQ(line.SignalFrames(), 128u);
}

TEST_F(ResamplingDelayTest, ResetRestoresTheStartState) {
  Delay line(256);
  for (int i = 0; i < 40; ++i) WritePositions(line, 256);
  line.Reset();
  EXPECT_TRUE(line.IsFlushed());
  EXPECT_EQ(line.WritePosition(), 4800u);
  EXPECT_EQ(line.SignalFrames(), 0u);
  for (uint64_t p = 0; p < Delay::kRingSize; ++p) ASSERT_EQ(line.At(p), 0.0f) << p;
}

TEST_F(ResamplingDelayTest, DelayZeroReturnsTheLastBlockExactly) {
  Delay line(256);
  Delay::Reader reader;
  Identity identity;
  std::vector<float> out(256);
  for (int block = 0; block < 40; ++block) {  // the ring wraps several times
    std::vector<float> in(256);
    for (int i = 0; i < 256; ++i) in[i] = std::sin(0.01f * static_cast<float>(block * 256 + i)) + 1e-3f * i;
    line.WriteInput(in.data(), 256);
    const bool active = block > 0;
    ASSERT_TRUE(reader.Read(line, 256, 0.0f, active, identity, out.data(), nullptr));
    ASSERT_EQ(out, in) << "block " << block;
  }
}

TEST_F(ResamplingDelayTest, FirstReadJumpsStraightToItsDelay) {
  Delay line(256);
  for (int i = 0; i < 10; ++i) WritePositions(line, 256);
  Delay::Reader reader;
  Identity identity;
  std::vector<float> out(256);
  ASSERT_TRUE(reader.Read(line, 256, 0.01f, false, identity, out.data(), nullptr));
  EXPECT_EQ(reader.LastDelayFrames(), 480u);
  const uint64_t start = line.WritePosition() - 256 - 480;
  for (uint64_t i = 0; i < 256; ++i) ASSERT_EQ(out[i], static_cast<float>(start + i)) << i;
  EXPECT_EQ(reader.ReadPosition(), line.WritePosition() - 480);
}

// A send at 0.01 s reads whole samples at 480 frames, fills its history in its
// second read and averages from its third: a step to 0.02 s then moves through
// 510, 540, ... 960 over 16 blocks, each gliding from the previous delay.
TEST_F(ResamplingDelayTest, DelayChangeIsAveragedAndGlided) {
  const uint64_t frames = 256;
  Delay line(frames);
  for (int i = 0; i < 20; ++i) WritePositions(line, frames);
  Delay::Reader reader;
  Identity identity;
  std::vector<float> out(frames);
  bool active = false;
  for (int i = 0; i < 3; ++i) {
    WritePositions(line, frames);
    active = reader.Read(line, frames, 0.01f, active, identity, out.data(), nullptr);
    ASSERT_TRUE(active);
    EXPECT_EQ(reader.LastDelayFrames(), 480u);
  }
  uint64_t previous = 480;
  for (int block = 1; block <= 18; ++block) {
    WritePositions(line, frames);
    active = reader.Read(line, frames, 0.02f, active, identity, out.data(), nullptr);
    ASSERT_TRUE(active);
    const uint64_t expected = std::min<uint64_t>(480 + 30 * block, 960);
    ASSERT_EQ(reader.LastDelayFrames(), expected) << "block " << block;
    const double wp = static_cast<double>(line.WritePosition());
    for (uint64_t i = 0; i < frames; ++i) {
      const double expected_out = expected != previous ? GlideSample(wp, previous, expected, frames, i)
                                                       : wp - static_cast<double>(frames + expected) + i;
      ASSERT_NEAR(out[i], expected_out, 0.05) << "block " << block << " sample " << i;
    }
    previous = expected;
  }
}

TEST_F(ResamplingDelayTest, ChangeAtTheSecondReadGlidesInOneBlock) {
  const uint64_t frames = 256;
  Delay line(frames);
  for (int i = 0; i < 20; ++i) WritePositions(line, frames);
  Delay::Reader reader;
  Identity identity;
  std::vector<float> out(frames);
  ASSERT_TRUE(reader.Read(line, frames, 0.01f, false, identity, out.data(), nullptr));
  WritePositions(line, frames);
  ASSERT_TRUE(reader.Read(line, frames, 0.02f, true, identity, out.data(), nullptr));
  EXPECT_EQ(reader.LastDelayFrames(), 960u);
  const double wp = static_cast<double>(line.WritePosition());
  for (uint64_t i = 0; i < frames; ++i) {
    ASSERT_NEAR(out[i], GlideSample(wp, 480, 960, frames, i), 0.05) << i;
  }
  // The delay grows faster than time passes (480 frames within 256), so the
  // read point runs backwards: 0.875 positions per sample.
  for (uint64_t i = 1; i < frames; ++i) ASSERT_NEAR(out[i] - out[i - 1], -0.875, 1e-2) << i;
}

// A glide down to delay 0 ends less than two frames behind the write
// position, between the newest sample written and the one the next block
// will write there (the ring still holds the sample of 8192 frames before).
// The read takes the newest written sample there instead, and elsewhere
// follows the glide: over samples that hold their own positions, the output
// is the glide's read point, never beyond write_position - 1. Both the
// per-sample read (a filter of the caller's) and the sends' read (four at a
// time, and the leftovers of 111 and 257 frames one by one) are checked.
template <typename Filter>
void GlideToZeroReadsOnlyWrittenSamples() {
  for (const uint64_t frames : {256u, 111u, 257u}) {
    for (const uint64_t last : {1u, 2u, 3u, 40u}) {
      SCOPED_TRACE(testing::Message() << "frames " << frames << ", from " << last << " frames");
      Delay line(frames);
      for (int i = 0; i < 100; ++i) WritePositions(line, frames);  // the ring wraps
      Delay::Reader reader;
      Filter filter;
      std::vector<float> out(frames);
      ASSERT_TRUE(reader.Read(line, frames, (float(last) + 0.5f) / 48000.0f, false, filter, out.data(), nullptr));
      ASSERT_EQ(reader.LastDelayFrames(), last);
      WritePositions(line, frames);
      ASSERT_TRUE(reader.Read(line, frames, 0.0f, true, filter, out.data(), nullptr));
      ASSERT_EQ(reader.LastDelayFrames(), 0u);
      const double newest = static_cast<double>(line.WritePosition() - 1);
      for (uint64_t i = 0; i < frames; ++i) {
        const double expected = std::min(GlideSample(newest + 1.0, last, 0, frames, i), newest);
        ASSERT_NEAR(out[i], expected, 0.05) << "sample " << i;
      }
    }
  }
}

TEST_F(ResamplingDelayTest, GlideToZeroReadsOnlyWrittenSamplesOneByOne) {
  GlideToZeroReadsOnlyWrittenSamples<Identity>();
}
TEST_F(ResamplingDelayTest, GlideToZeroReadsOnlyWrittenSamplesFourAtATime) {
  GlideToZeroReadsOnlyWrittenSamples<PassThrough>();
}

TEST_F(ResamplingDelayTest, TargetIsClampedToTheLinesReach) {
  struct Case {
    uint64_t frames;
    float delay_time;
    uint64_t expected;
    size_t log_lines;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {256, 0.2f, 4544, 0},     // 9600 frames
      {256, 0.0946f, 4540, 0},  // just inside the reach
      {256, 1e30f, 4544, 0},    // huge: clamped before the conversion
      {128, 1e30f, 4672, 0},
      {4800, 0.05f, 0, 0},      // a block of the full reach leaves no room for a delay
      {256, -0.5f, 0, 1},       // negative: logged, read at 0
      {256, -inf, 0, 1},
      {256, nan, 0, 1},         // not finite: logged, read at 0
      {256, inf, 0, 1},
  };
  for (const Case& c : cases) {
    Delay line(c.frames);
    for (int i = 0; i < 40; ++i) WritePositions(line, c.frames);
    Delay::Reader reader;
    Identity identity;
    std::vector<float> out(c.frames);
    g_log.clear();
    ASSERT_TRUE(reader.Read(line, c.frames, c.delay_time, false, identity, out.data(), nullptr))
        << c.delay_time;
    EXPECT_EQ(reader.LastDelayFrames(), c.expected) << c.delay_time;
    EXPECT_EQ(out[0], static_cast<float>(line.WritePosition() - c.frames - c.expected)) << c.delay_time;
    EXPECT_EQ(g_log.size(), c.log_lines) << c.delay_time;
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST_F(ResamplingDelayTest, NegativeDelayLogsOncePerRead) {
  Delay line(256);
  WritePositions(line, 256);
  Delay::Reader reader;
  Identity identity;
  std::vector<float> out(256);
  bool active = false;
  for (int i = 0; i < 3; ++i) {
    WritePositions(line, 256);
    active = reader.Read(line, 256, -0.5f, active, identity, out.data(), nullptr);
    ASSERT_TRUE(active);
  }
  ASSERT_EQ(g_log.size(), 3u);
  EXPECT_EQ(g_log[0], "1 Error calling ResamplingDelay::Reader::Read() with delay_time < 0");
  EXPECT_EQ(reader.LastDelayFrames(), 0u);
}

TEST_F(ResamplingDelayTest, ReadWithoutSignalLeavesOutputAndFilterUntouched) {
  // 1000 frames of input; a target of 1200 frames reaches before it.
  Delay line(200);
  for (int i = 0; i < 5; ++i) WritePositions(line, 200);
  ASSERT_EQ(line.SignalFrames(), 1000u);
  Delay::Reader reader;
  Preemphasis pre;
  pre.previous = 0.25f;
  std::vector<float> out(200, -3.0f);
  uint32_t past = 77;
  EXPECT_FALSE(reader.Read(line, 200, 1200.0f / 48000.0f, false, pre, out.data(), &past));
  for (float v : out) ASSERT_EQ(v, -3.0f);
  EXPECT_EQ(pre.previous, 0.25f);
  EXPECT_EQ(reader.ReadPosition(), 0u);
  EXPECT_EQ(reader.LastDelayFrames(), 1200u);
  EXPECT_EQ(past, 1200u);  // silent_frames is 0
  // Within the input it succeeds.
  EXPECT_TRUE(reader.Read(line, 200, 700.0f / 48000.0f, false, pre, out.data(), nullptr));

  // A line that never had input fails at every delay.
  Delay empty(200);
  Delay::Reader fresh;
  std::fill(out.begin(), out.end(), -3.0f);
  EXPECT_FALSE(fresh.Read(empty, 200, 0.0f, false, pre, out.data(), nullptr));
  for (float v : out) ASSERT_EQ(v, -3.0f);
}

// After the input stops, a read succeeds while the previous block's window
// still reaches back into the signal: L + frames > silent frames.
TEST_F(ResamplingDelayTest, ReadsEndWhenTheWindowLeavesTheSignal) {
  struct Case {
    uint64_t frames;
    std::vector<bool> ok;        // per silent block after the input
    std::vector<uint32_t> past;  // frames_past_silence per silent block
  };
  // Delay 480 (0.01 s): 480 + 256 = 736 against 256, 512, 768 silent frames;
  // 480 + 240 = 720 against 240, 480, 720 (the boundary fails).
  const Case cases[] = {
      {256, {true, true, false, false}, {224, 0, 0, 0}},
      {240, {true, true, false, false}, {240, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const uint64_t frames = c.frames;
    Delay line(frames);
    for (int i = 0; i < 10; ++i) WritePositions(line, frames);
    Delay::Reader reader;
    Identity identity;
    std::vector<float> out(frames);
    bool active = false;
    for (int i = 0; i < 2; ++i) {
      WritePositions(line, frames);
      active = reader.Read(line, frames, 0.01f, active, identity, out.data(), nullptr);
      ASSERT_TRUE(active);
    }
    for (size_t k = 0; k < c.ok.size(); ++k) {
      line.WriteZeros(frames);
      uint32_t past = 999;
      const bool ok = reader.Read(line, frames, 0.01f, active, identity, out.data(), &past);
      EXPECT_EQ(ok, c.ok[k]) << "frames " << frames << " silent block " << k + 1;
      EXPECT_EQ(past, c.past[k]) << "frames " << frames << " silent block " << k + 1;
      if (k == 1) {
        // Delay 480 behind 2 * frames silent frames: the window's older part
        // is signal, its last 2 * frames - 480 samples are zeros.
        const uint64_t zeros = 2 * frames - 480;
        EXPECT_EQ(out[frames - zeros - 1], static_cast<float>(line.WritePosition() - 2 * frames - 1));
        for (uint64_t i = frames - zeros; i < frames; ++i) ASSERT_EQ(out[i], 0.0f) << i;
      }
      active = ok;
    }
  }
}

// The read point must lie within the real input: a delay of exactly the
// number of input frames written reaches before it.
TEST_F(ResamplingDelayTest, DelayMustLieWithinTheInput) {
  Delay line(240);
  WritePositions(line, 240);
  WritePositions(line, 240);  // 480 frames of input
  Delay::Reader reader;
  Identity identity;
  std::vector<float> out(240, -1.0f);
  EXPECT_FALSE(reader.Read(line, 240, 0.01f, false, identity, out.data(), nullptr));  // 480
  EXPECT_EQ(out[0], -1.0f);
  const float one = 7.0f;
  line.WriteInput(&one, 1);
  EXPECT_TRUE(reader.Read(line, 240, 0.01f, false, identity, out.data(), nullptr));
  EXPECT_EQ(out[239], static_cast<float>(line.WritePosition() - 481));
}

TEST_F(ResamplingDelayTest, PreemphasisIsAFirstDifferencePerChannel) {
  const float x[2][6] = {{1.0f, 3.0f, -2.0f, 0.5f, 0.5f, 4.0f}, {0.0f, -1.0f, -1.0f, 2.0f, 8.0f, -8.0f}};
  Preemphasis channel[2];
  for (int c = 0; c < 2; ++c) EXPECT_EQ(channel[c].coefficient, 1.0f);
  for (int i = 0; i < 6; ++i) {
    for (int c = 0; c < 2; ++c) {  // interleaved calls keep the channels apart
      const float previous = i == 0 ? 0.0f : x[c][i - 1];
      EXPECT_EQ(channel[c].Process(x[c][i]), x[c][i] - previous) << c << " " << i;
    }
  }
}

// Read through the send filter, a delayed signal comes out first-differenced,
// continuous across block boundaries.
TEST_F(ResamplingDelayTest, ReadsThroughPreemphasisAcrossBlocks) {
  const uint64_t frames = 128;
  Delay line(frames);
  Delay::Reader reader;
  Preemphasis pre;
  std::vector<float> in(frames), out(frames);
  std::vector<float> written, read;
  bool active = false;
  for (int block = 0; block < 6; ++block) {
    for (uint64_t i = 0; i < frames; ++i) in[i] = std::sin(0.05f * static_cast<float>(block * frames + i));
    line.WriteInput(in.data(), frames);
    written.insert(written.end(), in.begin(), in.end());
    active = reader.Read(line, frames, 0.0f, active, pre, out.data(), nullptr);
    ASSERT_TRUE(active);
    read.insert(read.end(), out.begin(), out.end());
  }
  for (size_t i = 0; i < read.size(); ++i) {
    const float previous = i == 0 ? 0.0f : written[i - 1];
    ASSERT_EQ(read[i], written[i] - previous) << i;
  }
}

TEST_F(ResamplingDelayTest, OverlongBlockIsClampedAndLogged) {
  // The line serves at most 4800 frames per block; a longer read stays within
  // the ring and logs.
  Delay line(4800);
  for (int i = 0; i < 3; ++i) WritePositions(line, 4800);
  Delay::Reader reader;
  Identity identity;
  std::vector<float> out(5000);
  EXPECT_TRUE(reader.Read(line, 5000, 0.01f, false, identity, out.data(), nullptr));
  EXPECT_EQ(reader.LastDelayFrames(), 0u);
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log[0], "1 RingBuffer<kMaxDelayFrames=4800>::SetReadDelayFrames(5000,X)");
}

TEST_F(ResamplingDelayTest, ZeroFramesWritesNothing) {
  Delay line(256);
  WritePositions(line, 256);
  Delay::Reader reader;
  Identity identity;
  float sentinel = 5.0f;
  reader.Read(line, 0, 0.001f, false, identity, &sentinel, nullptr);
  reader.Read(line, 0, 0.002f, true, identity, &sentinel, nullptr);
  EXPECT_EQ(sentinel, 5.0f);
}

#ifndef NDEBUG
TEST(ResamplingDelayDeathTest, BlockLengthOutsideItsRangeIsRejected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ Delay line(110); }, "");
  EXPECT_DEATH({ Delay line(4801); }, "");
  Delay shortest(111);
  Delay longest(4800);
  EXPECT_TRUE(shortest.IsFlushed() && longest.IsFlushed());
}
#endif

}  // namespace

namespace {

// The pre-emphasis through the reader's general per-sample path (any filter
// type other than Preemphasis itself takes it).
struct SampleBySamplePreemphasis {
  Preemphasis p;
  float Process(float x) { return p.Process(x); }
};

// A read through the pre-emphasis gives, bit for bit, what the sample-by-sample
// filter gives: for whole-sample reads whose window wraps around the ring, for
// glides, for block lengths that are not whole groups of four, for a
// coefficient other than 1, and with the filter state carried across blocks.
TEST(ResamplingDelayPreemphasis, EqualsTheSampleBySampleFilterBitForBit) {
  for (const uint64_t frames : {111u, 256u, 480u}) {
    for (const float coefficient : {1.0f, 0.95f}) {
      Delay line(frames);
      Delay::Reader fast_reader, slow_reader;
      Preemphasis fast;
      SampleBySamplePreemphasis slow;
      fast.coefficient = slow.p.coefficient = coefficient;
      uint32_t seed = 3;
      std::vector<float> block(frames), a(frames), b(frames);
      bool fast_active = false, slow_active = false;
      for (int n = 0; n < 120; ++n) {
        for (float& x : block) {
          seed = seed * 1664525u + 1013904223u;
          x = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
        }
        line.WriteInput(block.data(), frames);
        // Steady stretches (whole samples) with jumps between them (glides).
        const float delay = 0.001f * float((n / 10) % 7) + 0.0003f * float(n % 3 == 0);
        const bool fa = fast_reader.Read(line, frames, delay, fast_active, fast, a.data(), nullptr);
        const bool sa = slow_reader.Read(line, frames, delay, slow_active, slow, b.data(), nullptr);
        ASSERT_EQ(fa, sa);
        fast_active = fa;
        slow_active = sa;
        if (!fa) continue;
        for (uint64_t i = 0; i < frames; ++i) {
          ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0) << "frames " << frames << " block " << n << " i " << i;
        }
        ASSERT_EQ(std::memcmp(&fast.previous, &slow.p.previous, sizeof(float)), 0);
        ASSERT_EQ(fast_reader.ReadPosition(), slow_reader.ReadPosition());
      }
    }
  }
}

// The eight-lane pre-emphasis stretch gives, bit for bit, x[k] - c * x[k - 1]
// computed one sample at a time: every count from 0 to 40 (whole groups of
// eight and leftovers), unaligned starts, coefficients 1 and 0.95, inputs
// across a wide range of magnitudes (including denormals and signed zeros).
TEST(ResamplingDelayPreemphasis, EightLaneStretchEqualsTheScalarFormulaBitForBit) {
  if (!resampling_delay_simd::HasEightLaneVectors()) GTEST_SKIP() << "no 256-bit vectors on this processor";
  const std::vector<float> x = kivtest::WideRangeSamples(64, 5);
  for (const float c : {1.0f, 0.95f}) {
    for (uint64_t start = 1; start <= 4; ++start) {
      for (uint64_t count = 0; count <= 40; ++count) {
        std::vector<float> fast(count + 1, 7.0f), slow(count + 1, 7.0f);
        resampling_delay_simd::PreemphasisStretchEightLanes(x.data() + start, fast.data(), count, c);
        for (uint64_t k = 0; k < count; ++k) slow[k] = x[start + k] - c * x[start + k - 1];
        ASSERT_EQ(std::memcmp(fast.data(), slow.data(), (count + 1) * sizeof(float)), 0)
            << "c " << c << " start " << start << " count " << count;
      }
    }
  }
}

// A glide through the pre-emphasis (read four samples at a time) gives, bit
// for bit, what the sample-by-sample filter gives: a delay that changes every
// block, as a moving source's does, by small steps and by jumps towards the
// line's reach and back to zero, so that the read point slides both ways,
// sits at zero and crosses the end of the ring; block lengths with 0 to 3
// samples left over after the groups of four.
TEST(ResamplingDelayPreemphasis, GlideEqualsTheSampleBySampleFilterBitForBit) {
  for (const uint64_t frames : {111u, 128u, 257u, 258u, 1023u}) {
    Delay line(frames);
    Delay::Reader fast_reader, slow_reader;
    Preemphasis fast;
    SampleBySamplePreemphasis slow;
    fast.coefficient = slow.p.coefficient = 0.9f;
    uint32_t seed = 11;
    std::vector<float> block(frames), a(frames), b(frames);
    bool fast_active = false, slow_active = false;
    int glides = 0;
    for (int n = 0; n < 90; ++n) {
      for (float& x : block) {
        seed = seed * 1664525u + 1013904223u;
        x = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
      }
      line.WriteInput(block.data(), frames);
      float delay = 0.0005f + 0.00002f * float(n * n % 97);
      if (n % 15 == 7) delay = 1.0f;  // clamped to the reach
      if (n % 15 == 11) delay = 0.0f;
      const uint64_t before = fast_reader.LastDelayFrames();
      const bool fa = fast_reader.Read(line, frames, delay, fast_active, fast, a.data(), nullptr);
      const bool sa = slow_reader.Read(line, frames, delay, slow_active, slow, b.data(), nullptr);
      ASSERT_EQ(fa, sa);
      if (fa && fast_active && before != fast_reader.LastDelayFrames()) ++glides;
      fast_active = fa;
      slow_active = sa;
      if (!fa) continue;
      ASSERT_EQ(std::memcmp(a.data(), b.data(), frames * sizeof(float)), 0) << "frames " << frames << " block " << n;
      ASSERT_EQ(std::memcmp(&fast.previous, &slow.p.previous, sizeof(float)), 0);
      ASSERT_EQ(fast_reader.ReadPosition(), slow_reader.ReadPosition());
      ASSERT_EQ(fast_reader.LastDelayFrames(), slow_reader.LastDelayFrames());
    }
    EXPECT_GT(glides, 40) << frames;
  }
}

// The sends' read, which passes the samples on as they are, gives through its
// fast paths (whole samples copied from the ring, glides four samples at a
// time) what the general per-sample path gives, bit for bit: steady stretches
// whose windows wrap around the ring, delays that change every block by small
// steps, jumps to the line's reach and back to zero, and block lengths with 0
// to 3 samples left over after the groups of four.
struct SampleBySamplePassThrough {
  float Process(float x) { return x; }
};

TEST(ResamplingDelayPassThrough, EqualsTheSampleBySampleReadBitForBit) {
  for (const uint64_t frames : {111u, 128u, 256u, 257u, 258u, 480u, 1023u}) {
    SCOPED_TRACE(frames);
    Delay line(frames);
    Delay::Reader fast_reader, slow_reader;
    PassThrough fast;
    SampleBySamplePassThrough slow;
    uint32_t seed = 13;
    std::vector<float> block(frames), a(frames), b(frames);
    bool fast_active = false, slow_active = false;
    int glides = 0, whole = 0;
    for (int n = 0; n < 150; ++n) {
      for (float& x : block) {
        seed = seed * 1664525u + 1013904223u;
        x = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
      }
      line.WriteInput(block.data(), frames);
      float delay = 0.001f * float((n / 10) % 7);  // steady stretches
      if (n >= 75) delay = 0.0005f + 0.00002f * float(n * n % 97);  // moving
      if (n % 15 == 7) delay = 1.0f;                                 // clamped to the reach
      if (n % 15 == 11) delay = 0.0f;
      const uint64_t before = fast_reader.LastDelayFrames();
      const bool fa = fast_reader.Read(line, frames, delay, fast_active, fast, a.data(), nullptr);
      const bool sa = slow_reader.Read(line, frames, delay, slow_active, slow, b.data(), nullptr);
      ASSERT_EQ(fa, sa);
      const bool glide = fa && fast_active && before != fast_reader.LastDelayFrames();
      glides += glide ? 1 : 0;
      whole += fa && !glide ? 1 : 0;
      fast_active = fa;
      slow_active = sa;
      if (!fa) continue;
      ASSERT_EQ(std::memcmp(a.data(), b.data(), frames * sizeof(float)), 0) << "block " << n;
      ASSERT_EQ(fast_reader.ReadPosition(), slow_reader.ReadPosition());
      ASSERT_EQ(fast_reader.LastDelayFrames(), slow_reader.LastDelayFrames());
    }
    EXPECT_GT(glides, 40);
    EXPECT_GT(whole, 15);  // the averaging keeps a jump gliding for 16 blocks
  }
}

// A whole-sample read without a filter is the ring's samples, exactly.
TEST(ResamplingDelayPassThrough, DelayZeroReturnsTheBlockJustWritten) {
  constexpr uint64_t kFrames = 200;
  Delay line(kFrames);
  Delay::Reader reader;
  PassThrough filter;
  std::vector<float> block(kFrames), out(kFrames);
  for (int n = 0; n < 50; ++n) {  // the writes wrap around the ring
    for (uint64_t i = 0; i < kFrames; ++i) block[i] = float(n) + 0.001f * float(i);
    line.WriteInput(block.data(), kFrames);
    ASSERT_TRUE(reader.Read(line, kFrames, 0.0f, n > 0, filter, out.data(), nullptr));
    ASSERT_EQ(out, block) << n;
  }
}

}  // namespace

namespace {

// A skipped read leaves the reader and the pre-emphasis exactly as the read
// would have: reader B skips every other stretch of blocks, through steady
// delays, glides, a first read, silence (reads that fail) and signal again,
// and wherever it reads it gives reader A's samples bit for bit.
// Without a filter (the sends' read) the same holds for the reader.
template <typename Filter>
void SkipLeavesTheStateAReadWouldLeave() {
  constexpr uint64_t kFramesPerBlock = 160;
  Delay line(kFramesPerBlock);
  Delay::Reader read_all, skip_some;
  Filter pa, pb;
  bool active_a = false, active_b = false;
  uint32_t seed = 17;
  std::vector<float> block(kFramesPerBlock), a(kFramesPerBlock), b(kFramesPerBlock);
  for (int n = 0; n < 160; ++n) {
    const bool silent = n >= 70 && n < 110;  // long enough for the line to flush
    if (silent) {
      line.WriteZeros(kFramesPerBlock);
    } else {
      for (float& x : block) {
        seed = seed * 1664525u + 1013904223u;
        x = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
      }
      line.WriteInput(block.data(), kFramesPerBlock);
    }
    const float delay = 0.002f * float((n / 6) % 5) + (n % 4 == 1 ? 0.0004f : 0.0f);
    const bool skip = (n / 3) % 2 == 1;
    uint32_t past_a = 0, past_b = 0;
    const bool ok_a = read_all.Read(line, kFramesPerBlock, delay, active_a, pa, a.data(), &past_a);
    const bool ok_b = skip ? skip_some.Skip(line, kFramesPerBlock, delay, active_b, pb, &past_b)
                           : skip_some.Read(line, kFramesPerBlock, delay, active_b, pb, b.data(), &past_b);
    ASSERT_EQ(ok_a, ok_b) << n;
    ASSERT_EQ(past_a, past_b) << n;
    active_a = ok_a;
    active_b = ok_b;
    ASSERT_EQ(read_all.LastDelayFrames(), skip_some.LastDelayFrames()) << n;
    ASSERT_EQ(read_all.ReadPosition(), skip_some.ReadPosition()) << n;
    if constexpr (std::is_same_v<Filter, Preemphasis>) {  // PassThrough holds nothing
      ASSERT_EQ(std::memcmp(&pa, &pb, sizeof pa), 0) << n;
    }
    if (ok_a && !skip) {
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << n;
    }
  }
}

TEST(ResamplingDelaySkip, LeavesTheStateAReadWouldLeave) {
  SkipLeavesTheStateAReadWouldLeave<Preemphasis>();
  SkipLeavesTheStateAReadWouldLeave<PassThrough>();
}

}  // namespace

namespace {

// A line with one block of bad samples written and then clean blocks: it
// holds bounded samples again exactly once the ring has been written over
// after the block (kRingSize frames), not one block sooner; a reset clears
// it at once. Bounded means finite and at most 2^64 in magnitude (2^64
// itself is); zeros written as silence are bounded.
TEST(ResamplingDelayBounds, HoldsBoundedSamplesUntilABadOneAndAgainAfterAWholeRing) {
  constexpr uint64_t kFrames = 256;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    bool bounded;
  };
  const Case cases[] = {{0.5f, true},
                        {-0x1p64f, true},
                        {0x1p64f, true},
                        {std::nextafter(0x1p64f, inf), false},
                        {-3e38f, false},
                        {inf, false},
                        {-inf, false},
                        {std::numeric_limits<float>::quiet_NaN(), false},
                        {-std::numeric_limits<float>::quiet_NaN(), false}};
  for (const Case& c : cases) {
    // The bad sample at the first, a middle and the last place of a block,
    // with the block crossing the ring's end or not.
    for (const size_t at : {size_t{0}, size_t{37}, kFrames - 1}) {
      for (const uint64_t lead : {uint64_t{0}, uint64_t{3}}) {
        SCOPED_TRACE(testing::Message() << c.value << " at " << at << " lead " << lead);
        Delay line(kFrames);
        EXPECT_TRUE(line.HoldsBoundedSamples());
        std::vector<float> block(kFrames, 0.25f);
        for (uint64_t b = 0; b < lead; ++b) line.WriteInput(block.data(), kFrames - 100);  // odd offsets
        block[at] = c.value;
        line.WriteInput(block.data(), kFrames);
        ASSERT_EQ(line.At(line.WritePosition() - kFrames + at) == c.value || std::isnan(c.value), true);
        EXPECT_EQ(line.HoldsBoundedSamples(), c.bounded);
        block[at] = 0.25f;
        const uint64_t ring_blocks = Delay::kRingSize / kFrames;
        for (uint64_t b = 0; b + 1 < ring_blocks; ++b) {
          if (b % 5 == 0) {
            line.WriteZeros(kFrames);
          } else {
            line.WriteInput(block.data(), kFrames);
          }
          ASSERT_EQ(line.HoldsBoundedSamples(), c.bounded) << "after " << b + 1 << " clean blocks";
        }
        line.WriteInput(block.data(), kFrames);
        EXPECT_TRUE(line.HoldsBoundedSamples());
        block[at] = c.value;
        line.WriteInput(block.data(), kFrames);
        line.Reset();
        EXPECT_TRUE(line.HoldsBoundedSamples());
      }
    }
  }
}

// The write copies every sample bit for bit whatever the length (the
// vector loops and the samples after them) and the ring's end, and finds a
// bad sample at any place.
TEST(ResamplingDelayBounds, WritesCopyExactlyAndSeeEveryPlace) {
  for (uint64_t frames = 1; frames <= 70; ++frames) {
    for (size_t at = 0; at < frames; ++at) {
      Delay line(111);
      std::vector<float> block(frames);
      for (size_t i = 0; i < frames; ++i) block[i] = float(i) * 0.001f - 0.5f;
      block[at] = std::numeric_limits<float>::quiet_NaN();
      // Up to the ring's end first, so that some writes cross it.
      line.WriteInput(block.data(), 0);
      const uint64_t start = line.WritePosition();
      const uint64_t before_end = Delay::kRingSize - (start & Delay::kRingMask) - (frames / 2);
      std::vector<float> filler(before_end, 0.125f);
      line.WriteInput(filler.data(), before_end);
      ASSERT_TRUE(line.HoldsBoundedSamples());
      line.WriteInput(block.data(), frames);
      ASSERT_FALSE(line.HoldsBoundedSamples()) << frames << " " << at;
      for (size_t i = 0; i < frames; ++i) {
        const float got = line.At(line.WritePosition() - frames + i);
        ASSERT_EQ(std::memcmp(&got, &block[i], sizeof got), 0) << frames << " " << i;
      }
    }
  }
}

}  // namespace

namespace {

// Both forms of the bounded copy (eight lanes where the processor has AVX,
// four lanes otherwise) copy bit for bit and judge as the scalar test does,
// for every length up to 70 and one bad sample at every place.
TEST(ResamplingDelayBounds, BothCopyFormsMatchTheScalarTest) {
  const float inf = std::numeric_limits<float>::infinity();
  const float bads[] = {std::numeric_limits<float>::quiet_NaN(), -inf, std::nextafter(0x1p64f, inf), 0x1p64f, -0.0f};
  for (uint64_t n = 0; n <= 70; ++n) {
    for (uint64_t at = 0; at <= n; ++at) {  // at == n: no bad sample
      for (const float bad : bads) {
        std::vector<float> x(n);
        for (uint64_t i = 0; i < n; ++i) x[i] = (i % 2 == 0 ? 1.0f : -1.0f) * 0x1p63f * float(i % 3);
        if (at < n) x[at] = bad;
        bool want = true;
        for (const float v : x) want = want && std::fabs(v) <= 0x1p64f;
        std::vector<float> wide(n + 1, 7.0f), narrow(n + 1, 7.0f);
        ASSERT_EQ(resampling_delay_simd::CopyBounded(x.data(), wide.data(), n, 0x1p64f), want) << n << " " << at;
        ASSERT_EQ(resampling_delay_simd::CopyBoundedFourLanes(x.data(), narrow.data(), n, 0x1p64f), want)
            << n << " " << at;
        if (n > 0) {  // an empty vector has no data to compare
          ASSERT_EQ(std::memcmp(wide.data(), x.data(), n * sizeof(float)), 0) << n;
          ASSERT_EQ(std::memcmp(narrow.data(), x.data(), n * sizeof(float)), 0) << n;
        }
        ASSERT_EQ(wide[n], 7.0f);  // nothing written past the end
        ASSERT_EQ(narrow[n], 7.0f);
      }
    }
  }
}

}  // namespace
