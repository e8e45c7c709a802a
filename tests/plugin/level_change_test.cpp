// A 1 kHz tone through the library in the app-hosted mode (256-frame blocks,
// the plug-in's own distance roll-off) while its source jumps, swings, circles,
// turns (an ambisonic plane wave), changes its gain or its rendering path. None of that may add sound below
// 50 Hz: the tone has none, so whatever the output carries there is a thump
// the engine made. The low band is the output through four one-pole low-passes
// at 50 Hz, which hold a 1 kHz tone some 100 dB down. A source that moves
// smoothly must not click either: nothing of note above 5 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/spatializer_plugin.h"
#include "render/spatializer.h"
#include "tests/plugin/app_hosted_gateway_peer.h"
#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;
using Peer = AppHostedGatewayTestPeer;
namespace P = ::Spatializer;

constexpr unsigned kFrames = 256;
constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
const QNTransform kIdentityPose{{0, 0, 0, 1}, {0, 0, 0}};

// ---------------------------------------------------------------------------
// Measures

// Four cascaded one-pole low-passes at 50 Hz over one channel of an
// interleaved stereo recording, in double precision.
std::vector<double> LowBand(const std::vector<float>& stereo, int channel) {
  const double a = 1.0 - std::exp(-2.0 * kPi * 50.0 / kRate);
  double s[4] = {};
  std::vector<double> y(stereo.size() / 2);
  for (size_t n = 0; n < y.size(); ++n) {
    double v = stereo[2 * n + channel];
    for (double& state : s) v = state += a * (v - state);
    y[n] = v;
  }
  return y;
}

// An eighth-order Butterworth high-pass at 5 kHz (four biquad sections of
// the bilinear transform) over one channel, in double precision; a 1 kHz
// tone comes out more than 100 dB down.
std::vector<double> HighBand(const std::vector<float>& stereo, int channel) {
  struct Section {
    double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  std::vector<Section> sections;
  const double w = 2.0 * kPi * 5000.0 / kRate, c = std::cos(w);
  for (int k = 0; k < 4; ++k) {
    const double q = 1.0 / (2.0 * std::cos(kPi * (2 * k + 1) / 16.0));
    const double alpha = std::sin(w) / (2.0 * q), a0 = 1.0 + alpha;
    sections.push_back({(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0});
  }
  std::vector<double> y(stereo.size() / 2);
  for (size_t n = 0; n < y.size(); ++n) {
    double v = stereo[2 * n + channel];
    for (Section& f : sections) {
      const double out = f.b0 * v + f.b1 * f.x1 + f.b2 * f.x2 - f.a1 * f.y1 - f.a2 * f.y2;
      f.x2 = f.x1, f.x1 = v, f.y2 = f.y1, f.y1 = out;
      v = out;
    }
    y[n] = v;
  }
  return y;
}

struct Bands {
  std::vector<double> channel[2];
};
Bands LowBands(const std::vector<float>& stereo) { return {{LowBand(stereo, 0), LowBand(stereo, 1)}}; }
Bands HighBands(const std::vector<float>& stereo) { return {{HighBand(stereo, 0), HighBand(stereo, 1)}}; }

// The largest magnitude of either channel in frames [from, to).
double Peak(const std::vector<float>& stereo, size_t from, size_t to) {
  double peak = 0.0;
  for (size_t i = 2 * from; i < 2 * to; ++i) peak = std::max(peak, double(std::fabs(stereo[i])));
  return peak;
}
double Peak(const Bands& b, size_t from, size_t to) {
  double peak = 0.0;
  for (const std::vector<double>& x : b.channel) {
    for (size_t n = from; n < to; ++n) peak = std::max(peak, std::fabs(x[n]));
  }
  return peak;
}

// Energy of both channels in frames [from, to).
double Energy(const std::vector<float>& stereo, size_t from, size_t to) {
  double e = 0.0;
  for (size_t i = 2 * from; i < 2 * to; ++i) e += double(stereo[i]) * stereo[i];
  return e;
}
double Energy(const Bands& b, size_t from, size_t to) {
  double e = 0.0;
  for (const std::vector<double>& x : b.channel) {
    for (size_t n = from; n < to; ++n) e += x[n] * x[n];
  }
  return e;
}

double Db(double power_ratio) { return 10.0 * std::log10(std::max(power_ratio, 1e-300)); }

size_t Frames(double seconds) { return size_t(std::llround(seconds * kRate)); }

// ---------------------------------------------------------------------------
// Scenes

// The scene at one moment: the source's distance in metres and its azimuth in
// degrees (0 ahead, positive to the right), the ambisonic source's gain,
// whether the planner renders the image binaurally or panned, and the
// ambisonic source's turn about the vertical axis in degrees (its host
// matrix).
struct Scene {
  float distance = 2.0f;
  float azimuth = 0.0f;
  float gain = 1.0f;
  bool binaural = true;
  float turn = 0.0f;
};

enum class Input {
  kPointSource,         // a "KIV Spatializer" instance
  kAmbisonicSource,     // a "KIV Ambisonic" instance, the tone as a plane wave from ahead
  kPlannedPointSource,  // a point source of an app-hosted gateway in this process, whose
                        // rendering path the test chooses
};

// Settling before any measure: the tone's onset and its first delay glide.
constexpr double kSettle = 0.5;
// The jump rule: the low band's largest magnitude in the window after a
// change, against the tone's settled amplitude at the ear after it (its peak
// in a later window, after the delay has glided to its new value).
constexpr double kJumpWindow = 0.060;
constexpr double kSettledFrom = 0.200, kSettledTo = 0.450;
constexpr double kJumpRatio = 0.1;
// The rules of a smooth case, from kSettle to the end: the low band's energy
// at least this far below the whole output's, and the largest magnitude above
// 5 kHz at least this far below the tone's peak. A tone that moves smoothly
// gains nothing up there, so a gain or a filter that steps from one block to
// the next shows as a click.
struct Limits {
  double low_band_db;
  double high_band_db;
};
constexpr Limits kStill{-90.0, -90.0};
constexpr Limits kMoving{-70.0, -60.0};
// A panned image reads the source at its mean ear delay, so a source that
// circles moves that read every few blocks by a whole frame; each such glide
// leaves a click some 25 dB below the tone. A read of a sample the line has
// not been given yet, 8192 frames stale, is a click of its own near -14 dB.
constexpr Limits kPannedMoving{-60.0, -20.0};

struct Case {
  const char* name;
  Input input;
  bool indirect;  // dispersion and reverb heard beside the direct path
  double seconds;
  Scene (*at)(double t);
  // Times of the sudden changes, each measured by the jump rule; with none,
  // a smooth case held to `limits`.
  std::vector<double> changes;
  Limits limits;
};
Case Smooth(const char* name, bool indirect, Scene (*at)(double), Limits limits) {
  return {name, Input::kPointSource, indirect, 3.5, at, {}, limits};
}
Case SmoothAmbisonic(const char* name, Scene (*at)(double), Limits limits) {
  return {name, Input::kAmbisonicSource, false, 3.5, at, {}, limits};
}
Case Jumps(const char* name, Input input, Scene (*at)(double), std::vector<double> changes) {
  return {name, input, false, changes.back() + 1.0, at, changes, {}};
}
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Scene Still(double) { return {}; }
Scene Near(double t) { return {t < 1.0 ? 2.0f : 16.0f}; }
Scene Far(double t) { return {t < 1.0 ? 16.0f : 2.0f}; }
Scene Swing(double t) { return {float(2.0 + 1.5 * std::sin(2.0 * kPi * t))}; }
template <int kDegreesPerSecond>
Scene Circle(double t) {
  return {2.0f, float(kDegreesPerSecond * t)};
}
// Rendered panned, from 60 degrees to the left through ahead: the read delay
// glides down to zero frames on the way in.
Scene PannedCircleThroughAhead(double t) { return {2.0f, float(-60.0 + 30.0 * t), 1.0f, false}; }
template <int kDegreesPerSecond>
Scene Turn(double t) {
  Scene s;
  s.turn = float(kDegreesPerSecond * t);
  return s;
}
Scene GainStep(double t) { return {2.0f, 0.0f, t < 1.0 ? 1.0f : 0.1f}; }
Scene PathSwitch(double t) { return {2.0f, 30.0f, 1.0f, t < 1.0 || t >= 2.0}; }

// A "KIV Spatializer" instance's host position: x to the right, y up, z ahead.
void Place(EffectInstance& instance, const Scene& s) {
  const double a = s.azimuth * kPi / 180.0;
  instance.SetSourcePosition(float(s.distance * std::sin(a)), 0.0f, float(s.distance * std::cos(a)));
}
// A turn about the vertical axis as the host's column-major source matrix
// (m[row + 4 * column]), no translation.
void SetTurn(float* m, float degrees) {
  const double a = degrees * kPi / 180.0;
  const float c = float(std::cos(a)), s = float(std::sin(a));
  const float turned[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
  std::copy(turned, turned + 16, m);
}
// The same place in the engine's frame, where -z is ahead.
QNVec3f EnginePosition(const Scene& s) {
  const double a = s.azimuth * kPi / 180.0;
  return {float(s.distance * std::sin(a)), 0.0f, float(-s.distance * std::cos(a))};
}

float Tone(size_t n) { return float(kToneAmplitude * std::sin(2.0 * kPi * kToneHz * double(n) / kRate)); }

class LevelChange : public LoadedPlugin, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    LoadedPlugin::SetUp();
    Peer::ResetSilentSliceCount();  // the in-process gateway's count; other tests may have left it
  }
  void TearDown() override {
    gateway_.reset();
    LoadedPlugin::TearDown();
  }

  // Renders the case block by block, the scene applied before each block;
  // returns the interleaved stereo output.
  std::vector<float> Record(const Case& c) {
    const size_t blocks = Frames(c.seconds) / kFrames;
    std::function<void(const Scene&, size_t, float*)> block = Driver(c);
    std::vector<float> out(2 * blocks * kFrames, 0.0f);
    for (size_t b = 0; b < blocks; ++b) {
      block(c.at(double(b * kFrames) / kRate), b, out.data() + 2 * b * kFrames);
      if (HasFatalFailure()) break;
    }
    return out;
  }

 private:
  // One block of the case's input: applies the scene, hands over the tone's
  // block and renders into `out`.
  std::function<void(const Scene&, size_t, float*)> Driver(const Case& c) {
    if (c.input == Input::kPlannedPointSource) return GatewayDriver(c);
    EXPECT_EQ(x().Init(kFrames, 0, false), QNResult_Ok);
    EXPECT_EQ(x().SetHeadpose(kIdentityPose), QNResult_Ok);
    if (c.input == Input::kAmbisonicSource) {
      EffectInstance& instance = Ambisonic();
      auto gain = std::make_shared<float>(1.0f);
      return [this, &instance, gain](const Scene& s, size_t b, float* out) {
        if (s.gain != *gain) {
          EXPECT_EQ(instance.SetParameter(0, *gain = s.gain), 0);
        }
        SetTurn(instance.AmbisonicSourceMatrix(), s.turn);
        std::vector<float> in(4 * kFrames, 0.0f);  // W, Y, Z, X
        for (unsigned i = 0; i < kFrames; ++i) in[4 * i] = in[4 * i + 3] = Tone(b * kFrames + i);
        std::vector<float> silent(2 * kFrames);
        EXPECT_EQ(instance.Process(in.data(), silent.data(), kFrames, 4, 2), 0);
        EXPECT_EQ(x().Process(out), QNResult_Ok);
      };
    }
    EffectInstance& instance = Spatializer();
    EXPECT_EQ(instance.SetParameter(P::P_OVERRIDE_3D, 1.0f), 0);  // its own roll-off: 1 m, 250 m, 1
    EXPECT_EQ(instance.SetParameter(P::P_OMNIDIRECTIONAL, 1.0f), 0);
    if (!c.indirect) {
      EXPECT_EQ(instance.SetParameter(P::P_INDIRECT_LEVEL, 0.0f), 0);
      EXPECT_EQ(instance.SetParameter(P::P_REVERB_SEND_LEVEL, 0.0f), 0);
    }
    return [this, &instance](const Scene& s, size_t b, float* out) {
      Place(instance, s);
      float attenuation = 1.0f;
      EXPECT_EQ(instance.CallDistanceAttenuation(s.distance, 1.0f, &attenuation), 0);
      std::vector<float> in(2 * kFrames);
      for (unsigned i = 0; i < kFrames; ++i) in[2 * i] = in[2 * i + 1] = Tone(b * kFrames + i);
      std::vector<float> silent(2 * kFrames);
      EXPECT_EQ(instance.Process(in.data(), silent.data(), kFrames, 2, 2), 0);
      EXPECT_EQ(x().Process(out), QNResult_Ok);
    };
  }

  // The plug-in's effects always render an image on its own binaurally; only
  // the engine's planner setting renders it panned, so this input drives an
  // app-hosted gateway directly, set up as the spatializer effect sets up its
  // source.
  std::function<void(const Scene&, size_t, float*)> GatewayDriver(const Case& c) {
    gateway_ = std::make_unique<AppHostedGateway>(kFrames, configuration_);
    AppHostedGateway& g = *gateway_;
    EXPECT_EQ(g.SetHeadpose(kIdentityPose), QNResult_Ok);
    auto id = std::make_shared<uint64_t>(kInvalidSourceId);
    EXPECT_EQ(g.CreatePointSource(id.get()), QNResult_Ok);
    EXPECT_EQ(g.SetPointSourceDistanceProperties(*id, {1.0f, 250.0f, 1.0f}), QNResult_Ok);
    EXPECT_EQ(g.SetPointSourceBillboarding(*id, false), QNResult_Ok);
    EXPECT_EQ(g.SetPointSourceRadiationProperties(*id, {360.0f, 360.0f, {1, 1, 1, 1}}), QNResult_Ok);
    if (!c.indirect) {
      EXPECT_EQ(g.SetPointSourceIndirectLevel(*id, {0, 0, 0, 0}), QNResult_Ok);
      EXPECT_EQ(g.SetPointSourceReverbSendLevel(*id, {0, 0, 0, 0}), QNResult_Ok);
    }
    auto binaural = std::make_shared<bool>(true);
    return [&g, id, binaural](const Scene& s, size_t b, float* out) {
      EXPECT_EQ(g.SetPointSourcePosition(*id, EnginePosition(s)), QNResult_Ok);
      if (s.binaural != *binaural) {
        EXPECT_EQ(Peer::Engine(g).SetPointSourceBinauralResolution(*id, *binaural = s.binaural), QNResult_Ok);
      }
      std::vector<float> in(kFrames);
      for (unsigned i = 0; i < kFrames; ++i) in[i] = Tone(b * kFrames + i);
      EXPECT_EQ(g.WritePointSourceInput(*id, in.data()), QNResult_Ok);
      EXPECT_EQ(g.RenderSpatialOutput(out), QNResult_Ok);
    };
  }

  FeatureConfiguration configuration_ = kPluginFeatureConfiguration;
  std::unique_ptr<AppHostedGateway> gateway_;
};

TEST_P(LevelChange, LeavesNoLowBand) {
  const Case& c = GetParam();
  const std::vector<float> out = Record(c);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(AllFinite(out));
  const size_t frames = out.size() / 2;
  const Bands bands = LowBands(out);

  if (c.changes.empty()) {
    const size_t from = Frames(kSettle);
    ASSERT_GT(frames, from);
    const double total = Energy(out, from, frames);
    ASSERT_GT(total, 0.0);
    const double low_db = Db(Energy(bands, from, frames) / total);
    std::printf("[ figures  ] %s: low band %.1f dB below the total\n", c.name, -low_db);
    EXPECT_LE(low_db, c.limits.low_band_db);
    return;
  }

  for (const double t : c.changes) {
    SCOPED_TRACE(testing::Message() << "change at " << t << " s");
    // The first block rendered with the new scene.
    const size_t at = ((Frames(t) + kFrames - 1) / kFrames) * kFrames;
    ASSERT_LE(at + Frames(kSettledTo), frames);
    const double before = Peak(out, at - Frames(kSettledTo - kSettledFrom), at);
    const double after = Peak(out, at + Frames(kSettledFrom), at + Frames(kSettledTo));
    const double low = Peak(bands, at, at + Frames(kJumpWindow));
    ASSERT_GT(after, 1e-4);  // the tone is heard after the change
    ASSERT_GT(before, 1e-4);
    std::printf("[ figures  ] %s, change at %.2f s: tone %.4f before, %.4f after; low band peak %.3g = %.3g x after\n",
                c.name, t, before, after, low, low / after);
    EXPECT_LE(low, kJumpRatio * after);
  }
}

// The smooth cases again, for what they carry above 5 kHz.
using SmoothMove = LevelChange;

TEST_P(SmoothMove, MakesNoClick) {
  const Case& c = GetParam();
  ASSERT_TRUE(c.changes.empty());
  const std::vector<float> out = Record(c);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(AllFinite(out));
  const size_t from = Frames(kSettle), frames = out.size() / 2;
  ASSERT_GT(frames, from);
  const double tone = Peak(out, from, frames);
  ASSERT_GT(tone, 1e-4);
  const double high_db = 2.0 * Db(Peak(HighBands(out), from, frames) / tone);
  std::printf("[ figures  ] %s: high band peak %.1f dB re the tone's\n", c.name, high_db);
  EXPECT_LE(high_db, c.limits.high_band_db);
}

std::vector<Case> SmoothCases() {
  return {
      // Checks the measures: a still source's output has neither band.
      Smooth("StillSource", false, Still, kStill),
      Smooth("StillSourceWithIndirectSound", true, Still, kStill),
      Smooth("DistanceSwing", false, Swing, kMoving),
      Smooth("DistanceSwingWithIndirectSound", true, Swing, kMoving),
      // Pan cells change while the level stays.
      Smooth("SlowCircle", false, Circle<30>, kMoving),
      Smooth("Circle90", false, Circle<90>, kMoving),
      Smooth("Circle360", false, Circle<360>, kMoving),
      {"PannedCircleThroughAhead", Input::kPlannedPointSource, false, 3.5, PannedCircleThroughAhead, {}, kPannedMoving},
      // The ambisonic field turns steadily, its rotation changing
      // every block.
      SmoothAmbisonic("AmbisonicTurn30", Turn<30>, kMoving),
      SmoothAmbisonic("AmbisonicTurn90", Turn<90>, kMoving),
      SmoothAmbisonic("AmbisonicTurn360", Turn<360>, kMoving),
  };
}
std::vector<Case> JumpCases() {
  return {
      Jumps("JumpFrom2To16Metres", Input::kPointSource, Near, {1.0}),
      Jumps("JumpFrom16To2Metres", Input::kPointSource, Far, {1.0}),
      Jumps("AmbisonicGainStep", Input::kAmbisonicSource, GainStep, {1.0}),
      Jumps("BinauralToPannedAndBack", Input::kPlannedPointSource, PathSwitch, {1.0, 2.0}),
  };
}
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Smooth, LevelChange, ::testing::ValuesIn(SmoothCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Jumps, LevelChange, ::testing::ValuesIn(JumpCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Smooth, SmoothMove, ::testing::ValuesIn(SmoothCases()), CaseName);

}  // namespace
