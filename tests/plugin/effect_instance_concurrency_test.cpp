// One effect instance's callbacks on several threads at once, as a host may
// call them: the scripts set parameters (pause and resume among them) while the
// audio thread processes the same instance.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;
namespace qd = QNAudioDouble;

constexpr unsigned kFrames = 256;
// Enough pause and resume pairs to meet the process block many times over,
// few enough to keep the ThreadSanitizer run short.
constexpr int kToggles = 3000;

class EffectInstanceConcurrency : public LoadedPlugin {
 protected:
  void SetUp() override {
    LoadedPlugin::SetUp();
    ASSERT_EQ(x().Init(kFrames, 0, true), QNResult_Ok);
  }
};

struct PausedEffect {
  const char* effect;
  int paused_index;
  int gain_index;
  int channels;
  const char* created_prefix;  // the log lines of the sources the instance creates
  size_t unlogged;             // creations that log no line (the ambisonic instance's first)
};

// A script thread toggles "Paused" while the audio thread processes the
// instance and a second script thread sets other parameters: every platform
// sound the instance made is destroyed once it is released, and every one of
// them was logged as created.
TEST_F(EffectInstanceConcurrency, PauseTogglesWhileTheInstanceProcessesLeakNoSound) {
  const PausedEffect cases[] = {
      {"KIV Spatializer", 41, 15, 2, "CreatePointSource", 0},
      {"KIV Ambisonic", 1, 0, 4, "Create", 1},  // "Create Ambisonic Source", "CreateAmbisonicSource (Process)"
  };
  for (const PausedEffect& c : cases) {
    SCOPED_TRACE(c.effect);
    qd::ClearCalls();
    const size_t sounds_before = qd::SoundHandles().size();
    ClearCollectedLogs();

    EffectInstance& instance = Make(c.effect);
    std::atomic<bool> scripts_done{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
      const std::vector<float> in = InterleavedSine(kFrames, c.channels, 440.0f, 0.5f);
      std::vector<float> out(kFrames * 2);
      while (!scripts_done.load()) {
        instance.Process(in.data(), out.data(), kFrames, c.channels, 2);
        if (c.channels == 2) instance.CallDistanceAttenuation(3.0f, 0.5f, nullptr);
        blocks.fetch_add(1);
      }
    });
    std::thread parameters([&] {
      for (int i = 0; !scripts_done.load(); ++i) {
        instance.SetParameter(c.gain_index, (i % 8) / 8.0f);
        if (c.channels == 2) {
          instance.SetParameter(4, static_cast<float>(i % 2));   // override3D
          instance.SetParameter(20 + i % 4, 0.5f);               // a direct level band
          instance.SetParameter(8, static_cast<float>(i / 2 % 2));  // omnidirectional
        }
        instance.GetParameter(1);
      }
    });
    std::thread pauses([&] {
      while (blocks.load() == 0) std::this_thread::yield();
      for (int i = 0; i < kToggles; ++i) {
        instance.SetParameter(c.paused_index, 1.0f);
        instance.SetParameter(c.paused_index, 0.0f);
      }
      scripts_done.store(true);
    });
    pauses.join();
    parameters.join();
    audio.join();
    instance.Release();

    const std::vector<uint64_t> handles = qd::SoundHandles();
    ASSERT_GT(handles.size(), sounds_before + 1) << "pauses destroyed and resumes created sounds";
    size_t leaked = 0;
    for (size_t i = sounds_before; i < handles.size(); ++i) {
      if (!qd::Sound(handles[i])->destroyed) ++leaked;
    }
    EXPECT_EQ(leaked, 0u) << "of " << handles.size() - sounds_before << " sounds";
    EXPECT_EQ(CountLogsStartingWith(c.created_prefix) + c.unlogged, handles.size() - sounds_before);
  }
}

// The mixer's key is set and read by the scripts while its blocks are processed.
TEST_F(EffectInstanceConcurrency, MixerKeyChangesWhileItProcesses) {
  EffectInstance& first = Spatializer();
  EffectInstance& second = Spatializer();
  first.SetParameter(3, 1.0f);  // fed by a mixer
  second.SetParameter(3, 1.0f);
  const uint64_t a = static_cast<uint64_t>(first.GetParameter(1));
  const uint64_t b = static_cast<uint64_t>(second.GetParameter(1));
  ASSERT_EQ(x().RegisterPointSourceUniqueID(a, 1.0f), QNResult_Ok);
  ASSERT_EQ(x().RegisterPointSourceUniqueID(b, 2.0f), QNResult_Ok);
  EffectInstance& mixer = Mixer();

  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    const std::vector<float> in = InterleavedSine(kFrames, 2, 440.0f, 0.5f);
    std::vector<float> out(kFrames * 2);
    while (!done.load()) {
      mixer.Process(in.data(), out.data(), kFrames, 2, 2);
      blocks.fetch_add(1);
    }
  });
  while (blocks.load() == 0) std::this_thread::yield();
  for (int i = 0; i < kToggles; ++i) {
    mixer.SetParameter(0, 1.0f + static_cast<float>(i % 2));
    float key = 0.0f;
    mixer.GetFloatBuffer("ID", &key, 1);
    EXPECT_TRUE(key == 1.0f || key == 2.0f) << key;
  }
  done.store(true);
  audio.join();
  EXPECT_GT(blocks.load(), 0);
}

}  // namespace
