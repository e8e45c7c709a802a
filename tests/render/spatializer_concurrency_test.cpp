// The engine under its real callers at once: a render thread, host audio
// threads writing input and parameters, an application thread creating,
// destroying and re-scening sources, exchanging ray casts and moving the
// head. Every thread runs a fixed number of rounds. Run under ThreadSanitizer
// (the tsan preset) this shows the hand-offs are race-free; in every build it
// shows the output stays finite and the slot bookkeeping adds up.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/plugin_logging.h"
#include "render/spatializer.h"

namespace {
using namespace Ondrel::KIV3;

constexpr uint32_t kFrames = 128;
constexpr int kBlocks = 120;
constexpr int kInputRounds = 240;
constexpr int kSetterRounds = 400;
constexpr int kLifecycleRounds = 60;
constexpr uint64_t kIdRange = 64;  // identifiers the parameter threads aim at, mapped or not

// Atomic because the callback may be entered from several threads at once. Relaxed order is enough
// for a plain tally, which the test reads after every thread has been joined.
std::atomic<int64_t> g_delivered{0};
void CountLine(PluginLogLevel, const char*) { g_delivered.fetch_add(1, std::memory_order_relaxed); }

// Linear congruential generator whose unsigned product wraps modulo 2^32. It has no locking, so
// each thread keeps an instance of its own.
struct Rng {
  uint32_t s;
  uint32_t Next() { return s = s * 1664525u + 1013904223u; }
  // Dropping 8 bits leaves a 24-bit integer, which a float holds exactly, so the result lies in
  // [0, 1) and cannot round up to 1.
  float Unit() { return float(Next() >> 8) / float(1u << 24); }
};

TEST(EngineConcurrency, RenderInputParametersAndLifecycleAtOnce) {
  RegisterLogCallback(&CountLine);
  SetPluginLogLevel(5);
  FeatureConfiguration config = kPluginFeatureConfiguration;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  // Declared after the calculator whose address it takes, so it is destroyed first and that
  // pointer stays valid for its whole life.
  Spatializer engine{kFrames, &calculator, config};

  // Long-lived sources the audio threads feed.
  std::vector<uint64_t> live(6);
  // Filled before any thread starts and only read afterwards, which lets the threads share the
  // vector without a lock. These assertions may return early because nothing needs joining yet.
  for (size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(engine.CreatePointSource(kDefaultSceneID, &live[i]), QNResult_Ok);
    ASSERT_EQ(engine.SetPointSourcePosition(live[i], {float(i) - 3.0f, 0.0f, -2.0f}), QNResult_Ok);
  }
  uint64_t ambisonic = 0;
  ASSERT_EQ(engine.CreateAmbisonicSource(&ambisonic), QNResult_Ok);

  std::atomic<bool> finite{true};
  std::atomic<int> created{0}, destroyed{0};

  std::thread render([&] {
    std::vector<float> out(2 * kFrames);
    for (int b = 0; b < kBlocks; ++b) {
      // A failed ASSERT here leaves only this lambda: the render loop ends, the failure is
      // recorded and the join below still completes.
      ASSERT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok);
      for (float v : out)
        if (!std::isfinite(v)) finite = false;
    }
  });

  // Runs on two threads that write to the same live sources, so input for one source can arrive
  // from both at once. The generator and buffers are locals and stay private to each thread.
  auto audio = [&](uint32_t seed) {
    Rng rng{seed};
    std::vector<float> block(kFrames), ambi(4 * kFrames);
    for (int round = 0; round < kInputRounds; ++round) {
      for (float& v : block) v = rng.Unit() - 0.5f;
      for (float& v : ambi) v = 0.1f * (rng.Unit() - 0.5f);
      for (const uint64_t id : live) {
        // Rounds 0, 7, 14 and so on pass null, mixing blocks without input into the stream.
        engine.WritePointSourceInput(id, round % 7 == 0 ? nullptr : block.data());
        engine.SetPointSourcePosition(id, {rng.Unit() * 4 - 2, 0.0f, rng.Unit() * 4 - 2});
        engine.SetPointSourceOrientation(id, {0.0f, 0.0f, 0.0f, 1.0f});
      }
      // Also at identifiers that come and go.
      engine.WritePointSourceInput(rng.Next() % kIdRange, block.data());
      engine.ProcessAmbisonicSourceInput(ambisonic, ambi.data());
    }
  };
  std::thread audio_a(audio, 1u), audio_b(audio, 2u);

  std::thread parameters([&] {
    Rng rng{3};
    for (int round = 0; round < kSetterRounds; ++round) {
      // The identifier may be unmapped or vanish between two calls, so the results of the setters
      // and getters below are deliberately not checked.
      const uint64_t id = rng.Next() % kIdRange;
      const float u = rng.Unit();
      engine.SetPointSourceGain(id, 8.0f * u);
      engine.SetPointSourceDirectLevel(id, {u, 1.0f, 1.0f, u});
      engine.SetPointSourceReverbSendLevel(id, {u, u, u, u});
      engine.SetPointSourceObstruction(id, {u, {1, 0, 0}}, {1.0f - u, {0, 1, 0}});
      engine.SetPointSourceObstructionOverride(id, round % 5 == 0 ? MultibandLevel{1, 1, 1, 1} : MultibandLevel{0, 0, 0, 0});
      engine.SetPointSourceRadiationProperties(id, {90.0f * u, 180.0f, {0.5f, 0.5f, 0.5f, 0.5f}});
      engine.SetPointSourceDistanceProperties(id, {1.0f, 20.0f + u, 1.0f});
      // The two image limits tighten on different cycles: round 3 lowers only this one, round 4
      // only the next, and round 12 both.
      engine.SetPointSourceMaxNumberImages(id, round % 3 == 0 ? 3 : 1000);
      engine.SetPointSourceNumImagesBeforeCluster(id, round % 4 == 0 ? 1 : 1000);
      engine.SetPointSourceBinauralResolution(id, round % 2 == 0);
      engine.SetPointSourceClusterMixConfig(id, VirtualSpeakerSet(round % 2));
      engine.SetPointSourceHeadRelative(id, round % 9 == 0);
      engine.SetAmbisonicSourceGain(ambisonic, u);
      float gain;
      MultibandLevel level;
      Obstruction left;
      engine.GetPointSourceGain(id, &gain);
      engine.GetPointSourceDirectLevel(id, &level);
      engine.GetPointSourceObstruction(id, &left, nullptr);
      uint32_t counts[6];
      engine.GetSourceCounts(&counts[0], &counts[1], &counts[2], &counts[3], &counts[4], &counts[5]);
    }
  });

  std::thread application([&] {
    Rng rng{4};
    // Only identifiers created by this thread enter the list, so the live sources are never
    // destroyed and can still be queried at the end.
    std::vector<uint64_t> mine;
    std::vector<RaycastRequest> requests;
    std::vector<RaycastResult> results;
    for (int round = 0; round < kLifecycleRounds; ++round) {
      uint64_t id = 0;
      if (engine.CreatePointSource(kDefaultSceneID, &id) == QNResult_Ok) {
        ++created;
        mine.push_back(id);
        std::vector<float> block(kFrames, 0.25f);
        engine.WritePointSourceInput(id, block.data());
      }
      // Each round adds at most one source and this removes one from four, so at most three
      // remain. If every call succeeds, 60 creations and 57 removals leave three.
      if (mine.size() > 3) {
        const size_t k = rng.Next() % mine.size();
        if (engine.DestroyPointSource(mine[k]) == QNResult_Ok) ++destroyed;
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
      }
      if (!mine.empty() && round % 6 == 0) engine.SetPointSourceAcousticScene(mine.front(), kDefaultSceneID);

      engine.GetRaycastRequests(&requests);
      results.clear();
      // Each answer copies its request's source, image and leg so it can be matched up. Rendering
      // continues between the request and the answer.
      for (const RaycastRequest& r : requests) {
        RaycastResult a;
        a.source_id = r.source_id;
        a.image_id = r.image_id;
        a.leg_index = r.leg_index;
        a.obstruction = Obstruction{rng.Unit(), {0, 0, 0}};
        results.push_back(a);
      }
      engine.SetRaycastResults(results);

      const float yaw = 0.3f * rng.Unit();
      // A unit quaternion about the y axis. Its half angle is yaw, so the head turns by twice
      // that, less than 0.6 radians.
      calculator.SetHeadpose(QNTransform{{0.0f, std::sin(yaw), 0.0f, std::cos(yaw)}, {0.0f, 0.0f, 0.0f}});
      engine.SetReverbLowEndCoherence(round % 2 == 0, true, 1.0f, 600.0f);
      std::this_thread::yield();
    }
  });

  // A joinable std::thread must not be destroyed, so the main thread makes no early-returning
  // assertion between starting the threads and these joins.
  render.join();
  audio_a.join();
  audio_b.join();
  parameters.join();
  application.join();
  // Cleared only once no worker can still be logging.
  RegisterLogCallback(nullptr);

  EXPECT_TRUE(finite.load());
  EXPECT_GT(g_delivered.load(), 0);
  // Everything adds up: mapped identifiers are the creations minus the
  // removals, and every removed source left a free slot or a reused one.
  uint32_t slots = 0, ids = 0, free_slots = 0;
  engine.GetSourceCounts(&slots, &ids, &free_slots, nullptr, nullptr, nullptr);
  EXPECT_EQ(slots, ids + free_slots);
  // A destroyed source may stay mapped until it has flushed, so only bounds hold here. With 60
  // creations and 57 removals, the count lies between 9 and 66.
  EXPECT_LE(ids, live.size() + size_t(created.load()));
  EXPECT_GE(ids, live.size() + size_t(created.load() - destroyed.load()));
  for (const uint64_t id : live) {
    // Starts outside the accepted range, so a getter that reports success without writing the gain
    // fails the check.
    float gain = -1.0f;
    EXPECT_EQ(engine.GetPointSourceGain(id, &gain), QNResult_Ok);
    EXPECT_TRUE(gain >= 0.0f && gain <= 8.0f);
  }
  // With the callers gone, every destroyed source flushes and is removed.
  std::vector<float> out(2 * kFrames);
  // Integer division gives 37, so 39 blocks or 4992 frames are rendered, covering the 4800 silent
  // frames a source needs to flush. With fewer than 38 blocks, a recently fed source could still
  // be mapped and break the exact count below.
  for (int b = 0; b < int(4800 / kFrames) + 2; ++b) ASSERT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok);
  engine.GetSourceCounts(&slots, &ids, &free_slots, nullptr, nullptr, nullptr);
  EXPECT_EQ(ids, live.size() + size_t(created.load() - destroyed.load()));
}

}  // namespace
