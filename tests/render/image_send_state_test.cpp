// The image send state machine, step by step: every (status, state) row, the
// multi-block sequences at its edges, and the rule behind all of them, that
// every image is rendered exactly once per block (the power of its sends sums
// to 1 through every crossfade).
#include "render/image_send_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "render/spatial_source.h"
#include "render/virtualizer.h"
#include "send_test_util.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::BasicArrayRecorder;
using kivtest::HeldBuses;
using kivtest::LogCapture;
using kivtest::Noise;
using Ref = ImageReference;

constexpr uint32_t kFrames = 256;
constexpr double kHalfPi = 1.5707963267948966;

// Grouped clusters the planner may choose, and own (dispersion) clusters.
const ClusterAssignment kG1{10, 0.02f};
const ClusterAssignment kG2{11, 0.03f};
const ClusterAssignment kG3{12, 0.04f};
const ClusterAssignment kO1{20, 0.05f};
const ClusterAssignment kO2{20, 0.06f};  // the same cluster at another delay
const ClusterAssignment kO3{21, 0.05f};  // another cluster at the same delay
const ClusterAssignment kTargets[] = {{}, kG1, kG2, kG3, kO1, kO2, kO3};
enum Target { kNone = 0, G1, G2, G3, O1, O2, O3 };

PointSourceImage MakeImage(uint64_t id, float x) {
  PointSourceImage image;
  image.id = id;
  image.settings.delay_left = 0.0011f;
  image.settings.delay_right = 0.0013f;
  image.settings.delay = 0.0012f;
  image.settings.pan_left.direction = Vec3(-x, 0.0f, -0.8f);
  image.settings.pan_right.direction = Vec3(x, 0.0f, -0.8f);
  image.settings.pan.direction = Vec3(x, 0.0f, -0.8f);
  image.settings.pan_left.level = MultibandLevel{0.7f, 1.0f, 0.9f, 0.6f};
  image.settings.pan_right.level = MultibandLevel{0.8f, 1.0f, 0.9f, 0.7f};
  image.settings.pan.level = MultibandLevel{0.75f, 1.0f, 0.9f, 0.65f};
  return image;
}

// What the image's sends weigh at sample i of a block, squared and summed:
// binaural and basic sends count when the planner processes them (their
// flag), cluster entries always.
double SendPower(RampDirection ramp, uint32_t i) {
  const double phase = double(i) / kFrames * kHalfPi;
  const double w = ramp == kFadeIn ? std::sin(phase) : ramp == kFadeOut ? std::cos(phase) : 1.0;
  return w * w;
}

// The power the image should have in a state: full on a path or across a
// crossfade between two, rising from off, falling to off, nothing when off.
double ExpectedPower(uint32_t state, uint32_t i) {
  switch (state) {
    case Ref::kNew:
    case Ref::kOff:
      return 0.0;
    case Ref::kBinauralToOff:
    case Ref::kBasicToOff:
    case Ref::kClusterToOff:
      return SendPower(kFadeOut, i);
    case Ref::kOffToBinaural:
    case Ref::kOffToBasic:
    case Ref::kOffToCluster:
      return SendPower(kFadeIn, i);
    default:
      return 1.0;
  }
}

using Entries = std::map<std::pair<uint64_t, float>, RampDirection>;

// One point source with images that the test moves through the state
// machine, one block per step, processing what the planner would process.
struct Machine {
  BusPool pool{kFrames};
  PointSource source{kFrames};
  Virtualizer array{kFrames};
  std::vector<PointSourceImage> images;
  std::vector<Ref> refs;
  std::vector<float> noise = Noise(kFrames, 17);
  uint64_t slice = 0;
  bool binaural_flag = false;
  bool basic_flag = false;

  explicit Machine(int count = 1) {
    images.reserve(size_t(count));
    for (int k = 0; k < count; ++k) {
      images.push_back(MakeImage(uint64_t(7 + k), 0.2f * float(k + 1)));
      Ref ref;
      ref.source_id = 3;
      ref.image_id = images.back().id;
      refs.push_back(ref);
    }
    for (size_t k = 0; k < refs.size(); ++k) refs[k].image = &images[k];
  }
  Ref& ref(size_t k = 0) { return refs[k]; }

  void Input() { source.WriteInput(noise.data(), kFrames, slice++); }

  // The planner's part for one image: its target, then one state step, then
  // the binaural and basic sends it must process.
  void Step(uint32_t status, Target target = kNone, size_t k = 0) { Step(status, kTargets[target], k); }
  void Step(uint32_t status, const ClusterAssignment& target, size_t k = 0) {
    Advance(status, target, k);
    if (basic_flag) source.ProcessBasicSend(refs[k].image_id, &pool, &array);
    if (binaural_flag) source.ProcessBinauralSend(refs[k].image_id, &pool, &array);
  }
  // The state step alone.
  void Advance(uint32_t status, const ClusterAssignment& target, size_t k = 0) {
    Ref& r = refs[k];
    r.status = status;
    if (status == Ref::kStatusGroupedCluster) r.grouped_cluster = target;
    if (status == Ref::kStatusOwnCluster) r.cluster = target;
    source.UpdateImageSendState(r, &binaural_flag, &basic_flag);
  }
  void Block(uint32_t status, Target target = kNone) {
    Input();
    Step(status, target);
  }

  // Every cluster entry that holds the image, by (cluster, delay).
  Entries EntriesOf(uint64_t image_id) const {
    Entries out;
    for (const auto& [cluster_id, send] : source.GetClusterSends()) {
      for (const auto& [delay, mix] : send.GetMixes()) {
        const auto it = mix.images.find(image_id);
        if (it != mix.images.end()) out[{cluster_id, delay}] = it->second.ramp;
      }
    }
    return out;
  }
  const BinauralSend* Binaural(uint64_t image_id) const {
    const auto it = source.GetBinauralSends().find(image_id);
    return it == source.GetBinauralSends().end() ? nullptr : &it->second;
  }
  const BasicSend* Basic(uint64_t image_id) const {
    const auto it = source.GetBasicSends().find(image_id);
    return it == source.GetBasicSends().end() ? nullptr : &it->second;
  }

  // The image's summed send power at sample i of this block.
  double Power(size_t k, bool binaural_flag_now, bool basic_flag_now, uint32_t i) const {
    const uint64_t id = refs[k].image_id;
    double p = 0.0;
    if (const BinauralSend* s = Binaural(id); s != nullptr && binaural_flag_now) p += SendPower(s->GetRamp(), i);
    if (const BasicSend* s = Basic(id); s != nullptr && basic_flag_now) p += SendPower(s->GetRamp(), i);
    for (const auto& [at, ramp] : EntriesOf(id)) p += SendPower(ramp, i);
    return p;
  }

  // Checks that the image is rendered exactly once: the sends that exist are
  // those of its state, and their power is what the state calls for.
  void ExpectRenderedOnce(size_t k, const char* where) const {
    SCOPED_TRACE(where);
    const Ref& r = refs[k];
    const uint64_t id = r.image_id;
    EXPECT_EQ(Binaural(id) != nullptr, SendStateHasBinaural(r.send_state)) << "state " << r.send_state;
    EXPECT_EQ(Basic(id) != nullptr, SendStateHasBasic(r.send_state)) << "state " << r.send_state;
    const size_t entries = EntriesOf(id).size();
    const size_t expected_entries =
        r.send_state == Ref::kClusterToCluster ? 2 : SendStateHasCluster(r.send_state) ? 1 : 0;
    EXPECT_EQ(entries, expected_entries) << "state " << r.send_state;
    for (uint32_t i : {0u, 1u, 64u, 128u, 200u, 255u}) {
      EXPECT_NEAR(Power(k, binaural_flag, basic_flag, i), ExpectedPower(r.send_state, i), 1e-9)
          << "state " << r.send_state << " sample " << i;
    }
  }
};

// --- Every row ------------------------------------------------------------------

// Steps that bring a new image into each state, using G1 (G1 then G2 for
// state 18) and O1.
struct SetupStep {
  uint32_t status;
  Target target;
};
const std::vector<SetupStep> kPathTo[Ref::kNumSendStates] = {
    /* 0 */ {},
    /* 1 */ {{1, kNone}},
    /* 2 */ {{2, kNone}},
    /* 3 */ {{3, G1}},
    /* 4 */ {{4, O1}},
    /* 5 */ {{5, kNone}},
    /* 6 */ {{1, kNone}, {5, kNone}},
    /* 7 */ {{2, kNone}, {5, kNone}},
    /* 8 */ {{3, G1}, {5, kNone}},
    /* 9 */ {{5, kNone}, {1, kNone}},
    /* 10 */ {{5, kNone}, {2, kNone}},
    /* 11 */ {{5, kNone}, {3, G1}},
    /* 12 */ {{1, kNone}, {2, kNone}},
    /* 13 */ {{1, kNone}, {3, G1}},
    /* 14 */ {{2, kNone}, {1, kNone}},
    /* 15 */ {{2, kNone}, {3, G1}},
    /* 16 */ {{3, G1}, {1, kNone}},
    /* 17 */ {{3, G1}, {2, kNone}},
    /* 18 */ {{3, G1}, {3, G2}},
};

// A binaural or basic send after the step: absent, started afresh (its next
// read jumps to its delay), or the same send carried on.
enum SendKind { kAbsent, kFresh, kKept };
struct SendExpect {
  SendKind kind;
  int ramp;
};
constexpr SendExpect None{kAbsent, 0};
constexpr SendExpect Fresh(int ramp) { return {kFresh, ramp}; }
constexpr SendExpect Kept(int ramp) { return {kKept, ramp}; }

// A cluster entry after the step: at the target, at the assignment the image
// had in `cluster` before the step, or in its previous_cluster.
enum Which { kAtTarget, kAtOld };
struct EntryExpect {
  Which at;
  int ramp;
};

struct Row {
  uint32_t status;
  uint32_t from;
  Target target;
  uint32_t to;
  SendExpect binaural;
  SendExpect basic;
  std::vector<EntryExpect> entries;
};

// clang-format off
const std::vector<Row> kRows = {
    // Binaural.
    {1, 0, kNone, 1, Fresh(0), None, {}},
    {1, 1, kNone, 1, Kept(0), None, {}},
    {1, 2, kNone, 14, Fresh(+1), Kept(-1), {}},
    {1, 3, kNone, 16, Fresh(+1), None, {{kAtOld, -1}}},
    {1, 4, kNone, 16, Fresh(+1), None, {{kAtOld, -1}}},  // leaves its own cluster instead of playing twice
    {1, 5, kNone, 9, Fresh(+1), None, {}},
    {1, 6, kNone, 9, Kept(+1), None, {}},
    {1, 7, kNone, 9, Fresh(+1), None, {}},
    {1, 8, kNone, 9, Fresh(+1), None, {}},
    {1, 9, kNone, 1, Kept(0), None, {}},
    {1, 10, kNone, 14, Fresh(+1), Kept(-1), {}},
    {1, 11, kNone, 16, Fresh(+1), None, {{kAtOld, -1}}},
    {1, 12, kNone, 14, Kept(+1), Kept(-1), {}},
    {1, 13, kNone, 16, Kept(+1), None, {{kAtOld, -1}}},
    {1, 14, kNone, 1, Kept(0), None, {}},
    {1, 15, kNone, 16, Fresh(+1), None, {{kAtOld, -1}}},
    {1, 16, kNone, 1, Kept(0), None, {}},
    {1, 17, kNone, 14, Fresh(+1), Kept(-1), {}},
    {1, 18, kNone, 16, Fresh(+1), None, {{kAtOld, -1}}},
    // Basic.
    {2, 0, kNone, 2, None, Fresh(0), {}},
    {2, 1, kNone, 12, Kept(-1), Fresh(+1), {}},
    {2, 2, kNone, 2, None, Kept(0), {}},
    {2, 3, kNone, 17, None, Fresh(+1), {{kAtOld, -1}}},
    {2, 4, kNone, 17, None, Fresh(+1), {{kAtOld, -1}}},  // leaves its own cluster instead of playing twice
    {2, 5, kNone, 10, None, Fresh(+1), {}},
    {2, 6, kNone, 10, None, Fresh(+1), {}},
    {2, 7, kNone, 10, None, Kept(+1), {}},
    {2, 8, kNone, 10, None, Fresh(+1), {}},
    {2, 9, kNone, 12, Kept(-1), Fresh(+1), {}},
    {2, 10, kNone, 2, None, Kept(0), {}},
    {2, 11, kNone, 17, None, Fresh(+1), {{kAtOld, -1}}},
    {2, 12, kNone, 2, None, Kept(0), {}},
    {2, 13, kNone, 17, None, Fresh(+1), {{kAtOld, -1}}},
    {2, 14, kNone, 12, Kept(-1), Kept(+1), {}},
    {2, 15, kNone, 17, None, Kept(+1), {{kAtOld, -1}}},
    {2, 16, kNone, 12, Kept(-1), Fresh(+1), {}},
    {2, 17, kNone, 2, None, Kept(0), {}},
    {2, 18, kNone, 17, None, Fresh(+1), {{kAtOld, -1}}},
    // Grouped cluster: G1 is the grouping the image has, G2 (G3 from 18) a change.
    {3, 0, G1, 3, None, None, {{kAtTarget, 0}}},
    {3, 1, G1, 13, Kept(-1), None, {{kAtTarget, +1}}},
    {3, 2, G1, 15, None, Kept(-1), {{kAtTarget, +1}}},
    {3, 3, G1, 3, None, None, {{kAtTarget, 0}}},
    {3, 3, G2, 18, None, None, {{kAtTarget, +1}, {kAtOld, -1}}},
    {3, 4, G1, 4, None, None, {{kAtOld, 0}}},
    {3, 5, G1, 11, None, None, {{kAtTarget, +1}}},
    {3, 6, G1, 11, None, None, {{kAtTarget, +1}}},
    {3, 7, G1, 11, None, None, {{kAtTarget, +1}}},
    {3, 8, G1, 11, None, None, {{kAtTarget, +1}}},
    {3, 8, G2, 11, None, None, {{kAtTarget, +1}}},
    {3, 9, G1, 13, Kept(-1), None, {{kAtTarget, +1}}},
    {3, 10, G1, 15, None, Kept(-1), {{kAtTarget, +1}}},
    {3, 11, G1, 3, None, None, {{kAtTarget, 0}}},
    {3, 11, G2, 18, None, None, {{kAtTarget, +1}, {kAtOld, -1}}},
    {3, 12, G1, 15, None, Kept(-1), {{kAtTarget, +1}}},
    {3, 13, G1, 3, None, None, {{kAtTarget, 0}}},
    {3, 13, G2, 18, None, None, {{kAtTarget, +1}, {kAtOld, -1}}},
    {3, 14, G1, 13, Kept(-1), None, {{kAtTarget, +1}}},
    {3, 15, G1, 3, None, None, {{kAtTarget, 0}}},
    {3, 15, G2, 18, None, None, {{kAtTarget, +1}, {kAtOld, -1}}},
    {3, 16, G1, 13, Kept(-1), None, {{kAtTarget, +1}}},
    {3, 16, G2, 13, Kept(-1), None, {{kAtTarget, +1}}},
    {3, 17, G1, 15, None, Kept(-1), {{kAtTarget, +1}}},
    {3, 17, G2, 15, None, Kept(-1), {{kAtTarget, +1}}},
    {3, 18, G2, 3, None, None, {{kAtTarget, 0}}},
    {3, 18, G3, 18, None, None, {{kAtTarget, +1}, {kAtOld, -1}}},
    {3, 18, G1, 18, None, None, {{kAtTarget, +1}, {kAtOld, -1}}},  // back to the cluster it was leaving
    // Culled.
    {5, 0, kNone, 5, None, None, {}},
    {5, 1, kNone, 6, Kept(-1), None, {}},
    {5, 2, kNone, 7, None, Kept(-1), {}},
    {5, 3, kNone, 8, None, None, {{kAtOld, -1}}},
    {5, 4, kNone, 4, None, None, {{kAtOld, 0}}},
    {5, 5, kNone, 5, None, None, {}},
    {5, 6, kNone, 5, None, None, {}},
    {5, 7, kNone, 5, None, None, {}},
    {5, 8, kNone, 5, None, None, {}},
    {5, 9, kNone, 6, Kept(-1), None, {}},
    {5, 10, kNone, 7, None, Kept(-1), {}},
    {5, 11, kNone, 8, None, None, {{kAtOld, -1}}},
    {5, 12, kNone, 7, None, Kept(-1), {}},
    {5, 13, kNone, 8, None, None, {{kAtOld, -1}}},
    {5, 14, kNone, 6, Kept(-1), None, {}},
    {5, 15, kNone, 8, None, None, {{kAtOld, -1}}},
    {5, 16, kNone, 6, Kept(-1), None, {}},
    {5, 17, kNone, 7, None, Kept(-1), {}},
    {5, 18, kNone, 8, None, None, {{kAtOld, -1}}},
};
// clang-format on

// Own cluster: from every state straight to the own cluster at full level,
// with nothing else left rendering the image (another cluster entry, another
// delay, a binaural or basic send).
std::vector<Row> OwnClusterRows() {
  std::vector<Row> rows;
  for (uint32_t from = 0; from < Ref::kNumSendStates; ++from) rows.push_back({4, from, O1, 4, None, None, {{kAtTarget, 0}}});
  rows.push_back({4, 4, O2, 4, None, None, {{kAtTarget, 0}}});
  rows.push_back({4, 4, O3, 4, None, None, {{kAtTarget, 0}}});
  return rows;
}

void CheckSend(const char* what, const SendExpect& expect, bool exists, bool active, RampDirection ramp, bool flag) {
  SCOPED_TRACE(what);
  EXPECT_EQ(exists, expect.kind != kAbsent);
  EXPECT_EQ(flag, expect.kind != kAbsent);  // a send that exists is one updated this block
  if (!exists || expect.kind == kAbsent) return;
  EXPECT_EQ(ramp, expect.ramp);
  EXPECT_EQ(active, expect.kind == kKept) << "started afresh: " << (expect.kind == kFresh);
}

void RunRow(const Row& row) {
  SCOPED_TRACE(testing::Message() << "status " << row.status << " from " << row.from << " target " << row.target);
  Machine m;
  for (const SetupStep& s : kPathTo[row.from]) m.Block(s.status, s.target);
  ASSERT_EQ(m.ref().send_state, row.from);
  const ClusterAssignment old = m.ref().cluster;

  m.Input();
  m.Advance(row.status, kTargets[row.target]);
  const Ref& r = m.ref();
  EXPECT_EQ(r.send_state, row.to);

  const uint64_t id = r.image_id;
  const BinauralSend* binaural = m.Binaural(id);
  const BasicSend* basic = m.Basic(id);
  CheckSend("binaural", row.binaural, binaural != nullptr, binaural && binaural->IsActive(),
            binaural ? binaural->GetRamp() : kSteady, m.binaural_flag);
  CheckSend("basic", row.basic, basic != nullptr, basic && basic->IsActive(), basic ? basic->GetRamp() : kSteady,
            m.basic_flag);

  Entries expected;
  const ClusterAssignment target = kTargets[row.target];
  for (const EntryExpect& e : row.entries) {
    const ClusterAssignment& at = e.at == kAtTarget ? target : old;
    expected[{at.cluster_id, at.delay}] = static_cast<RampDirection>(e.ramp);
  }
  EXPECT_EQ(m.EntriesOf(id), expected);
  if (row.to == Ref::kClusterToCluster) {
    EXPECT_EQ(r.cluster, target);
    EXPECT_EQ(r.previous_cluster, old);
  }
  if ((row.status == Ref::kStatusGroupedCluster && row.from != Ref::kOwnCluster) ||
      row.status == Ref::kStatusOwnCluster) {
    EXPECT_EQ(r.cluster, target);
  }
  m.ExpectRenderedOnce(0, "after the step");

  // Whatever the state, the image's removal leaves nothing behind.
  m.source.RemoveSendsFromImage(r);
  EXPECT_EQ(m.Binaural(id), nullptr);
  EXPECT_EQ(m.Basic(id), nullptr);
  EXPECT_TRUE(m.EntriesOf(id).empty());
  EXPECT_TRUE(m.source.GetClusterSends().empty());
}

TEST(ImageSendState, EveryRowOfEveryStatus) {
  for (const Row& row : kRows) RunRow(row);
  for (const Row& row : OwnClusterRows()) RunRow(row);
}

TEST(ImageSendState, EveryStateIsReachedAndEveryRowListed) {
  std::map<std::pair<uint32_t, uint32_t>, int> seen;
  for (const Row& row : kRows) ++seen[{row.status, row.from}];
  for (const Row& row : OwnClusterRows()) ++seen[{row.status, row.from}];
  for (uint32_t status = 1; status <= 5; ++status) {
    for (uint32_t from = 0; from < Ref::kNumSendStates; ++from) {
      EXPECT_GE((seen[{status, from}]), 1) << status << " " << from;
    }
  }
}

// --- Sequences ------------------------------------------------------------------

TEST(ImageSendState, NewImageStartsBinauralAtFullLevel) {
  Machine m;
  m.Block(1);
  EXPECT_EQ(m.ref().send_state, Ref::kBinaural);
  EXPECT_TRUE(m.binaural_flag);
  EXPECT_FALSE(m.basic_flag);
  ASSERT_NE(m.Binaural(7), nullptr);
  EXPECT_EQ(m.Binaural(7)->GetRamp(), kSteady);
  EXPECT_FLOAT_EQ(m.Binaural(7)->GetDelay(), 0.0011f);
  EXPECT_FLOAT_EQ(m.Binaural(7)->GetSplitter().Itd(), 0.0011f - 0.0013f);
}

TEST(ImageSendState, BinauralToBasicCrossfadesOverOneBlock) {
  Machine m;
  m.Block(1);
  m.Block(2);
  EXPECT_EQ(m.ref().send_state, Ref::kBinauralToBasic);
  EXPECT_TRUE(m.binaural_flag);
  EXPECT_TRUE(m.basic_flag);
  EXPECT_EQ(m.Binaural(7)->GetRamp(), kFadeOut);
  EXPECT_EQ(m.Basic(7)->GetRamp(), kFadeIn);
  // The basic send pans the image's mono path with the ears' overall gains.
  EXPECT_FLOAT_EQ(m.Basic(7)->GetDelay(), 0.0012f);
  EXPECT_FLOAT_EQ(m.Basic(7)->GetGainLeft(), DualShelf::Setting(m.images[0].settings.pan_left.level).Gain());
  EXPECT_FLOAT_EQ(m.Basic(7)->GetGainRight(), DualShelf::Setting(m.images[0].settings.pan_right.level).Gain());
  m.Block(2);
  EXPECT_EQ(m.ref().send_state, Ref::kBasic);
  EXPECT_EQ(m.Binaural(7), nullptr);
  EXPECT_FALSE(m.binaural_flag);
  EXPECT_TRUE(m.basic_flag);
  EXPECT_EQ(m.Basic(7)->GetRamp(), kSteady);
}

TEST(ImageSendState, CulledBinauralImageFadesOutThenGoes) {
  Machine m;
  m.Block(1);
  m.Block(5);
  EXPECT_EQ(m.ref().send_state, Ref::kBinauralToOff);
  EXPECT_TRUE(m.binaural_flag);
  EXPECT_EQ(m.Binaural(7)->GetRamp(), kFadeOut);
  m.Block(5);
  EXPECT_EQ(m.ref().send_state, Ref::kOff);
  EXPECT_EQ(m.Binaural(7), nullptr);
  EXPECT_FALSE(m.binaural_flag);
  EXPECT_FALSE(m.basic_flag);
}

TEST(ImageSendState, UnchangedGroupingRefreshesThePanEveryBlock) {
  Machine m;
  m.Block(3, G1);
  for (int b = 0; b < 4; ++b) {
    m.images[0].settings.pan.direction = Vec3(0.1f * float(b), 0.0f, -0.9f);
    m.Block(3, G1);
    EXPECT_EQ(m.ref().send_state, Ref::kCluster);
    EXPECT_FALSE(m.binaural_flag);
    EXPECT_FALSE(m.basic_flag);
    const auto& image = m.source.GetClusterSends().at(kG1.cluster_id).GetMixes().at(kG1.delay).images.at(7);
    EXPECT_EQ(image.ramp, kSteady);
    EXPECT_EQ(image.pan.direction.x, 0.1f * float(b));
  }
}

TEST(ImageSendState, GroupingThatChangesTwiceStaysInCrossfade) {
  Machine m;
  m.Block(3, G1);
  m.Block(3, G2);
  EXPECT_EQ(m.ref().send_state, Ref::kClusterToCluster);
  EXPECT_EQ(m.EntriesOf(7), (Entries{{{kG1.cluster_id, kG1.delay}, kFadeOut}, {{kG2.cluster_id, kG2.delay}, kFadeIn}}));
  m.Block(3, G3);
  EXPECT_EQ(m.ref().send_state, Ref::kClusterToCluster);
  // The copy in the first cluster went in the second block.
  EXPECT_EQ(m.EntriesOf(7), (Entries{{{kG2.cluster_id, kG2.delay}, kFadeOut}, {{kG3.cluster_id, kG3.delay}, kFadeIn}}));
  EXPECT_EQ(m.source.GetClusterSends().count(kG1.cluster_id), 0u);
  m.Block(3, G3);
  EXPECT_EQ(m.ref().send_state, Ref::kCluster);
  EXPECT_EQ(m.EntriesOf(7), (Entries{{{kG3.cluster_id, kG3.delay}, kSteady}}));
}

TEST(ImageSendState, ImageThatGoesDuringClusterCrossfadeLeavesBothClusters) {
  Machine m;
  m.Block(3, G1);
  m.Block(3, G2);
  ASSERT_EQ(m.ref().send_state, Ref::kClusterToCluster);
  m.source.RemoveSendsFromImage(m.ref());
  EXPECT_TRUE(m.EntriesOf(7).empty());
  EXPECT_TRUE(m.source.GetClusterSends().empty());
}

TEST(ImageSendState, BasicOnAFadingBinauralStartsAFreshBasicSend) {
  Machine m;
  m.Block(1);
  m.Block(5);
  ASSERT_EQ(m.ref().send_state, Ref::kBinauralToOff);
  m.Block(2);
  EXPECT_EQ(m.ref().send_state, Ref::kOffToBasic);
  EXPECT_EQ(m.Binaural(7), nullptr);
  ASSERT_NE(m.Basic(7), nullptr);
  EXPECT_EQ(m.Basic(7)->GetRamp(), kFadeIn);
  EXPECT_TRUE(m.basic_flag);
  EXPECT_FALSE(m.binaural_flag);
}

TEST(ImageSendState, UnexpectedStatusIsLoggedAndChangesNothing) {
  LogCapture log;
  for (uint32_t status : {0u, 6u, 0xFFFFFFFFu}) {
    Machine m;
    m.Block(1);
    ASSERT_TRUE(m.binaural_flag);
    m.Block(status);
    EXPECT_EQ(m.ref().send_state, Ref::kBinaural);
    EXPECT_FALSE(m.binaural_flag);  // both flags are written, false
    EXPECT_FALSE(m.basic_flag);
    EXPECT_EQ(m.Binaural(7)->GetRamp(), kSteady);
  }
  EXPECT_EQ(log.Count("Comptroller::PrepareForSpatialRender got unexpected ImageReference.status 0"), 1u);
  EXPECT_EQ(log.Count("Comptroller::PrepareForSpatialRender got unexpected ImageReference.status 6"), 1u);
  EXPECT_EQ(log.Count("Comptroller::PrepareForSpatialRender got unexpected ImageReference.status -1"), 1u);
}

TEST(ImageSendState, ReferenceWithoutImageOrWithABadStateChangesNothing) {
  LogCapture log;
  Machine m;
  m.Block(1);
  m.ref().image = nullptr;
  m.Block(2);
  EXPECT_EQ(m.ref().send_state, Ref::kBinaural);
  EXPECT_FALSE(m.basic_flag);
  EXPECT_EQ(m.Basic(7), nullptr);
  m.ref().image = &m.images[0];
  m.ref().send_state = 19;
  m.Block(2);
  EXPECT_EQ(m.ref().send_state, 19u);
  EXPECT_EQ(m.Basic(7), nullptr);
  EXPECT_EQ(log.Size(), 2u);
}

// A dispersion image names no cluster while its scene's clusters are not yet
// known (identifier 0), so it is rendered on its own; once it names its
// cluster it moves there, and it may move back. Each block it is rendered
// exactly once, and no cluster keeps a stale copy.
TEST(ImageSendState, DispersionImageWhoseClusterComesAndGoes) {
  Machine m;
  const auto expect = [&](uint32_t state, const Entries& entries, bool binaural) {
    EXPECT_EQ(m.ref().send_state, state);
    EXPECT_EQ(m.EntriesOf(7), entries);
    EXPECT_EQ(m.Binaural(7) != nullptr, binaural);
    m.ExpectRenderedOnce(0, "block");
  };
  const std::pair<uint64_t, float> o1{kO1.cluster_id, kO1.delay};
  const std::pair<uint64_t, float> o2{kO2.cluster_id, kO2.delay};

  m.Block(1);  // identifier 0: binaural
  expect(Ref::kBinaural, {}, true);
  m.Block(4, O1);  // names its cluster: straight there, the binaural send goes
  expect(Ref::kOwnCluster, {{o1, kSteady}}, false);
  EXPECT_FALSE(m.binaural_flag);
  m.Block(1);  // identifier 0 again: crossfade out of the cluster, not a second copy
  expect(Ref::kClusterToBinaural, {{o1, kFadeOut}}, true);
  EXPECT_EQ(m.Binaural(7)->GetRamp(), kFadeIn);
  m.Block(1);
  expect(Ref::kBinaural, {}, true);
  EXPECT_TRUE(m.source.GetClusterSends().empty());
  m.Block(2);  // and with panning instead of binaural rendering
  m.Block(2);
  m.Block(4, O1);
  expect(Ref::kOwnCluster, {{o1, kSteady}}, false);
  EXPECT_EQ(m.Basic(7), nullptr);
  m.Block(2);
  expect(Ref::kClusterToBasic, {{o1, kFadeOut}}, false);
  m.Block(4, O1);  // back before the crossfade ended
  expect(Ref::kOwnCluster, {{o1, kSteady}}, false);
  EXPECT_EQ(m.Basic(7), nullptr);

  // The image's delay moves while its cluster's mix stays: the old entry goes.
  m.Block(4, O2);
  expect(Ref::kOwnCluster, {{o2, kSteady}}, false);
  // The cluster's delay moves and takes the mix with it (the planner moves
  // the mix before the image steps): one entry, at the new delay.
  const ClusterAssignment moved{kO2.cluster_id, 0.07f};
  m.Input();
  m.source.UpdateClusterSendDelay(kO2.cluster_id, kO2.delay, moved.delay);
  EXPECT_EQ(m.EntriesOf(7), (Entries{{{moved.cluster_id, moved.delay}, kSteady}}));
  m.Step(4, moved);
  expect(Ref::kOwnCluster, {{{moved.cluster_id, moved.delay}, kSteady}}, false);
  // Another cluster altogether.
  m.Block(4, O3);
  expect(Ref::kOwnCluster, {{{kO3.cluster_id, kO3.delay}, kSteady}}, false);
  EXPECT_EQ(m.source.GetClusterSends().count(kO2.cluster_id), 0u);

  // A grouping or a cull leaves an own-cluster image where it is.
  m.Block(3, G1);
  expect(Ref::kOwnCluster, {{{kO3.cluster_id, kO3.delay}, kSteady}}, false);
  EXPECT_EQ(m.ref().cluster, kO3);
  m.Block(5);
  expect(Ref::kOwnCluster, {{{kO3.cluster_id, kO3.delay}, kSteady}}, false);
  // Its removal finds it.
  m.source.RemoveSendsFromImage(m.ref());
  EXPECT_TRUE(m.source.GetClusterSends().empty());
  EXPECT_TRUE(m.source.GetBinauralSends().empty());
  EXPECT_TRUE(m.source.GetBasicSends().empty());
}

// Several images of one source take random statuses and targets block after
// block; their sends are processed as the planner and output stage would.
// Each image is rendered exactly once in every block, and every bus comes
// back.
TEST(ImageSendState, RandomPathsRenderEveryImageExactlyOnce) {
  constexpr int kImages = 3;
  constexpr int kPrimed = 96;
  Machine m(kImages);
  {
    std::vector<std::vector<float>> buses(kPrimed);
    for (auto& b : buses) m.pool.AllocBus(&b, true);
    for (auto& b : buses) m.pool.FreeBus(&b);
  }
  std::map<uint64_t, std::unique_ptr<ClusterUnit>> units;
  for (const ClusterAssignment& a : kTargets) {
    if (a.IsSet() && units.count(a.cluster_id) == 0) units[a.cluster_id] = std::make_unique<ClusterUnit>();
  }
  struct Releaser {  // a basic array that hands every bus straight back
    void MixIntoBasicArrayBus(uint32_t, float, BusPool*, const std::vector<float>&) {}
  } releaser;
  std::mt19937 rng(1234);
  for (int block = 0; block < 1500; ++block) {
    SCOPED_TRACE(block);
    m.Input();
    for (int k = 0; k < kImages; ++k) {
      const uint32_t status = 1 + rng() % 5;
      const Target target = status == 3 ? Target(G1 + rng() % 3) : status == 4 ? Target(O1 + rng() % 3) : kNone;
      m.Step(status, target, size_t(k));
      m.ExpectRenderedOnce(size_t(k), "step");
      if (testing::Test::HasFailure()) return;
    }
    for (const auto& [cluster_id, send] : m.source.GetClusterSends()) {
      m.source.ProcessClusterSend(cluster_id, &m.pool, units.at(cluster_id).get());
    }
    for (auto& [id, unit] : units) unit->ProcessOutput(&m.pool, &releaser);
    EXPECT_EQ(m.pool.GetFreeBusCount() + HeldBuses(m.array), size_t(kPrimed));
  }
  for (const Ref& r : m.refs) m.source.RemoveSendsFromImage(r);
  EXPECT_TRUE(m.source.GetClusterSends().empty());
  EXPECT_TRUE(m.source.GetBinauralSends().empty());
  EXPECT_TRUE(m.source.GetBasicSends().empty());
}

}  // namespace
