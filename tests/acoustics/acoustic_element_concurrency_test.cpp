#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "acoustics/acoustic_serialization.h"

namespace {
using namespace Ondrel::KIV3;
using Bytes = std::vector<unsigned char>;

// Control threads create, change and destroy elements while another loads
// saved models with high element identifiers and the render thread copies and
// saves scenes, as model generation will. ThreadSanitizer reports any access
// outside the modeler's lock; afterwards no identifier was handed out twice
// and none repeats one that was loaded.
TEST(AcousticElementConcurrency, ElementOperationsLoadsAndReadersShareTheModeler) {
  const FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler(config);
  uint64_t scene = 0;
  ASSERT_EQ(modeler.CreateAcousticScene(&scene), QNResult_Ok);

  // A saved model whose one body sits far ahead of the counter.
  const uint64_t loadedBody = (AcousticModeler::GetUniqueElementID(AcousticElementType::Body) & ~uint64_t{7}) +
                              8 * 40000 + 1;
  Bytes saved;
  {
    AcousticModeler source(config);
    ASSERT_EQ(source.WithAcousticScene(kDefaultSceneID, [&](AcousticScene& s) { s.bodies[loadedBody]; }),
              QNResult_Ok);
    ASSERT_EQ(source.SaveAcousticModel(kDefaultSceneID, &saved), QNResult_Ok);
  }

  constexpr int kRounds = 800;
  std::atomic<bool> failed{false};
  std::vector<std::vector<uint64_t>> created(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto type = static_cast<AcousticElementType>((i + t) % 6 + 1);
        uint64_t id = 0;
        if (modeler.CreateAcousticElement(scene, type, &id) != QNResult_Ok) failed = true;
        created[t].push_back(id);
        const float x = static_cast<float>(i % 10) / 10.0f;
        modeler.SetAcousticElementGeometry(scene, id, AcousticGeometry{});
        modeler.SetAcousticElementTransmission(scene, id, {x, x, x, x});
        modeler.SetAcousticRoomPartnerCrossfeeds(scene, id, {{13, {x, x, x, x}}});
        if (i % 3 == 0 && modeler.DestroyAcousticElement(scene, id) != QNResult_Ok) failed = true;
      }
    });
  }
  std::vector<uint64_t> loadedScenes;
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      Bytes b = saved;
      uint64_t id = 0;
      if (modeler.LoadAcousticModel(b, &id) != QNResult_Ok || !b.empty()) failed = true;
      loadedScenes.push_back(id);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      AcousticScene copy;
      if (modeler.CopyAcousticScene(scene, &copy) != QNResult_Ok) failed = true;
      Bytes out;
      if (modeler.SaveAcousticModel(scene, &out) != QNResult_Ok) failed = true;
      std::unordered_map<unsigned long, AcousticRoom> rooms;
      if (modeler.GetAcousticRooms(scene, rooms) != QNResult_Ok) failed = true;
      modeler.WithAcousticScene(scene, [](AcousticScene& s) { s.changed = false; });
    }
  });
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(failed.load());

  std::vector<uint64_t> all = created[0];
  all.insert(all.end(), created[1].begin(), created[1].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an identifier handed out twice";
  // Drawn after the first load had moved the counter, identifiers are past the loaded one.
  EXPECT_EQ(std::count(all.begin(), all.end(), loadedBody), 0);
  uint64_t next = 0;
  ASSERT_EQ(modeler.CreateAcousticElement(scene, AcousticElementType::Body, &next), QNResult_Ok);
  EXPECT_GT(next, loadedBody);
  for (uint64_t id : loadedScenes) {
    AcousticScene s;
    ASSERT_EQ(modeler.CopyAcousticScene(id, &s), QNResult_Ok);
    EXPECT_EQ(s.bodies.count(loadedBody), 1u);
  }
}

}  // namespace
