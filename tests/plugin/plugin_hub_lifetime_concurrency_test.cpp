// The hub is created and deleted while the scripts' exports, the host's effect
// callbacks and the listener's release use it from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;

// Races creation and deletion of the hub against script calls and effect callbacks made through
// the loaded library, then tests narrower races on a hub that stays alive. Race starts its threads
// behind a latch and lets the lifecycle thread run a fixed number of rounds, whose end stops the
// other loops. The later tests share lists, keys or a callback counter between threads. Worker
// threads count failures in atomics, and the main thread checks them after the joins.
constexpr unsigned kFrames = 256;

class HubLifetimeConcurrency : public LoadedPlugin {
 protected:
  // Runs the scripts, the host and the lifecycle against each other.
  void Race(bool offload, int lifecycles) {
    const Exports& e = x();
    const HostAudioEffectDefinition& spatializer = Effect("KIV Spatializer");
    const HostAudioEffectDefinition& ambisonic = Effect("KIV Ambisonic");
    const HostAudioEffectDefinition& mixer = Effect("KIV Mixer");
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    // Five parties arrive: the four threads below and the calling thread. Adding or removing a
    // thread means changing this number, or the latch either never opens or opens early.
    std::latch start(5);
    std::vector<std::thread> threads;

    // Lifecycle: init, let the others run a little, destroy; now and then the
    // listener's release deletes the hub instead.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < lifecycles; ++i) {
        const int32_t r = e.Init(kFrames, 0, offload);
        // These two results are accepted while other threads are in the library. Anything else is
        // only counted, because a fatal assertion here would leave just the lambda, done would
        // stay false and the other loops would never end.
        if (r != QNResult_Ok && r != QNAudioResult_OperationUnavailable) ++unexpected;
        std::this_thread::yield();
        // Rounds 2, 5, 8 and so on take the listener path, so 12 lifecycles give 4 of them. With
        // 12 or 300 the last round, 11 or 299, takes it too.
        if (i % 3 == 2) {
          EffectInstance listener(spatializer);
          listener.Create();
          listener.SetParameter(0, 1.0f);
          listener.Release();
        } else {
          e.Destroy();
        }
      }
      done = true;
    });
    // Scripts.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      std::vector<float> out(2 * kFrames);
      std::vector<uint8_t> slots;
      // Room for four results of 64 bytes, matching the count of 4 passed to SetRaycastResults
      // below.
      std::vector<uint8_t> results(64 * 4, 0);
      while (!done) {
        // Results are mostly ignored in this loop, since the hub may come or go between any two
        // calls.
        e.SetHeadpose(QNTransform{{0, 0, 0, 1}, {0, 0, 0}});
        ReverbProperties reverb{};
        e.GetAcousticSceneReverbDefault(&reverb);
        e.SetAcousticSceneTransmissionDefault(MultibandLevel{0.2f, 0.8f, 0.3f, 0.1f});
        e.SetPointSourceObstruction(0, Obstruction{}, Obstruction{});
        PluginMode mode{};
        e.GetPluginMode(&mode);
        QNVec3f left{}, right{};
        e.GetHeadposeRelativeEarPositions(&left, &right);
        e.Process(out.data());
        int32_t count = 0;
        if (e.InitializeRaycastRequests(&count) == QNResult_Ok && count >= 0) {
          // Each request slot takes 48 bytes. The count can be out of date by the time of the
          // fill, so it is passed along with the buffer.
          slots.assign(48 * static_cast<size_t>(count), 0);
          e.FillRaycastRequests(slots.data(), count);
        }
        e.SetRaycastResults(results.data(), 4);
        e.RegisterPointSourceUniqueID(0, 1.0f);
        e.UnregisterPointSourceUniqueID(1.0f);
      }
    });
    // Host: one spatializer's parameters, distance callback and blocks.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      EffectInstance instance(spatializer);
      instance.Create();
      const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
      std::vector<float> out(in.size());
      float attenuation = 0.0f;
      int n = 0;
      while (!done) {
        // Cycles through 0.5, 0.6, 0.7, 0.8 and 0.9, while the next two parameters switch on other
        // periods, so the combinations vary from block to block.
        instance.SetParameter(15, 0.5f + 0.1f * (n % 5));
        instance.SetParameter(4, static_cast<float>(n % 2));
        instance.SetParameter(41, n % 7 == 3 ? 1.0f : 0.0f);
        instance.CallDistanceAttenuation(3.0f, 0.5f, &attenuation);
        instance.Process(in.data(), out.data(), kFrames, 2, 2);
        if (n % 11 == 0) instance.Reset();
        ++n;
      }
      instance.Release();
    });
    // Host: instances come and go.
    threads.emplace_back([&] {
      start.arrive_and_wait();
      const std::vector<float> in4 = InterleavedSine(kFrames, 4, 500.0f, 0.5f);
      const std::vector<float> in2 = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
      // Sized for four channels, although the three Process calls below each ask for two output
      // channels.
      std::vector<float> out(4 * kFrames);
      while (!done) {
        EffectInstance a(ambisonic);
        EffectInstance s(spatializer);
        EffectInstance m(mixer);
        a.Create();
        s.Create();
        m.Create();
        a.SetParameter(0, 0.5f);
        // Set to 1 and straight back to 0, so both changes happen in every pass before the block
        // is processed.
        a.SetParameter(1, 1.0f);
        a.SetParameter(1, 0.0f);
        a.Process(in4.data(), out.data(), kFrames, 4, 2);
        s.Process(in2.data(), out.data(), kFrames, 2, 2);
        m.Process(in2.data(), out.data(), kFrames, 2, 2);
        s.Release();
        a.Release();
        m.Release();
      }
    });
    start.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Runs after the joins, so no thread can initialise again before the check that follows.
    e.Destroy();
    EXPECT_FALSE(e.IsInitialized());
  }
};

TEST_F(HubLifetimeConcurrency, OsOffloadHubComesAndGoesUnderUse) { Race(/*offload=*/true, 300); }

TEST_F(HubLifetimeConcurrency, AppHostedHubComesAndGoesUnderUse) { Race(/*offload=*/false, 12); }

// Several script threads use the ray-cast exchange and the source keys at once
// while the host's mixer reads the keys: every fill that succeeds hands over
// whole requests as the platform gave them, and no call sees a torn list.
TEST_F(HubLifetimeConcurrency, ScriptThreadsShareTheRaycastListsAndSourceKeys) {
  // The hub is set up before the threads start and none of them destroys it, so calls can be held
  // to exact results here, unlike in Race.
  ASSERT_EQ(x().Init(kFrames, 0, true), QNResult_Ok);
  std::vector<QNAudioRaycastRequest> requests(3);
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i].source_id = 100 + i;
    requests[i].image_id = 0x8000000000000000ull + i;
    requests[i].leg_index = static_cast<uint32_t>(i);
    requests[i].ray_start = {1.0f, 2.0f, 3.0f};
    requests[i].ray_end = {-1.0f, -2.0f, static_cast<float>(i)};
  }
  // Handed over before any thread starts. From here on the threads only read the local vector, so
  // they compare against it without a lock.
  QNAudioDouble::SetRaycastRequests(requests);
  const Exports& e = x();
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::atomic<int> failures{0};
  std::atomic<int> filled{0};
  std::atomic<bool> done{false};
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      std::vector<uint8_t> slots;
      std::vector<uint8_t> results(64 * 3, 0);
      for (int round = 0; round < kRounds; ++round) {
        int32_t count = -1;
        if (e.InitializeRaycastRequests(&count) != QNResult_Ok || count < 0) ++failures;
        // The 0xEE fill marks bytes that the call leaves untouched, which the check after a
        // successful fill relies on.
        slots.assign(48 * static_cast<size_t>(count), 0xEE);
        const int32_t r = e.FillRaycastRequests(slots.data(), count);
        if (r == QNResult_Ok) {
          ++filled;
          for (int32_t i = 0; i < count; ++i) {
            const uint8_t* slot = slots.data() + 48 * i;
            bool known = false;
            // The first 44 bytes must match one whole request; a mix of two would match none.
            // Bytes 44 and 47, the ends of the slot's last four bytes, must still hold 0xEE.
            for (const QNAudioRaycastRequest& request : requests) known |= std::memcmp(slot, &request, 44) == 0;
            if (!known || slot[44] != 0xEE || slot[47] != 0xEE) ++failures;
          }
        } else if (r != QNAudioResult_InvalidBufferSize) {
          ++failures;  // only another thread's change of the list may refuse the count
        }
        // The count runs through 1, 2 and 3, never beyond the three results the buffer holds.
        if (e.SetRaycastResults(results.data(), 1 + round % 3) != QNResult_Ok) ++failures;
        if (round % 5 == 4 && e.ClearRaycasts() != QNResult_Ok) ++failures;
        // Each thread keeps to its own range, such as 2000 to 2009 for t = 2, so no thread removes
        // another's key and both calls must succeed.
        const float key = static_cast<float>(t * 1000 + round % 10);
        if (e.RegisterPointSourceUniqueID(7, key) != QNResult_Ok) ++failures;
        if (e.UnregisterPointSourceUniqueID(key) != QNResult_Ok) ++failures;
      }
    });
  }
  std::thread host([&] {
    EffectInstance mixer(Effect("KIV Mixer"));
    mixer.Create();
    // Equals the key that thread 1 registers when round % 10 is 0, so that key appears and
    // disappears while the mixer processes. The output must stay silent throughout.
    mixer.SetParameter(0, 1000.0f);
    const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
    std::vector<float> out(in.size());
    start.arrive_and_wait();
    while (!done) {
      mixer.Process(in.data(), out.data(), kFrames, 2, 2);
      for (float v : out) {
        if (v != 0.0f) ++failures;
      }
    }
  });
  for (std::thread& th : threads) th.join();
  // Set only after the script threads have joined, which keeps the mixer running for as long as
  // they change the keys.
  done = true;
  host.join();
  EXPECT_EQ(failures.load(), 0);
  // Without this the test could pass with every fill refused and no slot ever compared.
  EXPECT_GT(filled.load(), 0);
}

// Two instances created at once fire the source callback at most once between them.
std::atomic<int> g_callbacks{0};
void CountCallback() { ++g_callbacks; }

TEST_F(HubLifetimeConcurrency, SimultaneousFirstInstancesFireTheSourceCallbackOnce) {
  x().RegisterSourceCallback(CountCallback);
  for (int round = 0; round < 50; ++round) {
    // Reset while no thread of this round exists. The previous round's instances were destroyed
    // with their vector, so each round starts with a new pair and expects exactly one callback.
    g_callbacks = 0;
    std::latch start(2);
    std::vector<std::unique_ptr<EffectInstance>> made(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        // Built before the latch so that only the Create calls coincide. Each thread writes its
        // own element of the vector, which needs no lock.
        made[t] = std::make_unique<EffectInstance>(Effect(t == 0 ? "KIV Spatializer" : "KIV Ambisonic"));
        start.arrive_and_wait();
        made[t]->Create();
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(g_callbacks.load(), 1) << "round " << round;
  }
}

}  // namespace
