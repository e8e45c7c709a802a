// Input blocks from the host that hold NaN or infinite samples, or samples
// beyond 2^64 in magnitude (a filter with gain overflows on the largest
// floats, and the infinity turns into NaN downstream). Such samples are taken
// as 0: the engine renders exactly what it renders for a block with zeros in
// their place, and stays finite in that block and every later one (the delay
// line, the shelves, the cluster units and the reverb would keep a NaN for
// good). A source's input turning bad is logged once per run of bad blocks.
// Every other sample, denormals, -0 and 2^64 itself included, is taken bit
// for bit as it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/plugin_logging.h"
#include "render/ambisonic_decoder.h"
#include "render/ambisonic_sources.h"
#include "render/spatializer.h"
#include "tests/render/white_noise_test_util.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::WhiteNoise;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The largest magnitude taken as it comes, and the next float above it.
constexpr float kLargest = 0x1p64f;
const float kBeyond = std::nextafter(kLargest, kInf);


uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

bool AllFinite(const std::vector<float>& x) {
  for (float v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

float Peak(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

std::vector<std::string> g_lines;
void Capture(PluginLogLevel, const char* text) { g_lines.push_back(text); }

std::string PointLine(uint64_t id) {
  return "Spatializer::WritePointSourceInput: id " + std::to_string(id) +
         ": non-finite or out-of-range input samples replaced with silence";
}
std::string AmbisonicLine(uint64_t id) {
  return "Spatializer::ProcessAmbisonicSourceInput: id " + std::to_string(id) +
         ": non-finite or out-of-range input samples replaced with silence";
}

// One engine with its calculator; a fresh one starts from silence in every
// filter, unit and the limiter.
struct Rig {
  explicit Rig(uint32_t frames) : engine(frames, &calculator, config) {}

  // A source in the default scene beside and ahead of the listener, with its
  // direct path, reflections, dispersion and reverb all heard.
  uint64_t PointSource() {
    uint64_t id = kInvalidSourceId;
    EXPECT_EQ(engine.CreatePointSource(kDefaultSceneID, &id), QNResult_Ok);
    EXPECT_EQ(engine.SetPointSourcePosition(id, {1, 0, -2}), QNResult_Ok);
    return id;
  }

  std::vector<float> Render() {
    std::vector<float> out(2 * size_t{engine.GetFrames()});
    EXPECT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok);
    return out;
  }

  FeatureConfiguration config = kPluginFeatureConfiguration;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};  // identity head pose
  Spatializer engine;
};

class NonFiniteInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    RegisterLogCallback(&Capture);
    SetPluginLogLevel(Warning);
  }
  void TearDown() override {
    RegisterLogCallback(nullptr);
    SetPluginLogLevel(Trace);
  }
};

// ---- Point sources -------------------------------------------------------------

struct PointCase {
  const char* name;
  uint32_t frames;
  int writes;     // writes per block
  int bad_write;  // the write of the bad block that holds the bad samples
  std::vector<uint32_t> positions;  // of the three bad values
  std::vector<float> values = {kNaN, kInf, -kInf};
};

const PointCase kPointCases[] = {
    {"one write, middle of the block", 256, 1, 0, {100, 101, 137}},
    {"first of two writes", 256, 2, 0, {3, 128, 200}},
    {"second of two writes", 256, 2, 1, {0, 64, 255}},
    // 253 frames: the bad samples sit in the part the vector look leaves to
    // its one-sample loop.
    {"last samples of an odd block", 253, 1, 0, {250, 251, 252}},
    // Finite, but beyond what any filter can take with gain.
    {"largest floats", 256, 1, 0, {20, 21, 150}, {FLT_MAX, -FLT_MAX, 1e38f}},
    {"just beyond 2^64, second write", 256, 2, 1, {5, 6, 254}, {kBeyond, -kBeyond, -3e30f}},
};

TEST_F(NonFiniteInputTest, PointSourceRendersAsIfTheBadSamplesWereZero) {
  constexpr int kBlocks = 40;
  constexpr int kBadBlock = 3;
  for (const PointCase& c : kPointCases) {
    SCOPED_TRACE(c.name);
    Rig bad(c.frames), zeroed(c.frames);
    const uint64_t bad_id = bad.PointSource();
    const uint64_t zeroed_id = zeroed.PointSource();
    const std::vector<float> noise = WhiteNoise(size_t{c.frames} * kBlocks * c.writes, 21, 0.3f);
    std::vector<float> bad_block(c.frames), zeroed_block(c.frames);
    float peak = 0.0f;
    for (int b = 0; b < kBlocks; ++b) {
      for (int w = 0; w < c.writes; ++w) {
        const float* in = noise.data() + (size_t(b) * c.writes + w) * c.frames;
        bad_block.assign(in, in + c.frames);
        zeroed_block.assign(in, in + c.frames);
        if (b == kBadBlock && w == c.bad_write) {
          for (int k = 0; k < 3; ++k) {
            bad_block[c.positions[k]] = c.values[size_t(k)];
            zeroed_block[c.positions[k]] = 0.0f;
          }
        }
        ASSERT_EQ(bad.engine.WritePointSourceInput(bad_id, bad_block.data()), QNResult_Ok);
        ASSERT_EQ(zeroed.engine.WritePointSourceInput(zeroed_id, zeroed_block.data()), QNResult_Ok);
      }
      const std::vector<float> out = bad.Render();
      const std::vector<float> expected = zeroed.Render();
      ASSERT_TRUE(AllFinite(out)) << "block " << b;
      ASSERT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << "block " << b;
      peak = std::max(peak, Peak(out));
    }
    EXPECT_GT(peak, 1e-3f);  // the comparison was of sound, not of silence
  }
}

TEST_F(NonFiniteInputTest, PointSourceWarnsOncePerRunOfBadBlocks) {
  Rig rig(256);
  const uint64_t a = rig.PointSource();
  const uint64_t b = rig.PointSource();
  const std::vector<float> clean = WhiteNoise(256, 22, 0.3f);
  std::vector<float> bad = clean;
  bad[17] = kNaN;
  bad[90] = -kInf;
  std::vector<float> huge = clean;  // finite, but out of range
  huge[33] = -FLT_MAX;

  // Per block: a's writes (null: a block of silence), b's write, the lines then expected.
  struct Step {
    std::vector<const float*> a_writes;
    const float* b_write;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {{bad.data()}, clean.data(), {PointLine(a)}},
      {{bad.data(), bad.data()}, bad.data(), {PointLine(b)}},  // a's run goes on; b's starts
      {{bad.data()}, bad.data(), {}},
      {{clean.data()}, clean.data(), {}},  // ends both runs
      {{huge.data()}, clean.data(), {PointLine(a)}},
      {{nullptr}, clean.data(), {}},  // silence is clean input too
      {{clean.data(), bad.data()}, clean.data(), {PointLine(a)}},
  };
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    g_lines.clear();
    for (const float* w : steps[s].a_writes) ASSERT_EQ(rig.engine.WritePointSourceInput(a, w), QNResult_Ok);
    ASSERT_EQ(rig.engine.WritePointSourceInput(b, steps[s].b_write), QNResult_Ok);
    EXPECT_EQ(g_lines, steps[s].lines);
    ASSERT_TRUE(AllFinite(rig.Render()));
  }

  // a ended on a bad block; the source that reuses its slot starts afresh.
  ASSERT_EQ(rig.engine.DestroyPointSource(a), QNResult_Ok);
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(rig.engine.WritePointSourceInput(b, clean.data()), QNResult_Ok);
    rig.Render();
  }
  uint32_t slots = 0, free_slots = 0;
  rig.engine.GetSourceCounts(&slots, nullptr, &free_slots, nullptr, nullptr, nullptr);
  ASSERT_EQ(free_slots, 1u);
  const uint64_t c = rig.PointSource();
  rig.engine.GetSourceCounts(&slots, nullptr, &free_slots, nullptr, nullptr, nullptr);
  ASSERT_EQ(slots, 2u);
  g_lines.clear();
  ASSERT_EQ(rig.engine.WritePointSourceInput(c, bad.data()), QNResult_Ok);
  EXPECT_EQ(g_lines, std::vector<std::string>{PointLine(c)});

  // An unknown source gets its error line and no warning.
  g_lines.clear();
  EXPECT_EQ(rig.engine.WritePointSourceInput(999999, bad.data()), QNAudioResult_HandleNotFound);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].find("Invalid source id"), 0u);
}

// A block is bad when any write into it held a bad sample, whatever the other
// writes held: a host that adds a clean and a bad buffer into every block
// gets one line for the whole run, in either order of the writes.
TEST_F(NonFiniteInputTest, PointSourceBlockWithABadAndACleanWriteContinuesTheRun) {
  Rig rig(256);
  const std::vector<float> clean = WhiteNoise(256, 24, 0.3f);
  std::vector<float> bad = clean;
  bad[40] = kInf;
  for (const bool bad_first : {true, false}) {
    SCOPED_TRACE(bad_first ? "bad write first" : "clean write first");
    const uint64_t id = rig.PointSource();
    g_lines.clear();
    for (int block = 0; block < 5; ++block) {
      ASSERT_EQ(rig.engine.WritePointSourceInput(id, bad_first ? bad.data() : clean.data()), QNResult_Ok);
      ASSERT_EQ(rig.engine.WritePointSourceInput(id, bad_first ? clean.data() : bad.data()), QNResult_Ok);
      ASSERT_TRUE(AllFinite(rig.Render()));
    }
    EXPECT_EQ(g_lines, std::vector<std::string>{PointLine(id)});
    // A block of clean writes only ends the run; the next bad block is told.
    g_lines.clear();
    for (int w = 0; w < 2; ++w) ASSERT_EQ(rig.engine.WritePointSourceInput(id, clean.data()), QNResult_Ok);
    rig.Render();
    EXPECT_TRUE(g_lines.empty());
    ASSERT_EQ(rig.engine.WritePointSourceInput(id, clean.data()), QNResult_Ok);
    ASSERT_EQ(rig.engine.WritePointSourceInput(id, bad.data()), QNResult_Ok);
    rig.Render();
    EXPECT_EQ(g_lines, std::vector<std::string>{PointLine(id)});
  }
}

// Denormals, the smallest normal magnitude, both zeros and the largest
// magnitudes taken as they come in a block of noise.
std::vector<float> EdgeBlock(uint32_t frames) {
  std::vector<float> block = WhiteNoise(frames, 23, 0.3f);
  const float edges[] = {std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                         1e-40f, -1e-41f, FLT_MIN, -0.0f, 0.0f, 1e19f, -1e19f, kLargest, -kLargest};
  for (size_t k = 0; k < std::size(edges); ++k) block[7 + 13 * k] = edges[k];
  return block;
}

TEST_F(NonFiniteInputTest, FiniteEdgeValuesReachTheDelayLineUnchanged) {
  constexpr uint32_t kFrames = 256;
  const std::vector<float> edge = EdgeBlock(kFrames);
  const std::vector<float> first = WhiteNoise(kFrames, 24, 0.3f);
  for (const bool two_writes : {false, true}) {
    SCOPED_TRACE(two_writes);
    Rig rig(kFrames);
    const uint64_t id = rig.PointSource();
    if (two_writes) {
      ASSERT_EQ(rig.engine.WritePointSourceInput(id, first.data()), QNResult_Ok);
    }
    ASSERT_EQ(rig.engine.WritePointSourceInput(id, edge.data()), QNResult_Ok);
    rig.Render();
    const SourceDelayLine& line = rig.engine.GetPointSourceFromID(id)->GetDelayLine();
    const uint64_t start = line.WritePosition() - kFrames;
    for (uint32_t i = 0; i < kFrames; ++i) {
      const float expected = two_writes ? first[i] + edge[i] : edge[i];
      ASSERT_EQ(Bits(line.At(start + i)), Bits(expected)) << i;
    }
  }
  EXPECT_TRUE(g_lines.empty());
}

// ---- Ambisonic sources -----------------------------------------------------------

// A four-channel (W Y Z X) block of noise.
std::vector<float> AmbisonicNoise(uint32_t frames, uint32_t seed) { return WhiteNoise(4 * size_t{frames}, seed, 0.2f); }

TEST_F(NonFiniteInputTest, AmbisonicSourceRendersAsIfTheBadSamplesWereZero) {
  constexpr int kBlocks = 30;
  constexpr int kBadBlock = 2;
  // (frame, channel) of the bad samples; 253 frames leave four floats to the
  // look's one-sample loop.
  struct Case {
    uint32_t frames;
    std::vector<std::pair<uint32_t, uint32_t>> at;
    std::vector<float> values = {kNaN, kInf, -kInf, -kNaN};
  };
  const Case cases[] = {{256, {{10, 0}, {11, 1}, {40, 2}, {255, 3}}},
                        {253, {{252, 0}, {252, 1}, {252, 2}, {252, 3}}},
                        {256, {{3, 0}, {3, 3}, {100, 1}, {101, 2}}, {FLT_MAX, -FLT_MAX, kBeyond, -1e38f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    Rig bad(c.frames), zeroed(c.frames);
    uint64_t bad_id = kInvalidSourceId, zeroed_id = kInvalidSourceId;
    ASSERT_EQ(bad.engine.CreateAmbisonicSource(&bad_id), QNResult_Ok);
    ASSERT_EQ(zeroed.engine.CreateAmbisonicSource(&zeroed_id), QNResult_Ok);
    float peak = 0.0f;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<float> bad_block = AmbisonicNoise(c.frames, 30 + uint32_t(b));
      std::vector<float> zeroed_block = bad_block;
      if (b == kBadBlock) {
        for (size_t k = 0; k < c.at.size(); ++k) {
          const size_t i = 4 * size_t{c.at[k].first} + c.at[k].second;
          bad_block[i] = c.values[k];
          zeroed_block[i] = 0.0f;
        }
      }
      ASSERT_EQ(bad.engine.ProcessAmbisonicSourceInput(bad_id, bad_block.data()), QNResult_Ok);
      ASSERT_EQ(zeroed.engine.ProcessAmbisonicSourceInput(zeroed_id, zeroed_block.data()), QNResult_Ok);
      const std::vector<float> out = bad.Render();
      const std::vector<float> expected = zeroed.Render();
      ASSERT_TRUE(AllFinite(out)) << "block " << b;
      ASSERT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << "block " << b;
      peak = std::max(peak, Peak(out));
    }
    EXPECT_GT(peak, 1e-3f);
  }
}

TEST_F(NonFiniteInputTest, AmbisonicSourceWarnsOncePerRunOfBadBlocks) {
  constexpr uint32_t kFrames = 256;
  Rig rig(kFrames);
  uint64_t id = kInvalidSourceId;
  ASSERT_EQ(rig.engine.CreateAmbisonicSource(&id), QNResult_Ok);
  const std::vector<float> clean = AmbisonicNoise(kFrames, 40);
  std::vector<float> bad = clean;
  bad[4 * 9 + 2] = kInf;

  // Per block: the writes and the lines then expected. A null buffer mixes
  // nothing, so it neither starts nor ends a run.
  struct Step {
    std::vector<const float*> writes;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {{bad.data()}, {AmbisonicLine(id)}},
      {{bad.data(), bad.data()}, {}},
      {{clean.data()}, {}},
      {{bad.data()}, {AmbisonicLine(id)}},
      {{nullptr}, {}},
      {{bad.data()}, {}},
      {{bad.data(), clean.data(), bad.data()}, {AmbisonicLine(id)}},
  };
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    g_lines.clear();
    for (const float* w : steps[s].writes) ASSERT_EQ(rig.engine.ProcessAmbisonicSourceInput(id, w), QNResult_Ok);
    EXPECT_EQ(g_lines, steps[s].lines);
    ASSERT_TRUE(AllFinite(rig.Render()));
  }

  // The source ended on a bad block; the one that reuses its slot starts afresh.
  ASSERT_EQ(rig.engine.DestroyAmbisonicSource(id), QNResult_Ok);
  uint64_t next = kInvalidSourceId;
  ASSERT_EQ(rig.engine.CreateAmbisonicSource(&next), QNResult_Ok);
  uint32_t slots = 0;
  rig.engine.GetSourceCounts(nullptr, nullptr, nullptr, &slots, nullptr, nullptr);
  ASSERT_EQ(slots, 1u);
  g_lines.clear();
  ASSERT_EQ(rig.engine.ProcessAmbisonicSourceInput(next, bad.data()), QNResult_Ok);
  EXPECT_EQ(g_lines, std::vector<std::string>{AmbisonicLine(next)});
}

TEST_F(NonFiniteInputTest, AmbisonicFiniteEdgeValuesReachTheBusUnchanged) {
  // The bus after one block must be the decoder's own processing of the
  // block as it came, added to a zeroed bus.
  constexpr uint32_t kFrames = 128;
  FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  AmbisonicDecoder decoder{kFrames};
  std::atomic<uint64_t> next_id{0};
  AmbisonicSourceStore store{next_id, calculator, decoder};
  uint64_t id = kInvalidSourceId;
  ASSERT_EQ(store.CreateAmbisonicSource(&id), QNResult_Ok);

  const std::vector<float> block = EdgeBlock(4 * kFrames);
  ASSERT_EQ(store.ProcessAmbisonicSourceInput(id, block.data()), QNResult_Ok);

  QNQuaternionf rotation{0.0f, 0.0f, 0.0f, 1.0f};
  ASSERT_EQ(calculator.CalculateAmbisonicSource(AmbisonicSourceProperties{}, &rotation), QNResult_Ok);
  std::vector<AmbiX1<float>> reference(kFrames);
  AmbisonicDecoder::ProcessAmbisonicBlock(block.data(), kFrames, 1.0f, rotation, reference.data());
  std::vector<AmbiX1<float>> bus(kFrames);
  decoder.CopyAmbisonicBus(bus.data());
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Bits(bus[i].w), Bits(0.0f + reference[i].w));
    ASSERT_EQ(Bits(bus[i].y), Bits(0.0f + reference[i].y));
    ASSERT_EQ(Bits(bus[i].z), Bits(0.0f + reference[i].z));
    ASSERT_EQ(Bits(bus[i].x), Bits(0.0f + reference[i].x));
  }
  EXPECT_TRUE(g_lines.empty());
}

}  // namespace
