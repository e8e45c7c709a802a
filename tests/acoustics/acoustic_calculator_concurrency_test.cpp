#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acoustic_model_test_util.h"
#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"

namespace {
using namespace Ondrel::KIV3;
using kiv_test::AllFinite;
using kiv_test::TaggedVoxel;

constexpr FeatureConfiguration kShipped{1, 1, 1, 8};

float DecayOfRound(int i) { return 0.5f + 0.001f * static_cast<float>(i); }

// A control thread keeps changing a scene while the rendering thread turns it
// into models. Whatever the interleaving, once the changes stop the next model
// update must bring the last value: a change that lands while a model is
// being built marks the scene again instead of being lost.
TEST(AcousticCalculatorConcurrency, ChangeMadeWhileAModelIsBuiltIsNotLost) {
  // Each trial gives the last change one chance to land inside a build.
  constexpr int kTrials = 25;
  constexpr int kRounds = 200;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const FeatureConfiguration config = kShipped;
    AcousticModeler modeler(config);
    AcousticCalculator calculator(modeler, config);
    uint64_t scene = 0;
    ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);
    // Many elements make each build take a while.
    ASSERT_EQ(modeler.WithAcousticScene(scene,
                                        [](AcousticScene& s) {
                                          for (uint64_t i = 1; i <= 3000; ++i) s.bodies[8 * i + 1] = AcousticBody{};
                                        }),
              QNResult_Ok);

    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread control([&] {
      for (int i = 0; i < kRounds; ++i) {
        const ReverbProperties r{{0.16f, 1, 1, 1}, 0.03f, DecayOfRound(i), 1.0f, 0.6f};
        if (modeler.SetAcousticSceneReverbDefault(scene, r) != QNResult_Ok) failed = true;
        std::this_thread::yield();
      }
      done = true;
    });
    std::thread render([&] {
      while (!done.load()) {
        if (calculator.UpdateAcousticModels() != QNResult_Ok) failed = true;
      }
    });
    control.join();
    render.join();
    ASSERT_FALSE(failed.load());

    ASSERT_EQ(calculator.UpdateAcousticModels(), QNResult_Ok);
    const AcousticModel* model = calculator.FindAcousticModel(scene);
    ASSERT_NE(model, nullptr);
    ASSERT_FLOAT_EQ(model->diffusionZones.at(0).reverb.decayTime, DecayOfRound(kRounds - 1));
    AcousticScene copy;
    ASSERT_EQ(modeler.CopyAcousticScene(scene, &copy), QNResult_Ok);
    EXPECT_FALSE(copy.changed);
  }
}

// The rendering thread runs its blocks while control threads move the head,
// change scenes and maps, and create and destroy scenes. ThreadSanitizer
// checks the sharing; the blocks check that nothing non-finite comes out.
TEST(AcousticCalculatorConcurrency, BlocksRunWhileHeadScenesAndMapChange) {
  const FeatureConfiguration config = kShipped;
  AcousticModeler modeler(config);
  AcousticCalculator calculator(modeler, config);
  uint64_t scene = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);

  constexpr int kRounds = 300;
  std::atomic<bool> failed{false};
  std::atomic<int> running{3};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {  // head pose, valid and invalid
    for (int i = 0; i < kRounds; ++i) {
      const float a = 0.01f * static_cast<float>(i);
      calculator.SetHeadpose({{0.0f, std::sin(a), 0.0f, std::cos(a)}, {std::sin(3 * a) * 4, 1.6f, -a}});
      calculator.SetHeadpose({{0.0f, 0.0f, 0.0f, 2.0f}, {0, 0, 0}});
      if (i % 50 == 0) calculator.DisableHeadposeAdjustment((i / 50) % 2 == 1);
      QNTransform pose{};
      if (calculator.GetHeadpose(&pose) != QNResult_Ok) failed = true;
    }
    --running;
  });
  threads.emplace_back([&] {  // scene values, the map switch, scenes coming and going
    for (int i = 0; i < kRounds; ++i) {
      const float k = static_cast<float>(i % 10);
      if (modeler.SetAcousticSceneReverbDefault(scene, {{0.1f + 0.01f * k, 1, 1, 1}, 0.03f, 0.5f + k, 1, 0.6f}) !=
          QNResult_Ok) {
        failed = true;
      }
      if (modeler.SetAcousticSceneMapEnable(scene, i % 3 != 0) != QNResult_Ok) failed = true;
      uint64_t extra = 0;
      if (modeler.CreateAcousticScene(&extra) != QNResult_Ok) failed = true;
      if (i % 2 == 0 && modeler.DestroyAcousticScene(extra) != QNResult_Ok) failed = true;
    }
    --running;
  });
  threads.emplace_back([&] {  // new acoustic maps
    for (int i = 0; i < kRounds; ++i) {
      AcousticMap map;
      for (int v = 0; v <= i % 6; ++v) {
        map.voxels.push_back(TaggedVoxel({static_cast<float>(v), 0, 0}, 0.1f * static_cast<float>(v + 1), 1.0f));
      }
      std::vector<unsigned char> bytes;
      EncodeAcousticMap(map, &bytes);
      if (modeler.SetAcousticMap(bytes) != QNResult_Ok) failed = true;
    }
    --running;
  });

  std::vector<SpatialClusterSettings> clusters;
  std::vector<SpatialReverbSettings> reverbs;
  int blocks = 0;
  while (running.load() > 0 || blocks < 10) {
    ++blocks;
    if (calculator.UpdateAcousticModels() != QNResult_Ok) failed = true;
    if (calculator.GetRequestedClustersAndReverbs(&clusters, &reverbs) != QNResult_Ok) failed = true;
    if (calculator.CalculateReverbOutputMixes(&reverbs) != QNResult_Ok) failed = true;
    calculator.MarkSceneUsed(scene);
    AmbisonicSourceProperties ambisonic;
    QNQuaternionf q{};
    if (calculator.CalculateAmbisonicSource(ambisonic, &q) != QNResult_Ok) failed = true;
    if (!std::isfinite(q.x) || !std::isfinite(q.w)) failed = true;

    for (const SpatialClusterSettings& c : clusters) {
      if (c.cluster_id == 0 || !std::isfinite(c.delay) || !(c.spread >= 0.0f)) failed = true;
    }
    std::set<uint64_t> ids;
    for (const SpatialReverbSettings& r : reverbs) {
      if (!ids.insert(r.reverb_id).second) failed = true;  // one entry per reverb
      if (!AllFinite(r.properties.gain) || !std::isfinite(r.properties.decayTime)) failed = true;
      for (const MultibandLevel& mix : r.output_mixes) {
        if (!AllFinite(mix)) failed = true;
      }
    }
    if (clusters.size() != 2 * reverbs.size()) failed = true;  // one zone or one blend per model
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
