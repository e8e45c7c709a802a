#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/double/qn_audio_double.h"
#include "plugin/plugin_hub.h"

namespace {

using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;

// Every kind of hub caller at once: the render thread, batches of scene and
// source parameters, direct setters and getters, source input and the
// platform's pulls. The sanitizer checks the data races and the lock order.
void HammerHub(PluginHub& hub, const std::vector<uint64_t>& sources, bool pull, uint32_t frames) {
  constexpr int kRounds = 200;
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::vector<float> out(2 * frames);
    // A real render thread runs once per block period. Rendering back to back
    // would hold the render mutex nearly all the time, and an unfair mutex
    // could then starve the batches (seen under ThreadSanitizer).
    while (running.load()) {
      hub.RenderSpatialOutput(out.data());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&] {
    std::vector<float> block(frames, 0.125f);
    while (running.load()) {
      for (uint64_t id : sources) hub.WritePointSourceInput(id, block.data());
      std::this_thread::yield();
    }
  });
  if (pull) {
    threads.emplace_back([&] {
      while (running.load()) {
        for (uint64_t id : sources) D::PullData(id);
      }
    });
  }
  threads.emplace_back([&] {
    float gain = 0.0f;
    QNVec3f position{};
    MultibandLevel level{};
    for (int i = 0; running.load(); ++i) {
      for (uint64_t id : sources) {
        hub.SetPointSourcePosition(id, {static_cast<float>(i % 7), 0.0f, -1.0f});
        hub.GetPointSourceGain(id, &gain);
        hub.GetPointSourcePosition(id, &position);
      }
      hub.GetAcousticSceneTransmissionDefault(&level);
    }
  });

  std::vector<PluginHub::SpatializerParamError> source_errors;
  std::vector<PluginHub::SceneParamError> scene_errors;
  for (int round = 0; round < kRounds; ++round) {
    hub.BeginSpatializerParamUpdate();
    for (uint64_t id : sources) {
      hub.SetPointSourceGain(id, 0.5f + 0.001f * static_cast<float>(round));
      hub.SetPointSourceDirectLevel(id, MultibandLevel{0.9f, 1.0f, 1.0f, 1.0f});
    }
    hub.EndSpatializerParamUpdate(&source_errors);
    hub.BeginAcousticSceneParamUpdate();
    hub.SetAcousticSceneTransmissionDefault(MultibandLevel{0.25f, 0.5f, 0.5f, 0.5f});
    hub.EndAcousticSceneParamUpdate(&scene_errors);
    hub.SetAcousticSceneReverbDefault(kDefaultReverbProperties);
  }
  running.store(false);
  for (std::thread& t : threads) t.join();
}

TEST(PluginHubConcurrency, OsOffloadCallersRunTogether) {
  D::Reset();
  constexpr uint32_t kFrames = 256;
  {
    PluginHub hub(PluginMode::OsOffload, kFrames, kPluginFeatureConfiguration);
    std::vector<uint64_t> sources(3);
    for (uint64_t& id : sources) ASSERT_EQ(hub.CreatePointSource(&id), QNResult_Ok);
    HammerHub(hub, sources, /*pull=*/true, kFrames);
    float gain = 0.0f;
    ASSERT_EQ(hub.GetPointSourceGain(sources[0], &gain), QNResult_Ok);
    EXPECT_FLOAT_EQ(gain, 0.5f + 0.001f * 199.0f);
  }
  D::Reset();
}

TEST(PluginHubConcurrency, AppHostedCallersRunTogether) {
  D::Reset();
  constexpr uint32_t kFrames = 256;
  {
    PluginHub hub(PluginMode::AppHosted, kFrames, kPluginFeatureConfiguration);
    ASSERT_EQ(hub.SetAcousticSceneMapEnable(true), QNResult_Ok);
    std::vector<uint64_t> sources(3);
    for (uint64_t& id : sources) ASSERT_EQ(hub.CreatePointSource(&id), QNResult_Ok);
    HammerHub(hub, sources, /*pull=*/false, kFrames);
    float gain = 0.0f;
    ASSERT_EQ(hub.GetPointSourceGain(sources[0], &gain), QNResult_Ok);
    EXPECT_FLOAT_EQ(gain, 0.5f + 0.001f * 199.0f);
  }
  D::Reset();
}

}  // namespace
