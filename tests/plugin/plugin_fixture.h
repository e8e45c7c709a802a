#pragma once
// A loaded plug-in library with its log collected and the platform double reset,
// for the tests that drive the library end to end.
#include <gtest/gtest.h>

#include <vector>

#include "core/spatial_utilities.h"
#include "platform/double/qn_audio_double.h"
#include "platform/host_double/host_double.h"

namespace kiv_host {

class LoadedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    QNAudioDouble::Reset();
    ASSERT_TRUE(library_.ok()) << library_.error();
    ClearCollectedLogs();
    x().RegisterLogCallback(CollectLog);
  }
  void TearDown() override {
    if (!library_.ok()) return;
    instances_.clear();  // released while the hub, if any, still exists
    x().Destroy();
    x().RegisterLogCallback(nullptr);
    x().RegisterSourceCallback(nullptr);
  }

  const Exports& x() const { return library_.exports(); }
  const HostAudioEffectDefinition& Effect(const char* name) const { return *library_.Definition(name); }

  // A created instance owned by the fixture.
  EffectInstance& Make(const char* effect, const HostConfig& config = HostConfig{}) {
    instances_.push_back(std::make_unique<EffectInstance>(Effect(effect), config));
    instances_.back()->Create();
    return *instances_.back();
  }
  EffectInstance& Spatializer(const HostConfig& config = HostConfig{}) { return Make("KIV Spatializer", config); }
  EffectInstance& Ambisonic(const HostConfig& config = HostConfig{}) { return Make("KIV Ambisonic", config); }
  EffectInstance& Mixer(const HostConfig& config = HostConfig{}) { return Make("KIV Mixer", config); }

  // One block of the scripts' render call.
  std::vector<float> Render(unsigned frames = 256) {
    std::vector<float> out(2 * frames, 7.0f);
    EXPECT_EQ(x().Process(out.data()), Ondrel::KIV3::QNResult_Ok);
    return out;
  }

  PluginLibrary library_{KIV_PLUGIN_LIBRARY_PATH};
  std::vector<std::unique_ptr<EffectInstance>> instances_;
};

inline constexpr float kNoSourceParameter = 1.8446744e19f;

}  // namespace kiv_host
