/*
 * Tests a reverb network of four layers with four delay lines each, where each line has a decay
 * filter matched to its length. Helpers read the filters back, sum the energy held in the lines
 * and predict the decay time from the filter magnitudes; the tests set these against closed
 * formulas, exact equality, or decay measured on an impulse response. The processor keeps its
 * signal between calls, so a response from rest needs a new one. Tests with decaying tails flush
 * denormals first, and the exact zeros at the end of a tail depend on that.
 */
#include "render/spatial_reverb_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/dsp_biquad.h"
#include "core/spatial_utilities.h"
#include "render_units_test_util.h"

namespace {
using namespace Ondrel::KIV3;
using Layer = ReverbProcessor::Layer;

// ln(1000). A 60 dB fall is a factor of 1000 in amplitude, so a decay time T has the time constant
// T / ln(1000).
constexpr double kLn1000 = 6.907755278982137;
constexpr float kInf = std::numeric_limits<float>::infinity();

// lf and hf are the gains of the two bands themselves, not factors on gain: with a low ratio of 1
// the tests expect lf equal to gain, not 1.
struct Gains {
  float gain, lf, hf;
};
Gains FilterGains(const ReverbProcessor& p, Layer layer, int line) {
  DualShelf::Setting s;
  p.GetDecayFilter(layer, line).Get(&s);
  return {s.Gain(), s.GainLFRatio(), s.GainHFRatio()};
}

// The impulse response of channel 0 over n samples.
std::vector<float> ImpulseResponse(ReverbProcessor& p, size_t n) {
  // Advances the state of p, so the result is an impulse response only for a processor at rest. n
  // must be at least 1.
  std::vector<float> in(n, 0.0f), out(n);
  in[0] = 1.0f;
  p.ProcessBlock(in.data(), out.data(), nullptr, nullptr, nullptr, n);
  return out;
}

// Energy the network holds: the samples in flight in every line, the lines
// inside the all-passes weighted as the all-pass energy balance requires.
// With identity decay filters this is constant once the input has stopped.
double StoredEnergy(const ReverbProcessor& p) {
  auto line_energy = [&](Layer layer) {
    double e = 0.0;
    for (int k = 0; k < 4; ++k) {
      const auto& line = p.GetDelayLine(layer, k);
      // Buffer sizes are powers of two, so the mask wraps positions that themselves keep counting
      // up. The samples in flight are those from read_position up to, but not including,
      // write_position.
      const uint64_t mask = line.buffer.size() - 1;
      for (uint64_t pos = line.read_position; pos < line.write_position; ++pos) {
        const double v = line.buffer[pos & mask];
        e += v * v;
      }
    }
    return e;
  };
  // kAllPass1Layer is weighted by the outer coefficient alone; kAllPass2Layer is nested one level
  // deeper and takes both factors.
  const double g1 = p.GetOuterCoefficient(), g2 = p.GetInnerCoefficient();
  return line_energy(ReverbProcessor::kOutLayer) + line_energy(ReverbProcessor::kAllPass0Layer) +
         (1.0 - g1 * g1) * (line_energy(ReverbProcessor::kAllPass1Layer) +
                            (1.0 - g2 * g2) * line_energy(ReverbProcessor::kAllPass2Layer));
}

double FirstOrderMagnitude(float b0, float b1, float a1, double hz) {
  // zi is one sample of delay at hz. The a1 term is added in the denominator, so a1 must follow
  // that sign convention.
  const std::complex<double> zi = std::polar(1.0, -2.0 * M_PI * hz / 48000.0);
  return std::abs((double(b0) + double(b1) * zi) / (1.0 + double(a1) * zi));
}

// Reverberation time at one frequency predicted from the decay filters: each
// line's attenuation in dB per sample, averaged over the 16 lines.
double PredictedRT60(const ReverbProcessor& p, double hz) {
  double db_per_sample = 0.0;
  for (int layer = 0; layer < 4; ++layer) {
    for (int k = 0; k < 4; ++k) {
      const DualShelf& f = p.GetDecayFilter(Layer(layer), k);
      const double m = FirstOrderMagnitude(f.Low().B0(), f.Low().B1(), f.Low().A1(), hz) *
                       FirstOrderMagnitude(f.High().B0(), f.High().B1(), f.High().A1(), hz);
      // Dividing by length makes the lines comparable: a gain of 0.607410 over 4850 samples is
      // 4.33 dB, or about 42.9 dB per second at 48 kHz, which takes 1.4 s to fall by 60 dB.
      db_per_sample += -20.0 * std::log10(m) / ReverbProcessor::LayerLengths(Layer(layer))[k];
    }
  }
  return 60.0 / (db_per_sample / 16.0 * 48000.0);
}

// A third-octave band around hz: two high-passes and two low-passes.
std::vector<float> Band(const std::vector<float>& x, double hz) {
  // The edges lie a factor of 1.26 to each side: 1000 Hz gives about 794 to 1260 Hz. Running each
  // filter twice steepens the slopes.
  const float lo = float(hz / 1.26), hi = float(hz * 1.26);
  Biquad a({Biquad::kHighPass, lo}), b({Biquad::kHighPass, lo}), c({Biquad::kLowPass, hi}), d({Biquad::kLowPass, hi});
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = d.Process(c.Process(b.Process(a.Process(x[i]))));
  return y;
}

TEST(ReverbProcessor, LinesStartAtTheirTableLengths) {
  const ReverbProcessor p;
  const int32_t tables[4][4] = {{4850, 4498, 4515, 4658}, {1, 557, 1691, 2739}, {1490, 1674, 2038, 2406}, {493, 552, 680, 803}};
  const uint64_t sizes[4] = {16384, 8192, 8192, 4096};
  const uint64_t writes[4] = {8500, 4700, 6800, 3400};
  for (int layer = 0; layer < 4; ++layer) {
    for (int k = 0; k < 4; ++k) {
      const auto& line = p.GetDelayLine(Layer(layer), k);
      EXPECT_EQ(ReverbProcessor::LayerLengths(Layer(layer))[k], tables[layer][k]);
      EXPECT_EQ(line.buffer.size(), sizes[layer]);
      EXPECT_EQ(line.write_position, writes[layer]);
      // Writing starts further along than the longest line of the layer, so the unsigned read
      // position does not go below zero: 8500 - 4850 = 3650.
      EXPECT_EQ(line.write_position - line.read_position, uint64_t(tables[layer][k]));
    }
  }
  EXPECT_FLOAT_EQ(p.GetSumOfDelayLengthsSeconds(), 33645.0f / 48000.0f);
}

// The constructor uses 0.7 as it is, while SetDecayTimes doubles its argument. The 4850-sample
// line therefore starts with a gain of about 0.369, the square of the 0.607410 it has after
// SetDecayTimes is given 0.7.
TEST(ReverbProcessor, ConstructionUsesTheUndoubledDecayTime) {
  const ReverbProcessor p;
  EXPECT_EQ(p.GetDecayTime(), 0.7f);
  const double g = std::exp(-4850.0 / 48000.0 / (0.7 / kLn1000));
  EXPECT_NEAR(FilterGains(p, ReverbProcessor::kOutLayer, 0).gain, g, 1e-6);
}

TEST(ReverbProcessor, DecayTimesAreStoredDoubledAndGiveThePerLineGains) {
  ReverbProcessor p;
  // 0.7 is stored as 1.4. The first line lasts 4850 / 48000 = 0.101 s, so its gain is exp(-0.101 *
  // 6.908 / 1.4), about 0.607; the high band uses 0.6 * 1.4 s and falls to about 0.436.
  p.SetDecayTimes(0.7f, 1.0f, 0.6f);
  EXPECT_FLOAT_EQ(p.GetDecayTime(), 1.4f);
  EXPECT_EQ(p.GetDecayLFRatio(), 1.0f);
  EXPECT_EQ(p.GetDecayHFRatio(), 0.6f);
  const Gains out0 = FilterGains(p, ReverbProcessor::kOutLayer, 0);  // 4850 samples
  EXPECT_NEAR(out0.gain, 0.607410, 1e-6);
  EXPECT_NEAR(out0.lf, 0.607410, 1e-6);
  EXPECT_NEAR(out0.hf, 0.435649, 1e-6);
  const Gains ap0 = FilterGains(p, ReverbProcessor::kAllPass0Layer, 1);  // 557 samples
  EXPECT_NEAR(ap0.gain, 0.944352, 1e-6);
  EXPECT_NEAR(ap0.lf, 0.944352, 1e-6);
  EXPECT_NEAR(ap0.hf, 0.908985, 1e-6);
  // Every line falls by 60 dB in the stored decay time: the same attenuation per sample.
  for (int layer = 0; layer < 4; ++layer) {
    for (int k = 0; k < 4; ++k) {
      const double len = ReverbProcessor::LayerLengths(Layer(layer))[k];
      const Gains g = FilterGains(p, Layer(layer), k);
      const double tau = 1.4 / kLn1000;
      EXPECT_NEAR(g.gain, std::exp(-len / 48000.0 / tau), 1e-6) << layer << "," << k;
      EXPECT_NEAR(g.lf, std::exp(-len / 48000.0 / tau), 1e-6) << layer << "," << k;
      EXPECT_NEAR(g.hf, std::exp(-len / 48000.0 / (0.6 * tau)), 1e-6) << layer << "," << k;
    }
  }
}

TEST(ReverbProcessor, AVeryShortDecayGivesTheMinimumGain) {
  ReverbProcessor p;
  // Stored as 0.002 s, this would give the 4850-sample line a gain near exp(-349), so the floor of
  // 0.001 applies. The one-sample line stays near 0.931, above the floor, and keeps its computed
  // value.
  p.SetDecayTimes(0.001f, 1.0f, 1.0f);
  const Gains g = FilterGains(p, ReverbProcessor::kOutLayer, 0);
  EXPECT_FLOAT_EQ(g.gain, 0.001f);
  EXPECT_FLOAT_EQ(g.lf, 0.001f);
  EXPECT_FLOAT_EQ(g.hf, 0.001f);
  // The one-sample line still decays by exp(t / tau).
  EXPECT_NEAR(FilterGains(p, ReverbProcessor::kAllPass0Layer, 0).gain, std::exp(-1.0 / 48000.0 / (0.002 / kLn1000)), 1e-6);
}

// A decay time that is not positive would ask for gains above 1 and a
// network that grows without bound; it decays as fast as allowed instead.
TEST(ReverbProcessor, NonPositiveOrNaNDecayTimesDecayFastestAndStayFinite) {
  ScopedFlushDenormals ftz;
  // NaN is in the list because it fails every ordered comparison, so a check written as t <= 0
  // would not catch it.
  for (float t : {0.0f, -1.0f, -kInf, std::numeric_limits<float>::quiet_NaN()}) {
    ReverbProcessor p;
    p.SetDecayTimes(t, 1.0f, 0.6f);
    for (int layer = 0; layer < 4; ++layer) {
      for (int k = 0; k < 4; ++k) {
        const Gains g = FilterGains(p, Layer(layer), k);
        // Even the one-sample line gets the floor here, unlike with a short positive time.
        EXPECT_EQ(g.gain, 0.001f) << t;
        EXPECT_EQ(g.lf, 0.001f) << t;
        EXPECT_EQ(g.hf, 0.001f) << t;
      }
    }
    const std::vector<float> h = ImpulseResponse(p, 48000);
    for (float v : h) ASSERT_TRUE(std::isfinite(v)) << t;
    EXPECT_LT(std::fabs(h.back()), 1e-12f);
  }
  ReverbProcessor p;
  p.SetDecayTimes(1.0f, -2.0f, 0.6f);  // a negative ratio: fastest decay in that band
  EXPECT_EQ(FilterGains(p, ReverbProcessor::kOutLayer, 0).lf, 0.001f);
}

TEST(ReverbProcessor, MixingMatrixIsOrthogonal) {
  float M[4][4];
  for (int j = 0; j < 4; ++j) {
    float e[4] = {0, 0, 0, 0}, col[4];
    e[j] = 1.0f;
    ReverbProcessor::MixChannels(e, col);
    for (int i = 0; i < 4; ++i) M[i][j] = col[i];
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(M[i][j], i == j ? -0.5f : 0.5f);
      float mmt = 0.0f;
      for (int k = 0; k < 4; ++k) mmt += M[i][k] * M[j][k];
      // Exact comparison works because the entries are plus or minus 0.5: a row with itself gives
      // 4 * 0.25 = 1, two different rows give 0.25 + 0.25 - 0.25 - 0.25 = 0.
      EXPECT_EQ(mmt, i == j ? 1.0f : 0.0f) << i << "," << j;
    }
  }
  // Energy of an arbitrary vector is kept.
  const float v[4] = {0.3f, -1.7f, 2.25f, 0.0625f};
  float w[4];
  ReverbProcessor::MixChannels(v, w);
  double ev = 0, ew = 0;
  for (int i = 0; i < 4; ++i) {
    ev += double(v[i]) * v[i];
    ew += double(w[i]) * w[i];
  }
  EXPECT_NEAR(ew, ev, 1e-6);
}

// With unit decay gains (an infinite decay time) nothing is lost: the energy
// an impulse brings in (1 into each of the four channels) stays in the
// network, and the outputs neither die out nor grow.
TEST(ReverbProcessor, UnitDecayGainsKeepAnImpulsesEnergy) {
  ReverbProcessor p;
  p.SetDecayTimes(kInf, 1.0f, 1.0f);
  for (int layer = 0; layer < 4; ++layer) {
    for (int k = 0; k < 4; ++k) {
      const Gains g = FilterGains(p, Layer(layer), k);
      ASSERT_EQ(g.gain, 1.0f);
      ASSERT_EQ(g.lf, 1.0f);
      ASSERT_EQ(g.hf, 1.0f);
    }
  }
  float y[4];
  p.ProcessSample(1.0f, &y[0], &y[1], &y[2], &y[3]);
  EXPECT_NEAR(StoredEnergy(p), 4.0, 1e-6);
  std::vector<double> window_energy;
  for (int second = 0; second < 5; ++second) {
    std::vector<float> out(48000);
    // A null input is silence, so from here on the network only circulates what it holds.
    p.ProcessBlock(nullptr, out.data(), nullptr, nullptr, nullptr, out.size());
    // The tolerance leaves room for float rounding, one part in 10000 of the energy.
    EXPECT_NEAR(StoredEnergy(p), 4.0, 4e-4) << "after " << second + 1 << " s";
    window_energy.push_back(kivtest::Energy(out));
  }
  for (double e : window_energy) EXPECT_NEAR(e / window_energy[0], 1.0, 0.2);
}

TEST(ReverbProcessor, BlocksEqualSampleBySampleProcessingHoweverSplit) {
  const std::vector<float> x = kivtest::Noise(6000, 21);
  ReverbProcessor ref;
  ref.SetDecayTimes(0.9f, 1.3f, 0.6f);
  std::vector<float> r[4];
  for (auto& v : r) v.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) ref.ProcessSample(x[i], &r[0][i], &r[1][i], &r[2][i], &r[3][i]);
  for (size_t split : {1u, 7u, 256u, 1000u, 6000u}) {
    ReverbProcessor p;
    p.SetDecayTimes(0.9f, 1.3f, 0.6f);
    std::vector<float> o[4];
    for (auto& v : o) v.resize(x.size());
    for (size_t start = 0; start < x.size(); start += split) {
      // The last block may be short: 6000 samples in blocks of 256 leave 112.
      const size_t n = std::min(split, x.size() - start);
      p.ProcessBlock(x.data() + start, o[0].data() + start, o[1].data() + start, o[2].data() + start,
                     o[3].data() + start, n);
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(o[k], r[k]) << "split " << split << " channel " << k;
  }
}

TEST(ReverbProcessor, NullOutputsStillAdvanceEveryLine) {
  ReverbProcessor p;
  const uint64_t before = p.GetDelayLine(ReverbProcessor::kAllPass2Layer, 3).write_position;
  p.ProcessSample(1.0f, nullptr, nullptr, nullptr, nullptr);
  p.ProcessBlock(nullptr, nullptr, nullptr, nullptr, nullptr, 10);
  for (int layer = 0; layer < 4; ++layer) {
    for (int k = 0; k < 4; ++k) {
      const auto& line = p.GetDelayLine(Layer(layer), k);
      // One sample plus a block of 10 moves every line by 11, with the distance between the two
      // positions unchanged.
      EXPECT_EQ(line.write_position, ReverbProcessor::kInitialWritePosition[layer] + 11);
      EXPECT_EQ(line.write_position - line.read_position, uint64_t(ReverbProcessor::LayerLengths(Layer(layer))[k]));
    }
  }
  EXPECT_EQ(p.GetDelayLine(ReverbProcessor::kAllPass2Layer, 3).write_position, before + 11);
}

TEST(ReverbProcessor, SetDelayLengthOutsideTheNetworkDoesNothing) {
  ReverbProcessor p;
  ReverbProcessor ref;
  // Layers and lines run from 0 to 3; these are the values just outside on each side. The total
  // length stands in for the single lengths.
  p.SetDelayLength(Layer(4), 0);
  p.SetDelayLength(Layer(-1), 0);
  p.SetDelayLength(ReverbProcessor::kOutLayer, 4);
  p.SetDelayLength(ReverbProcessor::kOutLayer, -1);
  EXPECT_EQ(p.GetSumOfDelayLengthsSeconds(), ref.GetSumOfDelayLengthsSeconds());
}

TEST(ReverbProcessor, SilenceInGivesExactSilenceOutAndTailsEndInExactZeros) {
  ScopedFlushDenormals ftz;
  ReverbProcessor p;
  p.SetDecayTimes(0.5f, 1.0f, 0.6f);
  std::vector<float> out(48000);
  p.ProcessBlock(nullptr, out.data(), nullptr, nullptr, nullptr, out.size());
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // An impulse's tail falls to exact zeros with denormals flushed.
  float y;
  p.ProcessSample(1.0f, &y, nullptr, nullptr, nullptr);
  std::vector<float> o[4];
  for (auto& v : o) v.resize(48000);
  // Each pass overwrites the output, so only the last second is checked. At a stored decay time of
  // 1 s, 20 s mean about 1200 dB, far below the smallest normal float at about -759 dB, where
  // flushing ends the tail.
  for (int second = 0; second < 20; ++second) p.ProcessBlock(nullptr, o[0].data(), o[1].data(), o[2].data(), o[3].data(), 48000);
  for (const auto& v : o) {
    for (float s : v) ASSERT_EQ(s, 0.0f);
  }
  for (int layer = 0; layer < 4; ++layer) {
    for (int k = 0; k < 4; ++k) {
      const auto& b = p.GetDelayLine(Layer(layer), k).buffer;
      for (float s : b) ASSERT_EQ(s, 0.0f);
    }
  }
}

// Reverberation time from the Schroeder curve of channel 0's impulse response.
// With flat decay filters (infinite band ratios) the network decays at the
// stored decay time, which is twice the time given. With the band ratios the
// first-order shelves shape the decay: each band follows what the filters'
// magnitudes predict.
TEST(ReverbProcessor, MeasuredReverberationTimes) {
  ScopedFlushDenormals ftz;
  for (float t : {0.5f, 1.0f, 2.0f}) {
    // 2.5 times the stored decay time, or 120000 samples for t = 0.5, so the curve has room to
    // fall well past 60 dB.
    const size_t n = size_t(48000.0 * 2.0 * t * 2.5);
    ReverbProcessor flat;
    flat.SetDecayTimes(t, kInf, kInf);
    const double rt_flat = kivtest::MeasureRT60(ImpulseResponse(flat, n));
    EXPECT_NEAR(rt_flat / (2.0 * t), 1.0, 0.03) << t;

    ReverbProcessor shaped;
    shaped.SetDecayTimes(t, 1.0f, 0.6f);
    const std::vector<float> h = ImpulseResponse(shaped, n);
    const double rt = kivtest::MeasureRT60(h);
    const double rt_125 = kivtest::MeasureRT60(Band(h, 125.0));
    const double rt_1k = kivtest::MeasureRT60(Band(h, 1000.0));
    const double rt_8k = kivtest::MeasureRT60(Band(h, 8000.0));
    EXPECT_NEAR(rt_1k / PredictedRT60(shaped, 1000.0), 1.0, 0.08) << t;
    EXPECT_NEAR(rt_8k / PredictedRT60(shaped, 8000.0), 1.0, 0.08) << t;
    // For 125 Hz only the order is checked; its prediction is printed but not asserted.
    EXPECT_LT(rt_125, rt_1k);
    EXPECT_LT(rt_8k, rt_1k);
    // Information only. The factors in brackets are relative to the time given, so about 2 is
    // expected for the flat filters.
    std::printf(
        "[ measured ] RT60 for decay time %.1f s: flat filters %.3f s (%.2fx); ratios (1, 0.6): broadband %.3f s "
        "(%.2fx), 125 Hz %.3f s (predicted %.3f), 1 kHz %.3f s (predicted %.3f), 8 kHz %.3f s (predicted %.3f)\n",
        t, rt_flat, rt_flat / t, rt, rt / t, rt_125, PredictedRT60(shaped, 125.0), rt_1k,
        PredictedRT60(shaped, 1000.0), rt_8k, PredictedRT60(shaped, 8000.0));
  }
}

}  // namespace
