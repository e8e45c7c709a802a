// The planner: image tracking, classification, the spread choice, speaker
// sets, the unit pools and their growth, reverb retirement, the orders of the
// command lists and the reverb low-end coherence setting.
#include "render/comptroller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/spatial_utilities.h"
#include "planner_test_util.h"
#include "render_units_test_util.h"
#include "send_test_util.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::Engine;
using kivtest::LogCapture;
using kivtest::MakeCluster;
using kivtest::MakeImage;
using kivtest::MakeReverb;
using Ref = ImageReference;

constexpr uint32_t kFrames = Engine::kFrames;

std::vector<float> Signal(uint32_t seed, float peak = 0.3f) { return kivtest::Noise(kFrames, seed, peak); }

// --- Classification -----------------------------------------------------------

struct ResolutionCase {
  bool binaural_resolution;
  uint32_t status;
  uint32_t command;
};

class NewSourceImages : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(NewSourceImages, ThreeReferencesInImageOrderRenderedOnTheirOwn) {
  const ResolutionCase c = GetParam();
  Engine e;
  PointSource& s = e.Add(4);
  s.binaural_resolution = c.binaural_resolution;
  s.images = {MakeImage(0, 0.004f), MakeImage(7, 0.011f), MakeImage(3, 0.009f)};
  e.Plan();

  const auto& refs = e.comptroller.GetImageReferences();
  ASSERT_EQ(refs.size(), 3u);
  const uint64_t order[] = {0, 7, 3};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(refs[k].source_id, 4u);
    EXPECT_EQ(refs[k].image_id, order[k]);
    EXPECT_EQ(refs[k].status, c.status);
    EXPECT_EQ(refs[k].image, &s.images[k]);
    ASSERT_LT(k, e.send_commands.size());
    EXPECT_EQ(e.send_commands[k].type, c.command);
    EXPECT_EQ(e.send_commands[k].image_id, order[k]);
  }
  EXPECT_EQ(e.send_commands.size(), 3u);
  EXPECT_TRUE(e.unit_commands.empty());
}

INSTANTIATE_TEST_SUITE_P(Resolution, NewSourceImages,
                         ::testing::Values(ResolutionCase{true, Ref::kStatusBinaural, SendCommand::kSendBinaural},
                                           ResolutionCase{false, Ref::kStatusBasic, SendCommand::kSendBasic}));

// num_images_before_cluster 1 with images at 0.02, 0.05 and 0.3 s: the last
// two form a group spanning 0.25 s, which takes the cluster with the largest
// spread not above 0.25 (the smallest spread when all exceed it).
struct SpreadCase {
  const char* name;
  std::vector<SpatialClusterSettings> clusters;
  uint64_t chosen;
};

class SpreadChoice : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(SpreadChoice, GroupTakesTheLargestSpreadNotAboveItsSpan) {
  const SpreadCase& c = GetParam();
  Engine e;
  PointSource& s = e.Add(2);
  s.num_images_before_cluster = 1;
  s.images = {MakeImage(0, 0.02f), MakeImage(1, 0.05f), MakeImage(2, 0.3f)};
  // The grouping reads the image's mono delay.
  for (PointSourceImage& image : s.images) image.settings.delay = image.settings.delay_right;
  e.clusters = c.clusters;
  e.Plan();

  ASSERT_NE(e.Ref(2, 0), nullptr);
  EXPECT_EQ(e.Ref(2, 0)->status, Ref::kStatusBinaural);
  for (uint64_t i : {1u, 2u}) {
    const Ref* ref = e.Ref(2, i);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->status, Ref::kStatusGroupedCluster);
    EXPECT_EQ(ref->grouped_cluster.cluster_id, c.chosen) << "image " << i;
    EXPECT_EQ(ref->grouped_cluster.delay, 0.05f);
  }
  const ClusterMixReference* mix = e.comptroller.FindClusterMixReference({2, c.chosen, 0.05f});
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix->image_count, 2u);
  EXPECT_EQ(mix->speaker_set, kEightSpeakerSet);
  EXPECT_EQ(e.comptroller.GetClusterMixReferences().size(), 1u);
  // The state machine put both images into that cluster at the group's delay.
  const auto& sends = s.GetClusterSends();
  ASSERT_EQ(sends.count(c.chosen), 1u);
  const auto& mixes = sends.at(c.chosen).GetMixes();
  ASSERT_EQ(mixes.count(0.05f), 1u);
  EXPECT_EQ(mixes.at(0.05f).images.size(), 2u);
  EXPECT_EQ(e.CountSendCommands(SendCommand::kSendCluster, 2, c.chosen), 1u);
  EXPECT_EQ(e.cluster_units.size(), c.clusters.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpreadChoice,
    ::testing::Values(
        SpreadCase{"largest_not_above", {MakeCluster(1, 0.01f), MakeCluster(2, 0.1f), MakeCluster(3, 0.4f)}, 2},
        SpreadCase{"request_order_irrelevant", {MakeCluster(3, 0.4f), MakeCluster(2, 0.1f), MakeCluster(1, 0.01f)}, 2},
        SpreadCase{"smallest_when_all_exceed", {MakeCluster(4, 0.3f), MakeCluster(5, 0.4f)}, 4},
        SpreadCase{"equal_spread_later_wins", {MakeCluster(6, 0.1f), MakeCluster(7, 0.1f), MakeCluster(8, 0.4f)}, 7},
        SpreadCase{"spread_equal_to_span", {MakeCluster(9, 0.3f - 0.05f), MakeCluster(10, 0.4f)}, 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlannerGrouping, GroupBeyondTheDelayLineSitsAtItsEnd) {
  Engine e;
  PointSource& s = e.Add(1);
  s.num_images_before_cluster = 0;
  s.images = {MakeImage(0, 0.15f), MakeImage(1, 0.2f)};
  for (PointSourceImage& image : s.images) image.settings.delay = image.settings.delay_right;
  // The span is 0.2 - 0.1 = 0.1: spread 0.05 fits, 0.2 does not.
  e.clusters = {MakeCluster(1, 0.05f), MakeCluster(2, 0.2f)};
  e.Plan();
  for (uint64_t i : {0u, 1u}) {
    EXPECT_EQ(e.Ref(1, i)->status, Ref::kStatusGroupedCluster);
    EXPECT_EQ(e.Ref(1, i)->grouped_cluster, (ClusterAssignment{1, 0.1f}));
  }
}

// Every source's grouped images get that source's grouping, whatever order
// their references stand in: references of sources that gained images later
// come after those of higher identifiers, and one source's references are
// split by another's. Each group sits at its own earliest delay, takes the
// cluster its own span chooses, and its mix counts only its own images.
TEST(PlannerGrouping, EachSourceGetsItsOwnGroupWhateverTheReferenceOrder) {
  Engine e;
  e.clusters = {MakeCluster(1, 0.001f), MakeCluster(2, 0.05f)};
  for (uint64_t id : {30u, 20u, 10u}) e.Add(id).num_images_before_cluster = 0;
  // Block 1: only source 30 has images; block 2: 20 and 10 join, 30 gains one.
  e.Source(30).images = {MakeImage(0, 0.010f), MakeImage(1, 0.020f)};
  e.Block();
  e.Source(30).images.push_back(MakeImage(2, 0.090f));
  e.Source(20).images = {MakeImage(0, 0.030f), MakeImage(1, 0.031f)};
  e.Source(10).images = {MakeImage(0, 0.005f), MakeImage(1, 0.100f), MakeImage(2, 0.050f)};
  e.Block();
  struct Want {
    uint64_t source;
    size_t images;
    ClusterAssignment group;
  };
  // Spans: 30: 0.080 (spread 0.05 fits); 20: 0.001 (0.001 fits); 10: 0.095.
  const float d30 = MakeImage(0, 0.010f).settings.delay;
  const float d20 = MakeImage(0, 0.030f).settings.delay;
  const float d10 = MakeImage(0, 0.005f).settings.delay;
  for (const Want& w : {Want{30, 3, {2, d30}}, Want{20, 2, {1, d20}}, Want{10, 3, {2, d10}}}) {
    for (uint64_t i = 0; i < w.images; ++i) {
      ASSERT_NE(e.Ref(w.source, i), nullptr);
      EXPECT_EQ(e.Ref(w.source, i)->status, Ref::kStatusGroupedCluster) << w.source << " " << i;
      EXPECT_EQ(e.Ref(w.source, i)->grouped_cluster, w.group) << w.source << " " << i;
    }
    const ClusterMixReference* mix =
        e.comptroller.FindClusterMixReference(ClusterMixKey{w.source, w.group.cluster_id, w.group.delay});
    ASSERT_NE(mix, nullptr) << w.source;
    EXPECT_EQ(mix->image_count, w.images) << w.source;
  }
  EXPECT_EQ(e.comptroller.GetClusterMixReferences().size(), 3u);
}

// Images in their own clusters, of sources whose references stand out of
// identifier order, with repeated, rising and falling (cluster, delay) pairs
// within a source: the mix list is in key order without duplicates and each
// mix counts exactly the images of its source, cluster and delay.
TEST(PlannerClassify, OwnClusterMixesCountTheirImagesWhateverTheOrder) {
  Engine e;
  e.clusters = {MakeCluster(1, 0.001f), MakeCluster(2, 0.05f), MakeCluster(3, 0.2f)};
  struct SourceImages {
    uint64_t source;
    std::vector<std::pair<uint64_t, float>> images;  // (cluster, delay)
  };
  const std::vector<SourceImages> sources = {
      {30, {{2, 0.02f}, {2, 0.02f}, {1, 0.01f}, {3, 0.01f}}},
      {10, {{1, 0.03f}, {1, 0.01f}, {1, 0.03f}, {2, 0.005f}}},
      {20, {{3, 0.04f}, {3, 0.05f}, {3, 0.04f}, {1, 0.06f}}},
  };
  std::map<std::tuple<uint64_t, uint64_t, float>, uint32_t> want;
  for (const SourceImages& entry : sources) e.Add(entry.source);
  for (int block = 0; block < 2; ++block) {
    for (const SourceImages& entry : sources) {
      std::vector<PointSourceImage>& images = e.Source(entry.source).images;
      images.clear();
      for (size_t i = 0; i < entry.images.size(); ++i) {
        images.push_back(MakeImage(i, entry.images[i].second, entry.images[i].first));
      }
    }
    e.Block();
  }
  for (const SourceImages& entry : sources) {
    for (size_t i = 0; i < entry.images.size(); ++i) {
      const PointSourceImage image = MakeImage(i, entry.images[i].second, entry.images[i].first);
      ASSERT_NE(e.Ref(entry.source, i), nullptr);
      ASSERT_EQ(e.Ref(entry.source, i)->status, Ref::kStatusOwnCluster) << entry.source << " " << i;
      ++want[{entry.source, image.cluster_id, image.settings.delay}];
    }
  }
  const auto& mixes = e.comptroller.GetClusterMixReferences();
  ASSERT_EQ(mixes.size(), want.size());
  for (size_t m = 1; m < mixes.size(); ++m) EXPECT_TRUE(mixes[m - 1].first < mixes[m].first) << m;
  for (const auto& [key, count] : want) {
    const ClusterMixReference* mix =
        e.comptroller.FindClusterMixReference(ClusterMixKey{std::get<0>(key), std::get<1>(key), std::get<2>(key)});
    ASSERT_NE(mix, nullptr) << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
    EXPECT_EQ(mix->image_count, count) << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
  }
}

TEST(PlannerGrouping, WithoutRequestedClustersGroupedImagesKeepTheirGrouping) {
  Engine e;
  PointSource& s = e.Add(1);
  s.num_images_before_cluster = 0;
  s.images = {MakeImage(0, 0.01f), MakeImage(1, 0.03f)};
  e.clusters = {MakeCluster(5, 0.001f)};
  e.Block();
  const ClusterAssignment first = e.Ref(1, 0)->grouped_cluster;
  EXPECT_EQ(first.cluster_id, 5u);

  e.clusters.clear();
  e.Block();
  EXPECT_EQ(e.Ref(1, 0)->status, Ref::kStatusGroupedCluster);
  EXPECT_EQ(e.Ref(1, 0)->grouped_cluster, first);
  EXPECT_EQ(e.Ref(1, 1)->grouped_cluster, first);
  // The cluster is no longer requested: its unit went back at once.
  EXPECT_TRUE(e.cluster_units.empty());
  EXPECT_EQ(e.comptroller.GetClusterPool().GetAvailableCount(), Comptroller::kInitialClusterUnits);
  EXPECT_TRUE(e.comptroller.GetClusterMixReferences().empty());
}

TEST(PlannerCulling, ImagesBeyondTheMaximumAreCulledInReferenceOrder) {
  Engine e;
  PointSource& s = e.Add(3);
  s.max_number_images = 2;
  // An image with its own cluster counts toward the two.
  s.images = {MakeImage(0, 0.003f), MakeImage(1, 0.02f, 9), MakeImage(2, 0.005f), MakeImage(3, 0.006f)};
  e.clusters = {MakeCluster(9, 0.01f, 0.02f)};
  e.Plan();
  EXPECT_EQ(e.Ref(3, 0)->status, Ref::kStatusBinaural);
  EXPECT_EQ(e.Ref(3, 1)->status, Ref::kStatusOwnCluster);
  EXPECT_EQ(e.Ref(3, 1)->cluster, (ClusterAssignment{9, 0.02f}));
  EXPECT_EQ(e.Ref(3, 2)->status, Ref::kStatusCulled);
  EXPECT_EQ(e.Ref(3, 3)->status, Ref::kStatusCulled);
  EXPECT_EQ(e.CountSendCommands(SendCommand::kSendBinaural, 3, 2), 0u);
  EXPECT_EQ(e.CountSendCommands(SendCommand::kSendBinaural, 3, 3), 0u);
}

TEST(PlannerCulling, ReferenceOrderIsTheOrderOfFirstAppearance) {
  Engine e;
  PointSource& s = e.Add(3);
  s.images = {MakeImage(2, 0.005f), MakeImage(3, 0.006f)};
  e.Block();
  s.max_number_images = 2;
  e.BeginBlock();
  s.images = {MakeImage(0, 0.003f), MakeImage(1, 0.004f), MakeImage(2, 0.005f), MakeImage(3, 0.006f)};
  e.Plan();
  const auto& refs = e.comptroller.GetImageReferences();
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0].image_id, 2u);
  EXPECT_EQ(refs[1].image_id, 3u);
  EXPECT_EQ(refs[0].status, Ref::kStatusBinaural);
  EXPECT_EQ(refs[1].status, Ref::kStatusBinaural);
  EXPECT_EQ(refs[2].status, Ref::kStatusCulled);
  EXPECT_EQ(refs[3].status, Ref::kStatusCulled);
  // The references follow the rebuilt images.
  EXPECT_EQ(refs[0].image, &s.images[2]);
  EXPECT_EQ(refs[2].image, &s.images[0]);
}

struct SpeakerSetCase {
  const char* name;
  int images;
  bool override_set;
  VirtualSpeakerSet config;
  VirtualSpeakerSet expected;
};

class ClusterSpeakerSet : public ::testing::TestWithParam<SpeakerSetCase> {};

TEST_P(ClusterSpeakerSet, FollowsTheImageCountUnlessOverridden) {
  const SpeakerSetCase& c = GetParam();
  Engine e;
  PointSource& s = e.Add(6);
  s.cluster_mix_override = c.override_set;
  s.cluster_mix_config = c.config;
  for (int i = 0; i < c.images; ++i) s.images.push_back(MakeImage(uint64_t(i + 1), 0.04f, 12, 0.1f * float(i)));
  e.clusters = {MakeCluster(12, 0.02f, 0.04f)};
  e.Plan();
  const ClusterMixReference* mix = e.comptroller.FindClusterMixReference({6, 12, 0.04f});
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix->image_count, uint32_t(c.images));
  EXPECT_EQ(mix->speaker_set, c.expected);
  EXPECT_EQ(s.GetClusterSends().at(12).GetMixes().at(0.04f).speaker_set, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterSpeakerSet,
                         ::testing::Values(SpeakerSetCase{"five_images", 5, false, kEightSpeakerSet, kFullSpeakerSet},
                                           SpeakerSetCase{"four_images", 4, false, kEightSpeakerSet, kEightSpeakerSet},
                                           SpeakerSetCase{"override_five", 5, true, kEightSpeakerSet, kEightSpeakerSet},
                                           SpeakerSetCase{"override_one", 1, true, kFullSpeakerSet, kFullSpeakerSet}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Tracking -----------------------------------------------------------------

TEST(PlannerTracking, VanishedImageLosesItsSendsAndCommandsInTheSameBlock) {
  Engine e;
  PointSource& s = e.Add(1);
  s.num_images_before_cluster = 1;
  s.images = {MakeImage(0, 0.002f), MakeImage(1, 0.01f), MakeImage(2, 0.02f)};
  e.clusters = {MakeCluster(4, 0.005f)};
  e.Block();
  ASSERT_EQ(s.GetBinauralSends().count(0), 1u);
  ASSERT_EQ(s.GetClusterSends().count(4), 1u);

  // Image 0 (binaural) and image 2 (grouped) go.
  e.BeginBlock();
  s.images = {MakeImage(1, 0.01f)};
  e.Plan();
  EXPECT_EQ(e.comptroller.GetImageReferences().size(), 1u);
  EXPECT_EQ(e.Ref(1, 0), nullptr);
  EXPECT_EQ(e.Ref(1, 2), nullptr);
  EXPECT_EQ(s.GetBinauralSends().count(0), 0u);
  for (const SendCommand& c : e.send_commands) {
    if (c.type <= SendCommand::kSendBasic) {
      EXPECT_EQ(c.image_id, 1u);
    }
  }
  // Image 1 is now the only one and is rendered on its own; its cluster
  // entry fades out, image 2's entry is gone.
  EXPECT_EQ(e.Ref(1, 1)->status, Ref::kStatusBinaural);
  const auto& mixes = s.GetClusterSends().at(4).GetMixes();
  for (const auto& [delay, mix] : mixes) EXPECT_EQ(mix.images.count(2), 0u);
}

TEST(PlannerTracking, RemovedSourceDropsItsReferencesAndCommands) {
  Engine e;
  e.Add(1).images = {MakeImage(0, 0.002f)};
  e.Add(2).images = {MakeImage(0, 0.003f), MakeImage(5, 0.004f)};
  e.Block();
  EXPECT_EQ(e.comptroller.GetImageReferences().size(), 3u);
  e.Remove(2);
  e.Block();
  ASSERT_EQ(e.comptroller.GetImageReferences().size(), 1u);
  EXPECT_EQ(e.comptroller.GetImageReferences()[0].source_id, 1u);
  for (const SendCommand& c : e.send_commands) EXPECT_EQ(c.source_id, 1u);
}

// A source whose images were emptied between blocks (a change of acoustic
// scene) starts its images afresh: new references, new sends.
TEST(PlannerTracking, ImagesUnknownToThePreviousListStartAfresh) {
  Engine e;
  PointSource& s = e.Add(1);
  s.images = {MakeImage(0, 0.002f), MakeImage(1, 0.003f)};
  e.Block();
  e.Block();
  s.images.clear();
  e.BeginBlock();  // previous_images is now empty
  s.images = {MakeImage(1, 0.003f), MakeImage(0, 0.002f)};
  e.Plan();
  const auto& refs = e.comptroller.GetImageReferences();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].image_id, 1u);
  EXPECT_EQ(refs[1].image_id, 0u);
  for (const Ref& ref : refs) EXPECT_EQ(ref.send_state, Ref::kBinaural);
  EXPECT_EQ(s.GetBinauralSends().size(), 2u);
  EXPECT_EQ(e.send_commands.size(), 2u);
}

// An image that the previous list names but no reference tracks (the list
// was rebuilt without the planner running) is tracked and rendered.
TEST(PlannerTracking, KnownImageWithoutReferenceIsTracked) {
  Engine e;
  PointSource& s = e.Add(1);
  s.images = {MakeImage(0, 0.002f)};
  s.previous_images = s.images;
  e.Plan();
  ASSERT_NE(e.Ref(1, 0), nullptr);
  EXPECT_EQ(e.Ref(1, 0)->status, Ref::kStatusBinaural);
  EXPECT_EQ(e.CountSendCommands(SendCommand::kSendBinaural, 1, 0), 1u);
}

// --- Cluster delays that move --------------------------------------------------

// Where an image sits in a source's cluster sends: (cluster, delay, ramp).
struct Entry {
  uint64_t cluster_id;
  float delay;
  RampDirection ramp;
};
std::vector<Entry> EntriesOf(const PointSource& s, uint64_t image_id) {
  std::vector<Entry> entries;
  for (const auto& [cluster_id, send] : s.GetClusterSends()) {
    for (const auto& [delay, mix] : send.GetMixes()) {
      const auto it = mix.images.find(image_id);
      if (it != mix.images.end()) entries.push_back({cluster_id, delay, it->second.ramp});
    }
  }
  return entries;
}

// A moving cluster takes its mixes, and the images in them, to its new delay.
// An own-cluster image that was culled stays in its mix and moves with it;
// when the image goes, nothing of it may stay behind.
TEST(PlannerClusterMoves, CulledOwnClusterImageThatMovedLeavesNoTrace) {
  Engine e;
  PointSource& s = e.Add(1);
  s.images = {MakeImage(0, 0.002f), MakeImage(4, 0.02f, 11)};
  e.clusters = {MakeCluster(11, 0.01f, 0.02f)};
  e.Block();
  ASSERT_EQ(e.Ref(1, 4)->send_state, Ref::kOwnCluster);

  s.max_number_images = 1;
  e.clusters = {MakeCluster(11, 0.01f, 0.025f, 0.02f)};
  e.BeginBlock();
  s.images = {MakeImage(0, 0.002f), MakeImage(4, 0.025f, 11)};
  e.Plan();
  EXPECT_EQ(e.Ref(1, 4)->status, Ref::kStatusCulled);
  const std::vector<Entry> held = EntriesOf(s, 4);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].delay, 0.025f);
  e.Render();

  e.BeginBlock();
  s.images = {MakeImage(0, 0.002f)};
  e.Plan();
  EXPECT_TRUE(EntriesOf(s, 4).empty());
  EXPECT_EQ(s.GetClusterSends().count(11), 0u);
}

// A group whose mix sits at exactly the delay a cluster moves away from: the
// moved copy fades out while the image fades in where its group stays, and
// the block after that only one copy is left.
TEST(PlannerClusterMoves, GroupedImageIsNotLeftInAMovedMix) {
  Engine e;
  PointSource& s = e.Add(1);
  s.num_images_before_cluster = 0;
  s.images = {MakeImage(1, 0.03f)};
  s.images[0].settings.delay = 0.03f;
  e.clusters = {MakeCluster(11, 0.001f, 0.03f)};
  e.Block();
  ASSERT_EQ(e.Ref(1, 1)->grouped_cluster, (ClusterAssignment{11, 0.03f}));

  e.clusters = {MakeCluster(11, 0.001f, 0.035f, 0.03f)};
  e.Block();
  std::vector<Entry> entries = EntriesOf(s, 1);
  ASSERT_EQ(entries.size(), 2u);
  int in = 0, out = 0;
  for (const Entry& x : entries) {
    if (x.delay == 0.03f) in += x.ramp == kFadeIn ? 1 : 0;
    if (x.delay == 0.035f) out += x.ramp == kFadeOut ? 1 : 0;
  }
  EXPECT_EQ(in, 1);
  EXPECT_EQ(out, 1);

  e.clusters = {MakeCluster(11, 0.001f, 0.035f, 0.035f)};
  e.Block();
  entries = EntriesOf(s, 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].delay, 0.03f);
  EXPECT_EQ(entries[0].ramp, kSteady);
}

// --- Cluster sends without images ----------------------------------------------

// An own-cluster image (state 4) that the planner then groups (status 3) stays
// in its own cluster, as no status leaves that state, yet is counted in the
// mix of the cluster its group chose. The mix configuration must not leave
// the source a send for that cluster holding no image: nothing would remove
// it, and it would cost a command every block. Its absence changes no
// sample: a send without images renders nothing.
TEST(PlannerClusterSends, NoSendWithoutImagesIsKept) {
  Engine grouped;
  Engine own;  // the image keeps its own cluster throughout
  for (Engine* e : {&grouped, &own}) {
    PointSource& s = e->Add(1);
    s.num_images_before_cluster = 1;
    s.images = {MakeImage(0, 0.002f), MakeImage(4, 0.02f, 11)};
    e->clusters = {MakeCluster(11, 0.01f, 0.02f), MakeCluster(12, 0.005f, 0.03f)};
  }
  PointSource& s = grouped.Source(1);
  bool heard = false;
  for (int block = 0; block < 8; ++block) {
    SCOPED_TRACE(block);
    const std::vector<float> input = Signal(40 + block);
    for (Engine* e : {&grouped, &own}) {
      e->BeginBlock();
      e->Input(input.data());
      e->Plan();
    }
    if (block == 1) s.images[1].cluster_id = 0;  // from the next block on the image is grouped
    if (block >= 2) {
      const Ref* ref = grouped.Ref(1, 4);
      ASSERT_NE(ref, nullptr);
      EXPECT_EQ(ref->status, Ref::kStatusGroupedCluster);
      EXPECT_EQ(ref->send_state, Ref::kOwnCluster);
      EXPECT_EQ(ref->grouped_cluster.cluster_id, 12u) << "the smallest spread: the group spans no delay";
      EXPECT_EQ(s.GetClusterSends().count(12), 0u) << "no send holding no image";
      EXPECT_EQ(grouped.CountSendCommands(SendCommand::kSendCluster, 1, 12), 0u);
    }
    EXPECT_EQ(s.GetClusterSends().count(11), 1u);
    EXPECT_EQ(grouped.CountSendCommands(SendCommand::kSendCluster, 1, 11), 1u);
    grouped.Render();
    own.Render();
    for (size_t i = 0; i < grouped.out.size(); ++i) {
      ASSERT_EQ(grouped.out[i], own.out[i]) << "sample " << i;
      heard = heard || grouped.out[i] != 0.0f;
    }
  }
  EXPECT_TRUE(heard);
}

// --- Command order -----------------------------------------------------------

TEST(PlannerCommands, SendsAndUnitsComeInTheirOrder) {
  Engine e;
  PointSource& a = e.Add(4);
  a.images = {MakeImage(0, 0.002f), MakeImage(1, 0.03f, 7)};
  a.reverb_send_settings = {{2, {0.5f, 1, 1, 1}}, {1, {0.4f, 1, 1, 1}}};
  PointSource& b = e.Add(2);
  b.binaural_resolution = false;
  b.images = {MakeImage(0, 0.003f), MakeImage(5, 0.01f, 3), MakeImage(6, 0.03f, 7)};
  e.clusters = {MakeCluster(7, 0.01f, 0.03f), MakeCluster(3, 0.02f, 0.01f)};
  e.reverbs = {MakeReverb(2), MakeReverb(1)};
  e.Block();

  using S = SendCommand;
  struct Expected {
    uint32_t type;
    uint64_t source;
    uint64_t key;
  };
  auto check = [&](const std::vector<Expected>& expected) {
    ASSERT_EQ(e.send_commands.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      const S& c = e.send_commands[k];
      EXPECT_EQ(c.type, expected[k].type) << k;
      EXPECT_EQ(c.source_id, expected[k].source) << k;
      const uint64_t key = c.type <= S::kSendBasic     ? c.image_id
                           : c.type == S::kSendCluster ? c.cluster_id
                                                       : c.reverb_id;
      EXPECT_EQ(key, expected[k].key) << k;
    }
  };
  check({{S::kSendBasic, 2, 0},
         {S::kSendBinaural, 4, 0},
         {S::kSendCluster, 2, 3},
         {S::kSendCluster, 2, 7},
         {S::kSendCluster, 4, 7},
         {S::kSendReverb, 4, 2},
         {S::kSendReverb, 4, 1}});
  ASSERT_EQ(e.unit_commands.size(), 4u);
  EXPECT_EQ(e.unit_commands[0].type, UnitCommand::kUnitCluster);
  EXPECT_EQ(e.unit_commands[0].cluster_id, 3u);
  EXPECT_EQ(e.unit_commands[1].cluster_id, 7u);
  EXPECT_EQ(e.unit_commands[2].type, UnitCommand::kUnitReverb);
  EXPECT_EQ(e.unit_commands[2].reverb_id, 1u);
  EXPECT_EQ(e.unit_commands[3].reverb_id, 2u);

  // Source 2 switches to binaural rendering: one block of crossfade, basic
  // command before binaural; an image new to source 2 comes last among the
  // per-image commands, after source 4's.
  b.binaural_resolution = true;
  e.BeginBlock();
  b.images.push_back(MakeImage(9, 0.004f));
  e.Plan();
  check({{S::kSendBasic, 2, 0},
         {S::kSendBinaural, 2, 0},
         {S::kSendBinaural, 4, 0},
         {S::kSendBinaural, 2, 9},
         {S::kSendCluster, 2, 3},
         {S::kSendCluster, 2, 7},
         {S::kSendCluster, 4, 7},
         {S::kSendReverb, 4, 2},
         {S::kSendReverb, 4, 1}});
}

// --- Pools ---------------------------------------------------------------------

TEST(ResourcePool, LendsLastGivenBackFirstAndResetsWhatComesBack) {
  ResourcePool<ClusterUnit> pool(2);
  ClusterUnit* a = nullptr;
  ClusterUnit* b = nullptr;
  pool.AllocResource(&a);
  pool.AllocResource(&b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.GetAvailableCount(), 0u);

  // A unit that ran a block has running delays; given back, it is reset.
  BusPool buses(kFrames);
  kivtest::BasicArrayRecorder array;
  a->SetDuration(0.02f);
  a->ProcessOutput(&buses, &array);
  ASSERT_TRUE(a->GetTap(0).IsRunning());
  ClusterUnit* const first = a;
  ClusterUnit* const second = b;
  pool.FreeResource(&a);
  pool.FreeResource(&b);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(first->GetTap(0).IsRunning());
  pool.FreeResource(&a);  // empty slot: ignored
  EXPECT_EQ(pool.GetAvailableCount(), 2u);

  ClusterUnit* c = nullptr;
  pool.AllocResource(&c);
  EXPECT_EQ(c, second);
  pool.FreeResource(&c);
}

TEST(ResourcePool, LendingIntoAnOccupiedSlotLosesNoUnit) {
  LogCapture log;
  ResourcePool<ReverbUnit> pool(1);
  ReverbUnit* slot = nullptr;
  pool.AllocResource(&slot);
  ASSERT_NE(slot, nullptr);
  pool.AllocResource(&slot);
  EXPECT_EQ(log.Count("ResourcePool: Alloc Resource passed non-null pointer, potential memory leak"), 1u);
  EXPECT_NE(slot, nullptr);
  // The unit the slot held went back into the pool and was lent again.
  EXPECT_EQ(pool.GetBuiltCount(), 1u);
  EXPECT_EQ(pool.GetAvailableCount(), 0u);
  pool.FreeResource(&slot);
  EXPECT_EQ(pool.GetAvailableCount(), 1u);
}

TEST(PlannerPools, SeventhClusterIsBuiltOnTheSpotAndStays) {
  LogCapture log;
  Engine e;
  EXPECT_EQ(log.Count("ResourcePool: Creating Initial Resource for Pool"), 8u);
  for (uint64_t id = 1; id <= 7; ++id) e.clusters.push_back(MakeCluster(id, 0.01f * float(id)));
  e.Block();
  EXPECT_EQ(log.Count("ResourcePool: Creating Resource on the spot"), 1u);
  EXPECT_EQ(log.Count("ResourcePool: Allocating pre-instantiated Resource"), 6u);
  ASSERT_EQ(e.cluster_units.size(), 7u);
  std::set<const ClusterUnit*> distinct;
  for (const auto& [id, unit] : e.cluster_units) distinct.insert(unit);
  EXPECT_EQ(distinct.size(), 7u);
  EXPECT_EQ(e.unit_commands.size(), 7u);
  float duration = 0.0f;
  e.cluster_units.at(3)->GetDuration(&duration);
  EXPECT_EQ(duration, 0.03f);

  e.clusters.clear();
  e.Block();
  EXPECT_TRUE(e.cluster_units.empty());
  EXPECT_EQ(e.comptroller.GetClusterPool().GetAvailableCount(), 7u);

  for (uint64_t id = 11; id <= 17; ++id) e.clusters.push_back(MakeCluster(id, 0.01f));
  e.Block();
  EXPECT_EQ(log.Count("ResourcePool: Creating Resource on the spot"), 1u);
  EXPECT_EQ(e.comptroller.GetClusterPool().GetBuiltCount(), 7u);
}

TEST(PlannerPools, ThirdReverbIsBuiltOnTheSpotAndQuietUnitsReturn) {
  LogCapture log;
  Engine e;
  e.reverbs = {MakeReverb(1), MakeReverb(2), MakeReverb(3)};
  e.Block();
  EXPECT_EQ(log.Count("ResourcePool: Creating Resource on the spot"), 1u);
  EXPECT_EQ(e.reverb_units.size(), 3u);
  EXPECT_EQ(e.unit_commands.size(), 3u);
  e.reverbs.clear();
  e.Block();
  // Never fed, so quiet at once: all three go back.
  EXPECT_TRUE(e.reverb_units.empty());
  EXPECT_TRUE(e.unit_commands.empty());
  EXPECT_EQ(e.comptroller.GetReverbPool().GetAvailableCount(), 3u);
  EXPECT_EQ(e.comptroller.GetReverbPool().GetBuiltCount(), 3u);
}

// A reverb that is no longer requested keeps its unit and its unit command
// for as long as its tail sounds; in the block in which the unit is quiet it
// goes back to the pool and every source forgets its send.
TEST(PlannerReverbs, UnitIsRetiredOnlyOnceQuiet) {
  ScopedFlushDenormals flush;
  Engine e;
  PointSource& s = e.Add(1);
  s.images = {MakeImage(0, 0.002f)};
  s.reverb_send_settings = {{1, {0.5f, 1, 1, 1}}};
  e.reverbs = {MakeReverb(1, 0.2f)};
  const std::vector<float> noise = Signal(5);
  for (int b = 0; b < 20; ++b) e.Block(noise.data());
  ReverbUnit* unit = e.reverb_units.at(1);
  ASSERT_FALSE(unit->IsQuiet());

  e.reverbs.clear();
  int loud_blocks = 0;
  int retired_at = -1;
  for (int b = 0; b < 1000 && retired_at < 0; ++b) {
    const bool quiet = unit->IsQuiet();
    e.BeginBlock();
    s.WriteZeros(kFrames);  // the engine pads a source without input
    e.Plan();
    if (e.reverb_units.count(1) == 0) {
      retired_at = b;
      EXPECT_TRUE(quiet) << "retired while sounding";
      EXPECT_EQ(s.GetReverbSends().count(1), 0u);
      EXPECT_EQ(e.CountSendCommands(SendCommand::kSendReverb, 1, 1), 0u);
      EXPECT_TRUE(e.unit_commands.empty());
      EXPECT_EQ(e.comptroller.GetReverbPool().GetAvailableCount(), Comptroller::kInitialReverbUnits);
      EXPECT_EQ(e.comptroller.GetReverbPool().PeekNext(), unit);
    } else {
      EXPECT_FALSE(quiet) << "a quiet, unrequested unit stayed";
      ++loud_blocks;
      ASSERT_EQ(e.unit_commands.size(), 1u);
      EXPECT_EQ(e.unit_commands[0].type, UnitCommand::kUnitReverb);
      EXPECT_EQ(e.CountSendCommands(SendCommand::kSendReverb, 1, 1), 1u);
    }
    e.Render();
  }
  ASSERT_GE(retired_at, 0);
  // The tail outlived the request by many blocks (0.4 s for 60 dB).
  EXPECT_GT(loud_blocks, 20);
}

// Unit 2 is fed only by unit 1's crossfeed, at a level that keeps its output
// far below the quiet threshold. A crossfeed delivered in one block is unit
// 2's input in the next, so when unit 2 stops being requested it still holds
// that bus; retiring it gives the bus back to the bus pool.
TEST(PlannerReverbs, RetiredUnitGivesBackTheBusesItHolds) {
  ScopedFlushDenormals flush;
  Engine e;
  PointSource& s = e.Add(1);
  s.reverb_send_settings = {{1, {0.5f, 1, 1, 1}}};
  SpatialReverbSettings feeding = MakeReverb(1);
  feeding.crossfeeds.push_back({2, {1.0e-6f, 1, 1, 1}, 0.001f});
  e.reverbs = {feeding, MakeReverb(2)};
  const std::vector<float> noise = Signal(9);
  for (int b = 0; b < 4; ++b) e.Block(noise.data());
  ReverbUnit* fed = e.reverb_units.at(2);
  ASSERT_EQ(kivtest::HeldBuses(*fed), 1u);
  ASSERT_TRUE(fed->IsQuiet());

  e.reverbs = {feeding};
  const size_t free_before = e.renderer.GetBusPool().GetFreeBusCount();
  e.BeginBlock();
  e.Input(noise.data());
  e.Plan();
  ASSERT_EQ(e.reverb_units.count(2), 0u);
  EXPECT_EQ(kivtest::HeldBuses(*fed), 0u);
  EXPECT_EQ(e.renderer.GetBusPool().GetFreeBusCount(), free_before + 1);
  // Unit 1 goes on feeding a partner that no longer exists: skipped.
  e.Render();
  e.Block(noise.data());
  EXPECT_EQ(kivtest::HeldBuses(*fed), 0u);
}

TEST(PlannerReverbs, RequestedUnitsTakeTheLowEndCoherenceOfTheBlock) {
  Engine e;
  e.reverbs = {MakeReverb(1)};
  e.Block();
  const ReverbUnit* unit = e.reverb_units.at(1);
  EXPECT_TRUE(unit->GetLowEndEnable());
  EXPECT_TRUE(unit->GetLowEndFilter());
  EXPECT_EQ(unit->GetLowEndMix(), 1.0f);
  EXPECT_EQ(e.comptroller.SetReverbLowEndCoherence(false, true, 0.25f, 300.0f), QNResult_Ok);
  EXPECT_TRUE(unit->GetLowEndEnable());  // not before the next block
  e.Block();
  EXPECT_FALSE(unit->GetLowEndEnable());
  EXPECT_TRUE(unit->GetLowEndFilter());
  EXPECT_EQ(unit->GetLowEndMix(), 0.25f);
  const Comptroller::LowEndCoherence c = e.comptroller.GetReverbLowEndCoherence();
  EXPECT_EQ(c.frequency, 300.0f);
}

TEST(PlannerReverbs, NonFiniteCoherenceMixIsRefused) {
  LogCapture log;
  ScopedFlushDenormals flush;
  Engine e;
  e.Add(1).reverb_send_settings = {{1, {0.5f, 1, 1, 1}}};
  e.reverbs = {MakeReverb(1)};
  ASSERT_EQ(e.comptroller.SetReverbLowEndCoherence(true, false, 0.5f, 400.0f), QNResult_Ok);
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    EXPECT_EQ(e.comptroller.SetReverbLowEndCoherence(false, true, bad, 300.0f), QNResult_InvalidParam);
  }
  EXPECT_EQ(log.Count("Invalid param in Ondrel::KIV3::Comptroller::SetReverbLowEndCoherence(): mix=nan"), 1u);
  const Comptroller::LowEndCoherence c = e.comptroller.GetReverbLowEndCoherence();
  EXPECT_TRUE(c.enable);
  EXPECT_FALSE(c.filter);
  EXPECT_EQ(c.mix, 0.5f);
  EXPECT_EQ(c.frequency, 400.0f);
  const std::vector<float> noise = Signal(3);
  for (int b = 0; b < 12; ++b) {
    e.Block(noise.data());
    for (float v : e.out) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_EQ(e.reverb_units.at(1)->GetLowEndMix(), 0.5f);
}

// The planner hands each requested unit its own copy of the settings, copied
// into the unit's stored record: the unit ends as Update would leave it.
TEST(PlannerReverbs, UnitsGetTheirOwnCopyOfTheSettings) {
  SpatialReverbSettings settings = MakeReverb(4, 0.9f);
  settings.properties.preDelay = 0.05f;
  settings.crossfeeds = {{5, {0.5f, 1, 1, 1}, 0.002f}, {6, {0.25f, 1, 1, 1}, 0.003f}};
  settings.output_mixes[3] = MultibandLevel{0.5f, 1.0f, 0.9f, 0.8f};
  ReverbUnit by_value, by_copy;
  by_value.Update(settings, false);
  by_copy.UpdateFrom(settings, false);
  by_copy.UpdateFrom(settings, false);
  settings.crossfeeds.clear();  // the caller's list is its own
  EXPECT_EQ(by_copy.GetSettings().crossfeeds.size(), 2u);
  EXPECT_EQ(by_copy.GetSettings().properties.preDelay, 0.05f);
  EXPECT_EQ(by_copy.GetSettings().output_mixes[3].gain, 0.5f);
  EXPECT_EQ(by_copy.GetReverbSendDelayTime(), by_value.GetReverbSendDelayTime());
  EXPECT_EQ(by_copy.GetCrossfeedSends().size(), 2u);
  EXPECT_EQ(by_copy.GetCrossfeedSends().at(6).GetDelay(), 0.003f);
  EXPECT_EQ(by_copy.GetProcessor().GetDecayTime(), by_value.GetProcessor().GetDecayTime());
  EXPECT_TRUE(by_copy.IsCurrent());
}

TEST(PlannerReverbs, CalculationLimitsAreSetForEveryRequestedReverb) {
  ClusterUnitMap clusters;
  ReverbUnitMap reverbs;
  Comptroller comptroller(clusters, reverbs);
  std::vector<SpatialReverbSettings> requested = {MakeReverb(1), MakeReverb(2)};
  EXPECT_EQ(comptroller.GenerateCalculationLimits(requested), QNResult_Ok);
  for (const SpatialReverbSettings& r : requested) EXPECT_EQ(r.limits_flag, 1u);
}

// The four coherence values reach the planner together, while another thread
// keeps changing them: the getter always sees one whole record, and so does
// every requested unit (mix i % 1000 with enable and filter set for odd i).
TEST(PlannerCoherenceConcurrency, ValuesArePublishedWhole) {
  ClusterUnitMap clusters;
  ReverbUnitMap reverbs;
  PointSourceSlots sources;
  PointSourceIdMap ids;
  SendCommandList sends;
  UnitCommandList units;
  std::vector<SpatialReverbSettings> requested = {MakeReverb(1)};
  {
    Comptroller comptroller(clusters, reverbs);
    comptroller.SetReverbLowEndCoherence(false, false, 0.0f, 100.0f);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (uint32_t i = 0; !stop.load(); ++i) {
        const bool odd = (i & 1u) != 0;
        const float m = float(i % 1000);
        comptroller.SetReverbLowEndCoherence(odd, odd, m, 100.0f + m);
      }
    });
    for (int k = 0; k < 20000; ++k) {
      const Comptroller::LowEndCoherence c = comptroller.GetReverbLowEndCoherence();
      ASSERT_EQ(c.enable, c.filter);
      ASSERT_EQ(c.frequency, 100.0f + c.mix);
      ASSERT_EQ(c.enable, (int(c.mix) % 2) == 1);
      comptroller.PrepareForSpatialRender({}, requested, ids, sources, sends, units);
      const ReverbUnit* unit = reverbs.at(1);
      ASSERT_EQ(unit->GetLowEndEnable(), unit->GetLowEndFilter());
      // The planner's first look may fall back to the defaults (mix 1, set).
      ASSERT_EQ(unit->GetLowEndEnable(), (int(unit->GetLowEndMix()) % 2) == 1);
    }
    stop.store(true);
    writer.join();
  }
  for (auto& [id, unit] : reverbs) delete unit;
}

}  // namespace
