// Where the first difference sits: the sends hand the speaker array the signal
// itself, gains, fades and removals included, and the array differences each
// of its buses once per block and undoes that after mixing. So what comes out
// is the array's high-pass (1 - z^-1) / (1 - 0.998 z^-1) of exactly what the
// sends rendered, and a change between blocks leaves no offset in the
// integrator.
//
// Measured on non-directional sends (their share goes straight to the
// stereo pair, without HRTF), so the expected output is the high-pass in
// double precision of the rendered signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/bus_pool.h"
#include "render/spatial_send.h"
#include "render/virtualizer.h"

namespace {
using namespace Ondrel::KIV3;

constexpr uint32_t kFrames = 256;
constexpr double kPi = 3.14159265358979323846;
constexpr double kLeak = 0.998;

// The array's pre- and de-emphasis together, in double precision.
std::vector<double> HighPass(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  double previous = 0.0, state = 0.0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double a = (x[n] - previous) + state;
    previous = x[n];
    state = a * kLeak;
    y[n] = a;
  }
  return y;
}

double Mean(const std::vector<double>& x, size_t start, size_t count) {
  double sum = 0.0;
  for (size_t n = start; n < start + count; ++n) sum += x[n];
  return sum / double(count);
}

std::vector<float> Sine(size_t n, double hz, double amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2.0 * kPi * hz * double(i) / 48000.0));
  return x;
}

PanMix NonDirectional() {
  PanMix pan;
  pan.direction = Vec3(0.0f, 0.0f, 0.0f);
  pan.level = MultibandLevel{1.0f, 1.0f, 1.0f, 1.0f};
  return pan;
}

// One basic send of a line read at delay 0 into an array; per block a gain
// for the non-directional share and a ramp, or no send at all.
struct Block {
  bool send = true;
  float gain = 1.0f;
  RampDirection ramp = kSteady;
};

struct Rendered {
  std::vector<double> left;      // the array's left output
  std::vector<double> expected;  // the high-pass of gain * ramp * input
};

// The gain a send pans sample i of a block with: where it changed since the
// block before, it glides there across the block.
double PanGain(float before, float now, uint32_t i) {
  if (before == now) return now;
  return double(before) + (double(now) - double(before)) * double(i + 1) / double(kFrames);
}

Rendered RenderBasic(const std::vector<float>& input, const std::vector<Block>& blocks) {
  BusPool pool(kFrames);
  Virtualizer array(kFrames);
  SourceDelayLine line(kFrames);
  BasicSend send;
  std::vector<float> out(2 * kFrames);
  std::vector<double> meant;
  Rendered r;
  for (size_t b = 0; b < blocks.size(); ++b) {
    line.WriteInput(input.data() + b * kFrames, kFrames);
    const Block& k = blocks[b];
    if (k.send) {
      send.Update(0.0f, NonDirectional(), k.gain, k.gain, k.ramp);
      send.Process(line, &pool, &array);
    }
    array.Process(&pool, out.data());
    const float before = b > 0 && blocks[b - 1].send ? blocks[b - 1].gain : k.gain;
    for (uint32_t i = 0; i < kFrames; ++i) {
      r.left.push_back(out[2 * i]);
      EXPECT_EQ(out[2 * i], out[2 * i + 1]);
      const double w = k.send ? PanGain(before, k.gain, i) * double(RampWeight(k.ramp, i, kFrames)) : 0.0;
      meant.push_back(w * double(input[b * kFrames + i]));
    }
  }
  r.expected = HighPass(meant);
  return r;
}

// A level that jumps between two blocks, down and up (a source's distance
// from 2 m to 16 m and back; the send glides to it across the block): the
// output is the high-pass of the signal as rendered throughout, and the mean
// over the millisecond after the change is what that gives, not the old gain
// times the last sample.
TEST(PreemphasisOrder, GainStepLeavesNoOffset) {
  struct Case {
    float before, after;
  };
  for (const Case c : {Case{0.5f, 0.0625f}, Case{0.0625f, 0.5f}}) {
    SCOPED_TRACE(testing::Message() << c.before << " -> " << c.after);
    constexpr int kBlocks = 40, kStep = 20;
    const std::vector<float> x = Sine(size_t(kBlocks) * kFrames, 1000.0, 0.25);
    std::vector<Block> blocks(kBlocks);
    for (int b = 0; b < kBlocks; ++b) blocks[size_t(b)].gain = b < kStep ? c.before : c.after;
    const Rendered r = RenderBasic(x, blocks);
    for (size_t n = 0; n < r.left.size(); ++n) ASSERT_NEAR(r.left[n], r.expected[n], 2e-6) << n;
    // The millisecond after the block of the change.
    const size_t after = size_t(kStep + 1) * kFrames;
    const double mean = Mean(r.left, after, 48);
    EXPECT_NEAR(mean, Mean(r.expected, after, 48), 1e-6);
    // A whole period of the sine has no mean: what is left is the high-pass's
    // answer to the step, below a tenth of the amplitude after it (an offset
    // left in the integrator would be up to the old minus the new gain times
    // the amplitude, 0.11 here).
    EXPECT_LT(std::fabs(mean), 0.1 * 0.25 * c.after);
  }
}

// A send that fades out over one block and is then removed leaves nothing:
// after its last block the output is the high-pass's own decay of the faded
// signal, which ends just short of 0, and no value stays in the integrator.
// The same for a send that fades in.
TEST(PreemphasisOrder, SendFadedOutAndRemovedLeavesNothingInTheIntegrator) {
  constexpr int kBlocks = 30;
  const std::vector<float> x = Sine(size_t(kBlocks) * kFrames, 440.0, 0.25);
  std::vector<Block> blocks(kBlocks);
  blocks[0].ramp = kFadeIn;
  blocks[9].ramp = kFadeOut;
  for (int b = 10; b < kBlocks; ++b) blocks[size_t(b)].send = false;
  const Rendered r = RenderBasic(x, blocks);
  for (size_t n = 0; n < r.left.size(); ++n) ASSERT_NEAR(r.left[n], r.expected[n], 2e-6) << n;
  // Twenty blocks after the removal the output has all but gone.
  EXPECT_LT(std::fabs(r.left.back()), 1e-6);
}

// A read that fails in the middle of a run (the line falls silent and comes
// back) renders nothing in between; the output stays the high-pass of what
// was rendered.
TEST(PreemphasisOrder, FailedReadsInBetweenLeaveNothingBehind) {
  BusPool pool(kFrames);
  Virtualizer array(kFrames);
  SourceDelayLine line(kFrames);
  BasicSend send;
  const std::vector<float> x = Sine(40 * size_t(kFrames), 700.0, 0.25);
  std::vector<float> out(2 * kFrames);
  std::vector<double> left, meant;
  int failed = 0;
  for (int b = 0; b < 40; ++b) {
    const bool input = b < 10 || b >= 35;
    if (input) {
      line.WriteInput(x.data() + size_t(b) * kFrames, kFrames);
    } else {
      line.WriteZeros(kFrames);
    }
    // 2 ms back: the first block after the input stops still reads its end.
    send.Update(0.002f, NonDirectional(), 0.7f, 0.7f, kSteady);
    send.Process(line, &pool, &array);
    failed += send.IsActive() ? 0 : 1;
    array.Process(&pool, out.data());
    for (uint32_t i = 0; i < kFrames; ++i) {
      left.push_back(out[2 * i]);
      const int64_t n = int64_t(b) * kFrames + i - 96;
      const bool heard = n >= 0 && (n < 10 * int64_t(kFrames) || n >= 35 * int64_t(kFrames));
      meant.push_back(heard ? 0.7 * double(x[size_t(n)]) : 0.0);
    }
  }
  EXPECT_GT(failed, 20);
  const std::vector<double> expected = HighPass(meant);
  for (size_t n = 0; n < left.size(); ++n) ASSERT_NEAR(left[n], expected[n], 2e-6) << n;
}

// A bus that falls empty is silence, whatever its kind: an array whose buses
// come and go renders what one renders that is given blocks of zeros
// instead. For the basic buses this holds only if each direction's fixed
// interaural delay plays out its last samples when the bus falls silent and
// has nothing old left when the bus comes back.
TEST(PreemphasisOrder, AnEmptyBusIsSilenceForEveryKindOfBus) {
  enum Kind { kBasic, kBinaural, kStereo };
  for (const Kind kind : {kBasic, kBinaural, kStereo}) {
    SCOPED_TRACE(kind);
    BusPool pool(kFrames);
    Virtualizer gaps(kFrames), zeros(kFrames);
    std::mt19937 rng(17 + kind);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> out_gaps(2 * kFrames), out_zeros(2 * kFrames);
    for (int b = 0; b < 48; ++b) {
      for (int d = 0; d < kNumHRTFDirections; ++d) {
        // Some directions come and go; 3 and 4 (35 samples apart between
        // the ears) and the stereo pair fall silent every other block.
        const bool every_other = d == 3 || d == 4 || (kind == kStereo && d == 0);
        const bool sounding = every_other ? b % 2 == 0 : rng() % 3 == 0;
        std::vector<float> bus;
        pool.AllocBus(&bus, false);
        for (float& s : bus) s = sounding ? noise(rng) : 0.0f;
        const HRTFDirection dir = static_cast<HRTFDirection>(d);
        for (Virtualizer* v : {&gaps, &zeros}) {
          if (v == &gaps && !sounding) continue;
          switch (kind) {
            case kBasic:
              v->MixIntoBasicArrayBus(dir, 1.0f, &pool, bus);
              break;
            case kBinaural: {
              Virtualizer::VirtualSpeakerInfo info{};
              Virtualizer::GetVirtualSpeakerInfo(dir, &info);
              v->PanIntoBinauralArray(1.0f, info.right_ear, &pool, bus, Virtualizer::kRightEar);
              break;
            }
            case kStereo:
              if (d == 0) v->PanIntoBasicArray(0.5f, 0.8f, Vec3(0.0f, 0.0f, 0.0f), &pool, bus);
              break;
          }
        }
        pool.FreeBus(&bus);
      }
      gaps.Process(&pool, out_gaps.data());
      zeros.Process(&pool, out_zeros.data());
      for (uint32_t i = 0; i < 2 * kFrames; ++i) {
        // Within rounding: the two arrays run different HRTF forms (one ear
        // alone, or the pair with a silent ear), which add in other orders.
        ASSERT_NEAR(out_gaps[i], out_zeros[i], 1e-5 * (1.0 + std::fabs(out_zeros[i])))
            << "block " << b << " value " << i;
      }
    }
  }
}

}  // namespace
