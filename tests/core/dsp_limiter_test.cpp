/*
 * Checks a look-ahead peak limiter, which delays the signal and applies one gain to all channels
 * so that loud frames leave the delay at the threshold. ReferenceLimiter is a slow model of the
 * same algorithm; one test gives it and the Limiter the same blocks and changes and compares the
 * output bytes. The other tests build signals by hand or with Bursts, run them through Process,
 * often by way of RunInterleaved, and check delay, ceiling, release or the log lines kept by
 * LogCapture. Delay, queued peaks and gain carry over from one Process call to the next, so the
 * order of calls within a test matters.
 */
#include "core/dsp_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/plugin_logging.h"

namespace {
using Ondrel::AudioAlgorithm::Limiter;

constexpr float kThreshold = 0.98f;
// Gain added per frame during release at 48 kHz. A climb from 0 to 1 would take 1 / 1.5600237e-5,
// about 64100 frames.
constexpr float kRelease48k = 1.5600237e-5f;
const float kCeiling = std::nextafter(kThreshold, 2.0f);  // threshold plus one ulp

// Straightforward form of the limiter's algorithm: a float age per queued
// peak, and a full scan of the queue every frame. The queue is a ring of
// S + 1 entries with a count, so no queued peak is ever lost.
class ReferenceLimiter {
 public:
  // delayLength fixes the size of the delay for the object's lifetime, while the look-ahead can
  // later move between 1 and delayLength frames. The queue has one entry more than the delay
  // because a peak stays queued for one frame after its own frame has left.
  ReferenceLimiter(uint32_t channels, uint32_t delayLength, uint32_t lookaheadFrames, float rate, float release)
      : channels_(channels),
        S_(delayLength),
        L_(lookaheadFrames),
        rate_(rate),
        baseRelease_(release),
        release_(release),
        delay_(static_cast<size_t>(delayLength) * channels, 0.0f),
        queue_(delayLength + 1) {
    settings_.lookahead = static_cast<float>(lookaheadFrames) / rate;
    Reset();
  }

  Limiter::Settings settings_;

  void SetLookaheadSeconds(float seconds) { settings_.lookahead = seconds; }
  // Scales from the base step, so factors do not multiply up: 2 followed by 0.5 gives half the
  // base step, not the base step itself.
  void SetRelease(float factor) { release_ = baseRelease_ * factor; }

  // Clears the samples and the peaks but leaves current_ alone, so a gain that was recovering goes
  // on from where it was.
  void Reset() {
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    std::fill(queue_.begin(), queue_.end(), Limiter::PeaksData{});
    write_ = 0;
    // Puts the read position L - 1 frames behind the write position at 0. With S = L = 384 it
    // starts at slot 1 and reaches slot 0, the first frame written, 383 frames later.
    read_ = (S_ - L_ + 1) % S_;
    qWrite_ = qRead_ = qCount_ = 0;
  }

  // Unlike Reset, this leaves both delay positions where they are. Their distance is the delay, so
  // it stays the same; the queue is emptied by moving its read index up to its write index.
  void ZeroState() {
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    std::fill(queue_.begin(), queue_.end(), Limiter::PeaksData{});
    qRead_ = qWrite_;
    qCount_ = 0;
  }

  void Process(const float* in, float* out, uint32_t frames, bool interleaved) {
    // The look-ahead is turned into whole frames again in each call, so a changed setting takes
    // effect at the start of the next block. The clamp keeps at least one frame and no more than
    // the delay can hold.
    const uint32_t lp = std::clamp<uint32_t>(static_cast<uint32_t>(std::floor(rate_ * settings_.lookahead)), 1, S_);
    if (lp != L_) {
      // S_ is added before the subtraction so that the unsigned value cannot wrap when write_ is
      // small. With write_ = 10, S_ = 384 and lp = 192 the result is 203, and slot 10 is read 191
      // frames later.
      read_ = (write_ + S_ - lp + 1) % S_;
      L_ = lp;
    }
    const uint32_t Q = S_ + 1;
    for (uint32_t f = 0; f < frames; ++f) {
      float a = 0.0f;
      for (uint32_t c = 0; c < channels_; ++c) {
        const size_t i = interleaved ? static_cast<size_t>(f) * channels_ + c : f + static_cast<size_t>(c) * frames;
        const float x = in[i] * settings_.inputGain;
        // The frame is stored before the output is read. With a look-ahead of one frame both
        // positions are the same slot, and the frame comes out at once, already limited.
        delay_[static_cast<size_t>(write_) * channels_ + c] = x;
        // The loudest channel decides for the frame. All channels then get the same gain, which
        // keeps their balance.
        a = std::max(a, std::fabs(x));
      }
      write_ = (write_ + 1) % S_;
      // A frame exactly at the threshold needs no reduction and is not queued.
      if (a > settings_.threshold) {
        queue_[qWrite_] = {a, 0.0f};
        qWrite_ = (qWrite_ + 1) % Q;
        ++qCount_;
      }
      if (qCount_ == 0) {
        step_ = release_;
        target_ = 1.0f;
      } else {
        float peak = 0.0f, age = 0.0f;
        for (uint32_t k = 0; k < qCount_; ++k) {
          Limiter::PeaksData& e = queue_[(qRead_ + k) % Q];
          // The strict comparison lets the oldest of several equal peaks win, and its age feeds
          // the step below. The age is read before it is increased, so a peak counts as age 0 in
          // the frame where it enters.
          if (e.peak > peak) {
            peak = e.peak;
            age = e.age;
          }
          e.age += 1.0f;
        }
        // The scan above has already used the head, so a peak still holds the gain in the frame in
        // which it is dropped. A peak entering at frame f leaves the delay at f + L - 1 with age L
        // and is dropped at f + L with age L + 1. At most one entry goes per frame, so after the
        // look-ahead is shortened older entries drain one by one.
        if (queue_[qRead_].age > static_cast<float>(L_)) {
          qRead_ = (qRead_ + 1) % Q;
          --qCount_;
        }
        if (peak > 0.0f) {
          target_ = settings_.threshold / peak;
          const float v = (target_ - current_) / (age + 1.0f);
          // Upward movement uses the fixed release step. Downward, the root of a fraction is
          // larger than the fraction, so the gain falls quickly: from 1.0 towards 0.5 at age 0 the
          // step is -0.707, and the limits below stop it at 0.5 in the same frame.
          step_ = v > 0.0f ? release_ : -std::sqrt(std::fabs(v));
        } else {
          step_ = release_;
          target_ = 1.0f;
        }
      }
      current_ += step_;
      // Keeps the gain from overshooting. It never rises above 1, a falling gain stops at the
      // target, and a rising one stops there too, so recovery cannot pass the level that a still
      // queued peak allows.
      if (current_ > 1.0f) {
        current_ = 1.0f;
      } else if (step_ < 0.0f && target_ > current_) {
        current_ = target_;
      } else if (step_ > 0.0f && current_ > target_) {
        current_ = target_;
      }
      for (uint32_t c = 0; c < channels_; ++c) {
        const size_t i = interleaved ? static_cast<size_t>(f) * channels_ + c : f + static_cast<size_t>(c) * frames;
        // The product is evaluated from left to right, gain first. The order matters because the
        // result is compared bit for bit with the Limiter's output.
        out[i] = current_ * settings_.outputGain * delay_[static_cast<size_t>(read_) * channels_ + c];
      }
      read_ = (read_ + 1) % S_;
    }
  }

 private:
  uint32_t channels_, S_, L_;
  float rate_, baseRelease_, release_;
  std::vector<float> delay_;
  std::vector<Limiter::PeaksData> queue_;
  uint32_t write_ = 0, read_ = 0, qWrite_ = 0, qRead_ = 0, qCount_ = 0;
  float step_ = 0.0f, current_ = 1.0f, target_ = 1.0f;
};

// Runs an interleaved signal through the limiter in blocks of the given sizes
// (cycled) and returns the interleaved output.
std::vector<float> RunInterleaved(Limiter& limiter, const std::vector<float>& in, uint32_t channels,
                                  const std::vector<uint32_t>& blockSizes) {
  // The fill value is far above the ceiling in magnitude, so a frame that Process fails to write
  // is noticed by the checks.
  std::vector<float> out(in.size(), -100.0f);
  const size_t frames = in.size() / channels;
  size_t f = 0;
  // The block counter advances even for a size of 0, so empty blocks can be mixed in. At least one
  // size must be above 0, or the loop would not end.
  for (size_t b = 0; f < frames; ++b) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blockSizes[b % blockSizes.size()], frames - f));
    limiter.Process(in.data() + f * channels, out.data() + f * channels, n, true);
    f += n;
  }
  return out;
}

// Noise with bursts: quiet stretches, loud stretches up to |x| = 4, single
// spikes, and runs of full-scale frames.
std::vector<float> Bursts(uint32_t channels, size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> level(0.0f, 4.0f);
  std::uniform_int_distribution<int> length(1, 1200);
  std::uniform_int_distribution<int> kind(0, 4);
  std::vector<float> x(frames * channels);
  size_t f = 0;
  while (f < frames) {
    // Draws one stretch at a time, with its own length, kind and level; the last is cut to fit.
    // Each channel then draws its own samples, so the channels differ and the limiter has to find
    // the loudest.
    const size_t n = std::min<size_t>(static_cast<size_t>(length(rng)), frames - f);
    const int k = kind(rng);
    const float amp = level(rng);
    for (size_t i = 0; i < n; ++i, ++f) {
      for (uint32_t c = 0; c < channels; ++c) {
        float v = 0.0f;
        switch (k) {
          case 0: v = 0.5f * unit(rng); break;                        // quiet
          case 1: v = amp * unit(rng); break;                         // noise up to |x| = 4
          case 2: v = (i == 0 && c == 0) ? amp : 0.1f * unit(rng); break;  // spike
          case 3: v = (unit(rng) < 0.0f ? -1.0f : 1.0f) * amp; break;  // full-scale run
          default: v = 0.0f; break;                                    // silence
        }
        x[f * channels + c] = v;
      }
    }
  }
  return x;
}

float MaxAbs(const std::vector<float>& x) {
  float m = 0.0f;
  // A NaN sample is skipped here, because std::max keeps m when the comparison is false.
  for (float v : x) m = std::max(m, std::fabs(v));
  return m;
}

// Checks the output against the ceiling and returns the first offending index, or -1.
long FirstAboveCeiling(const std::vector<float>& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    // The negated comparison also catches NaN, which would slip past a plain "greater than" test.
    if (!(std::fabs(out[i]) <= kCeiling)) return static_cast<long>(i);
  }
  return -1;
}

// Collects log lines for as long as the object lives. The callback is a plain function without a
// context pointer, so the lines sit in static storage and only one capture can be active at a
// time. The constructor empties the list, so counts start at zero in each test or case, and the
// destructor unregisters the callback.
struct LogCapture {
  static std::vector<std::pair<int, std::string>>& Lines() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
  }
  static void Callback(Ondrel::KIV3::PluginLogLevel level, const char* text) { Lines().emplace_back(level, text); }
  LogCapture() {
    Lines().clear();
    Ondrel::KIV3::RegisterLogCallback(&Callback);
    Ondrel::KIV3::SetPluginLogLevel(5);
  }
  ~LogCapture() { Ondrel::KIV3::RegisterLogCallback(nullptr); }
  int CountAt(int level, const char* containing) const {
    int n = 0;
    for (const auto& [l, text] : Lines()) n += (l == level && text.find(containing) != std::string::npos);
    return n;
  }
};

TEST(Limiter, DefaultsOfTheOutputStageConfiguration) {
  Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
  // 48000 * 0.008 gives 384 frames of look-ahead, and the latency is one less because the frame
  // just written can be read in the same step.
  EXPECT_EQ(limiter.GetLatencySamples(), 383u);
  EXPECT_TRUE(limiter.GetIsEnabled());
  EXPECT_FALSE(limiter.LastProcessWasLimiting());
  Limiter::Settings s;
  limiter.GetSettings(&s);
  EXPECT_EQ(s.inputGain, 1.0f);
  EXPECT_EQ(s.outputGain, 1.0f);
  EXPECT_EQ(s.bypassGain, 1.0f);
  EXPECT_EQ(s.threshold, 0.98f);
  EXPECT_EQ(s.lookahead, 0.008f);  // min(maximum, 0.0125)

  Limiter longer(2, 0.05f, Limiter::kSampleRate48000);
  longer.GetSettings(&s);
  EXPECT_EQ(s.lookahead, 0.0125f);
  EXPECT_EQ(longer.GetLatencySamples(), 599u);
}

// Below the threshold the limiter is a pure delay of L - 1 frames: the same
// samples, bit for bit, and silence before them.
TEST(Limiter, QuietSignalIsTheInputDelayedByTheLatency) {
  struct Case {
    uint32_t channels;
    float maxLookahead;
    Limiter::SupportedSampleRate rate;
    uint32_t latency;
  };
  // Partial frames are dropped: at 44100 Hz, 0.008 s is 352.8 frames, so the look-ahead is 352 and
  // the latency 351.
  const Case cases[] = {
      {2, 0.008f, Limiter::kSampleRate48000, 383},
      {2, 0.008f, Limiter::kSampleRate44100, 351},
      {2, 0.008f, Limiter::kSampleRate32000, 255},
      {1, 0.02f, Limiter::kSampleRate48000, 599},  // look-ahead 12.5 ms < maximum
      {3, 0.001f, Limiter::kSampleRate48000, 47},
  };
  for (const Case& c : cases) {
    Limiter limiter(c.channels, c.maxLookahead, c.rate);
    ASSERT_EQ(limiter.GetLatencySamples(), c.latency);
    const size_t frames = 5000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-kThreshold, kThreshold);
    std::vector<float> in(frames * c.channels);
    for (float& v : in) v = dist(rng);
    in[100 * c.channels] = kThreshold;  // exactly at the threshold is not above it
    in[101 * c.channels] = -kThreshold;
    const std::vector<float> out = RunInterleaved(limiter, in, c.channels, {256, 1, 77});
    for (size_t f = 0; f < frames; ++f) {
      for (uint32_t ch = 0; ch < c.channels; ++ch) {
        const float expected = f < c.latency ? 0.0f : in[(f - c.latency) * c.channels + ch];
        ASSERT_EQ(out[f * c.channels + ch], expected) << "latency " << c.latency << " frame " << f;
      }
    }
    EXPECT_FALSE(limiter.LastProcessWasLimiting());
  }
}

TEST(Limiter, SilenceGivesSilence) {
  Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
  const std::vector<float> in(2 * 3000, 0.0f);
  const std::vector<float> out = RunInterleaved(limiter, in, 2, {256});
  EXPECT_EQ(MaxAbs(out), 0.0f);
}

// A single spike of twice the threshold halves the gain in the frame it
// enters, leaves the delay at exactly the threshold, and the gain then
// recovers linearly at the release rate.
TEST(Limiter, SpikeLeavesAtThresholdAndGainRecoversAtReleaseRate) {
  Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
  constexpr size_t kSpike = 400;
  const size_t frames = 36000;
  std::vector<float> in(frames * 2);
  for (size_t f = 0; f < frames; ++f) in[f * 2 + 1] = 0.25f;  // right channel: a probe of the gain
  in[kSpike * 2] = 1.96f;

  std::vector<float> out(in.size());
  bool limitedWhileQueued = true;
  for (size_t f = 0; f < frames; f += 100) {
    limiter.Process(in.data() + f * 2, out.data() + f * 2, 100, true);
    // Looks only at blocks that lie wholly within the 384 frames from the spike on, which are
    // those starting at 400, 500 and 600. The block at 700 runs past that span and is left out.
    if (f >= kSpike && f + 100 <= kSpike + 384) limitedWhileQueued &= limiter.LastProcessWasLimiting();
  }
  EXPECT_TRUE(limitedWhileQueued);
  EXPECT_FALSE(limiter.LastProcessWasLimiting());

  auto gain = [&](size_t f) { return out[f * 2 + 1] / 0.25f; };  // exact: 0.25 is a power of two
  EXPECT_EQ(gain(kSpike - 1), 1.0f);
  for (size_t f = kSpike; f <= kSpike + 384; ++f) ASSERT_EQ(gain(f), 0.5f) << f;  // held while queued
  EXPECT_EQ(out[(kSpike + 383) * 2], kThreshold);  // the spike leaves at exactly the threshold
  for (size_t f = 0; f < frames; ++f) ASSERT_LE(std::fabs(out[f * 2]), kThreshold) << f;

  // Release: each frame adds the release step (up to one rounding), until 1.
  size_t reachedOne = 0;
  // The entry is dropped during frame kSpike + 384, after its peak has set that frame's gain, so
  // the next frame is the first to rise.
  for (size_t f = kSpike + 385; f < frames; ++f) {
    if (gain(f) == 1.0f) {
      reachedOne = f;
      break;
    }
    ASSERT_NEAR(gain(f) - gain(f - 1), kRelease48k, 3e-8f) << f;
  }
  const double expected = kSpike + 384 + 0.5 / kRelease48k;  // 32051 frames of release: 0.668 s
  // The allowance is half a percent, about 160 frames, since the rounding error of each addition
  // builds up over the whole ramp.
  EXPECT_NEAR(static_cast<double>(reachedOne), expected, 0.005 * 0.5 / kRelease48k);
  // Each addition rounds by at most half an ulp (3e-8 between 0.5 and 1).
  EXPECT_NEAR(gain(kSpike + 384 + 16000), 0.5f + 16000 * kRelease48k, 16000 * 3e-8f);
  for (size_t f = reachedOne; f < frames; ++f) ASSERT_EQ(gain(f), 1.0f) << f;
}

// SetRelease scales the release per sample; factors that are not positive
// finite numbers change nothing.
TEST(Limiter, ReleaseFactorScalesTheRecoveryTime) {
  struct Case {
    float factor;
    double recoveryFrames;
  };
  const double base = 0.5 / kRelease48k;
  const Case cases[] = {
      {1.0f, base}, {2.0f, base / 2}, {0.5f, base * 2}, {0.0f, base}, {-1.0f, base},
      {std::numeric_limits<float>::quiet_NaN(), base}, {std::numeric_limits<float>::infinity(), base},
  };
  for (const Case& c : cases) {
    Limiter limiter(1, 0.001f, Limiter::kSampleRate48000);  // L = 48
    limiter.SetRelease(c.factor);
    const size_t frames = 80000;
    // The steady 0.25 is far below the threshold and shows the gain: the output is 0.25 again only
    // once the gain is back at 1. The 80000 frames leave room for the slowest case, factor 0.5,
    // which needs about 64100.
    std::vector<float> in(frames, 0.25f);
    in[0] = 1.96f;
    std::vector<float> out = RunInterleaved(limiter, in, 1, {512});
    size_t reachedOne = 0;
    // Starts after the 47 frames of latency and the spike itself, and stops at the first fully
    // recovered frame. If there is none, reachedOne stays 0 and the check below fails.
    for (size_t f = 48; f < frames && reachedOne == 0; ++f) reachedOne = out[f] == 0.25f ? f : 0;
    EXPECT_NEAR(static_cast<double>(reachedOne), 48 + c.recoveryFrames, 0.01 * c.recoveryFrames)
        << "factor " << c.factor;
    EXPECT_EQ(FirstAboveCeiling(out), -1);
  }
}

// Runs of loud frames at least as long as the delay: every queued peak must
// still be known while its frame is in the delay.
TEST(Limiter, CeilingHoldsThroughLongLoudRuns) {
  constexpr uint32_t S = 384;
  struct Case {
    const char* name;
    float first;     // the first loud frame
    float rest;      // every later loud frame
    size_t loudFrames;
  };
  const Case cases[] = {
      {"constant 2.0 for S frames", 2.0f, 2.0f, S},
      {"constant 2.0 for S + 1 frames", 2.0f, 2.0f, S + 1},
      {"constant 2.0 for 10 S frames", 2.0f, 2.0f, 10 * S},
      {"peak 3.0, then 1.5 for S frames", 3.0f, 1.5f, S + 1},
      {"peak 4.0, then 0.99 for 3 S frames", 4.0f, 0.99f, 3 * S},
  };
  for (const Case& c : cases) {
    Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
    // Two extra delay lengths of silence push the last loud frame out, so the ceiling check sees
    // the whole run.
    const size_t frames = c.loudFrames + 2 * S;
    std::vector<float> in(frames * 2, 0.0f);
    for (size_t f = 0; f < c.loudFrames; ++f) {
      const float sign = (f % 2) ? -1.0f : 1.0f;
      in[f * 2] = sign * (f == 0 ? c.first : c.rest);
      in[f * 2 + 1] = 0.5f * in[f * 2];
    }
    const std::vector<float> out = RunInterleaved(limiter, in, 2, {64});
    EXPECT_EQ(FirstAboveCeiling(out), -1) << c.name;
    // The loudest frame comes out at the threshold, not far below it.
    EXPECT_NEAR(std::fabs(out[383 * 2]), kThreshold, 1e-6f) << c.name;
  }
}

TEST(Limiter, LoudestPeakStaysQueuedUntilItsFrameLeaves) {
  Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
  std::vector<float> in(2 * 384, 1.5f);
  in[0] = 3.0f;
  std::vector<float> out(in.size());
  limiter.Process(in.data(), out.data(), 384, true);  // the 3.0 frame has just left (frame 383)
  Limiter::PeaksData loudest;
  ASSERT_TRUE(limiter.GetLoudestQueuedPeak(&loudest));
  EXPECT_EQ(loudest.peak, 3.0f);
  // The entry has aged once in each of the 384 frames. It is dropped only when its age exceeds the
  // look-ahead of 384, so it is still there although its frame has been read.
  EXPECT_EQ(loudest.age, 384.0f);
  EXPECT_LE(std::fabs(out[383 * 2]), kCeiling);
  limiter.Process(in.data() + 2, out.data(), 1, true);  // one 1.5 frame later its entry has left
  ASSERT_TRUE(limiter.GetLoudestQueuedPeak(&loudest));
  EXPECT_EQ(loudest.peak, 1.5f);
  // Many entries of 1.5 are equal, and the oldest is reported: it entered at frame 1 and has aged
  // 384 times by now.
  EXPECT_EQ(loudest.age, 384.0f);
}

// Property: random bursts up to |x| = 4 in blocks of many sizes never leave
// the limiter more than one ulp above the threshold (the gain is the
// threshold divided by the peak; their product rounds).
TEST(Limiter, RandomBurstsNeverExceedTheCeiling) {
  struct Config {
    uint32_t channels;
    float maxLookahead;
    float lookahead;  // 0: the default
  };
  // The look-ahead of 1.0f / 48000.0f + 1e-9f is a little over one frame, so that rounding down
  // gives 1 and not 0.
  const Config configs[] = {
      {2, 0.008f, 0.0f}, {1, 0.008f, 0.0f}, {3, 0.008f, 0.0f}, {2, 0.008f, 0.004f},
      {2, 0.008f, 1.0f / 48000.0f + 1e-9f}, {2, 0.02f, 0.0f}, {2, 0.0f, 0.0f},  // the last: one frame
  };
  const std::vector<std::vector<uint32_t>> blockSizes = {
      {256}, {1}, {7, 64, 383, 384, 385}, {1000, 3, 129}, {4800},
  };
  uint32_t seed = 1;
  for (const Config& cfg : configs) {
    for (const auto& sizes : blockSizes) {
      Limiter limiter(cfg.channels, cfg.maxLookahead, Limiter::kSampleRate48000);
      if (cfg.lookahead > 0.0f) {
        Limiter::Settings s;
        limiter.GetSettings(&s);
        s.lookahead = cfg.lookahead;
        ASSERT_TRUE(limiter.Set(s));
      }
      const std::vector<float> in = Bursts(cfg.channels, 48000, seed++);
      // Makes sure that the signal really is loud; otherwise the ceiling check could pass without
      // any limiting.
      ASSERT_GT(MaxAbs(in), 3.0f);
      const std::vector<float> out = RunInterleaved(limiter, in, cfg.channels, sizes);
      const long bad = FirstAboveCeiling(out);
      EXPECT_EQ(bad, -1) << "channels " << cfg.channels << " max " << cfg.maxLookahead << " seed " << seed - 1
                         << " value " << (bad >= 0 ? out[static_cast<size_t>(bad)] : 0.0f);
    }
  }
}

// Each block is laid out on its own, so the stride between channels is the block's frame count and
// not that of the whole signal. In a block of 256 frames, channel 1 starts at index 256.
std::vector<float> ToPlanar(const std::vector<float>& x, uint32_t channels, size_t begin, size_t frames) {
  std::vector<float> p(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) p[f + c * frames] = x[(begin + f) * channels + c];
  return p;
}

TEST(Limiter, InterleavedAndPlanarAgree) {
  constexpr uint32_t kChannels = 3;
  const size_t frames = 20000;
  const std::vector<float> in = Bursts(kChannels, frames, 99);
  Limiter interleaved(kChannels, 0.008f, Limiter::kSampleRate48000);
  Limiter planar(kChannels, 0.008f, Limiter::kSampleRate48000);
  const std::vector<uint32_t> sizes = {256, 17, 1, 600};
  const std::vector<float> expected = RunInterleaved(interleaved, in, kChannels, sizes);

  size_t f = 0;
  for (size_t b = 0; f < frames; ++b) {
    const size_t n = std::min<size_t>(sizes[b % sizes.size()], frames - f);
    std::vector<float> block = ToPlanar(in, kChannels, f, n);
    planar.Process(block.data(), block.data(), static_cast<uint32_t>(n), false);  // in place
    for (size_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < kChannels; ++c)
        ASSERT_EQ(block[i + c * n], expected[(f + i) * kChannels + c]) << "frame " << f + i << " channel " << c;
    f += n;
  }
}

TEST(Limiter, BlockSizeDoesNotChangeTheOutput) {
  constexpr uint32_t kChannels = 2;
  const std::vector<float> in = Bursts(kChannels, 30000, 5);
  Limiter whole(kChannels, 0.008f, Limiter::kSampleRate48000);
  const std::vector<float> expected = RunInterleaved(whole, in, kChannels, {30000});
  // Sizes just below, at and just above the delay length of 384 shift the block edges against the
  // wrap of the delay, and the zeros add empty blocks that must not move any state.
  const std::vector<std::vector<uint32_t>> splits = {{1}, {256}, {383}, {384}, {385}, {0, 5, 0, 1000}, {4800, 3}};
  for (const auto& sizes : splits) {
    Limiter split(kChannels, 0.008f, Limiter::kSampleRate48000);
    const std::vector<float> out = RunInterleaved(split, in, kChannels, sizes);
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << "first size " << sizes[0];
  }
}

TEST(Limiter, DisabledAppliesOnlyTheBypassGainWithoutDelay) {
  constexpr uint32_t kChannels = 2;
  const std::vector<float> warmUp = Bursts(kChannels, 3000, 11);
  const std::vector<float> loud = Bursts(kChannels, 1000, 12);
  const std::vector<float> after = Bursts(kChannels, 3000, 13);

  Limiter limiter(kChannels, 0.008f, Limiter::kSampleRate48000);
  // A twin with the same settings and warm-up that never sees the loud block. Its later output
  // shows what the limiter should give if bypassing left no trace.
  Limiter untouched(kChannels, 0.008f, Limiter::kSampleRate48000);
  Limiter::Settings s;
  limiter.GetSettings(&s);
  s.bypassGain = 0.5f;
  s.inputGain = 3.0f;  // not applied while disabled
  ASSERT_TRUE(limiter.Set(s));
  ASSERT_TRUE(untouched.Set(s));
  RunInterleaved(limiter, warmUp, kChannels, {256});
  RunInterleaved(untouched, warmUp, kChannels, {256});
  const bool wasLimiting = limiter.LastProcessWasLimiting();

  limiter.SetIsEnabled(false);
  EXPECT_FALSE(limiter.GetIsEnabled());
  const std::vector<float> bypassed = RunInterleaved(limiter, loud, kChannels, {100});
  for (size_t i = 0; i < loud.size(); ++i) ASSERT_EQ(bypassed[i], loud[i] * 0.5f) << i;
  // The flag describes the last block that was really limited, so bypassed blocks leave it as it
  // was.
  EXPECT_EQ(limiter.LastProcessWasLimiting(), wasLimiting);

  // Nothing of the limiter's state moved while it was disabled.
  limiter.SetIsEnabled(true);
  const std::vector<float> resumed = RunInterleaved(limiter, after, kChannels, {256});
  const std::vector<float> expected = RunInterleaved(untouched, after, kChannels, {256});
  EXPECT_EQ(resumed, expected);
}

TEST(Limiter, SetRefusesInvalidSettingsAndChangesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Limiter::Settings settings;
  };
  // The values stand in the order input gain, output gain, bypass gain, threshold, look-ahead.
  // Apart from the field named, each case holds values that would be accepted, so the refusal can
  // be put down to that field. The value 1.0e-5 is 0.48 of a frame at 48 kHz.
  const Case cases[] = {
      {"look-ahead 0.02 above 0.008", {1, 1, 1, 0.98f, 0.02f}},
      {"look-ahead just above the maximum", {1, 1, 1, 0.98f, std::nextafter(0.008f, 1.0f)}},
      {"look-ahead 0", {1, 1, 1, 0.98f, 0.0f}},
      {"look-ahead below one frame", {1, 1, 1, 0.98f, 1.0e-5f}},
      {"look-ahead negative", {1, 1, 1, 0.98f, -0.004f}},
      {"look-ahead NaN", {1, 1, 1, 0.98f, nan}},
      {"look-ahead inf", {1, 1, 1, 0.98f, inf}},
      {"look-ahead -inf", {1, 1, 1, 0.98f, -inf}},
      {"input gain NaN", {nan, 1, 1, 0.98f, 0.004f}},
      {"output gain inf", {1, inf, 1, 0.98f, 0.004f}},
      {"bypass gain NaN", {1, 1, nan, 0.98f, 0.004f}},
      {"threshold NaN", {1, 1, 1, nan, 0.004f}},
  };
  const std::vector<float> in = Bursts(2, 4000, 21);
  for (const Case& c : cases) {
    LogCapture log;
    Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
    Limiter reference(2, 0.008f, Limiter::kSampleRate48000);
    Limiter::Settings before, after;
    limiter.GetSettings(&before);
    EXPECT_FALSE(limiter.Set(c.settings)) << c.name;
    EXPECT_EQ(log.CountAt(1, "Limiter::Set"), 1) << c.name;
    limiter.GetSettings(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.name;
    // Equal settings alone would not show a disturbed delay or gain, so the output is compared
    // with that of a limiter on which Set was never called.
    EXPECT_EQ(RunInterleaved(limiter, in, 2, {256}), RunInterleaved(reference, in, 2, {256})) << c.name;
    EXPECT_EQ(limiter.GetLatencySamples(), 383u) << c.name;
  }
}

TEST(Limiter, SetTakesAllFiveValues) {
  Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
  const Limiter::Settings s{0.5f, 2.0f, 0.25f, 0.5f, 0.008f};  // the maximum itself is allowed
  ASSERT_TRUE(limiter.Set(s));
  Limiter::Settings got;
  limiter.GetSettings(&got);
  EXPECT_EQ(std::memcmp(&s, &got, sizeof s), 0);

  // Input gain 0.5, threshold 0.5, output gain 2: a quiet 0.8 passes as 0.8 delayed.
  std::vector<float> in(2 * 1000, 0.8f);
  const std::vector<float> out = RunInterleaved(limiter, in, 2, {256});
  // The input gain must act before the peak check: 0.8 * 0.5 = 0.4 is under the threshold of 0.5,
  // while the bare 0.8 would have been limited.
  EXPECT_EQ(out[383 * 2], 0.8f);
  EXPECT_EQ(out[382 * 2], 0.0f);
}

// After a change of look-ahead the output is delayed by the new L' - 1 frames,
// wherever the write position happens to be (also below L' - 1, where an
// unsigned difference would wrap).
TEST(Limiter, ChangedLookaheadMovesTheReadPosition) {
  struct Case {
    size_t preRoll;  // frames processed before the change
    float lookahead;
    uint32_t latency;
  };
  const Case cases[] = {
      {0, 0.004f, 191},  {10, 0.004f, 191}, {100, 0.004f, 191}, {190, 0.004f, 191}, {383, 0.004f, 191},
      {500, 0.004f, 191}, {10, 0.001f, 47},  {10, 0.0075f, 359}, {10, 1.0f / 48000.0f + 1e-9f, 0},
      {1000, 0.008f, 383},
  };
  for (const Case& c : cases) {
    Limiter limiter(1, 0.008f, Limiter::kSampleRate48000);
    // Silence moves the write position without leaving samples in the delay, so the impulse is the
    // only thing that can come out later. A pre-roll of 0 passes empty buffers with a frame count
    // of 0.
    std::vector<float> silence(c.preRoll, 0.0f), sink(c.preRoll);
    limiter.Process(silence.data(), sink.data(), static_cast<uint32_t>(c.preRoll), true);
    Limiter::Settings s;
    limiter.GetSettings(&s);
    s.lookahead = c.lookahead;
    ASSERT_TRUE(limiter.Set(s));

    // The impulse is in the first block after the change, at its 5th frame.
    std::vector<float> in(1000, 0.0f), out(1000);
    in[5] = 0.5f;
    limiter.Process(in.data(), out.data(), 1000, true);
    EXPECT_EQ(limiter.GetLatencySamples(), c.latency) << "pre-roll " << c.preRoll;
    for (size_t f = 0; f < out.size(); ++f) {
      // Checks all frames, so an impulse that is repeated or misplaced fails as well as a missing
      // one. For 0.004 s it must come out at 5 + 191 = 196.
      EXPECT_EQ(out[f], f == 5 + c.latency ? 0.5f : 0.0f) << "pre-roll " << c.preRoll << " frame " << f;
    }
  }
}

// A maximum look-ahead below one frame (or not a number) becomes one frame:
// no delay, an error in the log, and still no sample above the ceiling.
TEST(Limiter, MaximumLookaheadBelowOneFrameBecomesOneFrame) {
  const float cases[] = {0.0f, 1.0e-6f, -0.5f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity()};
  for (float maxLookahead : cases) {
    // Must exist before the limiter, because the error is logged during construction.
    LogCapture log;
    Limiter limiter(2, maxLookahead, Limiter::kSampleRate48000);
    EXPECT_EQ(log.CountAt(1, "Limiter::Limiter"), 1) << maxLookahead;
    EXPECT_EQ(limiter.GetLatencySamples(), 0u) << maxLookahead;
    Limiter::Settings s;
    limiter.GetSettings(&s);
    EXPECT_TRUE(limiter.Set(s)) << maxLookahead;  // the one-frame look-ahead is valid
    // The maximum itself has become one frame, so an otherwise ordinary look-ahead is now too
    // long.
    s.lookahead = 0.008f;
    EXPECT_FALSE(limiter.Set(s)) << maxLookahead;

    std::vector<float> quiet = {0.5f, -0.25f, 0.125f, 0.0f};
    std::vector<float> out(4);
    limiter.Process(quiet.data(), out.data(), 2, true);
    EXPECT_EQ(out, quiet) << maxLookahead;

    const std::vector<float> in = Bursts(2, 10000, 31);
    const std::vector<float> limited = RunInterleaved(limiter, in, 2, {1, 256});
    EXPECT_EQ(FirstAboveCeiling(limited), -1) << maxLookahead;
  }
}

TEST(Limiter, ValidConstructionLogsNothing) {
  LogCapture log;
  Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
  // A maximum of exactly one frame is at the lower limit and must be accepted without a message.
  Limiter oneFrame(2, 1.0f / 48000.0f, Limiter::kSampleRate48000);
  EXPECT_TRUE(LogCapture::Lines().empty());
  EXPECT_EQ(oneFrame.GetLatencySamples(), 0u);
}

TEST(Limiter, ResetSilencesTheDelayAndKeepsTheGain) {
  Limiter limiter(1, 0.008f, Limiter::kSampleRate48000);
  std::vector<float> loud(500, 0.0f), out(500);
  loud[0] = 1.96f;
  limiter.Process(loud.data(), out.data(), 500, true);  // the spike has left: gain 0.5 and rising
  limiter.Reset();
  EXPECT_EQ(limiter.GetLatencySamples(), 383u);

  std::vector<float> in(1000, 0.0f);
  in[0] = 0.5f;
  std::vector<float> after(1000);
  limiter.Process(in.data(), after.data(), 1000, true);
  for (size_t f = 0; f < 1000; ++f) {
    if (f == 383) continue;
    ASSERT_EQ(after[f], 0.0f) << f;  // nothing of the spike's block comes out again
  }
  // The gain held at 0.5 up to frame 384 of the first block, rose for the 115 frames left in it
  // and for 384 more up to here: 0.5 + 499 * 1.56e-5, about 0.508. A gain reset to 1 would break
  // the upper bound.
  const float gainThen = after[383] / 0.5f;  // the ramp went on rising from 0.5
  EXPECT_GT(gainThen, 0.5f);
  EXPECT_LT(gainThen, 0.5f + 1000 * kRelease48k);
}

TEST(Limiter, ResetAfterAChangedLookaheadUsesTheNewDelay) {
  Limiter limiter(1, 0.008f, Limiter::kSampleRate48000);
  Limiter::Settings s;
  limiter.GetSettings(&s);
  s.lookahead = 0.002f;  // L' = 96
  ASSERT_TRUE(limiter.Set(s));
  // Moves the write position off zero and leaves samples of 0.3 in the delay, so both a wrong read
  // position and leftover samples would show after Reset.
  std::vector<float> pre(37, 0.3f), sink(37);
  limiter.Process(pre.data(), sink.data(), 37, true);
  limiter.Reset();
  std::vector<float> in(300, 0.0f), out(300);
  in[0] = 0.5f;
  limiter.Process(in.data(), out.data(), 300, true);
  for (size_t f = 0; f < 300; ++f) ASSERT_EQ(out[f], f == 95 ? 0.5f : 0.0f) << f;
}

TEST(Limiter, ZeroStateSilencesTheDelayAndForgetsQueuedPeaks) {
  Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
  const std::vector<float> loud = Bursts(2, 1000, 41);
  RunInterleaved(limiter, loud, 2, {256});
  limiter.ZeroState();
  Limiter::PeaksData p;
  EXPECT_FALSE(limiter.GetLoudestQueuedPeak(&p));
  const std::vector<float> silence(2 * 2000, 0.0f);
  // Silence in and silence out shows that the delay was cleared as well as the queue checked
  // above.
  EXPECT_EQ(MaxAbs(RunInterleaved(limiter, silence, 2, {256})), 0.0f);
  EXPECT_EQ(limiter.GetLatencySamples(), 383u);
}

TEST(Limiter, NullBuffersAreRefused) {
  LogCapture log;
  Limiter limiter(2, 0.008f, Limiter::kSampleRate48000);
  std::vector<float> buffer(2 * 16, 0.5f);
  limiter.Process(nullptr, buffer.data(), 16, true);
  limiter.Process(buffer.data(), nullptr, 16, false);
  EXPECT_EQ(log.CountAt(1, "Limiter::Process"), 2);
  // Both calls must return before writing anything. The first one names this buffer as its output
  // and would have changed it.
  for (float v : buffer) EXPECT_EQ(v, 0.5f);
  limiter.Process(nullptr, nullptr, 0, true);  // nothing to do, nothing to refuse
  EXPECT_EQ(log.CountAt(1, "Limiter::Process"), 2);

  // With no channels there are no samples to read or write, so null buffers are harmless even with
  // a frame count of 100.
  Limiter noChannels(0, 0.008f, Limiter::kSampleRate48000);
  noChannels.Process(nullptr, nullptr, 100, true);
  EXPECT_FALSE(noChannels.LastProcessWasLimiting());
}

// The production limiter keeps the loudest queued peak in a monotonic queue
// instead of scanning every entry; its output must be bit-identical to the
// straightforward algorithm, through changes of settings, release, Reset and
// ZeroState.
TEST(Limiter, MatchesTheStraightforwardAlgorithmBitForBit) {
  struct Config {
    uint32_t channels;
    float maxLookahead;
    bool interleaved;
  };
  const Config configs[] = {{2, 0.008f, true}, {1, 0.008f, false}, {3, 0.004f, true}, {2, 0.0125f, false}};
  uint32_t seed = 100;
  for (const Config& cfg : configs) {
    Limiter limiter(cfg.channels, cfg.maxLookahead, Limiter::kSampleRate48000);
    // The model needs its delay length in frames, which is worked out from the same product that
    // sets the Limiter's: 0.004 s gives 192 and 0.0125 s gives 600.
    const uint32_t S = static_cast<uint32_t>(std::floor(48000.0f * cfg.maxLookahead));
    ReferenceLimiter reference(cfg.channels, S, S, 48000.0f, kRelease48k);
    Limiter::Settings s;
    limiter.GetSettings(&s);
    reference.settings_ = s;

    std::mt19937 rng(seed++);
    std::uniform_int_distribution<uint32_t> blockSize(1, 700);
    // Only 5 of the 40 values cause a change, about one block in eight, so the state has time to
    // build up in between. Changes come before the block and go to both objects, which keeps them
    // in step.
    std::uniform_int_distribution<int> event(0, 39);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    size_t processed = 0;
    for (int block = 0; block < 400; ++block) {
      switch (event(rng)) {
        case 0: {  // another look-ahead
          // Stays between 5 and 100 percent of the maximum. Even for 0.004 s the lower end is
          // about 9.6 frames, so Set accepts each value drawn.
          s.lookahead = cfg.maxLookahead * (0.05f + 0.95f * unit(rng));
          ASSERT_TRUE(limiter.Set(s));
          reference.settings_ = s;
          break;
        }
        case 1: {  // other gains and threshold
          s.inputGain = 0.5f + 1.5f * unit(rng);
          s.outputGain = 0.5f + unit(rng);
          s.threshold = 0.5f + 0.5f * unit(rng);
          ASSERT_TRUE(limiter.Set(s));
          reference.settings_ = s;
          break;
        }
        case 2: {
          // The factor lies between 0.25 and 4.25 and is therefore never one of those that
          // SetRelease ignores.
          const float factor = 0.25f + 4.0f * unit(rng);
          limiter.SetRelease(factor);
          reference.SetRelease(factor);
          break;
        }
        case 3:
          limiter.Reset();
          reference.Reset();
          break;
        case 4:
          limiter.ZeroState();
          reference.ZeroState();
          break;
        default:
          break;
      }
      const uint32_t n = blockSize(rng);
      // Seeds each block from the running generator, so blocks differ while the sequence still
      // follows from the configuration's seed.
      const std::vector<float> in = Bursts(cfg.channels, n, rng());
      std::vector<float> out(in.size()), expected(in.size());
      limiter.Process(in.data(), out.data(), n, cfg.interleaved);
      reference.Process(in.data(), expected.data(), n, cfg.interleaved);
      // Stops at the first block that differs. Both objects carry their state forward, so later
      // blocks would only repeat the same error.
      ASSERT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0)
          << "channels " << cfg.channels << " block " << block << " after " << processed << " frames";
      processed += n;
    }
  }
}

}  // namespace
