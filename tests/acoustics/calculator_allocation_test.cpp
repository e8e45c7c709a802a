// The calculator's per-block calls run on the rendering thread and must not
// allocate once their lists have grown. This program's global operator new
// counts the allocations of the thread that asks for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "acoustic_model_test_util.h"
#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "support/allocation_counter.h"


namespace {
using namespace Ondrel::KIV3;
using kiv_test::ApplyMap;
using kiv_test::TaggedVoxel;

using kiv_test::AllocationCounter;

// Members are constructed in the order they are declared, so config has to stay above modeler and
// calculator, whose initializers read it.
struct Engine {
  explicit Engine(FeatureConfiguration c) : config(c) {}
  FeatureConfiguration config;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  // These lists live as long as the engine so that each block refills storage grown in earlier
  // ones; lists local to Block would allocate every time.
  std::vector<SpatialClusterSettings> clusters;
  std::vector<SpatialReverbSettings> reverbs;
  uint64_t scene = 0;

  // What the engine asks of the calculator in one block, with one source in
  // the scene reading its model and dispersion state.
  void Block(int i) {
    // x runs from -3 to 3 and repeats every seven blocks, so the listener moves in each block: i =
    // 10 gives x = 0, i = 11 gives x = 1 and z = 0.5.
    const float x = static_cast<float>(i % 7) - 3.0f;
    ASSERT_EQ(calculator.SetHeadpose({{0, 0, 0, 1}, {x, 1.6f, 0.5f * x}}), QNResult_Ok);
    ASSERT_EQ(calculator.UpdateAcousticModels(), QNResult_Ok);
    ASSERT_EQ(calculator.GetRequestedClustersAndReverbs(&clusters, &reverbs), QNResult_Ok);
    ASSERT_EQ(calculator.CalculateReverbOutputMixes(&reverbs), QNResult_Ok);
    AcousticModelPtr model;
    ASSERT_EQ(calculator.GetAcousticModel(scene, &model), QNResult_Ok);
    volatile float sink = calculator.GetDispersionLevel(scene).gain +
                          calculator.GetDispersionCluster(scene, 1).second +
                          static_cast<float>(calculator.GetReverbId(scene, kNullDiffusionZoneID));
    (void)sink;
    calculator.MarkSceneUsed(scene);
  }
};

// Takes an engine whose map is already set up, creates its scene and runs blocks 0 to 2 to grow
// the lists before counting. A failed ASSERT returns only from this helper or from Block, not from
// the calling test.
void ExpectNoAllocationAfterWarmUp(Engine& engine) {
  {
    AllocationCounter probe;
    // Calls the operator directly, because a compiler may leave out the allocation of a
    // new-expression whose result is unused. Without this probe, a counter that was never hooked
    // in would also report 0 below.
    void* p = ::operator new(16);
    ::operator delete(p);
    ASSERT_EQ(probe.Count(), 1) << "the counting operator new is not in use";
  }
  ASSERT_EQ(engine.modeler.CreateAcousticScene(&engine.scene), QNResult_Ok);
  for (int i = 0; i < 3; ++i) engine.Block(i);
  ASSERT_FALSE(engine.reverbs.empty());
  AllocationCounter counter;
  // The 37 counted blocks cover all seven head positions, four of which the warm-up did not visit.
  for (int i = 3; i < 40; ++i) engine.Block(i);
  EXPECT_EQ(counter.Count(), 0);
}

TEST(CalculatorRenderPathAllocation, ShippedConfigurationWithoutMap) {
  Engine engine(FeatureConfiguration{1, 1, 1, 8});
  ExpectNoAllocationAfterWarmUp(engine);
}

TEST(CalculatorRenderPathAllocation, ListenerBlendOverManyVoxels) {
  for (uint32_t flags : {8u, 0u}) {
    Engine engine(FeatureConfiguration{1, 1, 1, flags});
    std::vector<MapVoxel> voxels;
    for (int i = 0; i < 64; ++i) {
      // An 8 by 8 grid in the plane y = 0: the remainder gives x and the integer division gives z,
      // so i = 10 lies at (-2, 0, -3). No two voxels have the same values.
      voxels.push_back(TaggedVoxel({static_cast<float>(i % 8) - 4.0f, 0.0f, static_cast<float>(i / 8) - 4.0f},
                                   0.1f + 0.01f * static_cast<float>(i), 0.5f + 0.05f * static_cast<float>(i)));
    }
    ApplyMap(engine.modeler, voxels);
    ASSERT_EQ(engine.modeler.SetAcousticSceneMapEnable(kDefaultSceneID, true), QNResult_Ok);
    ExpectNoAllocationAfterWarmUp(engine);
  }
}

// One moving point source as the engine runs it: the previous list copied
// from the current one, the images rebuilt, every leg answered, one ear
// obstructed by a body, the ear transmission slewing.
struct MovingSource {
  PointSourceProperties properties;
  SourceCalculationLimits limits;
  std::vector<PointSourceImage> images;
  std::vector<PointSourceImage> previous;
  std::vector<ReverbSendSettings> sends;
  uint64_t next_image_id = 1;

  // Expects Engine::Block to have run for the same i. The answers written at its end are read in
  // the next block through the previous list; in the first block that list is empty.
  void Block(AcousticCalculator& calculator, uint64_t scene, int i, bool samePreviousList) {
    const float t = 0.1f * static_cast<float>(i);
    properties.position = {3.0f * std::sin(t), 1.0f + 0.5f * std::cos(3.0f * t), -2.0f - std::cos(t)};
    properties.left_ear = Obstruction{0.5f + 0.25f * std::sin(t), {0.0f, 20.0f, 0.0f}};
    QNResult result;
    if (samePreviousList) {
      result = calculator.CalculatePointSource(scene, properties, limits, images, next_image_id, &next_image_id,
                                               &images, &sends);
    } else {
      // Copy assignment writes into the images already held, so their nested vectors keep their
      // storage and the copy stops allocating after the warm-up.
      previous = images;
      result = calculator.CalculatePointSource(scene, properties, limits, previous, next_image_id, &next_image_id,
                                               &images, &sends);
    }
    ASSERT_EQ(result, QNResult_Ok);
    for (PointSourceImage& image : images) {
      if (image.id == 0) continue;
      image.leg_obstructions.resize(image.legs.size(), Obstruction{1.0f, {0.0f, 0.0f, 0.0f}});
      for (size_t leg = 0; leg < image.leg_obstructions.size(); ++leg) {
        image.leg_obstructions[leg] = Obstruction{0.3f * static_cast<float>(leg), {0.0f, 20.0f, 0.0f}};
      }
    }
  }
};

TEST(CalculatorRenderPathAllocation, PointSourceImagesOfAMovingSource) {
  for (uint32_t mode : {1u, 2u, 0u}) {
    for (bool samePreviousList : {false, true}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + (samePreviousList ? ", previous list rebuilt in place" : ""));
      Engine engine(FeatureConfiguration{mode, 1, 1, 8});
      ASSERT_EQ(engine.modeler.CreateAcousticScene(&engine.scene), QNResult_Ok);
      ASSERT_EQ(engine.modeler.WithAcousticScene(engine.scene,
                                                 [](AcousticScene& s) {
                                                   AcousticBody wall;
                                                   wall.geometry.transform.position = {0.0f, 20.0f, 0.0f};
                                                   wall.transmissionActive = true;
                                                   wall.transmission = {0.3f, 0.5f, 0.4f, 0.2f};
                                                   // The keys carry the kind in their low three bits,
                                                   // as drawn identifiers do: 9 is 8 + 1 for a body, 10
                                                   // is 8 + 2 for a region.
                                                   s.bodies[9] = wall;
                                                   AcousticRegion region;
                                                   region.geometry.Dimensions = {50.0f, 50.0f, 50.0f};
                                                   region.reflectivityActive = true;
                                                   s.regions[10] = region;
                                                   s.changed = true;
                                                 }),
                QNResult_Ok);
      // At rate 5 a tenth of a gain step still remains after 200 / 5 = 40 blocks, so the ear
      // transmission keeps slewing through the counted blocks.
      ASSERT_EQ(engine.calculator.InitializeSlewRate(5.0f), QNResult_Ok);
      MovingSource source;
      for (int i = 0; i < 3; ++i) {
        engine.Block(i);
        source.Block(engine.calculator, engine.scene, i, samePreviousList);
      }
      // The direct path plus six dispersion images in mode 1, plus four reflections in mode 2, and
      // alone in mode 0.
      ASSERT_EQ(source.images.size(), mode == 1 ? 7u : (mode == 2 ? 5u : 1u));
      AllocationCounter counter;
      for (int i = 3; i < 40; ++i) {
        engine.Block(i);
        source.Block(engine.calculator, engine.scene, i, samePreviousList);
      }
      EXPECT_EQ(counter.Count(), 0);
    }
  }
}

TEST(CalculatorRenderPathAllocation, TwoZoneLayoutWithCrossfeeds) {
  Engine engine(FeatureConfiguration{1, 3, 1, 8});
  ExpectNoAllocationAfterWarmUp(engine);
  // Read after the run has filled the list, these sizes show that the counted blocks handled a
  // nested crossfeed list as well.
  ASSERT_EQ(engine.reverbs.size(), 4u);
  EXPECT_EQ(engine.reverbs[0].crossfeeds.size(), 1u);
}

}  // namespace
