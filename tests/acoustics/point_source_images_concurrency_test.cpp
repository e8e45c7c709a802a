#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"

namespace {
using namespace Ondrel::KIV3;

bool Finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Finite(const MultibandLevel& l) {
  return std::isfinite(l.gain) && std::isfinite(l.lf) && std::isfinite(l.mf) && std::isfinite(l.hf);
}

// The application moves the head between two places 10 m apart while the
// rendering thread rebuilds a source's images. Every image of one calculation
// must come from one head pose: the ears the legs start from and the
// direction the direct path is heard from belong together.
TEST(PointSourceImagesConcurrency, OneCalculationSeesOneHeadPose) {
  const FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler(config);
  AcousticCalculator calculator(modeler, config);
  uint64_t scene = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);
  ASSERT_EQ(calculator.UpdateAcousticModels(), QNResult_Ok);

  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; i < 20000; ++i) {
      const float x = (i % 2 == 0) ? 10.0f : 0.0f;
      calculator.SetHeadpose({{0, 0, 0, 1}, {x, 0, 0}});
    }
    done = true;
  });

  PointSourceProperties properties;
  properties.position = {0, 0, -2};
  properties.right_ear = Obstruction{0.5f, {0, 0, 0}};
  SourceCalculationLimits limits;
  std::vector<PointSourceImage> images, previous;
  std::vector<ReverbSendSettings> sends;
  uint64_t next = 1;
  std::vector<SpatialClusterSettings> clusters;
  std::vector<SpatialReverbSettings> reverbs;
  int blocks = 0, far = 0, near = 0;
  bool mixed = false, nonFinite = false;
  while (!done.load() || blocks < 10) {
    ++blocks;
    ASSERT_EQ(calculator.UpdateAcousticModels(), QNResult_Ok);
    ASSERT_EQ(calculator.GetRequestedClustersAndReverbs(&clusters, &reverbs), QNResult_Ok);
    previous = images;
    ASSERT_EQ(calculator.CalculatePointSource(scene, properties, limits, previous, next, &next, &images, &sends),
              QNResult_Ok);
    ASSERT_EQ(images.size(), 7u);
    const bool headFar = images[1].legs[0].from.x > 5.0f;
    (headFar ? far : near)++;
    const Vec3 heard = images[0].settings.pan.direction;
    // From 10 m to the right the source lies far to the left; from the
    // origin straight ahead.
    if (headFar ? !(heard.x < -0.9f) : !(std::fabs(heard.x) < 0.1f)) mixed = true;
    for (const PointSourceImage& image : images) {
      if (!Finite(image.settings.pan.direction) || !Finite(image.settings.pan_left.level)) nonFinite = true;
      for (const Ray& leg : image.legs) {
        if ((leg.from.x > 5.0f) != headFar) mixed = true;
      }
    }
  }
  control.join();
  EXPECT_FALSE(mixed);
  EXPECT_FALSE(nonFinite);
  EXPECT_GT(far + near, 0);
}

}  // namespace
