// After the first blocks, a point source's per-block work (input, send
// states, cluster delay moves, reverb send levels, and every send's block)
// allocates nothing. The test programs' counting operator new
// counts the allocations of the thread that asks for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "render/spatial_source.h"
#include "render/virtualizer.h"
#include "render_units_test_util.h"
#include "support/allocation_counter.h"


namespace {
using namespace Ondrel::KIV3;
using Ref = ImageReference;

constexpr uint32_t kFrames = 256;

using kiv_test::AllocationCounter;

// A basic array that takes nothing (the cluster units hand their buses back).
struct Releaser {
  void MixIntoBasicArrayBus(uint32_t, float, BusPool*, const std::vector<float>&) {}
};

// One source with its direct path rendered binaurally, six dispersion images
// in two clusters whose delays drift every block, and one reverb send, run
// as the planner and the output stage run it.
struct Scene {
  BusPool pool{kFrames};
  PointSource source{kFrames};
  Virtualizer array{kFrames};
  std::map<uint64_t, std::unique_ptr<ClusterUnit>> clusters;
  ReverbUnit reverb;
  Releaser releaser;
  std::vector<PointSourceImage> images;
  std::vector<Ref> refs;
  std::vector<float> input = kivtest::Noise(kFrames, 3);
  float cluster_delay[2] = {0.012f, 0.021f};
  uint64_t slice = 0;

  Scene() {
    clusters[1] = std::make_unique<ClusterUnit>();
    clusters[2] = std::make_unique<ClusterUnit>();
    images.resize(7);
    for (uint64_t i = 0; i < 7; ++i) {
      PointSourceImage& image = images[i];
      image.id = i;
      image.cluster_id = i == 0 ? 0 : 1 + (i - 1) / 3;
      image.settings.delay_left = 0.003f;
      image.settings.delay_right = 0.0027f;
      image.settings.delay = 0.0028f;
      image.settings.pan.direction = Vec3(0.3f * float(i) - 0.9f, 0.1f, -0.5f);
      image.settings.pan.level = MultibandLevel{0.3f, 1.0f, 0.8f, 0.5f};
      Ref ref;
      ref.image_id = i;
      refs.push_back(ref);
    }
    for (size_t i = 0; i < refs.size(); ++i) refs[i].image = &images[i];
  }

  void Block() {
    source.WriteInput(input.data(), kFrames, slice++);
    // Planner: the clusters' delays move, then every image steps.
    for (int c = 0; c < 2; ++c) {
      const float next = cluster_delay[c] + 0.00002f;
      source.UpdateClusterSendDelay(uint64_t(c + 1), cluster_delay[c], next);
      cluster_delay[c] = next;
    }
    bool binaural_flags[7] = {};
    for (size_t i = 0; i < refs.size(); ++i) {
      Ref& ref = refs[i];
      const PointSourceImage& image = images[i];
      if (image.cluster_id == 0) {
        ref.status = Ref::kStatusBinaural;
      } else {
        ref.status = Ref::kStatusOwnCluster;
        ref.cluster = ClusterAssignment{image.cluster_id, cluster_delay[image.cluster_id - 1]};
      }
      bool basic = false;
      source.UpdateImageSendState(ref, &binaural_flags[i], &basic);
    }
    for (int c = 0; c < 2; ++c) source.UpdateClusterMixConfig(uint64_t(c + 1), cluster_delay[c], kEightSpeakerSet);
    source.UpdateReverbSend(9, MultibandLevel{0.2f, 1.0f, 0.9f, 0.6f});
    // Output stage: the sends, then the units hand their inputs back.
    for (size_t i = 0; i < refs.size(); ++i) {
      if (binaural_flags[i]) source.ProcessBinauralSend(refs[i].image_id, &pool, &array);
    }
    for (const auto& [cluster_id, send] : source.GetClusterSends()) {
      source.ProcessClusterSend(cluster_id, &pool, clusters.at(cluster_id).get());
    }
    source.ProcessReverbSend(9, &pool, &reverb);
    for (auto& [id, unit] : clusters) unit->ProcessOutput(&pool, &releaser);
    reverb.ReleaseBuses(&pool);
  }
};

TEST(RenderSendsAllocation, SteadyBlocksAllocateNothing) {
  {
    AllocationCounter probe;
    void* p = ::operator new(16);
    ::operator delete(p);
    ASSERT_EQ(probe.Count(), 1) << "the counting operator new is not in use";
  }
  Scene scene;
  for (int b = 0; b < 4; ++b) scene.Block();
  ASSERT_EQ(scene.source.GetClusterSends().size(), 2u);
  ASSERT_EQ(scene.source.GetClusterSends().at(1).GetMixes().size(), 1u);
  const size_t warm_free = scene.pool.GetFreeBusCount();
  AllocationCounter counter;
  for (int b = 0; b < 32; ++b) scene.Block();
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(scene.pool.GetFreeBusCount(), warm_free);
}

}  // namespace
