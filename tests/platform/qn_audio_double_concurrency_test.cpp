// The double's callbacks against destroy and end calls on other threads. Run
// under ThreadSanitizer (and AddressSanitizer): a callback that ran after its
// destroy returned would touch a context the destroying thread has freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/double/qn_audio_double.h"

namespace {

using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;

// One 16-bit channel makes a frame of 2 bytes, so the 64-byte buffers used below hold 32 frames.
constexpr SoundFormat kMono{1, 48000, 16, 16, 0, QNAudioChannelLayout_Mono};

// Raised on the pulling or emitting thread and read on the test thread, hence atomic. SetUp sets
// it back to zero.
std::atomic<int> g_late_callbacks{0};

struct PullContext {
  std::atomic<bool> destroy_returned{false};
  std::atomic<int> pulls{0};
  int touches = 0;  // plain on purpose: only ever touched inside callbacks
};

// Needs a live PullContext once the sound is pulled. The pull count goes up last, so a thread that
// has seen it rise knows that a whole callback, with its buffer work, has finished.
void TouchingCallback(uint64_t handle, void* context) {
  auto* c = static_cast<PullContext*>(context);
  if (c->destroy_returned.load()) ++g_late_callbacks;
  ++c->touches;
  QNAudioOutputBuffer buf{};
  // A failed get is skipped, since another thread may be destroying the sound while this pull is
  // in flight.
  if (QNAudioGetOutputBuffer(handle, &buf) == QNResult_Ok) {
    std::memset(buf.data, 0, buf.size);
    QNAudioReleaseOutputBuffer(handle);
  }
  c->pulls.fetch_add(1);
}

class QNAudioDoubleConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    D::Reset();
    g_late_callbacks = 0;
  }
  void TearDown() override { D::Reset(); }
};

// Each round races a pulling thread against a destroying one. The destroyer first waits for 1 to 4
// pulls, depending on the round, so the destroy falls at varying points of the pulling.
TEST_F(QNAudioDoubleConcurrency, NoPullAfterDestroyReturns) {
  for (int round = 0; round < 40; ++round) {
    auto* ctx = new PullContext;
    uint64_t h = 0;
    ASSERT_EQ(QNAudioCreateSoundWithBufferedOutput(&kMono, 64, TouchingCallback, ctx, &h), QNResult_Ok);
    ASSERT_EQ(QNAudioStartSound(h), QNResult_Ok);

    // This loop ends when a pull is refused, which happens once the sound is destroyed.
    std::thread puller([h] {
      while (D::PullData(h)) {
      }
    });
    std::thread destroyer([h, ctx, round] {
      while (ctx->pulls.load() < 1 + round % 4) std::this_thread::yield();
      EXPECT_EQ(QNAudioStopSound(h), QNResult_Ok);
      EXPECT_EQ(QNAudioDestroySound(h), QNResult_Ok);
      // The order matters: the flag goes up after the destroy has returned, then the plain counter
      // is read, then the context is freed. Without a destroy that waits for the running callback,
      // the read would be a data race and the delete would pull memory from under the callback.
      ctx->destroy_returned = true;
      EXPECT_GE(ctx->touches, 1);
      delete ctx;
    });
    puller.join();
    destroyer.join();
    EXPECT_FALSE(D::PullData(h));
  }
  EXPECT_EQ(g_late_callbacks.load(), 0);
}

struct BlockingContext {
  std::atomic<bool> entered{false};
  std::shared_future<void> release;
};

// Holds a callback open on a future, starts a destroy on another thread and checks that it returns
// only after the callback has been let go.
TEST_F(QNAudioDoubleConcurrency, DestroyWaitsForThePullInFlight) {
  std::promise<void> release;
  BlockingContext ctx;
  ctx.release = release.get_future().share();
  uint64_t h = 0;
  ASSERT_EQ(QNAudioCreateSoundWithBufferedOutput(
                &kMono, 64,
                [](uint64_t, void* context) {
                  auto* c = static_cast<BlockingContext*>(context);
                  // Set before blocking, so the test thread knows that the pull is in flight
                  // before it starts the destroy.
                  c->entered = true;
                  c->release.wait();
                },
                &ctx, &h),
            QNResult_Ok);

  // This pull began before the destroy, so it still counts as done and returns true.
  std::thread puller([h] { EXPECT_TRUE(D::PullData(h)); });
  while (!ctx.entered.load()) std::this_thread::yield();

  std::atomic<bool> destroy_returned{false};
  std::thread destroyer([&] {
    EXPECT_EQ(QNAudioDestroySound(h), QNResult_Ok);
    destroy_returned = true;
  });
  while (D::CallCount("QNAudioDestroySound") == 0) std::this_thread::yield();
  // The sound is already gone for new pulls while the destroy waits.
  EXPECT_FALSE(D::PullData(h));
  // Gives a destroy that fails to wait the time to return and be caught. A correct one cannot
  // return before the promise is set, so a slow machine does not make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroy_returned.load());

  release.set_value();
  puller.join();
  destroyer.join();
  EXPECT_TRUE(destroy_returned.load());
}

struct SerialContext {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int pulls = 0;  // plain: pulls of one sound never overlap
};

TEST_F(QNAudioDoubleConcurrency, PullsOfOneSoundDoNotOverlap) {
  SerialContext ctx;
  uint64_t h = 0;
  ASSERT_EQ(QNAudioCreateSoundWithBufferedOutput(
                &kMono, 64,
                [](uint64_t, void* context) {
                  auto* c = static_cast<SerialContext*>(context);
                  // fetch_add returns the value before the addition, so anything but 0 means that
                  // another callback of this sound is still inside.
                  if (c->inside.fetch_add(1) != 0) ++c->overlaps;
                  ++c->pulls;
                  // Yielding between entry and exit widens the window in which an overlap would
                  // show.
                  std::this_thread::yield();
                  c->inside.fetch_sub(1);
                },
                &ctx, &h),
            QNResult_Ok);
  std::vector<std::thread> pullers;
  for (int t = 0; t < 4; ++t)
    pullers.emplace_back([h] {
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(D::PullData(h));
    });
  for (auto& t : pullers) t.join();
  EXPECT_EQ(ctx.overlaps.load(), 0);
  // 4 threads * 200 pulls = 800. Overlapping callbacks could lose increments of this plain
  // counter.
  EXPECT_EQ(ctx.pulls, 800);
}

TEST_F(QNAudioDoubleConcurrency, EntryPointsFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kSounds = 50;
  // Sized before the threads start; each thread appends to its own inner list, so no lock is
  // needed.
  std::vector<std::vector<uint64_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &handles] {
      for (int i = 0; i < kSounds; ++i) {
        uint64_t h = 0;
        ASSERT_EQ(QNAudioCreateSoundWithBufferedOutput(&kMono, 64, TouchingCallback, nullptr, &h), QNResult_Ok);
        handles[t].push_back(h);
        const float volume = static_cast<float>(t);
        ASSERT_EQ(QNAudioSetSoundVolumeLinear(h, volume), QNResult_Ok);
        float got = -1.0f;
        ASSERT_EQ(QNAudioGetSoundVolumeLinear(h, &got), QNResult_Ok);
        EXPECT_EQ(got, volume);
      }
    });
  for (auto& t : threads) t.join();

  std::set<uint64_t> all;
  for (const auto& list : handles) {
    // One thread's calls follow each other, so its handles must rise even though other threads
    // take handles in between.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  // 300 distinct handles running from 1 to 300 leave no gap and no duplicate, so concurrent
  // creates neither lose nor share a number.
  ASSERT_EQ(all.size(), size_t{kThreads * kSounds});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kSounds});
  // Create, set volume and get volume are recorded for each sound: 3 * 6 * 50 = 900 calls.
  EXPECT_EQ(D::Calls().size(), size_t{3 * kThreads * kSounds});
}

struct TraitContext {
  std::atomic<bool> end_returned{false};
  std::atomic<int> values{0};
  float last = 0.0f;  // plain: only touched inside callbacks
};

// The same race for trait analyses: the emitter runs until an emit is refused, and the ender frees
// the context as soon as the end call has returned.
TEST_F(QNAudioDoubleConcurrency, NoTraitCallbackAfterEndReturns) {
  for (int round = 0; round < 40; ++round) {
    auto* ctx = new TraitContext;
    uint64_t h = 0;
    ASSERT_EQ(QNAudioBeginTraitAnalysisFromMicCapture(
                  QNAudioTraitAnalysisTarget_AmbientSoundLevelDbfs,
                  [](uint64_t, QNAudioTraitAnalysisTarget, float value, void* context) {
                    auto* c = static_cast<TraitContext*>(context);
                    if (c->end_returned.load()) ++g_late_callbacks;
                    c->last = value;
                    c->values.fetch_add(1);
                  },
                  ctx, &h),
              QNResult_Ok);
    std::thread emitter([h] {
      float v = 0.0f;
      while (D::EmitTrait(h, v)) v += 1.0f;
    });
    std::thread ender([h, ctx, round] {
      while (ctx->values.load() < 1 + round % 4) std::this_thread::yield();
      EXPECT_EQ(QNAudioEndTraitAnalysis(h), QNResult_Ok);
      ctx->end_returned = true;
      // Emitted values run 0, 1, 2 and so on. This plain read is free of a race only because the
      // end call waits for a running callback.
      EXPECT_GE(ctx->last, 0.0f);
      delete ctx;
    });
    emitter.join();
    ender.join();
  }
  EXPECT_EQ(g_late_callbacks.load(), 0);
}

TEST_F(QNAudioDoubleConcurrency, NoSpectralCallbackAfterEndReturns) {
  for (int round = 0; round < 20; ++round) {
    auto* ctx = new TraitContext;
    uint64_t h = 0;
    ASSERT_EQ(QNAudioBeginSpectralAnalysisFromMicCapture(
                  QNAudioSpectralAnalysisTarget_MFCC,
                  [](uint64_t, QNAudioSpectralAnalysisTarget, QNAudioSpectralAnalysis r, void* context) {
                    auto* c = static_cast<TraitContext*>(context);
                    if (c->end_returned.load()) ++g_late_callbacks;
                    // Reads the last element, 13 * 2 - 1 = 25, so the whole array must still be
                    // valid during the callback.
                    c->last = r.data[r.inner_count * r.outer_count - 1];
                    c->values.fetch_add(1);
                  },
                  ctx, &h),
              QNResult_Ok);
    std::thread emitter([h] {
      const std::vector<float> data(26, 1.0f);
      while (D::EmitSpectral(h, data, 13, 2)) {
      }
    });
    std::thread ender([h, ctx] {
      while (ctx->values.load() < 2) std::this_thread::yield();
      EXPECT_EQ(QNAudioEndSpectralAnalysis(h), QNResult_Ok);
      ctx->end_returned = true;
      EXPECT_EQ(ctx->last, 1.0f);
      delete ctx;
    });
    emitter.join();
    ender.join();
  }
  EXPECT_EQ(g_late_callbacks.load(), 0);
}

}  // namespace
