/*
 * Two synthesizers are shared by eight threads that create resonators and contacts in a tight
 * loop. Each thread records the identifiers it gets in its own pair of vectors, so recording needs
 * no lock. After the joins the vectors are merged and sorted, and the result must be an unbroken
 * run, which exposes both duplicates and gaps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "render/collision_synthesizer.h"

namespace {
using namespace Ondrel::KIV3;

// Threads on two instances create resonators and contacts at once: together
// they receive exactly the next odd and even identifiers, each once (wherever
// the process-wide counters stand when the test begins).
TEST(CollisionSynthesizerConcurrency, SimultaneousCreationsGetDistinctIdentifiers) {
  FeatureConfiguration config{1, 1, 1, 8};
  // These two calls take an identifier themselves, so the first one left for the threads is two
  // higher.
  const uint64_t last_resonator = CollisionSynthesizer::GetUniqueResonatorID();
  const uint64_t last_contact = CollisionSynthesizer::GetUniqueContactID();
  CollisionSynthesizer first(256, nullptr, nullptr, config);
  CollisionSynthesizer second(256, nullptr, nullptr, config);

  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<uint64_t>> resonators(kThreads), contacts(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CollisionSynthesizer& synth = t % 2 == 0 ? first : second;
      // Holds each thread until all eight have arrived, so the loops overlap instead of running
      // one after another.
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        uint64_t id = 0;
        if (synth.CreateResonatorFromBody(0, 0, &id) == QNResult_Ok) resonators[t].push_back(id);
        if (synth.CreateContact({}, {}, {}, 0, 0, &id) == QNResult_Ok) contacts[t].push_back(id);
        synth.CreateResonatorFromBody(0, 0, nullptr);  // takes no identifier
        synth.SetContactPoint(id, {});
      }
    });
  }
  // The joins must come before the merge, which reads the vectors the threads write.
  for (std::thread& th : threads) th.join();

  std::vector<uint64_t> all_resonators, all_contacts;
  for (int t = 0; t < kThreads; ++t) {
    all_resonators.insert(all_resonators.end(), resonators[t].begin(), resonators[t].end());
    all_contacts.insert(all_contacts.end(), contacts[t].begin(), contacts[t].end());
  }
  std::sort(all_resonators.begin(), all_resonators.end());
  std::sort(all_contacts.begin(), all_contacts.end());
  ASSERT_EQ(all_resonators.size(), static_cast<size_t>(kThreads * kEach));
  ASSERT_EQ(all_contacts.size(), static_cast<size_t>(kThreads * kEach));
  // The size checks above make the shared index valid for both vectors. With last_resonator at 1,
  // element 0 must be 3 and element 15999 must be 32001.
  for (size_t i = 0; i < all_resonators.size(); ++i) {
    ASSERT_EQ(all_resonators[i], last_resonator + 2 * i + 2);
    ASSERT_EQ(all_contacts[i], last_contact + 2 * i + 2);
  }
}

}  // namespace
