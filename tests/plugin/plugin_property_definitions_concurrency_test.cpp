#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "plugin/plugin_property_definitions.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;

// Several threads make the very first lookups of the process at once (the test
// runs in a process of its own): each must find a registry that is complete
// and consistent, never one half filled. ThreadSanitizer reports any access to
// the registry that the once-only fill does not order.
TEST(PropertyRegistryConcurrency, SimultaneousFirstLookupsSeeOneCompleteRegistry) {
  KIV_RUN_IN_FRESH_PROCESS();
  ASSERT_FALSE(g_propertyDefinitionsAreRegistered.load());
  ASSERT_TRUE(g_pluginDefinitions.empty());

  constexpr int kThreads = 8;
  const char* const kFirstKeys[kThreads] = {
      "PointSource/gain",
      "Listener/reverbDefault/decayTime",
      "No/such/key",
      nullptr,
      "AmbisonicSource/gain",
      "PointSource/int",
      "",
      "AcousticAnalysis/readMFCC",
  };
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      KIVPropertyDefinition first{};
      FindPropertyDefinition(kFirstKeys[t], &first);
      if (!g_propertyDefinitionsAreRegistered.load()) ++failures;
      if (g_pluginDefinitions.size() != kNumPropertyDefinitions) ++failures;
      // Every entry reads back whole through a lookup of its own key.
      for (const auto& [key, def] : g_pluginDefinitions) {
        KIVPropertyDefinition out{};
        if (!FindPropertyDefinition(key.c_str(), &out)) ++failures;
        if (out.default_value != def.default_value || out.min_value != def.min_value ||
            out.max_value != def.max_value || std::strcmp(out.description, def.description) != 0 ||
            std::strcmp(out.name, def.name) != 0) {
          ++failures;
        }
      }
      KIVPropertyDefinition gain{};
      if (!FindPropertyDefinition("PointSource/gain", &gain) || gain.default_value != 1.0f ||
          gain.max_value != 8.0f) {
        ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(g_pluginDefinitions.size(), kNumPropertyDefinitions);
}

}  // namespace
