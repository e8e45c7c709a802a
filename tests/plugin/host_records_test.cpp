// The host's spatializer and ambisonic records are 160 bytes; the plug-in owns
// only the distance-attenuation slot of the spatializer record and reads the
// source matrices. Every other field behind the matrices stays as the host
// wrote it through a whole instance life.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;

int HostsOwnAttenuation(HostAudioEffectState*, float, float attenuation_in, float* attenuation_out) {
  *attenuation_out = attenuation_in;
  return 0;
}

class HostRecords : public LoadedPlugin, public ::testing::WithParamInterface<bool> {};

// The bytes of both records of an instance that are the host's alone: all but
// the source matrices and the spatializer's callback slot.
struct HostBytes {
  std::vector<uint8_t> spatializer, ambisonic;
  bool operator==(const HostBytes&) const = default;
};
HostBytes HostBytesOf(EffectInstance& instance) {
  HostBytes bytes;
  const auto* s = reinterpret_cast<const uint8_t*>(&instance.spatializer_data());
  const auto* a = reinterpret_cast<const uint8_t*>(&instance.ambisonic_data());
  bytes.spatializer.assign(s, s + 64);
  bytes.spatializer.insert(bytes.spatializer.end(), s + 128, s + 144);
  bytes.spatializer.insert(bytes.spatializer.end(), s + 152, s + 160);
  bytes.ambisonic.assign(a, a + 64);
  bytes.ambisonic.insert(bytes.ambisonic.end(), a + 128, a + 160);
  return bytes;
}

TEST_P(HostRecords, ThePlugInWritesNoFieldOfTheHostsOwn) {
  const bool offload = GetParam();
  ASSERT_EQ(x().Init(256, 0, offload), QNResult_Ok);
  for (const char* name : {"KIV Spatializer", "KIV Ambisonic", "KIV Mixer"}) {
    SCOPED_TRACE(name);
    EffectInstance instance(Effect(name));
    HostAudioSpatializerData& s = instance.spatializer_data();
    HostAudioAmbisonicData& a = instance.ambisonic_data();
    s.min_distance = 3.25f;
    s.max_distance = 77.5f;
    a.distance_attenuation_callback = HostsOwnAttenuation;
    a.ambisonic_out_channels = 6;
    a.volume = 0.375f;
    s.listener_matrix[3] = a.listener_matrix[7] = 2.5f;
    s.host_reserved[1] = a.host_reserved[2] = -4.0f;
    const HostBytes before = HostBytesOf(instance);

    ASSERT_EQ(instance.Create(), 0);
    const std::vector<float> in = InterleavedSine(256, 4, 440.0f, 0.5f);
    std::vector<float> out(in.size());
    for (int block = 0; block < 3; ++block) {
      instance.SetSourcePosition(1.0f, 0.5f, -2.0f);
      instance.Process(in.data(), out.data(), 256, 2, 2);
      instance.Process(in.data(), out.data(), 256, 4, 4);
    }
    instance.SetParameter(4, 1.0f);
    instance.SetParameter(41, 1.0f);
    instance.SetParameter(41, 0.0f);
    instance.Reset();
    if (instance.HasDistanceCallback()) {
      float attenuation = 0.0f;
      instance.CallDistanceAttenuation(5.0f, 0.5f, &attenuation);
    }
    EXPECT_TRUE(HostBytesOf(instance) == before);
    instance.Release();
    EXPECT_TRUE(HostBytesOf(instance) == before);
    EXPECT_EQ(a.distance_attenuation_callback, &HostsOwnAttenuation);
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, HostRecords, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OsOffload" : "AppHosted";
                         });

}  // namespace
