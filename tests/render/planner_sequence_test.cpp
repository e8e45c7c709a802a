// Randomized block sequences through the planner, the image send state
// machine and the output stage, checked against an independent model.
//
// Sources come and go, images appear, move and vanish, planner settings
// change, clusters and reverbs are requested and dropped, scenes change. After
// every plan the model checks:
// - the references: the order of first appearance and the status and grouping
//   of every image, recomputed from the rules;
// - that every image is rendered exactly once: on one path at full level, or
//   across one crossfade (one path fading in, one fading out), or fading out
//   alone, or not at all; that the path at full level or fading in is the
//   path of its status; and that no send is left behind for an image or a
//   source that has gone;
// - the command lists: exactly one command for every binaural and basic send,
//   in reference order with basic first, then every cluster send, then the
//   reverb sends, and the unit commands in identifier order;
// - the pools: every unit is either lent or on its stack; a reverb unit goes
//   back only when it was neither requested nor sounding.
// Each block is then rendered; the output stays finite and under the ceiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/spatial_utilities.h"
#include "planner_test_util.h"
#include "render_units_test_util.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::Engine;
using kivtest::MakeImage;
using Ref = ImageReference;

constexpr uint32_t kFrames = Engine::kFrames;
// The ids must stay consecutive and ascending, because the sequence finds a cluster's script by
// subtracting the first id. None may be 0, which marks an image without a cluster of its own.
constexpr uint64_t kClusterIds[] = {11, 12, 13};
constexpr uint64_t kReverbIds[] = {1, 2};
// Images 0-3 are reflections, 4-7 dispersion images of a fixed cluster.
constexpr int kImagesPerSource = 8;
// Images 4, 5, 6 and 7 map to clusters 11, 12, 13 and 11, so images 4 and 7 share one cluster.
uint64_t OwnCluster(uint64_t image_id) { return image_id < 4 ? 0 : kClusterIds[(image_id - 4) % 3]; }

// --- The model ------------------------------------------------------------------

struct Entry {
  uint64_t source_id;
  uint64_t image_id;
  // Written only while the image is grouped and at least one cluster is requested. Otherwise the
  // assignment from an earlier block stays in place for as long as the entry is kept.
  ClusterAssignment grouped;
  uint32_t status = 0;
};

class Model {
 public:
  // The references after tracking: kept while the previous list names the
  // image, started afresh at the end otherwise, dropped when gone.
  void Track(Engine& e) {
    std::vector<Entry> next;
    for (const Entry& entry : entries_) {
      if (e.ids.count(entry.source_id) != 0) next.push_back(entry);
    }
    for (const auto& [id, slot] : e.ids) {
      const uint64_t source_id = id;  // clang 14 lambdas cannot capture a structured binding
      const PointSource& s = e.sources[slot];
      for (const PointSourceImage& image : s.images) {
        const bool known = std::any_of(s.previous_images.begin(), s.previous_images.end(),
                                       [&](const PointSourceImage& p) { return p.id == image.id; });
        auto it = std::find_if(next.begin(), next.end(), [&](const Entry& x) {
          return x.source_id == source_id && x.image_id == image.id;
        });
        if (it != next.end() && known) continue;
        if (it != next.end()) next.erase(it);
        next.push_back(Entry{source_id, image.id, ClusterAssignment{}});
      }
    }
    std::erase_if(next, [&](const Entry& x) { return FindImage(e, x) == nullptr; });
    entries_ = std::move(next);
  }

  // Statuses by the rules, then the groups' clusters.
  void Classify(Engine& e) {
    struct Counts {
      uint32_t rendered = 0, individual = 0;
      // The minimum starts at 0.1, so it never rises above that. A lone grouped image at 0.112
      // gives a minimum of 0.1 and a span of 0.012, while a lone one at 0.05 gives a span of 0.
      float min_delay = 0.1f, max_delay = 0.0f;
      bool grouped = false;
    };
    std::map<uint64_t, Counts> counts;
    // Earlier entries take the limits first. With a maximum of 3 and 1 image before clustering,
    // the order reflection, own cluster, reflection, reflection gives individual, own cluster,
    // grouped, culled.
    for (Entry& x : entries_) {
      const PointSource& s = e.Source(x.source_id);
      const PointSourceImage& image = *FindImage(e, x);
      Counts& c = counts[x.source_id];
      const float delay = image.settings.delay;
      // Tested first, so the limit also culls images with their own cluster. A culled image adds
      // to no count, and a maximum of 0 culls the whole source.
      if (c.rendered >= s.max_number_images) {
        x.status = Ref::kStatusCulled;
      } else if (image.cluster_id != 0) {
        // Uses up the overall limit but not the individual one, so dispersion images do not push
        // reflections into a group.
        x.status = Ref::kStatusOwnCluster;
        ++c.rendered;
      } else if (c.individual >= s.num_images_before_cluster) {
        x.status = Ref::kStatusGroupedCluster;
        c.grouped = true;
        c.min_delay = std::min(c.min_delay, delay);
        c.max_delay = std::max(c.max_delay, delay);
        ++c.rendered;
      } else {
        x.status = s.binaural_resolution ? Ref::kStatusBinaural : Ref::kStatusBasic;
        ++c.individual;
        ++c.rendered;
      }
    }
    // With no cluster requested there is nothing to choose from, and grouped entries keep their
    // last assignment, which CheckReferences still compares.
    if (e.clusters.empty()) return;
    std::map<float, uint64_t> by_spread;
    // Clusters with equal spread share one key and the last in the request list wins. This does
    // happen, since all three scripts start at a spread of 0.01.
    for (const SpatialClusterSettings& c : e.clusters) by_spread[c.spread] = c.cluster_id;
    for (Entry& x : entries_) {
      if (x.status != Ref::kStatusGroupedCluster) continue;
      const Counts& c = counts[x.source_id];
      const float span = c.max_delay - c.min_delay;
      // Takes the widest spread that fits within the span, or the narrowest if none fits. For
      // spreads 0.01, 0.04 and 0.07, a span of 0.05 picks 0.04 and a span of 0.005 picks 0.01.
      uint64_t chosen = by_spread.begin()->second;
      for (const auto& [spread, id] : by_spread) {
        if (spread <= span) chosen = id;
      }
      // All grouped images of a source get the same cluster and the same delay, that of the
      // earliest one, capped at 0.1.
      x.grouped = ClusterAssignment{chosen, c.min_delay};
    }
  }

  const std::vector<Entry>& Entries() const { return entries_; }

  // Returns null when the source or the image is gone. The pointer leads into the source's image
  // vector, so it holds only until that vector is changed or replaced.
  static const PointSourceImage* FindImage(Engine& e, const Entry& x) {
    const auto it = e.ids.find(x.source_id);
    if (it == e.ids.end()) return nullptr;
    for (const PointSourceImage& image : e.sources[it->second].images) {
      if (image.id == x.image_id) return &image;
    }
    return nullptr;
  }

 private:
  std::vector<Entry> entries_;
};

// --- The checks -------------------------------------------------------------------

enum PathKind { kBinauralPath, kBasicPath, kClusterPath };

// One place an image is currently sent to. The cluster and delay in "at" are filled in for cluster
// paths only and stay at their defaults for the other two kinds.
struct Path {
  PathKind kind;
  ClusterAssignment at;
  RampDirection ramp;
};

std::vector<Path> PathsOf(const PointSource& s, uint64_t image_id) {
  std::vector<Path> paths;
  if (const auto it = s.GetBinauralSends().find(image_id); it != s.GetBinauralSends().end()) {
    paths.push_back({kBinauralPath, {}, it->second.GetRamp()});
  }
  if (const auto it = s.GetBasicSends().find(image_id); it != s.GetBasicSends().end()) {
    paths.push_back({kBasicPath, {}, it->second.GetRamp()});
  }
  // A cluster send holds one mix per delay, so an image moving between two delays of the same
  // cluster shows up as two paths, each with its own ramp.
  for (const auto& [cluster_id, send] : s.GetClusterSends()) {
    for (const auto& [delay, mix] : send.GetMixes()) {
      if (const auto it = mix.images.find(image_id); it != mix.images.end()) {
        paths.push_back({kClusterPath, {cluster_id, delay}, it->second.ramp});
      }
    }
  }
  return paths;
}

// Taken before planning, because the plan may hand a reverb unit back and drop it from the map,
// after which its state can no longer be asked for.
struct BlockRecord {
  std::set<uint64_t> reverbs_before;
  std::set<uint64_t> quiet_before;
};

void CheckReferences(Engine& e, const Model& model) {
  const auto& refs = e.comptroller.GetImageReferences();
  // Guards the indexing below, which compares both lists position by position.
  ASSERT_EQ(refs.size(), model.Entries().size());
  for (size_t k = 0; k < refs.size(); ++k) {
    const Entry& x = model.Entries()[k];
    const Ref& ref = refs[k];
    ASSERT_EQ(ref.source_id, x.source_id) << k;
    ASSERT_EQ(ref.image_id, x.image_id) << k;
    ASSERT_EQ(ref.status, x.status) << "source " << x.source_id << " image " << x.image_id;
    // Compares addresses, not contents: the reference has to point into the image vector of this
    // block, not at a copy or an older list.
    ASSERT_EQ(ref.image, Model::FindImage(e, x));
    if (x.status == Ref::kStatusGroupedCluster) {
      ASSERT_EQ(ref.grouped_cluster, x.grouped) << "source " << x.source_id << " image " << x.image_id;
    }
  }
}

void CheckRendering(Engine& e) {
  for (const Ref& ref : e.comptroller.GetImageReferences()) {
    const PointSource& s = e.Source(ref.source_id);
    const std::vector<Path> paths = PathsOf(s, ref.image_id);
    int steady = 0, in = 0, out = 0;
    const Path* arriving = nullptr;
    for (const Path& p : paths) {
      // The comma keeps both steps under the condition. The pointer leads into the local path list
      // and stays null when no path is steady or fading in.
      if (p.ramp == kSteady) ++steady, arriving = &p;
      if (p.ramp == kFadeIn) ++in, arriving = &p;
      if (p.ramp == kFadeOut) ++out;
      if (p.kind == kBinauralPath) {
        EXPECT_EQ(e.CountSendCommands(SendCommand::kSendBinaural, ref.source_id, ref.image_id), 1u);
      }
      if (p.kind == kBasicPath) {
        EXPECT_EQ(e.CountSendCommands(SendCommand::kSendBasic, ref.source_id, ref.image_id), 1u);
      }
      if (p.kind == kClusterPath) {
        // Cluster commands are counted by cluster, not by image, since one send carries all the
        // images of a source that go to that cluster.
        EXPECT_EQ(e.CountSendCommands(SendCommand::kSendCluster, ref.source_id, p.at.cluster_id), 1u);
      }
    }
    const int arriving_count = steady + in;
    SCOPED_TRACE(testing::Message() << "source " << ref.source_id << " image " << ref.image_id << " status "
                                    << ref.status << " state " << ref.send_state);
    // One path at full level, or one crossfade, or one fade to silence.
    ASSERT_LE(arriving_count, 1);
    ASSERT_LE(out, 1);
    // A steady path beside one fading out would exceed full level. A fade-out is allowed only
    // beside a fade-in or on its own; a fade-in on its own passes too.
    ASSERT_FALSE(steady == 1 && out == 1);
    if (ref.status == Ref::kStatusCulled) {
      // An image in its own cluster stays there at its last pan.
      if (ref.send_state == Ref::kOwnCluster) {
        ASSERT_EQ(steady, 1);
        ASSERT_EQ(arriving->kind, kClusterPath);
      } else {
        ASSERT_EQ(arriving_count, 0);
      }
      continue;
    }
    // Also guarantees that the arriving pointer is set before the switch reads it.
    ASSERT_EQ(arriving_count, 1);
    switch (ref.status) {
      case Ref::kStatusBinaural:
        ASSERT_EQ(arriving->kind, kBinauralPath);
        break;
      case Ref::kStatusBasic:
        ASSERT_EQ(arriving->kind, kBasicPath);
        break;
      case Ref::kStatusGroupedCluster:
        ASSERT_EQ(arriving->kind, kClusterPath);
        ASSERT_EQ(arriving->at, ref.grouped_cluster);
        break;
      case Ref::kStatusOwnCluster:
        ASSERT_EQ(arriving->kind, kClusterPath);
        // The delay is compared exactly, as it is the key of the mix. MakeImage adds no offset to
        // the delay of an image with its own cluster, so the value is the one the script passed
        // in.
        ASSERT_EQ(arriving->at, (ClusterAssignment{ref.image->cluster_id, ref.image->settings.delay}));
        break;
      default:
        FAIL();
    }
  }

  // Nothing is left behind for images that have gone.
  for (const auto& [source_id, slot] : e.ids) {
    const PointSource& s = e.sources[slot];
    std::set<uint64_t> present;
    for (const PointSourceImage& image : s.images) present.insert(image.id);
    for (const auto& [id, send] : s.GetBinauralSends()) EXPECT_EQ(present.count(id), 1u) << id;
    for (const auto& [id, send] : s.GetBasicSends()) EXPECT_EQ(present.count(id), 1u) << id;
    for (const auto& [cluster_id, send] : s.GetClusterSends()) {
      for (const auto& [delay, mix] : send.GetMixes()) {
        for (const auto& [id, image] : mix.images) EXPECT_EQ(present.count(id), 1u) << id;
      }
    }
  }
}

void CheckCommands(Engine& e, const BlockRecord& record) {
  const auto& refs = e.comptroller.GetImageReferences();
  auto ref_index = [&](const SendCommand& c) {
    for (size_t k = 0; k < refs.size(); ++k) {
      if (refs[k].source_id == c.source_id && refs[k].image_id == c.image_id) return k;
    }
    ADD_FAILURE() << "command for an untracked image";
    return refs.size();
  };
  size_t k = 0;
  size_t last_index = 0;
  uint32_t last_type = SendCommand::kSendBasic;
  // Relies on the enumerator order: the per-image types are those up to kSendBasic. The loop stops
  // at the first other type, and k then marks where the cluster and reverb commands begin.
  for (; k < e.send_commands.size() && e.send_commands[k].type <= SendCommand::kSendBasic; ++k) {
    const SendCommand& c = e.send_commands[k];
    const size_t index = ref_index(c);
    if (k > 0) {
      ASSERT_GE(index, last_index);
      // For one image: basic, then binaural.
      if (index == last_index) {
        // Two commands for one image occur when it has both a basic and a binaural send. A
        // repeated type or the reverse order fails.
        ASSERT_TRUE(last_type == SendCommand::kSendBasic && c.type == SendCommand::kSendBinaural);
      }
    }
    last_index = index;
    last_type = c.type;
  }
  std::vector<SendCommand> expected;
  // The cluster sends of all sources are listed before the first reverb send, hence two separate
  // loops over the sources.
  for (const auto& [source_id, slot] : e.ids) {
    for (const auto& [cluster_id, send] : e.sources[slot].GetClusterSends()) {
      SendCommand c;
      c.type = SendCommand::kSendCluster;
      c.source_id = source_id;
      c.cluster_id = cluster_id;
      expected.push_back(c);
    }
  }
  // Reverbs whose unit existed before the plan and is gone after it, meaning those handed back in
  // this very block.
  std::set<uint64_t> retired;
  for (uint64_t id : record.reverbs_before) {
    if (e.reverb_units.count(id) == 0) retired.insert(id);
  }
  for (const auto& [source_id, slot] : e.ids) {
    for (const ReverbSendSettings& send : e.sources[slot].reverb_send_settings) {
      // Only a reverb retired in this block loses its command. A stray send to a reverb that had
      // no unit beforehand is still expected to produce one.
      if (retired.count(send.reverb_id) != 0) continue;
      SendCommand c;
      c.type = SendCommand::kSendReverb;
      c.source_id = source_id;
      c.reverb_id = send.reverb_id;
      expected.push_back(c);
    }
    for (uint64_t id : retired) EXPECT_EQ(e.sources[slot].GetReverbSends().count(id), 0u);
  }
  // The exact count rejects surplus commands, including a per-image command that comes after the
  // first cluster or reverb command.
  ASSERT_EQ(e.send_commands.size() - k, expected.size());
  for (size_t j = 0; j < expected.size(); ++j) {
    const SendCommand& c = e.send_commands[k + j];
    EXPECT_EQ(c.type, expected[j].type);
    EXPECT_EQ(c.source_id, expected[j].source_id);
    EXPECT_EQ(c.cluster_id, expected[j].cluster_id);
    EXPECT_EQ(c.reverb_id, expected[j].reverb_id);
  }

  // Units: every requested cluster and no other; reverbs requested or still
  // sounding.
  std::set<uint64_t> requested_clusters, requested_reverbs;
  for (const auto& c : e.clusters) requested_clusters.insert(c.cluster_id);
  for (const auto& r : e.reverbs) requested_reverbs.insert(r.reverb_id);
  std::set<uint64_t> lent_clusters;
  for (const auto& [id, unit] : e.cluster_units) lent_clusters.insert(id);
  // Cluster units have no grace period: the lent set must equal the requested set at once, whereas
  // a reverb unit that was still sounding may outlive its request.
  EXPECT_EQ(lent_clusters, requested_clusters);
  for (uint64_t id : requested_reverbs) EXPECT_EQ(e.reverb_units.count(id), 1u);
  for (const auto& [id, unit] : e.reverb_units) {
    if (requested_reverbs.count(id) == 0) {
      // A unit without a request may remain only if it was sounding before the plan.
      EXPECT_EQ(record.quiet_before.count(id), 0u) << "quiet unit kept";
    }
  }
  for (uint64_t id : retired) {
    EXPECT_EQ(requested_reverbs.count(id), 0u);
    EXPECT_EQ(record.quiet_before.count(id), 1u) << "sounding unit retired";
  }
  size_t u = 0;
  ASSERT_EQ(e.unit_commands.size(), e.cluster_units.size() + e.reverb_units.size());
  for (const auto& [id, unit] : e.cluster_units) {
    EXPECT_EQ(e.unit_commands[u].type, UnitCommand::kUnitCluster);
    // The index advances in the second expectation, so both lines read the same command. It runs
    // on into the reverb loop, which puts cluster units first.
    EXPECT_EQ(e.unit_commands[u++].cluster_id, id);
  }
  for (const auto& [id, unit] : e.reverb_units) {
    EXPECT_EQ(e.unit_commands[u].type, UnitCommand::kUnitReverb);
    EXPECT_EQ(e.unit_commands[u++].reverb_id, id);
  }
  const auto& cp = e.comptroller.GetClusterPool();
  const auto& rp = e.comptroller.GetReverbPool();
  // A unit that was lost or handed back twice would upset this balance.
  EXPECT_EQ(cp.GetAvailableCount() + e.cluster_units.size(), cp.GetBuiltCount());
  EXPECT_EQ(rp.GetAvailableCount() + e.reverb_units.size(), rp.GetBuiltCount());
}

// --- The sequence ---------------------------------------------------------------

struct SourceScript {
  // The script outlives a scene change, which empties only the source's own list, so the same
  // images can return in the same block with no previous list behind them.
  bool present[kImagesPerSource] = {};
  float delay[kImagesPerSource] = {};
  float x[kImagesPerSource] = {};
  bool sends[2] = {true, false};
};

struct ClusterScript {
  bool requested = false;
  float delay = 0.02f;
  float previous = -1.0f;
  float spread = 0.01f;
};

class PlannerSequence : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PlannerSequence, EveryImageIsRenderedExactlyOncePerBlock) {
  ScopedFlushDenormals flush;
  // The seed fixes the whole run, so a failure can be repeated with the same standard library.
  // Adding, removing or reordering a draw changes everything after it.
  std::mt19937 rng(GetParam());
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto chance = [&](float p) { return unit(rng) < p; };
  auto pick = [&](std::initializer_list<uint32_t> values) {
    return *(values.begin() + std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng));
  };

  Engine e;
  Model model;
  std::map<uint64_t, SourceScript> scripts;
  ClusterScript clusters[3];
  bool reverb_requested[2] = {true, false};
  // Ids are never reused, although the engine does reuse slots. A new source therefore cannot
  // inherit entries from a removed one.
  uint64_t next_source = 1;
  const std::vector<float> noise = kivtest::Noise(kFrames * 8, GetParam(), 0.1f);

  auto add_source = [&] {
    const uint64_t id = next_source++;
    e.Add(id);
    SourceScript& script = scripts[id];
    for (int i = 0; i < kImagesPerSource; ++i) {
      script.present[i] = chance(0.6f);
      script.delay[i] = 0.002f + 0.08f * unit(rng);
      script.x[i] = unit(rng) * 2.0f - 1.0f;
    }
  };
  add_source();
  add_source();

  int rendered_blocks = 0;
  for (int block = 0; block < 400; ++block) {
    // Between blocks: sources come and go, scenes change.
    if (scripts.size() < 4 && chance(0.04f)) add_source();
    // At least one source always remains, and none is added once there are four.
    if (scripts.size() > 1 && chance(0.03f)) {
      auto it = scripts.begin();
      std::advance(it, std::uniform_int_distribution<size_t>(0, scripts.size() - 1)(rng));
      // Must come before the script is erased, since the id is read through the same iterator.
      e.Remove(it->first);
      scripts.erase(it);
    }
    for (auto& [id, script] : scripts) {
      PointSource& s = e.Source(id);
      if (chance(0.01f)) {
        // A new acoustic scene: the images are emptied, the cluster sends go.
        s.images.clear();
        // The keys are collected first so that the map is not changed while it is being walked.
        std::vector<uint64_t> keys;
        for (const auto& [cluster_id, send] : s.GetClusterSends()) keys.push_back(cluster_id);
        for (uint64_t cluster_id : keys) s.RemoveClusterSend(cluster_id);
      }
      if (chance(0.05f)) s.binaural_resolution = !s.binaural_resolution;
      // 1000 is far above the eight images of a source and so means no limit, while 0 culls them
      // all.
      if (chance(0.05f)) s.max_number_images = pick({1000, 0, 1, 2, 3, 5});
      if (chance(0.05f)) s.num_images_before_cluster = pick({1000, 0, 1, 2});
      if (chance(0.02f)) {
        s.cluster_mix_override = true;
        s.cluster_mix_config = chance(0.5f) ? kFullSpeakerSet : kEightSpeakerSet;
      }
      // Input, or the engine's padding.
      if (chance(0.9f)) {
        s.WriteInput(noise.data() + kFrames * size_t(block % 8), kFrames, e.slice);
      } else {
        s.WriteZeros(kFrames);
      }
    }

    // The calculator: requested clusters and reverbs, then every image.
    e.clusters.clear();
    for (int c = 0; c < 3; ++c) {
      ClusterScript& cs = clusters[c];
      if (chance(0.15f)) cs.requested = !cs.requested;
      if (!cs.requested) continue;
      // Saved before the delay moves, by at most 0.001 either way. After a pause this is the delay
      // of the last request, because an unrequested cluster stands still.
      cs.previous = cs.delay;
      cs.delay = std::clamp(cs.delay + (unit(rng) - 0.5f) * 0.002f, 0.005f, 0.09f);
      if (chance(0.2f)) cs.spread = 0.001f + 0.1f * unit(rng);
      e.clusters.push_back(kivtest::MakeCluster(kClusterIds[c], cs.spread, cs.delay, cs.previous));
    }
    // Shuffled so that the identifier order of the unit commands cannot simply come from the
    // request order.
    std::shuffle(e.clusters.begin(), e.clusters.end(), rng);
    e.reverbs.clear();
    for (int r = 0; r < 2; ++r) {
      if (chance(0.04f)) reverb_requested[r] = !reverb_requested[r];
      if (reverb_requested[r]) e.reverbs.push_back(kivtest::MakeReverb(kReverbIds[r], 0.1f));
    }

    // Has to come after the scene changes and before the new images are set. Later, it would copy
    // the new images as the previous ones and every image would look known.
    e.BeginBlock();
    for (auto& [id, script] : scripts) {
      PointSource& s = e.Source(id);
      std::vector<PointSourceImage> images;
      for (int i = 0; i < kImagesPerSource; ++i) {
        if (chance(0.1f)) script.present[i] = !script.present[i];
        if (!script.present[i]) continue;
        const uint64_t own = OwnCluster(uint64_t(i));
        if (own != 0) {
          // The cluster scripts must already be updated for this block. Cluster 12 gives index 1.
          const ClusterScript& cs = clusters[own - kClusterIds[0]];
          // The image follows its cluster while that is requested and otherwise keeps its last
          // delay.
          if (cs.requested) script.delay[i] = cs.delay;
        } else if (chance(0.3f)) {
          // Moves by at most 0.005. The upper bound of 0.12 lies above the model's starting
          // minimum of 0.1, so that cap gets exercised as well.
          script.delay[i] = std::clamp(script.delay[i] + (unit(rng) - 0.5f) * 0.01f, 0.001f, 0.12f);
        }
        images.push_back(MakeImage(uint64_t(i), script.delay[i], own, script.x[i]));
      }
      // Shuffled so that the references have to keep the order of first appearance, not the order
      // of the current list.
      std::shuffle(images.begin(), images.end(), rng);
      s.images = std::move(images);
      for (int r = 0; r < 2; ++r) {
        if (chance(0.1f)) script.sends[r] = !script.sends[r];
      }
      s.reverb_send_settings.clear();
      for (int r = 0; r < 2; ++r) {
        // Mostly sends to requested reverbs, now and then a stray one.
        if (script.sends[r] && (reverb_requested[r] || chance(0.05f))) {
          s.reverb_send_settings.push_back({kReverbIds[r], {0.3f, 1.0f, 0.8f, 0.6f}});
        }
      }
    }

    BlockRecord record;
    for (const auto& [id, u] : e.reverb_units) {
      record.reverbs_before.insert(id);
      if (u->IsQuiet()) record.quiet_before.insert(id);
    }
    // The model reads only the sources and the requested clusters, never the planner's output,
    // which keeps the comparison independent.
    model.Track(e);
    model.Classify(e);
    ASSERT_EQ(e.Plan(), QNResult_Ok);

    SCOPED_TRACE(testing::Message() << "block " << block);
    // A fatal assertion inside a helper returns from that helper alone. This wrapper ends the test
    // too, so later checks do not run on a broken state.
    ASSERT_NO_FATAL_FAILURE(CheckReferences(e, model));
    ASSERT_NO_FATAL_FAILURE(CheckRendering(e));
    ASSERT_NO_FATAL_FAILURE(CheckCommands(e, record));

    ASSERT_EQ(e.Render(), QNResult_Ok);
    for (float v : e.out) {
      ASSERT_TRUE(std::isfinite(v));
      // The small margin on top of the 0.98 ceiling allows for float rounding.
      ASSERT_LE(std::fabs(v), 0.98f + 1e-6f);
    }
    ++rendered_blocks;
  }
  EXPECT_EQ(rendered_blocks, 400);
}

// Each seed is a separate test with its own 400 blocks, 2400 in all, and also seeds the input
// noise.
INSTANTIATE_TEST_SUITE_P(Seeds, PlannerSequence, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
