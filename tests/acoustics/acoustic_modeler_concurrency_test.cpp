#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"

namespace {
using namespace Ondrel::KIV3;
using Bytes = std::vector<unsigned char>;

// A map of n voxels, each with every position component equal to `tag`.
Bytes VoxelMap(uint32_t n, float tag) {
  std::vector<MapVoxel> voxels(n);
  for (MapVoxel& v : voxels) v.position = {tag, tag, tag};
  AcousticMap map;
  map.voxels = voxels;
  map.features[4].transmission.gain = tag / 10.0f;
  Bytes b;
  EncodeAcousticMap(map, &b);
  return b;
}

// Control threads change scenes while the render thread applies maps and reads
// scenes back, as model generation will; the modeler's lock must keep every
// reader's view whole (ThreadSanitizer reports any unguarded access).
TEST(AcousticModelerConcurrency, ControlThreadsAndRenderThreadShareScenesAndMap) {
  const FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler(config);
  uint64_t scene = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);
  ASSERT_EQ(modeler.SetAcousticSceneMapEnable(scene, true), QNResult_Ok);

  constexpr int kRounds = 2000;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;

  // Two control threads: parameter setters with batches, on both scenes.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const uint64_t id = t == 0 ? scene : kDefaultSceneID;
      for (int i = 0; i < kRounds; ++i) {
        const float x = static_cast<float>(i % 100) / 100.0f;
        if (modeler.BeginAcousticSceneUpdate(id) != QNResult_Ok) failed = true;
        if (modeler.SetAcousticSceneTransmissionDefault(id, {x, x, x, x}) != QNResult_Ok) failed = true;
        if (modeler.SetAcousticSceneReverbMaster(id, {2 * x, x, x, x}) != QNResult_Ok) failed = true;
        if (modeler.EndAcousticSceneUpdate(id) != QNResult_Ok) failed = true;
        bool enabled = false;
        if (modeler.GetAcousticSceneMapEnable(id, &enabled) != QNResult_Ok) failed = true;
      }
    });
  }

  // One control thread creating, changing and destroying scenes of its own.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      uint64_t id = 0;
      if (modeler.CreateAcousticScene(&id) != QNResult_Ok) failed = true;
      if (modeler.SetAcousticSceneMapEnable(id, (i & 1) != 0) != QNResult_Ok) failed = true;
      if (modeler.DestroyAcousticScene(id) != QNResult_Ok) failed = true;
    }
  });

  // The render thread: applies maps, reads scenes and the map back.
  threads.emplace_back([&] {
    const Bytes small = VoxelMap(1, 1.0f);
    const Bytes large = VoxelMap(3, 3.0f);
    for (int i = 0; i < kRounds; ++i) {
      Bytes b = (i & 1) ? large : small;
      if (modeler.SetAcousticMap(b) != QNResult_Ok || !b.empty()) failed = true;
      AcousticScene copy;
      if (modeler.CopyAcousticScene(scene, &copy) != QNResult_Ok) failed = true;
      bool inUse = false;
      if (modeler.IsAcousticMapInUse(&inUse) != QNResult_Ok || !inUse) failed = true;
      // As model generation does once a model is made.
      modeler.WithAcousticScene(kDefaultSceneID, [](AcousticScene& s) { s.changed = false; });
      Bytes out;
      if (modeler.SerializeMap(&out) != QNResult_Ok) failed = true;
      // A map is applied whole: one voxel tagged 1 or three tagged 3, never a mixture.
      uint32_t count = 0;
      std::memcpy(&count, out.data(), 4);
      if (count != 1 && count != 3) failed = true;
      for (uint32_t v = 0; v < count; ++v) {
        float x = 0;
        std::memcpy(&x, out.data() + 4 + 80 * v + 8, 4);
        if (x != static_cast<float>(count)) failed = true;
      }
    }
  });

  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(failed.load());

  AcousticScene s;
  ASSERT_EQ(modeler.CopyAcousticScene(scene, &s), QNResult_Ok);
  EXPECT_EQ(s.transmissionDefault.gain, static_cast<float>((kRounds - 1) % 100) / 100.0f);
  EXPECT_TRUE(s.changed);
}

}  // namespace
