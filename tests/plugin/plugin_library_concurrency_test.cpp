// Several callers of the loaded library at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "core/spatial_utilities.h"
#include "platform/host_double/host_double.h"
#include "support/fresh_process.h"

namespace {
using namespace kiv_host;

// The scripts' first property lookups and the host's first definition request
// come at the same moment (the test runs in a process of its own, so these are
// the library's very first lookups): every caller sees the whole registry.
TEST(PluginLibraryConcurrency, FirstPropertyLookupsFromSeveralThreads) {
  KIV_RUN_IN_FRESH_PROCESS();
  PluginLibrary library(KIV_PLUGIN_LIBRARY_PATH);
  ASSERT_TRUE(library.ok()) << library.error();
  const Exports& e = library.exports();
  constexpr int kThreads = 8;
  const char* const kKeys[kThreads] = {
      "PointSource/gain",       "Listener/reverbDefault/decayTime", "No/such/key", "AmbisonicSource/gain",
      "PointSource/isBillboarding", nullptr,                          "",            "PointSource/directLevel/hf",
  };
  std::latch start(kThreads + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      KIVPropertyDefinition first{};
      e.GetPropertyDefinition(kKeys[t], &first);
      KIVPropertyDefinition gain{};
      if (e.GetPropertyDefinition("PointSource/gain", &gain) != Ondrel::KIV3::QNResult_Ok ||
          gain.default_value != 1.0f || gain.max_value != 8.0f) {
        ++failures;
      }
      KIVPropertyDefinition rolloff{};
      if (e.GetPropertyDefinition("PointSource/distanceProperties/rolloffFactor", &rolloff) !=
              Ondrel::KIV3::QNResult_Ok ||
          rolloff.max_value != 100.0f) {
        ++failures;
      }
    });
  }
  std::thread host([&] {
    start.arrive_and_wait();
    HostAudioEffectDefinition* spatializer = library.Definition("KIV Spatializer");
    if (spatializer == nullptr || spatializer->parameter_count != 42 ||
        std::strcmp(spatializer->parameter_definitions[15].name, "P_15\n") != 0 ||
        spatializer->parameter_definitions[15].maximum != 8.0f) {
      ++failures;
    }
  });
  for (std::thread& th : threads) th.join();
  host.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
