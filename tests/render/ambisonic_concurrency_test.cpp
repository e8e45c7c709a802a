#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/bus_pool.h"
#include "core/plugin_logging.h"
#include "render/ambisonic_decoder.h"
#include "render/ambisonic_sources.h"
#include "render/virtualizer.h"

namespace {
using namespace Ondrel::KIV3;

constexpr uint32_t kFrames = 128;

std::atomic<long> g_logged{0};
void CountLine(PluginLogLevel, const char*) { g_logged.fetch_add(1, std::memory_order_relaxed); }

// Two threads feed input, a third creates, changes, feeds and destroys
// sources (and calls on identifiers it has just destroyed), and a fourth
// renders: it decodes the bus into the speaker array and renders the array.
// Every input block carries a unit impulse in W; the six decode
// directions together receive 6 * 0.2357 per impulse, so the decoded blocks
// plus what is left in the bus must account for every accepted input exactly
// once.
TEST(AmbisonicConcurrency, InputCreateDestroyAndDecodeRunTogether) {
  RegisterLogCallback(&CountLine);
  SetPluginLogLevel(5);

  constexpr int kInputBlocks = 300;
  constexpr int kChurnRounds = 300;
  constexpr int kDecodeBlocks = 200;

  const FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler(config);
  AcousticCalculator calculator(modeler, config);
  AmbisonicDecoder decoder(kFrames);
  std::atomic<uint64_t> next_id{0};
  AmbisonicSourceStore store(next_id, calculator, decoder);

  std::vector<float> impulse(4 * kFrames, 0.0f);
  impulse[0] = 1.0f;
  impulse[1] = 0.25f;  // some first-order content too, turned by each source's rotation
  impulse[3] = -0.5f;
  // What the feeders send to the third thread's sources: no W, so it counts
  // for nothing whatever gain the source has at that moment.
  std::vector<float> stray(4 * kFrames, 0.0f);
  stray[1] = 1.0f;
  stray[2] = -1.0f;

  uint64_t feeders[2] = {0, 0};
  for (uint64_t& id : feeders) ASSERT_EQ(store.CreateAmbisonicSource(&id), QNResult_Ok);

  std::atomic<long> accepted{0};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> churn_id{UINT64_MAX};  // the third thread's live source, for the feeders to hit
  std::latch start(4);

  auto feeder = [&](int t) {
    start.arrive_and_wait();
    for (int n = 0; n < kInputBlocks; ++n) {
      const QNResult r = store.ProcessAmbisonicSourceInput(feeders[t], impulse.data());
      if (r != QNResult_Ok) failed = true;
      accepted.fetch_add(1, std::memory_order_relaxed);
      if (store.SetAmbisonicSourceRotation(feeders[t], {0.0f, 0.70710677f, 0.0f, 0.70710677f}) != QNResult_Ok) {
        failed = true;
      }
      float gain = 0.0f;
      if (store.GetAmbisonicSourceGain(feeders[t], &gain) != QNResult_Ok || gain != 1.0f) failed = true;
      // A source the third thread may be destroying right now.
      const QNResult other = store.ProcessAmbisonicSourceInput(churn_id.load(), stray.data());
      if (other != QNResult_Ok && other != QNAudioResult_HandleNotFound) failed = true;
      QNQuaternionf q{};
      const QNResult got = store.GetAmbisonicSourceRotation(churn_id.load(), &q);
      if (got != QNResult_Ok && got != QNAudioResult_HandleNotFound) failed = true;
    }
  };

  std::thread input_a(feeder, 0);
  std::thread input_b(feeder, 1);
  std::thread churn([&] {
    start.arrive_and_wait();
    for (int n = 0; n < kChurnRounds; ++n) {
      uint64_t id = 0;
      if (store.CreateAmbisonicSource(&id) != QNResult_Ok) failed = true;
      churn_id.store(id);
      // Gain 1 whatever the slot's previous source had.
      float gain = 0.0f;
      if (store.GetAmbisonicSourceGain(id, &gain) != QNResult_Ok || gain != 1.0f) failed = true;
      if (store.SetAmbisonicSourceHeadRelative(id, n % 2 == 0) != QNResult_Ok) failed = true;
      if (store.SetAmbisonicSourceRotation(id, {0.5f, 0.5f, 0.5f, 0.5f}) != QNResult_Ok) failed = true;
      if (store.ProcessAmbisonicSourceInput(id, impulse.data()) != QNResult_Ok) failed = true;
      accepted.fetch_add(1, std::memory_order_relaxed);
      // Changed after the input: the next source in this slot must not inherit it.
      if (store.SetAmbisonicSourceGain(id, 4.0f) != QNResult_Ok) failed = true;
      if (store.DestroyAmbisonicSource(id) != QNResult_Ok) failed = true;
      if (store.SetAmbisonicSourceGain(id, 1.0f) != QNAudioResult_HandleNotFound) failed = true;
      if (store.ProcessAmbisonicSourceInput(id, impulse.data()) != QNAudioResult_HandleNotFound) failed = true;
    }
  });

  // The rendering thread owns the pool and the array.
  BusPool pool(kFrames);
  Virtualizer array(kFrames);
  double decoded_impulses = 0.0;
  std::thread render([&] {
    std::vector<float> out(2 * kFrames);
    start.arrive_and_wait();
    for (int n = 0; n < kDecodeBlocks; ++n) {
      decoder.ProcessOutput(&pool, &array);
      // The six directions' first-order shares cancel in their sum, which
      // leaves 6 * 0.2357 * W.
      double sum = 0.0;
      for (HRTFDirection d : {k0e0a, k0em90a, k0e90a, k0e180a, k90e0a, km90e0a}) {
        const std::vector<float>& bus = array.BasicBus(d);
        if (!bus.empty()) sum += bus[0];
      }
      decoded_impulses += sum / (6.0 * 0.2357);
      array.Process(&pool, out.data());
      for (float s : out) {
        if (!std::isfinite(s)) failed = true;
      }
      std::this_thread::yield();
    }
  });

  input_a.join();
  input_b.join();
  churn.join();
  render.join();
  RegisterLogCallback(nullptr);

  EXPECT_FALSE(failed.load());
  EXPECT_GT(g_logged.load(), 0);

  // Whatever the decodes did not take is still in the bus.
  std::vector<AmbiX1<float>> rest(kFrames);
  decoder.CopyAmbisonicBus(rest.data());
  const double total = decoded_impulses + double(rest[0].w);
  EXPECT_NEAR(total, double(accepted.load()), 0.01);
  EXPECT_EQ(accepted.load(), 2L * kInputBlocks + kChurnRounds);

  uint32_t slots = 0, ids = 0, free_slots = 0;
  store.GetAmbisonicSourceCounts(&slots, &ids, &free_slots);
  EXPECT_EQ(ids, 2u);
  EXPECT_EQ(slots, 3u);  // the churn always reuses its one freed slot
  EXPECT_EQ(free_slots, 1u);
  EXPECT_EQ(next_id.load(), 2u + kChurnRounds);
}

}  // namespace
