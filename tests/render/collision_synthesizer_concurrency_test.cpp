/*
 * Has eight threads create resonators and contacts on two shared synthesizers, then checks the
 * identifiers they got. Each thread appends only to its own pair of vectors, so collecting needs
 * no lock. The main thread merges and sorts them after every join, when no writer is left.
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

// Threads on two instances create resonators and contacts at once (in a
// process of their own): together they receive exactly the first odd and even
// identifiers, each once.
TEST(CollisionSynthesizerConcurrency, SimultaneousCreationsGetDistinctIdentifiers) {
  FeatureConfiguration config{1, 1, 1, 8};
  CollisionSynthesizer first(256, nullptr, nullptr, config);
  CollisionSynthesizer second(256, nullptr, nullptr, config);

  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<uint64_t>> resonators(kThreads), contacts(kThreads);
  // Holds the threads until all eight have arrived, so that thread start-up time does not spread
  // the creation loops apart.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CollisionSynthesizer& synth = t % 2 == 0 ? first : second;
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
  for (std::thread& th : threads) th.join();

  std::vector<uint64_t> all_resonators, all_contacts;
  for (int t = 0; t < kThreads; ++t) {
    all_resonators.insert(all_resonators.end(), resonators[t].begin(), resonators[t].end());
    all_contacts.insert(all_contacts.end(), contacts[t].begin(), contacts[t].end());
  }
  std::sort(all_resonators.begin(), all_resonators.end());
  std::sort(all_contacts.begin(), all_contacts.end());
  // 8 * 2000 = 16000 of each kind. The sizes must match before the loop, which indexes both
  // vectors by one count.
  ASSERT_EQ(all_resonators.size(), static_cast<size_t>(kThreads * kEach));
  ASSERT_EQ(all_contacts.size(), static_cast<size_t>(kThreads * kEach));
  // Sorted, a repeated or skipped identifier shifts its neighbours: index 0 must hold 1 and 2,
  // index 15999 must hold 31999 and 32000.
  for (size_t i = 0; i < all_resonators.size(); ++i) {
    ASSERT_EQ(all_resonators[i], 2 * i + 1);
    ASSERT_EQ(all_contacts[i], 2 * i + 2);
  }
}

}  // namespace
