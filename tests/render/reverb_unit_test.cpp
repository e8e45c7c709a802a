#include "render/reverb_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

#include "core/spatial_utilities.h"
#include "render_units_test_util.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::Bus;
using kivtest::LogCapture;

constexpr uint32_t kFrames = 256;

// Directional filter bank double: keeps the mixes it was given and passes
// its input unchanged into direction 0, so the test reads the ear signal.
struct RecordingBank {
  struct Mix {
    MultibandLevel levels[22] = {};
    void SetChannel(uint32_t direction, const MultibandLevel& level) { levels[direction] = level; }
  };
  Mix a, b;
  int sets = 0;
  int zero_states = 0;
  void Set(const Mix& first, const Mix& second) {
    a = first;
    b = second;
    ++sets;
  }
  void ZeroState() { ++zero_states; }
  void Process(const Bus& in, BusPool* pool, Bus* out) { pool->MixIntoBus(in, 1.0f, &out[0]); }
};
using Unit = ReverbUnitT<RecordingBank>;
using UnitMap = std::map<uint64_t, Unit*>;

// Speaker-array double: per ear, the binaural bus of direction 0 of each
// block, appended to a stream (zeros when the unit rendered nothing).
struct EarArray {
  Bus ears[2][22];
  std::vector<float> stream[2];
  int calls = 0;
  template <typename Bank>
  void FilterAndMixIntoBinauralArray(const Bus& bus, Bank& bank, BusPool* pool, uint32_t ear) {
    bank.Process(bus, pool, ears[ear]);
    ++calls;
  }
  void EndBlock(BusPool* pool) {
    for (int e = 0; e < 2; ++e) {
      Bus& bus = ears[e][0];
      if (bus.empty()) {
        stream[e].insert(stream[e].end(), pool->GetFramesPerSlice(), 0.0f);
      } else {
        stream[e].insert(stream[e].end(), bus.begin(), bus.end());
        pool->FreeBus(&bus);
      }
    }
  }
};

SpatialReverbSettings Settings(uint64_t id, float decay = 0.7f, float pre_delay = 0.03f) {
  SpatialReverbSettings s;
  s.reverb_id = id;
  s.properties.decayTime = decay;
  s.properties.preDelay = pre_delay;
  return s;
}

// One block of a unit's life as the output stage runs it.
void Block(Unit& unit, BusPool& pool, EarArray& array, const UnitMap& units, const float* input) {
  if (input != nullptr) {
    Bus bus(input, input + pool.GetFramesPerSlice());
    unit.MixSourceInput(bus, &pool);
  }
  unit.ProcessOutput(&pool, &array, units);
  array.EndBlock(&pool);
  unit.PrepareForNextSlice();
}

TEST(ReverbUnit, StartsWithTheDefaultSettings) {
  Unit unit;
  const SpatialReverbSettings& s = unit.GetSettings();
  EXPECT_EQ(s.properties.gain.gain, 0.16f);
  EXPECT_EQ(s.properties.preDelay, 0.03f);
  EXPECT_EQ(s.properties.decayTime, 0.7f);
  EXPECT_EQ(s.properties.decayTimeLFRatio, 1.0f);
  EXPECT_EQ(s.properties.decayTimeHFRatio, 0.6f);
  EXPECT_TRUE(s.crossfeeds.empty());
  for (const MultibandLevel& m : s.output_mixes) EXPECT_EQ(m.gain, 1.0f);
  EXPECT_TRUE(unit.IsCurrent());
  EXPECT_TRUE(unit.IsQuiet());
  float rms = -1.0f;
  unit.GetOutputRMSLevel(&rms);
  EXPECT_EQ(rms, 0.0f);
  unit.GetOutputRMSLevel(nullptr);
  EXPECT_TRUE(unit.GetLowEndEnable());
  EXPECT_TRUE(unit.GetLowEndFilter());
  EXPECT_EQ(unit.GetLowEndMix(), 1.0f);
}

TEST(ReverbUnit, SendDelayIsThePreDelayLessTenMilliseconds) {
  struct Case {
    float pre_delay;
    float expected;
    const char* log;  // nullptr: no line
  };
  const Case cases[] = {
      {0.03f, 0.02f, nullptr},
      {0.1f, 0.09f, nullptr},
      {0.01f, 0.0f, nullptr},
      {0.005f, 0.0f, "ReverbUnit::GetReverbSendDelayTime requesting negative delay: -0.005000"},
      {0.0f, 0.0f, "ReverbUnit::GetReverbSendDelayTime requesting negative delay: -0.010000"},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, "ReverbUnit::GetReverbSendDelayTime requesting negative delay: nan"},
  };
  for (const Case& c : cases) {
    Unit unit;
    unit.Update(Settings(1, 0.7f, c.pre_delay), false);
    LogCapture log;
    EXPECT_FLOAT_EQ(unit.GetReverbSendDelayTime(), c.expected) << c.pre_delay;
    if (c.log == nullptr) {
      EXPECT_EQ(log.Size(), 0u) << c.pre_delay;
    } else {
      ASSERT_EQ(log.Size(), 1u) << c.pre_delay;
      EXPECT_EQ(LogCapture::Lines()[0].text, c.log);
      EXPECT_EQ(LogCapture::Lines()[0].level, 1);
    }
  }
  // One line per send read.
  Unit unit;
  unit.Update(Settings(1, 0.7f, 0.005f), false);
  LogCapture log;
  for (int i = 0; i < 3; ++i) unit.GetReverbSendDelayTime();
  EXPECT_EQ(log.Size(), 3u);
}

TEST(ReverbUnit, UpdateSetsDecayBanksAndCrossfeedsAndMarksCurrent) {
  Unit unit;
  unit.PrepareForNextSlice();
  EXPECT_FALSE(unit.IsCurrent());
  SpatialReverbSettings s = Settings(5, 1.25f);
  s.properties.decayTimeLFRatio = 1.5f;
  for (uint32_t d = 0; d < 22; ++d) s.output_mixes[d] = MultibandLevel{0.1f * d, 1.0f, 0.5f, 0.25f};
  s.crossfeeds.push_back({9, MultibandLevel{0.5f, 1.0f, 1.0f, 1.0f}, 0.02f});
  unit.Update(s, false);
  EXPECT_TRUE(unit.IsCurrent());
  EXPECT_FLOAT_EQ(unit.GetProcessor().GetDecayTime(), 2.5f);
  EXPECT_EQ(unit.GetProcessor().GetDecayLFRatio(), 1.5f);
  for (const RecordingBank* bank : {&unit.GetFilterBankLeft(), &unit.GetFilterBankRight()}) {
    EXPECT_EQ(bank->sets, 1);
    EXPECT_EQ(bank->zero_states, 0);
    for (uint32_t d = 0; d < 22; ++d) {
      EXPECT_EQ(bank->a.levels[d].gain, s.output_mixes[d].gain);
      EXPECT_EQ(bank->a.levels[d].hf, 0.25f);
      EXPECT_EQ(bank->b.levels[d].gain, s.output_mixes[d].gain);
    }
  }
  ASSERT_EQ(unit.GetCrossfeedSends().count(9), 1u);
  EXPECT_EQ(unit.GetCrossfeedSends().at(9).GetDelay(), 0.02f);
  DualShelf::Setting shelf;
  unit.GetCrossfeedSends().at(9).GetShelf().Get(&shelf);
  EXPECT_FLOAT_EQ(shelf.Gain(), 0.5f);
  // A partner no longer listed stays in the map unchanged.
  s.crossfeeds.clear();
  unit.Update(s, true);
  EXPECT_EQ(unit.GetCrossfeedSends().count(9), 1u);
  EXPECT_EQ(unit.GetCrossfeedSends().at(9).GetDelay(), 0.02f);
  EXPECT_EQ(unit.GetFilterBankLeft().zero_states, 1);
  EXPECT_EQ(unit.GetFilterBankRight().zero_states, 1);
}

TEST(ReverbUnit, NewUnitWithoutInputRendersNothing) {
  Unit unit;
  BusPool pool(kFrames);
  EarArray array;
  UnitMap units{{1, &unit}};
  for (int b = 0; b < 10; ++b) Block(unit, pool, array, units, nullptr);
  EXPECT_EQ(array.calls, 0);
  EXPECT_EQ(unit.GetCrossfeedLine().GetWritePosition(), 4800u);
  EXPECT_EQ(unit.GetCrossfeedLine().GetSignalFrames(), 0u);
  EXPECT_EQ(unit.GetCrossfeedLine().GetSilentFrames(), 4800u);
}

// After its input stops a unit renders while its left output is at or above
// -96 dB RMS, then nothing at all: the array receives no further buses.
TEST(ReverbUnit, TailRendersUntilQuietThenSilence) {
  ScopedFlushDenormals ftz;
  Unit unit;
  unit.Update(Settings(1, 0.5f), false);
  BusPool pool(kFrames);
  EarArray array;
  UnitMap units{{1, &unit}};
  const std::vector<float> noise = kivtest::Noise(kFrames * 20, 8, 0.5f);
  for (int b = 0; b < 20; ++b) Block(unit, pool, array, units, noise.data() + b * kFrames);
  int tail_blocks = 0;
  float last_rms = 0.0f;
  while (!unit.IsQuiet() && tail_blocks < 2000) {
    Block(unit, pool, array, units, nullptr);
    unit.GetOutputRMSLevel(&last_rms);
    ++tail_blocks;
  }
  ASSERT_TRUE(unit.IsQuiet());
  EXPECT_LT(last_rms, ReverbUnitCore::kQuietThreshold);
  // The block before the last was still at or above the threshold.
  const std::vector<float>& left = array.stream[0];
  const size_t end = left.size();
  double sum = 0;
  for (size_t i = end - 2 * kFrames; i < end - kFrames; ++i) sum += double(left[i]) * left[i];
  EXPECT_GE(std::sqrt(sum / kFrames), ReverbUnitCore::kQuietThreshold * 0.999);
  std::printf("[ measured ] reverb tail (decay time 0.5 s): %d blocks of 256 after the input stopped\n", tail_blocks);
  const int calls = array.calls;
  const uint64_t line_position = unit.GetCrossfeedLine().GetWritePosition();
  for (int b = 0; b < 100; ++b) Block(unit, pool, array, units, nullptr);
  EXPECT_EQ(array.calls, calls);
  EXPECT_EQ(unit.GetCrossfeedLine().GetWritePosition(), line_position);
}

// Unit 1 feeds unit 2. What it delivers in one block enters unit 2's input
// with the next block: unit 2 is silent in the first block, and in the second
// it sounds exactly as a unit fed that block directly does.
TEST(ReverbUnit, ACrossfeedIsHeardOneBlockLater) {
  for (bool feeder_first : {true, false}) {
    Unit feeder, receiver, reference;
    SpatialReverbSettings s = Settings(feeder_first ? 1 : 3);
    s.crossfeeds.push_back({2, MultibandLevel{1.0f, 1.0f, 1.0f, 1.0f}, 0.0f});
    feeder.Update(s, false);
    receiver.Update(Settings(2), false);
    reference.Update(Settings(2), false);
    BusPool pool(kFrames);
    EarArray a_feeder, a_receiver, a_reference;
    UnitMap units{{feeder_first ? 1u : 3u, &feeder}, {2, &receiver}};
    std::vector<float> impulse(kFrames, 0.0f);
    impulse[0] = 1.0f;

    // Block 1: the feeder renders its input; the receiver has nothing yet.
    feeder.MixSourceInput(impulse, &pool);
    for (uint64_t id : {1u, 2u, 3u}) {
      if (!units.count(id)) continue;
      if (id == 2) {
        receiver.ProcessOutput(&pool, &a_receiver, units);
      } else {
        feeder.ProcessOutput(&pool, &a_feeder, units);
      }
    }
    EXPECT_EQ(a_receiver.calls, 0);
    ASSERT_FALSE(receiver.GetCrossfeedInput().empty());
    EXPECT_TRUE(receiver.GetSourceInput().empty());
    const std::vector<float> delivered = receiver.GetCrossfeedInput();
    // Delay 0 and a flat level: exactly the feeder's third output of this block.
    ReverbProcessor core;
    core.SetDecayTimes(0.7f, 1.0f, 0.6f);
    std::vector<float> third(kFrames);
    core.ProcessBlock(impulse.data(), nullptr, nullptr, third.data(), nullptr, kFrames);
    EXPECT_EQ(delivered, third);
    a_feeder.EndBlock(&pool);
    a_receiver.EndBlock(&pool);
    feeder.PrepareForNextSlice();
    receiver.PrepareForNextSlice();

    // Block 2: the receiver sounds.
    receiver.Update(Settings(2), false);
    receiver.ProcessOutput(&pool, &a_receiver, units);
    a_receiver.EndBlock(&pool);
    reference.MixSourceInput(delivered, &pool);
    reference.ProcessOutput(&pool, &a_reference, UnitMap{});
    a_reference.EndBlock(&pool);
    ASSERT_EQ(a_receiver.calls, 2);
    const std::vector<float> second_left(a_receiver.stream[0].begin() + kFrames, a_receiver.stream[0].end());
    EXPECT_EQ(second_left, a_reference.stream[0]) << feeder_first;
    EXPECT_GT(kivtest::Energy(second_left), 0.0);
  }
}

TEST(ReverbUnit, ACrossfeedMixesNothingUntilTheFeederHasWrittenItsDelay) {
  Unit feeder, receiver;
  SpatialReverbSettings s = Settings(1);
  s.crossfeeds.push_back({2, MultibandLevel{}, 0.02f});  // 960 frames
  feeder.Update(s, false);
  BusPool pool(kFrames);
  EarArray array;
  UnitMap units{{1, &feeder}, {2, &receiver}};
  const std::vector<float> noise = kivtest::Noise(kFrames * 6, 4);
  for (int b = 0; b < 6; ++b) {
    feeder.MixSourceInput(std::vector<float>(noise.begin() + b * kFrames, noise.begin() + (b + 1) * kFrames), &pool);
    feeder.ProcessOutput(&pool, &array, units);
    array.EndBlock(&pool);
    // Written so far: (b + 1) * 256 frames; the read needs more than 960.
    EXPECT_EQ(!receiver.GetCrossfeedInput().empty(), (b + 1) * 256 > 960) << b;
    receiver.ReleaseBuses(&pool);
    feeder.PrepareForNextSlice();
  }
}

// The crossfeed reads the feeder's third output at its delay, in whole
// samples, through the shelves fitted to its level.
TEST(ReverbUnit, ACrossfeedIsDelayedAndEqualised) {
  Unit feeder, receiver;
  SpatialReverbSettings s = Settings(1);
  s.crossfeeds.push_back({2, MultibandLevel{0.5f, 1.0f, 1.0f, 1.0f}, 0.01f});  // 480 frames
  feeder.Update(s, false);
  BusPool pool(kFrames);
  EarArray array;
  UnitMap units{{1, &feeder}, {2, &receiver}};
  const std::vector<float> noise = kivtest::Noise(kFrames * 8, 14);
  ReverbProcessor core;
  core.SetDecayTimes(0.7f, 1.0f, 0.6f);
  std::vector<float> third(noise.size());
  core.ProcessBlock(noise.data(), nullptr, nullptr, third.data(), nullptr, noise.size());
  DualShelf::Setting fitted(MultibandLevel{0.5f, 1.0f, 1.0f, 1.0f});
  EXPECT_NEAR(fitted.Gain(), 0.5f, 1e-6f);
  DualShelf shelf;
  shelf.Set(fitted);
  for (int b = 0; b < 8; ++b) {
    feeder.MixSourceInput(std::vector<float>(noise.begin() + b * kFrames, noise.begin() + (b + 1) * kFrames), &pool);
    feeder.ProcessOutput(&pool, &array, units);
    array.EndBlock(&pool);
    const Bus& got = receiver.GetCrossfeedInput();
    const int end = (b + 1) * int(kFrames) - 480;  // one past the last sample read
    if (end <= 0) {
      EXPECT_TRUE(got.empty()) << b;  // no input has reached the delay yet
    } else {
      // The window may begin before the first sample written: silence there.
      ASSERT_EQ(got.size(), kFrames) << b;
      std::vector<float> expected(kFrames, 0.0f);
      for (int i = 0; i < int(kFrames); ++i) {
        const int at = end - int(kFrames) + i;
        if (at >= 0) expected[i] = third[at];
      }
      shelf.ProcessBlock(expected.data(), expected.data(), kFrames);
      EXPECT_EQ(got, expected) << b;
    }
    receiver.ReleaseBuses(&pool);
    feeder.PrepareForNextSlice();
  }
}

TEST(ReverbFeedLine, WritesCountSignalAndReadsWholeSamplesAtTheDelay) {
  ReverbFeedLine line;
  EXPECT_EQ(line.GetWritePosition(), 4800u);
  EXPECT_EQ(line.GetSignalFrames(), 0u);
  EXPECT_EQ(line.GetSilentFrames(), 4800u);
  DualShelf identity;
  std::vector<float> out(kFrames, 7.0f);
  uint64_t last = 0;
  EXPECT_FALSE(line.Read(0.0f, kFrames, identity, out.data(), &last));  // nothing written yet
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; }));

  std::vector<float> ramp(4000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
  line.WriteInput(ramp.data(), ramp.size());
  EXPECT_EQ(line.GetSignalFrames(), 4000u);
  EXPECT_EQ(line.GetSilentFrames(), 0u);
  struct Case {
    float delay;
    uint64_t frames;  // delay in frames actually read
  };
  const Case cases[] = {{0.0f, 0}, {0.01f, 480}, {0.05f, 2400}, {1.0f, 4800 - kFrames}};
  for (const Case& c : cases) {
    const bool ok = line.Read(c.delay, kFrames, identity, out.data(), &last);
    EXPECT_EQ(last, c.frames) << c.delay;
    if (c.frames >= 4000) {
      EXPECT_FALSE(ok) << c.delay;  // reaches before the first sample written
      continue;
    }
    ASSERT_TRUE(ok) << c.delay;
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(out[i], float(4000 - kFrames - c.frames + i)) << c.delay;
  }
  // A negative delay is logged and read at 0; a NaN stays inside the line.
  LogCapture log;
  ASSERT_TRUE(line.Read(-0.5f, kFrames, identity, out.data(), &last));
  EXPECT_EQ(log.Count("Error calling ResamplingDelay::Reader::Read() with delay_time < 0"), 1u);
  EXPECT_EQ(out[kFrames - 1], 3999.0f);
  line.Read(std::numeric_limits<float>::quiet_NaN(), kFrames, identity, out.data(), &last);
  EXPECT_EQ(last, 4800u - kFrames);
}

TEST(ReverbUnit, CrossfeedsToUnitsThatAreGoneAreSkipped) {
  Unit feeder;
  SpatialReverbSettings s = Settings(1);
  s.crossfeeds.push_back({7, MultibandLevel{}, 0.0f});
  feeder.Update(s, false);
  BusPool pool(kFrames);
  EarArray array;
  std::vector<float> impulse(kFrames, 0.0f);
  impulse[0] = 1.0f;
  feeder.MixSourceInput(impulse, &pool);
  feeder.ProcessOutput(&pool, &array, UnitMap{{1, &feeder}, {7, nullptr}});
  feeder.ProcessOutput(&pool, &array, UnitMap{{1, &feeder}});
  EXPECT_EQ(array.calls, 4);
  EXPECT_TRUE(feeder.GetCrossfeedInput().empty());
  array.EndBlock(&pool);
}

// A unit given back to its pool while it still holds input (a crossfeed
// delivered in its last block) returns that bus to the bus pool; lent again,
// it does not hear the stale crossfeed.
TEST(ReverbUnit, ZeroStateReturnsHeldBusesToTheBusPool) {
  Unit feeder, receiver;
  SpatialReverbSettings s = Settings(1);
  s.crossfeeds.push_back({2, MultibandLevel{}, 0.0f});
  feeder.Update(s, false);
  BusPool pool(kFrames);
  EarArray array;
  UnitMap units{{1, &feeder}, {2, &receiver}};
  std::vector<float> impulse(kFrames, 0.0f);
  impulse[0] = 1.0f;
  feeder.MixSourceInput(impulse, &pool);
  feeder.ProcessOutput(&pool, &array, units);
  receiver.ProcessOutput(&pool, &array, units);
  array.EndBlock(&pool);
  feeder.PrepareForNextSlice();
  receiver.PrepareForNextSlice();
  ASSERT_FALSE(receiver.GetSourceInput().empty());
  const float* held = receiver.GetSourceInput().data();

  // Neither current nor loud: the planner gives it back.
  ASSERT_FALSE(receiver.IsCurrent());
  ASSERT_TRUE(receiver.IsQuiet());
  receiver.ZeroState();
  EXPECT_TRUE(receiver.GetSourceInput().empty());
  EXPECT_TRUE(receiver.GetCrossfeedInput().empty());
  Bus probe;
  pool.AllocBus(&probe, false);
  EXPECT_EQ(probe.data(), held);
  pool.FreeBus(&probe);

  // Reused for another reverb: nothing to render.
  receiver.Update(Settings(4), false);
  EarArray again;
  receiver.ProcessOutput(&pool, &again, UnitMap{{4, &receiver}});
  EXPECT_EQ(again.calls, 0);
  // Crossfeeds and the crossfeed line carry over to the next use.
  EXPECT_EQ(feeder.GetCrossfeedSends().size(), 1u);
  feeder.ZeroState();
  EXPECT_EQ(feeder.GetCrossfeedSends().size(), 1u);
  EXPECT_EQ(feeder.GetCrossfeedLine().GetSignalFrames(), kFrames);
}

TEST(ReverbUnit, ZeroStateClearsTheCoreLines) {
  Unit unit;
  BusPool pool(kFrames);
  EarArray array;
  UnitMap units{{1, &unit}};
  const std::vector<float> noise = kivtest::Noise(kFrames, 3);
  Block(unit, pool, array, units, noise.data());
  unit.ZeroState();
  for (int layer = 0; layer < 4; ++layer) {
    for (int k = 0; k < 4; ++k) {
      const auto& b = unit.GetProcessor().GetDelayLine(ReverbProcessor::Layer(layer), k).buffer;
      EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](float v) { return v == 0.0f; }));
    }
  }
}

// Low-end coherence: with mix 1 both ears share one low band (the third
// output) below the crossover; with mix 0 the ears are the core's independent
// first and second outputs.
TEST(ReverbUnit, LowEndMixDecidesWhetherTheEarsShareTheLowBand) {
  ScopedFlushDenormals ftz;
  auto low = [](const std::vector<float>& x, float hz) {
    Biquad a({Biquad::kLowPass, hz}), b({Biquad::kLowPass, hz});
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = b.Process(a.Process(x[i]));
    return y;
  };
  const std::vector<float> noise = kivtest::Noise(kFrames * 400, 12);
  for (float mix : {0.0f, 1.0f}) {
    Unit unit;
    unit.Update(Settings(1), false);
    unit.SetLowEndCorrelation(true, true, mix, 600.0f);
    BusPool pool(kFrames);
    EarArray array;
    UnitMap units{{1, &unit}};
    for (int b = 0; b < 400; ++b) Block(unit, pool, array, units, noise.data() + b * kFrames);
    // Share of the low band (below 120 Hz) in which the ears differ.
    const std::vector<float> l = low(array.stream[0], 120.0f), r = low(array.stream[1], 120.0f);
    double diff = 0, sum = 0;
    for (size_t i = 0; i < l.size(); ++i) {
      diff += double(l[i] - r[i]) * (l[i] - r[i]);
      sum += double(l[i]) * l[i] + double(r[i]) * r[i];
    }
    const double difference_db = 10.0 * std::log10(diff / sum);
    if (mix == 0.0f) {
      // c = 1, s = 0: the ears are the core's first two outputs unchanged.
      ReverbProcessor core;
      core.SetDecayTimes(0.7f, 1.0f, 0.6f);
      std::vector<float> cl(noise.size()), cr(noise.size());
      core.ProcessBlock(noise.data(), cl.data(), cr.data(), nullptr, nullptr, noise.size());
      EXPECT_EQ(array.stream[0], cl);
      EXPECT_EQ(array.stream[1], cr);
      EXPECT_GT(difference_db, -6.0);
    } else {
      EXPECT_LT(difference_db, -25.0);
    }
    std::printf("[ measured ] low-end mix %.0f: left-right difference below 120 Hz %.1f dB of the low band\n", mix,
                difference_db);
  }
}

// The low-end coherence stage against its formula, restated here in double
// precision: with the core's outputs l, r and m, and theta = mix * pi / 2,
//   low = LowCut(LowPass_f(m))            (LowPass_f(m) alone without the filter)
//   L = l cos(theta) + (HighPass_f(l) + low) sin(theta)
//   R = r cos(theta) + (HighPass_f(r) + low) sin(theta)
// and L = l, R = r when the stage is off. LowPass_f and HighPass_f are the
// bilinear-transform Butterworth sections (Q = 1/sqrt(2), pre-warped) at f;
// LowCut is the fixed narrow cut. A frequency the design refuses keeps the
// sections as they were (600 Hz from construction).
TEST(ReverbUnit, LowEndCoherenceFollowsItsFormulaForEveryEarAndSetting) {
  ScopedFlushDenormals ftz;
  struct Section {  // direct form I, double precision
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double operator()(double x) {
      const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  auto butterworth = [](bool high, double hz) {
    const double k = std::tan(M_PI * hz / 48000.0);
    const double norm = 1.0 / (1.0 + M_SQRT2 * k + k * k);
    const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - M_SQRT2 * k + k * k) * norm;
    if (high) return Section{norm, -2.0 * norm, norm, a1, a2};
    return Section{k * k * norm, 2.0 * k * k * norm, k * k * norm, a1, a2};
  };
  const Section low_cut{0.99604386, -1.9862211, 0.9923846, -1.9862211, 0.98842847};

  struct Case {
    bool enable, filter;
    float mix, frequency;
    float designed;  // the crossover the sections end up with
  };
  const Case cases[] = {
      {false, true, 1.0f, 600.0f, 600.0f}, {true, true, 1.0f, 600.0f, 600.0f},  {true, false, 1.0f, 600.0f, 600.0f},
      {true, true, 0.0f, 600.0f, 600.0f},  {true, true, 0.5f, 600.0f, 600.0f},  {true, false, 0.3f, 250.0f, 250.0f},
      {true, true, 0.75f, 1200.0f, 1200.0f}, {true, true, 1.0f, 100.0f, 100.0f}, {false, false, 0.5f, 2000.0f, 2000.0f},
      {true, true, 1.0f, 30000.0f, 600.0f}, {true, false, 0.6f, 0.0f, 600.0f},
  };
  constexpr int kBlocks = 60;
  const std::vector<float> noise = kivtest::Noise(kFrames * kBlocks, 21, 0.5f);
  // The core's three outputs for this input (the stage's input).
  ReverbProcessor core;
  core.SetDecayTimes(0.7f, 1.0f, 0.6f);
  std::vector<float> l(noise.size()), r(noise.size()), m(noise.size());
  core.ProcessBlock(noise.data(), l.data(), r.data(), m.data(), nullptr, noise.size());

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "enable " << c.enable << " filter " << c.filter << " mix " << c.mix
                                    << " frequency " << c.frequency);
    Unit unit;
    unit.Update(Settings(1), false);
    unit.SetLowEndCorrelation(c.enable, c.filter, c.mix, c.frequency);
    BusPool pool(kFrames);
    EarArray array;
    UnitMap units{{1, &unit}};
    for (int b = 0; b < kBlocks; ++b) Block(unit, pool, array, units, noise.data() + b * kFrames);
    ASSERT_EQ(array.stream[0].size(), noise.size());

    const double theta = double(c.mix) * M_PI / 2.0;
    const double cs = std::cos(theta), sn = std::sin(theta);
    Section high_left = butterworth(true, c.designed), high_right = butterworth(true, c.designed);
    Section low_pass = butterworth(false, c.designed), cut = low_cut;
    double error[2] = {0, 0}, energy[2] = {0, 0}, stage[2] = {0, 0};
    for (size_t j = 0; j < noise.size(); ++j) {
      double want[2] = {l[j], r[j]};
      if (c.enable) {
        double low = low_pass(m[j]);
        if (c.filter) low = cut(low);
        want[0] = l[j] * cs + (high_left(l[j]) + low) * sn;
        want[1] = r[j] * cs + (high_right(r[j]) + low) * sn;
      }
      for (int e = 0; e < 2; ++e) {
        const double got = array.stream[e][j];
        const double raw = e == 0 ? l[j] : r[j];
        error[e] += (got - want[e]) * (got - want[e]);
        energy[e] += want[e] * want[e];
        stage[e] += (want[e] - raw) * (want[e] - raw);  // how far the stage moves the ear
        if (!c.enable) ASSERT_EQ(got, raw) << "ear " << e << " at " << j;  // untouched, bit for bit
      }
    }
    for (int e = 0; e < 2; ++e) {
      // Single-precision filters against the double-precision formula.
      EXPECT_LT(std::sqrt(error[e] / energy[e]), 1e-4) << "ear " << e;
      // The table's settings move the ears measurably (so the check has teeth),
      // except where the formula leaves them as they are.
      if (c.enable && c.mix != 0.0f) EXPECT_GT(std::sqrt(stage[e] / energy[e]), 1e-2) << "ear " << e;
    }
  }
}

TEST(ReverbUnit, SplittingBlocksDifferentlyGivesTheSameOutput) {
  const std::vector<float> noise = kivtest::Noise(4800 * 4, 6);
  std::vector<std::vector<float>> lefts, rights;
  for (uint32_t frames : {111u, 240u, 480u, 4800u}) {
    Unit unit;
    BusPool pool(frames);
    EarArray array;
    UnitMap units{{1, &unit}};
    const size_t blocks = noise.size() / frames;
    for (size_t b = 0; b < blocks; ++b) {
      unit.Update(Settings(1, 1.1f), false);
      Block(unit, pool, array, units, noise.data() + b * frames);
    }
    const size_t n = 111 * (noise.size() / 111);
    lefts.emplace_back(array.stream[0].begin(), array.stream[0].begin() + std::min(n, array.stream[0].size()));
    rights.emplace_back(array.stream[1].begin(), array.stream[1].begin() + std::min(n, array.stream[1].size()));
  }
  for (size_t i = 1; i < lefts.size(); ++i) {
    const size_t n = std::min(lefts[i].size(), lefts[0].size());
    EXPECT_TRUE(std::equal(lefts[i].begin(), lefts[i].begin() + n, lefts[0].begin())) << i;
    EXPECT_TRUE(std::equal(rights[i].begin(), rights[i].begin() + n, rights[0].begin())) << i;
  }
}

// The unit's left ear with the default low-end coherence: measured
// reverberation time of an impulse against the decay time given.
TEST(ReverbUnit, MeasuredReverberationTimeOfTheLeftEar) {
  ScopedFlushDenormals ftz;
  for (float t : {0.5f, 1.0f, 2.0f}) {
    Unit unit;
    unit.Update(Settings(1, t), false);
    BusPool pool(kFrames);
    EarArray array;
    UnitMap units{{1, &unit}};
    std::vector<float> impulse(kFrames, 0.0f);
    impulse[0] = 1.0f;
    Block(unit, pool, array, units, impulse.data());
    const int blocks = int(48000.0 * 5.0 * t / kFrames);
    for (int b = 0; b < blocks && !unit.IsQuiet(); ++b) Block(unit, pool, array, units, nullptr);
    const double rt = kivtest::MeasureRT60(array.stream[0]);
    EXPECT_GT(rt, t);       // longer than the time given...
    EXPECT_LT(rt, 2.0 * t);  // ...shorter than the stored doubled time (the shelves shorten low and high bands)
    std::printf("[ measured ] reverb unit left ear RT60 for decay time %.1f s: %.3f s (%.2fx)\n", t, rt, rt / t);
  }
}

// The speaker array may name its ears by an enumeration of its own.
TEST(ReverbUnit, RendersIntoAnArrayThatNamesEarsByEnumeration) {
  enum Ear : uint32_t { kLeft = 0, kRight = 1 };
  struct EnumArray {
    int hits[2] = {};
    void FilterAndMixIntoBinauralArray(const Bus&, RecordingBank&, BusPool*, Ear ear) { ++hits[ear]; }
  };
  Unit unit;
  BusPool pool(kFrames);
  EnumArray array;
  unit.MixSourceInput(kivtest::Noise(kFrames, 1), &pool);
  unit.ProcessOutput(&pool, &array, UnitMap{});
  EXPECT_EQ(array.hits[kLeft], 1);
  EXPECT_EQ(array.hits[kRight], 1);
}

#ifndef NDEBUG
TEST(ReverbUnitDeathTest, BlockLengthOutsideTheRendererRangeAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint32_t frames : {110u, 4801u}) {
    Unit unit;
    BusPool pool(frames);
    EarArray array;
    EXPECT_DEATH(unit.ProcessOutput(&pool, &array, UnitMap{}), "") << frames;
  }
}
#endif

}  // namespace
